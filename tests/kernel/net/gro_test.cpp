// Large packets cut into segments and segments merged back: the buffer
// operations on their own, then receive merging through a polled context
// with a test protocol's offload record, and the transmit queue counts and
// steering maps of a software device.
#include <drelm/cpumask.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <asm/checksum.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <net/rtnetlink.h>

namespace {

constexpr int HDR = 54;  // link, network and transport headers
constexpr int ETH = 14;

u8 pattern(int i) { return static_cast<u8>(i * 13 + 5); }

// A large send packet: HDR header bytes (their own pattern), then payload
// numbered through pattern() across linear bytes, page fragments and
// fragment-list members.
struct big_packet {
    sk_buff* skb;
    page* pages[4];
    int npages;
};

big_packet make_big(int linear_payload, const int* frags, int nfrags, const int* members, int nmembers, int mss)
{
    big_packet b = {};
    sk_buff* skb = alloc_skb(64 + HDR + linear_payload, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8* h = static_cast<u8*>(skb_put(skb, HDR));
    for (int i = 0; i < HDR; i++)
        h[i] = 0xa0 + i;
    int n = 0;
    u8* p = static_cast<u8*>(skb_put(skb, linear_payload));
    for (int i = 0; i < linear_payload; i++)
        p[i] = pattern(n++);
    for (int f = 0; f < nfrags; f++) {
        page* pg = alloc_page(GFP_KERNEL);
        u8* pa = static_cast<u8*>(page_address(pg));
        for (int i = 0; i < frags[f]; i++)
            pa[200 + i] = pattern(n++);
        skb_fill_page_desc(skb, f, pg, 200, frags[f]);
        get_page(pg);  // the test's own reference
        b.pages[b.npages++] = pg;
        skb->len += frags[f];
        skb->data_len += frags[f];
        skb->truesize += frags[f];
    }
    sk_buff** link = &skb_shinfo(skb)->frag_list;
    for (int m = 0; m < nmembers; m++) {
        sk_buff* mem = alloc_skb(64 + members[m], GFP_KERNEL);
        skb_reserve(mem, 64);
        u8* mp = static_cast<u8*>(skb_put(mem, members[m]));
        for (int i = 0; i < members[m]; i++)
            mp[i] = pattern(n++);
        *link = mem;
        link = &mem->next;
        skb->len += members[m];
        skb->data_len += members[m];
        skb->truesize += mem->truesize;
    }
    skb_reset_mac_header(skb);
    skb->mac_len = ETH;
    skb_set_network_header(skb, ETH);
    skb_set_transport_header(skb, 34);
    SKB_GSO_CB(skb)->mac_offset = skb_headroom(skb);
    skb_pull(skb, HDR);
    skb_shinfo(skb)->gso_size = mss;
    b.skb = skb;
    return b;
}

void drop_big(big_packet& b)
{
    kfree_skb(b.skb);
    for (int i = 0; i < b.npages; i++)
        put_page(b.pages[i]);
}

// Every segment: a copy of the headers, then the next run of payload.
bool segments_hold(sk_buff* segs, int total, int mss, int* count)
{
    static u8 buf[2048];
    int first = 0;
    *count = 0;
    for (sk_buff* s = segs; s; s = s->next) {
        int want = total - first < mss ? total - first : mss;
        if ((int)s->len != HDR + want || skb_copy_bits(s, 0, buf, s->len))
            return false;
        for (int i = 0; i < HDR; i++)
            if (buf[i] != 0xa0 + i)
                return false;
        for (int i = 0; i < want; i++)
            if (buf[HDR + i] != pattern(first + i))
                return false;
        if (s->mac_header != s->data || s->network_header != s->data + ETH || s->transport_header != s->data + 34 ||
            skb_shinfo(s)->gso_size)
            return false;
        first += want;
        (*count)++;
    }
    return first == total;
}

void free_chain(sk_buff* segs)
{
    while (segs) {
        sk_buff* next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
}

}  // namespace

KTEST_STAGE(KTEST_LATE, gso, segment_layouts)
{
    static const int frags_a[] = {120, 130};
    static const int members_b[] = {100, 100, 100};
    static const int members_c[] = {40};
    const struct {
        int linear;
        const int* frags;
        int nfrags;
        const int* members;
        int nmembers;
        int mss;
        bool sg;
        int want_segs;
    } cases[] = {
        {300, nullptr, 0, nullptr, 0, 100, false, 3},   // exactly three segments
        {301, nullptr, 0, nullptr, 0, 100, false, 4},   // one byte more: a last one-byte segment
        {301, nullptr, 0, nullptr, 0, 100, true, 4},    // gather, all linear
        {50, frags_a, 2, nullptr, 0, 100, true, 3},     // fragments straddling segment boundaries
        {50, frags_a, 2, nullptr, 0, 100, false, 3},    // the same copied out linear
        {0, nullptr, 0, members_b, 3, 100, true, 3},    // each list member becomes a segment
        {60, nullptr, 0, members_c, 1, 100, true, 1},   // linear payload plus a list member in one segment
    };
    for (const auto& c : cases) {
        big_packet b = make_big(c.linear, c.frags, c.nfrags, c.members, c.nmembers, c.mss);
        int total = b.skb->len;
        sk_buff* segs = skb_segment(b.skb, c.sg ? NETIF_F_SG : 0);
        KASSERT_FALSE(IS_ERR_OR_NULL(segs));
        int count = 0;
        KEXPECT_TRUE(segments_hold(segs, total, c.mss, &count));
        KEXPECT_EQ(count, c.want_segs);
        // The large packet is left pushed back to its link-layer header.
        KEXPECT_EQ(b.skb->data, b.skb->mac_header);
        if (!c.sg) {
            for (sk_buff* s = segs; s; s = s->next) {
                KEXPECT_FALSE(skb_is_nonlinear(s));
                KEXPECT_EQ((int)s->ip_summed, CHECKSUM_NONE);
                KEXPECT_EQ(s->csum, csum_partial(s->data + HDR, s->len - HDR, 0));
            }
        }
        if (c.sg && c.nfrags) {
            // The first fragment is shared by the first two segments, each
            // seeing its own part of it.
            KEXPECT_EQ(page_count(b.pages[0]), 4);
            skb_frag_t* f1 = &skb_shinfo(segs)->frags[0];
            skb_frag_t* f2 = &skb_shinfo(segs->next)->frags[0];
            KEXPECT_EQ(f1->page, b.pages[0]);
            KEXPECT_EQ(f2->page, b.pages[0]);
            KEXPECT_EQ((int)f1->page_offset, 200);
            KEXPECT_EQ((int)f1->size, 50);
            KEXPECT_EQ((int)f2->page_offset, 250);
            KEXPECT_EQ((int)f2->size, 70);
        }
        free_chain(segs);
        drop_big(b);
        for (int i = 0; i < b.npages; i++)
            KEXPECT_EQ(page_count(b.pages[i]), 0);
    }
}

namespace {

// A received segment: a held-packet candidate with its headers already
// parsed up to offset, the payload in page fragments or linear.
sk_buff* rx_segment(int hdr, int linear_payload, int nfrags, int frag_size, page** pg)
{
    sk_buff* skb = alloc_skb(64 + hdr + linear_payload, GFP_ATOMIC);
    skb_reserve(skb, 64);
    memset(skb_put(skb, hdr + linear_payload), 0x5a, hdr + linear_payload);
    for (int f = 0; f < nfrags; f++) {
        get_page(*pg);
        skb_add_rx_frag(skb, f, *pg, 0, frag_size, frag_size);
    }
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    memset(skb->cb, 0, sizeof(skb->cb));
    NAPI_GRO_CB(skb)->data_offset = hdr;
    NAPI_GRO_CB(skb)->count = 1;
    NAPI_GRO_CB(skb)->last = skb;
    return skb;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, gso, gro_receive_limits)
{
    page* pg = alloc_page(GFP_KERNEL);
    // Moving fragments: 17 entries fit, 18 do not.
    for (int extra : {9, 10}) {
        sk_buff* p = rx_segment(40, 0, 8, 100, &pg);
        sk_buff* skb = rx_segment(40, 0, extra, 100, &pg);
        // The new segment's headers lie in its linear part only.
        unsigned int plen = p->len;
        sk_buff* held = p;
        int ret = skb_gro_receive(&held, skb);
        if (extra == 9) {
            KEXPECT_EQ(ret, 0);
            KEXPECT_EQ(held, p);
            KEXPECT_EQ((int)skb_shinfo(p)->nr_frags, 17);
            KEXPECT_EQ(p->len, plen + extra * 100);
            KEXPECT_EQ((int)NAPI_GRO_CB(p)->count, 2);
            KEXPECT_EQ((int)NAPI_GRO_CB(skb)->same_flow, 1);
            KEXPECT_EQ((int)NAPI_GRO_CB(skb)->free, NAPI_GRO_FREE);
            KEXPECT_EQ((int)skb_shinfo(skb)->nr_frags, 0);
        } else {
            KEXPECT_EQ(ret, -E2BIG);
            KEXPECT_EQ((int)skb_shinfo(p)->nr_frags, 8);
            KEXPECT_EQ(p->len, plen);
            KEXPECT_EQ((int)skb_shinfo(skb)->nr_frags, extra);
        }
        kfree_skb(skb);
        kfree_skb(p);
    }
    // The merged length must stay below 65536.
    for (int total : {65535, 65536}) {
        sk_buff* p = rx_segment(40, 0, 16, 4000, &pg);  // 64040 bytes
        int room = total - (int)p->len;
        sk_buff* skb = rx_segment(40, 0, 1, room, &pg);
        sk_buff* held = p;
        KEXPECT_EQ(skb_gro_receive(&held, skb), total == 65535 ? 0 : -E2BIG);
        KEXPECT_EQ(p->len, total == 65535 ? 65535u : 64040u);
        kfree_skb(skb);
        kfree_skb(p);
    }
    KEXPECT_EQ(page_count(pg), 1);
    put_page(pg);
}

KTEST_STAGE(KTEST_LATE, gso, gro_receive_frag_list)
{
    // Linear segments merge through a new head whose list starts with the
    // held packet; its headers are copied to the new head.
    sk_buff* p = rx_segment(40, 100, 0, 0, nullptr);
    skb_shinfo(p)->gso_size = 100;
    p->data[0] = 0x11;
    sk_buff* held_list = p;
    sk_buff* skb = rx_segment(40, 100, 0, 0, nullptr);
    KASSERT_EQ(skb_gro_receive(&held_list, skb), 0);
    sk_buff* head = held_list;
    KASSERT_NE(head, p);
    KEXPECT_EQ(skb_shinfo(head)->frag_list, p);
    KEXPECT_EQ(p->next, skb);
    KEXPECT_EQ((int)skb_shinfo(head)->gso_size, 100);
    KEXPECT_EQ((int)skb_shinfo(p)->gso_size, 0);
    KEXPECT_EQ(head->len, 240u);
    KEXPECT_EQ(skb_headlen(head), 40u);
    KEXPECT_EQ(head->data[0], 0x11);
    KEXPECT_EQ(p->len, 100u);
    KEXPECT_EQ(skb->len, 100u);
    KEXPECT_TRUE(p->nohdr && skb->nohdr);
    KEXPECT_EQ((int)NAPI_GRO_CB(head)->count, 2);
    // A third appends to the list; a segment of another size stops the merge.
    sk_buff* third = rx_segment(40, 100, 0, 0, nullptr);
    KEXPECT_EQ(skb_gro_receive(&held_list, third), 0);
    KEXPECT_EQ(skb->next, third);
    KEXPECT_EQ(head->len, 340u);
    kfree_skb(head);

    sk_buff* q = rx_segment(40, 100, 0, 0, nullptr);
    skb_shinfo(q)->gso_size = 80;
    sk_buff* slot = q;
    sk_buff* other = rx_segment(40, 100, 0, 0, nullptr);
    KEXPECT_EQ(skb_gro_receive(&slot, other), -E2BIG);
    KEXPECT_EQ(slot, q);
    kfree_skb(other);
    kfree_skb(q);
}

namespace {

// A test protocol: 4 header bytes {flow, flags}; flag 1 asks for no
// holding, flag 2 ends the flow (its held packet is completed).
constexpr u16 TEST_PROTO = 0x88b5;
int completed, delivered, delivered_len[16], delivered_gso[16], complete_error;

sk_buff** test_gro_receive(sk_buff** head, sk_buff* skb)
{
    void* frag0 = NAPI_GRO_CB(skb)->frag0;
    const u8* h = (frag0 ? static_cast<u8*>(frag0) : skb->data) + skb_gro_offset(skb);
    skb_gro_pull(skb, 4);
    sk_buff** pp = nullptr;
    if (h[1] & 1)
        NAPI_GRO_CB(skb)->flush = 1;
    for (sk_buff** link = head; *link; link = &(*link)->next) {
        sk_buff* p = *link;
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        if (skb_network_header(p)[0] != h[0]) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        if (h[1] & 2) {
            pp = link;
            NAPI_GRO_CB(skb)->flush = 1;
        } else if (!NAPI_GRO_CB(skb)->flush) {
            skb_gro_receive(link, skb);
        }
        break;
    }
    return pp;
}

int test_gro_complete(sk_buff*)
{
    completed++;
    return complete_error;
}

packet_offload test_offload = {
    .type = htons(TEST_PROTO), .gro_receive = test_gro_receive, .gro_complete = test_gro_complete};

int test_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    if (delivered < 16) {
        delivered_len[delivered] = skb->len;
        delivered_gso[delivered] = skb_shinfo(skb)->gso_size;
    }
    delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type test_ptype = {.type = htons(TEST_PROTO), .func = test_rcv};

int xmit_drop(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops gro_dev_ops = {.ndo_start_xmit = xmit_drop};
void gro_dev_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &gro_dev_ops;
}

int no_poll(napi_struct*, int) { return 0; }

sk_buff* frame(net_device* dev, u8 flow, u8 flags, int payload, u16 proto = TEST_PROTO)
{
    sk_buff* skb = alloc_skb(64 + ETH + 4 + payload, GFP_ATOMIC);
    skb_reserve(skb, 64);
    u8* d = static_cast<u8*>(skb_put(skb, ETH + 4 + payload));
    memset(d, 0, ETH + 4 + payload);
    memcpy(d, dev->dev_addr, ETH_ALEN);
    d[11] = 0x42;
    d[12] = proto >> 8;
    d[13] = proto & 0xff;
    d[ETH] = flow;
    d[ETH + 1] = flags;
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

void reset_counts()
{
    completed = delivered = complete_error = 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, gro, napi_contexts)
{
    net_device* dev = alloc_netdev(0, "grot%d", gro_dev_setup);
    KASSERT_NE(dev, nullptr);
    KASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    dev_open(dev);
    rtnl_unlock();
    dev->features |= NETIF_F_GRO;
    static napi_struct napi;
    netif_napi_add(dev, &napi, no_poll, 64);
    dev_add_pack(&test_ptype);
    dev_add_offload(&test_offload);
    local_bh_disable();

    // Three segments of one flow: one held packet, delivered merged.
    reset_counts();
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 1, 0, 100)), GRO_HELD);
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 1, 0, 100)), GRO_MERGED);
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 1, 0, 100)), GRO_MERGED);
    KEXPECT_EQ((int)napi.gro_count, 1);
    napi_gro_flush(&napi, false);
    KEXPECT_EQ(completed, 1);
    KEXPECT_EQ(delivered, 1);
    KEXPECT_EQ(delivered_len[0], 304);
    KEXPECT_EQ(delivered_gso[0], 100);
    KEXPECT_EQ(napi.gro_list, nullptr);

    // Eight flows are held; a ninth is delivered at once. A held packet
    // that merged nothing goes up with its segment size cleared.
    // Only packets older than this tick go: age the two oldest.  The rest
    // are stamped with this tick again, as a timer tick since they came
    // would have made them old too.  A tick between the stamps and the
    // flush makes every packet old: the round is run again then.
    for (int round = 0;; round++) {
        reset_counts();
        for (int f = 0; f < 8; f++)
            KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 10 + f, 0, 50)), GRO_HELD);
        KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 30, 0, 50)), GRO_NORMAL);
        KEXPECT_EQ(delivered, 1);
        KEXPECT_EQ((int)napi.gro_count, 8);
        unsigned long now = jiffies;
        sk_buff* oldest = napi.gro_list;
        while (oldest->next && oldest->next->next) {
            NAPI_GRO_CB(oldest)->age = now;
            oldest = oldest->next;
        }
        NAPI_GRO_CB(oldest)->age = now - 1;
        NAPI_GRO_CB(oldest->next)->age = now - 1;
        napi_gro_flush(&napi, true);
        if (jiffies == now || round == 4)
            break;
        napi_gro_flush(&napi, false);
    }
    KEXPECT_EQ(delivered, 3);
    KEXPECT_EQ((int)napi.gro_count, 6);
    napi_gro_flush(&napi, false);
    KEXPECT_EQ(delivered, 9);
    KEXPECT_EQ(completed, 0);
    KEXPECT_EQ(delivered_gso[1], 0);
    KEXPECT_EQ(delivered_len[1], 54);

    // A packet asking not to be held goes up at once; if its protocol also
    // ends a held flow, that one goes up first.
    reset_counts();
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 2, 0, 100)), GRO_HELD);
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 3, 1, 70)), GRO_NORMAL);
    KEXPECT_EQ(delivered, 1);
    KEXPECT_EQ(delivered_len[0], 74);
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 2, 0, 100)), GRO_MERGED);
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 2, 2, 30)), GRO_NORMAL);
    KEXPECT_EQ(delivered, 3);
    KEXPECT_EQ(delivered_len[1], 204);
    KEXPECT_EQ(delivered_len[2], 34);
    KEXPECT_EQ((int)napi.gro_count, 0);

    // A completion error drops the merged packet.
    reset_counts();
    complete_error = -EINVAL;
    napi_gro_receive(&napi, frame(dev, 4, 0, 100));
    napi_gro_receive(&napi, frame(dev, 4, 0, 100));
    napi_gro_flush(&napi, false);
    KEXPECT_EQ(completed, 1);
    KEXPECT_EQ(delivered, 0);

    // No offload record for the protocol, or merging off on the device:
    // normal delivery.
    reset_counts();
    sk_buff* arp = frame(dev, 5, 0, 28, 0x0806);
    KEXPECT_EQ((int)napi_gro_receive(&napi, arp), GRO_NORMAL);
    dev->features &= ~NETIF_F_GRO;
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 6, 0, 10)), GRO_NORMAL);
    KEXPECT_EQ(delivered, 1);
    dev->features |= NETIF_F_GRO;

    // Completing the context delivers what it still holds.
    reset_counts();
    KEXPECT_EQ((int)napi_gro_receive(&napi, frame(dev, 7, 0, 10)), GRO_HELD);
    set_bit(NAPI_STATE_SCHED, &napi.state);
    LIST_HEAD(polled);
    list_add(&napi.poll_list, &polled);
    napi_complete(&napi);
    KEXPECT_EQ(delivered, 1);
    KEXPECT_EQ(napi.gro_list, nullptr);
    local_bh_enable();

    dev_remove_offload(&test_offload);
    dev_remove_pack(&test_ptype);
    netif_napi_del(&napi);
    unregister_netdev(dev);
}

