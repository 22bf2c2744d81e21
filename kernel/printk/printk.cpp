// The kernel log: one ring buffer of variable-length records.
#define MODULE_PARAM_PREFIX "printk."
#include <drelm/export.h>
#include <drelm/console.h>
#include <drelm/debug_locks.h>
#include <drelm/sched_clock.h>
#include <drelm/init.h>
#include <drelm/irq_work.h>
#include <drelm/percpu.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/moduleparam.h>
#include <drelm/bootmem.h>
#include <drelm/preempt.h>
#include <drelm/ratelimit.h>
#include <drelm/sched.h>
#include <drelm/semaphore.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/wait.h>
#include "internal.h"
#include <asm/delay.h>

extern "C" {
// Formats kernel messages, stores them as numbered records in the ring and offers them to the
// consoles. The printk variants meet in vprintk_emit, which under logbuf_lock formats into a
// shared buffer, strips the level, joins unfinished lines in cont and calls log_store, which drops
// the oldest records to make room. It then tries for the console lock, and the console side lets
// go of the log buffer. Readers step through the ring with log_from_idx and log_next, and
// msg_print_text turns a record into text. printk_sched instead parks its text per CPU for later
// work.
int console_printk[4] = {7, 4, 1, 7};
bool printk_time;
int printk_delay_msec;
}
module_param_named(time, printk_time, bool, 0644);

// Record sizes are multiples of 8, so an aligned start keeps the 64-bit time at the front of each
// record aligned.
static char __log_buf[16384] __aligned(8);

DEFINE_RAW_SPINLOCK(logbuf_lock);
char* log_buf = __log_buf;
u32 log_buf_len = sizeof(__log_buf);
// The buffer holds the records from log_first_seq up to, but not including, log_next_seq; equal
// numbers mean it is empty. Sequence numbers only grow, while the idx values are byte offsets that
// wrap, so age must be compared by seq.
u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
u64 syslog_seq;
u32 syslog_idx;
u8 syslog_prev;
cont_buffer cont;

// One buffer serves all CPUs because it is filled and used under logbuf_lock.
static char textbuf[LOG_LINE_MAX];
// The CPU inside the locked section of vprintk_emit, or ~0u for none. It is read before the lock
// is taken, to notice re-entry.
static volatile unsigned int logbuf_cpu = ~0u;
static bool recursion_bug;
static unsigned long oops_timestamp;
// Zero when no larger buffer was asked for, and again once it is in use.
static u32 new_log_buf_len;

DECLARE_WAIT_QUEUE_HEAD(log_wait);

// Records carry the scheduler clock of the storing CPU.
u64 local_clock_ns(void) { return local_clock(); }

log_record* log_from_idx(u32 idx)
{
    auto* msg = reinterpret_cast<log_record*>(log_buf + idx);
    // A zero length marks the wrap: the record is at the start of the buffer.
    if (!msg->len)
        return reinterpret_cast<log_record*>(log_buf);
    return msg;
}

// At the wrap marker the current record is really the one at offset 0, so its length alone is the
// offset of the record after it.
u32 log_next(u32 idx)
{
    auto* msg = reinterpret_cast<log_record*>(log_buf + idx);
    if (!msg->len) {
        msg = reinterpret_cast<log_record*>(log_buf);
        return msg->len;
    }
    return idx + msg->len;
}

