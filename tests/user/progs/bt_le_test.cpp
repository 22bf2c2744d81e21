// Low energy through the management protocol.  With hci0 at
// 00:1A:3F:12:34:56 and emulated LE devices in range: LE discovery finds
// them by name, pair device with an LE address pairs (just works, and
// with the passkey a device shows), the long-term key it hands out is
// announced and later proves itself without a new pairing, and a device
// refusing to pair gives an authentication failure; an attempt on an
// address nobody advertises at waits until it is cancelled.  As 00:1A:3F:00:00:1A
// and ...:1B, two boards on one air: 1B advertises, 1A finds it and pairs
// with it over LE, and both announce long-term keys.
// Run as /init; the exit status is the number of the first failed case.
#include "bt_client.h"

namespace {

using namespace btc;

constexpr u8 kPeer[6] = {0x07, 0x00, 0x00, 0x3f, 0x1a, 0x00};     // just works
constexpr u8 kRefuser[6] = {0x08, 0x00, 0x00, 0x3f, 0x1a, 0x00};  // pairing not supported
constexpr u8 kShows[6] = {0x09, 0x00, 0x00, 0x3f, 0x1a, 0x00};    // shows the passkey 123456
constexpr u8 kClassic[6] = {0x02, 0x00, 0x00, 0x3f, 0x1a, 0x00};  // BR/EDR only
constexpr u8 kNobody[6] = {0x0f, 0x0f, 0x0f, 0x3f, 0x1a, 0x00};
constexpr u8 kA[6] = {0x1a, 0x00, 0x00, 0x3f, 0x1a, 0x00};
constexpr u8 kB[6] = {0x1b, 0x00, 0x00, 0x3f, 0x1a, 0x00};
constexpr u8 LE_PUBLIC = 1;

constexpr u16 OP_SET_POWERED = 0x0005, OP_SET_PAIRABLE = 0x0009, OP_SET_LE = 0x000d, OP_SET_LOCAL_NAME = 0x000f,
              OP_LOAD_LTKS = 0x0013, OP_DISCONNECT = 0x0014, OP_SET_IO_CAPABILITY = 0x0018,
              OP_PAIR_DEVICE = 0x0019, OP_CANCEL_PAIR_DEVICE = 0x001a, OP_UNPAIR_DEVICE = 0x001b,
              OP_USER_PASSKEY_REPLY = 0x001e, OP_START_DISCOVERY = 0x0023, OP_STOP_DISCOVERY = 0x0024;
constexpr u16 EV_NEW_LTK = 0x000a, EV_DEVICE_DISCONNECTED = 0x000c, EV_USER_PASSKEY_REQUEST = 0x0010,
              EV_AUTH_FAILED = 0x0011, EV_DEVICE_FOUND = 0x0012, EV_DISCOVERING = 0x0013;
constexpr u32 SETTING_LE = 1u << 9;

Control ctl;

void addr7(u8* out, const u8* a, u8 type = LE_PUBLIC)
{
    memcpy(out, a, 6);
    out[6] = type;
}

u32 settings(const u8* rp) { return rp[0] | rp[1] << 8 | rp[2] << 16 | (u32)rp[3] << 24; }

int case_setup()
{
    CHECK(hci0_up_retry() == 0);
    u8 rp[8], one = 1, none[2] = {0, 0};
    CHECK(ctl.command(OP_SET_POWERED, &one, 1, rp, 4) == 0);
    CHECK(ctl.command(OP_SET_PAIRABLE, &one, 1) == 0);
    CHECK(ctl.command(OP_SET_LE, &one, 1, rp, 4) == 0);
    CHECK(settings(rp) & SETTING_LE);
    CHECK(ctl.command(OP_LOAD_LTKS, none, 2) == 0);
    return 0;
}

// The advertising flags (type 0x01) of a device-found event, or 0.
u8 found_flags(const u8* ev, int n)
{
    int eir_len = ev[6 + 12] | ev[6 + 13] << 8;
    const u8* eir = ev + 6 + 14;
    for (int at = 0; at + 2 < eir_len && 6 + 14 + at + 2 < n && eir[at]; at += eir[at] + 1)
        if (eir[at + 1] == 0x01)
            return eir[at + 2];
    return 0;
}

// A discovery of `type` (6 LE, 7 LE and BR/EDR) that reports `who` with
// its name and address type: true when found.  A discovery that found
// it is stopped rather than left to run its course.
u8 last_flags;  // of the device the last discovery found

bool discover(const u8* who, const char* name, u8 type = 6, u8 addr_type = LE_PUBLIC)
{
    u8 ev[300];
    if (ctl.command(OP_START_DISCOVERY, &type, 1) != 0)
        return false;
    bool found = false;
    while (!found) {
        // An interleaved discovery scans LE for seconds before its inquiry.
        int n = ctl.wait(EV_DEVICE_FOUND, 0, ev, 8000);
        if (n < 6 + 14)
            break;
        found = !memcmp(ev + 6, who, 6) && ev[12] == addr_type && found_name(ev, n, name);
        if (found)
            last_flags = found_flags(ev, n);
    }
    if (found && ctl.command(OP_STOP_DISCOVERY, &type, 1) != 0)
        return false;
    while (ctl.wait(EV_DISCOVERING, 0, ev, 20000) == 8 && ev[7] == 1) {
    }
    return found;
}

// The next long-term key announced for `peer`: its record (36 bytes) in
// `key`, or false.
bool new_ltk(const u8* peer, u8* key, int ms = 4000)
{
    u8 ev[300];
    int n = ctl.wait(EV_NEW_LTK, 0, ev, ms);
    if (n != 6 + 37 || memcmp(ev + 7, peer, 6) || ev[13] != LE_PUBLIC)
        return false;
    memcpy(key, ev + 7, 36);
    return true;
}

int pair(const u8* peer, u8 io_cap)
{
    u8 cp[8];
    addr7(cp, peer);
    cp[7] = io_cap;
    if (!ctl.send(OP_PAIR_DEVICE, 0, cp, 8))
        return -1;
    return ctl.answer(OP_PAIR_DEVICE, nullptr, 0, 20000);
}

int disconnect(const u8* peer)
{
    u8 dc[7];
    addr7(dc, peer);
    int st = ctl.command(OP_DISCONNECT, dc, 7);
    u8 ev[300];
    ctl.wait(EV_DEVICE_DISCONNECTED, 0, ev);
    return st;
}

int case_le_discovery()
{
    bool found = false;
    for (int t = 0; t < 3 && !found; t++)
        found = discover(kPeer, "le-peer");
    CHECK(found);
    CHECK(last_flags == 0x06);  // the device's own: general discoverable, no BR/EDR
    // Interleaved discovery hears both kinds of device.
    CHECK(discover(kPeer, "le-peer", 7));
    CHECK(discover(kClassic, "classic", 7, 0));
    return 0;
}

int case_pair_just_works()
{
    int mon = hci_socket(HCI_DEV_NONE, CH_MONITOR);
    CHECK(mon >= 0);
    CHECK(pair(kPeer, 3) == 0);
    // The device asked for 30 to 50 ms with a 5 s supervision timeout on
    // connecting; as master we accepted and told the controller.
    bool update = false;
    u8 buf[300];
    for (int n; !update && (n = recv_timeout(mon, buf, sizeof(buf), 1000)) > 0;)
        update = n >= 6 + 3 + 14 && buf[0] == 2 && buf[6] == 0x13 && buf[7] == 0x20 && buf[11] == 0x18 &&
                 buf[13] == 0x28 && buf[17] == 0xf4 && buf[18] == 0x01;
    close(mon);
    CHECK(update);
    u8 key[36];
    CHECK(new_ltk(kPeer, key));
    CHECK(key[7] == 0);   // not authenticated
    CHECK(key[8] == 1);   // a master key: ours to encrypt with
    CHECK(key[9] == 16);  // full size
    CHECK(disconnect(kPeer) == 0);
    // Pairing again encrypts with the stored key: the device proves it
    // and no new key comes.
    CHECK(pair(kPeer, 3) == 0);
    CHECK(!new_ltk(kPeer, key, 1000));
    CHECK(disconnect(kPeer) == 0);
    return 0;
}

// Keys the daemon hands back: a stored key loaded again still encrypts;
// one whose random number the device never gave finds no key there, and
// the link goes down, until a fresh pairing.
int case_loaded_keys()
{
    u8 up[8];
    addr7(up, kPeer);
    up[7] = 0;
    CHECK(ctl.command(OP_UNPAIR_DEVICE, up, 8) == 0);
    CHECK(pair(kPeer, 3) == 0);
    u8 load[2 + 36] = {1, 0}, ev[300];
    CHECK(new_ltk(kPeer, load + 2));
    CHECK(disconnect(kPeer) == 0);
    CHECK(ctl.command(OP_LOAD_LTKS, load, sizeof(load)) == 0);
    CHECK(pair(kPeer, 3) == 0);
    CHECK(!new_ltk(kPeer, ev, 500));
    CHECK(disconnect(kPeer) == 0);

    load[2 + 12] ^= 0xff;  // the random number
    CHECK(ctl.command(OP_LOAD_LTKS, load, sizeof(load)) == 0);
    // The failed encryption takes the link down.
    CHECK(pair(kPeer, 3) == 0x0e);
    sleep_ms(200);
    CHECK(ctl.command(OP_UNPAIR_DEVICE, up, 8) == 0);
    CHECK(pair(kPeer, 3) == 0);
    CHECK(new_ltk(kPeer, ev));
    CHECK(disconnect(kPeer) == 0);
    return 0;
}

// Pairs with the device that shows 123456, typing `typed`: the status of
// pair device.
int pair_typing(u32 typed)
{
    u8 cp[8];
    addr7(cp, kShows);
    cp[7] = 2;
    if (!ctl.send(OP_PAIR_DEVICE, 0, cp, 8))
        return -1;
    u8 ev[300];
    if (ctl.wait(EV_USER_PASSKEY_REQUEST, 0, ev, 10000) != 6 + 7 || memcmp(ev + 6, kShows, 6))
        return -2;
    u8 r[11];
    addr7(r, kShows);
    memcpy(r + 7, &typed, 4);
    if (ctl.command(OP_USER_PASSKEY_REPLY, r, 11) != 0)
        return -3;
    return ctl.answer(OP_PAIR_DEVICE, nullptr, 0, 20000);
}

int case_pair_passkey()
{
    // Keyboard only: the user types what the device shows.
    u8 keyboard = 2, none = 3, key[36], ev[300];
    CHECK(ctl.command(OP_SET_IO_CAPABILITY, &keyboard, 1) == 0);
    CHECK(pair_typing(123456) == 0);
    CHECK(new_ltk(kShows, key));
    CHECK(disconnect(kShows) == 0);
    // Forgotten and paired again with the wrong number: the confirm
    // values disagree and the pairing fails.
    u8 up[8];
    addr7(up, kShows);
    up[7] = 0;
    CHECK(ctl.command(OP_UNPAIR_DEVICE, up, 8) == 0);
    CHECK(pair_typing(654321) == 0x0e);
    CHECK(ctl.wait(EV_AUTH_FAILED, 0, ev) == 6 + 8 && !memcmp(ev + 6, kShows, 6) && ev[13] == 0x05);
    CHECK(!new_ltk(kShows, key, 500));
    CHECK(ctl.command(OP_SET_IO_CAPABILITY, &none, 1) == 0);
    return 0;
}

int case_pair_refused()
{
    // The Security Manager's failure is announced at once; the pairing
    // itself ends when the unused link is taken down.
    CHECK(pair(kRefuser, 3) == 0x0e);  // disconnected
    u8 ev[300];
    CHECK(ctl.wait(EV_AUTH_FAILED, 0, ev) == 6 + 8 && !memcmp(ev + 6, kRefuser, 6) && ev[13] == 0x05);
    // Nobody advertises at this address: the attempt waits until the
    // pairing is cancelled, which also cancels the connection, so that
    // the next LE pairing is not refused as busy.
    u8 cp[8];
    addr7(cp, kNobody);
    cp[7] = 3;
    CHECK(ctl.send(OP_PAIR_DEVICE, 0, cp, 8));
    CHECK(ctl.answer(OP_PAIR_DEVICE, nullptr, 0, 2000) == -1001);
    CHECK(ctl.command(OP_CANCEL_PAIR_DEVICE, cp, 7) == 0);
    CHECK(ctl.answer(OP_PAIR_DEVICE) == 0x10);  // cancelled
    sleep_ms(200);
    CHECK(pair(kPeer, 3) == 0);
    CHECK(disconnect(kPeer) == 0);
    return 0;
}

// L2CAP over LE: the fixed data channel, as a sequenced-packet socket.
constexpr u16 CID_LE_DATA = 4;

int le_listener()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP);
    if (fd < 0)
        return fd;
    sockaddr_l2 a = {AF_BLUETOOTH, 0, {}, CID_LE_DATA, 0, 0};
    int err = sys(NR_BIND, fd, (long)&a, sizeof(a));
    if (err == 0)
        err = sys(NR_LISTEN, fd, 1);
    if (err < 0) {
        close(fd);
        return err;
    }
    return fd;
}

