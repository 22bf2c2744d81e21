// Packet buffers: the two header caches, allocation of a header with its
// data area, the per-CPU receive fragment allocator, release by reference,
// and the four pointer moves with their fatal overflow reports.
#include <net/xfrm.h>
#include "skbuff_internal.h"
#include <net/dst.h>

#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/sched.h>
#include <drelm/splice.h>
#include <drelm/percpu.h>
#include <drelm/preempt.h>
#include <drelm/printk.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <net/sock.h>
#include <asm/page.h>

kmem_cache* skbuff_head_cache;
kmem_cache* skbuff_fclone_cache;

namespace {

// The bytes of the header that an allocation clears.
constexpr size_t HEADER_STATE_SIZE = __builtin_offsetof(sk_buff, tail);
// The part of the shared info an allocation clears.
constexpr size_t SHINFO_STATE_SIZE = __builtin_offsetof(skb_shared_info, dataref);

// The per-CPU block that small receive buffers are carved from.  Every
// fragment handed out owns one page reference taken in advance (the bias).
struct netdev_alloc_cache {
    page* frag_page;
    u16 offset;
    u16 size;
    unsigned int pagecnt_bias;
};
DEFINE_PER_CPU(netdev_alloc_cache, netdev_frag_cache);

constexpr unsigned int NETDEV_FRAG_PAGE_MAX_ORDER = 3;
constexpr unsigned int NETDEV_FRAG_PAGE_MAX_SIZE = PAGE_SIZE << NETDEV_FRAG_PAGE_MAX_ORDER;
constexpr unsigned int NETDEV_PAGECNT_MAX_BIAS = NETDEV_FRAG_PAGE_MAX_SIZE;

[[noreturn]] void skb_panic(sk_buff* skb, unsigned int sz, void* addr, const char* msg)
{
    printk(KERN_EMERG "skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
           skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
           skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

void kfree_skbmem(sk_buff* skb)
{
    sk_buff_fclones* fclones;

    switch (skb->fclone) {
    case SKB_FCLONE_UNAVAILABLE:
        kmem_cache_free(skbuff_head_cache, skb);
        break;

    case SKB_FCLONE_ORIG:
        fclones = container_of(skb, sk_buff_fclones, skb1);
        if (atomic_dec_and_test(&fclones->fclone_ref))
            kmem_cache_free(skbuff_fclone_cache, fclones);
        break;

    case SKB_FCLONE_CLONE:
        fclones = container_of(skb, sk_buff_fclones, skb2);
        // The companion is free for the next fast clone.
        skb->fclone = SKB_FCLONE_UNAVAILABLE;
        if (atomic_dec_and_test(&fclones->fclone_ref))
            kmem_cache_free(skbuff_fclone_cache, fclones);
        break;
    }
}

}  // namespace

// A heap block for the data area; the reserves only when nothing else
// works.
void* kmalloc_reserve(size_t size, gfp_t flags, bool* pfmemalloc)
{
    bool ret_pfmemalloc = false;
    void* obj = kmalloc(size, flags | GFP_QUIET | GFP_NO_RESERVE);
    if (!obj && gfp_pfmemalloc_allowed(flags)) {
        obj = kmalloc(size, flags);
        ret_pfmemalloc = obj != nullptr;
    }
    if (pfmemalloc)
        *pfmemalloc = ret_pfmemalloc;
    return obj;
}

void skb_free_head(sk_buff* skb)
{
    if (skb->head_frag)
        put_page(compound_head(virt_to_page(skb->head)));
    else
        kfree(skb->head);
}

void skb_release_data(sk_buff* skb)
{
    skb_shared_info* shinfo = skb_shinfo(skb);
    if (skb->cloned && atomic_sub_return(skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &shinfo->dataref))
        return;

    for (int i = 0; i < shinfo->nr_frags; i++)
        skb_frag_unref(skb, i);

    // Pages lent by a user buffer go back to their owner.
    if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
        auto* uarg = static_cast<ubuf_info*>(shinfo->destructor_arg);
        if (uarg->callback)
            uarg->callback(uarg, true);
    }

    if (shinfo->frag_list)
        skb_drop_list(&shinfo->frag_list);

    skb_free_head(skb);
}

extern "C" {

void skb_drop_list(sk_buff** listp)
{
    sk_buff* list = *listp;
    *listp = nullptr;
    while (list) {
        sk_buff* next = list->next;
        kfree_skb(list);
        list = next;
    }
}

void skb_release_head_state(sk_buff* skb)
{
    skb_dst_drop(skb);
    secpath_put(skb->sp);
    skb->sp = nullptr;
    if (skb->destructor) {
        WARN_ON(in_irq());
        skb->destructor(skb);
    }
    nf_conntrack_put(skb->nfct);
    kfree_skb(skb->nfct_reasm);
    nf_bridge_put(skb->nf_bridge);
}

void nf_bridge_free(nf_bridge_info* nf_bridge) { kfree(nf_bridge); }

void __init skb_init(void)
{
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(sk_buff), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(sk_buff_fclones), 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

sk_buff* __alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node)
{
    kmem_cache* cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
    bool pfmemalloc;

    if (sk_memalloc_socks() && (flags & SKB_ALLOC_RX))
        gfp_mask |= GFP_RESERVE_OK;

    auto* skb = static_cast<sk_buff*>(kmem_cache_alloc_node(cache, gfp_mask & ~GFP_ZONE_DMA, node));
    if (!skb)
        return nullptr;

    // The data area takes whatever slack the heap's size class gives.
    size = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
    auto* data = static_cast<unsigned char*>(kmalloc_reserve(size, gfp_mask, &pfmemalloc));
    if (!data) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    size = ksize(data) - SKB_SHINFO_SIZE;

    memset(skb, 0, HEADER_STATE_SIZE);
    skb->pfmemalloc = pfmemalloc;
    skb->truesize = SKB_TRUESIZE(size);
    atomic_set(&skb->users, 1);
    skb->head = data;
    skb->data = data;
    skb->tail = data;
    skb->end = data + size;

    skb_shared_info* shinfo = skb_shinfo(skb);
    memset(shinfo, 0, SHINFO_STATE_SIZE);
    atomic_set(&shinfo->dataref, 1);

    if (flags & SKB_ALLOC_FCLONE) {
        sk_buff_fclones* fclones = container_of(skb, sk_buff_fclones, skb1);
        skb->fclone = SKB_FCLONE_ORIG;
        atomic_set(&fclones->fclone_ref, 1);
        fclones->skb2.fclone = SKB_FCLONE_UNAVAILABLE;
        fclones->skb2.pfmemalloc = pfmemalloc;
    }
    return skb;
}

sk_buff* build_skb(void* data, unsigned int frag_size)
{
    unsigned int size = frag_size ? frag_size : ksize(data);

    auto* skb = static_cast<sk_buff*>(kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC));
    if (!skb)
        return nullptr;

    size -= SKB_SHINFO_SIZE;
    memset(skb, 0, HEADER_STATE_SIZE);
    skb->truesize = SKB_TRUESIZE(size);
    skb->head_frag = frag_size != 0;
    atomic_set(&skb->users, 1);
    skb->head = static_cast<unsigned char*>(data);
    skb->data = skb->head;
    skb->tail = skb->head;
    skb->end = skb->head + size;

    skb_shared_info* shinfo = skb_shinfo(skb);
    memset(shinfo, 0, SHINFO_STATE_SIZE);
    atomic_set(&shinfo->dataref, 1);
    return skb;
}

void* __netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask)
{
    void* data = nullptr;
    unsigned long flags;
    netdev_alloc_cache* nc;

    local_irq_save(flags);
    nc = this_cpu_ptr(&netdev_frag_cache);
    if (unlikely(!nc->frag_page))
        goto refill;
    if (nc->offset + fragsz > nc->size) {
        // No fragment of the block is still alive: the block is ours again.
        if (atomic_read(&nc->frag_page->_count) == (int)nc->pagecnt_bias)
            goto recycle;
        if (atomic_sub_return(nc->pagecnt_bias, &nc->frag_page->_count) == 0)
            goto recycle;
        goto refill;
    }
    goto carve;

refill:
    for (int order = NETDEV_FRAG_PAGE_MAX_ORDER; order >= 0; order--) {
        gfp_t gfp = gfp_mask;
        if (order)
            gfp |= GFP_COMPOUND | GFP_QUIET;
        nc->frag_page = alloc_pages(gfp, order);
        if (likely(nc->frag_page)) {
            nc->size = PAGE_SIZE << order;
            break;
        }
    }
    if (!nc->frag_page)
        goto out;

recycle:
    atomic_set(&nc->frag_page->_count, NETDEV_PAGECNT_MAX_BIAS);
    nc->pagecnt_bias = NETDEV_PAGECNT_MAX_BIAS;
    nc->offset = 0;

carve:
    data = static_cast<char*>(page_address(nc->frag_page)) + nc->offset;
    nc->offset += fragsz;
    nc->pagecnt_bias--;
out:
    local_irq_restore(flags);
    return data;
}

