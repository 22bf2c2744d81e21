// The per-destination metrics cache: what earlier connections to a peer
// learned about the path (RTT, its variation, ssthresh, cwnd,
// reordering), the last timestamp its TIME-WAIT saw, and the peer's Fast
// Open state for connecting clients.
#include <net/tcp_metrics.h>
#include <drelm/seqlock.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/vmalloc.h>
#include <drelm/sprintf.h>
#include <drelm/mm.h>

extern "C" {
tcpm_entry** tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;
}

namespace {

constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
constexpr unsigned int TCP_METRICS_MAX_LOG = 29;

unsigned long tcpmhash_entries;
DEFINE_SPINLOCK(tcp_metrics_lock);
DEFINE_SEQLOCK(fastopen_seqlock);

int __init set_tcpmhash_entries(char* str)
{
    if (!str)
        return 0;
    char* end;
    unsigned long v = simple_strtoul(str, &end, 0);
    if (end == str)
        return 0;
    tcpmhash_entries = v;
    return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

bool tcp_metric_locked(const tcpm_entry* tm, int idx) { return tm->tcpm_locked & (1 << idx); }
u32 tcp_metric_get(const tcpm_entry* tm, int idx) { return tm->tcpm_vals[idx]; }
u32 tcp_metric_get_jiffies(const tcpm_entry* tm, int idx) { return msecs_to_jiffies(tm->tcpm_vals[idx]); }
void tcp_metric_set(tcpm_entry* tm, int idx, u32 val) { tm->tcpm_vals[idx] = val; }
void tcp_metric_set_msecs(tcpm_entry* tm, int idx, u32 val) { tm->tcpm_vals[idx] = jiffies_to_msecs(val); }

// The route metrics an entry copies, in entry order.
constexpr int route_metric_of[TCP_METRIC_MAX_KERNEL] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND,
                                                        RTAX_REORDERING};

void tcpm_suck_dst(tcpm_entry* tm, const dst_entry* dst)
{
    tm->tcpm_stamp = jiffies;
    u32 val = 0;
    for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++) {
        if (dst_metric_locked(dst, route_metric_of[i]))
            val |= 1 << i;
    }
    tm->tcpm_locked = val;
    // The route keeps RTT in milliseconds scaled like the connection does.
    for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++)
        tm->tcpm_vals[i] = dst_metric_raw(dst, route_metric_of[i]);
    tm->tcpm_ts = 0;
    tm->tcpm_ts_stamp = 0;
    tm->tcpm_fo_mss = 0;
    tm->tcpm_fo_syn_loss = 0;
    tm->tcpm_fo_cookie.len = 0;
}

tcpm_entry* tcpm_check_stamp(tcpm_entry* tm, const dst_entry* dst)
{
    if (tm && unlikely(time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT)) && dst)
        tcpm_suck_dst(tm, dst);
    return tm;
}

tcpm_entry* tcpm_new(const dst_entry* dst, u32 addr, unsigned int hash, bool reclaim)
{
    tcpm_entry* tm;
    spin_lock_bh(&tcp_metrics_lock);
    if (unlikely(reclaim)) {
        tcpm_entry* oldest = tcp_metrics_hash[hash];
        for (tm = oldest->tcpm_next; tm; tm = tm->tcpm_next) {
            if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
                oldest = tm;
        }
        tm = oldest;
    } else {
        tm = static_cast<tcpm_entry*>(kzalloc(sizeof(*tm), GFP_ATOMIC));
        if (!tm)
            goto out_unlock;
    }
    tm->tcpm_addr[0] = addr;
    tm->tcpm_family = AF_INET;
    tcpm_suck_dst(tm, dst);
    if (likely(!reclaim)) {
        tm->tcpm_next = tcp_metrics_hash[hash];
        smp_wmb();
        tcp_metrics_hash[hash] = tm;
    }
out_unlock:
    spin_unlock_bh(&tcp_metrics_lock);
    return tm;
}

