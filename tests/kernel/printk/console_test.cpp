// Consoles: registration against the "console=" selection, level
// filtering, and the replay of the log to a newly registered console.
#include <drelm/ktest.h>
#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/kthread.h>
#include <drelm/preempt.h>
#include <drelm/sched.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <asm/delay.h>
#include "../../../kernel/printk/internal.h"

// A boot console that records what it is given, so that it can come and go
// beside the real early console without replacing it.
struct capture {
    console con;
    char out[4096];
    size_t len;
    char options[16];
    bool setup_called;
};

static void capture_write(console* con, const char* text, unsigned n)
{
    capture* c = container_of(con, capture, con);
    size_t room = sizeof(c->out) - 1 - c->len;
    if (n > room)
        n = room;
    memcpy(c->out + c->len, text, n);
    c->len += n;
    c->out[c->len] = 0;
}

static int capture_setup(console* con, char* options)
{
    capture* c = container_of(con, capture, con);
    c->setup_called = true;
    strlcpy(c->options, options ? options : "", sizeof(c->options));
    return 0;
}

static void capture_init(capture* c, const char* name, short index, short flags)
{
    memset(c, 0, sizeof(*c));
    strlcpy(c->con.name, name, sizeof(c->con.name));
    c->con.write = capture_write;
    c->con.setup = capture_setup;
    c->con.flags = flags;
    c->con.index = index;
}

// Prints what printk left to the console worker, and lets a worker already
// on its way find nothing left.
static void console_flush(void)
{
    console_lock();
    console_unlock();
    msleep(20);
}

static int run_console_option(const char* text)
{
    static char arg[32];
    strlcpy(arg, text, sizeof(arg));
    for (const setup_param* p = __setup_start; p < __setup_end; p++)
        if (!p->early && strcmp(p->str, "console=") == 0)
            return p->setup_func(arg);
    return -1;
}

static capture cap;

KTEST(console, level_filter)
{
    add_preferred_console(const_cast<char*>("cap"), 0, nullptr);
    capture_init(&cap, "cap", -1, CON_BOOT);
    register_console(&cap.con);
    KASSERT_TRUE(cap.con.flags & CON_ENABLED);

    int saved = console_loglevel;
    struct {
        int console_level;
        const char* line;
        bool shown;
    } const cases[] = {
        {7, KERN_INFO "info-at-7\n", true},
        {7, KERN_DEBUG "debug-at-7\n", false},
        {8, KERN_DEBUG "debug-at-8\n", true},
        {1, KERN_ALERT "alert-at-1\n", false},
        {1, KERN_EMERG "emerg-at-1\n", true},
        // Messages without a level get the default level 4.
        {4, "default-at-4\n", false},
        {5, "default-at-5\n", true},
    };
    for (const auto& c : cases) {
        console_loglevel = c.console_level;
        cap.len = 0;
        cap.out[0] = 0;
        printk("%s", c.line);
        console_loglevel = saved;
        const char* text = c.line[0] == '\001' ? c.line + 2 : c.line;
        KEXPECT_EQ(strcmp(cap.out, text) == 0, c.shown);
    }
    KEXPECT_EQ(unregister_console(&cap.con), 0);
    KEXPECT_EQ(unregister_console(&cap.con), 1);
}

KTEST(console, new_console_replays_the_log)
{
    printk(KERN_INFO "replay-marker\n");

    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    static char oldest[64];
    log_record* first = log_from_idx(log_first_idx);
    size_t n = first->text_len < sizeof(oldest) - 1 ? first->text_len : sizeof(oldest) - 1;
    memcpy(oldest, first->text(), n);
    oldest[n] = 0;
    if (char* nl = strchr(oldest, '\n'))
        *nl = 0;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    add_preferred_console(const_cast<char*>("rpl"), 0, nullptr);
    capture_init(&cap, "rpl", -1, CON_BOOT | CON_PRINTBUFFER);
    register_console(&cap.con);
    KEXPECT_TRUE(cap.con.flags & CON_ENABLED);
    // Nothing has been read through syslog, so the replay starts with the
    // oldest record still in the buffer.
    KEXPECT_EQ(strncmp(cap.out, oldest, strlen(oldest)), 0);
    KEXPECT_TRUE(strstr(cap.out, "replay-marker\n") != nullptr);
    unregister_console(&cap.con);
}

