// Walking IPv6 extension headers: skipping them, finding an option in an
// options header and finding a header of a given type.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/printk.h>
#include <net/ipv6.h>

extern "C" {

bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, __be16* frag_offp)
{
    u8 nexthdr = *nexthdrp;
    *frag_offp = 0;

    while (ipv6_ext_hdr(nexthdr)) {
        ipv6_opt_hdr _hdr;
        int hdrlen;

        if (nexthdr == NEXTHDR_NONE)
            return -1;
        auto* hp = static_cast<const ipv6_opt_hdr*>(skb_header_pointer(skb, start, sizeof(_hdr), &_hdr));
        if (!hp)
            return -1;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            __be16 _frag_off;
            auto* fp = static_cast<const __be16*>(
                skb_header_pointer(skb, start + __builtin_offsetof(frag_hdr, frag_off), sizeof(_frag_off), &_frag_off));
            if (!fp)
                return -1;
            *frag_offp = *fp;
            // A later fragment: what follows is data, not a header.
            if (ntohs(*frag_offp) & ~0x7)
                break;
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            hdrlen = ipv6_authlen(hp);
        } else {
            hdrlen = ipv6_optlen(hp);
        }
        nexthdr = hp->nexthdr;
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

int ipv6_find_tlv(sk_buff* skb, int offset, int type)
{
    const unsigned char* nh = skb_network_header(skb);
    int packet_len = skb_tail_pointer(skb) - skb_network_header(skb);

    if (offset + 2 > packet_len)
        return -1;
    auto* hdr = reinterpret_cast<const ipv6_opt_hdr*>(nh + offset);
    int len = ipv6_optlen(hdr);
    if (offset + len > packet_len)
        return -1;

    offset += 2;
    len -= 2;
    while (len > 0) {
        int opttype = nh[offset];
        int optlen;
        if (opttype == type)
            return offset;
        if (opttype == IPV6_TLV_PAD1) {
            optlen = 1;
        } else {
            optlen = nh[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

int ipv6_find_hdr(const sk_buff* skb, unsigned int* offset, int target, unsigned short* fragoff, int* flags)
{
    unsigned int start = skb_network_offset(skb) + sizeof(ipv6hdr);
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    bool found;

    if (fragoff)
        *fragoff = 0;

    if (*offset) {
        ipv6hdr _ip6;
        auto* ip6 = static_cast<const ipv6hdr*>(skb_header_pointer(skb, *offset, sizeof(_ip6), &_ip6));
        if (!ip6 || ip6->version != 6) {
            printk(KERN_ERR "IPv6 header not found\n");
            return -EBADMSG;
        }
        start = *offset + sizeof(ipv6hdr);
        nexthdr = ip6->nexthdr;
    }

    do {
        ipv6_opt_hdr _hdr;
        unsigned int hdrlen;

        found = nexthdr == target;

        if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }

        auto* hp = static_cast<const ipv6_opt_hdr*>(skb_header_pointer(skb, start, sizeof(_hdr), &_hdr));
        if (!hp)
            return -EBADMSG;

        if (nexthdr == NEXTHDR_ROUTING) {
            ipv6_rt_hdr _rh;
            auto* rh = static_cast<const ipv6_rt_hdr*>(skb_header_pointer(skb, start, sizeof(_rh), &_rh));
            if (!rh)
                return -EBADMSG;
            if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0)
                found = false;
        }

        if (nexthdr == NEXTHDR_FRAGMENT) {
            __be16 _frag_off;
            if (flags)
                *flags |= IP6_FH_F_FRAG;
            auto* fp = static_cast<const __be16*>(
                skb_header_pointer(skb, start + __builtin_offsetof(frag_hdr, frag_off), sizeof(_frag_off), &_frag_off));
            if (!fp)
                return -EBADMSG;
            unsigned short off = ntohs(*fp) & ~0x7;
            if (off) {
                if (target < 0 && (!ipv6_ext_hdr(hp->nexthdr) || hp->nexthdr == NEXTHDR_NONE)) {
                    if (fragoff)
                        *fragoff = off;
                    return hp->nexthdr;
                }
                return -ENOENT;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
                break;
            hdrlen = ipv6_authlen(hp);
        } else {
            hdrlen = ipv6_optlen(hp);
        }

        if (!found) {
            nexthdr = hp->nexthdr;
            start += hdrlen;
        }
    } while (!found);

    *offset = start;
    return nexthdr;
}

EXPORT_SYMBOL(ipv6_ext_hdr);
EXPORT_SYMBOL(ipv6_skip_exthdr);
EXPORT_SYMBOL(ipv6_find_tlv);
EXPORT_SYMBOL(ipv6_find_hdr);

}  // extern "C"
