// The data path of packet sockets without rings: the receive hooks, the
// receive call with its address, auxiliary record and virtual-network
// header, and the send calls of both interfaces.
#include "internal.h"

#include <asm/page.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/kernel.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <net/dst.h>
#include <net/errqueue.h>
#include <net/filter.h>
#include <net/scm.h>

#ifndef SKB_GSO_TCPV4
#define SKB_GSO_TCPV4 0x1
#define SKB_GSO_UDP 0x2
#define SKB_GSO_DODGY 0x4
#define SKB_GSO_TCP_ECN 0x8
#define SKB_GSO_TCPV6 0x10
#define SKB_GSO_FCOE 0x20
#endif

namespace {

// Devices that can leave out the frame checksum say so in this private
// flag; none of this board's do.
constexpr unsigned int PRIV_SUPP_NOFCS = 0x80000;
constexpr u16 VLAN_TAG_PRESENT = 0x1000;
constexpr int MSG_ERRQUEUE_FLAG = 0x2000;

// Head room for the link-layer header, aligned as the device wants it.
unsigned int LL_RESERVED_SPACE(const net_device* dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

bool dev_has_header(const net_device* dev) { return dev->header_ops && dev->header_ops->create; }

int dev_parse_header(const sk_buff* skb, unsigned char* haddr)
{
    const net_device* dev = skb->dev;
    if (!dev->header_ops || !dev->header_ops->parse)
        return 0;
    return dev->header_ops->parse(skb, haddr);
}

int packet_snd_vnet_parse(msghdr* msg, size_t* len, packet_vnet_hdr* vnet_hdr, unsigned short* gso_type)
{
    if (*len < sizeof(*vnet_hdr))
        return -EINVAL;
    *len -= sizeof(*vnet_hdr);
    if (memcpy_fromiovec(reinterpret_cast<unsigned char*>(vnet_hdr), msg->msg_iov, sizeof(*vnet_hdr)))
        return -EFAULT;

    if ((vnet_hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
        vnet_hdr->csum_start + vnet_hdr->csum_offset + 2 > vnet_hdr->hdr_len)
        vnet_hdr->hdr_len = vnet_hdr->csum_start + vnet_hdr->csum_offset + 2;
    if (vnet_hdr->hdr_len > *len)
        return -EINVAL;

    *gso_type = 0;
    if (vnet_hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        switch (vnet_hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
        case VIRTIO_NET_HDR_GSO_TCPV4:
            *gso_type = SKB_GSO_TCPV4;
            break;
        case VIRTIO_NET_HDR_GSO_TCPV6:
            *gso_type = SKB_GSO_TCPV6;
            break;
        case VIRTIO_NET_HDR_GSO_UDP:
            *gso_type = SKB_GSO_UDP;
            break;
        default:
            return -EINVAL;
        }
        if (vnet_hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
            *gso_type |= SKB_GSO_TCP_ECN;
        if (vnet_hdr->gso_size == 0)
            return -EINVAL;
    }
    return 0;
}

sk_buff* packet_alloc_skb(struct sock* sk, size_t prepad, size_t reserve, size_t len, size_t linear, int noblock,
                          int* err)
{
    // Small frames stay linear.
    if (prepad + len < PAGE_SIZE || !linear)
        linear = len;
    sk_buff* skb = sock_alloc_send_pskb(sk, prepad + linear, len - linear, noblock, err);
    if (!skb)
        return nullptr;
    skb_reserve(skb, reserve);
    skb_put(skb, linear);
    skb->data_len = len - linear;
    skb->len += len - linear;
    return skb;
}

int packet_recv_error(struct sock* sk, msghdr* msg, int len)
{
    sk_buff* skb = skb_dequeue(&sk->sk_error_queue);
    if (skb == nullptr)
        return -EAGAIN;

    int copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto out_free_skb;

    __sock_recv_timestamp(msg, sk, skb);
    put_cmsg(msg, SOL_PACKET, 16 /* PACKET_TX_TIMESTAMP */, sizeof(sock_extended_err), &SKB_EXT_ERR(skb)->ee);
    msg->msg_flags |= MSG_ERRQUEUE_FLAG;
    err = copied;

    {
        sk_buff_head* q = &sk->sk_error_queue;
        spin_lock_bh(&q->lock);
        sk_buff* skb2 = skb_peek(q);
        if (skb2) {
            sk->sk_err = SKB_EXT_ERR(skb2)->ee.ee_errno;
            spin_unlock_bh(&q->lock);
            sk->sk_error_report(sk);
        } else {
            sk->sk_err = 0;
            spin_unlock_bh(&q->lock);
        }
    }

out_free_skb:
    kfree_skb(skb);
    return err;
}

}  // namespace

extern "C" {

unsigned int run_filter(const sk_buff* skb, const struct sock* sk, unsigned int res)
{
    rcu_read_lock();
    sk_filter_rec* filter = rcu_dereference(sk->sk_filter_ptr);
    if (filter != nullptr)
        res = filter->bpf_func(skb, filter->insns);
    rcu_read_unlock();
    return res;
}

int packet_rcv_spkt(sk_buff* skb, net_device* dev, packet_type* pt, net_device*)
{
    auto* sk = static_cast<struct sock*>(pt->af_packet_priv);

    // Frames this host sends are seen as outgoing, never looped back.
    if (skb->pkt_type == PACKET_LOOPBACK)
        goto out;

    skb = skb_share_check(skb, GFP_ATOMIC);
    if (skb == nullptr)
        goto oom;

    skb_dst_drop(skb);
    skb_push(skb, skb->data - skb_mac_header(skb));

    {
        packet_sockaddr_old* spkt = &PACKET_SKB_CB(skb)->sa.ll_old;
        spkt->spkt_family = dev->type;
        strncpy(reinterpret_cast<char*>(spkt->spkt_device), dev->name, sizeof(spkt->spkt_device));
        spkt->spkt_device[13] = 0;
        spkt->spkt_protocol = skb->protocol;
    }

    if (sock_queue_rcv_skb(sk, skb) == 0)
        return 0;

out:
    kfree_skb(skb);
oom:
    return 0;
}

int packet_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev)
{
    u8* skb_head = skb->data;
    int skb_len = skb->len;
    unsigned int snaplen, res;

    if (skb->pkt_type == PACKET_LOOPBACK)
        goto drop;

    {
        auto* sk = static_cast<struct sock*>(pt->af_packet_priv);
        packet_sock* po = pkt_sk(sk);

        skb->dev = dev;

        if (dev_has_header(dev)) {
            // Raw sockets see the link-layer header; datagram sockets see
            // what follows it, also for frames this host sends.
            if (sk->sk_type != SOCK_DGRAM)
                skb_push(skb, skb->data - skb_mac_header(skb));
            else if (skb->pkt_type == PACKET_OUTGOING)
                skb_pull(skb, skb_network_offset(skb));
        }

        snaplen = skb->len;

        res = run_filter(skb, sk, snaplen);
        if (!res)
            goto drop_n_restore;
        if (snaplen > res)
            snaplen = res;

        if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf)
            goto drop_n_acct;

        if (skb_shared(skb)) {
            sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
            if (nskb == nullptr)
                goto drop_n_acct;
            if (skb_head != skb->data) {
                skb->data = skb_head;
                skb->len = skb_len;
            }
            consume_skb(skb);
            skb = nskb;
        }

        {
            packet_sockaddr* sll = &PACKET_SKB_CB(skb)->sa.pkt;
            sll->sll_family = AF_PACKET;
            sll->sll_hatype = dev->type;
            sll->sll_protocol = skb->protocol;
            sll->sll_pkttype = skb->pkt_type;
            sll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
            sll->sll_halen = dev_parse_header(skb, sll->sll_addr);
        }
        PACKET_SKB_CB(skb)->origlen = skb->len;

        if (pskb_trim(skb, snaplen))
            goto drop_n_acct;

        skb_set_owner_r(skb, sk);
        skb->dev = nullptr;
        skb_dst_drop(skb);

        spin_lock(&sk->sk_receive_queue.lock);
        po->stats.tp_packets++;
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        spin_unlock(&sk->sk_receive_queue.lock);
        sk->sk_data_ready(sk, skb->len);
        return 0;

    drop_n_acct:
        spin_lock(&sk->sk_receive_queue.lock);
        po->stats.tp_drops++;
        atomic_inc(&sk->sk_drops);
        spin_unlock(&sk->sk_receive_queue.lock);

    drop_n_restore:
        if (skb_head != skb->data && skb_shared(skb)) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
    }
drop:
    consume_skb(skb);
    return 0;
}

int packet_recvmsg(kiocb*, socket* sock, msghdr* msg, size_t len, int flags)
{
    struct sock* sk = sock->sk;
    sk_buff* skb;
    int copied, err;
    int vnet_hdr_len = 0;

    err = -EINVAL;
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE_FLAG))
        goto out;

