// What the Bluetooth test programs share: HCI sockets on the raw, monitor
// and control channels, the controller ioctls, and management commands
// with their replies and events.
#pragma once

#include "../rt/utest.h"

namespace btc {

using namespace utest;
typedef unsigned short u16;
typedef unsigned char u8;

constexpr long NR_IOCTL = 4054, NR_SOCKET = 4183, NR_BIND = 4169, NR_CONNECT = 4170, NR_SETSOCKOPT = 4181,
               NR_GETSOCKOPT = 4173, NR_POLL = 4188, NR_LISTEN = 4174, NR_ACCEPT = 4168;
constexpr int AF_BLUETOOTH = 31, SOCK_STREAM = 2, SOCK_SEQPACKET = 5, SOCK_RAW = 3, BTPROTO_HCI = 1,
              BTPROTO_SCO = 2, SOL_HCI = 0, HCI_FILTER = 2;
constexpr int EINVAL = 22, EALREADY = 149;
constexpr u16 HCI_DEV_NONE = 0xffff, CH_RAW = 0, CH_MONITOR = 2, CH_CONTROL = 3;
constexpr unsigned HCIDEVUP = 0x800448c9u, HCIGETDEVLIST = 0x400448d2u, HCIGETDEVINFO = 0x400448d3u,
                   HCIGETCONNLIST = 0x400448d4u, HCIGETCONNINFO = 0x400448d5u, HCIGETAUTHINFO = 0x400448d7u;

struct sockaddr_hci {
    u16 family, dev, channel;
};
struct ufilter {
    unsigned type_mask;
    unsigned event_mask[2];
    u16 opcode;
};
struct pollfd {
    int fd;
    short events, revents;
};

inline int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

inline void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

inline int hci_socket(u16 dev, u16 channel)
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    if (fd < 0)
        return fd;
    sockaddr_hci a = {AF_BLUETOOTH, dev, channel};
    int err = sys(NR_BIND, fd, (long)&a, sizeof(a));
    if (err < 0) {
        close(fd);
        return err;
    }
    return fd;
}

// One packet, or -1 when none comes within `ms` milliseconds.
inline int recv_timeout(int fd, void* buf, int len, int ms = 2000)
{
    pollfd p = {fd, 1, 0};
    if (sys(NR_POLL, (long)&p, 1, ms) != 1)
        return -1;
    return read(fd, buf, len);
}

// A management command and its reply: the status, and the return
// parameters copied to rp.  Events on the way are dropped.
inline int mgmt(int fd, u16 op, u16 index, const void* params, u16 len, u8* rp = nullptr, int rp_len = 0)
{
    static u8 pkt[300];
    pkt[0] = (u8)op, pkt[1] = (u8)(op >> 8), pkt[2] = (u8)index, pkt[3] = (u8)(index >> 8);
    pkt[4] = (u8)len, pkt[5] = (u8)(len >> 8);
    memcpy(pkt + 6, params, len);
    // Refused commands are answered with a status event and the write
    // counts nothing.
    if (write(fd, pkt, 6 + len) < 0)
        return -1000;
    for (;;) {
        u8 ev[400];
        int n = recv_timeout(fd, ev, sizeof(ev));
        if (n < 9)
            return -1001;
        u16 code = ev[0] | ev[1] << 8, evop = ev[6] | ev[7] << 8;
        if ((code != 1 && code != 2) || evop != op)
            continue;
        if (rp)
            memcpy(rp, ev + 9, n - 9 < rp_len ? n - 9 : rp_len);
        return ev[8];
    }
}

// A command on a raw socket of hci0 (or controller `dev`) and the return
// parameters of its Command Complete (status first); their length or -1.
inline int raw_cmd(u16 op, const u8* params, u8 len, u8* rp, int rp_len, u16 dev = 0)
{
    int fd = hci_socket(dev, CH_RAW);
    if (fd < 0)
        return -1;
    ufilter f = {1u << 4, {~0u, ~0u}, 0};
    sys(NR_SETSOCKOPT, fd, SOL_HCI, HCI_FILTER, (long)&f, sizeof(f));
    u8 cmd[260] = {0x01, (u8)op, (u8)(op >> 8), len};
    memcpy(cmd + 4, params, len);
    if (write(fd, cmd, 4 + len) != 4 + len) {
        close(fd);
        return -1;
    }
    for (;;) {
        u8 ev[300];
        int n = recv_timeout(fd, ev, sizeof(ev));
        if (n < 7) {
            close(fd);
            return -1;
        }
        if (ev[1] == 0x0e && (ev[4] | ev[5] << 8) == op) {
            memcpy(rp, ev + 6, n - 6 < rp_len ? n - 6 : rp_len);
            close(fd);
            return n - 6;
        }
    }
}

// A control socket that keeps the frames it read past: commands whose
// answers come late (pair device) interleave with the events they cause.
struct Control {
    int fd = -1;
    struct Frame {
        int len;
        u8 data[300];
    };
    Frame kept[16];
    int nkept = 0;

    bool open() { return (fd = hci_socket(HCI_DEV_NONE, CH_CONTROL)) >= 0; }
    bool send(u16 op, u16 index, const void* params, u16 len)
    {
        u8 pkt[300] = {(u8)op, (u8)(op >> 8), (u8)index, (u8)(index >> 8), (u8)len, (u8)(len >> 8)};
        memcpy(pkt + 6, params, len);
        return write(fd, pkt, 6 + len) == 6 + len;
    }
    // The next frame whose event code is `code` (and, for command replies,
    // whose opcode is `op`); its length, or -1 after `ms` without one.
    int wait(u16 code, u16 op, u8* out, int ms = 4000)
    {
        auto match = [&](const Frame& f) {
            u16 c = f.data[0] | f.data[1] << 8;
            return c == code && (op == 0 || (f.len >= 8 && (f.data[6] | f.data[7] << 8) == op));
        };
        for (int i = 0; i < nkept; i++)
            if (match(kept[i])) {
                int n = kept[i].len;
                memcpy(out, kept[i].data, n);
                for (int j = i + 1; j < nkept; j++)
                    kept[j - 1] = kept[j];
                nkept--;
                return n;
            }
        for (;;) {
            Frame f;
            f.len = recv_timeout(fd, f.data, sizeof(f.data), ms);
            if (f.len < 6)
                return -1;
            if (match(f)) {
                memcpy(out, f.data, f.len);
                return f.len;
            }
            if (nkept < 16)
                kept[nkept++] = f;
        }
    }
    // A command and its answer's status (command complete or status).
    int command(u16 op, const void* params, u16 len, u8* rp = nullptr, int rp_len = 0)
    {
        if (!send(op, 0, params, len))
            return -1000;
        return answer(op, rp, rp_len);
    }
    int answer(u16 op, u8* rp = nullptr, int rp_len = 0, int ms = 4000)
    {
        u8 f[300];
        int n = -1;
        // Whichever of complete or status comes first.
        for (int t = 0; t < ms / 50 && n < 0; t++) {
            n = wait(1, op, f, 25);
            if (n < 0)
                n = wait(2, op, f, 25);
        }
        if (n < 9)
            return -1001;
        if (rp)
            memcpy(rp, f + 9, n - 9 < rp_len ? n - 9 : rp_len);
        return f[8];
    }
};

}  // namespace btc
