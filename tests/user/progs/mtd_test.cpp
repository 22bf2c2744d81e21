// The flash devices seen from user space on the emulated NAND: /proc/mtd,
// the class attributes under /sys/class/mtd, the nodes the kernel makes
// in its device directory, and the character device on the "nvm"
// partition (mtd7): reads, writes, seeks, erases and the ioctls. Run as
// /init; each case runs in a child, and the exit status is the number of
// the first failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

// These are MIPS o32 syscall numbers, which start at 4000. The error numbers follow the same ABI,
// so ENOSYS is 89 and EOPNOTSUPP 122 rather than the generic 38 and 95.
constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_LSEEK = 4019, NR_FSYNC = 4118;
constexpr int EPERM = 1, EFAULT = 14, EACCES = 13, EINVAL = 22, ENOTTY = 25, ENOSPC = 28, ENOSYS = 89,
              EOPNOTSUPP = 122;

// The wrappers hand back the kernel's raw result: a failure is a negative error number, which the
// cases compare directly, as in == -EINVAL.
int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
// For commands such as MTDFILEMODE, whose argument is the value itself and not a pointer to it.
int ioctl_val(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
int lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}

// The kernel reads and writes these records as raw bytes, so field order, widths and padding are
// ABI. Here 4 bytes of type and pad, 20 of counts and 8 of padding make 32.
struct mtd_info_user {
    unsigned char type;
    unsigned char pad[3];
    u32 flags, size, erasesize, writesize, oobsize;
    u64 padding;
};
struct erase_info_user {
    u32 start, length;
};
// The buffer address is a 32-bit field, which fits because user pointers are 32 bits wide on this
// target. The 64-bit form below widens the same address.
struct mtd_oob_buf {
    u32 start, length;
    u32 ptr;
};
struct mtd_oob_buf64 {
    u64 start;
    u32 pad, length;
    u64 usr_ptr;
};
struct ecc_layout_user {
    u32 eccbytes;
    u32 eccpos[64];
    u32 oobavail;
    u32 oobfree[8][2];
};
struct ecc_stats {
    u32 corrected, failed, badblocks, bbtblocks;
};
struct write_req {
    u64 start, len, ooblen, usr_data, usr_oob;
    unsigned char mode;
    unsigned char padding[7];
};
struct region_info {
    u32 offset, erasesize, numblocks, regionindex;
};
struct blkpg_arg {
    int op, flags, datalen;
    void* data;
};
// The fields take 148 bytes; the 8-byte alignment of long long rounds the record up to 152.
struct blkpg_part {
    long long start, length;
    int pno;
    char devname[64], volname[64];
};
static_assert(sizeof(mtd_info_user) == 32 && sizeof(ecc_layout_user) == 328 && sizeof(write_req) == 48);
static_assert(sizeof(blkpg_part) == 152);

// A command carries the size of its record in bits 16 to 28 and the direction in the top three
// bits. MEMGETINFO, 0x40204d01, holds 0x20, the 32 bytes of mtd_info_user; ECCGETLAYOUT holds
// 0x148, or 328. Changing a struct therefore means changing its command too.
constexpr unsigned MEMGETINFO = 0x40204d01, MEMERASE = 0x80084d02, MEMWRITEOOB = 0xc00c4d03,
                   MEMREADOOB = 0xc00c4d04, MEMGETREGIONCOUNT = 0x40044d07, MEMGETREGIONINFO = 0xc0104d08,
                   MEMGETBADBLOCK = 0x80084d0b, ECCGETLAYOUT = 0x41484d11, ECCGETSTATS = 0x40104d12,
                   MTDFILEMODE = 0x20004d13, MEMERASE64 = 0x80104d14, MEMREADOOB64 = 0xc0184d16,
                   MEMWRITE = 0xc0304d18, MEMLOCK = 0x80084d05, BLKPG = 0x20001269, BLKRRPART = 0x2000125f,
                   BLKFLSBUF = 0x20001261;

// The partition holds 8 eraseblocks of 64 pages each. NVM_SIZE is also the first offset past its
// end.
constexpr u32 NVM_SIZE = 0x100000, BLOCK = 0x20000, PAGE = 2048;

// The whole text must match, so the newline that ends an attribute belongs in the expected string.
bool is(const char* path, const char* expect)
{
    char buf[128];
    return slurp(path, buf, sizeof buf) >= 0 && strcmp(buf, expect) == 0;
}

