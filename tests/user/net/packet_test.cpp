// Packet sockets from user space on loopback and eth0: the three socket
// types, options and their errors, statistics, filters, memberships,
// rings of the three formats through mmap, transmit rings and fanout
// groups.  Frames sent on eth0 are checked in the recorded pcap.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_SOCKET = 4183, NR_BIND = 4169, NR_GETSOCKNAME = 4172, NR_GETPEERNAME = 4171, NR_SENDTO = 4180,
               NR_RECVFROM = 4176, NR_RECVMSG = 4177, NR_SETSOCKOPT = 4181, NR_GETSOCKOPT = 4173, NR_POLL = 4188,
               NR_IOCTL = 4054;
constexpr int EAGAIN = 11, EBUSY = 16, ENODEV = 19, EINVAL = 22, EMSGSIZE = 97,
              ENOPROTOOPT = 99, ESOCKTNOSUPPORT = 121, EOPNOTSUPP = 122, EADDRNOTAVAIL = 126, EALREADY = 149,
              ENOTCONN = 134, ENXIO = 6;
constexpr int AF_INET = 2, AF_PACKET = 17, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_PACKET = 10;
constexpr int SOL_SOCKET = 0xffff, SOL_PACKET = 263, SO_ATTACH_FILTER = 26;
constexpr int PACKET_ADD_MEMBERSHIP = 1, PACKET_DROP_MEMBERSHIP = 2, PACKET_RX_RING = 5, PACKET_STATISTICS = 6,
              PACKET_AUXDATA = 8, PACKET_VERSION = 10, PACKET_HDRLEN = 11, PACKET_RESERVE = 12,
              PACKET_TX_RING = 13, PACKET_LOSS = 14, PACKET_VNET_HDR = 15, PACKET_FANOUT = 18,
              PACKET_TX_HAS_OFF = 19;
constexpr int MSG_DONTWAIT = 0x40, MSG_TRUNC = 0x20, MSG_ERRQUEUE = 0x2000;
constexpr u32 ENOMSG = 35;
constexpr int POLLIN = 1, POLLOUT = 4;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCSIFADDR = 0x8916, SIOCGIFINDEX = 0x8933;
constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1;

constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }
constexpr u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
constexpr u16 ETH_P_ALL = 3, ETH_P_IP = 0x0800, ETH_P_TEST = 0x88b5;

struct sockaddr_ll {
    u16 family, protocol;
    int ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};
struct sockaddr_in {
    u16 family, port;
    u32 addr;
    u8 zero[8];
};
struct ifreq {
    char name[16];
    union {
        sockaddr_in addr;
        short flags;
        int index;
    };
};
struct iovec {
    void* base;
    size_t len;
};
struct msghdr {
    void* name;
    int namelen;
    iovec* iov;
    size_t iovlen;
    void* control;
    size_t controllen;
    unsigned int flags;
};
struct cmsghdr {
    size_t len;
    int level, type;
};
struct tpacket_auxdata {
    u32 status, len, snaplen;
    u16 mac, net, vlan_tci, padding;
};
struct tpacket_req {
    unsigned block_size, block_nr, frame_size, frame_nr;
};
struct tpacket_req3 {
    unsigned block_size, block_nr, frame_size, frame_nr, retire_tov, sizeof_priv, feature_req;
};
struct tpacket2_hdr {
    u32 status, len, snaplen;
    u16 mac, net;
    u32 sec, nsec;
    u16 vlan_tci, padding;
};
struct tpacket3_hdr {
    u32 next_offset, sec, nsec, snaplen, len, status;
    u16 mac, net;
    u32 rxhash, vlan_tci;
};
struct block_desc {
    u32 version, offset_to_priv, block_status, num_pkts, offset_to_first_pkt, blk_len;
    u32 seq_lo, seq_hi;
    u32 first_sec, first_nsec, last_sec, last_nsec;
};
struct sock_filter {
    u16 code;
    u8 jt, jf;
    u32 k;
};
struct sock_fprog {
    u16 len;
    sock_filter* filter;
};
struct pollfd {
    int fd;
    short events, revents;
};

