// The clock calls and POSIX timers from user space: every registered clock
// read, its resolution, refusals of calls a clock does not support, setting
// the realtime clock, relative and absolute sleeps, and timers that signal
// with their id, count overruns while their signal is blocked, disarm, and
// run without a signal.
#include "../rt/utest.h"

namespace {

// Errors are compared as the kernel returns them, negated. The values here and the signal numbers
// below follow the MIPS Linux numbering, where for example EOPNOTSUPP is 122, so they can't be
// swapped for those of another architecture.
constexpr int EINVAL = 22, EFAULT = 14, EOPNOTSUPP = 122, EPERM = 1, ENOTSUPP = 524;
constexpr int SIGVTALRM = 28, SIGPROF = 29, SIGXCPU = 30;
constexpr long NR_SETITIMER = 4104, NR_GETITIMER = 4105, NR_ALARM = 4027, NR_SETRLIMIT = 4075;
constexpr int ITIMER_REAL = 0, ITIMER_VIRTUAL = 1, ITIMER_PROF = 2, RLIMIT_CPU = 0;
constexpr int CPU_PROF = 0, CPU_VIRT = 1, CPU_SCHED = 2;
// The complement of the pid sits above three low bits, the lowest two of which pick the kind. Pid
// 0 means the caller: process_clock(0, CPU_SCHED) is (-1 << 3) | 2 = -6. The id is negative for
// every non-negative pid, so it can't collide with the fixed clocks.
constexpr int process_clock(int pid, int kind) { return (~pid << 3) | kind; }
// Bit value 4 turns the process form into a thread form: thread_clock(0, CPU_SCHED) is -8 | 4 | 2
// = -2.
constexpr int thread_clock(int tid, int kind) { return (~tid << 3) | 4 | kind; }
constexpr long NR_TIMER_CREATE = 4257, NR_TIMER_SETTIME = 4258, NR_TIMER_GETTIME = 4259,
               NR_TIMER_GETOVERRUN = 4260, NR_TIMER_DELETE = 4261, NR_CLOCK_SETTIME = 4262,
               NR_CLOCK_GETTIME = 4263, NR_CLOCK_GETRES = 4264, NR_CLOCK_NANOSLEEP = 4265,
               NR_CLOCK_ADJTIME = 4341, NR_RT_SIGTIMEDWAIT = 4197;
constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_MONOTONIC_RAW = 4, CLOCK_REALTIME_COARSE = 5,
              CLOCK_MONOTONIC_COARSE = 6, CLOCK_BOOTTIME = 7;
constexpr int TIMER_ABSTIME = 1, SIGEV_SIGNAL = 0, SIGEV_NONE = 1, SIGEV_THREAD_ID = 4, SI_TIMER = -3;

struct timespec32 {
    long sec, nsec;
};
struct itimerspec32 {
    timespec32 interval, value;
};
// The padding brings the record to 64 bytes, the size the kernel copies in, whichever fields a
// notify mode uses.
struct sigevent32 {
    int value;
    int signo;
    int notify;
    int tid;
    int pad[12];
};
// MIPS puts the code before the error number, unlike most architectures. The padding completes the
// 128 bytes asserted below.
struct siginfo32 {
    int signo, code, err;
    int tid, overrun, value, sys_private;
    int pad[25];
};
static_assert(sizeof(siginfo32) == 128);

// The LL factor forces 64-bit arithmetic; in a 32-bit long, anything past about 2.1 s of
// nanoseconds would overflow.
long long ns(const timespec32& t) { return t.sec * 1000000000LL + t.nsec; }

// The result of the call is dropped, so the clock must be one that can be read; otherwise t is
// returned unset.
timespec32 now_ts(int clock)
{
    timespec32 t;
    sys(NR_CLOCK_GETTIME, clock, (long)&t);
    return t;
}

// Carries whole seconds out of nsec, since the kernel refuses nsec of 1000000000 or more: {5,
// 950000000} plus 100000000 becomes {6, 50000000}. The delta must not be negative, and its sum
// with nsec must fit a 32-bit long.
timespec32 add_ns(timespec32 t, long delta)
{
    t.nsec += delta;
    while (t.nsec >= 1000000000) {
        t.nsec -= 1000000000;
        t.sec++;
    }
    return t;
}

long long now(int clock)
{
    timespec32 t;
    sys(NR_CLOCK_GETTIME, clock, (long)&t);
    return ns(t);
}

int clocks()
{
    const int ids[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_REALTIME_COARSE,
                       CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME};
    for (int id : ids) {
        // The -1 values make a GETRES that reports success without writing its result fail the
        // check below.
        timespec32 a, b, res = {-1, -1};
        CHECK(sys(NR_CLOCK_GETTIME, id, (long)&a) == 0);
        CHECK(sys(NR_CLOCK_GETTIME, id, (long)&b) == 0);
        // Equality is allowed between the two reads, because a coarse clock moves only at ticks
        // and often gives the same value twice.
        CHECK(a.nsec >= 0 && a.nsec < 1000000000 && ns(b) >= ns(a));
        CHECK(sys(NR_CLOCK_GETRES, id, (long)&res) == 0);
        CHECK(res.sec == 0 && res.nsec > 0);
        if (id == CLOCK_REALTIME_COARSE || id == CLOCK_MONOTONIC_COARSE)
            CHECK(res.nsec == 1000000);
        // A null result pointer is legal for GETRES, which then only validates the id. The bad
        // address used for GETTIME is 0x10, in the unmapped first page.
        CHECK(sys(NR_CLOCK_GETRES, id, 0) == 0);
        CHECK(sys(NR_CLOCK_GETTIME, id, 0x10) == -EFAULT);
    }
    const int bad[] = {10, 15, 16, 1000};
    for (int id : bad) {
        // Zero is a valid time and a valid sleep, so the id is the only thing left for these calls
        // to refuse.
        timespec32 t = {0, 0};
        CHECK(sys(NR_CLOCK_GETTIME, id, (long)&t) == -EINVAL);
        CHECK(sys(NR_CLOCK_GETRES, id, (long)&t) == -EINVAL);
        CHECK(sys(NR_CLOCK_SETTIME, id, (long)&t) == -EINVAL);
        CHECK(sys(NR_CLOCK_NANOSLEEP, id, 0, (long)&t, 0) == -EINVAL);
        CHECK(sys(NR_TIMER_CREATE, id, 0, (long)&t) == -EINVAL);
    }
    // Zeroed modes make adjtime a plain query. On the realtime clock it returns the clock state,
    // which may be above 0, hence the >= 0 check further down.
    char tx[128] = {};
    timespec32 t = {1, 0};
    CHECK(sys(NR_CLOCK_ADJTIME, CLOCK_MONOTONIC, (long)tx) == -EOPNOTSUPP);
    // The error depends on the call as well as the clock: setting the monotonic clock gives
    // EINVAL, while adjusting it gives EOPNOTSUPP.
    CHECK(sys(NR_CLOCK_SETTIME, CLOCK_MONOTONIC, (long)&t) == -EINVAL);
    CHECK(sys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC_RAW, 0, (long)&t, 0) == -EOPNOTSUPP);
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC_RAW, 0, (long)&t) == -EOPNOTSUPP);
    CHECK(sys(NR_CLOCK_ADJTIME, CLOCK_REALTIME, (long)tx) >= 0);
    return 0;
}

