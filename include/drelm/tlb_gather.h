// The TLB gather: pages and page tables taken out of an address space are
// collected here and freed only after one TLB flush of the whole space.
#pragma once

#include <drelm/types.h>

struct page;
struct mm_struct;

constexpr unsigned int MMU_GATHER_BUNDLE = 8;
constexpr unsigned int MAX_GATHER_BATCH_COUNT = 9;

// A batch header; its page pointers follow it directly.
struct mmu_gather_batch {
    mmu_gather_batch* next;
    unsigned int nr;
    unsigned int max;
};
static inline page** batch_pages(mmu_gather_batch* b) { return reinterpret_cast<page**>(b + 1); }

// One extra batch is one page of pointers after its header: 1021 of them.
constexpr unsigned int MAX_GATHER_BATCH = (4096 - sizeof(mmu_gather_batch)) / sizeof(void*);
static_assert(MAX_GATHER_BATCH == 1021);

struct mmu_gather {
    mm_struct* mm;
    unsigned long start;
    unsigned long end;
    unsigned int need_flush : 1;
    unsigned int fast_mode : 1;
    unsigned int fullmm : 1;
    mmu_gather_batch* active;
    mmu_gather_batch local;
    page* __pages[MMU_GATHER_BUNDLE];
    unsigned int batch_count;
};
static_assert(offsetof(mmu_gather, __pages) == offsetof(mmu_gather, local) + sizeof(mmu_gather_batch));

extern "C" {
void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, bool fullmm);
void tlb_flush_mmu(mmu_gather* tlb);
void tlb_finish_mmu(mmu_gather* tlb, unsigned long start, unsigned long end);
int __tlb_remove_page(mmu_gather* tlb, page* pg);
}

static inline void tlb_remove_page(mmu_gather* tlb, page* pg)
{
    if (!__tlb_remove_page(tlb, pg))
        tlb_flush_mmu(tlb);
}
