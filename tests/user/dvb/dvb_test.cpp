// The digital-TV nodes of the test card from user space: section and PES
// filters on demux0 fed with transport streams written to dvr0, the DVR
// recording path, the frontend's properties, events and legacy requests,
// messages through the echoing CAM on ca0, and UDP datagrams carried in
// MPE and ULE reaching sockets through interfaces made on net0.  Bad
// sizes, pointers and requests get their errors.  Run as /init; the exit
// status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_IOCTL = 4054, NR_POLL = 4188, NR_SOCKET = 4183, NR_BIND = 4169, NR_RECVFROM = 4176,
               NR_SETSOCKOPT = 4181;
constexpr int EINVAL = 22, EFAULT = 14, EAGAIN = 11, EBUSY = 16, EPERM = 1, EOVERFLOW = 79, ETIMEDOUT = 145,
              ENOMEM = 12, ENOTTY = 25, EOPNOTSUPP = 122;
constexpr int O_NONBLOCK = 0x80;

// Demux requests and records.
constexpr unsigned DEMUX_REQ_START = 0x20006f29u, DEMUX_REQ_STOP = 0x20006f2au, DEMUX_REQ_SET_SECTION_FILTER = 0x803c6f2bu,
                   DEMUX_REQ_SET_PES_FILTER = 0x80146f2cu, DEMUX_REQ_SET_BUFFER_SIZE = 0x20006f2du,
                   DEMUX_REQ_GET_PES_PIDS = 0x400a6f2fu, DEMUX_REQ_GET_CAPS = 0x40086f30u, DEMUX_REQ_ADD_PID = 0x80026f33u;
constexpr unsigned CHECK_CRC = 1, ONESHOT = 2, IMMEDIATE_START = 4;

struct sct_params {
    u16 pid;
    u8 filter[16], mask[16], mode[16];
    u32 timeout;
    u32 flags;
};
static_assert(sizeof(sct_params) == 60);

struct pes_params {
    u16 pid;
    u32 input, output, pes_type, flags;
};
static_assert(sizeof(pes_params) == 20);

// Frontend requests and records.
constexpr unsigned FE_GET_INFO = 0x40a86f3du, FE_SET_VOLTAGE = 0x20006f43u, FE_READ_STATUS = 0x40046f45u,
                   FE_READ_BER = 0x40046f46u, FE_GET_EVENT = 0x40286f4eu, FE_SET_PROPERTY = 0x80086f52u,
                   FE_GET_PROPERTY = 0x40086f53u, FE_SET_FRONTEND = 0x80246f4cu, FE_GET_FRONTEND = 0x40246f4du;

struct fe_info {
    char name[128];
    u32 type, fmin, fmax, fstep, ftol, srmin, srmax, srtol, notifier, caps;
};
static_assert(sizeof(fe_info) == 168);

struct __attribute__((packed)) property {
    u32 cmd;
    u32 reserved[3];
    union __attribute__((packed)) {
        u32 data;
        struct __attribute__((packed)) {
            u8 data[32];
            u32 len;
            u32 reserved1[3];
            void* reserved2;
        } buffer;
    } u;
    int result;
};
static_assert(sizeof(property) == 72);

struct properties {
    u32 num;
    property* props;
};

struct fe_event {
    u32 status;
    u32 params[9];
};

// CA requests and records.
constexpr unsigned CA_REQ_GET_CAPS = 0x40106f81u, CA_REQ_GET_SLOT_INFO = 0x400c6f82u;

// Network node requests.
constexpr unsigned NET_REQ_ADD_INTERFACE = 0xc0066f34u, NET_REQ_REMOVE_INTERFACE = 0x20006f35u, NET_REQ_GET_INTERFACE = 0xc0066f36u;
struct net_if {
    u16 pid, if_num;
    u8 feedtype, pad;
};

int ioctl(int fd, unsigned cmd, long arg = 0) { return sys(NR_IOCTL, fd, cmd, arg); }

struct pollfd {
    int fd;
    short events, revents;
};
int poll1(int fd, short events, int ms)
{
    pollfd p = {fd, events, 0};
    int n = sys(NR_POLL, (long)&p, 1, ms);
    return n < 0 ? n : p.revents;
}

void sleep_ms(int ms)
{
    struct {
        long sec, nsec;
    } ts = {ms / 1000, (ms % 1000) * 1000000L};
    sys(nr::nanosleep, (long)&ts, 0);
}

u8 ts_buf[8192];

int load(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    int n = read(fd, ts_buf, sizeof(ts_buf));
    close(fd);
    return n;
}

