// Tasks and the scheduler: the task record, its signal-group and handler
// records, task states and flags, and the scheduler's interface.
#pragma once

#include <drelm/compiler.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/rbtree.h>
#include <drelm/wait.h>
#include <drelm/mutex.h>
#include <drelm/plist.h>
#include <drelm/signal_types.h>
#include <drelm/time.h>
#include <drelm/preempt.h>
#include <drelm/cpumask.h>
#include <asm/atomic.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

// Task states (run_state).
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define __TASK_STOPPED 4
#define __TASK_TRACED 8
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_WAKING 256
#define TASK_PARKED 512
#define TASK_STATE_MAX 1024
#define TASK_STATE_TO_CHAR_STR "RSDTtZXxKWP"
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL (TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED)

// Task flags (task_flags).
#define TSKF_EXITING 0x00000004
#define TSKF_EXITPIDONE 0x00000008
#define TSKF_VCPU 0x00000010
#define TSKF_WQ_WORKER 0x00000020
#define TSKF_FORKNOEXEC 0x00000040
#define TSKF_MCE_PROCESS 0x00000080
#define TSKF_SUPERPRIV 0x00000100
#define TSKF_DUMPCORE 0x00000200
#define TSKF_SIGNALED 0x00000400
#define TSKF_MEMALLOC 0x00000800
#define TSKF_NPROC_EXCEEDED 0x00001000
#define TSKF_USED_MATH 0x00002000
#define TSKF_USED_ASYNC 0x00004000
#define TSKF_NOFREEZE 0x00008000
#define TSKF_FROZEN 0x00010000
#define TSKF_KSWAPD 0x00040000
#define TSKF_MEMALLOC_NOIO 0x00080000
#define TSKF_LESS_THROTTLE 0x00100000
#define TSKF_KTHREAD 0x00200000
#define TSKF_RANDOMIZE 0x00400000
#define TSKF_SWAPWRITE 0x00800000
#define TSKF_THREAD_BOUND 0x04000000
#define TSKF_MCE_EARLY 0x08000000

// Bits of the task's bit byte (sched_bits).
#define TASK_DID_EXEC 0x01
#define TASK_IN_EXECVE 0x02
#define TASK_IN_IOWAIT 0x04
#define TASK_NO_NEW_PRIVS 0x08
#define TASK_RESET_ON_FORK 0x10
#define TASK_CONTRIB_TO_LOAD 0x20

// Scheduling policies and priorities.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_RESET_ON_FORK 0x40000000
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define DEFAULT_PRIO (MAX_RT_PRIO + 20)
#define NICE_TO_PRIO(nice) (MAX_RT_PRIO + (nice) + 20)
#define PRIO_TO_NICE(prio) ((prio) - MAX_RT_PRIO - 20)
#define RR_TIMESLICE 100

// Enqueue, dequeue, balance and wake-up flags.
#define ENQUEUE_WAKEUP 1
#define ENQUEUE_HEAD 2
#define ENQUEUE_WAKING 4
#define DEQUEUE_SLEEP 1
#define SD_BALANCE_NEWIDLE 0x02
#define SD_BALANCE_EXEC 0x04
#define SD_BALANCE_FORK 0x08
#define SD_BALANCE_WAKE 0x10
#define WF_SYNC 0x01
#define WF_FORK 0x02

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

// Exit-signal and group flags of signal_struct.
#define SIGF_STOP_STOPPED 0x1
#define SIGF_STOP_CONTINUED 0x2
#define SIGF_GROUP_EXIT 0x4
#define SIGF_CLD_STOPPED 0x10
#define SIGF_CLD_CONTINUED 0x20
#define SIGF_UNKILLABLE 0x40

#define RLIM_NLIMITS 16
#define RLIM_INFINITY 0x7fffffffUL

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57ac6e9dUL

