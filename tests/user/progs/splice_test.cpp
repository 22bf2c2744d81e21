// Splicing from user space: file to pipe and back at given offsets, pipe
// to pipe by moving and by sharing buffers (tee), user memory into and out
// of a pipe (vmsplice), file to file (sendfile), and the refusals of each.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_SPLICE = 4304, NR_TEE = 4306, NR_VMSPLICE = 4307, NR_PIPE2 = 4328, NR_SENDFILE = 4207,
               NR_SENDFILE64 = 4237, NR_IOCTL = 4054, NR_LSEEK = 4019;
constexpr int EBADF = 9, EAGAIN = 11, EINVAL = 22, ESPIPE = 29, EPIPE = 32;
constexpr int O_APPEND = 0x8, O_NONBLOCK = 0x80;
constexpr unsigned SPLICE_F_NONBLOCK = 2, FIONREAD = 0x467f;

struct iovec {
    const void* base;
    size_t len;
};

int pipe2(int fds[2], int flags = 0) { return sys(NR_PIPE2, (long)fds, flags); }
long splice(int in, long long* off_in, int out, long long* off_out, size_t len, unsigned flags)
{
    return sys(NR_SPLICE, in, (long)off_in, out, (long)off_out, len, flags);
}
long tee(int in, int out, size_t len, unsigned flags) { return sys(NR_TEE, in, out, len, flags); }
int queued(int fd)
{
    int n = -1;
    sys(NR_IOCTL, fd, FIONREAD, (long)&n);
    return n;
}
long tell(int fd) { return sys(NR_LSEEK, fd, 0, 1 /* SEEK_CUR */); }

char pattern(int k) { return (char)('a' + (k * 7 + k / 251) % 26); }

// A file of n bytes of the pattern.
int make_file(const char* path, int n)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    char buf[512];
    for (int done = 0; done < n;) {
        int chunk = n - done < 512 ? n - done : 512;
        for (int k = 0; k < chunk; k++)
            buf[k] = pattern(done + k);
        if (write(fd, buf, chunk) != chunk)
            return -1;
        done += chunk;
    }
    sys(NR_LSEEK, fd, 0, 0);
    return fd;
}

bool pipe_holds_pattern(int rfd, int from, int n)
{
    char buf[512];
    for (int done = 0; done < n;) {
        int chunk = n - done < 512 ? n - done : 512;
        if (read(rfd, buf, chunk) != chunk)
            return false;
        for (int k = 0; k < chunk; k++)
            if (buf[k] != pattern(from + done + k))
                return false;
        done += chunk;
    }
    return true;
}

int test_refusals()
{
    int p[2], q[2];
    CHECK(pipe2(p) == 0 && pipe2(q) == 0);
    long long off = 0;
    // Length 0 looks at nothing.
    CHECK(splice(99, nullptr, 98, nullptr, 0, 0) == 0 && tee(99, 98, 0, 0) == 0);
    CHECK(splice(99, nullptr, p[1], nullptr, 10, 0) == -EBADF);
    CHECK(splice(p[1], nullptr, q[1], nullptr, 10, 0) == -EBADF);
    CHECK(splice(p[0], &off, q[1], nullptr, 10, 0) == -ESPIPE);
    CHECK(splice(p[0], nullptr, p[1], nullptr, 10, 0) == -EINVAL);
    CHECK(tee(p[0], p[1], 10, 0) == -EINVAL);
    int f = make_file("/tmp/r", 100), g = make_file("/tmp/s", 0);
    CHECK(splice(f, nullptr, g, nullptr, 10, 0) == -EINVAL);
    CHECK(tee(f, q[1], 10, 0) == -EINVAL);
    int app = open("/tmp/s", O_WRONLY | O_APPEND);
    CHECK(write(p[1], "abc", 3) == 3);
    CHECK(splice(p[0], nullptr, app, nullptr, 3, 0) == -EINVAL);
    CHECK(splice(f, nullptr, p[1], &off, 3, 0) == -ESPIPE);

    // An empty pipe: -EAGAIN without waiting while writers exist, the end
    // once they are gone.
    int e[2];
    CHECK(pipe2(e) == 0);
    CHECK(splice(e[0], nullptr, g, nullptr, 10, SPLICE_F_NONBLOCK) == -EAGAIN);
    close(e[1]);
    CHECK(splice(e[0], nullptr, g, nullptr, 10, 0) == 0);
    // A pipe whose readers are gone: SIGPIPE (ignored here) and -EPIPE.
    k_sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    CHECK(sigaction(SIGPIPE, &ign, nullptr) == 0);
    int r[2];
    CHECK(pipe2(r) == 0);
    close(r[0]);
    CHECK(splice(f, nullptr, r[1], nullptr, 10, 0) == -EPIPE);

    iovec v[1] = {{"x", 1}};
    CHECK(sys(NR_VMSPLICE, p[1], (long)v, 1025, 0) == -EINVAL);
    CHECK(sys(NR_VMSPLICE, p[1], (long)v, 0, 0) == 0);
    CHECK(sys(NR_VMSPLICE, f, (long)v, 1, 0) == -EBADF);
    return 0;
}