// Writes a stream file to the DVR node in pieces of an odd size, so that
// packets arrive split across writes.
int feed(const char* path)
{
    int n = load(path);
    if (n <= 0)
        return -1;
    int fd = open("/dev/dvb/adapter0/dvr0", O_WRONLY);
    if (fd < 0)
        return fd;
    for (int off = 0; off < n; off += 1001) {
        int len = n - off < 1001 ? n - off : 1001;
        if (write(fd, ts_buf + off, len) != len) {
            close(fd);
            return -2;
        }
    }
    close(fd);
    return n;
}

int section_filter(u16 pid, u8 table, u32 flags, u32 timeout = 0)
{
    int fd = open("/dev/dvb/adapter0/demux0", O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return fd;
    sct_params p = {};
    p.pid = pid;
    p.filter[0] = table;
    p.mask[0] = 0xff;
    p.timeout = timeout;
    p.flags = flags;
    int r = ioctl(fd, DEMUX_REQ_SET_SECTION_FILTER, (long)&p);
    if (r < 0) {
        close(fd);
        return r;
    }
    return fd;
}

int pes_filter(u16 pid, u32 output, u32 flags = IMMEDIATE_START, u32 pes_type = 20)
{
    int fd = open("/dev/dvb/adapter0/demux0", O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return fd;
    pes_params p = {pid, 0, output, pes_type, flags};
    int r = ioctl(fd, DEMUX_REQ_SET_PES_FILTER, (long)&p);
    if (r < 0) {
        close(fd);
        return r;
    }
    return fd;
}

int section_ext(const u8* s) { return s[3] << 8 | s[4]; }

int test_sections()
{
    int crc = section_filter(0x100, 0x42, CHECK_CRC | IMMEDIATE_START);
    CHECK(crc >= 0);
    // Version differs from 1: the version bits of section byte 5 (record
    // byte 3) form a group of which one bit must differ.
    int newer = open("/dev/dvb/adapter0/demux0", O_RDWR | O_NONBLOCK);
    CHECK(newer >= 0);
    sct_params p = {};
    p.pid = 0x100;
    p.filter[0] = 0x42, p.mask[0] = 0xff;
    p.filter[3] = 1 << 1, p.mask[3] = 0x3e, p.mode[3] = 0x3e;
    p.flags = CHECK_CRC | IMMEDIATE_START;
    CHECK(ioctl(newer, DEMUX_REQ_SET_SECTION_FILTER, (long)&p) == 0);
    int plain = section_filter(0x100, 0x4e, IMMEDIATE_START);
    CHECK(plain >= 0);
    int any = section_filter(0x100, 0, 0);
    CHECK(any >= 0);
    sct_params all = {};
    all.pid = 0x100;
    CHECK(ioctl(any, DEMUX_REQ_SET_SECTION_FILTER, (long)&all) == 0);
    CHECK(ioctl(any, DEMUX_REQ_START) == 0);

    CHECK(feed("/ts/psi.ts") == 3013);

    u8 sec[4096];
    // Good CRCs only: A, C and G; D is corrupt, F lost a packet.
    const int want[] = {1, 3, 7};
    for (int ext : want) {
        int n = read(crc, sec, sizeof(sec));
        CHECK(n > 8);
        CHECK(sec[0] == 0x42);
        CHECK(section_ext(sec) == ext);
        CHECK(n == 3 + ((sec[1] & 0x0f) << 8 | sec[2]));
    }
    CHECK(read(crc, sec, sizeof(sec)) == -EAGAIN);
    CHECK(read(newer, sec, sizeof(sec)) > 0 && section_ext(sec) == 3);
    CHECK(read(newer, sec, sizeof(sec)) == -EAGAIN);
    CHECK(read(plain, sec, sizeof(sec)) == 15 && sec[0] == 0x4e);
    // The filters share one feed, which checks CRCs as its first filter
    // asked: every intact section but the corrupt D arrives.
    const u8 tables[] = {0x42, 0x46, 0x42, 0x4e, 0x42};
    for (u8 t : tables) {
        CHECK(read(any, sec, sizeof(sec)) > 0);
        CHECK(sec[0] == t);
    }
    CHECK(read(any, sec, sizeof(sec)) == -EAGAIN);
    // Stopping one of the filters keeps the shared feed going for the others.
    CHECK(ioctl(crc, DEMUX_REQ_STOP) == 0);
    CHECK(feed("/ts/psi.ts") > 0);
    CHECK(read(crc, sec, sizeof(sec)) == -EAGAIN);
    CHECK(read(newer, sec, sizeof(sec)) > 0 && section_ext(sec) == 3);
    CHECK(read(any, sec, sizeof(sec)) > 0 && sec[0] == 0x42);
    close(crc);
    close(newer);
    close(plain);
    close(any);
    return 0;
}

int test_section_reads()
{
    // Byte-by-byte reads give the header, then never more than the section.
    int fd = section_filter(0x100, 0x42, CHECK_CRC | ONESHOT | IMMEDIATE_START);
    CHECK(fd >= 0);
    CHECK(feed("/ts/psi.ts") > 0);
    u8 b[64];
    CHECK(read(fd, b, 1) == 1 && b[0] == 0x42);
    CHECK(read(fd, b + 1, 1) == 1);
    CHECK(read(fd, b + 2, 1) == 1);
    int len = (b[1] & 0x0f) << 8 | b[2];
    CHECK(len == 19);
    CHECK(read(fd, b + 3, sizeof(b) - 3) == len);
    CHECK(section_ext(b) == 1);
    // One shot: nothing more.
    CHECK(read(fd, b, sizeof(b)) == -EAGAIN);
    close(fd);

    // A time-out is reported once.
    fd = section_filter(0x555, 0x42, IMMEDIATE_START, 100);
    CHECK(fd >= 0);
    int flags = 2;
    CHECK(sys(4055, fd, 4, flags) == 0);  // fcntl(F_SETFL, O_RDWR): blocking
    CHECK(read(fd, b, sizeof(b)) == -ETIMEDOUT);
    CHECK(poll1(fd, 1, 0) == 0);
    close(fd);
    return 0;
}

int test_stop_releases_reader()
{
    // A reader blocked on a filter leaves with EINTR when another process
    // stops the filter through the same open file.
    int fd = pes_filter(0x7ff, 1);
    CHECK(fd >= 0);
    CHECK(sys(4055, fd, 4, 2) == 0);
    pid_t child = fork();
    if (child == 0) {
        u8 b[16];
        exit_(read(fd, b, sizeof(b)) == -4 ? 0 : 1);
    }
    sleep_ms(200);
    CHECK(ioctl(fd, DEMUX_REQ_STOP) == 0);
    int status = -1;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(status == 0);
    close(fd);
    return 0;
}

int test_pes_and_dvr()
{
    int rec = open("/dev/dvb/adapter0/dvr0", O_RDONLY | O_NONBLOCK);
    CHECK(rec >= 0);
    CHECK(open("/dev/dvb/adapter0/dvr0", O_RDONLY) == -EBUSY);
    int tap = pes_filter(0x200, 1);
    CHECK(tap >= 0);
    int tsrec = pes_filter(0x200, 2);
    CHECK(tsrec >= 0);
    int both = pes_filter(0x200, 3);
    CHECK(both >= 0);
    u16 pid = 0x1fff;
    CHECK(ioctl(both, DEMUX_REQ_ADD_PID, (long)&pid) == 0);
    CHECK(ioctl(tap, DEMUX_REQ_ADD_PID, (long)&pid) == -EINVAL);

    CHECK(feed("/ts/psi.ts") > 0);

    // Payload: 184 + 184 from the unit, 173 after a 10-byte adaptation
    // field, 184 from the errored packet (delivered by default).
    u8 buf[4096];
    int n = read(tap, buf, sizeof(buf));
    CHECK(n == 184 + 184 + 173 + 184);
    CHECK(buf[0] == 0 && buf[1] == 0 && buf[2] == 1 && buf[3] == 0xe0);
    CHECK(buf[6] == 0x20);
    // Whole packets to the recording: the four packets of PID 0x200.
    n = read(rec, buf, sizeof(buf));
    CHECK(n == 4 * 188);
    for (int i = 0; i < n; i += 188)
        CHECK(buf[i] == 0x47 && (buf[i + 1] & 0x1f) == 0x02 && buf[i + 2] == 0x00);
    // Both PIDs' packets into the filter's own buffer: 4 + 3 null packets.
    n = read(both, buf, sizeof(buf));
    CHECK(n == 7 * 188);
    CHECK(poll1(rec, 1, 0) == 0);
    close(tap);
    close(tsrec);
    close(both);
    close(rec);
    return 0;
}

// Whole packets of PID 0x200 with running continuity counters, written to
// a DVR writer in pieces.
int record_packets(int writer, int count, u8& cc)
{
    static u8 chunk[188 * 50];
    while (count > 0) {
        int n = count < 50 ? count : 50;
        for (int k = 0; k < n; k++) {
            u8* p = chunk + k * 188;
            memset(p, 0xa5, 188);
            p[0] = 0x47;
            p[1] = 0x02;
            p[2] = 0x00;
            p[3] = 0x10 | (cc++ & 0x0f);
        }
        if (write(writer, chunk, n * 188) != n * 188)
            return -1;
        count -= n;
    }
    return 0;
}

// What a reader of the recording got: only whole packets of PID 0x200.
bool whole_packets(const u8* b, int n)
{
    if (n < 0 || n % 188)
        return false;
    for (int at = 0; at < n; at += 188)
        if (b[at] != 0x47 || (b[at + 1] & 0x1f) != 0x02 || b[at + 2] != 0x00 || b[at + 100] != 0xa5)
            return false;
    return true;
}

u8 dvr_copy[262144];

// The recording buffer shrinks while another process copies a wrapped
// stretch out of it: the copy must end inside the storage it started in,
// and the ring must stay whole for the reads after the resize.
int test_dvr_resize_while_reading()
{
    constexpr unsigned BIG = 262144, SMALL = 4096;
    constexpr int ROUNDS = 24, PACKETS = 1000;
    int rec = open("/dev/dvb/adapter0/dvr0", O_RDONLY | O_NONBLOCK);
    CHECK(rec >= 0);
    int tsrec = pes_filter(0x200, 2);
    CHECK(tsrec >= 0);
    int w = open("/dev/dvb/adapter0/dvr0", O_WRONLY);
    CHECK(w >= 0);
    auto* step = (volatile int*)mmap(nullptr, 4096, 3, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(!mmap_failed((void*)step));
    step[0] = 0;
    step[1] = 0;
    pid_t child = fork();
    if (child == 0) {
        for (int round = 0; round < ROUNDS; round++) {
            // The first batch moves the ring's positions up, the second
            // wraps round its end; the third comes after the resize.
            for (int batch = 0; batch < 3; batch++) {
                while (step[0] != round * 3 + batch + 1)
                    ;
                int n = read(rec, dvr_copy, sizeof dvr_copy);
                if (n != -EAGAIN && !whole_packets(dvr_copy, n)) {
                    printf("    round %d batch %d: read %d\n", round, batch, n);
                    step[1] = -1;
                    exit_(1);
                }
                step[1] = round * 3 + batch + 1;
            }
        }
        exit_(0);
    }
    u8 cc = 0;
    for (int round = 0; round < ROUNDS; round++) {
        CHECK(ioctl(rec, DEMUX_REQ_SET_BUFFER_SIZE, BIG) == 0);
        for (int batch = 0; batch < 3; batch++) {
            CHECK(record_packets(w, batch == 2 ? 10 : PACKETS, cc) == 0);
            step[0] = round * 3 + batch + 1;
            if (batch == 1) {
                // Each round lets the copy run a little longer first.
                for (volatile int spin = 0; spin < round * 3000; spin = spin + 1)
                    ;
                CHECK(ioctl(rec, DEMUX_REQ_SET_BUFFER_SIZE, SMALL) == 0);
            }
            while (step[1] != round * 3 + batch + 1 && step[1] != -1)
                ;
            CHECK(step[1] != -1);
        }
    }
    int status = -1;
    CHECK(waitpid(child, &status, 0) == child && status == 0);
    close(w);
    close(tsrec);
    close(rec);
    return 0;
}

long vmalloc_used_kb()
{
    static char text[2048];
    if (slurp("/proc/meminfo", text, sizeof text) <= 0)
        return -1;
    for (const char* p = text; *p; p++)
        if (!memcmp(p, "VmallocUsed:", 12)) {
            long kb = 0;
            for (p += 12; *p == ' '; p++)
                ;
            for (; *p >= '0' && *p <= '9'; p++)
                kb = kb * 10 + (*p - '0');
            return kb;
        }
    return -1;
}

// A writer resizes the recording buffer before anyone records: the
// storage goes to the next reader, and none of it is lost.
int test_dvr_resize_without_reader()
{
    long before = vmalloc_used_kb();
    CHECK(before >= 0);
    for (int k = 0; k < 8; k++) {
        int w = open("/dev/dvb/adapter0/dvr0", O_WRONLY);
        CHECK(w >= 0);
        CHECK(ioctl(w, DEMUX_REQ_SET_BUFFER_SIZE, 1 << 20) == 0);
        close(w);
        int rec = open("/dev/dvb/adapter0/dvr0", O_RDONLY | O_NONBLOCK);
        CHECK(rec >= 0);
        close(rec);
    }
    CHECK(vmalloc_used_kb() - before < 1024);

    // The reader records into the size the writer asked for.
    int w = open("/dev/dvb/adapter0/dvr0", O_WRONLY);
    CHECK(w >= 0);
    CHECK(ioctl(w, DEMUX_REQ_SET_BUFFER_SIZE, 1000) == 0);
    int rec = open("/dev/dvb/adapter0/dvr0", O_RDONLY | O_NONBLOCK);
    CHECK(rec >= 0);
    int tsrec = pes_filter(0x200, 2);
    CHECK(tsrec >= 0);
    u8 cc = 0;
    CHECK(record_packets(w, 6, cc) == 0);
    CHECK(read(rec, dvr_copy, sizeof dvr_copy) == -EOVERFLOW);
    close(tsrec);
    close(rec);
    close(w);
    return 0;
}

int test_bad_requests()
{
    int fd = open("/dev/dvb/adapter0/demux0", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, DEMUX_REQ_START) == -EINVAL);
    CHECK(ioctl(fd, DEMUX_REQ_SET_SECTION_FILTER, 0x10) == -EFAULT);
    CHECK(ioctl(fd, DEMUX_REQ_SET_BUFFER_SIZE, 0) == -EINVAL);
    CHECK(ioctl(fd, DEMUX_REQ_SET_BUFFER_SIZE, 0x7ffffff0) == -ENOMEM);
    CHECK(ioctl(fd, DEMUX_REQ_SET_BUFFER_SIZE, 8192) == 0);
    pes_params bad = {0x200, 0, 1, 21, 0};
    CHECK(ioctl(fd, DEMUX_REQ_SET_PES_FILTER, (long)&bad) == -EINVAL);
    CHECK(ioctl(fd, DEMUX_REQ_START) == -EINVAL);
    CHECK(ioctl(fd, 0x20006f7f) == -EINVAL);
    CHECK(ioctl(fd, DEMUX_REQ_GET_CAPS, (long)ts_buf) == -EINVAL);
    u16 pids[5];
    CHECK(ioctl(fd, DEMUX_REQ_GET_PES_PIDS, (long)pids) == 0);
    CHECK(read(fd, ts_buf, 10) == 0);
    close(fd);

    fd = pes_filter(0x200, 1);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, DEMUX_REQ_SET_BUFFER_SIZE, 4096) == -EBUSY);
    CHECK(read(fd, (void*)0x10, 100) == -EAGAIN);
    CHECK(ioctl(fd, DEMUX_REQ_STOP) == 0);
    CHECK(ioctl(fd, DEMUX_REQ_SET_BUFFER_SIZE, 200) == 0);
    CHECK(ioctl(fd, DEMUX_REQ_START) == 0);
    CHECK(feed("/ts/psi.ts") > 0);
    // More than 200 bytes: the buffer overflowed, reported once.
    CHECK(read(fd, ts_buf, sizeof(ts_buf)) == -EOVERFLOW);
    CHECK(read(fd, ts_buf, sizeof(ts_buf)) == -EAGAIN);
    close(fd);

    int w = open("/dev/dvb/adapter0/dvr0", O_WRONLY);
    CHECK(w >= 0);
    CHECK(write(w, (void*)0x10, 188) == -EFAULT);
    CHECK(ioctl(w, DEMUX_REQ_START) == -EINVAL);
    close(w);
    return 0;
}

