// Clocks of hardware devices presented as character devices: a program
// opens the device and uses the descriptor, turned into a clock id, with
// the ordinary clock and timer calls, which reach the driver's operations.
#pragma once

#include <drelm/types.h>
#include <drelm/cdev.h>
#include <drelm/rwsem.h>
#include <asm/atomic.h>

extern "C" {
struct file;
struct k_itimer;
struct itimerspec;
struct timespec;
struct timex;
struct poll_table_struct;
struct vm_area_struct;
struct module;
struct posix_clock;

struct posix_clock_operations {
    module* owner;
    int (*clock_adjtime)(posix_clock* pc, timex* tx);
    int (*clock_gettime)(posix_clock* pc, timespec* ts);
    int (*clock_getres)(posix_clock* pc, timespec* ts);
    int (*clock_settime)(posix_clock* pc, const timespec* ts);
    int (*timer_create)(posix_clock* pc, k_itimer* kit);
    int (*timer_delete)(posix_clock* pc, k_itimer* kit);
    void (*timer_gettime)(posix_clock* pc, k_itimer* kit, itimerspec* tsp);
    int (*timer_settime)(posix_clock* pc, k_itimer* kit, int flags, itimerspec* tsp, itimerspec* old);
    int (*fasync)(posix_clock* pc, int fd, file* f, int on);
    long (*ioctl)(posix_clock* pc, unsigned int cmd, unsigned long arg);
    int (*mmap)(posix_clock* pc, vm_area_struct* vma);
    int (*open)(posix_clock* pc, fmode_t f_mode);
    unsigned int (*poll)(posix_clock* pc, file* f, poll_table_struct* wait);
    int (*release)(posix_clock* pc);
    ssize_t (*read)(posix_clock* pc, unsigned int flags, char* buf, size_t cnt);
};

struct posix_clock {
    posix_clock_operations ops;
    cdev cdev;
    atomic_t kref;
    rw_semaphore rwsem;
    bool zombie;
    void (*release)(posix_clock* clk);
};

int posix_clock_register(posix_clock* clk, dev_t devid);
void posix_clock_unregister(posix_clock* clk);
}
