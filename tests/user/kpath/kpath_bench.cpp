// The kernel's own path costs: each operation runs in batches between two
// reads of the cycle counter (rdhwr $2, emulated by the kernel), and the
// table gives the median batch's cycles per operation, with the counter
// read's own cost taken off.  Run as /init; prints the table and restarts
// the machine.  Between the lines "kpath begin: NAME" and the operation's
// "kpath: ..." line only that operation runs, so the emulator's trace
// window can be set on them.
//
// With the argument "exit" the program exits at once (the exec case).
#include "../net/tcp_util.h"
#include "../rt/cycles.h"

namespace {

using namespace tcpt;
using utest::O_RDONLY;

constexpr long NR_GETPPID = 4064, NR_PIPE2 = 4328, NR_SCHED_SETAFFINITY = 4239, NR_RT_SIGSUSPEND = 4199,
               NR_STAT64 = utest::NR_STAT64;
constexpr int BATCHES = 7;

using ucycles::counter;
using ucycles::counter_resolution;

u32 cycles_per_count = 2;
u32 read_cost;    // cycles of one counter read, taken off every batch
u32 own_cycles;   // set by a batch that times only part of itself

void pin(int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask);
}

// Pads a column with spaces (the runtime's printf has no left alignment).
const char* padded(const char* s, int width)
{
    static char buf[64];
    int n = 0;
    for (; s[n] && n < (int)sizeof(buf) - 1; n++)
        buf[n] = s[n];
    for (; n < width && n < (int)sizeof(buf) - 1; n++)
        buf[n] = ' ';
    buf[n] = 0;
    return buf;
}

void fail(const char* what, long result)
{
    printf("kpath: FAILED %s (%ld)\n", what, result);
    sys(nr::reboot, 0xfee1dead, 672274793, 0x01234567, 0);
    exit_(1);
}

// One operation: a name for the table, the operations per batch and the
// batch itself (it returns false when an operation failed).  set_up and
// tear_down run outside the measured batches.
struct op {
    const char* name;
    const char* label;
    int per_batch;
    bool (*batch)(int n);
    bool (*set_up)();
    void (*tear_down)();
};

u32 measure(const op& o)
{
    u32 cycles[BATCHES];
    // The first batch faults in what the later ones find present.
    if (!o.batch(o.per_batch))
        fail(o.name, -1);
    for (int b = 0; b < BATCHES; b++) {
        own_cycles = 0;
        const u32 t0 = counter();
        const bool ok = o.batch(o.per_batch);
        const u32 t1 = counter();
        if (!ok)
            fail(o.name, -1);
        const u32 c = own_cycles ? own_cycles : (t1 - t0) * cycles_per_count;
        cycles[b] = c > read_cost ? c - read_cost : 0;
    }
    for (int i = 1; i < BATCHES; i++)
        for (int j = i; j > 0 && cycles[j - 1] > cycles[j]; j--) {
            u32 t = cycles[j];
            cycles[j] = cycles[j - 1];
            cycles[j - 1] = t;
        }
    return (cycles[BATCHES / 2] + o.per_batch / 2) / o.per_batch;
}

void calibrate()
{
    cycles_per_count = counter_resolution();
    u32 best = ~0u;
    for (int i = 0; i < 9; i++) {
        const u32 t0 = counter();
        const u32 t1 = counter();
        if ((t1 - t0) * cycles_per_count < best)
            best = (t1 - t0) * cycles_per_count;
    }
    read_cost = best;
}

// ---- Calls in this process ------------------------------------------------

int zero_fd, null_fd;
char byte_buf[4];

bool null_call(int n)
{
    for (int i = 0; i < n; i++)
        sys(NR_GETPPID);
    return true;
}

// The call alone, without the library's call wrapper (about 24 cycles of
// user code per call above): a syscall instruction in a counted loop.
bool null_call_bare(int n)
{
    for (int i = 0; i < n; i++) {
        register long v0 asm("$2") = NR_GETPPID;
        asm volatile("syscall"
                     : "+r"(v0)
                     :
                     : "$1", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "hi", "lo",
                       "memory");
    }
    return true;
}

bool read_zero(int n)
{
    for (int i = 0; i < n; i++)
        if (read(zero_fd, byte_buf, 1) != 1)
            return false;
    return true;
}

bool write_null(int n)
{
    for (int i = 0; i < n; i++)
        if (write(null_fd, byte_buf, 1) != 1)
            return false;
    return true;
}

bool stat_file(int n)
{
    utest::stat64 st;
    for (int i = 0; i < n; i++)
        if (sys(NR_STAT64, (long)"/dev/null", (long)&st) != 0)
            return false;
    return true;
}

bool open_close(int n)
{
    for (int i = 0; i < n; i++) {
        int fd = utest::open("/dev/null", O_RDONLY);
        if (fd < 0 || utest::close(fd) != 0)
            return false;
    }
    return true;
}

volatile int caught;
void on_signal(int) { caught = caught + 1; }

bool set_handler(int sig, void (*fn)(int))
{
    k_sigaction sa = {};
    sa.sa_handler = (void*)fn;
    return sigaction(sig, &sa, nullptr) == 0;
}