// Steps the realtime clock and shows that the monotonic clock did not follow: both must stay
// within a second of where they should be. The old time is not restored, so later cases must read
// the realtime clock afresh.
int set_realtime()
{
    long long mono = now(CLOCK_MONOTONIC);
    timespec32 t = {1700000000, 500};
    CHECK(sys(NR_CLOCK_SETTIME, CLOCK_REALTIME, (long)&t) == 0);
    long long real = now(CLOCK_REALTIME);
    CHECK(real >= ns(t) && real - ns(t) < 1000000000LL);
    CHECK(now(CLOCK_MONOTONIC) - mono < 1000000000LL);
    // One past the largest valid nsec, 999999999.
    timespec32 bad = {1, 1000000000};
    CHECK(sys(NR_CLOCK_SETTIME, CLOCK_REALTIME, (long)&bad) == -EINVAL);
    return 0;
}

// Sleeps are checked only against a lower bound, since scheduling may lengthen them by any amount
// but must never shorten them.
int sleeps()
{
    timespec32 t = {0, 30000000};
    long long t0 = now(CLOCK_MONOTONIC);
    CHECK(sys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, (long)&t, 0) == 0);
    timespec32 t1 = now_ts(CLOCK_MONOTONIC);
    CHECK(ns(t1) - t0 >= 30000000);
    // Built from a reading taken after the first sleep, so the deadline still lies ahead when the
    // absolute sleep starts.
    timespec32 abs = add_ns(t1, 20000000);
    CHECK(sys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, TIMER_ABSTIME, (long)&abs, 0) == 0);
    CHECK(now(CLOCK_MONOTONIC) >= ns(abs));
    // A deadline in the past returns at once; so does one on boottime.
    CHECK(sys(NR_CLOCK_NANOSLEEP, CLOCK_BOOTTIME, TIMER_ABSTIME, (long)&abs, 0) == 0);
    timespec32 bad = {0, 1000000000};
    CHECK(sys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, (long)&bad, 0) == -EINVAL);
    CHECK(sys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, 0x10, 0) == -EFAULT);
    return 0;
}