// The selection is matched by name and index when a console registers.
KTEST(console, console_option_selects_and_configures)
{
    int saved_on_cmdline = console_set_on_cmdline;
    struct {
        const char* option;
        const char* name;
        short index;
        bool enabled;
        short final_index;
        const char* options;
    } const cases[] = {
        {"tst3,9600n8", "tst", -1, true, 3, "9600n8"},
        {"tst", "tst", -1, true, 0, ""},
        // A bare number names the serial port of that number.
        {"1", "ttyS", -1, true, 1, ""},
        // Names are cut to 7 characters.
        {"longname12", "longnam", -1, true, 12, ""},
        // A console with a fixed index registers only for that index.
        {"tst3", "tst", 5, false, 5, ""},
        {"tst5", "tst", 5, true, 5, ""},
        {"other0", "tst", -1, false, -1, ""},
    };
    for (const auto& c : cases) {
        KEXPECT_EQ(run_console_option(c.option), 1);
        capture_init(&cap, c.name, c.index, CON_BOOT);
        register_console(&cap.con);
        bool enabled = cap.con.flags & CON_ENABLED;
        KEXPECT_EQ(enabled, c.enabled);
        if (enabled) {
            KEXPECT_EQ(cap.con.index, c.final_index);
            KEXPECT_STREQ(cap.options, c.options);
            // The selected console becomes the preferred one.
            KEXPECT_TRUE(cap.con.flags & CON_CONSDEV);
            KEXPECT_EQ(console_drivers, &cap.con);
        }
        KEXPECT_EQ(unregister_console(&cap.con), enabled ? 0 : 1);
    }
    KEXPECT_EQ(console_set_on_cmdline, 1);
    console_set_on_cmdline = saved_on_cmdline;
}

KTEST(console, late_boot_console_is_refused_after_a_real_one)
{
    static capture real, boot;
    add_preferred_console(const_cast<char*>("real"), 0, nullptr);
    capture_init(&real, "real", -1, CON_BOOT);
    register_console(&real.con);
    KASSERT_TRUE(real.con.flags & CON_ENABLED);
    // Pretend it is a real console for the moment: boot consoles that come
    // after it are refused.
    real.con.flags &= ~CON_BOOT;
    add_preferred_console(const_cast<char*>("late"), 0, nullptr);
    capture_init(&boot, "late", -1, CON_BOOT);
    register_console(&boot.con);
    KEXPECT_EQ(unregister_console(&boot.con), 1);
    real.con.flags |= CON_BOOT;
    KEXPECT_EQ(unregister_console(&real.con), 0);
}

// A console that takes a few milliseconds per record, and a backlog that
// builds up while the first record is written: printk hands the whole
// backlog to the console, and this CPU's interrupts must be taken between
// the records rather than held off until the last one is out.
static capture slow;
static volatile bool tick_fired;
static bool fired_before_last;
static int slow_records;
static timer_list slow_timer;

static void slow_timer_fire(unsigned long) { tick_fired = true; }

static void slow_write(console* con, const char* text, unsigned n)
{
    capture_write(con, text, n);
    if (slow_records++ == 0)
        for (int i = 1; i <= 8; i++)
            printk(KERN_INFO "slow-console backlog %d\n", i);
    else if (slow_records < 9 && tick_fired)
        fired_before_last = true;
    __udelay(3000);
}

