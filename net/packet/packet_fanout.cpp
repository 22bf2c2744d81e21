// Fanout groups: packet sockets of one protocol and device that share a
// receive hook, each frame going to one member chosen by flow hash, in
// turn or by the receiving processor.
#include "internal.h"

#include <drelm/errno.h>
#include <drelm/ip.h>
#include <drelm/jhash.h>
#include <drelm/list.h>
#include <drelm/slab.h>
#include <drelm/smp.h>
#include <drelm/string.h>
#include <net/ip.h>

namespace {

LIST_HEAD(fanout_list);
DEFINE_MUTEX(fanout_mutex);

constexpr unsigned int PACKET_FANOUT_MAX = 256;
constexpr u32 IP_DEFRAG_PACKET_TAP = 0x30005;

// The flow hash of a frame: addresses and ports of IPv4 frames, which
// keeps the frames of one connection together.
u32 packet_flow_hash(sk_buff* skb)
{
    if (skb->l4_rxhash)
        return skb->rxhash;
    u32 h = 0;
    if (skb->protocol == htons(ETH_P_IP)) {
        iphdr _iph;
        auto* iph = static_cast<const iphdr*>(skb_header_pointer(skb, skb_network_offset(skb), sizeof(_iph), &_iph));
        if (iph) {
            u32 ports = 0;
            if (!(iph->frag_off & htons(IP_MF | IP_OFFSET)) &&
                (iph->protocol == IPPROTO_TCP || iph->protocol == IPPROTO_UDP)) {
                u32 _p;
                auto* p = static_cast<const u32*>(
                    skb_header_pointer(skb, skb_network_offset(skb) + iph->ihl * 4, 4, &_p));
                if (p)
                    ports = *p;
            }
            h = jhash_3words(iph->saddr ^ iph->daddr, ports, iph->protocol, 0x2d1e5a3b);
        }
    }
    skb->rxhash = h;
    return h;
}

unsigned int fanout_demux_hash(packet_fanout*, sk_buff* skb, unsigned int num)
{
    return (unsigned int)(((u64)packet_flow_hash(skb) * num) >> 32);
}

unsigned int fanout_demux_lb(packet_fanout* f, sk_buff*, unsigned int num)
{
    int cur = atomic_read(&f->rr_cur);
    for (;;) {
        // After members left, the turn may point past the end of the group
        // (at a slot that still holds a released socket): start over there.
        int pick = cur < (int)num ? cur : 0;
        int next = pick + 1 < (int)num ? pick + 1 : 0;
        int old = atomic_cmpxchg(&f->rr_cur, cur, next);
        if (old == cur)
            return pick;
        cur = old;
    }
}

unsigned int fanout_demux_cpu(packet_fanout*, sk_buff*, unsigned int num) { return smp_processor_id() % num; }

int packet_rcv_fanout(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev)
{
    auto* f = static_cast<packet_fanout*>(pt->af_packet_priv);
    unsigned int num = __atomic_load_n(&f->num_members, __ATOMIC_ACQUIRE);
    unsigned int idx;

    if (!num) {
        kfree_skb(skb);
        return 0;
    }

    switch (f->type) {
    case PACKET_FANOUT_LB:
        idx = fanout_demux_lb(f, skb, num);
        break;
    case PACKET_FANOUT_CPU:
        idx = fanout_demux_cpu(f, skb, num);
        break;
    case PACKET_FANOUT_HASH:
    default:
        if (f->defrag) {
            skb = ip_check_defrag(skb, IP_DEFRAG_PACKET_TAP);
            if (!skb)
                return 0;
        }
        idx = fanout_demux_hash(f, skb, num);
        break;
    }

    packet_sock* po = pkt_sk(f->arr[idx]);
    return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

bool match_fanout_group(packet_type* ptype, struct sock* sk)
{
    return ptype->af_packet_priv == static_cast<void*>(pkt_sk(sk)->fanout);
}

}  // namespace

extern "C" {

void __fanout_link(struct sock* sk, packet_sock* po)
{
    packet_fanout* f = po->fanout;
    spin_lock(&f->lock);
    f->arr[f->num_members] = sk;
    __atomic_store_n(&f->num_members, f->num_members + 1, __ATOMIC_RELEASE);
    spin_unlock(&f->lock);
}

void __fanout_unlink(struct sock* sk, packet_sock* po)
{
    packet_fanout* f = po->fanout;
    spin_lock(&f->lock);
    unsigned int i;
    for (i = 0; i < f->num_members; i++)
        if (f->arr[i] == sk)
            break;
    BUG_ON(i >= f->num_members);
    f->arr[i] = f->arr[f->num_members - 1];
    f->num_members--;
    spin_unlock(&f->lock);
}

int fanout_add(struct sock* sk, u16 id, u16 type_flags)
{
    packet_sock* po = pkt_sk(sk);
    packet_fanout* f;
    packet_fanout* match = nullptr;
    u8 type = type_flags & 0xff;
    u8 defrag = (type_flags & PACKET_FANOUT_FLAG_DEFRAG) ? 1 : 0;
    int err;

    switch (type) {
    case PACKET_FANOUT_HASH:
    case PACKET_FANOUT_LB:
    case PACKET_FANOUT_CPU:
        break;
    default:
        return -EINVAL;
    }

    spin_lock(&po->bind_lock);
    err = !po->running ? -EINVAL : po->fanout ? -EALREADY : 0;
    spin_unlock(&po->bind_lock);
    if (err)
        return err;

    mutex_lock(&fanout_mutex);
    list_for_each_entry(f, &fanout_list, list)
    {
        if (f->id == id) {
            match = f;
            break;
        }
    }
    err = -EINVAL;
    if (match && match->defrag != defrag)
        goto out;
    if (!match) {
        err = -ENOMEM;
        match = static_cast<packet_fanout*>(kzalloc(sizeof(*match), GFP_KERNEL));
        if (!match)
            goto out;
        match->id = id;
        match->type = type;
        match->defrag = defrag;
        atomic_set(&match->rr_cur, 0);
        INIT_LIST_HEAD(&match->list);
        spin_lock_init(&match->lock);
        atomic_set(&match->sk_ref, 0);
        match->prot_hook.type = po->prot_hook.type;
        match->prot_hook.dev = po->prot_hook.dev;
        match->prot_hook.func = packet_rcv_fanout;
        match->prot_hook.af_packet_priv = match;
        match->prot_hook.id_match = match_fanout_group;
        INIT_LIST_HEAD(&match->prot_hook.list);
        dev_add_pack(&match->prot_hook);
        list_add(&match->list, &fanout_list);
    }
    err = -EINVAL;
    if (match->type == type && match->prot_hook.type == po->prot_hook.type &&
        match->prot_hook.dev == po->prot_hook.dev) {
        err = -ENOSPC;
        if (atomic_read(&match->sk_ref) < (int)PACKET_FANOUT_MAX) {
            // The hook swap must not cross a bind, a ring change or a
            // device event on this socket.
            spin_lock(&po->bind_lock);
            if (!po->running || po->fanout) {
                err = po->fanout ? -EALREADY : -EINVAL;
            } else {
                __dev_remove_pack(&po->prot_hook);
                po->fanout = match;
                atomic_inc(&match->sk_ref);
                __fanout_link(sk, po);
                err = 0;
            }
            spin_unlock(&po->bind_lock);
        }
    }
out:
    mutex_unlock(&fanout_mutex);
    return err;
}

void fanout_release(struct sock* sk)
{
    packet_sock* po = pkt_sk(sk);
    packet_fanout* f = po->fanout;
    if (!f)
        return;

    mutex_lock(&fanout_mutex);
    po->fanout = nullptr;
    if (atomic_dec_and_test(&f->sk_ref)) {
        list_del(&f->list);
        dev_remove_pack(&f->prot_hook);
        kfree(f);
    }
    mutex_unlock(&fanout_mutex);
}

}  // extern "C"
