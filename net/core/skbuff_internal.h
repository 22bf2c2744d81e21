// What the packet-buffer files share: the clone-pair object, the caches
// and the data-area helpers.
#pragma once

#include <drelm/mm.h>
#include <drelm/skbuff.h>

struct kmem_cache;

// A header and its companion for one fast clone, with their shared count.
struct sk_buff_fclones {
    sk_buff skb1;
    sk_buff skb2;
    atomic_t fclone_ref;
};

extern kmem_cache* skbuff_head_cache;
extern kmem_cache* skbuff_fclone_cache;

void* kmalloc_reserve(size_t size, gfp_t flags, bool* pfmemalloc);
void skb_free_head(sk_buff* skb);
void skb_release_data(sk_buff* skb);

// The first page of the (possibly compound) page holding x.
static inline page* virt_to_head_page(const void* x) { return compound_head(virt_to_page(x)); }
