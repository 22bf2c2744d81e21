// The SCSI generic devices seen from user space, on the kernel's RAM test
// host (a disk at 0:0:0:0 as /dev/sg0, a CD-ROM drive at 0:0:1:0 as
// /dev/sg1): the requests of an inquiry, a capacity and a unit-ready
// tool through SG_IO, the legacy read/write interface, the control
// ioctls, exclusive opens, poll and mmap of the reserve buffer, the
// /proc/scsi/sg files, and hostile headers that must end in errors.
// Run as /init; the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned char u8;

constexpr long NR_IOCTL = 4054, NR_POLL = 4188, NR_MKDIR = 4039, NR_SETUID = 4023;
constexpr int O_NONBLOCK = 0x80, O_EXCL = 0x400;
constexpr int EPERM = 1, EIO = 5, EAGAIN = 11, ENOMEM = 12, EFAULT = 14, EBUSY = 16, EINVAL = 22, EDOM = 33,
              ERANGE = 34, ENOSYS = 89, EMSGSIZE = 97;

struct sg_io_hdr {
    int interface_id;
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short iovec_count;
    unsigned int dxfer_len;
    void* dxferp;
    const unsigned char* cmdp;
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

struct sg_header {
    int pack_len;
    int reply_len;
    int pack_id;
    int result;
    unsigned int flags;
    unsigned char sense_buffer[16];
};
static_assert(sizeof(sg_header) == 36);

struct sg_scsi_id {
    int host_no, channel, scsi_id, lun, scsi_type;
    short h_cmd_per_lun, d_queue_depth;
    int unused[2];
};

struct pollfd {
    int fd;
    short events, revents;
};

constexpr unsigned SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202, SG_GET_COMMAND_Q = 0x2270,
                   SG_SET_COMMAND_Q = 0x2271, SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275,
                   SG_GET_SCSI_ID = 0x2276, SG_GET_NUM_WAITING = 0x227d, SG_GET_VERSION_NUM = 0x2282,
                   SG_SCSI_RESET = 0x2284, SG_IO = 0x2285, SG_SET_FORCE_PACK_ID = 0x227b, SG_GET_PACK_ID = 0x227c;
constexpr int DXFER_NONE = -1, DXFER_TO_DEV = -2, DXFER_FROM_DEV = -3;

int ioctl(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int mount(const char* src, const char* dir, const char* type)
{
    return sys(nr::mount, (long)src, (long)dir, (long)type, 0, 0);
}

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

unsigned be32(const u8* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

u8 sense[32];

void fill_hdr(sg_io_hdr* h, const u8* cdb, int cdb_len, int dir, void* data, unsigned len)
{
    memset(h, 0, sizeof(*h));
    memset(sense, 0, sizeof(sense));
    h->interface_id = 'S';
    h->dxfer_direction = dir;
    h->cmd_len = cdb_len;
    h->mx_sb_len = sizeof(sense);
    h->dxfer_len = len;
    h->dxferp = data;
    h->cmdp = cdb;
    h->sbp = sense;
    h->timeout = 20000;
}

// One CDB through SG_IO: the ioctl's error, or the SCSI status.
int scsi(int fd, const u8* cdb, int cdb_len, int dir, void* data, unsigned len)
{
    sg_io_hdr h;
    fill_hdr(&h, cdb, cdb_len, dir, data, len);
    int rc = ioctl(fd, SG_IO, &h);
    if (rc)
        return rc;
    return h.host_status ? 0x100 | h.host_status : h.status;
}

const u8 kInquiry[6] = {0x12, 0, 0, 0, 96, 0};
const u8 kTur[6] = {0x00, 0, 0, 0, 0, 0};
const u8 kReadCap[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// What an inquiry, a capacity and a unit-ready tool ask.
int standard_requests()
{
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0);
    u8 inq[96];
    CHECK(scsi(fd, kInquiry, 6, DXFER_FROM_DEV, inq, sizeof(inq)) == 0);
    CHECK((inq[0] & 0x1f) == 0);
    CHECK(scsi(fd, kTur, 6, DXFER_NONE, nullptr, 0) == 0);
    u8 cap[8];
    CHECK(scsi(fd, kReadCap, 10, DXFER_FROM_DEV, cap, sizeof(cap)) == 0);
    CHECK(be32(cap) == 4095 && be32(cap + 4) == 512);

    // The CD-ROM drive is an sg device too.
    int cd = open("/dev/sg1", O_RDONLY | O_NONBLOCK);
    CHECK(cd >= 0);
    CHECK(scsi(cd, kInquiry, 6, DXFER_FROM_DEV, inq, sizeof(inq)) == 0);
    CHECK((inq[0] & 0x1f) == 5);

    // Identity and the driver's version.
    sg_scsi_id id;
    memset(&id, 0xff, sizeof(id));
    CHECK(ioctl(cd, SG_GET_SCSI_ID, &id) == 0);
    CHECK(id.channel == 0 && id.scsi_id == 1 && id.lun == 0 && id.scsi_type == 5 && id.unused[0] == 0);
    int v = 0;
    CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v == 30534);
    close(cd);
    close(fd);
    return 0;
}

// A CHECK CONDITION reaches the caller with its sense data.
int sense_data()
{
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0);
    const u8 bad[10] = {0x3c, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // no such command on the disk
    sg_io_hdr h;
    fill_hdr(&h, bad, 10, DXFER_NONE, nullptr, 0);
    CHECK(ioctl(fd, SG_IO, &h) == 0);
    CHECK(h.status == 2 && h.masked_status == 1 && (h.info & 1));
    CHECK(h.sb_len_wr >= 8 && (sense[2] & 0xf) == 5);

    // The sense pointer is unwritable: the request is consumed all the same.
    fill_hdr(&h, bad, 10, DXFER_NONE, nullptr, 0);
    h.sbp = (void*)0x10;
    CHECK(ioctl(fd, SG_IO, &h) == -EFAULT);
    CHECK(scsi(fd, kTur, 6, DXFER_NONE, nullptr, 0) == 0);
    close(fd);
    return 0;
}

// Headers that must be refused, and a transfer larger than any buffer.
int hostile_headers()
{
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0);
    u8 buf[64];
    sg_io_hdr h;
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, buf, sizeof(buf));
    h.interface_id = 'Q';
    CHECK(ioctl(fd, SG_IO, &h) == -ENOSYS);
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, buf, sizeof(buf));
    h.cmd_len = 17;
    CHECK(ioctl(fd, SG_IO, &h) == -EMSGSIZE);
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, buf, sizeof(buf));
    h.cmdp = nullptr;
    CHECK(ioctl(fd, SG_IO, &h) == -EMSGSIZE);
    static const int bad_dirs[] = {0, 7, -6, 1000};
    for (int dir : bad_dirs) {
        fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, buf, sizeof(buf));
        h.dxfer_direction = dir;
        CHECK(ioctl(fd, SG_IO, &h) == -EINVAL);
    }
    // 256 MiB: no buffer of the driver covers it.
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, buf, 256u << 20);
    CHECK(ioctl(fd, SG_IO, &h) == -ENOMEM);
    // A header through write() that is one byte short.
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, buf, sizeof(buf));
    CHECK(write(fd, &h, 63) == -EINVAL);
    CHECK(write(fd, &h, 35) == -EIO);
    // A buffer the caller cannot write.
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, (void*)0x10, 96);
    CHECK(ioctl(fd, SG_IO, &h) == -EFAULT);
    // Scatter lists: an array that cannot be read, one entry pointing
    // nowhere, and far more entries than any request can take.
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, (void*)0x10, 96);
    h.iovec_count = 2;
    CHECK(ioctl(fd, SG_IO, &h) == -EFAULT);
    struct {
        void* base;
        unsigned len;
    } iov[2] = {{buf, 32}, {(void*)0x10, 64}};
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, iov, 96);
    h.iovec_count = 2;
    CHECK(ioctl(fd, SG_IO, &h) == -EFAULT);
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, iov, 96);
    h.iovec_count = 65535;
    CHECK(ioctl(fd, SG_IO, &h) < 0);
    // A legacy header asking for a 2 GB reply.
    struct {
        sg_header h;
        u8 cdb[6];
    } w;
    memset(&w, 0, sizeof(w));
    w.h.reply_len = 0x7fffffff;
    memcpy(w.cdb, kInquiry, 6);
    CHECK(write(fd, &w, 42) == -ENOMEM);
    // The device still answers.
    CHECK(scsi(fd, kTur, 6, DXFER_NONE, nullptr, 0) == 0);
    close(fd);
    return 0;
}

