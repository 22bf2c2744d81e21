// Signal frames from user space: handlers return through the trampoline
// page, see their frames where the o32 layout puts them, change registers
// and masks through them, and interrupted calls end or restart as the
// handler's flags say.
//
// Run as /init: each case runs in a child of its own and reports through
// its exit status; init exits with 0 when every case passed, otherwise
// with the failing line (or 200 + the signal that killed the case).
#include "../rt/ulib.h"

namespace {

typedef unsigned char u8;

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return __LINE__ & 0xff ? __LINE__ & 0xff : 1;                     \
        }                                                                     \
    } while (0)

constexpr long NR_sigaction = 4067, NR_sigsuspend = 4072, NR_sigaltstack = 4206, NR_nanosleep = 4166;
constexpr long EINTR = 4, EFAULT = 14;
constexpr unsigned SA_ONSTACK = 0x08000000;

// Offsets of the o32 frames.
constexpr unsigned SIGFRAME_SIZE = 632, RT_SIGFRAME_SIZE = 784;
constexpr unsigned SF_SC = 0x18, SF_MASK = 0x268;
constexpr unsigned RT_INFO = 0x18, RT_UC = 0x98;
constexpr unsigned UC_STACK = 0x08, UC_MCONTEXT = 0x18, UC_SIGMASK = 0x268;
constexpr unsigned SC_PC = 0x08, SC_REGS = 0x10, SC_USED_MATH = 0x21c;

// The trampoline's two instruction pairs: v0 = sigreturn / rt_sigreturn,
// then syscall.
constexpr u32 LI_V0_SIGRETURN = 0x24021017, LI_V0_RT_SIGRETURN = 0x24021061, SYSCALL = 0x0000000c;

