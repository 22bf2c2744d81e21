// Datagram assembly: payload appended piece by piece, possibly over
// several send calls, into a queue of fragment-sized buffers, then turned
// into one datagram with its IPv4 header and sent.
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <drelm/uio.h>

namespace {

int ip_setup_cork(sock* sk, inet_cork* cork, ipcm_cookie* ipc, rtable** rtp)
{
    inet_sock* inet = inet_sk(sk);
    ip_options_rcu* opt = ipc->opt;
    if (opt) {
        if (!cork->opt) {
            cork->opt = static_cast<ip_options*>(kmalloc(sizeof(ip_options) + 40, sk->sk_allocation));
            if (unlikely(!cork->opt))
                return -ENOBUFS;
        }
        memcpy(cork->opt, &opt->opt, sizeof(ip_options) + opt->opt.optlen);
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }
    rtable* rt = *rtp;
    if (unlikely(!rt))
        return -EFAULT;
    cork->fragsize = inet->pmtudisc == IP_PMTUDISC_PROBE ? rt->dst.dev->mtu : dst_mtu(&rt->dst);
    cork->dst = &rt->dst;
    cork->length = 0;
    cork->tx_flags = ipc->tx_flags;
    *rtp = nullptr;
    return 0;
}

int __ip_append_data(sock* sk, flowi4* fl4, sk_buff_head* queue, inet_cork* cork,
                     int getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb), void* from,
                     int length, int transhdrlen, unsigned int flags)
{
    inet_sock* inet = inet_sk(sk);
    sk_buff* skb;
    ip_options* opt = cork->opt;
    int hh_len;
    int exthdrlen;
    int mtu;
    int copy;
    int err;
    int offset = 0;
    unsigned int maxfraglen, fragheaderlen;
    int csummode = CHECKSUM_NONE;
    rtable* rt = reinterpret_cast<rtable*>(cork->dst);

    skb = skb_peek_tail(queue);
    exthdrlen = !skb ? rt->dst.header_len : 0;
    mtu = cork->fragsize;
    hh_len = ((rt->dst.dev->hard_header_len + rt->dst.dev->needed_headroom) & ~15) + 16;
    fragheaderlen = sizeof(iphdr) + (opt ? opt->optlen : 0);
    maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;

    if (cork->length + length > 0xFFFF - (int)fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, mtu - exthdrlen);
        return -EMSGSIZE;
    }
    if (transhdrlen && length + fragheaderlen <= (unsigned int)mtu &&
        (rt->dst.dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) && !exthdrlen)
        csummode = CHECKSUM_PARTIAL;

    cork->length += length;

    if (!skb)
        goto alloc_new_skb;

    while (length > 0) {
        copy = mtu - skb->len;
        if (copy < length)
            copy = maxfraglen - skb->len;
        if (copy <= 0) {
            char* data;
            unsigned int datalen, fraglen, fraggap, alloclen;
            sk_buff* skb_prev;
        alloc_new_skb:
            skb_prev = skb;
            if (skb_prev)
                fraggap = skb_prev->len - maxfraglen;
            else
                fraggap = 0;
            datalen = length + fraggap;
            if (datalen > mtu - fragheaderlen)
                datalen = maxfraglen - fragheaderlen;
            fraglen = datalen + fragheaderlen;
            if ((flags & MSG_MORE) && !(rt->dst.dev->features & NETIF_F_SG))
                alloclen = mtu;
            else
                alloclen = fraglen;
            alloclen += exthdrlen;
            if (datalen == (unsigned int)length + fraggap)
                alloclen += rt->dst.trailer_len;

            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, alloclen + hh_len + 15, flags & MSG_DONTWAIT, &err);
            } else {
                skb = nullptr;
                if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
                    skb = sock_wmalloc(sk, alloclen + hh_len + 15, 1, sk->sk_allocation);
                if (unlikely(!skb))
                    err = -ENOBUFS;
                else
                    cork->tx_flags = 0;
            }
            if (!skb)
                goto error;
            skb->ip_summed = csummode;
            skb->csum = 0;
            skb_reserve(skb, hh_len);
            skb_shinfo(skb)->tx_flags = cork->tx_flags;
            data = static_cast<char*>(skb_put(skb, fraglen + exthdrlen));
            skb_set_network_header(skb, exthdrlen);
            skb->transport_header = skb->network_header + fragheaderlen;
            data += fragheaderlen + exthdrlen;
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, reinterpret_cast<u8*>(data) + transhdrlen,
                                                   fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                pskb_trim_unique(skb_prev, maxfraglen);
            }
            copy = datalen - transhdrlen - fraggap;
            if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }
            offset += copy;
            length -= datalen - fraggap;
            transhdrlen = 0;
            exthdrlen = 0;
            csummode = CHECKSUM_NONE;
            __skb_queue_tail(queue, skb);
            continue;
        }
        if (copy > length)
            copy = length;
        // Room left in the last buffer: extend it in place.
        {
            unsigned int off = skb->len;
            if ((int)skb_tailroom(skb) < copy) {
                if (pskb_expand_head(skb, 0, copy - skb_tailroom(skb), sk->sk_allocation)) {
                    err = -ENOBUFS;
                    goto error;
                }
            }
            if (getfrag(from, static_cast<char*>(skb_put(skb, copy)), offset, copy, off, skb) < 0) {
                __skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        }
        offset += copy;
        length -= copy;
    }
    return 0;
