// The clock calls and POSIX timers from user space: every registered clock
// read, its resolution, refusals of calls a clock does not support, setting
// the realtime clock, relative and absolute sleeps, and timers that signal
// with their id, count overruns while their signal is blocked, disarm, and
// run without a signal.
#include "../rt/utest.h"

namespace {

constexpr int EINVAL = 22, EFAULT = 14, EOPNOTSUPP = 122;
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
struct sigevent32 {
    int value;
    int signo;
    int notify;
    int tid;
    int pad[12];
};
struct siginfo32 {
    int signo, code, err;
    int tid, overrun, value, sys_private;
    int pad[25];
};
static_assert(sizeof(siginfo32) == 128);

long long ns(const timespec32& t) { return t.sec * 1000000000LL + t.nsec; }

timespec32 now_ts(int clock)
{
    timespec32 t;
    sys(NR_CLOCK_GETTIME, clock, (long)&t);
    return t;
}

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
        timespec32 a, b, res = {-1, -1};
        CHECK(sys(NR_CLOCK_GETTIME, id, (long)&a) == 0);
        CHECK(sys(NR_CLOCK_GETTIME, id, (long)&b) == 0);
        CHECK(a.nsec >= 0 && a.nsec < 1000000000 && ns(b) >= ns(a));
        CHECK(sys(NR_CLOCK_GETRES, id, (long)&res) == 0);
        CHECK(res.sec == 0 && res.nsec > 0);
        if (id == CLOCK_REALTIME_COARSE || id == CLOCK_MONOTONIC_COARSE)
            CHECK(res.nsec == 1000000);
        CHECK(sys(NR_CLOCK_GETRES, id, 0) == 0);
        CHECK(sys(NR_CLOCK_GETTIME, id, 0x10) == -EFAULT);
    }
    const int bad[] = {10, 15, 16, 1000};
    for (int id : bad) {
        timespec32 t = {0, 0};
        CHECK(sys(NR_CLOCK_GETTIME, id, (long)&t) == -EINVAL);
        CHECK(sys(NR_CLOCK_GETRES, id, (long)&t) == -EINVAL);
        CHECK(sys(NR_CLOCK_SETTIME, id, (long)&t) == -EINVAL);
        CHECK(sys(NR_CLOCK_NANOSLEEP, id, 0, (long)&t, 0) == -EINVAL);
        CHECK(sys(NR_TIMER_CREATE, id, 0, (long)&t) == -EINVAL);
    }
    char tx[128] = {};
    timespec32 t = {1, 0};
    CHECK(sys(NR_CLOCK_ADJTIME, CLOCK_MONOTONIC, (long)tx) == -EOPNOTSUPP);
    CHECK(sys(NR_CLOCK_SETTIME, CLOCK_MONOTONIC, (long)&t) == -EINVAL);
    CHECK(sys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC_RAW, 0, (long)&t, 0) == -EOPNOTSUPP);
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC_RAW, 0, (long)&t) == -EOPNOTSUPP);
    CHECK(sys(NR_CLOCK_ADJTIME, CLOCK_REALTIME, (long)tx) >= 0);
    return 0;
}

int set_realtime()
{
    long long mono = now(CLOCK_MONOTONIC);
    timespec32 t = {1700000000, 500};
    CHECK(sys(NR_CLOCK_SETTIME, CLOCK_REALTIME, (long)&t) == 0);
    long long real = now(CLOCK_REALTIME);
    CHECK(real >= ns(t) && real - ns(t) < 1000000000LL);
    CHECK(now(CLOCK_MONOTONIC) - mono < 1000000000LL);
    timespec32 bad = {1, 1000000000};
    CHECK(sys(NR_CLOCK_SETTIME, CLOCK_REALTIME, (long)&bad) == -EINVAL);
    return 0;
}

