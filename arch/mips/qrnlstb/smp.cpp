// The SoC's second hardware thread as CPU 1: its release from reset, the
// two software-interrupt lines as cross-CPU messages, and the per-CPU TLB
// start.
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/qrnlstb.h>
#include <asm/smp-ops.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/irqreturn.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <asm/tlbflush.h>
#include <asm/tlbex.h>
#include <drelm/interrupt.h>
#include <asm/qrnlstb.h>

extern "C" {
int qrnlstb_smp_enabled = 1;
u32 qrnlstb_smp_boot_sp;
u32 qrnlstb_smp_boot_gp;
cpumask qrnlstb_booted_mask;
u32 ipi_action_mask[NR_CPUS];

extern char qrnl_reset_nmi_vec[], qrnl_reset_nmi_vec_end[];
extern char qrnl_tp1_int_vec[], qrnl_tp1_int_vec_end[];
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
}

static int max_cpus = 1;
static DEFINE_SPINLOCK(ipi_lock);

static inline void ehb(void) { __asm__ __volatile__("sll $0, $0, 3" ::: "memory"); }

static unsigned long core_block(void) { return (__read_32bit_c0_register(22, 6) & 0x1ffc0000) | 0xa0000000; }

static void qrnlstb_wr_vec(unsigned long dst, char* start, char* end)
{
    memcpy((void*)dst, start, end - start);
    if (_dma_cache_wback)
        _dma_cache_wback((unsigned long)start, end - start);
    if (local_flush_icache_range)
        local_flush_icache_range(dst, dst + (end - start));
}

static void qrnlstb_nmi_handler_setup(void)
{
    qrnlstb_wr_vec(0x80000000, qrnl_reset_nmi_vec, qrnl_reset_nmi_vec_end);
    qrnlstb_wr_vec(0x80000380, qrnl_tp1_int_vec, qrnl_tp1_int_vec_end);
}

static void write_relocation_word(unsigned long offset, u32 value)
{
    volatile u32* word = (volatile u32*)(core_block() + offset);
    *word = value;
    (void)*word;
}

static void qrnlstb_ebase_setup(void)
{
    write_relocation_word(0x30000, 0x80080800);
    write_relocation_word(0x38000, 0xa0080800);
    board_nmi_handler_setup = qrnlstb_nmi_handler_setup;
    ebase = 0x80000400;
}

// ---------------------------------------------------------------------------
// Cross-CPU messages.  A sender raises the target's software line in its
// own Cause (the core routes line 0 to CPU 0 and line 1 to CPU 1); the
// receiver clears it in its own.

static void qrnlstb_send_ipi_single(int cpu, unsigned int action)
{
    unsigned long flags;
    spin_lock_irqsave(&ipi_lock, flags);
    write_c0_cause(read_c0_cause() | (1u << (8 + cpu)));
    ipi_action_mask[cpu] |= action;
    ehb();
    spin_unlock_irqrestore(&ipi_lock, flags);
}

// Any other rewrite of this CPU's Cause register writes the software lines
// back as they were read, and would clear a message raised in between.
extern "C" void qrnlstb_clear_cause_bits(u32 bits)
{
    unsigned long flags;
    spin_lock_irqsave(&ipi_lock, flags);
    write_c0_cause(read_c0_cause() & ~bits);
    ehb();
    spin_unlock_irqrestore(&ipi_lock, flags);
}

static void qrnlstb_send_ipi_mask(const cpumask* mask, unsigned int action)
{
    for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
        if (cpumask_test_cpu(cpu, mask))
            qrnlstb_send_ipi_single(cpu, action);
}

static irqreturn_t qrnlstb_ipi_interrupt(int irq, void*)
{
    unsigned int cpu = current_thread_info()->cpu;
    unsigned long flags;
    spin_lock_irqsave(&ipi_lock, flags);
    u32 action = ipi_action_mask[cpu];
    ipi_action_mask[irq - QRNL_IPI0_IRQ] = 0;
    write_c0_cause(read_c0_cause() & ~(1u << (8 + irq - QRNL_IPI0_IRQ)));
    spin_unlock_irqrestore(&ipi_lock, flags);

    if (action & SMP_RESCHEDULE_YOURSELF)
        scheduler_ipi();
    if (action & SMP_CALL_FUNCTION)
        smp_call_function_interrupt();
    return IRQ_HANDLED;
}

#define IRQF_PERCPU 0x400

