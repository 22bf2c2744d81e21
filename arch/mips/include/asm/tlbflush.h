// TLB maintenance.  The local forms act on the calling CPU's TLB only; the
// plain forms reach every CPU through cross-CPU calls.
#pragma once

struct mm_struct;
struct vm_area_struct;

extern "C" {
void local_flush_tlb_all(void);
void local_flush_tlb_mm(mm_struct* mm);
void local_flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(vm_area_struct* vma, unsigned long page);
void local_flush_tlb_one(unsigned long vaddr);

void flush_tlb_all(void);
void flush_tlb_mm(mm_struct* mm);
void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_page(vm_area_struct* vma, unsigned long page);
void flush_tlb_one(unsigned long vaddr);

// The TLB of the calling CPU: set up at its start, printed by the oops path.
void tlb_init(void);
void dump_tlb_all(void);
}
