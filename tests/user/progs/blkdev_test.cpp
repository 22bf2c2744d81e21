// Block-device files seen from user space, over loop devices backed by
// files in tmpfs: reads and writes through the device's cache, sizes and
// seeks, syncing and dropping the cache, direct I/O and its alignment,
// exclusive opens, and the loop devices themselves (attaching, status
// records, offsets and size limits, the XOR transfer, detaching while busy,
// automatic detaching and loop-control).  Run as /init; each case runs in
// a child, and the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_UNLINK = 4010, NR_MKNOD = 4014, NR_LSEEK = 4019, NR_SETUID = 4023, NR_SYNC = 4036,
               NR_IOCTL = 4054, NR_FCNTL = 4055, NR_FSYNC = 4118, NR_LLSEEK = 4140, NR_PREAD = 4200,
               NR_PWRITE = 4201, NR_FTRUNCATE64 = 4212;
constexpr int EPERM = 1, ENOENT = 2, EIO = 5, ENXIO = 6, EBADF = 9, EBUSY = 16, EEXIST = 17, EINVAL = 22,
              ENOSPC = 28, EOVERFLOW = 79;
constexpr int O_EXCL = 0x400, O_DIRECT = 0x8000, F_SETFL = 4;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x802, MAP_SHARED = 1;

// Block ioctls.
constexpr unsigned BLKROSET = 0x2000125D, BLKROGET = 0x2000125E, BLKRRPART = 0x2000125F,
                   BLKGETSIZE = 0x20001260, BLKFLSBUF = 0x20001261, BLKSSZGET = 0x20001268,
                   BLKPBSZGET = 0x2000127B, BLKBSZGET = 0x40041270, BLKBSZSET = 0x80041271,
                   BLKGETSIZE64 = 0x40041272, BLKRAGET = 0x20001263, BLKRASET = 0x20001262;
// Loop ioctls.
constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01, LOOP_GET_STATUS = 0x4C03,
                   LOOP_SET_STATUS64 = 0x4C04, LOOP_GET_STATUS64 = 0x4C05, LOOP_CHANGE_FD = 0x4C06,
                   LOOP_SET_CAPACITY = 0x4C07, LOOP_CTL_ADD = 0x4C80, LOOP_CTL_REMOVE = 0x4C81,
                   LOOP_CTL_GET_FREE = 0x4C82;
constexpr unsigned LO_FLAGS_READ_ONLY = 1, LO_FLAGS_AUTOCLEAR = 4;

struct loop_info64 {
    u64 lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
    u32 lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
    char lo_file_name[64];
    char lo_crypt_name[64];
    unsigned char lo_encrypt_key[32];
    u64 lo_init[2];
};
static_assert(sizeof(loop_info64) == 232);

struct loop_info {
    int lo_number;
    u32 lo_device, lo_inode, lo_rdevice;
    int lo_offset, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
    char lo_name[64];
    unsigned char lo_encrypt_key[32];
    u32 lo_init[2];
    char reserved[4];
};
static_assert(sizeof(loop_info) == 140);

constexpr int FILE_SIZE = 1 << 20;

int ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}
int mknod(const char* path, unsigned mode, unsigned dev) { return sys(NR_MKNOD, (long)path, mode, dev); }
int unlink(const char* path) { return sys(NR_UNLINK, (long)path); }
int fsync(int fd) { return sys(NR_FSYNC, fd); }
int ftruncate64(int fd, long long len)
{
    return sys(NR_FTRUNCATE64, fd, 0, (long)(len & 0xffffffff), (long)(len >> 32));
}
long lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }
int llseek(int fd, long long off, int whence, long long* result)
{
    return sys(NR_LLSEEK, fd, (long)(off >> 32), (long)(off & 0xffffffff), (long)result, whence);
}
ssize_t pread(int fd, void* buf, size_t n, long long pos)
{
    return sys(NR_PREAD, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}
ssize_t pwrite(int fd, const void* buf, size_t n, long long pos)
{
    return sys(NR_PWRITE, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

unsigned char pattern(long long pos) { return (unsigned char)((pos * 7 + (pos >> 9)) & 0xff); }

// A 1 MiB file in tmpfs filled with the pattern.
int make_backing(const char* path, int size = FILE_SIZE)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    static unsigned char buf[4096];
    for (int pos = 0; pos < size; pos += sizeof buf) {
        for (int k = 0; k < (int)sizeof buf; k++)
            buf[k] = pattern(pos + k);
        if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf)
            return -1;
    }
    return fd;
}

// Attaches loop device n to a new backing file; the device's descriptor.
int attach(int n, const char* backing, int mode = O_RDWR, int size = FILE_SIZE)
{
    int bfd = make_backing(backing, size);
    if (bfd < 0)
        return bfd;
    if (mode != O_RDWR) {
        close(bfd);
        bfd = open(backing, mode);
    }
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/loop%d", n);
    int fd = open(dev, O_RDWR);
    if (fd < 0)
        return fd;
    int err = ioctl(fd, LOOP_SET_FD, bfd);
    close(bfd);
    return err ? err : fd;
}

int detach(int fd)
{
    int err = ioctl(fd, LOOP_CLR_FD, 0L);
    close(fd);
    return err;
}

bool matches_pattern(const unsigned char* buf, int len, long long pos)
{
    for (int k = 0; k < len; k++)
        if (buf[k] != pattern(pos + k))
            return false;
    return true;
}

// A buffer aligned to a page, from an anonymous mapping.
unsigned char* page_buffer(size_t len)
{
    void* p = mmap(nullptr, len, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    return mmap_failed(p) ? nullptr : static_cast<unsigned char*>(p);
}

// ---------------------------------------------------------------------------

int test_read_write_through_cache()
{
    int fd = attach(0, "/tmp/rw.img");
    CHECK(fd >= 0);
    static unsigned char buf[8192];

    // Reads see the backing file, at any alignment the cache allows.
    CHECK(pread(fd, buf, 4096, 0) == 4096);
    CHECK(matches_pattern(buf, 4096, 0));
    CHECK(pread(fd, buf, 1000, 123457) == 1000);
    CHECK(matches_pattern(buf, 1000, 123457));

    // A partial-block write keeps the rest of the block.
    memset(buf, 0xA5, 100);
    CHECK(pwrite(fd, buf, 100, 5000) == 100);
    CHECK(pread(fd, buf, 512, 4608) == 512);
    CHECK(matches_pattern(buf, 392, 4608));
    for (int k = 392; k < 492; k++)
        CHECK(buf[k] == 0xA5);
    CHECK(matches_pattern(buf + 492, 20, 4608 + 492));

    // fsync writes the device's cache to the backing file.
    CHECK(fsync(fd) == 0);
    int bfd = open("/tmp/rw.img", O_RDONLY);
    CHECK(bfd >= 0);
    CHECK(pread(bfd, buf, 100, 5000) == 100);
    for (int k = 0; k < 100; k++)
        CHECK(buf[k] == 0xA5);
    close(bfd);
    CHECK(detach(fd) == 0);
    return 0;
}

int test_sizes_and_seeks()
{
    int fd = attach(0, "/tmp/size.img");
    CHECK(fd >= 0);
    u64 size64 = 0;
    unsigned long sectors = 0;
    int ssz = 0, bsz = 0, pbsz = 0, ro = -1;
    CHECK(ioctl(fd, BLKGETSIZE64, &size64) == 0 && size64 == (u64)FILE_SIZE);
    CHECK(ioctl(fd, BLKGETSIZE, &sectors) == 0 && sectors == FILE_SIZE / 512);
    CHECK(ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz == 512);
    CHECK(ioctl(fd, BLKPBSZGET, &pbsz) == 0 && pbsz == 512);
    CHECK(ioctl(fd, BLKBSZGET, &bsz) == 0 && bsz == 4096);
    CHECK(ioctl(fd, BLKROGET, &ro) == 0 && ro == 0);

    // The soft block size: a power of two from the sector to the page.
    int n = 1024;
    CHECK(ioctl(fd, BLKBSZSET, &n) == 0);
    CHECK(ioctl(fd, BLKBSZGET, &bsz) == 0 && bsz == 1024);
    n = 256;
    CHECK(ioctl(fd, BLKBSZSET, &n) == -EINVAL);
    n = 3000;
    CHECK(ioctl(fd, BLKBSZSET, &n) == -EINVAL);

    // Read-ahead is set in sectors and kept in pages.
    long ra = 0;
    CHECK(ioctl(fd, BLKRASET, 256L) == 0);
    CHECK(ioctl(fd, BLKRAGET, &ra) == 0 && ra == 256);

    // Seeks end at the device's end; reads there give nothing and writes
    // there find no room.
    long long pos = 0;
    CHECK(llseek(fd, 0, 2, &pos) == 0 && pos == FILE_SIZE);
    CHECK(lseek(fd, FILE_SIZE, 0) == FILE_SIZE);
    CHECK(lseek(fd, FILE_SIZE + 1, 0) == -EINVAL);
    CHECK(lseek(fd, -1, 0) == -EINVAL);
    CHECK(lseek(fd, 0, 7) == -EINVAL);
    static unsigned char buf[512];
    CHECK(pread(fd, buf, 512, FILE_SIZE) == 0);
    CHECK(pread(fd, buf, 512, FILE_SIZE - 100) == 100);
    CHECK(pwrite(fd, buf, 512, FILE_SIZE) == -ENOSPC);
    CHECK(pwrite(fd, buf, 512, FILE_SIZE - 256) == 256);

    // Commands the device does not know.
    CHECK(ioctl(fd, 0x12345678, 0L) == -EINVAL);
    CHECK(ioctl(fd, BLKRRPART, 0L) == -EINVAL);

    // A read-only device refuses writes.
    n = 1;
    CHECK(ioctl(fd, BLKROSET, &n) == 0);
    CHECK(ioctl(fd, BLKROGET, &ro) == 0 && ro == 1);
    CHECK(pwrite(fd, buf, 512, 0) == -EPERM);
    n = 0;
    CHECK(ioctl(fd, BLKROSET, &n) == 0);
    CHECK(pwrite(fd, buf, 512, 0) == 512);
    CHECK(detach(fd) == 0);
    return 0;
}

int test_flush_and_invalidate()
{
    int fd = attach(0, "/tmp/inv.img");
    CHECK(fd >= 0);
    static unsigned char buf[4096];
    CHECK(pread(fd, buf, 4096, 8192) == 4096);
    CHECK(matches_pattern(buf, 4096, 8192));

    // A change made to the backing file behind the device is not seen
    // while the device's cache holds the block ...
    int bfd = open("/tmp/inv.img", O_RDWR);
    CHECK(bfd >= 0);
    memset(buf, 0x3C, sizeof buf);
    CHECK(pwrite(bfd, buf, 4096, 8192) == 4096);
    CHECK(pread(fd, buf, 4096, 8192) == 4096);
    CHECK(matches_pattern(buf, 4096, 8192));

    // ... until the cache is written back and dropped.
    CHECK(ioctl(fd, BLKFLSBUF, 0L) == 0);
    CHECK(pread(fd, buf, 4096, 8192) == 4096);
    CHECK(buf[0] == 0x3C && buf[4095] == 0x3C);

    // sync() writes every device's cache.
    memset(buf, 0x5A, sizeof buf);
    CHECK(pwrite(fd, buf, 4096, 0) == 4096);
    sys(NR_SYNC);
    CHECK(pread(bfd, buf, 4096, 0) == 4096);
    CHECK(buf[0] == 0x5A && buf[4095] == 0x5A);
    close(bfd);

    // A shared mapping of the device writes through its cache.
    unsigned char* map = static_cast<unsigned char*>(mmap(nullptr, 8192, PROT_RW, MAP_SHARED, fd, 4));
    CHECK(!mmap_failed(map));
    CHECK(matches_pattern(map + 100, 100, 16384 + 100));
    map[4096] = 0x77;
    CHECK(munmap(map, 8192) == 0);
    CHECK(pread(fd, buf, 1, 16384 + 4096) == 1 && buf[0] == 0x77);
    CHECK(detach(fd) == 0);
    return 0;
}

int test_direct_io()
{
    int fd = attach(0, "/tmp/dio.img");
    CHECK(fd >= 0);
    int dfd = open("/dev/loop0", O_RDWR | O_DIRECT);
    CHECK(dfd >= 0);
    unsigned char* buf = page_buffer(3 * 4096);
    CHECK(buf != nullptr);

    // Whole sectors at sector offsets move directly; anything finer is
    // refused.
    CHECK(pread(dfd, buf, 8192, 4096) == 8192);
    CHECK(matches_pattern(buf, 8192, 4096));
    CHECK(pread(dfd, buf, 512, 512) == 512);
    CHECK(matches_pattern(buf, 512, 512));
    CHECK(pread(dfd, buf + 512, 1024, 1536) == 1024);
    CHECK(matches_pattern(buf + 512, 1024, 1536));
    CHECK(pread(dfd, buf, 512, 256) == -EINVAL);
    CHECK(pread(dfd, buf, 100, 0) == -EINVAL);
    CHECK(pread(dfd, buf + 100, 512, 0) == -EINVAL);

    // A read across the end stops there.
    CHECK(pread(dfd, buf, 8192, FILE_SIZE - 4096) == 4096);
    CHECK(pread(dfd, buf, 4096, FILE_SIZE) == 0);

    // A direct write is seen by cached reads, and a cached write by direct
    // reads.
    CHECK(pread(fd, buf, 4096, 65536) == 4096);
    memset(buf, 0xC3, 4096);
    CHECK(pwrite(dfd, buf, 4096, 65536) == 4096);
    static unsigned char cbuf[4096];
    CHECK(pread(fd, cbuf, 4096, 65536) == 4096);
    CHECK(cbuf[0] == 0xC3 && cbuf[4095] == 0xC3);
    memset(cbuf, 0x3D, sizeof cbuf);
    CHECK(pwrite(fd, cbuf, 4096, 69632) == 4096);
    CHECK(pread(dfd, buf, 4096, 69632) == 4096);
    CHECK(buf[0] == 0x3D && buf[4095] == 0x3D);

    // A segment that spans two pages of the buffer.
    memset(buf, 0x11, 3 * 4096);
    CHECK(pwrite(dfd, buf + 3584, 1024, 0) == 1024);
    CHECK(pread(fd, cbuf, 1024, 0) == 1024);
    CHECK(cbuf[0] == 0x11 && cbuf[1023] == 0x11);
    close(dfd);
    CHECK(detach(fd) == 0);
    return 0;
}

// A loop device over a descriptor opened for direct I/O (here a node of
// another loop device) is refused at the bind and at a change of file.  A
// bound descriptor made direct afterwards fails the device's reads and
// writes with EIO, and the device still detaches.
int test_loop_over_direct_descriptors()
{
    int lower = attach(0, "/tmp/lower.img");
    CHECK(lower >= 0);
    int upper = open("/dev/loop1", O_RDWR);
    CHECK(upper >= 0);
    int direct = open("/dev/loop0", O_RDWR | O_DIRECT), read_only = open("/dev/loop0", O_RDONLY),
        read_only_direct = open("/dev/loop0", O_RDONLY | O_DIRECT);
    CHECK(direct >= 0 && read_only >= 0 && read_only_direct >= 0);
    CHECK(ioctl(upper, LOOP_SET_FD, direct) == -EINVAL);
    CHECK(ioctl(upper, LOOP_SET_FD, read_only) == 0);
    CHECK(ioctl(upper, LOOP_CHANGE_FD, read_only_direct) == -EINVAL);
    CHECK(ioctl(upper, LOOP_CLR_FD, 0L) == 0);

    int buffered = open("/dev/loop0", O_RDWR);
    CHECK(buffered >= 0 && ioctl(upper, LOOP_SET_FD, buffered) == 0);
    CHECK(sys(NR_FCNTL, buffered, F_SETFL, O_DIRECT) == 0);
    unsigned char* buf = page_buffer(4096);
    CHECK(buf != nullptr);
    CHECK(pread(upper, buf, 4096, 0) == -EIO);
    memset(buf, 0x5a, 4096);
    CHECK(pwrite(upper, buf, 4096, 8192) == 4096);
    CHECK(fsync(upper) == -EIO);
    CHECK(ioctl(upper, LOOP_CLR_FD, 0L) == 0);
    // sync(2) flushes every open device: the unbound one, still open,
    // holds nothing to refuse.
    CHECK(sys(NR_SYNC) == 0);
    // Nothing reached the lower device.
    CHECK(pread(lower, buf, 4096, 8192) == 4096 && matches_pattern(buf, 4096, 8192));
    const int opened[] = {upper, direct, read_only, read_only_direct, buffered};
    for (int fd : opened)
        close(fd);
    CHECK(detach(lower) == 0);
    return 0;
}

int test_exclusive_opens()
{
    int fd = attach(0, "/tmp/excl.img");
    CHECK(fd >= 0);
    int e1 = open("/dev/loop0", O_RDWR | O_EXCL);
    CHECK(e1 >= 0);
    CHECK(open("/dev/loop0", O_RDWR | O_EXCL) == -EBUSY);
    // Shared opens go on.
    int s = open("/dev/loop0", O_RDONLY);
    CHECK(s >= 0);
    close(s);
    // A block-size change needs the device to itself.
    int n = 1024;
    CHECK(ioctl(fd, BLKBSZSET, &n) == -EBUSY);
    CHECK(ioctl(e1, BLKBSZSET, &n) == 0);
    close(e1);
    int e2 = open("/dev/loop0", O_RDWR | O_EXCL);
    CHECK(e2 >= 0);
    close(e2);
    CHECK(detach(fd) == 0);
    return 0;
}

// ---------------------------------------------------------------------------

int test_loop_status()
{
    int fd = attach(0, "/tmp/status.img");
    CHECK(fd >= 0);
    stat64 st;
    CHECK(stat("/tmp/status.img", &st) == 0);

    loop_info64 info;
    memset(&info, 0xff, sizeof info);
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == 0);
    CHECK(info.lo_number == 0 && info.lo_inode == st.st_ino && info.lo_device == st.st_dev);
    CHECK(info.lo_rdevice == 0 && info.lo_offset == 0 && info.lo_sizelimit == 0);
    CHECK(info.lo_encrypt_type == 0 && info.lo_flags == 0 && info.lo_init[0] == 0);
    CHECK(ioctl(fd, LOOP_GET_STATUS64, 0L) == -EINVAL);

    // An offset of 1000 leaves 2046 whole sectors of the 1 MiB file.
    info.lo_offset = 1000;
    memcpy(info.lo_file_name, "/tmp/status.img", 16);
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == 0);
    u64 size64 = 0;
    CHECK(ioctl(fd, BLKGETSIZE64, &size64) == 0 && size64 == 2046ull * 512);
    static unsigned char buf[1024];
    CHECK(pread(fd, buf, 512, 0) == 512);
    CHECK(matches_pattern(buf, 512, 1000));
    char text[64];
    CHECK(slurp("/sys/block/loop0/loop/offset", text, sizeof text) > 0 && strcmp(text, "1000\n") == 0);
    CHECK(slurp("/sys/block/loop0/loop/backing_file", text, sizeof text) > 0 &&
          strcmp(text, "/tmp/status.img\n") == 0);

    // A size limit caps the device; the capacity refresh keeps both.
    info.lo_sizelimit = 4096;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == 0);
    CHECK(ioctl(fd, BLKGETSIZE64, &size64) == 0 && size64 == 4096);
    CHECK(ioctl(fd, LOOP_SET_CAPACITY, 0L) == 0);
    CHECK(ioctl(fd, BLKGETSIZE64, &size64) == 0 && size64 == 4096);
    CHECK(pread(fd, buf, 1024, 4096 - 512) == 512);
    CHECK(slurp("/sys/block/loop0/loop/sizelimit", text, sizeof text) > 0 && strcmp(text, "4096\n") == 0);
    CHECK(slurp("/sys/block/loop0/loop/autoclear", text, sizeof text) > 0 && strcmp(text, "0\n") == 0);

    loop_info64 back;
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &back) == 0);
    CHECK(back.lo_offset == 1000 && back.lo_sizelimit == 4096);
    CHECK(strcmp(back.lo_file_name, "/tmp/status.img") == 0);

    // The old record holds what fits in it; an offset beyond 2 GiB (in a
    // file grown past it) does not.
    loop_info old;
    CHECK(ioctl(fd, LOOP_GET_STATUS, &old) == 0);
    CHECK(old.lo_number == 0 && old.lo_offset == 1000 && strcmp(old.lo_name, "/tmp/status.img") == 0);
    int bfd = open("/tmp/status.img", O_RDWR);
    CHECK(bfd >= 0 && ftruncate64(bfd, (3ll << 30) + (1 << 20)) == 0);
    close(bfd);
    info.lo_offset = 3ull << 30;
    info.lo_sizelimit = 0;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == 0);
    CHECK(ioctl(fd, BLKGETSIZE64, &size64) == 0 && size64 == 1 << 20);
    CHECK(ioctl(fd, LOOP_GET_STATUS, &old) == -EOVERFLOW);
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &back) == 0 && back.lo_offset == 3ull << 30);

    // Key sizes beyond 32 bytes are refused.
    info.lo_offset = 0;
    info.lo_encrypt_key_size = 33;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == -EINVAL);
    CHECK(detach(fd) == 0);

    // An unbound device has no status and cannot be detached.
    int ufd = open("/dev/loop0", O_RDWR);
    CHECK(ufd >= 0);
    CHECK(ioctl(ufd, LOOP_GET_STATUS64, &info) == -ENXIO);
    CHECK(ioctl(ufd, LOOP_CLR_FD, 0L) == -ENXIO);
    CHECK(ioctl(ufd, LOOP_SET_FD, 99L) == -EBADF);
    close(ufd);
    return 0;
}

