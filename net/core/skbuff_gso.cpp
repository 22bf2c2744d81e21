// Cutting a large send packet into segments that each carry a copy of its
// headers, and the inverse on receive: appending a segment of the same flow
// to a held packet, by its page fragments where possible.
#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/mm.h>
#include <drelm/mmzone.h>
#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include "skbuff_internal.h"

namespace {

// The header fields without the segmentation fields, which belong to the
// data area (shared with a fragment-list member for some segments).
void copy_header_fields(sk_buff* nw, const sk_buff* old)
{
    skb_shared_info* sh = skb_shinfo(nw);
    u16 size = sh->gso_size, segs = sh->gso_segs, type = sh->gso_type;
    copy_skb_header(nw, old);
    sh->gso_size = size;
    sh->gso_segs = segs;
    sh->gso_type = type;
}

}  // namespace

extern "C" {

sk_buff* skb_segment(sk_buff* skb, u64 features)
{
    sk_buff* segs = nullptr;
    sk_buff* tail = nullptr;
    sk_buff* fskb = skb_shinfo(skb)->frag_list;
    const unsigned int mss = skb_shinfo(skb)->gso_size;
    const unsigned int doffset = skb->data - skb_mac_header(skb);
    const unsigned int tnl_hlen = skb_tnl_header_len(skb);
    const bool sg = features & NETIF_F_SG;
    const int nfrags = skb_shinfo(skb)->nr_frags;
    unsigned int offset = doffset;
    unsigned int len;
    int i = 0;

    skb_push(skb, doffset);
    const unsigned int headroom = skb_headroom(skb);
    unsigned int pos = skb_headlen(skb);

    do {
        sk_buff* nskb;
        bool from_list = false;
        len = skb->len - offset;
        if (len > mss)
            len = mss;
        int hsize = (int)skb_headlen(skb) - (int)offset;
        if (hsize < 0)
            hsize = 0;
        if (hsize > (int)len || !sg)
            hsize = len;

        if (!hsize && i >= nfrags) {
            BUG_ON(!fskb || fskb->len != len);
            pos += len;
            nskb = skb_clone(fskb, GFP_ATOMIC);
            fskb = fskb->next;
            if (!nskb)
                goto err;
            unsigned int old_end = skb_end_offset(nskb);
            if (skb_cow_head(nskb, doffset + headroom)) {
                kfree_skb(nskb);
                goto err;
            }
            nskb->truesize += skb_end_offset(nskb) - old_end;
            skb_release_head_state(nskb);
            skb_push(nskb, doffset);
            from_list = true;
        } else {
            nskb = __alloc_skb(hsize + doffset + headroom, GFP_ATOMIC, skb->pfmemalloc ? SKB_ALLOC_RX : 0,
                               NUMA_NO_NODE);
            if (!nskb)
                goto err;
            skb_reserve(nskb, headroom);
            skb_put(nskb, doffset);
        }

        if (segs)
            tail->next = nskb;
        else
            segs = nskb;
        tail = nskb;

        copy_header_fields(nskb, skb);
        nskb->mac_len = skb->mac_len;
        // The segment's head room may differ from the large packet's.
        if (nskb->ip_summed == CHECKSUM_PARTIAL)
            nskb->csum_start += skb_headroom(nskb) - headroom;
        skb_reset_mac_header(nskb);
        skb_set_network_header(nskb, skb->mac_len);
        nskb->transport_header = nskb->network_header + skb_network_header_len(skb);
        memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, doffset + tnl_hlen);

        if (from_list)
            continue;

        if (!sg) {
            nskb->ip_summed = CHECKSUM_NONE;
            nskb->csum = skb_copy_and_csum_bits(skb, offset, static_cast<u8*>(skb_put(nskb, len)), len, 0);
            continue;
        }

        {
            skb_frag_t* frag = skb_shinfo(nskb)->frags;
            memcpy(skb_put(nskb, hsize), skb->data + offset, hsize);
            skb_shinfo(nskb)->tx_flags = skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;

            bool straddles = false;
            while (pos < offset + len && i < nfrags) {
                *frag = skb_shinfo(skb)->frags[i];
                get_page(frag->page);
                unsigned int size = skb_frag_size(frag);
                if (pos < offset) {
                    frag->page_offset += offset - pos;
                    skb_frag_size_sub(frag, offset - pos);
                }
                skb_shinfo(nskb)->nr_frags++;
                if (pos + size <= offset + len) {
                    i++;
                    pos += size;
                } else {
                    // The rest of this fragment starts the next segment.
                    skb_frag_size_sub(frag, pos + size - (offset + len));
                    straddles = true;
                    break;
                }
                frag++;
            }

            if (!straddles && pos < offset + len) {
                sk_buff* member = fskb;
                BUG_ON(!member || pos + member->len != offset + len);
                pos += member->len;
                fskb = member->next;
                if (member->next) {
                    member = skb_clone(member, GFP_ATOMIC);
                    if (!member)
                        goto err;
                } else {
                    skb_get(member);
                }
                skb_shinfo(nskb)->frag_list = member;
            }
        }

        nskb->data_len = len - hsize;
        nskb->len += nskb->data_len;
        nskb->truesize += nskb->data_len;
    } while ((offset += len) < skb->len);

    return segs;

err:
    while (segs) {
        sk_buff* next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
    return ERR_PTR(-ENOMEM);
}

int skb_gro_receive(sk_buff** head, sk_buff* skb)
{
    sk_buff* p = *head;
    skb_shared_info* skbinfo = skb_shinfo(skb);
    skb_shared_info* pinfo = skb_shinfo(p);
    const unsigned int len = skb_gro_len(skb);
    unsigned int offset = skb_gro_offset(skb);
    const unsigned int headlen = skb_headlen(skb);
    unsigned int delta_truesize;

    if (p->len + len >= 65536)
        return -E2BIG;

    if (!pinfo->frag_list) {
        if (headlen <= offset) {
            int n = skbinfo->nr_frags;
            if (pinfo->nr_frags + n > MAX_SKB_FRAGS)
                return -E2BIG;
            offset -= headlen;
            skb_frag_t* to = pinfo->frags + pinfo->nr_frags;
            memcpy(to, skbinfo->frags, n * sizeof(skb_frag_t));
            pinfo->nr_frags += n;
            skbinfo->nr_frags = 0;
            if (n) {
                to->page_offset += offset;
                skb_frag_size_sub(to, offset);
            }
            delta_truesize = skb->truesize - SKB_TRUESIZE(skb_end_offset(skb));
            skb->truesize -= skb->data_len;
            skb->len -= skb->data_len;
            skb->data_len = 0;
            NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
            goto done;
        }
        if (skb->head_frag) {
            int nr = pinfo->nr_frags;
            if (nr + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS)
                return -E2BIG;
            page* pg = virt_to_head_page(skb->head);
            skb_frag_t* frag = pinfo->frags + nr;
            frag->page = pg;
            frag->page_offset = skb->data - static_cast<unsigned char*>(page_address(pg)) + offset;
            skb_frag_size_set(frag, headlen - offset);
            memcpy(frag + 1, skbinfo->frags, skbinfo->nr_frags * sizeof(skb_frag_t));
            pinfo->nr_frags = nr + 1 + skbinfo->nr_frags;
            delta_truesize = skb->truesize - SKB_DATA_ALIGN(sizeof(sk_buff));
            NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
            goto done;
        }
        if (skb_gro_len(p) != pinfo->gso_size)
            return -E2BIG;

        // The held packet becomes the first member of a new head's list.
        unsigned int headroom = skb_headroom(p);
        sk_buff* nskb = alloc_skb(headroom + skb_gro_offset(p), GFP_ATOMIC);
        if (!nskb)
            return -ENOMEM;
        copy_header_fields(nskb, p);
        nskb->mac_len = p->mac_len;
        skb_reserve(nskb, headroom);
        skb_put(nskb, skb_gro_offset(p));
        skb_set_mac_header(nskb, skb_mac_header(p) - p->data);
        skb_set_network_header(nskb, skb_network_offset(p));
        skb_set_transport_header(nskb, skb_transport_offset(p));
        __skb_pull(p, skb_gro_offset(p));
        memcpy(skb_mac_header(nskb), skb_mac_header(p), p->data - skb_mac_header(p));

        skb_shinfo(nskb)->frag_list = p;
        skb_shinfo(nskb)->gso_size = pinfo->gso_size;
        pinfo->gso_size = 0;
        skb_header_release(p);
        NAPI_GRO_CB(nskb)->last = p;
        nskb->data_len += p->len;
        nskb->truesize += p->truesize;
        nskb->len += p->len;

        *head = nskb;
        nskb->next = p->next;
        p->next = nullptr;
        p = nskb;
    }

    // Merging through the fragment list.
    delta_truesize = skb->truesize;
    if (offset > headlen) {
        unsigned int eat = offset - headlen;
        skbinfo->frags[0].page_offset += eat;
        skb_frag_size_sub(&skbinfo->frags[0], eat);
        skb->data_len -= eat;
        skb->len -= eat;
        offset = headlen;
    }
    __skb_pull(skb, offset);
    NAPI_GRO_CB(p)->last->next = skb;
    NAPI_GRO_CB(p)->last = skb;
    skb_header_release(skb);

done:
    NAPI_GRO_CB(p)->count++;
    p->data_len += len;
    p->truesize += delta_truesize;
    p->len += len;
    NAPI_GRO_CB(skb)->same_flow = 1;
    return 0;
}

}  // extern "C"