// A file opened read-only sends only the commands the filter allows.
int read_only_filter()
{
    // Opened by root, used by an ordinary user: no raw-I/O capability.
    int fd = open("/dev/sg0", O_RDONLY);
    int rw = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0 && rw >= 0);
    CHECK(sys(NR_SETUID, 1000) == 0);
    static u8 block[512];
    const u8 write10[10] = {0x2a, 0, 0, 0, 0, 0x10, 0, 0, 1, 0};
    CHECK(scsi(fd, write10, 10, DXFER_TO_DEV, block, 512) == -EPERM);
    u8 inq[96];
    CHECK(scsi(fd, kInquiry, 6, DXFER_FROM_DEV, inq, sizeof(inq)) == 0);
    // An ioctl the driver does not know stops at the read-only check.
    CHECK(ioctl(fd, 0x1234, 0L) == -EPERM);
    close(fd);

    // Open for writing, any command goes.
    CHECK(scsi(rw, write10, 10, DXFER_TO_DEV, block, 512) == 0);
    close(rw);
    return 0;
}

// The 36-byte header interface of old programs.
int legacy_interface()
{
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0);
    struct {
        sg_header h;
        u8 cdb[6];
    } w;
    memset(&w, 0, sizeof(w));
    // TEST UNIT READY: 42 bytes, no data back.
    w.h.reply_len = 36;
    w.h.pack_id = 7;
    memcpy(w.cdb, kTur, 6);
    CHECK(write(fd, &w, 42) == 42);
    // Slot taken and command queuing off: a second command must wait.
    CHECK(write(fd, &w, 42) == -EDOM);
    struct {
        sg_header h;
        u8 data[96];
    } r;
    memset(&r, 0xee, sizeof(r));
    CHECK(read(fd, &r, sizeof(r)) == 36);
    CHECK(r.h.pack_id == 7 && r.h.result == 0 && r.h.reply_len == 36);

    // INQUIRY with room for its 96 bytes.
    w.h.reply_len = 36 + 96;
    w.h.pack_id = 8;
    memcpy(w.cdb, kInquiry, 6);
    CHECK(write(fd, &w, 42) == 42);
    memset(&r, 0, sizeof(r));
    CHECK(read(fd, &r, sizeof(r)) == 36 + 96);
    CHECK(r.h.result == 0 && (r.data[0] & 0x1f) == 0 && r.data[4] > 0);

    // A failed command read with too little room: the result is consumed.
    const u8 bad[6] = {0x02, 0, 0, 0, 0, 0};
    memcpy(w.cdb, bad, 6);
    w.h.reply_len = 36;
    CHECK(write(fd, &w, 42) == 42);
    // A CHECK CONDITION without a host error has result 0: nothing read.
    CHECK(read(fd, &r, 33) == 0);
    int waiting = -1;
    CHECK(ioctl(fd, SG_GET_NUM_WAITING, &waiting) == 0 && waiting == 0);
    close(fd);
    return 0;
}

