// Page tables of address spaces: table pages appear on the first fault in
// a 4 MB slot and go when no mapping needs them any more; the page record
// behind an entry, the zero pages, and the report of inconsistent entries.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/tlb_gather.h>
#include <drelm/vmstat.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/fs.h>
#include <asm/pgalloc.h>
#include <drelm/printk.h>

extern "C" {
unsigned long zero_pfn;
}

constexpr unsigned TAINT_BAD_PAGE = 5;
constexpr int LOCKDEP_NOW_UNRELIABLE = 1;

// ---------------------------------------------------------------------------
// Zero pages.

extern "C" int __init init_zero_pfn(void)
{
    zero_pfn = page_to_pfn(ZERO_PAGE(0));
    return 0;
}
core_initcall(init_zero_pfn);

// ---------------------------------------------------------------------------
// Table allocation.

extern "C" {

int __pte_alloc(mm_struct* mm, vm_area_struct*, pmd_t* pmd, unsigned long)
{
    page* table = alloc_pages(GFP_KERNEL | GFP_REPEAT, 0);
    if (!table)
        return -ENOMEM;
    clear_page(page_address(table));
    inc_zone_page_state(table, NR_PAGE_TABLE_PAGES);

    // The cleared table must be visible before the entry that points at it.
    smp_wmb();

    spin_lock(&mm->table_lock);
    if (likely(pmd_none(*pmd))) {
        mm->table_count++;
        pmd_populate(mm, pmd, table);
        table = nullptr;
    }
    spin_unlock(&mm->table_lock);
    if (table) {
        // A concurrent fault installed its own table first.
        dec_zone_page_state(table, NR_PAGE_TABLE_PAGES);
        __free_page(table);
    }
    return 0;
}

int __pte_alloc_kernel(pmd_t* pmd, unsigned long address)
{
    pte_t* table = pte_alloc_one_kernel(&init_mm, address);
    if (!table)
        return -ENOMEM;
    smp_wmb();

    spin_lock(&init_mm.table_lock);
    if (likely(pmd_none(*pmd))) {
        pmd_populate_kernel(&init_mm, pmd, table);
        table = nullptr;
    }
    spin_unlock(&init_mm.table_lock);
    if (table)
        pte_free_kernel(&init_mm, table);
    return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Reports of inconsistent entries.

extern "C" {

void print_bad_pte(vm_area_struct* vma, unsigned long addr, pte_t pte, page* pg)
{
    // Bursts of 60 reports; then silence until a minute has passed.
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            return;
        }
        if (nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0)
        resume = jiffies + 60 * HZ;

    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(vma->mm, addr), addr), addr);
    address_space* mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    pgoff_t index = linear_page_index_of(vma, addr);

    printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->exe_name,
           (unsigned long long)pte_val(pte), (unsigned long long)pmd_val(*pmd));
    if (pg)
        dump_page(pg);
    printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void*)addr,
           vma->vm_flags, vma->anon_vma, mapping, index);
    if (vma->vm_ops && vma->vm_ops->fault)
        printk(KERN_ALERT "vma->vm_ops->fault: %ps\n", (void*)vma->vm_ops->fault);
    if (vma->vm_file && vma->vm_file->f_op && vma->vm_file->f_op->mmap)
        printk(KERN_ALERT "vma->vm_file->f_op->mmap: %ps\n", (void*)vma->vm_file->f_op->mmap);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);

    if (unlikely(vma->vm_flags & (VMA_PFN_MAP | VMA_MIXED_MAP))) {
        if (vma->vm_flags & VMA_MIXED_MAP) {
            if (!pfn_valid(pfn))
                return nullptr;
            return pfn_to_page(pfn);
        }
        // Frames first mapped by remap_pfn_range sit at pgoff + index; only
        // copy-on-write copies made later have page records of their own.
        unsigned long off = (addr - vma->start) >> PAGE_SHIFT;
        if (pfn == vma->pgoff + off)
            return nullptr;
        if (!is_cow_mapping(vma->vm_flags))
            return nullptr;
    }
    if (is_zero_pfn(pfn))
        return nullptr;
    if (unlikely(pfn > highest_memmap_pfn)) {
        print_bad_pte(vma, addr, pte, nullptr);
        return nullptr;
    }
    return pfn_to_page(pfn);
}

// ---------------------------------------------------------------------------
// Table release.

void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling)
{
    // Keep the tables of the slots that neighbouring mappings still use.
    addr &= PMD_MASK;
    if (addr < floor) {
        addr += PMD_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PMD_MASK;
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        end -= PMD_SIZE;
    if (addr > end - 1)
        return;

    mm_struct* mm = tlb->mm;
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
    do {
        unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
        if (next - 1 > end - 1)
            next = end;
        if (pmd_none(*pmd)) {
            // nothing here
        } else if (unlikely(pmd_bad(*pmd))) {
            pmd_clear_bad(pmd);
        } else {
            page* table = pmd_page(*pmd);
            pmd_clear(pmd);
            tlb->need_flush = 1;
            dec_zone_page_state(table, NR_PAGE_TABLE_PAGES);
            tlb_remove_page(tlb, table);
            mm->table_count--;
        }
        pmd++;
        addr = next;
    } while (addr != end);
}

void free_pgtables(mmu_gather* tlb, vm_area_struct* vma, unsigned long floor, unsigned long ceiling)
{
    while (vma) {
        vm_area_struct* next = vma->next;
        unsigned long addr = vma->start;

        // The mappings leave the reverse maps before their tables go.
        unlink_anon_vmas(vma);
        unlink_file_vma(vma);

        // Mappings close together share table slots: free them as one span.
        while (next && next->start <= vma->end + PMD_SIZE) {
            vma = next;
            next = vma->next;
            unlink_anon_vmas(vma);
            unlink_file_vma(vma);
        }
        free_pgd_range(tlb, addr, vma->end, floor, next ? next->start : ceiling);
        vma = next;
    }
}

}  // extern "C"

