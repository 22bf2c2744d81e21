// Protection changes of existing mappings: the mprotect call and the
// per-mapping change that the program loader also uses.
#include <drelm/mm.h>
#include <drelm/errno.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

namespace {

constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;
// Accepted for compatibility and ignored.
constexpr unsigned long PROT_SEM = 0x10;
constexpr unsigned long PROT_EXTEND_DOWN = 0x01000000;
constexpr unsigned long PROT_EXTEND_UP = 0x02000000;
constexpr unsigned int READ_IMPLIES_EXEC = 0x400000;

// Private mappings that were never writable carry no commit charge; they
// get one when they first become writable.
constexpr unsigned long VMA_CHARGE_FREE = VMA_ACCOUNT | VMA_WRITE | VMA_HUGE_TLB | VMA_SHARED | VMA_NO_RESERVE;

}  // namespace

// Rewrites every present entry of [start, end) with the new protection,
// keeping its frame, accessed, modified and cache-attribute bits.  With
// dirty_accountable a modified entry stays writable: its page is already
// accounted dirty, so no write-notify fault is needed for it.
extern "C" unsigned long change_protection(vm_area_struct* vma, unsigned long start, unsigned long end,
                                           pgprot_t newprot, int dirty_accountable, int)
{
    mm_struct* mm = vma->mm;
    unsigned long pages = 0;

    flush_cache_range(vma, start, end);
    for (unsigned long addr = start; addr < end;) {
        unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
        if (next - 1 >= end - 1)
            next = end;
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
        if (pmd_none(*pmd)) {
            addr = next;
            continue;
        }
        if (pmd_bad(*pmd)) {
            pmd_clear_bad(pmd);
            addr = next;
            continue;
        }
        spin_lock(&mm->table_lock);
        for (; addr < next; addr += PAGE_SIZE) {
            pte_t* pte = pte_offset_map(pmd, addr);
            if (!pte_present(*pte))
                continue;
            pte_t entry = pte_modify(ptep_get_and_clear(mm, addr, pte), newprot);
            if (dirty_accountable && pte_dirty(entry))
                entry = pte_mkwrite(entry);
            set_pte_at(mm, addr, pte, entry);
            pages++;
        }
        spin_unlock(&mm->table_lock);
    }
    if (pages)
        flush_tlb_range(vma, start, end);
    return pages;
}

extern "C" int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, unsigned long start,
                              unsigned long end, unsigned long newflags)
{
    mm_struct* mm = vma->mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = (end - start) >> PAGE_SHIFT;
    unsigned long charged = 0;
    int dirty_accountable = 0;
    int error;

    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }

    if ((newflags & VMA_WRITE) && !(oldflags & VMA_CHARGE_FREE)) {
        charged = nrpages;
        if (cap_vm_enough_memory(mm, charged))
            return -ENOMEM;
        newflags |= VMA_ACCOUNT;
    }

    pgoff_t pgoff = vma->pgoff + ((start - vma->start) >> PAGE_SHIFT);
    vm_area_struct* merged = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        vma = merged;
    } else {
        *pprev = vma;
        if (start != vma->start) {
            error = split_vma(mm, vma, start, 1);
            if (error)
                goto fail;
        }
        if (end != vma->end) {
            error = split_vma(mm, vma, end, 0);
            if (error)
                goto fail;
        }
    }
    *pprev = vma;

    vma->vm_flags = newflags;
    vma->page_prot = vm_get_page_prot(newflags);
    if (vma_wants_writenotify(vma)) {
        vma->page_prot = vm_get_page_prot(newflags & ~VMA_SHARED);
        dirty_accountable = 1;
    }

    change_protection(vma, start, end, vma->page_prot, dirty_accountable, 0);
    vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
    vm_stat_account(mm, newflags, vma->vm_file, nrpages);
    return 0;

fail:
    vm_unacct_memory(charged);
    return error;
}

extern "C" long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
    const unsigned long grows = prot & (PROT_EXTEND_DOWN | PROT_EXTEND_UP);
    mm_struct* mm = current->addr_space;
    vm_area_struct *vma, *prev;
    unsigned long end, nstart, tmp;
    int error;

    prot &= ~grows;
    if (grows == (PROT_EXTEND_DOWN | PROT_EXTEND_UP))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    end = start + len;
    if (end <= start)
        return -ENOMEM;
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
        return -EINVAL;

    if ((prot & PROT_READ) && (current->persona & READ_IMPLIES_EXEC))
        prot |= PROT_EXEC;
    const unsigned long newbits = prot & (VMA_READ | VMA_WRITE | VMA_EXEC);

    down_write(&mm->mmap_sem);

    vma = find_vma(mm, start);
    error = -ENOMEM;
    if (!vma)
        goto out;
    prev = vma->prev;
    if (grows & PROT_EXTEND_DOWN) {
        if (vma->start >= end)
            goto out;
        start = vma->start;
        error = -EINVAL;
        if (!(vma->vm_flags & VMA_GROWS_DOWN))
            goto out;
    } else {
        if (vma->start > start)
            goto out;
        if (grows & PROT_EXTEND_UP) {
            error = -EINVAL;
            goto out;
        }
    }
    if (start > vma->start)
        prev = vma;

    for (nstart = start;;) {
        unsigned long newflags = newbits | (vma->vm_flags & ~(VMA_READ | VMA_WRITE | VMA_EXEC));

        // Each requested right needs the matching may-right of the mapping.
        if ((newflags & ~(newflags >> 4)) & (VMA_READ | VMA_WRITE | VMA_EXEC)) {
            error = -EACCES;
            goto out;
        }

        tmp = vma->end < end ? vma->end : end;
        error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            goto out;
        nstart = tmp;

        if (nstart < prev->end)
            nstart = prev->end;
        if (nstart >= end)
            goto out;

        vma = prev->next;
        if (!vma || vma->start != nstart) {
            error = -ENOMEM;
            goto out;
        }
    }
out:
    up_write(&mm->mmap_sem);
    return error;
}