int test_file_and_pipe()
{
    int f = make_file("/tmp/f", 10000);
    CHECK(f >= 0);
    int p[2];
    CHECK(pipe2(p) == 0);

    // From a given offset: the offset moves, the file position does not.
    long long off = 100;
    CHECK(splice(f, &off, p[1], nullptr, 5000, 0) == 5000);
    CHECK(off == 5100 && tell(f) == 0);
    CHECK(pipe_holds_pattern(p[0], 100, 5000));
    // Without one the file position moves; the last page is partial.
    CHECK(sys(NR_LSEEK, f, 9000, 0) == 9000);
    CHECK(splice(f, nullptr, p[1], nullptr, 60000, 0) == 1000);
    CHECK(tell(f) == 10000 && pipe_holds_pattern(p[0], 9000, 1000));
    CHECK(splice(f, nullptr, p[1], nullptr, 100, 0) == 0);

    // Pipe to file, at an offset and at the file position.
    int g = make_file("/tmp/g", 0);
    char buf[3000];
    for (int k = 0; k < 3000; k++)
        buf[k] = pattern(k);
    CHECK(write(p[1], buf, 3000) == 3000);
    long long out_off = 50;
    CHECK(splice(p[0], nullptr, g, &out_off, 3000, 0) == 3000);
    CHECK(out_off == 3050 && tell(g) == 0);
    CHECK(write(p[1], "tail", 4) == 4);
    CHECK(sys(NR_LSEEK, g, 3050, 0) == 3050);
    CHECK(splice(p[0], nullptr, g, nullptr, 100, 0) == 4 && tell(g) == 3054);
    char back[3054];
    CHECK(sys(NR_LSEEK, g, 0, 0) == 0 && read(g, back, sizeof back) == 3054);
    for (int k = 0; k < 50; k++)
        CHECK(back[k] == 0);
    CHECK(!memcmp(back + 50, buf, 3000) && !memcmp(back + 3050, "tail", 4));

    // Into /dev/null: consumed.
    int null = open("/dev/null", O_WRONLY);
    CHECK(write(p[1], buf, 1000) == 1000);
    CHECK(splice(p[0], nullptr, null, nullptr, 1000, 0) == 1000 && queued(p[0]) == 0);
    return 0;
}

int test_pipe_to_pipe()
{
    int a[2], b[2];
    CHECK(pipe2(a) == 0 && pipe2(b) == 0);
    char buf[100];
    for (int k = 0; k < 100; k++)
        buf[k] = pattern(k);
    CHECK(write(a[1], buf, 100) == 100);
    // tee duplicates without consuming.
    CHECK(tee(a[0], b[1], 10, 0) == 10);
    CHECK(queued(a[0]) == 100 && queued(b[0]) == 10);
    CHECK(pipe_holds_pattern(b[0], 0, 10));
    // A partial splice shares the buffer; a whole one moves it.
    CHECK(splice(a[0], nullptr, b[1], nullptr, 30, 0) == 30);
    CHECK(queued(a[0]) == 70 && pipe_holds_pattern(b[0], 0, 30));
    CHECK(splice(a[0], nullptr, b[1], nullptr, 1000, 0) == 70);
    CHECK(queued(a[0]) == 0 && pipe_holds_pattern(b[0], 30, 70));
    CHECK(splice(a[0], nullptr, b[1], nullptr, 10, SPLICE_F_NONBLOCK) == -EAGAIN);
    CHECK(tee(a[0], b[1], 10, SPLICE_F_NONBLOCK) == -EAGAIN);

    // A blocked splice wakes when the input gets data.
    pid_t child = fork();
    if (child == 0) {
        const long ts[2] = {0, 50000000};
        sys(nr::nanosleep, (long)ts, 0);
        exit_(write(a[1], "late", 4) == 4 ? 0 : 1);
    }
    CHECK(splice(a[0], nullptr, b[1], nullptr, 10, 0) == 4);
    int st;
    CHECK(waitpid(child, &st, 0) == child && st == 0);
    CHECK(read(b[0], buf, 4) == 4 && !memcmp(buf, "late", 4));
    return 0;
}

