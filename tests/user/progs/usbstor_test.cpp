// A USB stick seen from user space once usb-storage binds it: the control
// thread, the host's proc text and the max_sectors attribute, SCSI
// commands through SG_IO, and a byte pattern written over the whole disk
// and its partitions that the host compares with the image file.  Other
// modes ride out faults the emulator injects when a case announces them,
// and pull the stick out in the middle of synced writes.  Run as /init
// with the mode as its argument; the exit status is the number of the first
// failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;

typedef unsigned char u8;

constexpr long NR_IOCTL = 4054, NR_FSYNC = 4118, NR_PREAD = 4200, NR_PWRITE = 4201, NR_NANOSLEEP = 4166;
constexpr int EIO = 5, EINVAL = 22;
constexpr unsigned BLKGETSIZE64 = 0x40041272;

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

bool contains(const char* s, const char* part)
{
    const size_t n = strlen(part);
    for (; *s; s++)
        if (memcmp(s, part, n) == 0)
            return true;
    return false;
}

long write_attr(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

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

// The pattern the host checks: the sector number (xor a key) in the first
// 8 bytes of each sector, a running count after.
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

alignas(8) u8 wbuf[1 << 20];
alignas(8) u8 rbuf[1 << 20];

constexpr size_t kSizes[] = {512, 1000, 4096, 7, 65536 + 123, 131072, 3, 1 << 20, 4095, 33333};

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

// The stick's disk shows up once the delayed scan has run.
bool wait_for(const char* path, bool present, int ms)
{
    stat64 st;
    for (int k = 0; k < ms / 50; k++) {
        if ((stat(path, &st) == 0) == present)
            return true;
        sleep_ms(50);
    }
    return (stat(path, &st) == 0) == present;
}

// How many control threads named "usb-storage" run now.
int storage_threads()
{
    int n = 0;
    char path[32], comm[32];
    for (int pid = 1; pid < 400; pid++) {
        snprintf(path, sizeof(path), "/proc/%d/comm", pid);
        if (slurp(path, comm, sizeof(comm)) > 0 && strcmp(comm, "usb-storage\n") == 0)
            n++;
    }
    return n;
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
constexpr int DXFER_NONE = -1, DXFER_FROM_DEV = -3;

u8 sense[32];
int last_resid;

// One CDB through SG_IO: the SCSI status, or -1 when the request failed.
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
    last_resid = h.resid;
    return h.status;
}

unsigned be32(const u8* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// ---- Integrity ------------------------------------------------------------------------

int binding()
{
    CHECK(wait_for("/sys/block/sda", true, 10000));
    // The queue's directory comes last, once the partitions are read: a
    // slow stick is still being read when sda appears.  The disk driver's
    // last message follows; our lines must not land in its middle.
    CHECK(wait_for("/sys/block/sda/queue", true, 10000));
    sleep_ms(500);
    CHECK(storage_threads() == 1);
    stat64 st;
    // On the EHCI controller, or on its companion at full speed.
    CHECK(stat("/sys/bus/usb/drivers/usb-storage/1-1:1.0", &st) == 0 ||
          stat("/sys/bus/usb/drivers/usb-storage/3-1:1.0", &st) == 0);
    // The partition scan ends the disk's probe, which runs after the node appears.
    CHECK(wait_for("/sys/block/sda/sda1", true, 10000) && wait_for("/sys/block/sda/sda2", true, 10000));

    static char text[1024];
    CHECK(slurp("/proc/scsi/usb-storage/0", text, sizeof(text)) > 0);
    static const char head[] = "   Host scsi0: usb-storage\n"
                               "       Vendor: QSIM\n"
                               "      Product: USB Flash Disk\n"
                               "Serial Number: 0123456789AB\n"
                               "     Protocol: ";
    CHECK(memcmp(text, head, sizeof(head) - 1) == 0);
    CHECK(contains(text, "\n       Quirks:\n"));
    // The command set and transport vary with the stick: the host checks.
    char* protocol = text + sizeof(head) - 1;
    char* transport = protocol;
    while (*transport && *transport != '\n')
        transport++;
    CHECK(*transport);
    *transport++ = 0;
    CHECK(memcmp(transport, "    Transport: ", 15) == 0);
    transport += 15;
    char* end = transport;
    while (*end && *end != '\n')
        end++;
    *end = 0;
    printf("usbstor: protocol %s, transport %s\n", protocol, transport);
    char buf[64];
    CHECK(attr("/sys/class/scsi_host/host0/proc_name", buf, sizeof(buf)) > 0 && strcmp(buf, "usb-storage") == 0);
    return 0;
}

int max_sectors()
{
    const char* ms = "/sys/block/sda/device/max_sectors";
    CHECK(attr_number(ms) == 240);
    CHECK(attr_number("/sys/block/sda/queue/max_hw_sectors_kb") == 120);
    CHECK(write_attr(ms, "64\n") == 3);
    CHECK(attr_number(ms) == 64);
    CHECK(attr_number("/sys/block/sda/queue/max_hw_sectors_kb") == 32);
    CHECK(write_attr(ms, "abc") == -EINVAL);
    CHECK(attr_number(ms) == 64);
    // Large writes still go through, in more commands.
    int fd = open("/dev/sda", O_RDWR);
    CHECK(fd >= 0);
    fill(wbuf, 1 << 20, 256 * 1024);
    CHECK(pwrite(fd, wbuf, 256 * 1024, 1 << 20) == 256 * 1024);
    CHECK(fsync(fd) == 0);
    close(fd);
    CHECK(write_attr(ms, "240") == 3);
    CHECK(attr_number(ms) == 240);
    return 0;
}

int scsi_commands()
{
    int fd = open("/dev/sda", O_RDWR);
    CHECK(fd >= 0);
    u8 buf[192];
    static const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    CHECK(scsi(fd, inquiry, 6, DXFER_FROM_DEV, buf, 36) == 0);
    CHECK(memcmp(buf + 8, "QSIM    USB Flash Disk  1.00", 28) == 0);
    static const u8 rcap10[10] = {0x25};
    CHECK(scsi(fd, rcap10, 10, DXFER_FROM_DEV, buf, 8) == 0);
    CHECK(be32(buf) == disk_size(fd) / 512 - 1 && be32(buf + 4) == 512);
    // An unknown command fails; the sense comes from the automatic
    // REQUEST SENSE.
    static const u8 unknown[6] = {0xc7, 0, 0, 0, 0, 0};
    CHECK(scsi(fd, unknown, 6, DXFER_NONE, nullptr, 0) == 2);
    CHECK(sense[0] == 0x70 && (sense[2] & 0xf) == 5 && sense[12] == 0x20);
    // Less data than asked: the residue comes back.
    static const u8 msense[6] = {0x1a, 0, 0x3f, 0, 192, 0};
    CHECK(scsi(fd, msense, 6, DXFER_FROM_DEV, buf, 192) == 0);
    CHECK(last_resid == 192 - 24 && (buf[2] & 0x80) == 0);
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
    CHECK(size == 16 << 20 && s1 == 1 << 20 && s2 == s1 + n1 && s2 + n2 == size);
    int rc;
    if ((rc = write_range(disk, 0, 512, s1 - 512)) || (rc = write_range(p1, s1, s1, n1)) ||
        (rc = write_range(p2, s2, s2, n2)))
        return rc;
    CHECK(fsync(p1) == 0 && fsync(p2) == 0 && fsync(disk) == 0);
    close(p1);
    close(p2);
    close(disk);
    // Drop the cached pages: the checks read from the stick.
    CHECK(write_attr("/proc/sys/vm/drop_caches", "3") == 1);
    disk = open("/dev/sda", O_RDONLY);
    CHECK(disk >= 0);
    if ((rc = check_range(disk, 0, 512, size - 512)))
        return rc;
    close(disk);
    return 0;
}

// ---- Faults -----------------------------------------------------------------------------

// Announces a fault (the emulator's script injects it on seeing the line)
// and reads 64 KiB of the prefilled pattern at a fresh place.
int read_through(const char* fault, int k)
{
    printf("usbstor: fault %s\n", fault);
    sleep_ms(200);
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    const long long off = (long long)(k + 1) * (512 << 10) + 512;
    CHECK(pread(fd, rbuf, 65536, off) == 65536);
    fill(wbuf, off, 65536);
    CHECK(memcmp(rbuf, wbuf, 65536) == 0);
    close(fd);
    return 0;
}

const char* const kRecoverable[] = {
    "phase",   "bad-tag", "bad-csw",  "bad-residue", "stall-data",
    "zlp-csw", "nak",     "timeout", "crc",         "stall",
    // NAKs for longer than the disk's time-out: the command is aborted,
    // the device reset and the read retried.
    "long-naks",
};

int recovered_reads()
{
    CHECK(wait_for("/sys/block/sda", true, 10000));
    for (unsigned k = 0; k < sizeof(kRecoverable) / sizeof(kRecoverable[0]); k++) {
        int rc = read_through(kRecoverable[k], k);
        if (rc) {
            printf("    after fault %s\n", kRecoverable[k]);
            return rc;
        }
    }
    return 0;
}

// Babble in the data stage of a command whose status is good: check
// condition with invalid field in the command block.
int babble()
{
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    printf("usbstor: fault babble\n");
    sleep_ms(200);
    u8 buf[36];
    static const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    CHECK(scsi(fd, inquiry, 6, DXFER_FROM_DEV, buf, 36) == 2);
    CHECK(sense[0] == 0x70 && (sense[2] & 0xf) == 5 && sense[12] == 0x24);
    CHECK(scsi(fd, inquiry, 6, DXFER_FROM_DEV, buf, 36) == 0);
    close(fd);
    return 0;
}

// The emulator makes sectors 5000 and the last one unreadable.
int unreadable_sectors()
{
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread(fd, rbuf, 512, 5000ll * 512) == -EIO);
    CHECK(pread(fd, rbuf, 4096, 4992ll * 512) == 4096);
    fill(wbuf, 4992ll * 512, 4096);
    CHECK(memcmp(rbuf, wbuf, 4096) == 0);
    const long long last = disk_size(fd) - 512;
    CHECK(pread(fd, rbuf, 512, last) == -EIO);
    CHECK(pread(fd, rbuf, 512, last - 4096) == 512);
    // READ(10) of the last sector: the stick's own sense twice, then the
    // answer for a device that cannot read its last sector.
    const unsigned lba = (unsigned)(last / 512);
    const u8 read_last[10] = {0x28, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, 0, 1, 0};
    for (int k = 0; k < 3; k++) {
        CHECK(scsi(fd, read_last, 10, DXFER_FROM_DEV, rbuf, 512) == 2);
        CHECK((sense[2] & 0xf) == 3 && sense[12] == (k < 2 ? 0x11 : 0x14));
    }
    close(fd);
    return 0;
}

// A CBI stick sends one of its two status bytes for a failing command:
// transport trouble and a reset, never a success.
int short_status()
{
    // As in binding(): the disk's probe ends after its node appears.
    CHECK(wait_for("/sys/block/sda", true, 10000));
    CHECK(wait_for("/sys/block/sda/queue", true, 10000));
    sleep_ms(500);
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    printf("usbstor: fault short-status\n");
    sleep_ms(200);
    static const u8 unknown[6] = {0xc7, 0, 0, 0, 0, 0};
    const int rc = scsi(fd, unknown, 6, DXFER_NONE, nullptr, 0);
    CHECK(rc == -1 || rc == 2);
    CHECK(scsi(fd, unknown, 6, DXFER_NONE, nullptr, 0) == 2);
    CHECK((sense[2] & 0xf) == 5 && sense[12] == 0x20);
    CHECK(pread(fd, rbuf, 65536, 1 << 20) == 65536);
    fill(wbuf, 1 << 20, 65536);
    CHECK(memcmp(rbuf, wbuf, 65536) == 0);
    close(fd);
    return 0;
}

// ---- Quirks from the command line -------------------------------------------------------

int quirks()
{
    CHECK(wait_for("/sys/block/sda", true, 10000));
    static char text[1024];
    CHECK(slurp("/proc/scsi/usb-storage/0", text, sizeof(text)) > 0);
    // NO_WP_DETECT and SANE_SENSE from usb_storage.quirks; IGNORE_RESIDUE
    // learnt from the INQUIRY whose residue was wrong.
    CHECK(contains(text, "       Quirks: IGNORE_RESIDUE NO_WP_DETECT SANE_SENSE\n"));
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    // The stick refuses the full-size automatic REQUEST SENSE: asked again
    // for 18 bytes, and never for more from now on.
    static const u8 unknown[6] = {0xc7, 0, 0, 0, 0, 0};
    CHECK(scsi(fd, unknown, 6, DXFER_NONE, nullptr, 0) == 2);
    CHECK((sense[2] & 0xf) == 5 && sense[12] == 0x20);
    CHECK(slurp("/proc/scsi/usb-storage/0", text, sizeof(text)) > 0);
    CHECK(contains(text, "       Quirks: IGNORE_RESIDUE NO_WP_DETECT BAD_SENSE\n"));
    CHECK(scsi(fd, unknown, 6, DXFER_NONE, nullptr, 0) == 2);
    CHECK((sense[2] & 0xf) == 5 && sense[12] == 0x20);
    CHECK(pread(fd, rbuf, 65536, 1 << 20) == 65536);
    fill(wbuf, 1 << 20, 65536);
    CHECK(memcmp(rbuf, wbuf, 65536) == 0);
    close(fd);
    return 0;
}

// ---- Sticks standing in for unusual devices ---------------------------------------------

// Five of the seven bind (one is ignored, one fails its initialiser): their
// disks come up, and each host has its proc text.
int unusual()
{
    CHECK(wait_for("/sys/block/sde", true, 20000));
    // The initialiser that fails takes its time: three tries, two seconds apart.
    sleep_ms(8000);
    stat64 st;
    CHECK(stat("/sys/block/sdf", &st) != 0);
    CHECK(storage_threads() == 5);
    static char text[1024];
    int hosts = 0, buffalo = 0;
    char path[40];
    for (int h = 0; h < 16; h++) {
        snprintf(path, sizeof(path), "/proc/scsi/usb-storage/%d", h);
        if (slurp(path, text, sizeof(text)) <= 0)
            continue;
        hosts++;
        // The device's own strings come first; the table's names are not needed.
        CHECK(contains(text, "       Vendor: QSIM\n"));
        if (contains(text, "Quirks: FIX_INQUIRY\n"))
            buffalo++;
    }
    CHECK(hosts == 5 && buffalo == 1);
    return 0;
}

// ---- Unplug and replug during synced writes ---------------------------------------------

constexpr int kChunk = 64 << 10;

// Writes chunk after chunk, each synced; says which were acknowledged.
// Returns when the stick is gone.
int writer()
{
    int fd = open("/dev/sda", O_RDWR);
    CHECK(fd >= 0);
    int acked = 0;
    for (int k = 0; k < 200; k++) {
        const long long off = (1 << 20) + (long long)k * kChunk;
        fill(wbuf, off, kChunk);
        // Mark the chunk so the host can tell it from the old contents.
        wbuf[8] = 0xc5;
        wbuf[9] = (u8)k;
        if (pwrite(fd, wbuf, kChunk, off) != kChunk || fsync(fd) != 0)
            break;
        acked = k + 1;
        printf("usbstor: synced %d\n", k);
        if (k == 3)
            printf("usbstor: replug now\n");
    }
    close(fd);
    printf("usbstor: acknowledged %d\n", acked);
    CHECK(acked >= 4 && acked < 200);
    return 0;
}

int replug()
{
    CHECK(wait_for("/sys/block/sda", true, 10000));
    pid_t pid = fork();
    if (pid == 0)
        exit_(writer());
    // The writer must finish: nothing may hang on the vanished stick.
    int status = -1;
    for (int k = 0; k < 600 && waitpid(pid, &status, 1 /* WNOHANG */) == 0; k++)
        sleep_ms(100);
    CHECK(status == 0);
    // The stick comes back as a new disk with a control thread of its own.
    CHECK(wait_for("/sys/block/sda", true, 20000));
    CHECK(storage_threads() == 1);
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread(fd, rbuf, 512, 0) == 512);
    close(fd);
    return 0;
}