int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }
int ioc(int fd, unsigned long cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int setopt(int fd, int name, const void* val, int len) { return sys(NR_SETSOCKOPT, fd, SOL_PACKET, name, (long)val, len); }
int setint(int fd, int name, int v) { return setopt(fd, name, &v, sizeof(v)); }
int getopt(int fd, int name, void* val, int* len) { return sys(NR_GETSOCKOPT, fd, SOL_PACKET, name, (long)val, (long)len); }
int getint(int fd, int name)
{
    int v = -1, len = sizeof(v);
    int r = getopt(fd, name, &v, &len);
    return r < 0 ? r : v;
}
int wait_in(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    int r = sys(NR_POLL, (long)&p, 1, ms);
    return r <= 0 ? r : p.revents;
}

int ifindex(const char* name)
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = {};
    memcpy(r.name, name, strlen(name));
    int e = ioc(fd, SIOCGIFINDEX, &r);
    close(fd);
    return e < 0 ? e : r.index;
}

sockaddr_ll ll(u16 proto, int idx)
{
    sockaddr_ll a = {};
    a.family = AF_PACKET;
    a.protocol = be16(proto);
    a.ifindex = idx;
    return a;
}
int bind_ll(int fd, u16 proto, int idx)
{
    sockaddr_ll a = ll(proto, idx);
    return sys(NR_BIND, fd, (long)&a, sizeof(a));
}

// One UDP datagram through loopback to port 9 (nobody listens).
int udp_to_lo(const char* text, int len)
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {AF_INET, be16(9), ip(127, 0, 0, 1), {}};
    int r = sys(NR_SENDTO, fd, (long)text, len, 0, (long)&to, sizeof(to));
    close(fd);
    return r;
}

