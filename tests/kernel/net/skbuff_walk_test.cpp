// Packet data across linear parts, page fragments and fragment lists:
// sequential reads and text search that stay inside their range, scatter
// lists, checksum completion and checksum-keeping pulls, and merging by
// moving fragments (shift, coalesce) or privatising data (cow), and the
// filtering references a buffer carries into its clones.
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/scatterlist.h>
#include <drelm/skbuff.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <net/ip.h>
#include <net/sock.h>
#include <asm/uaccess.h>

namespace {

constexpr const char kText[] = "hello world and moretail text";

// "hello " linear, "wor" and "ld and more" in two page fragments, and a
// fragment-list member holding "tail text".
struct [[nodiscard]] text_skb {
    sk_buff* skb = nullptr;
    page* pg = nullptr;

    text_skb()
    {
        skb = alloc_skb(128, GFP_KERNEL);
        memcpy(skb_put(skb, 6), "hello ", 6);
        pg = alloc_page(GFP_KERNEL);
        char* pa = static_cast<char*>(page_address(pg));
        memcpy(pa + 64, "wor", 3);
        memcpy(pa + 512, "ld and more", 11);
        get_page(pg);
        skb_fill_page_desc(skb, 0, pg, 64, 3);
        skb_fill_page_desc(skb, 1, pg, 512, 11);
        get_page(pg);
        sk_buff* member = alloc_skb(64, GFP_KERNEL);
        memcpy(skb_put(member, 9), "tail text", 9);
        skb_shinfo(skb)->frag_list = member;
        skb->len += 14 + 9;
        skb->data_len += 14 + 9;
    }
    ~text_skb()
    {
        kfree_skb(skb);
        put_page(pg);
    }
};

// A naive search over the blocks the packet reader hands out; it also
// checks that no block reaches past the range.
struct naive_search {
    ts_config conf;
    const char* pattern;
    unsigned int range;
    bool overran;
};

unsigned int naive_find(ts_config* conf, ts_state* state)
{
    auto* ns = reinterpret_cast<naive_search*>(conf);
    char text[128];
    unsigned int have = 0, n;
    const u8* block;
    while ((n = conf->get_next_block(have, &block, conf, state)) != 0) {
        if (have + n > ns->range)
            ns->overran = true;
        if (have + n > sizeof(text))
            break;
        memcpy(text + have, block, n);
        have += n;
    }
    conf->finish(conf, state);
    unsigned int plen = strlen(ns->pattern);
    for (unsigned int i = 0; i + plen <= have; i++)
        if (!memcmp(text + i, ns->pattern, plen))
            return i;
    return 0xFFFFFFFFu;
}

KTEST_STAGE(KTEST_LATE, skb_walk, reads_and_searches_stay_in_range)
{
    text_skb t;
    const unsigned int len = sizeof(kText) - 1;
    KASSERT_EQ(t.skb->len, len);
    constexpr unsigned int NONE = 0xFFFFFFFFu;
    const struct {
        const char* pattern;
        unsigned int from, to, want;
    } cases[] = {
        {"world", 0, len, 6},         // across the linear part and a fragment
        {"ld a", 0, len, 9},          // inside the second fragment
        {"moretail", 0, len, 16},     // across a fragment and the list member
        {"text", 0, len, 25},
        {"hello", 1, len, NONE},      // starts before the range
        {"world", 0, 10, NONE},       // would end past the range
        {"world", 0, 11, 6},
        {"world", 4, 11, 2},          // relative to from
        {"z", 0, len, NONE},
        {"text", 25, len, 0},
    };
    for (const auto& c : cases) {
        naive_search ns = {{naive_find, nullptr, nullptr}, c.pattern, c.to - c.from, false};
        ts_state state = {};
        KEXPECT_EQ(skb_find_text(t.skb, c.from, c.to, &ns.conf, &state), c.want);
        KEXPECT_FALSE(ns.overran);
    }

    // The blocks of a whole read put the text together again.
    skb_seq_state st;
    skb_prepare_seq_read(t.skb, 0, len, &st);
    char out[64];
    unsigned int got = 0, n, blocks = 0;
    const u8* data;
    while ((n = skb_seq_read(got, &data, &st)) != 0) {
        memcpy(out + got, data, n);
        got += n;
        blocks++;
    }
    KEXPECT_EQ(got, len);
    KEXPECT_EQ(blocks, 4u);
    KEXPECT_MEMEQ(out, kText, len);
}

KTEST_STAGE(KTEST_LATE, skb_walk, scatter_list_covers_each_part)
{
    text_skb t;
    scatterlist sg[8];
    sg_init_table(sg, 8);
    // Bytes 2..26: the linear part, both fragments and the member.
    int nsg = skb_to_sgvec(t.skb, sg, 2, 25);
    KASSERT_EQ(nsg, 4);
    const unsigned int lengths[] = {4, 3, 11, 7};
    char joined[32];
    unsigned int at = 0;
    for (int i = 0; i < nsg; i++) {
        KEXPECT_EQ(sg[i].length, lengths[i]);
        memcpy(joined + at, sg_virt(&sg[i]), sg[i].length);
        at += sg[i].length;
        KEXPECT_EQ(sg_is_last(&sg[i]) != 0, i == nsg - 1);
    }
    KEXPECT_MEMEQ(joined, kText + 2, 25);
    // A range inside one fragment is one entry.
    sg_init_table(sg, 8);
    KEXPECT_EQ(skb_to_sgvec(t.skb, sg, 10, 5), 1);
    KEXPECT_MEMEQ(sg_virt(&sg[0]), "d and", 5);
}

KTEST_STAGE(KTEST_LATE, skb_walk, checksums)
{
    // The partial-checksum bounds: start + off may reach linear length - 2.
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 16);
    skb_put(skb, 58);
    const struct {
        u16 start, off;
        bool ok;
    } bounds[] = {{40, 16, true}, {40, 17, false}, {58, 0, false}, {0, 56, true}, {59, 0, false}};
    for (const auto& b : bounds) {
        skb->ip_summed = CHECKSUM_NONE;
        KEXPECT_EQ(skb_partial_csum_set(skb, b.start, b.off), b.ok);
        if (b.ok) {
            KEXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
            KEXPECT_EQ(skb_checksum_start_offset(skb), int(b.start));
        }
    }
    kfree_skb(skb);

