// Two boards, each with a Bluetooth controller (hci0) and an AMP controller
// (hci1), sharing one air (--bt socket) with high speed enabled.  Board
// ...:0A pairs with board ...:0B over BR/EDR, then opens an enhanced-
// retransmission channel that prefers AMP: the AMP managers find each
// other's controllers, set up a physical link, and the channel's data goes
// over the AMP controllers, echoed whole by board 0B.  Set to BR/EDR only,
// the channel moves back and its data leaves the AMP controllers alone.
// Run as /init on both; the exit status is the number of the first failed
// case.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr u8 kA[6] = {0x0a, 0x00, 0x00, 0x3f, 0x1a, 0x00};
constexpr u8 kB[6] = {0x0b, 0x00, 0x00, 0x3f, 0x1a, 0x00};

constexpr int BT_CHANNEL_POLICY = 10, POLICY_BREDR_ONLY = 0, POLICY_AMP_PREFERRED = 2;
constexpr u16 kPsm = 0x1003;
constexpr unsigned kUp = 1;

constexpr u16 OP_PAIR_DEVICE = 0x0019, OP_USER_CONFIRM_REPLY = 0x001c;
constexpr u16 EV_NEW_LINK_KEY = 0x0009, EV_USER_CONFIRM_REQUEST = 0x000f;

Control ctl;
u8 own[6];

// ACL packets sent and received by a controller so far.
unsigned acl_count(u16 id)
{
    dev_info di;
    if (dev_info_of(id, di))
        return ~0u;
    return di.stat[4] + di.stat[5];
}

// The links of the AMP controller of one type.
int amp_links(u8 type)
{
    conn_info ci[4];
    int count = conn_list(1, ci);
    if (count < 0)
        return -1;
    int n = 0;
    for (int i = 0; i < count; i++)
        n += ci[i].type == type;
    return n;
}

// A stream socket (enhanced retransmission) with a large MTU, medium
// security and the given channel policy.
int amp_socket(unsigned policy)
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_STREAM, BTPROTO_L2CAP);
    if (fd < 0)
        return fd;
    l2cap_options o;
    int len = sizeof(o);
    if (sys(NR_GETSOCKOPT, fd, SOL_L2CAP, L2CAP_OPTIONS, (long)&o, (long)&len) || o.mode != 3)
        return -1;
    o.imtu = 4000;
    if (sys(NR_SETSOCKOPT, fd, SOL_L2CAP, L2CAP_OPTIONS, (long)&o, sizeof(o)))
        return -1;
    const u8 sec[2] = {2, 0};
    if (sys(NR_SETSOCKOPT, fd, SOL_BLUETOOTH, BT_SECURITY, (long)sec, 2))
        return -1;
    if (set_u32(fd, SOL_BLUETOOTH, BT_CHANNEL_POLICY, policy))
        return -1;
    return fd;
}

// Sends SDUs of several sizes and checks each comes back whole.
int exchange(int fd, int seed)
{
    static const int sizes[] = {100, 1400, 1021, 4000, 3000, 700};
    static u8 out[4000], in[4000];
    for (int k = 0; k < (int)(sizeof(sizes) / sizeof(sizes[0])); k++) {
        const int n = sizes[k];
        fill(out, n, seed + k);
        CHECK(send_all(fd, out, n) == n);
        for (int got = 0; got < n;) {
            int r = recv_timeout(fd, in + got, n - got, 30000);
            CHECK(r > 0);
            got += r;
        }
        CHECK(!memcmp(in, out, n));
    }
    return 0;
}

int case_setup()
{
    CHECK(hci0_up_retry() == 0);
    dev_info di;
    CHECK(dev_info_of(0, di) == 0);
    memcpy(own, di.bdaddr, 6);
    CHECK(!memcmp(own, kA, 6) || !memcmp(own, kB, 6));
    // The AMP controller comes up by itself and stays up.
    for (int t = 0; t < 100; t++) {
        if (dev_info_of(1, di) == 0 && (di.flags & kUp))
            break;
        sleep_ms(50);
    }
    CHECK(di.flags & kUp);
    return 0;
}

// Management settings for pairing by numeric comparison.
int mgmt_setup()
{
    CHECK(ctl.open());
    return ctl.ssp_setup();
}

int confirm(const u8* peer)
{
    u8 ev[300];
    CHECK(ctl.wait(EV_USER_CONFIRM_REQUEST, 0, ev, 30000) == 18 && !memcmp(ev + 6, peer, 6));
    u8 r[7] = {};
    memcpy(r, peer, 6);
    CHECK(ctl.command(OP_USER_CONFIRM_REPLY, r, 7) == 0);
    return 0;
}