bool advertise()
{
    u8 on = 1, rp[8];
    return raw_cmd(0x200a, &on, 1, rp, sizeof(rp)) > 0 && rp[0] == 0;
}

// Board 1B: named, advertising, waiting for 1A to pair; then, advertising
// again, it echoes what comes over an LE data channel.
int case_responder()
{
    u8 name[260] = {};
    memcpy(name, "le-board-b", 10);
    CHECK(ctl.command(OP_SET_LOCAL_NAME, name, 260) == 0);
    u8 params[15] = {0x00, 0x08, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0}, rp[8];
    CHECK(raw_cmd(0x2006, params, 15, rp, sizeof(rp)) > 0 && rp[0] == 0);
    CHECK(advertise());
    u8 key[36], ev[300];
    CHECK(new_ltk(kA, key, 60000));
    CHECK(key[8] == 0);  // the key we handed out
    printf("le pair: responder has its key\n");
    CHECK(ctl.wait(EV_DEVICE_DISCONNECTED, 0, ev, 20000) > 0);

    int lfd = le_listener();
    CHECK(lfd >= 0);
    CHECK(advertise());
    pollfd p = {lfd, 1, 0};
    CHECK(sys(NR_POLL, (long)&p, 1, 20000) == 1);
    int fd = sys(NR_ACCEPT, lfd, 0, 0);
    CHECK(fd >= 0);
    u8 buf[200];
    int n = recv_timeout(fd, buf, sizeof(buf), 10000);
    CHECK(n == 100);
    CHECK(write(fd, buf, n) == n);
    close(fd);
    close(lfd);
    printf("le pair: responder echoed over LE\n");
    return 0;
}