int test_loop_xor()
{
    int fd = attach(0, "/tmp/xor.img");
    CHECK(fd >= 0);
    loop_info64 info;
    memset(&info, 0, sizeof info);
    info.lo_encrypt_type = 1;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == -EINVAL);

    info.lo_encrypt_key_size = 2;
    info.lo_encrypt_key[0] = 'a';
    info.lo_encrypt_key[1] = 'b';
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == 0);
    CHECK(ioctl(fd, BLKFLSBUF, 0L) == 0);

    // Reading decodes: the key bytes alternate, restarting every 512 bytes.
    static unsigned char buf[2048];
    CHECK(pread(fd, buf, 2048, 4096) == 2048);
    for (int k = 0; k < 2048; k++)
        CHECK(buf[k] == (pattern(4096 + k) ^ "ab"[(k & 511) % 2]));

    // Writing encodes.
    memset(buf, 0, sizeof buf);
    CHECK(pwrite(fd, buf, 1024, 0) == 1024);
    CHECK(fsync(fd) == 0);
    int bfd = open("/tmp/xor.img", O_RDONLY);
    CHECK(bfd >= 0);
    CHECK(pread(bfd, buf, 1024, 0) == 1024);
    for (int k = 0; k < 1024; k++)
        CHECK(buf[k] == (unsigned char)"ab"[(k & 511) % 2]);
    close(bfd);

    loop_info64 back;
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &back) == 0);
    CHECK(back.lo_encrypt_type == 1 && back.lo_encrypt_key_size == 2 && back.lo_encrypt_key[1] == 'b');

    // Without the administrator's capability the key stays hidden.
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        loop_info64 user;
        memset(&user, 0xff, sizeof user);
        if (ioctl(fd, LOOP_GET_STATUS64, &user) != 0)
            exit_(2);
        exit_(user.lo_encrypt_key_size == 0 && user.lo_encrypt_key[0] == 0 && user.lo_encrypt_type == 1 ? 0 : 3);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    CHECK(detach(fd) == 0);
    return 0;
}

