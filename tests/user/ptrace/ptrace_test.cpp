// A tracer of our own: attaching and its refusals, reading and writing a
// tracee's memory and registers, system-call stops, event stops on fork
// and exec, seizing and interrupting, detaching, and (on a board with a
// watch pair, argument "watch") a data watchpoint.
#include "../rt/utest.h"

namespace {

constexpr int EPERM = 1, ESRCH = 3, EIO = 5, EINVAL = 22;
constexpr long NR_PTRACE = 4026, NR_SETUID = 4023, NR_PRCTL = 4192, NR_GET_ROBUST_LIST = 4310;
constexpr long TRACE_ME = 0, PEEKDATA = 2, PEEKUSR = 3, POKEDATA = 5, POKEUSR = 6, CONT = 7, KILL = 8,
               SINGLESTEP = 9, ATTACH = 16, DETACH = 17, SYSCALL = 24, GETREGS = 12, SETREGS = 13,
               GETFPREGS = 14, GET_THREAD_AREA = 25, SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201,
               GETSIGINFO = 0x4202, SEIZE = 0x4206, INTERRUPT = 0x4207, GET_WATCH = 0xd0, SET_WATCH = 0xd1;
constexpr long O_TRACESYSGOOD = 1, O_TRACEFORK = 2, O_TRACEEXIT = 0x40;
constexpr int EVENT_FORK = 1, EVENT_EXIT = 6, EVENT_STOP = 0x80;
constexpr int REG_V0 = 2, REG_A0 = 4, REG_PC = 64, REG_CAUSE = 65, REG_FPR = 32;

bool with_watch;

long ptrace(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
    return sys(NR_PTRACE, req, pid, addr, data);
}

bool stopped_by(int status, int sig) { return (status & 0xff) == 0x7f && ((status >> 8) & 0xffff) == sig; }

int wait_stop(pid_t pid)
{
    int status = -1;
    if (waitpid(pid, &status, 0x40000000 /* __WALL */) != pid)
        return -1;
    return status;
}

volatile int shared_value = 1234;

struct regs_set {
    unsigned long long slot[38];
};
struct watch_set {
    u32 style, pad, lo[8];
    unsigned short hi[8], masks[8];
    u32 num_valid, pad2[9];
};
static_assert(sizeof(watch_set) == 112);

// A child that asks to be traced and stops itself; it exits with the
// value the tracer leaves in shared_value.
pid_t traced_child()
{
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(TRACE_ME, 0);
        kill(getpid(), SIGSTOP);
        exit_(shared_value & 0xff);
    }
    return pid;
}

