// The raw NAND chip of the test board from user space, as flash tools use
// it: /proc/mtd and /sys/class/mtd, the geometry and ECC layout requests,
// erase, write and read back through /dev/mtd0, OOB bytes, the factory bad
// block 5 and a block marked bad here, and the ECC counters after a read
// of page 768 (one bit flipped) and 769 (two). Run as /init; each case
// runs in a child, and the exit status is the number of the first failed
// case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

// Raw system calls reach the MTD driver, and their results come back unchanged, so a refusal is
// checked as a negative error number such as -EINVAL. The cases that use the chip open /dev/mtd0
// themselves, but the chip's contents, bad block marks and counters outlive a case. They therefore
// write in separate blocks (0, 12, 40 to 42 and 60) and erase a block before writing it, because
// programming NAND can only clear bits. main mounts sysfs and proc first, since the first and last
// cases read them.
constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_LSEEK = 4019;
constexpr int EINVAL = 22, EIO = 5;
constexpr u32 BLOCK = 0x20000, PAGE = 2048;

// The records of the flash character device's requests.
struct mtd_user_info {
    unsigned char type, pad[3];
    u32 flags, size, erasesize, writesize, oobsize;
    u64 padding;
};
struct mtd_user_erase {
    u32 start, length;
};
struct mtd_user_oob_buf {
    u32 start, length, ptr;
};
struct mtd_user_ecclayout {
    u32 eccbytes, eccpos[64], oobavail;
    struct {
        u32 offset, length;
    } oobfree[8];
};
struct ecc_counts {
    u32 corrected, failed, badblocks, bbtblocks;
};
// These sizes must match the driver's: the info record is 4 + 5 * 4 + 8 = 32 bytes, the layout 4 +
// 64 * 4 + 4 + 8 * 8 = 328.
static_assert(sizeof(mtd_user_info) == 32 && sizeof(mtd_user_ecclayout) == 328);

struct mtd_user_write_req {
    u64 start, len, ooblen, usr_data, usr_oob;
    unsigned char mode, pad[7];
};
static_assert(sizeof(mtd_user_write_req) == 48);
struct blkpg_arg {
    int op, flags, datalen;
    void* data;
};
struct blkpg_part {
    long long start, length;
    int pno;
    char devname[64], volname[64];
};
// 16 bytes for blkpg_arg holds only with 4-byte pointers. blkpg_part has 148 bytes of members and
// is padded to 152 because long long is aligned to 8.
static_assert(sizeof(blkpg_arg) == 16 && sizeof(blkpg_part) == 152);

// For the MTD requests, hex digits two to four are the size of the record passed: 0x41484d11
// carries 0x148 = 328, the size of mtd_user_ecclayout. Changing a record's size therefore changes
// its request number.
constexpr unsigned BLKPG = 0x20001269, MTDIOC_WRITE = 0xc0304d18, MTDIOC_GET_INFO = 0x40204d01, MTDIOC_ERASE = 0x80084d02, MTDIOC_WRITE_OOB = 0xc00c4d03,
                   MTDIOC_READ_OOB = 0xc00c4d04, MTDIOC_GET_BAD_BLOCK = 0x80084d0b,
                   MTDIOC_SET_BAD_BLOCK = 0x80084d0c, MTDIOC_ECC_GET_LAYOUT = 0x41484d11,
                   MTDIOC_ECC_GET_STATS = 0x40104d12;

