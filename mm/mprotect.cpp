// Protection changes of existing mappings.  So far only the form the
// program loader needs exists: a change of the flags of one whole mapping
// that is already accounted.
#include <drelm/mm.h>
#include <drelm/errno.h>
#include <drelm/sched.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// Rewrites every present entry of [start, end) with the new protection,
// keeping its frame, accessed, modified and cache-attribute bits.
static void change_protection(vm_area_struct* vma, unsigned long start, unsigned long end,
                              pgprot_t newprot)
{
    mm_struct* mm = vma->mm;
    bool changed = false;

    flush_cache_range(vma, start, end);
    spin_lock(&mm->table_lock);
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
        if (pmd_none(*pmd) || pmd_bad(*pmd))
            continue;
        pte_t* pte = pte_offset_map(pmd, addr);
        if (!pte_present(*pte))
            continue;
        pte_t entry = ptep_get_and_clear(mm, addr, pte);
        set_pte_at(mm, addr, pte, pte_modify(entry, newprot));
        changed = true;
    }
    spin_unlock(&mm->table_lock);
    if (changed)
        flush_tlb_range(vma, start, end);
}

extern "C" int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, unsigned long start,
                              unsigned long end, unsigned long newflags)
{
    mm_struct* mm = vma->mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = (end - start) >> PAGE_SHIFT;

    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }

    // Splitting, merging and the commit charge of newly writable private
    // mappings come with the mprotect call itself.
    if (start != vma->start || end != vma->end)
        return -ENOMEM;
    if ((newflags & VMA_WRITE) && !(oldflags & (VMA_ACCOUNT | VMA_WRITE | VMA_SHARED)))
        return -ENOMEM;

    *pprev = vma;
    vma->vm_flags = newflags;
    vma->page_prot = vm_get_page_prot(newflags);

    change_protection(vma, start, end, vma->page_prot);
    vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
    vm_stat_account(mm, newflags, vma->vm_file, nrpages);
    return 0;
}
