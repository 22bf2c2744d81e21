// Mapping device registers and memory into the kernel's address space.
#include <asm/io.h>

extern "C" {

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

// The general path through kernel page tables arrives with the kernel
// virtual areas; until then only the fixed segments can be mapped.
void __iomem* __ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags)
{
    return plat_ioremap(phys, size, flags);
}

void __iounmap(const volatile void __iomem* addr)
{
    if (plat_iounmap(addr))
        return;
}

}  // extern "C"
