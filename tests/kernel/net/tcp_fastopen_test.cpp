// Fast Open: cookies bound to client addresses under the boot key and its
// replacements, the cookie option a SYN-ACK carries (always last, padded to
// a whole word) and what the parser takes from a received SYN; the life of
// a passive child's request (handshake end, disconnect, listener stop,
// reset, full queue, SYN-ACK repeated by the child's own timer) with
// clients made of hand-written segments.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/in.h>
#include <drelm/ip.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <drelm/tcp.h>
#include <drelm/timer.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <drelm/sprintf.h>
#include <drelm/sysctl.h>
#include <asm/uaccess.h>

namespace {

struct [[nodiscard]] listener {
    socket* lsn = nullptr;

    bool open(u16 port)
    {
        net_device* lo = __dev_get_by_index(&init_net, 1);
        rtnl_lock();
        if (!(lo->flags & IFLAG_UP))
            dev_open(lo);
        rtnl_unlock();
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) == 0 &&
               kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && kernel_listen(lsn, 4) == 0;
    }
    ~listener()
    {
        if (lsn)
            sock_release(lsn);
    }
};

// A connection request from 127.0.0.1:4000 to the listener's port.
request_sock* loopback_request(u16 port, bool ts, bool ws, bool sack)
{
    request_sock* req = reqsk_alloc(&tcp_request_sock_ops);
    if (!req)
        return nullptr;
    memset(reinterpret_cast<char*>(req) + sizeof(request_sock), 0, sizeof(tcp_request_sock) - sizeof(request_sock));
    req->rcv_wnd = 0;
    req->cookie_ts = 0;
    req->ts_recent = 77;
    inet_request_sock* ireq = inet_rsk(req);
    ireq->loc_addr = ireq->rmt_addr = htonl(INADDR_LOOPBACK);
    ireq->loc_port = htons(port);
    ireq->rmt_port = htons(4000);
    ireq->tstamp_ok = ts;
    ireq->wscale_ok = ws;
    ireq->sack_ok = sack;
    tcp_rsk(req)->snt_isn = 1000;
    tcp_rsk(req)->rcv_nxt = 5001;
    return req;
}

// The SYN-ACK's options for each cookie: the Fast Open option follows every
// other option, a 6-byte cookie is padded with two NOPs, a cookie request is
// the bare 4 bytes, and a length of -1 sends nothing.
KTEST_STAGE(KTEST_LATE, tcp_fastopen, synack_option)
{
    listener l;
    KASSERT_TRUE(l.open(40801));
    sock* lsk = l.lsn->sk;
    static const struct {
        s8 len;
        bool ts_ws_sack;
        unsigned int fo_at, opt_len;
        u8 head[4];
        bool nop_pad;
    } cases[] = {
        {0, false, 4, 8, {0xFE, 0x04, 0xF9, 0x89}, false},
        {6, false, 4, 16, {0xFE, 0x0A, 0xF9, 0x89}, true},
        {8, false, 4, 16, {0xFE, 0x0C, 0xF9, 0x89}, false},
        {16, false, 4, 24, {0xFE, 0x14, 0xF9, 0x89}, false},
        {16, true, 20, 40, {0xFE, 0x14, 0xF9, 0x89}, false},
        {-1, false, 4, 4, {}, false},
        {-1, true, 20, 20, {}, false},
    };
    for (const auto& c : cases) {
        request_sock* req = loopback_request(40801, c.ts_ws_sack, c.ts_ws_sack, c.ts_ws_sack);
        KASSERT_TRUE(req != nullptr);
        flowi4 fl4;
        dst_entry* dst = inet_csk_route_req(lsk, &fl4, req);
        KASSERT_TRUE(dst != nullptr);
        tcp_fo_cookie foc;
        foc.len = c.len;
        for (int i = 0; i < TCP_FASTOPEN_COOKIE_MAX; i++)
            foc.val[i] = 0xA0 + i;
        sk_buff* skb = tcp_make_synack(lsk, dst, req, nullptr, &foc);
        KASSERT_TRUE(skb != nullptr);
        const tcphdr* th = tcp_hdr(skb);
        const u8* opt = reinterpret_cast<const u8*>(th + 1);
        KEXPECT_EQ(th->doff * 4u - 20, c.opt_len);
        KEXPECT_EQ(ntohl(th->ack_seq), 5001u);
        KEXPECT_EQ(opt[0], TCPOPT_MSS);
        if (c.len >= 0) {
            KEXPECT_MEMEQ(opt + c.fo_at, c.head, 4);
            KEXPECT_MEMEQ(opt + c.fo_at + 4, foc.val, c.len);
            if (c.nop_pad)
                KEXPECT_TRUE(opt[c.fo_at + 4 + c.len] == TCPOPT_NOP && opt[c.fo_at + 5 + c.len] == TCPOPT_NOP);
            KEXPECT_EQ(c.fo_at + ((4 + c.len + 3) & ~3u), c.opt_len);
        }
        if (c.ts_ws_sack) {
            // MSS, SACK-permitted folded into timestamps, window scale.
            KEXPECT_EQ(opt[4], TCPOPT_SACK_PERM);
            KEXPECT_EQ(opt[6], TCPOPT_TIMESTAMP);
            KEXPECT_EQ(opt[17], TCPOPT_WINDOW);
        }
        kfree_skb(skb);
        reqsk_free(req);
    }
}

