// Fast Open: cookies bound to client addresses under the boot key and its
// replacements, the cookie option a SYN-ACK carries (always last, padded to
// a whole word) and what the parser takes from a received SYN.
#include <drelm/errno.h>
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

struct listener {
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

}  // namespace