    // A device copy completes a partial checksum over linear and paged
    // bytes: the copy then sums to zero from the start.
    page* pg = alloc_page(GFP_KERNEL);
    skb = alloc_skb(128, GFP_KERNEL);
    u8* p = static_cast<u8*>(skb_put(skb, 40));
    for (int i = 0; i < 40; i++)
        p[i] = u8(i * 37 + 1);
    p[20] = p[21] = 0;
    u8* pa = static_cast<u8*>(page_address(pg));
    for (int i = 0; i < 33; i++)
        pa[i] = u8(i * 11 + 5);
    skb_fill_page_desc(skb, 0, pg, 0, 33);
    skb->len += 33;
    skb->data_len += 33;
    KASSERT_TRUE(skb_partial_csum_set(skb, 14, 6));
    u8 to[80];
    skb_copy_and_csum_dev(skb, to);
    KEXPECT_MEMEQ(to, p, 20);
    KEXPECT_MEMEQ(to + 40, pa, 33);
    KEXPECT_EQ(csum_fold(csum_partial(to + 14, 73 - 14, 0)), 0);
    kfree_skb(skb);

    // Pulling headers (even lengths) keeps a complete receive checksum
    // equal to the sum of what is left.
    skb = alloc_skb(128, GFP_KERNEL);
    p = static_cast<u8*>(skb_put(skb, 61));
    for (int i = 0; i < 61; i++)
        p[i] = u8(i * 13 + 7);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(p, 61, 0);
    const unsigned int pulls[] = {2, 10, 14};
    for (unsigned int pull : pulls) {
        skb_pull_rcsum(skb, pull);
        KEXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(skb->data, skb->len, 0)));
    }
    kfree_skb(skb);
}