int test_loop_detach_and_autoclear()
{
    // Detaching while another opener holds the device takes effect at the
    // last close.
    int fd = attach(0, "/tmp/busy.img");
    CHECK(fd >= 0);
    int other = open("/dev/loop0", O_RDONLY);
    CHECK(other >= 0);
    CHECK(ioctl(fd, LOOP_CLR_FD, 0L) == 0);
    loop_info64 info;
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && (info.lo_flags & LO_FLAGS_AUTOCLEAR));
    static unsigned char buf[512];
    CHECK(pread(other, buf, 512, 0) == 512);
    close(fd);
    CHECK(ioctl(other, LOOP_GET_STATUS64, &info) == 0);
    close(other);
    fd = open("/dev/loop0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == -ENXIO);
    u64 size64 = 1;
    CHECK(ioctl(fd, BLKGETSIZE64, &size64) == 0 && size64 == 0);
    close(fd);

    // The auto-clear flag set through the status detaches at last close.
    fd = attach(0, "/tmp/auto.img");
    CHECK(fd >= 0);
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == 0);
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == 0);
    char text[8];
    CHECK(slurp("/sys/block/loop0/loop/autoclear", text, sizeof text) > 0 && strcmp(text, "1\n") == 0);
    close(fd);
    fd = open("/dev/loop0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == -ENXIO);
    close(fd);
    CHECK(stat("/sys/block/loop0/loop", (stat64*)buf) == -ENOENT);
    return 0;
}

