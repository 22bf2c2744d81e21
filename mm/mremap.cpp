// Growing, shrinking and moving mappings: the mremap call and the move of
// page-table entries between ranges that it shares with the program loader.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/fs.h>
#include <drelm/sched.h>
#include <drelm/capability.h>
#include <drelm/resource.h>
#include <drelm/security.h>
#include <drelm/mutex.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "vm_internal.h"

namespace {

constexpr unsigned long REMAP_MAY_MOVE = 0x1;
constexpr unsigned long REMAP_FIXED = 0x2;
constexpr unsigned long MAP_SHARED = 0x1;
constexpr unsigned long MAP_FIXED = 0x10;
// One step of a move never crosses a table at either address and is
// bounded so that a huge move still reschedules.
constexpr unsigned long LATENCY_LIMIT = 64 * PAGE_SIZE;

pmd_t* addr_pmd(mm_struct* mm, unsigned long addr)
{
    return pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
}

unsigned long slot_end(unsigned long addr)
{
    return (addr + PMD_SIZE) & PMD_MASK;
}

void move_ptes(vm_area_struct* vma, pmd_t* old_pmd, unsigned long old_addr, unsigned long old_end,
               pmd_t* new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
    mm_struct* mm = vma->mm;
    address_space* mapping = nullptr;
    anon_vma* av = nullptr;

    // Reverse-map walkers must see each entry either at its old or at its
    // new place, never in neither.
    if (need_rmap_locks) {
        if (vma->vm_file) {
            mapping = vma->vm_file->f_mapping;
            mutex_lock(&mapping->i_mmap_mutex);
        }
        if (vma->anon_vma) {
            av = vma->anon_vma;
            anon_vma_lock_write(av);
        }
    }

    spin_lock(&mm->table_lock);
    for (; old_addr < old_end; old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
        pte_t* old_pte = pte_offset_map(old_pmd, old_addr);
        if (pte_none(*old_pte))
            continue;
        pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        set_pte_at(mm, new_addr, pte_offset_map(new_pmd, new_addr), pte);
    }
    spin_unlock(&mm->table_lock);

    if (av)
        anon_vma_unlock_write(av);
    if (mapping)
        mutex_unlock(&mapping->i_mmap_mutex);
}

}  // namespace

// Moves the entries of [old_addr, old_addr + len) to new_addr unchanged;
// returns the number of bytes handled.
extern "C" unsigned long move_page_tables(vm_area_struct* vma, unsigned long old_addr,
                                          vm_area_struct* new_vma, unsigned long new_addr,
                                          unsigned long len, bool need_rmap_locks)
{
    mm_struct* mm = vma->mm;
    unsigned long old_end = old_addr + len;
    unsigned long start = old_addr;

    flush_cache_range(vma, old_addr, old_end);

    for (unsigned long extent; old_addr < old_end; old_addr += extent, new_addr += extent) {
        cond_resched();
        unsigned long next = slot_end(old_addr);
        extent = (next - 1 < old_end - 1 ? next : old_end) - old_addr;
        pmd_t* old_pmd = addr_pmd(mm, old_addr);
        if (pmd_none(*old_pmd) || pmd_bad(*old_pmd))
            continue;
        pmd_t* new_pmd = addr_pmd(mm, new_addr);
        if (pmd_none(*new_pmd) && __pte_alloc(mm, new_vma, new_pmd, new_addr))
            break;
        next = slot_end(new_addr);
        if (extent > next - new_addr)
            extent = next - new_addr;
        if (extent > LATENCY_LIMIT)
            extent = LATENCY_LIMIT;
        move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_pmd, new_addr, need_rmap_locks);
    }

    flush_tlb_range(vma, start, old_addr);
    return old_addr - start;
}

static unsigned long move_vma(vm_area_struct* vma, unsigned long old_addr, unsigned long old_len,
                              unsigned long new_len, unsigned long new_addr, bool* locked)
{
    mm_struct* mm = vma->mm;
    unsigned long vm_flags = vma->vm_flags;
    unsigned long excess = 0;
    unsigned long hiwater_vm;
    bool split = false;
    bool need_rmap_locks;
    unsigned long err;

    // The unmap of the old range may split a mapping in three.
    if (mm->vma_count >= sysctl_max_map_count - 3)
        return -ENOMEM;

    pgoff_t new_pgoff = vma->pgoff + ((old_addr - vma->start) >> PAGE_SHIFT);
    vm_area_struct* new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma)
        return -ENOMEM;

    unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    if (moved_len < old_len) {
        // Put back what was moved and drop the new mapping instead.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = -ENOMEM;
    }

    // The charge of the moved pages stays with the new mapping.
    if (vm_flags & VMA_ACCOUNT) {
        vma->vm_flags &= ~VMA_ACCOUNT;
        excess = vma->end - vma->start - old_len;
        if (old_addr > vma->start && old_addr + old_len < vma->end)
            split = true;
    }

    vm_stat_account(mm, vma->vm_flags, vma->vm_file, new_len >> PAGE_SHIFT);

    hiwater_vm = mm->peak_total;
    if (do_munmap(mm, old_addr, old_len) < 0) {
        vm_unacct_memory(excess >> PAGE_SHIFT);
        excess = 0;
    }
    mm->peak_total = hiwater_vm;

    if (excess) {
        vma->vm_flags |= VMA_ACCOUNT;
        if (split)
            vma->next->vm_flags |= VMA_ACCOUNT;
    }

    if (vm_flags & VMA_LOCKED) {
        mm->locked_pages += new_len >> PAGE_SHIFT;
        *locked = true;
    }

    err = new_addr;
    return err;
}

