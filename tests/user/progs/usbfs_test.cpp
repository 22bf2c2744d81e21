// usbfs from user space on the emulator's high-speed stick (3f1a:0201 on
// root port 1 of bus 1): the devices listing, the device file's
// descriptors, sysfs attributes, control and bulk requests (a bulk-only
// command driven by hand), asynchronous URBs, malformed requests, the
// logging and memory-limit parameters, and the stick pulled out and put
// back.  Run as /init; the exit status is the
// number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;

constexpr long NR_IOCTL = 4054, NR_POLL = 4188, NR_LSEEK = 4019;
constexpr int EINVAL = 22, ENODEV = 19, ENODATA = 61, EAGAIN = 11, EIO = 5, ENOMEM = 12;
constexpr int POLLERR = 0x8, POLLHUP = 0x10, POLLOUT = 0x4;

constexpr unsigned USBDEVFS_CONTROL = 0xc0105500u, USBDEVFS_BULK = 0xc0105502u,
                   USBDEVFS_GETDRIVER = 0x81045508u, USBDEVFS_SUBMITURB = 0x402c550au,
                   USBDEVFS_DISCARDURB = 0x2000550bu, USBDEVFS_REAPURB = 0x8004550cu,
                   USBDEVFS_REAPURBNDELAY = 0x8004550du, USBDEVFS_DISCSIGNAL = 0x4008550eu,
                   USBDEVFS_CLAIMINTERFACE = 0x4004550fu, USBDEVFS_RELEASEINTERFACE = 0x40045510u,
                   USBDEVFS_CONNECTINFO = 0x80085511u, USBDEVFS_GET_CAPABILITIES = 0x4004551au,
                   USBDEVFS_SETCONFIGURATION = 0x40045505u;

struct ctrltransfer {
    u8 bRequestType, bRequest;
    u16 wValue, wIndex, wLength;
    unsigned timeout;
    void* data;
};
struct bulktransfer {
    unsigned ep, len, timeout;
    void* data;
};
struct getdriver {
    unsigned interface;
    char driver[256];
};
struct connectinfo {
    unsigned devnum;
    u8 slow, pad[3];
};
struct usburb {
    u8 type, endpoint;
    u16 pad;
    int status;
    unsigned flags;
    void* buffer;
    int buffer_length, actual_length, start_frame, number_of_packets, error_count;
    unsigned signr;
    void* usercontext;
};
static_assert(sizeof(usburb) == 44);
struct discsignal {
    unsigned signr;
    void* context;
};
struct pollfd {
    int fd;
    short events, revents;
};

int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

bool contains(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return true;
    return false;
}

char listing[16384];

// Waits for the listing to show (or lose) a device with the text.
bool wait_listing(const char* text, bool present, int ms)
{
    for (int t = 0; t <= ms; t += 50) {
        slurp("/proc/bus/usb/devices", listing, sizeof(listing));
        if (contains(listing, text) == present)
            return true;
        sleep_ms(50);
    }
    return false;
}

int open_stick(const char* node = "/dev/bus/usb/001/002")
{
    return open(node, O_RDWR);
}

// A bulk-only command block; data_len bytes move in the direction given.
void cbw(u8* b, unsigned tag, unsigned data_len, bool in, const u8* cdb, int cdb_len)
{
    memset(b, 0, 31);
    b[0] = 'U', b[1] = 'S', b[2] = 'B', b[3] = 'C';
    memcpy(b + 4, &tag, 4);
    memcpy(b + 8, &data_len, 4);
    b[12] = in ? 0x80 : 0;
    b[14] = cdb_len;
    memcpy(b + 15, cdb, cdb_len);
}

int bulk(int fd, unsigned ep, void* data, unsigned len)
{
    bulktransfer bt = {ep, len, 2000, data};
    return ioctl(fd, USBDEVFS_BULK, &bt);
}