// Takes a pending signal without a handler, returning its number or a negative error on timeout.
// The signal must already be blocked, or it would be delivered in the usual way. An ms of 0 only
// polls; 1500 becomes {1, 500000000}.
int wait_signal(int sig, siginfo32* info, long ms)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
    return sys(NR_RT_SIGTIMEDWAIT, (long)&set, (long)info, (long)&t, sizeof(sigset_t));
}

// Adds to the current mask. Nothing in these cases unblocks the signal again, and forked children
// inherit the mask.
void block(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// With no sigevent the kernel falls back to SIGALRM and uses the timer id as the value, which is
// why info.value is compared with id.
int default_event()
{
    block(SIGALRM);
    int id = -1;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0, (long)&id) == 0 && id >= 0);
    itimerspec32 its = {{0, 0}, {0, 10000000}};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    siginfo32 info = {};
    CHECK(wait_signal(SIGALRM, &info, 1000) == SIGALRM);
    CHECK(info.code == SI_TIMER && info.tid == id && info.value == id && info.overrun == 0);
    CHECK(sys(NR_TIMER_DELETE, id) == 0);
    // The first delete released the id, so the second must find no timer.
    CHECK(sys(NR_TIMER_DELETE, id) == -EINVAL);
    return 0;
}

int refusals()
{
    int id;
    sigevent32 ev = {};
    // 5 is SIGEV_NONE and SIGEV_THREAD_ID together, a combination that is not a valid mode.
    ev.notify = 5;
    ev.signo = SIGUSR1;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == -EINVAL);
    ev.notify = SIGEV_THREAD_ID;
    ev.tid = getppid();  // a thread of another process
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == -EINVAL);
    ev.notify = SIGEV_SIGNAL;
    ev.signo = 0;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == -EINVAL);
    // MIPS has 128 signals, so 129 is the first number out of range; 0 was tried just before as
    // the other end.
    ev.signo = 129;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == -EINVAL);
    // Without a signal to send, signo is not looked at, so the 0 refused above is accepted. The
    // timer made here stays alive as the valid id for the rest of the case.
    ev.notify = SIGEV_NONE;
    ev.signo = 0;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == 0);
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0x10, (long)&id) == -EFAULT);
    itimerspec32 its = {{0, 0}, {0, 1000000000}};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == -EINVAL);
    // A missing new setting counts as a bad argument, EINVAL, not as a bad address.
    CHECK(sys(NR_TIMER_SETTIME, id, 0, 0, 0) == -EINVAL);
    const int bad_ids[] = {-1, id + 1000};
    for (int bad : bad_ids) {
        // A valid setting is put back on each pass, so that only the id can cause the refusal.
        its = {{0, 0}, {1, 0}};
        CHECK(sys(NR_TIMER_SETTIME, bad, 0, (long)&its, 0) == -EINVAL);
        CHECK(sys(NR_TIMER_GETTIME, bad, (long)&its) == -EINVAL);
        CHECK(sys(NR_TIMER_GETOVERRUN, bad) == -EINVAL);
        CHECK(sys(NR_TIMER_DELETE, bad) == -EINVAL);
    }
    // Another process's timer with the same id is not ours.
    pid_t pid = fork();
    // Timers are not inherited over fork, so the child finds nothing under the parent's id. Its
    // exit status carries the verdict back, and status == 0 in the parent also rules out death by
    // a signal.
    if (pid == 0)
        exit_(sys(NR_TIMER_GETOVERRUN, id) == -EINVAL ? 0 : 1);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

