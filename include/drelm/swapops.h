// Conversions between page-table entries and swap entries.
#pragma once

#include <drelm/swap.h>
#include <asm/pgtable.h>

static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
    return swp_entry(pte_swp_type(pte), pte_swp_offset(pte));
}
static inline pte_t swp_entry_to_pte(swp_entry_t entry)
{
    return swp_pte(swp_type(entry), swp_offset(entry));
}
// tmpfs keeps swap entries in its page tree as exceptional entries.
static inline void* swp_to_radix_entry(swp_entry_t entry)
{
    return (void*)((entry.val << 2) | 2);
}
static inline swp_entry_t radix_to_swp_entry(void* arg)
{
    return {(unsigned long)arg >> 2};
}
