// Two-level page tables: the top-level table of 1024 entries (4 MB each)
// points at page tables of 1024 entries; the upper and middle levels are
// folded into the top one.  The TLB refill handler generated at start-up
// reads these tables directly.
#pragma once

#include <asm/page.h>
#include <asm/pgtable-bits.h>
#include <asm/cpu-info.h>

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PMD_SHIFT PGDIR_SHIFT
#define PMD_SIZE PGDIR_SIZE
#define PMD_MASK PGDIR_MASK
#define PUD_SHIFT PGDIR_SHIFT
#define PUD_SIZE PGDIR_SIZE
#define PUD_MASK PGDIR_MASK

#define PGD_ORDER 0
#define PTE_ORDER 0
#define PTRS_PER_PGD 1024
#define PTRS_PER_PUD 1
#define PTRS_PER_PMD 1
#define PTRS_PER_PTE 1024
#define USER_PTRS_PER_PGD (0x80000000UL / PGDIR_SIZE)
#define FIRST_USER_ADDRESS 0UL

#ifndef __ASSEMBLER__
#include <drelm/types.h>

struct mm_struct;
struct vm_area_struct;
struct page;

// Folded levels: an upper entry is the top-level entry, a middle entry is
// the upper one.
typedef struct {
    pgd_t pgd;
} pud_t;
typedef struct {
    pud_t pud;
} pmd_t;
#define pud_val(x) (pgd_val((x).pgd))
#define pmd_val(x) (pud_val((x).pud))
#define __pud(x) ((pud_t){__pgd(x)})
#define __pmd(x) ((pmd_t){__pud(x)})

extern "C" {
// The kernel's top-level table, and the table each CPU's refill handler
// walks (the one of the address space that CPU runs).
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern unsigned long pgd_current[NR_CPUS];
// A page of empty entries that every unused top-level slot points at.
extern pte_t invalid_pte_table[PTRS_PER_PTE];
// Page protection of each combination of read 0x1, write 0x2, exec 0x4,
// shared 0x8.
extern pgprot_t protection_map[16];

extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;

void pgd_init(unsigned long page);
void pagetable_init(void);
void __update_tlb(vm_area_struct* vma, unsigned long address, pte_t pte);
void __update_cache(vm_area_struct* vma, unsigned long address, pte_t pte);
// Fills protection_map for the cache mode in force (arch/mips/mm/cache.cpp).
void setup_protection_map(void);
struct file;
// Whether /dev/mem maps the physical address uncached.
int __uncached_access(file* f, unsigned long phys);
}

// Protections.  Kernel mappings are readable, writable, young, dirty and
// global; user protections come from protection_map.
#define PAGE_NONE                                                             \
    __pgprot(cpu_has_rixi ? (PTE_PRESENT | PTE_NO_EXEC | PTE_NO_READ | _page_cachable_default) \
                          : (PTE_PRESENT | _CACHE_CACHABLE_NONCOHERENT))
#define PAGE_SHARED __pgprot(PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_NO_EXEC | _page_cachable_default)
#define PAGE_COPY __pgprot(PTE_PRESENT | PTE_READ | PTE_NO_EXEC | _page_cachable_default)
#define PAGE_READONLY PAGE_COPY
#define __PAGE_KERNEL_BITS                                                    \
    (PTE_PRESENT | PTE_READ | PTE_WRITE | PTE_ACCESSED | PTE_MODIFIED | PTE_GLOBAL | \
     PTE_VALID | PTE_DIRTY)
#define PAGE_KERNEL __pgprot(__PAGE_KERNEL_BITS | _page_cachable_default)
#define PAGE_KERNEL_UNCACHED __pgprot(__PAGE_KERNEL_BITS | _CACHE_UNCACHED)
#define PAGE_KERNEL_EXEC PAGE_KERNEL