// Callers hold logbuf_lock. A ts_nsec of 0 means the record gets the present time.
void log_store(int facility, int level, u8 flags, u64 ts_nsec, const char* dict, u16 dict_len,
               const char* text, u16 text_len)
{
    u32 size = sizeof(log_record) + text_len + dict_len;
    // The pad reaches the next multiple of 8: a 16-byte header and 10 bytes of text make 26, so
    // the pad is 6 and the record takes 32.
    u32 pad_len = (-size) & 7;
    size += pad_len;

    // A record is never split, so free is the largest gap in one piece: the tail or the space
    // before the oldest record, or the space between the two ends once the data has wrapped. Equal
    // offsets with records present mean full, giving 0. The extra header leaves room for a wrap
    // marker.
    while (log_first_seq < log_next_seq) {
        u32 free;
        if (log_next_idx > log_first_idx)
            free = max(log_buf_len - log_next_idx, log_first_idx);
        else
            free = log_first_idx - log_next_idx;
        if (free > size + sizeof(log_record))
            break;
        log_first_idx = log_next(log_first_idx);
        log_first_seq++;
    }

    // The marker is a zeroed header, which must itself fit. In 16384 bytes, a 32-byte record at
    // 16352 would need 16352 + 32 + 16 = 16400, so the marker goes there and the record to offset
    // 0.
    if (log_next_idx + size + sizeof(log_record) >= log_buf_len) {
        memset(log_buf + log_next_idx, 0, sizeof(log_record));
        log_next_idx = 0;
    }

    auto* msg = reinterpret_cast<log_record*>(log_buf + log_next_idx);
    memcpy(msg->text(), text, text_len);
    msg->text_len = text_len;
    memcpy(msg->dict(), dict, dict_len);
    msg->dict_len = dict_len;
    msg->facility = facility;
    msg->flags_level = (u8)((level & 7) << 5 | (flags & 0x1f));
    msg->ts_nsec = ts_nsec ? ts_nsec : local_clock_ns();
    memset(msg->dict() + dict_len, 0, pad_len);
    msg->len = size;

    log_next_idx += msg->len;
    log_next_seq++;
}

// Stores the joined text as one record; flags tells whether the line ended (LOG_NEWLINE) or goes
// on (LOG_CONT). If the consoles have printed none of it, the buffer is free again at once.
// Otherwise it stays occupied, marked as flushed.
static void cont_flush(u8 flags)
{
    if (cont.flushed || !cont.len)
        return;
    if (cont.cons) {
        // Part of the line is on the consoles already; they finish it.
        log_store(cont.facility, cont.level, flags | LOG_NOCONS, cont.ts_nsec, nullptr, 0,
                  cont.buf, cont.len);
        cont.flags = flags;
        cont.flushed = true;
    } else {
        log_store(cont.facility, cont.level, flags, 0, nullptr, 0, cont.buf, cont.len);
        cont.len = 0;
    }
}

static struct task_struct* current_task(void)
{
    return current_thread_info()->task;
}

// Returns false if the text was not taken; the caller must then store it as a record of its own.
static bool cont_add(int facility, int level, const char* text, size_t len)
{
    // The buffer still holds a line that the consoles are finishing, so new text must not be added
    // to it.
    if (cont.len && cont.flushed)
        return false;
    if (cont.len + len > sizeof(cont.buf)) {
        cont_flush(LOG_CONT);
        return false;
    }
    // The first fragment sets facility, level, owner and time for the whole line; the values
    // passed with later fragments are ignored.
    if (!cont.len) {
        cont.facility = facility;
        cont.level = level;
        cont.owner = current_task();
        cont.ts_nsec = local_clock_ns();
        cont.flags = 0;
        cont.cons = 0;
        cont.flushed = false;
    }
    memcpy(cont.buf + cont.len, text, len);
    cont.len += len;
    // Past 793 of the 992 bytes the text is stored as an unfinished fragment, before the buffer is
    // quite full.
    if (cont.len > (sizeof(cont.buf) * 80) / 100)
        cont_flush(LOG_CONT);
    return true;
}

// With a null buf only the length is returned, and zeros can stand for the microseconds because
// the width is the same. 12345678901 ns prints as "[   12.345678] ".
size_t print_time(u64 ts, char* buf)
{
    if (!printk_time)
        return 0;
    unsigned long rem_nsec = ts % 1000000000;
    ts /= 1000000000;
    if (!buf)
        return snprintf(nullptr, 0, "[%5lu.000000] ", (unsigned long)ts);
    return sprintf(buf, "[%5lu.%06lu] ", (unsigned long)ts, rem_nsec / 1000);
}

static size_t print_prefix(log_record* msg, bool syslog, char* buf)
{
    size_t len = 0;
    unsigned prefix = (msg->facility << 3) | msg->level();
    if (syslog) {
        if (buf) {
            len += sprintf(buf, "<%u>", prefix);
        } else {
            // Counts the brackets and the first digit, then the further digits: facility 1 and
            // level 6 make 14, so "<14>" takes 3 + 1 = 4 bytes.
            len += 3;
            if (prefix > 999)
                len += 3;
            else if (prefix > 99)
                len += 2;
            else if (prefix > 9)
                len++;
        }
    }
    len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
    return len;
}

