// Native asynchronous I/O from user space: contexts and their mapped ring,
// reads and writes on a file and a pipe, vectored requests, completions
// read from the ring by hand, eventfd notification, the refusals of bad
// control blocks, and contexts left behind by an exiting process.  Run as
// /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_IO_SETUP = 4241, NR_IO_DESTROY = 4242, NR_IO_GETEVENTS = 4243, NR_IO_SUBMIT = 4244,
               NR_IO_CANCEL = 4245, NR_PIPE2 = 4328, NR_EVENTFD2 = 4325;
constexpr int EBADF = 9, EAGAIN = 11, EFAULT = 14, EINVAL = 22;
constexpr unsigned short PREAD = 0, PWRITE = 1, FSYNC = 2, PREADV = 7, PWRITEV = 8;

struct io_event {
    u64 data, obj;
    long long res, res2;
};
static_assert(sizeof(io_event) == 32);

struct iocb {
    u64 data;
    u32 key, reserved1;
    unsigned short opcode;
    short prio;
    u32 fd;
    u64 buf, nbytes;
    long long offset;
    u64 reserved2;
    u32 flags, resfd;
};
static_assert(sizeof(iocb) == 64);

struct ring {
    u32 id, nr, head, tail, magic, compat, incompat, header_length;
};

struct iovec {
    void* base;
    size_t len;
};

struct ktimespec {
    long sec, nsec;
};

int io_setup(unsigned nr, unsigned long* ctx) { return sys(NR_IO_SETUP, nr, (long)ctx); }
int io_destroy(unsigned long ctx) { return sys(NR_IO_DESTROY, ctx); }
int io_submit(unsigned long ctx, long nr, iocb** cbs) { return sys(NR_IO_SUBMIT, ctx, nr, (long)cbs); }
int io_getevents(unsigned long ctx, long min, long max, io_event* ev, const ktimespec* ts)
{
    return sys(NR_IO_GETEVENTS, ctx, min, max, (long)ev, (long)ts);
}

iocb make(unsigned short op, int fd, const void* buf, u64 n, long long off, u64 data)
{
    iocb cb = {};
    cb.opcode = op;
    cb.fd = fd;
    cb.buf = (unsigned long)buf;
    cb.nbytes = n;
    cb.offset = off;
    cb.data = data;
    return cb;
}

int submit1(unsigned long ctx, iocb* cb) { return io_submit(ctx, 1, &cb); }

