// Asynchronous I/O control blocks.  Only synchronous requests exist so far:
// every read and write builds one on its stack, and a file operation that
// queued it completes it later through aio_complete.
#include <drelm/aio.h>
#include <drelm/bug.h>
#include <drelm/sched.h>

extern "C" {

int aio_complete(kiocb* iocb, long res, long res2)
{
    (void)res2;
    // No asynchronous context can be created yet, so every request seen
    // here belongs to a task sleeping in wait_on_sync_kiocb.
    BUG_ON(!is_sync_kiocb(iocb));
    BUG_ON(iocb->ki_users != 1);
    iocb->ki_user_data = (u64)res;
    // The waiter may return and reuse its stack as soon as ki_users drops,
    // so everything needed afterwards is read first.
    task_struct* waiter = iocb->ki_obj.tsk;
    smp_mb();
    WRITE_ONCE(iocb->ki_users, 0);
    wake_up_process(waiter);
    return 1;
}

ssize_t wait_on_sync_kiocb(kiocb* iocb)
{
    while (READ_ONCE(iocb->ki_users)) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(iocb->ki_users))
            break;
        io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    return (ssize_t)(long)iocb->ki_user_data;
}

}
