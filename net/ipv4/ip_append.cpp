// Datagram assembly: payload appended piece by piece, possibly over
// several send calls, into a queue of fragment-sized buffers, then turned
// into one datagram with its IPv4 header and sent.
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <drelm/mm.h>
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

int ip_ufo_append_data(sock* sk, sk_buff_head* queue,
                       int getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb), void* from,
                       int length, int hh_len, int fragheaderlen, int transhdrlen, int maxfraglen, unsigned int flags)
{
    int err;
    sk_buff* skb = skb_peek_tail(queue);
    if (!skb) {
        skb = sock_alloc_send_skb(sk, hh_len + fragheaderlen + transhdrlen + 20, flags & MSG_DONTWAIT, &err);
        if (!skb)
            return err;
        skb_reserve(skb, hh_len);
        skb_put(skb, fragheaderlen + transhdrlen);
        skb_reset_network_header(skb);
        skb->transport_header = skb->network_header + fragheaderlen;
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum = 0;
        skb_shinfo(skb)->gso_size = maxfraglen - fragheaderlen;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
        __skb_queue_tail(queue, skb);
    }
    return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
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

    // A datagram larger than the MTU goes to a device that cuts it into
    // fragments itself as one buffer whose payload lies in pages.
    if ((length > mtu || (skb && skb_is_gso(skb))) && sk->sk_protocol == IPPROTO_UDP &&
        (rt->dst.dev->features & NETIF_F_UFO) && !rt->dst.header_len) {
        err = ip_ufo_append_data(sk, queue, getfrag, from, length, hh_len, fragheaderlen, transhdrlen, maxfraglen,
                                 flags);
        if (err)
            goto error;
        return 0;
    }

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
        if (rt->dst.dev->features & NETIF_F_SG) {
            // A device that gathers takes the rest in page parts.
            const int i = skb_shinfo(skb)->nr_frags;
            page_frag* pfrag = sk_page_frag(sk);
            if (!sk_page_frag_refill(sk, pfrag)) {
                err = -ENOMEM;
                goto error;
            }
            const bool merge = skb_can_coalesce(skb, i, pfrag->page, pfrag->offset);
            if (!merge && i == MAX_SKB_FRAGS) {
                err = -EMSGSIZE;
                goto error;
            }
            if (copy > (int)(pfrag->size - pfrag->offset))
                copy = pfrag->size - pfrag->offset;
            if (getfrag(from, static_cast<char*>(page_address(pfrag->page)) + pfrag->offset, offset, copy, skb->len,
                        skb) < 0) {
                err = -EFAULT;
                goto error;
            }
            if (merge) {
                skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
            } else {
                __skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, copy);
                skb_shinfo(skb)->nr_frags = i + 1;
                get_page(pfrag->page);
            }
            pfrag->offset += copy;
            skb->len += copy;
            skb->data_len += copy;
            skb->truesize += copy;
            atomic_add(copy, &sk->sk_wmem_alloc);
            offset += copy;
            length -= copy;
            continue;
        }
        // Room left in the last buffer of a device that does not gather:
        // extend it in place.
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

// Adds a page range to the pending datagram; the socket already has a
// first buffer with the transport header.
ssize_t ip_append_page(sock* sk, flowi4* fl4, page* pg, int offset, size_t size, int flags)
{
    inet_sock* inet = inet_sk(sk);
    inet_cork* cork = &inet->cork.base;
    int err;
    if (inet->hdrincl)
        return -EPERM;
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue))
        return -EINVAL;
    rtable* rt = reinterpret_cast<rtable*>(cork->dst);
    ip_options* opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
    if (!(rt->dst.dev->features & NETIF_F_SG))
        return -EOPNOTSUPP;
    int hh_len = ((rt->dst.dev->hard_header_len + rt->dst.dev->needed_headroom) & ~15) + 16;
    int mtu = cork->fragsize;
    int fragheaderlen = sizeof(iphdr) + (opt ? opt->optlen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    if (cork->length + size > 0xFFFF - (size_t)fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, mtu);
        return -EMSGSIZE;
    }
    sk_buff* skb = skb_peek_tail(&sk->sk_write_queue);
    if (!skb)
        return -EINVAL;
    cork->length += size;
    if (size + skb->len > (size_t)mtu && sk->sk_protocol == IPPROTO_UDP && (rt->dst.dev->features & NETIF_F_UFO)) {
        skb_shinfo(skb)->gso_size = mtu - fragheaderlen;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    }
    while (size > 0) {
        int len;
        if (skb_is_gso(skb)) {
            len = size;
        } else {
            len = mtu - skb->len;
            if ((size_t)len < size)
                len = maxfraglen - skb->len;
        }
        if (len <= 0) {
            // The last buffer is full: a new one takes what lies beyond
            // the fragment boundary and the pages that follow.
            sk_buff* skb_prev = skb;
            int fraggap = skb_prev->len - maxfraglen;
            skb = sock_wmalloc(sk, fragheaderlen + hh_len + fraggap + 15, 1, sk->sk_allocation);
            if (unlikely(!skb)) {
                err = -ENOBUFS;
                goto error;
            }
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum = 0;
            skb_reserve(skb, hh_len);
            skb_put(skb, fragheaderlen + fraggap);
            skb_reset_network_header(skb);
            skb->transport_header = skb->network_header + fragheaderlen;
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, skb_transport_header(skb), fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                pskb_trim_unique(skb_prev, maxfraglen);
            }
            __skb_queue_tail(&sk->sk_write_queue, skb);
            continue;
        }
        if ((size_t)len > size)
            len = size;
        int i = skb_shinfo(skb)->nr_frags;
        skb_frag_t* last = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
        if (last && last->page == pg && last->page_offset + last->size == offset) {
            last->size += len;
        } else if (i < MAX_SKB_FRAGS) {
            get_page(pg);
            skb_fill_page_desc(skb, i, pg, offset, len);
        } else {
            err = -EMSGSIZE;
            goto error;
        }
        if (skb->ip_summed == CHECKSUM_NONE) {
            __wsum csum = csum_partial(static_cast<char*>(page_address(pg)) + offset, len, 0);
            skb->csum = csum_block_add(skb->csum, csum, skb->len);
        }
        skb->len += len;
        skb->data_len += len;
        skb->truesize += len;
        atomic_add(len, &sk->sk_wmem_alloc);
        offset += len;
        size -= len;
    }
    return 0;