// Queued commands, packet ids and poll.
int queue_and_poll()
{
    int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    int on = 1;
    CHECK(ioctl(fd, SG_SET_COMMAND_Q, &on) == 0);
    int q = 0;
    CHECK(ioctl(fd, SG_GET_COMMAND_Q, &q) == 0 && q == 1);
    sg_io_hdr h;
    for (int id = 1; id <= 16; id++) {
        fill_hdr(&h, kTur, 6, DXFER_NONE, nullptr, 0);
        h.pack_id = id;
        CHECK(write(fd, &h, sizeof(h)) == (ssize_t)sizeof(h));
    }
    // Sixteen slots in use: the seventeenth is refused.
    CHECK(write(fd, &h, sizeof(h)) == -EDOM);

    pollfd p = {fd, 0x41 | 4, 0};
    for (int i = 0; i < 100 && sys(NR_POLL, (long)&p, 1, 10) == 1 && !(p.revents & 1); i++)
        ;
    CHECK((p.revents & 0x41) == 0x41 && !(p.revents & 4));
    int waiting = 0;
    for (int i = 0; i < 100 && waiting < 16; i++)
        ioctl(fd, SG_GET_NUM_WAITING, &waiting);
    CHECK(waiting == 16);

    // With packet ids forced, id 9 comes out first.
    CHECK(ioctl(fd, SG_SET_FORCE_PACK_ID, &on) == 0);
    int ready = 0;
    CHECK(ioctl(fd, SG_GET_PACK_ID, &ready) == 0 && ready == 1);
    memset(&h, 0, sizeof(h));
    h.interface_id = 'S';
    h.pack_id = 9;
    ((sg_header*)&h)->reply_len = -1;
    CHECK(read(fd, &h, sizeof(h)) == (ssize_t)sizeof(h));
    CHECK(h.pack_id == 9 && h.status == 0);
    int zero = 0;
    CHECK(ioctl(fd, SG_SET_FORCE_PACK_ID, &zero) == 0);
    for (int n = 0; n < 15; n++)
        CHECK(read(fd, &h, sizeof(h)) == (ssize_t)sizeof(h));
    CHECK(read(fd, &h, sizeof(h)) == -EAGAIN);
    p.revents = 0;
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && p.revents == 4);
    close(fd);
    return 0;
}