int test_creation_and_options()
{
    CHECK(sock(AF_PACKET, SOCK_STREAM, 0) == -ESOCKTNOSUPPORT);
    int fd = sock(AF_PACKET, SOCK_RAW, 0);
    CHECK(fd >= 0);
    sockaddr_ll a = ll(ETH_P_ALL, 0);
    CHECK(sys(NR_BIND, fd, (long)&a, 19) == -EINVAL);
    a.family = AF_INET;
    CHECK(sys(NR_BIND, fd, (long)&a, sizeof(a)) == -EINVAL);
    CHECK(bind_ll(fd, ETH_P_ALL, 999) == -ENODEV);
    int len = sizeof(a);
    CHECK(sys(NR_GETPEERNAME, fd, (long)&a, (long)&len) == -EOPNOTSUPP);
    int v = 1;
    CHECK(sys(NR_SETSOCKOPT, fd, 262, PACKET_AUXDATA, (long)&v, 4) == -ENOPROTOOPT);

    // Header lengths by version; version 3 does not exist.
    static const int hdrlen[] = {24, 28, 36};
    for (int ver = 0; ver < 3; ver++) {
        int q = ver;
        len = sizeof(q);
        CHECK(getopt(fd, PACKET_HDRLEN, &q, &len) == 0 && q == hdrlen[ver] && len == 4);
    }
    int q = 3;
    len = sizeof(q);
    CHECK(getopt(fd, PACKET_HDRLEN, &q, &len) == -EINVAL);
    CHECK(setint(fd, PACKET_VERSION, 3) == -EINVAL);
    CHECK(setint(fd, PACKET_VERSION, 1) == 0 && getint(fd, PACKET_VERSION) == 1);
    long long eight = 0;
    CHECK(setopt(fd, PACKET_TX_HAS_OFF, &eight, 8) == -EINVAL);
    CHECK(setopt(fd, PACKET_RESERVE, &eight, 8) == -EINVAL);
    CHECK(setint(fd, PACKET_RESERVE, 4) == 0 && getint(fd, PACKET_RESERVE) == 4);
    CHECK(setint(fd, 99, 1) == -ENOPROTOOPT && getint(fd, 99) == -ENOPROTOOPT);
    CHECK(getint(fd, PACKET_RX_RING) == -ENOPROTOOPT);
    int dg = sock(AF_PACKET, SOCK_DGRAM, 0);
    CHECK(setint(dg, PACKET_VNET_HDR, 1) == -EINVAL);
    CHECK(setint(fd, PACKET_VNET_HDR, 1) == 0 && getint(fd, PACKET_VNET_HDR) == 1);
    len = -1;
    CHECK(getopt(fd, PACKET_VERSION, &q, &len) == -EINVAL);

    // Memberships: short requests and addresses longer than the request.
    int lo = ifindex("lo");
    CHECK(lo > 0);
    struct {
        int ifindex;
        u16 type, alen;
        u8 addr[8];
    } mr = {lo, 1 /* promiscuous */, 0, {}};
    CHECK(setopt(fd, PACKET_ADD_MEMBERSHIP, &mr, 15) == -EINVAL);
    mr.alen = 9;
    CHECK(setopt(fd, PACKET_ADD_MEMBERSHIP, &mr, 16) == -EINVAL);
    mr.alen = 0;
    mr.ifindex = 999;
    CHECK(setopt(fd, PACKET_ADD_MEMBERSHIP, &mr, 16) == -ENODEV);
    mr.ifindex = lo;
    CHECK(setopt(fd, PACKET_ADD_MEMBERSHIP, &mr, 16) == 0);
    CHECK(setopt(fd, PACKET_ADD_MEMBERSHIP, &mr, 16) == 0);
    CHECK(setopt(fd, PACKET_DROP_MEMBERSHIP, &mr, 16) == 0);
    CHECK(setopt(fd, PACKET_DROP_MEMBERSHIP, &mr, 16) == 0);
    CHECK(setopt(fd, PACKET_DROP_MEMBERSHIP, &mr, 16) == -EADDRNOTAVAIL);

    // Names: bound to loopback, the device's type and address length.
    CHECK(bind_ll(dg, ETH_P_IP, lo) == 0);
    sockaddr_ll got = {};
    len = sizeof(got);
    CHECK(sys(NR_GETSOCKNAME, dg, (long)&got, (long)&len) == 0);
    CHECK(got.family == AF_PACKET && got.ifindex == lo && got.protocol == be16(ETH_P_IP) && got.hatype == 772);
    CHECK(got.halen == 6 && len == 18);

    // The old interface names devices.
    int old = sock(AF_PACKET, SOCK_PACKET, be16(ETH_P_ALL));
    CHECK(old >= 0);
    struct {
        u16 family;
        char dev[14];
    } sa = {AF_PACKET, "nosuchdev"};
    CHECK(sys(NR_BIND, old, (long)&sa, 16) == -ENODEV);
    CHECK(sys(NR_BIND, old, (long)&sa, 18) == -EINVAL);
    memcpy(sa.dev, "lo\0\0\0\0\0\0\0", 10);
    CHECK(sys(NR_BIND, old, (long)&sa, 16) == 0);
    len = 16;
    memset(&sa, 0x55, sizeof(sa));
    CHECK(sys(NR_GETSOCKNAME, old, (long)&sa, (long)&len) == 0 && !strcmp(sa.dev, "lo") && len == 16);
    CHECK(sys(NR_SENDTO, old, (long)"x", 1, 0, 0, 0) == -ENOTCONN);
    CHECK(setint(old, PACKET_AUXDATA, 1) == -EOPNOTSUPP);

    // Every socket is listed.
    static char buf[4096];
    CHECK(utest::slurp("/proc/net/packet", buf, sizeof(buf)) > 0);
    CHECK(!memcmp(buf, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 56));
    // A datagram socket bound to IPv4 on loopback, running.
    char want[32];
    snprintf(want, sizeof(want), " 1    0800   %d     1 ", lo);
    bool found = false;
    for (char* p = buf; *p && !found; p++)
        found = !memcmp(p, want, strlen(want));
    CHECK(found);
    return 0;
}