int attach_refusals()
{
    CHECK(ptrace(ATTACH, getpid()) == -EPERM);
    CHECK(ptrace(ATTACH, 2) == -EPERM);
    CHECK(ptrace(ATTACH, 30000) == -ESRCH);
    CHECK(ptrace(CONT, 30000) == -ESRCH);

    pid_t runner = fork();
    if (runner == 0) {
        for (;;)
            sched_yield();
    }
    // Not ours yet, then ours but running.
    CHECK(ptrace(PEEKDATA, runner, 0x400000, 0) == -ESRCH);
    CHECK(ptrace(SEIZE, runner, 4, 0) == -EIO);
    CHECK(ptrace(SEIZE, runner, 0, 0x100) == -EIO);
    CHECK(ptrace(SEIZE, runner, 0, 0) == 0);
    CHECK(ptrace(ATTACH, runner) == -EPERM);
    CHECK(ptrace(PEEKDATA, runner, (unsigned long)&shared_value, 0) == -ESRCH);
    // A seized tracee traps on request and is then frozen for requests.
    CHECK(ptrace(INTERRUPT, runner) == 0);
    int st = wait_stop(runner);
    CHECK((st & 0xff) == 0x7f && ((st >> 8) & 0xff) == SIGTRAP && (st >> 16) == EVENT_STOP);
    CHECK(ptrace(SETOPTIONS, runner, 0, 0x100) == -EINVAL);
    CHECK(ptrace(CONT, runner, 0, 129) == -EIO);
    CHECK(ptrace(SINGLESTEP, runner, 0, 0) == -EIO);
    // The kill request only replaces a signal being delivered; this trap
    // delivers none, so a real SIGKILL ends the runner.
    CHECK(kill(runner, SIGKILL) == 0);
    CHECK(wait_stop(runner) == SIGKILL);

    // Interrupt belongs to seized tracees only.
    pid_t child = traced_child();
    CHECK(stopped_by(wait_stop(child), SIGSTOP));
    CHECK(ptrace(INTERRUPT, child) == -EIO);
    CHECK(ptrace(KILL, child) == 0);
    CHECK(wait_stop(child) == SIGKILL);

    // The access check as another caller sees it, through the robust-list
    // query: a task of the same user is open to it, one of another user is
    // not, and neither is one without an address space (a zombie).
    pid_t user = fork();
    if (user == 0) {
        // Changing the uid made the process undumpable; make it dumpable
        // again so that only the missing address space tells the cases apart.
        if (sys(NR_SETUID, 1000) != 0 || sys(NR_PRCTL, 4 /* PR_SET_DUMPABLE */, 1) != 0)
            exit_(1);
        pid_t live = fork();
        if (live == 0) {
            for (;;)
                sched_yield();
        }
        pid_t dead = fork();
        if (dead == 0)
            exit_(0);
        struct timespec32 {
            long sec, nsec;
        } pause_ts = {0, 50000000};
        sys(nr::nanosleep, (long)&pause_ts, 0);
        const struct {
            pid_t pid;
            long want;
        } cases[] = {{live, 0}, {1, -EPERM}, {dead, -EPERM}};
        int bad = 0;
        for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            unsigned long head = 0, len = 0;
            if (sys(NR_GET_ROBUST_LIST, cases[i].pid, (long)&head, (long)&len) != cases[i].want)
                bad |= 2 << i;
        }
        kill(live, SIGKILL);
        exit_(bad);
    }
    int ust = -1;
    CHECK(waitpid(user, &ust, 0) == user && ust == 0);
    return 0;
}

int memory_and_registers()
{
    pid_t child = traced_child();
    CHECK(stopped_by(wait_stop(child), SIGSTOP));

    unsigned long word = 0;
    CHECK(ptrace(PEEKDATA, child, (unsigned long)&shared_value, (unsigned long)&word) == 0 && word == 1234);
    CHECK(ptrace(POKEDATA, child, (unsigned long)&shared_value, 42) == 0);
    CHECK(ptrace(PEEKDATA, child, 0, (unsigned long)&word) == -EIO);
    CHECK(ptrace(POKEDATA, child, 0, 1) == -EIO);

    // The register set and the single registers agree.
    regs_set regs;
    CHECK(ptrace(GETREGS, child, 0, (unsigned long)&regs) == 0);
    unsigned long pc = 0, a0 = 0, cause = 0;
    CHECK(ptrace(PEEKUSR, child, REG_PC, (unsigned long)&pc) == 0 && pc == (unsigned long)regs.slot[34]);
    CHECK(ptrace(PEEKUSR, child, REG_A0, (unsigned long)&a0) == 0 && a0 == (unsigned long)regs.slot[4]);
    CHECK(ptrace(PEEKUSR, child, REG_CAUSE, (unsigned long)&cause) == 0);
    CHECK(ptrace(POKEUSR, child, REG_CAUSE, 0) == -EIO);
    CHECK(ptrace(PEEKUSR, child, 78, (unsigned long)&word) == -EIO);
    CHECK(ptrace(PEEKUSR, child, 71, (unsigned long)&word) == -EIO);
    CHECK(ptrace(PEEKUSR, child, REG_PC, 0xfffff000) == -14);
    CHECK(ptrace(GETREGS, child, 0, 0xfffff000) == -EIO);
    CHECK(ptrace(SETREGS, child, 0, (unsigned long)&regs) == 0);

    // An FP context never used reads as all ones; writing one register
    // sets the rest to all ones as well.
    CHECK(ptrace(PEEKUSR, child, REG_FPR + 1, (unsigned long)&word) == 0 && word == 0xffffffff);
    CHECK(ptrace(POKEUSR, child, REG_FPR + 1, 0x12345678) == 0);
    unsigned long long fp[33];
    CHECK(ptrace(GETFPREGS, child, 0, (unsigned long)fp) == 0);
    CHECK(fp[1] == 0xffffffffffffffffull && (unsigned)(fp[32] >> 32) == 0);
    unsigned long tp = 1;
    CHECK(ptrace(GET_THREAD_AREA, child, 0, (unsigned long)&tp) == 0);

    // The tracee resumes with the poked value.
    CHECK(ptrace(CONT, child, 0, 0) == 0);
    int st = wait_stop(child);
    CHECK(wifexited(st) && wexitstatus(st) == 42);
    return 0;
}

