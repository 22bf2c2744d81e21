// SCSI disks and CD-ROM drives seen from user space, on the kernel's RAM
// test host (a disk at 0:0:0:0, a CD-ROM drive with a data disc at
// 0:0:1:0): /proc/scsi/scsi, the device and host files in sysfs, the
// device ioctls and SG_IO on /dev/sda, data
// that reaches the disk, the disk's class attributes, the CD-ROM ioctls
// and reads on /dev/sr0.  Run as /init; each
// case runs in a child, and the exit status is the number of the first
// failed case (0: all passed).
#include "../rt/utest.h"

namespace {

using namespace utest;

constexpr long NR_MKDIR = 4039, NR_IOCTL = 4054, NR_FSYNC = 4118, NR_LSEEK = 4019, NR_SETUID = 4023;
constexpr int O_NONBLOCK = 0x80;
constexpr int ENOENT = 2, EIO = 5, EINVAL = 22, EROFS = 30;

int mkdir(const char* path, int mode) { return sys(NR_MKDIR, (long)path, mode); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}
int ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int lseek(int fd, long off, int whence) { return sys(NR_LSEEK, fd, off, whence); }

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

bool shows(const char* hay, const char* needle)
{
    if (contains(hay, needle))
        return true;
    printf("    no \"%s\" in:\n%s\n", needle, hay);
    return false;
}

int put(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

int test_proc_scsi()
{
    char buf[1024];
    CHECK(slurp("/proc/scsi/scsi", buf, sizeof buf) > 0);
    CHECK(shows(buf, "Attached devices:\n"));
    CHECK(shows(buf, "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n  Vendor: KTEST    Model: RAM DISK         Rev: 0001\n"));
    CHECK(shows(buf, "  Type:   Direct-Access "));
    CHECK(shows(buf, "Host: scsi0 Channel: 00 Id: 01 Lun: 00\n"));
    CHECK(shows(buf, "  Type:   CD-ROM "));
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

int test_disk_ioctls()
{
    int fd = open("/dev/sda", O_RDWR);
    CHECK(fd >= 0);
    int idlun[2] = {-1, -1};
    CHECK(ioctl(fd, 0x5382, idlun) == 0);  // SCSI_IOCTL_GET_IDLUN
    CHECK(idlun[0] == 0);
    int bus = -1;
    CHECK(ioctl(fd, 0x5386, &bus) == 0);  // SCSI_IOCTL_GET_BUS_NUMBER
    CHECK(bus == 0);

    struct {
        unsigned char heads, sectors;
        unsigned short cylinders;
        unsigned long start;
    } geo = {};
    CHECK(ioctl(fd, 0x0301, &geo) == 0);  // HDIO_GETGEO
    CHECK(geo.heads && geo.sectors && geo.cylinders);
    CHECK(unsigned(geo.heads) * geo.sectors * geo.cylinders <= 4096);

    unsigned long long size = 0;
    CHECK(ioctl(fd, 0x40041272, &size) == 0);  // BLKGETSIZE64
    CHECK(size == 4096ull * 512);

    // INQUIRY through SG_IO.
    unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char data[36] = {};
    unsigned char sense[32];
    sg_io_hdr h = {};
    h.interface_id = 'S';
    h.dxfer_direction = -3;  // from the device
    h.cmd_len = 6;
    h.mx_sb_len = sizeof sense;
    h.dxfer_len = sizeof data;
    h.dxferp = data;
    h.cmdp = cdb;
    h.sbp = sense;
    h.timeout = 5000;
    CHECK(ioctl(fd, 0x2285, &h) == 0);
    CHECK(h.status == 0 && h.host_status == 0);
    CHECK(memcmp(&data[8], "KTEST   RAM DISK", 16) == 0);
    // A command the unit refuses comes back with its sense data.
    unsigned char bad[6] = {0xc4, 0, 0, 0, 0, 0};
    h.cmdp = bad;
    h.dxfer_direction = -1;
    h.dxfer_len = 0;
    h.dxferp = nullptr;
    CHECK(ioctl(fd, 0x2285, &h) == 0);
    CHECK(h.status == 2 && h.sb_len_wr >= 14 && (sense[2] & 0xf) == 5 && sense[12] == 0x20);
    close(fd);
    return 0;
}

// The block layer's pass-through checks on the disk node: malformed
// headers, the queue's reserved size and timeout, the older send-command
// interface, and the command filter for a caller without raw I/O.
int test_disk_passthrough_checks()
{
    constexpr int EPERM = 1, EFAULT = 14;
    int fd = open("/dev/sda", O_RDONLY), rw = open("/dev/sda", O_RDWR);
    CHECK(fd >= 0 && rw >= 0);
    int v = 0;
    CHECK(ioctl(fd, 0x2282, &v) == 0 && v == 30527);  // SG_GET_VERSION_NUM

    unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char data[512] = {};
    sg_io_hdr h = {};
    auto prepare = [&](unsigned char* cdb, unsigned char len, int dir, unsigned n) {
        h = {};
        h.interface_id = 'S';
        h.dxfer_direction = dir;
        h.cmd_len = len;
        h.dxfer_len = n;
        h.dxferp = n ? data : nullptr;
        h.cmdp = cdb;
        h.timeout = 1;
    };
    prepare(inquiry, 6, -3, 36);
    h.interface_id = 'Q';
    CHECK(ioctl(fd, 0x2285, &h) == -EINVAL);
    prepare(inquiry, 17, -3, 36);
    CHECK(ioctl(fd, 0x2285, &h) == -EINVAL);
    prepare(inquiry, 6, -1, 36);  // data without a direction
    CHECK(ioctl(fd, 0x2285, &h) == -EINVAL);
    prepare(inquiry, 6, -3, 0x7fffffff);  // more than the queue moves at once
    CHECK(ioctl(fd, 0x2285, &h) == -EIO);

    // Reserved size: never negative, never above what the queue moves.
    v = -1;
    CHECK(ioctl(fd, 0x2275, &v) == -EINVAL);  // SG_SET_RESERVED_SIZE
    v = 0x7fffffff;
    CHECK(ioctl(fd, 0x2275, &v) == 0);
    int reserved = 0;
    CHECK(ioctl(fd, 0x2272, &reserved) == 0 && reserved > 0 && reserved < 0x7fffffff);
    v = 300;
    CHECK(ioctl(fd, 0x2201, &v) == 0 && ioctl(fd, 0x2202, 0L) == 300);  // timeout in clock ticks

    // The older interface: lengths up to a page, output in the data area.
    struct {
        unsigned inlen, outlen;
        unsigned char data[64];
    } sc = {0, 36, {0x12, 0, 0, 0, 36, 0}};
    CHECK(ioctl(fd, 1, 0L) == -EINVAL);  // SCSI_IOCTL_SEND_COMMAND without a record
    CHECK(ioctl(fd, 1, &sc) == 0 && memcmp(&sc.data[8], "KTEST   RAM DISK", 16) == 0);
    sc.outlen = 4097;
    CHECK(ioctl(fd, 1, &sc) == -EINVAL);

    // Without raw I/O a read-only node passes reads but not writes; the
    // writable node passes both.
    CHECK(sys(NR_SETUID, 1000) == 0);
    prepare(inquiry, 6, -3, 36);
    CHECK(ioctl(fd, 0x2285, &h) == 0 && h.status == 0);
    unsigned char write10[10] = {0x2a, 0, 0, 0, 0, 100, 0, 0, 1, 0};
    unsigned char select6[6] = {0x15, 0x10, 0, 0, 0, 0};
    prepare(write10, 10, -2, 512);
    CHECK(ioctl(fd, 0x2285, &h) == -EFAULT);
    prepare(select6, 6, -1, 0);
    CHECK(ioctl(fd, 0x2285, &h) == -EFAULT);
    sc = {0, 0, {0x2a, 0, 0, 0, 0, 100, 0, 0, 0, 0}};
    CHECK(ioctl(fd, 1, &sc) == -EPERM);
    prepare(write10, 10, -2, 512);
    CHECK(ioctl(rw, 0x2285, &h) == 0 && h.status == 0);
    close(fd);
    close(rw);
    return 0;
}

int test_disk_data()
{
    static char out[4096], in[4096];
    for (int i = 0; i < 4096; i++)
        out[i] = char(i * 5 + 3);
    int fd = open("/dev/sda", O_RDWR);
    CHECK(fd >= 0);
    CHECK(lseek(fd, 8192, 0) == 8192);
    CHECK(write(fd, out, sizeof out) == 4096);
    CHECK(sys(NR_FSYNC, fd) == 0);
    // Dropping the cache makes the read go to the disk.
    CHECK(ioctl(fd, 0x20001261, 0L) == 0);  // BLKFLSBUF
    CHECK(lseek(fd, 8192, 0) == 8192);
    CHECK(read(fd, in, sizeof in) == 4096);
    CHECK(memcmp(in, out, sizeof in) == 0);
    close(fd);
    return 0;
}

#define SD "/sys/class/scsi_disk/0:0:0:0"

int test_disk_attributes()
{
    char buf[64];
    CHECK(slurp(SD "/cache_type", buf, sizeof buf) > 0 && strcmp(buf, "write back\n") == 0);
    CHECK(slurp(SD "/FUA", buf, sizeof buf) > 0 && strcmp(buf, "0\n") == 0);
    CHECK(slurp(SD "/provisioning_mode", buf, sizeof buf) > 0 && strcmp(buf, "full\n") == 0);
    CHECK(put(SD "/cache_type", "write through\n") == 14);
    CHECK(slurp(SD "/cache_type", buf, sizeof buf) > 0 && strcmp(buf, "write through\n") == 0);
    CHECK(put(SD "/cache_type", "write back") == -EINVAL);
    CHECK(put(SD "/max_write_same_blocks", "x") == -EINVAL);
    return 0;
}

#define DEV0 "/sys/bus/scsi/devices/0:0:0:0"

int test_scsi_sysfs()
{
    struct {
        const char* file;
        const char* text;
    } const files[] = {
        {DEV0 "/vendor", "KTEST   \n"},
        {DEV0 "/model", "RAM DISK        \n"},
        {DEV0 "/type", "0\n"},
        {DEV0 "/state", "running\n"},
        {"/sys/bus/scsi/devices/0:0:1:0/type", "5\n"},
        {"/sys/class/scsi_host/host0/proc_name", "ktscsi\n"},
        {"/sys/class/scsi_host/host0/state", "running\n"},
    };
    char buf[64];
    for (const auto& f : files) {
        if (slurp(f.file, buf, sizeof buf) < 0 || strcmp(buf, f.text) != 0) {
            printf("    %s: %s", f.file, buf);
            CHECK(false);
        }
    }
    // A state the device cannot be put in is refused, and so is a name
    // without its newline.
    CHECK(put(DEV0 "/state", "bogus") == -EINVAL);
    CHECK(put(DEV0 "/state", "running") == -EINVAL);
    CHECK(slurp("/proc/scsi/device_info", buf, sizeof buf) > 0);

    // The test host changes no queue depths and has no reset operation.
    stat64 st;
    CHECK(stat(DEV0 "/queue_depth", &st) == 0 && (st.st_mode & 0777) == 0444);
    CHECK(stat(DEV0 "/queue_ramp_up_period", &st) == -ENOENT);
    CHECK(put("/sys/class/scsi_host/host0/host_reset", "adapter\n") == -EINVAL);

    // A scan names exactly three words: numbers in any base or "-".
    const struct {
        const char* words;
        int result;
    } scans[] = {
        {"- - -\n", 6}, {"0x0 0 0", 7}, {"0 0\n", -EINVAL}, {"0 0 0 0\n", -EINVAL}, {"0 zero 0", -EINVAL},
    };
    for (const auto& sc : scans) {
        int r = put("/sys/class/scsi_host/host0/scan", sc.words);
        if (r != sc.result) {
            printf("    scan \"%s\": %d\n", sc.words, r);
            CHECK(false);
        }
    }
    CHECK(slurp("/sys/bus/scsi/devices/0:0:1:0/type", buf, sizeof buf) > 0 && strcmp(buf, "5\n") == 0);

    // The midlayer's logging level is an ordinary integer setting.
    CHECK(slurp("/proc/sys/dev/scsi/logging_level", buf, sizeof buf) > 0 && strcmp(buf, "0\n") == 0);
    CHECK(put("/proc/sys/dev/scsi/logging_level", "3\n") == 2);
    CHECK(slurp("/proc/sys/dev/scsi/logging_level", buf, sizeof buf) > 0 && strcmp(buf, "3\n") == 0);
    CHECK(put("/proc/sys/dev/scsi/logging_level", "0\n") == 2);
    return 0;
}

struct cdrom_multisession {
    unsigned char minute, second, frame, pad;
    unsigned char xa_flag;
    unsigned char addr_format;
    unsigned char pad2[2];
};

int test_cdrom_ioctls()
{
    int fd = open("/dev/sr0", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    int caps = ioctl(fd, 0x5331, 0L);  // CDROM_GET_CAPABILITY
    CHECK(caps > 0 && (caps & 0x8000) && !(caps & 0x2000));
    CHECK(ioctl(fd, 0x5326, 0x7fffffffL) == 4);  // CDROM_DRIVE_STATUS: disc OK
    CHECK(ioctl(fd, 0x5327, 0L) == 101);         // CDROM_DISC_STATUS: data mode 1
    cdrom_multisession ms = {};
    ms.addr_format = 2;
    CHECK(ioctl(fd, 0x5310, &ms) == 0);  // CDROMMULTISESSION in MSF
    CHECK(ms.minute == 0 && ms.second == 2 && ms.frame == 0 && ms.addr_format == 2);
    ms.addr_format = 3;
    CHECK(ioctl(fd, 0x5310, &ms) == -EINVAL);
    // Commands no layer knows end at the midlayer.
    CHECK(ioctl(fd, 0x5318, 0L) == -EINVAL);

    // CDROM_SEND_PACKET: the packet goes out through the pass-through; a
    // command the drive refuses comes back as EIO with its sense data.
    struct {
        unsigned char cmd[12];
        void* buffer;
        unsigned buflen;
        int stat;
        void* sense;
        unsigned char direction;
        int quiet, timeout;
        void* reserved;
    } cgc = {};
    static_assert(sizeof(cgc) == 44);
    unsigned char inq[36] = {}, sense[64] = {};
    cgc.cmd[0] = 0x12;
    cgc.cmd[4] = sizeof inq;
    cgc.buffer = inq;
    cgc.buflen = sizeof inq;
    cgc.direction = 2;  // read
    cgc.timeout = 500;
    CHECK(ioctl(fd, 0x5393, &cgc) == 0 && cgc.stat == 0 && cgc.buflen == 0);
    CHECK(inq[0] == 5);  // a CD-ROM unit
    cgc.direction = 7;
    CHECK(ioctl(fd, 0x5393, &cgc) == -EINVAL);
    memset(cgc.cmd, 0, sizeof cgc.cmd);
    cgc.cmd[0] = 0xc4;
    cgc.buffer = nullptr;
    cgc.buflen = 0;
    cgc.sense = sense;
    cgc.direction = 3;  // no data
    CHECK(ioctl(fd, 0x5393, &cgc) == -EIO && cgc.stat == -EIO && (sense[2] & 0xf) == 5);
    close(fd);
    // Nothing opens a CD-ROM for writing.
    CHECK(open("/dev/sr0", O_RDWR) == -EROFS);
    return 0;
}

struct cdrom_read_audio {
    int lba;
    unsigned char addr_format;
    unsigned char pad[3];
    int nframes;
    unsigned char* buf;
};
static_assert(sizeof(cdrom_read_audio) == 16);

int test_cdrom_read_audio()
{
    static unsigned char frames[2 * 2352];
    int fd = open("/dev/sr0", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    cdrom_read_audio ra = {1, 1, {}, 2, frames};
    CHECK(ioctl(fd, 0x530e, &ra) == 0);  // CDROM_READ_AUDIO
    CHECK(frames[0] == 8 && frames[2047] == 8 && frames[2048] == 0 && frames[2352] == 9);
    const int bad_counts[] = {0, 76};
    for (int n : bad_counts) {
        ra.nframes = n;
        CHECK(ioctl(fd, 0x530e, &ra) == -EINVAL);
    }
    ra.nframes = 1;
    ra.addr_format = 3;
    CHECK(ioctl(fd, 0x530e, &ra) == -EINVAL);
    close(fd);
    return 0;
}

int test_cdrom_read()
{
    static unsigned char buf[4096];
    int fd = open("/dev/sr0", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(lseek(fd, 2048 * 5, 0) == 2048 * 5);
    CHECK(read(fd, buf, sizeof buf) == 4096);
    CHECK(buf[0] == 12 && buf[2047] == 12 && buf[2048] == 13);
    unsigned long long size = 0;
    CHECK(ioctl(fd, 0x40041272, &size) == 0);
    CHECK(size == 64ull * 2048);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"proc_scsi", test_proc_scsi},       {"disk_ioctls", test_disk_ioctls},
    {"disk_data", test_disk_data},       {"disk_attributes", test_disk_attributes},
    {"disk_passthrough_checks", test_disk_passthrough_checks},
    {"cdrom_ioctls", test_cdrom_ioctls}, {"cdrom_read", test_cdrom_read},
    {"cdrom_read_audio", test_cdrom_read_audio}, {"scsi_sysfs", test_scsi_sysfs},
};

}  // namespace

int main(int, char**, char**)
{
    CHECK(mkdir("/sys", 0755) == 0 && mount("sysfs", "/sys", "sysfs") == 0);
    CHECK(mkdir("/proc", 0755) == 0 && mount("proc", "/proc", "proc") == 0);
    return run_cases("scsi", cases);
}
