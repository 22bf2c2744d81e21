// ICMP: error reports and the informational messages.
#pragma once

#include <drelm/types.h>
#include <drelm/ip.h>
#include <drelm/skbuff.h>

struct icmp_err_info {
    int errno_;
    unsigned int fatal : 1;
};

extern "C" {
struct net;
extern const icmp_err_info icmp_err_convert[];

void icmp_send(sk_buff* skb_in, int type, int code, u32 info);
int icmp_rcv(sk_buff* skb);
void icmp_err(sk_buff* skb, u32 info);
int icmp_init(void);
void icmp_out_count(net* net, unsigned char type);
}
