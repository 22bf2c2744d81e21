// The packet socket record and what its files share.
#pragma once

#include <drelm/mutex.h>
#include <drelm/netdevice.h>
#include <drelm/timer.h>
#include <net/af_packet.h>
#include <net/sock.h>

extern "C" {

struct packet_membership {
    packet_membership* next;
    int ifindex;
    int count;
    unsigned short type;
    unsigned short alen;
    unsigned char addr[32];
};

// The format-3 block machinery of a receive ring.
struct prb_core {
    char** pkbdq;
    u32 feature_req_word;
    u32 hdrlen;
    u8 reset_pending_on_curr_blk;
    u8 delete_blk_timer;
    u16 kactive_blk_num;
    u16 blk_sizeof_priv;
    u16 last_kactive_blk_num;
    char* pkblk_start;
    char* pkblk_end;
    int kblk_size;
    unsigned int knum_blocks;
    u64 knxt_seq_num;
    char* prev;
    char* nxt_offset;
    sk_buff* skb;
    atomic_t blk_fill_in_prog;
    unsigned short retire_blk_tov;
    unsigned short version;
    unsigned long tov_in_jiffies;
    timer_list retire_blk_timer;
};

struct packet_ring {
    char** pg_vec;
    unsigned int head;
    unsigned int frames_per_block;
    unsigned int frame_size;
    unsigned int frame_max;
    unsigned int pg_vec_order;
    unsigned int pg_vec_pages;
    unsigned int pg_vec_len;
    prb_core prb_bdqc;
    atomic_t pending;
};

struct packet_fanout;

struct packet_sock {
    sock sk;
    packet_fanout* fanout;
    tpacket_stats stats;
    tpacket_stats_v3 stats_v3;
    packet_ring rx_ring;
    packet_ring tx_ring;
    int copy_thresh;
    spinlock_t bind_lock;
    mutex pg_vec_lock;
    unsigned int running : 1, auxdata : 1, origdev : 1, has_vnet_hdr : 1;
    int ifindex;
    __be16 num;
    packet_membership* mclist;
    atomic_t mapped;
    unsigned int tp_version;
    unsigned int tp_hdrlen;
    unsigned int tp_reserve;
    unsigned int tp_loss : 1, tp_tx_has_off : 1;
    unsigned int tp_tstamp;
    packet_type prot_hook __attribute__((aligned(32)));
    hlist_node list;
};
static_assert(__builtin_offsetof(packet_sock, sk) == 0);

struct packet_fanout {
    unsigned int num_members;
    u16 id;
    u8 type;
    u8 defrag;
    atomic_t rr_cur;
    list_head list;
    struct sock* arr[256];
    spinlock_t lock;
    atomic_t sk_ref;
    packet_type prot_hook __attribute__((aligned(32)));
};

// The note a queued frame carries in its control area.
struct packet_skb_cb {
    unsigned int origlen;
    union {
        packet_sockaddr pkt;
        packet_sockaddr_old ll_old;
    } sa;
};

// Core.
void register_prot_hook(struct sock* sk);
void __unregister_prot_hook(struct sock* sk, bool sync);
extern const proto_ops packet_ops;
extern const proto_ops packet_ops_spkt;

// Receive and send.
int packet_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int packet_rcv_spkt(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int packet_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t len, int flags);
int packet_sendmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t len);
int packet_sendmsg_spkt(kiocb* iocb, socket* sock, msghdr* msg, size_t len);
unsigned int run_filter(const sk_buff* skb, const struct sock* sk, unsigned int res);

// Rings.
int tpacket_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int packet_set_ring(struct sock* sk, void* req, int closing, int tx_ring);
int packet_mmap(file* f, socket* sock, vm_area_struct* vma);
unsigned int packet_poll(file* f, socket* sock, poll_table_struct* wait);
int tpacket_snd(packet_sock* po, msghdr* msg);

// Fanout groups.
int fanout_add(struct sock* sk, u16 id, u16 type_flags);
void fanout_release(struct sock* sk);
void __fanout_link(struct sock* sk, packet_sock* po);
void __fanout_unlink(struct sock* sk, packet_sock* po);
}

static inline packet_sock* pkt_sk(const struct sock* sk) { return reinterpret_cast<packet_sock*>(const_cast<struct sock*>(sk)); }
static inline packet_skb_cb* PACKET_SKB_CB(sk_buff* skb)
{
    static_assert(sizeof(packet_skb_cb) <= sizeof(skb->cb));
    return reinterpret_cast<packet_skb_cb*>(skb->cb);
}