int test_loop_chains_and_read_only()
{
    int fd0 = attach(0, "/tmp/chain.img");
    CHECK(fd0 >= 0);
    int fd1 = open("/dev/loop1", O_RDWR);
    CHECK(fd1 >= 0);
    // A device cannot be its own backing file, nor backed by a chain that
    // leads back to it.
    CHECK(ioctl(fd0, LOOP_SET_FD, fd0) == -EBUSY);
    CHECK(ioctl(fd1, LOOP_SET_FD, fd0) == 0);
    CHECK(ioctl(fd0, LOOP_SET_FD, fd1) == -EBUSY);
    static unsigned char buf[4096];
    CHECK(pread(fd1, buf, 4096, 4096) == 4096);
    CHECK(matches_pattern(buf, 4096, 4096));
    loop_info64 info;
    CHECK(ioctl(fd1, LOOP_GET_STATUS64, &info) == 0 && info.lo_rdevice == ((7u << 8) | 0));
    CHECK(detach(fd1) == 0);
    // An unbound loop device is no backing file.
    int fd2 = open("/dev/loop2", O_RDWR);
    int fd3 = open("/dev/loop3", O_RDWR);
    CHECK(fd2 >= 0 && fd3 >= 0);
    CHECK(ioctl(fd3, LOOP_SET_FD, fd2) == -EINVAL);
    // Nor is a directory.
    int dfd = open("/tmp", O_RDONLY);
    CHECK(ioctl(fd3, LOOP_SET_FD, dfd) == -EINVAL);
    close(dfd);
    close(fd2);
    close(fd3);
    CHECK(detach(fd0) == 0);

    // A backing file open for reading only makes a read-only device, which
    // may switch to another file of the same size.
    int fd = attach(0, "/tmp/ro.img", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && (info.lo_flags & LO_FLAGS_READ_ONLY));
    int ro = 0;
    CHECK(ioctl(fd, BLKROGET, &ro) == 0 && ro == 1);
    CHECK(pwrite(fd, buf, 512, 0) == -EPERM);
    int other = make_backing("/tmp/ro2.img");
    CHECK(other >= 0);
    memset(buf, 0x42, 512);
    CHECK(pwrite(other, buf, 512, 0) == 512);
    CHECK(ioctl(fd, LOOP_CHANGE_FD, other) == 0);
    CHECK(ioctl(fd, BLKFLSBUF, 0L) == 0);
    CHECK(pread(fd, buf, 512, 0) == 512 && buf[0] == 0x42);
    close(other);
    int small = make_backing("/tmp/small.img", 65536);
    CHECK(ioctl(fd, LOOP_CHANGE_FD, small) == -EINVAL);
    close(small);
    CHECK(detach(fd) == 0);

    // A writable device does not change its file.
    fd = attach(0, "/tmp/rw2.img");
    other = open("/tmp/ro2.img", O_RDONLY);
    CHECK(ioctl(fd, LOOP_CHANGE_FD, other) == -EINVAL);
    close(other);
    CHECK(detach(fd) == 0);
    return 0;
}