int test_loopback_receive()
{
    int lo = ifindex("lo");
    int raw = sock(AF_PACKET, SOCK_RAW, 0), dg = sock(AF_PACKET, SOCK_DGRAM, 0);
    CHECK(bind_ll(raw, ETH_P_IP, lo) == 0 && bind_ll(dg, ETH_P_IP, lo) == 0);
    CHECK(setint(raw, PACKET_AUXDATA, 1) == 0);
    // A filter accepting 60 bytes of each frame.
    sock_filter accept60[] = {{0x06, 0, 0, 60}};
    sock_fprog prog = {1, accept60};
    CHECK(sys(NR_SETSOCKOPT, raw, SOL_SOCKET, SO_ATTACH_FILTER, (long)&prog, sizeof(prog)) == 0);

    static char payload[100];
    memset(payload, 'p', sizeof(payload));
    CHECK(udp_to_lo(payload, sizeof(payload)) == 100);
    CHECK(wait_in(raw, 2000) & POLLIN);
    // Raw: the whole frame from the link-layer header, cut to 60.
    static u8 frame[256];
    sockaddr_ll from = {};
    static char ctl[64] __attribute__((aligned(4)));
    iovec iov = {frame, sizeof(frame)};
    msghdr m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(sys(NR_RECVMSG, raw, (long)&m, 0) == 60);
    CHECK(frame[12] == 0x08 && frame[13] == 0x00 && frame[14] == 0x45);
    CHECK(from.pkttype == 0 && from.ifindex == lo && from.protocol == be16(ETH_P_IP) && m.namelen == 18);
    auto* c = reinterpret_cast<cmsghdr*>(ctl);
    CHECK(m.controllen >= sizeof(cmsghdr) + sizeof(tpacket_auxdata) && c->level == SOL_PACKET && c->type == 8);
    auto* aux = reinterpret_cast<tpacket_auxdata*>(c + 1);
    CHECK(aux->len == 14 + 20 + 8 + 100 && aux->snaplen == 60 && aux->mac == 0 && aux->net == 14);
    CHECK((aux->status & 1) == 1);

    // Datagram: from the network header, the whole datagram.
    CHECK(wait_in(dg, 2000) & POLLIN);
    int n = sys(NR_RECVFROM, dg, (long)frame, sizeof(frame), 0, 0, 0);
    CHECK(n == 20 + 8 + 100 && frame[0] == 0x45);
    // A short buffer truncates; asking for the length gets it all.
    CHECK(udp_to_lo(payload, 10) == 10);
    CHECK(wait_in(dg, 2000) & POLLIN);
    CHECK(sys(NR_RECVFROM, dg, (long)frame, 4, MSG_TRUNC, 0, 0) == 38);
    CHECK(sys(NR_RECVFROM, dg, (long)frame, 4, MSG_DONTWAIT, 0, 0) == -EAGAIN);

    // Statistics count and clear.
    struct {
        unsigned packets, drops;
    } st = {};
    int len = sizeof(st);
    CHECK(getopt(dg, PACKET_STATISTICS, &st, &len) == 0 && len == 8 && st.packets == 2 && st.drops == 0);
    CHECK(getopt(dg, PACKET_STATISTICS, &st, &len) == 0 && st.packets == 0);
    // Flags that do not belong to a receive.
    CHECK(sys(NR_RECVFROM, dg, (long)frame, 4, 0x100, 0, 0) == -EINVAL);
    return 0;
}

