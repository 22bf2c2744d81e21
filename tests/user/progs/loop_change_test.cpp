// What a loop device's owner may change while the device does I/O: the
// backing file (never the device itself or a loop device stacked on it),
// the transfer and its key, the offset and size limit; and what one
// binding leaves to the next.  Readers and writers run on one CPU while
// the owner makes the changes on the other.  Run as /init; each case runs
// in a child, and the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_CHMOD = 4015, NR_FTRUNCATE = 4093, NR_IOCTL = 4054, NR_FSYNC = 4118, NR_SETRESUID = 4185,
               NR_PREAD = 4200, NR_PWRITE = 4201, NR_FSTAT64 = 4215, NR_SCHED_SETAFFINITY = 4239;
constexpr int EINVAL = 22;
constexpr int O_DIRECT = 0x8000;
constexpr int PROT_RW = 3, MAP_SHARED_ANON = 0x801;
constexpr unsigned BLKGETSIZE64 = 0x40041272, BLKFLSBUF = 0x20001261;
constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01, LOOP_SET_STATUS64 = 0x4C04,
                   LOOP_GET_STATUS64 = 0x4C05, LOOP_CHANGE_FD = 0x4C06;
constexpr unsigned LO_CRYPT_XOR = 1, LO_FLAGS_PARTSCAN = 8;

struct loop_info64 {
    u64 lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
    u32 lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
    char lo_file_name[64];
    char lo_crypt_name[64];
    unsigned char lo_encrypt_key[32];
    u64 lo_init[2];
};
static_assert(sizeof(loop_info64) == 232);

constexpr int FILE_SIZE = 1 << 20;
constexpr unsigned char KEY[4] = {0x5a, 0xa5, 0x3c, 0xc3};

int ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
ssize_t pread(int fd, void* buf, size_t n, long long pos)
{
    return sys(NR_PREAD, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}
ssize_t pwrite(int fd, const void* buf, size_t n, long long pos)
{
    return sys(NR_PWRITE, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}
long long file_size(int fd)
{
    stat64 st;
    return sys(NR_FSTAT64, fd, (long)&st) ? -1 : st.st_size;
}
void pin_to_cpu(int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(NR_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask);
}
void pin_to_cpu(int pid, int cpu)
{
    unsigned long mask = 1ul << cpu;
    sys(NR_SCHED_SETAFFINITY, pid, sizeof mask, (long)&mask);
}

// The device's thread, found by its name; 0 when there is none.
int loop_thread_pid(int n)
{
    char want[16], path[32], comm[32];
    snprintf(want, sizeof want, "loop%d\n", n);
    for (int pid = 2; pid < 4096; pid++) {
        snprintf(path, sizeof path, "/proc/%d/comm", pid);
        if (slurp(path, comm, sizeof comm) > 0 && strcmp(comm, want) == 0)
            return pid;
    }
    return 0;
}

void msleep(int ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)ts, 0);
}

unsigned rnd_state = 1;
unsigned rnd(unsigned n)
{
    rnd_state = rnd_state * 1103515245 + 12345;
    return (rnd_state >> 8) % n;
}

using pattern_fn = unsigned char (*)(long long pos);
unsigned char pattern(long long pos) { return (unsigned char)((pos * 7 + (pos >> 9)) & 0xff); }
// The same in every sector: it reads alike through windows a sector apart.
unsigned char sector_pattern(long long pos) { return (unsigned char)((pos & 511) * 7 + 3); }

// A file of `size` bytes holding a pattern.
int make_backing(const char* path, int size = FILE_SIZE, pattern_fn fill = pattern)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return fd;
    static unsigned char buf[4096];
    for (int pos = 0; pos < size; pos += sizeof buf) {
        for (int k = 0; k < (int)sizeof buf; k++)
            buf[k] = fill(pos + k);
        if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf)
            return -1;
    }
    return fd;
}

