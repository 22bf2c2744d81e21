// The page lists: a page taken off its list and handed back keeps flags
// that match the list it lands on.
#include <drelm/ktest.h>
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/swap.h>

// An active page whose mapping became unevictable (a locked mapping, a
// memory-only file system) goes to the unevictable list: it must not stay
// marked active there, or its release trips the free-time flag checks.
KTEST_STAGE(KTEST_CORE, lru, putback_to_unevictable_clears_active)
{
    page* pg = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(pg != nullptr);
    static address_space mapping;
    mapping = {};

    lru_cache_add_file(pg);
    lru_add_drain();
    mark_page_accessed(pg);
    mark_page_accessed(pg);
    lru_add_drain();
    KEXPECT_TRUE(PageLRU(pg));
    KEXPECT_TRUE(PageActive(pg));

    pg->mapping = &mapping;
    mapping_set_unevictable(&mapping);
    KASSERT_EQ(isolate_lru_page(pg), 0);
    putback_lru_page(pg);
    KEXPECT_TRUE(PageLRU(pg));
    KEXPECT_TRUE(PageUnevictable(pg));
    KEXPECT_TRUE(!PageActive(pg));

    pg->mapping = nullptr;
    unsigned long before = pg->flags;
    put_page(pg);
    KEXPECT_EQ(before & ((1ul << PG_active) | (1ul << PG_unevictable)), 1ul << PG_unevictable);
}
