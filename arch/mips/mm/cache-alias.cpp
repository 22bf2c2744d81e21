// Deferred data-cache flushing of page-cache pages.
//
// When the kernel writes a page-cache page that no process maps, the flush
// its kernel-colour lines would need is put off: the page is marked
// (arch_1) and flushed only when a user mapping of another colour, or an
// executable one, is installed.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <drelm/fs.h>
#include <drelm/mm.h>
#include <drelm/export.h>



namespace {

// The page cache a page belongs to, if any.
address_space* mapping_of(page* pg) { return page_mapping(pg); }

// Whether some process maps pages of the mapping: its tree of shared
// mappings or its list of nonlinear ones is not empty.
bool mapped_by_a_process(const address_space* mapping)
{
    return !RB_EMPTY_ROOT(&mapping->i_mmap) || !list_empty(&mapping->i_mmap_nonlinear);
}

}  // namespace

extern "C" {

void __flush_dcache_page(page* pg)
{
    address_space* mapping = mapping_of(pg);
    if (mapping && !mapped_by_a_process(mapping)) {
        SetPageArch1(pg);
        return;
    }
    flush_data_cache_page((unsigned long)page_address(pg));
}

void __flush_anon_page(page* pg, unsigned long vmaddr)
{
    unsigned long addr = (unsigned long)page_address(pg);
    if (!pages_do_alias(addr, vmaddr))
        return;
    if (page_mapped(pg) && !PageArch1(pg)) {
        void* kaddr = kmap_coherent(pg, vmaddr);
        flush_data_cache_page((unsigned long)kaddr);
        kunmap_coherent();
    } else {
        flush_data_cache_page(addr);
    }
}

void __update_cache(vm_area_struct* vma, unsigned long address, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (!pfn_valid(pfn))
        return;
    page* pg = pfn_to_page(pfn);
    if (mapping_of(pg) && PageArch1(pg)) {
        unsigned long addr = (unsigned long)page_address(pg);
        if ((vma->vm_flags & VMA_EXEC) || pages_do_alias(addr, address & PAGE_MASK))
            flush_data_cache_page(addr);
        ClearPageArch1(pg);
    }
}

}  // extern "C"

EXPORT_SYMBOL(__flush_anon_page);
EXPORT_SYMBOL(__flush_dcache_page);
