#pragma once
// The two ECN bits of the IPv4 type-of-service byte.
#include <drelm/ip.h>
#include <drelm/types.h>

enum : u8 {
    INET_ECN_NOT_ECT = 0,
    INET_ECN_ECT_1 = 1,
    INET_ECN_ECT_0 = 2,
    INET_ECN_CE = 3,
};

static inline bool INET_ECN_is_ce(u8 dsfield) { return (dsfield & IPTOS_ECN_MASK) == INET_ECN_CE; }
static inline bool INET_ECN_is_not_ect(u8 dsfield) { return (dsfield & IPTOS_ECN_MASK) == INET_ECN_NOT_ECT; }
