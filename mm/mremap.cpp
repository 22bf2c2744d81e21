// Moving page-table entries between ranges of an address space.  The
// program loader moves its argument stack with this; the mremap call will
// use it too.
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

static pmd_t* addr_pmd(mm_struct* mm, unsigned long addr)
{
    return pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
}

// Moves the entries of [old_addr, old_addr + len) to new_addr unchanged;
// returns the number of bytes handled.  The entries' pages keep their
// reverse-map index, which the callers preserve by moving whole mappings
// together with their page offset.
extern "C" unsigned long move_page_tables(vm_area_struct* vma, unsigned long old_addr,
                                          vm_area_struct* new_vma, unsigned long new_addr,
                                          unsigned long len, bool need_rmap_locks)
{
    (void)need_rmap_locks;
    mm_struct* mm = vma->mm;
    unsigned long old_end = old_addr + len;
    unsigned long start = old_addr;

    flush_cache_range(vma, old_addr, old_end);

    for (; old_addr < old_end; old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
        cond_resched();
        pmd_t* old_pmd = addr_pmd(mm, old_addr);
        if (pmd_none(*old_pmd) || pmd_bad(*old_pmd))
            continue;
        pte_t* old_pte = pte_offset_map(old_pmd, old_addr);
        if (pte_none(*old_pte))
            continue;

        pmd_t* new_pmd = addr_pmd(mm, new_addr);
        if (pmd_none(*new_pmd) && __pte_alloc(mm, new_vma, new_pmd, new_addr))
            break;

        spin_lock(&mm->table_lock);
        pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        set_pte_at(mm, new_addr, pte_offset_map(new_pmd, new_addr), pte);
        spin_unlock(&mm->table_lock);
    }

    flush_tlb_range(vma, start, old_end);
    return old_addr - start;
}