int case_listing()
{
    CHECK(wait_listing("ProdID=0201", true, 10000));
    CHECK(contains(listing, "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 1"));
    CHECK(contains(listing, "B:  Alloc=  0/800 us ( 0%), #Int=  0, #Iso=  0"));
    CHECK(contains(listing, "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0"));
    CHECK(contains(listing, "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1"));
    CHECK(contains(listing, "P:  Vendor=3f1a ProdID=0201 Rev= 1.00"));
    CHECK(contains(listing, "S:  Product=USB Flash Disk"));
    CHECK(contains(listing, "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA"));
    CHECK(contains(listing, "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=(none)"));
    CHECK(contains(listing, "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms"));
    CHECK(contains(listing, "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub"));
    CHECK(contains(listing, "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms"));

    // Read in small pieces, the text comes out the same.
    int whole = strlen(listing);
    static char pieces[16384];
    int fd = open("/proc/bus/usb/devices", O_RDONLY);
    CHECK(fd >= 0);
    int total = 0, n;
    while ((n = read(fd, pieces + total, 97)) > 0)
        total += n;
    CHECK(total == whole);
    CHECK(!memcmp(pieces, listing, whole));
    // A first poll reports readable, a second one nothing.
    pollfd p = {fd, 1, 0};
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 1 && (p.revents & 1));
    CHECK(sys(NR_POLL, (long)&p, 1, 0) == 0);
    close(fd);
    return 0;
}

int case_descriptors_and_sysfs()
{
    u8 buf[256];
    int fd = open_stick();
    CHECK(fd >= 0);
    CHECK(read(fd, buf, sizeof(buf)) == 18 + 32);
    CHECK(buf[0] == 18 && buf[1] == 1 && buf[8] == 0x1a && buf[9] == 0x3f);
    CHECK(buf[18] == 9 && buf[19] == 2 && buf[20] == 32);
    CHECK(sys(NR_LSEEK, fd, 20, 0) == 20);
    CHECK(read(fd, buf, 4) == 4 && buf[0] == 32 && buf[2] == 1);
    CHECK(sys(NR_LSEEK, fd, 0, 2) == -EINVAL);
    close(fd);

    char text[128];
    CHECK(slurp("/sys/bus/usb/devices/1-1/idVendor", text, sizeof(text)) > 0 && !strcmp(text, "3f1a\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1/product", text, sizeof(text)) > 0 && !strcmp(text, "USB Flash Disk\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1/speed", text, sizeof(text)) > 0 && !strcmp(text, "480\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1/bMaxPower", text, sizeof(text)) > 0 && !strcmp(text, "100mA\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1/devpath", text, sizeof(text)) > 0 && !strcmp(text, "1\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1/version", text, sizeof(text)) > 0 && !strcmp(text, " 2.00\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1/descriptors", (char*)buf, sizeof(buf)) == 50);
    CHECK(slurp("/sys/bus/usb/devices/1-1:1.0/bInterfaceClass", text, sizeof(text)) > 0 && !strcmp(text, "08\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1:1.0/modalias", text, sizeof(text)) > 0 &&
          !strcmp(text, "usb:v3F1Ap0201d0100dc00dsc00dp00ic08isc06ip50in00\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1:1.0/ep_81/type", text, sizeof(text)) > 0 && !strcmp(text, "Bulk\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-1:1.0/ep_02/direction", text, sizeof(text)) > 0 && !strcmp(text, "out\n"));
    CHECK(slurp("/sys/bus/usb/devices/usb1/ep_00/type", text, sizeof(text)) > 0 && !strcmp(text, "Control\n"));
    CHECK(slurp("/sys/bus/usb/devices/1-0:1.0/port1/connect_type", text, sizeof(text)) > 0 &&
          !strcmp(text, "unknown\n"));
    CHECK(slurp("/sys/bus/usb/devices/usb1/authorized_default", text, sizeof(text)) > 0 && !strcmp(text, "1\n"));
    // Writing a configuration outside -1..255 is refused.
    int cfd = open("/sys/bus/usb/devices/1-1/bConfigurationValue", O_WRONLY);
    CHECK(cfd >= 0);
    CHECK(write(cfd, "256", 3) == -EINVAL);
    close(cfd);
    // Dynamic ids of the hub driver: a class given as 0 is still a class.
    const char* new_id = "/sys/bus/usb/drivers/hub/new_id";
    const char* remove_id = "/sys/bus/usb/drivers/hub/remove_id";
    int nfd = open(new_id, O_WRONLY);
    CHECK(nfd >= 0);
    CHECK(write(nfd, "1234", 4) == -EINVAL);
    CHECK(write(nfd, "1234 5678 0", 11) == 11);
    CHECK(write(nfd, "1234 5678 ff", 12) == 12);
    close(nfd);
    CHECK(slurp(new_id, text, sizeof(text)) > 0 && !strcmp(text, "1234 5678 00\n1234 5678 ff\n"));
    int rfd = open(remove_id, O_WRONLY);
    CHECK(rfd >= 0);
    CHECK(write(rfd, "1234 5678", 9) == 9);
    CHECK(write(rfd, "1234 5678", 9) == 9);
    CHECK(write(rfd, "1234 5678", 9) == 9);
    close(rfd);
    CHECK(slurp(remove_id, text, sizeof(text)) == 0);
    return 0;
}

