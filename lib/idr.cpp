// Integer id maps.
//
// A tree of L levels covers ids 0 to 2^min(8L, 31) - 1.  New layers, the
// top pointer, the hint and slot values are published after a write
// barrier and layers are freed only after a grace period, so lock-free
// readers see either the old or the new tree.
#include <drelm/idr.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/printk.h>

namespace {

kmem_cache* idr_layer_cache;
DEFINE_SPINLOCK(simple_ida_lock);

}  // namespace

// The per-CPU preload pool: zeroed layers linked through slot 0.
DEFINE_PER_CPU(idr_layer*, idr_preload_head);
DEFINE_PER_CPU(int, idr_preload_cnt);

namespace {

// The largest id a tree of `layers` levels can hold.
int idr_max(int layers)
{
    int bits = min(layers * IDR_BITS, (int)MAX_IDR_SHIFT);
    return (int)((1U << bits) - 1);
}

// The prefix mask of a layer at level `layer`: every bit above its span.
int idr_layer_prefix_mask(int layer) { return ~idr_max(layer + 1); }

idr_layer* get_from_free_list(idr* idp)
{
    spin_lock_irqsave_guard g(&idp->lock);
    idr_layer* p = idp->id_free;
    if (p) {
        idp->id_free = p->ary[0];
        idp->id_free_cnt--;
        p->ary[0] = nullptr;
    }
    return p;
}

// With layer_idr (the older interface) only that idr's free list is used;
// otherwise the cache, then this CPU's preload pool.
idr_layer* idr_layer_alloc(gfp_t gfp_mask, idr* layer_idr)
{
    if (layer_idr)
        return get_from_free_list(layer_idr);

    idr_layer* layer = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp_mask | GFP_QUIET));
    if (layer)
        return layer;

    // The preload pool serves only the task that filled it.
    if (in_interrupt())
        return nullptr;

    layer = __this_cpu_read(idr_preload_head);
    if (layer) {
        __this_cpu_write(idr_preload_head, layer->ary[0]);
        __this_cpu_dec(idr_preload_cnt);
        layer->ary[0] = nullptr;
        return layer;
    }

    // Both failed: try again, this time letting the failure be reported.
    return static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
}

void idr_layer_rcu_free(rcu_head* head)
{
    idr_layer* layer = container_of(head, idr_layer, rcu_head);
    kmem_cache_free(idr_layer_cache, layer);
}

void free_layer(idr* idp, idr_layer* p)
{
    if (idp->hint == p)
        RCU_INIT_POINTER(idp->hint, nullptr);
    call_rcu(&p->rcu_head, idr_layer_rcu_free);
}

// Free-list layers were never visible to readers.
void __move_to_free_list(idr* idp, idr_layer* p)
{
    p->ary[0] = idp->id_free;
    idp->id_free = p;
    idp->id_free_cnt++;
}

void move_to_free_list(idr* idp, idr_layer* p)
{
    spin_lock_irqsave_guard g(&idp->lock);
    __move_to_free_list(idp, p);
}

// Marks the slot of id used in its leaf and propagates "full" upwards.
void idr_mark_full(idr_layer** pa, int id)
{
    idr_layer* p = pa[0];
    int l = 0;

    __set_bit(id & IDR_MASK, p->bitmap);
    while (bitmap_full(p->bitmap, IDR_SIZE)) {
        if (!(p = pa[++l]))
            break;
        id >>= IDR_BITS;
        __set_bit(id & IDR_MASK, p->bitmap);
    }
}

