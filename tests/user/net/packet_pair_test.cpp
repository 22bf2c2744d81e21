// Packet sockets against frames from another board on one Ethernet segment
// (the emulator's socket back-end).  The board whose address ends in 01
// waits for a "go" frame, then sends a fixed set of test frames: unicast of
// many sizes up to the MTU, one broadcast, one for a third host and a last
// "done" frame.  The other board receives them at once on every kind of
// packet socket: raw, datagram, the old interface, rings of format 1 and 3,
// a filtered socket and a two-member fanout group.
#include "../rt/utest.h"

namespace {

using utest::close;
using u8 = unsigned char;
using u16 = unsigned short;

constexpr long NR_SOCKET = 4183, NR_BIND = 4169, NR_SENDTO = 4180, NR_RECVFROM = 4176, NR_SETSOCKOPT = 4181,
               NR_GETSOCKOPT = 4173, NR_POLL = 4188, NR_IOCTL = 4054;
constexpr int AF_INET = 2, AF_PACKET = 17, SOCK_DGRAM = 1, SOCK_RAW = 3, SOCK_PACKET = 10;
constexpr int SOL_SOCKET = 0xffff, SOL_PACKET = 263, SO_ATTACH_FILTER = 26, SO_RCVTIMEO = 0x1006;
constexpr int PACKET_ADD_MEMBERSHIP = 1, PACKET_RX_RING = 5, PACKET_STATISTICS = 6, PACKET_VERSION = 10,
              PACKET_FANOUT = 18, PACKET_MR_PROMISC = 1;
constexpr int MSG_DONTWAIT = 0x40, POLLIN = 1;
constexpr unsigned SIOCSIFFLAGS = 0x8914, SIOCGIFHWADDR = 0x8927, SIOCGIFINDEX = 0x8933;
constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1;
constexpr u16 ETH_P_TEST = 0x88b5, ETH_P_GO = 0x88b6;

constexpr u16 be16(u16 v) { return (u16)(v << 8 | v >> 8); }

struct sockaddr_ll {
    u16 family, protocol;
    int ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};
struct sockaddr_pkt {
    u16 family;
    char dev[14];
    u16 proto;
};
struct ifreq {
    char name[16];
    union {
        struct {
            u16 family;
            u8 data[14];
        } hw;
        short flags;
        int index;
    };
};
struct tpacket_req {
    unsigned block_size, block_nr, frame_size, frame_nr;
};
struct tpacket_req3 {
    unsigned block_size, block_nr, frame_size, frame_nr, retire_tov, sizeof_priv, feature_req;
};
struct tpacket_hdr {
    unsigned long status;
    unsigned len, snaplen;
    u16 mac, net;
    unsigned sec, usec;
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
struct packet_mreq {
    int ifindex;
    u16 type, alen;
    u8 address[8];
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
struct stats {
    unsigned packets, drops;
};

constexpr u8 SENDER[6] = {0x02, 0, 0, 0, 0x0b, 0x01}, RECEIVER[6] = {0x02, 0, 0, 0, 0x0b, 0x02},
             THIRD[6] = {0x02, 0, 0, 0, 0x0b, 0x99}, BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The frames in sending order; the last one says the set is complete.
struct test_frame {
    const u8* dst;
    int len;
    u8 pkttype;  // as the receiver's sockets name it
};
constexpr test_frame frames[] = {
    {RECEIVER, 60, 0},   {RECEIVER, 61, 0},   {RECEIVER, 64, 0},  {RECEIVER, 128, 0}, {RECEIVER, 255, 0},
    {RECEIVER, 512, 0},  {RECEIVER, 1000, 0}, {RECEIVER, 1400, 0}, {RECEIVER, 1513, 0}, {RECEIVER, 1514, 0},
    {BCAST, 60, 1},      {THIRD, 80, 3},      {RECEIVER, 60, 0},
};
constexpr int NFRAMES = sizeof(frames) / sizeof(frames[0]);

void build(u8* f, int seq)
{
    const test_frame& t = frames[seq];
    memcpy(f, t.dst, 6);
    memcpy(f + 6, SENDER, 6);
    f[12] = ETH_P_TEST >> 8;
    f[13] = ETH_P_TEST & 0xff;
    f[14] = (u8)seq;
    for (int i = 15; i < t.len; i++)
        f[i] = (u8)(i * 7 + seq);
    memcpy(f + 15, "pair-frame", 10);
}

int sock(int family, int type, int proto) { return sys(NR_SOCKET, family, type, proto); }
int ioc(int fd, unsigned long cmd, void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int setopt(int fd, int level, int name, const void* val, int len) { return sys(NR_SETSOCKOPT, fd, level, name, (long)val, len); }
int setint(int fd, int name, int v) { return setopt(fd, SOL_PACKET, name, &v, sizeof(v)); }
int wait_in(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    int r = sys(NR_POLL, (long)&p, 1, ms);
    return r <= 0 ? r : p.revents;
}
void nap(long ms)
{
    long ts[2] = {0, ms * 1000000};
    sys(nr::nanosleep, (long)ts, 0);
}
stats read_stats(int fd)
{
    stats st = {~0u, ~0u};
    int len = sizeof(st);
    sys(NR_GETSOCKOPT, fd, SOL_PACKET, PACKET_STATISTICS, (long)&st, (long)&len);
    return st;
}

ifreq eth0()
{
    ifreq r = {};
    memcpy(r.name, "eth0", 4);
    return r;
}

int bring_up(int* index)
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = eth0();
    r.flags = 1;
    CHECK(ioc(fd, SIOCSIFFLAGS, &r) == 0);
    r = eth0();
    CHECK(ioc(fd, SIOCGIFINDEX, &r) == 0);
    *index = r.index;
    close(fd);
    return 0;
}

int bound(int type, u16 proto, int idx)
{
    int fd = sock(AF_PACKET, type, be16(proto));
    sockaddr_ll a = {};
    a.family = AF_PACKET;
    a.protocol = be16(proto);
    a.ifindex = idx;
    return fd < 0 ? fd : sys(NR_BIND, fd, (long)&a, sizeof(a)) == 0 ? fd : -1;
}

int send_frames()
{
    int idx;
    CHECK(bring_up(&idx) == 0);
    int go = bound(SOCK_RAW, ETH_P_GO, idx);
    CHECK(go >= 0);
    // The peer is a second emulator on a loaded host: its boot may take minutes.
    long tv[2] = {240, 0};
    CHECK(setopt(go, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv)) == 0);
    u8 buf[64];
    CHECK(sys(NR_RECVFROM, go, (long)buf, sizeof(buf), 0, 0, 0) >= 14);
    printf("packet pair: go\n");

