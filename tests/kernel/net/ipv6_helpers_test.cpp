// The IPv6 helpers without an IPv6 stack: address classes, extension
// header walks over well-formed and truncated chains, UDP checksum
// preparation, fragment identifications and the registration arrays.
#include <asm/checksum.h>
#include <drelm/errno.h>
#include <drelm/ip.h>
#include <drelm/ktest.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <net/ipv6.h>
#include <net/udp.h>

namespace {

in6_addr addr6(const u8 (&b)[16])
{
    in6_addr a;
    memcpy(a.s6_addr, b, 16);
    return a;
}

// A packet holding an IPv6 header with the given next header followed by
// the given bytes; the network header is at the start.
sk_buff* packet(u8 nexthdr, const u8* rest, int len)
{
    sk_buff* skb = alloc_skb(40 + len + 16, GFP_KERNEL);
    if (!skb)
        return nullptr;
    auto* ip6 = static_cast<ipv6hdr*>(skb_put(skb, 40));
    memset(ip6, 0, 40);
    ip6->version = 6;
    ip6->nexthdr = nexthdr;
    ip6->payload_len = htons(len);
    ip6->saddr.s6_addr[0] = 0x20;
    ip6->saddr.s6_addr[15] = 1;
    ip6->daddr.s6_addr[0] = 0x20;
    ip6->daddr.s6_addr[15] = 2;
    memcpy(skb_put(skb, len), rest, len);
    skb_reset_network_header(skb);
    return skb;
}

}  // namespace

KTEST(ipv6, address_types)
{
    struct {
        u8 a[16];
        u32 type;
    } const cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x00020011},
        {{}, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 0x000E1000},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, 0x000E0081},
        {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x00020022},
        {{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x00010012},
        {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x00050042},
        {{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x000E0002},
        {{0xff, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x00080002},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x00020021},
        {{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x00050041},
        {{0xfd, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x000E0001},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x000E0001},
        {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 0x000E0001},
    };
    for (const auto& c : cases) {
        in6_addr a = addr6(c.a);
        KEXPECT_EQ((u32)__ipv6_addr_type(&a), c.type);
    }
    static const u8 ext[] = {0, 43, 44, 51, 59, 60}, other[] = {6, 17, 58, 41, 50, 255};
    for (u8 n : ext)
        KEXPECT_TRUE(ipv6_ext_hdr(n));
    for (u8 n : other)
        KEXPECT_FALSE(ipv6_ext_hdr(n));
}

KTEST_STAGE(KTEST_LATE, ipv6, skip_extension_headers)
{
    // Hop-by-hop (8 bytes), then a fragment header, then UDP.
    u8 later[] = {44, 0, 1, 4, 0, 0, 0, 0, /* fragment */ 17, 0, 0x00, 0x10, 0, 0, 0, 7, /* data */ 1, 2, 3, 4};
    sk_buff* skb = packet(NEXTHDR_HOP, later, sizeof(later));
    KASSERT_TRUE(skb != nullptr);
    u8 nh = NEXTHDR_HOP;
    __be16 frag = 0xffff;
    // A later fragment: the walk stops at the fragment header.
    KEXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nh, &frag), 48);
    KEXPECT_EQ(nh, NEXTHDR_FRAGMENT);
    KEXPECT_EQ(ntohs(frag), 0x0010);
    unsigned int off = 0;
    unsigned short fragoff = 0;
    int flags = 0;
    KEXPECT_EQ(ipv6_find_hdr(skb, &off, -1, &fragoff, &flags), 17);
    KEXPECT_EQ(fragoff, 0x0010);
    KEXPECT_TRUE(flags & IP6_FH_F_FRAG);
    off = 0;
    KEXPECT_EQ(ipv6_find_hdr(skb, &off, 17, nullptr, nullptr), -ENOENT);
    kfree_skb(skb);

    // The first fragment: the walk goes on to UDP.
    later[10] = 0x00;
    later[11] = 0x01;
    skb = packet(NEXTHDR_HOP, later, sizeof(later));
    KASSERT_TRUE(skb != nullptr);
    nh = NEXTHDR_HOP;
    KEXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nh, &frag), 56);
    KEXPECT_EQ(nh, 17);
    KEXPECT_EQ(ntohs(frag), 0x0001);
    off = 0;
    KEXPECT_EQ(ipv6_find_hdr(skb, &off, 17, nullptr, nullptr), 17);
    KEXPECT_EQ(off, 56u);
    off = 0;
    KEXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_FRAGMENT, nullptr, nullptr), NEXTHDR_FRAGMENT);
    KEXPECT_EQ(off, 48u);
    // No next header ends every walk.
    nh = NEXTHDR_NONE;
    KEXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nh, &frag), -1);
    // A header past the end of the packet cannot be read.
    nh = NEXTHDR_DEST;
    KEXPECT_EQ(ipv6_skip_exthdr(skb, 200, &nh, &frag), -1);
    kfree_skb(skb);

    // A routing header with no segments left is skipped on request.
    u8 routed[] = {6, 0, 0, 0, 0, 0, 0, 0, /* TCP */ 0, 0};
    skb = packet(NEXTHDR_ROUTING, routed, sizeof(routed));
    KASSERT_TRUE(skb != nullptr);
    off = 0;
    flags = IP6_FH_F_SKIP_RH;
    KEXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, &flags), -ENOENT);
    off = 0;
    KEXPECT_EQ(ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, nullptr), NEXTHDR_ROUTING);
    // An inner offset that holds no IPv6 header.
    off = 44;
    KEXPECT_EQ(ipv6_find_hdr(skb, &off, 6, nullptr, nullptr), -EBADMSG);
    kfree_skb(skb);
}