KTEST_STAGE(KTEST_LATE, gro, spare_buffer_frags)
{
    net_device* dev = alloc_netdev(0, "grof%d", gro_dev_setup);
    KASSERT_NE(dev, nullptr);
    KASSERT_EQ(register_netdev(dev), 0);
    dev->features |= NETIF_F_GRO;
    static napi_struct napi;
    netif_napi_add(dev, &napi, no_poll, 64);
    dev_add_pack(&test_ptype);
    dev_add_offload(&test_offload);
    local_bh_disable();
    reset_counts();

    // Frames filled into the spare buffer as page fragments: headers are
    // read in place; merged ones leave the spare buffer for reuse.
    page* pg = alloc_page(GFP_ATOMIC);
    u8* pa = static_cast<u8*>(page_address(pg));
    memset(pa, 0, 256);
    memcpy(pa, dev->dev_addr, ETH_ALEN);
    pa[12] = TEST_PROTO >> 8;
    pa[13] = TEST_PROTO & 0xff;
    pa[ETH] = 9;
    sk_buff* spare = nullptr;
    for (int i = 0; i < 3; i++) {
        sk_buff* skb = napi_get_frags(&napi);
        KASSERT_NE(skb, nullptr);
        if (i == 2)
            KEXPECT_EQ(skb, spare);  // reused after a merge
        get_page(pg);
        skb_add_rx_frag(skb, 0, pg, 0, ETH + 4 + 100, ETH + 4 + 100);
        gro_result_t r = napi_gro_frags(&napi);
        KEXPECT_EQ((int)r, i == 0 ? GRO_HELD : GRO_MERGED_FREE);
        if (i == 1)
            spare = napi.skb;
    }
    KEXPECT_NE(spare, nullptr);
    KEXPECT_EQ((int)skb_headroom(spare), NET_SKB_PAD + 2);
    napi_gro_flush(&napi, false);
    KEXPECT_EQ(delivered, 1);
    KEXPECT_EQ(delivered_len[0], 304);

    // A spare buffer too short for an Ethernet header is recycled.
    sk_buff* skb = napi_get_frags(&napi);
    get_page(pg);
    skb_add_rx_frag(skb, 0, pg, 0, 10, 10);
    KEXPECT_EQ((int)napi_gro_frags(&napi), GRO_DROP);
    KEXPECT_EQ(napi.skb, skb);
    // The recycled buffer carries nothing of the refused frame into the next.
    KEXPECT_EQ(skb->len, 0u);
    KEXPECT_EQ((int)skb_shinfo(skb)->nr_frags, 0);
    reset_counts();
    skb = napi_get_frags(&napi);
    get_page(pg);
    skb_add_rx_frag(skb, 0, pg, 0, ETH + 4 + 100, ETH + 4 + 100);
    KEXPECT_EQ((int)napi_gro_frags(&napi), GRO_HELD);
    napi_gro_flush(&napi, false);
    KEXPECT_EQ(delivered, 1);
    KEXPECT_EQ(delivered_len[0], 104);
    local_bh_enable();

    dev_remove_offload(&test_offload);
    dev_remove_pack(&test_ptype);
    netif_napi_del(&napi);
    unregister_netdev(dev);
    KEXPECT_EQ(page_count(pg), 1);
    put_page(pg);
}

