// A SATA disk seen from user space: the ATA objects in sysfs, a byte pattern
// written over the whole disk through /dev/sda and its partition files in
// requests of many sizes at unaligned offsets, synced and read back; the
// host then compares the image file with the same pattern.  Other modes
// read a sector the emulator makes unreadable, ride out time-outs, and
// follow a drive pulled out and put back, or see fsync report the cache
// flushes the drive refuses.  Run as /init with the mode as its argument;
// the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

typedef unsigned char u8;
typedef unsigned short u16;

constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_FSYNC = 4118, NR_PREAD = 4200, NR_PWRITE = 4201,
               NR_NANOSLEEP = 4166, NR_CLOCK_GETTIME = 4263;
constexpr int EIO = 5, ENOENT = 2, EINVAL = 22;
constexpr unsigned BLKGETSIZE64 = 0x40041272;
constexpr unsigned HDIO_GET_IDENTITY = 0x030D, HDIO_GET_32BIT = 0x0309, HDIO_DRIVE_CMD = 0x031F,
                   HDIO_DRIVE_TASK = 0x031E, HDIO_SET_32BIT = 0x0324;

int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int fsync(int fd) { return sys(NR_FSYNC, fd); }
ssize_t pread(int fd, void* buf, size_t n, long long pos)
{
    return sys(NR_PREAD, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}
ssize_t pwrite(int fd, const void* buf, size_t n, long long pos)
{
    return sys(NR_PWRITE, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}
void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(NR_NANOSLEEP, (long)ts, 0);
}

long long now_ms()
{
    long ts[2] = {0, 0};
    sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts);
    return (long long)ts[0] * 1000 + ts[1] / 1000000;
}