bool contains(const char* text, const char* part)
{
    size_t n = strlen(part);
    for (; *text; text++)
        if (memcmp(text, part, n) == 0)
            return true;
    return false;
}

int test_proc_mtd()
{
    static char buf[1024];
    CHECK(slurp("/proc/mtd", buf, sizeof buf) > 0);
    // The 31 bytes are the header with its newline but without the terminator, since the device
    // lines follow directly.
    CHECK(memcmp(buf, "dev:    size   erasesize  name\n", 31) == 0);
    CHECK(contains(buf, "mtd0: 07200000 00020000 \"rootfs\"\n"));
    CHECK(contains(buf, "mtd1: 00400000 00020000 \"kernel\"\n"));
    CHECK(contains(buf, "mtd7: 00100000 00020000 \"nvm\"\n"));
    return 0;
}

int test_sys_class_mtd()
{
    CHECK(is("/sys/class/mtd/mtd0/type", "nand\n"));
    CHECK(is("/sys/class/mtd/mtd0/name", "rootfs\n"));
    // The same size as in /proc/mtd, here in decimal: 0x07200000 is 119537664.
    CHECK(is("/sys/class/mtd/mtd0/size", "119537664\n"));
    CHECK(is("/sys/class/mtd/mtd0/erasesize", "131072\n"));
    CHECK(is("/sys/class/mtd/mtd0/writesize", "2048\n"));
    CHECK(is("/sys/class/mtd/mtd0/oobsize", "64\n"));
    CHECK(is("/sys/class/mtd/mtd0/flags", "0x400\n"));
    CHECK(is("/sys/class/mtd/mtd0/numeraseregions", "0\n"));
    // Each device takes two minors, the even one read-write and the odd one read-only: 2 * 7 + 1 =
    // 15.
    CHECK(is("/sys/class/mtd/mtd7ro/dev", "90:15\n"));
    // The threshold is writable, in any base.
    int fd = open("/sys/class/mtd/mtd7/bitflip_threshold", O_WRONLY);
    CHECK(fd >= 0);
    // The setting lives in the kernel, not in this child, and nothing here restores the old value,
    // so later cases run with a threshold of 3.
    CHECK(write(fd, "0x3", 3) == 3);
    close(fd);
    CHECK(is("/sys/class/mtd/mtd7/bitflip_threshold", "3\n"));
    return 0;
}

int test_nodes()
{
    stat64 st;
    // This case has to run before those that call open_nvm: they create /dev2 as well, and mkdir
    // fails on a directory that exists.
    CHECK(mkdir("/dev2", 0755) == 0 && mount("devtmpfs", "/dev2", "devtmpfs") == 0);
    CHECK(stat("/dev2/mtd7", &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR);
    CHECK(st.st_rdev == ((90u << 8) | 14));
    CHECK(stat("/dev2/mtd7ro", &st) == 0 && st.st_rdev == ((90u << 8) | 15));
    CHECK(open("/dev2/mtd7ro", O_RDWR) == -EACCES);
    int fd = open("/dev2/mtd7ro", O_RDONLY);
    CHECK(fd >= 0);
    close(fd);
    return 0;
}

// Both setup results are ignored because an earlier case may already have made and mounted the
// directory. If the setup really failed, open returns a negative number, which callers check.
int open_nvm(int flags)
{
    mkdir("/dev2", 0755);
    mount("devtmpfs", "/dev2", "devtmpfs");
    return open("/dev2/mtd7", flags);
}

int test_info_and_erase()
{
    int fd = open_nvm(O_RDWR);
    CHECK(fd >= 0);
    mtd_info_user info;
    CHECK(ioctl(fd, MEMGETINFO, &info) == 0);
    CHECK(info.type == 4 && info.flags == 0x400 && info.size == NVM_SIZE);
    CHECK(info.erasesize == BLOCK && info.writesize == PAGE && info.oobsize == 64);
    // Starting from -1 shows that the kernel stored the zero. With no regions, even index 0 is out
    // of range for the next query.
    int count = -1;
    CHECK(ioctl(fd, MEMGETREGIONCOUNT, &count) == 0 && count == 0);
    region_info ri = {0, 0, 0, 0};
    CHECK(ioctl(fd, MEMGETREGIONINFO, &ri) == -EINVAL);

    erase_info_user e = {0, 2 * BLOCK};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);
    // The 64-bit erase takes a start and a length of 8 bytes each, so a plain pair of u64 serves
    // as its record. It erases the third block, after the two above.
    u64 e64[2] = {2 * BLOCK, BLOCK};
    CHECK(ioctl(fd, MEMERASE64, e64) == 0);
    // The length is a full block, so the start alone is at fault: 0x1000 is not a multiple of
    // 0x20000.
    e.start = 0x1000;
    e.length = BLOCK;
    CHECK(ioctl(fd, MEMERASE, &e) == -EINVAL);
    long long offs = 0;
    // The offset is passed by pointer; a result of 0 means the block there is good.
    CHECK(ioctl(fd, MEMGETBADBLOCK, &offs) == 0);
    CHECK(ioctl(fd, 0x80c84d09, &offs) == -ENOTTY);
    CHECK(ioctl(fd, MEMERASE, (void*)0x10) == -EFAULT);
    CHECK(ioctl(fd, MEMLOCK, &e) == -EOPNOTSUPP);
    close(fd);

    // Erasing needs a file open for writing.
    fd = open_nvm(O_RDONLY);
    CHECK(fd >= 0);
    // A valid, aligned range, so the refusal can only come from how the file was opened.
    e = {0, BLOCK};
    CHECK(ioctl(fd, MEMERASE, &e) == -EPERM);
    mtd_oob_buf wb = {0, 4, (u32)&e};
    CHECK(ioctl(fd, MEMWRITEOOB, &wb) == -EPERM);
    // The mmap wrapper returns the raw result as well, so the error number arrives cast to a
    // pointer.
    CHECK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == (void*)-ENOSYS);
    close(fd);
    return 0;
}

