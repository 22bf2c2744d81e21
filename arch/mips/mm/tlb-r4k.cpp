// Local TLB maintenance: flushes of the whole TLB, of an address space, of
// ranges and single pages, loading an entry after a fault, TLB start-up and
// the TLB dump of the machine-check handler.
//
// Every routine runs with interrupts off, keeps EntryHi as it found it and
// surrounds tlbp/tlbwi/tlbwr/tlbr with the execution-hazard barrier.  An
// invalidated entry gets an EntryHi in kernel segment 0 that differs for
// every index, so no two entries ever match the same address.
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <drelm/init.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/mm_types.h>
#include <drelm/preempt.h>
#include <drelm/sched.h>

namespace {

// sll $0, $0, 1 encodes ssnop and sll $0, $0, 3 encodes ehb. Cores that know ehb wait at it for
// pending coprocessor-0 writes; others run the string as plain no-ops. The memory clobber keeps
// the compiler from moving loads and stores across it.
__always_inline void tlb_hazard_before(void)
{
    __asm__ __volatile__("sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3" ::: "memory");
}
__always_inline void tlb_hazard_after(void)
{
    __asm__ __volatile__("sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3" ::: "memory");
}
__always_inline void tlb_probe(void)
{
    tlb_hazard_before();
    __asm__ __volatile__("tlbp" ::: "memory");
    tlb_hazard_after();
}
__always_inline void tlb_write_indexed(void)
{
    tlb_hazard_before();
    __asm__ __volatile__("tlbwi" ::: "memory");
    tlb_hazard_after();
}
__always_inline void tlb_write_random(void)
{
    tlb_hazard_before();
    __asm__ __volatile__("tlbwr" ::: "memory");
    tlb_hazard_after();
}
// tlbr copies the entry at Index into EntryHi, EntryLo0, EntryLo1 and PageMask, so a caller that
// needs their old contents saves them first.
__always_inline void tlb_read(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "nop; nop; nop; nop; nop; nop; nop\n\t"
                         "tlbr\n\t"
                         "nop; nop; nop; nop; nop; nop; nop\n\t"
                         ".set pop" ::: "memory");
}

#define read_c0_framemask() __read_32bit_c0_register(21, 0)
#define write_c0_framemask(v) __write_32bit_c0_register(21, 0, v)
#define write_c0_pagegrain(v) __write_32bit_c0_register(5, 1, v)

// An EntryHi in the unmapped kernel segment, different for every index.
constexpr unsigned long unique_entryhi(unsigned long idx) { return 0x80000000UL + (idx << 13); }

constexpr unsigned long PAIR_MASK = PAGE_MASK << 1;  // ~0x1fff

// Invalidates the entry for each pair of [start, end) under the given ASID
// that the TLB holds.
void probe_and_invalidate(unsigned long start, unsigned long end, unsigned long asid)
{
    // One TLB entry maps an even and an odd page, so the step is two pages. start has to be
    // aligned to a pair; an empty range does nothing. EntryHi is left changed, and the callers put
    // it back.
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE << 1) {
        write_c0_entryhi(addr | asid);
        tlb_probe();
        int idx = (int)read_c0_index();
        write_c0_entrylo0(0);
        write_c0_entrylo1(0);
        // tlbp sets the top bit of Index on a miss, which makes it negative as an int; there is
        // then no slot to rewrite.
        if (idx < 0)
            continue;
        // For idx 5 the new EntryHi is 0x8000a000. Both EntryLo registers are zero, so the valid
        // bits of the slot are clear too.
        write_c0_entryhi(unique_entryhi(idx));
        tlb_write_indexed();
    }
}

int ntlb __initdata;

int __init set_ntlb(char* str)
{
    get_option(&str, &ntlb);
    return 1;
}
__setup("ntlb=", set_ntlb);

struct page_size_name {
    unsigned long mask;
    const char* name;
};
// The set bits are the address bits from 13 up that an entry ignores. A pair of 16kb pages spans
// 0x8000 bytes, so its mask is 0x8000 - 0x2000 = 0x6000.
constexpr page_size_name page_size_names[] = {
    {0x0, "4kb"},         {0x6000, "16kb"},       {0x1e000, "64kb"},    {0x7e000, "256kb"},
    {0x1fe000, "1Mb"},    {0x7fe000, "4Mb"},      {0x1ffe000, "16Mb"},  {0x7ffe000, "64Mb"},
    {0x1fffe000, "256Mb"}, {0x7fffe000, "1Gb"},
};