template <typename Fn> int in_child(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        exit_(fn());
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

bool killed_by(int status, int sig) { return wifsignaled(status) && wtermsig(status) == sig; }

int install(int sig, void* handler, unsigned flags, const sigset_t* mask = nullptr)
{
    k_sigaction sa;
    sa.sa_flags = flags;
    sa.sa_handler = handler;
    if (mask)
        sa.sa_mask = *mask;
    else
        sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

struct timespec_ {
    long sec;
    long nsec;
};

int nanosleep_ms(long ms, timespec_* rem = nullptr)
{
    timespec_ t = {ms / 1000, (ms % 1000) * 1000000};
    return sys(NR_nanosleep, (long)&t, (long)rem);
}

struct stack_ {
    void* sp;
    size_t size;
    int flags;
};

int sigaltstack(const stack_* ss, stack_* old) { return sys(NR_sigaltstack, (long)ss, (long)old); }

u32 word_at(unsigned long addr) { return *(const volatile u32*)addr; }
u32 reg_in(unsigned long sc, int r) { return word_at(sc + SC_REGS + 8 * r); }

// What the handlers saw, for the case to check after they returned.
struct seen_t {
    int calls;
    int sig;
    unsigned long ra;
    unsigned long a1;
    unsigned long a2;
    unsigned long sp_local;
};
volatile seen_t seen;

void record(int sig, void* a1, void* a2, void* ra)
{
    volatile int local = 0;
    seen.calls = seen.calls + 1;
    seen.sig = sig;
    seen.ra = (unsigned long)ra;
    seen.a1 = (unsigned long)a1;
    seen.a2 = (unsigned long)a2;
    seen.sp_local = (unsigned long)&local;
}

void plain_handler(int sig, void* a1, void* a2) { record(sig, a1, a2, __builtin_return_address(0)); }
void info_handler(int sig, void* a1, void* a2) { record(sig, a1, a2, __builtin_return_address(0)); }

// Sets v0 in the saved context: the interrupted kill() returns it.
void v0_handler(int, void*, void* sc) { *(volatile u32*)((unsigned long)sc + SC_REGS + 8 * 2) = 0x1234; }

// Blocks SIGUSR2 through the saved mask of the rt frame.
void mask_handler(int, void*, void* uc)
{
    volatile u32* mask = (volatile u32*)((unsigned long)uc + UC_SIGMASK);
    mask[0] = mask[0] | (1u << (SIGUSR2 - 1));
}

void count_handler(int sig, void*, void*)
{
    seen.calls = seen.calls + 1;
    seen.sig = sig;
}

void reset_seen() { memset((void*)&seen, 0, sizeof(seen)); }

int test_trampoline_page()
{
    reset_seen();
    CHECK(install(SIGUSR1, (void*)plain_handler, 0) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(seen.calls == 1 && seen.sig == SIGUSR1);
    const unsigned long base = seen.ra;
    // A handler without siginfo returns to the first pair of the page.
    CHECK((base & 0xfff) == 0);
    CHECK(base > 0x00400000 && base < 0x7fff8000);
    CHECK(word_at(base) == LI_V0_SIGRETURN && word_at(base + 4) == SYSCALL);
    CHECK(word_at(base + 8) == LI_V0_RT_SIGRETURN && word_at(base + 12) == SYSCALL);
    CHECK(word_at(base + 16) == 0 && word_at(base + 4092) == 0);

    // One with siginfo returns to the second pair of the same page.
    reset_seen();
    CHECK(install(SIGUSR1, (void*)info_handler, SA_SIGINFO) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(seen.calls == 1);
    CHECK(seen.ra == base + 8);

    // The page cannot be written from user space.
    int status = in_child([base] {
        *(volatile u32*)base = 0;
        return 0;
    });
    CHECK(killed_by(status, SIGSEGV));

    // A forked child has it at the same place.
    status = in_child([base] {
        reset_seen();
        install(SIGUSR2, (void*)plain_handler, 0);
        kill(getpid(), SIGUSR2);
        return seen.calls == 1 && seen.ra == base ? 0 : 1;
    });
    CHECK(status == 0);
    return 0;
}

int test_plain_frame()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    CHECK(sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0);

    reset_seen();
    CHECK(install(SIGUSR1, (void*)plain_handler, 0) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(seen.calls == 1);
    // a1 is 0 and a2 the sigcontext, 0x18 into the frame.
    CHECK(seen.a1 == 0);
    const unsigned long sc = seen.a2;
    const unsigned long frame = sc - SF_SC;
    // The frame lies 32 bytes and its size below the interrupted sp,
    // 8-byte aligned; the handler's own stack is below it.
    const unsigned long sp = reg_in(sc, 29);
    CHECK(frame == ((sp - 32 - SIGFRAME_SIZE) & ~7ul));
    CHECK(seen.sp_local < frame);
    // Register slots are zero-extended and slot 0 is 0; the saved pc lies
    // in the program's text.
    CHECK(word_at(sc + SC_REGS) == 0 && word_at(sc + SC_REGS + 4) == 0);
    CHECK(word_at(sc + SC_REGS + 8 * 29 + 4) == 0);
    CHECK(word_at(sc + SC_PC) >= 0x00400000 && word_at(sc + SC_PC) < 0x00500000);
    CHECK(word_at(sc + SC_PC + 4) == 0);
    // The interrupted call was kill(): v0 held its number before the
    // kernel replaced it with the result 0.
    CHECK(reg_in(sc, 2) == 0);
    // This program never used floating point.
    CHECK(word_at(sc + SC_USED_MATH) == 0);
    // The mask saved is the one before delivery.
    CHECK(word_at(frame + SF_MASK) == 1u << (SIGUSR2 - 1));
    CHECK(word_at(frame + SF_MASK + 4) == 0);
    return 0;
}

int test_rt_frame()
{
    reset_seen();
    CHECK(install(SIGUSR1, (void*)info_handler, SA_SIGINFO) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(seen.calls == 1);
    const unsigned long frame = seen.a1 - RT_INFO;
    CHECK(seen.a2 == frame + RT_UC);
    // siginfo: number, code (0: sent by a process), errno, then the
    // sender's pid.
    CHECK(word_at(seen.a1) == (u32)SIGUSR1);
    CHECK(word_at(seen.a1 + 4) == 0 && word_at(seen.a1 + 8) == 0);
    CHECK(word_at(seen.a1 + 12) == (u32)getpid());
    const unsigned long uc = seen.a2;
    CHECK(word_at(uc) == 0 && word_at(uc + 4) == 0);
    const unsigned long sc = uc + UC_MCONTEXT;
    const unsigned long sp = reg_in(sc, 29);
    CHECK(frame == ((sp - 32 - RT_SIGFRAME_SIZE) & ~7ul));
    // No alternate stack: the saved description says disabled (2).
    CHECK(word_at(uc + UC_STACK + 8) == 2);
    return 0;
}

int test_registers_and_mask_through_the_frame()
{
    CHECK(install(SIGUSR1, (void*)v0_handler, 0) == 0);
    // kill() returns what the handler left in v0.
    CHECK(kill(getpid(), SIGUSR1) == 0x1234);

    CHECK(install(SIGUSR1, (void*)mask_handler, SA_SIGINFO) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    sigset_t now;
    CHECK(sigprocmask(SIG_BLOCK, nullptr, &now) == 0);
    CHECK(sigismember(&now, SIGUSR2));
    CHECK(!sigismember(&now, SIGUSR1));
    return 0;
}

alignas(8) char alt_stack[8192];

int test_alternate_stack()
{
    stack_ ss = {alt_stack, sizeof(alt_stack), 0};
    CHECK(sigaltstack(&ss, nullptr) == 0);
    reset_seen();
    CHECK(install(SIGUSR1, (void*)info_handler, SA_SIGINFO | SA_ONSTACK) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(seen.calls == 1);
    const unsigned long top = (unsigned long)alt_stack + sizeof(alt_stack);
    const unsigned long frame = seen.a1 - RT_INFO;
    // At the top of the alternate stack, without the 32-byte gap.
    CHECK(frame == ((top - RT_SIGFRAME_SIZE) & ~7ul));
    CHECK(seen.sp_local >= (unsigned long)alt_stack && seen.sp_local < frame);
    // The saved description is the alternate stack, and sp was not on it.
    const unsigned long uc = seen.a2;
    CHECK(word_at(uc + UC_STACK) == (u32)(unsigned long)alt_stack);
    CHECK(word_at(uc + UC_STACK + 4) == sizeof(alt_stack));
    CHECK(word_at(uc + UC_STACK + 8) == 0);

    // A handler without the flag stays on the normal stack.
    reset_seen();
    CHECK(install(SIGUSR2, (void*)info_handler, SA_SIGINFO) == 0);
    CHECK(kill(getpid(), SIGUSR2) == 0);
    CHECK(seen.a1 < (unsigned long)alt_stack || seen.a1 >= top);
    return 0;
}

int test_bad_frames()
{
    // A frame that cannot be written: the handler never runs, SIGSEGV ends
    // the process.
    int status = in_child([] {
        stack_ ss = {(void*)0x10000, 8192, 0};
        sigaltstack(&ss, nullptr);
        reset_seen();
        install(SIGUSR1, (void*)count_handler, SA_ONSTACK);
        kill(getpid(), SIGUSR1);
        return 100 + seen.calls;
    });
    CHECK(killed_by(status, SIGSEGV));

    // sigreturn with a stack pointer at nothing.
    const long returns[] = {4119, 4193};
    for (long nr : returns) {
        status = in_child([nr] {
            __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                                 "move $2, %0\n\t"
                                 "li $29, 0x1000\n\t"
                                 "syscall\n\t"
                                 ".set pop" ::"r"(nr)
                                 : "$2", "memory");
            return 1;
        });
        CHECK(killed_by(status, SIGSEGV));
    }
    return 0;
}

// A child that signals its parent after a while and exits 7 a while later.
pid_t start_signaller(int sig)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        nanosleep_ms(20);
        kill(parent, sig);
        nanosleep_ms(20);
        exit_(7);
    }
    return pid;
}

int test_restart_of_interrupted_calls()
{
    // Without the restart flag the wait ends with EINTR.
    reset_seen();
    CHECK(install(SIGUSR1, (void*)count_handler, 0) == 0);
    pid_t pid = start_signaller(SIGUSR1);
    CHECK(pid > 0);
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == -EINTR);
    CHECK(seen.calls == 1);
    CHECK(waitpid(pid, &status, 0) == pid && status == 7 << 8);

    // With it the same call runs again and returns the child.
    reset_seen();
    CHECK(install(SIGUSR1, (void*)count_handler, SA_RESTART) == 0);
    pid = start_signaller(SIGUSR1);
    status = -1;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(status == 7 << 8);
    CHECK(seen.calls == 1);

    // A sleep interrupted by a handler ends with EINTR whatever the flags;
    // the remaining time is reported.
    reset_seen();
    pid = start_signaller(SIGUSR1);
    timespec_ rem = {0, 0};
    CHECK(nanosleep_ms(1000, &rem) == -EINTR);
    CHECK(seen.calls == 1);
    CHECK(rem.sec > 0 || rem.nsec > 0);
    CHECK(waitpid(pid, &status, 0) == pid);

    // Stopped and continued without a handler, the sleep restarts through
    // restart_syscall and completes.
    pid_t sleeper = fork();
    if (sleeper == 0)
        exit_(nanosleep_ms(60) == 0 ? 0 : 1);
    CHECK(nanosleep_ms(20) == 0);
    CHECK(kill(sleeper, SIGSTOP) == 0);
    CHECK(nanosleep_ms(10) == 0);
    CHECK(kill(sleeper, SIGCONT) == 0);
    CHECK(waitpid(sleeper, &status, 0) == sleeper);
    CHECK(status == 0);
    return 0;
}

// The old sigaction layout: flags, handler, four mask words.
struct old_sigaction {
    u32 flags;
    void* handler;
    u32 mask[4];
};

int test_old_sigaction_and_sigsuspend()
{
    old_sigaction act = {SA_RESTART, (void*)count_handler, {1u << (SIGHUP - 1), 0xffffffff, 0xffffffff, 0xffffffff}};
    CHECK(sys(NR_sigaction, SIGUSR1, (long)&act, 0) == 0);
    k_sigaction now;
    CHECK(sigaction(SIGUSR1, nullptr, &now) == 0);
    CHECK(now.sa_handler == (void*)count_handler);
    CHECK(now.sa_flags == SA_RESTART);
    // Only the first mask word is taken.
    CHECK(now.sa_mask.sig[0] == 1u << (SIGHUP - 1) && now.sa_mask.sig[1] == 0);

    old_sigaction old;
    memset(&old, 0x5a, sizeof(old));
    CHECK(sys(NR_sigaction, SIGUSR1, 0, (long)&old) == 0);
    CHECK(old.handler == (void*)count_handler && old.flags == SA_RESTART);
    CHECK(old.mask[0] == 1u << (SIGHUP - 1) && old.mask[1] == 0 && old.mask[2] == 0 && old.mask[3] == 0);
    CHECK(sys(NR_sigaction, SIGUSR1, 0x10, 0) == -EFAULT);
    CHECK(sys(NR_sigaction, SIGUSR1, 0, 0x10) == -EFAULT);

    // sigsuspend takes a full mask; the old mask comes back afterwards.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    CHECK(sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0);
    reset_seen();
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(seen.calls == 0);
    sigset_t during;
    sigemptyset(&during);
    sigaddset(&during, 100);
    CHECK(sys(NR_sigsuspend, (long)&during) == -EINTR);
    CHECK(seen.calls == 1 && seen.sig == SIGUSR1);
    sigset_t after;
    CHECK(sigprocmask(SIG_BLOCK, nullptr, &after) == 0);
    CHECK(sigismember(&after, SIGUSR1));
    CHECK(!sigismember(&after, 100));
    return 0;
}

// A wait status keeps the terminating signal in seven bits, so the last
// signal, 128, could only be reported as an exit: no sender may raise it,
// whether the target blocks it or not, and nothing may wait for it.
int test_signal_128()
{
    constexpr int EINVAL = 22, SIG_LAST = 128;
    constexpr long NR_tgkill = 4266, NR_rt_sigqueueinfo = 4198, NR_clone = 4120, NR_fcntl = 4055,
                   NR_prctl = 4192, NR_timer_create = 4257;
    constexpr int F_SETSIG = 10, PR_SET_PDEATHSIG = 1, CLOCK_MONOTONIC = 1, WALL = 0x40000000;

    int st = in_child([] { return kill(getpid(), SIG_LAST) == -EINVAL ? 7 : 1; });
    CHECK(wifexited(st) && wexitstatus(st) == 7);

    st = in_child([] {
        sigset_t m;
        sigemptyset(&m);
        sigaddset(&m, SIG_LAST);
        if (sigprocmask(SIG_BLOCK, &m, nullptr))
            return 1;
        if (kill(getpid(), SIG_LAST) != -EINVAL)
            return 2;
        sigset_t pending;
        if (sigpending(&pending) || sigismember(&pending, SIG_LAST))
            return 3;
        sigprocmask(SIG_UNBLOCK, &m, nullptr);
        return 7;
    });
    CHECK(wifexited(st) && wexitstatus(st) == 7);

    CHECK(sys(NR_tgkill, getpid(), sys(nr::gettid), SIG_LAST) == -EINVAL);
    u32 info[32] = {SIG_LAST, 0, (u32)-1};
    CHECK(sys(NR_rt_sigqueueinfo, getpid(), SIG_LAST, (long)info) == -EINVAL);
    CHECK(install(SIG_LAST, (void*)count_handler, 0) == -EINVAL);
    CHECK(sys(NR_fcntl, 0, F_SETSIG, SIG_LAST) == -EINVAL);
    CHECK(sys(NR_prctl, PR_SET_PDEATHSIG, SIG_LAST) == -EINVAL);
    struct {
        u32 value;
        int signo, notify;
        u32 pad[13];
    } ev = {0, SIG_LAST, 0, {}};
    int timer = -1;
    CHECK(sys(NR_timer_create, CLOCK_MONOTONIC, (long)&ev, (long)&timer) == -EINVAL);

    // A child whose exit was to be announced with signal 128 ends
    // without taking its parent along.
    st = in_child([] {
        long pid = sys(NR_clone, SIG_LAST, 0, 0, 0, 0);
        if (pid == 0)
            exit_(5);
        int cst = -1;
        if (pid < 0 || wait4(pid, &cst, WALL, nullptr) != pid)
            return 1;
        return wifexited(cst) && wexitstatus(cst) == 5 ? 7 : 2;
    });
    CHECK(wifexited(st) && wexitstatus(st) == 7);
    return 0;
}

struct test_case {
    const char* name;
    int (*fn)();
};

const test_case cases[] = {
    {"trampoline page", test_trampoline_page},
    {"plain frame", test_plain_frame},
    {"rt frame", test_rt_frame},
    {"registers and mask through the frame", test_registers_and_mask_through_the_frame},
    {"alternate stack", test_alternate_stack},
    {"bad frames", test_bad_frames},
    {"restart of interrupted calls", test_restart_of_interrupted_calls},
    {"old sigaction and sigsuspend", test_old_sigaction_and_sigsuspend},
    {"signal 128", test_signal_128},
};

}  // namespace

int main(int, char**, char**)
{
    int first_failure = 0, failed = 0;
    for (const test_case& c : cases) {
        int status = in_child(c.fn);
        if (status == 0) {
            printf("signal: %s ok\n", c.name);
            continue;
        }
        printf("signal: %s FAILED (status 0x%x)\n", c.name, status);
        failed++;
        if (!first_failure)
            first_failure = wifsignaled(status) ? 200 + wtermsig(status) : wexitstatus(status);
    }
    printf("signal tests: %d failed\n", failed);
    return first_failure;
}
