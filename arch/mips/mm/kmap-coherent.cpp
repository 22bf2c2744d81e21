// Temporary kernel mappings of a page at the cache colour of a user
// address, and the page copies built on them.
//
// The data cache is indexed with more bits than a page has, so a page seen
// at its kernel address and at a user address of another colour occupies
// different cache lines.  Copying through a kernel address of the user's
// colour keeps both views in the same lines.  The mappings are wired TLB
// entries taken and released like a stack above the permanent ones, in a
// 16-page window: slots 0-7 for task context and 8-15 for interrupts.
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <drelm/bug.h>
#include <drelm/irqflags.h>
#include <drelm/mm.h>
#include <drelm/preempt.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

constexpr unsigned long COLOUR_WINDOW = 0xfffd0000UL;
constexpr unsigned int COLOUR_SLOTS = 8;

__always_inline void tlbw_hazard(void)
{
    __asm__ __volatile__("sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3" ::: "memory");
}

__always_inline void tlb_write_indexed(void)
{
    tlbw_hazard();
    __asm__ __volatile__("tlbwi" ::: "memory");
    tlbw_hazard();
}

void* kernel_address(page* pg) { return page_address(pg); }

// A page counts as mapped while some address space maps it.
bool mapped_and_clean(page* pg) { return page_mapped(pg) && !PageArch1(pg); }

}  // namespace

extern "C" {

void* kmap_coherent(page* pg, unsigned long addr)
{
    BUG_ON(PageArch1(pg));

    pagefault_disable();
    unsigned int slot = (addr >> PAGE_SHIFT) & (COLOUR_SLOTS - 1);
    if (hardirq_count() || softirq_count())
        slot += COLOUR_SLOTS;
    unsigned long vaddr = COLOUR_WINDOW + slot * PAGE_SIZE;

    unsigned long pte = (page_to_pfn(pg) << _PFN_SHIFT) | _page_cachable_default | PTE_GLOBAL |
                        PTE_VALID | PTE_DIRTY;
    unsigned long entrylo = pte_to_entrylo(pte);

    irq_save_guard irqs;
    unsigned long old_ctx = read_c0_entryhi();
    write_c0_entryhi(vaddr & (PAGE_MASK << 1));
    write_c0_entrylo0(entrylo);
    write_c0_entrylo1(entrylo);
    unsigned int wired = read_c0_wired();
    write_c0_index(wired);
    write_c0_wired(wired + 1);
    tlb_write_indexed();
    write_c0_entryhi(old_ctx);
    return (void*)vaddr;
}

// Releases the most recent colour-matched mapping.
void kunmap_coherent(void)
{
    {
        irq_save_guard irqs;
        unsigned long old_ctx = read_c0_entryhi();
        unsigned int wired = read_c0_wired() - 1;
        write_c0_wired(wired);
        write_c0_index(wired);
        write_c0_entryhi(0x80000000UL + (wired << 13));
        write_c0_entrylo0(0);
        write_c0_entrylo1(0);
        tlb_write_indexed();
        write_c0_entryhi(old_ctx);
    }
    pagefault_enable();
}

// Copy-on-write: read the source through the user's colour when the user
// may have dirty lines of it there.
void copy_user_highpage(page* to, page* from, unsigned long vaddr, vm_area_struct*)
{
    pagefault_disable();
    void* vto = kernel_address(to);
    if (mapped_and_clean(from)) {
        void* vfrom = kmap_coherent(from, vaddr);
        copy_page(vto, vfrom);
        kunmap_coherent();
    } else {
        copy_page(vto, kernel_address(from));
    }
    flush_data_cache_page((unsigned long)vto);
    pagefault_enable();
    __asm__ __volatile__("sync" ::: "memory");
}

// Another process's page, written for tracing or remote access.
void copy_to_user_page(vm_area_struct* vma, page* pg, unsigned long vaddr, void* dst,
                       const void* src, unsigned long len)
{
    if (mapped_and_clean(pg)) {
        void* vto = (char*)kmap_coherent(pg, vaddr) + (vaddr & ~PAGE_MASK);
        memcpy(vto, src, len);
        kunmap_coherent();
    } else {
        memcpy(dst, src, len);
        SetPageArch1(pg);
    }
    if (vma->vm_flags & VMA_EXEC)
        flush_cache_page(vma, vaddr, page_to_pfn(pg));
}

void copy_from_user_page(vm_area_struct*, page* pg, unsigned long vaddr, void* dst,
                         const void* src, unsigned long len)
{
    if (mapped_and_clean(pg)) {
        void* vfrom = (char*)kmap_coherent(pg, vaddr) + (vaddr & ~PAGE_MASK);
        memcpy(dst, vfrom, len);
        kunmap_coherent();
    } else {
        memcpy(dst, src, len);
        SetPageArch1(pg);
    }
}

}  // extern "C"
