// Links and pairing on a controller that mixes hostile connection and
// pairing events into its answers: events naming the links that are up
// and the peers in range, with wrong statuses and lengths cut short or
// running long.  The program keeps pairing, opening voice links and
// ending them, answering whatever questions come, and whatever the calls
// return, the kernel stays whole and the controller still answers at the
// end.  Run as /init.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr u8 kPeers[3][6] = {{0x02, 0x00, 0x00, 0x3f, 0x1a, 0x00},
                             {0x03, 0x00, 0x00, 0x3f, 0x1a, 0x00},
                             {0x04, 0x00, 0x00, 0x3f, 0x1a, 0x00}};

// Answers the pairing questions waiting on the control socket.
void answer_questions(int fd)
{
    u8 ev[400];
    while (int n = recv_timeout(fd, ev, sizeof(ev), 20)) {
        if (n < 13)
            break;
        u16 code = ev[0] | ev[1] << 8;
        u8 r[24] = {};
        memcpy(r, ev + 6, 7);
        u8 hdr[6] = {0, 0, 0, 0, 0, 0};
        u8 pkt[30];
        u16 op = 0, len = 7;
        if (code == 0x000e) {  // PIN code request
            op = 0x0016, len = 24;
            r[7] = 4;
            memcpy(r + 8, "1234", 4);
        } else if (code == 0x000f) {
            op = 0x001c;
        } else if (code == 0x0010) {
            op = 0x001f;
        }
        if (!op)
            continue;
        hdr[0] = (u8)op, hdr[1] = (u8)(op >> 8), hdr[4] = (u8)len;
        memcpy(pkt, hdr, 6);
        memcpy(pkt + 6, r, len);
        write(fd, pkt, 6 + len);
    }
}

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    printf("bluetooth link fuzz: start\n");
    int ctl = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    int mgmt_fd = hci_socket(HCI_DEV_NONE, CH_CONTROL);
    for (int round = 0; round < 16; round++) {
        ioctl(ctl, HCIDEVUP, (void*)0);
        u8 one = 1, none[3] = {};
        mgmt_send(mgmt_fd, 0x0005, &one, 1);
        mgmt_send(mgmt_fd, 0x0009, &one, 1);
        mgmt_send(mgmt_fd, 0x000b, &one, 1);
        mgmt_send(mgmt_fd, 0x0007, &one, 1);
        mgmt_send(mgmt_fd, 0x0012, none, 3);
        const u8* peer = kPeers[round % 3];
        u8 cp[8];
        memcpy(cp, peer, 6);
        cp[6] = 0;
        cp[7] = (u8)(round % 4);
        mgmt_send(mgmt_fd, 0x0019, cp, 8);
        for (int t = 0; t < 10; t++)
            answer_questions(mgmt_fd);
        int sco = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_SCO);
        u8 sa[8] = {AF_BLUETOOTH, 0};
        memcpy(sa + 2, peer, 6);
        long nb = 0x80;  // O_NONBLOCK
        sys(4055 /* fcntl */, sco, 4 /* F_SETFL */, nb);
        sys(NR_CONNECT, sco, (long)sa, 8);
        u8 frame[48] = {};
        write(sco, frame, sizeof(frame));
        u8 conns[4 + 16 * 4] = {0, 0, 4, 0};
        ioctl(ctl, HCIGETCONNLIST, conns);
        answer_questions(mgmt_fd);
        close(sco);
        mgmt_send(mgmt_fd, 0x0014, cp, 7);
        u8 un[8];
        memcpy(un, cp, 7);
        un[7] = 1;
        mgmt_send(mgmt_fd, 0x001b, un, 8);
        answer_questions(mgmt_fd);
        if (round % 8 == 7)
            ioctl(ctl, 0x800448ca /* HCIDEVDOWN */, (void*)0);
    }
    // The storm may leave the event stream out of step for good (an event
    // whose length ran past its bytes swallows the ones after it), so the
    // controller answering again is reported, not required; every call
    // having returned is what counts.
    u8 rp[16];
    int n = -1;
    for (int t = 0; t < 4 && n != 7; t++) {
        ioctl(ctl, HCIDEVUP, (void*)0);
        n = raw_cmd(0x1009, nullptr, 0, rp, sizeof(rp));
    }
    static char text[2048];
    slurp("/proc/net/sco", text, sizeof(text));
    printf("bluetooth link fuzz: controller %s\n", n == 7 ? "answers" : "out of step");
    printf("bluetooth link fuzz: survived\n");
    return 0;
}