KTEST_STAGE(KTEST_LATE, console, interrupts_run_between_records)
{
    add_preferred_console(const_cast<char*>("slow"), 0, nullptr);
    capture_init(&slow, "slow", -1, CON_BOOT);
    slow.con.write = slow_write;
    register_console(&slow.con);
    KASSERT_TRUE(slow.con.flags & CON_ENABLED);
    console_flush();
    slow_records = 0;
    tick_fired = false;
    fired_before_last = false;

    setup_timer(&slow_timer, slow_timer_fire, 0);
    mod_timer(&slow_timer, jiffies + 1);
    printk(KERN_INFO "slow-console first\n");
    console_flush();
    del_timer_sync(&slow_timer);

    KEXPECT_EQ(slow_records, 9);
    KEXPECT_TRUE(strstr(slow.out, "slow-console backlog 8\n") != nullptr);
    KEXPECT_TRUE(fired_before_last);
    unregister_console(&slow.con);
}

// Waits up to two seconds for the worker to bring a console's records to
// `n`, and tells whether they got there with `first` before `last`.
static bool all_printed(const capture& c, const int& records, int n, const char* first, const char* last)
{
    for (int waited = 0; READ_ONCE(records) < n && waited < 2000; waited += 10)
        msleep(10);
    const char* a = strstr(c.out, first);
    const char* b = strstr(c.out, last);
    return READ_ONCE(records) == n && a && b && a < b;
}

// A console that takes 2 ms per record, and 8 records logged while the
// caller's own is written (as another CPU's would be): printk returns once
// the caller's record is out and leaves the rest to a worker, so that a task
// woken meanwhile on the caller's CPU runs before the last of them is out.
// During an oops everything goes out before printk returns.
static capture backlog_con;
static int backlog_records;
static task_struct* backlog_waiter;
static int waiter_saw;
static completion waiter_ran;

static int backlog_waiter_fn(void*)
{
    waiter_saw = backlog_records;
    complete(&waiter_ran);
    return 0;
}

static void backlog_write(console* con, const char* text, unsigned n)
{
    capture_write(con, text, n);
    if (backlog_records++ == 0 && backlog_waiter) {
        wake_up_process(backlog_waiter);
        backlog_waiter = nullptr;
        for (int i = 1; i <= 8; i++)
            printk(KERN_INFO "later record %d\n", i);
    }
    __udelay(2000);
}

KTEST_STAGE(KTEST_LATE, console, printk_returns_after_its_own_record)
{
    static const struct {
        int oops;
        int printed_by_printk;
    } cases[] = {{0, 1}, {1, 9}};
    add_preferred_console(const_cast<char*>("later"), 0, nullptr);
    const cpumask saved = current->cpus_allowed;
    set_cpus_allowed_ptr(current, cpumask_of(0));
    for (const auto& c : cases) {
        capture_init(&backlog_con, "later", -1, CON_BOOT);
        backlog_con.con.write = backlog_write;
        backlog_waiter = nullptr;
        register_console(&backlog_con.con);
        KASSERT_TRUE(backlog_con.con.flags & CON_ENABLED);
        console_flush();
        backlog_records = 0;
        backlog_con.len = 0;
        backlog_con.out[0] = 0;
        init_completion(&waiter_ran);
        task_struct* waiter = kthread_create(backlog_waiter_fn, nullptr, "printk-waiter");
        KASSERT_FALSE(IS_ERR(waiter));
        kthread_bind(waiter, 0);
        backlog_waiter = waiter;

        oops_in_progress += c.oops;
        printk(KERN_INFO "own record\n");
        oops_in_progress -= c.oops;
        KEXPECT_EQ(backlog_records, c.printed_by_printk);
        KEXPECT_TRUE(strstr(backlog_con.out, "own record\n") != nullptr);
        wait_for_completion(&waiter_ran);
        KEXPECT_EQ(waiter_saw < 9, !c.oops);

        KEXPECT_TRUE(all_printed(backlog_con, backlog_records, 9, "later record 1\n", "later record 8\n"));
        unregister_console(&backlog_con.con);
    }
    set_cpus_allowed_ptr(current, &saved);
}