int case_initiator()
{
    // Advertising makes it an LE peripheral, generally discoverable, once
    // its own completion is seen there: its first advertisement may still
    // carry the flags from before.
    bool found = false;
    for (int t = 0; t < 10 && !(found && (last_flags & 0x02)); t++)
        found = discover(kB, "le-board-b");
    CHECK(found);
    CHECK(last_flags & 0x02);
    CHECK(pair(kB, 3) == 0);
    u8 key[36];
    CHECK(new_ltk(kB, key));
    CHECK(key[8] == 1);
    CHECK(disconnect(kB) == 0);
    printf("le pair: initiator has its key\n");

    // A data channel that asks for encryption: the new link is encrypted
    // with the stored key, which the other board looks up by its
    // diversifier; 100 bytes go out in pieces of the controller's 27.
    int fd = -1;
    for (int t = 0; t < 20 && fd < 0; t++) {
        sleep_ms(200);
        fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP);
        u8 sec[2] = {2, 0};
        CHECK(sys(NR_SETSOCKOPT, fd, SOL_BLUETOOTH, BT_SECURITY, (long)sec, 2) == 0);
        sockaddr_l2 a = {AF_BLUETOOTH, 0, {}, CID_LE_DATA, LE_PUBLIC, 0};
        memcpy(a.bdaddr, kB, 6);
        if (sys(NR_CONNECT, fd, (long)&a, sizeof(a)) < 0) {
            close(fd);
            fd = -1;
        }
    }
    CHECK(fd >= 0);
    u8 out[100], in[200];
    for (int i = 0; i < 100; i++)
        out[i] = (u8)(i * 7 + 1);
    CHECK(write(fd, out, 100) == 100);
    CHECK(recv_timeout(fd, in, sizeof(in), 10000) == 100 && !memcmp(in, out, 100));
    u8 sec[2] = {};
    unsigned len = 2;
    CHECK(sys(NR_GETSOCKOPT, fd, SOL_BLUETOOTH, BT_SECURITY, (long)sec, (long)&len) == 0);
    CHECK(sec[0] == 2);
    CHECK(!new_ltk(kB, key, 500));  // encrypted with the stored key: no pairing
    close(fd);
    printf("le pair: echoed over an encrypted LE link\n");
    return 0;
}

