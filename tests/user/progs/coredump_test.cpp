// Core dumps from user space: a child crashes with known values in its
// registers and a known pattern in its memory; the cases check where the
// dump goes (file name pattern, pipe to a helper), what limits and
// identity changes stop it, and send the core files to the host over the
// second serial port for a byte-level check there.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/uthread.h"
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_IOCTL = 4054, NR_UNLINK = 4010, NR_SETUID = 4023, NR_SETRLIMIT = 4075, NR_PRCTL = 4192;
constexpr int RLIMIT_CORE = 4, PR_SET_NAME = 15;
constexpr int WCOREFLAG = 0x80;
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e;

struct rlimit {
    unsigned long cur, max;
};

int mount(const char* src, const char* dir, const char* type, unsigned long flags, const char* data)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}

int put(const char* name, const char* text)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/%s", name);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

void set_core_limit(unsigned long n)
{
    rlimit r = {n, ~0ul};
    sys(NR_SETRLIMIT, RLIMIT_CORE, (long)&r);
}

// The host finds this page in the core through $s0.
char marker[8192] __attribute__((aligned(4096)));

[[noreturn]] void crash()
{
    for (int i = 0; i < (int)sizeof marker; i++)
        marker[i] = (char)(i * 13 + 7);
    memcpy(marker, "core marker", 12);
    asm volatile(
        "move $16, %0\n"
        "li $17, 0x11223344\n"
        "li $18, 0x55667788\n"
        "li $19, 0x0badc0de\n"
        "li $20, 0x00000ac8\n"
        "la $22, 1f\n"
        "1: lw $21, 0($20)\n"
        :
        : "r"(marker)
        : "$16", "$17", "$18", "$19", "$20", "$21", "$22", "memory");
    for (;;) {
    }
}

// Forks a child that runs prep and crashes; its wait status.
int crash_child(void (*prep)() = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (prep)
            prep();
        crash();
    }
    int status = -1;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

long file_size(const char* path)
{
    stat64 st;
    if (stat(path, &st))
        return -1;
    return (long)st.st_size;
}

// "IMG" name NUL size(4) then the bytes, for the host's check.
int send_file(const char* path, const char* tag)
{
    long size = file_size(path);
    int in = open(path, O_RDONLY);
    int tty = open("/dev/ttyS1", O_WRONLY);
    if (size < 0 || in < 0 || tty < 0)
        return 1;
    unsigned t[16];
    if (sys(NR_IOCTL, tty, TCGETS, (long)t))
        return 1;
    t[1] &= ~1u;  // the bytes as they are, no output processing
    t[2] = (t[2] & ~0010017u) | 0010017u | 04000u;  // 4 Mbaud, no modem lines
    if (sys(NR_IOCTL, tty, TCSETS, (long)t))
        return 1;
    u32 sz = (u32)size;
    write(tty, "IMG", 3);
    write(tty, tag, strlen(tag) + 1);
    write(tty, &sz, 4);
    static char buf[4096];
    for (;;) {
        int n = read(in, buf, sizeof buf);
        if (n <= 0)
            break;
        write(tty, buf, n);
    }
    close(in);
    close(tty);
    return 0;
}

int case_file()
{
    CHECK(put("kernel/core_pattern", "core") > 0);
    sys(NR_UNLINK, (long)"/core");
    // An existing file of the same owner is replaced, not appended to.
    int fd = open("/core", O_WRONLY | O_CREAT, 0600);
    CHECK(fd >= 0);
    static char junk[20000];
    CHECK(write(fd, junk, sizeof junk) == (int)sizeof junk);
    close(fd);

    set_core_limit(~0ul);
    int st = crash_child();
    CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV && (st & WCOREFLAG));
    CHECK(send_file("/core", "file") == 0);
    return 0;
}

int case_limits()
{
    CHECK(put("kernel/core_pattern", "core") > 0);
    sys(NR_UNLINK, (long)"/core");
    set_core_limit(0);
    int st = crash_child();
    CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV && !(st & WCOREFLAG));
    CHECK(file_size("/core") == -1);

    set_core_limit(4095);
    st = crash_child();
    CHECK(!(st & WCOREFLAG) && file_size("/core") == -1);

    // Cut short by the limit, and still a dump.
    set_core_limit(8192);
    st = crash_child();
    CHECK(wtermsig(st) == SIGSEGV && (st & WCOREFLAG));
    long size = file_size("/core");
    CHECK(size > 4096 && size <= 8192);
    return 0;
}

void rename_slash()
{
    sys(NR_PRCTL, PR_SET_NAME, (long)"a/b");
}

