// Signals: this processor's numbering, signal sets, the siginfo record,
// queued signals, and the generation, delivery and job-control operations.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/signal_types.h>
#include <drelm/sched.h>

struct task_struct;
struct user_struct;
struct pt_regs;
struct pid;
struct cred;
struct sighand_struct;

// Signal numbers (this processor's).
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGIOT 6
#define SIGEMT 7
#define SIGFPE 8
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGUSR1 16
#define SIGUSR2 17
#define SIGCHLD 18
#define SIGCLD SIGCHLD
#define SIGPWR 19
#define SIGWINCH 20
#define SIGURG 21
#define SIGIO 22
#define SIGPOLL SIGIO
#define SIGSTOP 23
#define SIGTSTP 24
#define SIGCONT 25
#define SIGTTIN 26
#define SIGTTOU 27
#define SIGVTALRM 28
#define SIGPROF 29
#define SIGXCPU 30
#define SIGXFSZ 31
#define SIGRTMIN 32
#define SIGRTMAX _NSIG

// Handler values and action flags.
#define SIG_DFL ((void*)0)
#define SIG_IGN ((void*)1)
#define SIG_KTHREAD ((void*)2)
#define SIG_ERR ((void*)-1)
#define SA_NOCLDSTOP 0x00000001u
#define SA_SIGINFO 0x00000008u
#define SA_NOCLDWAIT 0x00010000u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u

// sigprocmask's how.
#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

// The alternate signal stack.
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048
#define SIGSTKSZ 8192

// Classes of codes (upper half of si_code inside the system).
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
#define __SI_MASK 0xffff0000u

// A code inside a class: the class in the upper half, the code's low 16
// bits in the lower half (user space sees them sign-extended).
#define __SI_CODE(cls, code) ((int)((cls) | ((code) & 0xffff)))

#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE (-1)
#define SI_TIMER __SI_CODE(__SI_TIMER, -3)
#define SI_MESGQ __SI_CODE(__SI_MESGQ, -4)
static_assert(SI_TIMER == 0x1fffd);
#define SI_ASYNCIO (-5)
#define SI_TKILL (-6)

#define CLD_EXITED (__SI_CHLD | 1)
#define CLD_KILLED (__SI_CHLD | 2)
#define CLD_DUMPED (__SI_CHLD | 3)
#define CLD_TRAPPED (__SI_CHLD | 4)
#define CLD_STOPPED (__SI_CHLD | 5)
#define CLD_CONTINUED (__SI_CHLD | 6)

#define SEGV_MAPERR (__SI_FAULT | 1)
#define SEGV_ACCERR (__SI_FAULT | 2)
#define BUS_ADRALN (__SI_FAULT | 1)
#define BUS_ADRERR (__SI_FAULT | 2)
#define BUS_OBJERR (__SI_FAULT | 3)
#define TRAP_BRKPT (__SI_FAULT | 1)
#define TRAP_TRACE (__SI_FAULT | 2)
#define POLL_IN (__SI_POLL | 1)
#define POLL_OUT (__SI_POLL | 2)
#define POLL_MSG (__SI_POLL | 3)
#define POLL_ERR (__SI_POLL | 4)
#define POLL_PRI (__SI_POLL | 5)
#define POLL_HUP (__SI_POLL | 6)

// The siginfo record, in this processor's field order: signal, code, error.
constexpr int SI_MAX_SIZE = 128;
constexpr int SI_PAD_SIZE = SI_MAX_SIZE / 4 - 3;

union sigval_t {
    int sival_int;
    void* sival_ptr;
};

struct siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    union {
        int _pad[SI_PAD_SIZE];
        struct {
            pid_t _pid;
            uid_t _uid;
        } _kill;
        struct {
            int _tid;
            int _overrun;
            sigval_t _sigval;
            int _sys_private;
        } _timer;
        struct {
            pid_t _pid;
            uid_t _uid;
            sigval_t _sigval;
        } _rt;
        struct {
            pid_t _pid;
            uid_t _uid;
            int _status;
            long _utime;
            long _stime;
        } _sigchld;
        struct {
            void* _addr;
            short _addr_lsb;
        } _sigfault;
        struct {
            long _band;
            int _fd;
        } _sigpoll;
    } _sifields;
};
typedef siginfo siginfo_t;
static_assert(sizeof(siginfo) == 128);
static_assert(offsetof(siginfo, _sifields) == 12);

#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd

// The three special values senders may pass in place of a record.
#define SEND_SIG_NOINFO ((siginfo*)0)
#define SEND_SIG_PRIV ((siginfo*)1)
#define SEND_SIG_FORCED ((siginfo*)2)
static inline bool is_si_special(const siginfo* info) { return info <= SEND_SIG_FORCED; }
static inline bool si_fromuser(const siginfo* info)
{
    return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// One queued signal.
#define SIGQUEUE_PREALLOC 1
struct sigqueue {
    list_head list;
    int flags;
    siginfo info;
    user_struct* user;
};

// A user signal action: flags, handler, mask (this processor's order).
struct user_sigaction {
    unsigned int sa_flags;
    void* sa_handler;
    sigset_t sa_mask;
};
static_assert(sizeof(user_sigaction) == 24);

// The alternate-stack record as user space sees it.
struct stack_t {
    void* ss_sp;
    size_t ss_size;
    int ss_flags;
};

// Job-control bits (jobctl_bits of a task).
#define JOBCTL_STOP_SIGMASK 0xffffu
#define JOBCTL_STOP_DEQUEUED (1u << 16)
#define JOBCTL_STOP_PENDING (1u << 17)
#define JOBCTL_STOP_CONSUME (1u << 18)
#define JOBCTL_TRAP_STOP (1u << 19)
#define JOBCTL_TRAP_NOTIFY (1u << 20)
#define JOBCTL_TRAPPING (1u << 21)
#define JOBCTL_LISTENING (1u << 22)
#define JOBCTL_TRAPPING_BIT 21
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

// The tracer attached by seizing.
#define PT_SEIZED 0x10000

// Signal-set operations, word by word over the four words.
static inline void sigaddset(sigset_t* set, int sig)
{
    unsigned long s = sig - 1;
    set->sig[s / _NSIG_BPW] |= 1UL << (s % _NSIG_BPW);
}
static inline void sigdelset(sigset_t* set, int sig)
{
    unsigned long s = sig - 1;
    set->sig[s / _NSIG_BPW] &= ~(1UL << (s % _NSIG_BPW));
}
static inline int sigismember(const sigset_t* set, int sig)
{
    unsigned long s = sig - 1;
    return 1 & (set->sig[s / _NSIG_BPW] >> (s % _NSIG_BPW));
}
static inline bool sigisemptyset(const sigset_t* set)
{
    return (set->sig[0] | set->sig[1] | set->sig[2] | set->sig[3]) == 0;
}
static inline void sigemptyset(sigset_t* set)
{
    for (auto& w : set->sig)
        w = 0;
}
static inline void sigfillset(sigset_t* set)
{
    for (auto& w : set->sig)
        w = ~0UL;
}
static inline void sigorsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        r->sig[i] = a->sig[i] | b->sig[i];
}
static inline void sigandsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        r->sig[i] = a->sig[i] & b->sig[i];
}
static inline void sigandnsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    for (int i = 0; i < _NSIG_WORDS; i++)
        r->sig[i] = a->sig[i] & ~b->sig[i];
}
static inline void signotset(sigset_t* set)
{
    for (auto& w : set->sig)
        w = ~w;
}
static inline void sigaddsetmask(sigset_t* set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t* set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline bool sigtestsetmask(const sigset_t* set, unsigned long mask) { return (set->sig[0] & mask) != 0; }
static inline void siginitset(sigset_t* set, unsigned long mask)
{
    set->sig[0] = mask;
    set->sig[1] = set->sig[2] = set->sig[3] = 0;
}
static inline void siginitsetinv(sigset_t* set, unsigned long mask)
{
    set->sig[0] = ~mask;
    set->sig[1] = set->sig[2] = set->sig[3] = ~0UL;
}
static inline void init_sigpending(sigpending* sig)
{
    sigemptyset(&sig->signal);
    INIT_LIST_HEAD(&sig->list);
}
#define sigmask(sig) (1UL << ((sig) - 1))

// Signal classes, as masks over signals 1 to 31.
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))
#define SIG_KERNEL_COREDUMP_MASK                                                                        \
    (sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGFPE) |      \
     sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGSYS) | sigmask(SIGXCPU) | sigmask(SIGXFSZ) |      \
     sigmask(SIGEMT))
#define SYNCHRONOUS_MASK (sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) | sigmask(SIGTRAP) |     \
                          sigmask(SIGFPE) | sigmask(SIGSYS))
static_assert(SIG_KERNEL_ONLY_MASK == 0x400100 && SIG_KERNEL_STOP_MASK == 0x6c00000 &&
              SIG_KERNEL_IGNORE_MASK == 0x11a0000 && SIG_KERNEL_COREDUMP_MASK == 0x60000efc &&
              SYNCHRONOUS_MASK == 0xe98);
