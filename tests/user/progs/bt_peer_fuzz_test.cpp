// A hostile peer in range of hci0: 00:1A:3F:00:00:08 is a keyboard with an
// echo service in every L2CAP mode that mixes hostile frames into its
// traffic.  Round after round the program runs an enhanced-retransmission
// stream, a streaming channel, a basic channel and a HID-profile session
// with it, reopening whatever the peer's frames brought down; errors are
// fine, a kernel report is not (the test runner fails on any).  Once the
// rounds are over the link still carries data.  Run as /init.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr u8 kPeer[6] = {0x08, 0x00, 0x00, 0x3f, 0x1a, 0x00};
constexpr int SOL_SOCKET = 0xffff, SO_SNDTIMEO = 0x1005;
constexpr int kRounds = 40;

// A channel to the peer in a mode (0 basic, 3 enhanced retransmission on a
// stream socket, 4 streaming), or a negative error.
int open_channel(u16 psm, int mode)
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, mode == 3 ? SOCK_STREAM : SOCK_SEQPACKET, BTPROTO_L2CAP);
    if (fd < 0)
        return fd;
    l2cap_options o;
    int len = sizeof(o);
    sys(NR_GETSOCKOPT, fd, SOL_L2CAP, L2CAP_OPTIONS, (long)&o, (long)&len);
    o.mode = (u8)mode;
    o.imtu = 4000;
    sys(NR_SETSOCKOPT, fd, SOL_L2CAP, L2CAP_OPTIONS, (long)&o, sizeof(o));
    long tv[2] = {2, 0};
    sys(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, (long)tv, sizeof(tv));
    sockaddr_l2 a = {AF_BLUETOOTH, psm, {}, 0, 0, 0};
    memcpy(a.bdaddr, kPeer, 6);
    int err = sys(NR_CONNECT, fd, (long)&a, sizeof(a));
    if (err < 0) {
        close(fd);
        return err;
    }
    return fd;
}

// Sends a message and reads what comes back for a short while; whether
// the channel still works (an echo that differs is no failure here).
bool exchange(int fd, int size, int seed)
{
    static u8 out[3000], in[4096];
    for (int i = 0; i < size; i++)
        out[i] = (u8)(seed * 13 + i);
    int n = sys(NR_SEND, fd, (long)out, size, 0x40);
    if (n < 0 && n != -11)
        return false;
    for (int k = 0; k < 4; k++) {
        int r = recv_timeout(fd, in, sizeof(in), 150);
        if (r == -1)
            break;
        if (r <= 0)
            return r == 0 ? false : r == -11;
    }
    return true;
}

struct Session {
    int ctrl = -1, intr = -1;
    bool up = false;
};

void end_hid(Session& s, int hidp)
{
    if (s.up) {
        hidp_conndel_req del = {};
        memcpy(del.bdaddr, kPeer, 6);
        ioctl(hidp, HIDPCONNDEL, &del);
    }
    if (s.ctrl >= 0)
        close(s.ctrl);
    if (s.intr >= 0)
        close(s.intr);
    s = Session{};
}

bool start_hid(Session& s, int hidp)
{
    s.ctrl = open_channel(0x0011, 0);
    s.intr = open_channel(0x0013, 0);
    if (s.ctrl < 0 || s.intr < 0)
        return false;
    hidp_connadd_req req = {};
    req.ctrl_sock = s.ctrl;
    req.intr_sock = s.intr;
    req.subclass = 0x40;
    req.vendor = 0x1a3f;
    req.product = 0x0008;
    s.up = ioctl(hidp, HIDPCONNADD, &req) == 0;
    return s.up;
}

int run()
{
    CHECK(hci0_up() == 0);
    int hidp = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HIDP);
    CHECK(hidp >= 0);
    printf("bluetooth peer fuzz: start\n");

    const int modes[3] = {3, 4, 0};
    int ch[3] = {-1, -1, -1};
    int opened[3] = {}, worked[3] = {}, sessions = 0;
    Session hid;
    for (int round = 0; round < kRounds; round++) {
        for (int k = 0; k < 3; k++) {
            if (ch[k] < 0) {
                ch[k] = open_channel(0x1001, modes[k]);
                if (ch[k] >= 0)
                    opened[k]++;
            }
            if (ch[k] < 0)
                continue;
            // SDUs of one frame and, on the numbered modes, of several.
            int size = 1 + (round * 97 + k * 31) % (k == 2 ? 600 : 2500);
            if (exchange(ch[k], size, round))
                worked[k]++;
            else {
                close(ch[k]);
                ch[k] = -1;
            }
        }
        if (!hid.up) {
            end_hid(hid, hidp);
            if (start_hid(hid, hidp))
                sessions++;
        } else {
            // The session's thread owns the channels: it ends the session
            // when they fail, and the next round starts another.
            hidp_conninfo ci = {};
            memcpy(ci.bdaddr, kPeer, 6);
            if (ioctl(hidp, HIDPGETCONNINFO, &ci) != 0)
                end_hid(hid, hidp);
        }
    }
    for (int k = 0; k < 3; k++)
        if (ch[k] >= 0)
            close(ch[k]);
    end_hid(hid, hidp);
    printf("bluetooth peer fuzz: rounds done (opened %d %d %d, worked %d %d %d, hid sessions %d)\n", opened[0],
           opened[1], opened[2], worked[0], worked[1], worked[2], sessions);
    CHECK(worked[0] > 0 && worked[1] > 0 && worked[2] > 0 && sessions > 0);

    // The link, or a new one, still carries data.
    bool ok = false;
    for (int attempt = 0; attempt < 5 && !ok; attempt++) {
        int fd2 = open_channel(0x1001, 0);
        if (fd2 < 0) {
            sleep_ms(500);
            continue;
        }
        for (int t = 0; t < 3 && !ok; t++) {
            u8 buf[64];
            if (sys(NR_SEND, fd2, (long)"after", 5, 0) == 5) {
                int r;
                while ((r = recv_timeout(fd2, buf, sizeof(buf), 500)) > 0 && !ok)
                    ok = r == 5 && !memcmp(buf, "after", 5);
            }
        }
        close(fd2);
    }
    CHECK(ok);
    // The peer answers the last frames with hostile ones of its own, whose
    // kernel messages would cut into the line below: let them pass first.
    sleep_ms(1000);
    printf("bluetooth peer fuzz: survived\n");
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    int r = run();
    if (r)
        printf("bluetooth peer fuzz: failed at line %d\n", r);
    return r;
}