// Timeouts, resets, the reserve buffer and its mapping.
int control_ioctls()
{
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0);
    int t = 300;
    CHECK(ioctl(fd, SG_SET_TIMEOUT, &t) == 0);
    CHECK(ioctl(fd, SG_GET_TIMEOUT, 0L) == 300);
    t = 300000000;  // cut to the most that fits in milliseconds
    CHECK(ioctl(fd, SG_SET_TIMEOUT, &t) == 0);
    CHECK(ioctl(fd, SG_GET_TIMEOUT, 0L) == 214748364);
    t = -1;
    CHECK(ioctl(fd, SG_SET_TIMEOUT, &t) == -EIO);
    int r = 5;
    CHECK(ioctl(fd, SG_SCSI_RESET, &r) == -EINVAL);
    r = 0;
    CHECK(ioctl(fd, SG_SCSI_RESET, &r) == 0);

    int size = 0;
    CHECK(ioctl(fd, SG_GET_RESERVED_SIZE, &size) == 0 && size == 32768);
    void* m = mmap(nullptr, 65536, 3, 1, fd, 0);
    CHECK(mmap_failed(m) && (long)m == -ENOMEM);
    m = mmap(nullptr, 32768, 3, 1, fd, 0);
    CHECK(!mmap_failed(m));
    // The same size again is fine while mapped; another is not.
    CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &size) == 0);
    int other = 16384;
    CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &other) == -EBUSY);
    // Data read through the mapping: the INQUIRY answer lands in it.
    sg_io_hdr h;
    fill_hdr(&h, kInquiry, 6, DXFER_FROM_DEV, nullptr, 96);
    h.flags = 4;
    memset(m, 0xee, 96);
    CHECK(ioctl(fd, SG_IO, &h) == 0 && h.status == 0);
    CHECK((((u8*)m)[0] & 0x1f) == 0 && ((u8*)m)[4] != 0xee);
    munmap(m, 32768);
    close(fd);
    return 0;
}

