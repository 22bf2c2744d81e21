// Cookie transactions inside the kernel: the option-253 encoding read back
// by the option parser for every cookie size, the fitting of a SYN's cookie
// into the option room left, the size a SYN asks for from the system
// setting, the rotating secret, and the constant payload a listener's
// SYN-ACK carries and repeats.
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

// A header with the timestamps word and the cookie option written as a SYN
// carries them; the option length, or -1.
int build_syn(sk_buff* skb, const u8* cookie, int size)
{
    u8 opt[40] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    u8* end = tcp_cookie_option_write(opt + 12, cookie, size);
    int optlen = end - opt;
    if (optlen & 3)
        return -1;
    auto* th = static_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr) + optlen));
    memset(th, 0, sizeof(*th));
    th->doff = (sizeof(tcphdr) + optlen) / 4;
    th->syn = 1;
    memcpy(th + 1, opt, optlen);
    skb_reset_transport_header(skb);
    return optlen;
}

KTEST_STAGE(KTEST_LATE, tcp_cookie, option_round_trip)
{
    const u8 cookie[16] = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                           0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
    static const struct {
        int size;
        int optlen;      // timestamps word included
        u8 first[4];     // the cookie option's first word
    } cases[] = {
        {8, 24, {1, 1, 253, 10}},   {10, 24, {253, 12, 0xc0, 0xc1}}, {12, 28, {1, 1, 253, 14}},
        {14, 28, {253, 16, 0xc0, 0xc1}}, {16, 32, {1, 1, 253, 18}},
    };
    for (const auto& c : cases) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        KASSERT_TRUE(skb);
        KEXPECT_EQ(build_syn(skb, cookie, c.size), c.optlen);
        const u8* opt = skb_transport_header(skb) + sizeof(tcphdr);
        KEXPECT_MEMEQ(opt + 12, c.first, 4);
        // The cookie's bytes end exactly at the end of the options.
        KEXPECT_MEMEQ(opt + c.optlen - c.size, cookie, c.size);

        tcp_options_received rx = {};
        const u8* hash_location = nullptr;
        rx.mss_clamp = TCP_MSS_DEFAULT;
        tcp_parse_options(skb, &rx, &hash_location, 0, nullptr);
        KEXPECT_EQ(rx.cookie_plus, c.size + 2);
        KEXPECT_TRUE(rx.saw_tstamp);
        KEXPECT_EQ(rx.rcv_tsval, 1u);
        KEXPECT_EQ(hash_location, opt + c.optlen - c.size);
        kfree_skb(skb);
    }
}

// Lengths other than 10 to 18 and even are not a cookie; the options after
// it are still read.
KTEST_STAGE(KTEST_LATE, tcp_cookie, odd_lengths_ignored)
{
    static const u8 lengths[] = {9, 11, 20, 8, 2};
    for (u8 len : lengths) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        KASSERT_TRUE(skb);
        u8 opt[32] = {};
        opt[0] = 253;
        opt[1] = len;
        int at = len;
        opt[at] = 2, opt[at + 1] = 4, opt[at + 2] = 0x05, opt[at + 3] = 0xb4;
        int optlen = (at + 4 + 3) & ~3;
        for (int i = at + 4; i < optlen; i++)
            opt[i] = 1;
        auto* th = static_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr) + optlen));
        memset(th, 0, sizeof(*th));
        th->doff = (sizeof(tcphdr) + optlen) / 4;
        th->syn = 1;
        memcpy(th + 1, opt, optlen);
        skb_reset_transport_header(skb);
        tcp_options_received rx = {};
        const u8* hash_location = nullptr;
        rx.mss_clamp = TCP_MSS_DEFAULT;
        tcp_parse_options(skb, &rx, &hash_location, 0, nullptr);
        KEXPECT_EQ(rx.cookie_plus, 0);
        KEXPECT_EQ(hash_location, nullptr);
        KEXPECT_EQ(rx.mss_clamp, 1460);
        kfree_skb(skb);
    }
}

KTEST_STAGE(KTEST_LATE, tcp_cookie, syn_fit)
{
    static const struct {
        int size;
        unsigned int room;
        int kept;
        unsigned int left;
    } cases[] = {
        {16, 20, 16, 0},  // 18 bytes and two NOPs
        {16, 16, 14, 0},  // a size two smaller needs no NOPs
        {16, 12, 10, 0},
        {14, 20, 14, 4},
        {12, 12, 10, 0},
        {10, 12, 10, 0},
        {8, 12, 8, 0},
        {8, 8, 0, 8},     // nothing below 8 bytes
        {16, 4, 0, 4},
    };
    for (const auto& c : cases) {
        unsigned int room = c.room;
        KEXPECT_EQ(tcp_cookie_syn_fit(c.size, &room), c.kept);
        KEXPECT_EQ(room, c.left);
    }
}

