// Packet buffers: a header record describing one packet and a data area it
// points into, whose last bytes hold the shared-info record of page
// fragments and further buffers; queues of them; cloning, copying, data
// access across the linear part, the fragments and the fragment list, and
// the reshaping operations the protocols need.
#pragma once

#include <drelm/types.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/ktime.h>
#include <drelm/spinlock.h>
#include <drelm/holder.h>
#include <drelm/string.h>
#include <asm/atomic.h>

#define MAX_SKB_FRAGS 17
#define NET_SKB_PAD 32
#define SMP_CACHE_BYTES 32
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))
// The charge of the shared-info record (and of the header) in truesize.
#define SKB_SHINFO_SIZE 192
// Room for data in one page once the shared info is taken off.
#define SKB_MAX_ORDER0 (4096 - SKB_SHINFO_SIZE)
// The memory charged for a buffer with x bytes of data area.
#define SKB_TRUESIZE(x) ((x) + 2 * SKB_SHINFO_SIZE)
// The data room of a block of x bytes once the shared info is taken off.
#define SKB_WITH_OVERHEAD(x) ((x) - SKB_SHINFO_SIZE)
// The data room of a one-page buffer with x bytes of header room.
#define SKB_MAX_HEAD(x) SKB_WITH_OVERHEAD(4096 - (x))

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

// pkt_type.
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

// tx_flags.
#define SKBTX_HW_TSTAMP (1 << 0)
#define SKBTX_SW_TSTAMP (1 << 1)
#define SKBTX_IN_PROGRESS (1 << 2)
#define SKBTX_DEV_ZEROCOPY (1 << 3)
#define SKBTX_WIFI_STATUS (1 << 4)
#define SKBTX_SHARED_FRAG (1 << 5)

// gso_type.
#define SKB_GSO_TCPV4 (1 << 0)
#define SKB_GSO_UDP (1 << 1)
#define SKB_GSO_DODGY (1 << 2)
#define SKB_GSO_TCP_ECN (1 << 3)
#define SKB_GSO_TCPV6 (1 << 4)
#define SKB_GSO_GRE (1 << 6)

// Low bit of route_ref: the route is borrowed, no reference held.
#define SKB_DST_NOREF 1ul

extern "C" {
struct sock;
struct net_device;
struct page;
struct sec_path;
struct nf_conntrack;
struct nf_bridge_info;
struct sk_buff;
struct scatterlist;
struct pipe_inode_info;
struct iovec;

struct skb_frag_t {
    page* page;
    u16 page_offset;
    u16 size;
};
static_assert(sizeof(skb_frag_t) == 8);

// A user buffer whose pages are sent without copying.
struct ubuf_info {
    void (*callback)(ubuf_info* ubuf, bool zerocopy_success);
    void* ctx;
    unsigned long desc;
};

// The hardware time stamps of a packet: raw and converted to system time.
struct skb_shared_hwtstamps {
    ktime_t hwtstamp;
    ktime_t syststamp;
};

struct skb_shared_info {
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    u16 gso_type;
    sk_buff* frag_list;
    skb_shared_hwtstamps hwtstamps;
    u32 ip6_frag_id;
    atomic_t dataref;
    void* destructor_arg;
    skb_frag_t frags[MAX_SKB_FRAGS];
};
static_assert(SKB_DATA_ALIGN(sizeof(skb_shared_info)) == SKB_SHINFO_SIZE);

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
    // Also the drop count of a queued datagram and the usable size of some
    // holders.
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
static_assert(SKB_DATA_ALIGN(sizeof(sk_buff)) == SKB_SHINFO_SIZE);
static_assert(__builtin_offsetof(sk_buff, cb) % 8 == 0);

// A queue: the first two fields pose as a buffer's links, so the head is
// the sentinel of the circular list.
struct sk_buff_head {
    sk_buff* next;
    sk_buff* prev;
    u32 qlen;
    spinlock_t lock;
};
static_assert(__builtin_offsetof(sk_buff_head, next) == __builtin_offsetof(sk_buff, next) &&
              __builtin_offsetof(sk_buff_head, prev) == __builtin_offsetof(sk_buff, prev));

// Sequential reading of a packet's bytes across its parts.
struct skb_seq_state {
    u32 lower_offset;
    u32 upper_offset;
    u32 frag_idx;
    u32 stepped_offset;
    sk_buff* root_skb;
    sk_buff* cur_skb;
    u8* frag_data;
};

// What skb_find_text needs of a text-search configuration.
struct ts_state {
    unsigned int offset;
    char cb[40];
};
struct ts_config {
    unsigned int (*find)(ts_config* conf, ts_state* state);
    unsigned int (*get_next_block)(unsigned int consumed, const u8** dst, ts_config* conf, ts_state* state);
    void (*finish)(ts_config* conf, ts_state* state);
};

// Layout and allocation.
void skb_init(void);
sk_buff* __alloc_skb(unsigned int size, gfp_t priority, int flags, int node);
sk_buff* build_skb(void* data, unsigned int frag_size);
void* netdev_alloc_frag(unsigned int fragsz);
void* __netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask);
sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp_mask);
void kfree_skb(sk_buff* skb);
void consume_skb(sk_buff* skb);
void __kfree_skb(sk_buff* skb);
void kfree_skb_partial(sk_buff* skb, bool head_stolen);
void skb_tx_error(sk_buff* skb);
void skb_release_head_state(sk_buff* skb);
void* skb_put(sk_buff* skb, unsigned int len);
void* skb_push(sk_buff* skb, unsigned int len);
void* skb_pull(sk_buff* skb, unsigned int len);
void skb_trim(sk_buff* skb, unsigned int len);
void skb_add_rx_frag(sk_buff* skb, int i, page* page, int off, int size, unsigned int truesize);

