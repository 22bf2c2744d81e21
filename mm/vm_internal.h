// Declarations shared by the address-space, fault and page-cache files of
// the memory manager.
#pragma once

#include <drelm/mm.h>
#include <drelm/vmstat.h>
#include <drelm/blkdev.h>

struct user_struct;

extern "C" {
extern kmem_cache* vm_area_cachep;

// Memory locking and populating.
long __mlock_vma_pages_range(vm_area_struct* vma, unsigned long start, unsigned long end, int* nonblocking);
void munlock_vma_pages_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void mlock_vma_page(page* pg);
unsigned int munlock_vma_page(page* pg);
int can_do_mlock(void);
int user_shm_lock(size_t size, user_struct* user);
void user_shm_unlock(size_t size, user_struct* user);
}

// A write fault on a shared mapping samples its file's set-id count
// (mapping_protect_setid) before page_mkwrite looks for bits to drop, and
// looks again under table_lock as it makes the entry writable: a change
// means bits may have come between, and the fault is taken again.
static inline unsigned int setid_seq_sample(const address_space* mapping)
{
    unsigned int seq = atomic_read(&mapping->a_setid_seq);
    smp_rmb();
    return seq;
}

static inline bool setid_seq_changed(const address_space* mapping, unsigned int seq)
{
    return (unsigned int)atomic_read(&mapping->a_setid_seq) != seq;
}

// Requests issued while one of these lives are batched by the block layer
// into one submission (a plug on the stack of the issuing task).
class [[nodiscard]] block_plug {
public:
    block_plug() { blk_start_plug(&plug_); }
    ~block_plug() { blk_finish_plug(&plug_); }
    block_plug(const block_plug&) = delete;
    block_plug& operator=(const block_plug&) = delete;

private:
    blk_plug plug_;
};

// The LRU list a page belongs on, and moving it on and off the lists; the
// caller holds the zone's LRU lock.
static inline bool is_file_lru(int lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
static inline bool is_active_lru(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
static inline int page_lru_base_type(page* pg) { return PageSwapBacked(pg) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE; }
static inline int page_is_file_cache(page* pg) { return !PageSwapBacked(pg); }

static inline int page_lru(page* pg)
{
    if (PageUnevictable(pg))
        return LRU_UNEVICTABLE;
    int lru = page_lru_base_type(pg);
    if (PageActive(pg))
        lru += 1;
    return lru;
}

static inline void add_page_to_lru_list(page* pg, lruvec* lv, int lru)
{
    list_add(&pg->lru, &lv->lists[lru]);
    __mod_zone_page_state(page_zone(pg), (zone_stat_item)(NR_LRU_BASE + lru), 1);
}

static inline void del_page_from_lru_list(page* pg, lruvec*, int lru)
{
    list_del(&pg->lru);
    __mod_zone_page_state(page_zone(pg), (zone_stat_item)(NR_LRU_BASE + lru), -1);
}

// The list a page leaves from, with its active and unevictable flags
// cleared (the shared leave step).
static inline int page_off_lru(page* pg)
{
    int lru;
    if (PageUnevictable(pg)) {
        __ClearPageUnevictable(pg);
        lru = LRU_UNEVICTABLE;
    } else {
        lru = page_lru_base_type(pg);
        if (PageActive(pg)) {
            __ClearPageActive(pg);
            lru += 1;
        }
    }
    return lru;
}

// The index a page is known by in its mapping: its swap entry for a page of
// the swap cache.
static inline pgoff_t page_index(page* pg)
{
    if (unlikely(PageSwapCache(pg)))
        return page_private(pg);
    return pg->index;
}
