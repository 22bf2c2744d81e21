// Raw IPv4 sockets.
#pragma once

#include <drelm/types.h>
#include <net/sock.h>
#include <net/protocol.h>

#define RAW_HTABLE_SIZE 256

extern "C" {
struct raw_hashinfo {
    rwlock_t lock;
    hlist_head ht[RAW_HTABLE_SIZE];
};

extern proto raw_prot;
extern raw_hashinfo raw_v4_hashinfo;

int raw_local_deliver(sk_buff* skb, int protocol);
int raw_rcv(sock* sk, sk_buff* skb);
void raw_icmp_error(sk_buff* skb, int protocol, u32 info);
void raw_hash_sk(sock* sk);
void raw_unhash_sk(sock* sk);
int raw_proc_init(void);
}
