// What TCP shows under /proc/net: the connection listing "tcp".
#include <net/tcp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/sysctl.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <asm/uaccess.h>

namespace {

constexpr int TMPSZ = 150;

long remaining(unsigned long expires)
{
    long d = (long)(expires - jiffies);
    return d > 0 ? d : 0;
}

// Rows are padded to a fixed width so that readers can seek by line.
void put_row(seq_file* f, const char* row) { seq_printf(f, "%-*s\n", TMPSZ - 1, row); }

void get_openreq4(const sock* sk, const request_sock* req, seq_file* f, int i, int uid)
{
    const inet_request_sock* ireq = inet_rsk(req);
    char row[TMPSZ];
    snprintf(row, sizeof(row), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u %d %pK", i, ireq->loc_addr,
               ntohs(inet_sk(sk)->inet_sport), ireq->rmt_addr, ntohs(ireq->rmt_port), TCP_SYN_RECV, 0, 0, 1,
               (unsigned long)jiffies_to_clock_t(remaining(req->expires)), req->num_timeout, uid, 0, 0,
               atomic_read(&sk->sk_refcnt), req);
    put_row(f, row);
}

void get_tcp4_sock(sock* sk, seq_file* f, int i)
{
    int timer_active;
    unsigned long timer_expires;
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    const inet_sock* inet = inet_sk(sk);
    int rx_queue;
    char row[TMPSZ];

    if (icsk->icsk_pending == ICSK_TIME_RETRANS) {
        timer_active = 1;
        timer_expires = icsk->icsk_timeout;
    } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->icsk_timeout;
    } else if (timer_pending(&sk->sk_timer)) {
        timer_active = 2;
        timer_expires = sk->sk_timer.expires;
    } else {
        timer_active = 0;
        timer_expires = jiffies;
    }
    if (sk->sk_state == TCP_LISTEN)
        rx_queue = sk->sk_ack_backlog;
    else
        rx_queue = max_t(int, tp->rcv_nxt - tp->copied_seq, 0);
    snprintf(row, sizeof(row), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %pK %lu %lu %u %u %d", i,
               inet->inet_rcv_saddr, ntohs(inet->inet_sport), inet->inet_daddr, ntohs(inet->inet_dport),
               sk->sk_state, tp->write_seq - tp->snd_una, rx_queue, timer_active,
               (unsigned long)jiffies_to_clock_t(remaining(timer_expires)), icsk->icsk_retransmits,
               sock_i_uid(sk), icsk->icsk_probes_out, sock_i_ino(sk), atomic_read(&sk->sk_refcnt), sk,
               (unsigned long)jiffies_to_clock_t(icsk->icsk_rto),
               (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato),
               (icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong, tp->snd_cwnd,
               sk->sk_state == TCP_LISTEN
                   ? (icsk->icsk_accept_queue.fastopenq ? icsk->icsk_accept_queue.fastopenq->max_qlen : 0)
                   : (tcp_in_initial_slowstart(tp) ? -1 : (int)tp->snd_ssthresh));
    put_row(f, row);
}

void get_timewait4_sock(const inet_timewait_sock* tw, seq_file* f, int i)
{
    char row[TMPSZ];
    snprintf(row, sizeof(row), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i, tw->tw_rcv_saddr,
               ntohs(tw->tw_sport), tw->tw_daddr, ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3,
               (unsigned long)jiffies_to_clock_t(remaining(tw->tw_ttd)), 0, 0, 0, 0, atomic_read(&tw->tw_refcnt),
               tw);
    put_row(f, row);
}

// Listeners each followed by their pending requests, then each
// established slot's socks followed by its TIME-WAIT socks; one bucket
// lock at a time.
int tcp4_seq_show(seq_file* f, void*)
{
    int num = 0;
    seq_printf(f, "%-*s\n", TMPSZ - 1,
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
    for (auto& ilb : tcp_hashinfo.listening_hash) {
        sock* sk;
        const hlist_node* node;
        spin_lock_bh(&ilb.lock);
        sk_nulls_for_each(sk, node, &ilb.head)
        {
            if (sk->sk_family == AF_INET)
                get_tcp4_sock(sk, f, num++);
            request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
            read_lock_bh(&q->syn_wait_lock);
            listen_sock* lopt = q->listen_opt;
            if (lopt && lopt->qlen) {
                for (u32 slot = 0; slot < lopt->nr_table_entries; slot++)
                    for (request_sock* req = lopt->syn_table[slot]; req; req = req->dl_next)
                        if (req->rsk_ops->family == AF_INET)
                            get_openreq4(sk, req, f, num++, sock_i_uid(sk));
            }
            read_unlock_bh(&q->syn_wait_lock);
        }
        spin_unlock_bh(&ilb.lock);
    }
    for (unsigned int b = 0; b <= tcp_hashinfo.ehash_mask; b++) {
        inet_ehash_bucket* head = &tcp_hashinfo.ehash[b];
        if (hlist_nulls_empty(&head->chain) && hlist_nulls_empty(&head->twchain))
            continue;
        spinlock_t* lock = inet_ehash_lockp(&tcp_hashinfo, b);
        spin_lock_bh(lock);
        sock* sk;
        const hlist_node* node;
        sk_nulls_for_each(sk, node, &head->chain)
        {
            if (sk->sk_family == AF_INET)
                get_tcp4_sock(sk, f, num++);
        }
        sk_nulls_for_each(sk, node, &head->twchain)
        {
            if (sk->sk_family == AF_INET)
                get_timewait4_sock(inet_twsk(sk), f, num++);
        }
        spin_unlock_bh(lock);
    }
    return 0;
}

int tcp4_seq_open(inode*, file* f) { return single_open(f, tcp4_seq_show, nullptr); }
const file_operations tcp4_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = tcp4_seq_open,
                                       .release = single_release};

}  // namespace

extern "C" int tcp4_proc_init(void)
{
    if (!proc_create("tcp", S_IRUGO, init_net.proc_net, &tcp4_seq_fops))
        return -ENOMEM;
    return 0;
}
