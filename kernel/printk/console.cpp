// Consoles: the drivers that print the log, and the console lock.
#define MODULE_PARAM_PREFIX "printk."
#include <drelm/console.h>
#include <drelm/cpumask.h>
#include <drelm/ctype.h>
#include <drelm/sched.h>
#include <drelm/init.h>
#include <drelm/irq_work.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/notifier.h>
#include <drelm/preempt.h>
#include <drelm/rcupdate.h>
#include <drelm/semaphore.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/tty_ldisc.h>
#include <drelm/workqueue.h>
#include <asm/delay.h>
#include "internal.h"
#include <drelm/export.h>

struct console_cmdline {
    char name[8];
    int index;
    char* options;
};

#define MAX_CMDLINECONSOLES 8

static console_cmdline console_cmdline_tab[MAX_CMDLINECONSOLES];
static int selected_console = -1;
static int preferred_console = -1;

extern "C" {
console* console_drivers;
int console_set_on_cmdline;
bool console_suspend_enabled = true;
}

static DEFINE_SEMAPHORE(console_sem);
static bool console_locked;
static bool console_may_schedule;
static bool console_suspended;
static console* exclusive_console;
static u64 exclusive_until;  // where the other consoles are in the log
static bool ignore_loglevel;
static bool keep_bootcon;
module_param(ignore_loglevel, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

static u64 console_seq;
static u32 console_idx;
static u8 console_prev;
static u64 seen_seq;
static char text[CONSOLE_LINE_MAX];

// The record being handed to the consoles, and the cursor before it, while
// they write it (no record: ~0).  It is taken from the log before it is
// written, and a console may let interrupts in half-way through one, so a
// CPU that panic stops there leaves the rest unwritten: the panic's flush
// prints that record again.
static u64 writing_seq = ~0ull;
static u32 writing_idx;
static u8 writing_prev;

// A console that writes a record in pieces asks between them whether to go
// on (console_write_should_stop): the holder stops there when it leaves the
// printing to the worker (console_holder_leaving), or when it is the worker
// and another task waits for the console.  Only the first console to write
// the record may stop, so that no other has any of it yet.  The cursor goes
// back to that record; whoever prints next gives the console that stopped
// the rest of it and the others all of it.  Should the record be gone from
// the log by then, its line is ended instead.
static bool console_cut_allowed;
static size_t cut_from;  // of the record being written, what the console had
static console* cut_console;
static u64 cut_seq;
static size_t cut_written;
static bool cut_made;  // by the line being written now
static bool console_worker_printing;

static bool console_callable(const console* con)
{
    if (exclusive_console && con != exclusive_console)
        return false;
    if (!(con->flags & CON_ENABLED) || !con->write)
        return false;
    return cpu_online(smp_processor_id()) || (con->flags & CON_ANYTIME);
}

// Hands one line (record seq, or ~0 for other text) to every console that
// takes it, or to the consoles up to one that stops within it.  The
// consoles run with the printk caller's interrupt state, under the console
// lock alone: a slow one may let interrupts in while it writes (a printk
// from them only logs, since the lock is taken), and each disables them
// where it must.
static void call_console_drivers(int level, const char* line, size_t len, u64 seq)
{
    if (level >= console_loglevel && !ignore_loglevel)
        return;
    for (console* con = console_drivers; con; con = con->next) {
        if (!console_callable(con))
            continue;
        cut_from = 0;
        if (con == cut_console) {
            cut_console = nullptr;
            if (seq == cut_seq && cut_written <= len)
                cut_from = cut_written;
            else
                con->write(con, "\n", 1);
        }
        con->write(con, line + cut_from, len - cut_from);
        console_cut_allowed = false;
        if (cut_made)
            break;
    }
}

// A CPU that is not yet online may only print through any-time consoles.
static bool have_callable_console(void)
{
    for (console* con = console_drivers; con; con = con->next)
        if (con->flags & CON_ANYTIME)
            return true;
    return false;
}

static bool can_use_console(unsigned int cpu)
{
    return cpu_online(cpu) || have_callable_console();
}

void console_sem_reinit(void) { sema_init(&console_sem, 1); }

// Called by printk with logbuf_lock held; always releases it.
bool console_trylock_for_printk(unsigned int cpu)
{
    bool retval = false;
    if (console_trylock()) {
        retval = true;
        if (!can_use_console(cpu)) {
            console_locked = false;
            up(&console_sem);
            retval = false;
        }
    }
    printk_release_logbuf();
    return retval;
}

extern "C" {

void console_lock(void)
{
    might_sleep();
    down(&console_sem);
    if (console_suspended)
        return;
    console_locked = true;
    console_may_schedule = true;
}

int console_trylock(void)
{
    if (down_trylock(&console_sem))
        return 0;
    if (console_suspended) {
        up(&console_sem);
        return 0;
    }
    console_locked = true;
    console_may_schedule = false;
    return 1;
}

int is_console_locked(void) { return console_locked; }

// Panic stops the other CPU with an interrupt, which it may take while it
// prints the backlog and holds the console lock, between two records or
// inside one: give it a moment to stop, then print what is pending whether
// or not the lock came, starting with a record left half-written, whole
// and on a line of its own.
void console_flush_on_panic(void)
{
    for (int ms = 0; ms < 10 && num_online_cpus() > 1; ms++)
        __udelay(1000);
    if (!console_trylock()) {
        u64 seq = READ_ONCE(writing_seq);
        if (seq != ~0ull && seq >= log_first_seq) {
            console_seq = seq;
            console_idx = writing_idx;
            console_prev = writing_prev;
            cut_console = nullptr;
            call_console_drivers(0, "\n", 1, ~0ull);
        }
    }
    console_locked = true;
    console_may_schedule = false;
    console_unlock();
}

static void console_cont_flush(char* buf, size_t size)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    if (!cont.len || (console_seq < log_next_seq && !cont.cons)) {
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        return;
    }
    size_t len = 0;
    if (!cont.cons && (console_prev & LOG_NEWLINE))
        len += print_time(cont.ts_nsec, buf);
    size_t n = min(cont.len - cont.cons, size - len - 1);
    memcpy(buf + len, cont.buf + cont.cons, n);
    len += n;
    cont.cons += n;
    if (cont.flushed) {
        if (cont.flags & LOG_NEWLINE)
            buf[len++] = '\n';
        cont.len = 0;
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    call_console_drivers(cont.level, buf, len, ~0ull);
}

}  // extern "C"

// A holder that may sleep is in no RCU read section: on a slow console it
// may print for minutes, which must not hold up grace periods when nothing
// else wants its CPU.
static void console_cond_resched(void)
{
    if (_cond_resched())
        return;
    unsigned long flags;
    local_irq_save(flags);
    rcu_note_context_switch(smp_processor_id());
    local_irq_restore(flags);
}

static void console_print_upto(u64 upto, bool worker);

// A printk caller prints the log up to its own record and no further: what
// other CPUs log meanwhile goes to a worker that may sleep between records.
// Otherwise a slow console keeps the caller printing everybody's lines for
// as long as they keep coming, and whatever waits for its CPU (a task woken
// there, a killed one that must run to exit) waits as long.
static void console_flush_work_fn(work_struct*)
{
    console_lock();
    console_print_upto(~0ull, true);
}

static DECLARE_WORK(console_flush_work, console_flush_work_fn);

// printk may run under the scheduler's locks: the worker is queued from the
// tick's interrupt work, never from printk itself.
static void console_flush_irq_work_fn(irq_work*) { queue_work(system_unbound_wq, &console_flush_work); }

static irq_work console_flush_irq_work = IRQ_WORK_INIT_LAZY(console_flush_irq_work_fn);

static bool console_panicking;

static int console_panic(notifier_block*, unsigned long, void*)
{
    console_panicking = true;
    return NOTIFY_DONE;
}

static notifier_block console_panic_block = {console_panic, nullptr, 0};

// An oops, a panic, a restart or a halt gets everything out before going on.
static bool console_flush_can_wait(void)
{
    return !oops_in_progress && !console_panicking &&
           (system_state == SYSTEM_BOOTING || system_state == SYSTEM_RUNNING) && system_unbound_wq;
}

// A holder other than the worker prints for this long at most: on a
// console slowed to a few characters a second one record takes minutes,
// with the holder's CPU held (printk's callers may hold spinlocks, and RCU
// read sections) and RCU grace periods waiting.  At 115200 baud the
// longest record takes under half of that.
constexpr unsigned int CONSOLE_HOLD_MS = 200;
static unsigned long console_hold_since;

// The holder leaves what is left to the worker when it is killed or exiting
// (it must get to exit) or has printed for long enough.  A console being
// given the whole log alone (exclusive_console) gets it from its
// registration: the worker would give it to every console again.
static bool console_holder_leaving(void)
{
    if (exclusive_console || !console_flush_can_wait())
        return false;
    if (fatal_signal_pending(current) || (current->task_flags & TSKF_EXITING))
        return true;
    return !console_worker_printing && time_after(jiffies, console_hold_since + msecs_to_jiffies(CONSOLE_HOLD_MS));
}

// The worker lets a task that waits for the console have it (up() hands
// it straight over), which then prints what is left: it may be a killed
// one that can only exit once it has had the lock.
static bool console_worker_yields(void)
{
    return console_worker_printing && !list_empty(&console_sem.wait_list) && console_flush_can_wait();
}

// What a holder starting to print is allowed, until it lets go.
static void console_start_holding(bool may_schedule, bool worker)
{
    console_may_schedule = may_schedule;
    console_worker_printing = worker;
    console_hold_since = jiffies;
}

bool console_write_should_stop(console* con, size_t written)
{
    if (!console_cut_allowed || !(console_holder_leaving() || console_worker_yields()))
        return false;
    cut_console = con;
    cut_seq = writing_seq;
    cut_written = cut_from + written;
    cut_made = true;
    return true;
}

static void console_print_upto(u64 upto, bool worker)
{
    unsigned long flags;
    bool wake_klogd = false;
    bool leaving = false;

    if (console_suspended) {
        up(&console_sem);
        return;
    }
    // Only a holder that may sleep (console_lock) gives the CPU away
    // between records, and a console between the pieces of one
    // (console_conditional_schedule); printk's callers may hold spinlocks.
    const bool may_schedule = console_may_schedule;
    console_start_holding(may_schedule, worker);
    if (console_holder_leaving())
        leaving = true;
    else
        console_cont_flush(text, sizeof(text));
again:
    for (;;) {
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        if (seen_seq != log_next_seq) {
            wake_klogd = true;
            seen_seq = log_next_seq;
        }
        if (console_seq < log_first_seq) {
            console_seq = log_first_seq;
            console_idx = log_first_idx;
            console_prev = 0;
        }
        log_record* msg;
    skip:
        if (exclusive_console && console_seq >= exclusive_until)
            exclusive_console = nullptr;
        if (console_seq == log_next_seq || console_seq >= upto)
            break;
        if (console_holder_leaving()) {
            leaving = true;
            break;
        }
        if (console_worker_yields())
            break;
        msg = log_from_idx(console_idx);
        if (msg->flags() & LOG_NOCONS) {
            msg->flags_level &= ~LOG_NOCONS;
            console_prev = msg->flags();
            console_idx = log_next(console_idx);
            console_seq++;
            goto skip;
        }
        int level = msg->level();
        size_t len = msg_print_text(msg, console_prev, false, text, sizeof(text));
        writing_seq = console_seq;
        writing_idx = console_idx;
        writing_prev = console_prev;
        console_idx = log_next(console_idx);
        console_seq++;
        console_prev = msg->flags();
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        console_cut_allowed = true;
        cut_made = false;
        call_console_drivers(level, text, len, writing_seq);
        console_cut_allowed = false;
        if (cut_made) {
            raw_spin_lock_irqsave(&logbuf_lock, flags);
            if (writing_seq >= log_first_seq) {
                console_seq = writing_seq;
                console_idx = writing_idx;
                console_prev = writing_prev;
            }
            raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        }
        WRITE_ONCE(writing_seq, ~0ull);
        if (may_schedule)
            console_cond_resched();
    }
    console_locked = false;
    console_may_schedule = false;
    console_worker_printing = false;
    exclusive_console = nullptr;
    raw_spin_unlock(&logbuf_lock);
    up(&console_sem);

    raw_spin_lock(&logbuf_lock);
    bool retry = console_seq != log_next_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    if ((leaving || (retry && upto != ~0ull)) && console_flush_can_wait()) {
        irq_work_queue(&console_flush_irq_work);
        retry = false;
    }
    if (retry && console_trylock()) {
        upto = ~0ull;
        console_start_holding(may_schedule, worker);
        goto again;
    }
    if (wake_klogd)
        wake_up_klogd();
}

void console_unlock_for_printk(u64 upto) { console_print_upto(upto, false); }

extern "C" {

void console_unlock(void) { console_print_upto(~0ull, false); }

void console_conditional_schedule(void)
{
    if (console_may_schedule)
        console_cond_resched();
}

void console_unblank(void)
{
    // During an oops the semaphore may be held by the CPU that crashed.
    if (oops_in_progress) {
        if (down_trylock(&console_sem) != 0)
            return;
    } else {
        console_lock();
    }
    console_locked = true;
    console_may_schedule = false;
    for (console* c = console_drivers; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->unblank)
            c->unblank();
    console_unlock();
}

void suspend_console(void)
{
    if (!console_suspend_enabled)
        return;
    printk("Suspending console(s) (use no_console_suspend to debug)\n");
    console_lock();
    console_suspended = true;
    up(&console_sem);
}

void resume_console(void)
{
    if (!console_suspend_enabled)
        return;
    down(&console_sem);
    console_suspended = false;
    console_unlock();
}

int add_preferred_console(char* name, int idx, char* options)
{
    console_cmdline* c = &console_cmdline_tab[0];
    strlcpy(c->name, name, sizeof(c->name));
    c->index = idx;
    c->options = options;
    selected_console = 0;
    return 0;
}

int update_console_cmdline(char* name, int idx, char* name_new, int idx_new, char* options)
{
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_tab[i].name[0]; i++) {
        console_cmdline* c = &console_cmdline_tab[i];
        if (strcmp(c->name, name) == 0 && c->index == idx) {
            strlcpy(c->name, name_new, sizeof(c->name));
            c->index = idx_new;
            c->options = options;
            return i;
        }
    }
    return -1;
}

void register_console(console* newcon)
{
    unsigned long flags;
    console* bcon = nullptr;

    // A record on the list twice would link the list into a ring.
    for (console* con = console_drivers; con; con = con->next) {
        if (WARN(con == newcon, "console '%s%d' already registered\n", newcon->name, newcon->index))
            return;
    }

    if (console_drivers && (newcon->flags & CON_BOOT)) {
        for (console* con = console_drivers; con; con = con->next) {
            if (!(con->flags & CON_BOOT)) {
                pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
                return;
            }
        }
    }
    if (console_drivers && (console_drivers->flags & CON_BOOT))
        bcon = console_drivers;
    if (preferred_console < 0 || bcon || !console_drivers)
        preferred_console = selected_console;
    if (newcon->early_setup)
        newcon->early_setup();

    if (preferred_console < 0) {
        if (newcon->index < 0)
            newcon->index = 0;
        if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
            newcon->flags |= CON_ENABLED;
            if (newcon->device) {
                newcon->flags |= CON_CONSDEV;
                preferred_console = 0;
            }
        }
    }

    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_tab[i].name[0]; i++) {
        console_cmdline* c = &console_cmdline_tab[i];
        if (strcmp(c->name, newcon->name) != 0)
            continue;
        if (newcon->index >= 0 && newcon->index != c->index)
            continue;
        if (newcon->index < 0)
            newcon->index = c->index;
        if (newcon->setup && newcon->setup(newcon, c->options) != 0)
            break;
        newcon->flags |= CON_ENABLED;
        newcon->index = c->index;
        if (i == selected_console) {
            newcon->flags |= CON_CONSDEV;
            preferred_console = selected_console;
        }
        break;
    }

    if (!(newcon->flags & CON_ENABLED))
        return;

    if (bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV))
        newcon->flags &= ~CON_PRINTBUFFER;

    console_lock();
    if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= ~CON_CONSDEV;
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    // The new console alone gets the log up to where the others are; from
    // there on all of them get what is left.
    if (newcon->flags & CON_PRINTBUFFER) {
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        exclusive_until = console_seq;
        if (syslog_seq < console_seq) {
            console_seq = syslog_seq;
            console_idx = syslog_idx;
            console_prev = syslog_prev;
        }
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        exclusive_console = newcon;
    }
    console_unlock();

    if (bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV) && !keep_bootcon) {
        pr_info("console [%s%d] enabled, bootconsole disabled\n", newcon->name, newcon->index);
        for (console* con = console_drivers; con;) {
            console* next = con->next;
            if (con->flags & CON_BOOT)
                unregister_console(con);
            con = next;
        }
    } else {
        pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "",
                newcon->name, newcon->index);
    }
}

