// The IPv4 part of a socket, shared by UDP, raw, ping and (later) TCP
// sockets.
#pragma once

#include <drelm/types.h>
#include <drelm/in.h>
#include <drelm/ip.h>
#include <net/sock.h>
#include <net/flow.h>

extern "C" {
struct ip_mc_socklist;
struct dst_entry;
struct rtable;

struct ip_options {
    u32 faddr;
    u32 nexthop;
    unsigned char optlen;
    unsigned char srr;
    unsigned char rr;
    unsigned char ts;
    unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1,
        ts_needaddr : 1;
    unsigned char router_alert;
    unsigned char cipso;
    unsigned char __pad2;
    unsigned char __data[0];
};

struct ip_options_rcu {
    rcu_head rcu;
    ip_options opt;
};

struct ip_options_data {
    ip_options_rcu opt;
    char data[40];
};

struct inet_request_sock;

// The datagram being assembled by a corked socket.
struct inet_cork {
    unsigned int flags;
    u32 addr;
    ip_options* opt;
    unsigned int fragsize;
    int length;
    dst_entry* dst;
    u8 tx_flags;
    u8 ttl;
    s16 tos;
    char priority;
};

struct inet_cork_full {
    inet_cork base;
    flowi4 fl;
};

struct inet_sock {
    sock sk;
    u32 inet_saddr;
    s16 uc_ttl;
    u16 cmsg_flags;
    u16 inet_sport;
    u16 inet_id;
    ip_options_rcu* inet_opt;
    int rx_dst_ifindex;
    u8 tos;
    u8 min_ttl;
    u8 mc_ttl;
    u8 pmtudisc;
    u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1, nodefrag : 1;
    u8 rcv_tos;
    int uc_index;
    int mc_index;
    u32 mc_addr;
    ip_mc_socklist* mc_list;
    inet_cork_full cork;
    // The IPv6 addresses of a sock of family 10, set by its protocol.
    struct ipv6_pinfo* pinet6;
};
static_assert(__builtin_offsetof(inet_sock, sk) == 0);

// Bits of cmsg_flags.
#define IP_CMSG_PKTINFO 1
#define IP_CMSG_TTL 2
#define IP_CMSG_TOS 4
#define IP_CMSG_RECVOPTS 8
#define IP_CMSG_RETOPTS 16
#define IP_CMSG_PASSSEC 32
#define IP_CMSG_ORIGDSTADDR 64

#define IPCORK_OPT 1
#define IPCORK_ALLFRAG 2
}

#define inet_daddr sk.__sk_common.skc_daddr
#define inet_rcv_saddr sk.__sk_common.skc_rcv_saddr
#define inet_dport sk.__sk_common.skc_dport
#define inet_num sk.__sk_common.skc_num

static inline inet_sock* inet_sk(const sock* sk) { return reinterpret_cast<inet_sock*>(const_cast<sock*>(sk)); }
static inline u8 inet_sk_flowi_flags(const sock* sk)
{
    return inet_sk(sk)->transparent ? FLOWI_FLAG_ANYSRC : 0;
}
