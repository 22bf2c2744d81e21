// What IPv6 output needs outside the stack: fragment identifications and
// the end of the part of a packet that is not fragmented.
#include <asm/atomic.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <net/ipv6.h>

namespace {
atomic_t ipv6_fragmentation_id;
}

extern "C" {

// Identifications come from one counter here: the per-destination peer
// records need the IPv6 routes that only an IPv6 stack provides.
void ipv6_select_ident(frag_hdr* fhdr, dst_entry*)
{
    int old, next;
    do {
        old = atomic_read(&ipv6_fragmentation_id);
        next = old + 1;
        if (!next)
            next = 1;
    } while (atomic_cmpxchg(&ipv6_fragmentation_id, old, next) != old);
    fhdr->identification = htonl((u32)next);
}

int ip6_find_1stfragopt(sk_buff* skb, u8** nexthdr)
{
    unsigned int offset = sizeof(ipv6hdr);
    unsigned int packet_len = skb_tail_pointer(skb) - skb_network_header(skb);
    bool found_rhdr = false;

    *nexthdr = &ipv6_hdr(skb)->nexthdr;

    while (offset + 1 <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            if (ipv6_find_tlv(skb, offset, IPV6_TLV_HAO) >= 0)
                break;
            if (found_rhdr)
                return offset;
            break;
        default:
            return offset;
        }
        // A header whose length byte lies past the data, or a chain
        // longer than any packet, is malformed: never read beyond it.
        if (offset + sizeof(ipv6_opt_hdr) > packet_len)
            return -EINVAL;
        auto* exthdr = reinterpret_cast<ipv6_opt_hdr*>(skb_network_header(skb) + offset);
        offset += ipv6_optlen(exthdr);
        if (offset > 0xFFFF)
            return -EINVAL;
        *nexthdr = &exthdr->nexthdr;
    }
    return offset;
}

EXPORT_SYMBOL(ipv6_select_ident);
EXPORT_SYMBOL(ip6_find_1stfragopt);

}  // extern "C"