// A periodic timer's signal re-arms it when taken: the signals keep coming,
// each with the timer's code and value.
int periodic_rearms()
{
    // Blocking comes before arming; an expiry with SIGUSR2 unblocked would kill the process by
    // default.
    block(SIGUSR2);
    sigevent32 ev = {};
    ev.notify = SIGEV_SIGNAL;
    ev.signo = SIGUSR2;
    ev.value = 77;
    int id;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == 0);
    itimerspec32 its = {{0, 20000000}, {0, 20000000}};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    for (int round = 0; round < 3; round++) {
        siginfo32 info = {};
        CHECK(wait_signal(SIGUSR2, &info, 1000) == SIGUSR2);
        CHECK(info.code == SI_TIMER && info.tid == id && info.value == 77);
    }
    CHECK(sys(NR_TIMER_DELETE, id) == 0);
    return 0;
}

// A blocked signal is queued once per timer, and further expiries only raise its overrun count.
// With a 5 ms period and a 52 ms sleep, expiries fall at 5, 10, ... 50 ms: ten in total, one
// signal and 9 overruns. The accepted range of 8 to 11 leaves room for timing.
int overruns()
{
    block(SIGUSR1);
    sigevent32 ev = {};
    ev.notify = SIGEV_SIGNAL;
    ev.signo = SIGUSR1;
    ev.value = 1234;
    int id;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == 0);
    itimerspec32 its = {{0, 5000000}, {0, 5000000}};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    timespec32 t = {0, 52000000};
    sys(nr::nanosleep, (long)&t, 0);
    siginfo32 info = {};
    // A timeout of 0 suffices, as the signal has been pending since the first expiry. Taking it
    // also re-arms the timer, so the disarm below finds time left.
    CHECK(wait_signal(SIGUSR1, &info, 0) == SIGUSR1);
    CHECK(info.value == 1234 && info.code == SI_TIMER);
    CHECK(info.overrun >= 8 && info.overrun <= 11);
    CHECK(sys(NR_TIMER_GETOVERRUN, id) == info.overrun);

    // Disarming returns the setting that was in force.
    itimerspec32 zero = {}, old = {};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&zero, (long)&old) == 0);
    CHECK(old.interval.sec == 0 && old.interval.nsec == 5000000);
    CHECK(old.value.nsec > 0 && old.value.nsec <= 5000000);
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&old) == 0);
    CHECK(old.value.sec == 0 && old.value.nsec == 0 && old.interval.nsec == 0);
    CHECK(sys(NR_TIMER_GETTIME, id, 0x10) == -EFAULT);

    // A fired one-shot is disarmed, its signal waiting.
    its = {{0, 0}, {0, 1000000}};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    t = {0, 10000000};
    sys(nr::nanosleep, (long)&t, 0);
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&old) == 0);
    CHECK(old.value.sec == 0 && old.value.nsec == 0);
    CHECK(wait_signal(SIGUSR1, &info, 0) == SIGUSR1);
    return 0;
}

// A timer without a signal is only observable through GETTIME, which must work out the time left,
// including periods that passed unannounced.
int notify_none()
{
    sigevent32 ev = {};
    ev.notify = SIGEV_NONE;
    int id;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == 0);
    itimerspec32 its = {{0, 20000000}, {0, 50000000}}, cur;
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&cur) == 0);
    // The lower bound tolerates up to 10 ms between arming and reading.
    CHECK(cur.value.nsec > 40000000 && cur.value.nsec <= 50000000 && cur.interval.nsec == 20000000);
    timespec32 t = {0, 60000000};
    sys(nr::nanosleep, (long)&t, 0);
    // Past the first expiry, it goes on through its periods.
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&cur) == 0);
    // First expiry at 50 ms, then every 20 ms: after a 60 ms sleep the next is at 70 ms, so about
    // 10 ms are left and never more than one period.
    CHECK(cur.value.nsec > 0 && cur.value.nsec <= 20000000);
    sigset_t pending;
    // The first word of the set covers signals 1 to 32, so a signal left pending by earlier code
    // in this process would fail this too.
    CHECK(sigpending(&pending) == 0 && pending.sig[0] == 0);

    // Absolute expiry on the realtime clock.
    CHECK(sys(NR_TIMER_CREATE, CLOCK_REALTIME, (long)&ev, (long)&id) == 0);
    its = {{0, 0}, add_ns(now_ts(CLOCK_REALTIME), 100000000)};
    CHECK(sys(NR_TIMER_SETTIME, id, TIMER_ABSTIME, (long)&its, 0) == 0);
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&cur) == 0);
    // GETTIME reports the time left even for a timer set with an absolute expiry.
    CHECK(cur.value.sec == 0 && cur.value.nsec > 50000000 && cur.value.nsec <= 100000000);
    return 0;
}

