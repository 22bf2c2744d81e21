// Address-space identifiers and switching the MMU between address spaces.
//
// Each CPU hands out 8-bit ASIDs; the bits above them count generations.
// When the 256 ASIDs of a generation are used up the CPU's TLB is flushed
// and a new generation starts, so an address space whose recorded ASID is of
// an older generation simply gets a fresh one at its next switch.
#pragma once

#include <drelm/bitops.h>
#include <drelm/mm_types.h>
#include <drelm/irqflags.h>
#include <drelm/preempt.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#define ASID_INC 0x1UL
#define ASID_MASK 0xffUL
#define ASID_VERSION_MASK (~ASID_MASK)
#define ASID_FIRST_VERSION 0x100UL

#define asid_cache(cpu) (cpu_data[cpu].asid_cache)
#define cpu_context(cpu, mm) ((mm)->mmu_context.asid[cpu])
#define cpu_asid(cpu, mm) (cpu_context((cpu), (mm)) & ASID_MASK)

// The CPU bit masks are changed with atomic bit operations: the other CPU
// may change its own bit of the same word at the same time.
#define mm_cpumask_word(mm) ((unsigned long*)&(mm)->cpu_mask)

static inline void enter_lazy_tlb(mm_struct*, struct task_struct*) {}

static inline void get_new_mmu_context(mm_struct* mm, unsigned long cpu)
{
    unsigned long asid = asid_cache(cpu) + ASID_INC;
    if (!(asid & ASID_MASK)) {
        local_flush_tlb_all();
        if (!asid)
            asid = ASID_FIRST_VERSION;
    }
    cpu_context(cpu, mm) = asid_cache(cpu) = asid;
}

static inline int init_new_context(struct task_struct*, mm_struct* mm)
{
    for (int i = 0; i < NR_CPUS; i++)
        cpu_context(i, mm) = 0;
    return 0;
}

static inline void destroy_context(mm_struct*) {}

static inline void switch_mm(mm_struct* prev, mm_struct* next, struct task_struct*)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    local_irq_save(flags);
    if ((cpu_context(cpu, next) ^ asid_cache(cpu)) & ASID_VERSION_MASK)
        get_new_mmu_context(next, cpu);
    write_c0_entryhi(cpu_asid(cpu, next));
    pgd_current[cpu] = (unsigned long)next->page_dir;
    clear_bit(cpu, mm_cpumask_word(prev));
    set_bit(cpu, mm_cpumask_word(next));
    local_irq_restore(flags);
}

static inline void deactivate_mm(struct task_struct*, mm_struct*) {}

// A new address space after exec always starts with a fresh ASID.
static inline void activate_mm(mm_struct* prev, mm_struct* next)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    local_irq_save(flags);
    get_new_mmu_context(next, cpu);
    write_c0_entryhi(cpu_asid(cpu, next));
    pgd_current[cpu] = (unsigned long)next->page_dir;
    clear_bit(cpu, mm_cpumask_word(prev));
    set_bit(cpu, mm_cpumask_word(next));
    local_irq_restore(flags);
}

// Makes every TLB entry of mm on this CPU unreachable: a running space gets
// a new ASID at once, an idle one gets one at its next switch.
static inline void drop_mmu_context(mm_struct* mm, unsigned int cpu)
{
    unsigned long flags;
    local_irq_save(flags);
    if (test_bit(cpu, mm_cpumask_word(mm))) {
        get_new_mmu_context(mm, cpu);
        write_c0_entryhi(cpu_asid(cpu, mm));
    } else {
        cpu_context(cpu, mm) = 0;
    }
    local_irq_restore(flags);
}