int test_vmsplice()
{
    int p[2];
    CHECK(pipe2(p) == 0);
    static char page_a[6000], page_b[100];
    for (int k = 0; k < 6000; k++)
        page_a[k] = pattern(k);
    for (int k = 0; k < 100; k++)
        page_b[k] = pattern(6000 + k);
    iovec in[2] = {{page_a, 6000}, {page_b, 100}};
    CHECK(sys(NR_VMSPLICE, p[1], (long)in, 2, 0) == 6100);
    CHECK(queued(p[0]) == 6100);
    // Out of the pipe into user memory, across two segments.
    static char out_a[4000], out_b[4000];
    iovec out[2] = {{out_a, 4000}, {out_b, 4000}};
    CHECK(sys(NR_VMSPLICE, p[0], (long)out, 2, 0) == 6100);
    for (int k = 0; k < 4000; k++)
        CHECK(out_a[k] == pattern(k));
    for (int k = 0; k < 2100; k++)
        CHECK(out_b[k] == pattern(4000 + k));
    CHECK(sys(NR_VMSPLICE, p[0], (long)out, 1, SPLICE_F_NONBLOCK) == -EAGAIN);
    return 0;
}

int test_sendfile()
{
    int f = make_file("/tmp/h", 20000);
    int g = make_file("/tmp/i", 0);
    long off = 1000;
    CHECK(sys(NR_SENDFILE, g, f, (long)&off, 5000) == 5000);
    CHECK(off == 6000 && tell(f) == 0 && tell(g) == 5000);
    CHECK(sys(NR_SENDFILE, g, f, 0, 100000) == 20000 && tell(f) == 20000);
    long long off64 = 19990;
    CHECK(sys(NR_SENDFILE64, g, f, (long)&off64, 100) == 10 && off64 == 20000);
    CHECK(sys(NR_LSEEK, g, 0, 0) == 0);
    CHECK(pipe_holds_pattern(g, 1000, 5000) && pipe_holds_pattern(g, 0, 20000));
    CHECK(pipe_holds_pattern(g, 19990, 10));

    // Only files that can be spliced from: not a pipe, not a character
    // device.
    int p[2];
    CHECK(pipe2(p) == 0 && write(p[1], "x", 1) == 1);
    CHECK(sys(NR_SENDFILE, g, p[0], (long)&off, 1) == -ESPIPE);
    CHECK(sys(NR_SENDFILE, g, p[0], 0, 1) == -EINVAL);
    int zero = open("/dev/zero", O_RDONLY);
    CHECK(sys(NR_SENDFILE, g, zero, 0, 10) == -EINVAL);
    int null = open("/dev/null", O_WRONLY);
    CHECK(sys(NR_SENDFILE, null, f, (long)&off, 1000) == 1000);
    return 0;
}

