// Packet buffer queues under their locks, cloning and copying, and data
// access across the linear part, the page fragments and the fragment list.
#include <net/xfrm.h>
#include "skbuff_internal.h"
#include <net/dst.h>

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/checksum.h>
#include <drelm/netdevice.h>
#include <drelm/timekeeping.h>
#include <net/errqueue.h>
#include <net/ip.h>
#include <net/sock.h>

namespace {

void skb_clone_fraglist(sk_buff* skb)
{
    sk_buff* list;
    skb_walk_frags(skb, list) skb_get(list);
}

sk_buff* __skb_clone(sk_buff* n, sk_buff* skb)
{
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    // The clone shares the data area, so the header positions carry over
    // unchanged once its pointers are set.
    n->tail = skb->tail;
    n->end = skb->end;
    n->head = skb->head;
    n->data = skb->data;
    // The last holder frees the head the way it was allocated.
    n->head_frag = skb->head_frag;
    copy_skb_header(n, skb);
    n->hdr_len = skb->nohdr ? skb_headroom(skb) : skb->hdr_len;
    n->cloned = 1;
    n->nohdr = 0;
    n->destructor = nullptr;
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->mac_len = skb->mac_len;
    n->truesize = skb->truesize;
    atomic_set(&n->users, 1);
    atomic_inc(&skb_shinfo(skb)->dataref);
    skb->cloned = 1;
    return n;
}

}  // namespace

