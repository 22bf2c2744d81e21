// The user test programs' own small runtime: system-call wrappers for the
// o32 convention, a few string routines and formatted output.  Wrappers
// return the kernel's result; errors are negative error numbers.
#pragma once

// On o32, int, long and pointers are all 32 bits wide, so this matches the compiler's own size_t,
// which its built-in memcpy and strlen expect.
typedef unsigned int size_t;
typedef int ssize_t;
typedef int pid_t;
typedef unsigned int u32;
typedef unsigned long long u64;

extern "C" {
long __syscall7(long nr, long a0, long a1, long a2, long a3, long a4, long a5, long a6);
}

namespace nr {
// MIPS o32 call numbers start at 4000, so 4001 is call 1; numbers from other architectures do not
// fit here.
constexpr long exit = 4001, fork = 4002, read = 4003, write = 4004, open = 4005, close = 4006,
               waitpid = 4007, execve = 4011, getpid = 4020, mount = 4021, pause = 4029, kill = 4037,
               brk = 4045, getppid = 4064, reboot = 4088, munmap = 4091, wait4 = 4114, mprotect = 4125,
               sched_yield = 4162, nanosleep = 4166, rt_sigreturn = 4193, rt_sigaction = 4194,
               rt_sigprocmask = 4195, rt_sigpending = 4196, mmap2 = 4210, gettid = 4222, exit_group = 4246;
}

// Arguments left out go to the kernel as 0. Pointers are cast to long, which loses nothing on o32,
// but a 64-bit value would have to be split over two arguments.
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0, long g = 0)
{
    return __syscall7(n, a, b, c, d, e, f, g);
}

// Signals and wait statuses.
constexpr int SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGFPE = 8,
              SIGKILL = 9, SIGBUS = 10, SIGSEGV = 11, SIGPIPE = 13, SIGALRM = 14, SIGTERM = 15,
              SIGUSR1 = 16, SIGUSR2 = 17, SIGCHLD = 18, SIGSTOP = 23, SIGTSTP = 24, SIGCONT = 25,
              SIGTTIN = 26, SIGTTOU = 27;
// MIPS counts these from 1, so 0 is not a valid "how".
constexpr int SIG_BLOCK = 1, SIG_UNBLOCK = 2, SIG_SETMASK = 3;
constexpr unsigned SA_SIGINFO = 0x8, SA_NODEFER = 0x40000000, SA_RESETHAND = 0x80000000,
                   SA_RESTART = 0x10000000;
constexpr int WNOHANG = 1;

#define SIG_DFL ((void*)0)
#define SIG_IGN ((void*)1)

// Four 32-bit words make 128 signals and 16 bytes, the size the rt_sig* wrappers report to the
// kernel.
struct sigset_t {
    unsigned long sig[4];
};

// The kernel reads this layout directly: on MIPS the flags come first, so the field order must
// stay.
struct k_sigaction {
    unsigned int sa_flags;
    void* sa_handler;
    sigset_t sa_mask;
};

// An exit with code 3 gives status 0x0300: the low seven bits are 0 and the next byte holds the
// code.
inline bool wifexited(int st) { return (st & 0x7f) == 0; }
inline int wexitstatus(int st) { return (st >> 8) & 0xff; }
// 0x7f in the low bits marks a stopped child, not a killed one: 0x177f means stopped by signal 23.
inline bool wifsignaled(int st) { return (st & 0x7f) != 0 && (st & 0x7f) != 0x7f; }
// The mask drops the core-dump bit, so 0x8b yields 11, SIGSEGV. The result means something only
// when wifsignaled holds.
inline int wtermsig(int st) { return st & 0x7f; }

// Mappings.
constexpr int PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4;
constexpr int MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x800;
// Equals only the error -1; mmap_failed covers the whole error range.
#define MAP_FAILED ((void*)-1)

inline void exit_(int code) { sys(nr::exit_group, code); }
inline ssize_t write(int fd, const void* buf, size_t n) { return sys(nr::write, fd, (long)buf, n); }
inline ssize_t read(int fd, void* buf, size_t n) { return sys(nr::read, fd, (long)buf, n); }
inline pid_t fork() { return sys(nr::fork); }
inline pid_t getpid() { return sys(nr::getpid); }
inline pid_t getppid() { return sys(nr::getppid); }
inline int kill(pid_t pid, int sig) { return sys(nr::kill, pid, sig); }
inline pid_t waitpid(pid_t pid, int* status, int options) { return sys(nr::waitpid, pid, (long)status, options); }
inline pid_t wait4(pid_t pid, int* status, int options, void* ru)
{
    return sys(nr::wait4, pid, (long)status, options, (long)ru);
}
inline long brk(void* addr) { return sys(nr::brk, (long)addr); }
// Negative error numbers come back as addresses in the top page.
inline void* mmap(void* addr, size_t len, int prot, int flags, int fd, long pgoff)
{
    // mmap2 takes its offset in units of 4096 bytes, so pgoff 1 means byte 4096.
    return (void*)sys(nr::mmap2, (long)addr, len, prot, flags, fd, pgoff);
}
// The bound is 0xfffff001; error -12 arrives as 0xfffffff4 and counts as failed.
inline bool mmap_failed(void* p) { return (unsigned long)p >= (unsigned long)-4095; }
inline int munmap(void* addr, size_t len) { return sys(nr::munmap, (long)addr, len); }
inline int mprotect(void* addr, size_t len, int prot) { return sys(nr::mprotect, (long)addr, len, prot); }
inline int sigaction(int sig, const k_sigaction* act, k_sigaction* old)
{
    return sys(nr::rt_sigaction, sig, (long)act, (long)old, sizeof(sigset_t));
}
inline int sigprocmask(int how, const sigset_t* set, sigset_t* old)
{
    return sys(nr::rt_sigprocmask, how, (long)set, (long)old, sizeof(sigset_t));
}
inline int sigpending(sigset_t* set) { return sys(nr::rt_sigpending, (long)set, sizeof(sigset_t)); }
inline void sched_yield() { sys(nr::sched_yield); }

inline void sigemptyset(sigset_t* s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = 0; }
// Signal 1 is bit 0 of word 0 and signal 33 bit 0 of word 1. sig must be 1 to 128, and the set
// must be initialised first, since this only ORs a bit in.
inline void sigaddset(sigset_t* s, int sig) { s->sig[(sig - 1) / 32] |= 1ul << ((sig - 1) % 32); }
inline bool sigismember(const sigset_t* s, int sig) { return s->sig[(sig - 1) / 32] & (1ul << ((sig - 1) % 32)); }

extern "C" {
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
void* memmove(void* d, const void* s, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
char* strchr(const char* s, int c);
char* strstr(const char* hay, const char* needle);
// Memory that new and delete take too; null when there is none.
void* malloc(size_t n);
void free(void* p);
// Runs the destructors of static objects, then ends the program (exit_
// ends it at once).
[[noreturn]] void exit(int code);
}

typedef __builtin_va_list va_list;
#define va_start(ap, last) __builtin_va_start(ap, last)
#define va_end(ap) __builtin_va_end(ap)
#define va_arg(ap, type) __builtin_va_arg(ap, type)

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
// The attribute makes the compiler check the arguments from the fourth on against the format, the
// third.
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

int main(int argc, char** argv, char** envp);
