// Long-lived information about remote IPv4 hosts: the ICMP token bucket,
// redirect accounting and the fragment run counter.
#pragma once

#include <drelm/types.h>
#include <asm/atomic.h>

extern "C" {
struct inet_peer {
    inet_peer* hnext;
    u32 daddr;
    u32 dtime;
    atomic_t refcnt;
    atomic_t rid;
    unsigned long rate_tokens;
    unsigned long rate_last;
    int redirect_genid;
    int redirect_count;
};

inet_peer* inet_getpeer_v4(u32 daddr, int create);
void inet_putpeer(inet_peer* p);
bool inet_peer_xrlim_allow(inet_peer* peer, int timeout);
void inet_initpeers(void);
int inet_peer_count(void);
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
}