static vm_area_struct* vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                     unsigned long* p)
{
    mm_struct* mm = current->addr_space;
    vm_area_struct* vma = find_vma(mm, addr);

    if (!vma || vma->start > addr)
        return ERR_PTR(-EFAULT);
    if (old_len > vma->end - addr)
        return ERR_PTR(-EFAULT);

    if (new_len > old_len) {
        if (vma->vm_flags & (VMA_DONT_EXPAND | VMA_PFN_MAP))
            return ERR_PTR(-EFAULT);
        pgoff_t pgoff = (addr - vma->start) >> PAGE_SHIFT;
        pgoff += vma->pgoff;
        if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
            return ERR_PTR(-EINVAL);
    }

    if (vma->vm_flags & VMA_LOCKED) {
        unsigned long locked = mm->locked_pages << PAGE_SHIFT;
        unsigned long lock_limit = current->sig_group->limits[RLIMIT_MEMLOCK].rlim_cur;
        locked += new_len - old_len;
        if (locked > lock_limit && !capable(CAP_IPC_LOCK))
            return ERR_PTR(-EAGAIN);
    }

    if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT))
        return ERR_PTR(-ENOMEM);

    if (vma->vm_flags & VMA_ACCOUNT) {
        unsigned long charged = (new_len - old_len) >> PAGE_SHIFT;
        if (cap_vm_enough_memory(mm, charged))
            return ERR_PTR(-EFAULT);
        *p = charged;
    }
    return vma;
}

static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
                               unsigned long new_len, bool* locked)
{
    mm_struct* mm = current->addr_space;
    unsigned long charged = 0;
    unsigned long map_flags;
    unsigned long ret = -EINVAL;

    if (new_addr & ~PAGE_MASK)
        return ret;
    if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
        return ret;
    // The two ranges may not overlap, either way round.
    if (addr + old_len > new_addr && new_addr + new_len > addr)
        return ret;

    ret = do_munmap(mm, new_addr, new_len);
    if (ret)
        return ret;

    if (old_len >= new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len)
            return ret;
        old_len = new_len;
    }

    vm_area_struct* vma = vma_to_resize(addr, old_len, new_len, &charged);
    if (IS_ERR(vma))
        return PTR_ERR(vma);

    map_flags = MAP_FIXED;
    if (vma->vm_flags & VMA_MAY_SHARE)
        map_flags |= MAP_SHARED;

    ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
                            vma->pgoff + ((addr - vma->start) >> PAGE_SHIFT), map_flags);
    if (IS_ERR_VALUE(ret) || (ret & ~PAGE_MASK)) {
        if (!IS_ERR_VALUE(ret))
            ret = -EINVAL;
        vm_unacct_memory(charged);
        return ret;
    }

    ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
    if (IS_ERR_VALUE(ret))
        vm_unacct_memory(charged);
    return ret;
}

static bool vma_expandable(vm_area_struct* vma, unsigned long delta)
{
    unsigned long end = vma->end + delta;
    if (end < vma->end)
        return false;
    if (vma->next && end > vma->next->start)
        return false;
    return !IS_ERR_VALUE(get_unmapped_area(nullptr, vma->start, end - vma->start, 0, MAP_FIXED));
}

extern "C" long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                           unsigned long flags, unsigned long new_addr)
{
    mm_struct* mm = current->addr_space;
    unsigned long charged = 0;
    unsigned long ret = -EINVAL;
    bool locked = false;
    vm_area_struct* vma;

    down_write(&mm->mmap_sem);

    if (flags & ~(REMAP_FIXED | REMAP_MAY_MOVE))
        goto out;
    if (addr & ~PAGE_MASK)
        goto out;

    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len)
        goto out;

    if (flags & REMAP_FIXED) {
        if (flags & REMAP_MAY_MOVE)
            ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
        goto out;
    }

    if (old_len >= new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len)
            goto out;
        ret = addr;
        goto out;
    }

    vma = vma_to_resize(addr, old_len, new_len, &charged);
    if (IS_ERR(vma)) {
        ret = PTR_ERR(vma);
        goto out;
    }

    if (old_len == vma->end - addr && vma_expandable(vma, new_len - old_len)) {
        long pages = (new_len - old_len) >> PAGE_SHIFT;
        if (vma_adjust(vma, vma->start, addr + new_len, vma->pgoff, nullptr)) {
            ret = -ENOMEM;
            goto out;
        }
        vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
        if (vma->vm_flags & VMA_LOCKED) {
            mm->locked_pages += pages;
            locked = true;
            new_addr = addr;
        }
        ret = addr;
        goto out;
    }

    ret = -ENOMEM;
    if (flags & REMAP_MAY_MOVE) {
        unsigned long map_flags = 0;
        if (vma->vm_flags & VMA_MAY_SHARE)
            map_flags |= MAP_SHARED;
        new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
                                     vma->pgoff + ((addr - vma->start) >> PAGE_SHIFT), map_flags);
        if (IS_ERR_VALUE(new_addr)) {
            ret = new_addr;
            goto out;
        }
        ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
    }
out:
    if (IS_ERR_VALUE(ret))
        vm_unacct_memory(charged);
    up_write(&mm->mmap_sem);
    if (locked && new_len > old_len && !IS_ERR_VALUE(ret))
        mm_populate(ret + old_len, new_len - old_len);
    return (long)ret;
}
