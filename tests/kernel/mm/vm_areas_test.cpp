// Kernel ranges with bare page tables, the stack test of a mapping, the
// zone list rebuilt while the system runs and the swap part of the memory
// report.
#include <drelm/gfp.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/mmzone.h>
#include <drelm/sched.h>
#include <drelm/vmalloc.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>

KTEST_STAGE(KTEST_LATE, vm_areas, alloc_vm_area_hands_out_the_entries)
{
    pte_t* ptes[3] = {};
    vm_area* area = alloc_vm_area(3 * PAGE_SIZE - 100, ptes);
    KASSERT_NE(area, nullptr);
    KEXPECT_EQ(area->flags & VMAREA_IOREMAP, VMAREA_IOREMAP);
    KEXPECT_EQ(area->size, 4 * PAGE_SIZE);  // with the guard page
    unsigned long addr = (unsigned long)area->addr;

    // The tables exist and the entries are empty, one per page in order.
    for (int k = 0; k < 3; k++) {
        KASSERT_NE(ptes[k], nullptr);
        KEXPECT_TRUE(pte_none(*ptes[k]));
        KEXPECT_EQ(vmalloc_to_page((void*)(addr + k * PAGE_SIZE)), nullptr);
    }
    KEXPECT_EQ(ptes[1], ptes[0] + 1);
    KEXPECT_EQ(ptes[2], ptes[0] + 2);

    // Filling an entry maps the page at its place in the range.
    page* pg = alloc_page(GFP_KERNEL);
    KASSERT_NE(pg, nullptr);
    set_pte(ptes[1], mk_pte(pg, PAGE_KERNEL));
    KEXPECT_EQ(vmalloc_to_page((void*)(addr + PAGE_SIZE)), pg);
    free_vm_area(area);
    __free_page(pg);

    // Without an array for the entries the tables are built all the same.
    area = alloc_vm_area(PAGE_SIZE, nullptr);
    KASSERT_NE(area, nullptr);
    free_vm_area(area);
}

KTEST_STAGE(KTEST_LATE, vm_areas, stack_mapping_is_found_by_the_saved_stack_pointer)
{
    unsigned long sp = task_pt_regs(current)->regs[29] & PAGE_MASK;
    vm_area_struct vma = {};
    vma.start = sp;
    vma.end = sp + PAGE_SIZE;
    KEXPECT_EQ(vm_is_stack(current, &vma, 0), current->tid);
    KEXPECT_EQ(vm_is_stack(current, &vma, 1), current->tid);
    vma.start = sp + PAGE_SIZE;
    vma.end = sp + 2 * PAGE_SIZE;
    KEXPECT_EQ(vm_is_stack(current, &vma, 0), 0);
    KEXPECT_EQ(vm_is_stack(current, &vma, 1), 0);
}

KTEST_STAGE(KTEST_LATE, vm_areas, zone_list_rebuilt_while_running)
{
    struct pgdat* pg = &contig_page_data;
    zonelist saved = pg->zonelist;
    build_all_zonelists(nullptr, nullptr);
    for (int k = 0; k <= MAX_NR_ZONES; k++) {
        KEXPECT_EQ(pg->zonelist.entries[k].zone, saved.entries[k].zone);
        KEXPECT_EQ(pg->zonelist.entries[k].zone_index, saved.entries[k].zone_index);
    }
    KEXPECT_EQ(pg->zonelist.cache, nullptr);
    // The allocators still work with the new list.
    page* p = alloc_page(GFP_KERNEL);
    KEXPECT_NE(p, nullptr);
    if (p)
        __free_page(p);
}

KTEST_STAGE(KTEST_LATE, vm_areas, memory_report_shows_swap)
{
    show_free_areas(0);
}