// A SYN's Fast Open option: a request, cookies of 4 to 16 bytes, lengths
// that make the cookie unusable (-1), and options that are not taken at
// all (odd length, wrong magic, too short, not a SYN, truncated), which
// leave the record as the caller set it.
KTEST_STAGE(KTEST_LATE, tcp_fastopen, parse_option)
{
    constexpr s8 UNTOUCHED = 99;
    static const struct {
        u8 opt[40];
        unsigned int opt_len;
        bool syn;
        s8 len;
    } cases[] = {
        {{0xFE, 0x04, 0xF9, 0x89}, 4, true, 0},
        {{0xFE, 0x0C, 0xF9, 0x89, 1, 2, 3, 4, 5, 6, 7, 8}, 12, true, 8},
        {{0xFE, 0x0A, 0xF9, 0x89, 1, 2, 3, 4, 5, 6, 1, 1}, 12, true, 6},
        {{0xFE, 0x08, 0xF9, 0x89, 1, 2, 3, 4}, 8, true, 4},
        {{0x01, 0x01, 0xFE, 0x14, 0xF9, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x01, 0x01},
         24, true, 16},
        {{0xFE, 0x06, 0xF9, 0x89, 1, 2, 1, 1}, 8, true, -1},
        {{0xFE, 0x18, 0xF9, 0x89}, 24, true, -1},
        {{0xFE, 0x0B, 0xF9, 0x89, 1, 2, 3, 4, 5, 6, 7, 1}, 12, true, UNTOUCHED},
        {{0xFE, 0x0C, 0xF9, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}, 12, true, UNTOUCHED},
        {{0xFE, 0x03, 0xF9, 0x01}, 4, true, UNTOUCHED},
        {{0xFE, 0x0C, 0xF9, 0x89, 1, 2, 3, 4, 5, 6, 7, 8}, 12, false, UNTOUCHED},
        {{0x01, 0x01, 0x01, 0x01, 0xFE, 0x0C, 0xF9, 0x89}, 8, true, UNTOUCHED},
    };
    for (const auto& c : cases) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        KASSERT_TRUE(skb != nullptr);
        skb_reserve(skb, 32);
        tcphdr* th = reinterpret_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr) + c.opt_len));
        skb_reset_transport_header(skb);
        memset(th, 0, sizeof(*th));
        th->doff = (sizeof(tcphdr) + c.opt_len) / 4;
        th->syn = c.syn;
        th->ack = !c.syn;
        memcpy(th + 1, c.opt, c.opt_len);
        tcp_options_received rx = {};
        tcp_fo_cookie foc;
        foc.len = UNTOUCHED;
        memset(foc.val, 0, sizeof(foc.val));
        tcp_parse_options(skb, &rx, nullptr, 0, &foc);
        KEXPECT_EQ(foc.len, c.len);
        if (c.len >= TCP_FASTOPEN_COOKIE_MIN && c.len <= TCP_FASTOPEN_COOKIE_MAX) {
            const u8* start = static_cast<const u8*>(memchr(c.opt, 0xFE, c.opt_len)) + 4;
            KEXPECT_MEMEQ(foc.val, start, c.len);
        }
        // Without a record the option is ignored.
        tcp_parse_options(skb, &rx, nullptr, 0, nullptr);
        kfree_skb(skb);
    }
}

