// The System V IPC namespace: the identifier tables of the three object
// kinds and their limits.  There is one instance, init_ipc_ns.
#pragma once

#include <drelm/types.h>
#include <drelm/idr.h>
#include <drelm/notifier.h>
#include <drelm/rwsem.h>
#include <drelm/spinlock.h>
#include <asm/atomic.h>

#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

// Defaults of the limits.
#define SEMMSL 250
#define SEMMNS 32000
#define SEMOPM 32
#define SEMMNI 128
#define MSGMAX 8192
#define MSGMNB 16384
#define SHMMAX 0x2000000
#define SHMALL 0x200000
#define SHMMNI 4096

extern "C" {
struct user_namespace;
struct task_struct;

// The objects of one kind, by index.
struct ipc_id_table {
    int live_count;
    unsigned short next_seq;
    unsigned short max_seq;
    rw_semaphore rw_mutex;
    idr id_slots;
};

struct ipc_namespace {
    atomic_t count;
    ipc_id_table ids[3];

    int sem_limits[4];
    int sems_in_use;

    int msg_max_size;
    int msg_queue_bytes;
    int msg_max_queues;
    atomic_t msg_total_bytes;
    atomic_t msg_total_count;
    int msg_auto_scale;

    size_t shm_max_size;
    size_t shm_max_pages;
    size_t shm_pages_in_use;
    int shm_max_segments;
    int shm_force_remove;

    notifier_block mem_notifier;
    user_namespace* user_ns;
};

// A task's semaphore undo entries, shared by the tasks that forked with
// FORK_SHARE_SEMUNDO.
struct sem_undo_list {
    atomic_t refcnt;
    spinlock_t lock;
    list_head list_proc;
};

extern ipc_namespace init_ipc_ns;

int copy_semundo(unsigned long clone_flags, task_struct* tsk);
void exit_sem(task_struct* tsk);
void exit_shm(task_struct* task);
}
