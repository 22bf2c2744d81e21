// SYN cookies: when a listener's SYN queue is full, the initial sequence
// number of the SYN-ACK carries the peer's MSS choice and a minute counter
// under a keyed hash, and the timestamp its option choices; the ACK that
// returns the cookie rebuilds the request and creates the child directly.
#include <net/tcp.h>
#include <net/route.h>
#include <drelm/cryptohash.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/percpu.h>

namespace {

// A cookie keeps the minute counter above the low 24 bits, so just the counter's low 8 bits
// travel; the masked low field hides the MSS index.
constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = ((u32)1 << COOKIEBITS) - 1;
// An exclusive bound: counter differences 0 to 3 pass, 4 and up fail.
constexpr u32 MAX_SYNCOOKIE_AGE = 4;
// Four bits of window scale, one of SACK and one of ECN.
constexpr unsigned int TSBITS = 6;
constexpr u32 TSMASK = ((u32)1 << TSBITS) - 1;

// One row per hash, 17 words each: 12 fill up the message block and 5 serve as the starting
// digest.
u32 syncookie_secret[2][16 - 4 + SHA_DIGEST_WORDS];

struct cookie_scratch {
    u32 w[16 + 5 + SHA_WORKSPACE_WORDS];
};
DEFINE_PER_CPU(cookie_scratch, ipv4_cookie_scratch);

// Words 0-3 hold the connection and count, words 4-15 the secret, words 16-20 the digest that
// sha_transform updates in place, and the rest is its workspace. The memcpy spans both block and
// digest, so the secret must be copied again on each call: the previous call overwrote the digest.
u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c)
{
    // No lock guards this buffer, so the caller must not be preempted or moved to another CPU
    // before the return.
    u32* tmp = this_cpu_ptr(&ipv4_cookie_scratch)->w;
    memcpy(tmp + 4, syncookie_secret[c], sizeof(syncookie_secret[c]));
    tmp[0] = saddr;
    tmp[1] = daddr;
    tmp[2] = ((u32)sport << 16) + dport;
    tmp[3] = count;
    sha_transform(tmp + 16, reinterpret_cast<const char*>(tmp), tmp + 16 + 5);
    return tmp[17];
}

// The first hash and the peer's sequence number mask the whole sum. The second hash depends on
// count, and masking its sum with data to 24 bits keeps a carry out of the counter byte.
u32 secure_tcp_syn_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count, u32 data)
{
    return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
           ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

// The MSS index the cookie carries, or (u32)-1 when it is too old or
// forged.
u32 check_tcp_syn_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count,
                         u32 maxdiff)
{
    // This undoes the outer layer, leaving the counter in the top byte. With other addresses,
    // ports or sequence number the remainder is noise.
    cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
    // The subtraction is taken modulo 256, so a wrapped counter still works: made at 255 and
    // checked at 258, the top byte is 255 and diff is 3.
    u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
    if (diff >= maxdiff)
        return (u32)-1;
    // count - diff restores the full counter used at creation, which the inner hash needs.
    return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

// Ascending order is required by the search in __cookie_v4_init_sequence. The position is what a
// cookie carries, so both directions must use the same table.
constexpr u16 msstab[] = {64, 512, 536, 1024, 1440, 1460, 4312, 8960};

u32 cookie_minute_counter() { return (u32)(jiffies / (HZ * 60)); }

int __init init_syncookies(void)
{
    get_random_bytes(syncookie_secret, sizeof(syncookie_secret));
    return 0;
}
device_initcall(init_syncookies);

}  // namespace

extern "C" {

// Rounds the MSS down to a table entry and writes it back through mssp, so the caller sees the
// value the cookie stands for. An MSS of 1400 gives index 3, 1024.
u32 __cookie_v4_init_sequence(const iphdr* iph, const tcphdr* th, u16* mssp)
{
    int mssind;
    const u16 mss = *mssp;
    // Index 0 is never compared: anything below 512 ends there and becomes 64.
    for (mssind = (int)(sizeof(msstab) / sizeof(msstab[0])) - 1; mssind; mssind--)
        if (mss >= msstab[mssind])
            break;
    *mssp = msstab[mssind];
    return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, ntohl(th->seq),
                                 cookie_minute_counter(), mssind);
}

