// A panic stops the other CPU wherever that CPU lets interrupts in, which
// the serial console does between the pieces of a record: the record it was
// half-way through goes out again whole before the panic's own line.
#include <asm/delay.h>
#include <drelm/console.h>
#include <drelm/cpumask.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/timer.h>

namespace {

volatile bool printing;

int print_long_record(void*)
{
    printing = true;
    // About 200 characters: some 17 ms on the 115200-baud console.
    printk(KERN_INFO "cut record: %s %s %s end of the cut record\n",
           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
           "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
           "0123456789abcdef0123456789abcdef");
    for (;;)
        msleep(1000);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, panic, record_cut_by_the_stop_prints_whole)
{
    KASSERT_EQ(num_online_cpus(), 2u);
    // This task stays on CPU 0 and leaves CPU 1 to the printer.
    set_cpus_allowed_ptr(current, cpumask_of(0));
    // The backlog out first, so that CPU 1 writes its record at once.
    console_lock();
    console_unlock();
    task_struct* t = kthread_create(print_long_record, nullptr, "cut-record");
    KASSERT_EQ(IS_ERR(t), false);
    kthread_bind(t, 1);
    wake_up_process(t);
    while (!printing)
        cpu_relax();
    udelay(3000);
    panic("stopped the other CPU inside a record");
}