int test_read_write_seek()
{
    static char buf[8192], back[8192];
    int fd = open_nvm(O_RDWR);
    CHECK(fd >= 0);
    // Erasing the whole partition gives the case a known start: whatever it does not write reads
    // as 0xFF.
    erase_info_user e = {0, NVM_SIZE};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);
    for (int i = 0; i < 8192; i++)
        buf[i] = (char)(i * 3 + 1);

    CHECK(write(fd, buf, 4096) == 4096);
    CHECK(lseek(fd, 0, 0) == 0);
    CHECK(read(fd, back, 8192) == 8192);
    CHECK(memcmp(back, buf, 4096) == 0);
    for (int i = 4096; i < 8192; i++)
        CHECK(back[i] == (char)0xFF);

    // Whence 2 counts from the end. Standing exactly at the end is allowed: a read there gives 0
    // bytes and a write fails, while a seek one byte further is refused.
    CHECK(lseek(fd, 0, 2) == (int)NVM_SIZE);
    CHECK(read(fd, back, 16) == 0);
    CHECK(write(fd, buf, 16) == -ENOSPC);
    CHECK(lseek(fd, 1, 1) == -EINVAL);
    CHECK(lseek(fd, 0, 3) == -EINVAL);
    // A write across the end stops there.
    CHECK(lseek(fd, NVM_SIZE - PAGE, 0) == (int)(NVM_SIZE - PAGE));
    // Two pages are asked for from offset 1046528, but only one is left, so the short count is
    // 2048.
    CHECK(write(fd, buf, 2 * PAGE) == (int)PAGE);
    close(fd);
    return 0;
}

