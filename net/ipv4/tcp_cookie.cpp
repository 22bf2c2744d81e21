// Cookie transactions: the rotating secret the listener mixes into the
// cookies of its SYN-ACKs, the values a sock keeps (its desired cookie, the
// cookie pair agreed with the peer, a constant SYN-ACK payload), their
// socket option, and the option-253 encoding.
#include <net/tcp.h>
#include <drelm/errno.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <asm/uaccess.h>

namespace {

struct tcp_cookie_secret {
    u32 secrets[TCP_COOKIE_WORKSPACE_WORDS];
    unsigned long expires;
};

constexpr unsigned long TCP_SECRET_1MSL = 60 * HZ;
constexpr unsigned long TCP_SECRET_2MSL = 2 * TCP_SECRET_1MSL;
constexpr unsigned long TCP_SECRET_LIFE = 10 * TCP_SECRET_1MSL;

tcp_cookie_secret tcp_secret_one;
tcp_cookie_secret tcp_secret_two;
tcp_cookie_secret* tcp_secret_generating;
tcp_cookie_secret* tcp_secret_primary;
tcp_cookie_secret* tcp_secret_secondary;
DEFINE_SPINLOCK(tcp_secret_locker);

void copy_generating(u32* bakery)
{
    bh_disable_guard bh;
    memcpy(bakery, READ_ONCE(tcp_secret_generating)->secrets, sizeof(tcp_secret_one.secrets));
}

}  // namespace

extern "C" {

void tcp_cookie_secrets_init(unsigned long now)
{
    memset(tcp_secret_one.secrets, 0, sizeof(tcp_secret_one.secrets));
    memset(tcp_secret_two.secrets, 0, sizeof(tcp_secret_two.secrets));
    tcp_secret_one.expires = now;
    tcp_secret_two.expires = now;
    tcp_secret_generating = &tcp_secret_one;
    tcp_secret_primary = &tcp_secret_one;
    tcp_secret_secondary = &tcp_secret_two;
}

int tcp_cookie_generator(u32* bakery)
{
    unsigned long jiffy = jiffies;
    if (time_before(jiffy, READ_ONCE(tcp_secret_generating)->expires)) {
        copy_generating(bakery);
        return 0;
    }
    spin_lock_bh(&tcp_secret_locker);
    if (!time_before(jiffy, tcp_secret_generating->expires)) {
        get_random_bytes(bakery, TCP_COOKIE_WORKSPACE_WORDS * sizeof(u32));
        auto work = [bakery](int n) { return bakery[TCP_COOKIE_DIGEST_WORDS + (bakery[n] & 15)]; };
        if (tcp_secret_primary->expires == tcp_secret_secondary->expires) {
            // The first refresh after boot: the random pool may still be
            // thin, so the clock adds what it can.
            timespec ts;
            getnstimeofday(&ts);
            bakery[TCP_COOKIE_DIGEST_WORDS] ^= (u32)ts.tv_nsec;
            tcp_secret_secondary->expires = jiffy + TCP_SECRET_1MSL + (work(0) & 15);
        } else {
            tcp_secret_secondary->expires = jiffy + TCP_SECRET_LIFE + (work(1) & 255);
            tcp_secret_primary->expires = jiffy + TCP_SECRET_2MSL + (work(2) & 31);
        }
        memcpy(tcp_secret_secondary->secrets, bakery, sizeof(tcp_secret_secondary->secrets));
        smp_wmb();
        WRITE_ONCE(tcp_secret_generating, tcp_secret_secondary);
    } else {
        memcpy(bakery, tcp_secret_generating->secrets, sizeof(tcp_secret_one.secrets));
    }
    spin_unlock_bh(&tcp_secret_locker);
    return 0;
}

tcp_cookie_values* tcp_cookie_values_alloc(int payload, gfp_t gfp)
{
    auto* cvp = static_cast<tcp_cookie_values*>(kzalloc(sizeof(tcp_cookie_values) + payload, gfp));
    if (cvp)
        kref_init(&cvp->kref);
    return cvp;
}

void tcp_cookie_values_release(kref* kref)
{
    kfree(container_of(kref, tcp_cookie_values, kref));
}

int tcp_cookie_set(sock* sk, char* optval, unsigned int optlen)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_cookie_transactions ctd;
    tcp_cookie_values* cvp = nullptr;

    if (optlen < sizeof(ctd))
        return -EINVAL;
    if (copy_from_user(&ctd, optval, sizeof(ctd)))
        return -EFAULT;
    if (ctd.tcpct_used > sizeof(ctd.tcpct_value) || ctd.tcpct_s_data_desired > TCP_COOKIE_S_DATA_DESIRED_MAX)
        return -EINVAL;
    if (ctd.tcpct_cookie_desired != 0 &&
        ((ctd.tcpct_cookie_desired & 1) || ctd.tcpct_cookie_desired < TCP_COOKIE_MIN ||
         ctd.tcpct_cookie_desired > TCP_COOKIE_MAX))
        return -EINVAL;

    if (ctd.tcpct_flags & TCP_COOKIE_OUT_NEVER) {
        lock_sock(sk);
        if (tp->cookie_values) {
            kref_put(&tp->cookie_values->kref, tcp_cookie_values_release);
            tp->cookie_values = nullptr;
        }
        tp->rx_opt.cookie_in_always = 0;
        tp->rx_opt.cookie_out_never = 1;
        release_sock(sk);
        return 0;
    }

    // Allocated before the lock: a changed record must not be seen by
    // requests that hold the old one.
    if (ctd.tcpct_used > 0 || (tp->cookie_values == nullptr && (sysctl_tcp_cookie_size > 0 ||
                                                               ctd.tcpct_cookie_desired > 0 ||
                                                               ctd.tcpct_s_data_desired > 0))) {
        cvp = tcp_cookie_values_alloc(ctd.tcpct_used, sk->sk_allocation);
        if (!cvp)
            return -ENOMEM;
    }

    sock_lock_guard g(sk);
    tp->rx_opt.cookie_in_always = (ctd.tcpct_flags & TCP_COOKIE_IN_ALWAYS) ? 1 : 0;
    tp->rx_opt.cookie_out_never = 0;
    if (tp->cookie_values) {
        if (cvp) {
            kref_put(&tp->cookie_values->kref, tcp_cookie_values_release);
        } else {
            cvp = tp->cookie_values;
        }
    }
    if (cvp) {
        cvp->cookie_desired = ctd.tcpct_cookie_desired;
        if (ctd.tcpct_used > 0) {
            memcpy(cvp->s_data_payload, ctd.tcpct_value, ctd.tcpct_used);
            cvp->s_data_desired = ctd.tcpct_used;
            cvp->s_data_constant = 1;
        } else {
            cvp->s_data_desired = ctd.tcpct_s_data_desired;
            cvp->s_data_constant = 0;
        }
        tp->cookie_values = cvp;
    }
    return 0;
}

