// Two boards whose controllers share one air (--bt socket): the board
// with address ...:0A finds the other by inquiry, pairs with it by numeric
// comparison through the management protocol, opens a voice link and
// sends it ACL data and audio; the board ...:0B is discoverable, confirms
// the number, accepts the voice link on a listening SCO socket and
// answers the data and the audio.
// Run as /init on both; the exit status is the number of the first failed
// case.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr u8 kA[6] = {0x0a, 0x00, 0x00, 0x3f, 0x1a, 0x00};
constexpr u8 kB[6] = {0x0b, 0x00, 0x00, 0x3f, 0x1a, 0x00};

constexpr u16 OP_SET_DISCOVERABLE = 0x0006, OP_PAIR_DEVICE = 0x0019, OP_USER_CONFIRM_REPLY = 0x001c,
              OP_START_DISCOVERY = 0x0023;
constexpr u16 EV_NEW_LINK_KEY = 0x0009, EV_USER_CONFIRM_REQUEST = 0x000f, EV_DEVICE_FOUND = 0x0012,
              EV_DISCOVERING = 0x0013;


Control ctl;

int case_setup()
{
    CHECK(hci0_up_retry() == 0);
    dev_info di;
    CHECK(dev_info_of(0, di) == 0);
    CHECK(!memcmp(di.bdaddr, kA, 6) || !memcmp(di.bdaddr, kB, 6));
    int failed = ctl.ssp_setup();
    if (failed)
        return failed;
    const u8 disc[3] = {1, 0, 0};
    if (!memcmp(di.bdaddr, kB, 6))
        CHECK(ctl.command(OP_SET_DISCOVERABLE, disc, 3) == 0);
    return 0;
}

int our_link(u16* handle)
{
    conn_info ci[4];
    int n = conn_list(0, ci);
    for (int i = 0; i < n; i++)
        if (ci[i].type == 1) {  // the ACL link
            *handle = ci[i].handle;
            return 0;
        }
    return -1;
}

// The other board's ACL data on a raw socket: the payload, or -1.
int wait_acl(int fd, u8* payload, int ms)
{
    for (int t = 0; t < ms / 500; t++) {
        u8 buf[300];
        int n = recv_timeout(fd, buf, sizeof(buf), 500);
        if (n > 5 && buf[0] == 0x02) {
            memcpy(payload, buf + 5, n - 5);
            return n - 5;
        }
    }
    return -1;
}

int send_acl(int fd, u16 handle, const char* text)
{
    u8 pkt[64] = {0x02, (u8)handle, (u8)(0x20 | handle >> 8), 0, 0};
    int len = (int)strlen(text);
    pkt[3] = (u8)(4 + len);
    pkt[5] = (u8)len;
    pkt[7] = 0x40;
    memcpy(pkt + 9, text, len);
    return write(fd, pkt, 9 + len) == 9 + len ? 0 : -1;
}

int raw_data_socket()
{
    int fd = hci_socket(0, CH_RAW);
    if (fd < 0)
        return fd;
    ufilter f = {1u << 2, {0, 0}, 0};  // ACL data only
    sys(NR_SETSOCKOPT, fd, SOL_HCI, HCI_FILTER, (long)&f, sizeof(f));
    return fd;
}

struct sockaddr_sco {
    u16 family;
    u8 bdaddr[6];
} __attribute__((packed));