int sleeps()
{
    timespec32 t = {0, 30000000};
    long long t0 = now(CLOCK_MONOTONIC);
    CHECK(sys(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, (long)&t, 0) == 0);
    timespec32 t1 = now_ts(CLOCK_MONOTONIC);
    CHECK(ns(t1) - t0 >= 30000000);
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

int wait_signal(int sig, siginfo32* info, long ms)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    timespec32 t = {ms / 1000, (ms % 1000) * 1000000};
    return sys(NR_RT_SIGTIMEDWAIT, (long)&set, (long)info, (long)&t, sizeof(sigset_t));
}

void block(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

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
    CHECK(sys(NR_TIMER_DELETE, id) == -EINVAL);
    return 0;
}

int refusals()
{
    int id;
    sigevent32 ev = {};
    ev.notify = 5;
    ev.signo = SIGUSR1;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == -EINVAL);
    ev.notify = SIGEV_THREAD_ID;
    ev.tid = getppid();  // a thread of another process
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == -EINVAL);
    ev.notify = SIGEV_SIGNAL;
    ev.signo = 0;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == -EINVAL);
    ev.signo = 129;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == -EINVAL);
    ev.notify = SIGEV_NONE;
    ev.signo = 0;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == 0);
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0x10, (long)&id) == -EFAULT);
    itimerspec32 its = {{0, 0}, {0, 1000000000}};
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == -EINVAL);
    CHECK(sys(NR_TIMER_SETTIME, id, 0, 0, 0) == -EINVAL);
    const int bad_ids[] = {-1, id + 1000};
    for (int bad : bad_ids) {
        its = {{0, 0}, {1, 0}};
        CHECK(sys(NR_TIMER_SETTIME, bad, 0, (long)&its, 0) == -EINVAL);
        CHECK(sys(NR_TIMER_GETTIME, bad, (long)&its) == -EINVAL);
        CHECK(sys(NR_TIMER_GETOVERRUN, bad) == -EINVAL);
        CHECK(sys(NR_TIMER_DELETE, bad) == -EINVAL);
    }
    // Another process's timer with the same id is not ours.
    pid_t pid = fork();
    if (pid == 0)
        exit_(sys(NR_TIMER_GETOVERRUN, id) == -EINVAL ? 0 : 1);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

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

int notify_none()
{
    sigevent32 ev = {};
    ev.notify = SIGEV_NONE;
    int id;
    CHECK(sys(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&ev, (long)&id) == 0);
    itimerspec32 its = {{0, 20000000}, {0, 50000000}}, cur;
    CHECK(sys(NR_TIMER_SETTIME, id, 0, (long)&its, 0) == 0);
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&cur) == 0);
    CHECK(cur.value.nsec > 40000000 && cur.value.nsec <= 50000000 && cur.interval.nsec == 20000000);
    timespec32 t = {0, 60000000};
    sys(nr::nanosleep, (long)&t, 0);
    // Past the first expiry, it goes on through its periods.
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&cur) == 0);
    CHECK(cur.value.nsec > 0 && cur.value.nsec <= 20000000);
    sigset_t pending;
    CHECK(sigpending(&pending) == 0 && pending.sig[0] == 0);

    // Absolute expiry on the realtime clock.
    CHECK(sys(NR_TIMER_CREATE, CLOCK_REALTIME, (long)&ev, (long)&id) == 0);
    its = {{0, 0}, add_ns(now_ts(CLOCK_REALTIME), 100000000)};
    CHECK(sys(NR_TIMER_SETTIME, id, TIMER_ABSTIME, (long)&its, 0) == 0);
    CHECK(sys(NR_TIMER_GETTIME, id, (long)&cur) == 0);
    CHECK(cur.value.sec == 0 && cur.value.nsec > 50000000 && cur.value.nsec <= 100000000);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    static const utest::test_case cases[] = {
        {"clocks", clocks},
        {"set realtime", set_realtime},
        {"sleeps", sleeps},
        {"default event", default_event},
        {"refusals", refusals},
        {"overruns", overruns},
        {"notify none", notify_none},
    };
    return utest::run_cases("timer", cases);
}