// With a null buf it only measures. kmsg_dump_get_buffer chooses its block by that length, so both
// branches below must count alike. prev holds the flags of the record before this one, or 0 for
// none.
size_t msg_print_text(log_record* msg, u8 prev, bool syslog, char* buf, size_t size)
{
    const char* text = msg->text();
    size_t text_size = msg->text_len;
    bool prefix = true;
    bool newline = true;
    size_t len = 0;

    // Text that continues an open fragment follows it on the same line, so it gets no prefix; a
    // fragment whose line is still open gets no newline.
    if ((prev & LOG_CONT) && !(msg->flags() & LOG_PREFIX))
        prefix = false;
    if (msg->flags() & LOG_CONT) {
        if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE))
            prefix = false;
        if (!(msg->flags() & LOG_NEWLINE))
            newline = false;
    }

    do {
        const char* next = static_cast<const char*>(memchr(text, '\n', text_size));
        size_t text_len;
        if (next) {
            text_len = next - text;
            next++;
            text_size -= next - text;
        } else {
            text_len = text_size;
        }
        if (buf) {
            // Stops before a line that would not fit instead of cutting it. The prefix is counted
            // even where none is printed, so the test errs towards stopping early.
            if (print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len)
                break;
            if (prefix)
                len += print_prefix(msg, syslog, buf + len);
            memcpy(buf + len, text, text_len);
            len += text_len;
            if (next || newline)
                buf[len++] = '\n';
        } else {
            if (prefix)
                len += print_prefix(msg, syslog, nullptr);
            len += text_len;
            if (next || newline)
                len++;
        }
        // Further lines of a record get the prefix again, even if its first line was joined to a
        // fragment.
        prefix = true;
        text = next;
    } while (text);
    return len;
}

// During an oops the locks are forced free so that the report gets out,
// but at most once every 30 seconds.
static void zap_locks(void)
{
    if (time_after_eq(jiffies, oops_timestamp) && !time_after(jiffies, oops_timestamp + 30 * HZ))
        return;
    oops_timestamp = jiffies;
    debug_locks_off();
    // Initialising the lock frees it whoever holds it. This CPU was caught inside its own locked
    // section and would otherwise wait for itself forever.
    raw_spin_lock_init(&logbuf_lock);
    console_sem_reinit();
}