// A PES filter whose second PID cannot start (its decoder type is taken by
// the first) must leave nothing running behind, and a PID added to a
// running filter that fails to start must not keep a feed another filter
// may get next.
int test_failed_pes_start()
{
    int two = pes_filter(0x201, 3, 0, 0);
    CHECK(two >= 0);
    u16 pid = 0x202;
    CHECK(ioctl(two, DEMUX_REQ_ADD_PID, (long)&pid) == 0);
    CHECK(ioctl(two, DEMUX_REQ_START) == -EINVAL);
    close(two);
    // Decoder type 0 is free again.
    int dec = pes_filter(0x203, 0, IMMEDIATE_START, 0);
    CHECK(dec >= 0);
    close(dec);

    int run = pes_filter(0x210, 3, IMMEDIATE_START, 0);
    CHECK(run >= 0);
    pid = 0x211;
    CHECK(ioctl(run, DEMUX_REQ_ADD_PID, (long)&pid) == -EINVAL);
    int tap = pes_filter(0x200, 1);
    CHECK(tap >= 0);
    CHECK(ioctl(run, DEMUX_REQ_STOP) == 0);
    close(run);
    CHECK(feed("/ts/psi.ts") > 0);
    u8 buf[1024];
    CHECK(read(tap, buf, sizeof(buf)) == 184 + 184 + 173 + 184);
    close(tap);
    return 0;
}