// Binds loop device n to the file at path opened with mode; the device's
// descriptor or an error.
int bind(int n, const char* path, int mode = O_RDWR)
{
    int bfd = open(path, mode);
    if (bfd < 0)
        return bfd;
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/loop%d", n);
    int fd = open(dev, O_RDWR);
    int err = fd < 0 ? fd : ioctl(fd, LOOP_SET_FD, bfd);
    close(bfd);
    if (err && fd >= 0)
        close(fd);
    return err ? err : fd;
}

int detach(int fd)
{
    int err = ioctl(fd, LOOP_CLR_FD, 0L);
    close(fd);
    return err;
}

int set_status(int fd, u64 offset, u64 sizelimit, bool xor_key, u32 flags = 0)
{
    loop_info64 info;
    memset(&info, 0, sizeof info);
    info.lo_offset = offset;
    info.lo_sizelimit = sizelimit;
    info.lo_flags = flags;
    if (xor_key) {
        info.lo_encrypt_type = LO_CRYPT_XOR;
        info.lo_encrypt_key_size = sizeof KEY;
        memcpy(info.lo_encrypt_key, KEY, sizeof KEY);
    }
    return ioctl(fd, LOOP_SET_STATUS64, &info);
}

// Every 512-byte sector of a read holds the pattern of its place, plain
// or XORed with the key (pieces of the transfer start on sectors).
bool sectors_hold_pattern(const unsigned char* buf, int len, long long pos, pattern_fn fill = pattern)
{
    for (int s = 0; s < len; s += 512) {
        bool plain = true, keyed = true;
        for (int k = s; k < s + 512; k++) {
            unsigned char want = fill(pos + k);
            plain &= buf[k] == want;
            keyed &= buf[k] == (want ^ KEY[(pos + k) % 4]);
        }
        if (!plain && !keyed)
            return false;
    }
    return true;
}

// A page shared by the case and its children: the stop flag and the
// children's findings.
struct shared_state {
    volatile int stop;
    volatile int bad_reads;
    volatile int short_reads;
    volatile int reads;
    volatile int writes;
};

// A rough count: where several children bump one counter, some bumps may be lost.
void bump(volatile int& counter) { counter = counter + 1; }

shared_state* map_shared()
{
    void* p = mmap(nullptr, 4096, PROT_RW, MAP_SHARED_ANON, -1, 0);
    return mmap_failed(p) ? nullptr : static_cast<shared_state*>(p);
}

// The owner lets the children's I/O go on between two changes: true once
// they finished `count` more calls, false when they made no progress for
// two seconds.
bool io_went_on(shared_state* st, int count)
{
    int start = st->reads + st->writes;
    for (int ms = 0; ms < 2000; ms++) {
        if (st->reads + st->writes - start >= count)
            return true;
        msleep(1);
    }
    return false;
}

int wait_all(const pid_t* kids, int n)
{
    int failed = 0;
    for (int k = 0; k < n; k++) {
        int status = -1;
        if (waitpid(kids[k], &status, 0) != kids[k] || status != 0)
            failed++;
    }
    return failed;
}

// A device whose new file is the device itself, or a loop device bound
// over it, would wait on its own pages for ever.
int test_change_fd_refuses_loops()
{
    CHECK(make_backing("/tmp/ro.img", 65536) >= 0);
    int fd0 = bind(0, "/tmp/ro.img", O_RDONLY);
    CHECK(fd0 >= 0);
    int self = open("/dev/loop0", O_RDONLY);
    CHECK(self >= 0);
    CHECK(ioctl(fd0, LOOP_CHANGE_FD, self) == -EINVAL);

    int fd1 = open("/dev/loop1", O_RDWR);
    CHECK(fd1 >= 0);
    CHECK(ioctl(fd1, LOOP_SET_FD, self) == 0);
    int upper = open("/dev/loop1", O_RDONLY);
    CHECK(upper >= 0);
    CHECK(ioctl(fd0, LOOP_CHANGE_FD, upper) == -EINVAL);
    close(upper);

    // Both still read their data, and still detach.
    static unsigned char buf[4096];
    CHECK(ioctl(fd0, BLKFLSBUF, 0L) == 0);
    CHECK(pread(fd0, buf, 4096, 8192) == 4096 && sectors_hold_pattern(buf, 4096, 8192));
    CHECK(pread(fd1, buf, 4096, 4096) == 4096 && sectors_hold_pattern(buf, 4096, 4096));
    CHECK(detach(fd1) == 0);
    close(self);

    // Another file of the same size is still taken.
    CHECK(make_backing("/tmp/ro2.img", 65536) >= 0);
    int other = open("/tmp/ro2.img", O_RDONLY);
    CHECK(ioctl(fd0, LOOP_CHANGE_FD, other) == 0);
    close(other);
    CHECK(detach(fd0) == 0);
    return 0;
}