namespace {

void mq_setup(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &gro_dev_ops;
}

xps_map* map_of(net_device* dev, int cpu) { return dev->xps_maps ? dev->xps_maps->cpu_map[cpu] : nullptr; }

}  // namespace

KTEST_STAGE(KTEST_LATE, xps, queue_counts_and_maps)
{
    net_device* dev = alloc_netdev_mqs(0, "mqt%d", mq_setup, 20, 4);
    KASSERT_NE(dev, nullptr);
    KASSERT_EQ(register_netdev(dev), 0);
    rtnl_lock();
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 0), -EINVAL);
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 21), -EINVAL);
    KEXPECT_EQ(netif_set_real_num_rx_queues(dev, 5), -EINVAL);
    KEXPECT_EQ(netif_set_real_num_rx_queues(dev, 2), 0);
    KEXPECT_EQ(dev->real_num_rx_queues, 2u);
    rtnl_unlock();
    KEXPECT_EQ(netif_get_num_default_rss_queues(), 2);

    cpumask one = {}, none = {}, both = {};
    cpumask_set_cpu(1, &one);
    cpumask_set_cpu(0, &both);
    cpumask_set_cpu(1, &both);
    // Queue 2 on CPU 1 alone, then on no CPU: the maps go away.
    KEXPECT_EQ(netif_set_xps_queue(dev, &one, 2), 0);
    KASSERT_NE(dev->xps_maps, nullptr);
    KEXPECT_EQ(map_of(dev, 0), nullptr);
    KASSERT_NE(map_of(dev, 1), nullptr);
    KEXPECT_EQ(map_of(dev, 1)->len, 1u);
    KEXPECT_EQ((int)map_of(dev, 1)->queues[0], 2);
    KEXPECT_EQ(map_of(dev, 1)->alloc_len, 8u);
    KEXPECT_EQ(netif_set_xps_queue(dev, &none, 2), 0);
    KEXPECT_EQ(dev->xps_maps, nullptr);

    // A ninth queue on a CPU needs a map with room for 16.
    for (int q = 0; q < 9; q++)
        KEXPECT_EQ(netif_set_xps_queue(dev, &both, q), 0);
    KASSERT_NE(map_of(dev, 0), nullptr);
    KEXPECT_EQ(map_of(dev, 0)->len, 9u);
    KEXPECT_EQ(map_of(dev, 0)->alloc_len, 16u);
    // Setting a queue again adds nothing.
    KEXPECT_EQ(netif_set_xps_queue(dev, &both, 4), 0);
    KEXPECT_EQ(map_of(dev, 1)->len, 9u);

    // The transmit path follows the map of the sending CPU.
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb->dev = dev;
    cpumask only_q = {};
    cpumask_set_cpu(0, &only_q);
    cpumask_set_cpu(1, &only_q);
    for (int q = 0; q < 9; q++)
        if (q != 7)
            netif_set_xps_queue(dev, &none, q);
    KASSERT_NE(map_of(dev, 0), nullptr);
    KEXPECT_EQ(map_of(dev, 0)->len, 1u);
    KEXPECT_EQ(netdev_pick_tx(dev, skb), netdev_get_tx_queue(dev, 7));
    kfree_skb(skb);

    // Fewer queues in use: queues from the new count leave the maps.
    rtnl_lock();
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 4), 0);
    rtnl_unlock();
    KEXPECT_EQ(dev->real_num_tx_queues, 4u);
    KEXPECT_EQ(dev->xps_maps, nullptr);

    KEXPECT_EQ(netif_set_xps_queue(dev, &one, 1), 0);
    KEXPECT_NE(dev->xps_maps, nullptr);
    unregister_netdev(dev);
}

