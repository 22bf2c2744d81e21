// Pages, page-table entry types and the kernel's fixed view of physical
// memory.
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

// Kernel segment 0 maps physical 0-0x1fffffff cached; memory above 512 MB
// physical (upper memory) is seen through the wired window at 0xc0000000.
#define PAGE_OFFSET 0x80000000UL
#define UPPERMEM_VIRT 0xc0000000UL
#define UPPERMEM_PHYS 0x20000000UL
#define UPPERMEM_UNCACHED_VIRT 0xd0000000UL

#ifndef __ASSEMBLER__
#include <drelm/types.h>
#include <drelm/compiler.h>

// Entries of the two table levels.  The middle levels are folded into the
// top one, so a top-level entry is at once the upper and the middle entry.
typedef struct {
    unsigned long pte;
} pte_t;
typedef struct {
    unsigned long pgd;
} pgd_t;
typedef struct {
    unsigned long pgprot;
} pgprot_t;

#define pte_val(x) ((x).pte)
#define pgd_val(x) ((x).pgd)
#define pgprot_val(x) ((x).pgprot)
#define __pte(x) ((pte_t){(x)})
#define __pgd(x) ((pgd_t){(x)})
#define __pgprot(x) ((pgprot_t){(x)})

struct page;

// Kernel virtual to physical.  Segment 0 subtracts 0x80000000, segment 1
// (uncached) and the upper-memory window subtract 0xa0000000.
static inline constexpr unsigned long __pa(unsigned long kaddr)
{
    return kaddr < 0xa0000000UL ? kaddr - 0x80000000UL : kaddr - 0xa0000000UL;
}
static inline unsigned long __pa(const volatile void* kaddr) { return __pa((unsigned long)kaddr); }

// Physical to cached kernel virtual.
static inline constexpr unsigned long __va_addr(unsigned long phys)
{
    return phys < UPPERMEM_PHYS ? phys + 0x80000000UL : phys + 0xa0000000UL;
}
#define __va(phys) ((void*)__va_addr((unsigned long)(phys)))

// Uncached twins of cached kernel addresses and back: kernel segment 0 maps
// to segment 1, the upper-memory window at 0xc0000000 to its uncached copy
// at 0xd0000000.
static inline constexpr unsigned long uncached_twin(unsigned long addr)
{
    return addr < UPPERMEM_VIRT ? addr + 0x20000000UL : addr + 0x10000000UL;
}
static inline constexpr unsigned long cached_twin(unsigned long addr)
{
    return addr < UPPERMEM_UNCACHED_VIRT ? addr - 0x20000000UL : addr - 0x10000000UL;
}
#define __pa_symbol(x) __pa((unsigned long)(x))

#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

#define virt_to_pfn(kaddr) PFN_DOWN(__pa(kaddr))
#define pfn_to_virt(pfn) __va(PFN_PHYS(pfn))
// The page records themselves belong to the memory model (pfn_to_page).
#define virt_to_page(kaddr) pfn_to_page(virt_to_pfn(kaddr))

extern "C" {
// Generated at start-up for the processor found; see arch/mips/mm/page.cpp.
void clear_page(void* page);
void copy_page(void* to, void* from);
int __virt_addr_valid(const volatile void* kaddr);
void copy_user_highpage(page* to, page* from, unsigned long vaddr, struct vm_area_struct* vma);
// The colour mask of the data cache (cacheflush.h); pages whose user and
// kernel addresses differ in it need care.
extern unsigned long shm_align_mask;
}

#define virt_addr_valid(kaddr) __virt_addr_valid((const volatile void*)(kaddr))

// Whether two addresses fall on different colours of the data cache.
static inline bool pages_do_alias(unsigned long addr1, unsigned long addr2)
{
    return ((addr1 ^ addr2) & shm_align_mask) != 0;
}

extern "C" void (*flush_data_cache_page)(unsigned long addr);

// A page cleared through its kernel address must leave the data cache when
// the user will see it under another colour.
static inline void clear_user_page(void* addr, unsigned long vaddr, page*)
{
    clear_page(addr);
    if (pages_do_alias((unsigned long)addr, vaddr & PAGE_MASK))
        flush_data_cache_page((unsigned long)addr);
}

#define __HAVE_ARCH_COPY_USER_HIGHPAGE

#endif
