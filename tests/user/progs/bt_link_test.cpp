// Links and pairing with the emulated peers in range of hci0
// (00:1A:3F:12:34:56): discovery finds them by name, a raw HCI client
// pages one and talks to its L2CAP echo service, the management protocol
// pairs with simple pairing (no input and output, numeric comparison) and
// with a PIN, lists and ends links, unpairs, and refuses what it must; a
// peer that pages the board is let in.  Run as /init; the exit status is
// the number of the first failed case.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr u8 kEcho[6] = {0x02, 0x00, 0x00, 0x3f, 0x1a, 0x00};   // io none, echo service
constexpr u8 kPin[6] = {0x03, 0x00, 0x00, 0x3f, 0x1a, 0x00};    // PIN 1234 only
constexpr u8 kYesNo[6] = {0x04, 0x00, 0x00, 0x3f, 0x1a, 0x00};  // display with yes/no
constexpr u8 kPager[6] = {0x06, 0x00, 0x00, 0x3f, 0x1a, 0x00};  // pages the board
constexpr u8 kShyPin[6] = {0x07, 0x00, 0x00, 0x3f, 0x1a, 0x00}; // PIN 0000 only, never inquired
constexpr u8 kNobody[6] = {0x0f, 0x0f, 0x0f, 0x3f, 0x1a, 0x00};

constexpr u16 OP_SET_POWERED = 0x0005, OP_SET_CONNECTABLE = 0x0007, OP_SET_PAIRABLE = 0x0009,
              OP_SET_SSP = 0x000b, OP_LOAD_LINK_KEYS = 0x0012, OP_DISCONNECT = 0x0014,
              OP_GET_CONNECTIONS = 0x0015, OP_PIN_CODE_REPLY = 0x0016, OP_PAIR_DEVICE = 0x0019,
              OP_CANCEL_PAIR = 0x001a, OP_UNPAIR_DEVICE = 0x001b, OP_USER_CONFIRM_REPLY = 0x001c,
              OP_USER_CONFIRM_NEG_REPLY = 0x001d, OP_START_DISCOVERY = 0x0023;
constexpr u16 EV_NEW_LINK_KEY = 0x0009, EV_DEVICE_CONNECTED = 0x000b, EV_DEVICE_DISCONNECTED = 0x000c,
              EV_PIN_CODE_REQUEST = 0x000e, EV_USER_CONFIRM_REQUEST = 0x000f, EV_AUTH_FAILED = 0x0011,
              EV_DEVICE_FOUND = 0x0012, EV_DISCOVERING = 0x0013;

Control ctl;

void addr7(u8* out, const u8* a, u8 type = 0)
{
    memcpy(out, a, 6);
    out[6] = type;
}

int case_setup()
{
    CHECK(hci0_up() == 0);
    u8 one = 1, rp[8];
    CHECK(ctl.command(OP_SET_POWERED, &one, 1, rp, 4) == 0);
    CHECK(rp[0] & 1);
    CHECK(ctl.command(OP_SET_PAIRABLE, &one, 1) == 0);
    CHECK(ctl.command(OP_SET_SSP, &one, 1) == 0);
    CHECK(ctl.command(OP_SET_CONNECTABLE, &one, 1) == 0);
    // The daemon hands back its stored keys (none) after every start.
    u8 none[3] = {0, 0, 0};
    CHECK(ctl.command(OP_LOAD_LINK_KEYS, none, 3) == 0);
    u8 bad[3 + 25] = {0, 2, 0};
    CHECK(ctl.command(OP_LOAD_LINK_KEYS, bad, sizeof(bad)) == 0x0d);  // two keys announced, one given
    return 0;
}