static inline bool siginmask(int sig, unsigned long mask) { return sig < SIGRTMIN && (sigmask(sig) & mask); }
static inline bool sig_kernel_only(int sig) { return siginmask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_coredump(int sig) { return siginmask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return siginmask(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_stop(int sig) { return siginmask(sig, SIG_KERNEL_STOP_MASK); }
// The signals that may be sent, handled or chosen for a notification.  The
// masks hold _NSIG bits, but a wait status keeps a terminating signal in
// seven bits: signal _NSIG (128) would read as an exit, so it exists only
// as a mask bit and every sender refuses it.
static inline bool valid_signal(unsigned long sig) { return sig < _NSIG; }

// A signal chosen for delivery, handed to the frame code.
struct ksignal {
    sig_action ka;
    siginfo info;
    int sig;
};

extern "C" {
extern int print_fatal_signals;

// Generation (signal.cpp).
void signals_init(void);
int __send_signal(int sig, siginfo* info, task_struct* t, int group, int from_ancestor_ns);
int __group_send_sig_info(int sig, siginfo* info, task_struct* p);
int send_sig_info(int sig, siginfo* info, task_struct* p);
int send_sig(int sig, task_struct* p, int priv);
int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group);
int force_sig_info(int sig, siginfo* info, task_struct* t);
int force_sig(int sig, task_struct* p);
int force_sigsegv(int sig, task_struct* p);
int force_sig_fault(int sig, int code, void* addr, task_struct* p);
int group_send_sig_info(int sig, siginfo* info, task_struct* p);
int __kill_pgrp_info(int sig, siginfo* info, pid* pgrp);
int kill_pgrp(pid* p, int sig, int priv);
int kill_pid_info(int sig, siginfo* info, pid* p);
int kill_pid(pid* p, int sig, int priv);
int kill_proc_info(int sig, siginfo* info, pid_t pid);
int kill_pid_info_as_cred(int sig, siginfo* info, pid* p, const cred* c, u32 secid);
int zap_other_threads(task_struct* p);
sigqueue* sigqueue_alloc(void);
void sigqueue_free(sigqueue* q);
int send_sigqueue(sigqueue* q, task_struct* t, int group);
bool do_notify_parent(task_struct* tsk, int sig);
void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why);
int check_kill_permission(int sig, siginfo* info, task_struct* t);
sighand_struct* __lock_task_sighand(task_struct* tsk, unsigned long* flags);
void signal_wake_up_state(task_struct* t, unsigned int state);
int recalc_sigpending_tsk(task_struct* t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(task_struct* t);
void flush_sigqueue(sigpending* queue);
void flush_signals(task_struct* t);
void __flush_signals(task_struct* t);
void flush_itimer_signals(void);
void ignore_signals(task_struct* t);
void flush_signal_handlers(task_struct* t, int force_default);
int unhandled_signal(task_struct* tsk, int sig);
void block_all_signals(int (*notifier)(void* priv), void* priv, sigset_t* mask);
void unblock_all_signals(void);
int rm_from_queue_full(sigset_t* mask, sigpending* s);
void __sigqueue_free(sigqueue* q);
int copy_siginfo_to_user(siginfo* to, const siginfo* from);

// Delivery and job control (signal_delivery.cpp).
int next_signal(sigpending* pending, sigset_t* mask);
int dequeue_signal(task_struct* tsk, sigset_t* mask, siginfo* info);
// Kernel threads that want a signal (they ignore all by default).
int allow_signal(int sig);
int disallow_signal(int sig);
int get_signal_to_deliver(siginfo* info, sig_action* return_ka, pt_regs* regs, void* cookie);
void signal_delivered(int sig, siginfo* info, sig_action* ka, pt_regs* regs, int stepping);
void signal_setup_done(int failed, ksignal* ksig, int stepping);
void ptrace_notify(int exit_code);
void exit_signals(task_struct* tsk);
void set_current_blocked(sigset_t* newset);
void __set_current_blocked(const sigset_t* newset);
int sigprocmask(int how, sigset_t* set, sigset_t* oldset);
int do_sigaction(int sig, sig_action* act, sig_action* oact);
int do_sigaltstack(const stack_t* uss, stack_t* uoss, unsigned long sp);
int restore_altstack(const stack_t* uss);
int __save_altstack(stack_t* uss, unsigned long sp);
bool task_set_jobctl_pending(task_struct* task, unsigned int mask);
void task_clear_jobctl_pending(task_struct* task, unsigned int mask);
void task_clear_jobctl_trapping(task_struct* task);
bool task_participate_group_stop(task_struct* task);

// System calls (signal_syscalls.cpp).
long do_no_restart_syscall(struct restart_block* param);
long sys_rt_sigsuspend(sigset_t* unewset, size_t sigsetsize);
}

// Whether sp lies on the current task's alternate signal stack.
static inline int on_sig_stack(unsigned long sp)
{
    return sp > current->altstack_base && sp - current->altstack_base <= current->altstack_size;
}
static inline int sas_ss_flags(unsigned long sp)
{
    return current->altstack_size == 0 ? SS_DISABLE : on_sig_stack(sp) ? SS_ONSTACK : 0;
}

// The group's real interval timer (SIGALRM), kept in the signal record.
struct hrtimer;
static inline hrtimer* signal_alarm_timer(signal_struct* sig)
{
    return reinterpret_cast<hrtimer*>(sig->alarm_timer_space);
}

// Copies a record: 32 bytes (header and the largest union member) for a
// record of the system, all 128 for one supplied by user space.
static inline void copy_siginfo(siginfo* to, const siginfo* from)
{
    if (from->si_code < 0)
        __builtin_memcpy(to, from, sizeof(*to));
    else
        __builtin_memcpy(to, from, 3 * sizeof(int) + sizeof(from->_sifields._sigchld));
}
static_assert(3 * sizeof(int) + sizeof(siginfo::_sifields._sigchld) == 32);