tcp_fo_cookie cookie_for(u32 addr)
{
    tcp_fo_cookie foc;
    foc.len = -1;
    memset(foc.val, 0, sizeof(foc.val));
    tcp_fastopen_cookie_gen(htonl(addr), &foc);
    return foc;
}

bool same_cookie(const tcp_fo_cookie& a, const tcp_fo_cookie& b)
{
    return a.len == b.len && memcmp(a.val, b.val, TCP_FASTOPEN_COOKIE_SIZE) == 0;
}

// Before the boot key is drawn no cookie is made: the record stays as the
// caller set it.
KTEST_STAGE(KTEST_CORE, tcp_fastopen, no_cookie_before_key)
{
    KEXPECT_EQ(tcp_fastopen_ctx, nullptr);
    tcp_fo_cookie foc;
    foc.len = -1;
    memset(foc.val, 0x5A, sizeof(foc.val));
    tcp_fastopen_cookie_gen(htonl(0x0A000001), &foc);
    KEXPECT_EQ(foc.len, -1);
    KEXPECT_EQ(memchr_inv(foc.val, 0x5A, sizeof(foc.val)), nullptr);
}

// Cookies are 8 bytes, differ between addresses and stay the same for one
// address until the key changes; a key AES refuses leaves the old one in
// force.
KTEST_STAGE(KTEST_LATE, tcp_fastopen, cookies_follow_key)
{
    // Test images run this stage among the late initcalls, possibly before
    // the key is drawn: draw it here as start-up does.
    if (!tcp_fastopen_ctx)
        KEXPECT_EQ(tcp_fastopen_init(), 0);
    u8 boot_key[TCP_FASTOPEN_KEY_LENGTH];
    KASSERT_TRUE(tcp_fastopen_key_get(boot_key));
    KEXPECT_NE(memchr_inv(boot_key, 0, sizeof(boot_key)), nullptr);

    const tcp_fo_cookie a = cookie_for(0x0A000001), b = cookie_for(0x0A000002);
    KEXPECT_EQ(a.len, TCP_FASTOPEN_COOKIE_SIZE);
    KEXPECT_EQ(b.len, TCP_FASTOPEN_COOKIE_SIZE);
    KEXPECT_FALSE(same_cookie(a, b));
    KEXPECT_TRUE(same_cookie(a, cookie_for(0x0A000001)));

    static const u8 other_key[TCP_FASTOPEN_KEY_LENGTH] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    KASSERT_EQ(tcp_fastopen_reset_cipher(other_key, sizeof(other_key)), 0);
    const tcp_fo_cookie c = cookie_for(0x0A000001);
    KEXPECT_EQ(c.len, TCP_FASTOPEN_COOKIE_SIZE);
    KEXPECT_FALSE(same_cookie(a, c));
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    KEXPECT_TRUE(tcp_fastopen_key_get(key));
    KEXPECT_MEMEQ(key, other_key, sizeof(key));

    // "TCP: TFO cipher key error: -22" is logged.  AES would take the
    // longer keys, but the context holds a copy of exactly one key size.
    static const u8 long_key[32] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    static const struct {
        const u8* key;
        unsigned int len;
    } refused[] = {{other_key, 5}, {long_key, 24}, {long_key, 32}};
    for (const auto& r : refused) {
        KEXPECT_EQ(tcp_fastopen_reset_cipher(r.key, r.len), -EINVAL);
        KEXPECT_TRUE(same_cookie(c, cookie_for(0x0A000001)));
        KEXPECT_TRUE(tcp_fastopen_key_get(key));
        KEXPECT_MEMEQ(key, other_key, sizeof(key));
    }

    KEXPECT_EQ(tcp_fastopen_reset_cipher(boot_key, sizeof(boot_key)), 0);
    KEXPECT_TRUE(same_cookie(a, cookie_for(0x0A000001)));
}