int test_loop_control()
{
    int ctl = open("/dev/loop-control", O_RDWR);
    CHECK(ctl >= 0);
    CHECK(ioctl(ctl, LOOP_CTL_GET_FREE, 0L) == 0);
    CHECK(ioctl(ctl, LOOP_CTL_ADD, 9L) == 9);
    CHECK(ioctl(ctl, LOOP_CTL_ADD, 9L) == -EEXIST);
    stat64 st;
    CHECK(stat("/sys/block/loop9", &st) == 0);
    CHECK(stat("/dev/loop9", &st) == 0 && st.st_rdev == ((7u << 8) | 9));

    // A bound or open device stays.
    int fd = attach(9, "/tmp/ctl.img");
    CHECK(fd >= 0);
    CHECK(ioctl(ctl, LOOP_CTL_REMOVE, 9L) == -EBUSY);
    CHECK(detach(fd) == 0);
    fd = open("/dev/loop9", O_RDONLY);
    CHECK(ioctl(ctl, LOOP_CTL_REMOVE, 9L) == -EBUSY);
    close(fd);
    CHECK(ioctl(ctl, LOOP_CTL_REMOVE, 9L) == 9);
    CHECK(stat("/sys/block/loop9", &st) == -ENOENT);
    CHECK(ioctl(ctl, LOOP_CTL_REMOVE, 9L) == -19);
    CHECK(ioctl(ctl, 0x4C99, 0L) == -89);

    // Opening the node of a number without a device creates it.
    CHECK(stat("/sys/block/loop12", &st) == -ENOENT);
    CHECK(mknod("/tmp/loop12", 060600, (7u << 8) | 12) == 0);
    fd = open("/tmp/loop12", O_RDONLY);
    CHECK(fd >= 0);
    close(fd);
    CHECK(stat("/sys/block/loop12", &st) == 0);
    CHECK(ioctl(ctl, LOOP_CTL_REMOVE, 12L) == 12);
    CHECK(unlink("/tmp/loop12") == 0);
    close(ctl);
    return 0;
}

