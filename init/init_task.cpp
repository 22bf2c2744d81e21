// The first task, built statically: process 0, the boot CPU's idle task,
// with its kernel stack, signal records and limits.
#include <drelm/sched.h>
#include <drelm/cred.h>
#include <drelm/pid.h>
#include <drelm/signal.h>

extern "C" {
// Records of other subsystems that the first task points at; each is found
// at link time once its owner provides it.
extern struct mm_struct init_mm __attribute__((weak));
// Weak, so a link without a definition still succeeds and the symbol's address is then null.
// init_task.fs_ctx takes this address at build time, with no code run to fill it in.
extern struct fs_struct init_fs __attribute__((weak));
// Becomes init_task.file_table, under the same weak rule: without a definition the pointer is
// null.
extern struct files_struct init_files __attribute__((weak));
// Becomes init_task.ns_set; the initializer needs just the address, so the declaration is enough
// here.
extern struct nsproxy init_nsproxy __attribute__((weak));
// Stored in the thread record at the base of init_thread_union, not in init_task itself.
extern struct exec_domain default_exec_domain __attribute__((weak));
}

// An empty list head points at itself, so the argument must be the very record being initialized:
// naming another one would tie this list to a foreign head. The second part clears the four words
// of the pending-signal set.
#define INIT_SIGPENDING(sig) {LIST_HEAD_INIT(sig.list), {{0, 0, 0, 0}}}
// Sets up three separate empty lists, one per element of the array t. Left zeroed, the heads would
// hold null pointers, and the first insertion would follow them. As above, t must name the array
// being initialized.
#define INIT_CPU_TIMERS(t) {LIST_HEAD_INIT(t[0]), LIST_HEAD_INIT(t[1]), LIST_HEAD_INIT(t[2])}
// Keeps the limits table below readable; it stands for "no limit".
#define INF RLIM_INFINITY

