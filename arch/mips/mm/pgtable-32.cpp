// The kernel's top-level page table and the shared table of empty entries.
#include <asm/pgtable.h>
#include <drelm/init.h>
#include <drelm/export.h>

extern "C" {
pgd_t swapper_pg_dir[PTRS_PER_PGD] __section(".bss..page_aligned") __aligned(PAGE_SIZE);
pte_t invalid_pte_table[PTRS_PER_PTE] __section(".bss..page_aligned") __aligned(PAGE_SIZE);
unsigned long pgd_current[NR_CPUS];

// Points the 512 entries from page at invalid_pte_table: the user half of a
// new top-level table, or either half of the kernel's.
void pgd_init(unsigned long page)
{
    unsigned long* p = (unsigned long*)page;
    for (unsigned long i = 0; i < USER_PTRS_PER_PGD; i++)
        p[i] = (unsigned long)invalid_pte_table;
}

void __init pagetable_init(void)
{
    pgd_init((unsigned long)swapper_pg_dir);
    pgd_init((unsigned long)(swapper_pg_dir + USER_PTRS_PER_PGD));
}
}

EXPORT_SYMBOL(invalid_pte_table);
