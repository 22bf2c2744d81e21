// The flow identity of a packet, as the receive hash and the transmit
// queue choice see it.
#pragma once

#include <drelm/types.h>

extern "C" {
struct sk_buff;
struct net_device;

struct flow_keys {
    u32 src;
    u32 dst;
    union {
        u32 ports;
        u16 port16[2];
    };
    u16 thoff;
    u8 ip_proto;
};
static_assert(sizeof(flow_keys) == 16);

// The seed of the transmit queue hashes.
extern u32 hashrnd;
bool skb_flow_dissect(const sk_buff* skb, flow_keys* flow);
void __skb_get_rxhash(sk_buff* skb);
u16 __skb_tx_hash(const net_device* dev, const sk_buff* skb, unsigned int num_tx_queues);
}