struct timeval32 {
    long sec, usec;
};
struct itimerval32 {
    timeval32 interval, value;
};

void spin()
{
    // The empty asm statement keeps the compiler from deleting the loop. Spinning between clock
    // reads makes most of the time used user time rather than system time.
    for (int i = 0; i < 2000; i++)
        asm volatile("");
}

// Spins until the group has used at least ms of the given CPU clock.
void burn(int clock, long ms)
{
    // The clock must be one that the caller's own running advances, or the loop below would not
    // end.
    long long end = now(clock) + ms * 1000000LL;
    while (now(clock) < end) {
        spin();
    }
}

int cpu_clocks()
{
    timespec32 res;
    // Clocks 2 and 3 are the CPU clocks of the calling process and thread. They count in
    // nanoseconds, while the profiling and virtual kinds resolve to a 1 ms tick.
    CHECK(sys(NR_CLOCK_GETRES, 2, (long)&res) == 0 && res.sec == 0 && res.nsec == 1);
    CHECK(sys(NR_CLOCK_GETRES, 3, (long)&res) == 0 && res.nsec == 1);
    CHECK(sys(NR_CLOCK_GETRES, process_clock(0, CPU_PROF), (long)&res) == 0 && res.nsec == 1000000);
    CHECK(sys(NR_CLOCK_GETRES, thread_clock(getpid(), CPU_VIRT), (long)&res) == 0 && res.nsec == 1000000);
    // These name existing tasks, so setting them fails with EPERM; an id whose pid has no task
    // fails with EINVAL instead.
    const int settable[] = {process_clock(0, CPU_SCHED), thread_clock(0, CPU_PROF), process_clock(getpid(), CPU_VIRT)};
    for (int id : settable) {
        timespec32 t = {1, 0};
        CHECK(sys(NR_CLOCK_SETTIME, id, (long)&t) == -EPERM);
    }
    long long p0 = now(2), t0 = now(3);
    burn(3, 20);
    CHECK(now(3) - t0 >= 20000000 && now(2) - p0 >= 20000000);
    CHECK(now(process_clock(getpid(), CPU_SCHED)) >= now(3));
    CHECK(now(process_clock(0, CPU_PROF)) > 0);

    // Another process's thread, or a pid with no task, names no clock.
    timespec32 t;
    CHECK(sys(NR_CLOCK_GETTIME, thread_clock(getppid(), CPU_SCHED), (long)&t) == -EINVAL);
    CHECK(sys(NR_CLOCK_GETRES, process_clock(30000, CPU_SCHED), (long)&t) == -EINVAL);
    CHECK(sys(NR_CLOCK_SETTIME, process_clock(30000, CPU_SCHED), (long)&t) == -EINVAL);
    // Another process's clock may be read as a whole, although a single thread of it, tried above,
    // may not.
    CHECK(sys(NR_CLOCK_GETTIME, process_clock(getppid(), CPU_SCHED), (long)&t) == 0);

    // Sleeping on one's own thread clock would never end.
    t = {0, 1000000};
    // The fixed id 3 and the encoded id -2 both mean the caller's thread, yet they are refused
    // with different errors.
    CHECK(sys(NR_CLOCK_NANOSLEEP, 3, 0, (long)&t, 0) == -EOPNOTSUPP);
    CHECK(sys(NR_CLOCK_NANOSLEEP, thread_clock(0, CPU_SCHED), 0, (long)&t, 0) == -EINVAL);

    // Sleep until a busy child on the other CPU has used 30 ms.
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            spin();
    }
    int child_clock = process_clock(pid, CPU_SCHED);
    // Read before the sleep starts, so the difference checked afterwards can't come out below the
    // 30 ms slept for.
    long long c0 = now(child_clock);
    t = {0, 30000000};
    CHECK(sys(NR_CLOCK_NANOSLEEP, child_clock, 0, (long)&t, 0) == 0);
    CHECK(now(child_clock) - c0 >= 30000000);
    // Zero CPU time has long been passed by the child, so the absolute sleep returns at once.
    timespec32 abs = {0, 0};
    CHECK(sys(NR_CLOCK_NANOSLEEP, child_clock, TIMER_ABSTIME, (long)&abs, 0) == 0);
    kill(pid, SIGKILL);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    return 0;
}

