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
               NR_GETSOCKOPT = 4173, NR_POLL = 4188, NR_LISTEN = 4174, NR_ACCEPT = 4168, NR_SEND = 4178,
               NR_RECV = 4175;
constexpr int AF_BLUETOOTH = 31, SOCK_STREAM = 2, SOCK_SEQPACKET = 5, SOCK_RAW = 3, BTPROTO_HCI = 1,
              BTPROTO_SCO = 2, SOL_HCI = 0, HCI_FILTER = 2;
constexpr int EINVAL = 22, EALREADY = 149;
constexpr u16 HCI_DEV_NONE = 0xffff, CH_RAW = 0, CH_MONITOR = 2, CH_CONTROL = 3;
constexpr unsigned HCIDEVUP = 0x800448c9u, HCIDEVDOWN = 0x800448cau, HCIGETDEVLIST = 0x400448d2u, HCIGETDEVINFO = 0x400448d3u,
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
struct dev_list {
    u16 num;
    struct {
        u16 id;
        unsigned opt;
    } req[4];
};
struct dev_info {
    u16 id;
    char name[8];
    u8 bdaddr[6];
    unsigned flags;
    u8 type;
    u8 features[8];
    unsigned pkt_type, link_policy, link_mode;
    u16 acl_mtu, acl_pkts, sco_mtu, sco_pkts;
    unsigned stat[10];
};
static_assert(sizeof(dev_info) == 92);
struct conn_info {
    u16 handle;
    u8 bdaddr[6];
    u8 type, out;
    u16 state;
    unsigned link_mode;
} __attribute__((packed));
static_assert(sizeof(conn_info) == 16);

inline int ioctl(int fd, unsigned cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }

inline void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}

inline long now_ms()
{
    constexpr long NR_CLOCK_GETTIME = 4263;
    constexpr int CLOCK_MONOTONIC = 1;
    long ts[2] = {};
    sys(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)ts);
    return ts[0] * 1000 + ts[1] / 1000000;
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

// Controller `id`'s information: 0, or the error.
inline int dev_info_of(u16 id, dev_info& di)
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    if (fd < 0)
        return fd;
    di = {};
    di.id = id;
    int err = ioctl(fd, HCIGETDEVINFO, &di);
    close(fd);
    return err;
}

// Polls the controller list on `fd` until it holds `want` controllers
// (ten seconds at most); the ioctl's error, else 0 with the list in l.
inline int wait_dev_list(int fd, dev_list& l, int want)
{
    l = {};
    for (int t = 0; t < 200; t++) {
        l.num = 4;
        int err = ioctl(fd, HCIGETDEVLIST, &l);
        if (err)
            return err;
        if (l.num >= want)
            break;
        sleep_ms(50);
    }
    return 0;
}

