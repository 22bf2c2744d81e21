// Internet addresses as user space and the wire see them: protocol
// numbers, the socket address, the IP-level socket options and the address
// class tests.
#pragma once

#include <drelm/types.h>
#include <drelm/byteorder.h>
#include <drelm/socket.h>

enum {
    IPPROTO_IP = 0,
    IPPROTO_ICMP = 1,
    IPPROTO_IGMP = 2,
    IPPROTO_IPIP = 4,
    IPPROTO_TCP = 6,
    IPPROTO_UDP = 17,
    IPPROTO_IPV6 = 41,
    IPPROTO_DCCP = 33,
    IPPROTO_GRE = 47,
    IPPROTO_ESP = 50,
    IPPROTO_AH = 51,
    IPPROTO_ICMPV6 = 58,
    IPPROTO_COMP = 108,
    IPPROTO_SCTP = 132,
    IPPROTO_MH = 135,
    IPPROTO_UDPLITE = 136,
    IPPROTO_RAW = 255,
    IPPROTO_MAX
};

#define SOL_IP 0
#define SOL_RAW 255
#define SOL_UDP 17
#define SOL_UDPLITE 136

// IP-level socket options.
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17
#define IP_PASSSEC 18
#define IP_TRANSPARENT 19
#define IP_ORIGDSTADDR 20
#define IP_RECVORIGDSTADDR IP_ORIGDSTADDR
#define IP_MINTTL 21
#define IP_NODEFRAG 22
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define IP_UNBLOCK_SOURCE 37
#define IP_BLOCK_SOURCE 38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48
#define IP_MULTICAST_ALL 49
#define IP_UNICAST_IF 50

#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2
#define IP_PMTUDISC_PROBE 3

#define IP_DEFAULT_MULTICAST_TTL 1
#define IP_DEFAULT_MULTICAST_LOOP 1

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_NONE 0xffffffffu
#define INADDR_LOOPBACK 0x7f000001u
#define INADDR_UNSPEC_GROUP 0xe0000000u
#define INADDR_ALLHOSTS_GROUP 0xe0000001u
#define INADDR_ALLRTRS_GROUP 0xe0000002u
#define INADDR_MAX_LOCAL_GROUP 0xe00000ffu
#define IN_LOOPBACKNET 127

struct in_addr {
    u32 s_addr;
};

struct sockaddr_in {
    u16 sin_family;
    u16 sin_port;
    in_addr sin_addr;
    unsigned char __pad[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct ip_mreq {
    in_addr imr_multiaddr;
    in_addr imr_interface;
};
struct ip_mreqn {
    in_addr imr_multiaddr;
    in_addr imr_address;
    int imr_ifindex;
};
struct ip_mreq_source {
    u32 imr_multiaddr;
    u32 imr_interface;
    u32 imr_sourceaddr;
};
struct in_pktinfo {
    int ipi_ifindex;
    in_addr ipi_spec_dst;
    in_addr ipi_addr;
};
static_assert(sizeof(in_pktinfo) == 12);

// Address classes (arguments in network order).
static inline bool ipv4_is_zeronet(u32 addr) { return (addr & htonl(0xff000000)) == htonl(0x00000000); }
static inline bool ipv4_is_loopback(u32 addr) { return (addr & htonl(0xff000000)) == htonl(0x7f000000); }
static inline bool ipv4_is_multicast(u32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }
static inline bool ipv4_is_local_multicast(u32 addr) { return (addr & htonl(0xffffff00)) == htonl(0xe0000000); }
static inline bool ipv4_is_lbcast(u32 addr) { return addr == htonl(INADDR_BROADCAST); }
static inline bool ipv4_is_badclass(u32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xf0000000); }
#define IN_CLASSA(a) ((((long int)(a)) & 0x80000000) == 0)
#define IN_CLASSB(a) ((((long int)(a)) & 0xc0000000) == 0x80000000)
#define IN_CLASSC(a) ((((long int)(a)) & 0xe0000000) == 0xc0000000)
#define IN_CLASSD(a) ((((long int)(a)) & 0xf0000000) == 0xe0000000)
#define IN_MULTICAST(a) IN_CLASSD(a)
#define IN_BADCLASS(a) ((((long int)(a)) & 0xf0000000) == 0xf0000000)