KTEST_STAGE(KTEST_LATE, tcp_cookie, size_from_setting)
{
    const int saved = sysctl_tcp_cookie_size;
    static const struct {
        int desired, setting, size;
    } cases[] = {
        {12, 0, 12}, {0, 0, 0}, {0, -3, 0}, {0, 1, 8}, {0, 8, 8}, {0, 9, 10},
        {0, 11, 12}, {0, 14, 14}, {0, 16, 16}, {0, 40, 16},
    };
    for (const auto& c : cases) {
        sysctl_tcp_cookie_size = c.setting;
        KEXPECT_EQ(tcp_cookie_size_check(c.desired), c.size);
    }
    sysctl_tcp_cookie_size = saved;
}

// The secret is drawn on first use and handed out unchanged until it
// expires.
KTEST_STAGE(KTEST_LATE, tcp_cookie, secret_stable)
{
    u32 a[TCP_COOKIE_WORKSPACE_WORDS], b[TCP_COOKIE_WORKSPACE_WORDS];
    const u32 zero[TCP_COOKIE_WORKSPACE_WORDS] = {};
    KEXPECT_EQ(tcp_cookie_generator(a), 0);
    KEXPECT_EQ(tcp_cookie_generator(b), 0);
    KEXPECT_MEMEQ(a, b, sizeof(a));
    KEXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
}

}  // namespace

namespace {

// Gives the listener a record with this constant payload, as setting the
// option does: a new record in place of the old one.
void set_payload(sock* lsk, const char* payload)
{
    const int n = strlen(payload);
    tcp_cookie_values* cvp = tcp_cookie_values_alloc(n, GFP_KERNEL);
    memcpy(cvp->s_data_payload, payload, n);
    cvp->s_data_desired = n;
    cvp->s_data_constant = 1;
    cvp->cookie_desired = 8;
    lock_sock(lsk);
    if (tcp_sk(lsk)->cookie_values)
        kref_put(&tcp_sk(lsk)->cookie_values->kref, tcp_cookie_values_release);
    tcp_sk(lsk)->cookie_values = cvp;
    release_sock(lsk);
}

sk_buff* synack(sock* lsk, request_sock* req, tcp_extend_values* xvp)
{
    flowi4 fl4;
    dst_entry* dst = inet_csk_route_req(lsk, &fl4, req);
    return dst ? tcp_make_synack(lsk, dst, req, xvp, nullptr) : nullptr;
}

// The first SYN-ACK of a cookie exchange carries the listener's payload;
// a retransmission repeats exactly those bytes at the same sequence
// numbers, and is not sent once the listener's payload changed, even to
// other bytes of the same size (the peer may have taken the first copy).
KTEST_STAGE(KTEST_LATE, tcp_cookie, synack_payload_retransmission)
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    rtnl_unlock();
    socket* lsn = nullptr;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40890);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn), 0);
    KASSERT_EQ(kernel_bind(lsn, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    KASSERT_EQ(kernel_listen(lsn, 4), 0);
    sock* lsk = lsn->sk;

    static const struct {
        const char* now;  // the listener's payload at the retransmission
        bool sent;
    } cases[] = {{"hello", true}, {"HELLO", false}, {"hi", false}, {"hello!", false}};
    for (const auto& c : cases) {
        set_payload(lsk, "hello");
        request_sock* req = reqsk_alloc(&tcp_request_sock_ops);
        KASSERT_TRUE(req != nullptr);
        memset(reinterpret_cast<char*>(req) + sizeof(request_sock), 0, sizeof(tcp_request_sock) - sizeof(request_sock));
        req->rcv_wnd = 0;
        req->cookie_ts = 0;
        inet_request_sock* ireq = inet_rsk(req);
        ireq->loc_addr = ireq->rmt_addr = htonl(INADDR_LOOPBACK);
        ireq->loc_port = sa.sin_port;
        ireq->rmt_port = htons(4000);
        ireq->tstamp_ok = 1;
        tcp_rsk(req)->snt_isn = 1000;
        tcp_rsk(req)->rcv_isn = 5000;
        tcp_rsk(req)->rcv_nxt = 5001;

        tcp_extend_values xv = {};
        KASSERT_EQ(tcp_cookie_generator(xv.cookie_bakery), 0);
        xv.cookie_plus = TCPOLEN_COOKIE_BASE + 8;
        sk_buff* first = synack(lsk, req, &xv);
        KASSERT_TRUE(first != nullptr);
        const int hdr = tcp_hdr(first)->doff * 4;
        KEXPECT_EQ((int)first->len - hdr, 5);
        KEXPECT_MEMEQ(first->data + hdr, "hello", 5);
        KEXPECT_EQ(tcp_rsk(req)->s_data_sent, 5);
        kfree_skb(first);

        set_payload(lsk, c.now);
        sk_buff* again = synack(lsk, req, nullptr);
        KEXPECT_EQ(again != nullptr, c.sent);
        if (again) {
            const int h = tcp_hdr(again)->doff * 4;
            KEXPECT_EQ(ntohl(tcp_hdr(again)->seq), 1000u);
            KEXPECT_EQ((int)again->len - h, 5);
            KEXPECT_MEMEQ(again->data + h, "hello", 5);
            kfree_skb(again);
        }
        reqsk_free(req);
    }
    sock_release(lsn);
}

}  // namespace