// Queues and the error queue.
sk_buff* skb_dequeue(sk_buff_head* list);
sk_buff* skb_dequeue_tail(sk_buff_head* list);
void skb_queue_head(sk_buff_head* list, sk_buff* newsk);
void skb_queue_tail(sk_buff_head* list, sk_buff* newsk);
void skb_unlink(sk_buff* skb, sk_buff_head* list);
void skb_append(sk_buff* old, sk_buff* newsk, sk_buff_head* list);
void skb_insert(sk_buff* old, sk_buff* newsk, sk_buff_head* list);
void skb_queue_purge(sk_buff_head* list);
int sock_queue_err_skb(sock* sk, sk_buff* skb);
void skb_tstamp_tx(sk_buff* orig_skb, const skb_shared_hwtstamps* hwtstamps);
void skb_complete_wifi_ack(sk_buff* skb, bool acked);

// Cloning and copying.
sk_buff* skb_clone(sk_buff* skb, gfp_t gfp_mask);
sk_buff* skb_morph(sk_buff* dst, sk_buff* src);
sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp_mask);
sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t priority);
sk_buff* __pskb_copy(sk_buff* skb, int headroom, gfp_t gfp_mask);
int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp_mask);
sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom);
int skb_copy_ubufs(sk_buff* skb, gfp_t gfp_mask);
void copy_skb_header(sk_buff* nw, const sk_buff* old);

// Data access and checksums.
int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len);
int skb_store_bits(sk_buff* skb, int offset, const void* from, int len);
__wsum skb_checksum(const sk_buff* skb, int offset, int len, __wsum csum);
__wsum skb_copy_and_csum_bits(const sk_buff* skb, int offset, u8* to, int len, __wsum csum);
void skb_copy_and_csum_dev(const sk_buff* skb, u8* to);
unsigned char* skb_pull_rcsum(sk_buff* skb, unsigned int len);
bool skb_partial_csum_set(sk_buff* skb, u16 start, u16 off);
void skb_prepare_seq_read(sk_buff* skb, unsigned int from, unsigned int to, skb_seq_state* st);
unsigned int skb_seq_read(unsigned int consumed, const u8** data, skb_seq_state* st);
void skb_abort_seq_read(skb_seq_state* st);
unsigned int skb_find_text(sk_buff* skb, unsigned int from, unsigned int to, ts_config* config, ts_state* state);
int skb_to_sgvec(sk_buff* skb, scatterlist* sg, int offset, int len);
int __skb_to_sgvec(sk_buff* skb, scatterlist* sg, int offset, int len);
int skb_splice_bits(sk_buff* skb, unsigned int offset, pipe_inode_info* pipe, unsigned int len, unsigned int flags);