extern "C" {

// Queues under their own locks.
sk_buff* skb_dequeue(sk_buff_head* list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    sk_buff* result = __skb_dequeue(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return result;
}

sk_buff* skb_dequeue_tail(sk_buff_head* list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    sk_buff* result = __skb_dequeue_tail(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return result;
}

void skb_queue_purge(sk_buff_head* list)
{
    sk_buff* skb;
    while ((skb = skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}

void skb_queue_head(sk_buff_head* list, sk_buff* newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_head(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_tail(sk_buff_head* list, sk_buff* newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_tail(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_unlink(sk_buff* skb, sk_buff_head* list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_append(sk_buff* old, sk_buff* newsk, sk_buff_head* list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_after(list, old, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_insert(sk_buff* old, sk_buff* newsk, sk_buff_head* list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_insert(newsk, old->prev, old, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

// Reports on the sending sock's error queue.  A report that does not fit
// the sock's receive memory is dropped; the sent packet is never touched.
static void skb_queue_report(sock* sk, sk_buff* skb)
{
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void skb_tstamp_tx(sk_buff* orig_skb, const skb_shared_hwtstamps* hwtstamps)
{
    sock* sk = orig_skb->sk;
    if (!sk)
        return;
    sk_buff* skb = skb_clone(orig_skb, GFP_ATOMIC);
    if (!skb)
        return;
    if (hwtstamps)
        *skb_hwtstamps(skb) = *hwtstamps;
    else
        skb->tstamp = ktime_get_real();
    skb_queue_report(sk, skb);
}

void skb_complete_wifi_ack(sk_buff* skb, bool acked)
{
    skb->wifi_acked_valid = 1;
    skb->wifi_acked = acked;
    if (skb->sk)
        skb_queue_report(skb->sk, skb);
    else
        kfree_skb(skb);
}

// Cloning and copying.
void copy_skb_header(sk_buff* nw, const sk_buff* old)
{
    unsigned long offset = nw->data - old->data;
    nw->tstamp = old->tstamp;
    nw->dev = old->dev;
    skb_dst_copy(nw, old);
    memcpy(nw->cb, old->cb, sizeof(old->cb));
    nw->csum = old->csum;
    nw->local_df = old->local_df;
    nw->pkt_type = old->pkt_type;
    nw->ip_summed = old->ip_summed;
    nw->priority = old->priority;
    nw->protocol = old->protocol;
    nw->skb_iif = old->skb_iif;
    nw->rxhash = old->rxhash;
    nw->ooo_okay = old->ooo_okay;
    nw->l4_rxhash = old->l4_rxhash;
    nw->no_fcs = old->no_fcs;
    nw->encapsulation = old->encapsulation;
    nw->ipvs_property = old->ipvs_property;
    nw->nf_trace = old->nf_trace;
    nw->vlan_tci = old->vlan_tci;
    nw->queue_mapping = old->queue_mapping;
    nw->pfmemalloc = old->pfmemalloc;
    nw->mark = old->mark;
    nw->sp = secpath_get(old->sp);
    nw->nfct = old->nfct;
    nf_conntrack_get(old->nfct);
    nw->nfctinfo = old->nfctinfo;
    nw->nfct_reasm = old->nfct_reasm;
    if (old->nfct_reasm)
        skb_get(old->nfct_reasm);
    nw->nf_bridge = old->nf_bridge;
    nf_bridge_get(old->nf_bridge);
    auto shift = [&](unsigned char* p) { return p ? p + offset : nullptr; };
    nw->transport_header = shift(old->transport_header);
    nw->network_header = shift(old->network_header);
    nw->mac_header = shift(old->mac_header);
    nw->inner_transport_header = shift(old->inner_transport_header);
    nw->inner_network_header = shift(old->inner_network_header);
    skb_shinfo(nw)->gso_size = skb_shinfo(old)->gso_size;
    skb_shinfo(nw)->gso_segs = skb_shinfo(old)->gso_segs;
    skb_shinfo(nw)->gso_type = skb_shinfo(old)->gso_type;
}

sk_buff* skb_clone(sk_buff* skb, gfp_t gfp_mask)
{
    sk_buff* n;

    if (skb_zcopy(skb) && skb_copy_ubufs(skb, gfp_mask))
        return nullptr;

    sk_buff_fclones* fclones = container_of(skb, sk_buff_fclones, skb1);
    if (skb->fclone == SKB_FCLONE_ORIG && fclones->skb2.fclone == SKB_FCLONE_UNAVAILABLE) {
        n = &fclones->skb2;
        // The companion was never initialised beyond its clone state.
        memset(n, 0, __builtin_offsetof(sk_buff, tail));
        n->fclone = SKB_FCLONE_CLONE;
        atomic_inc(&fclones->fclone_ref);
    } else {
        if (skb_pfmemalloc(skb))
            gfp_mask |= GFP_RESERVE_OK;
        n = static_cast<sk_buff*>(kmem_cache_alloc(skbuff_head_cache, gfp_mask));
        if (!n)
            return nullptr;
        memset(n, 0, __builtin_offsetof(sk_buff, tail));
        n->fclone = SKB_FCLONE_UNAVAILABLE;
    }
    return __skb_clone(n, skb);
}

sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp_mask)
{
    int headerlen = skb_headroom(skb);
    unsigned int size = skb_end_offset(skb) + skb->data_len;
    sk_buff* n = __alloc_skb(size, gfp_mask, skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0, -1);
    if (!n)
        return nullptr;
    skb_reserve(n, headerlen);
    skb_put(n, skb->len);
    if (skb_copy_bits(skb, -headerlen, n->head, headerlen + skb->len))
        BUG();
    copy_skb_header(n, skb);
    return n;
}

sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp_mask)
{
    sk_buff* n = __alloc_skb(newheadroom + skb->len + newtailroom, gfp_mask,
                             skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0, -1);
    if (!n)
        return nullptr;
    int oldheadroom = skb_headroom(skb);
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);

    // As much of the old head room as fits goes right before the data.
    int head_copy_len = min(oldheadroom, newheadroom);
    int head_copy_off = newheadroom - head_copy_len;
    if (skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, skb->len + head_copy_len))
        BUG();
    copy_skb_header(n, skb);
    if (n->ip_summed == CHECKSUM_PARTIAL)
        n->csum_start += newheadroom - oldheadroom;
    return n;
}

int skb_copy_ubufs(sk_buff* skb, gfp_t gfp_mask)
{
    int num_frags = skb_shinfo(skb)->nr_frags;
    page* head = nullptr;
    ubuf_info* uarg = static_cast<ubuf_info*>(skb_shinfo(skb)->destructor_arg);

    for (int i = 0; i < num_frags; i++) {
        skb_frag_t* f = &skb_shinfo(skb)->frags[i];
        page* pg = alloc_page(gfp_mask);
        if (!pg) {
            while (head) {
                page* next = reinterpret_cast<page*>(head->private_);
                put_page(head);
                head = next;
            }
            return -ENOMEM;
        }
        u8* vaddr = static_cast<u8*>(page_address(skb_frag_page(f)));
        memcpy(page_address(pg), vaddr + f->page_offset, skb_frag_size(f));
        pg->private_ = reinterpret_cast<unsigned long>(head);
        head = pg;
    }

    // The user's pages go back to their owner, who learns that they were
    // copied rather than sent in place.
    for (int i = 0; i < num_frags; i++)
        skb_frag_unref(skb, i);
    if (uarg->callback)
        uarg->callback(uarg, false);

    for (int i = num_frags - 1; i >= 0; i--) {
        __skb_fill_page_desc(skb, i, head, 0, skb_shinfo(skb)->frags[i].size);
        head = reinterpret_cast<page*>(head->private_);
    }
    skb_shinfo(skb)->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
    return 0;
}

int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp_mask)
{
    int size = nhead + skb_end_offset(skb) + ntail;
    long off;

    BUG_ON(nhead < 0);
    if (skb_shared(skb))
        BUG();

    size = SKB_DATA_ALIGN(size);
    if (skb_pfmemalloc(skb))
        gfp_mask |= GFP_RESERVE_OK;
    auto* data = static_cast<u8*>(kmalloc_reserve(size + SKB_SHINFO_SIZE, gfp_mask, nullptr));
    if (!data)
        return -ENOMEM;
    size = SKB_WITH_OVERHEAD(ksize(data));

    // User pages are replaced before the fragment table is copied, so the
    // new table lists the private copies and not pages already given back.
    if (skb_cloned(skb) && skb_zcopy(skb) && skb_copy_ubufs(skb, gfp_mask)) {
        kfree(data);
        return -ENOMEM;
    }

    // The headers up to the tail, then the shared info with its fragments.
    memcpy(data + nhead, skb->head, skb_tail_pointer(skb) - skb->head);
    memcpy(reinterpret_cast<skb_shared_info*>(data + size), skb_shinfo(skb),
           __builtin_offsetof(skb_shared_info, frags[skb_shinfo(skb)->nr_frags]));

    if (skb_cloned(skb)) {
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
            skb_frag_ref(skb, i);
        if (skb_has_frag_list(skb))
            skb_clone_fraglist(skb);
        skb_release_data(skb);
    } else {
        skb_free_head(skb);
    }
    off = (data + nhead) - skb->head;

    skb->head = data;
    skb->head_frag = 0;
    skb->data += off;
    skb->end = skb->head + size;
    skb->tail += off;
    auto shift = [&](unsigned char*& p) {
        if (p)
            p += off;
    };
    shift(skb->transport_header);
    shift(skb->network_header);
    shift(skb->mac_header);
    shift(skb->inner_transport_header);
    shift(skb->inner_network_header);
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        skb->csum_start += nhead;
    skb->cloned = 0;
    skb->hdr_len = 0;
    skb->nohdr = 0;
    atomic_set(&skb_shinfo(skb)->dataref, 1);
    return 0;
}

// Data access.
int skb_copy_bits(const sk_buff* skb, int offset, void* to_, int len)
{
    auto* to = static_cast<u8*>(to_);
    int start = skb_headlen(skb);
    int copy;

    if (offset > static_cast<int>(skb->len) - len)
        return -EFAULT;

    if ((copy = start - offset) > 0) {
        if (copy > len)
            copy = len;
        memcpy(to, skb->data + offset, copy);
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        to += copy;
    }

    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t* f = &skb_shinfo(skb)->frags[i];
        int end = start + skb_frag_size(f);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            u8* vaddr = static_cast<u8*>(page_address(skb_frag_page(f)));
            memcpy(to, vaddr + f->page_offset + offset - start, copy);
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            to += copy;
        }
        start = end;
    }

    sk_buff* frag_iter;
    skb_walk_frags(skb, frag_iter)
    {
        int end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (skb_copy_bits(frag_iter, offset - start, to, copy))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            to += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

int skb_store_bits(sk_buff* skb, int offset, const void* from_, int len)
{
    auto* from = static_cast<const u8*>(from_);
    int start = skb_headlen(skb);
    int copy;

    if (offset > static_cast<int>(skb->len) - len)
        return -EFAULT;

    if ((copy = start - offset) > 0) {
        if (copy > len)
            copy = len;
        memcpy(skb->data + offset, from, copy);
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        from += copy;
    }

    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        skb_frag_t* f = &skb_shinfo(skb)->frags[i];
        int end = start + skb_frag_size(f);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            u8* vaddr = static_cast<u8*>(page_address(skb_frag_page(f)));
            memcpy(vaddr + f->page_offset + offset - start, from, copy);
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            from += copy;
        }
        start = end;
    }

    sk_buff* frag_iter;
    skb_walk_frags(skb, frag_iter)
    {
        int end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (skb_store_bits(frag_iter, offset - start, from, copy))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            from += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

__wsum skb_checksum(const sk_buff* skb, int offset, int len, __wsum csum)
{
    int start = skb_headlen(skb);
    int i, copy = start - offset;
    int pos = 0;

    if (copy > 0) {
        if (copy > len)
            copy = len;
        csum = csum_partial(skb->data + offset, copy, csum);
        if ((len -= copy) == 0)
            return csum;
        offset += copy;
        pos = copy;
    }

    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t* f = &skb_shinfo(skb)->frags[i];
        int end = start + skb_frag_size(f);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            u8* vaddr = static_cast<u8*>(page_address(skb_frag_page(f)));
            __wsum csum2 = csum_partial(vaddr + f->page_offset + offset - start, copy, 0);
            csum = csum_block_add(csum, csum2, pos);
            if (!(len -= copy))
                return csum;
            offset += copy;
            pos += copy;
        }
        start = end;
    }

    sk_buff* frag_iter;
    skb_walk_frags(skb, frag_iter)
    {
        int end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            __wsum csum2 = skb_checksum(frag_iter, offset - start, copy, 0);
            csum = csum_block_add(csum, csum2, pos);
            if ((len -= copy) == 0)
                return csum;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return csum;
}

int ___pskb_trim(sk_buff* skb, unsigned int len)
{
    sk_buff** fragp;
    sk_buff* frag;
    int offset = skb_headlen(skb);
    int nfrags = skb_shinfo(skb)->nr_frags;
    int i, err, end;

    if (skb_cloned(skb) && unlikely((err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))))
        return err;

    i = 0;
    if (offset >= static_cast<int>(len))
        goto drop_pages;

    for (; i < nfrags; i++) {
        end = offset + skb_frag_size(&skb_shinfo(skb)->frags[i]);
        if (end < static_cast<int>(len)) {
            offset = end;
            continue;
        }
        skb_frag_size_set(&skb_shinfo(skb)->frags[i++], len - offset);
    drop_pages:
        skb_shinfo(skb)->nr_frags = i;
        for (; i < nfrags; i++)
            skb_frag_unref(skb, i);
        if (skb_has_frag_list(skb))
            skb_drop_fraglist(skb);
        goto done;
    }

    for (fragp = &skb_shinfo(skb)->frag_list; (frag = *fragp); fragp = &frag->next) {
        end = offset + frag->len;
        if (skb_shared(frag)) {
            sk_buff* nfrag = skb_clone(frag, GFP_ATOMIC);
            if (unlikely(!nfrag))
                return -ENOMEM;
            nfrag->next = frag->next;
            consume_skb(frag);
            frag = nfrag;
            *fragp = frag;
        }
        if (end < static_cast<int>(len)) {
            offset = end;
            continue;
        }
        if (end > static_cast<int>(len) && unlikely((err = pskb_trim(frag, len - offset))))
            return err;
        if (frag->next)
            skb_drop_list(&frag->next);
        break;
    }

done:
    if (len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb_set_tail_pointer(skb, len);
    }
    return 0;
}

}  // extern "C"

extern "C" {

sk_buff* skb_morph(sk_buff* dst, sk_buff* src)
{
    skb_release_head_state(dst);
    skb_release_data(dst);
    return __skb_clone(dst, src);
}

// A copy with a private linear part; page fragments and the fragment list
// are shared with the original.
sk_buff* __pskb_copy(sk_buff* skb, int headroom, gfp_t gfp_mask)
{
    unsigned int size = skb_headlen(skb) + headroom;
    sk_buff* n = __alloc_skb(size, gfp_mask, 0, -1);
    if (!n)
        return nullptr;
    skb_reserve(n, headroom);
    skb_put(n, skb_headlen(skb));
    skb_copy_from_linear_data(skb, n->data, n->len);
    n->truesize += skb->data_len;
    n->data_len = skb->data_len;
    n->len = skb->len;
    if (skb_shinfo(skb)->nr_frags) {
        if (skb_zcopy(skb) && skb_copy_ubufs(skb, gfp_mask)) {
            kfree_skb(n);
            return nullptr;
        }
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
            skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
            skb_frag_ref(skb, i);
        }
        skb_shinfo(n)->nr_frags = skb_shinfo(skb)->nr_frags;
    }
    if (skb_has_frag_list(skb)) {
        skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
        skb_clone_fraglist(n);
    }
    copy_skb_header(n, skb);
    return n;
}

sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom)
{
    int delta = headroom - skb_headroom(skb);
    if (delta <= 0)
        return pskb_copy(skb, GFP_ATOMIC);
    sk_buff* skb2 = skb_clone(skb, GFP_ATOMIC);
    if (skb2 && pskb_expand_head(skb2, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC)) {
        kfree_skb(skb2);
        skb2 = nullptr;
    }
    return skb2;
}

// Moves delta bytes from the fragments and the fragment list into the
// linear part, growing it when needed.
unsigned char* __pskb_pull_tail(sk_buff* skb, int delta)
{
    int i, k, eat = (skb->tail + delta) - skb->end;
    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
            return nullptr;
    }
    if (skb_copy_bits(skb, skb_headlen(skb), skb_tail_pointer(skb), delta))
        BUG();
    if (!skb_has_frag_list(skb))
        goto pull_pages;
    eat = delta;
    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);
        if (size >= eat)
            goto pull_pages;
        eat -= size;
    }
    if (eat) {
        sk_buff* list = skb_shinfo(skb)->frag_list;
        sk_buff* clone = nullptr;
        sk_buff* insp = nullptr;
        do {
            BUG_ON(!list);
            if ((int)list->len <= eat) {
                eat -= list->len;
                list = list->next;
                insp = list;
            } else {
                // A shared list member is replaced by a clone before it is cut.
                if (skb_shared(list)) {
                    clone = skb_clone(list, GFP_ATOMIC);
                    if (!clone)
                        return nullptr;
                    insp = list->next;
                    list = clone;
                } else {
                    insp = list;
                }
                if (!pskb_pull(list, eat)) {
                    kfree_skb(clone);
                    return nullptr;
                }
                break;
            }
        } while (eat);
        while ((list = skb_shinfo(skb)->frag_list) != insp) {
            skb_shinfo(skb)->frag_list = list->next;
            kfree_skb(list);
        }
        if (clone) {
            clone->next = list;
            skb_shinfo(skb)->frag_list = clone;
        }
    }
pull_pages:
    eat = delta;
    k = 0;
    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);
        if (size <= eat) {
            skb_frag_unref(skb, i);
            eat -= size;
        } else {
            skb_shinfo(skb)->frags[k] = skb_shinfo(skb)->frags[i];
            if (eat) {
                skb_shinfo(skb)->frags[k].page_offset += eat;
                skb_frag_size_sub(&skb_shinfo(skb)->frags[k], eat);
                eat = 0;
            }
            k++;
        }
    }
    skb_shinfo(skb)->nr_frags = k;
    skb->tail += delta;
    skb->data_len -= delta;
    return skb_tail_pointer(skb);
}

__wsum skb_copy_and_csum_bits(const sk_buff* skb, int offset, u8* to, int len, __wsum csum)
{
    if (skb_copy_bits(skb, offset, to, len))
        BUG();
    return csum_partial(to, len, csum);
}

void __skb_warn_lro_forwarding(const sk_buff* skb)
{
    if (net_ratelimit())
        printk(KERN_WARNING "skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
               skb->dev->name);
}

}  // extern "C"

