// Received TCP options as header bytes, the RTT estimator's first samples
// and the PAWS test against the timestamp last recorded.
#include <drelm/timekeeping.h>
#include "tcp_sender_fixture.h"

namespace {

// A header with the given option bytes (padded with EOL to a word).
sk_buff* header(const u8* opts, int len, bool syn)
{
    const int optlen = (len + 3) & ~3;
    sk_buff* skb = alloc_skb(sizeof(tcphdr) + optlen, GFP_KERNEL);
    if (!skb)
        return nullptr;
    u8* p = static_cast<u8*>(skb_put(skb, sizeof(tcphdr) + optlen));
    memset(p, 0, sizeof(tcphdr) + optlen);
    auto* th = reinterpret_cast<tcphdr*>(p);
    th->doff = (sizeof(tcphdr) + optlen) / 4;
    th->syn = syn;
    th->ack = !syn;
    memcpy(p + sizeof(tcphdr), opts, len);
    skb_reset_transport_header(skb);
    TCP_SKB_CB(skb)->sacked = 0;
    return skb;
}

// Each case starts from mss_clamp 536, sack_ok 1 and no timestamp, window
// scale or SACK offset recorded.
KTEST_STAGE(KTEST_LATE, tcpopts, parse)
{
    const struct {
        const char* what;
        u8 bytes[20];
        int len;
        bool syn;
        int estab, tstamp_ok, user_mss;
        u16 mss_clamp;
        int wscale_ok, snd_wscale, saw_tstamp;
        u32 tsval;
        u8 sacked;  // offset of the SACK option's kind byte in the header
    } cases[] = {
        {"SYN MSS", {2, 4, 0x05, 0xb4}, 4, true, 0, 0, 0, 1460, 0, 0, 0, 0, 0},
        {"SYN MSS 0 ignored", {2, 4, 0, 0}, 4, true, 0, 0, 0, 536, 0, 0, 0, 0, 0},
        {"SYN MSS above the user's", {2, 4, 0x05, 0xb4}, 4, true, 0, 0, 1000, 1000, 0, 0, 0, 0, 0},
        {"SYN MSS below the user's", {2, 4, 0x02, 0x00}, 4, true, 0, 0, 1000, 512, 0, 0, 0, 0, 0},
        {"MSS off the SYN ignored", {2, 4, 0x05, 0xb4}, 4, false, 0, 0, 0, 536, 0, 0, 0, 0, 0},
        {"MSS when established ignored", {2, 4, 0x05, 0xb4}, 4, true, 1, 0, 0, 536, 0, 0, 0, 0, 0},
        {"window scale 7", {1, 3, 3, 7}, 4, true, 0, 0, 0, 536, 1, 7, 0, 0, 0},
        {"window scale 15 cut to 14", {1, 3, 3, 15}, 4, true, 0, 0, 0, 536, 1, 14, 0, 0, 0},
        {"window scale off the SYN", {1, 3, 3, 7}, 4, false, 0, 0, 0, 536, 0, 0, 0, 0, 0},
        {"timestamp", {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 1}, 12, false, 0, 0, 0, 536, 0, 0, 1, 9, 0},
        {"timestamp, established with it", {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 1}, 12, false, 1, 1, 0, 536, 0, 0, 1, 9, 0},
        {"timestamp, established without it", {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 1}, 12, false, 1, 0, 0, 536, 0, 0, 0, 0, 0},
        {"SACK, one block", {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 12, false, 1, 0, 0, 536, 0, 0, 0, 0, 22},
        {"SACK, two blocks", {1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}, 20, false, 1, 0, 0, 536, 0, 0, 0, 0, 22},
        {"SACK of length 12", {1, 1, 5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 1}, 16, false, 1, 0, 0, 536, 0, 0, 0, 0, 0},
        {"SACK of length 9", {1, 1, 5, 9, 0, 0, 0, 1, 0, 0, 0, 1}, 12, false, 1, 0, 0, 536, 0, 0, 0, 0, 0},
        {"end of list first", {0, 2, 4, 0x05, 0xb4}, 5, true, 0, 0, 0, 536, 0, 0, 0, 0, 0},
        {"length 1 stops", {3, 1, 2, 4, 0x05, 0xb4}, 6, true, 0, 0, 0, 536, 0, 0, 0, 0, 0},
        {"length past the end stops", {1, 1, 2, 8, 0x05, 0xb4}, 6, true, 0, 0, 0, 536, 0, 0, 0, 0, 0},
        {"unknown kind skipped", {30, 4, 1, 1, 2, 4, 0x05, 0xb4}, 8, true, 0, 0, 0, 1460, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        sk_buff* skb = header(c.bytes, c.len, c.syn);
        KASSERT_TRUE(skb != nullptr);
        tcp_options_received rx = {};
        rx.mss_clamp = 536;
        rx.user_mss = c.user_mss;
        rx.sack_ok = 1;
        rx.tstamp_ok = c.tstamp_ok;
        tcp_parse_options(skb, &rx, nullptr, c.estab, nullptr);
        bool ok = KEXPECT_EQ(rx.mss_clamp, c.mss_clamp);
        ok &= KEXPECT_EQ(rx.wscale_ok, c.wscale_ok);
        ok &= KEXPECT_EQ(rx.snd_wscale, c.snd_wscale);
        ok &= KEXPECT_EQ(rx.saw_tstamp, c.saw_tstamp);
        if (c.saw_tstamp) {
            ok &= KEXPECT_EQ(rx.rcv_tsval, c.tsval);
            ok &= KEXPECT_EQ(rx.rcv_tsecr, 1u);
        }
        ok &= KEXPECT_EQ(TCP_SKB_CB(skb)->sacked, c.sacked);
        kfree_skb(skb);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }

    // SACK permitted: only on a SYN before the connection exists.
    const u8 perm[] = {1, 1, 4, 2};
    for (int syn = 0; syn < 2; syn++) {
        sk_buff* skb = header(perm, sizeof(perm), syn);
        KASSERT_TRUE(skb != nullptr);
        tcp_options_received rx = {};
        tcp_parse_options(skb, &rx, nullptr, 0, nullptr);
        KEXPECT_EQ(rx.sack_ok, syn ? 1 : 0);
        kfree_skb(skb);
    }
}

// The first sample sets srtt to 8 times it and the variance to half of it,
// at least the RTO minimum of 200; RTO = srtt/8 + rttvar.  Later samples
// move srtt by an eighth of the difference.
KTEST_STAGE(KTEST_LATE, tcpopts, rtt_estimator)
{
    const struct {
        u32 first, second;
        u32 srtt, mdev, rttvar, rto;
    } cases[] = {
        {100, 0, 800, 200, 200, 300},
        {30, 0, 240, 60, 200, 230},
        {1000, 0, 8000, 2000, 2000, 3000},
        {0, 0, 8, 2, 200, 201},  // a zero sample counts as one
        {100, 180, 880, 230, 230, 340},
    };
    for (const auto& c : cases) {
        sack_fixture f;
        KASSERT_TRUE(f.open());
        tcp_sock* tp = f.tp;
        inet_csk(f.sk)->icsk_backoff = 4;
        tcp_valid_rtt_meas(f.sk, c.first);
        if (c.second)
            tcp_valid_rtt_meas(f.sk, c.second);
        bool ok = KEXPECT_EQ(tp->srtt, c.srtt);
        ok &= KEXPECT_EQ(tp->mdev, c.mdev);
        ok &= KEXPECT_EQ(tp->rttvar, c.rttvar);
        ok &= KEXPECT_EQ(inet_csk(f.sk)->icsk_rto, c.rto);
        ok &= KEXPECT_EQ(inet_csk(f.sk)->icsk_backoff, 0u);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %u then %u", c.first, c.second);
    }
}

// A timestamp older than the last one recorded is rejected, unless none
// was recorded, the record is 24 days old, or (for a RST) a minute old.
KTEST_STAGE(KTEST_LATE, tcpopts, paws)
{
    const long now = get_seconds();
    const struct {
        const char* what;
        u32 ts_recent, tsval;
        long age;
        int rst;
        bool reject;
    } cases[] = {
        {"newer", 1000, 1001, 0, 0, false},
        {"same", 1000, 1000, 0, 0, false},
        {"older by 2", 1000, 998, 0, 0, true},
        {"older across the wrap", 2, 0xfffffff0, 0, 0, true},
        {"nothing recorded", 0, 0xfffffff0, 0, 0, false},
        {"record 24 days old", 1000, 998, TCP_PAWS_24DAYS, 0, false},
        {"record almost 24 days old", 1000, 998, TCP_PAWS_24DAYS - 10, 0, true},
        {"RST, record a minute old", 1000, 998, TCP_PAWS_MSL, 1, false},
        {"RST, record fresh", 1000, 998, 10, 1, true},
    };
    for (const auto& c : cases) {
        tcp_options_received rx = {};
        rx.ts_recent = c.ts_recent;
        rx.ts_recent_stamp = now - c.age;
        rx.rcv_tsval = c.tsval;
        if (!KEXPECT_EQ(tcp_paws_reject(&rx, c.rst), c.reject))
            ktest_fail(__ktest, __FILE__, __LINE__, "case: %s", c.what);
    }
}

}  // namespace
