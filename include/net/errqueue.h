// Errors queued on a socket for reading with the error-queue flag.
#pragma once

#include <drelm/types.h>
#include <net/ip.h>

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4

struct sock_extended_err {
    u32 ee_errno;
    u8 ee_origin;
    u8 ee_type;
    u8 ee_code;
    u8 ee_pad;
    u32 ee_info;
    u32 ee_data;
};
static_assert(sizeof(sock_extended_err) == 16);

struct sock_exterr_skb {
    inet_skb_parm h4;
    sock_extended_err ee;
    u16 addr_offset;
    u16 port;
};
static_assert(sizeof(sock_exterr_skb) <= 48);
#define SKB_EXT_ERR(skb) (reinterpret_cast<sock_exterr_skb*>((skb)->cb))
#define SO_EE_OFFENDER(ee) (reinterpret_cast<sockaddr*>((ee) + 1))