int case_discovery()
{
    u8 type = 1;
    CHECK(ctl.command(OP_START_DISCOVERY, &type, 1) == 0);
    bool echo = false, pin = false, done = false;
    u8 ev[300];
    while (!done) {
        int n = ctl.wait(EV_DEVICE_FOUND, 0, ev, 3000);
        if (n < 0)
            break;
        CHECK(n >= 6 + 14);
        if (!memcmp(ev + 6, kEcho, 6))
            echo = found_name(ev, n, "echo-peer");
        if (!memcmp(ev + 6, kPin, 6))
            pin = found_name(ev, n, "pin-peer");
        done = echo && pin;
    }
    CHECK(echo && pin);
    CHECK(ctl.wait(EV_DISCOVERING, 0, ev) == 8 && ev[7] == 1);
    CHECK(ctl.wait(EV_DISCOVERING, 0, ev) == 8 && ev[7] == 0);
    u8 cn[8];
    addr7(cn, kEcho);
    cn[7] = 1;
    CHECK(ctl.command(0x0025, cn, 8) == 0x03);  // confirm name outside discovery
    return 0;
}

// Inquiry results without names: the daemon asks for the PIN peer's name,
// which the kernel fetches once the inquiry is over before it ends the
// discovery.  Runs last: the results leave the peers in the cache as
// peers without simple pairing.
int case_name_resolution()
{
    u8 mode = 1, rp[4];
    CHECK(raw_cmd(0x0c45, &mode, 1, rp, 1) == 1 && rp[0] == 0);  // results with RSSI, no EIR
    u8 type = 1;
    CHECK(ctl.command(OP_START_DISCOVERY, &type, 1) == 0);
    u8 ev[300];
    bool confirmed = false, named = false, ended = false;
    for (int t = 0; t < 20 && !confirmed; t++) {
        int n = ctl.wait(EV_DEVICE_FOUND, 0, ev, 3000);
        if (n < 6 + 14)
            break;
        if (memcmp(ev + 6, kPin, 6) || !(ev[6 + 8] & 0x1))  // the name is wanted
            continue;
        u8 cn[8];
        addr7(cn, kPin);
        cn[7] = 0;
        confirmed = ctl.command(0x0025, cn, 8) == 0;
    }
    for (int t = 0; t < 20 && confirmed && !named; t++) {
        int n = ctl.wait(EV_DEVICE_FOUND, 0, ev, 15000);
        if (n < 6 + 14)
            break;
        named = !memcmp(ev + 6, kPin, 6) && found_name(ev, n, "pin-peer");
    }
    for (int t = 0; t < 4 && named && !ended; t++)
        ended = ctl.wait(EV_DISCOVERING, 0, ev, 15000) == 8 && ev[7] == 0;
    mode = 2;
    CHECK(raw_cmd(0x0c45, &mode, 1, rp, 1) == 1 && rp[0] == 0);
    CHECK(confirmed && named && ended);
    return 0;
}

// The inquiry request of HCI sockets: a flushed cache asks the controller
// (and management hears of the devices found); a fresh one is read back
// without a new inquiry, newest entry first.
int case_inquiry_ioctl()
{
    constexpr unsigned HCIINQUIRY = 0x400448f0u;
    struct {
        u16 dev_id, flags;
        u8 lap[3], length, num_rsp, pad;
        u8 info[255][14];
    } req = {};
    static_assert(sizeof(req) == 10 + 255 * 14);
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    req.flags = 1;  // flush the cache first
    req.lap[0] = 0x33, req.lap[1] = 0x8b, req.lap[2] = 0x9e;
    req.length = 2;
    CHECK(ioctl(fd, HCIINQUIRY, &req) == 0);
    bool echo = false;
    for (int i = 0; i < req.num_rsp; i++)
        echo |= !memcmp(req.info[i], kEcho, 6);
    CHECK(req.num_rsp >= 3 && echo);
    u8 ev[300];
    bool found = false;
    for (int t = 0; t < 10 && !found; t++) {
        int n = ctl.wait(EV_DEVICE_FOUND, 0, ev, 1000);
        CHECK(n >= 6 + 14);
        found = !memcmp(ev + 6, kEcho, 6);
    }
    CHECK(found);
    u8 newest[6];
    memcpy(newest, req.info[0], 6);
    req.flags = 0;
    req.num_rsp = 1;
    CHECK(ioctl(fd, HCIINQUIRY, &req) == 0);
    CHECK(req.num_rsp == 1 && !memcmp(req.info[0], newest, 6));
    close(fd);
    return 0;
}