// A partition of the device is the device too: one that spans it whole
// has its size, and the thread would wait on its own pages through it,
// directly or through a loop device bound over it.  A partition of another
// loop device is still taken.
int test_change_fd_refuses_own_partition()
{
    static unsigned char mbr[512];
    constexpr int SIZE = 65536;
    // One partition from sector 0 over the whole file.
    mbr[450] = 0x83;
    mbr[458] = (SIZE / 512) & 0xff;
    mbr[459] = (SIZE / 512) >> 8;
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    static const char* const paths[] = {"/tmp/part0.img", "/tmp/part2.img"};
    for (const char* path : paths) {
        int bfd = make_backing(path, SIZE);
        CHECK(bfd >= 0 && pwrite(bfd, mbr, 512, 0) == 512);
        close(bfd);
    }
    int fd0 = bind(0, "/tmp/part0.img", O_RDONLY);
    int fd2 = bind(2, "/tmp/part2.img", O_RDONLY);
    CHECK(fd0 >= 0 && fd2 >= 0);
    CHECK(set_status(fd0, 0, 0, false, LO_FLAGS_PARTSCAN) == 0);
    CHECK(set_status(fd2, 0, 0, false, LO_FLAGS_PARTSCAN) == 0);
    int own = open("/dev/loop0p1", O_RDONLY);
    int other = open("/dev/loop2p1", O_RDONLY);
    CHECK(own >= 0 && other >= 0);
    u64 size = 0;
    CHECK(ioctl(own, BLKGETSIZE64, &size) == 0 && size == SIZE);
    CHECK(ioctl(fd0, LOOP_CHANGE_FD, own) == -EINVAL);

    int fd1 = open("/dev/loop1", O_RDWR);
    CHECK(fd1 >= 0 && ioctl(fd1, LOOP_SET_FD, own) == 0);
    int upper = open("/dev/loop1", O_RDONLY);
    CHECK(upper >= 0);
    CHECK(ioctl(fd0, LOOP_CHANGE_FD, upper) == -EINVAL);
    close(upper);
    static unsigned char buf[4096];
    CHECK(ioctl(fd0, BLKFLSBUF, 0L) == 0);
    CHECK(pread(fd0, buf, 4096, 8192) == 4096 && sectors_hold_pattern(buf, 4096, 8192));
    CHECK(detach(fd1) == 0);
    close(own);

    CHECK(ioctl(fd0, LOOP_CHANGE_FD, other) == 0);
    close(other);
    CHECK(ioctl(fd0, BLKFLSBUF, 0L) == 0);
    CHECK(pread(fd0, buf, 4096, 8192) == 4096 && sectors_hold_pattern(buf, 4096, 8192));
    CHECK(detach(fd0) == 0);
    CHECK(detach(fd2) == 0);
    return 0;
}

// The XOR transfer with its key and partition scanning asked for in one
// call: the scan reads through the transfer, which must have its key.
int test_status_with_partition_scan()
{
    CHECK(make_backing("/tmp/scan.img") >= 0);
    int fd = bind(0, "/tmp/scan.img");
    CHECK(fd >= 0);
    CHECK(set_status(fd, 0, 0, true, LO_FLAGS_PARTSCAN) == 0);
    loop_info64 info;
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && (info.lo_flags & LO_FLAGS_PARTSCAN) &&
          info.lo_encrypt_type == LO_CRYPT_XOR);
    static unsigned char buf[4096];
    CHECK(pread(fd, buf, 4096, 4096) == 4096);
    for (int k = 0; k < 4096; k++)
        CHECK(buf[k] == (pattern(4096 + k) ^ KEY[k % 4]));
    CHECK(detach(fd) == 0);
    return 0;
}