namespace {

// TCP over IPv4 through receive merging: what a tap on the device sees.
int tapped, tap_len[8], tap_segs[8], tap_gso[8];
bool tap_ip_ok[8];

int tap_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    if (tapped < 8) {
        const u8* iph = skb->data;
        tap_len[tapped] = skb->len;
        tap_segs[tapped] = skb_shinfo(skb)->gso_segs;
        tap_gso[tapped] = skb_shinfo(skb)->gso_size;
        tap_ip_ok[tapped] = skb_headlen(skb) >= 20 && (iph[2] << 8 | iph[3]) == (int)skb->len &&
                            csum_fold(csum_partial(iph, 20, 0)) == 0;
    }
    tapped++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type tap = {.type = htons(0x0003), .func = tap_rcv};

constexpr u32 SADDR = 0x0263000a, DADDR = 0x0163000a;  // 10.0.99.2 -> 10.0.99.1

// A segment of one connection: flags beyond ACK, an optional timestamp
// option, and a checksum that can be spoiled.
sk_buff* tcp_frame(net_device* dev, u32 seq, int payload, u8 flags, u32 tsval = 0, bool bad_csum = false)
{
    static u16 ipid = 1;
    int thlen = tsval ? 32 : 20;
    int iplen = 20 + thlen + payload;
    sk_buff* skb = alloc_skb(64 + ETH + iplen, GFP_ATOMIC);
    skb_reserve(skb, 64);
    u8* d = static_cast<u8*>(skb_put(skb, ETH + iplen));
    memset(d, 0, ETH + iplen);
    const u8 dst[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};
    memcpy(d, dst, ETH_ALEN);
    d[11] = 0x42;
    d[12] = 0x08;
    u8* ip = d + ETH;
    ip[0] = 0x45;
    ip[2] = iplen >> 8;
    ip[3] = iplen & 0xff;
    ip[4] = ipid >> 8;
    ip[5] = ipid & 0xff;
    ipid++;
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, &SADDR, 4);
    memcpy(ip + 16, &DADDR, 4);
    u16 ipsum = csum_fold(csum_partial(ip, 20, 0));
    memcpy(ip + 10, &ipsum, 2);
    u8* th = ip + 20;
    th[0] = 0x03;  // port 1000 -> 2000
    th[1] = 0xe8;
    th[2] = 0x07;
    th[3] = 0xd0;
    u32 nseq = htonl(seq), nack = htonl(1);
    memcpy(th + 4, &nseq, 4);
    memcpy(th + 8, &nack, 4);
    th[12] = (thlen / 4) << 4;
    th[13] = 0x10 | flags;
    th[14] = 0x10;
    if (tsval) {
        u8 opt[12] = {1, 1, 8, 10};
        u32 ts = htonl(tsval);
        memcpy(opt + 4, &ts, 4);
        memcpy(th + 20, opt, 12);
    }
    for (int i = 0; i < payload; i++)
        th[thlen + i] = (u8)(seq + i);
    u16 tsum = csum_tcpudp_magic(SADDR, DADDR, thlen + payload, 6, csum_partial(th, thlen + payload, 0));
    if (bad_csum)
        tsum ^= 0x5555;
    memcpy(th + 16, &tsum, 2);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, gro, tcp_over_ipv4)
{
    net_device* dev = alloc_netdev(0, "grotcp%d", gro_dev_setup);
    KASSERT_NE(dev, nullptr);
    KASSERT_EQ(register_netdev(dev), 0);
    dev->features |= NETIF_F_GRO;
    static napi_struct napi;
    netif_napi_add(dev, &napi, no_poll, 64);
    tap.dev = dev;
    dev_add_pack(&tap);
    local_bh_disable();

    // Three in-order segments become one packet of three, its IPv4 header
    // rewritten for the new length.
    tapped = 0;
    KEXPECT_EQ((int)napi_gro_receive(&napi, tcp_frame(dev, 1000, 100, 0)), GRO_HELD);
    KEXPECT_EQ((int)napi_gro_receive(&napi, tcp_frame(dev, 1100, 100, 0)), GRO_MERGED);
    KEXPECT_EQ((int)napi_gro_receive(&napi, tcp_frame(dev, 1200, 100, 0)), GRO_MERGED);
    KEXPECT_EQ(tapped, 0);
    napi_gro_flush(&napi, false);
    KEXPECT_EQ(tapped, 1);
    KEXPECT_EQ(tap_len[0], 340);
    KEXPECT_EQ(tap_segs[0], 3);
    KEXPECT_EQ(tap_gso[0], 100);
    KEXPECT_TRUE(tap_ip_ok[0]);

    // PSH merges and sends the packet up at once.
    tapped = 0;
    napi_gro_receive(&napi, tcp_frame(dev, 2000, 100, 0));
    KEXPECT_EQ((int)napi_gro_receive(&napi, tcp_frame(dev, 2100, 50, 0x08)), GRO_MERGED);
    KEXPECT_EQ(tapped, 1);
    KEXPECT_EQ(tap_len[0], 190);
    KEXPECT_EQ((int)napi.gro_count, 0);

    // A gap in the sequence, or a different timestamp, sends the held
    // packet up and holds the new segment.
    tapped = 0;
    napi_gro_receive(&napi, tcp_frame(dev, 3000, 100, 0));
    KEXPECT_EQ((int)napi_gro_receive(&napi, tcp_frame(dev, 5000, 100, 0)), GRO_HELD);
    KEXPECT_EQ(tapped, 1);
    KEXPECT_EQ(tap_gso[0], 0);
    napi_gro_flush(&napi, false);
    napi_gro_receive(&napi, tcp_frame(dev, 6000, 100, 0, 7));
    KEXPECT_EQ((int)napi_gro_receive(&napi, tcp_frame(dev, 6100, 100, 0, 8)), GRO_HELD);
    KEXPECT_EQ(tapped, 3);
    napi_gro_flush(&napi, false);

    // A segment with a bad checksum is passed up alone.
    tapped = 0;
    // (IP then drops it: it is addressed to another host.)
    KEXPECT_EQ((int)napi_gro_receive(&napi, tcp_frame(dev, 7000, 100, 0, 0, true)), GRO_DROP);
    KEXPECT_EQ(tapped, 1);
    KEXPECT_EQ((int)napi.gro_count, 0);
    local_bh_enable();

    dev_remove_pack(&tap);
    netif_napi_del(&napi);
    unregister_netdev(dev);
}