int get_prop(int fd, u32 cmd, property* out)
{
    *out = property{};
    out->cmd = cmd;
    properties list = {1, out};
    return ioctl(fd, FE_GET_PROPERTY, (long)&list);
}

int set_props(int fd, property* p, u32 n)
{
    properties list = {n, p};
    return ioctl(fd, FE_SET_PROPERTY, (long)&list);
}

int test_frontend()
{
    int fd = open("/dev/dvb/adapter0/frontend0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(open("/dev/dvb/adapter0/frontend0", O_RDWR) == -EBUSY);
    fe_info info;
    CHECK(ioctl(fd, FE_GET_INFO, (long)&info) == 0);
    CHECK(memcmp(info.name, "Drelm test frontend", 20) == 0);
    CHECK(info.type == 0 && (info.caps & 1) && info.fmin == 950000);

    property p;
    CHECK(get_prop(fd, 35, &p) == 0 && p.u.data == 0x050a);
    CHECK(get_prop(fd, 44, &p) == 0 && p.u.buffer.len == 2 && p.u.buffer.data[0] == 6 && p.u.buffer.data[1] == 5);
    CHECK(get_prop(fd, 0, &p) == -EINVAL);

    static property many[65];
    CHECK(set_props(fd, many, 65) == -EINVAL);
    for (property& one : many)
        one.cmd = 3, one.u.data = 1200000;
    CHECK(set_props(fd, many, 64) == 0);
    CHECK(set_props(fd, many, 0) == -EINVAL);
    properties wild = {1, (property*)0x10};
    CHECK(ioctl(fd, FE_SET_PROPERTY, (long)&wild) == -EFAULT);

    // An earlier property stays when a later one is refused.
    property two[2] = {};
    two[0].cmd = 3, two[0].u.data = 1111000;
    two[1].cmd = 7;
    CHECK(set_props(fd, two, 2) == -EINVAL);
    CHECK(get_prop(fd, 3, &p) == 0 && p.u.data == 1111000);

    property out_of_range[2] = {};
    out_of_range[0].cmd = 3, out_of_range[0].u.data = 100;
    out_of_range[1].cmd = 1;
    CHECK(set_props(fd, out_of_range, 2) == -EINVAL);

    property tune[4] = {};
    tune[0].cmd = 17, tune[0].u.data = 5;
    tune[1].cmd = 3, tune[1].u.data = 1234000;
    tune[2].cmd = 8, tune[2].u.data = 27500000;
    tune[3].cmd = 1;
    CHECK(set_props(fd, tune, 4) == 0);
    // The tuning request queues a status-0 event; the thread then locks.
    fe_event ev;
    bool locked = false;
    for (int i = 0; i < 8 && !locked; i++) {
        CHECK(ioctl(fd, FE_GET_EVENT, (long)&ev) == 0);
        locked = ev.status & 0x10;
    }
    CHECK(locked);
    CHECK(ev.params[0] == 1234000);
    u32 status = 0;
    CHECK(ioctl(fd, FE_READ_STATUS, (long)&status) == 0 && status == 0x1f);
    u32 ber = 0;
    CHECK(ioctl(fd, FE_READ_BER, (long)&ber) == 0 && ber == 7);
    CHECK(ioctl(fd, FE_SET_VOLTAGE, 1) == 0);
    u32 legacy[9] = {};
    CHECK(ioctl(fd, FE_GET_FRONTEND, (long)legacy) == 0 && legacy[0] == 1234000);
    CHECK(ioctl(fd, 0x20006f7f) == -EOPNOTSUPP);

    int ro = open("/dev/dvb/adapter0/frontend0", O_RDONLY);
    CHECK(ro >= 0);
    CHECK(ioctl(ro, FE_READ_STATUS, (long)&status) == 0);
    CHECK(ioctl(ro, FE_GET_EVENT, (long)&ev) == -EPERM);
    CHECK(set_props(ro, tune, 1) == -EPERM);
    close(ro);

    // The legacy record tunes the DVB-S system already chosen.
    u32 params[9] = {1234000, 2, 27500000, 9};
    CHECK(ioctl(fd, FE_SET_FRONTEND, (long)params) == 0);
    CHECK(get_prop(fd, 17, &p) == 0 && p.u.data == 5);
    close(fd);
    return 0;
}

constexpr unsigned ca_msg_len = 1000;
u8 ca_msg[ca_msg_len + 2], ca_back[2048];

int test_ca()
{
    int fd = open("/dev/dvb/adapter0/ca0", O_RDWR);
    CHECK(fd >= 0);
    u32 caps[4];
    CHECK(ioctl(fd, CA_REQ_GET_CAPS, (long)caps) == 0 && caps[0] == 1 && caps[1] == 2);
    int info[3] = {1, 0, 0};
    CHECK(ioctl(fd, CA_REQ_GET_SLOT_INFO, (long)info) == -EINVAL);
    info[0] = -1;
    CHECK(ioctl(fd, CA_REQ_GET_SLOT_INFO, (long)info) == -EINVAL);
    // The module is found, validated and its link set up by the slot thread.
    for (int i = 0; i < 300; i++) {
        info[0] = 0;
        CHECK(ioctl(fd, CA_REQ_GET_SLOT_INFO, (long)info) == 0);
        if (info[2] == 3)
            break;
        sleep_ms(100);
    }
    CHECK(info[1] == 2 && info[2] == 3);

    CHECK(write(fd, ca_msg, 1) == -EINVAL);
    ca_msg[0] = 3;
    CHECK(write(fd, ca_msg, 10) == -EINVAL);
    ca_msg[0] = 0;
    ca_msg[1] = 5;
    for (unsigned i = 0; i < ca_msg_len; i++)
        ca_msg[2 + i] = (u8)(i * 7);
    // Two fragments of 510 and 490 bytes go out, come back, and are read
    // as one message.
    CHECK(write(fd, ca_msg, sizeof(ca_msg)) == (int)sizeof(ca_msg));
    CHECK(poll1(fd, 1, 5000) == 1);
    int n = read(fd, ca_back, sizeof(ca_back));
    CHECK(n == (int)sizeof(ca_msg));
    CHECK(memcmp(ca_back, ca_msg, sizeof(ca_msg)) == 0);
    // A short buffer still consumes the message.
    CHECK(write(fd, ca_msg, 50) == 50);
    CHECK(poll1(fd, 1, 5000) == 1);
    CHECK(read(fd, ca_back, 20) == 20);
    // Interleaved fragments of two connections: a read takes the messages
    // of the oldest fragment's connection and leaves the other.
    u8 ask[3] = {0, 0x20, 'q'};
    CHECK(write(fd, ask, 3) == 3);
    CHECK(poll1(fd, 1, 5000) == 1);
    CHECK(read(fd, ca_back, sizeof(ca_back)) == 4);
    CHECK(ca_back[1] == 0x21 && ca_back[2] == 'x' && ca_back[3] == 'z');
    CHECK(read(fd, ca_back, sizeof(ca_back)) == 3);
    CHECK(ca_back[1] == 0x20 && ca_back[2] == 'y');
    CHECK(sys(4055, fd, 4, 2 | O_NONBLOCK) == 0);
    CHECK(read(fd, ca_back, sizeof(ca_back)) == -EAGAIN);
    close(fd);
    return 0;
}

struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};
struct ifreq {
    char name[16];
    union {
        sockaddr_in addr;
        short flags;
    };
};

constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }

int if_up(int sock, const char* name, u32 addr)
{
    ifreq r = {};
    memcpy(r.name, name, strlen(name));
    r.addr = sockaddr_in{2, 0, addr, {}};
    if (ioctl(sock, 0x8916, (long)&r))
        return -1;
    r.addr = sockaddr_in{2, 0, ip(255, 255, 255, 0), {}};
    if (ioctl(sock, 0x891c, (long)&r))
        return -2;
    r = ifreq{};
    memcpy(r.name, name, strlen(name));
    r.flags = 1;
    return ioctl(sock, 0x8914, (long)&r);
}

int udp_socket(u16 port)
{
    int s = sys(NR_SOCKET, 2, 1, 0);
    if (s < 0)
        return s;
    sockaddr_in sa = {2, be16(port), 0, {}};
    if (sys(NR_BIND, s, (long)&sa, sizeof(sa)))
        return -1;
    long tv[2] = {5, 0};
    sys(NR_SETSOCKOPT, s, 0xffff, 0x1006, (long)tv, sizeof(tv));
    return s;
}

int recv_text(int s, const char* want)
{
    char buf[512];
    int n = sys(NR_RECVFROM, s, (long)buf, sizeof(buf), 0, 0, 0);
    if (n != (int)strlen(want) || memcmp(buf, want, n))
        return -1;
    return 0;
}