// A raw client pages the echo peer itself and sends an L2CAP echo request
// over the link: the answer comes back as ACL data.
int case_raw_link()
{
    int fd = hci_socket(0, CH_RAW);
    CHECK(fd >= 0);
    ufilter f = {(1u << 4) | (1u << 2), {~0u, ~0u}, 0};  // events and ACL data
    CHECK(sys(NR_SETSOCKOPT, fd, SOL_HCI, HCI_FILTER, (long)&f, sizeof(f)) == 0);
    u8 cc[4 + 13] = {0x01, 0x05, 0x04, 13};
    memcpy(cc + 4, kEcho, 6);
    cc[10] = 0x18, cc[11] = 0xcc, cc[12] = 0x01, cc[16] = 0x01;
    CHECK(write(fd, cc, sizeof(cc)) == sizeof(cc));
    u8 buf[300];
    int handle = -1;
    for (int t = 0; t < 20 && handle < 0; t++) {
        int n = recv_timeout(fd, buf, sizeof(buf));
        CHECK(n > 0);
        if (buf[0] == 0x04 && buf[1] == 0x03) {
            CHECK(buf[3] == 0 && !memcmp(buf + 6, kEcho, 6));
            handle = buf[4] | buf[5] << 8;
        }
    }
    CHECK(handle >= 0);
    const u8 echo[] = {0x02, (u8)handle, (u8)(0x20 | handle >> 8), 11, 0, 7, 0, 1, 0,
                       0x08, 0x42, 3, 0, 'a', 'b', 'c'};
    CHECK(write(fd, echo, sizeof(echo)) == sizeof(echo));
    bool answered = false;
    for (int t = 0; t < 20 && !answered; t++) {
        int n = recv_timeout(fd, buf, sizeof(buf));
        CHECK(n > 0);
        if (buf[0] == 0x02) {
            CHECK(n == 16 && (buf[1] | (buf[2] & 0x0f) << 8) == handle);
            CHECK(buf[9] == 0x09 && buf[10] == 0x42 && !memcmp(buf + 13, "abc", 3));
            answered = true;
        }
    }
    CHECK(answered);
    const u8 dc[] = {0x01, 0x06, 0x04, 3, (u8)handle, (u8)(handle >> 8), 0x13};
    CHECK(write(fd, dc, sizeof(dc)) == sizeof(dc));
    bool gone = false;
    for (int t = 0; t < 20 && !gone; t++) {
        int n = recv_timeout(fd, buf, sizeof(buf));
        CHECK(n > 0);
        gone = buf[0] == 0x04 && buf[1] == 0x05 && buf[3] == 0 && (buf[4] | buf[5] << 8) == handle;
    }
    CHECK(gone);
    close(fd);
    return 0;
}

// Pair device, answering the questions it raises: the status of its reply.
int pair(const u8* peer, u8 io_cap, const char* pin = nullptr, bool confirm = true)
{
    u8 cp[8];
    addr7(cp, peer);
    cp[7] = io_cap;
    if (!ctl.send(OP_PAIR_DEVICE, 0, cp, 8))
        return -1;
    u8 ev[300];
    if (pin) {
        if (ctl.wait(EV_PIN_CODE_REQUEST, 0, ev) != 14 || memcmp(ev + 6, peer, 6))
            return -2;
        u8 r[24] = {};
        addr7(r, peer);
        r[7] = (u8)strlen(pin);
        memcpy(r + 8, pin, strlen(pin));
        if (ctl.command(OP_PIN_CODE_REPLY, r, 24) != 0)
            return -3;
    } else if (io_cap != 3) {
        if (ctl.wait(EV_USER_CONFIRM_REQUEST, 0, ev) != 18 || memcmp(ev + 6, peer, 6))
            return -4;
        u8 r[7];
        addr7(r, peer);
        if (ctl.command(confirm ? OP_USER_CONFIRM_REPLY : OP_USER_CONFIRM_NEG_REPLY, r, 7) != 0)
            return -5;
    }
    return ctl.answer(OP_PAIR_DEVICE, nullptr, 0, 10000);
}

