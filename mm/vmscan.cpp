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
}