int test_oob_and_layout()
{
    static char page[PAGE];
    char oob[64];
    int fd = open_nvm(O_RDWR);
    CHECK(fd >= 0);
    erase_info_user e = {0, BLOCK};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);

    ecc_layout_user lay;
    CHECK(ioctl(fd, ECCGETLAYOUT, &lay) == 0);
    // Of the 64 spare bytes, 12 hold ECC and 50 are free, which leaves 2 in neither group.
    CHECK(lay.eccbytes == 12 && lay.eccpos[0] == 6 && lay.oobavail == 50);
    ecc_stats st;
    CHECK(ioctl(fd, ECCGETSTATS, &st) == 0);

    // A page with its free out-of-band bytes in one request.
    memset(page, 0x5A, PAGE);
    memset(oob, 0x11, 8);
    // Mode 1 lets the driver place the 8 spare bytes in the free positions, around the ECC bytes
    // that begin at 6. Casting the addresses through u32 zero-extends them into the 64-bit fields.
    write_req req = {PAGE, PAGE, 8, (u32)page, (u32)oob, 1, {}};
    CHECK(ioctl(fd, MEMWRITE, &req) == 0);

    // The count of a read comes back in the record's first word.
    mtd_oob_buf ob = {PAGE, 64, (u32)oob};
    CHECK(ioctl(fd, MEMREADOOB, &ob) == 0);
    CHECK(ob.start == 64);
    CHECK((unsigned char)oob[2] == 0x11 && (unsigned char)oob[9] == 0x11);
    // This form returns its count in length and not in start. The 32-bit record above has lost its
    // start to the count, so it is filled again before each further call.
    mtd_oob_buf64 ob64 = {PAGE, 0, 16, (u32)oob};
    CHECK(ioctl(fd, MEMREADOOB64, &ob64) == 0 && ob64.length == 16);
    // The part of start below the page size selects the spare byte to begin at. From byte 16 there
    // are 64 - 16 = 48 left, so 49 is refused and 48 passes.
    ob = {PAGE + 16, 49, (u32)oob};
    CHECK(ioctl(fd, MEMREADOOB, &ob) == -EINVAL);
    ob = {PAGE + 16, 48, (u32)oob};
    CHECK(ioctl(fd, MEMREADOOB, &ob) == 0 && ob.start == 48);
    ob = {0, 4097, (u32)oob};
    CHECK(ioctl(fd, MEMREADOOB, &ob) == -EINVAL);

    // Spare bytes written in place; the count comes back in the length.
    char spare[4] = {0x21, 0x22, 0x23, 0x24};
    // Page 2, spare bytes 2 to 5: the four bytes end just before the first ECC byte at 6.
    mtd_oob_buf wb = {2 * PAGE + 2, 4, (u32)spare};
    CHECK(ioctl(fd, MEMWRITEOOB, &wb) == 0 && wb.length == 4);
    ob = {2 * PAGE + 2, 4, (u32)oob};
    CHECK(ioctl(fd, MEMREADOOB, &ob) == 0 && memcmp(oob, spare, 4) == 0);

    // Raw reads pass the data as stored; the modes reset the position.
    CHECK(lseek(fd, PAGE, 0) == (int)PAGE);
    // Even a refused mode change moves the position from 2048 back to 0, as the next line
    // verifies. After the accepted mode 3 the case must therefore seek again before it reads.
    CHECK(ioctl_val(fd, MTDFILEMODE, 1) == -EOPNOTSUPP);
    CHECK(lseek(fd, 0, 1) == 0);
    CHECK(ioctl_val(fd, MTDFILEMODE, 5) == -EINVAL);
    CHECK(ioctl_val(fd, MTDFILEMODE, 3) == 0);
    CHECK(lseek(fd, PAGE, 0) == (int)PAGE);
    CHECK(read(fd, page, 512) == 512 && (unsigned char)page[0] == 0x5A);
    close(fd);
    return 0;
}

// The run flips one bit of page 4 and two of page 5 in block 4 of "nvm"
// once they are programmed: a read over both delivers every byte, the one
// correctable flip mended and the two uncorrectable ones as stored, and
// the partition counts the uncorrectable read.
int test_ecc_results()
{
    static char buf[3 * PAGE], back[3 * PAGE];
    int fd = open_nvm(O_RDWR);
    CHECK(fd >= 0);
    erase_info_user e = {4 * BLOCK, BLOCK};
    CHECK(ioctl(fd, MEMERASE, &e) == 0);
    // The i >> 9 term shifts the pattern by one for every 512 bytes, so neighbouring sectors
    // differ and misplaced data would show.
    for (u32 i = 0; i < sizeof buf; i++)
        buf[i] = (char)(i * 5 + (i >> 9));
    // The write starts at page 3 of block 4, offset 530432, and its three pages cover 3, 4 and 5:
    // one untouched, then the two that get flips.
    CHECK(lseek(fd, 4 * BLOCK + 3 * PAGE, 0) == (int)(4 * BLOCK + 3 * PAGE));
    CHECK(write(fd, buf, sizeof buf) == (int)sizeof buf);

    // The counters are cumulative, so the case compares two readings taken around a single read.
    ecc_stats before, after;
    CHECK(ioctl(fd, ECCGETSTATS, &before) == 0);
    CHECK(lseek(fd, 4 * BLOCK + 3 * PAGE, 0) == (int)(4 * BLOCK + 3 * PAGE));
    CHECK(read(fd, back, sizeof back) == (int)sizeof back);
    CHECK(memcmp(back, buf, 2 * PAGE) == 0);
    int flipped = 0;
    // Only the last page is counted. Each d &= d - 1 clears the lowest set bit, so the inner loop
    // runs once per differing bit: 0x0C becomes 0x08, then 0, which counts 2.
    for (u32 i = 2 * PAGE; i < sizeof buf; i++)
        for (unsigned char d = (unsigned char)(back[i] ^ buf[i]); d; d &= d - 1)
            flipped++;
    CHECK(flipped == 2);
    CHECK(ioctl(fd, ECCGETSTATS, &after) == 0);
    // The two flipped bits count as one failure, not two.
    CHECK(after.failed == before.failed + 1);
    close(fd);
    return 0;
}