// One read or write of the key's text through its handler, as a read or
// write of its file drives it.
int key_text(int write, char* buf, size_t size)
{
    ctl_table t = {.procname = "tcp_fastopen_key", .data = nullptr, .maxlen = TCP_FASTOPEN_KEY_TEXT, .mode = 0600,
                   .proc_handler = proc_tcp_fastopen_key};
    size_t len = write ? strlen(buf) : size - 1;
    loff_t pos = 0;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = proc_tcp_fastopen_key(&t, write, buf, &len, &pos);
    set_fs(old);
    return ret;
}

// The key's text shows its four 32-bit words as they lie in memory, and a
// written text becomes those words; four fields are all the parser needs.
KTEST_STAGE(KTEST_LATE, tcp_fastopen, key_text_is_its_words)
{
    if (!tcp_fastopen_ctx)
        KEXPECT_EQ(tcp_fastopen_init(), 0);
    u8 saved[TCP_FASTOPEN_KEY_LENGTH];
    KASSERT_TRUE(tcp_fastopen_key_get(saved));

    static const u8 bytes[TCP_FASTOPEN_KEY_LENGTH] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u32 w[4];
    memcpy(w, bytes, sizeof(w));
    char want[40];
    snprintf(want, sizeof(want), "%08x-%08x-%08x-%08x\n", w[0], w[1], w[2], w[3]);
    KASSERT_EQ(tcp_fastopen_reset_cipher(bytes, sizeof(bytes)), 0);
    char text[64] = {};
    KEXPECT_EQ(key_text(0, text, sizeof(text)), 0);
    KEXPECT_STREQ(text, want);

    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    const u32 words[4] = {0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff};
    static const struct {
        const char* text;
        int result;
    } writes[] = {
        {"00112233-44556677-8899aabb-ccddeeff\n", 0},
        {"00112233-44556677-8899aabb-ccddeeff trailing", 0},
        {"00112233-44556677-8899aabb", -EINVAL},
        {"not-a-key", -EINVAL},
    };
    for (const auto& c : writes) {
        KASSERT_EQ(tcp_fastopen_reset_cipher(bytes, sizeof(bytes)), 0);
        char buf[64];
        strlcpy(buf, c.text, sizeof(buf));
        KEXPECT_EQ(key_text(1, buf, sizeof(buf)), c.result);
        KEXPECT_TRUE(tcp_fastopen_key_get(key));
        KEXPECT_MEMEQ(key, c.result ? static_cast<const void*>(bytes) : static_cast<const void*>(words), sizeof(key));
    }
    KEXPECT_EQ(tcp_fastopen_reset_cipher(saved, sizeof(saved)), 0);
}

// What the listener sends to the hand-made clients: recorded, and kept off
// the clients' ports, which hold no socket and would answer with resets.
struct server_seg {
    u16 dport;
    u32 seq, ack;
    bool syn, rst;
    int cookie_len;  // -1: no Fast Open option
};
struct server_capture {
    u16 first_port, last_port;
    int n;
    server_seg seg[32];
};
server_capture scap;
const net_device_ops* lo_ops;
net_device_ops hold_ops;

int hold_xmit(sk_buff* skb, net_device* dev)
{
    const iphdr* iph = ip_hdr(skb);
    if (iph->version == 4 && iph->protocol == IPPROTO_TCP) {
        const tcphdr* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl * 4);
        const u16 dport = ntohs(th->dest);
        if (dport >= scap.first_port && dport <= scap.last_port) {
            server_seg seg = {dport, ntohl(th->seq), ntohl(th->ack_seq), th->syn != 0, th->rst != 0, -1};
            const u8* o = reinterpret_cast<const u8*>(th + 1);
            for (unsigned int i = 0; i + 1 < th->doff * 4u - sizeof(tcphdr);) {
                if (o[i] == TCPOPT_NOP) {
                    i++;
                    continue;
                }
                if (o[i] == TCPOPT_EOL || o[i + 1] < 2)
                    break;
                if (o[i] == TCPOPT_EXP && o[i + 1] >= 4 && o[i + 2] == 0xF9 && o[i + 3] == 0x89)
                    seg.cookie_len = o[i + 1] - 4;
                i += o[i + 1];
            }
            if (scap.n < (int)ARRAY_SIZE(scap.seg))
                scap.seg[scap.n++] = seg;
            kfree_skb(skb);
            return NETDEV_TX_OK;
        }
    }
    return lo_ops->ndo_start_xmit(skb, dev);
}