// The current task as a killed one: its signal state and flags come back
// when the case ends.
struct [[nodiscard]] pretend_killed {
    const unsigned long sig0 = current->private_pending.signal.sig[0];
    const bool pending = signal_pending(current);
    const unsigned int flags = current->task_flags;

    static void kill()
    {
        current->private_pending.signal.sig[0] |= 1ul << (SIGKILL - 1);
        set_tsk_thread_flag(current, TIF_SIGPENDING);
    }
    ~pretend_killed()
    {
        current->private_pending.signal.sig[0] = sig0;
        current->task_flags = flags;
        if (!pending)
            clear_tsk_thread_flag(current, TIF_SIGPENDING);
    }
};

// The console lock, once a worker already printing lets go of it.
static bool console_trylock_soon(void)
{
    for (int i = 0; i < 100; i++) {
        if (console_trylock())
            return true;
        msleep(10);
    }
    return false;
}

// A console that counts the records it is given.
static int* counted_records;

static void counting_write(console* con, const char* text, unsigned n)
{
    capture_write(con, text, n);
    (*counted_records)++;
}

// A printk caller that wins the console lock with six older records queued
// ahead of its own, as one does after a record written on a slow console
// has held the lock: a caller with a fatal signal pending leaves them all,
// its own too, to the worker, so that it gets to exit; other callers, and
// a killed one during an oops, print them before they return.
static capture killed_con;
static int killed_records;

KTEST_STAGE(KTEST_LATE, console, killed_printk_caller_leaves_the_backlog)
{
    static const struct {
        bool killed;
        int oops;
        int printed_by_caller;
    } cases[] = {{false, 0, 7}, {true, 0, 0}, {true, 1, 7}};
    add_preferred_console(const_cast<char*>("killed"), 0, nullptr);
    for (const auto& c : cases) {
        capture_init(&killed_con, "killed", -1, CON_BOOT);
        killed_con.con.write = counting_write;
        counted_records = &killed_records;
        register_console(&killed_con.con);
        KASSERT_TRUE(killed_con.con.flags & CON_ENABLED);
        console_flush();
        killed_records = 0;
        killed_con.len = 0;
        killed_con.out[0] = 0;

        KASSERT_TRUE(console_trylock_soon());
        for (int i = 1; i <= 6; i++)
            printk(KERN_INFO "older record %d\n", i);
        printk(KERN_INFO "killed caller's record\n");
        const u64 own_seq = log_next_seq;

        {
            pretend_killed saved;
            if (c.killed)
                pretend_killed::kill();
            oops_in_progress += c.oops;
            preempt_disable();
            console_unlock_for_printk(own_seq);
            preempt_enable();
            oops_in_progress -= c.oops;
        }
        KEXPECT_EQ(killed_records, c.printed_by_caller);

        KEXPECT_TRUE(all_printed(killed_con, killed_records, 7, "older record 1\n", "killed caller's record\n"));
        unregister_console(&killed_con.con);
    }
}

// A console that writes a record a character at a time and asks between
// characters whether to go on.  Four characters into the first of three
// queued records, the printk caller printing them is killed, or begins to
// exit: it stops there, and the worker writes the rest of that record and
// the others, so that the console has each record once and whole.  During
// an oops the killed caller writes everything.  And the console worker, printing them
// slowly, lets a task that starts waiting for the console have it within
// the record; that task prints the rest.
enum cut_case { CUT_KILLED, CUT_EXITING, CUT_KILLED_IN_OOPS, CUT_WAITER, CUT_AND_DISABLED };

static capture cut_con;
static int cut_chars = -1;
static int cut_records;
static cut_case cut_how;

static void cut_write(console* con, const char* text, unsigned n)
{
    cut_records++;
    for (unsigned i = 0; i < n; i++) {
        capture_write(con, text + i, 1);
        if (cut_how == CUT_WAITER) {
            __udelay(3000);
            console_conditional_schedule();
        } else if (cut_chars >= 0 && ++cut_chars == 4) {
            if (cut_how == CUT_EXITING) {
                current->task_flags |= TSKF_EXITING;
            } else {
                if (cut_how == CUT_AND_DISABLED)
                    con->flags &= ~CON_ENABLED;
                pretend_killed::kill();
            }
        }
        if (i + 1 < n && console_write_should_stop(con, i + 1))
            return;
    }
}