bool signal_self(int n)
{
    const pid_t me = getpid();
    const int before = caught;
    for (int i = 0; i < n; i++)
        kill(me, SIGUSR1);
    return caught == before + n;
}

bool signal_setup() { return set_handler(SIGUSR1, on_signal); }

// ---- Memory ---------------------------------------------------------------

constexpr u32 PAGE = 4096;

bool page_faults(int n)
{
    char* p = (char*)mmap(nullptr, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed(p))
        return false;
    // Only the touches are timed: the mapping's own cost is the next case.
    const u32 t0 = counter();
    for (int i = 0; i < n; i++)
        p[i * PAGE] = 1;
    const u32 t1 = counter();
    munmap(p, n * PAGE);
    own_cycles = (t1 - t0) * cycles_per_count;
    return true;
}

bool map_unmap(int n)
{
    for (int i = 0; i < n; i++) {
        void* p = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mmap_failed(p) || munmap(p, 1 << 20) != 0)
            return false;
    }
    return true;
}

// ---- Processes ------------------------------------------------------------

bool fork_exit(int n)
{
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0)
            exit_(0);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
            return false;
    }
    return true;
}

bool fork_exec(int n)
{
    static const char* const argv[] = {"/init", "exit", nullptr};
    static const char* const envp[] = {nullptr};
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            sys(nr::execve, (long)"/init", (long)argv, (long)envp);
            exit_(127);
        }
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
            return false;
    }
    return true;
}

// ---- Two processes --------------------------------------------------------

// The partner process of the two-process cases, and the descriptors the
// parent keeps.
pid_t partner;
int to_partner = -1, from_partner = -1;

void stop_partner()
{
    if (partner > 0) {
        kill(partner, SIGKILL);
        waitpid(partner, nullptr, 0);
    }
    partner = 0;
    if (to_partner >= 0)
        utest::close(to_partner);
    if (from_partner >= 0)
        utest::close(from_partner);
    to_partner = from_partner = -1;
}

// The parent stays on CPU 0 (its counter is the one read); the partner
// echoes every byte it reads from one pipe into the other.
bool start_pipe_partner(int cpu)
{
    int there[2], back[2];
    if (sys(NR_PIPE2, (long)there, 0) || sys(NR_PIPE2, (long)back, 0))
        return false;
    partner = fork();
    if (partner == 0) {
        pin(cpu);
        utest::close(there[1]);
        utest::close(back[0]);
        char c;
        while (read(there[0], &c, 1) == 1 && write(back[1], &c, 1) == 1)
            ;
        exit_(0);
    }
    utest::close(there[0]);
    utest::close(back[1]);
    to_partner = there[1];
    from_partner = back[0];
    return partner > 0;
}

bool pipe_partner_cpu0() { return start_pipe_partner(0); }
bool pipe_partner_cpu1() { return start_pipe_partner(1); }

bool round_trips(int n)
{
    for (int i = 0; i < n; i++) {
        char c = (char)i;
        if (write(to_partner, &c, 1) != 1 || read(from_partner, &c, 1) != 1 || c != (char)i)
            return false;
    }
    return true;
}

// Signal ping-pong: the parent sends SIGUSR1 and waits in sigsuspend for
// the partner's SIGUSR2; the partner does the mirror image.
bool start_signal_partner()
{
    if (!set_handler(SIGUSR1, on_signal) || !set_handler(SIGUSR2, on_signal))
        return false;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    const pid_t parent = getpid();
    partner = fork();
    if (partner == 0) {
        pin(1);
        sigset_t wait_mask;
        sigemptyset(&wait_mask);
        for (;;) {
            sys(NR_RT_SIGSUSPEND, (long)&wait_mask, sizeof(sigset_t));
            kill(parent, SIGUSR2);
        }
    }
    return partner > 0;
}

void stop_signal_partner()
{
    stop_partner();
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
}

bool signal_round_trips(int n)
{
    sigset_t wait_mask;
    sigemptyset(&wait_mask);
    const int before = caught;
    for (int i = 0; i < n; i++) {
        kill(partner, SIGUSR1);
        sys(NR_RT_SIGSUSPEND, (long)&wait_mask, sizeof(sigset_t));
    }
    return caught == before + n;
}

// Context switches: two processes on CPU 0 hand a turn to each other in a
// shared page and yield until it is theirs; a round is two switches.
volatile int* turn;

bool start_yield_partner()
{
    turn = (volatile int*)mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mmap_failed((void*)turn))
        return false;
    *turn = 0;
    partner = fork();
    if (partner == 0) {
        for (;;) {
            while (*turn != 1)
                sched_yield();
            *turn = 0;
        }
    }
    return partner > 0;
}

void stop_yield_partner()
{
    stop_partner();
    munmap((void*)turn, PAGE);
}

bool switches(int n)
{
    for (int i = 0; i < n; i += 2) {
        *turn = 1;
        while (*turn != 0)
            sched_yield();
    }
    return true;
}

// ---- Loopback sockets -----------------------------------------------------