constexpr u8 F_SYN = 0x02, F_RST = 0x04, F_ACK = 0x10;

unsigned long mib(int field) { return net_stats_read(&init_net, field); }

// A listener on 127.0.0.1 whose Fast Open takes SYN data without a cookie,
// and clients on ports port+100.. that exist only as segments written on a
// raw socket.
struct [[nodiscard]] fo_server {
    net_device* lo = nullptr;
    socket* lsn = nullptr;
    socket* raw = nullptr;
    socket* icmp = nullptr;
    sock* lsk = nullptr;
    u16 port = 0;
    int saved_fastopen = sysctl_tcp_fastopen;

    bool open(u16 p, int max_qlen)
    {
        port = p;
        lo = __dev_get_by_index(&init_net, 1);
        rtnl_lock();
        if (!(lo->flags & IFLAG_UP))
            dev_open(lo);
        rtnl_unlock();
        scap = {};
        scap.first_port = p + 100;
        scap.last_port = p + 199;
        lo_ops = lo->netdev_ops;
        hold_ops = *lo_ops;
        hold_ops.ndo_start_xmit = hold_xmit;
        lo->netdev_ops = &hold_ops;
        sysctl_tcp_fastopen = TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD;
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(p);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn) < 0 ||
            kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 ||
            kernel_setsockopt(lsn, SOL_TCP, TCP_FASTOPEN, reinterpret_cast<char*>(&max_qlen), sizeof(max_qlen)) < 0 ||
            kernel_listen(lsn, 8) < 0 || sock_create_kern(PF_INET, SOCK_RAW, IPPROTO_TCP, &raw) < 0 ||
            sock_create_kern(PF_INET, SOCK_RAW, IPPROTO_ICMP, &icmp) < 0)
            return false;
        lsk = lsn->sk;
        return true;
    }
    fastopen_queue* fq() const { return inet_csk(lsk)->icsk_accept_queue.fastopenq; }
    int refs() const { return atomic_read(&lsk->sk_refcnt); }

    // A segment from 127.0.0.1:sport to the listener, with a cookie
    // request when asked.
    bool segment(u16 sport, u32 seq, u32 ack, u8 flags, const char* data = nullptr, bool cookie_request = false)
    {
        u8 pkt[96] = {};
        const unsigned int opt = cookie_request ? 4 : 0;
        if (cookie_request) {
            u8* o = pkt + sizeof(tcphdr);
            o[0] = TCPOPT_EXP, o[1] = 4, o[2] = 0xF9, o[3] = 0x89;
        }
        const unsigned int dlen = data ? strlen(data) : 0;
        memcpy(pkt + sizeof(tcphdr) + opt, data, dlen);
        const unsigned int len = sizeof(tcphdr) + opt + dlen;
        tcphdr* th = reinterpret_cast<tcphdr*>(pkt);
        th->source = htons(sport);
        th->dest = htons(port);
        th->seq = htonl(seq);
        th->ack_seq = htonl(ack);
        th->doff = (sizeof(tcphdr) + opt) / 4;
        pkt[13] = flags;
        th->window = htons(65535);
        th->check = tcp_v4_check(len, htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), csum_partial(pkt, len, 0));
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        kvec v = {pkt, len};
        return kernel_sendmsg(raw, &msg, &v, 1, len) == (int)len;
    }
    // A host unreachable for the segment the listener's side sent to
    // sport with sequence seq.
    bool host_unreachable(u16 sport, u32 seq)
    {
        u8 msg[sizeof(icmphdr) + 28] = {};
        icmphdr* ic = reinterpret_cast<icmphdr*>(msg);
        ic->type = ICMP_DEST_UNREACH;
        ic->code = ICMP_HOST_UNREACH;
        iphdr* iph = reinterpret_cast<iphdr*>(msg + sizeof(icmphdr));
        iph->version = 4;
        iph->ihl = 5;
        iph->ttl = 64;
        iph->tot_len = htons(40);
        iph->protocol = IPPROTO_TCP;
        iph->saddr = iph->daddr = htonl(INADDR_LOOPBACK);
        iph->check = ip_fast_csum(iph, iph->ihl);
        u8* th = msg + sizeof(icmphdr) + 20;
        th[0] = port >> 8, th[1] = (u8)port, th[2] = sport >> 8, th[3] = (u8)sport;
        th[4] = seq >> 24, th[5] = (u8)(seq >> 16), th[6] = (u8)(seq >> 8), th[7] = (u8)seq;
        ic->checksum = csum_fold(csum_partial(msg, sizeof(msg), 0));
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kvec v = {msg, sizeof(msg)};
        return kernel_sendmsg(icmp, &m, &v, 1, sizeof(msg)) == (int)sizeof(msg);
    }
    // The latest segment held back for a client port, and how many went there.
    const server_seg* last_to(u16 sport) const
    {
        for (int i = scap.n - 1; i >= 0; i--)
            if (scap.seg[i].dport == sport)
                return &scap.seg[i];
        return nullptr;
    }
    int count_to(u16 sport, bool syn) const
    {
        int n = 0;
        for (int i = 0; i < scap.n; i++)
            n += scap.seg[i].dport == sport && scap.seg[i].syn == syn;
        return n;
    }
    ~fo_server()
    {
        if (raw)
            sock_release(raw);
        if (icmp)
            sock_release(icmp);
        if (lsn)
            sock_release(lsn);
        if (lo)
            lo->netdev_ops = lo_ops;
        scap = {};
        sysctl_tcp_fastopen = saved_fastopen;
    }
};