tcpm_entry* __tcp_get_metrics(u32 addr, unsigned int hash, int* depth)
{
    *depth = 0;
    for (tcpm_entry* tm = tcp_metrics_hash[hash]; tm; tm = tm->tcpm_next) {
        if (tm->tcpm_family == AF_INET && tm->tcpm_addr[0] == addr)
            return tm;
        ++*depth;
    }
    return nullptr;
}

tcpm_entry* tcp_get_metrics(sock* sk, dst_entry* dst, bool create)
{
    if (!tcp_metrics_hash || sk->sk_family != AF_INET)
        return nullptr;
    u32 addr = inet_sk(sk)->inet_daddr;
    unsigned int hash = tcpm_hash(addr);
    int depth;
    tcpm_entry* tm = __tcp_get_metrics(addr, hash, &depth);
    if (!tm && create)
        return tcpm_new(dst, addr, hash, depth > TCP_METRICS_RECLAIM_DEPTH);
    return tcpm_check_stamp(tm, dst);
}

tcpm_entry* tcp_get_metrics_req(const request_sock* req, const dst_entry* dst)
{
    if (!tcp_metrics_hash)
        return nullptr;
    u32 addr = inet_rsk(req)->rmt_addr;
    int depth;
    return tcpm_check_stamp(__tcp_get_metrics(addr, tcpm_hash(addr), &depth), dst);
}

int tcp_net_metrics_init(void)
{
    unsigned int slots = tcpmhash_entries;
    if (!slots)
        slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
    // Bounded so that the array size cannot wrap around: a larger request
    // fails as an allocation rather than looping or overflowing.
    tcp_metrics_hash_log = 0;
    while (tcp_metrics_hash_log < TCP_METRICS_MAX_LOG && (1ul << tcp_metrics_hash_log) < slots)
        tcp_metrics_hash_log++;
    size_t size = sizeof(tcpm_entry*) << tcp_metrics_hash_log;
    tcp_metrics_hash = static_cast<tcpm_entry**>(kzalloc(size, GFP_KERNEL | GFP_QUIET));
    if (!tcp_metrics_hash)
        tcp_metrics_hash = static_cast<tcpm_entry**>(vzalloc(size));
    return tcp_metrics_hash ? 0 : -ENOMEM;
}

}  // namespace

extern "C" {

void tcp_update_metrics(sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    dst_entry* dst = __sk_dst_get(sk);
    tcp_sock* tp = tcp_sk(sk);
    tcpm_entry* tm;
    unsigned long rtt;
    u32 val;
    int m;

    if (sysctl_tcp_nometrics_save || !dst)
        return;
    if (dst->flags & DST_HOST)
        dst_confirm(dst);
    rcu_read_lock();
    if (icsk->icsk_backoff || !tp->srtt) {
        tm = tcp_get_metrics(sk, dst, false);
        if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
            tcp_metric_set(tm, TCP_METRIC_RTT, 0);
        goto out_unlock;
    }
    tm = tcp_get_metrics(sk, dst, true);
    if (!tm)
        goto out_unlock;

    rtt = tcp_metric_get_jiffies(tm, TCP_METRIC_RTT);
    m = rtt - tp->srtt;
    if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
        if (m <= 0)
            rtt = tp->srtt;
        else
            rtt -= (m >> 3);
        tcp_metric_set_msecs(tm, TCP_METRIC_RTT, rtt);
    }
    if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
        unsigned long var;
        if (m < 0)
            m = -m;
        m >>= 1;
        if (m < (int)tp->mdev)
            m = tp->mdev;
        var = tcp_metric_get_jiffies(tm, TCP_METRIC_RTTVAR);
        if ((unsigned long)m >= var)
            var = m;
        else
            var -= (var - m) >> 2;
        tcp_metric_set_msecs(tm, TCP_METRIC_RTTVAR, var);
    }
    if (tcp_in_initial_slowstart(tp)) {
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (val && (tp->snd_cwnd >> 1) > val)
                tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            if (tp->snd_cwnd > val)
                tcp_metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
        }
    } else if (tp->snd_cwnd > tp->snd_ssthresh && icsk->icsk_ca_state == TCP_CA_Open) {
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH))
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, max(tp->snd_cwnd >> 1, tp->snd_ssthresh));
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_cwnd) >> 1);
        }
    } else {
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_ssthresh) >> 1);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (val && tp->snd_ssthresh > val)
                tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
            val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
            if (val < tp->reordering && tp->reordering != (u32)sysctl_tcp_reordering)
                tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
        }
    }
    tm->tcpm_stamp = jiffies;
