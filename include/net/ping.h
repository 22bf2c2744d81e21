// ICMP datagram ("ping") sockets of the IPv4 family.
#pragma once

#include <drelm/types.h>
#include <net/sock.h>

#define PING_HTABLE_SIZE 64

extern "C" {
// One chain per identifier modulo 64; the end marker of chain i carries i.
struct ping_table_t {
    hlist_head hash[PING_HTABLE_SIZE];
    rwlock_t lock;
};

extern ping_table_t ping_table;
extern proto ping_prot;

int ping_init_sock(sock* sk);
int ping_v4_get_port(sock* sk, unsigned short ident);
void ping_v4_unhash(sock* sk);
int ping_queue_rcv_skb(sock* sk, sk_buff* skb);
void ping_rcv(sk_buff* skb);
void ping_err(sk_buff* skb, u32 info);
void ping_init(void);
int ping_proc_init(void);
void ping_proc_exit(void);
}
