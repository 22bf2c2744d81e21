// Radix tree: an unsigned 32-bit index maps to a pointer-sized item, with
// three tag bits per item summarised up the tree.  Lookups and iteration
// run under RCU without locks; changes are serialised by the caller.
#pragma once

#include <drelm/bitops.h>
#include <drelm/bug.h>
#include <drelm/gfp.h>
#include <drelm/preempt.h>
#include <drelm/rcupdate.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_TAG_LONGS ((RADIX_TREE_MAP_SIZE + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH ((RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)

// A slot value with this bit set is a node (or, seen by a lock-free
// reader, a moved slot: the lookup must be retried).
#define RADIX_TREE_INDIRECT_PTR 1
#define RADIX_TREE_RETRY ((void*)RADIX_TREE_INDIRECT_PTR)

// The root tag bits live above the allocation flags.
#define __GFP_BITS_SHIFT 25

extern "C" {
struct radix_tree_node {
    unsigned int height;  // 1 for a bottom node
    unsigned int count;   // non-empty slots
    union {
        radix_tree_node* parent;
        rcu_head rcu_head;  // while waiting to be freed
    };
    void* slots[RADIX_TREE_MAP_SIZE];
    unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree_root {
    unsigned int height;
    gfp_t gfp_mask;  // low 25 bits: node allocation flags; 25-27: root tags
    radix_tree_node* rnode;
};

struct radix_tree_iter {
    unsigned long index;       // of the current slot
    unsigned long next_index;  // one past the current chunk
    unsigned long tags;        // of the current chunk, bit 0 = current slot
};

void radix_tree_init(void);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_insert(radix_tree_root* root, unsigned long index, void* item);
void* radix_tree_lookup(radix_tree_root* root, unsigned long index);
void** radix_tree_lookup_slot(radix_tree_root* root, unsigned long index);
void* radix_tree_delete(radix_tree_root* root, unsigned long index);
void* radix_tree_tag_set(radix_tree_root* root, unsigned long index, unsigned int tag);
void* radix_tree_tag_clear(radix_tree_root* root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(radix_tree_root* root, unsigned long index, unsigned int tag);
int radix_tree_tagged(radix_tree_root* root, unsigned int tag);
void** radix_tree_next_chunk(radix_tree_root* root, radix_tree_iter* iter, unsigned flags);
unsigned int radix_tree_gang_lookup(radix_tree_root* root, void** results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(radix_tree_root* root, void*** results, unsigned long* indices,
                                         unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(radix_tree_root* root, void** results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(radix_tree_root* root, void*** results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(radix_tree_root* root, unsigned long* first_indexp,
                                             unsigned long last_index, unsigned long nr_to_tag,
                                             unsigned int fromtag, unsigned int totag);
unsigned long radix_tree_next_hole(radix_tree_root* root, unsigned long index, unsigned long max_scan);
unsigned long radix_tree_prev_hole(radix_tree_root* root, unsigned long index, unsigned long max_scan);
unsigned long radix_tree_locate_item(radix_tree_root* root, void* item);
}

#define RADIX_TREE_INIT(mask) {0, (mask), nullptr}
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(mask)
#define INIT_RADIX_TREE(root, mask)                                           \
    do {                                                                      \
        (root)->height = 0;                                                   \
        (root)->gfp_mask = (mask);                                            \
        (root)->rnode = nullptr;                                              \
    } while (0)

static inline bool radix_tree_is_indirect_ptr(void* ptr) { return (unsigned long)ptr & RADIX_TREE_INDIRECT_PTR; }
static inline int radix_tree_deref_retry(void* arg) { return unlikely((unsigned long)arg & RADIX_TREE_INDIRECT_PTR); }
static inline void* radix_tree_deref_slot(void** pslot) { return rcu_dereference(*pslot); }
static inline void radix_tree_replace_slot(void** pslot, void* item)
{
    BUG_ON(radix_tree_is_indirect_ptr(item));
    rcu_assign_pointer(*pslot, item);
}

// Ends the section begun by a successful radix_tree_preload.
static inline void radix_tree_preload_end(void) { preempt_enable(); }

// Iteration: flags carry the tag number in bits 0-7.
#define RADIX_TREE_ITER_TAG_MASK 0x00FF
#define RADIX_TREE_ITER_TAGGED 0x0100
#define RADIX_TREE_ITER_CONTIG 0x0200

static __always_inline void** radix_tree_iter_init(radix_tree_iter* iter, unsigned long start)
{
    // next_index = start and index = 0 make the first chunk search begin
    // at start (an index of 0 afterwards only means the very start).
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

static __always_inline unsigned radix_tree_chunk_size(radix_tree_iter* iter)
{
    return iter->next_index - iter->index;
}

// The next slot within the current chunk, or NULL when the chunk is done.
static __always_inline void** radix_tree_next_slot(void** slot, radix_tree_iter* iter, unsigned flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (likely(iter->tags & 1ul)) {
            iter->index++;
            return slot + 1;
        }
        if (!(flags & RADIX_TREE_ITER_CONTIG) && likely(iter->tags)) {
            unsigned offset = __ffs(iter->tags);
            iter->tags >>= offset;
            iter->index += offset + 1;
            return slot + offset + 1;
        }
    } else {
        unsigned size = radix_tree_chunk_size(iter) - 1;
        while (size--) {
            slot++;
            iter->index++;
            if (likely(*slot))
                return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                // A hole ends a contiguous walk for good.
                iter->next_index = 0;
                break;
            }
        }
    }
    return nullptr;
}

#define radix_tree_for_each_chunk(slot, root, iter, start, flags)             \
    for (slot = radix_tree_iter_init(iter, start); (slot = radix_tree_next_chunk(root, iter, flags));)

#define radix_tree_for_each_chunk_slot(slot, iter, flags) \
    for (; slot; slot = radix_tree_next_slot(slot, iter, flags))

#define radix_tree_for_each_slot(slot, root, iter, start)                     \
    for (slot = radix_tree_iter_init(iter, start);                            \
         slot || (slot = radix_tree_next_chunk(root, iter, 0));               \
         slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                   \
    for (slot = radix_tree_iter_init(iter, start);                            \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG)); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)              \
    for (slot = radix_tree_iter_init(iter, start);                            \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