    if (flags & MSG_ERRQUEUE_FLAG) {
        err = packet_recv_error(sk, msg, len);
        goto out;
    }

    skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
    if (skb == nullptr)
        goto out;

    if (pkt_sk(sk)->has_vnet_hdr) {
        packet_vnet_hdr vnet_hdr;

        err = -EINVAL;
        vnet_hdr_len = sizeof(vnet_hdr);
        if (len < (size_t)vnet_hdr_len)
            goto out_free;
        len -= vnet_hdr_len;

        memset(&vnet_hdr, 0, sizeof(vnet_hdr));
        if (skb_shinfo(skb)->gso_size) {
            skb_shared_info* sinfo = skb_shinfo(skb);
            vnet_hdr.hdr_len = skb_headlen(skb);
            vnet_hdr.gso_size = sinfo->gso_size;
            if (sinfo->gso_type & SKB_GSO_TCPV4)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
            else if (sinfo->gso_type & SKB_GSO_TCPV6)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
            else if (sinfo->gso_type & SKB_GSO_UDP)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_UDP;
            else
                // FCoE and any kind this header cannot describe.
                goto out_free;
            if (sinfo->gso_type & SKB_GSO_TCP_ECN)
                vnet_hdr.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
        } else {
            vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_NONE;
        }

        if (skb->ip_summed == CHECKSUM_PARTIAL) {
            vnet_hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            vnet_hdr.csum_start = skb_checksum_start_offset(skb);
            vnet_hdr.csum_offset = skb->csum_offset;
        } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
            vnet_hdr.flags = VIRTIO_NET_HDR_F_DATA_VALID;
        }