const char* msk2str(unsigned long mask)
{
    for (const page_size_name& p : page_size_names)
        if (p.mask == mask)
            return p.name;
    return "";
}

}  // namespace

extern "C" {

// Starts at the Wired index, so entries below it survive. The saved EntryHi carries the current
// ASID; without the restore the CPU would go on under the ASID bits of the last invalidation
// value.
void local_flush_tlb_all(void)
{
    irq_save_guard irqs;
    unsigned long old_ctx = read_c0_entryhi();
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    for (int entry = (int)read_c0_wired(); entry < current_cpu_data.tlb_entries; entry++) {
        write_c0_entryhi(unique_entryhi(entry));
        write_c0_index(entry);
        tlb_write_indexed();
    }
    write_c0_entryhi(old_ctx);
}

// Probes no entries: a nonzero context on this CPU is handed to drop_mmu_context, and a zero one
// means there is nothing to flush.
void local_flush_tlb_mm(mm_struct* mm)
{
    int cpu = smp_processor_id();
    if (cpu_context(cpu, mm) != 0)
        drop_mmu_context(mm, cpu);
}

void local_flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    mm_struct* mm = vma->mm;
    int cpu = smp_processor_id();
    if (cpu_context(cpu, mm) == 0)
        return;

    // Rounds outwards to whole pairs: 0x5000 to 0x7000 becomes 0x4000 to 0x8000, two pairs.
    start &= PAIR_MASK;
    end = (end + (PAGE_SIZE << 1) - 1) & PAIR_MASK;
    unsigned long pairs = (end - start) >> (PAGE_SHIFT + 1);
    // Each pair costs a probe and perhaps a write, so beyond half the TLB size the whole context
    // is dropped instead.
    if (pairs > (unsigned long)current_cpu_data.tlb_entries / 2) {
        drop_mmu_context(mm, cpu);
        return;
    }
    irq_save_guard irqs;
    unsigned long old_pid = read_c0_entryhi();
    probe_and_invalidate(start, end, cpu_asid(cpu, mm));
    write_c0_entryhi(old_pid);
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    // Rounds bytes up to pages and pages up to pairs: 0x2800 bytes give 3 pages and 2 pairs. A
    // range that is too wide flushes the whole TLB, as kernel mappings have no context of their
    // own to drop.
    unsigned long pairs = (((end - start + PAGE_SIZE - 1) >> PAGE_SHIFT) + 1) >> 1;
    if (pairs > (unsigned long)current_cpu_data.tlb_entries / 2) {
        local_flush_tlb_all();
        return;
    }
    start &= PAIR_MASK;
    end = (end + (PAGE_SIZE << 1) - 1) & PAIR_MASK;
    irq_save_guard irqs;
    unsigned long old_pid = read_c0_entryhi();
    probe_and_invalidate(start, end, 0);
    write_c0_entryhi(old_pid);
}

void local_flush_tlb_page(vm_area_struct* vma, unsigned long page)
{
    int cpu = smp_processor_id();
    if (cpu_context(cpu, vma->mm) == 0)
        return;
    page &= PAIR_MASK;
    irq_save_guard irqs;
    unsigned long old_pid = read_c0_entryhi();
    // The end page + 1 makes the loop run exactly once, for the pair that holds the page.
    probe_and_invalidate(page, page + 1, cpu_asid(cpu, vma->mm));
    write_c0_entryhi(old_pid);
}

// A kernel page: its entries are global, so the probe uses ASID 0.
void local_flush_tlb_one(unsigned long page)
{
    page &= PAIR_MASK;
    irq_save_guard irqs;
    unsigned long old_pid = read_c0_entryhi();
    probe_and_invalidate(page, page + 1, 0);
    write_c0_entryhi(old_pid);
}