void* netdev_alloc_frag(unsigned int fragsz) { return __netdev_alloc_frag(fragsz, GFP_ATOMIC | GFP_COLD); }

sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp_mask)
{
    sk_buff* skb;
    unsigned int fragsz = SKB_DATA_ALIGN(length + NET_SKB_PAD) + SKB_SHINFO_SIZE;

    if (fragsz <= PAGE_SIZE && !(gfp_mask & (GFP_CAN_SLEEP | GFP_ZONE_DMA))) {
        if (sk_memalloc_socks())
            gfp_mask |= GFP_RESERVE_OK;
        void* data = __netdev_alloc_frag(fragsz, gfp_mask);
        if (likely(data)) {
            skb = build_skb(data, fragsz);
            if (unlikely(!skb))
                put_page(compound_head(virt_to_page(data)));
        } else {
            skb = nullptr;
        }
    } else {
        skb = __alloc_skb(length + NET_SKB_PAD, gfp_mask, SKB_ALLOC_RX, -1);
    }
    if (likely(skb)) {
        skb_reserve(skb, NET_SKB_PAD);
        skb->dev = dev;
    }
    return skb;
}

void skb_add_rx_frag(sk_buff* skb, int i, page* pg, int off, int size, unsigned int truesize)
{
    skb_fill_page_desc(skb, i, pg, off, size);
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
}