int unregister_console(console* con)
{
    int res = 1;
    console_lock();
    if (console_drivers == con) {
        console_drivers = con->next;
        res = 0;
    } else if (console_drivers) {
        for (console* a = console_drivers->next, *b = console_drivers; a; b = a, a = b->next) {
            if (a == con) {
                b->next = a->next;
                res = 0;
                break;
            }
        }
    }
    if (console_drivers && (con->flags & CON_CONSDEV))
        console_drivers->flags |= CON_CONSDEV;
    if (cut_console == con)
        cut_console = nullptr;
    console_unlock();
    return res;
}

void console_start(console* con)
{
    console_lock();
    con->flags |= CON_ENABLED;
    console_unlock();
}

void console_stop(console* con)
{
    console_lock();
    con->flags &= ~CON_ENABLED;
    console_unlock();
}

tty_driver* console_device(int* index)
{
    tty_driver* driver = nullptr;
    console_lock();
    for (console* c = console_drivers; c; c = c->next) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

void console_init(void)
{
    // Terminal consoles open lines through the default line discipline.
    tty_ldisc_begin();
    for (initcall_t* call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
    atomic_notifier_chain_register(&panic_notifier_list, &console_panic_block);
}

}  // extern "C"

static int __init console_setup(char* str)
{
    char buf[12];
    if (str[0] >= '0' && str[0] <= '9') {
        strcpy(buf, "ttyS");
        strlcpy(buf + 4, str, 8);
    } else {
        strlcpy(buf, str, sizeof(buf));
    }
    char* options = strchr(str, ',');
    if (options)
        *(options++) = 0;
    char* s;
    for (s = buf; *s; s++)
        if (isdigit(*s) || *s == ',')
            break;
    int idx = simple_strtoul(s, nullptr, 10);
    *s = 0;
    console_cmdline* c = &console_cmdline_tab[0];
    strlcpy(c->name, buf, sizeof(c->name));
    c->index = idx;
    c->options = options;
    selected_console = 0;
    console_set_on_cmdline = 1;
    return 1;
}
__setup("console=", console_setup);

static int __init ignore_loglevel_setup(char*)
{
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

static int __init keep_bootcon_setup(char*)
{
    keep_bootcon = true;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init console_suspend_disable(char*)
{
    console_suspend_enabled = false;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);

// Boot consoles that no real console replaced go at the end of start-up;
// while no real console has registered they stay, so that later messages,
// a panic among them, are not lost.
static int __init printk_late_init(void)
{
    bool real_console = false;
    for (console* con = console_drivers; con; con = con->next)
        if (!(con->flags & CON_BOOT))
            real_console = true;
    if (!real_console)
        return 0;
    for (console* con = console_drivers; con;) {
        console* next = con->next;
        if (!keep_bootcon && (con->flags & CON_BOOT)) {
            printk(KERN_INFO "turn off boot console %s%d\n", con->name, con->index);
            unregister_console(con);
        }
        con = next;
    }
    return 0;
}
late_initcall(printk_late_init);

EXPORT_SYMBOL(console_drivers);
EXPORT_SYMBOL(console_set_on_cmdline);
EXPORT_SYMBOL(console_suspend_enabled);