// The stored key the last pairing announced: its type, or -1.
int new_key_type(const u8* peer)
{
    u8 ev[300];
    int n = ctl.wait(EV_NEW_LINK_KEY, 0, ev);
    if (n != 6 + 26 || ev[6] != 1 || memcmp(ev + 7, peer, 6))
        return -1;
    return ev[6 + 8];
}

int unpair(const u8* peer, u8 disconnect)
{
    u8 cp[8];
    addr7(cp, peer);
    cp[7] = disconnect;
    return ctl.command(OP_UNPAIR_DEVICE, cp, 8);
}

int case_pair_just_works()
{
    CHECK(pair(kEcho, 3) == 0);
    CHECK(new_key_type(kEcho) == 0x04);  // unauthenticated combination
    u8 ev[300];
    CHECK(ctl.wait(EV_DEVICE_CONNECTED, 0, ev) > 13 && !memcmp(ev + 6, kEcho, 6));
    u8 rp[64];
    CHECK(ctl.command(OP_GET_CONNECTIONS, nullptr, 0, rp, sizeof(rp)) == 0);
    CHECK((rp[0] | rp[1] << 8) == 1 && !memcmp(rp + 2, kEcho, 6) && rp[8] == 0);

    // The raw socket's view of the same link.
    int fd = hci_socket(0, CH_RAW);
    CHECK(fd >= 0);
    struct {
        u16 dev_id, conn_num;
        conn_info ci[2];
    } list = {0, 2, {}};
    CHECK(ioctl(fd, HCIGETCONNLIST, &list) == 0);
    CHECK(list.conn_num == 1 && !memcmp(list.ci[0].bdaddr, kEcho, 6) && list.ci[0].type == 1 && list.ci[0].out == 1);
    CHECK((list.ci[0].link_mode & 0x6) == 0x6);  // authenticated and encrypted
    list.conn_num = 513;
    CHECK(ioctl(fd, HCIGETCONNLIST, &list) == -EINVAL);
    struct {
        u8 bdaddr[6];
        u8 type;
    } __attribute__((packed)) auth = {{}, 0};
    memcpy(auth.bdaddr, kEcho, 6);
    CHECK(ioctl(fd, HCIGETAUTHINFO, &auth) == 0 && auth.type == 0x02);  // dedicated bonding
    memcpy(auth.bdaddr, kNobody, 6);
    CHECK(ioctl(fd, HCIGETAUTHINFO, &auth) == -2);
    close(fd);

    // A second pairing while connected and secure answers at once.
    CHECK(pair(kEcho, 3) == 0);
    u8 dc[7];
    addr7(dc, kEcho);
    CHECK(ctl.command(OP_DISCONNECT, dc, 7) == 0);
    CHECK(ctl.command(OP_DISCONNECT, dc, 7) == 0x02);  // not connected any more
    CHECK(unpair(kEcho, 0) == 0);
    CHECK(unpair(kEcho, 0) == 0x06);  // not paired
    return 0;
}

