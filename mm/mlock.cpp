// Locked memory: marking pages of locked mappings so that reclaim keeps
// them, undoing that when a mapping is unlocked or unmapped, faulting a
// range in (populating), and the per-user charge of locked shared memory.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/swap.h>
#include <drelm/pagemap.h>
#include <drelm/vmstat.h>
#include <drelm/sched.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/resource.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include "vm_internal.h"

extern "C" {

int can_do_mlock(void)
{
    if (capable(CAP_IPC_LOCK))
        return 1;
    return current->sig_group->limits[RLIMIT_MEMLOCK].rlim_cur != 0;
}

// A page left a locked mapping for good (unmapped or truncated).
void clear_page_mlock(page* pg)
{
    if (!TestClearPageMlocked(pg))
        return;
    mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
    count_vm_event(UNEVICTABLE_PGCLEARED);
    if (!isolate_lru_page(pg))
        putback_lru_page(pg);
    else if (PageUnevictable(pg))
        count_vm_event(UNEVICTABLE_PGSTRANDED);
}

// Marks a page of a locked mapping; the caller holds the page lock.
void mlock_vma_page(page* pg)
{
    BUG_ON(!PageLocked(pg));
    if (!TestSetPageMlocked(pg)) {
        mod_zone_page_state(page_zone(pg), NR_MLOCK, 1);
        count_vm_event(UNEVICTABLE_PGMLOCKED);
        if (!isolate_lru_page(pg))
            putback_lru_page(pg);
    }
}

// Unmarks a page; it goes back to an evictable list unless another locked
// mapping still holds it (then reclaim's reverse-map walk marks it again).
unsigned int munlock_vma_page(page* pg)
{
    BUG_ON(!PageLocked(pg));
    if (TestClearPageMlocked(pg)) {
        mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
        if (!isolate_lru_page(pg)) {
            count_vm_event(UNEVICTABLE_PGMUNLOCKED);
            putback_lru_page(pg);
        } else if (PageUnevictable(pg)) {
            count_vm_event(UNEVICTABLE_PGSTRANDED);
        }
    }
    return 0;
}

long __mlock_vma_pages_range(vm_area_struct* vma, unsigned long start, unsigned long end, int* nonblocking)
{
    mm_struct* mm = vma->mm;
    unsigned long nr_pages = (end - start) / PAGE_SIZE;
    unsigned int gup_flags = FOLLOW_TOUCH | FOLLOW_MLOCK;

    // Private writable mappings are written now, so their copies exist.
    if ((vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == VMA_WRITE)
        gup_flags |= FOLLOW_WRITE;
    if (vma->vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC))
        gup_flags |= FOLLOW_FORCE;
    return __get_user_pages(current, mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
}

void munlock_vma_pages_range(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    vma->vm_flags &= ~VMA_LOCKED;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        unsigned int page_mask;
        page* pg = follow_page_mask(vma, addr, FOLLOW_GET | FOLLOW_DUMP, &page_mask);
        if (pg && !IS_ERR(pg)) {
            lock_page(pg);
            munlock_vma_page(pg);
            unlock_page(pg);
            put_page(pg);
        }
        cond_resched();
    }
}

// Faults [start, start + len) in, mapping by mapping.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    mm_struct* mm = current->addr_space;
    unsigned long end = start + len;
    unsigned long nstart, nend;
    vm_area_struct* vma = nullptr;
    int locked = 0;
    long ret = 0;

    for (nstart = start; nstart < end; nstart = nend) {
        if (!locked) {
            locked = 1;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, nstart);
        } else if (nstart >= vma->end) {
            vma = vma->next;
        }
        if (!vma || vma->start >= end)
            break;
        nend = end < vma->end ? end : vma->end;
        if (vma->vm_flags & (VMA_IO | VMA_PFN_MAP))
            continue;
        if (nstart < vma->start)
            nstart = vma->start;
        ret = __mlock_vma_pages_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            if (ignore_errors) {
                ret = 0;
                continue;
            }
            break;
        }
        nend = nstart + ret * PAGE_SIZE;
        ret = 0;
    }
    if (locked)
        up_read(&mm->mmap_sem);
    return (int)ret;
}

int user_shm_lock(size_t size, user_struct* user)
{
    unsigned long lock_limit, locked;
    locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    lock_limit = current->sig_group->limits[RLIMIT_MEMLOCK].rlim_cur;
    if (lock_limit == RLIM_INFINITY)
        lock_limit = ~0UL;
    else
        lock_limit >>= PAGE_SHIFT;
    if (locked + user->locked_shm_pages > lock_limit && !capable(CAP_IPC_LOCK))
        return 0;
    get_uid(user);
    user->locked_shm_pages += locked;
    return 1;
}

void user_shm_unlock(size_t size, user_struct* user)
{
    user->locked_shm_pages -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    free_uid(user);
}

}  // extern "C"
