// Hash chains whose end is a marker carrying a value (the slot number)
// instead of a null pointer: a lock-free reader that reaches the end of a
// chain learns whether it was still walking the chain it started in, or
// followed a node that had moved to another one meanwhile.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/rcupdate.h>

static inline hlist_node* nulls_marker(unsigned long value)
{
    return reinterpret_cast<hlist_node*>((value << 1) | 1);
}
static inline bool is_a_nulls(const hlist_node* p) { return reinterpret_cast<unsigned long>(p) & 1; }
static inline unsigned long get_nulls_value(const hlist_node* p) { return reinterpret_cast<unsigned long>(p) >> 1; }

static inline void INIT_HLIST_NULLS_HEAD(hlist_head* h, unsigned long value) { h->first = nulls_marker(value); }
static inline bool hlist_nulls_empty(const hlist_head* h) { return is_a_nulls(READ_ONCE(h->first)); }

static inline void hlist_nulls_add_head_rcu(hlist_node* n, hlist_head* h)
{
    hlist_node* first = h->first;
    // A reader may still stand on n from its last life and read this link.
    WRITE_ONCE(n->next, first);
    n->pprev = &h->first;
    rcu_assign_pointer(h->first, n);
    if (!is_a_nulls(first))
        first->pprev = &n->next;
}

// The removed node keeps its forward link, so that a reader standing on
// it still reaches a marker.
static inline void hlist_nulls_del_init_rcu(hlist_node* n)
{
    if (!n->pprev)
        return;
    hlist_node* next = n->next;
    WRITE_ONCE(*n->pprev, next);
    if (!is_a_nulls(next))
        next->pprev = n->pprev;
    n->pprev = nullptr;
}

// pos walks the entries; node ends on the marker that stopped the walk.
#define hlist_nulls_for_each_entry_rcu(pos, node, head, member)                                  \
    for (node = rcu_dereference((head)->first);                                                  \
         !is_a_nulls(node) && ((pos = container_of(node, __typeof__(*(pos)), member)), true);     \
         node = rcu_dereference(node->next))

#define hlist_nulls_for_each_entry(pos, node, head, member)                                      \
    for (node = (head)->first; !is_a_nulls(node) && ((pos = container_of(node, __typeof__(*(pos)), member)), true); \
         node = node->next)