int case_pair_pin()
{
    CHECK(pair(kPin, 3, "1234") == 0);
    CHECK(new_key_type(kPin) == 0x00);  // legacy combination
    // Unpairing with disconnect answers once the link is down.
    CHECK(unpair(kPin, 1) == 0);
    u8 ev[300];
    CHECK(ctl.wait(EV_DEVICE_DISCONNECTED, 0, ev) == 14 && !memcmp(ev + 6, kPin, 6));
    CHECK(pair(kPin, 3, "9999") == 0x05);  // authentication failed
    CHECK(ctl.wait(EV_AUTH_FAILED, 0, ev) == 14 && ev[13] == 0x05);
    // A PIN-only peer that no inquiry marked as legacy still has to be
    // asked for its PIN: pairing never succeeds without a key.
    CHECK(pair(kShyPin, 3, "0000") == 0);
    CHECK(new_key_type(kShyPin) == 0x00);
    CHECK(unpair(kShyPin, 1) == 0);
    CHECK(ctl.wait(EV_DEVICE_DISCONNECTED, 0, ev) == 14 && !memcmp(ev + 6, kShyPin, 6));
    return 0;
}

int case_pair_numeric_comparison()
{
    CHECK(pair(kYesNo, 1, nullptr, false) == 0x05);
    u8 ev[300];
    CHECK(ctl.wait(EV_AUTH_FAILED, 0, ev) == 14);
    CHECK(pair(kYesNo, 1, nullptr, true) == 0);
    CHECK(new_key_type(kYesNo) == 0x05);  // authenticated combination
    return 0;
}

int case_pairing_errors()
{
    u8 cp[8];
    addr7(cp, kNobody);
    cp[7] = 3;
    CHECK(ctl.command(OP_PAIR_DEVICE, cp, 8) == 0x04);  // nobody answers the page
    cp[6] = 1;
    CHECK(ctl.command(OP_PAIR_DEVICE, cp, 8) == 0x01);  // an LE peer: this controller has no LE
    cp[6] = 5;
    CHECK(ctl.command(OP_PAIR_DEVICE, cp, 8) == 0x0d);
    u8 a[7];
    addr7(a, kEcho);
    CHECK(ctl.command(OP_CANCEL_PAIR, a, 7) == 0x0d);  // nothing pending
    u8 r[24] = {};
    addr7(r, kNobody);
    r[7] = 4;
    CHECK(ctl.command(OP_PIN_CODE_REPLY, r, 24) == 0x02);
    CHECK(ctl.command(OP_USER_CONFIRM_REPLY, r, 7) == 0x02);
    // Stored keys: every record must fit the count, and long-term keys
    // need an LE address type.
    u8 keys[3 + 2 * 25] = {0, 2, 0};
    for (int k = 0; k < 2; k++) {
        memcpy(keys + 3 + k * 25, k ? kPin : kYesNo, 6);
        keys[3 + k * 25 + 7] = 0x04;  // unauthenticated combination
    }
    CHECK(ctl.command(0x0012, keys, sizeof(keys)) == 0);
    u8 none[3] = {};
    CHECK(ctl.command(0x0012, none, 3) == 0);
    u8 ltk[2 + 36] = {1, 0};
    memcpy(ltk + 2, kEcho, 6);  // address type 0: not an LE peer
    CHECK(ctl.command(0x0013, ltk, sizeof(ltk)) == 0x0d);
    ltk[2 + 6] = 1;
    CHECK(ctl.command(0x0013, ltk, sizeof(ltk)) == 0);
    // A pairing waiting for its PIN is cancelled by naming its peer only.
    u8 pin_cp[8];
    addr7(pin_cp, kPin);
    pin_cp[7] = 3;
    CHECK(unpair(kPin, 0) == 0x06);  // no key left for it
    CHECK(ctl.send(OP_PAIR_DEVICE, 0, pin_cp, 8));
    u8 ev[300];
    CHECK(ctl.wait(EV_PIN_CODE_REQUEST, 0, ev) == 14);
    CHECK(ctl.command(OP_CANCEL_PAIR, a, 7) == 0x0d);  // another address
    u8 c7[7];
    addr7(c7, kPin);
    CHECK(ctl.command(OP_CANCEL_PAIR, c7, 7) == 0);
    CHECK(ctl.answer(OP_PAIR_DEVICE) == 0x10);  // cancelled
    // A frame of the wrong length is refused whole: the write counts
    // nothing and the status says why.
    CHECK(!ctl.send(OP_USER_CONFIRM_REPLY, 0, r, 8));
    CHECK(ctl.answer(OP_USER_CONFIRM_REPLY) == 0x0d);
    return 0;
}

