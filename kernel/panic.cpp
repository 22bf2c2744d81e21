// Panic, the oops bracket, warnings and taint flags.
#include <drelm/kernel.h>
#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/sprintf.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/notifier.h>
#include <drelm/debug_locks.h>
#include <drelm/kmsg_dump.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/smp.h>
#include <asm/traps.h>
#include <asm/delay.h>
#include <drelm/random.h>
#include <drelm/reboot.h>

extern "C" {
int oops_in_progress;
int panic_timeout;
int panic_on_oops;
int pause_on_oops;
int (*panic_blink)(int state);
unsigned long tainted_mask;

}

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

static DEFINE_SPINLOCK(panic_lock);
static DEFINE_SPINLOCK(pause_on_oops_lock);
static int pause_on_oops_flag;
static int spin_counter;
static u64 oops_id;

// The log was dumped on the way here: restart at once.
static void panic_restart(void) { machine_restart(nullptr); }

static void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
    } else {
        console_unblank();
        if (--oops_in_progress == 0)
            wake_up_klogd();
    }
}

static void mdelay_100(void)
{
    for (int j = 0; j < 100; j++)
        __udelay(1000);
}

static int no_blink(int) { return 0; }

static __noreturn void panic_smp_self_stop(void)
{
    for (;;)
        cpu_relax();
}

extern "C" void panic(const char* fmt, ...)
{
    static char buf[1024];
    va_list args;
    long i, i_next = 0;
    int state = 0;

    local_irq_disable();
    if (!spin_trylock(&panic_lock))
        panic_smp_self_stop();

    if (console_loglevel)
        console_loglevel = 15;
    bust_spinlocks(1);
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);

    smp_send_stop();
    console_flush_on_panic();
    kmsg_dump(KMSG_DUMP_PANIC);
    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
    bust_spinlocks(0);

    if (!panic_blink)
        panic_blink = no_blink;

    if (panic_timeout > 0) {
        // The timeout is read again each round: a notifier may change it.
        printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
        for (i = 0; i < panic_timeout * 1000L; i += 100) {
            if (i >= i_next) {
                i += panic_blink(state ^= 1);
                i_next = i + 200;
            }
            mdelay_100();
        }
    }
    if (panic_timeout != 0)
        panic_restart();

    local_irq_enable();
    for (i = 0;; i += 100) {
        if (i >= i_next) {
            i += panic_blink(state ^= 1);
            i_next = i + 200;
        }
        mdelay_100();
    }
}

// One CPU prints its oops while a second one waits pause_on_oops seconds.
static void do_oops_enter_exit(void)
{
    unsigned long flags;
    static int spin_msec;

    if (!pause_on_oops)
        return;
    spin_lock_irqsave(&pause_on_oops_lock, flags);
    if (pause_on_oops_flag == 0) {
        pause_on_oops_flag = 1;
    } else if (!spin_counter) {
        spin_counter = pause_on_oops;
        do {
            spin_unlock(&pause_on_oops_lock);
            spin_msec = 1000;
            while (spin_msec--)
                __udelay(1000);
            spin_lock(&pause_on_oops_lock);
        } while (--spin_counter);
        pause_on_oops_flag = 0;
    } else {
        while (spin_counter) {
            spin_unlock(&pause_on_oops_lock);
            __udelay(1000);
            spin_lock(&pause_on_oops_lock);
        }
    }
    spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

static void init_oops_id_once(void)
{
    if (!oops_id) {
        get_random_bytes(&oops_id, sizeof(oops_id));
    } else {
        oops_id++;
    }
}

extern "C" {

int oops_may_print(void) { return pause_on_oops_flag == 0; }

void oops_enter(void)
{
    debug_locks_off();
    do_oops_enter_exit();
}

void print_oops_end_marker(void)
{
    init_oops_id_once();
    printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void oops_exit(void)
{
    do_oops_enter_exit();
    print_oops_end_marker();
    kmsg_dump(KMSG_DUMP_OOPS);
}

void add_taint(unsigned flag, int lockdep_ok)
{
    // Lock debugging is switched off when the taint makes it unreliable.
    if (lockdep_ok == 1 && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST))
        printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
    set_bit(flag, &tainted_mask);
}

int test_taint(unsigned flag) { return test_bit(flag, &tainted_mask); }

unsigned long get_taint(void) { return tainted_mask; }

struct tnt {
    u8 bit;
    char set;
    char clear;
};

static constexpr tnt tnts[] = {
    {1, 'F', ' '}, {2, 'S', ' '}, {3, 'R', ' '}, {4, 'M', ' '},  {5, 'B', ' '},  {6, 'U', ' '},
    {7, 'D', ' '}, {8, 'A', ' '}, {9, 'W', ' '}, {10, 'C', ' '}, {11, 'I', ' '}, {12, 'O', ' '},
};

const char* print_tainted(void)
{
    static char buf[24];
    if (!tainted_mask) {
        strcpy(buf, "Not tainted");
        return buf;
    }
    char* s = buf + sprintf(buf, "Tainted: ");
    for (const tnt& t : tnts)
        *s++ = test_bit(t.bit, &tainted_mask) ? t.set : t.clear;
    *s = 0;
    return buf;
}

}  // extern "C"

static void warn_slowpath_common(const char* file, int line, void* caller, unsigned taint,
                                 const char* fmt, va_list* args)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    printk(KERN_WARNING "WARNING: at %s:%d %pS()\n", file, line, caller);
    if (args)
        vprintk(fmt, *args);
    print_modules();
    dump_stack();
    print_oops_end_marker();
    add_taint(taint, 0);
}

extern "C" void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), 9, fmt, &args);
    va_end(args);
}

extern "C" void warn_slowpath_fmt_taint(const char* file, int line, unsigned taint,
                                        const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), taint, fmt, &args);
    va_end(args);
}

extern "C" void warn_slowpath_null(const char* file, int line)
{
    warn_slowpath_common(file, line, __builtin_return_address(0), 9, nullptr, nullptr);
}

static int __init oops_setup(char* s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_setup);

core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);

static int __init init_oops_id(void)
{
    init_oops_id_once();
    return 0;
}
late_initcall(init_oops_id);