u32 cookie_v4_init_sequence(sock* sk, sk_buff* skb, u16* mssp)
{
    // Records the overflow on the listener; cookie_v4_check refuses cookies when none is recent.
    tcp_synq_overflow(sk);
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESSENT);
    return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

// The MSS of a valid cookie, 0 otherwise.
int __cookie_v4_check(const iphdr* iph, const tcphdr* th, u32 cookie)
{
    // The client's ACK is one past its SYN, so this recovers the sequence number that was hashed.
    u32 seq = ntohl(th->seq) - 1;
    u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq,
                                      cookie_minute_counter(), MAX_SYNCOOKIE_AGE);
    // The (u32)-1 failure value also falls outside the table, so one comparison covers stale
    // cookies and bad indexes.
    return mssind < sizeof(msstab) / sizeof(msstab[0]) ? msstab[mssind] : 0;
}

// The timestamp of a cookie SYN-ACK carries the peer's options in its low
// bits and never runs ahead of the clock.
u32 cookie_init_timestamp(request_sock* req)
{
    inet_request_sock* ireq = inet_rsk(req);
    // 0xf means no window scaling; it is free because TCP limits the shift to 14.
    u32 options = ireq->wscale_ok ? ireq->snd_wscale : 0xf;
    options |= ireq->sack_ok << 4;
    options |= ireq->ecn_ok << 5;
    u32 ts = tcp_time_stamp & ~TSMASK;
    ts |= options;
    // Options may push the value past the clock, so it steps back one block of 64. With options 23
    // and clock 970, 960|23 is 983, which becomes 896|23, or 919.
    if (ts > tcp_time_stamp) {
        ts >>= TSBITS;
        ts--;
        ts <<= TSBITS;
        ts |= options;
    }
    return ts;
}

// Decodes the echoed timestamp written by cookie_init_timestamp. False means an option is set that
// the current sysctls no longer permit.
bool cookie_check_timestamp(tcp_options_received* tcp_opt, net* net, bool* ecn_ok)
{
    // Without a timestamp no options came back, so the connection goes on without them.
    if (!tcp_opt->saw_tstamp) {
        tcp_clear_options(tcp_opt);
        return true;
    }
    if (!sysctl_tcp_timestamps)
        return false;
    u32 options = tcp_opt->rcv_tsecr & TSMASK;
    tcp_opt->sack_ok = (options & (1 << 4)) ? 1 : 0;
    *ecn_ok = options & (1 << 5);
    if (*ecn_ok && !net->ipv4.sysctl_tcp_ecn)
        return false;
    if (tcp_opt->sack_ok && !sysctl_tcp_sack)
        return false;
    if ((options & 0xf) == 0xf)
        return true;
    tcp_opt->wscale_ok = 1;
    tcp_opt->snd_wscale = options & 0xf;
    return sysctl_tcp_window_scaling != 0;
}

// Returns whether to answer with a cookie; the log line appears once per listen_opt, while the
// counters rise on each call.
bool tcp_syn_flood_action(sock* sk, const sk_buff* skb, const char* proto)
{
    const char* msg;
    bool want_cookie = false;
    listen_sock* lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
    if (sysctl_tcp_syncookies) {
        msg = "Sending cookies";
        want_cookie = true;
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPREQQFULLDOCOOKIES);
    } else {
        msg = "Dropping request";
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TCPREQQFULLDROP);
    }
    if (!lopt->synflood_warned) {
        lopt->synflood_warned = 1;
        // proto ("TCP") is the prefix every TCP message starts with.
        printk(KERN_INFO "%s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto,
               ntohs(tcp_hdr(skb)->dest), msg);
    }
    return want_cookie;
}