struct sockaddr_sco {
    u16 family;
    u8 bdaddr[6];
} __attribute__((packed));

int sco_socket() { return sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_SCO); }

// A voice link to the echo peer through an SCO socket: the ACL link comes
// up first, then the synchronous one; the socket reports the controller's
// SCO MTU and the link's handle, and sends frames of up to that size.
int case_sco()
{
    CHECK(sys(NR_SOCKET, AF_BLUETOOTH, SOCK_STREAM, BTPROTO_SCO) == -121);  // ESOCKTNOSUPPORT
    int fd = sco_socket();
    CHECK(fd >= 0);
    u16 opt[4] = {};
    int optlen = sizeof(opt);
    CHECK(sys(NR_GETSOCKOPT, fd, 17, 1, (long)opt, (long)&optlen) == -134);  // ENOTCONN
    sockaddr_sco any = {AF_BLUETOOTH, {}};
    CHECK(sys(NR_BIND, fd, (long)&any, sizeof(any)) == 0);
    sockaddr_sco to = {AF_BLUETOOTH, {}};
    memcpy(to.bdaddr, kEcho, 6);
    CHECK(sys(NR_CONNECT, fd, (long)&to, 6) == -EINVAL);
    CHECK(sys(NR_CONNECT, fd, (long)&to, sizeof(to)) == 0);
    optlen = sizeof(opt);
    CHECK(sys(NR_GETSOCKOPT, fd, 17, 1, (long)opt, (long)&optlen) == 0 && opt[0] == 64);
    u8 info[6] = {};
    optlen = 4;
    CHECK(sys(NR_GETSOCKOPT, fd, 17, 2, (long)info, (long)&optlen) == 0);
    CHECK((info[0] | info[1] << 8) != 0 && info[4] == 0);  // four bytes only
    u8 frame[65] = {};
    CHECK(write(fd, frame, 65) == -EINVAL);
    // Audio frames go out on the isochronous endpoint and the peer plays
    // them back.
    for (int i = 0; i < 48; i++)
        frame[i] = (u8)(i * 5 + 1);
    CHECK(write(fd, frame, 48) == 48);
    u8 back[128];
    int n = recv_timeout(fd, back, sizeof(back));
    CHECK(n == 48 && !memcmp(back, frame, 48));
    CHECK(write(fd, frame, 64) == 64);
    CHECK(recv_timeout(fd, back, sizeof(back)) == 64);
    sockaddr_sco name = {};
    int nlen = sizeof(name);
    CHECK(sys(4171 /* getpeername */, fd, (long)&name, (long)&nlen) == 0 && !memcmp(name.bdaddr, kEcho, 6));
    static char text[2048];
    CHECK(slurp("/proc/net/sco", text, sizeof(text)) > 0);
    close(fd);

    // Listening: one socket per source address.
    int l1 = sco_socket(), l2 = sco_socket();
    CHECK(sys(NR_BIND, l1, (long)&any, sizeof(any)) == 0 && sys(NR_BIND, l2, (long)&any, sizeof(any)) == 0);
    CHECK(sys(NR_LISTEN, l1, 1) == 0);
    CHECK(sys(NR_LISTEN, l2, 1) == -125);  // EADDRINUSE
    CHECK(sys(NR_CONNECT, l1, (long)&to, sizeof(to)) == -81);  // EBADFD
    close(l1);
    close(l2);
    return 0;
}

