// Packet buffers: the two header caches, allocation of a header with its
// data area, release by reference, and the four pointer moves with their
// fatal overflow reports.
#include <drelm/skbuff.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/preempt.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/page.h>

extern "C" {
// Sockets entitled to the emergency reserves (none until such sockets
// exist).
extern int memalloc_socks;
}

namespace {

kmem_cache* skbuff_head_cache;
kmem_cache* skbuff_fclone_cache;

// A header and its companion for one fast clone, with their shared count.
struct sk_buff_fclones {
    sk_buff skb1;
    sk_buff skb2;
    atomic_t fclone_ref;
};

constexpr unsigned int SHINFO_SIZE = SKB_DATA_ALIGN(sizeof(skb_shared_info));
// A buffer is charged its block plus one such size for the header.
static_assert(SKB_DATA_ALIGN(sizeof(sk_buff)) == SHINFO_SIZE);

// The bytes of the header that an allocation clears.
constexpr size_t HEADER_STATE_SIZE = __builtin_offsetof(sk_buff, tail);
// The part of the shared info an allocation clears.
constexpr size_t SHINFO_STATE_SIZE = __builtin_offsetof(skb_shared_info, dataref);

[[noreturn]] void skb_panic(sk_buff* skb, unsigned int sz, void* addr, const char* msg)
{
    printk(KERN_EMERG "skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
           skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
           skb->dev ? *reinterpret_cast<const char* const*>(skb->dev) : "<NULL>");
    BUG();
}

// A heap block for the data area; reserves only when nothing else works.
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

void skb_release_data(sk_buff* skb)
{
    skb_shared_info* shinfo = skb_shinfo(skb);
    if (skb->cloned && atomic_sub_return(skb->nohdr ? (1 << 16) + 1 : 1, &shinfo->dataref))
        return;

    for (int i = 0; i < shinfo->nr_frags; i++)
        put_page(shinfo->frags[i].page);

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

void skb_release_head_state(sk_buff* skb)
{
    // Routes, security paths, connection tracking and bridge records are
    // attached by code that brings its own release; nothing attaches them
    // before that code exists.
    WARN_ON(skb->route_ref & ~1ul);
    skb->route_ref = 0;
    WARN_ON(skb->sp);
    if (skb->destructor) {
        WARN_ON(in_irq());
        skb->destructor(skb);
    }
    WARN_ON(skb->nfct || skb->nf_bridge);
    kfree_skb(skb->nfct_reasm);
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

extern "C" {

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

    if (memalloc_socks && (flags & SKB_ALLOC_RX))
        gfp_mask |= GFP_RESERVE_OK;

    auto* skb = static_cast<sk_buff*>(kmem_cache_alloc_node(cache, gfp_mask & ~GFP_ZONE_DMA, node));
    if (!skb)
        return nullptr;

    // The data area takes whatever slack the heap's size class gives.
    size = SKB_DATA_ALIGN(size) + SHINFO_SIZE;
    auto* data = static_cast<unsigned char*>(kmalloc_reserve(size, gfp_mask, &pfmemalloc));
    if (!data) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    size = ksize(data) - SHINFO_SIZE;

    memset(skb, 0, HEADER_STATE_SIZE);
    skb->pfmemalloc = pfmemalloc;
    skb->truesize = size + SKB_DATA_ALIGN(sizeof(sk_buff)) + SHINFO_SIZE;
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

    size -= SHINFO_SIZE;
    memset(skb, 0, HEADER_STATE_SIZE);
    skb->truesize = size + SKB_DATA_ALIGN(sizeof(sk_buff)) + SHINFO_SIZE;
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