// Returns sk itself when the segment is not accepted as a cookie, null when building the child
// fails, and otherwise the child socket.
sock* cookie_v4_check(sock* sk, sk_buff* skb, ip_options* opt)
{
    tcp_options_received tcp_opt;
    inet_request_sock* ireq;
    tcp_request_sock* treq;
    tcp_sock* tp = tcp_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    u32 cookie = ntohl(th->ack_seq) - 1;
    sock* ret = sk;
    request_sock* req;
    int mss;
    rtable* rt;
    u8 rcv_wscale;
    bool ecn_ok = false;
    flowi4 fl4;

    if (!sysctl_tcp_syncookies || !th->ack || th->rst)
        goto out;
    // The overflow test comes first, so hashing is skipped when no cookies were recently sent.
    if (tcp_synq_no_recent_overflow_3s(sk) || (mss = __cookie_v4_check(ip_hdr(skb), th, cookie)) == 0) {
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESFAILED);
        goto out;
    }
    NET_INC_STATS_BH(sock_net(sk), NET_MIB_SYNCOOKIESRECV);

    memset(&tcp_opt, 0, sizeof(tcp_opt));
    tcp_parse_options(skb, &tcp_opt, nullptr, 0, nullptr);
    if (!cookie_check_timestamp(&tcp_opt, sock_net(sk), &ecn_ok))
        goto out;

    // From here on the cookie is valid, so a failure returns null instead of the listener.
    ret = nullptr;
    req = reqsk_alloc(&tcp_request_sock_ops);
    if (!req)
        goto out;
    ireq = inet_rsk(req);
    treq = tcp_rsk(req);
    treq->rcv_isn = ntohl(th->seq) - 1;
    treq->snt_isn = cookie;
    treq->rcv_nxt = ntohl(th->seq);
    treq->listener = nullptr;
    treq->af_specific = nullptr;
    req->mss = mss;
    ireq->loc_port = th->dest;
    ireq->rmt_port = th->source;
    ireq->loc_addr = ip_hdr(skb)->daddr;
    ireq->rmt_addr = ip_hdr(skb)->saddr;
    ireq->ecn_ok = ecn_ok;
    ireq->snd_wscale = tcp_opt.snd_wscale;
    ireq->sack_ok = tcp_opt.sack_ok;
    ireq->wscale_ok = tcp_opt.wscale_ok;
    ireq->tstamp_ok = tcp_opt.saw_tstamp;
    ireq->acked = 0;
    ireq->no_srccheck = inet_sk(sk)->transparent;
    // The options come back reversed on every reply of the connection.
    ireq->opt = opt && opt->optlen ? tcp_v4_save_options(skb) : nullptr;
    treq->s_data_sent = 0;
    req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
    // The echoed value is our own SYN-ACK timestamp, standing in for the send time that was not
    // stored.
    treq->snt_synack = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsecr : 0;
    req->expires = 0UL;
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->cookie_ts = 0;
    req->sk = nullptr;
    req->dl_next = nullptr;

    flowi4_init_output(&fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE, IPPROTO_TCP,
                       inet_sk_flowi_flags(sk),
                       (ireq->opt && ireq->opt->opt.srr) ? ireq->opt->opt.faddr : ireq->rmt_addr, ireq->loc_addr,
                       th->source, th->dest);
    rt = ip_route_output_key(sock_net(sk), &fl4);
    if (IS_ERR(rt)) {
        reqsk_free(req);
        goto out;
    }
    // The route is needed first, since its metrics supply the window clamp and initial window.
    req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(&rt->dst, RTAX_WINDOW);
    req->rcv_wnd = 0;
    tcp_select_initial_window(tcp_full_space(sk), req->mss, &req->rcv_wnd, &req->window_clamp, ireq->wscale_ok,
                              &rcv_wscale, dst_metric(&rt->dst, RTAX_INITRWND));
    ireq->rcv_wscale = rcv_wscale;

    ret = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, &rt->dst);
    if (ret) {
        // On success the request passes to the accept queue with its child; otherwise it is freed
        // here.
        inet_csk_reqsk_queue_add(sk, req, ret);
        inet_sk(ret)->cork.fl = fl4;
    } else {
        reqsk_free(req);
    }
out:
    return ret;
}

}  // extern "C"
