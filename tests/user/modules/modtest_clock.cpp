// A loadable clock driver: a clock device whose time a program reads and
// sets through a descriptor, with no timers and no sleeping.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/module.h>
#include <drelm/posix-clock.h>
#include <drelm/printk.h>
#include <drelm/time.h>

static timespec now = {1234, 5678};

static int modclock_gettime(posix_clock*, timespec* ts)
{
    *ts = now;
    return 0;
}

static int modclock_getres(posix_clock*, timespec* ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 1;
    return 0;
}

static int modclock_settime(posix_clock*, const timespec* ts)
{
    now = *ts;
    return 0;
}

static void modclock_release(posix_clock*) { printk(KERN_INFO "modtest_clock: released\n"); }

static posix_clock modclock = {
    .ops = {
        .owner = THIS_MODULE,
        .clock_gettime = modclock_gettime,
        .clock_getres = modclock_getres,
        .clock_settime = modclock_settime,
    },
    .release = modclock_release,
};

static int __init modtest_clock_init(void) { return posix_clock_register(&modclock, MKDEV(240, 0)); }

static void __exit modtest_clock_exit(void) { posix_clock_unregister(&modclock); }

module_init(modtest_clock_init);
module_exit(modtest_clock_exit);