error:
    cork->length -= size;
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
    return err;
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

int ip_reply_glue_bits(void* dptr, char* to, int offset, int len, int odd, sk_buff* skb)
{
    __wsum csum = csum_partial_copy_nocheck(static_cast<char*>(dptr) + offset, to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// One sender per CPU; used with bottom halves off, so never by two at once.
static socket* unicast_socks[NR_CPUS];

int ip_unicast_reply_init(void)
{
    for (unsigned int i = 0; i < NR_CPUS; i++) {
        if (!cpu_possible(i))
            continue;
        int err = sock_create_kern(PF_INET, SOCK_RAW, IPPROTO_TCP, &unicast_socks[i]);
        if (err < 0)
            return err;
        sock* sk = unicast_socks[i]->sk;
        sk->sk_allocation = GFP_ATOMIC;
        // It only sends: raw delivery must not hand it received segments.
        sk->sk_prot->unhash(sk);
    }
    return 0;
}

void ip_send_unicast_reply(net* n, sk_buff* skb, u32 daddr, u32 saddr, const ip_reply_arg* arg, unsigned int len)
{
    ip_options_data replyopts;
    ipcm_cookie ipc = {};
    flowi4 fl4;
    if (ip_options_echo(&replyopts.opt.opt, skb))
        return;
    ipc.addr = daddr;
    if (replyopts.opt.opt.optlen) {
        ipc.opt = &replyopts.opt;
        if (replyopts.opt.opt.srr)
            daddr = replyopts.opt.opt.faddr;
    }
    // The ports sit at the start of the transport header for TCP and UDP.
    const u16* ports = reinterpret_cast<const u16*>(skb_transport_header(skb));
    flowi4_init_output(&fl4, arg->bound_dev_if, 0, RT_TOS(arg->tos), RT_SCOPE_UNIVERSE, ip_hdr(skb)->protocol,
                       (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0, daddr, saddr, ports[0],
                       ports[1]);
    rtable* rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return;
    local_bh_disable();
    socket* s = unicast_socks[smp_processor_id()];
    if (s) {
        sock* sk = s->sk;
        inet_sock* inet = inet_sk(sk);
        inet->tos = arg->tos;
        sk->sk_priority = skb->priority;
        sk->sk_protocol = ip_hdr(skb)->protocol;
        sk->sk_bound_dev_if = arg->bound_dev_if;
        sk->sk_sndbuf = sysctl_wmem_default;
        ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov[0].iov_base, len, 0, &ipc, &rt, MSG_DONTWAIT);
        sk_buff* nskb = skb_peek(&sk->sk_write_queue);
        if (nskb) {
            if (arg->csumoffset >= 0) {
                __sum16 check = csum_fold(csum_add(nskb->csum, arg->csum));
                memcpy(skb_transport_header(nskb) + arg->csumoffset * 2, &check, sizeof(check));
            }
            nskb->ip_summed = CHECKSUM_NONE;
            skb_orphan(nskb);
            nskb->queue_mapping = skb->queue_mapping;
            ip_push_pending_frames(sk, &fl4);
        } else {
            // Nothing was queued: the cork still holds the route.
            ip_flush_pending_frames(sk);
        }
    }
    local_bh_enable();
    if (rt)
        ip_rt_put(rt);
}

}  // extern "C"