error:
    cork->length -= length;
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
    return err;
}

void ip_cork_release(inet_cork* cork)
{
    cork->flags &= ~IPCORK_OPT;
    kfree(cork->opt);
    cork->opt = nullptr;
    dst_release(cork->dst);
    cork->dst = nullptr;
}

void __ip_flush_pending_frames(sock*, sk_buff_head* queue, inet_cork* cork)
{
    sk_buff* skb;
    while ((skb = __skb_dequeue_tail(queue)) != nullptr)
        kfree_skb(skb);
    ip_cork_release(cork);
}

}  // namespace

extern "C" {

int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb)
{
    auto* iov = static_cast<iovec*>(from);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (memcpy_fromiovecend(reinterpret_cast<unsigned char*>(to), iov, offset, len) < 0)
            return -EFAULT;
    } else {
        __wsum csum = 0;
        if (csum_partial_copy_fromiovecend(reinterpret_cast<unsigned char*>(to), iov, offset, len, &csum) < 0)
            return -EFAULT;
        skb->csum = csum_block_add(skb->csum, csum, odd);
    }
    return 0;
}

int ip_append_data(sock* sk, flowi4* fl4, int getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb),
                   void* from, int length, int transhdrlen, ipcm_cookie* ipc, rtable** rtp, unsigned int flags)
{
    inet_sock* inet = inet_sk(sk);
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
        if (err)
            return err;
    } else {
        transhdrlen = 0;
    }
    return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, getfrag, from, length, transhdrlen, flags);
}

sk_buff* __ip_make_skb(sock* sk, flowi4* fl4, sk_buff_head* queue, inet_cork* cork)
{
    sk_buff *skb, *tmp_skb;
    sk_buff** tail_skb;
    inet_sock* inet = inet_sk(sk);
    net* n = sock_net(sk);
    ip_options* opt = nullptr;
    rtable* rt = reinterpret_cast<rtable*>(cork->dst);
    iphdr* iph;
    u16 df = 0;
    u8 ttl;

    skb = __skb_dequeue(queue);
    if (!skb)
        goto out;
    tail_skb = &skb_shinfo(skb)->frag_list;

    if (skb->data < skb_network_header(skb))
        __skb_pull(skb, skb_network_offset(skb));
    while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
        __skb_pull(tmp_skb, skb_network_header_len(skb));
        *tail_skb = tmp_skb;
        tail_skb = &tmp_skb->next;
        skb->len += tmp_skb->len;
        skb->data_len += tmp_skb->len;
        skb->truesize += tmp_skb->truesize;
        tmp_skb->destructor = nullptr;
        tmp_skb->sk = nullptr;
    }
    // Only the head decides: local fragmentation is allowed unless the
    // socket asked for path MTU discovery.
    if (inet->pmtudisc < IP_PMTUDISC_DO)
        skb->local_df = 1;
    if (inet->pmtudisc >= IP_PMTUDISC_DO || (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
        df = htons(IP_DF);
    if (cork->flags & IPCORK_OPT)
        opt = cork->opt;
    if (rt->rt_type == RTN_MULTICAST)
        ttl = inet->mc_ttl;
    else
        ttl = inet->uc_ttl >= 0 ? inet->uc_ttl : ip4_dst_hoplimit(&rt->dst);

    iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = inet->tos;
    iph->frag_off = df;
    iph->ttl = ttl;
    iph->protocol = sk->sk_protocol;
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    ip_select_ident(skb, sk);
    if (opt) {
        iph->ihl += opt->optlen >> 2;
        ip_options_build(skb, opt, cork->addr, rt, 0);
    }
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    // The route moves from the cork to the packet.
    cork->dst = nullptr;
    skb_dst_set(skb, &rt->dst);
    if (iph->protocol == IPPROTO_ICMP)
        icmp_out_count(n, reinterpret_cast<icmphdr*>(skb_transport_header(skb))->type);
    ip_cork_release(cork);
out:
    return skb;
}

int ip_send_skb(net* n, sk_buff* skb)
{
    int err = ip_local_out(skb);
    if (err) {
        if (err > 0)
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err)
            IP_INC_STATS(n, IPSTATS_MIB_OUTDISCARDS);
    }
    return err;
}

int ip_push_pending_frames(sock* sk, flowi4* fl4)
{
    sk_buff* skb = ip_finish_skb(sk, fl4);
    if (!skb)
        return 0;
    return ip_send_skb(sock_net(sk), skb);
}

void ip_flush_pending_frames(sock* sk)
{
    __ip_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}

sk_buff* ip_make_skb(sock* sk, flowi4* fl4, int getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb),
                     void* from, int length, int transhdrlen, ipcm_cookie* ipc, rtable** rtp, unsigned int flags)
{
    inet_cork cork = {};
    sk_buff_head queue;
    if (flags & MSG_PROBE)
        return nullptr;
    __skb_queue_head_init(&queue);
    int err = ip_setup_cork(sk, &cork, ipc, rtp);
    if (err)
        return static_cast<sk_buff*>(ERR_PTR(err));
    err = __ip_append_data(sk, fl4, &queue, &cork, getfrag, from, length, transhdrlen, flags);
    if (err) {
        __ip_flush_pending_frames(sk, &queue, &cork);
        return static_cast<sk_buff*>(ERR_PTR(err));
    }
    return __ip_make_skb(sk, fl4, &queue, &cork);
}

}  // extern "C"