// These timers advance only while the process or thread uses CPU time, so the case burns time
// where the others sleep.
int cpu_timers()
{
    block(SIGUSR1);
    sigevent32 ev = {};
    ev.notify = SIGEV_SIGNAL;
    ev.signo = SIGUSR1;
    ev.value = 77;
    int id;
    CHECK(sys(NR_TIMER_CREATE, 2, (long)&ev, (long)&id) == 0);

    // One-shot 20 ms of process CPU time.
    long long c0 = now(2);
    itimerspec32 its = {{0, 0}, {0, 20000000}}, cur;
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&cur) == 0);
    CHECK(cur.value.sec == 0 && cur.value.nsec > 0 && cur.value.nsec <= 20000000);
    siginfo32 info = {};
    sigset_t pending;
    // Burns in 1 ms steps and polls the pending set, because the signal is blocked. The 1 s cap
    // ends the loop if the timer never fires; the poll after it then fails the check.
    do {
        burn(2, 1);
        sigpending(&pending);
    } while (!sigismember(&pending, SIGUSR1) && now(2) - c0 < 1000000000LL);
    CHECK(now(2) - c0 >= 20000000);
    CHECK(wait_signal(SIGUSR1, &info, 0) == SIGUSR1);
    CHECK(info.code == SI_TIMER && info.value == 77 && info.tid == id);
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&cur) == 0 && cur.value.sec == 0 && cur.value.nsec == 0);

    // Periodic 2 ms while its signal is blocked: the periods that pass
    // count as overruns.
    its = {{0, 2000000}, {0, 2000000}};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    burn(2, 21);
    CHECK(wait_signal(SIGUSR1, &info, 0) == SIGUSR1);
    // Burning 21 ms at a 2 ms period gives about ten expiries, one signal and 9 overruns; the wide
    // range allows for expiries being noticed late.
    CHECK(info.overrun >= 6 && info.overrun <= 11);
    CHECK(sys(NR_TIMER_GETOVERRUN, id) == info.overrun);
    itimerspec32 zero = {}, old;
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&zero, (long)&old) == 0);
    CHECK(old.interval.nsec == 2000000 && old.value.sec == 0 && old.value.nsec > 0 && old.value.nsec <= 2000000);

    // An absolute expiry already passed fires at once.
    its = {{0, 0}, {0, 1}};
    CHECK(sys(NR_TIMER_SETTIME, id, TIMER_ABSTIME, (long)&its, 0) == 0);
    CHECK(wait_signal(SIGUSR1, &info, 0) == SIGUSR1);
    CHECK(sys(NR_TIMER_DELETE, id) == 0);

    // Profiling thread clock, and clocks that name no timer owner.
    CHECK(sys(NR_TIMER_CREATE, thread_clock(0, CPU_PROF), (long)&ev, (long)&id) == 0);
    its = {{0, 0}, {0, 5000000}};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    // More than twice the 5 ms asked for, since the profiling clock advances in ticks while clock
    // 3 is exact.
    burn(3, 12);
    CHECK(wait_signal(SIGUSR1, &info, 1000) == SIGUSR1);
    CHECK(sys(NR_TIMER_DELETE, id) == 0);
    CHECK(sys(NR_TIMER_CREATE, thread_clock(getppid(), CPU_PROF), (long)&ev, (long)&id) == -EINVAL);
    CHECK(sys(NR_TIMER_CREATE, process_clock(30000, CPU_SCHED), (long)&ev, (long)&id) == -EINVAL);
    return 0;
}