namespace {

// A TCP segment of many packets as TCP hands it down: headers once,
// `payload` bytes, the pseudo-header sum in the checksum field.
sk_buff* tso_packet(int payload, int mss, u8 flags, u32 seq)
{
    const int iplen = 20 + 20 + payload;
    sk_buff* skb = alloc_skb(64 + ETH + iplen, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8* d = static_cast<u8*>(skb_put(skb, ETH + iplen));
    memset(d, 0, ETH + iplen);
    d[12] = 0x08;
    u8* ip = d + ETH;
    ip[0] = 0x45;
    ip[2] = iplen >> 8;
    ip[3] = iplen & 0xff;
    ip[4] = 0x12;
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, &SADDR, 4);
    memcpy(ip + 16, &DADDR, 4);
    u8* th = ip + 20;
    th[1] = 80;
    th[3] = 81;
    const u32 nseq = htonl(seq);
    memcpy(th + 4, &nseq, 4);
    th[12] = 5 << 4;
    th[13] = flags;
    th[14] = 0x10;
    for (int i = 0; i < payload; i++)
        th[20 + i] = (u8)(i * 7);
    const u16 pseudo = ~csum_tcpudp_magic(SADDR, DADDR, 20 + payload, 6, 0);
    memcpy(th + 16, &pseudo, 2);
    skb_reset_mac_header(skb);
    skb->mac_len = ETH;
    skb_set_network_header(skb, ETH);
    skb_set_transport_header(skb, ETH + 20);
    skb->protocol = htons(ETH_P_IP);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_transport_header(skb) - skb->head;
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_size = mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    return skb;
}

}  // namespace