out_unlock:
    rcu_read_unlock();
}

void tcp_init_metrics(sock* sk)
{
    dst_entry* dst = __sk_dst_get(sk);
    tcp_sock* tp = tcp_sk(sk);
    tcpm_entry* tm;
    u32 val;

    if (!dst)
        goto reset;
    dst_confirm(dst);
    rcu_read_lock();
    tm = tcp_get_metrics(sk, dst, true);
    if (!tm) {
        rcu_read_unlock();
        goto reset;
    }
    if (tcp_metric_locked(tm, TCP_METRIC_CWND))
        tp->snd_cwnd_clamp = tcp_metric_get(tm, TCP_METRIC_CWND);
    val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
    if (val) {
        tp->snd_ssthresh = val;
        if (tp->snd_ssthresh > tp->snd_cwnd_clamp)
            tp->snd_ssthresh = tp->snd_cwnd_clamp;
    } else {
        tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    }
    val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
    if (val && tp->reordering != val) {
        tcp_disable_fack(tp);
        tp->do_early_retrans = 0;
        tp->reordering = val;
    }
    val = tcp_metric_get(tm, TCP_METRIC_RTT);
    if (val == 0 || tp->srtt == 0) {
        rcu_read_unlock();
        goto reset;
    }
    val = msecs_to_jiffies(val);
    if (val > tp->srtt) {
        tp->srtt = val;
        tp->rtt_seq = tp->snd_nxt;
    }
    val = tcp_metric_get_jiffies(tm, TCP_METRIC_RTTVAR);
    if (val > tp->mdev) {
        tp->mdev = val;
        tp->mdev_max = tp->rttvar = max(tp->mdev, tcp_rto_min(sk));
    }
    rcu_read_unlock();
    tcp_set_rto(sk);
reset:
    if (tp->srtt == 0) {
        // No RTT sample from the handshake: the conservative fallback.
        tp->mdev = tp->mdev_max = tp->rttvar = TCP_TIMEOUT_FALLBACK;
        inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
    }
    if (tp->total_retrans > 1)
        tp->snd_cwnd = 1;
    else
        tp->snd_cwnd = tcp_init_cwnd(tp, dst);
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

bool tcp_peer_is_proven(request_sock* req, dst_entry* dst, bool paws_check)
{
    if (!dst)
        return false;
    bool ret;
    rcu_read_lock();
    tcpm_entry* tm = tcp_get_metrics_req(req, dst);
    if (paws_check) {
        ret = !(tm && (u32)get_seconds() - tm->tcpm_ts_stamp < TCP_PAWS_MSL &&
                (s32)(tm->tcpm_ts - req->ts_recent) > TCP_PAWS_WINDOW);
    } else {
        ret = tm && tcp_metric_get(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
    }
    rcu_read_unlock();
    return ret;
}

void tcp_fetch_timewait_stamp(sock* sk, dst_entry* dst)
{
    rcu_read_lock();
    tcpm_entry* tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        tcp_sock* tp = tcp_sk(sk);
        if ((u32)get_seconds() - tm->tcpm_ts_stamp <= TCP_PAWS_MSL) {
            tp->rx_opt.ts_recent_stamp = tm->tcpm_ts_stamp;
            tp->rx_opt.ts_recent = tm->tcpm_ts;
        }
    }
    rcu_read_unlock();
}

bool tcp_remember_stamp(sock* sk)
{
    dst_entry* dst = __sk_dst_get(sk);
    bool ret = false;
    if (dst) {
        rcu_read_lock();
        tcpm_entry* tm = tcp_get_metrics(sk, dst, true);
        if (tm) {
            tcp_sock* tp = tcp_sk(sk);
            if ((s32)(tm->tcpm_ts - tp->rx_opt.ts_recent) <= 0 ||
                ((u32)get_seconds() - tm->tcpm_ts_stamp > TCP_PAWS_MSL &&
                 tm->tcpm_ts_stamp <= (u32)tp->rx_opt.ts_recent_stamp)) {
                tm->tcpm_ts_stamp = (u32)tp->rx_opt.ts_recent_stamp;
                tm->tcpm_ts = tp->rx_opt.ts_recent;
            }
            ret = true;
        }
        rcu_read_unlock();
    }
    return ret;
}

bool tcp_tw_remember_stamp(inet_timewait_sock* tw)
{
    const tcp_timewait_sock* tcptw = tcp_twsk(reinterpret_cast<sock*>(tw));
    if (!tcp_metrics_hash)
        return false;
    int depth;
    u32 addr = tw->tw_daddr;
    rcu_read_lock();
    tcpm_entry* tm = __tcp_get_metrics(addr, tcpm_hash(addr), &depth);
    bool ret = false;
    if (tm) {
        if ((s32)(tm->tcpm_ts - tcptw->tw_ts_recent) <= 0 ||
            ((u32)get_seconds() - tm->tcpm_ts_stamp > TCP_PAWS_MSL &&
             tm->tcpm_ts_stamp <= (u32)tcptw->tw_ts_recent_stamp)) {
            tm->tcpm_ts_stamp = (u32)tcptw->tw_ts_recent_stamp;
            tm->tcpm_ts = tcptw->tw_ts_recent;
        }
        ret = true;
    }
    rcu_read_unlock();
    return ret;
}

void tcp_fastopen_cache_get(sock* sk, u16* mss, tcp_fo_cookie* cookie, int* syn_loss, unsigned long* last_syn_loss)
{
    rcu_read_lock();
    const tcpm_entry* tm = tcp_get_metrics(sk, __sk_dst_get(sk), false);
    if (tm) {
        unsigned int seq;
        do {
            seq = read_seqbegin(&fastopen_seqlock);
            if (tm->tcpm_fo_mss)
                *mss = tm->tcpm_fo_mss;
            *cookie = tm->tcpm_fo_cookie;
            *syn_loss = tm->tcpm_fo_syn_loss;
            *last_syn_loss = *syn_loss ? tm->tcpm_fo_last_loss : 0;
        } while (read_seqretry(&fastopen_seqlock, seq));
    }
    rcu_read_unlock();
}

void tcp_fastopen_cache_set(sock* sk, u16 mss, tcp_fo_cookie* cookie, bool syn_lost)
{
    dst_entry* dst = __sk_dst_get(sk);
    // A new entry is filled from the route; without one there is nothing
    // to remember against.
    if (!dst)
        return;
    rcu_read_lock();
    tcpm_entry* tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        write_seqlock_bh(&fastopen_seqlock);
        tm->tcpm_fo_mss = mss;
        if (cookie->len > 0)
            tm->tcpm_fo_cookie = *cookie;
        if (syn_lost) {
            tm->tcpm_fo_syn_loss++;
            tm->tcpm_fo_last_loss = jiffies;
        } else {
            tm->tcpm_fo_syn_loss = 0;
        }
        write_sequnlock_bh(&fastopen_seqlock);
    }
    rcu_read_unlock();
}

void tcp_metrics_init(void)
{
    if (tcp_net_metrics_init())
        printk(KERN_ERR "TCP: no memory for the metrics cache\n");
}

}  // extern "C"
