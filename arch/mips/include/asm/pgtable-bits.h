// Page-table entry bits.
//
// The entry layout depends on whether the processor has the TLB read- and
// execute-inhibit bits (MIPS_CPU_RIXI).  Without them (this SoC's core):
//   0 present, 1 readable, 2 writable, 3 accessed, 4 modified,
//   5 global, 6 valid, 7 dirty, 8-10 cache attribute, 11-31 frame number.
// With them:
//   0 present, 1 writable, 2 accessed, 3 modified, 4 no-execute, 5 no-read,
//   6 global, 7 valid, 8 dirty, 9-11 cache attribute, 12-31 frame number.
// The bits from the global bit up are the hardware's EntryLo bits; the ones
// below are kept by software (the fault path and the generated handlers).
#pragma once

#ifndef __ASSEMBLER__
#include <asm/cpu-features.h>

#define PTE_PRESENT 0x001UL
#define PTE_READ (cpu_has_rixi ? 0UL : 0x002UL)
#define PTE_WRITE (cpu_has_rixi ? 0x002UL : 0x004UL)
#define PTE_ACCESSED (cpu_has_rixi ? 0x004UL : 0x008UL)
#define PTE_MODIFIED (cpu_has_rixi ? 0x008UL : 0x010UL)
#define PTE_NO_EXEC (cpu_has_rixi ? 0x010UL : 0UL)
#define PTE_NO_READ (cpu_has_rixi ? 0x020UL : 0UL)
#define PTE_GLOBAL (cpu_has_rixi ? 0x040UL : 0x020UL)
#define PTE_VALID (cpu_has_rixi ? 0x080UL : 0x040UL)
#define PTE_DIRTY (cpu_has_rixi ? 0x100UL : 0x080UL)
// A non-present entry with this bit is a nonlinear file entry.
#define PTE_FILE PTE_MODIFIED

#define _CACHE_SHIFT (cpu_has_rixi ? 9 : 8)
#define _CACHE_MASK (7UL << _CACHE_SHIFT)
#define _CACHE_UNCACHED (2UL << _CACHE_SHIFT)
#define _CACHE_CACHABLE_NONCOHERENT (3UL << _CACHE_SHIFT)
#define _PFN_SHIFT (cpu_has_rixi ? 12 : 11)
#define _PFN_MASK (~((1UL << _PFN_SHIFT) - 1))

// The lowest hardware bit: shifting an entry right by it gives EntryLo.
#define _PAGE_GLOBAL_SHIFT (cpu_has_rixi ? 6 : 5)

// Software bits that change when the fault path makes an entry young or
// dirty; everything else of a present entry survives pte_modify.
#define _PAGE_CHG_MASK (_PFN_MASK | PTE_ACCESSED | PTE_MODIFIED | _CACHE_MASK)

// The cache attribute of ordinary memory, shifted into place; set by the
// cache start-up from the firmware's attribute or the "cca" option.
extern "C" unsigned long _page_cachable_default;

// EntryLo form of an entry: the hardware bits, and with read/execute
// inhibit the no-read and no-execute bits moved to EntryLo bits 31 and 30.
static inline unsigned long pte_to_entrylo(unsigned long pte_val)
{
    if (cpu_has_rixi)
        return (pte_val >> 6) | ((pte_val & 0x30UL) << 26);
    return pte_val >> 5;
}
#endif
