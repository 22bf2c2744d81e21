// Integer id maps: the idr binds small non-negative ids to pointers, the
// ida only hands out ids.  Both are trees of 256-way layers; lookups run
// lock-free under RCU while one writer, serialised by the caller, changes
// the tree.
#pragma once

#include <drelm/bitmap.h>
#include <drelm/gfp.h>
#include <drelm/preempt.h>
#include <drelm/rcupdate.h>
#include <drelm/spinlock.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK ((1 << IDR_BITS) - 1)
#define MAX_IDR_SHIFT (sizeof(int) * 8 - 1)
#define MAX_IDR_BIT (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)

extern "C" {
struct idr_layer {
    int prefix;                          // the id bits above this layer's span
    DECLARE_BITMAP(bitmap, IDR_SIZE);    // leaf: slot used; inner: subtree full
    idr_layer* ary[1 << IDR_BITS];
    int count;                           // non-empty slots
    int layer;                           // distance from the leaves
    rcu_head rcu_head;
};

struct idr {
    idr_layer* hint;     // the leaf of the last allocation
    idr_layer* top;
    idr_layer* id_free;  // spare zeroed layers, linked through slot 0
    int layers;
    int id_free_cnt;
    spinlock_t lock;     // guards the free list (and an ida's spare bitmap)
};

// An ida leaf: 128 bytes holding a busy count and 992 id bits.
#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
    long nr_busy;
    unsigned long bitmap[IDA_BITMAP_LONGS];
};

struct ida {
    idr idr;
    ida_bitmap* free_bitmap;
};

void idr_init_cache(void);
void idr_init(idr* idp);
void idr_preload(gfp_t gfp_mask);
int idr_alloc(idr* idp, void* ptr, int start, int end, gfp_t gfp_mask);
void* idr_find_slowpath(idr* idp, int id);
int idr_for_each(idr* idp, int (*fn)(int id, void* p, void* data), void* data);
void* idr_get_next(idr* idp, int* nextid);
void* idr_replace(idr* idp, void* ptr, int id);
void idr_remove(idr* idp, int id);
void idr_destroy(idr* idp);
void __idr_remove_all(idr* idp);
int __idr_pre_get(idr* idp, gfp_t gfp_mask);
int __idr_get_new_above(idr* idp, void* ptr, int starting_id, int* id);

void ida_init(ida* ida);
int ida_pre_get(ida* ida, gfp_t gfp_mask);
int ida_get_new_above(ida* ida, int starting_id, int* p_id);
void ida_remove(ida* ida, int id);
void ida_destroy(ida* ida);
int ida_simple_get(ida* ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(ida* ida, unsigned int id);
}

#define IDR_INIT(name) {nullptr, nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(name.lock)}
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)
#define IDA_INIT(name) {IDR_INIT((name).idr), nullptr}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

// Ends the section begun by idr_preload.  There is no kernel preemption,
// so the task kept its CPU throughout.
static inline void idr_preload_end(void) { preempt_enable(); }

// Lookup: ids next to the last allocation are one load through the hint.
static inline void* idr_find(idr* idr, int id)
{
    idr_layer* hint = rcu_dereference_raw(idr->hint);
    if (hint && (id & ~IDR_MASK) == hint->prefix)
        return rcu_dereference_raw(hint->ary[id & IDR_MASK]);
    return idr_find_slowpath(idr, id);
}

#define idr_for_each_entry(idp, entry, id)                                    \
    for (id = 0; ((entry) = (__typeof__(entry))idr_get_next((idp), &(id))) != nullptr; ++id)

static inline int ida_get_new(ida* ida, int* p_id) { return ida_get_new_above(ida, 0, p_id); }
