// Packet data seen across a buffer's linear part, page fragments and
// fragment list: device copies that complete a partial checksum, pulls
// that keep a receive checksum valid, sequential block reads and text
// search over them, and scatter lists for the crypto layer.
#include <drelm/skbuff.h>
#include <drelm/bug.h>
#include <drelm/mm.h>
#include <drelm/net.h>
#include <drelm/printk.h>
#include <drelm/scatterlist.h>
#include <drelm/string.h>
#include <net/ip.h>

namespace {

unsigned int skb_ts_get_next_block(unsigned int offset, const u8** text, ts_config*, ts_state* state)
{
    return skb_seq_read(offset, text, reinterpret_cast<skb_seq_state*>(state->cb));
}

void skb_ts_finish(ts_config*, ts_state* state) { skb_abort_seq_read(reinterpret_cast<skb_seq_state*>(state->cb)); }

static_assert(sizeof(skb_seq_state) <= sizeof(ts_state::cb));

}  // namespace

extern "C" {

void skb_copy_and_csum_dev(const sk_buff* skb, u8* to)
{
    long csstart = skb->ip_summed == CHECKSUM_PARTIAL ? skb_checksum_start_offset(skb) : skb_headlen(skb);
    BUG_ON(csstart > long(skb_headlen(skb)));
    memcpy(to, skb->data, csstart);
    __wsum csum = 0;
    if (csstart != long(skb->len))
        csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, skb->len - csstart, 0);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        __sum16 folded = csum_fold(csum);
        memcpy(to + csstart + skb->csum_offset, &folded, sizeof(folded));
    }
}

unsigned char* skb_pull_rcsum(sk_buff* skb, unsigned int len)
{
    BUG_ON(len > skb->len);
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(skb->data, len, 0));
    return skb->data += len;
}

bool skb_partial_csum_set(sk_buff* skb, u16 start, u16 off)
{
    if (start > skb_headlen(skb) || int(start) + int(off) > int(skb_headlen(skb)) - 2) {
        if (net_ratelimit())
            printk(KERN_WARNING "skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, skb_headlen(skb));
        return false;
    }
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_headroom(skb) + start;
    skb->csum_offset = off;
    // The packet sockets read the transport header from here.
    skb_set_transport_header(skb, start);
    return true;
}

void skb_prepare_seq_read(sk_buff* skb, unsigned int from, unsigned int to, skb_seq_state* st)
{
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
}

// The next block at or after lower offset + consumed.  Blocks end at the
// upper offset, so a reader never sees bytes outside its range.
unsigned int skb_seq_read(unsigned int consumed, const u8** data, skb_seq_state* st)
{
    unsigned int abs_offset = consumed + st->lower_offset;
    if (abs_offset >= st->upper_offset)
        return 0;
    auto clamp = [st](unsigned int limit) { return limit < st->upper_offset ? limit : st->upper_offset; };
    for (;;) {
        unsigned int block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
        if (abs_offset < block_limit && !st->frag_data) {
            *data = st->cur_skb->data + (abs_offset - st->stepped_offset);
            return clamp(block_limit) - abs_offset;
        }
        if (st->frag_idx == 0 && !st->frag_data)
            st->stepped_offset += skb_headlen(st->cur_skb);
        while (st->frag_idx < skb_shinfo(st->cur_skb)->nr_frags) {
            const skb_frag_t* frag = &skb_shinfo(st->cur_skb)->frags[st->frag_idx];
            block_limit = skb_frag_size(frag) + st->stepped_offset;
            if (abs_offset < block_limit) {
                if (!st->frag_data)
                    st->frag_data = static_cast<u8*>(page_address(skb_frag_page(frag)));
                *data = st->frag_data + frag->page_offset + (abs_offset - st->stepped_offset);
                return clamp(block_limit) - abs_offset;
            }
            st->frag_data = nullptr;
            st->frag_idx++;
            st->stepped_offset += skb_frag_size(frag);
        }
        st->frag_data = nullptr;
        // Only the root's fragment list is followed.
        if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
            st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
            st->frag_idx = 0;
        } else if (st->cur_skb != st->root_skb && st->cur_skb->next) {
            st->cur_skb = st->cur_skb->next;
            st->frag_idx = 0;
        } else {
            return 0;
        }
    }
}

void skb_abort_seq_read(skb_seq_state* st) { st->frag_data = nullptr; }

unsigned int skb_find_text(sk_buff* skb, unsigned int from, unsigned int to, ts_config* config, ts_state* state)
{
    config->get_next_block = skb_ts_get_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, reinterpret_cast<skb_seq_state*>(state->cb));
    state->offset = 0;
    unsigned int ret = config->find(config, state);
    return ret <= to - from ? ret : 0xFFFFFFFFu;
}

int __skb_to_sgvec(sk_buff* skb, scatterlist* sg, int offset, int len)
{
    int start = skb_headlen(skb);
    int copy = start - offset;
    int elt = 0;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        sg_set_buf(sg, skb->data + offset, copy);
        elt++;
        if ((len -= copy) == 0)
            return elt;
        offset += copy;
    }
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t* frag = &skb_shinfo(skb)->frags[i];
        int end = start + skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            sg_set_page(&sg[elt], skb_frag_page(frag), copy, frag->page_offset + offset - start);
            elt++;
            if (!(len -= copy))
                return elt;
            offset += copy;
        }
        start = end;
    }
    sk_buff* frag_iter;
    skb_walk_frags(skb, frag_iter) {
        int end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            elt += __skb_to_sgvec(frag_iter, sg + elt, offset - start, copy);
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return elt;
}

int skb_to_sgvec(sk_buff* skb, scatterlist* sg, int offset, int len)
{
    int nsg = __skb_to_sgvec(skb, sg, offset, len);
    sg_mark_end(&sg[nsg - 1]);
    return nsg;
}

}  // extern "C"
