// System calls that only the system-call table (and the in-kernel tests)
// call.  Calls that other subsystems use as services are declared with
// their subsystem (sys_open in fs.h, sys_dup in file.h ...).
#pragma once

#include <drelm/types.h>

extern "C" {
struct aio_event;
struct aio_request_block;
struct dirent64_record;
struct dirent_record;
struct itimerspec;
struct itimerval;
struct new_utsname;
struct old_dirent_record;
struct old_utsname;
struct oldold_utsname;
struct pollfd;
struct rlimit;
struct rlimit64;
struct rusage;
struct sched_param;
struct sigset_t;
struct siginfo;
struct stack_t;
struct timespec;
struct timeval;
struct timex;
struct user_sigaction;
struct user_sigevent;
struct utimbuf_o32;

// Processes: kernel/exit.cpp, kernel/fork.cpp, kernel/nsproxy.cpp.
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long sys_waitid(int which, pid_t upid, siginfo* infop, int options, rusage* ru);
long sys_wait4(pid_t upid, int* stat_addr, int options, rusage* ru);
long sys_waitpid(pid_t pid, int* stat_addr, int options);
long sys_fork(void);
long sys_clone(unsigned long clone_flags, unsigned long newsp, int* parent_tidptr, int tls_val,
               int* child_tidptr);
long sys_set_tid_address(int* tidptr);
long sys_unshare(unsigned long unshare_flags);
long sys_setns(int fd, int nstype);

// Identity, limits and names: kernel/sys.cpp, kernel/timer.cpp.
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_setgid(gid_t gid);
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setuid(uid_t uid);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_getresuid(uid_t* ruidp, uid_t* euidp, uid_t* suidp);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_getresgid(gid_t* rgidp, gid_t* egidp, gid_t* sgidp);
long sys_setfsuid(uid_t uid);
long sys_setfsgid(gid_t gid);
long sys_times(void* tbuf);
long sys_setpgid(pid_t pid_nr, pid_t pgid);
long sys_getpgid(pid_t pid_nr);
long sys_getpgrp(void);
long sys_getsid(pid_t pid_nr);
long sys_setsid(void);
long sys_newuname(new_utsname* name);
long sys_sysctl(void* args);
long sys_uname(old_utsname* name);
long sys_olduname(oldold_utsname* name);
long sys_sethostname(char* name, int len);
long sys_setdomainname(char* name, int len);
long sys_getrlimit(unsigned int resource, rlimit* rlim);
long sys_setrlimit(unsigned int resource, rlimit* rlim);
long sys_prlimit64(pid_t pid_nr, unsigned int resource, const rlimit64* new_rlim, rlimit64* old_rlim);
long sys_getrusage(int who, rusage* ru);
long sys_umask(int mask);
long sys_getcpu(unsigned* cpup, unsigned* nodep, void* unused);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
long sys_ni_syscall(void);
long sys_getpid(void);
long sys_getppid(void);
long sys_gettid(void);
long sys_getuid(void);
long sys_geteuid(void);
long sys_getgid(void);
long sys_getegid(void);

// Signals: kernel/signal_syscalls.cpp.
long sys_kill(pid_t pid, int sig);
long sys_tgkill(pid_t tgid, pid_t pid, int sig);
long sys_tkill(pid_t pid, int sig);
long sys_rt_sigqueueinfo(pid_t pid, int sig, siginfo* uinfo);
long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo* uinfo);
long sys_rt_sigaction(int sig, const user_sigaction* act, user_sigaction* oact, size_t sigsetsize);
long sys_rt_sigprocmask(int how, sigset_t* nset, sigset_t* oset, size_t sigsetsize);
long sys_rt_sigpending(sigset_t* uset, size_t sigsetsize);
long sys_sigpending(unsigned long* set);
long sys_sigprocmask(int how, unsigned long* nset, unsigned long* oset);
long sys_sgetmask(void);
long sys_ssetmask(int newmask);
long sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const timespec* uts, size_t sigsetsize);
long sys_pause(void);
long sys_sigaltstack(const stack_t* uss, stack_t* uoss);
long sys_restart_syscall(void);

// Timers and clocks: kernel/itimer.cpp, kernel/posix-timers.cpp.
long sys_getitimer(int which, itimerval* value);
long sys_alarm(unsigned int seconds);
long sys_setitimer(int which, itimerval* value, itimerval* ovalue);
long sys_timer_create(const clockid_t which_clock, user_sigevent* timer_event_spec, timer_t* created_timer_id);
long sys_timer_gettime(timer_t timer_id, itimerspec* setting);
long sys_timer_getoverrun(timer_t timer_id);
long sys_timer_settime(timer_t timer_id, int flags, const itimerspec* new_setting, itimerspec* old_setting);
long sys_timer_delete(timer_t timer_id);
long sys_clock_settime(const clockid_t which_clock, const timespec* tp);
long sys_clock_gettime(const clockid_t which_clock, timespec* tp);
long sys_clock_adjtime(const clockid_t which_clock, timex* utx);
long sys_clock_getres(const clockid_t which_clock, timespec* tp);
long sys_clock_nanosleep(const clockid_t which_clock, int flags, const timespec* rqtp, timespec* rmtp);

// Scheduling: kernel/sched/syscalls.cpp.
long sys_sched_setscheduler(pid_t pid, int policy, sched_param* param);
long sys_sched_setparam(pid_t pid, sched_param* param);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_getparam(pid_t pid, sched_param* param);
long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long* user_mask_ptr);
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long* user_mask_ptr);
long sys_sched_yield(void);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, timespec* interval);
long sys_nice(int increment);

// Files: mm/readahead.cpp and fs/.
long sys_readahead(int fd, loff_t offset, size_t count);
long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
long sys_fallocate(int fd, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi);
long sys_getdents64(unsigned int fd, dirent64_record* dirent, unsigned int count);
long sys_getdents(unsigned int fd, dirent_record* dirent, unsigned int count);
long sys_old_readdir(unsigned int fd, old_dirent_record* dirent, unsigned int count);
long sys_utimensat(int dfd, const char* filename_u, timespec* utimes, int flags);
long sys_futimesat(int dfd, const char* filename_u, timeval* utimes);
long sys_utime(const char* filename_u, utimbuf_o32* times);
long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ppoll(pollfd* ufds, unsigned int nfds, timespec* tsp, const sigset_t* sigmask_p, size_t sigsetsize);
long sys_io_setup(unsigned nr_events, unsigned long* ctxp);
long sys_io_destroy(unsigned long ctx);
long sys_io_submit(unsigned long ctx_id, long nr, aio_request_block** iocbpp);
long sys_io_cancel(unsigned long ctx_id, aio_request_block* user_iocb, aio_event* result);
long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, aio_event* events, const timespec* timeout);
long sys_sync(void);
long sys_syncfs(int fd);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes);
}