int test_net()
{
    int fd = open("/dev/dvb/adapter0/net0", O_RDWR);
    CHECK(fd >= 0);
    CHECK(open("/dev/dvb/adapter0/net0", O_RDONLY) == -EBUSY);
    net_if nif = {0x300, 0, 0, 0};
    CHECK(ioctl(fd, NET_REQ_ADD_INTERFACE, (long)&nif) == 0 && nif.if_num == 0);
    nif = {0x301, 0, 1, 0};
    CHECK(ioctl(fd, NET_REQ_ADD_INTERFACE, (long)&nif) == 0 && nif.if_num == 1);
    nif = {0x302, 0, 2, 0};
    CHECK(ioctl(fd, NET_REQ_ADD_INTERFACE, (long)&nif) == -EINVAL);
    nif = {0, 1, 0, 0};
    CHECK(ioctl(fd, NET_REQ_GET_INTERFACE, (long)&nif) == 0 && nif.pid == 0x301 && nif.feedtype == 1);
    nif = {0, 9, 0, 0};
    CHECK(ioctl(fd, NET_REQ_GET_INTERFACE, (long)&nif) == -EINVAL);
    CHECK(ioctl(fd, 0x20006f7e) == -ENOTTY);

    int sock = sys(NR_SOCKET, 2, 1, 0);
    CHECK(sock >= 0);
    CHECK(if_up(sock, "dvb0_0", ip(10, 9, 0, 2)) == 0);
    CHECK(if_up(sock, "dvb0_1", ip(10, 9, 1, 2)) == 0);
    // Bringing the interfaces up restarts their feeds from a work item.
    sleep_ms(100);
    int mpe = udp_socket(5000);
    int ule = udp_socket(5001);
    CHECK(mpe >= 0 && ule >= 0);

    CHECK(feed("/ts/mpe.ts") > 0);
    CHECK(recv_text(mpe, "hello over mpe") == 0);
    CHECK(recv_text(mpe, "second mpe") == 0);
    CHECK(feed("/ts/ule.ts") > 0);
    CHECK(recv_text(ule, "hello over ule") == 0);
    CHECK(recv_text(ule, "dbit ule") == 0);
    static char big[401];
    memset(big, 'u', 400);
    CHECK(recv_text(ule, big) == 0);

    // Ten interfaces at most.
    for (int i = 2; i < 10; i++) {
        nif = {(u16)(0x310 + i), 0, 1, 0};
        CHECK(ioctl(fd, NET_REQ_ADD_INTERFACE, (long)&nif) == 0 && nif.if_num == i);
    }
    nif = {0x320, 0, 0, 0};
    CHECK(ioctl(fd, NET_REQ_ADD_INTERFACE, (long)&nif) == -EINVAL);
    CHECK(ioctl(fd, NET_REQ_REMOVE_INTERFACE, 9) == 0);
    CHECK(ioctl(fd, NET_REQ_ADD_INTERFACE, (long)&nif) == 0 && nif.if_num == 9);
    CHECK(ioctl(fd, NET_REQ_REMOVE_INTERFACE, 0) == -EBUSY);
    CHECK(ioctl(fd, NET_REQ_REMOVE_INTERFACE, 10) == -EINVAL);
    close(fd);
    return 0;
}

