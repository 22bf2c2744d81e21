// The keys of an IPv4 route look-up.
#pragma once

#include <drelm/types.h>

#define FLOWI_FLAG_ANYSRC 0x01
#define FLOWI_FLAG_CAN_SLEEP 0x02
#define FLOWI_FLAG_KNOWN_NH 0x04
#define LOOPBACK_IFINDEX 1

struct flowi4 {
    int flowi4_oif;
    int flowi4_iif;
    u32 flowi4_mark;
    u8 flowi4_tos;
    u8 flowi4_scope;
    u8 flowi4_proto;
    u8 flowi4_flags;
    u32 flowi4_secid;
    u32 saddr;
    u32 daddr;
    union {
        struct {
            u16 sport;
            u16 dport;
        } ports;
        struct {
            u8 type;
            u8 code;
        } icmpt;
        u32 spi;
        u32 gre_key;
        u8 mht_type;
    } uli;
};
#define fl4_sport uli.ports.sport
#define fl4_dport uli.ports.dport
#define fl4_icmp_type uli.icmpt.type
#define fl4_icmp_code uli.icmpt.code

static inline void flowi4_init_output(flowi4* fl4, int oif, u32 mark, u8 tos, u8 scope, u8 proto, u8 flags,
                                      u32 daddr, u32 saddr, u16 dport, u16 sport)
{
    fl4->flowi4_oif = oif;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_scope = scope;
    fl4->flowi4_proto = proto;
    fl4->flowi4_flags = flags;
    fl4->flowi4_secid = 0;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->fl4_dport = dport;
    fl4->fl4_sport = sport;
}