        err = memcpy_toiovec(msg->msg_iov, reinterpret_cast<unsigned char*>(&vnet_hdr), vnet_hdr_len);
        if (err < 0)
            goto out_free;
    }

    msg->msg_namelen = sock->type == SOCK_PACKET ? (int)sizeof(packet_sockaddr_old)
                                                 : (int)__builtin_offsetof(packet_sockaddr, sll_addr) +
                                                       PACKET_SKB_CB(skb)->sa.pkt.sll_halen;

    copied = skb->len;
    if ((size_t)copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }

    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto out_free;

    sock_recv_ts_and_drops(msg, sk, skb);

    if (msg->msg_name)
        memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa, msg->msg_namelen);

    if (pkt_sk(sk)->auxdata) {
        packet_aux aux;
        aux.tp_status = TP_STATUS_USER;
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            aux.tp_status |= TP_STATUS_CSUMNOTREADY;
        aux.tp_len = PACKET_SKB_CB(skb)->origlen;
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        aux.tp_net = skb_network_offset(skb);
        if (skb->vlan_tci & VLAN_TAG_PRESENT) {
            aux.tp_vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
            aux.tp_status |= TP_STATUS_VLAN_VALID;
        } else {
            aux.tp_vlan_tci = 0;
        }
        aux.tp_padding = 0;
        put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
    }

    err = vnet_hdr_len + ((flags & MSG_TRUNC) ? skb->len : copied);

out_free:
    skb_free_datagram(sk, skb);
out:
    return err;
}

int packet_sendmsg_spkt(kiocb*, socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    auto* saddr = static_cast<packet_sockaddr_old*>(msg->msg_name);
    sk_buff* skb = nullptr;
    net_device* dev;
    __be16 proto = 0;
    int err;
    int extra_len = 0;

    if (saddr) {
        if (msg->msg_namelen < (int)sizeof(sockaddr))
            return -EINVAL;
        if (msg->msg_namelen == sizeof(packet_sockaddr_old))
            proto = saddr->spkt_protocol;
    } else {
        return -ENOTCONN;
    }

    saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;
retry:
    rcu_read_lock();
    dev = dev_get_by_name_rcu(sock_net(sk), reinterpret_cast<const char*>(saddr->spkt_device));
    err = -ENODEV;
    if (dev == nullptr)
        goto out_unlock;

    err = -ENETDOWN;
    if (!(dev->flags & IFLAG_UP))
        goto out_unlock;

    if (sock_flag(sk, SOCK_NOFCS)) {
        err = -EPROTONOSUPPORT;
        if (!(dev->priv_flags & PRIV_SUPP_NOFCS))
            goto out_unlock;
        extra_len = 4;
    }

    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + 4 /* one VLAN tag */ + extra_len)
        goto out_unlock;

    if (!skb) {
        size_t reserved = LL_RESERVED_SPACE(dev);
        int tlen = dev->needed_tailroom;
        unsigned int hhlen = dev_has_header(dev) ? dev->hard_header_len : 0;

        rcu_read_unlock();
        skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
        if (skb == nullptr)
            return -ENOBUFS;
        // The link-layer header is copied in before the network header.
        skb_reserve(skb, reserved);
        skb_reset_network_header(skb);
        if (hhlen) {
            skb->data -= hhlen;
            skb->tail -= hhlen;
            if (len < hhlen)
                skb_reset_network_header(skb);
        }
        err = memcpy_fromiovec(static_cast<unsigned char*>(skb_put(skb, len)), msg->msg_iov, len);
        if (err)
            goto out_free;
        goto retry;
    }

    if (len > dev->mtu + dev->hard_header_len + extra_len) {
        // Longer than a frame may be only with a VLAN tag.
        const u8* eth = skb->data;
        if (!(eth[12] == 0x81 && eth[13] == 0x00)) {
            err = -EMSGSIZE;
            goto out_unlock;
        }
    }

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    err = sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
    if (err < 0)
        goto out_unlock;
    if (extra_len)
        skb->no_fcs = 1;

    dev_queue_xmit(skb);
    rcu_read_unlock();
    return len;