// An ordinary user switches the XOR transfer on and off on a node open to
// all, the window a sector this way and that with it, while a reader and a
// writer do direct I/O on the other CPU: every read returns whole sectors
// of data, plain or keyed, and never a buffer the device left as it was.
int test_transfer_switched_under_direct_io()
{
    shared_state* st = map_shared();
    CHECK(st);
    CHECK(make_backing("/tmp/xor.img", FILE_SIZE, sector_pattern) >= 0);
    CHECK(sys(NR_CHMOD, (long)"/dev/loop0", 0666) == 0);
    int root_fd = bind(0, "/tmp/xor.img");
    CHECK(root_fd >= 0);
    // The thread works on the other CPU than the owner's changes.
    int thread = loop_thread_pid(0);
    CHECK(thread > 0);
    pin_to_cpu(thread, 1);

    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            pin_to_cpu(1);
            if (sys(NR_SETRESUID, 65534, 65534, 65534))
                exit_(1);
            int fd = open("/dev/loop0", O_RDWR | O_DIRECT);
            void* m = mmap(nullptr, 4096, PROT_RW, 0x802 /* private, anonymous */, -1, 0);
            if (fd < 0 || mmap_failed(m))
                exit_(2);
            unsigned char* buf = static_cast<unsigned char*>(m);
            rnd_state = 17 + k;
            // Short transfers, so that the thread often starts one.
            while (!st->stop) {
                // Clear of the end, which moves with the window.
                int len = 512 << rnd(4);
                long long pos = (long long)rnd((FILE_SIZE - 8192) / len) * len;
                if (k == 0) {
                    memset(buf, 0xee, len);
                    ssize_t n = pread(fd, buf, len, pos);
                    if (n != len)
                        bump(st->short_reads);
                    else if (!sectors_hold_pattern(buf, len, pos, sector_pattern))
                        bump(st->bad_reads);
                    bump(st->reads);
                } else {
                    for (int b = 0; b < len; b++)
                        buf[b] = sector_pattern(pos + b);
                    pwrite(fd, buf, len, pos);
                    bump(st->writes);
                }
            }
            exit_(0);
        }
    }

    pid_t owner = fork();
    if (owner == 0) {
        pin_to_cpu(0);
        if (sys(NR_SETRESUID, 65534, 65534, 65534))
            exit_(1);
        int fd = open("/dev/loop0", O_RDWR);
        if (fd < 0)
            exit_(2);
        rnd_state = 5;
        for (int round = 0; round < 2000; round++) {
            if (set_status(fd, round % 2 ? 512 : 0, 0, round % 2 == 0))
                exit_(3);
            if (!io_went_on(st, 1 + rnd(3)))
                exit_(4);
        }
        exit_(0);
    }
    int owner_status = -1;
    CHECK(waitpid(owner, &owner_status, 0) == owner);
    st->stop = 1;
    CHECK(wait_all(kids, 2) == 0);
    printf("    %d reads, %d writes, %d short, %d without data\n", st->reads, st->writes, st->short_reads,
           st->bad_reads);
    CHECK(owner_status == 0);
    CHECK(st->reads > 0 && st->writes > 0);
    CHECK(st->short_reads == 0 && st->bad_reads == 0);
    CHECK(detach(root_fd) == 0);
    return 0;
}