int test_send()
{
    int eth = ifindex("eth0");
    CHECK(eth > 0);
    int raw = sock(AF_PACKET, SOCK_RAW, 0);
    // Unbound without an address: no device.
    CHECK(sys(NR_SENDTO, raw, (long)"x", 1, 0, 0, 0) == -ENXIO);
    sockaddr_ll to = ll(ETH_P_TEST, eth);
    CHECK(sys(NR_SENDTO, raw, (long)"x", 1, 0, (long)&to, 19) == -EINVAL);

    // A whole frame to broadcast with a marker the pcap is searched for.
    static u8 frame[1600];
    memset(frame, 0, sizeof(frame));
    memset(frame, 0xff, 6);
    frame[6] = 0x02;
    frame[11] = 0x01;
    frame[12] = 0x88;
    frame[13] = 0xb5;
    memcpy(frame + 14, "raw-frame-marker", 16);
    CHECK(sys(NR_SENDTO, raw, (long)frame, 60, 0, (long)&to, sizeof(to)) == 60);
    // Longer than MTU + header only with a VLAN tag in bytes 12-13.
    CHECK(sys(NR_SENDTO, raw, (long)frame, 1518, 0, (long)&to, sizeof(to)) == -EMSGSIZE);
    frame[12] = 0x81;
    frame[13] = 0x00;
    frame[14] = 0x00;
    frame[15] = 0x05;
    frame[16] = 0x88;
    frame[17] = 0xb5;
    memcpy(frame + 18, "vlan-frame-marker", 17);
    CHECK(sys(NR_SENDTO, raw, (long)frame, 1518, 0, (long)&to, sizeof(to)) == 1518);

    // Datagram sockets get their header built from the address.
    int dg = sock(AF_PACKET, SOCK_DGRAM, 0);
    sockaddr_ll bc = ll(ETH_P_TEST, eth);
    bc.halen = 6;
    memset(bc.addr, 0xff, 6);
    CHECK(sys(NR_SENDTO, dg, (long)"dgram-frame-marker", 18, 0, (long)&bc, sizeof(bc)) == 18);

    // The old interface addresses the device by name.
    int old = sock(AF_PACKET, SOCK_PACKET, 0);
    struct {
        u16 family;
        char dev[14];
        u16 proto;
    } sa = {AF_PACKET, "eth0", be16(ETH_P_TEST)};
    memset(frame, 0xff, 6);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    memcpy(frame + 14, "spkt-frame-marker", 17);
    CHECK(sys(NR_SENDTO, old, (long)frame, 60, 0, (long)&sa, 18) == 60);
    CHECK(sys(NR_SENDTO, old, (long)frame, 60, 0, (long)&sa, 15) == -EINVAL);
    memcpy(sa.dev, "nosuch", 7);
    CHECK(sys(NR_SENDTO, old, (long)frame, 60, 0, (long)&sa, 18) == -ENODEV);
    return 0;
}

