// Panic and warnings.
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/spinlock.h>

extern "C" {
int oops_in_progress;
int panic_timeout;
void machine_restart(char* cmd);
void __udelay(unsigned long usecs);
}

static DEFINE_SPINLOCK(panic_lock);

static void emergency_restart(void) { machine_restart(nullptr); }

static void bust_spinlocks(int yes)
{
    if (yes)
        ++oops_in_progress;
    else if (oops_in_progress)
        --oops_in_progress;
}

static void busy_wait_100ms(void)
{
    for (int j = 0; j < 100; j++)
        __udelay(1000);
}

extern "C" void panic(const char* fmt, ...)
{
    static char buf[1024];
    va_list args;

    local_irq_disable();
    if (!spin_trylock(&panic_lock))
        for (;;)
            cpu_relax();

    if (console_loglevel)
        console_loglevel = 15;
    bust_spinlocks(1);
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
    bust_spinlocks(0);

    if (panic_timeout > 0) {
        printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
        for (long i = 0; i < panic_timeout * 1000L; i += 100)
            busy_wait_100ms();
    }
    if (panic_timeout != 0)
        emergency_restart();
    local_irq_enable();
    for (;;)
        busy_wait_100ms();
}

static void warn_slowpath_common(const char* file, int line, void* caller, const char* fmt,
                                 va_list* args)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    printk(KERN_WARNING "WARNING: at %s:%d %p()\n", file, line, caller);
    if (args)
        vprintk(fmt, *args);
    printk(KERN_WARNING "---[ end trace ]---\n");
}

extern "C" void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), fmt, &args);
    va_end(args);
}

extern "C" void warn_slowpath_null(const char* file, int line)
{
    warn_slowpath_common(file, line, __builtin_return_address(0), nullptr, nullptr);
}