static void qrnlstb_prepare_cpus(unsigned int)
{
    if (request_threaded_irq(QRNL_IPI0_IRQ, qrnlstb_ipi_interrupt, nullptr, IRQF_PERCPU, "smp_ipi0", nullptr))
        panic("Can't request IPI0 interrupt\n");
    if (request_threaded_irq(QRNL_IPI1_IRQ, qrnlstb_ipi_interrupt, nullptr, IRQF_PERCPU, "smp_ipi1", nullptr))
        panic("Can't request IPI1 interrupt\n");
}

// ---------------------------------------------------------------------------
// Bring-up.

static void qrnlstb_smp_setup(void)
{
    __write_32bit_c0_register(22, 2, __read_32bit_c0_register(22, 2) & ~0x30u);
    __write_32bit_c0_register(22, 0, __read_32bit_c0_register(22, 0) | 0x30000u);
    __write_32bit_c0_register(22, 1, (__read_32bit_c0_register(22, 1) & ~0xf8018000u) | 0x10018000u);

    max_cpus = qrnlstb_smp_enabled ? 2 : 1;
    if (!board_ebase_setup)
        board_ebase_setup = qrnlstb_ebase_setup;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        set_cpu_possible(cpu, true);
        set_cpu_present(cpu, true);
    }
}

static void qrnlstb_boot_secondary(int cpu, task_struct* idle)
{
    qrnlstb_smp_boot_sp = (u32)((unsigned long)idle->kstack + THREAD_SIZE - 32 - sizeof(pt_regs));
    qrnlstb_smp_boot_gp = (u32)(unsigned long)idle->kstack;
    mb();

    printk(KERN_INFO "SMP: Booting CPU%d...\n", cpu);
    if (cpumask_test_cpu(cpu, &qrnlstb_booted_mask)) {
        // A CPU that was started before only needs the interrupt to wake.
        qrnlstb_send_ipi_single(cpu, 0);
        return;
    }
    __write_32bit_c0_register(22, 2, __read_32bit_c0_register(22, 2) | 1);
    cpumask_set_cpu(cpu, &qrnlstb_booted_mask);
}

static void qrnlstb_init_secondary(void)
{
    volatile u32* word = (volatile u32*)(core_block() + 0x38000);
    *word = *word & ~(1u << 29);
    unsigned int cpu = current_thread_info()->cpu;
    write_c0_cause(read_c0_cause() & ~(1u << (8 + cpu)));
}

static void qrnlstb_smp_finish(void)
{
    printk(KERN_INFO "SMP: CPU%d is running\n", (int)current_thread_info()->cpu);
    write_c0_compare(read_c0_count() + mips_hpt_frequency / 1000);
    for (u32 bit : {0x1u, 0x100u, 0x200u, 0x800u, 0x8000u}) {
        write_c0_status(read_c0_status() | bit);
        ehb();
    }
}

static void qrnlstb_cpus_done(void) {}
extern "C" void qrnlstb_start_cpu_cores(void) {}
extern "C" void qrnlstb_enable_xks01(void) {}
extern "C" void plat_wired_tlb_setup(void) {}

plat_smp_ops qrnlstb_smp_ops = {
    .send_ipi_single = qrnlstb_send_ipi_single,
    .send_ipi_mask = qrnlstb_send_ipi_mask,
    .init_secondary = qrnlstb_init_secondary,
    .smp_finish = qrnlstb_smp_finish,
    .cpus_done = qrnlstb_cpus_done,
    .boot_secondary = qrnlstb_boot_secondary,
    .smp_setup = qrnlstb_smp_setup,
    .prepare_cpus = qrnlstb_prepare_cpus,
};

// ---------------------------------------------------------------------------
// Per-CPU TLB start: the boot CPU sets up the TLB code and wires the upper
// memory; the second CPU (whose reset routine wired it already) takes the
// boot CPU's TLB size and builds its own refill handler.

static constexpr u32 uppermem_entry[4] = {0x0080001f, 0x00800017, 0xc0000000, 0x1fffe000};

extern "C" void qrnl_tlb_init(void)
{
    unsigned int cpu = current_thread_info()->cpu;
    if (cpu != 0) {
        cpu_data[cpu].tlb_entries = cpu_data[0].tlb_entries;
        build_tlb_refill_handler();
        return;
    }
    tlb_init();
    unsigned int wired = read_c0_wired();
    write_c0_entrylo0(uppermem_entry[0]);
    write_c0_entrylo1(uppermem_entry[1]);
    write_c0_entryhi(uppermem_entry[2]);
    write_c0_pagemask(uppermem_entry[3]);
    write_c0_index(wired);
    ehb();
    __asm__ __volatile__("tlbwi" ::: "memory");
    ehb();
    write_c0_wired(wired + 1);
    write_c0_pagemask(0);
}
