// Packet buffers: a header record describing one packet and a data area it
// points into, whose last bytes hold the shared-info record of page
// fragments and further buffers.
#pragma once

#include <drelm/types.h>
#include <drelm/gfp.h>
#include <drelm/ktime.h>
#include <asm/atomic.h>

#define MAX_SKB_FRAGS 17
#define NET_SKB_PAD 32
#define SMP_CACHE_BYTES 32
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))

// Flags of __alloc_skb.
#define SKB_ALLOC_FCLONE 0x01
#define SKB_ALLOC_RX 0x02

// ip_summed.
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

// fclone.
#define SKB_FCLONE_UNAVAILABLE 0
#define SKB_FCLONE_ORIG 1
#define SKB_FCLONE_CLONE 2

// tx_flags.
#define SKBTX_DEV_ZEROCOPY (1 << 3)

extern "C" {
struct sock;
struct net_device;
struct page;
struct sec_path;
struct nf_conntrack;
struct nf_bridge_info;
struct sk_buff;

struct skb_frag_t {
    page* page;
    u16 page_offset;
    u16 size;
};

// A user buffer whose pages are sent without copying.
struct ubuf_info {
    void (*callback)(ubuf_info* ubuf, bool zerocopy_success);
    void* ctx;
    unsigned long desc;
};

struct skb_shared_info {
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    u16 gso_type;
    sk_buff* frag_list;
    ktime_t hwtstamp;
    ktime_t syststamp;
    u32 ip6_frag_id;
    atomic_t dataref;
    void* destructor_arg;
    skb_frag_t frags[MAX_SKB_FRAGS];
};
static_assert(SKB_DATA_ALIGN(sizeof(skb_shared_info)) == 192);

struct sk_buff {
    sk_buff* next;
    sk_buff* prev;
    ktime_t tstamp;
    sock* sk;
    net_device* dev;
    alignas(8) char cb[48];
    unsigned long route_ref;
    sec_path* sp;
    unsigned int len;
    unsigned int data_len;
    u16 mac_len;
    u16 hdr_len;
    union {
        u32 csum;
        struct {
            u16 csum_start;
            u16 csum_offset;
        };
    };
    u32 priority;
    u16 local_df : 1, cloned : 1, ip_summed : 2, nohdr : 1, nfctinfo : 3, pkt_type : 3, fclone : 2, ipvs_property : 1,
        peeked : 1, nf_trace : 1;
    u16 protocol;
    void (*destructor)(sk_buff* skb);
    nf_conntrack* nfct;
    sk_buff* nfct_reasm;
    nf_bridge_info* nf_bridge;
    int skb_iif;
    u32 rxhash;
    u16 vlan_tci;
    u16 queue_mapping;
    u16 ndisc_nodetype : 2, pfmemalloc : 1, ooo_okay : 1, l4_rxhash : 1, wifi_acked_valid : 1, wifi_acked : 1,
        no_fcs : 1, head_frag : 1, encapsulation : 1;
    u32 mark;
    unsigned char* inner_transport_header;
    unsigned char* inner_network_header;
    unsigned char* transport_header;
    unsigned char* network_header;
    unsigned char* mac_header;
    // Set by the allocator; everything before is cleared on allocation.
    unsigned char* tail;
    unsigned char* end;
    unsigned char* head;
    unsigned char* data;
    unsigned int truesize;
    atomic_t users;
};

void skb_init(void);
sk_buff* __alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
sk_buff* build_skb(void* data, unsigned int frag_size);
void kfree_skb(sk_buff* skb);
void consume_skb(sk_buff* skb);
void __kfree_skb(sk_buff* skb);
void* skb_put(sk_buff* skb, unsigned int len);
void* skb_push(sk_buff* skb, unsigned int len);
void* skb_pull(sk_buff* skb, unsigned int len);
void skb_trim(sk_buff* skb, unsigned int len);
}

static inline sk_buff* alloc_skb(unsigned int size, gfp_t priority) { return __alloc_skb(size, priority, 0, -1); }

static inline skb_shared_info* skb_shinfo(const sk_buff* skb)
{
    return reinterpret_cast<skb_shared_info*>(skb->end);
}

static inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
static inline unsigned int skb_headlen(const sk_buff* skb) { return skb->len - skb->data_len; }
static inline int skb_headroom(const sk_buff* skb) { return skb->data - skb->head; }
static inline int skb_tailroom(const sk_buff* skb) { return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail; }
static inline void skb_reserve(sk_buff* skb, int len)
{
    skb->data += len;
    skb->tail += len;
}
static inline sk_buff* skb_get(sk_buff* skb)
{
    atomic_inc(&skb->users);
    return skb;
}
static inline bool skb_shared(const sk_buff* skb) { return atomic_read(&skb->users) != 1; }
