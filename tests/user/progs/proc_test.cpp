// Process, memory and signal tests from user space.  Run as /init: each
// case runs in a child of its own (so that init's immunity to signals plays
// no part), reports through its exit status, and the summary line closes
// the run.
#include "../rt/ulib.h"

namespace {

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return __LINE__ & 0xff ? __LINE__ & 0xff : 1;                     \
        }                                                                     \
    } while (0)

// Runs fn in a new child and returns the child's wait status.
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

int global_word = 1;

volatile int handled;
volatile int handled_sig;

void count_handler(int sig)
{
    handled = handled + 1;
    handled_sig = sig;
}

int install(int sig, void* handler, unsigned flags = 0)
{
    k_sigaction sa;
    sa.sa_flags = flags;
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

int test_exit_codes()
{
    const int codes[] = {0, 1, 42, 127, 255};
    for (int code : codes) {
        pid_t pid = fork();
        if (pid == 0)
            exit_(code);
        CHECK(pid > 0);
        int status = -1;
        CHECK(waitpid(pid, &status, 0) == pid);
        CHECK(wifexited(status));
        CHECK(wexitstatus(status) == code);
        CHECK(status == code << 8);
    }
    // Nothing is left to wait for.
    CHECK(waitpid(-1, nullptr, 0) == -10);
    return 0;
}

int test_signal_statuses()
{
    const int sigs[] = {SIGTERM, SIGKILL, SIGUSR1, SIGHUP, SIGALRM};
    for (int sig : sigs) {
        int status = in_child([sig] {
            kill(getpid(), sig);
            return 100;
        });
        CHECK(wifsignaled(status));
        CHECK(wtermsig(status) == sig);
    }
    return 0;
}

int test_bad_address()
{
    // A store to page 0 ends the child with SIGSEGV.
    int status = in_child([] {
        *(volatile int*)0 = 1;
        return 100;
    });
    CHECK(wifsignaled(status));
    CHECK(wtermsig(status) == SIGSEGV);

    // Kernel addresses are out of reach: an address error, reported as
    // SIGBUS, or a fault, reported as SIGSEGV.
    status = in_child([] { return *(volatile int*)0x80001000 ? 100 : 101; });
    CHECK(wifsignaled(status));
    CHECK(wtermsig(status) == SIGSEGV || wtermsig(status) == SIGBUS);
    return 0;
}

int test_parent_links()
{
    pid_t me = getpid();
    int status = in_child([me] { return getppid() == me && getpid() != me ? 0 : 1; });
    CHECK(status == 0);
    return 0;
}

int test_copy_on_write()
{
    char* heap = (char*)brk(nullptr);
    CHECK(brk(heap + 4096) == (long)(heap + 4096));
    char* anon = (char*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(anon));
    volatile char stack_byte = 1;

    global_word = 1;
    heap[0] = 1;
    anon[0] = anon[4096] = 1;

    int status = in_child([&] {
        if (global_word != 1 || heap[0] != 1 || anon[0] != 1 || stack_byte != 1)
            return 1;
        global_word = 2;
        heap[0] = 2;
        anon[0] = anon[4096] = 2;
        stack_byte = 2;
        return global_word == 2 && heap[0] == 2 && anon[4096] == 2 && stack_byte == 2 ? 0 : 2;
    });
    CHECK(status == 0);
    // The child's writes went to its own copies.
    CHECK(global_word == 1);
    CHECK(heap[0] == 1);
    CHECK(anon[0] == 1 && anon[4096] == 1);
    CHECK(stack_byte == 1);

    // And the other way round: the parent writes after the fork.
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 100 && global_word == 1; i++)
            sched_yield();
        exit_(global_word);
    }
    global_word = 3;
    int st = 0;
    CHECK(waitpid(pid, &st, 0) == pid);
    CHECK(wexitstatus(st) == 1);
    CHECK(munmap(anon, 8192) == 0);
    CHECK(brk(heap) == (long)heap);
    return 0;
}

int test_brk()
{
    char* start = (char*)brk(nullptr);
    CHECK(start != nullptr);
    char* top = start + 64 * 1024;
    CHECK(brk(top) == (long)top);
    for (char* p = start; p < top; p += 4096) {
        CHECK(*p == 0);
        *p = 0x5a;
    }
    // Shrinking gives the pages back; growing again gives fresh zeros.
    CHECK(brk(start) == (long)start);
    CHECK(brk(top) == (long)top);
    for (char* p = start; p < top; p += 4096)
        CHECK(*p == 0);
    CHECK(brk(start) == (long)start);

    // Beyond the break there is nothing.
    int status = in_child([top] {
        *(volatile char*)(top + 4096) = 1;
        return 100;
    });
    CHECK(wifsignaled(status) && wtermsig(status) == SIGSEGV);
    return 0;
}