extern "C" {

// Shared signal record of the first task's thread group, reached through init_task.sig_group. The
// list heads, wait queue and mutex name their own fields because their initializers may store
// those addresses. In limits, position alone selects the resource, so a row moved or dropped
// shifts the limits after it to the wrong resources. Each row is the soft, then the hard limit:
// the stack starts at 0x800000 bytes, 8 MiB, and may be raised without bound, while open files
// start at 1024 and may go up to 4096.
signal_struct init_signals = {
    .sig_refs = ATOMIC_INIT(0),
    .live_threads = ATOMIC_INIT(0),
    .thread_count = 1,
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .next_target = nullptr,
    .group_pending = INIT_SIGPENDING(init_signals.group_pending),
    .group_term_code = 0,
    .exec_wait_count = 0,
    .exec_waiter = nullptr,
    .stop_count = 0,
    .group_flags = 0,
    .subreaper_bits = 0,
    .posix_timer_list = LIST_HEAD_INIT(init_signals.posix_timer_list),
    .alarm_timer_space = {},
    .leader_pid_ref = nullptr,
    .alarm_interval = 0,
    .it = {},
    .cputimer = {},
    .cputime_expires_virt = 0,
    .cputime_expires_prof = 0,
    .cputime_expires_sched = 0,
    .cpu_timers = INIT_CPU_TIMERS(init_signals.cpu_timers),
    .tty_old_pgrp = nullptr,
    .session_leader = 0,
    .ctty = nullptr,
    .utime = 0, .stime = 0, .cutime = 0, .cstime = 0,
    .gtime = 0, .cgtime = 0,
    .prev_cputime = {},
    .nvcsw = 0, .nivcsw = 0, .cnvcsw = 0, .cnivcsw = 0,
    .min_flt = 0, .maj_flt = 0, .cmin_flt = 0, .cmaj_flt = 0,
    .inblock = 0, .oublock = 0, .cinblock = 0, .coublock = 0,
    .maxrss = 0, .cmaxrss = 0,
    .sum_sched_runtime = 0,
    // Processes and pending signals stay 0 until fork_init sizes them.
    .limits = {
        {INF, INF},            // CPU time
        {INF, INF},            // file size
        {INF, INF},            // data
        {0x800000, INF},       // stack
        {0, INF},              // core
        {1024, 4096},          // open files
        {INF, INF},            // address space
        {INF, INF},            // resident set
        {0, 0},                // processes
        {65536, 65536},        // locked memory
        {INF, INF},            // file locks
        {0, 0},                // pending signals
        {819200, 819200},      // message-queue bytes
        {0, 0},                // nice
        {0, 0},                // real-time priority
        {INF, INF},            // real-time run time
    },
    .oom_flags = 0,
    .oom_score_adj = 0,
    .oom_score_adj_min = 0,
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

// Signal handlers of the first task, reached through init_task.sig_handlers; the count of 1 stands
// for that user. The empty action table is all zero, which is SIG_DFL, so each signal starts with
// its default action.
sighand_struct init_sighand = {
    .count = ATOMIC_INIT(1),
    .action = {},
    .siglock = {},
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

// The root of the task tree: both parent pointers and group_lead lead back to this record, so a
// walk up the parents must stop on reaching it, not on null. kstack and the task pointer in
// init_thread_union refer to each other and must stay paired. As a kernel thread it has no
// addr_space of its own and runs on init_mm through active_addr_space. The policy and sched_class
// have to agree, here SCHED_NORMAL with the fair class, and the three priorities start equal. Each
// list head names its own field, so it starts empty.
task_struct init_task = {
    .run_state = TASK_RUNNING,
    .kstack = &init_thread_union,
    .refcount = ATOMIC_INIT(2),
    .task_flags = TSKF_KTHREAD,
    .trace_flags = 0,
    .wake_entry = nullptr,
    .on_cpu = 0,
    .on_rq = 0,
    .prio = DEFAULT_PRIO,
    .static_prio = DEFAULT_PRIO,
    .normal_prio = DEFAULT_PRIO,
    .rt_priority = 0,
    .sched_class = &fair_sched_class,
    .se = {
        .load = {},
        .tree_node = {},
        .list_node = LIST_HEAD_INIT(init_task.se.list_node),
    },
    .rt = {
        .run_list = LIST_HEAD_INIT(init_task.rt.run_list),
        .timeout = 0,
        .watchdog_stamp = 0,
        .time_slice = RR_TIMESLICE,
        .back = nullptr,
    },
    .fpu_counter = 0,
    .policy = SCHED_NORMAL,
    .nr_cpus_allowed = NR_CPUS,
    .cpus_allowed = CPU_MASK_ALL,
    .task_list_link = LIST_HEAD_INIT(init_task.task_list_link),
    .pushable_tasks = {
        .prio = MAX_PRIO,
        .prio_list = LIST_HEAD_INIT(init_task.pushable_tasks.prio_list),
        .node_list = LIST_HEAD_INIT(init_task.pushable_tasks.node_list),
    },
    .addr_space = nullptr,
    .active_addr_space = &init_mm,
    .brk_randomized = 0,
    .term_state = 0,
    .term_code = 0,
    .term_signal = 0,
    .parent_death_signal = 0,
    .jobctl_bits = 0,
    .persona = 0,
    .sched_bits = 0,
    .tid = 0,
    .group_tid = 0,
    .birth_parent = &init_task,
    .report_parent = &init_task,
    .child_list = LIST_HEAD_INIT(init_task.child_list),
    .sibling_link = LIST_HEAD_INIT(init_task.sibling_link),
    .group_lead = &init_task,
    .traced_list = LIST_HEAD_INIT(init_task.traced_list),
    .trace_link = LIST_HEAD_INIT(init_task.trace_link),
    .pid_links = {
        {{nullptr, nullptr}, &init_struct_pid},
        {{nullptr, nullptr}, &init_struct_pid},
        {{nullptr, nullptr}, &init_struct_pid},
    },
    .group_threads = LIST_HEAD_INIT(init_task.group_threads),
    .vfork_wait = nullptr,
    .tid_set_addr = nullptr,
    .tid_clear_addr = nullptr,
    .utime = 0, .stime = 0, .utimescaled = 0, .stimescaled = 0,
    .gtime = 0,
    .prev_cputime = {},
    .nvcsw = 0, .nivcsw = 0,
    .start_time = {},
    .real_start_time = {},
    .min_flt = 0, .maj_flt = 0,
    .cputime_expires_virt = 0,
    .cputime_expires_prof = 0,
    .cputime_expires_sched = 0,
    .cpu_timers = INIT_CPU_TIMERS(init_task.cpu_timers),
    .object_cred = &init_cred,
    .subject_cred = &init_cred,
    .exe_name = "swapper",
    .link_count = 0,
    .total_link_count = 0,
    .sysv_undo = nullptr,
    .thread = {},
    .fs_ctx = &init_fs,
    .file_table = &init_files,
    .ns_set = &init_nsproxy,
    .sig_group = &init_signals,
    .sig_handlers = &init_sighand,
    .blocked_mask = {},
    .saved_blocked_mask = {},
    .restore_mask = {},
    .private_pending = INIT_SIGPENDING(init_task.private_pending),
    .altstack_base = 0,
    .altstack_size = 0,
    .sig_filter = nullptr,
    .sig_filter_data = nullptr,
    .sig_filter_mask = nullptr,
    .work_list = nullptr,
    .task_context = nullptr,
    .parent_exec_gen = 0,
    .self_exec_gen = 0,
    .task_lock = {},
    .pi_lock_word = {},
    .pi_waiters = PLIST_HEAD_INIT(init_task.pi_waiters),
    .pi_blocked_on = nullptr,
    .journal_info = nullptr,
    .bio_list = nullptr,
    .plug = nullptr,
    .reclaim_state = nullptr,
    .backing_dev_info = nullptr,
    .io_ctx = nullptr,
    .trace_message = 0,
    .trace_siginfo = nullptr,
    .robust_futex_list = nullptr,
    .pi_states = LIST_HEAD_INIT(init_task.pi_states),
    .pi_state_cache = nullptr,
    .rcu_link = {},
    .splice_pipe = nullptr,
    .task_frag = {},
    .nr_dirtied = 0,
    .nr_dirtied_pause = 0,
    .dirty_paused_when = 0,
    .timer_slack = 50000,
    .default_timer_slack = 50000,
};

// The first task's kernel stack, with its thread record at the base.  The
// stack-end marker after the record is written at the start of start-up.
thread_union init_thread_union __section(".data..init_thread_union") __aligned(THREAD_SIZE) = {
    .info = {
        .task = &init_task,
        .exec_domain = &default_exec_domain,
        .flags = 1ul << TIF_FIXADE,
        .tp_value = 0,
        .cpu = 0,
        .preempt_count = PREEMPT_ACTIVE | 1,
        .addr_limit = {0},
        .restart_block = {.fn = do_no_restart_syscall, .futex = {}},
        .regs = nullptr,
    },
};

}  // extern "C"