// Finds the lowest free leaf slot at or above *starting_id, creating the
// layers below the top on the way; pa receives the path from the leaf up.
// -EAGAIN asks the caller to grow the tree for the id left in *starting_id.
int sub_alloc(idr* idp, int* starting_id, idr_layer** pa, gfp_t gfp_mask, idr* layer_idr)
{
    int id = *starting_id;

restart:
    idr_layer* p = idp->top;
    int l = idp->layers;
    pa[l--] = nullptr;
    for (;;) {
        int n = (id >> (IDR_BITS * l)) & IDR_MASK;
        int m = find_next_zero_bit(p->bitmap, IDR_SIZE, n);
        if (m == IDR_SIZE) {
            // This subtree is full: go up and on to the next one.
            l++;
            int oid = id;
            long long next = ((long long)id | ((1LL << (IDR_BITS * l)) - 1)) + 1;
            if (next >= MAX_IDR_BIT)
                return -ENOSPC;
            id = (int)next;
            if (id > idr_max(idp->layers)) {
                *starting_id = id;
                return -EAGAIN;
            }
            p = pa[l];
            BUG_ON(!p);
            int sh = IDR_BITS * (l + 1);
            if (sh < 31 && (oid >> sh) != (id >> sh))
                goto restart;
            continue;
        }
        if (m != n) {
            int sh = IDR_BITS * l;
            id = ((id >> sh) ^ n ^ m) << sh;
        }
        if (id < 0)
            return -ENOSPC;
        if (l == 0)
            break;

        if (!p->ary[m]) {
            idr_layer* layer = idr_layer_alloc(gfp_mask, layer_idr);
            if (!layer)
                return -ENOMEM;
            layer->layer = l - 1;
            layer->prefix = id & idr_layer_prefix_mask(layer->layer);
            rcu_assign_pointer(p->ary[m], layer);
            p->count++;
        }
        pa[l--] = p;
        p = p->ary[m];
    }

    pa[l] = p;
    return id;
}

int idr_get_empty_slot(idr* idp, int starting_id, idr_layer** pa, gfp_t gfp_mask, idr* layer_idr)
{
    int id = starting_id;

    for (;;) {
        idr_layer* p = idp->top;
        int layers = idp->layers;
        if (unlikely(!p)) {
            if (!(p = idr_layer_alloc(gfp_mask, layer_idr)))
                return -ENOMEM;
            p->layer = 0;
            layers = 1;
        }

        // Grow by whole levels at the top until the id fits.
        while (id > idr_max(layers)) {
            layers++;
            if (!p->count) {
                // An empty tree just raises its single layer.
                p->layer++;
                WARN_ON_ONCE(p->prefix);
                continue;
            }
            idr_layer* layer = idr_layer_alloc(gfp_mask, layer_idr);
            if (!layer) {
                // Undo the levels built in this call; they go to the
                // free list, since readers never saw them.
                spin_lock_irqsave_guard g(&idp->lock);
                for (idr_layer* built = p; p && p != idp->top; built = p) {
                    p = p->ary[0];
                    built->ary[0] = nullptr;
                    built->count = 0;
                    bitmap_clear(built->bitmap, 0, IDR_SIZE);
                    __move_to_free_list(idp, built);
                }
                return -ENOMEM;
            }
            layer->ary[0] = p;
            layer->count = 1;
            layer->layer = layers - 1;
            layer->prefix = id & idr_layer_prefix_mask(layer->layer);
            if (bitmap_full(p->bitmap, IDR_SIZE))
                __set_bit(0, layer->bitmap);
            p = layer;
        }
        rcu_assign_pointer(idp->top, p);
        idp->layers = layers;

        int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
        if (v != -EAGAIN)
            return v;
    }
}

void idr_fill_slot(idr* idp, void* ptr, int id, idr_layer** pa)
{
    rcu_assign_pointer(idp->hint, pa[0]);
    rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], static_cast<idr_layer*>(ptr));
    pa[0]->count++;
    idr_mark_full(pa, id);
}

void idr_remove_warning(int id)
{
    printk(KERN_WARNING "idr_remove called for id=%d which is not allocated.\n", id);
    dump_stack();
}

void sub_remove(idr* idp, int shift, int id)
{
    idr_layer* p = idp->top;
    idr_layer** pa[MAX_IDR_LEVEL + 1];
    idr_layer*** paa = &pa[0];

    *paa = nullptr;
    *++paa = &idp->top;

    // The subtrees on the way are no longer full.
    while (shift > 0 && p) {
        int n = (id >> shift) & IDR_MASK;
        __clear_bit(n, p->bitmap);
        *++paa = &p->ary[n];
        p = p->ary[n];
        shift -= IDR_BITS;
    }
    int n = id & IDR_MASK;
    if (likely(p && test_bit(n, p->bitmap))) {
        __clear_bit(n, p->bitmap);
        rcu_assign_pointer(p->ary[n], nullptr);
        // Layers whose count drops to 0 are unlinked and freed.
        idr_layer* to_free = nullptr;
        while (*paa && !--((**paa)->count)) {
            if (to_free)
                free_layer(idp, to_free);
            to_free = **paa;
            **paa-- = nullptr;
        }
        if (!*paa)
            idp->layers = 0;
        if (to_free)
            free_layer(idp, to_free);
    } else {
        idr_remove_warning(id);
    }
}

