// The processor part of an address space: its TLB address-space id on each
// CPU and the address of its signal-trampoline page.
#pragma once

#include <asm/cpu-info.h>

typedef struct {
    // The ASID this space holds on each CPU, with the ASID generation in the
    // bits above the 8-bit ASID; 0 means none yet.
    unsigned long asid[NR_CPUS];
    void* vdso;
} mm_context_t;
static_assert(sizeof(mm_context_t) == 12);