const test_case kWithPeers[] = {
    {"setup", case_setup},
    {"LE discovery", case_le_discovery},
    {"pair just works", case_pair_just_works},
    {"loaded keys", case_loaded_keys},
    {"pair with a passkey", case_pair_passkey},
    {"pairing refused or cancelled", case_pair_refused},
};
const test_case kResponder[] = {{"setup", case_setup}, {"responder", case_responder}};
const test_case kInitiator[] = {{"setup", case_setup}, {"initiator", case_initiator}};

}  // namespace

int main(int, char**, char**)
{
    for (int t = 0; t < 200 && !ctl.open(); t++)
        sleep_ms(50);
    // The controller's address says which part this board plays: set-up
    // runs first in every list and learns it.
    u8 rp[16];
    int err = -1;
    for (int t = 0; t < 200 && err; t++) {
        int s = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
        err = ioctl(s, HCIDEVUP, (void*)0);
        if (err == -EALREADY)
            err = 0;
        close(s);
        if (err)
            sleep_ms(50);
    }
    if (raw_cmd(0x1009, nullptr, 0, rp, sizeof(rp)) == 7 && !memcmp(rp + 1, kA, 6))
        return run_cases("le pair", kInitiator);
    if (!memcmp(rp + 1, kB, 6))
        return run_cases("le pair", kResponder);
    return run_cases("bluetooth le", kWithPeers);
}
