// System V semaphores as fork and exit reach them: the undo list a task
// shares with the tasks it forked with FORK_SHARE_SEMUNDO, and its release
// at exit.
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/ipc_namespace.h>
#include <drelm/list.h>
#include <drelm/sched.h>
#include <drelm/slab.h>

namespace {

constexpr unsigned long FORK_SHARE_SEMUNDO = 0x00040000;

// The caller's undo list, made on first use.
int get_undo_list(sem_undo_list** undo_listp)
{
    sem_undo_list* undo_list = current->sysv_undo;
    if (!undo_list) {
        undo_list = static_cast<sem_undo_list*>(kzalloc(sizeof(*undo_list), GFP_KERNEL));
        if (!undo_list)
            return -ENOMEM;
        spin_lock_init(&undo_list->lock);
        atomic_set(&undo_list->refcnt, 1);
        INIT_LIST_HEAD(&undo_list->list_proc);
        current->sysv_undo = undo_list;
    }
    *undo_listp = undo_list;
    return 0;
}

}  // namespace

extern "C" {

int copy_semundo(unsigned long clone_flags, task_struct* tsk)
{
    if (clone_flags & FORK_SHARE_SEMUNDO) {
        sem_undo_list* undo_list;
        int error = get_undo_list(&undo_list);
        if (error)
            return error;
        atomic_inc(&undo_list->refcnt);
        tsk->sysv_undo = undo_list;
    } else {
        tsk->sysv_undo = nullptr;
    }
    return 0;
}

void exit_sem(task_struct* tsk)
{
    sem_undo_list* ulp = tsk->sysv_undo;
    if (!ulp)
        return;
    tsk->sysv_undo = nullptr;

    if (!atomic_dec_and_test(&ulp->refcnt))
        return;

    // Undo entries are made by semop with SEM_UNDO; until the semaphore
    // calls exist a list never holds one.
    WARN_ON(!list_empty(&ulp->list_proc));
    kfree(ulp);
}

}  // extern "C"