// Software segmentation of TCP over IPv4: 3 MSS + 10 bytes leave as four
// packets numbered on from the first sequence number, FIN and PSH only on
// the last, CWR only on the first, every header and checksum right; one
// MSS is not a segment of many packets.
KTEST_STAGE(KTEST_LATE, gso, tcp_segmentation)
{
    constexpr int MSS = 100;
    constexpr u8 FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;
    sk_buff* skb = tso_packet(3 * MSS + 10, MSS, FIN | PSH | ACK | CWR, 1000);
    sk_buff* segs = __skb_gso_segment(skb, 0, true);
    KASSERT_FALSE(IS_ERR_OR_NULL(segs));
    static u8 buf[512];
    int n = 0;
    for (sk_buff* s = segs; s; s = s->next, n++) {
        const int payload = n < 3 ? MSS : 10;
        KEXPECT_EQ((int)s->len, ETH + 40 + payload);
        KASSERT_EQ(skb_copy_bits(s, 0, buf, s->len), 0);
        const u8* ip = buf + ETH;
        const u8* th = ip + 20;
        KEXPECT_EQ(ip[2] << 8 | ip[3], 40 + payload);
        KEXPECT_EQ(csum_fold(csum_partial(ip, 20, 0)), 0);
        KEXPECT_EQ(ip[4] << 8 | ip[5], 0x1200 + n);
        u32 seq;
        memcpy(&seq, th + 4, 4);
        KEXPECT_EQ(ntohl(seq), 1000u + n * MSS);
        const u8 flags = th[13];
        KEXPECT_EQ(!!(flags & (FIN | PSH)), n == 3);
        KEXPECT_EQ(!!(flags & CWR), n == 0);
        KEXPECT_EQ(csum_tcpudp_magic(SADDR, DADDR, 20 + payload, 6, csum_partial(th, 20 + payload, 0)), 0);
        for (int i = 0; i < payload; i++)
            KEXPECT_EQ(th[20 + i], (u8)((n * MSS + i) * 7));
    }
    KEXPECT_EQ(n, 4);
    free_chain(segs);
    kfree_skb(skb);

    // One MSS of payload is refused.
    skb = tso_packet(MSS, MSS, ACK, 1);
    __skb_pull(skb, ETH + 20);
    KEXPECT_EQ(PTR_ERR(tcp_tso_segment(skb, 0)), -EINVAL);
    kfree_skb(skb);

    // A device that segments TCP itself gets the packet back with its count.
    skb = tso_packet(5 * MSS + 1, MSS, ACK, 1);
    __skb_pull(skb, ETH + 20);
    KEXPECT_EQ(tcp_tso_segment(skb, NETIF_F_TSO | NETIF_F_SG), nullptr);
    KEXPECT_EQ((int)skb_shinfo(skb)->gso_segs, 6);
    kfree_skb(skb);
}