extern "C" int vprintk_emit(int facility, int level, const char* dict, size_t dictlen,
                            const char* fmt, va_list args)
{
    unsigned long flags;
    int printed_len = 0;
    u8 lflags = 0;

    // The delay is a busy wait, since printk may be called where sleeping is not allowed, and it
    // runs before interrupts are turned off here.
    if (printk_delay_msec)
        for (int m = printk_delay_msec; m > 0; m--)
            __udelay(1000);

    // With interrupts off the task cannot change CPU, and no ordinary interrupt handler can call
    // printk here between the test below and the unlock.
    local_irq_save(flags);
    unsigned int this_cpu = smp_processor_id();

    // Taking logbuf_lock a second time would deadlock. Outside an oops the message is dropped, and
    // the next printk that gets the lock logs a note about it.
    if (unlikely(logbuf_cpu == this_cpu)) {
        // printk was entered again from inside its own locked section.
        if (!oops_in_progress) {
            recursion_bug = true;
            local_irq_restore(flags);
            return 0;
        }
        zap_locks();
    }

    raw_spin_lock(&logbuf_lock);
    logbuf_cpu = this_cpu;

    if (recursion_bug) {
        static const char recursion_msg[] = "BUG: recent printk recursion!";
        recursion_bug = false;
        printed_len += strlen(recursion_msg);
        log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, recursion_msg, printed_len);
    }

    char* text = textbuf;
    size_t text_len = vscnprintf(text, sizeof(textbuf), fmt, args);

    // The final newline is kept as a flag and not as text; msg_print_text puts it back.
    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        lflags |= LOG_NEWLINE;
    }

    // Only facility 0 has its two-byte level header removed; text logged under another facility
    // keeps such bytes. A digit in the header sets the level only if the caller passed -1.
    if (facility == 0 && text[0] == KERN_SOH_ASCII && text[1]) {
        char c = text[1];
        if (c >= '0' && c <= '7') {
            if (level == -1)
                level = c - '0';
            lflags |= LOG_PREFIX;
            text += 2;
            text_len -= 2;
        } else if (c == 'd') {
            lflags |= LOG_PREFIX;
            text += 2;
            text_len -= 2;
        }
    }

    if (level == -1)
        level = default_message_loglevel;
    // The continuation buffer has no place for a dictionary, so such a message counts as a
    // complete line and is stored directly.
    if (dict)
        lflags |= LOG_PREFIX | LOG_NEWLINE;

    if (!(lflags & LOG_NEWLINE)) {
        // A prefix starts a new message, and another task's text does not belong to the pending
        // line, so that line is closed first.
        if (cont.len && ((lflags & LOG_PREFIX) || cont.owner != current_task()))
            cont_flush(LOG_NEWLINE);
        if (!cont_add(facility, level, text, text_len))
            log_store(facility, level, lflags | LOG_CONT, 0, dict, dictlen, text, text_len);
    } else {
        bool stored = false;
        // "a " followed by "b\n" from the same task becomes one record, "a b". The flush is needed
        // even when cont_add took the text, because only then does it reach the log. With a
        // prefix, the pending line is stored first and this message after it. Another task's
        // pending line is left waiting.
        if (cont.len && cont.owner == current_task()) {
            if (!(lflags & LOG_PREFIX))
                stored = cont_add(facility, level, text, text_len);
            cont_flush(LOG_NEWLINE);
        }
        if (!stored)
            log_store(facility, level, lflags, 0, dict, dictlen, text, text_len);
    }
    printed_len += text_len;

    // The console side releases logbuf_lock and resets logbuf_cpu. The
    // records are printed with the caller's interrupt state, so that a slow
    // console (or one flushing other CPUs' records) re-enables interrupts
    // between records instead of keeping them off for the whole backlog;
    // preemption stays off, or a holder of the console lock that lost the
    // CPU would leave every other printer's records waiting.  The caller
    // prints up to its own record; later ones go to the console worker.
    u64 own_seq = log_next_seq;
    preempt_disable();
    bool print = console_trylock_for_printk(this_cpu);
    local_irq_restore(flags);
    if (print)
        console_unlock_for_printk(own_seq);
    preempt_enable();
    return printed_len;
}

// Level -1 leaves the choice to the header in the text or, without one, to the default.
extern "C" int vprintk(const char* fmt, va_list args) { return vprintk_emit(0, -1, nullptr, 0, fmt, args); }

extern "C" int printk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
    va_end(args);
    return r;
}

extern "C" int printk(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(0, -1, nullptr, 0, fmt, args);
    va_end(args);
    return r;
}

extern "C" void early_printk(const char*, ...) {}

void printk_release_logbuf(void)
{
    // Must come before the unlock: afterwards another CPU may have put its own number here, and
    // this would wipe it out.
    logbuf_cpu = ~0u;
    raw_spin_unlock(&logbuf_lock);
}

// Deferred printing and reader wake-up.  Both may be called with scheduler
// locks held, so the actual work runs later from the interrupt-context work
// of this CPU.
#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_SCHED 0x02
#define PRINTK_BUF_SIZE 512

static unsigned int printk_pending[NR_CPUS];
// One slot per CPU, filled with interrupts off by printk_sched and printed later by the work on
// the same CPU.
static char printk_sched_buf[NR_CPUS][PRINTK_BUF_SIZE];

static void wake_up_klogd_work_func(void)
{
    int cpu = smp_processor_id();
    // Reads and clears the bits in one step, so a request made after this is kept for the next
    // run.
    unsigned int pending = __atomic_exchange_n(&printk_pending[cpu], 0u, __ATOMIC_SEQ_CST);
    if (pending & PRINTK_PENDING_SCHED)
        printk(KERN_WARNING "[sched_delayed] %s", printk_sched_buf[cpu]);
    // Waking comes after the delayed message is logged, so that the woken readers find it.
    if (pending & PRINTK_PENDING_WAKEUP)
        wake_up_interruptible(&log_wait);
}