int skb_pad(sk_buff* skb, int pad)
{
    if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
        memset(skb->data + skb->len, 0, pad);
        return 0;
    }
    int ntail = skb->data_len + pad - (skb->end - skb->tail);
    int err = 0;
    if (skb_cloned(skb) || ntail > 0)
        err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
    if (!err && skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, skb->data_len))
        err = -ENOMEM;
    if (err) {
        // The caller gave the buffer up: a half-padded one must not go out.
        kfree_skb(skb);
        return -ENOMEM;
    }
    memset(skb->data + skb->len, 0, pad);
    return 0;
}

void skb_split(sk_buff* skb, sk_buff* skb1, u32 len)
{
    skb_shared_info* from = skb_shinfo(skb);
    skb_shared_info* to = skb_shinfo(skb1);
    const u32 pos = skb_headlen(skb);
    to->tx_flags = from->tx_flags & SKBTX_SHARED_FRAG;

    if (len < pos) {
        // The linear part is cut: its tail and every fragment move.
        memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
        for (int i = 0; i < from->nr_frags; i++)
            to->frags[i] = from->frags[i];
        to->nr_frags = from->nr_frags;
        from->nr_frags = 0;
        skb1->data_len = skb->data_len;
        skb1->len += skb1->data_len;
        skb->data_len = 0;
        skb->len = len;
        skb_set_tail_pointer(skb, len);
        return;
    }

    const int nfrags = from->nr_frags;
    u32 offset = pos;
    int k = 0;
    from->nr_frags = 0;
    skb1->len = skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - pos;
    for (int i = 0; i < nfrags; i++) {
        u32 size = skb_frag_size(&from->frags[i]);
        if (offset + size > len) {
            to->frags[k] = from->frags[i];
            if (offset < len) {
                // The fragment straddles the cut: both keep a share of its page.
                get_page(skb_frag_page(&from->frags[i]));
                to->frags[k].page_offset += len - offset;
                skb_frag_size_sub(&to->frags[k], len - offset);
                skb_frag_size_set(&from->frags[i], len - offset);
                from->nr_frags++;
            }
            k++;
        } else {
            from->nr_frags++;
        }
        offset += size;
    }
    to->nr_frags = k;
}
