// Process identifiers: the pid record shared by the tasks that use an id as
// their own id, their process group or their session.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/sched.h>
#include <asm/atomic.h>

#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT PID_MAX_DEFAULT
#define RESERVED_PIDS 300
#define PIDMAP_ENTRIES 1
#define BITS_PER_PAGE (4096 * 8)

extern "C" {
struct pid_namespace;
struct user_namespace;
struct kmem_cache;
struct vfsmount;

struct pidmap {
    atomic_t nr_free;
    void* page;
};

struct pid_number {
    int nr;
    pid_namespace* ns;
    hlist_node hash_chain;
};

struct pid {
    atomic_t count;
    unsigned int level;
    hlist_head tasks[PIDTYPE_MAX];
    rcu_head rcu;
    pid_number numbers[1];
};

struct pid_namespace {
    atomic_t kref;
    pidmap pidmap[PIDMAP_ENTRIES];
    int last_assigned_pid;
    unsigned int hashed_count;
    task_struct* reaper_task;
    kmem_cache* pid_cachep;
    unsigned int level;
    pid_namespace* parent;
    vfsmount* proc_mnt;
    user_namespace* user_ns;
    u32 proc_work_space[4];
    gid_t pid_gid;
    int hide_pid;
    int reboot;
    unsigned int proc_inum;
};

#define PIDNS_HASH_ADDING 0x80000000u

extern pid_namespace init_pid_ns;
extern pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

pid* alloc_pid(pid_namespace* ns);
void free_pid(pid* pid);
void put_pid(pid* pid);
void attach_pid(task_struct* task, enum pid_type type, pid* pid);
void detach_pid(task_struct* task, enum pid_type type);
void change_pid(task_struct* task, enum pid_type type, pid* pid);
void transfer_pid(task_struct* old, task_struct* nw, enum pid_type type);
pid* find_pid_ns(int nr, pid_namespace* ns);
pid* find_vpid(int nr);
pid* find_get_pid(int nr);
pid* find_ge_pid(int nr, pid_namespace* ns);
task_struct* pid_task(pid* pid, enum pid_type type);
task_struct* get_pid_task(pid* pid, enum pid_type type);
pid* get_task_pid(task_struct* task, enum pid_type type);
task_struct* find_task_by_pid_ns(pid_t nr, pid_namespace* ns);
task_struct* find_task_by_vpid(pid_t nr);
pid_t pid_nr_ns(pid* pid, pid_namespace* ns);
pid_t pid_vnr(pid* pid);
pid_t __task_pid_nr_ns(task_struct* task, enum pid_type type, pid_namespace* ns);
pid_t task_tgid_nr_ns(task_struct* tsk, pid_namespace* ns);
pid_namespace* task_active_pid_ns(task_struct* tsk);
int next_pidmap(pid_namespace* pid_ns, unsigned int last);
void pidhash_init(void);
void pidmap_init(void);
}

static inline pid* get_pid(pid* pid)
{
    if (pid)
        atomic_inc(&pid->count);
    return pid;
}

static inline pid_t pid_nr(pid* pid) { return pid ? pid->numbers[0].nr : 0; }
static inline pid* task_pid(task_struct* task) { return task->pid_links[PIDTYPE_PID].pid; }
static inline pid* task_tgid(task_struct* task) { return task->group_lead->pid_links[PIDTYPE_PID].pid; }
static inline pid* task_pgrp(task_struct* task) { return task->group_lead->pid_links[PIDTYPE_PGID].pid; }
static inline pid* task_session(task_struct* task) { return task->group_lead->pid_links[PIDTYPE_SID].pid; }
static inline pid_t task_pid_vnr(task_struct* tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
static inline pid_t task_pgrp_vnr(task_struct* tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PGID, nullptr); }
static inline pid_t task_session_vnr(task_struct* tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_SID, nullptr); }
// The number of pid in namespace ns (0 when pid is not seen from there), and
// in the caller's own namespace.  Inline so that getpid and getppid, which
// do nothing else, make no calls.
static inline pid_t __pid_nr_ns(const pid* pid, const pid_namespace* ns)
{
    if (!pid || ns->level > pid->level)
        return 0;
    const pid_number* upid = &pid->numbers[ns->level];
    const pid_t nr = upid->nr;
    return upid->ns == ns ? nr : 0;
}

// The number of pid as task viewer sees it: in viewer's own namespace (a
// task that runs always has its pid).
static inline pid_t __pid_nr_seen_by(const task_struct* viewer, const pid* pid)
{
    const struct pid* own = viewer->pid_links[PIDTYPE_PID].pid;
    return __pid_nr_ns(pid, own->numbers[own->level].ns);
}

static inline pid_t __pid_vnr(const pid* pid) { return __pid_nr_seen_by(current, pid); }

static inline pid_t task_tgid_vnr(task_struct* tsk) { return __pid_vnr(task_tgid(tsk)); }
static inline bool pid_alive(const task_struct* p) { return p->pid_links[PIDTYPE_PID].pid != nullptr; }