bool read_exactly(socket* so, const char* want)
{
    char buf[32] = {};
    msghdr msg = {};
    kvec v = {buf, sizeof(buf)};
    const int n = kernel_recvmsg(so, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
    return n == (int)strlen(want) && memcmp(buf, want, n) == 0;
}

sockaddr unspec_addr()
{
    sockaddr sa = {};
    sa.sa_family = AF_UNSPEC;
    return sa;
}

// The handshake's last ACK ends the child's request whether the child was
// accepted before or after it: the slot is free, the listener no longer
// held, the SYN's data readable without the SYN's byte.
KTEST_STAGE(KTEST_LATE, tcp_fastopen, handshake_ends_request)
{
    static const bool accept_first_cases[] = {true, false};
    for (bool accept_first : accept_first_cases) {
        fo_server s;
        KASSERT_TRUE(s.open(accept_first ? 40811 : 40812, 1));
        const int refs = s.refs();
        const u16 cport = s.port + 100;
        KASSERT_TRUE(s.segment(cport, 1000, 0, F_SYN, "early"));
        const server_seg* sa = s.last_to(cport);
        KASSERT_TRUE(sa != nullptr);
        KEXPECT_TRUE(sa->syn);
        KEXPECT_EQ(sa->ack, 1006u);
        KEXPECT_EQ(s.fq()->qlen, 1);
        KEXPECT_EQ(s.refs(), refs + 1);
        socket* child = nullptr;
        if (accept_first) {
            KASSERT_EQ(kernel_accept(s.lsn, &child, O_NONBLOCK), 0);
            KEXPECT_EQ(child->sk->sk_state, TCP_SYN_RECV);
            KEXPECT_TRUE(tcp_sk(child->sk)->fastopen_rsk != nullptr);
        }
        KASSERT_TRUE(s.segment(cport, 1006, sa->seq + 1, F_ACK));
        if (!accept_first)
            KASSERT_EQ(kernel_accept(s.lsn, &child, O_NONBLOCK), 0);
        KEXPECT_EQ(child->sk->sk_state, TCP_ESTABLISHED);
        KEXPECT_EQ(tcp_sk(child->sk)->fastopen_rsk, nullptr);
        KEXPECT_EQ(s.fq()->qlen, 0);
        KEXPECT_EQ(s.refs(), refs);
        KEXPECT_TRUE(read_exactly(child, "early"));
        sock_release(child);
    }
}

// Disconnecting an accepted child in its handshake, or stopping the
// listener while a child waits unaccepted, releases the request at once:
// the slot is free for the next Fast Open SYN (after listening again).
KTEST_STAGE(KTEST_LATE, tcp_fastopen, early_end_frees_slot)
{
    static const bool stop_listener_cases[] = {false, true};
    for (bool stop_listener : stop_listener_cases) {
        fo_server s;
        KASSERT_TRUE(s.open(stop_listener ? 40821 : 40822, 1));
        const int refs = s.refs();
        KASSERT_TRUE(s.segment(s.port + 100, 1000, 0, F_SYN, "early"));
        KEXPECT_EQ(s.fq()->qlen, 1);
        socket* child = nullptr;
        sockaddr unspec = unspec_addr();
        if (stop_listener) {
            KEXPECT_EQ(kernel_connect(s.lsn, &unspec, sizeof(unspec), 0), 0);
            KEXPECT_EQ(s.fq()->qlen, 0);
            KASSERT_EQ(kernel_listen(s.lsn, 8), 0);
        } else {
            KASSERT_EQ(kernel_accept(s.lsn, &child, O_NONBLOCK), 0);
            KEXPECT_EQ(kernel_connect(child, &unspec, sizeof(unspec), 0), 0);
            KEXPECT_EQ(child->sk->sk_state, TCP_CLOSE);
            KEXPECT_EQ(tcp_sk(child->sk)->fastopen_rsk, nullptr);
            KEXPECT_EQ(s.fq()->qlen, 0);
            KEXPECT_EQ(s.refs(), refs);
        }
        const unsigned long overflows = mib(NET_MIB_TCPFASTOPENLISTENOVERFLOW);
        KASSERT_TRUE(s.segment(s.port + 101, 2000, 0, F_SYN, "again"));
        const server_seg* sa = s.last_to(s.port + 101);
        KASSERT_TRUE(sa != nullptr);
        KEXPECT_EQ(sa->ack, 2006u);
        KEXPECT_EQ(mib(NET_MIB_TCPFASTOPENLISTENOVERFLOW), overflows);
        KEXPECT_EQ(s.fq()->qlen, 1);
        if (child)
            sock_release(child);
    }
}

// A full queue: the SYN's data is not taken and a cookie request gets no
// cookie.  A child reset by its peer keeps its slot until the request has
// aged, then the next Fast Open SYN recycles it.
KTEST_STAGE(KTEST_LATE, tcp_fastopen, full_queue_and_reset_requests)
{
    fo_server s;
    KASSERT_TRUE(s.open(40831, 1));
    const u16 c1 = s.port + 100, c2 = s.port + 101, c3 = s.port + 102;
    KASSERT_TRUE(s.segment(c1, 1000, 0, F_SYN, "first"));
    KEXPECT_EQ(s.fq()->qlen, 1);
    socket* child = nullptr;
    KASSERT_EQ(kernel_accept(s.lsn, &child, O_NONBLOCK), 0);

    const unsigned long overflows = mib(NET_MIB_TCPFASTOPENLISTENOVERFLOW);
    KASSERT_TRUE(s.segment(c2, 5000, 0, F_SYN, "second", true));
    const server_seg* sa = s.last_to(c2);
    KASSERT_TRUE(sa != nullptr);
    KEXPECT_EQ(sa->ack, 5001u);
    KEXPECT_EQ(sa->cookie_len, -1);
    KEXPECT_EQ(mib(NET_MIB_TCPFASTOPENLISTENOVERFLOW), overflows + 1);

    // The peer resets the accepted child: its request stays counted.
    KASSERT_TRUE(s.segment(c1, 1006, 0, F_RST));
    KEXPECT_EQ(child->sk->sk_state, TCP_CLOSE);
    KEXPECT_EQ(tcp_sk(child->sk)->fastopen_rsk, nullptr);
    KEXPECT_TRUE(s.fq()->rskq_rst_head != nullptr);
    KEXPECT_EQ(s.fq()->qlen, 1);
    KASSERT_TRUE(s.segment(c3, 7000, 0, F_SYN, "third"));
    KEXPECT_EQ(s.last_to(c3)->ack, 7001u);
    KEXPECT_EQ(mib(NET_MIB_TCPFASTOPENLISTENOVERFLOW), overflows + 2);

    spin_lock_bh(&s.fq()->lock);
    s.fq()->rskq_rst_head->expires = jiffies - 1;
    spin_unlock_bh(&s.fq()->lock);
    KASSERT_TRUE(s.segment(c3 + 1, 9000, 0, F_SYN, "fourth"));
    KEXPECT_EQ(s.last_to(c3 + 1)->ack, 9007u);
    KEXPECT_EQ(s.fq()->rskq_rst_head, nullptr);
    KEXPECT_EQ(s.fq()->qlen, 1);
    KEXPECT_EQ(mib(NET_MIB_TCPFASTOPENLISTENOVERFLOW), overflows + 2);
    sock_release(child);
}

// Runs the child's retransmission timer now.
void fire_retransmit(sock* sk)
{
    lock_sock(sk);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 1, TCP_RTO_MAX);
    release_sock(sk);
    msleep(20);
}