// A buffer with no linear data and the given fragments of one page.
sk_buff* paged_skb(page* pg, const u16 (*frags)[2], int n)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    for (int i = 0; i < n; i++) {
        get_page(pg);
        skb_fill_page_desc(skb, i, pg, frags[i][0], frags[i][1]);
        skb->len += frags[i][1];
        skb->data_len += frags[i][1];
        skb->truesize += frags[i][1];
    }
    return skb;
}

KTEST_STAGE(KTEST_LATE, skb_walk, shift_moves_and_merges_fragments)
{
    page* pg = alloc_page(GFP_KERNEL);
    const u16 t_frags[][2] = {{0, 100}};
    const u16 s_frags[][2] = {{100, 50}, {1000, 80}};
    sk_buff* tgt = paged_skb(pg, t_frags, 1);
    sk_buff* skb = paged_skb(pg, s_frags, 2);
    // Less than the first fragment, which continues the target's last:
    // only sizes and offsets change.
    KEXPECT_EQ(skb_shift(tgt, skb, 30), 30);
    KEXPECT_EQ(skb_shinfo(tgt)->nr_frags, 1);
    KEXPECT_EQ(skb_frag_size(&skb_shinfo(tgt)->frags[0]), 130u);
    KEXPECT_EQ(skb_shinfo(skb)->frags[0].page_offset, 130);
    KEXPECT_EQ(skb->len, 100u);
    // The rest: the first fragment merges, the second moves and splits.
    KEXPECT_EQ(skb_shift(tgt, skb, 60), 60);
    KEXPECT_EQ(skb_shinfo(tgt)->nr_frags, 2);
    KEXPECT_EQ(skb_frag_size(&skb_shinfo(tgt)->frags[0]), 150u);
    KEXPECT_EQ(skb_frag_size(&skb_shinfo(tgt)->frags[1]), 40u);
    KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
    KEXPECT_EQ(skb_shinfo(skb)->frags[0].page_offset, 1040);
    KEXPECT_EQ(tgt->len, 190u);
    KEXPECT_EQ(skb->len, 40u);
    KEXPECT_EQ(tgt->ip_summed, CHECKSUM_PARTIAL);
    kfree_skb(tgt);
    kfree_skb(skb);
    KEXPECT_EQ(page_count(pg), 1);
    __free_page(pg);
}

KTEST_STAGE(KTEST_LATE, skb_walk, coalesce_within_the_fragment_limit)
{
    page* pg = alloc_page(GFP_KERNEL);
    bool stolen;
    int delta;
    const u16 one[][2] = {{0, 600}};
    // Small enough for the tail room: copied.
    sk_buff* to = alloc_skb(256, GFP_KERNEL);
    skb_put(to, 10);
    sk_buff* from = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(from, 5), "abcde", 5);
    KEXPECT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
    KEXPECT_EQ(delta, 0);
    KEXPECT_FALSE(stolen);
    KEXPECT_MEMEQ(to->data + 10, "abcde", 5);
    kfree_skb(from);

    // A cloned target refuses.
    sk_buff* clone = skb_clone(to, GFP_KERNEL);
    from = paged_skb(pg, one, 1);
    KEXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
    kfree_skb(clone);
    kfree_skb(to);

    // Sixteen fragments plus one paged fragment is exactly the limit.
    u16 many[16][2];
    for (int i = 0; i < 16; i++) {
        many[i][0] = u16(i * 200);
        many[i][1] = 100;
    }
    to = paged_skb(pg, many, 16);
    KEXPECT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
    KEXPECT_EQ(skb_shinfo(to)->nr_frags, MAX_SKB_FRAGS);
    KEXPECT_EQ(skb_shinfo(from)->nr_frags, 0);
    KEXPECT_EQ(to->len, 1600u + 600u);
    kfree_skb(from);
    // One more cannot fit, and a linear head would be an eighteenth.
    from = paged_skb(pg, one, 1);
    KEXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
    kfree_skb(from);
    kfree_skb(to);
    to = paged_skb(pg, many, 16);
    from = alloc_skb(2048, GFP_KERNEL);
    skb_put(from, 1500);
    get_page(pg);
    skb_fill_page_desc(from, 0, pg, 0, 600);
    from->len += 600;
    from->data_len += 600;
    KEXPECT_FALSE(skb_try_coalesce(to, from, &stolen, &delta));
    kfree_skb(from);
    kfree_skb(to);
    KEXPECT_EQ(page_count(pg), 1);
    __free_page(pg);
}