// Loads the pair holding address from the page tables after the fault path
// installed an entry, rewriting the slot that already maps the pair.
void __update_tlb(vm_area_struct* vma, unsigned long address, pte_t)
{
    // The entry is written under the ASID now in EntryHi, so loading a page of another address
    // space would map it into the running one.
    if (current->active_addr_space != vma->mm)
        return;

    irq_save_guard irqs;
    address &= PAIR_MASK;
    unsigned long pid = read_c0_entryhi() & ASID_MASK;
    write_c0_entryhi(address | pid);
    tlb_probe();
    int idx = (int)read_c0_index();
    // address was rounded down to its pair, so ptep[0] is the even entry and ptep[1] the odd one.
    // Both are read from the table; the pte argument is not used.
    pmd_t* pmdp = pmd_offset(pud_offset(pgd_offset(vma->mm, address), address), address);
    pte_t* ptep = pte_offset_map(pmdp, address);
    write_c0_entrylo0(pte_to_entrylo(pte_val(ptep[0])));
    write_c0_entrylo1(pte_to_entrylo(pte_val(ptep[1])));
    if (idx < 0)
        tlb_write_random();
    else
        tlb_write_indexed();
}

void __init tlb_init(void)
{
    write_c0_pagemask(0);
    // With Wired at zero, the flush below reaches every entry.
    write_c0_wired(0);
    u32 type = current_cpu_data.cpu_type;
    if (type >= 28 && type <= 30)
        write_c0_framemask(0);
    if (cpu_has_rixi)
        write_c0_pagegrain(0xc0000000);

    local_flush_tlb_all();

    if (ntlb) {
        if (ntlb > 1 && ntlb <= current_cpu_data.tlb_entries) {
            // tlbwr picks slots from Wired upwards. With 64 entries and ntlb=16, Wired becomes 48
            // and random writes use slots 48 to 63. This comes after the flush, so the slots shut
            // off were invalidated first.
            int wired = current_cpu_data.tlb_entries - ntlb;
            write_c0_wired(wired);
            write_c0_index(wired - 1);
            printk(KERN_DEFAULT "Restricting TLB to %d entries\n", ntlb);
        } else {
            printk(KERN_DEFAULT "Ignoring invalid argument ntlb=%d\n", ntlb);
        }
    }

    build_tlb_refill_handler();
}

void dump_tlb_all(void)
{
    unsigned long s_pagemask = read_c0_pagemask();
    unsigned long s_entryhi = read_c0_entryhi();
    unsigned long s_index = read_c0_index();
    unsigned long asid = s_entryhi & ASID_MASK;

    for (int i = 0; i < current_cpu_data.tlb_entries; i++) {
        write_c0_index(i);
        tlb_read();
        unsigned long pagemask = read_c0_pagemask();
        unsigned long entryhi = read_c0_entryhi();
        unsigned long entrylo0 = read_c0_entrylo0();
        unsigned long entrylo1 = read_c0_entrylo1();

        // Invalidated entries of the first 16 indexes, and other ASIDs.
        if ((entryhi & 0xfffe0000) == 0x80000000 || (entryhi & ASID_MASK) != asid)
            continue;

        printk(KERN_DEFAULT "Index: %2d pgmask=%s ", i, msk2str(pagemask));
        printk(KERN_CONT "va=%0*lx asid=%02lx\n", 8, entryhi & ~0x1fffUL, entryhi & ASID_MASK);
        // The frame number starts at bit 6 of EntryLo and at bit 12 of the address, hence the
        // shift by 6, done in 64 bits so that no top bits are lost. EntryLo 0x0048d11f prints
        // pa=12344000 c=3 d=1 v=1 g=1.
        printk(KERN_DEFAULT "\t[pa=%0*llx c=%d d=%d v=%d g=%d] ", 8,
               ((unsigned long long)entrylo0 << 6) & ~0xfffULL, (int)((entrylo0 >> 3) & 7),
               (int)((entrylo0 >> 2) & 1), (int)((entrylo0 >> 1) & 1), (int)(entrylo0 & 1));
        printk(KERN_CONT "[pa=%0*llx c=%d d=%d v=%d g=%d]\n", 8,
               ((unsigned long long)entrylo1 << 6) & ~0xfffULL, (int)((entrylo1 >> 3) & 7),
               (int)((entrylo1 >> 2) & 1), (int)((entrylo1 >> 1) & 1), (int)(entrylo1 & 1));
    }
    printk(KERN_DEFAULT "\n");

    write_c0_entryhi(s_entryhi);
    write_c0_index(s_index);
    write_c0_pagemask(s_pagemask);
}

}  // extern "C"