// The links of controller `dev` (four at most) in ci: their number, or -1.
inline int conn_list(u16 dev, conn_info (&ci)[4])
{
    int fd = hci_socket(dev, CH_RAW);
    if (fd < 0)
        return -1;
    struct {
        u16 dev_id, conn_num;
        conn_info ci[4];
    } list = {dev, 4, {}};
    int err = ioctl(fd, HCIGETCONNLIST, &list);
    close(fd);
    if (err)
        return -1;
    for (int i = 0; i < list.conn_num && i < 4; i++)
        ci[i] = list.ci[i];
    return list.conn_num < 4 ? list.conn_num : 4;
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

// A management command to controller 0 whose answer nobody waits for
// (at most 58 parameter bytes).
inline void mgmt_send(int fd, u16 op, const void* p, u16 len)
{
    u8 pkt[64] = {(u8)op, (u8)(op >> 8), 0, 0, (u8)len, 0};
    memcpy(pkt + 6, p, len);
    write(fd, pkt, 6 + len);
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

// Waits for hci0 to appear and brings it up: 0, or the line of the
// check that failed.
inline int hci0_up()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    CHECK(fd >= 0);
    dev_list l;
    CHECK(wait_dev_list(fd, l, 1) == 0);
    CHECK(l.num >= 1);
    int err = ioctl(fd, HCIDEVUP, (void*)0);
    CHECK(err == 0 || err == -EALREADY);
    close(fd);
    return 0;
}

// Brings hci0 up, retrying while it is still being registered: 0, or the
// last error.
inline int hci0_up_retry()
{
    int fd = sys(NR_SOCKET, AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI);
    if (fd < 0)
        return fd;
    int err = -1;
    for (int t = 0; t < 200 && err; t++) {
        err = ioctl(fd, HCIDEVUP, (void*)0);
        if (err == -EALREADY)
            err = 0;
        if (err)
            sleep_ms(50);
    }
    close(fd);
    return err;
}

// The EIR of a management device-found event holds this complete name.
inline bool found_name(const u8* ev, int n, const char* name)
{
    int eir_len = ev[6 + 12] | ev[6 + 13] << 8;
    const u8* eir = ev + 6 + 14;
    for (int at = 0; at + 1 < eir_len && 6 + 14 + at < n;) {
        int len = eir[at];
        if (len == 0)
            break;
        if (eir[at + 1] == 0x09 && len - 1 == (int)strlen(name) && !memcmp(eir + at + 2, name, len - 1))
            return true;
        at += len + 1;
    }
    return false;
}

// L2CAP sockets and the HIDP control socket.
constexpr int BTPROTO_L2CAP = 0, BTPROTO_HIDP = 6, SOL_L2CAP = 6, L2CAP_OPTIONS = 1, SOL_BLUETOOTH = 274,
              BT_SECURITY = 4;
constexpr unsigned HIDPCONNADD = 0x800448c8u, HIDPCONNDEL = 0x800448c9u, HIDPGETCONNLIST = 0x400448d2u,
                   HIDPGETCONNINFO = 0x400448d3u;

struct sockaddr_l2 {
    u16 family;
    u16 psm;
    u8 bdaddr[6];
    u16 cid;
    u8 type;
    u8 pad;
} __attribute__((packed));
static_assert(sizeof(sockaddr_l2) == 14);
struct l2cap_options {
    u16 omtu, imtu, flush_to;
    u8 mode, fcs, max_tx;
    u16 txwin;
};
static_assert(sizeof(l2cap_options) == 12);
struct hidp_connadd_req {
    int ctrl_sock, intr_sock;
    u16 parser, rd_size;
    const u8* rd_data;
    u8 country, subclass;
    u16 vendor, product, version;
    unsigned flags, idle_to;
    char name[128];
};
static_assert(sizeof(hidp_connadd_req) == 160);
struct hidp_conndel_req {
    u8 bdaddr[6];
    u16 pad;
    unsigned flags;
};
struct hidp_conninfo {
    u8 bdaddr[6];
    u16 pad;
    unsigned flags;
    u16 state, vendor, product, version;
    char name[128];
};
static_assert(sizeof(hidp_conninfo) == 148);
struct hidp_connlist_req {
    unsigned cnum;
    hidp_conninfo* ci;
};

inline unsigned get_u32(int fd, int level, int opt)
{
    unsigned v = 0xdeadbeef;
    int len = 4;
    sys(NR_GETSOCKOPT, fd, level, opt, (long)&v, (long)&len);
    return v;
}

inline int set_u32(int fd, int level, int opt, unsigned v) { return sys(NR_SETSOCKOPT, fd, level, opt, (long)&v, 4); }

inline int send_all(int fd, const u8* buf, int len)
{
    for (int done = 0; done < len;) {
        int n = sys(NR_SEND, fd, (long)(buf + done), len - done, 0);
        if (n <= 0)
            return n;
        done += n;
    }
    return len;
}

// Test data that differs by seed and position.
inline void fill(u8* buf, int len, int seed)
{
    for (int i = 0; i < len; i++)
        buf[i] = (u8)(seed * 31 + i * 7 + (i >> 8));
}

// The input device of that name among /dev/input/event0..3, opened
// without blocking (its number in *n), or -1.
constexpr unsigned EVIOCGNAME64 = 0x40404506u;
inline int find_event_device(const char* name, int* n = nullptr)
{
    for (int k = 0; k < 4; k++) {
        char path[32];
        snprintf(path, sizeof(path), "/dev/input/event%d", k);
        int fd = open(path, O_RDWR | 0x80);
        if (fd < 0)
            continue;
        char got[64] = {};
        if (ioctl(fd, EVIOCGNAME64, got) > 0 && !strcmp(got, name)) {
            if (n)
                *n = k;
            return fd;
        }
        close(fd);
    }
    return -1;
}

// Whether a kernel thread of this name (or with it as prefix) runs.
inline bool thread_named(const char* name)
{
    char path[32], comm[64];
    for (int pid = 2; pid < 400; pid++) {
        snprintf(path, sizeof(path), "/proc/%d/comm", pid);
        if (slurp(path, comm, sizeof(comm)) > 0 && !memcmp(comm, name, strlen(name)))
            return true;
    }
    return false;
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
    // Powered, pairable and connectable, pairing by numeric comparison
    // (display yes/no) with no stored link keys: 0, or the line of the
    // check that failed.
    int ssp_setup()
    {
        u8 one = 1, rp[8], none[3] = {}, yesno = 1;
        CHECK(command(0x0005, &one, 1, rp, 4) == 0);  // powered
        CHECK(command(0x0009, &one, 1) == 0);         // pairable
        CHECK(command(0x000b, &one, 1) == 0);         // simple pairing
        CHECK(command(0x0007, &one, 1) == 0);         // connectable
        CHECK(command(0x0018, &yesno, 1) == 0);       // IO capability
        CHECK(command(0x0012, none, 3) == 0);         // load link keys
        return 0;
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