static inline unsigned long pgd_index(unsigned long address)
{
    return (address >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1);
}
static inline unsigned long pte_index(unsigned long address)
{
    return (address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
}

#define pgd_offset(mm, addr) ((mm)->page_dir + pgd_index(addr))
#define pgd_offset_k(addr) (swapper_pg_dir + pgd_index(addr))

// The folded levels are always present.
static inline int pgd_none(pgd_t) { return 0; }
static inline int pgd_bad(pgd_t) { return 0; }
static inline int pgd_present(pgd_t) { return 1; }
static inline void pgd_clear(pgd_t*) {}
static inline int pud_none(pud_t) { return 0; }
static inline int pud_bad(pud_t) { return 0; }
static inline int pud_present(pud_t) { return 1; }
static inline void pud_clear(pud_t*) {}
static inline pud_t* pud_offset(pgd_t* pgd, unsigned long) { return (pud_t*)pgd; }
static inline pmd_t* pmd_offset(pud_t* pud, unsigned long) { return (pmd_t*)pud; }

// A middle entry without a table points at invalid_pte_table; one whose
// low bits are set is corrupt.
static inline int pmd_none(pmd_t pmd) { return pmd_val(pmd) == (unsigned long)invalid_pte_table; }
static inline int pmd_bad(pmd_t pmd) { return (pmd_val(pmd) & ~PAGE_MASK) != 0; }
static inline int pmd_present(pmd_t pmd) { return pmd_val(pmd) != (unsigned long)invalid_pte_table; }
static inline void pmd_clear(pmd_t* pmdp) { pmd_val(*pmdp) = (unsigned long)invalid_pte_table; }
static inline void set_pmd(pmd_t* pmdp, pmd_t pmd) { *pmdp = pmd; }
static inline unsigned long pmd_page_vaddr(pmd_t pmd) { return pmd_val(pmd); }
#define pmd_page(pmd) virt_to_page(pmd_page_vaddr(pmd))

static inline pte_t* pte_offset_kernel(pmd_t* pmdp, unsigned long address)
{
    return (pte_t*)pmd_page_vaddr(*pmdp) + pte_index(address);
}
#define pte_offset_map(pmdp, address) pte_offset_kernel(pmdp, address)
#define pte_unmap(pte) ((void)(pte))

// Entries.
static inline int pte_none(pte_t pte) { return (pte_val(pte) & ~PTE_GLOBAL) == 0; }
static inline int pte_present(pte_t pte) { return (pte_val(pte) & PTE_PRESENT) != 0; }
static inline int pte_write(pte_t pte) { return (pte_val(pte) & PTE_WRITE) != 0; }
static inline int pte_dirty(pte_t pte) { return (pte_val(pte) & PTE_MODIFIED) != 0; }
static inline int pte_young(pte_t pte) { return (pte_val(pte) & PTE_ACCESSED) != 0; }
static inline int pte_file(pte_t pte) { return (pte_val(pte) & PTE_FILE) != 0; }
static inline int pte_special(pte_t) { return 0; }
static inline pte_t pte_mkspecial(pte_t pte) { return pte; }

static inline pte_t pte_wrprotect(pte_t pte)
{
    return __pte(pte_val(pte) & ~(PTE_WRITE | PTE_DIRTY));
}
static inline pte_t pte_mkclean(pte_t pte)
{
    return __pte(pte_val(pte) & ~(PTE_MODIFIED | PTE_DIRTY));
}
static inline pte_t pte_mkold(pte_t pte)
{
    return __pte(pte_val(pte) & ~(PTE_ACCESSED | PTE_VALID));
}
// Writable entries that were written become hardware-dirty; readable ones
// that were used become hardware-valid.
static inline pte_t pte_mkwrite(pte_t pte)
{
    unsigned long v = pte_val(pte) | PTE_WRITE;
    if (v & PTE_MODIFIED)
        v |= PTE_DIRTY;
    return __pte(v);
}
static inline pte_t pte_mkdirty(pte_t pte)
{
    unsigned long v = pte_val(pte) | PTE_MODIFIED;
    if (v & PTE_WRITE)
        v |= PTE_DIRTY;
    return __pte(v);
}
static inline pte_t pte_mkyoung(pte_t pte)
{
    unsigned long v = pte_val(pte) | PTE_ACCESSED;
    if (cpu_has_rixi) {
        if (!(v & PTE_NO_READ))
            v |= PTE_VALID;
    } else if (v & PTE_READ) {
        v |= PTE_VALID;
    }
    return __pte(v);
}
static inline pte_t pte_modify(pte_t pte, pgprot_t prot)
{
    return __pte((pte_val(pte) & _PAGE_CHG_MASK) | pgprot_val(prot));
}
static inline pgprot_t pgprot_noncached(pgprot_t prot)
{
    return __pgprot((pgprot_val(prot) & ~_CACHE_MASK) | _CACHE_UNCACHED);
}

static inline unsigned long pte_pfn(pte_t pte) { return pte_val(pte) >> _PFN_SHIFT; }
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
    return __pte((pfn << _PFN_SHIFT) | pgprot_val(prot));
}
#define pte_page(pte) pfn_to_page(pte_pfn(pte))
#define mk_pte(page, prot) pfn_pte(page_to_pfn(page), (prot))