unsigned long aio_nr()
{
    char buf[32];
    if (slurp("/proc/sys/fs/aio-nr", buf, sizeof buf) <= 0)
        return ~0ul;
    unsigned long v = 0;
    for (char* p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

int test_setup()
{
    unsigned long ctx = 0;
    CHECK(io_setup(0, &ctx) == -EINVAL);
    ctx = 5;
    CHECK(io_setup(1, &ctx) == -EINVAL);
    ctx = 0;
    CHECK(io_setup(65537, &ctx) == -EAGAIN);
    CHECK(io_setup(0x200001, &ctx) == -EINVAL);
    CHECK(io_setup(1, (unsigned long*)0x10) == -EFAULT);
    CHECK(aio_nr() == 0);

    // 128 events take two pages holding 255; the limit counts 128.
    CHECK(io_setup(128, &ctx) == 0 && ctx != 0);
    const ring* r = (const ring*)ctx;
    CHECK(r->id == ctx && r->nr == 255 && r->head == 0 && r->tail == 0);
    CHECK(r->magic == 0xa10a10a1 && r->compat == 1 && r->incompat == 0 && r->header_length == 32);
    CHECK(aio_nr() == 128);
    unsigned long one = 0;
    CHECK(io_setup(1, &one) == 0);
    CHECK(((const ring*)one)->nr == 127);
    CHECK(aio_nr() == 129);

    CHECK(io_destroy(ctx) == 0);
    CHECK(io_destroy(ctx) == -EINVAL);
    CHECK(io_destroy(12345) == -EINVAL);
    CHECK(io_destroy(one) == 0);
    CHECK(aio_nr() == 0);
    return 0;
}

int test_file()
{
    int fd = open("/aio.dat", O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK(fd >= 0);
    unsigned long ctx = 0;
    CHECK(io_setup(16, &ctx) == 0);

    static char a[4096], b[100], c[50];
    for (int i = 0; i < 4096; i++)
        a[i] = 'a' + i % 26;
    memset(b, 'B', sizeof b);
    memset(c, 'C', sizeof c);
    iocb cbs[3] = {make(PWRITE, fd, a, 4096, 0, 1), make(PWRITE, fd, b, 100, 4096, 2),
                   make(PWRITE, fd, c, 50, 5000, 3)};
    iocb* ptrs[3] = {&cbs[0], &cbs[1], &cbs[2]};
    CHECK(io_submit(ctx, 3, ptrs) == 3);
    io_event ev[4];
    CHECK(io_getevents(ctx, 3, 4, ev, nullptr) == 3);
    long long want_res[4] = {0, 4096, 100, 50};
    for (int i = 0; i < 3; i++) {
        CHECK(ev[i].data >= 1 && ev[i].data <= 3);
        CHECK(ev[i].obj == (unsigned long)ptrs[ev[i].data - 1]);
        CHECK(ev[i].res == want_res[ev[i].data] && ev[i].res2 == 0);
    }

    // A vectored read fills its segments in order; a read past the end
    // is short.
    static char x[10], y[5000], z[100];
    iovec iov[2] = {{x, sizeof x}, {y, sizeof y}};
    iocb rv = make(PREADV, fd, iov, 2, 4090, 7);
    CHECK(submit1(ctx, &rv) == 1);
    CHECK(io_getevents(ctx, 1, 1, ev, nullptr) == 1);
    CHECK(ev[0].data == 7 && ev[0].res == 5050 - 4090);
    CHECK(!memcmp(x, a + 4090, 6) && !memcmp(x + 6, b, 4) && !memcmp(y + 900, c, 50));
    iocb rd = make(PREAD, fd, z, sizeof z, 5040, 8);
    CHECK(submit1(ctx, &rd) == 1);
    CHECK(io_getevents(ctx, 1, 1, ev, nullptr) == 1 && ev[0].res == 10);

    // Writes through a vector.
    iovec wv[2] = {{(void*)"xy", 2}, {(void*)"z", 1}};
    iocb w = make(PWRITEV, fd, wv, 2, 0, 9);
    CHECK(submit1(ctx, &w) == 1);
    CHECK(io_getevents(ctx, 1, 1, ev, nullptr) == 1 && ev[0].res == 3);
    char head[4] = {};
    CHECK(sys(4200, fd, (long)head, 3, 0, 0) == 3);  // pread64
    CHECK(!memcmp(head, "xyz", 3));

    CHECK(io_destroy(ctx) == 0);
    close(fd);
    return 0;
}

int test_pipe()
{
    int p[2];
    CHECK(sys(NR_PIPE2, (long)p, 0) == 0);
    unsigned long ctx = 0;
    CHECK(io_setup(4, &ctx) == 0);

    // A pipe read returns after its first partial read.
    CHECK(write(p[1], "hello", 5) == 5);
    static char x[3], y[10];
    iovec iov[2] = {{x, sizeof x}, {y, sizeof y}};
    iocb rv = make(PREADV, p[0], iov, 2, 0, 1);
    CHECK(submit1(ctx, &rv) == 1);
    io_event ev;
    CHECK(io_getevents(ctx, 1, 1, &ev, nullptr) == 1);
    CHECK(ev.res == 5 && !memcmp(x, "hel", 3) && !memcmp(y, "lo", 2));

    iocb w = make(PWRITE, p[1], "data", 4, 0, 2);
    CHECK(submit1(ctx, &w) == 1);
    CHECK(io_getevents(ctx, 1, 1, &ev, nullptr) == 1 && ev.res == 4);
    char buf[8];
    CHECK(read(p[0], buf, sizeof buf) == 4 && !memcmp(buf, "data", 4));

    // The descriptor must be open for the direction asked.
    iocb bad = make(PREAD, p[1], buf, 4, 0, 3);
    CHECK(submit1(ctx, &bad) == -EBADF);
    CHECK(io_destroy(ctx) == 0);
    close(p[0]);
    close(p[1]);
    return 0;
}

int test_refusals()
{
    int fd = open("/aio.dat", O_RDWR);
    CHECK(fd >= 0);
    unsigned long ctx = 0;
    CHECK(io_setup(8, &ctx) == 0);
    static char buf[16];

    // The third of five is refused: two are submitted.
    iocb cbs[5];
    iocb* ptrs[5];
    for (int i = 0; i < 5; i++) {
        cbs[i] = make(PREAD, fd, buf, 4, 0, i);
        ptrs[i] = &cbs[i];
    }
    cbs[2].reserved2 = 1;
    CHECK(io_submit(ctx, 5, ptrs) == 2);
    io_event ev[8];
    CHECK(io_getevents(ctx, 2, 8, ev, nullptr) == 2);

    struct refusal {
        const char* what;
        iocb cb;
        int error;
    } refusals[] = {
        {"reserved word", make(PREAD, fd, buf, 4, 0, 0), -EINVAL},
        {"sync", make(FSYNC, fd, nullptr, 0, 0, 0), -EINVAL},
        {"unknown operation", make(5, fd, buf, 4, 0, 0), -EINVAL},
        {"no descriptor", make(PREAD, 77, buf, 4, 0, 0), -EBADF},
        {"count beyond 31 bits", make(PREAD, fd, buf, 0x80000000ull, 0, 0), -EINVAL},
        {"buffer beyond 32 bits", make(PREAD, fd, (void*)0, 4, 0, 0), -EINVAL},
        {"kernel buffer", make(PREAD, fd, (void*)0x80001000, 4, 0, 0), -EFAULT},
        {"negative position", make(PREAD, fd, buf, 4, -8, 0), -EINVAL},
    };
    refusals[0].cb.reserved1 = 1;
    refusals[5].cb.buf = 0x100000000ull;
    for (refusal& r : refusals) {
        int got = submit1(ctx, &r.cb);
        if (got != r.error) {
            printf("    %s: %d, want %d\n", r.what, got, r.error);
            return 1;
        }
    }
    // An unmapped user buffer is found out by the request itself.
    iocb unmapped = make(PREAD, fd, (void*)0x10, 4, 0, 5);
    CHECK(submit1(ctx, &unmapped) == 1);
    CHECK(io_getevents(ctx, 1, 1, ev, nullptr) == 1 && ev[0].data == 5 && ev[0].res == -EFAULT);

    CHECK(io_submit(ctx, -1, ptrs) == -EINVAL);
    CHECK(io_submit(ctx, 1, (iocb**)0x10) == -EFAULT);
    CHECK(io_submit(999, 1, ptrs) == -EINVAL);

    // Reading events: bounds, and a zero timeout that returns at once.
    CHECK(io_getevents(ctx, 2, 1, ev, nullptr) == -EINVAL);
    CHECK(io_getevents(ctx, -1, 1, ev, nullptr) == -EINVAL);
    CHECK(io_getevents(ctx, 200, 200, ev, nullptr) == -EINVAL);
    ktimespec zero = {0, 0};
    CHECK(io_getevents(ctx, 1, 1, ev, &zero) == 0);
    CHECK(io_getevents(ctx, 0, 1, ev, nullptr) == 0);
    ktimespec short_wait = {0, 20000000};
    CHECK(io_getevents(ctx, 1, 1, ev, &short_wait) == 0);
    CHECK(io_getevents(999, 1, 1, ev, &zero) == -EINVAL);

    // Reads have no cancel method.
    CHECK(sys(NR_IO_CANCEL, ctx, (long)&cbs[0], (long)ev) == -EINVAL);
    CHECK(sys(NR_IO_CANCEL, ctx, 0x10, (long)ev) == -EFAULT);
    CHECK(io_destroy(ctx) == 0);
    close(fd);
    return 0;
}

int test_ring_and_eventfd()
{
    int fd = open("/aio.dat", O_RDWR);
    CHECK(fd >= 0);
    unsigned long ctx = 0;
    CHECK(io_setup(8, &ctx) == 0);
    int efd = sys(NR_EVENTFD2, 0, 0);
    CHECK(efd >= 0);

    static char buf[8];
    iocb cbs[2] = {make(PREAD, fd, buf, 4, 0, 11), make(PREAD, fd, buf + 4, 4, 4, 12)};
    cbs[0].flags = cbs[1].flags = 1;
    cbs[0].resfd = cbs[1].resfd = efd;
    iocb* ptrs[2] = {&cbs[0], &cbs[1]};
    CHECK(io_submit(ctx, 2, ptrs) == 2);
    u64 count = 0;
    CHECK(read(efd, &count, 8) == 8 && count == 2);

    // The process consumes the first event from the ring itself.
    ring* r = (ring*)ctx;
    CHECK(r->tail == 2 && r->head == 0);
    io_event* slots = (io_event*)(r + 1);
    CHECK(slots[0].data == 11 && slots[0].res == 4);
    r->head = 1;
    io_event ev[2];
    CHECK(io_getevents(ctx, 1, 2, ev, nullptr) == 1 && ev[0].data == 12);
    CHECK(r->head == 2);

    // A head beyond the ring is taken modulo its size.
    iocb third = make(PREAD, fd, buf, 4, 0, 13);
    CHECK(submit1(ctx, &third) == 1);
    r->head = r->nr * 3 + 2;
    CHECK(io_getevents(ctx, 1, 1, ev, nullptr) == 1 && ev[0].data == 13);

    // An eventfd that is not one is refused.
    iocb bad = make(PREAD, fd, buf, 4, 0, 14);
    bad.flags = 1;
    bad.resfd = fd;
    CHECK(submit1(ctx, &bad) == -EINVAL);
    CHECK(io_destroy(ctx) == 0);
    close(efd);
    close(fd);
    return 0;
}

int test_exit()
{
    // A process that leaves its contexts behind gives their events back.
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long ctx = 0;
        if (io_setup(32, &ctx) != 0)
            exit_(1);
        int fd = open("/aio.dat", O_RDONLY);
        static char buf[4];
        iocb cb = make(PREAD, fd, buf, 4, 0, 1);
        exit_(submit1(ctx, &cb) == 1 && aio_nr() == 32 ? 0 : 2);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    CHECK(aio_nr() == 0);

    // The limit can be lowered; the sum of live contexts respects it.
    int fd = open("/proc/sys/fs/aio-max-nr", O_WRONLY);
    CHECK(fd >= 0);
    CHECK(write(fd, "100\n", 4) == 4);
    close(fd);
    unsigned long a = 0, b = 0;
    CHECK(io_setup(101, &a) == -EAGAIN);
    CHECK(io_setup(60, &a) == 0);
    CHECK(io_setup(60, &b) == -EAGAIN);
    CHECK(io_destroy(a) == 0);
    CHECK(io_setup(60, &b) == 0 && io_destroy(b) == 0);
    fd = open("/proc/sys/fs/aio-max-nr", O_WRONLY);
    CHECK(write(fd, "65536\n", 6) == 6);
    close(fd);
    return 0;
}

// The number after a key at the start of a line of a /proc file; -1 when
// missing.
long field(const char* path, const char* key)
{
    static char buf[8192];
    if (slurp(path, buf, sizeof buf) <= 0)
        return -1;
    int klen = strlen(key);
    for (char* p = buf; *p; p++) {
        if ((p != buf && p[-1] != '\n') || memcmp(p, key, klen) != 0)
            continue;
        p += klen;
        while (*p == ' ' || *p == '\t')
            p++;
        long v = 0;
        for (; *p >= '0' && *p <= '9'; p++)
            v = v * 10 + (*p - '0');
        return v;
    }
    return -1;
}

long locked_kb() { return field("/proc/self/status", "VmLck:"); }
// Pages marked locked so far (an event count, exact at every read).
long pages_mlocked() { return field("/proc/vmstat", "unevictable_pgs_mlocked "); }

int test_locked_ring()
{
    // In an address space that locks all its future mappings, the ring
    // is mapped locked and populated like every other mapping.
    constexpr long NR_MLOCKALL = 4156, MCL_CURRENT = 1, MCL_FUTURE = 2;
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_MLOCKALL, MCL_CURRENT | MCL_FUTURE) != 0)
            exit_(1);
        long before = locked_kb(), mlocked = pages_mlocked();
        unsigned long ctx = 0;
        if (before < 0 || mlocked < 0 || io_setup(128, &ctx) != 0)
            exit_(2);
        const ring* r = (const ring*)ctx;
        if (r->magic != 0xa10a10a1 || r->nr != 255)
            exit_(3);
        // Both ring pages are accounted locked and were brought in locked.
        if (locked_kb() != before + 8 || pages_mlocked() < mlocked + 2)
            exit_(4);
        int fd = open("/aio.dat", O_RDONLY);
        static char buf[4];
        iocb cb = make(PREAD, fd, buf, 4, 0, 7);
        io_event ev;
        if (submit1(ctx, &cb) != 1 || io_getevents(ctx, 1, 1, &ev, nullptr) != 1 || ev.data != 7)
            exit_(5);
        if (io_destroy(ctx) != 0 || locked_kb() != before)
            exit_(6);
        exit_(0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (status)
        printf("    locked ring: child status %x\n", status);
    CHECK(status == 0);
    CHECK(aio_nr() == 0);
    return 0;
}

const test_case cases[] = {
    {"setup", test_setup},         {"file", test_file},
    {"pipe", test_pipe},           {"refusals", test_refusals},
    {"ring and eventfd", test_ring_and_eventfd}, {"exit", test_exit},
    {"locked ring", test_locked_ring},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return run_cases("aio", cases);
}
