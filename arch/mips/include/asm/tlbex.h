// The TLB exception handlers written at start-up, and the entry stubs they
// fall back on when the page tables cannot satisfy the exception.
#pragma once

#include <drelm/types.h>

// Instructions each load/store/modify handler may use.
#define TLB_FASTPATH_SIZE 128

extern "C" {
extern u32 handle_tlbl[TLB_FASTPATH_SIZE];
extern u32 handle_tlbs[TLB_FASTPATH_SIZE];
extern u32 handle_tlbm[TLB_FASTPATH_SIZE];

// Where each CPU's load/store/modify handler keeps $1 and $2.
struct tlb_reg_save {
    unsigned long a;
    unsigned long b;
    unsigned long pad[6];
};
static_assert(sizeof(tlb_reg_save) == 32);

void build_tlb_refill_handler(void);
void flush_tlb_handlers(void);

// Entry stubs (tlbex-fault.S): save a full frame and call do_page_fault
// for a read (0) or a write (1).
void tlb_do_page_fault_0(void);
void tlb_do_page_fault_1(void);
struct pt_regs;
void do_page_fault(pt_regs* regs, unsigned long write, unsigned long address);

extern u32 kscratch_used_mask;
}

// What the generators need to know about the processor; build_tlb_refill_handler
// takes it from the running CPU's record.
struct tlbex_cpu {
    u32 cpu_type;
    u32 prid;
    bool rixi;        // read/execute-inhibit entry layout
    int scratch_reg;  // kernel scratch register, or -1
    bool smp;         // more than one CPU possible
};

enum class tlbex_handler { refill, load, store, modify };

// Writes one handler for the described processor into buf (at least 128
// words), with its branches resolved, and returns its length in
// instructions.  Nothing is installed.
unsigned int tlbex_generate(tlbex_handler which, const tlbex_cpu& cpu, u32* buf);