// The child repeats its SYN-ACK with its own timer.  The last ACK then
// ends the handshake with the repeat counted as a retransmission; without
// it the child gives up after its SYN retries and frees the slot.
KTEST_STAGE(KTEST_LATE, tcp_fastopen, child_repeats_synack)
{
    static const bool final_ack_cases[] = {true, false};
    for (bool final_ack : final_ack_cases) {
        fo_server s;
        KASSERT_TRUE(s.open(final_ack ? 40841 : 40842, 1));
        const int refs = s.refs();
        const u16 cport = s.port + 100;
        KASSERT_TRUE(s.segment(cport, 1000, 0, F_SYN, "early"));
        const u32 isn = s.last_to(cport)->seq;
        socket* child = nullptr;
        KASSERT_EQ(kernel_accept(s.lsn, &child, O_NONBLOCK), 0);
        sock* sk = child->sk;
        inet_csk(sk)->icsk_syn_retries = 1;

        fire_retransmit(sk);
        KEXPECT_EQ(s.count_to(cport, true), 2);
        const server_seg* again = s.last_to(cport);
        KASSERT_TRUE(again != nullptr);
        KEXPECT_TRUE(again->syn);
        KEXPECT_EQ(again->seq, isn);
        KEXPECT_EQ(again->ack, 1006u);
        KEXPECT_EQ(sk->sk_state, TCP_SYN_RECV);

        if (final_ack) {
            KASSERT_TRUE(s.segment(cport, 1006, isn + 1, F_ACK));
            KEXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
            KEXPECT_EQ(tcp_sk(sk)->total_retrans, 1u);
        } else {
            fire_retransmit(sk);
            KEXPECT_EQ(s.count_to(cport, true), 2);
            KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
            KEXPECT_EQ(sk->sk_err, ETIMEDOUT);
        }
        KEXPECT_EQ(tcp_sk(sk)->fastopen_rsk, nullptr);
        KEXPECT_EQ(s.fq()->qlen, 0);
        KEXPECT_EQ(s.refs(), refs);
        sock_release(child);
    }
}