void __skb_fill_page_desc(sk_buff* skb, int i, page* pg, int off, int size)
{
    skb_frag_t* frag = &skb_shinfo(skb)->frags[i];
    frag->page = pg;
    frag->page_offset = off;
    frag->size = size;
    // A reserve page that nobody maps can only be the allocator's own.
    pg = compound_head(pg);
    if ((pg->index & 0xff) && !pg->mapping)
        skb->pfmemalloc = true;
}

void skb_frag_ref(sk_buff* skb, int f) { get_page(skb_shinfo(skb)->frags[f].page); }

void skb_frag_unref(sk_buff* skb, int f) { put_page(skb_shinfo(skb)->frags[f].page); }

void* skb_frag_address(const skb_frag_t* frag) { return static_cast<char*>(page_address(frag->page)) + frag->page_offset; }

void __kfree_skb(sk_buff* skb)
{
    skb_release_head_state(skb);
    skb_release_data(skb);
    kfree_skbmem(skb);
}

void kfree_skb(sk_buff* skb)
{
    if (unlikely(!skb))
        return;
    // The sole holder needs no atomic operation.
    if (likely(atomic_read(&skb->users) == 1))
        smp_rmb();
    else if (likely(!atomic_dec_and_test(&skb->users)))
        return;
    __kfree_skb(skb);
}

void consume_skb(sk_buff* skb) { kfree_skb(skb); }

void kfree_skb_partial(sk_buff* skb, bool head_stolen)
{
    if (head_stolen) {
        skb_release_head_state(skb);
        kmem_cache_free(skbuff_head_cache, skb);
    } else {
        __kfree_skb(skb);
    }
}

void skb_tx_error(sk_buff* skb)
{
    if (skb_zcopy(skb)) {
        auto* uarg = static_cast<ubuf_info*>(skb_shinfo(skb)->destructor_arg);
        if (uarg->callback)
            uarg->callback(uarg, false);
        skb_shinfo(skb)->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
    }
}

void* skb_put(sk_buff* skb, unsigned int len)
{
    unsigned char* tmp = skb->tail;
    BUG_ON(skb_is_nonlinear(skb));
    skb->tail += len;
    skb->len += len;
    if (unlikely(skb->tail > skb->end))
        skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
    return tmp;
}

void* skb_push(sk_buff* skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    if (unlikely(skb->data < skb->head))
        skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    return skb->data;
}

void* skb_pull(sk_buff* skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    skb->data += len;
    return skb->data;
}

void skb_trim(sk_buff* skb, unsigned int len)
{
    if (skb->len <= len)
        return;
    // Trimming paged data is the job of the paged-buffer code.
    if (WARN_ON(skb_is_nonlinear(skb)))
        return;
    skb->len = len;
    skb->tail = skb->data + len;
}

}  // extern "C"

namespace {

// Spliced packet pages: a reader of the pipe must never write into them
// (the pages may still belong to a packet), so nothing merges or steals.
void sock_pipe_buf_release(pipe_inode_info*, pipe_buffer* buf) { put_page(buf->page); }
int sock_pipe_buf_steal(pipe_inode_info*, pipe_buffer*) { return 1; }
void sock_pipe_buf_get(pipe_inode_info*, pipe_buffer* buf) { get_page(buf->page); }

const pipe_buf_operations sock_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = sock_pipe_buf_release,
    .steal = sock_pipe_buf_steal,
    .get = sock_pipe_buf_get,
};

