// IPv4's routing again of a packet a filter rewrote.
#pragma once

struct sk_buff;

extern "C" {
int ip_route_me_harder(sk_buff* skb, unsigned int addr_type);
}