// The window moves between two places of the file while writers fill the
// first one: each write lands in the window it was sent to, and the bytes
// outside both windows and the file's size stay as they were.
int test_window_moved_under_writes()
{
    constexpr long long W1_OFF = 0, W1_LEN = 512 * 1024, W2_OFF = 768 * 1024, W2_LEN = 128 * 1024;
    shared_state* st = map_shared();
    CHECK(st);
    int bfd = make_backing("/tmp/window.img");
    CHECK(bfd >= 0);
    int fd = bind(0, "/tmp/window.img");
    CHECK(fd >= 0);
    CHECK(set_status(fd, W1_OFF, W1_LEN, false) == 0);

    pid_t kids[3];
    for (int k = 0; k < 3; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            pin_to_cpu(1);
            int wfd = open("/dev/loop0", O_RDWR | O_DIRECT);
            void* m = mmap(nullptr, 4096, PROT_RW, 0x802, -1, 0);
            if (wfd < 0 || mmap_failed(m))
                exit_(2);
            memset(m, 0xab, 4096);
            rnd_state = 31 + k;
            while (!st->stop) {
                pwrite(wfd, m, 4096, (long long)rnd(W1_LEN / 4096) * 4096);
                bump(st->writes);
            }
            exit_(0);
        }
    }
    pin_to_cpu(0);
    int failed = 0;
    for (int round = 0; round < 300; round++) {
        bool second = round % 2 == 0;
        if (set_status(fd, second ? W2_OFF : W1_OFF, second ? W2_LEN : W1_LEN, false) || !io_went_on(st, 2))
            failed++;
    }
    st->stop = 1;
    CHECK(wait_all(kids, 3) == 0);
    CHECK(failed == 0);
    CHECK(st->writes > 0);
    CHECK(detach(fd) == 0);

    CHECK(file_size(bfd) == FILE_SIZE);
    static unsigned char buf[4096];
    for (long long pos = W1_OFF + W1_LEN; pos < FILE_SIZE; pos += 4096) {
        if (pos >= W2_OFF && pos < W2_OFF + W2_LEN)
            continue;
        CHECK(pread(bfd, buf, 4096, pos) == 4096);
        for (int k = 0; k < 4096; k++)
            CHECK(buf[k] == pattern(pos + k));
    }
    close(bfd);
    return 0;
}

// A status change the device refuses: an unknown transfer leaves the
// device as it was; a transfer that cannot start (XOR without a key) leaves
// none, and reads and writes fail until a status is set again, rather than
// return buffers the device did not fill.
int test_refused_status_changes()
{
    CHECK(make_backing("/tmp/refused.img") >= 0);
    int fd = bind(0, "/tmp/refused.img");
    int dfd = open("/dev/loop0", O_RDWR | O_DIRECT);
    void* m = mmap(nullptr, 4096, PROT_RW, 0x802, -1, 0);
    CHECK(fd >= 0 && dfd >= 0 && !mmap_failed(m));
    unsigned char* buf = static_cast<unsigned char*>(m);
    CHECK(set_status(fd, 0, 0, true) == 0);

    loop_info64 info;
    memset(&info, 0, sizeof info);
    info.lo_encrypt_type = 99;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == -EINVAL);
    CHECK(pread(dfd, buf, 512, 1024) == 512);
    for (int k = 0; k < 512; k++)
        CHECK(buf[k] == (pattern(1024 + k) ^ KEY[k % 4]));

    info.lo_encrypt_type = LO_CRYPT_XOR;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == -EINVAL);
    memset(buf, 0xee, 512);
    CHECK(pread(dfd, buf, 512, 1024) < 0);
    CHECK(pwrite(dfd, buf, 512, 1024) < 0);

    CHECK(set_status(fd, 0, 0, false) == 0);
    CHECK(pread(dfd, buf, 512, 1024) == 512 && sectors_hold_pattern(buf, 512, 1024));
    close(dfd);
    CHECK(detach(fd) == 0);
    return 0;
}

