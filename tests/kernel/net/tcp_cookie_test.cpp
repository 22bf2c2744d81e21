// Cookie transactions inside the kernel: the option-253 encoding read back
// by the option parser for every cookie size, the fitting of a SYN's cookie
// into the option room left, the size a SYN asks for from the system
// setting, and the rotating secret.
#include <drelm/ktest.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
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
