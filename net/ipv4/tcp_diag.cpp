// TCP's part of socket diagnostics: its connection tables and the queue
// sizes and connection information of each socket.
#include <net/inet_diag.h>
#include <net/tcp.h>
#include <drelm/init.h>

namespace {

void tcp_diag_get_info(sock* sk, inet_diag_msg* r, void* info)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_LISTEN) {
        r->idiag_rqueue = sk->sk_ack_backlog;
        r->idiag_wqueue = sk->sk_max_ack_backlog;
    } else {
        r->idiag_rqueue = max_t(int, tp->rcv_nxt - tp->copied_seq, 0);
        r->idiag_wqueue = tp->write_seq - tp->snd_una;
    }
    if (info)
        tcp_get_info(sk, static_cast<tcp_info*>(info));
}

void tcp_diag_dump(sk_buff* skb, netlink_callback* cb, inet_diag_req_v2* r, nlattr* bc)
{
    inet_diag_dump_icsk(&tcp_hashinfo, skb, cb, r, bc);
}

int tcp_diag_dump_one(sk_buff* in_skb, const nlmsghdr* nlh, inet_diag_req_v2* req)
{
    return inet_diag_dump_one_icsk(&tcp_hashinfo, in_skb, nlh, req);
}

const inet_diag_handler tcp_diag_handler = {
    .dump = tcp_diag_dump,
    .dump_one = tcp_diag_dump_one,
    .idiag_get_info = tcp_diag_get_info,
    .idiag_type = IPPROTO_TCP,
};

int __init tcp_diag_init(void) { return inet_diag_register(&tcp_diag_handler); }

}  // namespace

// After the diagnostics core, which is registered at the same level from
// a file linked before this one.
device_initcall(tcp_diag_init);