extern "C" {
struct mm_struct;
struct ctl_table;
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
int sched_rt_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int sched_rr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
struct fs_struct;
struct files_struct;
struct nsproxy;
struct cred;
struct pid;
struct rq;
struct sem_undo_list;
struct completion;
struct jbd2_journal_handle;
struct bio_list;
struct blk_plug;
struct reclaim_state;
struct backing_dev_info;
struct io_context;
struct tty_struct;
struct rt_mutex_waiter;
struct futex_pi_state;
struct pipe_inode_info;
struct page;
struct siginfo;
struct hrtimer;
struct sched_class;

struct load_weight {
    unsigned long weight;
    unsigned long inv_weight;
};

// The fair class's per-task record.
struct fair_entity {
    load_weight load;
    rb_node tree_node;
    list_head list_node;
    unsigned int queued;
    u64 run_start;
    u64 runtime_total;
    u64 vruntime;
    u64 runtime_at_pick;
    u64 migrations;
};

// The real-time class's per-task record.
struct sched_rt_entity {
    list_head run_list;
    unsigned long timeout;
    unsigned long watchdog_stamp;
    unsigned int time_slice;
    sched_rt_entity* back;
};

// Priority-ordered list node (the real-time push list).
struct task_plist_node {
    int prio;
    list_head prio_list;
    list_head node_list;
};

struct cputime_pair {
    unsigned long utime;
    unsigned long stime;
};

struct pid_link {
    hlist_node node;
    struct pid* pid;
};

enum pid_type {
    PIDTYPE_PID,
    PIDTYPE_PGID,
    PIDTYPE_SID,
    PIDTYPE_MAX,
};

struct page_frag {
    struct page* page;
    u16 offset;
    u16 size;
};

struct task_struct {
    volatile long run_state;
    void* kstack;
    atomic_t refcount;
    unsigned int task_flags;
    unsigned int trace_flags;

    // Scheduler block.
    task_struct* wake_entry;
    int on_cpu;
    int on_rq;
    int prio, static_prio, normal_prio;
    unsigned int rt_priority;
    const struct sched_class* sched_class;
    fair_entity se;
    sched_rt_entity rt;
    unsigned char fpu_counter;
    unsigned int policy;
    int nr_cpus_allowed;
    cpumask cpus_allowed;

    list_head task_list_link;
    task_plist_node pushable_tasks;

    mm_struct* addr_space;
    mm_struct* active_addr_space;
    unsigned int brk_randomized : 1;

    int term_state;
    int term_code;
    int term_signal;
    int parent_death_signal;
    unsigned int jobctl_bits;
    unsigned int persona;
    unsigned char sched_bits;

    pid_t tid;
    pid_t group_tid;

    task_struct* birth_parent;
    task_struct* report_parent;
    list_head child_list;
    list_head sibling_link;
    task_struct* group_lead;
    list_head traced_list;
    list_head trace_link;

    pid_link pid_links[PIDTYPE_MAX];
    list_head group_threads;

    completion* vfork_wait;
    int* tid_set_addr;
    int* tid_clear_addr;

    unsigned long utime, stime, utimescaled, stimescaled;
    unsigned long gtime;
    cputime_pair prev_cputime;
    unsigned long nvcsw, nivcsw;
    timespec start_time;
    timespec real_start_time;
    unsigned long min_flt, maj_flt;

    unsigned long cputime_expires_virt;
    unsigned long cputime_expires_prof;
    u64 cputime_expires_sched;
    list_head cpu_timers[3];

    const cred* object_cred;
    const cred* subject_cred;
    char exe_name[TASK_COMM_LEN];

    int link_count, total_link_count;
    sem_undo_list* sysv_undo;

    thread_struct thread;

    fs_struct* fs_ctx;
    files_struct* file_table;
    nsproxy* ns_set;
    struct signal_struct* sig_group;
    struct sighand_struct* sig_handlers;

    sigset_t blocked_mask;
    sigset_t saved_blocked_mask;
    sigset_t restore_mask;
    sigpending private_pending;

    unsigned long altstack_base;
    size_t altstack_size;
    int (*sig_filter)(void* data);
    void* sig_filter_data;
    sigset_t* sig_filter_mask;

    callback_head* work_list;
    void* task_context;

    u32 parent_exec_gen;
    u32 self_exec_gen;

    spinlock_t task_lock;
    spinlock_t pi_lock_word;
    plist_head pi_waiters;
    rt_mutex_waiter* pi_blocked_on;

    // The task's open journal handle (or a filesystem's nesting count).
    jbd2_journal_handle* journal_info;
    struct bio_list* bio_list;
    blk_plug* plug;
    struct reclaim_state* reclaim_state;
    struct backing_dev_info* backing_dev_info;
    io_context* io_ctx;

    unsigned long trace_message;
    siginfo* trace_siginfo;

    void* robust_futex_list;
    list_head pi_states;
    futex_pi_state* pi_state_cache;

    rcu_head rcu_link;

    pipe_inode_info* splice_pipe;
    page_frag task_frag;

    int nr_dirtied;
    int nr_dirtied_pause;
    unsigned long dirty_paused_when;

    unsigned long timer_slack;
    unsigned long default_timer_slack;
};

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

struct cpu_itimer {
    unsigned long expires;
    unsigned long incr;
    u32 error;
    u32 incr_error;
};

struct task_cputime {
    unsigned long utime;
    unsigned long stime;
    u64 sum_exec_runtime;
};

struct thread_group_cputimer {
    task_cputime cputime;
    int running;
    raw_spinlock_t lock;
};

// Process-wide signal, exit, accounting and limit state.
struct signal_struct {
    atomic_t sig_refs;
    atomic_t live_threads;
    int thread_count;
    wait_queue_head wait_chldexit;
    task_struct* next_target;
    sigpending group_pending;
    int group_term_code;
    int exec_wait_count;
    task_struct* exec_waiter;
    int stop_count;
    unsigned int group_flags;
    unsigned char subreaper_bits;
    list_head posix_timer_list;
    // The real interval timer (an hrtimer on the monotonic clock) is added
    // here by the timer code; its slot is kept by these words until then.
    u32 alarm_timer_space[12];
    pid* leader_pid_ref;
    s64 alarm_interval;
    cpu_itimer it[2];
    thread_group_cputimer cputimer;
    unsigned long cputime_expires_virt;
    unsigned long cputime_expires_prof;
    u64 cputime_expires_sched;
    list_head cpu_timers[3];
    pid* tty_old_pgrp;
    int session_leader;
    tty_struct* ctty;
    unsigned long utime, stime, cutime, cstime;
    unsigned long gtime, cgtime;
    cputime_pair prev_cputime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    u64 sum_sched_runtime;
    rlimit limits[RLIM_NLIMITS];
    unsigned int oom_flags;
    s16 oom_score_adj;
    s16 oom_score_adj_min;
    mutex cred_guard_mutex;
};

struct sig_action {
    unsigned long sa_flags;
    void* sa_handler;
    sigset_t sa_mask;
};

struct sighand_struct {
    atomic_t count;
    sig_action action[_NSIG];
    spinlock_t siglock;
    wait_queue_head signalfd_wqh;
};

// One scheduling class: its operations, chained in priority order.
struct sched_class {
    const sched_class* next;
    void (*enqueue_task)(rq* rq, task_struct* p, int flags);
    void (*dequeue_task)(rq* rq, task_struct* p, int flags);
    void (*yield_task)(rq* rq);
    bool (*yield_to_task)(rq* rq, task_struct* p, bool preempt);
    void (*check_preempt_curr)(rq* rq, task_struct* p, int flags);
    task_struct* (*pick_next_task)(rq* rq);
    void (*put_prev_task)(rq* rq, task_struct* p);
    int (*select_task_rq)(task_struct* p, int sd_flag, int flags);
    void (*task_moved)(task_struct* p, int new_cpu);
    void (*pre_schedule)(rq* rq, task_struct* prev);
    void (*post_schedule)(rq* rq);
    void (*task_waking)(task_struct* p);
    void (*task_woken)(rq* rq, task_struct* p);
    void (*set_cpus_allowed)(task_struct* p, const cpumask* newmask);
    void (*rq_online)(rq* rq);
    void (*rq_offline)(rq* rq);
    void (*set_curr_task)(rq* rq);
    void (*task_tick)(rq* rq, task_struct* p, int queued);
    void (*task_fork)(task_struct* p);
    void (*switched_from)(rq* rq, task_struct* p);
    void (*switched_to)(rq* rq, task_struct* p);
    void (*prio_changed)(rq* rq, task_struct* p, int oldprio);
    unsigned int (*get_rr_interval)(rq* rq, task_struct* task);
};

extern const sched_class stop_sched_class;
extern const sched_class rt_sched_class;
extern const sched_class fair_sched_class;
extern const sched_class idle_sched_class;

extern task_struct init_task;
extern signal_struct init_signals;
extern sighand_struct init_sighand;
extern rwlock_t tasklist_lock;
extern int nr_threads;
extern unsigned long total_forks;
extern int max_threads;
extern int scheduler_running;

// Scheduling.
void schedule(void);
void schedule_preempt_disabled(void);
void schedule_tail(task_struct* prev);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
int _cond_resched(void);
int __cond_resched_lock(spinlock_t* lock);
int __cond_resched_softirq(void);
void yield(void);
// Ends the calling task with the given exit code (kernel/exit.cpp).
__noreturn void do_exit(long code);
int yield_to(task_struct* p, bool preempt);
void io_schedule(void);
long io_schedule_timeout(long timeout);
void scheduler_tick(void);
void scheduler_ipi(void);
void sched_init(void);
void sched_init_smp(void);
void sched_clock_init(void);

// Waking.
int try_to_wake_up(task_struct* p, unsigned int state, int wake_flags);
int wake_up_process(task_struct* tsk);
int wake_up_state(task_struct* tsk, unsigned int state);
void wake_up_new_task(task_struct* tsk);
void kick_process(task_struct* tsk);
void resched_task(task_struct* p);
void resched_cpu(int cpu);
unsigned long wait_task_inactive(task_struct* p, long match_state);

// Task placement and priorities.
void sched_fork(task_struct* p);
void init_idle(task_struct* idle, int cpu);
void init_idle_bootup_task(task_struct* idle);
void set_task_cpu(task_struct* p, unsigned int cpu);
void do_set_cpus_allowed(task_struct* p, const cpumask* new_mask);
int set_cpus_allowed_ptr(task_struct* p, const cpumask* new_mask);
void set_user_nice(task_struct* p, long nice);
void rt_mutex_setprio(task_struct* p, int prio);
int task_prio(const task_struct* p);
int task_nice(const task_struct* p);
int idle_cpu(int cpu);
task_struct* idle_task(int cpu);
int task_curr(const task_struct* p);
void sched_set_stop_task(int cpu, task_struct* stop);
void set_normal_prio_weight(task_struct* p);
struct notifier_block;
void register_task_migration_notifier(notifier_block* n);
int in_sched_functions(unsigned long addr);
unsigned long get_parent_ip(unsigned long addr);
unsigned long nr_running(void);
unsigned long nr_iowait(void);
unsigned long long nr_context_switches(void);

// Process creation.
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int* parent_tidptr, int* child_tidptr);
pid_t kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
task_struct* fork_idle(int cpu);
void fork_init(unsigned long mempages);
void proc_caches_init(void);
int nr_processes(void);
void sched_init_granularity(void);