int itimers()
{
    // The microseconds are one past the largest valid value, 999999.
    itimerval32 v = {{0, 0}, {0, 1000000}}, o;
    CHECK(sys(NR_SETITIMER, ITIMER_REAL, (long)&v, 0) == -EINVAL);
    v = {{0, 0}, {-1, 0}};
    CHECK(sys(NR_SETITIMER, ITIMER_VIRTUAL, (long)&v, 0) == -EINVAL);
    CHECK(sys(NR_SETITIMER, 3, (long)&v, 0) == -EINVAL);
    CHECK(sys(NR_GETITIMER, 3, (long)&o) == -EINVAL);
    CHECK(sys(NR_GETITIMER, ITIMER_REAL, 0) == -EFAULT);

    // alarm: seconds left, rounded, never 0 while pending.
    CHECK(sys(NR_ALARM, 5) == 0);
    // Slightly less than 5 s remain and are rounded to 5. alarm and ITIMER_REAL share one timer,
    // so each call here sees what the one before it left.
    CHECK(sys(NR_ALARM, 0) == 5);
    v = {{0, 0}, {0, 300000}};
    CHECK(sys(NR_SETITIMER, ITIMER_REAL, (long)&v, 0) == 0);
    // 300 ms would round to 0, which means no alarm, so 1 is reported.
    CHECK(sys(NR_ALARM, 0) == 1);
    CHECK(sys(NR_ALARM, 0x80000000u) == 0);
    // The expiry saturates at the largest absolute time, so what is left
    // is that less the time since boot.
    CHECK(sys(NR_GETITIMER, ITIMER_REAL, (long)&o) == 0 && o.value.sec >= 0x7fffffc0);
    // The bounds 0x7fffffc0 and 0x7fffffff lie 63 apart, so the check holds only while the machine
    // has been up for about a minute.
    long left = sys(NR_ALARM, 0);
    CHECK(left >= 0x7fffffc0 && left <= 0x7fffffff);

    // A periodic 1.5 ms virtual timer averages its period over ticks of
    // 1 and 2 jiffies of user time.
    block(SIGVTALRM);
    v = {{0, 1500}, {0, 1500}};
    CHECK(sys(NR_SETITIMER, ITIMER_VIRTUAL, (long)&v, 0) == 0);
    CHECK(sys(NR_GETITIMER, ITIMER_VIRTUAL, (long)&o) == 0 && o.interval.usec == 2000);
    int count = 0;
    long long u0 = now(process_clock(0, CPU_VIRT));
    siginfo32 info;
    while (now(process_clock(0, CPU_VIRT)) - u0 < 60000000) {
        spin();
        // A blocked SIGVTALRM is pending at most once, so it is taken after each short spin;
        // expiries left to pile up would merge and lower the count.
        if (wait_signal(SIGVTALRM, &info, 0) == SIGVTALRM)
            count++;
    }
    v = {};
    CHECK(sys(NR_SETITIMER, ITIMER_VIRTUAL, (long)&v, (long)&o) == 0);
    CHECK(o.interval.usec == 2000 && o.value.sec == 0 && o.value.usec > 0 && o.value.usec <= 3000);
    printf("    %d SIGVTALRM in 60 ms of user time\n", count);
    // A true 1.5 ms average gives 60 / 1.5 = 40 signals, while a period rounded up to 2 ms would
    // give only 30 and fail.
    CHECK(count >= 34 && count <= 41);

    // The profiling timer counts system time too; a NULL value disarms.
    block(SIGPROF);
    v = {{0, 0}, {0, 10000}};
    CHECK(sys(NR_SETITIMER, ITIMER_PROF, (long)&v, 0) == 0);
    burn(process_clock(0, CPU_PROF), 15);
    CHECK(wait_signal(SIGPROF, &info, 1000) == SIGPROF);
    // Arms 10 s first, so that the call with a null value has a running timer to disarm.
    v = {{0, 0}, {10, 0}};
    CHECK(sys(NR_SETITIMER, ITIMER_PROF, (long)&v, 0) == 0);
    CHECK(sys(NR_SETITIMER, ITIMER_PROF, 0, 0) == 0);
    CHECK(sys(NR_GETITIMER, ITIMER_PROF, (long)&o) == 0 && o.value.sec == 0 && o.value.usec == 0);
    return 0;
}