int tcp_cookie_get(sock* sk, char* optval, int* optlen)
{
    const tcp_sock* tp = tcp_sk(sk);
    tcp_cookie_transactions ctd;
    int len;

    if (get_user(len, optlen))
        return -EFAULT;
    if (len < (int)sizeof(ctd))
        return -EINVAL;
    memset(&ctd, 0, sizeof(ctd));
    lock_sock(sk);
    ctd.tcpct_flags = (tp->rx_opt.cookie_in_always ? TCP_COOKIE_IN_ALWAYS : 0) |
                      (tp->rx_opt.cookie_out_never ? TCP_COOKIE_OUT_NEVER : 0);
    if (const tcp_cookie_values* cvp = tp->cookie_values) {
        ctd.tcpct_flags |= (cvp->s_data_in ? TCP_S_DATA_IN : 0) | (cvp->s_data_out ? TCP_S_DATA_OUT : 0);
        ctd.tcpct_cookie_desired = cvp->cookie_desired;
        ctd.tcpct_s_data_desired = cvp->s_data_desired;
        memcpy(ctd.tcpct_value, cvp->cookie_pair, cvp->cookie_pair_size);
        ctd.tcpct_used = cvp->cookie_pair_size;
    }
    release_sock(sk);
    if (put_user((int)sizeof(ctd), optlen))
        return -EFAULT;
    if (copy_to_user(optval, &ctd, sizeof(ctd)))
        return -EFAULT;
    return 0;
}

// The cookie size a SYN asks for: the record's, else the system setting
// rounded to an even size within the allowed range; 0 for none.
int tcp_cookie_size_check(int desired)
{
    if (desired > 0)
        return desired;
    int cookie_size = READ_ONCE(sysctl_tcp_cookie_size);
    if (cookie_size <= 0)
        return 0;
    if (cookie_size <= TCP_COOKIE_MIN)
        return TCP_COOKIE_MIN;
    if (cookie_size >= TCP_COOKIE_MAX)
        return TCP_COOKIE_MAX;
    if (cookie_size & 1)
        cookie_size++;
    return cookie_size;
}