void* map(int fd, size_t size)
{
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

int test_rings()
{
    int lo = ifindex("lo");
    int fd = sock(AF_PACKET, SOCK_RAW, 0);
    CHECK(bind_ll(fd, ETH_P_IP, lo) == 0);
    // Geometry: frames must fill the blocks exactly and hold the header.
    struct {
        tpacket_req r;
        int err;
    } const geometry[] = {
        {{4096, 4, 2048, 7}, -EINVAL},
        {{4096, 4, 2040, 8}, -EINVAL},
        {{6000, 4, 2000, 12}, -EINVAL},
        {{4096, 4, 48, 340}, -EINVAL},
        {{0, 4, 2048, 8}, -EINVAL},
        {{0, 0, 0, 8}, -EINVAL},
    };
    for (const auto& g : geometry)
        CHECK(setopt(fd, PACKET_RX_RING, &g.r, sizeof(g.r)) == g.err);
    tpacket_req ok = {4096, 4, 2048, 8};
    // A reserve that wraps when added to the header leaves no room either.
    CHECK(setint(fd, PACKET_RESERVE, -16) == 0);
    CHECK(setopt(fd, PACKET_RX_RING, &ok, sizeof(ok)) == -EINVAL);
    CHECK(setint(fd, PACKET_RESERVE, 0) == 0);
    CHECK(setopt(fd, PACKET_RX_RING, &ok, 15) == -EINVAL);
    CHECK(setint(fd, PACKET_VERSION, 1) == 0);
    CHECK(setopt(fd, PACKET_RX_RING, &ok, sizeof(ok)) == 0);
    CHECK(setopt(fd, PACKET_RX_RING, &ok, sizeof(ok)) == -EBUSY);
    CHECK(setint(fd, PACKET_VERSION, 0) == -EBUSY);
    CHECK(setint(fd, PACKET_LOSS, 1) == -EBUSY);
    CHECK(mmap_failed(map(fd, 4096 * 3)));
    auto* ring = static_cast<u8*>(map(fd, 4096 * 4));
    CHECK(!mmap_failed(ring));
    // A mapped ring cannot change.
    tpacket_req none = {};
    CHECK(setopt(fd, PACKET_RX_RING, &none, sizeof(none)) == -EBUSY);

    static char payload[64];
    memset(payload, 'r', sizeof(payload));
    CHECK(udp_to_lo(payload, sizeof(payload)) == 64);
    CHECK(wait_in(fd, 2000) & POLLIN);
    auto* h = reinterpret_cast<tpacket2_hdr*>(ring);
    CHECK(h->status & 1);
    CHECK(h->mac == 66 && h->net == 80 && h->len == 14 + 20 + 8 + 64 && h->snaplen == h->len);
    CHECK(ring[h->net] == 0x45 && ring[h->mac + 12] == 0x08);
    auto* sll = reinterpret_cast<sockaddr_ll*>(ring + 32);
    CHECK(sll->family == AF_PACKET && sll->ifindex == lo && sll->protocol == be16(ETH_P_IP));
    // Fill the rest of the ring and one more: the drop is counted, and
    // no frame is overwritten.
    h->status = 0;
    for (int i = 0; i < 9; i++)
        CHECK(udp_to_lo(payload, sizeof(payload)) == 64);
    for (int i = 1; i < 8; i++)
        CHECK(reinterpret_cast<tpacket2_hdr*>(ring + (i / 2) * 4096 + (i % 2) * 2048)->status & 1);
    CHECK(h->status & 1);
    struct {
        unsigned packets, drops;
    } st = {};
    int len = sizeof(st);
    CHECK(getopt(fd, PACKET_STATISTICS, &st, &len) == 0 && st.drops == 1 && st.packets == 10);
    munmap(ring, 4096 * 4);
    CHECK(setopt(fd, PACKET_RX_RING, &none, sizeof(none)) == 0);
    close(fd);

    // Format 3: blocks closed by their timer.
    fd = sock(AF_PACKET, SOCK_RAW, 0);
    CHECK(bind_ll(fd, ETH_P_IP, lo) == 0);
    CHECK(setint(fd, PACKET_VERSION, 2) == 0);
    tpacket_req3 r3 = {4096, 2, 2048, 4, 100, 0, 0};
    CHECK(setopt(fd, PACKET_RX_RING, &r3, 16) == -EINVAL);
    CHECK(setopt(fd, PACKET_TX_RING, &r3, sizeof(r3)) == -EINVAL);
    CHECK(setopt(fd, PACKET_RX_RING, &r3, sizeof(r3)) == 0);
    ring = static_cast<u8*>(map(fd, 4096 * 2));
    CHECK(!mmap_failed(ring));
    CHECK(udp_to_lo(payload, sizeof(payload)) == 64);
    CHECK(wait_in(fd, 3000) & POLLIN);
    auto* b = reinterpret_cast<block_desc*>(ring);
    CHECK(b->block_status == 0x21);
    CHECK(b->version == 2 && b->num_pkts == 1 && b->offset_to_first_pkt == 48 && b->seq_lo == 1);
    auto* p3 = reinterpret_cast<tpacket3_hdr*>(ring + 48);
    CHECK(p3->next_offset == 0 && p3->len == 14 + 20 + 8 + 64 && p3->mac == 82 && p3->net == 96);
    CHECK(b->last_sec == p3->sec && b->last_nsec == p3->nsec);
    b->block_status = 0;
    munmap(ring, 4096 * 2);
    close(fd);

    // A private area moves the first packet.
    fd = sock(AF_PACKET, SOCK_RAW, 0);
    CHECK(bind_ll(fd, ETH_P_IP, lo) == 0 && setint(fd, PACKET_VERSION, 2) == 0);
    r3.sizeof_priv = 1;
    CHECK(setopt(fd, PACKET_RX_RING, &r3, sizeof(r3)) == 0);
    ring = static_cast<u8*>(map(fd, 4096 * 2));
    CHECK(!mmap_failed(ring));
    CHECK(reinterpret_cast<block_desc*>(ring)->offset_to_first_pkt == 56);
    CHECK(reinterpret_cast<block_desc*>(ring)->seq_lo == 1);
    munmap(ring, 4096 * 2);
    close(fd);
    return 0;
}

int test_tx_ring()
{
    int eth = ifindex("eth0");
    int fd = sock(AF_PACKET, SOCK_RAW, 0);
    CHECK(bind_ll(fd, ETH_P_TEST, eth) == 0);
    CHECK(setint(fd, PACKET_VERSION, 1) == 0);
    tpacket_req r = {4096, 1, 2048, 2};
    CHECK(setopt(fd, PACKET_TX_RING, &r, sizeof(r)) == 0);
    auto* ring = static_cast<u8*>(map(fd, 4096));
    CHECK(!mmap_failed(ring));
    pollfd pf = {fd, POLLOUT, 0};
    CHECK(sys(NR_POLL, (long)&pf, 1, 0) == 1 && (pf.revents & POLLOUT));
    // Frame data sit after the header, at 32 in format 2.
    auto* h = reinterpret_cast<tpacket2_hdr*>(ring);
    u8* data = ring + 32;
    memset(data, 0xff, 6);
    data[6] = 0x02;
    data[12] = 0x88;
    data[13] = 0xb5;
    memcpy(data + 14, "ring-frame-marker", 17);
    h->len = 60;
    h->status = 1;
    // The second frame is too long: it is marked and the call fails.
    auto* h2 = reinterpret_cast<tpacket2_hdr*>(ring + 2048);
    h2->len = 2000;
    h2->status = 1;
    CHECK(sys(NR_SENDTO, fd, 0, 0, 0, 0, 0) == -EMSGSIZE);
    CHECK(h2->status == 4);
    for (int i = 0; i < 100 && h->status != 0; i++)
        sched_yield();
    CHECK(h->status == 0);
    // A length with the top bit set is too long as well, not too short.
    h2->len = 0xfffffff0u;
    h2->status = 1;
    CHECK(sys(NR_SENDTO, fd, 0, 0, 0, 0, 0) == -EMSGSIZE);
    CHECK(h2->status == 4);
    munmap(ring, 4096);
    return 0;
}

// A sender that asks for software send stamps finds a copy of each frame
// on its error queue, stamped and marked as a time-stamping report.
int test_tx_timestamp()
{
    int lo = ifindex("lo");
    int raw = sock(AF_PACKET, SOCK_RAW, 0);
    CHECK(raw >= 0);
    int flags = 0x2 | 0x10;  // software send stamps, reported in software
    CHECK(sys(NR_SETSOCKOPT, raw, SOL_SOCKET, 37, (long)&flags, sizeof(flags)) == 0);
    static u8 frame[60];
    memset(frame, 0xff, 6);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    memcpy(frame + 14, "stamp-me", 8);
    sockaddr_ll to = ll(ETH_P_TEST, lo);
    CHECK(sys(NR_SENDTO, raw, (long)frame, 60, 0, (long)&to, sizeof(to)) == 60);

    static u8 back[128];
    static char ctl[128] __attribute__((aligned(4)));
    iovec iov = {back, sizeof(back)};
    msghdr m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(sys(NR_RECVMSG, raw, (long)&m, MSG_ERRQUEUE) == 60);
    CHECK(!memcmp(back + 14, "stamp-me", 8) && (m.flags & MSG_ERRQUEUE));
    bool stamped = false, report = false;
    for (char* p = ctl; p + sizeof(cmsghdr) <= ctl + m.controllen;) {
        auto* c = reinterpret_cast<cmsghdr*>(p);
        auto* d = reinterpret_cast<u32*>(c + 1);
        if (c->level == SOL_SOCKET && c->type == 37 && c->len == sizeof(cmsghdr) + 24)
            stamped = d[0] != 0;  // seconds of the software stamp
        if (c->level == SOL_PACKET && c->type == 16 && c->len == sizeof(cmsghdr) + 16)
            report = d[0] == ENOMSG && (d[1] & 0xff) == 4;
        p += (c->len + 3) & ~3u;
    }
    CHECK(stamped && report);
    CHECK(sys(NR_RECVMSG, raw, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT) == -EAGAIN);
    close(raw);
    return 0;
}

int test_fanout()
{
    int lo = ifindex("lo");
    int unbound = sock(AF_PACKET, SOCK_RAW, 0);
    CHECK(setint(unbound, PACKET_FANOUT, 7 | 1 << 16) == -EINVAL);
    int m[3];
    for (int i = 0; i < 3; i++) {
        m[i] = sock(AF_PACKET, SOCK_RAW, 0);
        CHECK(bind_ll(m[i], ETH_P_IP, lo) == 0);
    }
    CHECK(setint(m[0], PACKET_FANOUT, 7 | 3 << 16) == -EINVAL);
    CHECK(setint(m[0], PACKET_FANOUT, 7 | 1 << 16) == 0);
    CHECK(setint(m[0], PACKET_FANOUT, 7 | 1 << 16) == -EALREADY);
    CHECK(setint(m[1], PACKET_FANOUT, 7 | 0 << 16) == -EINVAL);
    CHECK(setint(m[1], PACKET_FANOUT, 7 | 1 << 16 | 0x8000 << 16) == -EINVAL);
    CHECK(setint(m[1], PACKET_FANOUT, 7 | 1 << 16) == 0);
    CHECK(setint(m[2], PACKET_FANOUT, 7 | 1 << 16) == 0);
    CHECK(getint(m[2], PACKET_FANOUT) == (7 | 1 << 16));
    CHECK(bind_ll(m[1], ETH_P_IP, lo) == -EINVAL);
    int other = sock(AF_PACKET, SOCK_RAW, 0);
    CHECK(bind_ll(other, ETH_P_ALL, lo) == 0);
    CHECK(setint(other, PACKET_FANOUT, 7 | 1 << 16) == -EINVAL);

    // In turn: 0, 1, 2, 0, 1, 2 — each member gets two of six frames.
    for (int i = 0; i < 6; i++)
        CHECK(udp_to_lo("f", 1) == 1);
    for (int i = 0; i < 3; i++) {
        static u8 buf[128];
        int got = 0;
        while (sys(NR_RECVFROM, m[i], (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0) > 0)
            got++;
        CHECK(got == 2);
    }
    // A member leaves while the turn is past the end of the shrunken
    // group: the next frames still reach the members that are left.
    auto drain = [](int fd) {
        static u8 buf[128];
        int got = 0;
        while (sys(NR_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0) > 0)
            got++;
        return got;
    };
    for (int i = 0; i < 2; i++)
        CHECK(udp_to_lo("f", 1) == 1);
    CHECK(drain(m[0]) == 1 && drain(m[1]) == 1);
    close(m[2]);
    for (int i = 0; i < 2; i++)
        CHECK(udp_to_lo("f", 1) == 1);
    CHECK(drain(m[0]) == 1 && drain(m[1]) == 1);
    return 0;
}

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    // Loopback up; eth0 up on the user-mode network.
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = {};
    memcpy(r.name, "lo", 2);
    r.flags = 1;
    ioc(fd, SIOCSIFFLAGS, &r);
    ifreq e = {};
    memcpy(e.name, "eth0", 4);
    e.addr = {AF_INET, 0, ip(10, 0, 2, 15), {}};
    ioc(fd, SIOCSIFADDR, &e);
    memset(&e, 0, sizeof(e));
    memcpy(e.name, "eth0", 4);
    e.flags = 1;
    ioc(fd, SIOCSIFFLAGS, &e);
    close(fd);
    // A receiver on the loopback port keeps the datagrams the tests send
    // from coming back as port-unreachable errors.
    int sink = sock(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in nine = {AF_INET, be16(9), ip(127, 0, 0, 1), {}};
    sys(NR_BIND, sink, (long)&nine, sizeof(nine));

    static const utest::test_case cases[] = {
        {"creation and options", test_creation_and_options},
        {"loopback receive", test_loopback_receive},
        {"send", test_send},
        {"rings", test_rings},
        {"transmit ring", test_tx_ring},
        {"fanout", test_fanout},
        {"send time stamps", test_tx_timestamp},
    };
    return utest::run_cases("packet", cases);
}