int cpu_limit()
{
    // Soft 1 s, hard 3 s: SIGXCPU at 1 s and 2 s of CPU time, SIGKILL at 3 s.
    auto* count = static_cast<volatile int*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    CHECK(!mmap_failed((void*)count));
    *count = 0;
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long lim[2] = {1, 3};
        if (sys(NR_SETRLIMIT, RLIMIT_CPU, (long)lim) != 0)
            exit_(1);
        // Blocked so that SIGXCPU can be counted; its default action would end the child at the
        // first one.
        block(SIGXCPU);
        siginfo32 info;
        for (;;) {
            burn(2, 5);
            if (wait_signal(SIGXCPU, &info, 0) == SIGXCPU) {
                long long cpu = now(2);
                // Signal n, counted from 1, must not come before n seconds of CPU time: with
                // *count at 0 the limit is 1 s, with 1 it is 2 s. Exit status 2 marks an early
                // one.
                if (cpu < (*count + 1) * 1000000000LL)
                    exit_(2);
                *count = *count + 1;
            }
        }
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    // The child loops for ever, so only the hard limit may end it; exit codes 1 and 2 would show a
    // failed setup or an early signal.
    CHECK(wifsignaled(status) && wtermsig(status) == SIGKILL);
    CHECK(*count == 2);
    return 0;
}

// Ids 8 and 9 are the realtime and boottime alarm clocks. Unlike an unknown id, they are
// recognised but refused with 524 by most calls, while setting and adjusting them give other
// errors.
int alarm_clocks()
{
    timespec32 t = {0, 1000};
    int id;
    char tx[128] = {};
    const int alarm_ids[] = {8, 9};
    for (int clock : alarm_ids) {
        CHECK(sys(NR_CLOCK_GETTIME, clock, (long)&t) == -ENOTSUPP);
        CHECK(sys(NR_CLOCK_GETRES, clock, (long)&t) == -ENOTSUPP);
        CHECK(sys(NR_CLOCK_NANOSLEEP, clock, 0, (long)&t, 0) == -ENOTSUPP);
        CHECK(sys(NR_TIMER_CREATE, clock, 0, (long)&id) == -ENOTSUPP);
        CHECK(sys(NR_CLOCK_SETTIME, clock, (long)&t) == -EINVAL);
        CHECK(sys(NR_CLOCK_ADJTIME, clock, (long)tx) == -EOPNOTSUPP);
    }
    return 0;
}

int descriptor_clocks()
{
    // A descriptor that is no clock device, and one that is closed.
    constexpr int fd_clock_0 = (~0 << 3) | 3;
    // Low bits of 3 mark a clock named by a descriptor, with the complement of the descriptor
    // above them: descriptor 0 gives -5 and 99 gives -797.
    constexpr int fd_clock_99 = (~99 << 3) | 3;
    timespec32 t;
    int id;
    CHECK(sys(NR_CLOCK_GETTIME, fd_clock_0, (long)&t) == -EINVAL);
    CHECK(sys(NR_CLOCK_GETTIME, fd_clock_99, (long)&t) == -EINVAL);
    CHECK(sys(NR_CLOCK_SETTIME, fd_clock_0, (long)&t) == -EINVAL);
    CHECK(sys(NR_TIMER_CREATE, fd_clock_99, 0, (long)&id) == -EINVAL);
    // Sleeping is not offered on descriptor clocks at all, so the error is EOPNOTSUPP rather than
    // the EINVAL of a bad descriptor.
    CHECK(sys(NR_CLOCK_NANOSLEEP, fd_clock_0, 0, (long)&t, 0) == -EOPNOTSUPP);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    // Each function returns 0 when its checks passed; a new case runs only if it is added to this
    // table.
    static const utest::test_case cases[] = {
        {"clocks", clocks},
        {"set realtime", set_realtime},
        {"sleeps", sleeps},
        {"default event", default_event},
        {"refusals", refusals},
        {"overruns", overruns},
        {"periodic re-arm", periodic_rearms},
        {"notify none", notify_none},
        {"cpu clocks", cpu_clocks},
        {"cpu timers", cpu_timers},
        {"itimers", itimers},
        {"cpu limit", cpu_limit},
        {"alarm clocks", alarm_clocks},
        {"descriptor clocks", descriptor_clocks},
    };
    return utest::run_cases("timer", cases);
}
