// Serial ports driven hard from user space.  A port in loop-back receives
// what it sends, so with echo on every byte goes round through the
// interrupt handler, the line discipline and the transmitter again, while
// other processes keep both CPUs busy with cross-CPU calls.  The exit
// status of /init names the first failed case.
#include "../rt/ulib.h"

namespace {

constexpr long nr_ioctl = 4054;
constexpr int O_RDWR = 2, O_NONBLOCK = 0x80, O_NOCTTY = 0x800;
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, TCFLSH = 0x540b, TCIOFLUSH = 2, TIOCMBIS = 0x741b,
                   TIOCMBIC = 0x741c, TIOCM_LOOP = 0x8000, TIOCGSERIAL = 0x5484, TIOCSSERIAL = 0x5485;
constexpr unsigned ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, CLOCAL = 04000, CREAD = 0200, CBAUD = 010017,
                   B115200 = 010002, ASYNC_LOW_LATENCY = 0x2000;

struct termios {
    unsigned c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[23];
};
static_assert(sizeof(termios) == 40);

struct serial_struct {
    int type, line;
    unsigned port;
    int irq, flags, xmit_fifo_size, custom_divisor, baud_base;
    unsigned short close_delay;
    char io_type, reserved;
    int hub6;
    unsigned short closing_wait, closing_wait2;
    u32 iomem_base;
    unsigned short iomem_reg_shift;
    unsigned port_high;
    unsigned long iomap_base;
};
static_assert(sizeof(serial_struct) == 60);

int ioctl(int fd, unsigned cmd, const void* arg) { return sys(nr_ioctl, fd, cmd, (long)arg); }

#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            printf("    check failed: %s (line %d)\n", #cond, __LINE__);      \
            return 1;                                                         \
        }                                                                     \
    } while (0)

constexpr int rounds = 4000;

// The processes of a case: a writer on each CPU (the receive interrupt
// must find one in the middle of a write), a reader, and one that maps and
// unmaps memory, so that the other CPU is asked to flush its caches.
constexpr int writers = 2, processes = writers + 2;
int churn(int fd, int role)
{
    char buf[256];
    int got = 0;
    for (int i = 0; i < rounds; i++) {
        if (role < writers) {
            write(fd, "serial data 0123456789\n", 23);
        } else if (role == writers) {
            int n = read(fd, buf, sizeof(buf));
            if (n > 0)
                got += n;
        } else {
            void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mmap_failed(p))
                return 2;
            ((char*)p)[0] = 1;
            munmap(p, 8192);
        }
    }
    return role == writers && got == 0 ? 3 : 0;
}

struct loop_case {
    const char* name;
    bool low_latency;
    unsigned lflag;
};

constexpr loop_case loop_cases[] = {
    // Received bytes reach the line discipline at once; echo takes its
    // output lock and writes back to the port.
    {"low-latency port, echo", true, ICANON | ECHO | ISIG},
    {"low-latency port, raw", true, 0},
    {"queued port, echo", false, ICANON | ECHO | ISIG},
};

int run_loop_case(const loop_case& c)
{
    int fd = sys(nr::open, (long)"/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    CHECK(fd >= 0);
    termios t;
    CHECK(ioctl(fd, TCGETS, &t) == 0);
    t.c_lflag = c.lflag;
    t.c_cflag = (t.c_cflag & ~CBAUD) | B115200 | CLOCAL | CREAD;
    CHECK(ioctl(fd, TCSETS, &t) == 0);
    serial_struct ss;
    CHECK(ioctl(fd, TIOCGSERIAL, &ss) == 0);
    ss.flags = c.low_latency ? ss.flags | ASYNC_LOW_LATENCY : ss.flags & ~ASYNC_LOW_LATENCY;
    CHECK(ioctl(fd, TIOCSSERIAL, &ss) == 0);
    CHECK(ioctl(fd, TIOCGSERIAL, &ss) == 0);
    CHECK(!!(ss.flags & ASYNC_LOW_LATENCY) == c.low_latency);
    unsigned loop = TIOCM_LOOP;
    CHECK(ioctl(fd, TIOCMBIS, &loop) == 0);

    pid_t kids[processes];
    for (int role = 0; role < processes; role++) {
        kids[role] = fork();
        if (kids[role] == 0)
            exit_(churn(fd, role));
        CHECK(kids[role] > 0);
    }
    int failed = 0;
    for (int role = 0; role < processes; role++) {
        int st = -1;
        CHECK(waitpid(kids[role], &st, 0) == kids[role]);
        if (!wifexited(st) || wexitstatus(st)) {
            printf("    process %d ended with status 0x%x\n", role, st);
            failed = 1;
        }
    }
    // Out of loop-back the echo stops going round; what is left is dropped.
    CHECK(ioctl(fd, TIOCMBIC, &loop) == 0);
    ioctl(fd, TCFLSH, (const void*)TCIOFLUSH);
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
    CHECK(sys(nr::close, fd) == 0);
    return failed;
}

// A port cannot be moved to register access the driver has no accessors
// for, nor to port I/O on a board without a port window: the next probe
// would read through a bogus address.  The port keeps working.
int test_port_moves_refused()
{
    constexpr int UPIO_PORT = 0, UPIO_AU = 4, UPIO_TSI = 5, PORT_16550A = 4, EINVAL = 22;
    int fd = sys(nr::open, (long)"/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    CHECK(fd >= 0);
    serial_struct ss;
    CHECK(ioctl(fd, TIOCGSERIAL, &ss) == 0);
    const serial_struct before = ss;
    const int io_types[] = {UPIO_AU, UPIO_TSI, 9, UPIO_PORT};
    for (int io_type : io_types) {
        ss = before;
        ss.io_type = (char)io_type;
        ss.port = 0x02000000;
        ss.type = PORT_16550A;
        CHECK(ioctl(fd, TIOCSSERIAL, &ss) == -EINVAL);
    }
    CHECK(ioctl(fd, TIOCGSERIAL, &ss) == 0);
    CHECK(ss.io_type == before.io_type && ss.port == before.port && ss.type == before.type);
    CHECK(ioctl(fd, TIOCSSERIAL, &before) == 0);
    CHECK(sys(nr::close, fd) == 0);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    printf("serial tests: start\n");
    int passed = 0, failed = 0, first = 0;
    for (unsigned i = 0; i < sizeof(loop_cases) / sizeof(loop_cases[0]); i++) {
        int r = run_loop_case(loop_cases[i]);
        printf("serial: %s: %s\n", loop_cases[i].name, r ? "FAIL" : "ok");
        if (r) {
            failed++;
            if (!first)
                first = i + 1;
        } else {
            passed++;
        }
    }
    {
        int r = test_port_moves_refused();
        printf("serial: port moves refused: %s\n", r ? "FAIL" : "ok");
        if (r) {
            failed++;
            if (!first)
                first = 100;
        } else {
            passed++;
        }
    }
    printf("serial tests: %d passed, %d failed\n", passed, failed);
    return first;
}
