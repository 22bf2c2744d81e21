// Packet buffers copied with new head and tail room, padded, and split at
// every kind of position between the linear part and the page fragments.
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>

namespace {

u8 pattern(int i) { return static_cast<u8>(i * 7 + 3); }

// A buffer of headroom, a linear part and page fragments of the given
// sizes, its bytes numbered through pattern() across all of them.
sk_buff* make_skb(int headroom, int linear, const int* frag_sizes, int nfrags, page** pages)
{
    sk_buff* skb = alloc_skb(headroom + linear + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    for (int i = 0; i < headroom; i++)
        skb->head[i] = 0xc0 | (i & 0x3f);
    skb_reserve(skb, headroom);
    u8* p = static_cast<u8*>(skb_put(skb, linear));
    int n = 0;
    for (int i = 0; i < linear; i++)
        p[i] = pattern(n++);
    for (int f = 0; f < nfrags; f++) {
        pages[f] = alloc_page(GFP_KERNEL);
        u8* pa = static_cast<u8*>(page_address(pages[f]));
        for (int i = 0; i < frag_sizes[f]; i++)
            pa[100 + i] = pattern(n++);
        skb_fill_page_desc(skb, f, pages[f], 100, frag_sizes[f]);
        // The buffer owns the allocation reference; the test keeps its own.
        get_page(pages[f]);
        skb->len += frag_sizes[f];
        skb->data_len += frag_sizes[f];
        skb->truesize += PAGE_SIZE;
    }
    return skb;
}

bool holds_pattern(const sk_buff* skb, int first, int len)
{
    u8 buf[512];
    if (len > (int)sizeof(buf) || skb->len != (unsigned)len || skb_copy_bits(skb, 0, buf, len))
        return false;
    for (int i = 0; i < len; i++)
        if (buf[i] != pattern(first + i))
            return false;
    return true;
}

bool zeroes(const u8* p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, skbmerge, copy_expand)
{
    const int sizes[] = {40};
    const struct {
        int oldhead, linear, nfrags, newhead, newtail;
    } cases[] = {
        {32, 60, 0, 64, 0},  // more head room: the old head room sits right before the data
        {32, 60, 0, 16, 8},  // less head room: only its last bytes are kept
        {0, 60, 0, 16, 16},
        {32, 60, 1, 48, 32},  // paged data comes out linear
    };
    for (const auto& c : cases) {
        page* pages[1] = {};
        sk_buff* skb = make_skb(c.oldhead, c.linear, sizes, c.nfrags, pages);
        KASSERT_NE(skb, nullptr);
        skb_reset_network_header(skb);
        skb->network_header += 4;
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = skb_headroom(skb) + 10;
        int len = skb->len;

        sk_buff* n = skb_copy_expand(skb, c.newhead, c.newtail, GFP_KERNEL);
        KASSERT_NE(n, nullptr);
        bool ok = KEXPECT_TRUE(holds_pattern(n, 0, len));
        ok &= KEXPECT_FALSE(skb_is_nonlinear(n));
        ok &= KEXPECT_EQ(skb_headroom(n), c.newhead);
        ok &= KEXPECT_GE(skb_tailroom(n), c.newtail);
        int kept = c.oldhead < c.newhead ? c.oldhead : c.newhead;
        ok &= KEXPECT_EQ(memcmp(n->data - kept, skb->data - kept, kept), 0);
        ok &= KEXPECT_EQ(n->network_header - n->data, 4);
        ok &= KEXPECT_EQ(skb_checksum_start_offset(n), 10);
        if (!ok)
            printk("  case: head %d -> %d\n", c.oldhead, c.newhead);
        kfree_skb(n);
        kfree_skb(skb);
        if (pages[0])
            put_page(pages[0]);
    }
}

KTEST_STAGE(KTEST_LATE, skbmerge, pad)
{
    // Enough tail room: zeroed in place.
    sk_buff* skb = make_skb(16, 50, nullptr, 0, nullptr);
    KASSERT_NE(skb, nullptr);
    memset(skb_tail_pointer(skb), 0xee, 20);
    u8* head = skb->head;
    KEXPECT_EQ(skb_pad(skb, 20), 0);
    KEXPECT_EQ(skb->head, head);
    KEXPECT_EQ(skb->len, 50u);
    KEXPECT_TRUE(zeroes(skb->data + 50, 20));

    // A clone shares the data: the pad goes to a private copy and the
    // clone's bytes stay as they were.
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    KASSERT_NE(clone, nullptr);
    memset(skb_tail_pointer(skb), 0xee, 8);
    KEXPECT_EQ(skb_pad(skb, 8), 0);
    KEXPECT_NE(skb->head, clone->head);
    KEXPECT_FALSE(skb_cloned(skb));
    KEXPECT_TRUE(zeroes(skb->data + 50, 8));
    KEXPECT_EQ(clone->head[16 + 50], 0xee);
    KEXPECT_TRUE(holds_pattern(skb, 0, 50));
    kfree_skb(clone);
    kfree_skb(skb);

    // No room, and paged data: the buffer grows and becomes linear.
    const int sizes[] = {30, 20};
    page* pages[2];
    skb = make_skb(16, 50, sizes, 2, pages);
    KASSERT_NE(skb, nullptr);
    KEXPECT_EQ(skb_pad(skb, 300), 0);
    KEXPECT_FALSE(skb_is_nonlinear(skb));
    KEXPECT_TRUE(holds_pattern(skb, 0, 100));
    KEXPECT_GE(skb_tailroom(skb), 300);
    KEXPECT_TRUE(zeroes(skb->data + 100, 300));
    kfree_skb(skb);
    KEXPECT_EQ(page_count(pages[0]), 1);
    put_page(pages[0]);
    put_page(pages[1]);
}

KTEST_STAGE(KTEST_LATE, skbmerge, split)
{
    // 100 linear bytes, then fragments of 50 and 70.
    const int sizes[] = {50, 70};
    const struct {
        u32 at;
        int first_frags, second_frags, second_linear;
    } cases[] = {
        {40, 0, 2, 60},    // inside the linear part
        {100, 0, 2, 0},    // exactly the linear length: all fragments, no linear bytes
        {130, 1, 2, 0},    // inside the first fragment: it is shared
        {150, 1, 1, 0},    // on the fragment boundary
        {219, 2, 1, 0},    // one byte before the end
    };
    for (const auto& c : cases) {
        page* pages[2];
        sk_buff* skb = make_skb(16, 100, sizes, 2, pages);
        sk_buff* second = alloc_skb(200, GFP_KERNEL);
        KASSERT_NE(skb, nullptr);
        KASSERT_NE(second, nullptr);
        skb_shinfo(skb)->tx_flags = SKBTX_SHARED_FRAG | SKBTX_SW_TSTAMP;

        skb_split(skb, second, c.at);
        bool ok = KEXPECT_TRUE(holds_pattern(skb, 0, c.at));
        ok &= KEXPECT_TRUE(holds_pattern(second, c.at, 220 - c.at));
        ok &= KEXPECT_EQ(skb_shinfo(skb)->nr_frags, c.first_frags);
        ok &= KEXPECT_EQ(skb_shinfo(second)->nr_frags, c.second_frags);
        ok &= KEXPECT_EQ((int)skb_headlen(second), c.second_linear);
        ok &= KEXPECT_EQ(skb_shinfo(second)->tx_flags, SKBTX_SHARED_FRAG);
        // A shared fragment holds one more page reference.
        ok &= KEXPECT_EQ(page_count(pages[0]), c.at > 100 && c.at < 150 ? 3 : 2);
        if (!ok)
            printk("  case: split at %u\n", c.at);
        kfree_skb(skb);
        kfree_skb(second);
        ok = KEXPECT_EQ(page_count(pages[0]), 1);
        ok &= KEXPECT_EQ(page_count(pages[1]), 1);
        if (!ok)
            printk("  case: split at %u leaks a page reference\n", c.at);
        put_page(pages[0]);
        put_page(pages[1]);
    }
}

// A packet that arrived through large receive offload cannot be forwarded:
// the warning names the device and goes through the network rate limit.
KTEST_STAGE(KTEST_LATE, skbmerge, lro_forwarding_warning)
{
    auto* dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    KASSERT_NE(dev, nullptr);
    KASSERT_NE(skb, nullptr);
    strlcpy(dev->name, "lro0", sizeof(dev->name));
    skb->dev = dev;
    __skb_warn_lro_forwarding(skb);
    skb->dev = nullptr;
    kfree_skb(skb);
    kfree(dev);
}