// An offset past the end of the file is refused; one at its end gives an
// empty device.
int test_offset_past_end()
{
    CHECK(make_backing("/tmp/off.img") >= 0);
    int fd = bind(0, "/tmp/off.img");
    CHECK(fd >= 0);
    CHECK(set_status(fd, ~0ull - 4095, 0, false) == -EINVAL);
    CHECK(set_status(fd, FILE_SIZE + 512, 0, false) == -EINVAL);
    u64 size = 1;
    CHECK(ioctl(fd, BLKGETSIZE64, &size) == 0 && size == FILE_SIZE);
    CHECK(set_status(fd, FILE_SIZE, 0, false) == 0);
    CHECK(ioctl(fd, BLKGETSIZE64, &size) == 0 && size == 0);
    CHECK(set_status(fd, 4096, 0, false) == 0);
    CHECK(ioctl(fd, BLKGETSIZE64, &size) == 0 && size == FILE_SIZE - 4096);
    static unsigned char buf[512];
    CHECK(pread(fd, buf, 512, 0) == 512 && sectors_hold_pattern(buf, 512, 4096));
    // The file shrinks below the offset in use: a change that keeps the
    // offset (here the transfer only) is still taken.
    int file = open("/tmp/off.img", O_RDWR);
    CHECK(file >= 0 && sys(NR_FTRUNCATE, file, 2048) == 0);
    close(file);
    CHECK(set_status(fd, 4096, 0, true) == 0);
    CHECK(set_status(fd, 8192, 0, false) == -EINVAL);
    CHECK(detach(fd) == 0);
    return 0;
}

// A binding whose writes failed (its file's filesystem full) leaves no
// error for the fsync of the device's next binding: neither one the
// write-back met before the detach nor one met by the pages written when
// the detached device was closed.
int test_write_error_stays_with_its_binding()
{
    CHECK(sys(nr::mount, (long)"tmpfs", (long)"/tmp/small", (long)"tmpfs", 0, (long)"size=64k") == 0);
    int full = open("/tmp/small/full.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(full >= 0 && sys(NR_FTRUNCATE, full, FILE_SIZE) == 0);
    close(full);
    CHECK(make_backing("/tmp/good.img") >= 0);
    CHECK(write_text("/proc/sys/vm/dirty_writeback_centisecs", "10") > 0);
    CHECK(write_text("/proc/sys/vm/dirty_expire_centisecs", "10") > 0);

    static unsigned char buf[4096];
    memset(buf, 0x77, sizeof buf);
    for (int writeback_first = 1; writeback_first >= 0; writeback_first--) {
        int fd = bind(0, "/tmp/small/full.img");
        CHECK(fd >= 0);
        for (long long pos = 0; pos < 256 * 1024; pos += 4096)
            CHECK(pwrite(fd, buf, 4096, pos) == 4096);
        // The flusher writes the pages back and meets the full filesystem;
        // nobody asks for the error.
        if (writeback_first)
            msleep(2000);
        CHECK(detach(fd) == 0);

        fd = bind(0, "/tmp/good.img");
        CHECK(fd >= 0);
        CHECK(pwrite(fd, buf, 4096, 0) == 4096);
        CHECK(sys(NR_FSYNC, fd) == 0);
        CHECK(detach(fd) == 0);
    }
    // The error still reaches the binding that met it.
    int fd = bind(0, "/tmp/small/full.img");
    CHECK(fd >= 0);
    for (long long pos = 0; pos < 256 * 1024; pos += 4096)
        CHECK(pwrite(fd, buf, 4096, pos) == 4096);
    CHECK(sys(NR_FSYNC, fd) < 0);
    CHECK(detach(fd) == 0);
    return 0;
}

const test_case cases[] = {
    {"change_fd_refuses_loops", test_change_fd_refuses_loops},
    {"change_fd_refuses_own_partition", test_change_fd_refuses_own_partition},
    {"status_with_partition_scan", test_status_with_partition_scan},
    {"transfer_switched_under_direct_io", test_transfer_switched_under_direct_io},
    {"window_moved_under_writes", test_window_moved_under_writes},
    {"refused_status_changes", test_refused_status_changes},
    {"offset_past_end", test_offset_past_end},
    {"write_error_stays_with_its_binding", test_write_error_stays_with_its_binding},
};

// With partition numbers of the loop major (loop.max_part).
const test_case partition_cases[] = {
    {"change_fd_refuses_own_partition", test_change_fd_refuses_own_partition},
};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (sys(nr::mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0) ||
        sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) ||
        sys(nr::mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0) ||
        sys(4039 /* mkdir */, (long)"/tmp/small", 0755)) {
        printf("loop change tests: set-up failed\n");
        return 100;
    }
    if (argc > 1 && !strcmp(argv[1], "parts"))
        return run_cases("loop partition", partition_cases);
    return run_cases("loop change", cases);
}