int test_loop_partitions()
{
    // A master boot record with one partition of 100 sectors at sector 8.
    int fd = attach(0, "/tmp/mbr.img");
    CHECK(fd >= 0);
    int bfd = open("/tmp/mbr.img", O_RDWR);
    CHECK(bfd >= 0);
    static unsigned char mbr[512];
    memset(mbr, 0, sizeof mbr);
    unsigned char* e = mbr + 446;
    e[4] = 0x83;
    e[8] = 8;
    e[12] = 100;
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    CHECK(pwrite(bfd, mbr, 512, 0) == 512);
    close(bfd);
    CHECK(ioctl(fd, BLKFLSBUF, 0L) == 0);

    // Partition scanning is off until the status turns it on.
    stat64 st;
    CHECK(ioctl(fd, BLKRRPART, 0L) == -EINVAL);
    CHECK(stat("/sys/block/loop0/loop0p1", &st) == -ENOENT);
    loop_info64 info;
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == 0);
    info.lo_flags = 8;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == 0);
    CHECK(stat("/sys/block/loop0/loop0p1", &st) == 0);
    char text[8];
    CHECK(slurp("/sys/block/loop0/loop/partscan", text, sizeof text) > 0 && strcmp(text, "1\n") == 0);

    // The partition is its own block device over its sectors.
    int pfd = open("/dev/loop0p1", O_RDONLY);
    CHECK(pfd >= 0);
    u64 size64 = 0;
    CHECK(ioctl(pfd, BLKGETSIZE64, &size64) == 0 && size64 == 100 * 512);
    static unsigned char buf[512];
    CHECK(pread(pfd, buf, 512, 512) == 512);
    CHECK(matches_pattern(buf, 512, 9 * 512));
    // An open partition keeps the table from being read again.
    CHECK(ioctl(fd, BLKRRPART, 0L) == -EBUSY);
    close(pfd);
    CHECK(ioctl(fd, BLKRRPART, 0L) == 0);

    // Detaching drops the partitions with the data.
    CHECK(detach(fd) == 0);
    CHECK(stat("/sys/block/loop0/loop0p1", &st) == -ENOENT);

    // So does the automatic detach at the last close, which runs inside
    // the close of the whole disk.
    fd = open("/dev/loop0", O_RDWR);
    CHECK(fd >= 0);
    bfd = open("/tmp/mbr.img", O_RDWR);
    CHECK(bfd >= 0);
    CHECK(ioctl(fd, LOOP_SET_FD, bfd) == 0);
    close(bfd);
    CHECK(ioctl(fd, LOOP_GET_STATUS64, &info) == 0);
    info.lo_flags = 8 | LO_FLAGS_AUTOCLEAR;
    CHECK(ioctl(fd, LOOP_SET_STATUS64, &info) == 0);
    CHECK(stat("/sys/block/loop0/loop0p1", &st) == 0);
    close(fd);
    CHECK(stat("/sys/block/loop0/loop", &st) == -ENOENT);
    CHECK(stat("/sys/block/loop0/loop0p1", &st) == -ENOENT);
    return 0;
}

