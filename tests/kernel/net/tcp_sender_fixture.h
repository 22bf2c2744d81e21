// A real kernel TCP socket, unconnected, made to hold n sent segments of
// 100 bytes as a sender would, and ACKs built for it.
#pragma once
#include <drelm/in.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/skbuff.h>
#include <drelm/socket.h>
#include <drelm/string.h>
#include <net/sock.h>
#include <net/tcp.h>

namespace {

constexpr u32 S = 0xfffffe00;  // snd_una; the queue wraps
constexpr int NSEG = 10;
constexpr u32 MSS = 100;

struct [[nodiscard]] sack_fixture {
    socket* so = nullptr;
    sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    sk_buff* seg[NSEG] = {};

    bool open(int n = NSEG)
    {
        if (sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &so) < 0)
            return false;
        sk = so->sk;
        tp = tcp_sk(sk);
        lock_sock(sk);
        sk->sk_state = TCP_ESTABLISHED;
        tp->rx_opt.sack_ok = 1;
        tp->snd_una = S;
        tp->snd_nxt = S + n * MSS;
        tp->max_window = 65535;
        tp->reordering = 3;
        tp->do_early_retrans = 1;
        for (int k = 0; k < n; k++) {
            sk_buff* skb = alloc_skb(MAX_TCP_HEADER + MSS, GFP_KERNEL);
            if (!skb)
                return false;
            skb_reserve(skb, MAX_TCP_HEADER);
            skb_put(skb, MSS);
            TCP_SKB_CB(skb)->seq = S + k * MSS;
            TCP_SKB_CB(skb)->end_seq = S + (k + 1) * MSS;
            TCP_SKB_CB(skb)->sacked = 0;
            skb_shinfo(skb)->gso_segs = 1;
            __skb_queue_tail(&sk->sk_write_queue, skb);
            // Charged as sent data is, for the ACK that frees it.
            sk->sk_wmem_queued += skb->truesize;
            sk_mem_charge(sk, skb->truesize);
            seg[k] = skb;
        }
        sk->sk_send_head = nullptr;
        tp->packets_out = n;
        return true;
    }
    // An ACK at ack_seq carrying n SACK blocks {start, end} (offsets from
    // S; negative ones lie below it; none: no option), given to the scoreboard alone or, with
    // full, to the whole ACK processing.
    int ack(u32 ack_seq, const int (*blocks)[2], int n, u32 prior_snd_una, bool full = false)
    {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        if (!skb)
            return -1;
        int optlen = n ? 4 + 8 * n : 0;
        u8* p = static_cast<u8*>(skb_put(skb, sizeof(tcphdr) + optlen));
        memset(p, 0, sizeof(tcphdr) + optlen);
        skb_reset_transport_header(skb);
        reinterpret_cast<tcphdr*>(p)->doff = (sizeof(tcphdr) + optlen) / 4;
        reinterpret_cast<tcphdr*>(p)->ack = 1;
        reinterpret_cast<tcphdr*>(p)->window = htons(65535);
        u8* o = p + sizeof(tcphdr);
        if (n) {
            o[0] = o[1] = 1;
            o[2] = 5;
            o[3] = 2 + 8 * n;
        }
        for (int i = 0; i < n; i++) {
            u32 be[2] = {htonl(S + blocks[i][0]), htonl(S + blocks[i][1])};
            memcpy(o + 4 + 8 * i, be, 8);
        }
        TCP_SKB_CB(skb)->sacked = n ? sizeof(tcphdr) + 2 : 0;
        TCP_SKB_CB(skb)->ack_seq = ack_seq;
        TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt;
        local_bh_disable();
        int flag = full ? tcp_ack(sk, skb, FLAG_SLOWPATH) : tcp_sacktag_write_queue(sk, skb, prior_snd_una);
        local_bh_enable();
        kfree_skb(skb);
        return flag;
    }
    u8 tags(int k) { return TCP_SKB_CB(seg[k])->sacked; }
    // The socket is not connected: retransmissions must not reach the
    // wire.  Copies still charged as if in a device queue make every one
    // wait (and fail as the queue would be retried later).
    int held = 0;
    void hold_retransmissions()
    {
        held = sk->sk_sndbuf + 1;
        atomic_add(held, &sk->sk_wmem_alloc);
    }
    ~sack_fixture()
    {
        if (!sk)
            return;
        atomic_sub(held, &sk->sk_wmem_alloc);
        inet_csk_clear_xmit_timers(sk);
        while (sk_buff* skb = __skb_dequeue(&sk->sk_write_queue))
            sk_wmem_free_skb(sk, skb);
        sk->sk_send_head = nullptr;
        tp->packets_out = tp->sacked_out = tp->lost_out = tp->retrans_out = tp->fackets_out = 0;
        tp->highest_sack = tp->lost_skb_hint = tp->retransmit_skb_hint = tp->scoreboard_skb_hint = nullptr;
        sk->sk_state = TCP_CLOSE;
        release_sock(sk);
        sock_release(so);
    }
};

[[maybe_unused]] unsigned long mib(int field) { return net_stats_read(&init_net, field); }

}  // namespace
