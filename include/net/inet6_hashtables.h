// IPv6 connection sockets in the shared connection hash tables: the
// address record an IPv6 sock carries, the hash, insertion and lookups.
#pragma once

#include <net/inet_hashtables.h>
#include <net/ipv6.h>

extern "C" {
struct inet_timewait_death_row;

// The addresses of an IPv6 sock, reached through inet_sock::pinet6.
struct ipv6_pinfo {
    in6_addr saddr;
    in6_addr rcv_saddr;
    in6_addr daddr;
};

// The addresses a time-wait sock of IPv6 keeps, at tw_ipv6_offset.
struct inet6_timewait_sock {
    in6_addr tw_v6_daddr;
    in6_addr tw_v6_rcv_saddr;
};

extern u32 ipv6_hash_secret;

int __inet6_hash(sock* sk, inet_timewait_sock* tw);
sock* __inet6_lookup_established(net* net, inet_hashinfo* hashinfo, const in6_addr* saddr, u16 sport,
                                 const in6_addr* daddr, u16 hnum, int dif);
sock* inet6_lookup_listener(net* net, inet_hashinfo* hashinfo, const in6_addr* saddr, u16 sport,
                            const in6_addr* daddr, u16 hnum, int dif);
sock* inet6_lookup(net* net, inet_hashinfo* hashinfo, const in6_addr* saddr, u16 sport, const in6_addr* daddr,
                   u16 dport, int dif);
int __inet6_check_established(inet_timewait_death_row* death_row, sock* sk, u16 lport, inet_timewait_sock** twp);
int inet6_hash_connect(inet_timewait_death_row* death_row, sock* sk);
}

static inline ipv6_pinfo* inet6_sk(const sock* sk) { return inet_sk(sk)->pinet6; }

static inline inet6_timewait_sock* inet6_twsk(const sock* sk)
{
    const inet_timewait_sock* tw = inet_twsk(sk);
    return reinterpret_cast<inet6_timewait_sock*>((u8*)tw + tw->tw_ipv6_offset);
}

static inline bool ipv6_addr_equal(const in6_addr* a1, const in6_addr* a2)
{
    return ((a1->s6_addr32[0] ^ a2->s6_addr32[0]) | (a1->s6_addr32[1] ^ a2->s6_addr32[1]) |
            (a1->s6_addr32[2] ^ a2->s6_addr32[2]) | (a1->s6_addr32[3] ^ a2->s6_addr32[3])) == 0;
}

static inline bool ipv6_addr_any(const in6_addr* a)
{
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
