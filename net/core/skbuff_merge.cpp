// Merging packet buffers without copying payload: moving page fragments
// from one buffer to another, appending a whole buffer as fragments,
// filling fragments from a producer, and making every data byte of a
// buffer chain private and writable for in-place transforms.
#include <drelm/skbuff.h>
#include "skbuff_internal.h"
#include <drelm/bug.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <net/sock.h>

namespace {

// The buffer's data made private before its fragment table changes.
int skb_prepare_for_shift(sk_buff* skb) { return skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC); }

}  // namespace

extern "C" {

int skb_cow_data(sk_buff* skb, int tailbits, sk_buff** trailer)
{
    // Page-fragment bytes move into the linear part first.
    int paged = 0;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        paged += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, paged))
        return -ENOMEM;
    if (!skb_has_frag_list(skb)) {
        if (skb_tailroom(skb) < tailbits && pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }
    int elt = 1;
    bool copyflag = false;
    sk_buff** skb_p = &skb_shinfo(skb)->frag_list;
    sk_buff* skb1;
    while ((skb1 = *skb_p) != nullptr) {
        int ntail = 0;
        // Once a member is shared, every later one is copied too.
        if (skb_shared(skb1))
            copyflag = true;
        if (!skb1->next && tailbits &&
            (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
            ntail = tailbits + 128;
        if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
            sk_buff* skb2 = ntail ? skb_copy_expand(skb1, skb_headroom(skb1), ntail, GFP_ATOMIC)
                                  : skb_copy(skb1, GFP_ATOMIC);
            if (!skb2)
                return -ENOMEM;
            if (skb1->sk)
                skb_set_owner_w(skb2, skb1->sk);
            skb2->next = skb1->next;
            *skb_p = skb2;
            kfree_skb(skb1);
            skb1 = skb2;
        }
        elt++;
        *trailer = skb1;
        skb_p = &skb1->next;
    }
    return elt;
}

int skb_shift(sk_buff* tgt, sk_buff* skb, int shiftlen)
{
    BUG_ON(shiftlen > int(skb->len));
    BUG_ON(skb_headlen(skb));
    int todo = shiftlen, from = 0, to = skb_shinfo(tgt)->nr_frags, merge;
    skb_frag_t* fragfrom = &skb_shinfo(skb)->frags[from];
    skb_frag_t* fragto;

    // The first fragment continues the target's last one: they merge.
    if (!to || !skb_can_coalesce(tgt, to, skb_frag_page(fragfrom), fragfrom->page_offset)) {
        merge = -1;
    } else {
        merge = to - 1;
        todo -= skb_frag_size(fragfrom);
        if (todo < 0) {
            if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
                return 0;
            fragfrom = &skb_shinfo(skb)->frags[from];
            fragto = &skb_shinfo(tgt)->frags[merge];
            skb_frag_size_add(fragto, shiftlen);
            skb_frag_size_sub(fragfrom, shiftlen);
            fragfrom->page_offset += shiftlen;
            goto onlymerged;
        }
        from++;
    }
    if (shiftlen == int(skb->len) && skb_shinfo(skb)->nr_frags - from > MAX_SKB_FRAGS - to)
        return 0;
    if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
        return 0;

    while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
        if (to == MAX_SKB_FRAGS)
            return 0;
        fragfrom = &skb_shinfo(skb)->frags[from];
        fragto = &skb_shinfo(tgt)->frags[to];
        if (todo >= int(skb_frag_size(fragfrom))) {
            *fragto = *fragfrom;
            todo -= skb_frag_size(fragfrom);
            from++;
            to++;
        } else {
            get_page(skb_frag_page(fragfrom));
            fragto->page = fragfrom->page;
            fragto->page_offset = fragfrom->page_offset;
            skb_frag_size_set(fragto, todo);
            fragfrom->page_offset += todo;
            skb_frag_size_sub(fragfrom, todo);
            todo = 0;
            to++;
            break;
        }
    }
    skb_shinfo(tgt)->nr_frags = to;
    if (merge >= 0) {
        fragfrom = &skb_shinfo(skb)->frags[0];
        fragto = &skb_shinfo(tgt)->frags[merge];
        skb_frag_size_add(fragto, skb_frag_size(fragfrom));
        put_page(skb_frag_page(fragfrom));
    }
    // Close the gap left at the front of the buffer's table.
    to = 0;
    while (from < skb_shinfo(skb)->nr_frags)
        skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
    skb_shinfo(skb)->nr_frags = to;
    BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

onlymerged:
    tgt->ip_summed = CHECKSUM_PARTIAL;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->len -= shiftlen;
    skb->data_len -= shiftlen;
    skb->truesize -= shiftlen;
    tgt->len += shiftlen;
    tgt->data_len += shiftlen;
    tgt->truesize += shiftlen;
    return shiftlen;
}