int syscall_stops()
{
    pid_t child = fork();
    if (child == 0) {
        ptrace(TRACE_ME, 0);
        kill(getpid(), SIGSTOP);
        int me = getpid();
        exit_(me == getpid() ? 7 : 8);
    }
    CHECK(stopped_by(wait_stop(child), SIGSTOP));
    CHECK(ptrace(SETOPTIONS, child, 0, O_TRACESYSGOOD) == 0);

    // Entry and exit stops of getpid: the number in v0 on entry, the
    // result on exit.
    bool saw_getpid = false;
    for (int n = 0; n < 8 && !saw_getpid; n++) {
        CHECK(ptrace(SYSCALL, child, 0, 0) == 0);
        CHECK(stopped_by(wait_stop(child), SIGTRAP | 0x80));
        unsigned long v0 = 0;
        CHECK(ptrace(PEEKUSR, child, REG_V0, (unsigned long)&v0) == 0);
        if (v0 == 4020) {
            CHECK(ptrace(SYSCALL, child, 0, 0) == 0);
            CHECK(stopped_by(wait_stop(child), SIGTRAP | 0x80));
            CHECK(ptrace(PEEKUSR, child, REG_V0, (unsigned long)&v0) == 0 && v0 == (unsigned long)child);
            // The second call's result is changed at its exit stop.
            CHECK(ptrace(SYSCALL, child, 0, 0) == 0);
            CHECK(stopped_by(wait_stop(child), SIGTRAP | 0x80));
            CHECK(ptrace(SYSCALL, child, 0, 0) == 0);
            CHECK(stopped_by(wait_stop(child), SIGTRAP | 0x80));
            CHECK(ptrace(POKEUSR, child, REG_V0, 1) == 0);
            saw_getpid = true;
        }
    }
    CHECK(saw_getpid);
    CHECK(ptrace(CONT, child, 0, 0) == 0);
    int st = wait_stop(child);
    CHECK(wifexited(st) && wexitstatus(st) == 8);
    return 0;
}

int events_and_detach()
{
    pid_t child = fork();
    if (child == 0) {
        ptrace(TRACE_ME, 0);
        kill(getpid(), SIGSTOP);
        pid_t g = fork();
        if (g == 0)
            exit_(3);
        int st;
        waitpid(g, &st, 0);
        exit_(wexitstatus(st) + 10);
    }
    CHECK(stopped_by(wait_stop(child), SIGSTOP));
    CHECK(ptrace(SETOPTIONS, child, 0, O_TRACEFORK | O_TRACEEXIT) == 0);
    CHECK(ptrace(CONT, child, 0, 0) == 0);

    int st = wait_stop(child);
    CHECK((st & 0xff) == 0x7f && (st >> 16) == EVENT_FORK);
    unsigned long grandchild = 0;
    CHECK(ptrace(GETEVENTMSG, child, 0, (unsigned long)&grandchild) == 0 && grandchild > 0);
    // The new child is traced too and starts stopped.
    CHECK(stopped_by(wait_stop(grandchild), SIGSTOP));
    CHECK(ptrace(DETACH, grandchild, 0, 0) == 0);
    CHECK(ptrace(CONT, child, 0, 0) == 0);

    // The grandchild's SIGCHLD stops the child on its way; it is passed on.
    for (;;) {
        st = wait_stop(child);
        CHECK((st & 0xff) == 0x7f);
        if (st >> 16)
            break;
        CHECK(((st >> 8) & 0xff) == SIGCHLD);
        CHECK(ptrace(CONT, child, 0, SIGCHLD) == 0);
    }
    CHECK((st >> 16) == EVENT_EXIT);
    unsigned long code = 0;
    CHECK(ptrace(GETEVENTMSG, child, 0, (unsigned long)&code) == 0 && (code >> 8) == 13);
    struct {
        int signo, errno_, code, pad[29];
    } info;
    CHECK(ptrace(GETSIGINFO, child, 0, (unsigned long)&info) == 0 && info.signo == SIGTRAP);
    CHECK(ptrace(DETACH, child, 0, 0) == 0);
    st = wait_stop(child);
    CHECK(wifexited(st) && wexitstatus(st) == 13);

    // Attaching to a stopped process: the tracer sees it traced at once.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        kill(getpid(), SIGSTOP);
        exit_(5);
    }
    CHECK(stopped_by(waitpid(sleeper, &st, 2 /* WUNTRACED */) == sleeper ? st : -1, SIGSTOP));
    CHECK(ptrace(ATTACH, sleeper) == 0);
    unsigned long word;
    CHECK(ptrace(PEEKDATA, sleeper, (unsigned long)&shared_value, (unsigned long)&word) == 0);
    CHECK(stopped_by(wait_stop(sleeper), SIGSTOP));
    // Detached, it stays in its group stop until continued.
    CHECK(ptrace(DETACH, sleeper, 0, 0) == 0);
    CHECK(waitpid(sleeper, &st, WNOHANG) == 0);
    CHECK(kill(sleeper, SIGCONT) == 0);
    CHECK(waitpid(sleeper, &st, 0) == sleeper && wifexited(st) && wexitstatus(st) == 5);
    return 0;
}

