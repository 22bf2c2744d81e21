// hci0 on a controller that mixes hostile events into its answers: the
// program keeps bringing it up and using it through every socket channel
// until the emulated controller has sent its quota, and whatever the
// commands return, the kernel stays whole.  Run as /init.
#include "../rt/utest.h"

namespace {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_POLL = 4188;
constexpr int AF_BLUETOOTH = 31, SOCK_RAW = 3, BTPROTO_HCI = 1;
constexpr unsigned HCIDEVUP = 0x800448c9u, HCIDEVDOWN = 0x800448cau, HCIGETDEVINFO = 0x400448d3u,
                   HCIGETCONNLIST = 0x400448d4u;

struct sockaddr_hci {
    u16 family, dev, channel;
};
struct pollfd {
    int fd;
    short events, revents;
};

int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

int hci_socket(u16 dev, u16 channel)
{
    // A descriptor whose bind fails is closed here, so callers get either a bound socket or a
    // negative value with nothing left open.
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    sockaddr_hci a = {AF_BLUETOOTH, dev, channel};
    if (fd >= 0 && sys(NR_BIND, fd, (long)&a, sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void drain(int fd)
{
    u8 buf[512];
    // The zero timeout makes poll return at once, so read runs only when a packet is queued and
    // the loop ends when none is.
    pollfd p = {fd, 1, 0};
    while (sys(NR_POLL, (long)&p, 1, 0) == 1 && read(fd, buf, sizeof(buf)) > 0)
        ;
}

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    printf("bluetooth fuzz: start\n");
    int ctl = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    int mon = hci_socket(0xffff, 2);
    int mgmt = hci_socket(0xffff, 3);
    int ups = 0;
    for (int round = 0; round < 16; round++) {
        // Only a return of 0 counts; a controller that is still up answers with an error and adds
        // nothing.
        if (ioctl(ctl, HCIDEVUP, (void*)0) == 0)
            ups++;
        // The zeroed id at the start selects hci0; 92 bytes is the size of dev_info in
        // bt_client.h.
        u8 info[92] = {};
        ioctl(ctl, HCIGETDEVINFO, info);
        // Controller 0 and a limit of four links, both little-endian, then room for four 16-byte
        // records.
        u8 conns[4 + 16 * 4] = {0, 0, 4, 0};
        ioctl(ctl, HCIGETCONNLIST, conns);
        int raw = hci_socket(0, 0);
        if (raw >= 0) {
            const u8 cmds[][4] = {{1, 0x09, 0x10, 0}, {1, 0x14, 0x0c, 0}, {1, 0x03, 0x10, 0}};
            write(raw, cmds[round % 3], 4);
            close(raw);
        }
        const u8 ops[][7] = {{4, 0, 0, 0, 0, 0}, {5, 0, 0, 0, 1, 0, 1}, {0x23, 0, 0, 0, 1, 0, 1},
                             {7, 0, 0, 0, 1, 0, 1}, {0x15, 0, 0, 0, 0, 0}};
        const u8* op = ops[round % 5];
        // Byte 4 is the low byte of the parameter length: a row with 1 there sends 7 bytes, one
        // with 0 just the 6-byte header.
        write(mgmt, op, 6 + op[4]);
        long ts[2] = {0, 50000000};
        sys(nr::nanosleep, (long)ts, 0);
        drain(mgmt);
        drain(mon);
        // Taken in rounds 4, 9 and 14, so rounds 5, 10 and 15 start with a fresh bring-up.
        if (round % 5 == 4)
            ioctl(ctl, HCIDEVDOWN, (void*)0);
    }
    static char text[4096];
    slurp("/proc/net/hci", text, sizeof(text));
    printf("bluetooth fuzz: survived, brought up %d times\n", ups);
    return 0;
}