// Exclusive opens.
int exclusive_opens()
{
    CHECK(open("/dev/sg0", O_RDONLY | O_EXCL) == -EPERM);
    int a = open("/dev/sg0", O_RDWR);
    CHECK(a >= 0);
    CHECK(open("/dev/sg0", O_RDWR | O_EXCL | O_NONBLOCK) == -EBUSY);
    close(a);
    int x = open("/dev/sg0", O_RDWR | O_EXCL | O_NONBLOCK);
    CHECK(x >= 0);
    CHECK(open("/dev/sg0", O_RDWR | O_NONBLOCK) == -EBUSY);
    close(x);
    int b = open("/dev/sg0", O_RDWR | O_NONBLOCK);
    CHECK(b >= 0);
    close(b);
    return 0;
}

// The /proc/scsi/sg files and the sysfs objects.
int proc_and_sysfs()
{
    static char buf[2048];
    CHECK(slurp("/proc/scsi/sg/version", buf, sizeof(buf)) > 0);
    CHECK(strcmp(buf, "30534\t3.5.34 [20061027]\n") == 0);
    CHECK(slurp("/proc/scsi/sg/device_hdr", buf, sizeof(buf)) > 0);
    CHECK(strcmp(buf, "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n") == 0);
    CHECK(slurp("/proc/scsi/sg/devices", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "\t0\t0\t0\t0\t1\t") && contains(buf, "\t0\t1\t0\t5\t1\t"));
    CHECK(slurp("/proc/scsi/sg/device_strs", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "\n") && !contains(buf, "<no active device>"));
    CHECK(slurp("/proc/scsi/sg/def_reserved_size", buf, sizeof(buf)) > 0 && strcmp(buf, "32768\n") == 0);
    CHECK(slurp("/proc/scsi/sg/allow_dio", buf, sizeof(buf)) > 0 && strcmp(buf, "0\n") == 0);
    int fd = open("/dev/sg0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(slurp("/proc/scsi/sg/debug", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "max_active_device=2(origin 1)\n def_reserved_size=32768\n"));
    CHECK(contains(buf, " >>> device=sg0 scsi") && contains(buf, "   FD(1): timeout=60000ms bufflen=32768"));
    CHECK(contains(buf, "     No requests active\n"));
    close(fd);

    int w = open("/proc/scsi/sg/def_reserved_size", O_WRONLY);
    CHECK(w >= 0);
    CHECK(write(w, "2000000", 7) == -ERANGE);
    CHECK(write(w, "65536", 5) == 5);
    close(w);
    CHECK(slurp("/proc/scsi/sg/def_reserved_size", buf, sizeof(buf)) > 0 && strcmp(buf, "65536\n") == 0);

    stat64 st;
    CHECK(stat("/sys/class/scsi_generic/sg0", &st) == 0);
    CHECK(stat("/sys/class/scsi_generic/sg1/device/generic", &st) == 0);
    CHECK(slurp("/sys/class/scsi_generic/sg1/dev", buf, sizeof(buf)) > 0 && strcmp(buf, "21:1\n") == 0);
    return 0;
}

const test_case cases[] = {
    {"standard requests", standard_requests}, {"sense data", sense_data},
    {"hostile headers", hostile_headers},     {"read-only filter", read_only_filter},
    {"legacy interface", legacy_interface},   {"queue and poll", queue_and_poll},
    {"control ioctls", control_ioctls},       {"exclusive opens", exclusive_opens},
    {"proc and sysfs", proc_and_sysfs},
};

}  // namespace

int main(int, char**, char**)
{
    sys(NR_MKDIR, (long)"/proc", 0755);
    if (mount("devtmpfs", "/dev", "devtmpfs") || mount("sysfs", "/sys", "sysfs") ||
        mount("proc", "/proc", "proc")) {
        printf("sg tests: set-up failed\n");
        return 100;
    }
    return run_cases("sg", cases);
}