static int count_of(const char* hay, const char* needle)
{
    int n = 0;
    for (const char* p = hay; (p = strstr(p, needle)); p++)
        n++;
    return n;
}

KTEST_STAGE(KTEST_LATE, console, holder_stops_within_a_record)
{
    static const struct {
        cut_case how;
        bool stops;
    } cases[] = {{CUT_KILLED, true}, {CUT_EXITING, true}, {CUT_KILLED_IN_OOPS, false}, {CUT_WAITER, true}};
    add_preferred_console(const_cast<char*>("cut"), 0, nullptr);
    for (const auto& c : cases) {
        capture_init(&cut_con, "cut", -1, CON_BOOT);
        cut_con.con.write = cut_write;
        cut_how = CUT_KILLED;
        register_console(&cut_con.con);
        KASSERT_TRUE(cut_con.con.flags & CON_ENABLED);
        console_flush();
        cut_con.len = 0;
        cut_con.out[0] = 0;
        cut_records = 0;
        cut_how = c.how;

        KASSERT_TRUE(console_trylock_soon());
        const u64 first_seq = log_next_seq;
        for (int i = 1; i <= 3; i++)
            printk(KERN_INFO "cut record %d\n", i);
        const u64 own_seq = log_next_seq;

        if (c.how == CUT_WAITER) {
            // This caller leaves them all to the worker, then waits for the
            // console once the worker has begun the first.
            console_unlock_for_printk(first_seq);
            for (int waited = 0; READ_ONCE(cut_con.len) == 0 && waited < 2000; waited++)
                msleep(1);
            console_lock();
            const size_t len_at_lock = cut_con.len;
            console_unlock();
            KEXPECT_GT(len_at_lock, 0u);
            KEXPECT_LT(len_at_lock, strlen("cut record 1\n"));
        } else {
            {
                pretend_killed saved;
                const int oops = c.how == CUT_KILLED_IN_OOPS;
                cut_chars = 0;
                oops_in_progress += oops;
                preempt_disable();
                console_unlock_for_printk(own_seq);
                preempt_enable();
                oops_in_progress -= oops;
                cut_chars = -1;
            }
            KEXPECT_EQ(cut_con.len, c.stops ? 4u : strlen("cut record 1\ncut record 2\ncut record 3\n"));
        }

        KEXPECT_TRUE(all_printed(cut_con, cut_records, 3 + c.stops, "cut record 1\n", "cut record 3\n"));
        KEXPECT_TRUE(strstr(cut_con.out, "cut record 1\ncut record 2\ncut record 3\n") != nullptr);
        for (int i = 1; i <= 3; i++) {
            char line[16];
            snprintf(line, sizeof(line), "cut record %d\n", i);
            KEXPECT_EQ(count_of(cut_con.out, line), 1);
        }
        cut_how = CUT_KILLED;
        unregister_console(&cut_con.con);
    }
}

// The console that stopped within a record is disabled before the record
// is written again: the other consoles get each record once and printing
// goes on.
static capture other_con;
static int other_records;

