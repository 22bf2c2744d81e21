// ext4 volumes made by mke2fs on the host, attached to loop devices over
// their image files and mounted: files, holes, nested and indexed
// directories read back as the tools wrote them, and damaged images are
// refused or their damage reported.  Run as /init; each case runs in a child of its own, and the
// exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_UMOUNT2 = 4052, NR_IOCTL = 4054, NR_GETDENTS64 = 4219, NR_MKDIR = 4039;
constexpr int ENOENT = 2, EINVAL = 22, EROFS = 30;
constexpr unsigned LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01;
constexpr long MS_RDONLY = 1;

int mount(const char* src, const char* dir, const char* type, long flags = 0, const char* data = nullptr)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, flags, (long)data);
}
int umount(const char* dir) { return sys(NR_UMOUNT2, (long)dir, 0); }
int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }

// Attaches /dev/loop<n> to the image; the device's path in dev.
int attach(int n, const char* image, char* dev, int size)
{
    snprintf(dev, size, "/dev/loop%d", n);
    int bfd = open(image, O_RDWR);
    int fd = open(dev, O_RDWR);
    if (bfd < 0 || fd < 0)
        return -1;
    int err = sys(NR_IOCTL, fd, LOOP_SET_FD, bfd);
    close(bfd);
    return err;
}

void detach(const char* dev)
{
    int fd = open(dev, O_RDWR);
    sys(NR_IOCTL, fd, LOOP_CLR_FD, 0);
    close(fd);
}

// Mounts the image at /mnt; 0 or the mount's error.
int mount_image(int n, const char* image, long flags = 0, const char* data = nullptr)
{
    char dev[32];
    if (attach(n, image, dev, sizeof dev))
        return -1000;
    return mount(dev, "/mnt", "ext4", flags, data);
}

bool file_is(const char* path, const char* text)
{
    static char buf[256];
    int n = slurp(path, buf, sizeof buf);
    return n == (int)strlen(text) && strcmp(buf, text) == 0;
}

// Reads the whole file; whether byte k is expect(k) for each k and the
// size is size.
template <typename F>
bool file_matches(const char* path, long size, F expect)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    static unsigned char buf[3000];  // not a multiple of the block size
    long pos = 0;
    for (;;) {
        int n = read(fd, buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (int k = 0; k < n; k++)
            if (buf[k] != expect(pos + k))
                return false;
        pos += n;
    }
    close(fd);
    return pos == size;
}

// Counts a directory's entries through getdents64; -1 on error. With
// name set, whether that name was among them goes to *seen.
int count_entries(const char* path, const char* name = nullptr, bool* seen = nullptr)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    static char buf[1024];
    int count = 0;
    for (;;) {
        int n = sys(NR_GETDENTS64, fd, (long)buf, sizeof buf);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        for (int off = 0; off < n;) {
            unsigned short reclen = *(unsigned short*)(buf + off + 16);
            if (name && strcmp(buf + off + 19, name) == 0)
                *seen = true;
            count++;
            off += reclen;
        }
    }
    close(fd);
    return count;
}