out_unlock:
    rcu_read_unlock();
out_free:
    kfree_skb(skb);
    return err;
}

int packet_sendmsg(kiocb*, socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    packet_sock* po = pkt_sk(sk);
    auto* saddr = static_cast<packet_sockaddr*>(msg->msg_name);
    sk_buff* skb;
    net_device* dev;
    __be16 proto;
    unsigned char* addr;
    int err, reserve = 0;
    packet_vnet_hdr vnet_hdr = {};
    unsigned short gso_type = 0;
    int offset = 0;
    int vnet_hdr_len = 0;
    int extra_len = 0;
    int hlen, tlen;

    if (po->tx_ring.pg_vec)
        return tpacket_snd(po, msg);

    if (saddr == nullptr) {
        dev = po->prot_hook.dev;
        if (dev)
            dev_hold(dev);
        proto = po->num;
        addr = nullptr;
    } else {
        if (msg->msg_namelen < (int)sizeof(packet_sockaddr))
            return -EINVAL;
        if (msg->msg_namelen < (int)(saddr->sll_halen + __builtin_offsetof(packet_sockaddr, sll_addr)))
            return -EINVAL;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
    }

    err = -ENXIO;
    if (dev == nullptr)
        goto out;
    if (sock->type == SOCK_RAW)
        reserve = dev->hard_header_len;

    err = -ENETDOWN;
    if (!(dev->flags & IFLAG_UP))
        goto out_unlock;

    if (po->has_vnet_hdr) {
        vnet_hdr_len = sizeof(vnet_hdr);
        err = packet_snd_vnet_parse(msg, &len, &vnet_hdr, &gso_type);
        if (err)
            goto out_unlock;
    }

    if (sock_flag(sk, SOCK_NOFCS)) {
        err = -EPROTONOSUPPORT;
        if (!(dev->priv_flags & PRIV_SUPP_NOFCS))
            goto out_unlock;
        extra_len = 4;
    }

    err = -EMSGSIZE;
    if (!gso_type && len > dev->mtu + reserve + 4 /* one VLAN tag */ + extra_len)
        goto out_unlock;

    err = -ENOBUFS;
    hlen = LL_RESERVED_SPACE(dev);
    tlen = dev->needed_tailroom;
    skb = packet_alloc_skb(sk, hlen + tlen, hlen, len, vnet_hdr.hdr_len, msg->msg_flags & MSG_DONTWAIT, &err);
    if (skb == nullptr)
        goto out_unlock;

    skb_set_network_header(skb, reserve);

    err = -EINVAL;
    if (sock->type == SOCK_DGRAM) {
        offset = dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, len);
        if (offset < 0)
            goto out_free;
    } else if (dev_has_header(dev)) {
        skb_reset_mac_header(skb);
    }

    err = skb_copy_datagram_from_iovec(skb, offset, msg->msg_iov, 0, len);
    if (err)
        goto out_free;
    err = sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
    if (err < 0)
        goto out_free;

    if (!gso_type && len > dev->mtu + reserve + extra_len) {
        // Longer than a frame may be only with a VLAN tag.
        u8 tag[2];
        if (skb_copy_bits(skb, 12, tag, 2) < 0 || !(tag[0] == 0x81 && tag[1] == 0x00)) {
            err = -EMSGSIZE;
            goto out_free;
        }
    }

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;

    if (po->has_vnet_hdr) {
        if (vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
            if (!skb_partial_csum_set(skb, vnet_hdr.csum_start, vnet_hdr.csum_offset)) {
                err = -EINVAL;
                goto out_free;
            }
        }
        skb_shinfo(skb)->gso_size = vnet_hdr.gso_size;
        skb_shinfo(skb)->gso_type = gso_type;
        if (gso_type) {
            // The sender's header is not to be trusted.
            skb_shinfo(skb)->gso_type |= SKB_GSO_DODGY;
            skb_shinfo(skb)->gso_segs = 0;
        }
        len += vnet_hdr_len;
    }

    if (extra_len)
        skb->no_fcs = 1;

    // Congestion and refusals below the device count as sent.
    err = dev_queue_xmit(skb);
    if (err > 0 && err != NET_XMIT_CN) {
        err = -ENOBUFS;
        goto out_unlock;
    }

    dev_put(dev);
    return len;

out_free:
    kfree_skb(skb);
out_unlock:
    if (dev)
        dev_put(dev);
out:
    return err;
}

}  // extern "C"