KTEST_STAGE(KTEST_LATE, ipv6, options_and_unfragmentable_part)
{
    // Destination options: a pad byte, a PadN of 2, then the home-address
    // option.
    u8 dst[] = {59, 2, 0, 1, 0, 201, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    sk_buff* skb = packet(NEXTHDR_DEST, dst, sizeof(dst));
    KASSERT_TRUE(skb != nullptr);
    KEXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_HAO), 45);
    KEXPECT_EQ(ipv6_find_tlv(skb, 40, 7), -1);
    kfree_skb(skb);

    // A declared length running past the packet finds nothing.
    u8 overlong[] = {59, 5, 1, 0, 201, 0, 0, 0};
    skb = packet(NEXTHDR_DEST, overlong, sizeof(overlong));
    KASSERT_TRUE(skb != nullptr);
    KEXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_HAO), -1);
    // An option longer than what remains finds nothing either.
    u8 opt_overrun[] = {59, 0, 5, 9, 0, 0, 0, 0};
    kfree_skb(skb);
    skb = packet(NEXTHDR_DEST, opt_overrun, sizeof(opt_overrun));
    KEXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_HAO), -1);
    kfree_skb(skb);

    // Hop-by-hop and routing stay in the unfragmentable part; destination
    // options after a routing header do not.
    u8 chain[] = {43, 0, 0, 0, 0, 0, 0, 0, /* routing */ 60, 0, 0, 1, 0, 0, 0, 0,
                  /* dest */ 17, 0, 1, 4, 0, 0, 0, 0};
    skb = packet(NEXTHDR_HOP, chain, sizeof(chain));
    KASSERT_TRUE(skb != nullptr);
    u8* nhp = nullptr;
    KEXPECT_EQ(ip6_find_1stfragopt(skb, &nhp), 56);
    KEXPECT_EQ(nhp, skb->data + 48);
    kfree_skb(skb);

    // A chain that ends in the middle of a header is refused.
    u8 cut[] = {0};
    skb = packet(NEXTHDR_HOP, cut, sizeof(cut));
    KASSERT_TRUE(skb != nullptr);
    KEXPECT_EQ(ip6_find_1stfragopt(skb, &nhp), -EINVAL);
    kfree_skb(skb);
}