// A killed task stops copying between rounds instead of finishing a long
// transfer first.
int test_sendfile_killed()
{
    constexpr long NR_FTRUNCATE = 4093;
    constexpr long size = 64l << 20;
    int f = make_file("/tmp/big", 0);
    int g = make_file("/tmp/copy", 0);
    CHECK(sys(NR_FTRUNCATE, f, size) == 0);
    pid_t child = fork();
    if (child == 0) {
        sys(NR_SENDFILE, g, f, 0, size);
        exit_(0);
    }
    CHECK(child > 0);
    struct { long sec, nsec; } delay = {0, 50 * 1000 * 1000};
    sys(nr::nanosleep, (long)&delay, 0);
    CHECK(kill(child, 9) == 0);
    int st = 0;
    CHECK(waitpid(child, &st, 0) == child && wifsignaled(st) && wtermsig(st) == 9);
    long copied = sys(NR_LSEEK, g, 0, 2 /* SEEK_END */);
    CHECK(copied >= 0 && copied < size);
    CHECK(sys(NR_FTRUNCATE, f, 0) == 0 && sys(NR_FTRUNCATE, g, 0) == 0);
    return 0;
}

// A non-blocking output pipe that is full refuses at once.
int test_full_pipe()
{
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);
    char buf[4096] = {};
    while (write(p[1], buf, sizeof buf) > 0) {
    }
    int f = make_file("/tmp/j", 4096);
    CHECK(splice(f, nullptr, p[1], nullptr, 4096, SPLICE_F_NONBLOCK) == -EAGAIN);
    int q[2];
    CHECK(pipe2(q) == 0 && write(q[1], "abc", 3) == 3);
    CHECK(splice(q[0], nullptr, p[1], nullptr, 3, SPLICE_F_NONBLOCK) == -EAGAIN);
    CHECK(queued(q[0]) == 3);
    return 0;
}

// A tmpfs file splices its own pages: what a pipe holds is the file's page,
// so a write to the file after the splice shows in what the pipe gives.
// Holes come as zeros; a pipe drains into a tmpfs file past its end.
int test_tmpfs_pages()
{
    constexpr long NR_MKDIR = 4039, NR_FTRUNCATE = 4093;
    CHECK(sys(NR_MKDIR, (long)"/tmp/shm", 0755) == 0);
    CHECK(sys(nr::mount, (long)"tmpfs", (long)"/tmp/shm", (long)"tmpfs", 0, 0) == 0);
    int f = make_file("/tmp/shm/a", 8192);
    CHECK(f >= 0);
    int p[2];
    CHECK(pipe2(p) == 0);
    CHECK(splice(f, nullptr, p[1], nullptr, 4096, 0) == 4096);
    CHECK(sys(NR_LSEEK, f, 10, 0) == 10 && write(f, "XYZ", 3) == 3);
    char buf[4096];
    CHECK(read(p[0], buf, sizeof buf) == 4096);
    CHECK(buf[9] == pattern(9) && memcmp(buf + 10, "XYZ", 3) == 0 && buf[13] == pattern(13));

    CHECK(sys(NR_FTRUNCATE, f, 20000) == 0);
    long long off = 12288;
    CHECK(splice(f, &off, p[1], nullptr, 8192, 0) == 20000 - 12288);
    CHECK(off == 20000 && queued(p[0]) == 20000 - 12288);
    for (int done = 0; done < 20000 - 12288;) {
        int n = read(p[0], buf, sizeof buf);
        CHECK(n > 0);
        for (int k = 0; k < n; k++)
            CHECK(buf[k] == 0);
        done += n;
    }

    CHECK(write(p[1], "tail", 4) == 4);
    off = 30000;
    CHECK(splice(p[0], nullptr, f, &off, 4, 0) == 4);
    CHECK(off == 30004 && sys(NR_LSEEK, f, 0, 2 /* SEEK_END */) == 30004);
    CHECK(sys(NR_LSEEK, f, 30000, 0) == 30000 && read(f, buf, 8) == 4 && memcmp(buf, "tail", 4) == 0);
    close(f);
    close(p[0]);
    close(p[1]);
    return 0;
}

const test_case cases[] = {
    {"refusals", test_refusals}, {"file_and_pipe", test_file_and_pipe}, {"pipe_to_pipe", test_pipe_to_pipe},
    {"vmsplice", test_vmsplice}, {"sendfile", test_sendfile},           {"full_pipe", test_full_pipe},
    {"sendfile_killed", test_sendfile_killed}, {"tmpfs_pages", test_tmpfs_pages},
};

}  // namespace

int main(int, char**, char**)
{
    return run_cases("splice", cases);
}
