// The transport protocols above IPv4: the receive handlers by protocol
// number and the socket switch by type and protocol.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/skbuff.h>
#include <drelm/net.h>

#define MAX_INET_PROTOS 256

extern "C" {
struct proto;

struct net_protocol {
    void (*early_demux)(sk_buff* skb);
    int (*handler)(sk_buff* skb);
    void (*err_handler)(sk_buff* skb, u32 info);
    unsigned int no_policy : 1, netns_ok : 1;
};

struct inet_protosw {
    list_head list;
    unsigned short type;
    unsigned short protocol;
    proto* prot;
    const proto_ops* ops;
    char no_check;
    unsigned char flags;
};
#define INET_PROTOSW_REUSE 0x01
#define INET_PROTOSW_PERMANENT 0x02
#define INET_PROTOSW_ICSK 0x04

// Segmentation and receive aggregation of one transport protocol.
struct offload_callbacks {
    sk_buff* (*gso_segment)(sk_buff* skb, u64 features);
    int (*gso_send_check)(sk_buff* skb);
    sk_buff** (*gro_receive)(sk_buff** head, sk_buff* skb);
    int (*gro_complete)(sk_buff* skb);
};

struct net_offload {
    offload_callbacks callbacks;
    unsigned int flags;
};

extern const net_protocol* inet_protos[MAX_INET_PROTOS];
extern const net_offload* inet_offloads[MAX_INET_PROTOS];
// TCP's receive merging over IPv4.
extern const net_offload tcp_offload;
// UDP's fragmentation offload over IPv4.
extern const net_offload udp_offload;

int inet_add_protocol(const net_protocol* prot, unsigned char num);
int inet_del_protocol(const net_protocol* prot, unsigned char num);
int inet_add_offload(const net_offload* prot, unsigned char num);
int inet_del_offload(const net_offload* prot, unsigned char num);
void inet_register_protosw(inet_protosw* p);
void inet_unregister_protosw(inet_protosw* p);
}