KTEST_STAGE(KTEST_LATE, skb_walk, cow_data_privatises_the_chain)
{
    text_skb t;
    sk_buff* second = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(second, 4), "more", 4);
    sk_buff* keep = skb_clone(second, GFP_KERNEL);
    skb_shinfo(t.skb)->frag_list->next = second;
    t.skb->len += 4;
    t.skb->data_len += 4;
    sk_buff* trailer = nullptr;
    KEXPECT_EQ(skb_cow_data(t.skb, 16, &trailer), 3);
    KEXPECT_EQ(skb_shinfo(t.skb)->nr_frags, 0);
    KEXPECT_TRUE(trailer != nullptr && trailer != second);
    KEXPECT_GE(skb_tailroom(trailer), 16);
    KEXPECT_FALSE(skb_cloned(trailer));
    char all[40];
    KEXPECT_EQ(skb_copy_bits(t.skb, 0, all, t.skb->len), 0);
    KEXPECT_MEMEQ(all, "hello world and moretail textmore", 33);
    kfree_skb(keep);

    // Without a fragment list: the buffer itself, with the tail room.
    sk_buff* lone = alloc_skb(32, GFP_KERNEL);
    skb_put(lone, skb_tailroom(lone));
    KEXPECT_EQ(skb_cow_data(lone, 40, &trailer), 1);
    KEXPECT_TRUE(trailer == lone);
    KEXPECT_GE(skb_tailroom(lone), 40);
    kfree_skb(lone);
}

// A datagram whose payload straddles an odd boundary between the linear part
// and a page fragment: copying while summing gives the sum of the flat bytes.
KTEST_STAGE(KTEST_LATE, skb_walk, datagram_copy_and_sum_across_odd_pieces)
{
    const struct {
        int linear;  // bytes in the linear part, the 8-byte header included
        int paged;
        bool corrupt;
        int want;
    } cases[] = {
        {11, 5, false, 0},  // payload pieces of 3 and 5: the second starts odd
        {12, 9, false, 0},
        {9, 0, false, 0},
        {11, 5, true, -EINVAL},
    };
    for (const auto& c : cases) {
        page* pg = alloc_page(GFP_KERNEL);
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        u8 flat[32];
        u8* p = static_cast<u8*>(skb_put(skb, c.linear));
        for (int i = 0; i < c.linear; i++)
            flat[i] = p[i] = u8(i * 29 + 3);
        u8* pa = static_cast<u8*>(page_address(pg)) + 100;
        for (int i = 0; i < c.paged; i++)
            flat[c.linear + i] = pa[i] = u8(i * 53 + 17);
        if (c.paged) {
            skb_fill_page_desc(skb, 0, pg, 100, c.paged);
            skb->len += c.paged;
            skb->data_len += c.paged;
        } else {
            put_page(pg);
        }
        int total = c.linear + c.paged;
        // The seed makes the whole packet sum to zero when folded.
        skb->csum = csum_fold(csum_partial(flat, total, 0));
        if (c.corrupt)
            skb->csum ^= 0x100;
        u8 out[32] = {};
        iovec iov = {out, sizeof(out)};
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        int err = skb_copy_and_csum_datagram_iovec(skb, 8, &iov);
        set_fs(fs);
        KEXPECT_EQ(err, c.want);
        KEXPECT_MEMEQ(out, flat + 8, total - 8);
        if (!c.want)
            KEXPECT_EQ(iov.iov_len, sizeof(out) - (total - 8));
        kfree_skb(skb);
    }
}

int ubuf_calls, ubuf_success;
void ubuf_done(ubuf_info*, bool success)
{
    ubuf_calls++;
    ubuf_success = success;
}

