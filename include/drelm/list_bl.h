// Hash-bucket lists whose head word doubles as the bucket's lock: bit 0 of
// the first-node pointer is a bit spinlock taken by writers, and readers
// simply mask it off.  One word per bucket is all a large table costs.
#pragma once

#include <drelm/list.h>
#include <drelm/rcupdate.h>
#include <asm/bitops.h>
#include <asm/processor.h>

#define LIST_BL_LOCKMASK 1UL

struct hlist_bl_node {
    hlist_bl_node* next;
    hlist_bl_node** pprev;
};
struct hlist_bl_head {
    hlist_bl_node* first;
};

#define INIT_HLIST_BL_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_BL_NODE(hlist_bl_node* h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}

static inline bool hlist_bl_unhashed(const hlist_bl_node* h) { return !h->pprev; }

static inline hlist_bl_node* hlist_bl_first(hlist_bl_head* h)
{
    return (hlist_bl_node*)((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

static inline bool hlist_bl_empty(const hlist_bl_head* h)
{
    return !((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

// Stores a new first node, keeping the lock bit as it is (set: the caller
// holds the lock).
static inline void hlist_bl_set_first(hlist_bl_head* h, hlist_bl_node* n)
{
    WRITE_ONCE(h->first, (hlist_bl_node*)((unsigned long)n | LIST_BL_LOCKMASK));
}

static inline void hlist_bl_lock(hlist_bl_head* b)
{
    while (test_and_set_bit_lock(0, (volatile unsigned long*)b)) {
        while (test_bit(0, (const volatile unsigned long*)b))
            cpu_relax();
    }
}

static inline void hlist_bl_unlock(hlist_bl_head* b)
{
    clear_bit_unlock(0, (volatile unsigned long*)b);
}

static inline bool hlist_bl_is_locked(hlist_bl_head* b)
{
    return test_bit(0, (const volatile unsigned long*)b);
}

// The node's own links are written first; a barrier then publishes it as
// the new first node, so a lock-free reader never sees a half-linked node.
static inline void hlist_bl_add_head_rcu(hlist_bl_node* n, hlist_bl_head* h)
{
    hlist_bl_node* first = hlist_bl_first(h);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    smp_wmb();
    hlist_bl_set_first(h, n);
}

static inline void hlist_bl_add_head(hlist_bl_node* n, hlist_bl_head* h)
{
    hlist_bl_add_head_rcu(n, h);
}

// Unlinks a node; the caller holds the bucket lock, which lives in the word
// that pprev may point at, so the lock bit is carried over.
static inline void __hlist_bl_del(hlist_bl_node* n)
{
    hlist_bl_node* next = n->next;
    hlist_bl_node** pprev = n->pprev;
    unsigned long lock = (unsigned long)*pprev & LIST_BL_LOCKMASK;
    WRITE_ONCE(*pprev, (hlist_bl_node*)((unsigned long)next | lock));
    if (next)
        next->pprev = pprev;
}

static inline void hlist_bl_del_init(hlist_bl_node* n)
{
    if (!hlist_bl_unhashed(n)) {
        __hlist_bl_del(n);
        INIT_HLIST_BL_NODE(n);
    }
}

#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)                  \
    for (pos = hlist_bl_first(head);                                          \
         pos && ({ tpos = container_of(pos, __typeof__(*tpos), member); 1; }); \
         pos = READ_ONCE(pos->next))