// Pull-up, trimming and merging.
unsigned char* __pskb_pull_tail(sk_buff* skb, int delta);
int ___pskb_trim(sk_buff* skb, unsigned int len);
int skb_pad(sk_buff* skb, int pad);
int skb_cow_data(sk_buff* skb, int tailbits, sk_buff** trailer);
void skb_split(sk_buff* skb, sk_buff* skb1, u32 len);
int skb_shift(sk_buff* tgt, sk_buff* skb, int shiftlen);
bool skb_try_coalesce(sk_buff* to, sk_buff* from, bool* fragstolen, int* delta_truesize);
int skb_append_datato_frags(sock* sk, sk_buff* skb,
                            int (*getfrag)(void* from, char* to, int offset, int len, int odd, sk_buff* skb),
                            void* from, int length);
void __skb_warn_lro_forwarding(const sk_buff* skb);

// Segmentation of a large send packet and receive coalescing.
sk_buff* skb_segment(sk_buff* skb, u64 features);
int skb_gro_receive(sk_buff** head, sk_buff* skb);
}

// What segmentation keeps in cb: where the outermost link-layer header
// starts, counted from head (tunnel headers lie between it and mac_header).
struct skb_gso_cb {
    int mac_offset;
};
#define SKB_GSO_CB_OFFSET 32
static inline skb_gso_cb* SKB_GSO_CB(sk_buff* skb) { return reinterpret_cast<skb_gso_cb*>(skb->cb + SKB_GSO_CB_OFFSET); }
static inline int skb_tnl_header_len(sk_buff* skb)
{
    return skb->mac_header - skb->head - SKB_GSO_CB(skb)->mac_offset;
}

static inline sk_buff* alloc_skb(unsigned int size, gfp_t priority) { return __alloc_skb(size, priority, 0, -1); }
static inline sk_buff* alloc_skb_fclone(unsigned int size, gfp_t priority)
{
    return __alloc_skb(size, priority, SKB_ALLOC_FCLONE, -1);
}
static inline sk_buff* netdev_alloc_skb(net_device* dev, unsigned int length)
{
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}

static inline skb_shared_info* skb_shinfo(const sk_buff* skb) { return reinterpret_cast<skb_shared_info*>(skb->end); }
static inline unsigned char* skb_end_pointer(const sk_buff* skb) { return skb->end; }
static inline unsigned int skb_end_offset(const sk_buff* skb) { return skb->end - skb->head; }

static inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
static inline unsigned int skb_headlen(const sk_buff* skb) { return skb->len - skb->data_len; }
static inline int skb_headroom(const sk_buff* skb) { return skb->data - skb->head; }
static inline int skb_tailroom(const sk_buff* skb) { return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail; }
static inline int skb_availroom(const sk_buff* skb) { return skb_tailroom(skb); }
static inline unsigned char* skb_tail_pointer(const sk_buff* skb) { return skb->tail; }
static inline void skb_reset_tail_pointer(sk_buff* skb) { skb->tail = skb->data; }
static inline void skb_set_tail_pointer(sk_buff* skb, int offset) { skb->tail = skb->data + offset; }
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
// dataref's low half counts every holder of a data area, its high half
// the holders of its payload only (nohdr).
#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)
static inline bool skb_cloned(const sk_buff* skb)
{
    return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_header_cloned(const sk_buff* skb)
{
    if (!skb->cloned)
        return false;
    int dataref = atomic_read(&skb_shinfo(skb)->dataref);
    return (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}
// From now on this holder uses the payload only, and the clones sharing
// its data area may write their headers into the head room.  It counts
// in both halves of dataref, which is what skb_release_data takes back
// from a nohdr holder.
static inline void skb_header_release(sk_buff* skb)
{
    BUG_ON(skb->nohdr);
    skb->nohdr = 1;
    atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
}
static inline void skb_orphan(sk_buff* skb)
{
    if (skb->destructor)
        skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
}
static inline bool skb_pfmemalloc(const sk_buff* skb) { return skb->pfmemalloc; }
static inline skb_shared_hwtstamps* skb_hwtstamps(sk_buff* skb) { return &skb_shinfo(skb)->hwtstamps; }
extern "C" void skb_drop_list(sk_buff** listp);
static inline void skb_drop_fraglist(sk_buff* skb) { skb_drop_list(&skb_shinfo(skb)->frag_list); }
extern "C" void __net_timestamp(sk_buff* skb);
static inline bool skb_has_frag_list(const sk_buff* skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline bool skb_is_gso(const sk_buff* skb) { return skb_shinfo(skb)->gso_size; }
static inline void skb_frag_list_init(sk_buff* skb) { skb_shinfo(skb)->frag_list = nullptr; }
static inline bool skb_zcopy(const sk_buff* skb) { return skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY; }

// Called by a driver as it hands a packet to its hardware: a sender that
// asked for software send stamps gets one unless the hardware stamps it.
static inline void skb_tx_timestamp(sk_buff* skb)
{
    u8 flags = skb_shinfo(skb)->tx_flags;
    if ((flags & SKBTX_SW_TSTAMP) && !(flags & SKBTX_IN_PROGRESS))
        skb_tstamp_tx(skb, nullptr);
}

#define skb_walk_frags(skb, iter) for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)

// Page fragments.
static inline unsigned int skb_frag_size(const skb_frag_t* frag) { return frag->size; }
static inline void skb_frag_size_set(skb_frag_t* frag, unsigned int size) { frag->size = size; }
static inline void skb_frag_size_add(skb_frag_t* frag, int delta) { frag->size += delta; }
static inline void skb_frag_size_sub(skb_frag_t* frag, int delta) { frag->size -= delta; }
static inline page* skb_frag_page(const skb_frag_t* frag) { return frag->page; }
extern "C" void skb_frag_ref(sk_buff* skb, int f);
extern "C" void skb_frag_unref(sk_buff* skb, int f);
extern "C" void* skb_frag_address(const skb_frag_t* frag);
extern "C" void __skb_fill_page_desc(sk_buff* skb, int i, page* page, int off, int size);
static inline void skb_fill_page_desc(sk_buff* skb, int i, page* page, int off, int size)
{
    __skb_fill_page_desc(skb, i, page, off, size);
    skb_shinfo(skb)->nr_frags = i + 1;
}
// Bytes at off in page continue the last of the first i fragments.
static inline bool skb_can_coalesce(sk_buff* skb, int i, const page* page, int off)
{
    if (i) {
        const skb_frag_t* frag = &skb_shinfo(skb)->frags[i - 1];
        return page == skb_frag_page(frag) && off == frag->page_offset + (int)skb_frag_size(frag);
    }
    return false;
}

// Header positions, stored as pointers into the data area.
static inline unsigned char* skb_network_header(const sk_buff* skb) { return skb->network_header; }
static inline unsigned char* skb_transport_header(const sk_buff* skb) { return skb->transport_header; }
static inline unsigned char* skb_mac_header(const sk_buff* skb) { return skb->mac_header; }
static inline void skb_reset_network_header(sk_buff* skb) { skb->network_header = skb->data; }
static inline void skb_reset_transport_header(sk_buff* skb) { skb->transport_header = skb->data; }
static inline void skb_reset_mac_header(sk_buff* skb) { skb->mac_header = skb->data; }
static inline void skb_set_mac_header(sk_buff* skb, int offset) { skb->mac_header = skb->data + offset; }
static inline void skb_set_network_header(sk_buff* skb, int offset) { skb->network_header = skb->data + offset; }
static inline void skb_set_transport_header(sk_buff* skb, int offset) { skb->transport_header = skb->data + offset; }
static inline int skb_network_offset(const sk_buff* skb) { return skb->network_header - skb->data; }
static inline int skb_transport_offset(const sk_buff* skb) { return skb->transport_header - skb->data; }
static inline u32 skb_network_header_len(const sk_buff* skb) { return skb->transport_header - skb->network_header; }
static inline int skb_checksum_start_offset(const sk_buff* skb) { return skb->csum_start - skb_headroom(skb); }

// Copy-on-write of the head.
static inline int __skb_cow(sk_buff* skb, unsigned int headroom, bool cloned)
{
    int delta = 0;
    if (headroom > (unsigned int)skb_headroom(skb))
        delta = headroom - skb_headroom(skb);
    if (delta || cloned)
        return pskb_expand_head(skb, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC);
    return 0;
}
static inline int skb_cow(sk_buff* skb, unsigned int headroom) { return __skb_cow(skb, headroom, skb_cloned(skb)); }
static inline int skb_cow_head(sk_buff* skb, unsigned int headroom)
{
    return __skb_cow(skb, headroom, skb_header_cloned(skb));
}
static inline sk_buff* skb_share_check(sk_buff* skb, gfp_t pri)
{
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, pri);
        if (nskb)
            consume_skb(skb);
        else
            kfree_skb(skb);
        skb = nskb;
    }
    return skb;
}
static inline int skb_unclone(sk_buff* skb, gfp_t pri)
{
    return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, pri) : 0;
}
static inline sk_buff* pskb_copy(sk_buff* skb, gfp_t gfp_mask) { return __pskb_copy(skb, skb_headroom(skb), gfp_mask); }