// Entries are stored in even/odd pairs that the TLB loads together; the
// hardware makes a pair global only when both halves are, so an empty
// partner of a global entry gets the global bit too.  The partner may be
// written by another CPU filling its own half, hence the ll/sc.
static inline pte_t* ptep_buddy(pte_t* ptep)
{
    return (pte_t*)((unsigned long)ptep ^ sizeof(pte_t));
}

static inline void set_pte(pte_t* ptep, pte_t pteval)
{
    *ptep = pteval;
    if (pte_val(pteval) & PTE_GLOBAL) {
        unsigned long* buddy = &ptep_buddy(ptep)->pte;
        unsigned long global = PTE_GLOBAL;
        unsigned long tmp;
        __asm__ __volatile__(
            ".set push\n\t.set noreorder\n"
            "1:\tll\t%[tmp], %[buddy]\n\t"
            "bnez\t%[tmp], 2f\n\t"
            " or\t%[tmp], %[tmp], %[global]\n\t"
            "sc\t%[tmp], %[buddy]\n\t"
            "beqz\t%[tmp], 1b\n\t"
            " nop\n"
            "2:\n\t"
            ".set pop"
            : [buddy] "+m"(*buddy), [tmp] "=&r"(tmp)
            : [global] "r"(global)
            : "memory");
    }
}
static inline void set_pte_at(mm_struct*, unsigned long, pte_t* ptep, pte_t pteval)
{
    set_pte(ptep, pteval);
}
// A cleared entry keeps the global bit while its partner has it.
static inline void pte_clear(mm_struct* mm, unsigned long addr, pte_t* ptep)
{
    if (pte_val(*ptep_buddy(ptep)) & PTE_GLOBAL)
        set_pte_at(mm, addr, ptep, __pte(PTE_GLOBAL));
    else
        set_pte_at(mm, addr, ptep, __pte(0));
}
static inline pte_t ptep_get_and_clear(mm_struct* mm, unsigned long addr, pte_t* ptep)
{
    pte_t old = *ptep;
    pte_clear(mm, addr, ptep);
    return old;
}

// Nonlinear file entries: the page index is spread over bits 1-3 (index
// bits 0-2), bit 5 (index bit 3) and bits 8-31 (index bits 4-27).
#define PTE_FILE_MAX_BITS 28
static inline unsigned long pte_to_pgoff(pte_t pte)
{
    unsigned long v = pte_val(pte);
    return ((v >> 1) & 0x7) | (((v >> 5) & 0x1) << 3) | ((v >> 8) << 4);
}
static inline pte_t pgoff_to_pte(unsigned long off)
{
    return __pte(((off & 0x7) << 1) | (((off >> 3) & 0x1) << 5) | ((off >> 4) << 8) | PTE_FILE);
}

// Swap entries in non-present entries: type in bits 8-12, offset in 13-31.
static inline unsigned long pte_swp_type(pte_t pte) { return (pte_val(pte) >> 8) & 0x1f; }
static inline unsigned long pte_swp_offset(pte_t pte) { return pte_val(pte) >> 13; }
static inline pte_t swp_pte(unsigned long type, unsigned long offset)
{
    return __pte(((type & 0x1f) << 8) | (offset << 13));
}

// After the fault path installed an entry: load it into the TLB and keep
// the data cache coherent for it.
static inline void update_mmu_cache(vm_area_struct* vma, unsigned long address, pte_t* ptep)
{
    pte_t pte = *ptep;
    __update_tlb(vma, address, pte);
    __update_cache(vma, address, pte);
}

#define ZERO_PAGE(vaddr) virt_to_page(empty_zero_page + (((unsigned long)(vaddr)) & zero_page_mask))

#define kern_addr_valid(addr) (1)
#define pgtable_cache_init() do { } while (0)
#endif
