// The generic page-table walker, the entry operations that store or age one
// entry with the right TLB flush, the reports of bad directory entries, and
// the adoption of a user address space by a kernel thread.
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>

static int walk_pte_range(pmd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    pte_t* pte = pte_offset_map(pmd, addr);
    int err = 0;
    for (;;) {
        err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
        if (err)
            break;
        addr += PAGE_SIZE;
        if (addr == end)
            break;
        pte++;
    }
    return err;
}

extern "C" {

int walk_page_range(unsigned long addr, unsigned long end, mm_walk* walk)
{
    if (addr >= end)
        return 0;
    if (!walk->mm)
        return -EINVAL;

    pgd_t* pgd = pgd_offset(walk->mm, addr);
    int err = 0;
    do {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 > end - 1)
            next = end;

        // Raw-frame mappings have nothing a walker may look at; they count
        // as holes, so that walkers that account for every page (pagemap)
        // stay in step with the addresses.  One that starts inside this
        // range ends the range there.
        vm_area_struct* vma = find_vma(walk->mm, addr);
        while (vma && vma->start < next && !(vma->vm_flags & VMA_PFN_MAP))
            vma = vma->next;
        if (vma && vma->start < next) {
            if (vma->start <= addr) {
                next = vma->end < end ? vma->end : end;
                if (walk->pte_hole)
                    err = walk->pte_hole(addr, next, walk);
                if (err)
                    break;
                pgd = pgd_offset(walk->mm, next);
                addr = next;
                continue;
            }
            next = vma->start;
        }

        if (walk->pgd_entry)
            err = walk->pgd_entry(pgd, addr, next, walk);
        if (!err && walk->pud_entry)
            err = walk->pud_entry(pgd, addr, next, walk);
        if (!err && (walk->pmd_entry || walk->pte_entry)) {
            pmd_t* pmd = pmd_offset(pud_offset(pgd, addr), addr);
            if (pmd_none(*pmd)) {
                if (walk->pte_hole)
                    err = walk->pte_hole(addr, next, walk);
            } else {
                if (walk->pmd_entry)
                    err = walk->pmd_entry(pgd, addr, next, walk);
                if (!err && walk->pte_entry) {
                    if (unlikely(pmd_bad(*pmd))) {
                        pmd_clear_bad(pmd);
                        if (walk->pte_hole)
                            err = walk->pte_hole(addr, next, walk);
                    } else {
                        err = walk_pte_range(pmd, addr, next, walk);
                    }
                }
            }
        }
        if (err)
            break;
        // A range cut short at a raw-frame mapping continues in this slot.
        pgd = pgd_offset(walk->mm, next);
        addr = next;
    } while (addr != end);
    return err;
}

int ptep_set_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry, int)
{
    int changed = pte_val(*ptep) != pte_val(entry);
    if (changed) {
        set_pte_at(vma->mm, address, ptep, entry);
        flush_tlb_page(vma, address);
    }
    return changed;
}

int ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, pte_t* ptep)
{
    if (!pte_young(*ptep))
        return 0;
    set_pte_at(vma->mm, address, ptep, pte_mkold(*ptep));
    flush_tlb_page(vma, address);
    return 1;
}

pte_t ptep_clear_flush(vm_area_struct* vma, unsigned long address, pte_t* ptep)
{
    pte_t pte = ptep_get_and_clear(vma->mm, address, ptep);
    flush_tlb_page(vma, address);
    return pte;
}

// Large-page entries never exist here.
int pmdp_set_access_flags(vm_area_struct*, unsigned long, pmd_t*, pmd_t, int) { BUG(); }
int pmdp_clear_flush_young(vm_area_struct*, unsigned long, pmd_t*) { BUG(); }

void pgd_clear_bad(pgd_t* pgd)
{
    printk("%s:%d: bad pgd %08lx.\n", "/usr/src/kernel/mm/memory", 399, pgd_val(*pgd));
}

void pud_clear_bad(pud_t* pud)
{
    printk("%s:%d: bad pgd %08lx.\n", "/usr/src/kernel/mm/memory", 405, pud_val(*pud));
}

void pmd_clear_bad(pmd_t* pmd)
{
    printk("%s:%d: bad pgd %08lx.\n", "/usr/src/kernel/mm/memory", 411, pmd_val(*pmd));
    pmd_clear(pmd);
}

void use_mm(mm_struct* mm)
{
    task_struct* tsk = current;
    mm_struct* active_mm;

    task_lock(tsk);
    active_mm = tsk->active_addr_space;
    if (active_mm != mm) {
        atomic_inc(&mm->ref_count);
        tsk->active_addr_space = mm;
    }
    tsk->addr_space = mm;
    switch_mm(active_mm, mm, tsk);
    task_unlock(tsk);

    if (active_mm != mm)
        mmdrop(active_mm);
}

void unuse_mm(mm_struct*)
{
    task_struct* tsk = current;
    task_lock(tsk);
    tsk->addr_space = nullptr;
    // The borrowed space stays active until the next switch releases it.
    enter_lazy_tlb(tsk->active_addr_space, tsk);
    task_unlock(tsk);
}

}  // extern "C"