constexpr u32 LO = ip(127, 0, 0, 1);

void loopback_up()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r = {{'l', 'o'}, 1, {}};
    sys(NR_IOCTL, fd, 0x8914, (long)&r);
    utest::close(fd);
}

// The partner echoes one byte at a time on the socket it is given.
void echo(int fd, bool stream)
{
    char c;
    sockaddr_in from;
    for (;;) {
        int len = sizeof(from);
        if (sys(NR_RECVFROM, fd, (long)&c, 1, 0, stream ? 0 : (long)&from, stream ? 0 : (long)&len) != 1)
            exit_(0);
        if (sys(NR_SENDTO, fd, (long)&c, 1, 0, stream ? 0 : (long)&from, stream ? 0 : len) != 1)
            exit_(1);
    }
}

bool start_tcp_partner()
{
    int l = tcp_socket();
    if (l < 0 || bind_to(l, LO, 0) || listen_(l, 1))
        return false;
    const u16 port = local_port(l);
    partner = fork();
    if (partner == 0) {
        int s = accept_(l);
        setopt(s, SOL_TCP, TCP_NODELAY, 1);
        echo(s, true);
    }
    utest::close(l);
    int s = tcp_socket();
    if (s < 0 || connect_to(s, LO, port))
        return false;
    setopt(s, SOL_TCP, TCP_NODELAY, 1);
    to_partner = from_partner = s;
    return partner > 0;
}

bool start_udp_partner()
{
    int u = sock(AF_INET, SOCK_DGRAM, 0);
    if (u < 0 || bind_to(u, LO, 0))
        return false;
    const u16 port = local_port(u);
    partner = fork();
    if (partner == 0)
        echo(u, false);
    utest::close(u);
    int s = sock(AF_INET, SOCK_DGRAM, 0);
    if (s < 0 || connect_to(s, LO, port))
        return false;
    to_partner = from_partner = s;
    return partner > 0;
}

void stop_socket_partner()
{
    from_partner = -1;  // the same socket as to_partner
    stop_partner();
}

bool socket_round_trips(int n)
{
    for (int i = 0; i < n; i++) {
        char c = (char)i;
        if (send_(to_partner, &c, 1) != 1 || recv_(from_partner, &c, 1) != 1 || c != (char)i)
            return false;
    }
    return true;
}

const op ops[] = {
    {"null", "null system call (getppid)", 1000, null_call, nullptr, nullptr},
    {"bare", "null system call, bare", 1000, null_call_bare, nullptr, nullptr},
    {"read", "read 1 byte of /dev/zero", 1000, read_zero, nullptr, nullptr},
    {"write", "write 1 byte to /dev/null", 1000, write_null, nullptr, nullptr},
    {"stat", "stat /dev/null", 500, stat_file, nullptr, nullptr},
    {"open", "open+close /dev/null", 500, open_close, nullptr, nullptr},
    {"signal", "signal to oneself, caught", 500, signal_self, signal_setup, nullptr},
    {"pipe", "pipe round trip, one CPU", 200, round_trips, pipe_partner_cpu0, stop_partner},
    {"pipe-smp", "pipe round trip, two CPUs", 200, round_trips, pipe_partner_cpu1, stop_partner},
    {"signal-smp", "signal ping-pong, two CPUs", 200, signal_round_trips, start_signal_partner,
     stop_signal_partner},
    {"switch", "context switch (yield)", 400, switches, start_yield_partner, stop_yield_partner},
    {"fork", "fork+exit+wait", 20, fork_exit, nullptr, nullptr},
    {"exec", "fork+exec+wait", 20, fork_exec, nullptr, nullptr},
    {"fault", "anonymous page fault", 256, page_faults, nullptr, nullptr},
    {"mmap", "mmap+munmap 1 MiB", 200, map_unmap, nullptr, nullptr},
    {"tcp", "TCP round trip, loopback", 100, socket_round_trips, start_tcp_partner, stop_socket_partner},
    {"udp", "UDP round trip, loopback", 100, socket_round_trips, start_udp_partner, stop_socket_partner},
};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc > 1 && strcmp(argv[1], "exit") == 0)
        return 0;
    pin(0);
    loopback_up();
    zero_fd = utest::open("/dev/zero", O_RDONLY);
    null_fd = utest::open("/dev/null", utest::O_WRONLY);
    if (zero_fd < 0 || null_fd < 0)
        fail("open /dev/zero and /dev/null", zero_fd < 0 ? zero_fd : null_fd);
    calibrate();
    printf("kpath: kernel path costs in emulated CPU cycles, median of %d batches\n", BATCHES);
    for (const op& o : ops) {
        printf("kpath begin: %s\n", o.name);
        if (o.set_up && !o.set_up())
            fail(o.name, 0);
        const u32 c = measure(o);
        if (o.tear_down)
            o.tear_down();
        printf("kpath: %s %8u\n", padded(o.label, 30), c);
    }
    printf("kpath: done\n");
    sys(nr::reboot, 0xfee1dead, 672274793, 0x01234567, 0);
    return 0;
}
