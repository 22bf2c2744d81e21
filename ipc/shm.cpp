// System V shared memory as exit reaches it.
#include <drelm/bug.h>
#include <drelm/ipc_namespace.h>
#include <drelm/nsproxy.h>
#include <drelm/sched.h>

extern "C" {

// The exiting task stops being the creator of its segments.  Segments
// are made by shmget; a namespace without any has nothing to visit.
void exit_shm(task_struct* task)
{
    ipc_namespace* ns = task->ns_set->ipc_ns;
    WARN_ON(ns->ids[IPC_SHM_IDS].live_count != 0);
}

}  // extern "C"