// Pull-up and trimming.
static inline bool pskb_may_pull(sk_buff* skb, unsigned int len)
{
    if (len <= skb_headlen(skb))
        return true;
    if (len > skb->len)
        return false;
    return __pskb_pull_tail(skb, len - skb_headlen(skb)) != nullptr;
}
static inline unsigned char* pskb_pull(sk_buff* skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, len - skb_headlen(skb)))
        return nullptr;
    skb->len -= len;
    return skb->data += len;
}
static inline void __skb_trim(sk_buff* skb, unsigned int len)
{
    skb->len = len;
    skb_set_tail_pointer(skb, len);
}
static inline int __pskb_trim(sk_buff* skb, unsigned int len)
{
    if (skb->data_len)
        return ___pskb_trim(skb, len);
    __skb_trim(skb, len);
    return 0;
}
static inline int pskb_trim(sk_buff* skb, unsigned int len) { return len < skb->len ? __pskb_trim(skb, len) : 0; }
// Trims received data, dropping a sum over the bytes cut off.
static inline int pskb_trim_rcsum(sk_buff* skb, unsigned int len)
{
    if (len >= skb->len)
        return 0;
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    return __pskb_trim(skb, len);
}
// Trims a buffer the caller owns alone, which cannot fail.
static inline void pskb_trim_unique(sk_buff* skb, unsigned int len) { (void)pskb_trim(skb, len); }
static inline void* __skb_pull(sk_buff* skb, unsigned int len)
{
    skb->len -= len;
    return skb->data += len;
}
static inline int skb_linearize(sk_buff* skb)
{
    return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, skb->data_len) ? 0 : -ENOMEM) : 0;
}
static inline void* skb_header_pointer(const sk_buff* skb, int offset, int len, void* buffer)
{
    int hlen = skb_headlen(skb);
    if (hlen - offset >= len)
        return skb->data + offset;
    if (skb_copy_bits(skb, offset, buffer, len) < 0)
        return nullptr;
    return buffer;
}
static inline void skb_copy_from_linear_data(const sk_buff* skb, void* to, unsigned int len)
{
    memcpy(to, skb->data, len);
}
static inline void skb_copy_to_linear_data(sk_buff* skb, const void* from, unsigned int len)
{
    memcpy(skb->data, from, len);
}

// Checksums.
static inline bool skb_csum_unnecessary(const sk_buff* skb) { return skb->ip_summed & CHECKSUM_UNNECESSARY; }