int test_mmap_anonymous()
{
    const int pages = 4;
    char* p = (char*)mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed(p));
    CHECK(((unsigned long)p & 4095) == 0);
    for (int i = 0; i < pages * 4096; i += 512)
        CHECK(p[i] == 0);
    for (int i = 0; i < pages; i++)
        p[i * 4096 + 7] = (char)(i + 1);
    for (int i = 0; i < pages; i++)
        CHECK(p[i * 4096 + 7] == (char)(i + 1));

    // A hole punched in the middle faults; its neighbours stay.
    CHECK(munmap(p + 4096, 4096) == 0);
    int status = in_child([p] { return p[4096 + 7] == 2 ? 100 : 101; });
    CHECK(wifsignaled(status) && wtermsig(status) == SIGSEGV);
    CHECK(p[7] == 1 && p[2 * 4096 + 7] == 3);

    // Bad requests.
    CHECK(mmap_failed(mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)));
    CHECK(mmap_failed(mmap((void*)0x1001, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)));
    CHECK(munmap(p, pages * 4096) == 0);
    return 0;
}

int test_mmap_growth()
{
    // Many mappings one after another, each written in full.
    char* maps[16];
    for (int i = 0; i < 16; i++) {
        maps[i] = (char*)mmap(nullptr, (i + 1) * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK(!mmap_failed(maps[i]));
        memset(maps[i], i, (i + 1) * 4096);
    }
    for (int i = 0; i < 16; i++) {
        CHECK(maps[i][0] == i && maps[i][(i + 1) * 4096 - 1] == i);
        for (int j = 0; j < 16; j++)
            if (i != j)
                CHECK(maps[i] + (i + 1) * 4096 <= maps[j] || maps[j] + (j + 1) * 4096 <= maps[i]);
    }
    for (int i = 0; i < 16; i++)
        CHECK(munmap(maps[i], (i + 1) * 4096) == 0);
    return 0;
}

int test_shared_anonymous()
{
    volatile char* p =
        (volatile char*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed((void*)p));
    p[0] = 1;
    int status = in_child([p] {
        p[0] = 0x55;
        p[4096] = 0x66;
        return 0;
    });
    CHECK(status == 0);
    // Both processes share the pages.
    CHECK(p[0] == 0x55);
    CHECK(p[4096] == 0x66);
    CHECK(munmap((void*)p, 8192) == 0);
    return 0;
}

int test_signal_handler()
{
    handled = 0;
    CHECK(install(SIGUSR1, (void*)count_handler) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    // The handler ran and returned here through the trampoline.
    CHECK(handled == 1);
    CHECK(handled_sig == SIGUSR1);

    k_sigaction old;
    CHECK(sigaction(SIGUSR1, nullptr, &old) == 0);
    CHECK(old.sa_handler == (void*)count_handler);

    // SIGKILL and SIGSTOP cannot be caught; bad numbers are refused.
    CHECK(install(SIGKILL, (void*)count_handler) == -22);
    CHECK(install(SIGSTOP, (void*)count_handler) == -22);
    CHECK(install(0, (void*)count_handler) == -22);
    CHECK(install(129, (void*)count_handler) == -22);

    // A one-shot handler falls back to the default action.
    CHECK(install(SIGUSR2, (void*)count_handler, SA_RESETHAND) == 0);
    CHECK(kill(getpid(), SIGUSR2) == 0);
    CHECK(handled == 2);
    CHECK(sigaction(SIGUSR2, nullptr, &old) == 0);
    CHECK(old.sa_handler == SIG_DFL);
    return 0;
}

int test_signal_mask()
{
    handled = 0;
    CHECK(install(SIGUSR1, (void*)count_handler) == 0);
    sigset_t set, old, pending;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    CHECK(sigprocmask(SIG_BLOCK, &set, &old) == 0);
    CHECK(!sigismember(&old, SIGUSR1));
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(handled == 0);
    CHECK(sigpending(&pending) == 0);
    CHECK(sigismember(&pending, SIGUSR1));
    // Unblocking delivers it at once.
    CHECK(sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0);
    CHECK(handled == 1);

    // SIGKILL cannot be blocked.
    sigemptyset(&set);
    sigaddset(&set, SIGKILL);
    CHECK(sigprocmask(SIG_SETMASK, &set, nullptr) == 0);
    CHECK(sigprocmask(SIG_SETMASK, nullptr, &old) == 0);
    CHECK(!sigismember(&old, SIGKILL));
    CHECK(sigprocmask(99, &set, nullptr) == -22);

    // An ignored signal leaves no trace.
    CHECK(install(SIGUSR2, SIG_IGN) == 0);
    CHECK(kill(getpid(), SIGUSR2) == 0);
    CHECK(sigpending(&pending) == 0);
    CHECK(!sigismember(&pending, SIGUSR2));
    return 0;
}

// siginfo as this processor's interface lays it out: code before errno.
struct siginfo_t {
    int si_signo, si_code, si_errno;
    int si_pid, si_uid, si_value;
    int pad[26];
};
static_assert(sizeof(siginfo_t) == 128);

struct timespec {
    long sec, nsec;
};

long sigtimedwait(const sigset_t* set, siginfo_t* info, const timespec* ts)
{
    return sys(4197, (long)set, (long)info, (long)ts, sizeof(sigset_t));
}

int test_signal_calls()
{
    constexpr int SIGRT = 34, SI_QUEUE = -1, EAGAIN = 11, EINVAL = 22, ESRCH = 3, EPERM = 1, EINTR = 4;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGRT);
    CHECK(sigprocmask(SIG_BLOCK, &set, nullptr) == 0);

    // Taking a blocked signal synchronously, with its sender.
    siginfo_t info;
    const timespec zero = {0, 0};
    CHECK(sigtimedwait(&set, &info, &zero) == -EAGAIN);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    CHECK(kill(getpid(), SIGUSR1) == 0);
    memset(&info, 0, sizeof info);
    CHECK(sigtimedwait(&set, &info, &zero) == SIGUSR1);
    CHECK(info.si_signo == SIGUSR1 && info.si_code == 0 && info.si_pid == getpid());
    // Two sends of a standard signal are one.
    CHECK(sigtimedwait(&set, &info, &zero) == -EAGAIN);

    // Real-time signals queue, each with its value, in order.
    for (int v = 1; v <= 3; v++) {
        siginfo_t q = {};
        q.si_signo = SIGRT;
        q.si_code = SI_QUEUE;
        q.si_pid = getpid();
        q.si_value = v * 10;
        CHECK(sys(4198, getpid(), SIGRT, (long)&q) == 0);
    }
    for (int v = 1; v <= 3; v++) {
        CHECK(sigtimedwait(&set, &info, &zero) == SIGRT);
        CHECK(info.si_code == SI_QUEUE && info.si_value == v * 10);
    }
    CHECK(sigtimedwait(&set, &info, &zero) == -EAGAIN);
    const timespec bad = {0, 1000000000};
    CHECK(sigtimedwait(&set, &info, &bad) == -EINVAL);

    // Another process may not be sent a forged kernel or user code.
    siginfo_t forged = {};
    forged.si_code = 0;
    CHECK(sys(4198, getppid(), SIGUSR1, (long)&forged) == -EPERM);

    // Bad signal numbers, processes and threads.
    CHECK(kill(getpid(), 129) == -EINVAL);
    CHECK(kill(99999, SIGUSR1) == -ESRCH);
    CHECK(kill(getpid(), 0) == 0);
    long tid = sys(nr::gettid);
    CHECK(sys(4266, getpid(), tid, 0) == 0);
    CHECK(sys(4266, getpid() + 5000, tid, 0) == -ESRCH);
    CHECK(sys(4266, 0, tid, 0) == -EINVAL);
    CHECK(sys(4236, tid, 0) == 0);

    // SIGKILL and SIGSTOP keep their actions; the set size must match.
    k_sigaction sa = {};
    sa.sa_handler = (void*)count_handler;
    CHECK(sigaction(SIGKILL, &sa, nullptr) == -EINVAL);
    CHECK(sigaction(SIGSTOP, &sa, nullptr) == -EINVAL);
    CHECK(sigaction(0, &sa, nullptr) == -EINVAL);
    CHECK(sys(nr::rt_sigaction, SIGUSR2, (long)&sa, 0, 8) == -EINVAL);

    // The alternate stack: none at first, then the one given.
    struct {
        void* sp;
        size_t size;
        int flags;
    } ss = {}, old = {};
    CHECK(sys(4206, 0, (long)&old) == 0 && old.flags == 2);
    static char alt[8192];
    ss.sp = alt;
    ss.size = sizeof alt;
    CHECK(sys(4206, (long)&ss, 0) == 0);
    CHECK(sys(4206, 0, (long)&old) == 0 && old.sp == alt && old.size == sizeof alt && old.flags == 0);
    ss.size = 100;
    CHECK(sys(4206, (long)&ss, 0) == -12);

    // rt_sigsuspend waits with a temporary mask until a handler has run.
    handled = 0;
    CHECK(install(SIGUSR1, (void*)count_handler) == 0);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        sched_yield();
        kill(parent, SIGUSR1);
        exit_(0);
    }
    CHECK(pid > 0);
    sigset_t none;
    sigemptyset(&none);
    CHECK(sys(4199, (long)&none, sizeof(sigset_t)) == -EINTR);
    CHECK(handled == 1);
    sigset_t now;
    CHECK(sigprocmask(SIG_SETMASK, nullptr, &now) == 0 && sigismember(&now, SIGUSR1));
    CHECK(waitpid(pid, nullptr, 0) == pid);
    return 0;
}

