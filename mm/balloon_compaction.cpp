// The page list of a memory balloon.  A driver inflates the balloon one
// page at a time and deflates it the same way; each page's own lock keeps
// two CPUs from taking the same page back.
#include <drelm/balloon_compaction.h>

#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>

namespace {

// A balloon page is worth no effort: no reserves, no retried reclaim.
constexpr gfp_t balloon_gfp = GFP_HIGHUSER | GFP_NO_RESERVE | GFP_NO_RETRY;
static_assert(balloon_gfp == 0x310d2);

}  // namespace

extern "C" {

balloon_info* balloon_devinfo_alloc(void* balloon_dev_descriptor)
{
    auto* b_dev_info = (balloon_info*)kmalloc(sizeof(balloon_info), GFP_KERNEL);
    if (!b_dev_info)
        return ERR_PTR(-ENOMEM);
    b_dev_info->balloon_device = balloon_dev_descriptor;
    b_dev_info->mapping = nullptr;
    b_dev_info->isolated_pages = 0;
    spin_lock_init(&b_dev_info->pages_lock);
    INIT_LIST_HEAD(&b_dev_info->pages);
    return b_dev_info;
}

page* balloon_page_enqueue(balloon_info* b_dev_info)
{
    page* pg = alloc_page(balloon_gfp);
    if (!pg)
        return nullptr;
    // A fresh page is nobody else's: its lock must be free.
    BUG_ON(!trylock_page(pg));
    {
        spin_lock_irqsave_guard guard(&b_dev_info->pages_lock);
        list_add(&pg->lru, &b_dev_info->pages);
    }
    unlock_page(pg);
    return pg;
}

page* balloon_page_dequeue(balloon_info* b_dev_info)
{
    // The walk itself holds the list lock: a page dequeued by another CPU
    // meanwhile would otherwise leave this walk on a stale link.
    spin_lock_irqsave_guard guard(&b_dev_info->pages_lock);
    for (page* pg : list_entries(&b_dev_info->pages, &page::lru)) {
        // A page locked by someone else is skipped, not waited for.
        if (!trylock_page(pg))
            continue;
        get_page(pg);
        list_del(&pg->lru);
        unlock_page(pg);
        return pg;
    }
    // Nothing listed and nothing isolated: the driver asked for more
    // pages than it ever put in.
    BUG_ON(list_empty(&b_dev_info->pages) && !b_dev_info->isolated_pages);
    return nullptr;
}

}  // extern "C"

EXPORT_SYMBOL_GPL(balloon_devinfo_alloc);
EXPORT_SYMBOL_GPL(balloon_page_enqueue);
EXPORT_SYMBOL_GPL(balloon_page_dequeue);