const test_case integrity_cases[] = {
    {"binding", binding},
    {"max_sectors", max_sectors},
    {"scsi commands", scsi_commands},
    {"pattern over the whole disk", pattern_whole_disk},
};
const test_case fault_cases[] = {
    {"recovered reads", recovered_reads},
    {"babble", babble},
    {"unreadable sectors", unreadable_sectors},
};
const test_case cbi_fault_cases[] = {{"short status", short_status}};
const test_case quirk_cases[] = {{"quirks", quirks}};
const test_case replug_cases[] = {{"replug", replug}};
const test_case unusual_cases[] = {{"unusual devices", unusual}};

}  // namespace

int main(int argc, char** argv, char**)
{
    if (mount("devtmpfs", "/dev", "devtmpfs") || mount("sysfs", "/sys", "sysfs") || mount("proc", "/proc", "proc")) {
        printf("usbstor tests: set-up failed\n");
        return 100;
    }
    for (int k = 1; k < argc; k++) {
        if (strcmp(argv[k], "faults") == 0)
            return run_cases("usbstor faults", fault_cases);
        if (strcmp(argv[k], "cbi-faults") == 0)
            return run_cases("usbstor cbi faults", cbi_fault_cases);
        if (strcmp(argv[k], "quirks") == 0)
            return run_cases("usbstor quirks", quirk_cases);
        if (strcmp(argv[k], "replug") == 0)
            return run_cases("usbstor replug", replug_cases);
        if (strcmp(argv[k], "unusual") == 0)
            return run_cases("usbstor unusual", unusual_cases);
    }
    return run_cases("usbstor", integrity_cases);
}