int case_names()
{
    set_core_limit(~0ul);
    CHECK(put("kernel/core_uses_pid", "1") > 0);
    CHECK(put("kernel/core_pattern", "core") > 0);
    pid_t pid = fork();
    if (pid == 0)
        crash();
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && (st & WCOREFLAG));
    char name[32];
    snprintf(name, sizeof name, "/core.%d", pid);
    CHECK(file_size(name) > 4096);

    // %p in the pattern: no second pid; %e escapes the slash; %s, %%.
    CHECK(put("kernel/core_pattern", "/c-%p-%e-%s-%%-%q%") > 0);
    pid = fork();
    if (pid == 0) {
        rename_slash();
        crash();
    }
    CHECK(waitpid(pid, &st, 0) == pid && (st & WCOREFLAG));
    snprintf(name, sizeof name, "/c-%d-a!b-11-%%-", pid);
    CHECK(file_size(name) > 4096);
    CHECK(put("kernel/core_uses_pid", "0") > 0);
    return 0;
}

void become_user() { sys(NR_SETUID, 1000); }

int case_identity()
{
    set_core_limit(~0ul);
    CHECK(put("kernel/core_pattern", "/suidcore") > 0);
    sys(NR_UNLINK, (long)"/suidcore");
    CHECK(put("fs/suid_dumpable", "0") > 0);
    int st = crash_child(become_user);
    CHECK(wtermsig(st) == SIGSEGV && !(st & WCOREFLAG) && file_size("/suidcore") == -1);

    // Dumped as root, but only to an absolute name.
    CHECK(put("fs/suid_dumpable", "2") > 0);
    st = crash_child(become_user);
    CHECK((st & WCOREFLAG) && file_size("/suidcore") > 4096);
    stat64 s;
    CHECK(stat("/suidcore", &s) == 0 && s.st_uid == 0 && (s.st_mode & 0777) == 0600);
    // The file exists now, and the exclusive open refuses it.
    st = crash_child(become_user);
    CHECK(!(st & WCOREFLAG));

    CHECK(put("kernel/core_pattern", "core") > 0);
    sys(NR_UNLINK, (long)"/core");
    st = crash_child(become_user);
    CHECK(!(st & WCOREFLAG) && file_size("/core") == -1);
    CHECK(put("fs/suid_dumpable", "0") > 0);
    return 0;
}

int case_pipe()
{
    set_core_limit(~0ul);
    // Waiting for the helper makes its files complete once the child is
    // reaped.
    CHECK(put("kernel/core_pipe_limit", "1") > 0);
    CHECK(put("kernel/core_pattern", "|/bin/corehelper %p %e") > 0);
    pid_t pid = fork();
    if (pid == 0)
        crash();
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && wtermsig(st) == SIGSEGV && (st & WCOREFLAG));
    char args[96], want[96];
    CHECK(slurp("/pipeargs", args, sizeof args) > 0);
    snprintf(want, sizeof want, "/bin/corehelper %d init", pid);
    if (strcmp(args, want))
        printf("    helper args '%s', want '%s'\n", args, want);
    CHECK(!strcmp(args, want));
    CHECK(send_file("/pipecore", "pipe") == 0);

    // A helper that is missing: the dump is reported failed, the child
    // still dies of its signal.
    CHECK(put("kernel/core_pattern", "|/bin/nohelper") > 0);
    st = crash_child();
    CHECK(wtermsig(st) == SIGSEGV && !(st & WCOREFLAG));
    CHECK(put("kernel/core_pattern", "core") > 0);
    CHECK(put("kernel/core_pipe_limit", "0") > 0);
    return 0;
}

int spinner(void*)
{
    for (;;)
        sched_yield();
}

int sleeper(void*)
{
    static volatile int never;
    for (;;)
        uthread::futex(&never, uthread::FUTEX_WAIT, 0);
}

void start_threads()
{
    static uthread::thread a, b;
    if (uthread::spawn(&a, spinner, nullptr) <= 0 || uthread::spawn(&b, sleeper, nullptr) <= 0)
        exit_(99);
}

// The other threads stop in their exit paths for the dump, show up in it
// with their own notes, and then end.
int case_threads()
{
    set_core_limit(~0ul);
    CHECK(put("kernel/core_pattern", "/tcore") > 0);
    int st = crash_child(start_threads);
    CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV && (st & WCOREFLAG));
    CHECK(send_file("/tcore", "threads") == 0);
    CHECK(put("kernel/core_pattern", "core") > 0);
    return 0;
}

const test_case cases[] = {
    {"file", case_file},
    {"limits", case_limits},
    {"names", case_names},
    {"identity", case_identity},
    {"pipe", case_pipe},
    {"threads", case_threads},
};

}  // namespace

int main(int, char**, char**)
{
    mount("proc", "/proc", "proc", 0, nullptr);
    return run_cases("coredump", cases);
}