// Shrinks a SYN's cookie of size s to what the remaining option room
// holds; the size kept (0: no option) and the room left.
int tcp_cookie_syn_fit(int s, unsigned int* remaining)
{
    int need = TCPOLEN_COOKIE_BASE + s;
    if ((need & 3) == 2) {
        // Two NOPs align it, or a cookie two bytes smaller needs none.
        need += 2;
        if ((unsigned int)need > *remaining) {
            s -= 2;
            need -= 4;
        }
    }
    while ((unsigned int)need > *remaining && s >= TCP_COOKIE_MIN) {
        s -= 4;
        need -= 4;
    }
    if (s < TCP_COOKIE_MIN)
        return 0;
    *remaining -= need;
    return s;
}

u8* tcp_cookie_option_write(u8* p, const u8* cookie, int size)
{
    if ((size & 3) == 2) {
        *p++ = TCPOPT_COOKIE;
        *p++ = TCPOLEN_COOKIE_BASE + size;
    } else {
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_COOKIE;
        *p++ = TCPOLEN_COOKIE_BASE + size;
    }
    memcpy(p, cookie, size);
    return p + size;
}

// A SYN on a listener: mixes the initiator's cookie and the addresses into
// the secret when both ends use cookies.  1 when the SYN-ACK answers with a
// cookie, 0 when it goes without, -1 when the SYN must be dropped.
int tcp_cookie_conn_request(sock* sk, sk_buff* skb, const tcp_options_received* opt, const u8* hash_location,
                            tcp_extend_values* xvp)
{
    const tcp_sock* tp = tcp_sk(sk);
    int ret = 0;
    if (opt->cookie_plus > 0 && hash_location && opt->saw_tstamp && !tp->rx_opt.cookie_out_never &&
        (sysctl_tcp_cookie_size > 0 || (tp->cookie_values && tp->cookie_values->cookie_desired > 0))) {
        u32* mess = &xvp->cookie_bakery[TCP_COOKIE_DIGEST_WORDS];
        if (tcp_cookie_generator(xvp->cookie_bakery) != 0)
            return -1;
        *mess++ ^= ip_hdr(skb)->daddr;
        *mess++ ^= ip_hdr(skb)->saddr;
        u8* c = reinterpret_cast<u8*>(mess);
        for (int l = opt->cookie_plus - TCPOLEN_COOKIE_BASE; l > 0; l--)
            *c++ ^= *hash_location++;
        xvp->cookie_out_never = 0;
        xvp->cookie_plus = opt->cookie_plus;
        ret = 1;
    } else if (!tp->rx_opt.cookie_in_always) {
        xvp->cookie_out_never = 1;
        xvp->cookie_plus = 0;
    } else {
        return -1;
    }
    xvp->cookie_in_always = tp->rx_opt.cookie_in_always;
    return ret;
}

// The SYN-ACK of an active open carried the responder's cookie: it goes
// into the pair behind our own.
void tcp_cookie_synack_received(tcp_sock* tp, const u8* hash_location)
{
    tcp_cookie_values* cvp = tp->cookie_values;
    if (!cvp || !cvp->cookie_pair_size || !hash_location || !tp->rx_opt.cookie_plus)
        return;
    int cookie_size = tp->rx_opt.cookie_plus - TCPOLEN_COOKIE_BASE;
    int cookie_pair_size = cookie_size + cvp->cookie_desired;
    if (cookie_pair_size <= TCP_COOKIE_PAIR_SIZE) {
        memcpy(&cvp->cookie_pair[cvp->cookie_desired], hash_location, cookie_size);
        cvp->cookie_pair_size = cookie_pair_size;
    }
}

// The SYN-ACK of a cookie exchange may carry the responder's constant
// payload: it is the first data of the stream, acknowledged with the SYN.
void tcp_cookie_synack_data(sock* sk, sk_buff* skb, const u8* hash_location)
{
    tcp_sock* tp = tcp_sk(sk);
    // A FIN beside the payload is left for the peer to send again: only
    // the payload is taken here.
    const u32 end_seq = TCP_SKB_CB(skb)->end_seq - tcp_hdr(skb)->fin;
    if (!hash_location || !tp->cookie_values || !after(end_seq, tp->rcv_nxt))
        return;
    sk_buff* data = skb_clone(skb, GFP_ATOMIC);
    if (!data)
        return;
    if (!sk_rmem_schedule(sk, data, data->truesize)) {
        __kfree_skb(data);
        return;
    }
    skb_dst_drop(data);
    __skb_pull(data, tcp_hdr(skb)->doff * 4);
    TCP_SKB_CB(data)->end_seq = end_seq;
    TCP_SKB_CB(data)->tcp_flags &= ~TCPHDR_FIN;
    skb_set_owner_r(data, sk);
    __skb_queue_tail(&sk->sk_receive_queue, data);
    tp->rcv_nxt = tp->rcv_wup = end_seq;
    tp->cookie_values->s_data_in = 1;
}

}  // extern "C"