void sock_spd_release(splice_pipe_desc* spd, unsigned int i) { put_page(spd->pages[i]); }

struct skb_splice_state {
    page* pages[MAX_SKB_FRAGS];
    partial_page partial[MAX_SKB_FRAGS];
    splice_pipe_desc spd;
    sock* sk;
    unsigned int offset;
    unsigned int len;
};

// Adds [addr, addr + n) of one page to the descriptor, extending the last
// entry when the bytes follow it; false when the descriptor is full.
bool splice_add_piece(skb_splice_state* st, u8* addr, unsigned int n)
{
    splice_pipe_desc* spd = &st->spd;
    page* pg = virt_to_page(addr);
    unsigned int off = reinterpret_cast<unsigned long>(addr) & (PAGE_SIZE - 1);
    if (spd->nr_pages) {
        int last = spd->nr_pages - 1;
        if (spd->pages[last] == pg && spd->partial[last].offset + spd->partial[last].len == off) {
            spd->partial[last].len += n;
            return true;
        }
    }
    if (spd->nr_pages == static_cast<int>(spd->nr_pages_max))
        return false;
    get_page(pg);
    spd->pages[spd->nr_pages] = pg;
    spd->partial[spd->nr_pages] = {off, n, 0};
    spd->nr_pages++;
    return true;
}

// Copies linear bytes that cannot be lent in place into the sock's page
// fragment; the bytes moved, 0 when no page could be had.
unsigned int splice_copy_linear(skb_splice_state* st, const u8* from, unsigned int n, u8** to)
{
    sock* sk = st->sk;
    page_frag* pfrag = (sk->sk_allocation & GFP_CAN_SLEEP) ? &current->task_frag : &sk->sk_frag;
    if (!sk_page_frag_refill(sk, pfrag))
        return 0;
    u8* dst = static_cast<u8*>(page_address(pfrag->page)) + pfrag->offset;
    unsigned int room = pfrag->size - pfrag->offset;
    // One pipe entry never crosses a page of a compound fragment.
    unsigned int in_page = PAGE_SIZE - (reinterpret_cast<unsigned long>(dst) & (PAGE_SIZE - 1));
    n = min(n, min(room, in_page));
    memcpy(dst, from, n);
    pfrag->offset += n;
    *to = dst;
    return n;
}

// One contiguous run of packet bytes; false stops the whole splice.
bool splice_segment(skb_splice_state* st, u8* base, unsigned int seg_len, bool copy)
{
    if (!st->len)
        return false;
    if (st->offset >= seg_len) {
        st->offset -= seg_len;
        return true;
    }
    u8* p = base + st->offset;
    unsigned int left = seg_len - st->offset;
    st->offset = 0;
    while (left && st->len) {
        unsigned int n = min(left, st->len);
        u8* addr = p;
        if (copy) {
            n = splice_copy_linear(st, p, n, &addr);
            if (!n)
                return false;
        } else {
            n = min(n, static_cast<unsigned int>(PAGE_SIZE - (reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1))));
        }
        if (!splice_add_piece(st, addr, n))
            return false;
        p += n;
        left -= n;
        st->len -= n;
    }
    return st->len != 0;
}

bool splice_one_skb(skb_splice_state* st, sk_buff* skb)
{
    // A heap head, or one shared with clones, is not ours to lend.
    bool copy = !skb->head_frag || skb_cloned(skb);
    if (!splice_segment(st, skb->data, skb_headlen(skb), copy))
        return false;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t* f = &skb_shinfo(skb)->frags[i];
        if (!splice_segment(st, static_cast<u8*>(skb_frag_address(f)), skb_frag_size(f), false))
            return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Moves up to len bytes from offset on into the pipe as page references.
// The sock lock is dropped around the pipe, which may sleep for room.
int skb_splice_bits(sk_buff* skb, unsigned int offset, pipe_inode_info* pipe, unsigned int len, unsigned int flags)
{
    skb_splice_state st;
    st.spd = {st.pages, st.partial, 0, MAX_SKB_FRAGS, flags, &sock_pipe_buf_ops, sock_spd_release};
    st.sk = skb->sk;
    st.offset = offset;
    st.len = len;
    if (splice_one_skb(&st, skb))
        for (sk_buff* f = skb_shinfo(skb)->frag_list; f; f = f->next)
            if (!splice_one_skb(&st, f))
                break;
    if (!st.spd.nr_pages)
        return 0;
    sock* sk = skb->sk;
    release_sock(sk);
    int ret = splice_to_pipe(pipe, &st.spd);
    lock_sock(sk);
    return ret;
}

}  // extern "C"