// The block device of "nvm": a sector written through it reaches the
// flash once it is flushed, and the rest of its eraseblock is kept.
int test_mtdblock()
{
    static char page[PAGE], sector[512], back[PAGE];
    int cfd = open_nvm(O_RDWR);
    CHECK(cfd >= 0);
    erase_info_user e = {6 * BLOCK, BLOCK};
    CHECK(ioctl(cfd, MEMERASE, &e) == 0);
    for (u32 i = 0; i < PAGE; i++)
        page[i] = (char)(i * 11 + 7);
    CHECK(lseek(cfd, 6 * BLOCK, 0) == (int)(6 * BLOCK));
    CHECK(write(cfd, page, PAGE) == (int)PAGE);

    stat64 st;
    CHECK(stat("/dev2/mtdblock7", &st) == 0 && (st.st_mode & S_IFMT) == 0060000);
    // Block devices use one minor per partition, so mtd7 is minor 7 here, not 14.
    CHECK(st.st_rdev == ((31u << 8) | 7));
    int bfd = open("/dev2/mtdblock7", O_RDWR);
    CHECK(bfd >= 0);
    memset(sector, 0xC3, sizeof sector);
    // The second 512-byte sector of the page written above, so there is old data on both sides
    // that must survive.
    CHECK(lseek(bfd, 6 * BLOCK + 512, 0) == (int)(6 * BLOCK + 512));
    CHECK(write(bfd, sector, sizeof sector) == (int)sizeof sector);
    // The character device reads the flash directly, so the sector has to be pushed out of the
    // block device's caches before the comparison through cfd.
    CHECK(sys(NR_FSYNC, bfd) == 0);
    CHECK(ioctl(bfd, BLKFLSBUF, nullptr) == 0);

    CHECK(lseek(cfd, 6 * BLOCK, 0) == (int)(6 * BLOCK));
    CHECK(read(cfd, back, PAGE) == (int)PAGE);
    CHECK(memcmp(back, page, 512) == 0 && memcmp(back + 512, sector, 512) == 0);
    CHECK(memcmp(back + 1024, page + 1024, PAGE - 1024) == 0);
    close(bfd);
    close(cfd);
    return 0;
}

int test_partitions()
{
    int fd = open_nvm(O_RDWR);
    CHECK(fd >= 0);
    blkpg_part p = {};
    p.start = 0;
    p.length = BLOCK;
    memcpy(p.devname, "sub", 4);
    // Ops 1, 2 and 3 of BLKPG add, delete and resize a partition. The record points at p, so the
    // later change to p.pno is seen without refilling a.
    blkpg_arg a = {1, 0, sizeof(p), &p};
    // A partition is not cut further.
    CHECK(ioctl(fd, BLKPG, &a) == -EINVAL);
    a.op = 2;
    p.pno = -1;
    CHECK(ioctl(fd, BLKPG, &a) == -EINVAL);
    a.op = 3;
    CHECK(ioctl(fd, BLKPG, &a) == -EINVAL);
    CHECK(ioctl(fd, BLKRRPART, nullptr) == 0);
    close(fd);
    return 0;
}

// The order matters: a case's place decides the exit status when it fails, and "nodes" must stay
// ahead of the cases that use open_nvm.
const test_case cases[] = {
    {"proc_mtd", test_proc_mtd},
    {"sys_class_mtd", test_sys_class_mtd},
    {"nodes", test_nodes},
    {"info_and_erase", test_info_and_erase},
    {"read_write_seek", test_read_write_seek},
    {"oob_and_layout", test_oob_and_layout},
    {"ecc_results", test_ecc_results},
    {"mtdblock", test_mtdblock},
    {"partitions", test_partitions},
};

}  // namespace

int main(int, char**, char**)
{
    // The first two cases read /sys and /proc, so both are mounted here before any case runs.
    CHECK(mkdir("/sys", 0755) == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    CHECK(mkdir("/proc", 0755) == 0 && mount("proc", "/proc", "proc") == 0);
    return run_cases("mtd", cases);
}