int test_obsolete_bdflush()
{
    constexpr long NR_BDFLUSH = 4134;
    // Accepted and ignored; the caller is told (five times since boot).
    for (int k = 0; k < 6; k++)
        CHECK(sys(NR_BDFLUSH, 2, 0) == 0);
    // Function 1 ends the caller; without the administrator's capability
    // the call is refused.
    pid_t pid = fork();
    if (pid == 0) {
        sys(NR_BDFLUSH, 1, 0);
        exit_(7);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    pid = fork();
    if (pid == 0) {
        if (sys(NR_SETUID, 1000) != 0)
            exit_(1);
        exit_(sys(NR_BDFLUSH, 2, 0) == -EPERM ? 0 : 2);
    }
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

const test_case cases[] = {
    {"read_write_through_cache", test_read_write_through_cache},
    {"sizes_and_seeks", test_sizes_and_seeks},
    {"flush_and_invalidate", test_flush_and_invalidate},
    {"direct_io", test_direct_io},
    {"loop_over_direct_descriptors", test_loop_over_direct_descriptors},
    {"exclusive_opens", test_exclusive_opens},
    {"loop_status", test_loop_status},
    {"loop_xor", test_loop_xor},
    {"loop_detach_and_autoclear", test_loop_detach_and_autoclear},
    {"loop_chains_and_read_only", test_loop_chains_and_read_only},
    {"loop_control", test_loop_control},
    {"loop_partitions", test_loop_partitions},
    {"obsolete_bdflush", test_obsolete_bdflush},
};

// Booted with "loop.max_part=8 max_loop=4": four devices of 16 minors.
int test_loop_parameters()
{
    char text[32];
    CHECK(slurp("/sys/module/loop/parameters/max_part", text, sizeof text) > 0 && strcmp(text, "15\n") == 0);
    CHECK(slurp("/sys/module/loop/parameters/max_loop", text, sizeof text) > 0 && strcmp(text, "4\n") == 0);
    CHECK(slurp("/sys/block/loop1/dev", text, sizeof text) > 0 && strcmp(text, "7:16\n") == 0);
    stat64 st;
    CHECK(stat("/sys/block/loop3", &st) == 0);
    CHECK(stat("/sys/block/loop4", &st) == -ENOENT);

    // A device with minors for partitions scans for them when attached.
    int fd = attach(1, "/tmp/parts.img");
    CHECK(fd >= 0);
    CHECK(slurp("/sys/block/loop1/loop/partscan", text, sizeof text) > 0 && strcmp(text, "1\n") == 0);
    CHECK(detach(fd) == 0);

    // Numbers beyond max_loop are not made by opening their nodes, only by
    // loop-control.
    CHECK(mknod("/tmp/loop5", 060600, (7u << 8) | 80) == 0);
    CHECK(open("/tmp/loop5", O_RDONLY) == -ENXIO);
    int ctl = open("/dev/loop-control", O_RDWR);
    CHECK(ctl >= 0);
    CHECK(ioctl(ctl, LOOP_CTL_ADD, 5L) == 5);
    CHECK(slurp("/sys/block/loop5/dev", text, sizeof text) > 0 && strcmp(text, "7:80\n") == 0);
    fd = open("/tmp/loop5", O_RDONLY);
    CHECK(fd >= 0);
    close(fd);
    CHECK(ioctl(ctl, LOOP_CTL_REMOVE, 5L) == 5);
    close(ctl);
    return 0;
}

// Booted with "loop.max_part=512": 1024 minors per device are too many,
// and the driver does not start.
int test_loop_refused()
{
    stat64 st;
    CHECK(stat("/dev/loop-control", &st) == -ENOENT);
    CHECK(stat("/sys/block/loop0", &st) == -ENOENT);
    return 0;
}

const test_case param_cases[] = {{"loop_parameters", test_loop_parameters}};
const test_case refused_cases[] = {{"loop_refused", test_loop_refused}};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mount("sysfs", "/sys", "sysfs") ||
        mount("tmpfs", "/tmp", "tmpfs")) {
        printf("blkdev tests: set-up failed\n");
        return 100;
    }
    for (int k = 1; k < argc; k++) {
        if (strcmp(argv[k], "loopparams") == 0)
            return run_cases("loop parameters", param_cases);
        if (strcmp(argv[k], "loopfail") == 0)
            return run_cases("loop refused", refused_cases);
    }
    return run_cases("blkdev", cases);
}
