// Mapping device registers and reserved memory into the kernel's address
// space.  Physical addresses below 512 MB are reached directly through the
// fixed kernel segments; everything else gets a kernel virtual area with
// page-table entries of its own.
#include <asm/cacheflush.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/vmalloc.h>

namespace {

// The entry bits of a remapped page: present, usable and global, with the
// requested cache attribute.
unsigned long remap_prot(unsigned long flags)
{
    return PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_ACCESSED | PTE_MODIFIED | PTE_GLOBAL |
           PTE_VALID | PTE_DIRTY | (flags & _CACHE_MASK);
}

void remap_area_pte(pte_t* pte, unsigned long address, unsigned long size, unsigned long phys,
                    unsigned long flags)
{
    address &= ~PMD_MASK;
    unsigned long end = address + size;
    if (end > PMD_SIZE)
        end = PMD_SIZE;
    BUG_ON(address >= end);
    unsigned long pfn = phys >> PAGE_SHIFT;
    do {
        if (!pte_none(*pte)) {
            printk("%s: page already exists\n", __func__);
            BUG();
        }
        set_pte(pte, pfn_pte(pfn, __pgprot(remap_prot(flags))));
        address += PAGE_SIZE;
        pfn++;
        pte++;
    } while (address && address < end);
}

int remap_area_pmd(pmd_t* pmd, unsigned long address, unsigned long size, unsigned long phys,
                   unsigned long flags)
{
    address &= ~PGDIR_MASK;
    unsigned long end = address + size;
    if (end > PGDIR_SIZE)
        end = PGDIR_SIZE;
    phys -= address;
    BUG_ON(address >= end);
    do {
        if (pmd_none(*pmd) && __pte_alloc_kernel(pmd, address))
            return -ENOMEM;
        pte_t* pte = pte_offset_kernel(pmd, address);
        remap_area_pte(pte, address, end - address, address + phys, flags);
        address = (address + PMD_SIZE) & PMD_MASK;
        pmd++;
    } while (address && address < end);
    return 0;
}

int remap_area_pages(unsigned long address, unsigned long phys, unsigned long size,
                     unsigned long flags)
{
    unsigned long end = address + size;
    int error = 0;
    phys -= address;
    BUG_ON(address >= end);
    __flush_cache_all();
    pgd_t* dir = pgd_offset_k(address);
    do {
        pmd_t* pmd = pmd_offset(pud_offset(dir, address), address);
        error = remap_area_pmd(pmd, address, end - address, phys + address, flags);
        if (error)
            break;
        address = (address + PGDIR_SIZE) & PGDIR_MASK;
        dir++;
    } while (address && address < end);
    flush_tlb_all();
    return error;
}

// RAM may be remapped only where the page allocator never hands it out.
bool ram_range_reserved(phys_addr_t phys, phys_addr_t last)
{
    for (unsigned long pfn = phys >> PAGE_SHIFT; pfn <= (last >> PAGE_SHIFT); pfn++) {
        if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn)))
            return false;
        if (pfn == (last >> PAGE_SHIFT))
            break;
    }
    return true;
}

}  // namespace

extern "C" {

// The fixed segments serve ranges entirely below 512 MB, cached through
// segment 0 and uncached through segment 1.
void __iomem* plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long flags)
{
    phys_addr_t last = phys + size - 1;
    if (!size || last < phys || last >= 0x20000000)
        return nullptr;
    unsigned long cache = flags & _CACHE_MASK;
    if (cache == _CACHE_CACHABLE_NONCOHERENT)
        return (void __iomem*)(phys + KSEG0);
    if (cache == _CACHE_UNCACHED)
        return (void __iomem*)(phys + KSEG1);
    return nullptr;
}

int plat_iounmap(const volatile void __iomem* addr) { return (unsigned long)addr < KSEG2; }

void __iomem* __ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags)
{
    void __iomem* fixed = plat_ioremap(phys, size, flags);
    if (fixed)
        return fixed;

    phys_addr_t last = phys + size - 1;
    if (!size || last < phys)
        return nullptr;

    if (last < 0x20000000 && (flags & _CACHE_MASK) == _CACHE_UNCACHED)
        return (void __iomem*)(phys + KSEG1);

    if (phys < __pa(high_memory) && !ram_range_reserved(phys, last))
        return nullptr;

    unsigned long offset = phys & ~PAGE_MASK;
    phys &= PAGE_MASK;
    size = PAGE_ALIGN(last + 1) - phys;

    vm_area* area = get_vm_area(size, VM_IOREMAP);
    if (!area)
        return nullptr;
    unsigned long addr = (unsigned long)area->addr;
    area->phys_addr = phys;
    if (remap_area_pages(addr, phys, size, flags)) {
        vunmap((void*)addr);
        return nullptr;
    }
    return (void __iomem*)(addr + offset);
}

void __iounmap(const volatile void __iomem* addr)
{
    if (plat_iounmap(addr))
        return;
    unsigned long a = (unsigned long)addr;
    if (a >= KSEG1 && a < KSEG2)
        return;
    vm_area* p = remove_vm_area((void*)(a & PAGE_MASK));
    if (!p)
        printk(KERN_ERR "iounmap: bad address %p\n", (void*)addr);
    kfree(p);
}

// A /dev/mem mapping is uncached for synchronous opens, for the register
// window and for addresses above the fixed segments.
int __uncached_access(file* f, unsigned long phys)
{
    if (f->f_flags & O_SYNC)
        return 1;
    return (phys >= 0x10000000 && phys < 0x20000000) || phys >= 0xa0000000;
}

}  // extern "C"