// Board 0A: pairs, connects preferring AMP, then moves to BR/EDR.
int run_a()
{
    u8 cp[8] = {};
    memcpy(cp, kB, 6);
    cp[7] = 1;
    int err = -1;
    // The other board may not be connectable yet.
    for (int attempt = 0; attempt < 10 && err; attempt++) {
        CHECK(ctl.send(OP_PAIR_DEVICE, 0, cp, 8));
        u8 ev[300];
        if (ctl.wait(EV_USER_CONFIRM_REQUEST, 0, ev, 5000) != 18) {
            ctl.answer(OP_PAIR_DEVICE, nullptr, 0, 10000);
            sleep_ms(500);
            continue;
        }
        u8 r[7] = {};
        memcpy(r, kB, 6);
        CHECK(ctl.command(OP_USER_CONFIRM_REPLY, r, 7) == 0);
        err = ctl.answer(OP_PAIR_DEVICE, nullptr, 0, 10000);
    }
    CHECK(err == 0);
    u8 ev[300];
    CHECK(ctl.wait(EV_NEW_LINK_KEY, 0, ev) == 32);
    printf("bluetooth amp pair: paired\n");

    sockaddr_l2 to = {AF_BLUETOOTH, kPsm, {}, 0, 0, 0};
    memcpy(to.bdaddr, kB, 6);
    int fd = amp_socket(POLICY_AMP_PREFERRED);
    CHECK(fd >= 0);
    err = sys(NR_CONNECT, fd, (long)&to, sizeof(to));
    if (err)
        printf("bluetooth amp pair: connect preferring AMP: %d\n", err);
    CHECK(err == 0);
    // The channel is on the AMP controllers once a physical link is up and
    // data goes through hci1.
    const unsigned amp_before = acl_count(1);
    for (int t = 0; t < 100 && amp_links(0x81) < 1; t++)
        sleep_ms(100);
    CHECK(amp_links(0x81) == 1);
    printf("bluetooth amp pair: physical link up\n");
    for (int t = 0; t < 100 && acl_count(1) == amp_before; t++) {
        CHECK(exchange(fd, t) == 0);
        sleep_ms(100);
    }
    CHECK(acl_count(1) != amp_before);
    const unsigned amp_start = acl_count(1);
    CHECK(exchange(fd, 1000) == 0);
    CHECK(acl_count(1) >= amp_start + 12);  // six SDUs out and back, at least
    printf("bluetooth amp pair: data over AMP\n");

    // Back to BR/EDR: once moved, the AMP controller carries nothing.
    CHECK(set_u32(fd, SOL_BLUETOOTH, BT_CHANNEL_POLICY, POLICY_BREDR_ONLY) == 0);
    unsigned amp_now = 0;
    bool still = true;
    for (int t = 0; t < 50 && still; t++) {
        sleep_ms(200);
        amp_now = acl_count(1);
        CHECK(exchange(fd, 2000 + t) == 0);
        still = acl_count(1) != amp_now;
    }
    CHECK(!still);
    const unsigned bredr = acl_count(0);
    CHECK(exchange(fd, 3000) == 0);
    CHECK(acl_count(1) == amp_now && acl_count(0) >= bredr + 12);
    printf("bluetooth amp pair: data over BR/EDR\n");
    close(fd);
    sleep_ms(1000);
    return 0;
}

// Board 0B: confirms the pairing and echoes one channel until it closes.
int run_b()
{
    int ls = amp_socket(POLICY_AMP_PREFERRED);
    CHECK(ls >= 0);
    sockaddr_l2 any = {AF_BLUETOOTH, kPsm, {}, 0, 0, 0};
    CHECK(sys(NR_BIND, ls, (long)&any, sizeof(any)) == 0);
    CHECK(sys(NR_LISTEN, ls, 1) == 0);
    CHECK(confirm(kA) == 0);
    int fd = sys(NR_ACCEPT, ls, 0, 0);
    CHECK(fd >= 0);
    static u8 buf[4096];
    long total = 0;
    for (;;) {
        int n = recv_timeout(fd, buf, sizeof(buf), 60000);
        if (n <= 0)
            break;
        CHECK(send_all(fd, buf, n) == n);
        total += n;
    }
    printf("bluetooth amp pair: echoed %ld bytes\n", total);
    CHECK(total > 0);
    return 0;
}

int case_run()
{
    dev_info di;
    CHECK(dev_info_of(0, di) == 0);
    memcpy(own, di.bdaddr, 6);
    CHECK(mgmt_setup() == 0);
    return !memcmp(own, kA, 6) ? run_a() : run_b();
}

const test_case cases[] = {{"controllers", case_setup}, {"run", case_run}};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    return run_cases("bluetooth amp pair", cases);
}