// Task records.
void __put_task_struct(task_struct* t);
void free_task(task_struct* tsk);
void delayed_put_task_struct(rcu_head* rhp);
void show_state_filter(unsigned long state_filter);
void sched_show_task(task_struct* p);
}

static __always_inline task_struct* get_current(void) { return current_thread_info()->task; }
#define current get_current()

static inline thread_info* task_thread_info(const task_struct* t)
{
    return static_cast<thread_info*>(t->kstack);
}
static inline unsigned long* end_of_stack(const task_struct* t)
{
    return reinterpret_cast<unsigned long*>(task_thread_info(t) + 1);
}
static inline unsigned int task_cpu(const task_struct* p) { return task_thread_info(p)->cpu; }

static inline void get_task_struct(task_struct* t) { atomic_inc(&t->refcount); }
static inline void put_task_struct(task_struct* t)
{
    if (atomic_dec_and_test(&t->refcount))
        __put_task_struct(t);
}

static inline void task_lock(task_struct* p) { spin_lock(&p->task_lock); }
static inline void task_unlock(task_struct* p) { spin_unlock(&p->task_lock); }

static inline int test_tsk_thread_flag(const task_struct* t, int flag)
{
    return (task_thread_info(t)->flags >> flag) & 1;
}
static inline void set_tsk_thread_flag(task_struct* t, int flag)
{
    __atomic_fetch_or(&task_thread_info(t)->flags, 1ul << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_tsk_thread_flag(task_struct* t, int flag)
{
    __atomic_fetch_and(&task_thread_info(t)->flags, ~(1ul << flag), __ATOMIC_SEQ_CST);
}

static inline void set_tsk_need_resched(task_struct* t) { set_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline void clear_tsk_need_resched(task_struct* t) { clear_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline int test_tsk_need_resched(const task_struct* t) { return test_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline int need_resched(void) { return test_tsk_need_resched(current); }
static inline void cond_resched(void) { _cond_resched(); }

static inline int signal_pending(const task_struct* p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }
static inline int __fatal_signal_pending(const task_struct* p)
{
    return (p->private_pending.signal.sig[0] >> (SIGKILL - 1)) & 1;
}
static inline int fatal_signal_pending(const task_struct* p)
{
    return signal_pending(p) && __fatal_signal_pending(p);
}
static inline int signal_pending_state(long state, const task_struct* p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return 0;
    if (!signal_pending(p))
        return 0;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

#define __set_task_state(tsk, state_value) do { (tsk)->run_state = (state_value); } while (0)
#define set_task_state(tsk, state_value)                                      \
    do {                                                                      \
        (tsk)->run_state = (state_value);                                     \
        smp_mb();                                                             \
    } while (0)
#define __set_current_state(state_value) do { current->run_state = (state_value); } while (0)
#define set_current_state(state_value)                                        \
    do {                                                                      \
        current->run_state = (state_value);                                   \
        smp_mb();                                                             \
    } while (0)

static inline int rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline int rt_task(const task_struct* p) { return rt_prio(p->prio); }
static inline bool is_idle_task(const task_struct* p) { return p->tid == 0; }
static inline pid_t task_pid_nr(const task_struct* tsk) { return tsk->tid; }
static inline pid_t task_tgid_nr(const task_struct* tsk) { return tsk->group_tid; }
static inline bool thread_group_leader(const task_struct* p) { return p->term_signal >= 0; }

#define next_task(p) list_entry((p)->task_list_link.next, task_struct, task_list_link)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)

#define __sched __section(".sched.text") noinline