// The core's module parameters sit under /sys/module/dvb_core and take
// new values at run time.
int test_core_parameters()
{
    static const char* const names[] = {"debug",          "cam_debug",           "dvb_demux_tscheck",
                                        "frontend_debug", "dvb_shutdown_timeout", "dvb_net_debug",
                                        "dvbdev_debug"};
    char path[96], text[16];
    for (const char* name : names) {
        snprintf(path, sizeof path, "/sys/module/dvb_core/parameters/%s", name);
        CHECK(slurp(path, text, sizeof text) > 0 && !strcmp(text, "0\n"));
    }
    const char* tscheck = "/sys/module/dvb_core/parameters/dvb_demux_tscheck";
    CHECK(write_text(tscheck, "1\n") == 2 && slurp(tscheck, text, sizeof text) > 0 && !strcmp(text, "1\n"));
    CHECK(write_text(tscheck, "0\n") == 2);
    return 0;
}

constexpr test_case cases[] = {
    {"sections", test_sections},
    {"section reads", test_section_reads},
    {"stop releases reader", test_stop_releases_reader},
    {"pes and dvr", test_pes_and_dvr},
    {"dvr resize while reading", test_dvr_resize_while_reading},
    {"dvr resize without reader", test_dvr_resize_without_reader},
    {"bad requests", test_bad_requests},
    {"failed pes start", test_failed_pes_start},
    {"frontend", test_frontend},
    {"ca", test_ca},
    {"net", test_net},
    {"core parameters", test_core_parameters},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("dvb", cases);
}