int case_control_and_claims()
{
    // usbcore.usbfs_snoop logs the open and the control request on the
    // console (the test's expected lines).
    constexpr const char* kSnoop = "/sys/module/usbcore/parameters/usbfs_snoop";
    CHECK(write_text(kSnoop, "Y\n") == 2);
    int fd = open_stick();
    CHECK(fd >= 0);
    connectinfo ci = {};
    CHECK(ioctl(fd, USBDEVFS_CONNECTINFO, &ci) == 0);
    CHECK(ci.devnum == 2 && ci.slow == 0);
    unsigned caps = 0;
    CHECK(ioctl(fd, USBDEVFS_GET_CAPABILITIES, &caps) == 0);
    CHECK((caps & 0x5) == 0x5);

    u8 desc[64];
    ctrltransfer ct = {0x80, 6, 0x0100, 0, 18, 1000, desc};
    CHECK(ioctl(fd, USBDEVFS_CONTROL, &ct) == 18);
    CHECK(desc[0] == 18 && desc[10] == 0x01 && desc[11] == 0x02);
    CHECK(write_text(kSnoop, "N\n") == 2);
    ct.wLength = 4097;
    CHECK(ioctl(fd, USBDEVFS_CONTROL, &ct) == -EINVAL);
    // A string in the device's language: "QSIM" as UTF-16.
    ct = {0x80, 6, 0x0301, 0x0409, 64, 1000, desc};
    CHECK(ioctl(fd, USBDEVFS_CONTROL, &ct) == 10);
    CHECK(desc[2] == 'Q' && desc[8] == 'M');

    getdriver gd = {0, {}};
    CHECK(ioctl(fd, USBDEVFS_GETDRIVER, &gd) == -ENODATA);
    unsigned ifnum = 32;
    CHECK(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifnum) == -EINVAL);
    ifnum = 0;
    CHECK(ioctl(fd, USBDEVFS_RELEASEINTERFACE, &ifnum) == -EINVAL);
    CHECK(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifnum) == 0);
    CHECK(ioctl(fd, USBDEVFS_GETDRIVER, &gd) == 0 && !strcmp(gd.driver, "usbfs"));
    CHECK(wait_listing("Prot=50 Driver=usbfs", true, 0));
    // A configuration change while an interface is claimed is refused.
    int cfg = 1;
    CHECK(ioctl(fd, USBDEVFS_SETCONFIGURATION, &cfg) == -16);
    // Endpoint addresses outside 0x8f.
    u8 b[16];
    CHECK(bulk(fd, 0x10, b, 16) == -EINVAL);
    CHECK(bulk(fd, 0x83, b, 16) == -2);
    CHECK(ioctl(fd, USBDEVFS_RELEASEINTERFACE, &ifnum) == 0);
    // A read-only file may not make requests.
    int ro = open("/dev/bus/usb/001/002", O_RDONLY);
    CHECK(ro >= 0);
    CHECK(ioctl(ro, USBDEVFS_CONNECTINFO, &ci) == -1);
    close(ro);
    close(fd);
    CHECK(wait_listing("Prot=50 Driver=(none)", true, 0));
    return 0;
}