int mkdir(const char* path) { return sys(NR_MKDIR, (long)path, 0755); }
int mount(const char* src, const char* dir, const char* type) { return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0); }
int ioctl(int fd, unsigned cmd, const void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
// Whence is fixed at 0, so offsets count from the start of the device. The new position is
// returned as an int, which is wide enough for this 128 MiB chip.
int lseek(int fd, long off) { return sys(NR_LSEEK, fd, off, 0); }

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

// The directory is copied without its terminator and the name with it, which joins the two. The
// comparison is exact, so want must include the newline that ends the attribute.
bool attr_is(const char* name, const char* want)
{
    static char path[96], buf[64];
    const char dir[] = "/sys/class/mtd/mtd0/";
    memcpy(path, dir, sizeof(dir) - 1);
    memcpy(path + sizeof(dir) - 1, name, strlen(name) + 1);
    return slurp(path, buf, sizeof buf) > 0 && strcmp(buf, want) == 0;
}

int erase(int fd, u32 start, u32 len)
{
    mtd_user_erase e = {start, len};
    return ioctl(fd, MTDIOC_ERASE, &e);
}

int test_proc_and_sysfs()
{
    static char buf[512];
    CHECK(slurp("/proc/mtd", buf, sizeof buf) > 0);
    CHECK(contains(buf, "mtd0: 08000000 00020000 \"rawnand\""));
    const struct {
        const char* name;
        const char* value;
    } attrs[] = {{"type", "nand\n"},        {"size", "134217728\n"}, {"erasesize", "131072\n"},
                 {"writesize", "2048\n"},   {"oobsize", "64\n"},     {"subpagesize", "512\n"},
                 {"ecc_strength", "1\n"},   {"bitflip_threshold", "1\n"}};
    for (const auto& a : attrs)
        CHECK(attr_is(a.name, a.value));
    return 0;
}

int test_info_and_layout()
{
    int fd = open("/dev/mtd0", O_RDWR);
    CHECK(fd >= 0);
    mtd_user_info info;
    CHECK(ioctl(fd, MTDIOC_GET_INFO, &info) == 0);
    CHECK(info.type == 4 && info.size == 0x8000000 && info.erasesize == BLOCK && info.writesize == PAGE &&
          info.oobsize == 64);
    mtd_user_ecclayout lay;
    CHECK(ioctl(fd, MTDIOC_ECC_GET_LAYOUT, &lay) == 0);
    // The 64 OOB bytes split into 2 + 38 + 24: bytes 0 and 1 are kept for the bad block marker, 2
    // to 39 are free, and 40 to 63 hold ECC, 3 bytes for each 256 bytes of data.
    CHECK(lay.eccbytes == 24 && lay.eccpos[0] == 40 && lay.eccpos[23] == 63 && lay.oobavail == 38);
    CHECK(lay.oobfree[0].offset == 2 && lay.oobfree[0].length == 38);
    close(fd);
    return 0;
}

int test_write_read_erase()
{
    static char buf[3 * PAGE], back[3 * PAGE];
    int fd = open("/dev/mtd0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(erase(fd, 40 * BLOCK, 2 * BLOCK) == 0);
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each 256-byte piece (byte 0 is 0,
    // byte 256 is 1), so swapped pieces or pages would be noticed.
    for (u32 i = 0; i < sizeof buf; i++)
        buf[i] = (char)(i * 7 + (i >> 8));
    // Starts at the last page of block 40, 0x51f800, so the three pages cross into block 41 and
    // one transfer spans two erase blocks.
    CHECK(lseek(fd, 40 * BLOCK + BLOCK - PAGE) == (int)(40 * BLOCK + BLOCK - PAGE));
    CHECK(write(fd, buf, sizeof buf) == (int)sizeof buf);
    CHECK(lseek(fd, 40 * BLOCK + BLOCK - PAGE) == (int)(40 * BLOCK + BLOCK - PAGE));
    CHECK(read(fd, back, sizeof back) == (int)sizeof back);
    CHECK(memcmp(buf, back, sizeof buf) == 0);
    CHECK(erase(fd, 40 * BLOCK, 2 * BLOCK) == 0);
    CHECK(lseek(fd, 41 * BLOCK) == (int)(41 * BLOCK));
    CHECK(read(fd, back, PAGE) == (int)PAGE);
    // The cast matters: where char is signed, an erased byte reads as -1 and would not equal the
    // plain int 0xFF.
    for (u32 i = 0; i < PAGE; i++)
        CHECK(back[i] == (char)0xFF);
    // The length is a whole block but the start is one page into block 40, so the alignment of the
    // start alone causes the refusal.
    CHECK(erase(fd, 40 * BLOCK + PAGE, BLOCK) == -EINVAL);
    close(fd);
    return 0;
}

int test_oob()
{
    char oob[64], spare[4] = {0x21, 0x22, 0x23, 0x24};
    int fd = open("/dev/mtd0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(erase(fd, 42 * BLOCK, BLOCK) == 0);
    // The low bits of start select the OOB column, here byte 4 of the block's first page. Bytes 4
    // to 7 lie in the free area, clear of marker and ECC.
    mtd_user_oob_buf wb = {42 * BLOCK + 4, 4, (u32)spare};
    CHECK(ioctl(fd, MTDIOC_WRITE_OOB, &wb) == 0 && wb.length == 4);
    mtd_user_oob_buf rb = {42 * BLOCK, 64, (u32)oob};
    // The read request returns its byte count in start, whereas the write request above returns it
    // in length.
    CHECK(ioctl(fd, MTDIOC_READ_OOB, &rb) == 0 && rb.start == 64);
    CHECK(memcmp(oob + 4, spare, 4) == 0 && (unsigned char)oob[0] == 0xFF);
    close(fd);
    return 0;
}

// A data write request is refused unless it lies inside the chip, also
// when its start and length wrap past the top of the address range.
int test_write_request_range()
{
    static char page[PAGE], back[PAGE];
    int fd = open("/dev/mtd0", O_RDWR);
    CHECK(fd >= 0);
    // Block 0 is erased as well because a wrapped request would land there, and its data would
    // then show up against the 0xFF bytes.
    CHECK(erase(fd, 0, BLOCK) == 0 && erase(fd, 60 * BLOCK, BLOCK) == 0);
    memset(page, 0x3C, PAGE);
    // The first start is 2^64 - 2048: adding one page gives 0 and adding two gives 2048, so a
    // check of the sum alone would accept both. The third request runs one page past the end, and
    // the fourth starts exactly at it.
    const struct {
        u64 start, len;
        int result;
    } reqs[] = {
        {~0ull - PAGE + 1, PAGE, -EINVAL},
        {~0ull - PAGE + 1, 2 * PAGE, -EINVAL},
        {0x8000000 - PAGE, 2 * PAGE, -EINVAL},
        {0x8000000, PAGE, -EINVAL},
        {60 * BLOCK, PAGE, 0},
    };
    for (const auto& r : reqs) {
        mtd_user_write_req req = {r.start, r.len, 0, (u32)page, 0, 0, {}};
        CHECK(ioctl(fd, MTDIOC_WRITE, &req) == r.result);
    }
    // Only the sound request reached the chip.
    CHECK(lseek(fd, 0) == 0 && read(fd, back, PAGE) == (int)PAGE);
    for (u32 i = 0; i < PAGE; i++)
        CHECK(back[i] == (char)0xFF);
    CHECK(lseek(fd, 60 * BLOCK) == (int)(60 * BLOCK) && read(fd, back, PAGE) == (int)PAGE);
    CHECK(memcmp(back, page, PAGE) == 0);
    close(fd);
    return 0;
}

int test_bad_blocks()
{
    int fd = open("/dev/mtd0", O_RDWR);
    CHECK(fd >= 0);
    long long at = 5 * BLOCK;
    CHECK(ioctl(fd, MTDIOC_GET_BAD_BLOCK, &at) == 1);
    at = 6 * BLOCK;
    CHECK(ioctl(fd, MTDIOC_GET_BAD_BLOCK, &at) == 0);
    // Block 4 is good, but the range also covers bad block 5, so the request as a whole reports an
    // error.
    CHECK(erase(fd, 4 * BLOCK, 2 * BLOCK) == -EIO);
    at = 50 * BLOCK;
    CHECK(ioctl(fd, MTDIOC_SET_BAD_BLOCK, &at) == 0);
    CHECK(ioctl(fd, MTDIOC_GET_BAD_BLOCK, &at) == 1);
    ecc_counts st;
    CHECK(ioctl(fd, MTDIOC_ECC_GET_STATS, &st) == 0);
    // The factory bad block 5 plus block 50 marked above; no other case marks one.
    CHECK(st.badblocks == 2);
    close(fd);
    return 0;
}

int test_ecc_counters()
{
    static char buf[2 * PAGE], back[2 * PAGE];
    int fd = open("/dev/mtd0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(erase(fd, 12 * BLOCK, BLOCK) == 0);
    for (u32 i = 0; i < sizeof buf; i++)
        buf[i] = (char)(i * 5 + 3);
    // A block has 64 pages, so block 12 begins at page 768 and the two pages written are 768 and
    // 769.
    CHECK(lseek(fd, 12 * BLOCK) == (int)(12 * BLOCK));
    CHECK(write(fd, buf, sizeof buf) == (int)sizeof buf);
    ecc_counts before, after;
    // The counters are running totals, so they are sampled just before the two reads and only the
    // difference is checked.
    CHECK(ioctl(fd, MTDIOC_ECC_GET_STATS, &before) == 0);
    // The character device delivers what it read, the one flip mended.
    CHECK(lseek(fd, 12 * BLOCK) == (int)(12 * BLOCK));
    CHECK(read(fd, back, PAGE) == (int)PAGE);
    CHECK(memcmp(back, buf, PAGE) == 0);
    // Two flips exceed the ECC strength of 1, yet the read still returns the full page; the
    // failure shows only in the counters. The comparison below leaves out the first 256 bytes, one
    // ECC step.
    CHECK(read(fd, back + PAGE, PAGE) == (int)PAGE);
    CHECK(memcmp(back + PAGE + 256, buf + PAGE + 256, PAGE - 256) == 0);
    CHECK(ioctl(fd, MTDIOC_ECC_GET_STATS, &after) == 0);
    CHECK(after.corrected == before.corrected + 1 && after.failed == before.failed + 1);
    close(fd);
    return 0;
}

// Partitions cut from the chip may not overlap, also when the start and
// length of a new one add up past the largest offset.
int test_partition_overlap()
{
    int fd = open("/dev/mtd0", O_RDWR);
    CHECK(fd >= 0);
    // Order matters: the first entry creates blocks 4 and 5, which the others collide with. In the
    // last two, start + length exceeds the largest signed 64-bit value, so a wrapped end would
    // look negative and seem not to overlap.
    const struct {
        long long start, length;
        int result;
    } adds[] = {
        {4 * BLOCK, 2 * BLOCK, 0},
        {3 * BLOCK, 2 * BLOCK, -EINVAL},
        {3 * BLOCK, 0x7fffffffffffffffll, -EINVAL},
        {5 * BLOCK, 0x7fffffffffffffffll - BLOCK, -EINVAL},
    };
    for (const auto& a : adds) {
        blkpg_part p = {a.start, a.length, 0, "part", ""};
        // Operation 1 adds a partition and 2, used below, deletes one. pno is 0 when adding; the
        // deletion passes 1, the number seen in mtd1.
        blkpg_arg req = {1, 0, sizeof(p), &p};
        CHECK(ioctl(fd, BLKPG, &req) == a.result);
    }
    static char buf[512];
    CHECK(slurp("/proc/mtd", buf, sizeof buf) > 0);
    // The length 0x40000 is two blocks. A refused request that still left a partition behind would
    // be listed as mtd2.
    CHECK(contains(buf, "mtd1: 00040000 00020000 \"part\"") && !contains(buf, "mtd2:"));
    blkpg_part p = {0, 0, 1, "", ""};
    blkpg_arg req = {2, 0, sizeof(p), &p};
    CHECK(ioctl(fd, BLKPG, &req) == 0);
    close(fd);
    return 0;
}

// A case's position gives its number in the exit status, so inserting one in the middle renumbers
// those after it.
const test_case cases[] = {
    {"proc_and_sysfs", test_proc_and_sysfs},
    {"info_and_layout", test_info_and_layout},
    {"write_read_erase", test_write_read_erase},
    {"oob", test_oob},
    {"write_request_range", test_write_request_range},
    {"bad_blocks", test_bad_blocks},
    {"ecc_counters", test_ecc_counters},
    {"partition_overlap", test_partition_overlap},
};

}  // namespace

int main(int, char**, char**)
{
    // mkdir must return 0, so the root file system must not already contain /sys or /proc.
    CHECK(mkdir("/sys") == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    CHECK(mkdir("/proc") == 0 && mount("proc", "/proc", "proc") == 0);
    return run_cases("rawnand", cases);
}
