// Opens of the PCM nodes under a load of the calls that reach them without
// requests: root workers on both CPUs open the playback, capture and OSS
// nodes with every kind of flags, read and write (into the nodes' own
// mappings and through addresses that fault too), map, change flags,
// splice, send, fork and close, and are killed when they stop making
// calls.  Meanwhile a non-blocking open returns at once, with a descriptor
// or EBUSY; afterwards nobody holds the card and every node opens.  Run as
// /init; the exit status is 0 when every seed ran clean.
#include "pcm_user.h"

using namespace sndtest;

namespace {

constexpr long NR_FCNTL = 4055, NR_SPLICE = 4304, NR_SENDFILE = 4207, NR_PIPE2 = 4328, NR_SCHED_SETAFFINITY = 4239,
               NR_GETPID = 4020, NR_ALARM = 4027, NR_SETITIMER = 4104;
constexpr int O_APPEND = 0x8, O_ASYNC = 0x1000, O_DIRECT = 0x8000, F_DUPFD = 0, F_SETFL = 4, F_SETSIG = 10,
              F_SETOWN = 24, SIGKILL = 9, SIGALRM = 14, WNOHANG = 1;
constexpr int PROT_RW = 3, MAP_SHARED_FILE = 1, MAP_SHARED_ANON = 0x801;
// Seeds a run: the short form's, and the long form's ("long" on the
// command line).
constexpr int WORKERS = 4, SEEDS = 3, LONG_SEEDS = 20, TICKS = 300;  // ticks of 10 ms

const char* const nodes[] = {"/dev/snd/pcmC0D0p", "/dev/snd/pcmC0D0c", "/dev/dsp"};
constexpr int open_flags[] = {O_RDWR | O_NONBLOCK, O_RDONLY, O_WRONLY | O_NONBLOCK, O_RDWR | O_APPEND | O_NONBLOCK,
                              O_RDWR | O_APPEND, O_RDWR, O_RDONLY | O_NONBLOCK, O_WRONLY};

// The workers' call counts, which the supervisor watches.
struct shared_counts {
    volatile unsigned calls[WORKERS];
};
shared_counts* counts;

unsigned rnd_state;
unsigned rnd(unsigned n)
{
    rnd_state = rnd_state * 1103515245 + 12345;
    return (rnd_state >> 8) % n;
}

// The state named in /proc/PID/stat and the wait channel, for a report.
void describe(pid_t pid, const char* what)
{
    char path[40], stat[200], wchan[100] = "";
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (slurp(path, stat, sizeof stat) <= 0)
        stat[0] = 0;
    const char* state = strchr(stat, ')');
    snprintf(path, sizeof path, "/proc/%d/wchan", pid);
    slurp(path, wchan, sizeof wchan);
    printf("    %s: process %d in state %c, waiting in %s\n", what, pid, state ? state[2] : '?', wchan);
}

struct worker {
    int fds[12];
    int nfds = 0;
    int pipe_fds[2] = {-1, -1};
    void* maps[4] = {};
    unsigned long map_len[4] = {};

    int any_fd() { return nfds ? fds[rnd(nfds)] : -1; }
    void keep(int fd)
    {
        if (fd < 0)
            return;
        if (nfds == (int)(sizeof fds / sizeof fds[0])) {
            close(fds[0]);
            fds[0] = fd;
            return;
        }
        fds[nfds++] = fd;
    }
    void* any_buffer(void* plain)
    {
        switch (rnd(6)) {
        case 0:
        case 1: {
            void* m = maps[rnd(4)];
            return m && !mmap_failed(m) ? m : plain;
        }
        case 2:
            return reinterpret_cast<void*>(rnd(2) ? 0x10 : 0x80001000);
        default:
            return plain;
        }
    }
    size_t any_length() { return rnd(8) ? (rnd(2) ? 4 * rnd(1024) : rnd(8192)) : 0x7fffffff; }