int case_bulk_only_by_hand()
{
    int fd = open_stick();
    CHECK(fd >= 0);
    unsigned ifnum = 0;
    CHECK(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifnum) == 0);

    u8 block[31], data[512], csw[13];
    const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    cbw(block, 7, 36, true, inquiry, 6);
    CHECK(bulk(fd, 0x02, block, 31) == 31);
    CHECK(bulk(fd, 0x81, data, 36) == 36);
    CHECK(data[0] == 0 && (data[1] & 0x80));
    CHECK(bulk(fd, 0x81, csw, 13) == 13);
    CHECK(csw[0] == 'U' && csw[3] == 'S' && csw[4] == 7 && csw[12] == 0);

    // WRITE(10) of a pattern to sector 3, then READ(10) through three
    // asynchronous URBs reaped in order.
    for (int i = 0; i < 512; i++)
        data[i] = (u8)(i * 7 + 1);
    const u8 write10[10] = {0x2a, 0, 0, 0, 0, 3, 0, 0, 1, 0};
    cbw(block, 8, 512, false, write10, 10);
    CHECK(bulk(fd, 0x02, block, 31) == 31);
    CHECK(bulk(fd, 0x02, data, 512) == 512);
    CHECK(bulk(fd, 0x81, csw, 13) == 13 && csw[12] == 0);

    const u8 read10[10] = {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0};
    cbw(block, 9, 512, true, read10, 10);
    static u8 back[512];
    u8 status[13];
    usburb u1 = {3, 0x02, 0, 0, 0, block, 31, 0, 0, 0, 0, 0, nullptr};
    usburb u2 = {3, 0x81, 0, 0, 0, back, 512, 0, 0, 0, 0, 0, nullptr};
    usburb u3 = {3, 0x81, 0, 0, 0, status, 13, 0, 0, 0, 0, 0, nullptr};
    CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &u1) == 0);
    CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &u2) == 0);
    CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &u3) == 0);
    // Completions of different endpoints come back in the order the
    // controller finds them; each URB comes back exactly once.
    usburb* done = nullptr;
    int seen = 0;
    for (int k = 0; k < 3; k++) {
        CHECK(ioctl(fd, USBDEVFS_REAPURB, &done) == 0);
        seen |= done == &u1 ? 1 : done == &u2 ? 2 : done == &u3 ? 4 : 8;
    }
    CHECK(seen == 7);
    CHECK(u1.status == 0 && u1.actual_length == 31);
    CHECK(u2.status == 0 && u2.actual_length == 512);
    CHECK(u3.status == 0 && u3.actual_length == 13);
    CHECK(!memcmp(back, data, 512));
    CHECK(status[4] == 9 && status[12] == 0);
    // Nothing left: no waiting reap, and a discard of a reaped URB.
    CHECK(ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) == -EAGAIN);
    CHECK(ioctl(fd, USBDEVFS_DISCARDURB, &u3) == -EINVAL);

    // A control URB with a buffer shorter than its setup packet, and one
    // whose wLength runs past the buffer.
    u8 setup[16] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    usburb c1 = {2, 0, 0, 0, 0, setup, 7, 0, 0, 0, 0, 0, nullptr};
    CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &c1) == -EINVAL);
    c1.buffer_length = 16;
    CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &c1) == -EINVAL);
    // A good control URB on endpoint 0, polled for and reaped.
    static u8 ctl[8 + 18];
    memcpy(ctl, setup, 8);
    usburb c2 = {2, 0, 0, 0, 0, ctl, 8 + 18, 0, 0, 0, 0, 0, nullptr};
    CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &c2) == 0);
    pollfd p = {fd, POLLOUT, 0};
    CHECK(sys(NR_POLL, (long)&p, 1, 2000) == 1 && (p.revents & POLLOUT));
    CHECK(ioctl(fd, USBDEVFS_REAPURBNDELAY, &done) == 0 && done == &c2 && c2.actual_length == 18);
    CHECK(ctl[8] == 18 && ctl[9] == 1);
    // Unknown flags are refused.
    u2.flags = 0x100;
    CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &u2) == -EINVAL);
    // usbcore.usbfs_memory_mb bounds the memory of every request in
    // flight: with 1 MiB a 2 MiB URB is refused before its buffer is read.
    constexpr const char* kLimit = "/sys/module/usbcore/parameters/usbfs_memory_mb";
    CHECK(write_text(kLimit, "1\n") == 2);
    usburb big = {3, 0x02, 0, 0, 0, (void*)0x10000000, 2 << 20, 0, 0, 0, 0, 0, nullptr};
    CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &big) == -ENOMEM);
    CHECK(write_text(kLimit, "16\n") == 3);
    close(fd);
    return 0;
}