KTEST_STAGE(KTEST_LATE, ipv6, udp_checksum_preparation)
{
    struct {
        int proto;
        u16 len_field;
        u16 check;
        int ret, partial, cscov;
    } const cases[] = {
        {17, 16, 0x1234, 0, 0, 16},
        {17, 16, 0, 1, 0, 16},    // a zero checksum is not allowed
        {136, 7, 0x1234, 1, 0, 16},   // coverage below the header
        {136, 17, 0x1234, 1, 0, 16},  // coverage past the datagram
        {136, 0, 0x1234, 0, 0, 16},   // zero: all of it
        {136, 16, 0x1234, 0, 0, 16},  // all of it, said outright
        {136, 12, 0x1234, 0, 1, 12},
        {136, 12, 0, 1, 0, 16},
    };
    for (const auto& c : cases) {
        u8 udp[16] = {0x12, 0x34, 0x00, 0x35, (u8)(c.len_field >> 8), (u8)c.len_field, (u8)(c.check >> 8),
                      (u8)c.check, 'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
        sk_buff* skb = packet((u8)c.proto, udp, sizeof(udp));
        KASSERT_TRUE(skb != nullptr);
        skb_pull(skb, 40);
        KEXPECT_EQ(udp6_csum_init(skb, skb->data, c.proto), c.ret);
        KEXPECT_EQ(UDP_SKB_CB(skb)->partial_cov, c.partial);
        KEXPECT_EQ(UDP_SKB_CB(skb)->cscov, c.cscov);
        kfree_skb(skb);
    }

    // A complete hardware sum that checks out needs no software check.
    u8 udp[16] = {0x12, 0x34, 0x00, 0x35, 0, 16, 0, 0, 'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
    sk_buff* skb = packet(17, udp, sizeof(udp));
    KASSERT_TRUE(skb != nullptr);
    skb_pull(skb, 40);
    const ipv6hdr* ip6 = ipv6_hdr(skb);
    __sum16 sum = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 16, 17, csum_partial(skb->data, 16, 0));
    memcpy(skb->data + 6, &sum, 2);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(skb->data, 16, 0);
    KEXPECT_EQ(udp6_csum_init(skb, skb->data, 17), 0);
    KEXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
    kfree_skb(skb);
}

KTEST(ipv6, identifications_and_registration)
{
    frag_hdr a, b;
    ipv6_select_ident(&a, nullptr);
    ipv6_select_ident(&b, nullptr);
    KEXPECT_EQ(ntohl(b.identification), ntohl(a.identification) + 1);
    KEXPECT_NE(a.identification, 0u);

    static const net_offload first = {}, second = {};
    KEXPECT_EQ(inet6_add_offload(&first, 250), 0);
    KEXPECT_EQ(inet6_add_offload(&second, 250), -1);
    KEXPECT_TRUE(inet6_offloads[250] == &first);
    KEXPECT_EQ(inet6_del_offload(&second, 250), -1);
    KEXPECT_TRUE(inet6_offloads[250] == &first);
    static const inet6_protocol proto = {};
    KEXPECT_EQ(inet6_add_protocol(&proto, 250), 0);
    KEXPECT_EQ(inet6_add_protocol(&proto, 250), -1);
}

KTEST_STAGE(KTEST_LATE, ipv6, slots_empty_after_delete)
{
    static const net_offload rec = {};
    KEXPECT_EQ(inet6_add_offload(&rec, 251), 0);
    KEXPECT_EQ(inet6_del_offload(&rec, 251), 0);
    KEXPECT_TRUE(inet6_offloads[251] == nullptr);
    KEXPECT_EQ(inet6_add_offload(&rec, 251), 0);
    KEXPECT_EQ(inet6_del_offload(&rec, 251), 0);
}