    void one_call(bool may_fork)
    {
        static u8 buf[8192];
        unsigned kind = rnd(12);
        if (kind == 9 && !may_fork)
            kind = 2;
        switch (kind) {
        case 0:
        case 1:
            keep(open(nodes[rnd(3)], open_flags[rnd(sizeof open_flags / sizeof open_flags[0])]));
            break;
        case 2:
            if (nfds) {
                int k = rnd(nfds);
                close(fds[k]);
                fds[k] = fds[--nfds];
            }
            break;
        case 3:
            read(any_fd(), any_buffer(buf), any_length());
            break;
        case 4:
            write(any_fd(), any_buffer(buf), any_length());
            break;
        case 5: {
            int m = rnd(4);
            if (maps[m] && !mmap_failed(maps[m]))
                munmap(maps[m], map_len[m]);
            // The data, status and control areas, and a page into the data.
            constexpr long pages[] = {0, 1, 0x80000, 0x81000};
            map_len[m] = 4096 << rnd(4);
            maps[m] = mmap(nullptr, map_len[m], rnd(4), MAP_SHARED_FILE, any_fd(), pages[rnd(4)]);
            break;
        }
        case 6: {
            constexpr int bits[] = {O_NONBLOCK, O_APPEND, O_ASYNC, O_DIRECT};
            int flags = 0;
            for (int bit : bits)
                if (rnd(2))
                    flags |= bit;
            int fd = any_fd();
            sys(NR_FCNTL, fd, F_SETOWN, sys(NR_GETPID));
            sys(NR_FCNTL, fd, F_SETSIG, rnd(2) ? 0 : 10);
            sys(NR_FCNTL, fd, F_SETFL, flags);
            if (rnd(4) == 0)
                keep(sys(NR_FCNTL, fd, F_DUPFD, 0));
            break;
        }
        case 7:
            if (pipe_fds[0] < 0)
                sys(NR_PIPE2, (long)pipe_fds, O_NONBLOCK);
            if (rnd(2))
                sys(NR_SPLICE, any_fd(), 0, pipe_fds[1], 0, rnd(16384), rnd(2) ? 2 : 0);
            else
                sys(NR_SPLICE, pipe_fds[0], 0, any_fd(), 0, rnd(16384), rnd(2) ? 2 : 0);
            break;
        case 8:
            sys(NR_SENDFILE, any_fd(), any_fd(), 0, rnd(16384));
            break;
        case 9: {
            // A child goes on with the files it inherited for a while; one
            // that blocks ends at its alarm.
            pid_t kid = fork();
            if (kid == 0) {
                sys(NR_ALARM, 1);
                for (unsigned k = 0, n = rnd(200); k < n; k++)
                    one_call(false);
                exit_(0);
            }
            if (kid > 0 && rnd(2)) {
                int st;
                waitpid(kid, &st, 0);
            }
            break;
        }
        case 10: {
            int st;
            while (waitpid(-1, &st, WNOHANG) > 0) {
            }
            break;
        }
        default:
            if (rnd(50) == 0)
                exit_(0);
            break;
        }
    }
};

void pin_to_cpu(int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask);
}

void on_alarm(int) {}

[[noreturn]] void run_worker(int slot, unsigned seed)
{
    pin_to_cpu(slot % 2);
    // A call that blocks (an open of a busy substream, a read that waits)
    // is interrupted within 20 ms, so that the workers keep calling; a
    // wait the alarm cannot end is one the supervisor finds.
    k_sigaction sa = {};
    sa.sa_handler = (void*)on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    long itv[4] = {0, 20000, 0, 20000};
    sys(NR_SETITIMER, 0, (long)itv, 0);
    rnd_state = seed;
    worker w;
    for (;;) {
        w.one_call(true);
        counts->calls[slot] = counts->calls[slot] + 1;
    }
}