// Writes text to an attribute file; the write's result.
long write_attr(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

// The byte the pattern puts at an offset of the whole disk: the sector
// number (xor a key) in the first 8 bytes of each sector, a running count
// after.
u8 pattern(unsigned long long off)
{
    const unsigned long long s = off >> 9;
    const unsigned i = off & 511;
    if (i < 8)
        return (u8)((s ^ 0xa55a5aa5c33c3cc3ull) >> (8 * i));
    return (u8)(s * 7 + i);
}

void fill(u8* buf, unsigned long long off, size_t n)
{
    for (size_t k = 0; k < n; k++)
        buf[k] = pattern(off + k);
}

// Reads an attribute file into buf without its newline.
int attr(const char* path, char* buf, int size)
{
    int n = slurp(path, buf, size);
    if (n > 0 && buf[n - 1] == '\n')
        buf[--n] = 0;
    return n;
}

long long attr_number(const char* path)
{
    char buf[32];
    if (attr(path, buf, sizeof(buf)) <= 0)
        return -1;
    long long v = 0;
    for (const char* p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

alignas(8) u8 wbuf[1 << 20];
alignas(8) u8 rbuf[1 << 20];

// Sizes that mix whole sectors, pages, odd lengths and large requests.
constexpr size_t kSizes[] = {512, 1000, 4096, 7, 65536 + 123, 131072, 3, 1 << 20, 4095, 33333};

// Writes the pattern of [start, start + len) of the whole disk through fd,
// whose offset 0 lies at base on the disk.
int write_range(int fd, unsigned long long base, unsigned long long start, unsigned long long len)
{
    unsigned long long pos = start;
    int k = 0;
    while (pos < start + len) {
        size_t n = kSizes[k++ % (sizeof(kSizes) / sizeof(kSizes[0]))];
        if (pos + n > start + len)
            n = start + len - pos;
        fill(wbuf, pos, n);
        CHECK(pwrite(fd, wbuf, n, pos - base) == (ssize_t)n);
        pos += n;
    }
    return 0;
}

int check_range(int fd, unsigned long long base, unsigned long long start, unsigned long long len)
{
    unsigned long long pos = start;
    int k = 3;
    while (pos < start + len) {
        size_t n = kSizes[k++ % (sizeof(kSizes) / sizeof(kSizes[0]))];
        if (pos + n > start + len)
            n = start + len - pos;
        CHECK(pread(fd, rbuf, n, pos - base) == (ssize_t)n);
        fill(wbuf, pos, n);
        CHECK(memcmp(rbuf, wbuf, n) == 0);
        pos += n;
    }
    return 0;
}

unsigned long long disk_size(int fd)
{
    unsigned long long size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size))
        return 0;
    return size;
}

// ---- Cases ----------------------------------------------------------------------------

int sysfs_objects()
{
    char buf[64];
    CHECK(attr("/sys/class/ata_port/ata1/nr_pmp_links", buf, sizeof(buf)) > 0 && strcmp(buf, "0") == 0);
    CHECK(attr("/sys/class/ata_link/link1/sata_spd", buf, sizeof(buf)) > 0 && strcmp(buf, "1.5 Gbps") == 0);
    CHECK(attr("/sys/class/ata_link/link1/hw_sata_spd_limit", buf, sizeof(buf)) > 0);
    CHECK(attr("/sys/class/ata_device/dev1.0/class", buf, sizeof(buf)) > 0 && strcmp(buf, "ata") == 0);
    CHECK(attr("/sys/class/ata_device/dev1.0/xfer_mode", buf, sizeof(buf)) > 0 && strcmp(buf, "XFER_UDMA_6") == 0);
    CHECK(attr("/sys/class/ata_device/dev1.0/pio_mode", buf, sizeof(buf)) > 0 && strcmp(buf, "XFER_PIO_4") == 0);
    CHECK(attr("/sys/class/ata_device/dev1.0/spdn_cnt", buf, sizeof(buf)) > 0 && strcmp(buf, "0") == 0);
    // Nothing was found on the empty port.
    CHECK(attr("/sys/class/ata_device/dev2.0/class", buf, sizeof(buf)) > 0 && strcmp(buf, "unknown") == 0);
    // Eight IDENTIFY words a line: word 0 of the emulated disk is 0040.
    static char id[4096];
    CHECK(slurp("/sys/class/ata_device/dev1.0/id", id, sizeof(id)) == 256 * 5);
    CHECK(memcmp(id, "0040 ", 5) == 0 && id[39] == '\n');
    CHECK(attr("/sys/class/ata_device/dev1.0/gscr", buf, sizeof(buf)) == 0);
    return 0;
}

int legacy_ioctls()
{
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    static u16 id[256];
    CHECK(ioctl(fd, HDIO_GET_IDENTITY, id) == 0);
    // The model comes back in reading order.
    CHECK(memcmp((char*)&id[27], "QSIM SATA DISK", 14) == 0);
    u8 io32 = 0xff;
    CHECK(ioctl(fd, HDIO_GET_32BIT, &io32) == 0 && io32 == 0);
    // The controller has no 32-bit PIO switch: only the current setting is taken.
    CHECK(ioctl(fd, HDIO_SET_32BIT, (void*)0) == 0 && ioctl(fd, HDIO_SET_32BIT, (void*)1) == -EINVAL);
    // CHECK POWER MODE as a task file: status and error come back in place.
    u8 task[7] = {0xe5, 0, 0, 0, 0, 0, 0};
    CHECK(ioctl(fd, HDIO_DRIVE_TASK, task) == 0 && task[0] == 0x50 && task[1] == 0);
    // CHECK POWER MODE without data: status, error and count come back.
    u8 args[4] = {0xe5, 0, 0, 0};
    CHECK(ioctl(fd, HDIO_DRIVE_CMD, args) == 0);
    CHECK(args[0] == 0x50 && args[1] == 0);
    // IDENTIFY with one sector of data after the four bytes.
    static u8 cmd[4 + 512];
    memset(cmd, 0, sizeof(cmd));
    cmd[0] = 0xec;
    cmd[3] = 1;
    CHECK(ioctl(fd, HDIO_DRIVE_CMD, cmd) == 0);
    CHECK(cmd[4] == 0x40 && cmd[5] == 0x00);
    close(fd);
    return 0;
}

struct sg_io_hdr {
    int interface_id;
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short iovec_count;
    unsigned int dxfer_len;
    void* dxferp;
    unsigned char* cmdp;
    void* sbp;
    unsigned int timeout;
    unsigned int flags;
    int pack_id;
    void* usr_ptr;
    unsigned char status;
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;
    unsigned short host_status;
    unsigned short driver_status;
    int resid;
    unsigned int duration;
    unsigned int info;
};
static_assert(sizeof(sg_io_hdr) == 64);
constexpr unsigned SG_IO = 0x2285;
constexpr int DXFER_NONE = -1, DXFER_TO_DEV = -2, DXFER_FROM_DEV = -3;

u8 sense[32];

// One CDB through SG_IO; the SCSI status (0 good, 2 check condition with
// the sense in `sense`), or -1 when the request itself failed.
int scsi(int fd, const u8* cdb, int cdb_len, int dir, void* data, unsigned len)
{
    sg_io_hdr h;
    memset(&h, 0, sizeof(h));
    memset(sense, 0, sizeof(sense));
    h.interface_id = 'S';
    h.dxfer_direction = dir;
    h.cmd_len = cdb_len;
    h.mx_sb_len = sizeof(sense);
    h.dxfer_len = len;
    h.dxferp = data;
    h.cmdp = (unsigned char*)cdb;
    h.sbp = sense;
    h.timeout = 20000;
    if (ioctl(fd, SG_IO, &h) != 0 || h.host_status)
        return -1;
    return h.status;
}

unsigned be16(const u8* p) { return p[0] << 8 | p[1]; }
unsigned be32(const u8* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The caching page's write-cache bit as MODE SENSE reports it now.
int write_cache_bit(int fd)
{
    static const u8 msense[6] = {0x1a, 0x08, 0x08, 0, 64, 0};
    u8 page[64];
    memset(page, 0xee, sizeof(page));
    if (scsi(fd, msense, 6, DXFER_FROM_DEV, page, sizeof(page)) != 0 || page[4] != 0x08 || page[5] != 18)
        return -1;
    return (page[6] >> 2) & 1;
}

// Waits for the revalidation that follows a write-cache change.
int wait_write_cache(int fd, int want)
{
    for (int k = 0; k < 100; k++) {
        if (write_cache_bit(fd) == want)
            return 0;
        sleep_ms(20);
    }
    return -1;
}

// SCSI commands as the disk answers them: translated to ATA commands,
// answered by libata itself, or refused with sense data.
int scsi_commands()
{
    int fd = open("/dev/sda", O_RDWR);
    CHECK(fd >= 0);
    const unsigned last = disk_size(fd) / 512 - 1;
    CHECK(last == 16 * 2048 - 1);

    static const struct {
        u8 cdb[16];
        int len, dir;
        unsigned dlen;
        u8 key, asc, ascq;  // key 0: accepted with good status
    } cases[] = {
        {{0x00}, 6, DXFER_NONE, 0, 0, 0, 0},                                          // TEST UNIT READY
        {{0x28, 0, 0, 0, 0, 100, 0, 0, 0, 0}, 10, DXFER_NONE, 0, 0, 0, 0},              // READ(10) of nothing
        {{0x2f, 0, 0, 0, 0x7f, 0xf8, 0, 0, 8, 0}, 10, DXFER_NONE, 0, 0, 0, 0},          // VERIFY up to the end
        {{0x2f, 0, 0, 0, 0x7f, 0xf8, 0, 0, 9, 0}, 10, DXFER_NONE, 0, 0x05, 0x21, 0},    // one sector past it
        {{0x1d, 0x0c, 0, 0, 0, 0}, 6, DXFER_NONE, 0, 0, 0, 0},                          // self-test, offline
        {{0x1d, 0x04, 0, 0, 8, 0}, 6, DXFER_NONE, 0, 0x05, 0x24, 0},                    // with a parameter list
        {{0x1a, 0, 0xff, 0, 255, 0}, 6, DXFER_FROM_DEV, 255, 0x05, 0x39, 0},            // saved values
        {{0x1a, 0, 0x3f, 0x05, 255, 0}, 6, DXFER_FROM_DEV, 255, 0x05, 0x24, 0},         // a subpage
        {{0x12, 1, 0x81, 0, 255, 0}, 6, DXFER_FROM_DEV, 255, 0x05, 0x24, 0},            // unknown VPD page
        {{0x3c, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, DXFER_NONE, 0, 0x05, 0x20, 0},          // no such command
        {{0x04, 0, 0, 0, 0, 0}, 6, DXFER_NONE, 0, 0x05, 0x24, 0},                       // FORMAT UNIT
        // ATA(16) SET FEATURES: choosing a transfer mode is the kernel's.
        {{0x85, 3 << 1, 0, 0, 0x03, 0, 0x46, 0, 0, 0, 0, 0, 0, 0, 0xef, 0}, 16, DXFER_NONE, 0, 0x05, 0x24, 0},
        // WRITE SAME(16) without UNMAP.
        {{0x93, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 8, 0, 0}, 16, DXFER_TO_DEV, 512, 0x05, 0x24, 0},
    };
    static u8 buf[512];
    for (const auto& c : cases) {
        memset(buf, 0, sizeof(buf));
        const int st = scsi(fd, c.cdb, c.len, c.dir, c.dlen ? buf : nullptr, c.dlen);
        if (!c.key) {
            CHECK(st == 0);
        } else {
            CHECK(st == 2);
            CHECK(sense[0] == 0x70 && (sense[2] & 0xf) == c.key && sense[12] == c.asc && sense[13] == c.ascq);
        }
    }

    // Standard INQUIRY data and two VPD pages.
    u8 inq[96];
    static const u8 inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    CHECK(scsi(fd, inquiry, 6, DXFER_FROM_DEV, inq, sizeof(inq)) == 0);
    CHECK(inq[0] == 0 && inq[1] == 0 && inq[2] == 5 && inq[4] == 91);
    CHECK(memcmp(inq + 8, "ATA     QSIM SATA DISK  QS1.", 28) == 0);
    CHECK(be16(inq + 58) == 0x60 && be16(inq + 60) == 0x320 && be16(inq + 62) == 0x260);
    static const u8 vpd00[6] = {0x12, 1, 0x00, 0, 255, 0};
    CHECK(scsi(fd, vpd00, 6, DXFER_FROM_DEV, buf, 255) == 0);
    CHECK(buf[1] == 0 && buf[3] == 7 && memcmp(buf + 4, "\x00\x80\x83\x89\xb0\xb1\xb2", 7) == 0);
    static const u8 vpd83[6] = {0x12, 1, 0x83, 0, 255, 0};
    CHECK(scsi(fd, vpd83, 6, DXFER_FROM_DEV, buf, 255) == 0);
    // No world-wide name: the serial and the vendor/model/serial descriptors.
    CHECK(buf[1] == 0x83 && buf[3] == 96 && buf[7] == 20 && buf[31] == 68);
    CHECK(memcmp(buf + 32, "ATA     QSIM SATA DISK", 22) == 0);

    // MODE SENSE(6) of all pages with a block descriptor: 4 + 8 + 44 bytes.
    static const u8 msense_all[6] = {0x1a, 0, 0x3f, 0, 255, 0};
    CHECK(scsi(fd, msense_all, 6, DXFER_FROM_DEV, buf, 255) == 0);
    CHECK(buf[0] == 55 && buf[3] == 8 && be32(buf + 8) == 512);
    CHECK(buf[12] == 0x01 && buf[13] == 10 && buf[14] == 0x80);
    CHECK(buf[24] == 0x08 && buf[25] == 18 && (buf[26] & 4));
    CHECK(buf[44] == 0x0a && buf[45] == 10 && be16(buf + 52) == 0xffff && buf[55] == 30);

    // Capacity, 10- and 16-byte forms, and the one LUN.
    static const u8 rcap10[10] = {0x25};
    CHECK(scsi(fd, rcap10, 10, DXFER_FROM_DEV, buf, 8) == 0);
    CHECK(be32(buf) == last && be32(buf + 4) == 512);
    static const u8 rcap16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    CHECK(scsi(fd, rcap16, 16, DXFER_FROM_DEV, buf, 32) == 0);
    CHECK(be32(buf) == 0 && be32(buf + 4) == last && be32(buf + 8) == 512 && buf[13] == 0);
    // Thin provisioning (TRIM), unmapped blocks reading as zeros.
    CHECK(buf[14] == 0xc0);
    static const u8 luns[12] = {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0};
    CHECK(scsi(fd, luns, 12, DXFER_FROM_DEV, buf, 16) == 0);
    CHECK(be32(buf) == 8 && be32(buf + 8) == 0);

    // READ(6) with length 0 reads 256 blocks.
    static const u8 read6[6] = {0x08, 0, 0x10, 0, 0, 0};
    CHECK(scsi(fd, read6, 6, DXFER_FROM_DEV, rbuf, 256 * 512) == 0);
    fill(wbuf, 4096ull * 512, 256 * 512);
    CHECK(memcmp(rbuf, wbuf, 256 * 512) == 0);

    // ATA(16) CHECK POWER MODE asking for the registers back: recovered
    // error 00/1d with the status-return descriptor of a 28-bit command.
    static const u8 chkpower[16] = {0x85, 3 << 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe5, 0};
    CHECK(scsi(fd, chkpower, 16, DXFER_NONE, nullptr, 0) == 2);
    CHECK(sense[0] == 0x72 && sense[1] == 0x01 && sense[2] == 0 && sense[3] == 0x1d && sense[7] == 14);
    CHECK(sense[8] == 0x09 && sense[9] == 12 && sense[10] == 0 && sense[13] == 0xff && sense[21] == 0x50);

    // MODE SELECT of the caching page turns the drive's write cache off and
    // on; anything else changed in the page is refused.
    CHECK(write_cache_bit(fd) == 1);
    u8 sel[24];
    memset(sel, 0, sizeof(sel));
    static const u8 msense_cache[6] = {0x1a, 0x08, 0x08, 0, 24, 0};
    CHECK(scsi(fd, msense_cache, 6, DXFER_FROM_DEV, sel, sizeof(sel)) == 0 && sel[3] == 0);
    sel[0] = 0;
    static const u8 mselect[6] = {0x15, 0x10, 0, 0, 24, 0};
    sel[6] &= ~4;
    CHECK(scsi(fd, mselect, 6, DXFER_TO_DEV, sel, sizeof(sel)) == 0);
    CHECK(wait_write_cache(fd, 0) == 0);
    sel[16] ^= 0x20;  // read look-ahead
    CHECK(scsi(fd, mselect, 6, DXFER_TO_DEV, sel, sizeof(sel)) == 2);
    CHECK((sense[2] & 0xf) == 0x05 && sense[12] == 0x26 && sense[13] == 0);
    sel[16] ^= 0x20;
    static const u8 mselect_short[6] = {0x15, 0x10, 0, 0, 2, 0};
    CHECK(scsi(fd, mselect_short, 6, DXFER_TO_DEV, sel, 2) == 2);
    CHECK((sense[2] & 0xf) == 0x05 && sense[12] == 0x1a && sense[13] == 0);
    static const u8 mselect_sp[6] = {0x15, 0x11, 0, 0, 24, 0};
    CHECK(scsi(fd, mselect_sp, 6, DXFER_TO_DEV, sel, sizeof(sel)) == 2);
    CHECK((sense[2] & 0xf) == 0x05 && sense[12] == 0x24);
    sel[6] |= 4;
    CHECK(scsi(fd, mselect, 6, DXFER_TO_DEV, sel, sizeof(sel)) == 0);
    CHECK(wait_write_cache(fd, 1) == 0);
    close(fd);
    return 0;
}

int pattern_whole_disk()
{
    int disk = open("/dev/sda", O_RDWR);
    int p1 = open("/dev/sda1", O_RDWR);
    int p2 = open("/dev/sda2", O_RDWR);
    CHECK(disk >= 0 && p1 >= 0 && p2 >= 0);
    const unsigned long long size = disk_size(disk);
    const unsigned long long s1 = attr_number("/sys/block/sda/sda1/start") * 512;
    const unsigned long long n1 = attr_number("/sys/block/sda/sda1/size") * 512;
    const unsigned long long s2 = attr_number("/sys/block/sda/sda2/start") * 512;
    const unsigned long long n2 = attr_number("/sys/block/sda/sda2/size") * 512;
    printf("    disk %llu, sda1 %llu+%llu, sda2 %llu+%llu\n", size, s1, n1, s2, n2);
    CHECK(size > 0 && s1 == 1 << 20 && n1 > 0 && s2 == s1 + n1 && s2 + n2 <= size);
    CHECK(disk_size(p1) == n1 && disk_size(p2) == n2);

    // The partition table in sector 0 stays; everything else gets the
    // pattern, the partitions through their own files.
    int rc;
    if ((rc = write_range(disk, 0, 512, s1 - 512)))
        return rc;
    if ((rc = write_range(p1, s1, s1, n1)))
        return rc;
    if ((rc = write_range(p2, s2, s2, n2)))
        return rc;
    if (s2 + n2 < size && (rc = write_range(disk, 0, s2 + n2, size - s2 - n2)))
        return rc;
    CHECK(fsync(p1) == 0 && fsync(p2) == 0 && fsync(disk) == 0);
    close(p1);
    close(p2);
    close(disk);

    // Read back through a fresh open of the whole disk.
    disk = open("/dev/sda", O_RDONLY);
    CHECK(disk >= 0);
    if ((rc = check_range(disk, 0, 512, size - 512)))
        return rc;
    close(disk);
    return 0;
}

// The emulator fails every read of sector 5000 until it is written.
int unreadable_sector()
{
    int fd = open("/dev/sda", O_RDWR);
    CHECK(fd >= 0);
    CHECK(pread(fd, rbuf, 512, 5000ll * 512) == -EIO);
    // Sectors around it still read.
    CHECK(pread(fd, rbuf, 4096, 4992ll * 512) == 4096);
    // Once more: the error is the drive's, not a cached verdict.
    CHECK(pread(fd, rbuf, 512, 5000ll * 512) == -EIO);
    fill(wbuf, 4992ll * 512, 4096);
    CHECK(pread(fd, rbuf, 4096, 4992ll * 512) == 4096 && memcmp(rbuf, wbuf, 4096) == 0);

    // Rewriting it whole repairs it, as on a real drive: the write needs
    // none of the unreadable contents, and the sync succeeds.
    fill(wbuf, 5000ll * 512, 4096);
    CHECK(pwrite(fd, wbuf, 4096, 5000ll * 512) == 4096);
    CHECK(fsync(fd) == 0);
    close(fd);
    // Read back through a fresh open, from the drive.
    fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread(fd, rbuf, 4096, 5000ll * 512) == 4096 && memcmp(rbuf, wbuf, 4096) == 0);
    close(fd);
    return 0;
}

// Commands that time out or lose their interrupt still complete after
// error handling, with the right data.
int recovered_reads()
{
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    // The host filled the image with the pattern before the boot.
    for (int k = 0; k < 3; k++) {
        const long long off = (long long)k * (1 << 20) + 512;
        CHECK(pread(fd, rbuf, 65536, off) == 65536);
        fill(wbuf, off, 65536);
        CHECK(memcmp(rbuf, wbuf, 65536) == 0);
    }
    close(fd);
    return 0;
}

// The drive is pulled out while idle and put back.
int hotplug()
{
    stat64 st;
    CHECK(stat("/sys/block/sda", &st) == 0);
    printf("sata: unplug now\n");
    for (int k = 0; k < 300 && stat("/sys/block/sda", &st) == 0; k++)
        sleep_ms(100);
    CHECK(stat("/sys/block/sda", &st) == -ENOENT);
    sleep_ms(3000);
    printf("sata: plug now\n");
    for (int k = 0; k < 300 && stat("/sys/block/sda", &st) != 0; k++)
        sleep_ms(100);
    CHECK(stat("/sys/block/sda", &st) == 0);
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread(fd, rbuf, 512, 0) == 512);
    close(fd);
    return 0;
}

// A file on the FAT volume of /dev/sda1 and one on the ext4 volume of
// /dev/sda2 are written; then the drive refuses every cache flush (the
// host's script aborts each FLUSH CACHE once the line below is out), and
// the fsync of either must say so.
int refused_flushes()
{
    static const char* const mounts[][3] = {{"/dev/sda1", "/fat", "vfat"}, {"/dev/sda2", "/ext4", "ext4"}};
    int fds[2];
    for (int k = 0; k < 2; k++) {
        CHECK(sys(NR_MKDIR, (long)mounts[k][1], 0755) == 0 && mount(mounts[k][0], mounts[k][1], mounts[k][2]) == 0);
        char path[32];
        snprintf(path, sizeof path, "%s/data.bin", mounts[k][1]);
        fds[k] = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        fill(wbuf, 0, 20000);
        CHECK(fds[k] >= 0 && write(fds[k], wbuf, 20000) == 20000);
    }
    printf("sata: flushes fail now\n");
    sys(NR_IOCTL, 1, 0x5409 /* TCSBRK: drain only */, 1);
    int errs[2];
    for (int k = 0; k < 2; k++) {
        errs[k] = fsync(fds[k]);
        printf("sata: fsync on %s: %d\n", mounts[k][2], errs[k]);
        close(fds[k]);
    }
    CHECK(errs[0] == -EIO && errs[1] == -EIO);
    return 0;
}

// The ISO image of the emulated CD-ROM drive holds sector k filled with
// the byte k: read through /dev/sr0 by ATAPI packet commands.
int cdrom_reads()
{
    int fd = open("/dev/sr0", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(disk_size(fd) == 256ull * 2048);
    static const struct {
        long long off;
        size_t len;
    } reads[] = {{0, 2048}, {2048 * 5, 2048 * 3}, {2048 * 100, 65536}, {2048 * 255, 2048}};
    for (const auto& r : reads) {
        CHECK(pread(fd, rbuf, r.len, r.off) == (ssize_t)r.len);
        for (size_t k = 0; k < r.len; k++)
            CHECK(rbuf[k] == (u8)((r.off + k) / 2048));
    }
    close(fd);
    return 0;
}

constexpr const char* kSataPower = "/sys/devices/platform/qrnlstb/sata_power";

// The platform's SATA power switch takes the controller down while sda is
// still attached (after giving it about 10 s to go away) and brings it back
// without resetting the links; the disk then answers again.
int power_switch()
{
    CHECK(attr_number(kSataPower) == 1);
    long long t0 = now_ms();
    CHECK(write_attr(kSataPower, "0\n") == 2);
    const long long waited = now_ms() - t0;
    CHECK(waited >= 9900 && waited < 12000);
    CHECK(attr_number(kSataPower) == 0);
    // Already off: nothing to wait for.
    t0 = now_ms();
    CHECK(write_attr(kSataPower, "0") == 1);
    CHECK(now_ms() - t0 < 1000);
    CHECK(write_attr(kSataPower, "on") == -EINVAL);
    CHECK(attr_number(kSataPower) == 0);
    CHECK(write_attr(kSataPower, "1") == 1);
    CHECK(attr_number(kSataPower) == 1);
    CHECK(write_attr(kSataPower, "7") == 1);
    CHECK(attr_number(kSataPower) == 1);

    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    const long long off = 3ll << 20;
    CHECK(pread(fd, rbuf, 65536, off) == 65536);
    fill(wbuf, off, 65536);
    CHECK(memcmp(rbuf, wbuf, 65536) == 0);
    close(fd);
    return 0;
}

// The disk advertises TRIM: a discarded range of the second partition
// reads back as zeros (the host checks the image too); secure discard is
// not offered and ranges off sector boundaries or past the end are refused.
int discard_range()
{
    constexpr unsigned int BLKDISCARD = 0x20001277, BLKDISCARDZEROES = 0x2000127c, BLKSECDISCARD = 0x2000127d;
    int p2 = open("/dev/sda2", O_RDWR);
    CHECK(p2 >= 0);
    unsigned int zeroes = 0;
    CHECK(ioctl(p2, BLKDISCARDZEROES, &zeroes) == 0 && zeroes == 1);
    CHECK(attr_number("/sys/block/sda/queue/discard_max_bytes") > 0);

    unsigned long long range[2] = {1 << 20, 1 << 20};
    CHECK(ioctl(p2, BLKDISCARD, range) == 0);
    static char buf[65536];
    for (unsigned long long off = 0; off < range[1]; off += sizeof(buf)) {
        CHECK(pread(p2, buf, sizeof(buf), range[0] + off) == (long)sizeof(buf));
        for (char c : buf)
            CHECK(c == 0);
    }
    CHECK(ioctl(p2, BLKSECDISCARD, range) == -122);  // EOPNOTSUPP
    unsigned long long odd[2] = {(1 << 20) + 100, 512};
    CHECK(ioctl(p2, BLKDISCARD, odd) == -EINVAL);
    unsigned long long past[2] = {disk_size(p2) - 512, 1024};
    CHECK(ioctl(p2, BLKDISCARD, past) == -EINVAL);
    close(p2);
    return 0;
}

// The disk's SCSI generic device answers what an inquiry, a capacity and
// a unit-ready tool ask, through libata's translation.
int generic_device()
{
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0);
    u8 inq[96];
    static const u8 inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    CHECK(scsi(fd, inquiry, 6, DXFER_FROM_DEV, inq, sizeof(inq)) == 0);
    CHECK(inq[0] == 0 && memcmp(inq + 8, "ATA     QSIM SATA DISK", 22) == 0);
    static const u8 tur[6] = {0x00, 0, 0, 0, 0, 0};
    CHECK(scsi(fd, tur, 6, DXFER_NONE, nullptr, 0) == 0);
    u8 cap[32];
    static const u8 rcap16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    CHECK(scsi(fd, rcap16, 16, DXFER_FROM_DEV, cap, sizeof(cap)) == 0);
    CHECK(be32(cap + 4) == 16 * 2048 - 1 && be32(cap + 8) == 512);
    // Sector 0 read through the generic device is the partition table.
    static u8 mbr[512];
    static const u8 read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    CHECK(scsi(fd, read10, 10, DXFER_FROM_DEV, mbr, 512) == 0);
    CHECK(mbr[510] == 0x55 && mbr[511] == 0xaa);
    close(fd);
    return 0;
}

// SCSI pass-through on the block nodes for an ordinary user: the command
// filter lets reads through a read-only open, writes only through a
// writable one, and partitions take no pass-through at all.
int passthrough_filter()
{
    int ro = open("/dev/sda", O_RDONLY);
    int rw = open("/dev/sda", O_RDWR);
    int part = open("/dev/sda1", O_RDONLY);
    CHECK(ro >= 0 && rw >= 0 && part >= 0);
    CHECK(sys(4023, 1000) == 0);  // setuid: no raw-I/O capability from here on

    u8 inq[96];
    static const u8 inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    CHECK(scsi(ro, inquiry, 6, DXFER_FROM_DEV, inq, sizeof(inq)) == 0);
    static u8 sector[512];
    static const u8 read10[10] = {0x28, 0, 0, 0, 0x08, 0, 0, 0, 1, 0};
    CHECK(scsi(ro, read10, 10, DXFER_FROM_DEV, sector, 512) == 0);

    // The refused command comes back as a failed request (EFAULT).
    static const u8 write10[10] = {0x2a, 0, 0, 0, 0x08, 0, 0, 0, 1, 0};
    sg_io_hdr h;
    memset(&h, 0, sizeof(h));
    h.interface_id = 'S';
    h.dxfer_direction = DXFER_TO_DEV;
    h.cmd_len = 10;
    h.dxfer_len = 512;
    h.dxferp = sector;
    h.cmdp = (unsigned char*)write10;
    CHECK(ioctl(ro, SG_IO, &h) == -14);
    static const u8 mode_select[6] = {0x15, 0x10, 0, 0, 0, 0};
    h.cmdp = (unsigned char*)mode_select;
    h.cmd_len = 6;
    h.dxfer_len = 0;
    h.dxfer_direction = DXFER_NONE;
    CHECK(ioctl(ro, SG_IO, &h) == -14);
    // FORMAT UNIT needs write access too; SEND DIAGNOSTIC is never safe.
    static const u8 send_diag[6] = {0x1d, 0x04, 0, 0, 0, 0};
    h.cmdp = (unsigned char*)send_diag;
    CHECK(ioctl(rw, SG_IO, &h) == -14);
    // Writing the sector back as it was, through the writable open.
    CHECK(scsi(rw, write10, 10, DXFER_TO_DEV, sector, 512) == 0);

    // A partition node takes no pass-through from an ordinary user.
    CHECK(scsi(part, inquiry, 6, DXFER_FROM_DEV, inq, sizeof(inq)) < 0);
    close(part);
    close(rw);
    close(ro);
    return 0;
}

// Without a SATA controller nobody listens to the switch.
int power_switch_unclaimed()
{
    CHECK(attr_number(kSataPower) == 0);
    CHECK(write_attr(kSataPower, "1") == -EINVAL);
    CHECK(write_attr(kSataPower, "0") == -EINVAL);
    return 0;
}

const test_case integrity_cases[] = {
    {"sysfs objects", sysfs_objects},
    {"legacy ioctls", legacy_ioctls},
    {"pattern over the whole disk", pattern_whole_disk},
    {"scsi commands", scsi_commands},
    {"discard", discard_range},
    {"generic device", generic_device},
    {"pass-through filter", passthrough_filter},
};
const test_case unc_cases[] = {{"unreadable sector", unreadable_sector}};
const test_case recover_cases[] = {{"recovered reads", recovered_reads}};
const test_case hotplug_cases[] = {{"hotplug", hotplug}};
const test_case cdrom_cases[] = {{"cdrom reads", cdrom_reads}};
const test_case power_cases[] = {{"power switch", power_switch}};
const test_case no_controller_cases[] = {{"power switch unclaimed", power_switch_unclaimed}};
const test_case flush_cases[] = {{"refused flushes", refused_flushes}};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mount("sysfs", "/sys", "sysfs")) {
        printf("sata tests: set-up failed\n");
        return 100;
    }
    for (int k = 1; k < argc; k++) {
        if (strcmp(argv[k], "unc") == 0)
            return run_cases("sata unc", unc_cases);
        if (strcmp(argv[k], "recover") == 0)
            return run_cases("sata recover", recover_cases);
        if (strcmp(argv[k], "hotplug") == 0)
            return run_cases("sata hotplug", hotplug_cases);
        if (strcmp(argv[k], "cdrom") == 0)
            return run_cases("sata cdrom", cdrom_cases);
        if (strcmp(argv[k], "flush") == 0)
            return run_cases("sata flush", flush_cases);
        if (strcmp(argv[k], "power") == 0) {
            stat64 st;
            if (stat("/sys/class/ata_port/ata1", &st) != 0)
                return run_cases("sata no-controller", no_controller_cases);
            return run_cases("sata power", power_cases);
        }
    }
    return run_cases("sata", integrity_cases);
}
