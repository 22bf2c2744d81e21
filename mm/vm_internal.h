// Declarations shared by the address-space, fault and page-cache files of
// the memory manager.
#pragma once

#include <drelm/mm.h>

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


// Requests issued while one of these lives are batched by the block layer
// into one submission (a plug on the stack of the issuing task).
struct blk_plug;
extern "C" {
void blk_start_plug(blk_plug* plug) __attribute__((weak));
void blk_finish_plug(blk_plug* plug) __attribute__((weak));
}
class block_plug {
public:
    block_plug()
    {
        if (blk_start_plug)
            blk_start_plug(reinterpret_cast<blk_plug*>(storage_));
    }
    ~block_plug()
    {
        if (blk_finish_plug)
            blk_finish_plug(reinterpret_cast<blk_plug*>(storage_));
    }
    block_plug(const block_plug&) = delete;
    block_plug& operator=(const block_plug&) = delete;

private:
    alignas(8) unsigned long storage_[8];
};

// The index a page is known by in its mapping: its swap entry for a page of
// the swap cache.
static inline pgoff_t page_index(page* pg)
{
    if (unlikely(PageSwapCache(pg)))
        return page_private(pg);
    return pg->index;
}