// Queues: the unlocked forms, for callers that hold the lock or own the
// queue alone.
static inline void __skb_queue_head_init(sk_buff_head* list)
{
    list->prev = list->next = reinterpret_cast<sk_buff*>(list);
    list->qlen = 0;
}
static inline void skb_queue_head_init(sk_buff_head* list)
{
    spin_lock_init(&list->lock);
    __skb_queue_head_init(list);
}
static inline u32 skb_queue_len(const sk_buff_head* list) { return list->qlen; }
static inline bool skb_queue_empty(const sk_buff_head* list)
{
    return list->next == reinterpret_cast<const sk_buff*>(list);
}
static inline bool skb_queue_is_last(const sk_buff_head* list, const sk_buff* skb)
{
    return skb->next == reinterpret_cast<const sk_buff*>(list);
}
static inline sk_buff* skb_peek(const sk_buff_head* list)
{
    sk_buff* skb = list->next;
    return skb == reinterpret_cast<const sk_buff*>(list) ? nullptr : skb;
}
static inline sk_buff* skb_peek_tail(const sk_buff_head* list)
{
    sk_buff* skb = list->prev;
    return skb == reinterpret_cast<const sk_buff*>(list) ? nullptr : skb;
}
static inline void __skb_insert(sk_buff* newsk, sk_buff* prev, sk_buff* next, sk_buff_head* list)
{
    newsk->next = next;
    newsk->prev = prev;
    next->prev = prev->next = newsk;
    list->qlen++;
}
static inline void __skb_queue_after(sk_buff_head* list, sk_buff* prev, sk_buff* newsk)
{
    __skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_before(sk_buff_head* list, sk_buff* next, sk_buff* newsk)
{
    __skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_head(sk_buff_head* list, sk_buff* newsk)
{
    __skb_queue_after(list, reinterpret_cast<sk_buff*>(list), newsk);
}
static inline void __skb_queue_tail(sk_buff_head* list, sk_buff* newsk)
{
    __skb_queue_before(list, reinterpret_cast<sk_buff*>(list), newsk);
}
static inline void __skb_unlink(sk_buff* skb, sk_buff_head* list)
{
    list->qlen--;
    sk_buff* next = skb->next;
    sk_buff* prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}
static inline sk_buff* __skb_dequeue(sk_buff_head* list)
{
    sk_buff* skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
static inline sk_buff* __skb_dequeue_tail(sk_buff_head* list)
{
    sk_buff* skb = skb_peek_tail(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
static inline void __skb_queue_purge(sk_buff_head* list)
{
    sk_buff* skb;
    while ((skb = __skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}
// Moves every buffer of list to the end of head and empties list.
static inline void skb_queue_splice_tail_init(sk_buff_head* list, sk_buff_head* head)
{
    if (skb_queue_empty(list))
        return;
    sk_buff* first = list->next;
    sk_buff* last = list->prev;
    sk_buff* at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = reinterpret_cast<sk_buff*>(head);
    head->prev = last;
    head->qlen += list->qlen;
    __skb_queue_head_init(list);
}

#define skb_queue_walk(queue, skb) \
    for (skb = (queue)->next; skb != reinterpret_cast<sk_buff*>(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp)                                                          \
    for (skb = (queue)->next, tmp = skb->next; skb != reinterpret_cast<sk_buff*>(queue); skb = tmp, \
        tmp = skb->next)

// What packet filtering attaches to a buffer: a connection-tracking entry
// and a bridge record, both counted.  The tracker that makes entries also
// installs the routine that destroys one when its last reference goes.
struct nf_conntrack {
    atomic_t use;
};
struct nf_bridge_info {
    atomic_t use;
};
extern "C" void (*nf_ct_destroy)(nf_conntrack* nfct);
extern "C" void nf_conntrack_destroy(nf_conntrack* nfct);
extern "C" void nf_bridge_free(nf_bridge_info* nf_bridge);

static inline void nf_conntrack_get(nf_conntrack* nfct)
{
    if (nfct)
        atomic_inc(&nfct->use);
}
static inline void nf_conntrack_put(nf_conntrack* nfct)
{
    if (nfct && atomic_dec_and_test(&nfct->use))
        nf_conntrack_destroy(nfct);
}
static inline void nf_bridge_get(nf_bridge_info* nf_bridge)
{
    if (nf_bridge)
        atomic_inc(&nf_bridge->use);
}
static inline void nf_bridge_put(nf_bridge_info* nf_bridge)
{
    if (nf_bridge && atomic_dec_and_test(&nf_bridge->use))
        nf_bridge_free(nf_bridge);
}

// Drops the filtering state a buffer carries, as it leaves one path for
// another (forwarded to a device, decapsulated).
static inline void nf_reset(sk_buff* skb)
{
    nf_conntrack_put(skb->nfct);
    skb->nfct = nullptr;
    kfree_skb(skb->nfct_reasm);
    skb->nfct_reasm = nullptr;
    nf_bridge_put(skb->nf_bridge);
    skb->nf_bridge = nullptr;
}

// Owns a socket buffer: dropped (kfree_skb) at the end of a scope unless
// handed on with release() or freed as used with consume().
struct kfree_skb_fn {
    void operator()(sk_buff* skb) const { kfree_skb(skb); }
};
class [[nodiscard]] skb_owner : public unique_holder<sk_buff, kfree_skb_fn> {
public:
    using unique_holder::unique_holder;
    void consume() { consume_skb(release()); }
};
static_assert(is_scope_holder_v<skb_owner> && std::is_move_constructible_v<skb_owner> &&
              sizeof(skb_owner) == sizeof(void*));

// Owns a socket buffer that no one else references, such as a received
// segment in its protocol's input path: freed outright (__kfree_skb, no
// reference count to read) at the end of a scope unless handed on with
// release().
struct free_sole_skb_fn {
    void operator()(sk_buff* skb) const { __kfree_skb(skb); }
};
using skb_sole_owner = unique_holder<sk_buff, free_sole_skb_fn>;
static_assert(is_scope_holder_v<skb_sole_owner> && std::is_move_constructible_v<skb_sole_owner> &&
              sizeof(skb_sole_owner) == sizeof(void*));