// An ICMP error quoting a child's SYN-ACK (sequence = the request's ISN)
// ends its handshake, except while the child waits unaccepted and while a
// process holds it: its owner may be freeing the request at that moment.
KTEST_STAGE(KTEST_LATE, tcp_fastopen, icmp_error_on_child)
{
    static const struct {
        bool accept, own, aborts;
    } cases[] = {
        {false, false, false},
        {true, true, false},
        {true, false, true},
    };
    u16 port = 40851;
    for (const auto& c : cases) {
        fo_server s;
        KASSERT_TRUE(s.open(port++, 1));
        const u16 cport = s.port + 100;
        KASSERT_TRUE(s.segment(cport, 1000, 0, F_SYN, "early"));
        const u32 isn = s.last_to(cport)->seq;
        socket* child = nullptr;
        sock* sk;
        if (c.accept) {
            KASSERT_EQ(kernel_accept(s.lsn, &child, O_NONBLOCK), 0);
            sk = child->sk;
        } else {
            KASSERT_TRUE(inet_csk(s.lsk)->icsk_accept_queue.rskq_accept_head != nullptr);
            sk = inet_csk(s.lsk)->icsk_accept_queue.rskq_accept_head->sk;
        }
        if (c.own)
            lock_sock(sk);
        KASSERT_TRUE(s.host_unreachable(cport, isn));
        KEXPECT_EQ(sk->sk_err, c.aborts ? EHOSTUNREACH : 0);
        KEXPECT_EQ(sk->sk_err_soft, 0);
        KEXPECT_EQ(sk->sk_state, c.aborts ? TCP_CLOSE : TCP_SYN_RECV);
        KEXPECT_EQ(s.fq()->qlen, c.aborts ? 0 : 1);
        if (c.own)
            release_sock(sk);
        if (child)
            sock_release(child);
    }
}

}  // namespace