// A voice link the peer asks for, taken by a listening socket that defers
// the set-up: the accepted socket's first read accepts the link and
// returns nothing, then audio frames go both ways.
int case_incoming_voice()
{
    int l = sco_socket();
    CHECK(l >= 0);
    sockaddr_sco any = {AF_BLUETOOTH, {}};
    CHECK(sys(NR_BIND, l, (long)&any, sizeof(any)) == 0);
    unsigned one = 1, got = 0;
    int optlen = 4;
    CHECK(sys(NR_SETSOCKOPT, l, 274 /* SOL_BLUETOOTH */, 7 /* defer set-up */, (long)&one, 4) == 0);
    CHECK(sys(NR_GETSOCKOPT, l, 274, 7, (long)&got, (long)&optlen) == 0 && got == 1);
    CHECK(sys(NR_LISTEN, l, 1) == 0);
    CHECK(pair(kYesNo, 3) == 0);  // the key from before: no questions
    printf("bluetooth links: yesno peer calls\n");
    pollfd p = {l, 1, 0};
    CHECK(sys(NR_POLL, (long)&p, 1, 4000) == 1);
    int fd = sys(NR_ACCEPT, l, 0, 0);
    CHECK(fd >= 0);
    u8 buf[128];
    CHECK(read(fd, buf, sizeof(buf)) == 0);  // accepts the link
    u8 info[6] = {};
    optlen = sizeof(info);
    for (int t = 0; t < 40 && sys(NR_GETSOCKOPT, fd, 17, 2, (long)info, (long)&optlen) != 0; t++)
        sleep_ms(25);
    CHECK((info[0] | info[1] << 8) != 0);  // connected, with its handle
    u8 frame[40];
    for (int i = 0; i < 40; i++)
        frame[i] = (u8)(0x80 + i);
    CHECK(write(fd, frame, sizeof(frame)) == sizeof(frame));
    CHECK(recv_timeout(fd, buf, sizeof(buf)) == 40 && !memcmp(buf, frame, 40));
    close(fd);
    close(l);
    return 0;
}

// The script takes the echo peer out of range while it is connected: the
// link ends with a connection timeout, which management reports as such.
int case_link_loss()
{
    CHECK(pair(kEcho, 3) == 0);
    printf("bluetooth links: echo peer leaves\n");
    u8 ev[300];
    bool lost = false;
    for (int t = 0; t < 10 && !lost; t++) {
        int n = ctl.wait(EV_DEVICE_DISCONNECTED, 0, ev, 1000);
        lost = n == 14 && !memcmp(ev + 6, kEcho, 6) && ev[13] == 1;  // timeout
    }
    CHECK(lost);
    CHECK(pair(kEcho, 3) == 0x04);  // nobody answers the page now
    return 0;
}

// The pager's link comes in on its own, 20 seconds after the board
// became connectable: management hears of it.
int case_incoming()
{
    u8 ev[300];
    bool seen = false;
    for (int t = 0; t < 30 && !seen; t++) {
        int n = ctl.wait(EV_DEVICE_CONNECTED, 0, ev, 1000);
        seen = n > 13 && !memcmp(ev + 6, kPager, 6);
    }
    CHECK(seen);
    static char text[2048];
    CHECK(slurp("/proc/net/hci", text, sizeof(text)) > 0);
    return 0;
}

const test_case cases[] = {
    {"setup", case_setup},
    {"discovery", case_discovery},
    {"inquiry request", case_inquiry_ioctl},
    {"raw link", case_raw_link},
    {"pair just works", case_pair_just_works},
    {"pair with a PIN", case_pair_pin},
    {"pair by numeric comparison", case_pair_numeric_comparison},
    {"pairing errors", case_pairing_errors},
    {"SCO sockets", case_sco},
    {"incoming voice link", case_incoming_voice},
    {"link loss", case_link_loss},
    {"incoming link", case_incoming},
    {"name resolution", case_name_resolution},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    // One control socket for every case (each runs in a child): the
    // events of one link reach whichever case waits for them.
    for (int t = 0; t < 200 && !ctl.open(); t++)
        sleep_ms(50);
    return run_cases("bluetooth links", cases);
}