// Clones and copies carry the header flags; user pages lent for a send are
// replaced by private copies before a shared data area is given up, and
// their owner learns that they were copied.
KTEST_STAGE(KTEST_LATE, skb_walk, clones_and_lent_pages)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 20);
    skb->no_fcs = 1;
    skb->l4_rxhash = 1;
    skb->ooo_okay = 1;
    skb->encapsulation = 1;
    skb->ipvs_property = 1;
    skb->nf_trace = 1;
    sk_buff* copies[] = {skb_clone(skb, GFP_KERNEL), skb_copy(skb, GFP_KERNEL), pskb_copy(skb, GFP_KERNEL)};
    for (sk_buff* n : copies) {
        KASSERT_TRUE(n != nullptr);
        KEXPECT_TRUE(n->no_fcs && n->l4_rxhash && n->ooo_okay && n->encapsulation && n->ipvs_property &&
                     n->nf_trace);
        kfree_skb(n);
    }
    kfree_skb(skb);

    page* user = alloc_page(GFP_KERNEL);
    memcpy(static_cast<char*>(page_address(user)) + 8, "lent bytes", 10);
    skb = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(skb, 4), "head", 4);
    get_page(user);
    skb_fill_page_desc(skb, 0, user, 8, 10);
    skb->len += 10;
    skb->data_len += 10;
    sk_buff* other = skb_clone(skb, GFP_KERNEL);
    ubuf_info uarg = {ubuf_done, nullptr, 0};
    skb_shinfo(skb)->destructor_arg = &uarg;
    skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
    ubuf_calls = 0;
    ubuf_success = -1;
    KASSERT_EQ(pskb_expand_head(skb, 32, 0, GFP_KERNEL), 0);
    KEXPECT_EQ(ubuf_calls, 1);
    KEXPECT_EQ(ubuf_success, 0);
    KEXPECT_TRUE(skb_shinfo(skb)->frags[0].page != user);
    KEXPECT_TRUE(skb_shinfo(other)->frags[0].page != user);
    KEXPECT_EQ(page_count(user), 1);
    KEXPECT_FALSE(skb_zcopy(skb));
    char all[14];
    KEXPECT_EQ(skb_copy_bits(skb, 0, all, 14), 0);
    KEXPECT_MEMEQ(all, "headlent bytes", 14);
    KEXPECT_EQ(skb_copy_bits(other, 0, all, 14), 0);
    KEXPECT_MEMEQ(all, "headlent bytes", 14);
    kfree_skb(other);
    kfree_skb(skb);
    put_page(user);
}

}  // namespace

namespace {

int ct_destroyed;
void count_ct_destroy(nf_conntrack*) { ct_destroyed++; }

}  // namespace

// The filtering state a buffer carries follows it into clones and copies
// by reference, and the last buffer to go releases it.
KTEST_STAGE(KTEST_LATE, skb_walk, filter_references_follow_clones)
{
    static nf_conntrack ct;
    atomic_set(&ct.use, 1);
    auto* br = static_cast<nf_bridge_info*>(kmalloc(sizeof(nf_bridge_info), GFP_KERNEL));
    KASSERT_TRUE(br != nullptr);
    atomic_set(&br->use, 1);
    void (*saved)(nf_conntrack*) = nf_ct_destroy;
    nf_ct_destroy = count_ct_destroy;
    ct_destroyed = 0;

    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    KASSERT_TRUE(skb != nullptr);
    skb_put(skb, 20);
    skb->nfct = &ct;
    skb->nf_bridge = br;
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    sk_buff* copy = skb_copy(skb, GFP_KERNEL);
    KASSERT_TRUE(clone && copy);
    KEXPECT_TRUE(clone->nfct == &ct && copy->nf_bridge == br);
    KEXPECT_EQ(atomic_read(&ct.use), 3);
    KEXPECT_EQ(atomic_read(&br->use), 3);
    kfree_skb(copy);
    nf_reset(clone);
    KEXPECT_TRUE(clone->nfct == nullptr && clone->nf_bridge == nullptr);
    KEXPECT_EQ(atomic_read(&ct.use), 1);
    KEXPECT_EQ(atomic_read(&br->use), 1);
    KEXPECT_EQ(ct_destroyed, 0);
    kfree_skb(clone);
    kfree_skb(skb);
    KEXPECT_EQ(ct_destroyed, 1);
    nf_ct_destroy = saved;
}
