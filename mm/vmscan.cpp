// Page reclaim.  Detaching a clean, unused page from its mapping is shared
// by reclaim and by cache invalidation; the caches of other subsystems that
// reclaim asks to give objects back register here.
#include <drelm/pagemap.h>
#include <drelm/swap.h>
#include <drelm/mm.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/rwsem.h>
#include <drelm/shrinker.h>
#include <drelm/sched.h>
#include <drelm/printk.h>
#include <drelm/vmstat.h>
#include <drelm/math64.h>

// Takes the page out of its mapping if nobody but the caller and the
// cache holds it and it is clean.  The reference count is frozen at 0
// while the decision is made, so a lock-free lookup cannot grab the page.
static int __remove_mapping(address_space* mapping, page* pg)
{
    BUG_ON(!PageLocked(pg));
    BUG_ON(mapping != page_mapping(pg));

    spin_lock_irq(&mapping->a_tree_lock);
    if (atomic_cmpxchg(&pg->_count, 2, 0) != 2)
        goto cannot_free;
    if (unlikely(PageDirty(pg))) {
        atomic_set(&pg->_count, 2);
        goto cannot_free;
    }

    if (PageSwapCache(pg)) {
        swp_entry_t swap = {page_private(pg)};
        __delete_from_swap_cache(pg);
        spin_unlock_irq(&mapping->a_tree_lock);
        swapcache_free(swap, pg);
    } else {
        void (*freepage)(page*) = mapping->a_ops->freepage;
        __delete_from_page_cache(pg);
        spin_unlock_irq(&mapping->a_tree_lock);
        if (freepage)
            freepage(pg);
    }
    return 1;

cannot_free:
    spin_unlock_irq(&mapping->a_tree_lock);
    return 0;
}

extern "C" int remove_mapping(address_space* mapping, page* pg)
{
    if (__remove_mapping(mapping, pg)) {
        // The cache's reference is gone; the caller's stays.
        atomic_set(&pg->_count, 1);
        return 1;
    }
    return 0;
}

extern "C" {
// How eagerly reclaim swaps anonymous pages rather than dropping cache.
int vm_swappiness = 60;

LIST_HEAD(shrinker_list);
// Registration writes, scanning reads; a scanner that cannot get it
// does not wait.
DECLARE_RWSEM(shrinker_rwsem);

void register_shrinker(shrinker* s)
{
    atomic_long_set(&s->deferred, 0);
    down_write(&shrinker_rwsem);
    list_add_tail(&s->list, &shrinker_list);
    up_write(&shrinker_rwsem);
}

void unregister_shrinker(shrinker* s)
{
    down_write(&shrinker_rwsem);
    list_del(&s->list);
    up_write(&shrinker_rwsem);
}

// One pressure step over every shrinker: each cache is asked for a share of
// its objects proportional to the share of pages the caller scanned, with
// what earlier calls could not do carried over in its deferred count.
// Returns the number of objects freed.
unsigned long shrink_slab(shrink_args* args, unsigned long nr_pages_scanned, unsigned long lru_pages)
{
    unsigned long ret = 0;

    if (nr_pages_scanned == 0)
        nr_pages_scanned = SWAP_CLUSTER_MAX;
    // Someone is registering: assume progress rather than wait.
    if (!down_read_trylock(&shrinker_rwsem))
        return 1;

    for (shrinker* s : list_entries(&shrinker_list, &shrinker::list)) {
        long batch_size = s->batch ? s->batch : SHRINK_BATCH;

        args->scan_count = 0;
        long max_pass = s->shrink(s, args);
        if (max_pass <= 0)
            continue;

        long nr = atomic_long_xchg(&s->deferred, 0);
        long total_scan = nr;
        unsigned long long delta = (4ULL * nr_pages_scanned) / s->seeks;
        delta *= max_pass;
        delta = div64_u64(delta, lru_pages + 1);
        total_scan += (long)delta;
        if (total_scan < 0) {
            printk(KERN_ERR "shrink_slab: %pF negative objects to delete nr=%ld\n", s->shrink, total_scan);
            total_scan = max_pass;
        }
        // A large backlog alone may not empty a cache.
        if ((long)delta < max_pass / 4)
            total_scan = total_scan < max_pass / 2 ? total_scan : max_pass / 2;
        if (total_scan > max_pass * 2)
            total_scan = max_pass * 2;

        while (total_scan >= batch_size) {
            args->scan_count = 0;
            int nr_before = s->shrink(s, args);
            args->scan_count = batch_size;
            int shrink_ret = s->shrink(s, args);
            if (shrink_ret == -1)
                break;
            if (shrink_ret < nr_before)
                ret += nr_before - shrink_ret;
            count_vm_events(SLABS_SCANNED, batch_size);
            total_scan -= batch_size;
            cond_resched();
        }

        if (total_scan > 0)
            atomic_long_add(total_scan, &s->deferred);
    }
    up_read(&shrinker_rwsem);
    cond_resched();
    return ret;
}
}

