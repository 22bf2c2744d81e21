// IPv6 as the rest of the kernel sees it without an IPv6 stack: the
// address and header records, address classification, extension-header
// walking, checksum preparation, fragment identification and the
// registration arrays of upper protocols and their offloads.
#pragma once

#include <drelm/byteorder.h>
#include <drelm/in.h>
#include <drelm/skbuff.h>
#include <drelm/types.h>
#include <net/protocol.h>

#define NEXTHDR_HOP 0
#define NEXTHDR_TCP 6
#define NEXTHDR_UDP 17
#define NEXTHDR_IPV6 41
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_GRE 47
#define NEXTHDR_ESP 50
#define NEXTHDR_AUTH 51
#define NEXTHDR_ICMP 58
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60
#define NEXTHDR_MAX 255


#define IPV6_TLV_PAD1 0
#define IPV6_TLV_HAO 201

#define IPV6_ADDR_ANY 0x0000U
#define IPV6_ADDR_UNICAST 0x0001U
#define IPV6_ADDR_MULTICAST 0x0002U
#define IPV6_ADDR_LOOPBACK 0x0010U
#define IPV6_ADDR_LINKLOCAL 0x0020U
#define IPV6_ADDR_SITELOCAL 0x0040U
#define IPV6_ADDR_COMPATv4 0x0080U
#define IPV6_ADDR_SCOPE_MASK 0x00f0U
#define IPV6_ADDR_MAPPED 0x1000U

#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e

#define IP6_MF 0x0001
#define IP6_OFFSET 0xfff8

// Bits of ipv6_find_hdr's flags.
#define IP6_FH_F_FRAG (1 << 0)
#define IP6_FH_F_AUTH (1 << 1)
#define IP6_FH_F_SKIP_RH (1 << 2)

extern "C" {
struct notifier_block;
struct dst_entry;

struct in6_addr {
    union {
        u8 u6_addr8[16];
        __be16 u6_addr16[8];
        __be32 u6_addr32[4];
    } in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32
static_assert(sizeof(in6_addr) == 16);

struct ipv6hdr {
    u8 priority : 4, version : 4;
    u8 flow_lbl[3];
    __be16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    in6_addr saddr;
    in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40 && __builtin_offsetof(ipv6hdr, nexthdr) == 6);

struct ipv6_opt_hdr {
    u8 nexthdr;
    u8 hdrlen;
};

struct ipv6_rt_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
};

struct frag_hdr {
    u8 nexthdr;
    u8 reserved;
    __be16 frag_off;
    __be32 identification;
};
static_assert(sizeof(frag_hdr) == 8);

#define ipv6_optlen(p) (((p)->hdrlen + 1) << 3)
#define ipv6_authlen(p) (((p)->hdrlen + 2) << 2)

// An upper protocol of IPv6, registered by a protocol module.
struct inet6_protocol {
    void (*early_demux)(sk_buff* skb);
    int (*handler)(sk_buff* skb);
    void (*err_handler)(sk_buff* skb, void* opt, u8 type, u8 code, int offset, __be32 info);
    unsigned int flags;
};

// Bit 0 of net_offload flags: an extension header that segmentation may
// step over.
#define INET6_PROTO_GSO_EXTHDR 0x1

#define MAX_INET6_PROTOS 256
extern const inet6_protocol* inet6_protos[MAX_INET6_PROTOS];
extern const net_offload* inet6_offloads[MAX_INET6_PROTOS];

int __ipv6_addr_type(const in6_addr* addr);
int register_inet6addr_notifier(notifier_block* nb);
int unregister_inet6addr_notifier(notifier_block* nb);
int inet6addr_notifier_call_chain(unsigned long val, void* v);

bool ipv6_ext_hdr(u8 nexthdr);
int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, __be16* frag_offp);
int ipv6_find_tlv(sk_buff* skb, int offset, int type);
int ipv6_find_hdr(const sk_buff* skb, unsigned int* offset, int target, unsigned short* fragoff, int* flags);

int udp6_csum_init(sk_buff* skb, void* uh, int proto);
__sum16 csum_ipv6_magic(const in6_addr* saddr, const in6_addr* daddr, u32 len, unsigned short proto, __wsum csum);

void ipv6_select_ident(frag_hdr* fhdr, dst_entry* rt);
int ip6_find_1stfragopt(sk_buff* skb, u8** nexthdr);

int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol);
int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol);
int inet6_add_offload(const net_offload* prot, unsigned char protocol);
int inet6_del_offload(const net_offload* prot, unsigned char protocol);
}

static inline ipv6hdr* ipv6_hdr(const sk_buff* skb) { return reinterpret_cast<ipv6hdr*>(skb_network_header(skb)); }

static inline int ipv6_addr_type(const in6_addr* addr) { return __ipv6_addr_type(addr) & 0xffff; }