int case_unplug_and_replug()
{
    int fd = open_stick();
    CHECK(fd >= 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    CHECK(sigprocmask(SIG_BLOCK, &set, nullptr) == 0);
    discsignal ds = {SIGUSR1, (void*)0x1234};
    CHECK(ioctl(fd, USBDEVFS_DISCSIGNAL, &ds) == 0);

    // A reaper waiting with nothing submitted is let go when the device
    // goes, even with the disconnect signal blocked.  A child asks for the
    // stick to be pulled once the parent sleeps in the reap.
    pid_t child = fork();
    if (child == 0) {
        sleep_ms(200);
        printf("usbfs tests: pulling the stick\n");
        sys(nr::exit, 0);
    }
    CHECK(child > 0);
    usburb* done = nullptr;
    CHECK(ioctl(fd, USBDEVFS_REAPURB, &done) == -EIO);
    CHECK(done == nullptr);
    int status = 0;
    CHECK(waitpid(child, &status, 0) == child);
    pollfd p = {fd, 0, 0};
    int n = 0;
    for (int t = 0; t < 100 && n == 0; t++)
        n = sys(NR_POLL, (long)&p, 1, 100);
    CHECK(n == 1 && (p.revents & (POLLERR | POLLHUP)) == (POLLERR | POLLHUP));
    connectinfo ci;
    CHECK(ioctl(fd, USBDEVFS_CONNECTINFO, &ci) == -ENODEV);
    u8 buf[32];
    CHECK(read(fd, buf, 32) == -ENODEV);
    // The signal follows the hang-up: the removal runs after the device
    // is marked gone.
    sigset_t pending;
    bool got = false;
    for (int t = 0; t < 40 && !got; t++) {
        got = sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1);
        if (!got)
            sleep_ms(50);
    }
    CHECK(got);
    close(fd);
    CHECK(wait_listing("ProdID=0201", false, 2000));

    // Put back, it comes up with the next address.
    CHECK(wait_listing("Dev#=  3", true, 10000));
    CHECK(contains(listing, "ProdID=0201"));
    fd = open_stick("/dev/bus/usb/001/003");
    CHECK(fd >= 0);
    CHECK(ioctl(fd, USBDEVFS_CONNECTINFO, &ci) == 0 && ci.devnum == 3);
    close(fd);
    return 0;
}

const test_case cases[] = {
    {"devices listing", case_listing},
    {"descriptors and sysfs", case_descriptors_and_sysfs},
    {"control requests and claims", case_control_and_claims},
    {"bulk-only command by hand", case_bulk_only_by_hand},
    {"unplug and replug", case_unplug_and_replug},
};

} // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    // usb-storage announces that it leaves the stick alone while the hub
    // sets it up; a line of ours on the wire then would be cut by it.
    wait_listing("ProdID=0201", true, 10000);
    sleep_ms(100);
    return run_cases("usbfs", cases);
}
