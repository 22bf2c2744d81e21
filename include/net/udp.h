// UDP and UDP-Lite sockets.
#pragma once

#include <drelm/types.h>
#include <drelm/ip.h>
#include <net/inet_sock.h>
#include <net/sock.h>

#define UDP_CORK 1
#define UDP_ENCAP 100
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#define UDPLITE_BIT 0x1
#define UDPLITE_SEND_CC 0x2
#define UDPLITE_RECV_CC 0x4
#define UDP_HTABLE_SIZE_MIN 256

extern "C" {
struct udp_hslot {
    hlist_head head;
    int count;
    spinlock_t lock;
};

// hash is chosen by local port, hash2 by local address and port; both
// arrays are one allocation and their chains end in nulls markers that
// carry the slot index.
struct udp_table {
    udp_hslot* hash;
    udp_hslot* hash2;
    unsigned int mask;
    unsigned int log;
};

struct udp_sock {
    inet_sock inet;
    int pending;
    unsigned int corkflag;
    u16 encap_type;
    u16 len;
    u16 pcslen;
    u16 pcrlen;
    u8 pcflag;
    int (*encap_rcv)(sock* sk, sk_buff* skb);
    void (*encap_destroy)(sock* sk);
};

struct udp_skb_cb {
    union {
        struct inet_skb_parm_pad {
            char pad[32];
        } h4;
    } header;
    u16 cscov;
    u8 partial_cov;
};
#define UDP_SKB_CB(__skb) (reinterpret_cast<udp_skb_cb*>((__skb)->cb))

extern proto udp_prot;
extern proto udplite_prot;
extern udp_table udp_table_v4;
extern udp_table udplite_table;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;

int udp_rcv(sk_buff* skb);
void udp_err(sk_buff* skb, u32 info);
unsigned int udp_poll(file* f, socket* sock, struct poll_table_struct* wait);
int udp_disconnect(sock* sk, int flags);
void udp_encap_enable(void);
int ip4_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len);
void ip4_datagram_release_cb(sock* sk);
sock* udp4_lib_lookup(net* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
sock* __udp4_lib_lookup(net* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, udp_table* table);
int udp_lib_get_port(sock* sk, unsigned short snum, bool (*saddr_comp)(const sock*, const sock*),
                     unsigned int hash2_nulladdr);
int udp_v4_get_port(sock* sk, unsigned short snum);
void udp_lib_unhash(sock* sk);
void udp_lib_rehash(sock* sk, u16 newhash);
void udp_v4_rehash(sock* sk);
bool ipv4_rcv_saddr_equal(const sock* sk1, const sock* sk2);
int udp4_ufo_send_check(sk_buff* skb);
sk_buff* udp4_ufo_fragment(sk_buff* skb, u64 features);
void udp_init(void);
void udplite4_register(void);
int udp4_proc_init(void);
// The namespace's copy of the IPv4 entries whose values it holds.
int ipv4_sysctl_init_net(net* n);
void ipv4_sysctl_exit_net(net* n);
}

// The sock's hash word holds the local port in its low half and the
// address-and-port key in its high half.
static inline u16 udp_port_hash(const sock* sk) { return sk->sk_hash & 0xffff; }
static inline u16 udp_portaddr_hash(const sock* sk) { return sk->sk_hash >> 16; }
static inline void udp_set_port_hash(sock* sk, u16 v) { sk->sk_hash = (sk->sk_hash & 0xffff0000u) | v; }
static inline void udp_set_portaddr_hash(sock* sk, u16 v) { sk->sk_hash = (sk->sk_hash & 0xffff) | (u32)v << 16; }
static inline udp_hslot* udp_hashslot(udp_table* table, unsigned int num) { return &table->hash[num & table->mask]; }
static inline udp_hslot* udp_hashslot2(udp_table* table, unsigned int hash)
{
    return &table->hash2[hash & table->mask];
}

static inline udp_sock* udp_sk(const sock* sk) { return reinterpret_cast<udp_sock*>(const_cast<sock*>(sk)); }
static inline bool udp_is_udplite(const sock* sk) { return udp_sk(sk)->pcflag & UDPLITE_BIT; }
