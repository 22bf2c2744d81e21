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
#include <drelm/spinlock.h>
#include <drelm/errno.h>
#include "vm_internal.h"

namespace {

constexpr int LOCK_CURRENT = 0x1;
constexpr int LOCK_FUTURE = 0x2;

DEFINE_SPINLOCK(shmlock_user_lock);

unsigned long lock_limit_pages()
{
    return current->sig_group->limits[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
}

}  // namespace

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
            int ret = UNMAP_AGAIN;
            if (page_mapcount(pg) > 1)
                ret = try_to_munlock(pg);
            if (ret != UNMAP_MLOCK)
                count_vm_event(UNEVICTABLE_PGMUNLOCKED);
            putback_lru_page(pg);
        } else if (PageUnevictable(pg)) {
            count_vm_event(UNEVICTABLE_PGSTRANDED);
        } else {
            count_vm_event(UNEVICTABLE_PGMUNLOCKED);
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
            lru_add_drain();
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
    // Callers report a range that cannot be faulted as memory missing, and
    // a lack of memory as something to try again.
    if (ret == -EFAULT)
        ret = -ENOMEM;
    else if (ret == -ENOMEM)
        ret = -EAGAIN;
    return (int)ret;
}

int user_shm_lock(size_t size, user_struct* user)
{
    unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long lock_limit = current->sig_group->limits[RLIMIT_MEMLOCK].rlim_cur;
    spin_lock_guard g(&shmlock_user_lock);
    if (lock_limit != RLIM_INFINITY && locked + user->locked_shm_pages > (lock_limit >> PAGE_SHIFT) &&
        !capable(CAP_IPC_LOCK))
        return 0;
    get_uid(user);
    user->locked_shm_pages += locked;
    return 1;
}

void user_shm_unlock(size_t size, user_struct* user)
{
    {
        spin_lock_guard g(&shmlock_user_lock);
        user->locked_shm_pages -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    }
    free_uid(user);
}

// Sets or clears VMA_LOCKED on [start, end) of vma, merging or splitting
// so that exactly that range changes.
static int mlock_fixup(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                       unsigned long newflags)
{
    mm_struct* mm = vma->mm;
    int ret = 0;

    if (newflags == vma->vm_flags || (vma->vm_flags & VMA_SPECIAL))
        goto out;

    {
        pgoff_t pgoff = vma->pgoff + ((start - vma->start) >> PAGE_SHIFT);
        vm_area_struct* merged = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
        if (merged) {
            vma = merged;
        } else {
            if (start != vma->start) {
                ret = split_vma(mm, vma, start, 1);
                if (ret)
                    goto out;
            }
            if (end != vma->end) {
                ret = split_vma(mm, vma, end, 0);
                if (ret)
                    goto out;
            }
        }
    }

    {
        long nr_pages = (end - start) >> PAGE_SHIFT;
        if (newflags & VMA_LOCKED) {
            mm->locked_pages += nr_pages;
            vma->vm_flags = newflags;
        } else {
            mm->locked_pages -= nr_pages;
            munlock_vma_pages_range(vma, start, end);
        }
    }
out:
    *prev = vma;
    return ret;
}

static int do_mlock(unsigned long start, size_t len, bool on)
{
    mm_struct* mm = current->addr_space;
    unsigned long nstart, end, tmp;
    vm_area_struct *vma, *prev;
    int error;

    end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    vma = find_vma(mm, start);
    if (!vma || vma->start > start)
        return -ENOMEM;

    prev = vma->prev;
    if (start > vma->start)
        prev = vma;

    for (nstart = start;;) {
        unsigned long newflags = vma->vm_flags & ~VMA_LOCKED;
        if (on)
            newflags |= VMA_LOCKED;

        tmp = vma->end < end ? vma->end : end;
        error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            break;
        nstart = tmp;
        if (nstart < prev->end)
            nstart = prev->end;
        if (nstart >= end)
            break;

        vma = prev->next;
        if (!vma || vma->start != nstart) {
            error = -ENOMEM;
            break;
        }
    }
    return error;
}

long sys_mlock(unsigned long start, size_t len)
{
    mm_struct* mm = current->addr_space;
    int error = -ENOMEM;

    if (!can_do_mlock())
        return -EPERM;

    lru_add_drain_all();

    down_write(&mm->mmap_sem);
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    if (mm->locked_pages + (len >> PAGE_SHIFT) <= lock_limit_pages() || capable(CAP_IPC_LOCK))
        error = do_mlock(start, len, true);
    up_write(&mm->mmap_sem);
    if (!error)
        error = __mm_populate(start, len, 0);
    return error;
}

long sys_munlock(unsigned long start, size_t len)
{
    mm_struct* mm = current->addr_space;
    rwsem_write_guard g(&mm->mmap_sem);
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    return do_mlock(start, len, false);
}

static void do_mlockall(int flags)
{
    mm_struct* mm = current->addr_space;
    vm_area_struct* prev = nullptr;

    if (flags & LOCK_FUTURE)
        mm->default_vma_flags |= VMA_LOCKED;
    else
        mm->default_vma_flags &= ~VMA_LOCKED;
    if (flags == LOCK_FUTURE)
        return;

    for (vm_area_struct* vma = mm->vma_list; vma; vma = prev->next) {
        unsigned long newflags = vma->vm_flags & ~VMA_LOCKED;
        if (flags & LOCK_CURRENT)
            newflags |= VMA_LOCKED;
        // A mapping that cannot change is passed over, as for mlock.
        mlock_fixup(vma, &prev, vma->start, vma->end, newflags);
    }
}

long sys_mlockall(int flags)
{
    mm_struct* mm = current->addr_space;
    int ret = -ENOMEM;

    if (!flags || (flags & ~(LOCK_CURRENT | LOCK_FUTURE)))
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    if (flags & LOCK_CURRENT)
        lru_add_drain_all();

    down_write(&mm->mmap_sem);
    if (!(flags & LOCK_CURRENT) || mm->total_pages <= lock_limit_pages() || capable(CAP_IPC_LOCK)) {
        do_mlockall(flags);
        ret = 0;
    }
    up_write(&mm->mmap_sem);
    if (!ret && (flags & LOCK_CURRENT))
        mm_populate(0, TASK_SIZE);
    return ret;
}

long sys_munlockall(void)
{
    mm_struct* mm = current->addr_space;
    rwsem_write_guard g(&mm->mmap_sem);
    do_mlockall(0);
    return 0;
}

}  // extern "C"