void free_subtree(idr* idp, idr_layer* p)
{
    if (p->layer > 0)
        for (int i = 0; i < IDR_SIZE; i++)
            if (p->ary[i])
                free_subtree(idp, p->ary[i]);
    free_layer(idp, p);
}

void free_bitmap(ida* ida, ida_bitmap* bitmap)
{
    // One spare is kept; any other goes back to the allocator.
    if (!ida->free_bitmap) {
        spin_lock_irqsave_guard g(&ida->idr.lock);
        if (!ida->free_bitmap) {
            ida->free_bitmap = bitmap;
            bitmap = nullptr;
        }
    }
    kfree(bitmap);
}

}  // namespace

extern "C" {

void idr_init_cache(void)
{
    idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_init(idr* idp)
{
    memset(idp, 0, sizeof(*idp));
    spin_lock_init(&idp->lock);
}

// Fills this CPU's pool so that idr_alloc with non-sleeping flags succeeds
// under the caller's lock; gives up silently when memory is short.
void idr_preload(gfp_t gfp_mask)
{
    WARN_ON_ONCE(in_interrupt());
    while (__this_cpu_read(idr_preload_cnt) < (int)MAX_IDR_FREE) {
        idr_layer* layer = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
        if (!layer)
            break;
        layer->ary[0] = __this_cpu_read(idr_preload_head);
        __this_cpu_write(idr_preload_head, layer);
        __this_cpu_inc(idr_preload_cnt);
    }
}

int idr_alloc(idr* idp, void* ptr, int start, int end, gfp_t gfp_mask)
{
    int max = end > 0 ? end - 1 : INT_MAX;
    idr_layer* pa[MAX_IDR_LEVEL + 1];

    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    if (unlikely(max < start))
        return -ENOSPC;

    int id = idr_get_empty_slot(idp, start, pa, gfp_mask, nullptr);
    if (unlikely(id < 0))
        return id;
    if (unlikely(id > max))
        return -ENOSPC;

    idr_fill_slot(idp, ptr, id, pa);
    return id;
}

void* idr_find_slowpath(idr* idp, int id)
{
    if (id < 0)
        return nullptr;
    idr_layer* p = rcu_dereference_raw(idp->top);
    if (!p)
        return nullptr;
    int n = (p->layer + 1) * IDR_BITS;
    if (id > idr_max(p->layer + 1))
        return nullptr;
    while (n > 0 && p) {
        n -= IDR_BITS;
        p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
    }
    return p;
}

int idr_for_each(idr* idp, int (*fn)(int id, void* p, void* data), void* data)
{
    idr_layer* pa[MAX_IDR_LEVEL + 1];
    idr_layer** paa = &pa[0];
    int n = idp->layers * IDR_BITS;
    idr_layer* p = rcu_dereference_raw(idp->top);
    long long max = idr_max(idp->layers);

    for (long long id = 0; id <= max;) {
        while (n > 0 && p) {
            n -= IDR_BITS;
            *paa++ = p;
            p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
        }
        if (p) {
            int error = fn((int)id, p, data);
            if (error)
                return error;
        }
        // Skip the whole subtree where the descent stopped, then climb as
        // far as the new id leaves the current layers.
        id += 1LL << n;
        while (n < fls64(id) && paa > pa) {
            n += IDR_BITS;
            p = *--paa;
        }
    }
    return 0;
}

void* idr_get_next(idr* idp, int* nextidp)
{
    idr_layer* pa[MAX_IDR_LEVEL + 1];
    idr_layer** paa = &pa[0];
    idr_layer* p = rcu_dereference_raw(idp->top);
    if (!p)
        return nullptr;
    int n = (p->layer + 1) * IDR_BITS;
    long long max = idr_max(p->layer + 1);

    for (long long id = *nextidp; id >= 0 && id <= max;) {
        while (n > 0 && p) {
            n -= IDR_BITS;
            *paa++ = p;
            p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
        }
        if (p) {
            *nextidp = (int)id;
            return p;
        }
        // The id need not be aligned: move to the next multiple of 2^n.
        id = ((id >> n) + 1) << n;
        while (n < fls64(id) && paa > pa) {
            n += IDR_BITS;
            p = *--paa;
        }
    }
    return nullptr;
}

void* idr_replace(idr* idp, void* ptr, int id)
{
    if (id < 0)
        return ERR_PTR(-EINVAL);
    idr_layer* p = idp->top;
    if (!p)
        return ERR_PTR(-EINVAL);
    if (id > idr_max(p->layer + 1))
        return ERR_PTR(-EINVAL);

    int n = p->layer * IDR_BITS;
    while (n > 0 && p) {
        p = p->ary[(id >> n) & IDR_MASK];
        n -= IDR_BITS;
    }
    n = id & IDR_MASK;
    if (unlikely(!p || !test_bit(n, p->bitmap)))
        return ERR_PTR(-ENOENT);

    void* old = p->ary[n];
    rcu_assign_pointer(p->ary[n], static_cast<idr_layer*>(ptr));
    return old;
}

void idr_remove(idr* idp, int id)
{
    if (id < 0)
        return;
    if (id > idr_max(idp->layers)) {
        idr_remove_warning(id);
        return;
    }

    sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);

    // Only the leftmost child left: it becomes the top.
    while (idp->top && idp->top->count == 1 && idp->layers > 1 && idp->top->ary[0]) {
        idr_layer* to_free = idp->top;
        rcu_assign_pointer(idp->top, to_free->ary[0]);
        --idp->layers;
        to_free->count = 0;
        bitmap_clear(to_free->bitmap, 0, IDR_SIZE);
        free_layer(idp, to_free);
    }
    while (idp->id_free_cnt >= (int)MAX_IDR_FREE)
        kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}

void __idr_remove_all(idr* idp)
{
    idr_layer* p = idp->top;
    rcu_assign_pointer(idp->top, nullptr);
    if (p)
        free_subtree(idp, p);
    idp->layers = 0;
}

void idr_destroy(idr* idp)
{
    __idr_remove_all(idp);
    while (idp->id_free_cnt)
        kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}

int __idr_pre_get(idr* idp, gfp_t gfp_mask)
{
    while (idp->id_free_cnt < (int)MAX_IDR_FREE) {
        idr_layer* layer = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
        if (!layer)
            return 0;
        move_to_free_list(idp, layer);
    }
    return 1;
}

int __idr_get_new_above(idr* idp, void* ptr, int starting_id, int* id)
{
    idr_layer* pa[MAX_IDR_LEVEL + 1];
    int rv = idr_get_empty_slot(idp, starting_id, pa, 0, idp);
    if (rv < 0)
        return rv == -ENOMEM ? -EAGAIN : rv;
    idr_fill_slot(idp, ptr, rv, pa);
    *id = rv;
    return 0;
}

void ida_init(ida* ida)
{
    memset(ida, 0, sizeof(*ida));
    idr_init(&ida->idr);
}

int ida_pre_get(ida* ida, gfp_t gfp_mask)
{
    if (!__idr_pre_get(&ida->idr, gfp_mask))
        return 0;
    if (!ida->free_bitmap) {
        ida_bitmap* bitmap = static_cast<ida_bitmap*>(kmalloc(sizeof(ida_bitmap), gfp_mask));
        if (!bitmap)
            return 0;
        free_bitmap(ida, bitmap);
    }
    return 1;
}

int ida_get_new_above(ida* ida, int starting_id, int* p_id)
{
    idr_layer* pa[MAX_IDR_LEVEL + 1];
    int idr_id = starting_id / IDA_BITMAP_BITS;
    int offset = starting_id % IDA_BITMAP_BITS;

    for (;;) {
        int t = idr_get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
        if (t < 0)
            return t == -ENOMEM ? -EAGAIN : t;
        if ((long long)t * IDA_BITMAP_BITS >= MAX_IDR_BIT)
            return -ENOSPC;
        if (t != idr_id)
            offset = 0;
        idr_id = t;

        ida_bitmap* bitmap = reinterpret_cast<ida_bitmap*>(pa[0]->ary[idr_id & IDR_MASK]);
        if (!bitmap) {
            {
                spin_lock_irqsave_guard g(&ida->idr.lock);
                bitmap = ida->free_bitmap;
                ida->free_bitmap = nullptr;
            }
            if (!bitmap)
                return -EAGAIN;
            memset(bitmap, 0, sizeof(*bitmap));
            rcu_assign_pointer(pa[0]->ary[idr_id & IDR_MASK], reinterpret_cast<idr_layer*>(bitmap));
            pa[0]->count++;
        }

        t = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
        if (t == (int)IDA_BITMAP_BITS) {
            // This leaf is full from the offset on: try the next one.
            idr_id++;
            offset = 0;
            continue;
        }

        long long id = (long long)idr_id * IDA_BITMAP_BITS + t;
        if (id >= MAX_IDR_BIT)
            return -ENOSPC;

        __set_bit(t, bitmap->bitmap);
        if (++bitmap->nr_busy == (long)IDA_BITMAP_BITS)
            idr_mark_full(pa, idr_id);
        *p_id = (int)id;

        // Shed one spare layer per allocation to keep the footprint small.
        if (ida->idr.id_free_cnt || ida->free_bitmap) {
            idr_layer* p = get_from_free_list(&ida->idr);
            if (p)
                kmem_cache_free(idr_layer_cache, p);
        }
        return 0;
    }
}

void ida_remove(ida* ida, int id)
{
    idr_layer* p = ida->idr.top;
    int shift = (ida->idr.layers - 1) * IDR_BITS;
    int idr_id = id / IDA_BITMAP_BITS;
    int offset = id % IDA_BITMAP_BITS;

    if (id >= 0 && idr_id <= idr_max(ida->idr.layers)) {
        while (shift > 0 && p) {
            int n = (idr_id >> shift) & IDR_MASK;
            __clear_bit(n, p->bitmap);
            p = p->ary[n];
            shift -= IDR_BITS;
        }
        if (p) {
            int n = idr_id & IDR_MASK;
            __clear_bit(n, p->bitmap);
            ida_bitmap* bitmap = reinterpret_cast<ida_bitmap*>(p->ary[n]);
            if (bitmap && test_bit(offset, bitmap->bitmap)) {
                __clear_bit(offset, bitmap->bitmap);
                if (--bitmap->nr_busy == 0) {
                    // Marked used again so that the removal finds the slot.
                    __set_bit(n, p->bitmap);
                    idr_remove(&ida->idr, idr_id);
                    free_bitmap(ida, bitmap);
                }
                return;
            }
        }
    }
    printk(KERN_WARNING "%s called for id=%d which is not allocated.\n", __func__, id);
}

void ida_destroy(ida* ida)
{
    idr_destroy(&ida->idr);
    kfree(ida->free_bitmap);
}

int ida_simple_get(ida* ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
    BUG_ON((int)start < 0);
    BUG_ON((int)end < 0);
    unsigned int max;
    if (end == 0) {
        max = 0x80000000;
    } else {
        BUG_ON(end < start);
        max = end - 1;
    }

    for (;;) {
        if (!ida_pre_get(ida, gfp_mask))
            return -ENOMEM;
        int ret, id;
        {
            spin_lock_irqsave_guard g(&simple_ida_lock);
            ret = ida_get_new_above(ida, start, &id);
            if (!ret) {
                if ((unsigned int)id > max) {
                    ida_remove(ida, id);
                    ret = -ENOSPC;
                } else {
                    ret = id;
                }
            }
        }
        if (ret != -EAGAIN)
            return ret;
    }
}

void ida_simple_remove(ida* ida, unsigned int id)
{
    BUG_ON((int)id < 0);
    spin_lock_irqsave_guard g(&simple_ida_lock);
    ida_remove(ida, id);
}

}  // extern "C"