// The per-CPU interrupt-context work item of this CPU runs
// wake_up_klogd_work_func at its next tick.
static void wake_up_klogd_irq_work(irq_work*) { wake_up_klogd_work_func(); }

static DEFINE_PER_CPU(irq_work, wake_up_klogd_work) = IRQ_WORK_INIT_LAZY(wake_up_klogd_irq_work);

static void queue_klogd_work(void) { irq_work_queue(this_cpu_ptr(&wake_up_klogd_work)); }

extern "C" void wake_up_klogd(void)
{
    unsigned long flags;
    local_irq_save(flags);
    // Without a sleeping reader no work is queued. Interrupts are off so that the bit and the work
    // item belong to the same CPU.
    if (waitqueue_active(&log_wait)) {
        printk_pending[smp_processor_id()] |= PRINTK_PENDING_WAKEUP;
        queue_klogd_work();
    }
    local_irq_restore(flags);
}

// Takes neither logbuf_lock nor the console lock. A second call on the same CPU before the work
// runs replaces the first text. The result is the full formatted length, which can exceed what the
// 512-byte slot kept.
extern "C" int printk_sched(const char* fmt, ...)
{
    unsigned long flags;
    va_list args;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    va_start(args, fmt);
    int r = vsnprintf(printk_sched_buf[cpu], PRINTK_BUF_SIZE, fmt, args);
    va_end(args);
    printk_pending[cpu] |= PRINTK_PENDING_SCHED;
    queue_klogd_work();
    local_irq_restore(flags);
    return r;
}

// The printk rate limit: at most 10 messages in any 5-second interval
// (sysctls "printk_ratelimit" and "printk_ratelimit_burst").
extern "C" {
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);
}

extern "C" int __printk_ratelimit(const char* func) { return ___ratelimit(&printk_ratelimit_state, func); }

// *caller_jiffies is the time of the last call that was let through, and 0 means none yet. Refused
// calls leave it alone, so they do not prolong the wait: with 5000 ms, calls at 1, 4 and 7 seconds
// return true, false, true.
extern "C" bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs)
{
    unsigned long now = jiffies;
    if (*caller_jiffies == 0 || !time_in_range(now, *caller_jiffies,
                                              *caller_jiffies + msecs_to_jiffies(interval_msecs))) {
        *caller_jiffies = now;
        return true;
    }
    return false;
}

// "log_buf_len=": a larger log buffer, rounded up to a power of two.
static int __init log_buf_len_setup(char* str)
{
    if (!str)
        return 0;
    unsigned long size = memparse(str, &str);
    if (size) {
        unsigned long p = 1;
        // 100000 becomes 131072; an exact power of two stays as it is.
        while (p < size)
            p <<= 1;
        size = p;
    }
    // A size no larger than the present buffer is ignored. The wish is only noted here, and
    // setup_log_buf acts on it.
    if (size > log_buf_len)
        new_log_buf_len = size;
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

extern "C" void __init setup_log_buf(int early)
{
    if (!new_log_buf_len)
        return;
    char* new_log_buf;
    // An early call allocates nothing and leaves new_log_buf_len set, so that a later call can
    // still do the work.
    if (early)
        new_log_buf = nullptr;
    else
        new_log_buf = static_cast<char*>(__alloc_bootmem_nopanic(new_log_buf_len, 32, 16 << 20));
    if (!new_log_buf) {
        if (!early)
            printk(KERN_ERR "log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
        return;
    }
    unsigned long flags;
    // Switch and copy share one hold of the lock, so no record is stored halfway. The old contents
    // keep their offsets in the new buffer, and the idx values therefore stay valid.
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    log_buf_len = new_log_buf_len;
    log_buf = new_log_buf;
    new_log_buf_len = 0;
    u32 free = sizeof(__log_buf) - log_next_idx;
    memcpy(log_buf, __log_buf, sizeof(__log_buf));
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    // printk takes logbuf_lock itself, so these messages must wait until it is released.
    printk(KERN_INFO "log_buf_len: %d\n", log_buf_len);
    printk(KERN_INFO "early log buf free: %d(%d%%)\n", free, free * 100 / (u32)sizeof(__log_buf));
}

EXPORT_SYMBOL(printk);