int test_wait_nohang()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            sys(nr::pause);
    }
    CHECK(pid > 0);
    int status = -1;
    CHECK(waitpid(pid, &status, WNOHANG) == 0);
    CHECK(kill(pid, SIGKILL) == 0);
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(wifsignaled(status) && wtermsig(status) == SIGKILL);
    CHECK(kill(pid, 0) == -3);
    return 0;
}

int test_many_children()
{
    const int n = 10;
    pid_t pids[n];
    for (int i = 0; i < n; i++) {
        pids[i] = fork();
        if (pids[i] == 0)
            exit_(i + 1);
        CHECK(pids[i] > 0);
    }
    int seen = 0;
    for (int i = 0; i < n; i++) {
        int status = 0;
        pid_t got = wait4(-1, &status, 0, nullptr);
        CHECK(got > 0);
        for (int j = 0; j < n; j++)
            if (pids[j] == got) {
                CHECK(wexitstatus(status) == j + 1);
                seen |= 1 << j;
            }
    }
    CHECK(seen == (1 << n) - 1);
    CHECK(wait4(-1, nullptr, WNOHANG, nullptr) == -10);
    return 0;
}

int test_ignored_sigchld_reaps()
{
    // With SIGCHLD ignored children are reaped at once: wait finds none.
    CHECK(install(SIGCHLD, SIG_IGN) == 0);
    pid_t pid = fork();
    if (pid == 0)
        exit_(7);
    CHECK(pid > 0);
    int status;
    CHECK(waitpid(pid, &status, 0) == -10);
    CHECK(install(SIGCHLD, SIG_DFL) == 0);
    return 0;
}