    int raw = bound(SOCK_RAW, ETH_P_TEST, idx);
    CHECK(raw >= 0);
    static u8 f[1514];
    for (int seq = 0; seq < NFRAMES; seq++) {
        build(f, seq);
        CHECK(sys(NR_SENDTO, raw, (long)f, frames[seq].len, 0, 0, 0) == frames[seq].len);
        // Spread the frames out: the receiving MAC has a short ring.
        nap(20);
    }
    // Let the last frames leave before the board stops.
    nap(200);
    close(raw);
    close(go);
    printf("packet pair: sent %d frames\n", NFRAMES);
    return 0;
}

// What one receiving socket collected: one bit per sequence number.
struct seen {
    unsigned mask = 0;
    bool done = false;
    int note(int seq)
    {
        CHECK(seq >= 0 && seq < NFRAMES && !(mask & 1u << seq));
        mask |= 1u << seq;
        done = seq == NFRAMES - 1;
        return 0;
    }
};

// Whole frames on the raw socket and on the old interface.
int check_frame(const u8* got, int n)
{
    static u8 want[1514];
    CHECK(n >= 15 && got[14] < NFRAMES);
    build(want, got[14]);
    CHECK(n == frames[got[14]].len && memcmp(got, want, n) == 0);
    return 0;
}

int drain_raw(int fd, int idx, seen* s)
{
    static u8 got[2048];
    for (;;) {
        sockaddr_ll from = {};
        int alen = sizeof(from);
        int n = sys(NR_RECVFROM, fd, (long)got, sizeof(got), MSG_DONTWAIT, (long)&from, (long)&alen);
        if (n < 0)
            return 0;
        CHECK(check_frame(got, n) == 0);
        CHECK(alen == 18 && from.family == AF_PACKET && from.protocol == be16(ETH_P_TEST));
        CHECK(from.ifindex == idx && from.hatype == 1 && from.halen == 6 && !memcmp(from.addr, SENDER, 6));
        CHECK(from.pkttype == frames[got[14]].pkttype);
        CHECK(s->note(got[14]) == 0);
    }
}

// Datagram sockets see the frame from its network header on.
int drain_dgram(int fd, seen* s)
{
    static u8 got[2048], want[1514];
    for (;;) {
        sockaddr_ll from = {};
        int alen = sizeof(from);
        int n = sys(NR_RECVFROM, fd, (long)got, sizeof(got), MSG_DONTWAIT, (long)&from, (long)&alen);
        if (n < 0)
            return 0;
        CHECK(n >= 1 && got[0] < NFRAMES);
        build(want, got[0]);
        CHECK(n == frames[got[0]].len - 14 && memcmp(got, want + 14, n) == 0);
        CHECK(from.pkttype == frames[got[0]].pkttype && !memcmp(from.addr, SENDER, 6));
        CHECK(s->note(got[0]) == 0);
    }
}

int drain_spkt(int fd, seen* s)
{
    static u8 got[2048];
    for (;;) {
        sockaddr_pkt from = {};
        int alen = sizeof(from);
        int n = sys(NR_RECVFROM, fd, (long)got, sizeof(got), MSG_DONTWAIT, (long)&from, (long)&alen);
        if (n < 0)
            return 0;
        CHECK(check_frame(got, n) == 0);
        // The old interface names the hardware type in the family field.
        CHECK(from.family == 1 && !strcmp(from.dev, "eth0") && from.proto == be16(ETH_P_TEST));
        CHECK(s->note(got[14]) == 0);
    }
}

// Format 1: fixed frames of 2048 bytes, handed back by clearing the status.
int drain_ring1(u8* ring, int nframes, int* next, seen* s)
{
    for (;;) {
        u8* slot = ring + *next * 2048;
        auto* h = reinterpret_cast<tpacket_hdr*>(slot);
        if (!(h->status & 1))
            return 0;
        CHECK(h->mac == 66 && h->net == 80 && h->snaplen == h->len);
        CHECK(check_frame(slot + h->mac, h->len) == 0);
        auto* sll = reinterpret_cast<sockaddr_ll*>(slot + 32);
        CHECK(sll->pkttype == frames[slot[h->mac + 14]].pkttype && !memcmp(sll->addr, SENDER, 6));
        CHECK(s->note(slot[h->mac + 14]) == 0);
        h->status = 0;
        *next = (*next + 1) % nframes;
    }
}

// Format 3: blocks of packets chained by their next offsets.
int drain_ring3(u8* ring, unsigned block_size, int nblocks, int* next, u32* seqno, seen* s)
{
    for (;;) {
        auto* b = reinterpret_cast<block_desc*>(ring + *next * block_size);
        if (!(b->block_status & 1))
            return 0;
        CHECK(b->version == 2 && b->offset_to_first_pkt == 48 && b->seq_lo == ++*seqno);
        u32 off = b->offset_to_first_pkt;
        for (u32 i = 0; i < b->num_pkts; i++) {
            auto* h = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<u8*>(b) + off);
            u8* frame = reinterpret_cast<u8*>(h) + h->mac;
            CHECK(h->mac == 82 && h->net == 96 && h->snaplen == h->len);
            CHECK(check_frame(frame, h->len) == 0);
            CHECK(s->note(frame[14]) == 0);
            CHECK((i + 1 == b->num_pkts) == (h->next_offset == 0));
            off += h->next_offset;
        }
        b->block_status = 0;
        *next = (*next + 1) % nblocks;
    }
}

int receive_frames()
{
    int idx;
    CHECK(bring_up(&idx) == 0);

    int raw = bound(SOCK_RAW, ETH_P_TEST, idx), dg = bound(SOCK_DGRAM, ETH_P_TEST, idx);
    int spkt = sock(AF_PACKET, SOCK_PACKET, be16(ETH_P_TEST));
    CHECK(raw >= 0 && dg >= 0 && spkt >= 0);
    // The frame for a third host arrives only in promiscuous mode.
    packet_mreq mr = {idx, PACKET_MR_PROMISC, 0, {}};
    CHECK(setopt(raw, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);

    int r1 = bound(SOCK_RAW, ETH_P_TEST, idx);
    CHECK(r1 >= 0 && setint(r1, PACKET_VERSION, 0) == 0);
    constexpr int R1_FRAMES = 16;
    tpacket_req q1 = {4096, R1_FRAMES / 2, 2048, R1_FRAMES};
    CHECK(setopt(r1, SOL_PACKET, PACKET_RX_RING, &q1, sizeof(q1)) == 0);
    auto* ring1 = static_cast<u8*>(mmap(nullptr, 4096 * (R1_FRAMES / 2), PROT_READ | PROT_WRITE, MAP_SHARED, r1, 0));
    CHECK(!mmap_failed(ring1));

    int r3 = bound(SOCK_RAW, ETH_P_TEST, idx);
    CHECK(r3 >= 0 && setint(r3, PACKET_VERSION, 2) == 0);
    // Blocks close by their timer, also empty ones: one a second is
    // drained well before the ring could freeze.
    constexpr unsigned B3 = 16384;
    constexpr int N3 = 8;
    tpacket_req3 q3 = {B3, N3, 2048, N3 * B3 / 2048, 1000, 0, 0};
    CHECK(setopt(r3, SOL_PACKET, PACKET_RX_RING, &q3, sizeof(q3)) == 0);
    auto* ring3 = static_cast<u8*>(mmap(nullptr, B3 * N3, PROT_READ | PROT_WRITE, MAP_SHARED, r3, 0));
    CHECK(!mmap_failed(ring3));

    // Only broadcast frames pass: the first destination byte is 0xff.
    int flt = bound(SOCK_RAW, ETH_P_TEST, idx);
    sock_filter only_bcast[] = {{0x30, 0, 0, 0}, {0x15, 0, 1, 0xff}, {0x06, 0, 0, 0xffff}, {0x06, 0, 0, 0}};
    sock_fprog prog = {4, only_bcast};
    CHECK(flt >= 0 && setopt(flt, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0);

    // Two members taking turns.
    int fan[2];
    for (int& fd : fan) {
        fd = bound(SOCK_RAW, ETH_P_TEST, idx);
        CHECK(fd >= 0 && setint(fd, PACKET_FANOUT, 9 | 1 << 16) == 0);
    }

    // Ask for the frames until they come: the sender may still be booting.
    int go = bound(SOCK_RAW, ETH_P_GO, idx);
    CHECK(go >= 0);
    u8 gof[60] = {};
    memcpy(gof, BCAST, 6);
    memcpy(gof + 6, RECEIVER, 6);
    gof[12] = ETH_P_GO >> 8;
    gof[13] = ETH_P_GO & 0xff;
    seen s_raw, s_dg, s_spkt, s_r1, s_r3, s_flt, s_fan[2];
    int next1 = 0, next3 = 0;
    u32 seq3 = 0;
    bool started = false;
    for (int tries = 0; tries < 480 && !started; tries++) {
        CHECK(sys(NR_SENDTO, go, (long)gof, sizeof(gof), 0, 0, 0) == sizeof(gof));
        started = wait_in(raw, 500) & POLLIN;
        CHECK(drain_ring3(ring3, B3, N3, &next3, &seq3, &s_r3) == 0);
    }
    CHECK(started);

    for (int rounds = 0; rounds < 600; rounds++) {
        wait_in(raw, 100);
        CHECK(drain_raw(raw, idx, &s_raw) == 0);
        CHECK(drain_dgram(dg, &s_dg) == 0);
        CHECK(drain_spkt(spkt, &s_spkt) == 0);
        CHECK(drain_ring1(ring1, R1_FRAMES, &next1, &s_r1) == 0);
        CHECK(drain_ring3(ring3, B3, N3, &next3, &seq3, &s_r3) == 0);
        CHECK(drain_raw(flt, idx, &s_flt) == 0);
        for (int i = 0; i < 2; i++)
            CHECK(drain_raw(fan[i], idx, &s_fan[i]) == 0);
        if (s_raw.done && s_dg.done && s_spkt.done && s_r1.done && s_r3.done && (s_fan[0].done || s_fan[1].done))
            break;
    }
    constexpr unsigned ALL = (1u << NFRAMES) - 1;
    CHECK(s_raw.mask == ALL && s_dg.mask == ALL && s_spkt.mask == ALL);
    CHECK(s_r1.mask == ALL && s_r3.mask == ALL);
    CHECK(s_flt.mask == 1u << 10);
    // Round robin over the arrivals: even ones to one member, odd to the other.
    CHECK((s_fan[0].mask | s_fan[1].mask) == ALL && !(s_fan[0].mask & s_fan[1].mask));
    CHECK(s_fan[0].mask == 0x1555u || s_fan[0].mask == 0x0aaau);

    // Every frame counted once, none dropped; the filtered socket counts
    // only what it let through; reading clears.
    stats st = read_stats(raw);
    CHECK(st.packets == NFRAMES && st.drops == 0);
    st = read_stats(r1);
    CHECK(st.packets == NFRAMES && st.drops == 0);
    st = read_stats(flt);
    CHECK(st.packets == 1 && st.drops == 0);
    st = read_stats(raw);
    CHECK(st.packets == 0 && st.drops == 0);
    printf("packet pair: received %d frames\n", NFRAMES);

    munmap(ring1, 4096 * (R1_FRAMES / 2));
    munmap(ring3, B3 * N3);
    const int all[] = {raw, dg, spkt, r1, r3, flt, fan[0], fan[1], go};
    for (int fd : all)
        close(fd);
    return 0;
}

int test_pair()
{
    int fd = sock(AF_INET, SOCK_DGRAM, 0);
    ifreq r = eth0();
    CHECK(ioc(fd, SIOCGIFHWADDR, &r) == 0);
    close(fd);
    return r.hw.data[5] == 1 ? send_frames() : receive_frames();
}

constexpr utest::test_case cases[] = {
    {"packet-pair", test_pair},
};

}  // namespace

int main(int, char**, char**)
{
    sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    return utest::run_cases("packet pair", cases);
}
