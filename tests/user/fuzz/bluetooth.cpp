// Bluetooth-shaped socket calls: with fuzz_bt=1 each worker keeps a few
// Bluetooth sockets (L2CAP of every type, voice, HCI, and the protocols
// the kernel may not build) and the bt_* calls aim at them with addresses
// of the test image's controller and peer (or of nobody), PSMs, channel
// ids, security levels, modes and the options of each level.  The values
// are sound most of the time so that links, channels and pairings really
// start, and hostile the rest.
#include "fuzz.h"

namespace fuzz {

namespace {

typedef unsigned char u8;
typedef unsigned short u16;

constexpr int AF_BLUETOOTH = 31, SOCK_STREAM = 2, SOCK_DGRAM = 1, SOCK_RAW = 3, SOCK_SEQPACKET = 5,
              SOCK_NONBLOCK = 0x80;
constexpr int BTPROTO_L2CAP = 0, BTPROTO_HCI = 1, BTPROTO_SCO = 2, BTPROTO_RFCOMM = 3, BTPROTO_HIDP = 6;
constexpr u32 SOL_SOCKET = 0xffff, SOL_HCI = 0, SOL_L2CAP = 6, SOL_SCO = 17, SOL_RFCOMM = 18, SOL_BLUETOOTH = 274;

// The test image's controller and its peer in range (user-fuzz-bt-long),
// the wildcard, the local-address stand-in, and nobody.
constexpr u8 kAddrs[][6] = {
    {0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00}, {0x02, 0x00, 0x00, 0x3f, 0x1a, 0x00}, {0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0xff, 0xff, 0xff},          {0x99, 0x00, 0x00, 0x3f, 0x1a, 0x00},
};
constexpr u16 kPsms[] = {0x1001, 0x1001, 0x0001, 0x0003, 0x0011, 0x0013, 0x1003, 0x1005, 0x0005, 0x0000,
                         0x0002, 0x0100, 0x1000, 0xfffd, 0xffff};
constexpr u16 kCids[] = {0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x003f, 0x0040, 0x0041, 0xffff};

struct kind {
    int type, proto;
};
constexpr kind kKinds[] = {
    {SOCK_SEQPACKET, BTPROTO_L2CAP}, {SOCK_STREAM, BTPROTO_L2CAP}, {SOCK_DGRAM, BTPROTO_L2CAP},
    {SOCK_RAW, BTPROTO_L2CAP},       {SOCK_SEQPACKET, BTPROTO_SCO}, {SOCK_RAW, BTPROTO_HCI},
    {SOCK_STREAM, BTPROTO_RFCOMM},   {SOCK_RAW, BTPROTO_HIDP},
};

// Options by level: the name, and the size of a sound value.
struct option {
    u32 level, name, size;
};
constexpr option kOptions[] = {
    {SOL_BLUETOOTH, 4, 2},  // security level and key size
    {SOL_BLUETOOTH, 7, 4},  // deferred setup
    {SOL_BLUETOOTH, 8, 4},  // flushable
    {SOL_BLUETOOTH, 9, 1},  // power
    {SOL_BLUETOOTH, 10, 4}, // channel policy
    {SOL_L2CAP, 1, 12},     // options: MTUs, flush time-out, mode, FCS, retransmissions, window
    {SOL_L2CAP, 2, 6},      // connection information
    {SOL_L2CAP, 3, 4},      // link mode
    {SOL_SCO, 1, 2},
    {SOL_SCO, 2, 6},
    {SOL_RFCOMM, 3, 4},
    {SOL_HCI, 1, 4},        // data direction
    {SOL_HCI, 2, 16},       // filter
    {SOL_HCI, 3, 4},        // time stamps
    {SOL_SOCKET, 0x80, 8},  // linger
    {SOL_SOCKET, 0x1005, 8}, // send time-out, which bounds connect
    {SOL_SOCKET, 0x1006, 8},
    {SOL_SOCKET, 0x1002, 4},
};

// The controller ioctls, the generic socket ones and HIDP's.
constexpr u32 kIoctls[] = {0x400448d2, 0x400448d3, 0x400448d4, 0x400448d5, 0x400448d7, 0x800448c9, 0x800448cb,
                           0x800448cc, 0x800448dd, 0x800448de, 0x800448df, 0x800448e0, 0x800448e1, 0x800448e2,
                           0x800448e3, 0x800448e4, 0x800448e6, 0x800448e7, 0x800448f0, 0x800448ca, 0x800448c8,
                           0x400448d2, 0x7472,     0x467f,     0x8906};

constexpr u32 nr_socket = 4183, nr_bind = 4169, nr_connect = 4170, nr_listen = 4174, nr_accept = 4168,
              nr_setsockopt = 4181, nr_getsockopt = 4173, nr_ioctl = 4054, nr_shutdown = 4182;

int open_kind(rng& r, const kind& k)
{
    int type = k.type | (r.one_in(3) ? SOCK_NONBLOCK : 0);
    return sys(nr_socket, AF_BLUETOOTH, type, k.proto);
}

void remember(bt_pool& pool, int fd, int proto, rng& r)
{
    if (fd < 0)
        return;
    unsigned i = pool.n < sizeof(pool.fd) / sizeof(pool.fd[0]) ? pool.n++ : r.below(pool.n);
    pool.fd[i] = fd;
    pool.proto[i] = proto;
}

u32 word(const void* p) { return (u32)(unsigned long)p; }

void put16(u8* p, u16 v)
{
    p[0] = v & 0xff;
    p[1] = v >> 8;
}

// An address record for proto at rec; returns its length, now and then
// one that is short or long.
u32 address(rng& r, int proto, u8* rec)
{
    for (int i = 0; i < 16; i++)
        rec[i] = 0;
    u8 bdaddr[6];
    const u8* known = kAddrs[r.below(sizeof(kAddrs) / sizeof(kAddrs[0]))];
    bool random = r.one_in(6);
    for (int i = 0; i < 6; i++)
        bdaddr[i] = random ? (u8)r.next() : known[i];
    put16(rec, r.one_in(16) ? r.below(64) : AF_BLUETOOTH);
    u32 len;
    switch (proto) {
    case BTPROTO_HCI:
        put16(rec + 2, r.one_in(4) ? 0xffff : r.below(3));  // no device, hci0, ...
        put16(rec + 4, r.below(5));                          // raw, user, monitor, control, ...
        len = 6;
        break;
    case BTPROTO_L2CAP: {
        // A PSM or a fixed channel id (now and then both), then the
        // address and its type, mostly BR/EDR.
        bool cid = r.one_in(4), both = r.one_in(16);
        put16(rec + 2, !cid || both ? r.pick(kPsms) : 0);
        memcpy(rec + 4, bdaddr, 6);
        put16(rec + 10, cid || both ? r.pick(kCids) : 0);
        rec[12] = r.one_in(4) ? r.below(4) : 0;
        len = 14;
        break;
    }
    default:  // voice links, and a channel after the address
        memcpy(rec + 2, bdaddr, 6);
        rec[8] = r.below(32);
        len = proto == BTPROTO_SCO ? 8 : 9;
        break;
    }
    switch (r.below(10)) {
    case 0:
        return r.below(len);
    case 1:
        return len + 1 + r.below(120);
    default:
        return len;
    }
}

// A value for an option at rec; returns its length, sometimes the wrong one.
u32 option_value(rng& r, const option& o, u8* rec)
{
    for (int i = 0; i < 16; i++)
        rec[i] = r.one_in(3) ? (u8)r.next() : 0;
    if (o.level == SOL_BLUETOOTH && o.name == 4) {
        rec[0] = r.below(6);  // security: SDP, low, medium, high, and beyond
        rec[1] = r.one_in(2) ? 16 : r.below(20);
    } else if (o.level == SOL_BLUETOOTH) {
        rec[0] = r.below(o.name == 10 ? 4 : 3);
        rec[1] = rec[2] = rec[3] = 0;
    } else if (o.level == SOL_L2CAP && o.name == 1) {
        constexpr u16 mtus[] = {0, 23, 47, 48, 672, 1000, 4000, 65535};
        put16(rec, r.pick(mtus));
        put16(rec + 2, r.pick(mtus));
        put16(rec + 4, r.one_in(2) ? 0xffff : r.below(1000));
        rec[6] = r.below(6);  // basic, retransmission, flow control, enhanced, streaming, beyond
        rec[7] = r.below(3);  // FCS
        rec[8] = r.below(5);
        put16(rec + 10, r.one_in(2) ? 63 : r.below(0x4000));
    } else if (o.level == SOL_L2CAP && o.name == 3) {
        u32 lm = r.next() & 0x3f;
        for (int i = 0; i < 4; i++)
            rec[i] = lm >> (8 * i);
    } else if (o.level == SOL_SOCKET && o.name == 0x80) {
        // A linger that ends within a few seconds, or none.
        rec[0] = r.below(2);
        rec[4] = r.below(4);
    } else if (o.level == SOL_SOCKET && (o.name == 0x1005 || o.name == 0x1006)) {
        rec[0] = r.below(2);
        rec[4] = rec[5] = rec[6] = rec[7] = 0;
        u32 usec = r.below(1000000);
        for (int i = 0; i < 4; i++)
            rec[4 + i] = usec >> (8 * i);
    }
    switch (r.below(8)) {
    case 0:
        return r.below(o.size);
    case 1:
        return o.size + r.below(8);
    default:
        return o.size;
    }
}

}  // namespace

void bt_open_sockets(rng& r, bt_pool& pool)
{
    pool.n = 0;
    for (const kind& k : kKinds)
        remember(pool, open_kind(r, k), k.proto, r);
    // The controller up (for root workers), so that links really start;
    // workers take it down and up again among their calls.
    for (unsigned i = 0; i < pool.n; i++)
        if (pool.proto[i] == BTPROTO_HCI)
            sys(nr_ioctl, pool.fd[i], 0x800448c9, 0);
    // A second echo channel and voice socket, for a second link's worth.
    remember(pool, open_kind(r, kKinds[0]), BTPROTO_L2CAP, r);
    remember(pool, open_kind(r, kKinds[4]), BTPROTO_SCO, r);
}

bool bt_call(const call& c) { return c.name[0] == 'b' && c.name[1] == 't' && c.name[2] == '_'; }

void bt_shape(rng& r, bt_pool& pool, const call& c, u32* a, unsigned char* rec)
{
    unsigned i = pool.n ? r.below(pool.n) : 0;
    int proto = pool.n ? pool.proto[i] : BTPROTO_L2CAP;
    pool.chosen = proto;
    if (pool.n && !r.one_in(16))
        a[0] = pool.fd[i];
    switch (c.nr) {
    case nr_socket: {
        const kind& k = r.pick(kKinds);
        a[0] = r.one_in(16) ? r.below(40) : AF_BLUETOOTH;
        a[1] = k.type | (r.one_in(3) ? SOCK_NONBLOCK : 0);
        a[2] = r.one_in(16) ? r.below(10) : k.proto;
        break;
    }
    case nr_bind:
    case nr_connect:
        if (!r.one_in(10)) {
            a[2] = address(r, proto, rec);
            a[1] = word(rec);
        }
        break;
    case nr_listen:
        a[1] = r.one_in(4) ? r.next() : r.below(8);
        break;
    case nr_accept:
        a[1] = word(rec);
        *(u32*)(rec + 64) = r.one_in(4) ? r.below(32) : 14;
        a[2] = word(rec + 64);
        break;
    case nr_setsockopt:
    case nr_getsockopt: {
        const option& o = r.pick(kOptions);
        a[1] = o.level;
        a[2] = r.one_in(12) ? r.below(16) : o.name;
        u32 len = option_value(r, o, rec);
        a[3] = word(rec);
        if (c.nr == nr_setsockopt) {
            a[4] = len;
        } else {
            *(u32*)(rec + 64) = len;
            a[4] = word(rec + 64);
        }
        break;
    }
    case nr_ioctl: {
        u32 cmd = r.pick(kIoctls);
        a[1] = cmd;
        u16 dev = r.one_in(4) ? r.below(4) : 0;
        if (cmd >= 0x800448c9 && cmd <= 0x800448cc) {
            // Up, down, reset and statistics take the device number itself.
            a[2] = dev;
            break;
        }
        // The device (or how many devices a list has room for), how many
        // links, and the request's value; or the peer's address for the
        // link and authentication queries.
        put16(rec, cmd == 0x400448d2 ? 1 + r.below(8) : dev);
        put16(rec + 2, 1 + r.below(8));
        u32 opt = r.one_in(4) ? r.next() : r.below(4);
        for (int k = 0; k < 4; k++)
            rec[4 + k] = opt >> (8 * k);
        if (cmd == 0x400448d5 || cmd == 0x400448d7)
            memcpy(rec, kAddrs[1], 6), rec[6] = 1 + r.below(2);
        if (!r.one_in(6))
            a[2] = word(rec);
        break;
    }
    case nr_shutdown:
        a[1] = r.below(4);
        break;
    }
}

void bt_remember(rng& r, bt_pool& pool, const call& c, const u32* a, long ret)
{
    if (c.nr == nr_socket && a[0] == AF_BLUETOOTH)
        remember(pool, ret, a[2], r);
    else if (c.nr == nr_accept && ret >= 0)
        remember(pool, ret, pool.chosen, r);
}

}  // namespace fuzz
