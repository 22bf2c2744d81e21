// LE discovery, pairing and data channels on an LE controller that mixes
// hostile events into its answers, among them LE events about the LE
// links that are up: repeated connection completions, key requests,
// encryption changes, and advertising reports whose counts run past their
// bytes.  The program keeps discovering, pairing with the LE devices in
// range, answering passkey questions and opening LE data channels;
// whatever the calls return, the kernel stays whole.  Run as /init.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr u8 kPeers[2][6] = {{0x07, 0x00, 0x00, 0x3f, 0x1a, 0x00}, {0x09, 0x00, 0x00, 0x3f, 0x1a, 0x00}};

// Reads what the control socket has; passkey questions get 123456.
void drain(int fd, int rounds)
{
    u8 ev[400];
    for (int t = 0; t < rounds; t++) {
        int n = recv_timeout(fd, ev, sizeof(ev), 50);
        if (n < 13 || (ev[0] | ev[1] << 8) != 0x0010)
            continue;
        u8 r[11];
        memcpy(r, ev + 6, 7);
        const unsigned passkey = 123456;
        memcpy(r + 7, &passkey, 4);
        mgmt_send(fd, 0x001e, r, 11);
    }
}

}  // namespace

int main(int, char**, char**)
{
    printf("bluetooth le fuzz: start\n");
    int ctl = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    int mgmt_fd = -1;
    for (int t = 0; t < 200 && mgmt_fd < 0; t++) {
        mgmt_fd = hci_socket(HCI_DEV_NONE, CH_CONTROL);
        if (mgmt_fd < 0)
            sleep_ms(50);
    }
    for (int round = 0; round < 12; round++) {
        ioctl(ctl, HCIDEVUP, (void*)0);
        u8 one = 1, io = (u8)(round % 2 ? 2 : 3), le_disc = (u8)(round % 3 ? 6 : 7);
        mgmt_send(mgmt_fd, 0x0005, &one, 1);
        mgmt_send(mgmt_fd, 0x0009, &one, 1);
        mgmt_send(mgmt_fd, 0x000d, &one, 1);
        mgmt_send(mgmt_fd, 0x0018, &io, 1);
        mgmt_send(mgmt_fd, 0x0023, &le_disc, 1);
        drain(mgmt_fd, 10);
        mgmt_send(mgmt_fd, 0x0024, &le_disc, 1);
        u8 cp[8];
        memcpy(cp, kPeers[round % 2], 6);
        cp[6] = 1;  // LE public
        cp[7] = io;
        mgmt_send(mgmt_fd, 0x0019, cp, 8);
        drain(mgmt_fd, 20);
        // A data channel to the same device, without waiting for it.
        int s = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, 0);
        u8 sa[14] = {AF_BLUETOOTH, 0, 0, 0};
        memcpy(sa + 4, cp, 6);
        sa[10] = 4;
        sa[12] = 1;
        long nb = 0x80;  // O_NONBLOCK
        sys(4055 /* fcntl */, s, 4 /* F_SETFL */, nb);
        sys(NR_CONNECT, s, (long)sa, sizeof(sa));
        u8 data[40] = {};
        write(s, data, sizeof(data));
        drain(mgmt_fd, 5);
        close(s);
        mgmt_send(mgmt_fd, 0x001a, cp, 7);
        mgmt_send(mgmt_fd, 0x0014, cp, 7);
        u8 un[8];
        memcpy(un, cp, 7);
        un[7] = 1;
        mgmt_send(mgmt_fd, 0x001b, un, 8);
        drain(mgmt_fd, 5);
        if (round % 6 == 5)
            ioctl(ctl, 0x800448ca /* HCIDEVDOWN */, (void*)0);
    }
    printf("bluetooth le fuzz: survived\n");
    return 0;
}