int test_read_tree()
{
    CHECK(mount_image(0, "/images/plain.img", MS_RDONLY) == 0);
    CHECK(file_is("/mnt/hello.txt", "hello, ext4\n"));
    CHECK(file_is("/mnt/dir/sub/deep.txt", "deep\n"));
    CHECK(file_matches("/mnt/big.bin", 300 * 1024, [](long k) { return (unsigned char)(k * 7 + k / 1024); }));
    CHECK(file_matches("/mnt/sparse.bin", 1 << 20,
                       [](long k) { return (unsigned char)(k >= 512 * 1024 && k < 513 * 1024 ? 'x' : 0); }));
    stat64 st;
    CHECK(stat("/mnt/dir/sub", &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR);
    CHECK(stat("/mnt/sparse.bin", &st) == 0 && st.st_size == 1 << 20 && st.st_blocks < 64);
    CHECK(stat("/mnt/nothing", &st) == -ENOENT);
    bool seen = false;
    // ".", "..", "lost+found", hello.txt, dir, many, big.bin, sparse.bin.
    CHECK(count_entries("/mnt", "lost+found", &seen) == 8 && seen);
    // A read-only mount refuses changes.
    CHECK(open("/mnt/new", O_RDWR | O_CREAT, 0644) == -EROFS);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_indexed_directory()
{
    CHECK(mount_image(1, "/images/plain.img", MS_RDONLY) == 0);
    // Every name is found through the index, and reading the directory
    // returns each entry once.
    char path[64], text[16];
    for (int k = 0; k < 600; k++) {
        snprintf(path, sizeof path, "/mnt/many/file-%d", k);
        snprintf(text, sizeof text, "%d\n", k);
        CHECK(file_is(path, text));
    }
    stat64 st;
    CHECK(stat("/mnt/many/file-600", &st) == -ENOENT);
    bool seen = false;
    CHECK(count_entries("/mnt/many", "file-599", &seen) == 602 && seen);
    CHECK(umount("/mnt") == 0);
    return 0;
}

int test_damaged_images()
{
    // Not an ext4 superblock at all; a group descriptor naming a block
    // bitmap outside the volume.
    CHECK(mount_image(2, "/images/badmagic.img", MS_RDONLY) == -EINVAL);
    CHECK(mount_image(3, "/images/badgdt.img", MS_RDONLY) == -EINVAL);
    stat64 st;
    CHECK(stat("/mnt/hello.txt", &st) == -ENOENT);
    return 0;
}

// The image's primary superblock (1 KiB at byte 1024).
bool read_superblock(const char* image, char* sb)
{
    int fd = open(image, O_RDONLY);
    if (fd < 0)
        return false;
    static char head[2048];
    int total = 0;
    while (total < 2048) {
        int n = read(fd, head + total, 2048 - total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    memcpy(sb, head + 1024, 1024);
    return total == 2048;
}

int test_later_revision()
{
    // Asked for read-write, a volume of a later revision mounts read-only
    // and its superblock stays exactly as it was: no mount count, no
    // needs-recovery mark for a journal that is never used.
    static char before[1024], after[1024];
    CHECK(read_superblock("/images/rev2.img", before));
    char dev[32];
    CHECK(attach(4, "/images/rev2.img", dev, sizeof dev) == 0);
    CHECK(mount(dev, "/mnt", "ext4") == 0);
    CHECK(file_is("/mnt/hello.txt", "hello, ext4\n"));
    CHECK(mkdir("/mnt/new", 0755) == -EROFS);
    CHECK(umount("/mnt") == 0);
    detach(dev);
    CHECK(read_superblock("/images/rev2.img", after));
    CHECK(memcmp(before, after, sizeof before) == 0);
    return 0;
}

// A file's pages follow its device's settings: with the loop device's
// readahead turned off, reading the first byte brings in that page alone.
int test_device_readahead()
{
    constexpr unsigned BLKRASET = 0x20001262;
    constexpr long NR_MINCORE = 4217;
    constexpr int SIZE = 300 * 1024;
    char dev[32];
    CHECK(attach(6, "/images/plain.img", dev, sizeof dev) == 0);
    int bfd = open(dev, O_RDONLY);
    CHECK(bfd >= 0 && sys(NR_IOCTL, bfd, BLKRASET, 0) == 0);
    CHECK(mount(dev, "/mnt", "ext4", MS_RDONLY) == 0);
    int fd = open("/mnt/big.bin", O_RDONLY);
    char c;
    CHECK(fd >= 0 && read(fd, &c, 1) == 1);
    void* map = mmap(nullptr, SIZE, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed(map));
    static unsigned char vec[SIZE / 4096];
    CHECK(sys(NR_MINCORE, (long)map, SIZE, (long)vec) == 0);
    int resident = 0;
    for (unsigned char v : vec)
        resident += v & 1;
    CHECK(resident == 1);
    CHECK(munmap(map, SIZE) == 0);
    close(fd);
    CHECK(umount("/mnt") == 0);
    close(bfd);
    detach(dev);
    return 0;
}

// A file whose first leaf maps its first block onto the tree's second
// leaf: the walk refuses the leaf, so reads of its blocks fail and a write
// there cannot land on the tree, while the other leaves still read.  A
// truncate (which removes the second leaf before it reaches the first)
// ends without a fault.
int test_extent_over_own_tree()
{
    constexpr long NR_LSEEK = 4019, NR_FTRUNCATE = 4093;
    constexpr int EIO = 5;
    static char buf[1024];
    CHECK(mount_image(7, "/images/extleaf.img", MS_RDONLY) == 0);
    int fd = open("/mnt/frag.bin", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof buf) == -EIO);
    // Block 332 lies in the third leaf: byte 167 of the pattern.
    CHECK(sys(NR_LSEEK, fd, 332 * 1024, 0) == 332 * 1024);
    CHECK(read(fd, buf, sizeof buf) == (int)sizeof buf && (unsigned char)buf[0] == 167 &&
          (unsigned char)buf[1023] == 167);
    close(fd);
    CHECK(umount("/mnt") == 0);

    CHECK(mount_image(5, "/images/extleaf.img", 0, "errors=continue") == 0);
    fd = open("/mnt/frag.bin", O_RDWR);
    CHECK(fd >= 0);
    CHECK(write(fd, buf, sizeof buf) == -EIO);
    sys(NR_FTRUNCATE, fd, 0);
    close(fd);
    CHECK(umount("/mnt") == 0);
    return 0;
}

const test_case cases[] = {
    {"read_tree", test_read_tree},
    {"indexed_directory", test_indexed_directory},
    {"damaged_images", test_damaged_images},
    {"later_revision", test_later_revision},
    {"device_readahead", test_device_readahead},
    {"extent_over_own_tree", test_extent_over_own_tree},
};

}  // namespace

int main(int, char**, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mkdir("/mnt", 0755)) {
        printf("ext4 tests: set-up failed\n");
        return 100;
    }
    return run_cases("ext4", cases);
}