volatile int watched[4];

int watch_registers()
{
    pid_t child = fork();
    if (child == 0) {
        ptrace(TRACE_ME, 0);
        kill(getpid(), SIGSTOP);
        watched[1] = 99;
        exit_(watched[1] == 99 ? 0 : 1);
    }
    CHECK(stopped_by(wait_stop(child), SIGSTOP));
    watch_set w = {};
    long r = ptrace(GET_WATCH, child, (unsigned long)&w);
    if (!with_watch) {
        CHECK(r == -EIO);
        CHECK(ptrace(SET_WATCH, child, (unsigned long)&w) == -EIO);
        CHECK(ptrace(KILL, child) == 0);
        wait_stop(child);
        return 0;
    }
    CHECK(r == 0 && w.num_valid == 1 && w.style == 0 && (w.masks[0] & 7) == 7);

    // Kernel addresses and reserved mask bits are refused, nothing stored.
    w.lo[0] = 0x80001000 | 1;
    CHECK(ptrace(SET_WATCH, child, (unsigned long)&w) == -EINVAL);
    w.lo[0] = ((unsigned long)&watched[1] & ~7ul) | 1;
    w.hi[0] = 0x0001;
    CHECK(ptrace(SET_WATCH, child, (unsigned long)&w) == -EINVAL);
    w.hi[0] = 0x0008;
    CHECK(ptrace(SET_WATCH, child, (unsigned long)&w) == 0);
    w.hi[0] = 0;
    CHECK(ptrace(SET_WATCH, child, (unsigned long)&w) == 0);

    // The store traps before it happens; the hit bits say it was a write.
    CHECK(ptrace(CONT, child, 0, 0) == 0);
    CHECK(stopped_by(wait_stop(child), SIGTRAP));
    unsigned long word = 0;
    CHECK(ptrace(PEEKDATA, child, (unsigned long)&watched[1], (unsigned long)&word) == 0 && word == 0);
    CHECK(ptrace(GET_WATCH, child, (unsigned long)&w) == 0 && (w.hi[0] & 7) == 1);
    w.lo[0] = 0;
    w.hi[0] = 0;
    CHECK(ptrace(SET_WATCH, child, (unsigned long)&w) == 0);
    CHECK(ptrace(CONT, child, 0, 0) == 0);
    int st = wait_stop(child);
    CHECK(wifexited(st) && wexitstatus(st) == 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    for (int k = 1; k < argc; k++)
        if (!strcmp(argv[k], "watch"))
            with_watch = true;
    static const utest::test_case cases[] = {
        {"attach_refusals", attach_refusals},
        {"memory_and_registers", memory_and_registers},
        {"syscall_stops", syscall_stops},
        {"events_and_detach", events_and_detach},
        {"watch_registers", watch_registers},
    };
    return utest::run_cases("ptrace", cases);
}