int run_a()
{
    u8 ev[300], type = 1;
    bool found = false;
    for (int round = 0; round < 10 && !found; round++) {
        CHECK(ctl.command(OP_START_DISCOVERY, &type, 1) == 0);
        for (;;) {
            int n = ctl.wait(EV_DEVICE_FOUND, 0, ev, 1500);
            if (n < 0)
                break;
            found |= n >= 13 && !memcmp(ev + 6, kB, 6);
        }
        while (ctl.wait(EV_DISCOVERING, 0, ev, 1500) == 8 && ev[7] == 1) {
        }
    }
    CHECK(found);
    int data = raw_data_socket();
    CHECK(data >= 0);
    u8 cp[8] = {};
    memcpy(cp, kB, 6);
    cp[7] = 1;
    CHECK(ctl.send(OP_PAIR_DEVICE, 0, cp, 8));
    CHECK(ctl.wait(EV_USER_CONFIRM_REQUEST, 0, ev, 10000) == 18 && !memcmp(ev + 6, kB, 6));
    printf("bluetooth pair: A confirms %u\n", ev[14] | ev[15] << 8 | ev[16] << 16);
    u8 r[7] = {};
    memcpy(r, kB, 6);
    CHECK(ctl.command(OP_USER_CONFIRM_REPLY, r, 7) == 0);
    CHECK(ctl.answer(OP_PAIR_DEVICE, nullptr, 0, 10000) == 0);
    CHECK(ctl.wait(EV_NEW_LINK_KEY, 0, ev) == 32 && ev[6 + 8] == 0x05);
    // A voice link on top, which also keeps the ACL link up.
    int sco = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_SCO);
    CHECK(sco >= 0);
    sockaddr_sco to = {AF_BLUETOOTH, {}};
    memcpy(to.bdaddr, kB, 6);
    CHECK(sys(NR_CONNECT, sco, (long)&to, sizeof(to)) == 0);
    u16 handle;
    CHECK(our_link(&handle) == 0);
    CHECK(send_acl(data, handle, "ping") == 0);
    u8 payload[300];
    int n = wait_acl(data, payload, 5000);
    CHECK(n == 8 && !memcmp(payload + 4, "pong", 4));
    const u8 voice[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    CHECK(write(sco, voice, sizeof(voice)) == sizeof(voice));
    n = recv_timeout(sco, payload, sizeof(payload), 5000);
    CHECK(n == 24 && payload[0] == 24 && payload[23] == 1);  // the other board plays it back reversed
    return 0;
}

int run_b()
{
    int data = raw_data_socket();
    CHECK(data >= 0);
    int listener = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_SCO);
    sockaddr_sco any = {AF_BLUETOOTH, {}};
    CHECK(sys(NR_BIND, listener, (long)&any, sizeof(any)) == 0);
    CHECK(sys(NR_LISTEN, listener, 1) == 0);
    u8 ev[300];
    CHECK(ctl.wait(EV_USER_CONFIRM_REQUEST, 0, ev, 30000) == 18 && !memcmp(ev + 6, kA, 6));
    printf("bluetooth pair: B confirms %u\n", ev[14] | ev[15] << 8 | ev[16] << 16);
    u8 r[7] = {};
    memcpy(r, kA, 6);
    CHECK(ctl.command(OP_USER_CONFIRM_REPLY, r, 7) == 0);
    CHECK(ctl.wait(EV_NEW_LINK_KEY, 0, ev) == 32 && ev[6 + 8] == 0x05);
    u8 payload[300];
    int n = wait_acl(data, payload, 10000);
    CHECK(n == 8 && !memcmp(payload + 4, "ping", 4));
    u16 handle;
    CHECK(our_link(&handle) == 0);
    CHECK(send_acl(data, handle, "pong") == 0);
    pollfd p = {listener, 1, 0};
    CHECK(sys(NR_POLL, (long)&p, 1, 10000) == 1);
    int sco = sys(NR_ACCEPT, listener, 0, 0);
    CHECK(sco >= 0);
    n = recv_timeout(sco, payload, sizeof(payload), 10000);
    CHECK(n == 24);
    u8 back[24];
    for (int i = 0; i < 24; i++)
        back[i] = payload[23 - i];
    CHECK(write(sco, back, sizeof(back)) == sizeof(back));
    sleep_ms(500);  // until the frames are on the air
    return 0;
}

int case_pair()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    dev_info di = {};
    CHECK(ioctl(fd, HCIGETDEVINFO, &di) == 0);
    close(fd);
    return !memcmp(di.bdaddr, kA, 6) ? run_a() : run_b();
}

const test_case cases[] = {
    {"setup", case_setup},
    {"pair and exchange data", case_pair},
};

}  // namespace

int main(int, char**, char**)
{
    for (int t = 0; t < 200 && !ctl.open(); t++)
        sleep_ms(50);
    return run_cases("bluetooth pair", cases);
}
