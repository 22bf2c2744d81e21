// The kernel log: one ring buffer of variable-length records.
#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/preempt.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include "internal.h"

extern "C" {
int console_printk[4] = {7, 4, 1, 7};
bool printk_time;
int printk_delay_msec;
}

static char __log_buf[16384] __aligned(8);

DEFINE_RAW_SPINLOCK(logbuf_lock);
char* log_buf = __log_buf;
u32 log_buf_len = sizeof(__log_buf);
u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
u64 syslog_seq;
u32 syslog_idx;
u8 syslog_prev;
cont_buffer cont;

static char textbuf[LOG_LINE_MAX];
static volatile unsigned int logbuf_cpu = ~0u;
static bool recursion_bug;

// The scheduler clock takes over once timekeeping exists; until then the
// early records carry time 0.
__weak u64 local_clock_ns(void) { return 0; }

log_record* log_from_idx(u32 idx)
{
    auto* msg = reinterpret_cast<log_record*>(log_buf + idx);
    // A zero length marks the wrap: the record is at the start of the buffer.
    if (!msg->len)
        return reinterpret_cast<log_record*>(log_buf);
    return msg;
}

u32 log_next(u32 idx)
{
    auto* msg = reinterpret_cast<log_record*>(log_buf + idx);
    if (!msg->len) {
        msg = reinterpret_cast<log_record*>(log_buf);
        return msg->len;
    }
    return idx + msg->len;
}

static void log_store(int facility, int level, u8 flags, u64 ts_nsec, const char* dict,
                      u16 dict_len, const char* text, u16 text_len)
{
    u32 size = sizeof(log_record) + text_len + dict_len;
    u32 pad_len = (-size) & 7;
    size += pad_len;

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

static bool cont_add(int facility, int level, const char* text, size_t len)
{
    if (cont.len && cont.flushed)
        return false;
    if (cont.len + len > sizeof(cont.buf)) {
        cont_flush(LOG_CONT);
        return false;
    }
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
    if (cont.len > (sizeof(cont.buf) * 80) / 100)
        cont_flush(LOG_CONT);
    return true;
}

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

size_t msg_print_text(log_record* msg, u8 prev, bool syslog, char* buf, size_t size)
{
    const char* text = msg->text();
    size_t text_size = msg->text_len;
    bool prefix = true;
    bool newline = true;
    size_t len = 0;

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
        prefix = true;
        text = next;
    } while (text);
    return len;
}

// The console side (console.cpp) prints what is pending once it holds the
// console lock.
bool console_trylock_for_printk(unsigned int cpu);

extern "C" int vprintk_emit(int facility, int level, const char* dict, size_t dictlen,
                            const char* fmt, va_list args)
{
    unsigned long flags;
    int printed_len = 0;
    u8 lflags = 0;

    local_irq_save(flags);
    unsigned int this_cpu = smp_processor_id();

    if (unlikely(logbuf_cpu == this_cpu)) {
        // printk was entered again from inside its own locked section.
        if (!oops_in_progress) {
            recursion_bug = true;
            local_irq_restore(flags);
            return 0;
        }
        logbuf_lock.raw_lock.lock = 0;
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

    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        lflags |= LOG_NEWLINE;
    }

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
    if (dict)
        lflags |= LOG_PREFIX | LOG_NEWLINE;

    if (!(lflags & LOG_NEWLINE)) {
        if (cont.len && ((lflags & LOG_PREFIX) || cont.owner != current_task()))
            cont_flush(LOG_NEWLINE);
        if (!cont_add(facility, level, text, text_len))
            log_store(facility, level, lflags | LOG_CONT, 0, dict, dictlen, text, text_len);
    } else {
        bool stored = false;
        if (cont.len && cont.owner == current_task()) {
            if (!(lflags & LOG_PREFIX))
                stored = cont_add(facility, level, text, text_len);
            cont_flush(LOG_NEWLINE);
        }
        if (!stored)
            log_store(facility, level, lflags, 0, dict, dictlen, text, text_len);
    }
    printed_len += text_len;

    // The console side releases logbuf_lock and resets logbuf_cpu.
    if (console_trylock_for_printk(this_cpu))
        console_unlock();

    local_irq_restore(flags);
    return printed_len;
}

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
    logbuf_cpu = ~0u;
    raw_spin_unlock(&logbuf_lock);
}
