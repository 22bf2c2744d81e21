// Allocation of top-level tables and page tables.
#pragma once

#include <drelm/gfp.h>
#include <drelm/mm_types.h>
#include <drelm/string.h>
#include <asm/pgtable.h>

static inline void pmd_populate_kernel(mm_struct*, pmd_t* pmd, pte_t* pte)
{
    set_pmd(pmd, __pmd((unsigned long)pte));
}

static inline void pmd_populate(mm_struct*, pmd_t* pmd, page* pte)
{
    set_pmd(pmd, __pmd((unsigned long)pfn_to_virt(page_to_pfn(pte))));
}

// A new top-level table: the user half empty, the kernel half as the
// kernel's table has it now (later kernel tables reach it on demand through
// the vmalloc fault path).
static inline pgd_t* pgd_alloc(mm_struct*)
{
    pgd_t* ret = (pgd_t*)__get_free_pages(GFP_KERNEL, PGD_ORDER);
    if (ret) {
        pgd_t* init = swapper_pg_dir;
        pgd_init((unsigned long)ret);
        memcpy(ret + USER_PTRS_PER_PGD, init + USER_PTRS_PER_PGD,
               (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
    }
    return ret;
}

static inline void pgd_free(mm_struct*, pgd_t* pgd) { free_pages((unsigned long)pgd, PGD_ORDER); }

static inline pte_t* pte_alloc_one_kernel(mm_struct*, unsigned long)
{
    return (pte_t*)__get_free_pages(GFP_KERNEL | GFP_REPEAT | GFP_ZEROED, PTE_ORDER);
}

static inline void pte_free_kernel(mm_struct*, pte_t* pte) { free_pages((unsigned long)pte, PTE_ORDER); }

static inline void pte_free(mm_struct*, page* pte) { __free_pages(pte, PTE_ORDER); }

#define check_pgt_cache() do { } while (0)