bool skb_try_coalesce(sk_buff* to, sk_buff* from, bool* fragstolen, int* delta_truesize)
{
    int len = from->len, delta;
    *fragstolen = false;
    if (skb_cloned(to))
        return false;
    if (len <= skb_tailroom(to)) {
        BUG_ON(skb_copy_bits(from, 0, skb_put(to, len), len));
        *delta_truesize = 0;
        return true;
    }
    if (skb_has_frag_list(to) || skb_has_frag_list(from))
        return false;
    if (skb_headlen(from) != 0) {
        if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
            return false;
        if (!from->head_frag || skb_cloned(from))
            return false;
        delta = from->truesize - SKB_SHINFO_SIZE;
        page* pg = virt_to_head_page(from->head);
        unsigned int offset = from->data - static_cast<unsigned char*>(page_address(pg));
        skb_fill_page_desc(to, skb_shinfo(to)->nr_frags, pg, offset, skb_headlen(from));
        to->pfmemalloc |= from->pfmemalloc;
        *fragstolen = true;
    } else {
        if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags > MAX_SKB_FRAGS)
            return false;
        delta = from->truesize - SKB_TRUESIZE(skb_end_offset(from));
    }
    WARN_ON_ONCE(delta < len);
    memcpy(skb_shinfo(to)->frags + skb_shinfo(to)->nr_frags, skb_shinfo(from)->frags,
           skb_shinfo(from)->nr_frags * sizeof(skb_frag_t));
    skb_shinfo(to)->nr_frags += skb_shinfo(from)->nr_frags;
    // The references move with the entries unless from still shares them.
    if (!skb_cloned(from))
        skb_shinfo(from)->nr_frags = 0;
    else
        for (int i = 0; i < skb_shinfo(from)->nr_frags; i++)
            skb_frag_ref(from, i);
    to->truesize += delta;
    to->len += len;
    to->data_len += len;
    *delta_truesize = delta;
    return true;
}

int skb_append_datato_frags(sock* sk, sk_buff* skb,
                            int (*getfrag)(void* from, char* to, int offset, int len, int odd, sk_buff* skb),
                            void* from, int length)
{
    int frg_cnt = skb_shinfo(skb)->nr_frags;
    int offset = 0;
    page_frag* pfrag = &current->task_frag;
    do {
        if (frg_cnt >= MAX_SKB_FRAGS)
            return -EMSGSIZE;
        if (!sk_page_frag_refill(sk, pfrag))
            return -ENOMEM;
        int copy = length < pfrag->size - pfrag->offset ? length : pfrag->size - pfrag->offset;
        if (getfrag(from, static_cast<char*>(page_address(pfrag->page)) + pfrag->offset, offset, copy, 0, skb) < 0)
            return -EFAULT;
        skb_fill_page_desc(skb, frg_cnt, pfrag->page, pfrag->offset, copy);
        frg_cnt++;
        pfrag->offset += copy;
        get_page(pfrag->page);
        skb->truesize += copy;
        atomic_add(copy, &sk->sk_wmem_alloc);
        skb->len += copy;
        skb->data_len += copy;
        offset += copy;
        length -= copy;
    } while (length);
    return 0;
}

}  // extern "C"
