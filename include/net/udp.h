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

struct udp_table {
    udp_hslot* hash;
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
void udp_init(void);
void udplite4_register(void);
int udp4_proc_init(void);
void ipv4_sysctl_init(void);
// The namespace's copy of the IPv4 entries whose values it holds.
int ipv4_sysctl_init_net(net* n);
void ipv4_sysctl_exit_net(net* n);
}

static inline udp_sock* udp_sk(const sock* sk) { return reinterpret_cast<udp_sock*>(const_cast<sock*>(sk)); }
static inline bool udp_is_udplite(const sock* sk) { return udp_sk(sk)->pcflag & UDPLITE_BIT; }