KTEST_STAGE(KTEST_LATE, console, stopped_record_goes_on_without_its_console)
{
    add_preferred_console(const_cast<char*>("oth"), 0, nullptr);
    capture_init(&other_con, "oth", -1, CON_BOOT);
    other_con.con.write = counting_write;
    counted_records = &other_records;
    register_console(&other_con.con);
    add_preferred_console(const_cast<char*>("cut"), 0, nullptr);
    capture_init(&cut_con, "cut", -1, CON_BOOT);
    cut_con.con.write = cut_write;
    cut_how = CUT_KILLED;
    register_console(&cut_con.con);
    KASSERT_TRUE((other_con.con.flags & CON_ENABLED) && (cut_con.con.flags & CON_ENABLED));
    // The stopping console must be the first to write.
    KASSERT_TRUE(console_drivers == &cut_con.con || console_drivers->next == &cut_con.con);
    console_flush();
    other_con.len = 0;
    other_con.out[0] = 0;
    other_records = 0;
    cut_con.len = 0;
    cut_records = 0;
    cut_how = CUT_AND_DISABLED;

    KASSERT_TRUE(console_trylock_soon());
    for (int i = 1; i <= 3; i++)
        printk(KERN_INFO "cut record %d\n", i);
    const u64 own_seq = log_next_seq;
    {
        pretend_killed saved;
        cut_chars = 0;
        preempt_disable();
        console_unlock_for_printk(own_seq);
        preempt_enable();
        cut_chars = -1;
    }

    KEXPECT_EQ(cut_con.len, 4u);
    KEXPECT_TRUE(all_printed(other_con, other_records, 3, "cut record 1\n", "cut record 3\n"));
    KEXPECT_TRUE(strstr(other_con.out, "cut record 1\ncut record 2\ncut record 3\n") != nullptr);
    cut_how = CUT_KILLED;
    unregister_console(&cut_con.con);
    unregister_console(&other_con.con);
}

// A console registered by a task with a fatal signal pending still gets
// the whole log alone: the consoles already there get only what is new
// (its "enabled" line), not the log again.
static capture seen_con;
static capture late_con;

KTEST_STAGE(KTEST_LATE, console, killed_registrar_replays_to_its_console_alone)
{
    add_preferred_console(const_cast<char*>("seen"), 0, nullptr);
    capture_init(&seen_con, "seen", -1, CON_BOOT);
    register_console(&seen_con.con);
    KASSERT_TRUE(seen_con.con.flags & CON_ENABLED);
    printk(KERN_INFO "registrar marker\n");
    console_flush();
    seen_con.len = 0;
    seen_con.out[0] = 0;

    add_preferred_console(const_cast<char*>("lrp"), 0, nullptr);
    capture_init(&late_con, "lrp", -1, CON_BOOT | CON_PRINTBUFFER);
    {
        pretend_killed saved;
        pretend_killed::kill();
        register_console(&late_con.con);
    }
    console_flush();

    const size_t seen_len = seen_con.len;
    const bool seen_enabled_line = strstr(seen_con.out, "console [lrp0] enabled\n") != nullptr;
    KEXPECT_TRUE(late_con.con.flags & CON_ENABLED);
    KEXPECT_GT(late_con.len, 1000u);
    KEXPECT_TRUE(seen_enabled_line);
    KEXPECT_LT(seen_len, 100u);
    unregister_console(&late_con.con);
    unregister_console(&seen_con.con);
}

// The serial console on its 115200-baud line: a record of 900 characters
// takes some 80 ms to go out, and this CPU's interrupts are taken while it
// is written (a timer due 2 ms in runs long before the record is out).
static volatile s64 piece_timer_ns;
static timer_list piece_timer;

static void piece_timer_fire(unsigned long) { piece_timer_ns = ktime_get_ns(); }

KTEST_STAGE(KTEST_LATE, console, serial_takes_interrupts_within_a_record)
{
    static char line[901];
    memset(line, 'r', sizeof(line) - 1);
    line[sizeof(line) - 1] = 0;
    console_flush();
    piece_timer_ns = 0;
    setup_timer(&piece_timer, piece_timer_fire, 0);

    const s64 start = ktime_get_ns();
    mod_timer(&piece_timer, jiffies + 2);
    printk(KERN_INFO "%s\n", line);
    const s64 end = ktime_get_ns();
    del_timer_sync(&piece_timer);

    KEXPECT_GT(end - start, 50 * NSEC_PER_MSEC);
    KEXPECT_NE(piece_timer_ns, 0);
    KEXPECT_LT(piece_timer_ns - start, 20 * NSEC_PER_MSEC);
}