// A non-blocking open returns within a second, with a descriptor or EBUSY
// (not tried when no process can be made just then).
bool open_does_not_sleep(const char* node)
{
    pid_t kid = fork();
    if (kid < 0)
        return true;
    if (kid == 0) {
        int fd = open(node, O_RDWR | O_NONBLOCK);
        exit_(fd >= 0 || fd == -EBUSY ? 0 : 1);
    }
    for (int waited = 0; waited < 100; waited++) {
        int st;
        if (waitpid(kid, &st, WNOHANG) == kid) {
            if (st == 0)
                return true;
            printf("    a non-blocking open of %s failed otherwise\n", node);
            return false;
        }
        msleep(10);
    }
    describe(kid, "a non-blocking open sleeps");
    kill(kid, SIGKILL);
    return false;
}

// One seed: workers that make no call for half a second are killed and
// replaced; one that outlives SIGKILL for three seconds fails the seed.
bool run_seed(unsigned seed)
{
    pid_t pids[WORKERS];
    unsigned seen[WORKERS], idle[WORKERS], lives = 0;
    for (int s = 0; s < WORKERS; s++)
        pids[s] = -1;
    bool ok = true;
    for (int s = 0; s < WORKERS; s++)
        counts->calls[s] = 0;
    for (int t = 0; t < TICKS && ok; t++) {
        for (int s = 0; s < WORKERS && ok; s++) {
            int st;
            if (pids[s] > 0 && waitpid(pids[s], &st, WNOHANG) == pids[s])
                pids[s] = -1;
            if (pids[s] < 0) {
                pids[s] = fork();
                if (pids[s] == 0)
                    run_worker(s, seed * 7919 + lives);
                if (pids[s] < 0)
                    continue;
                lives++;
                idle[s] = 0;
                seen[s] = counts->calls[s];
            } else if (counts->calls[s] != seen[s]) {
                seen[s] = counts->calls[s];
                idle[s] = 0;
            } else if (++idle[s] == 50) {
                kill(pids[s], SIGKILL);
            } else if (idle[s] > 350) {
                describe(pids[s], "a worker outlives SIGKILL");
                ok = false;
            }
        }
        if (t % 25 == 24 && !open_does_not_sleep(nodes[t / 25 % 3]))
            ok = false;
        msleep(10);
    }
    // Every worker and every child of one; init is spared.
    kill(-1, SIGKILL);
    for (int n = 0; n < 500; n++) {
        int st;
        while (waitpid(-1, &st, WNOHANG) > 0) {
        }
        if (waitpid(-1, &st, WNOHANG) < 0)
            break;
        msleep(10);
    }
    unsigned calls = 0;
    for (int s = 0; s < WORKERS; s++)
        calls += counts->calls[s];
    printf("    seed %u: %u worker lives, %u calls\n", seed, lives, calls);
    return ok;
}

// With nobody left to hold them, each node opens, and a second open of a
// node is refused as busy at once.
bool nodes_free()
{
    for (const char* node : nodes) {
        int fd = open(node, O_RDWR | O_NONBLOCK);
        int again = open(node, O_RDWR | O_NONBLOCK);
        close(fd);
        close(again);
        if (fd < 0 || again != -EBUSY) {
            printf("    %s: open %d, a second open %d\n", node, fd, again);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    unsigned seeds = argc > 1 && !strcmp(argv[argc - 1], "long") ? LONG_SEEDS : SEEDS;
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    void* m = mmap(nullptr, 4096, PROT_RW, MAP_SHARED_ANON, -1, 0);
    if (mmap_failed(m))
        return 100;
    counts = static_cast<shared_counts*>(m);
    printf("pcm open tests: start\n");
    bool ok = true;
    for (unsigned seed = 1; seed <= seeds && ok; seed++)
        ok = run_seed(seed) && nodes_free();
    printf("pcm open tests: %s\n", ok ? "clean" : "FAILED");
    return ok ? 0 : 1;
}