// Reads a whole /proc file into buf (zero-terminated); its length or an error.
int slurp(const char* path, char* buf, int size)
{
    int fd = sys(nr::open, (long)path, 0, 0);
    if (fd < 0)
        return fd;
    int len = 0, n;
    while (len < size - 1 && (n = read(fd, buf + len, size - 1 - len)) > 0)
        len += n;
    sys(nr::close, fd);
    buf[len] = 0;
    return len;
}

bool has_line(const char* text, const char* line)
{
    size_t n = strlen(line);
    for (const char* p = text; *p;) {
        if (!memcmp(p, line, n) && (p[n] == '\n' || p[n] == 0))
            return true;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return false;
}

// The values of /proc/<pid>/status, not only its labels: ids after a
// change of identity, the signal masks as the process set them, its
// parent, and the state letter of a sleeping, a stopped and a dead child.
int test_proc_status_values()
{
    CHECK(sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) == 0);
    pid_t parent = getpid();
    int st = in_child([parent] {
        constexpr long setgroups = 4081, setresgid = 4190, setresuid = 4185;
        const unsigned groups[] = {5, 7};
        CHECK(sys(setgroups, 2, (long)groups) == 0);
        CHECK(sys(setresgid, 300, 301, 302) == 0);
        CHECK(sys(setresuid, 1000, 1001, 1002) == 0);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGHUP);
        CHECK(sigprocmask(SIG_BLOCK, &set, nullptr) == 0);
        constexpr long tkill = 4236;
        CHECK(sys(tkill, sys(nr::gettid), SIGUSR1) == 0);  // pending for the thread
        CHECK(kill(getpid(), SIGHUP) == 0);                 // pending for the process
        CHECK(install(SIGUSR2, SIG_IGN) == 0);
        CHECK(install(SIGTERM, (void*)count_handler) == 0);

        static char text[2048];
        CHECK(slurp("/proc/self/status", text, sizeof(text)) > 0);
        char line[64];
        snprintf(line, sizeof(line), "Pid:\t%d", getpid());
        CHECK(has_line(text, line));
        snprintf(line, sizeof(line), "PPid:\t%d", parent);
        CHECK(has_line(text, line));
        CHECK(has_line(text, "State:\tR (running)"));
        CHECK(has_line(text, "Uid:\t1000\t1001\t1002\t1001"));
        CHECK(has_line(text, "Gid:\t300\t301\t302\t301"));
        CHECK(has_line(text, "Groups:\t5 7 "));
        CHECK(has_line(text, "Threads:\t1"));
        // 128 signals, the highest first: SIGHUP (1) is bit 0, SIGUSR1 (16)
        // bit 15, SIGUSR2 (17) bit 16, SIGTERM (15) bit 14.
        CHECK(has_line(text, "SigPnd:\t00000000000000000000000000008000"));
        CHECK(has_line(text, "ShdPnd:\t00000000000000000000000000000001"));
        CHECK(has_line(text, "SigBlk:\t00000000000000000000000000008001"));
        CHECK(has_line(text, "SigIgn:\t00000000000000000000000000010000"));
        CHECK(has_line(text, "SigCgt:\t00000000000000000000000000004000"));
        // A changed identity without privilege keeps no capabilities.
        CHECK(has_line(text, "CapEff:\t0000000000000000"));
        CHECK(has_line(text, "CapPrm:\t0000000000000000"));
        return 0;
    });
    CHECK(st == 0);

    // Another process's state: asleep in pause, stopped, then a zombie.
    pid_t child = fork();
    if (child == 0) {
        for (;;)
            sys(nr::pause);
    }
    CHECK(child > 0);
    char path[32], text[1024];
    snprintf(path, sizeof(path), "/proc/%d/status", child);
    sched_yield();
    u32 ts[2] = {0, 20000000};
    sys(nr::nanosleep, (long)ts, 0);
    CHECK(slurp(path, text, sizeof(text)) > 0);
    CHECK(has_line(text, "State:\tS (sleeping)"));
    CHECK(kill(child, SIGSTOP) == 0);
    sys(nr::nanosleep, (long)ts, 0);
    CHECK(slurp(path, text, sizeof(text)) > 0);
    CHECK(has_line(text, "State:\tT (stopped)"));
    CHECK(kill(child, SIGKILL) == 0);
    sys(nr::nanosleep, (long)ts, 0);
    CHECK(slurp(path, text, sizeof(text)) > 0);
    CHECK(has_line(text, "State:\tZ (zombie)"));
    int status;
    CHECK(waitpid(child, &status, 0) == child && wifsignaled(status) && wtermsig(status) == SIGKILL);
    CHECK(slurp(path, text, sizeof(text)) == -2);
    return 0;
}

struct test_case {
    const char* name;
    int (*fn)();
};

const test_case cases[] = {
    {"exit codes", test_exit_codes},
    {"signal statuses", test_signal_statuses},
    {"bad address", test_bad_address},
    {"parent links", test_parent_links},
    {"copy on write", test_copy_on_write},
    {"brk", test_brk},
    {"anonymous mappings", test_mmap_anonymous},
    {"mapping growth", test_mmap_growth},
    {"shared anonymous mappings", test_shared_anonymous},
    {"signal handlers", test_signal_handler},
    {"signal mask", test_signal_mask},
    {"signal calls", test_signal_calls},
    {"wait without hanging", test_wait_nohang},
    {"many children", test_many_children},
    {"ignored SIGCHLD", test_ignored_sigchld_reaps},
    {"/proc status values", test_proc_status_values},
};

}  // namespace

int main(int, char**, char**)
{
    int passed = 0, failed = 0;

    printf("user tests: start\n");
    for (const test_case& c : cases) {
        int status = in_child(c.fn);
        if (status == 0) {
            passed++;
            printf("user: %s ok\n", c.name);
        } else {
            failed++;
            printf("user: %s FAILED (status 0x%x)\n", c.name, status);
        }
    }
    printf("user tests: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
