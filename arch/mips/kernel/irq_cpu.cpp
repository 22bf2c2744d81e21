// The processor's eight interrupt lines (97-104): masked in Status, pending
// in Cause, each handled per CPU.
#include <asm/cpu-features.h>
#include <asm/irq.h>
#include <asm/irq_cpu.h>
#include <asm/mipsregs.h>
#include <drelm/init.h>
#include <drelm/irq.h>
#include <drelm/irqdomain.h>
#include <drelm/kernel.h>

static inline void irq_hazard(void)
{
    __asm__ __volatile__("sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3" ::: "memory");
}

static inline u32 line_bit(const irq_data* d) { return 1u << (8 + d->irq - MIPS_CPU_IRQ_BASE); }

extern "C" void mask_mips_irq(irq_data* d)
{
    write_c0_status(read_c0_status() & ~line_bit(d));
    irq_hazard();
}

extern "C" void unmask_mips_irq(irq_data* d)
{
    write_c0_status(read_c0_status() | line_bit(d));
    irq_hazard();
}

// The variant for processors with the multi-threading extension.  No such
// processor is supported here, so the other virtual processors need no
// stopping around the Cause write.
static unsigned int mips_mt_cpu_irq_startup(irq_data* d)
{
    write_c0_cause(read_c0_cause() & ~line_bit(d));
    unmask_mips_irq(d);
    return 0;
}

static void mips_mt_cpu_irq_ack(irq_data* d)
{
    write_c0_cause(read_c0_cause() & ~line_bit(d));
    mask_mips_irq(d);
}

extern "C" {
irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .ack = mask_mips_irq,
    .mask = mask_mips_irq,
    .mask_ack = mask_mips_irq,
    .unmask = unmask_mips_irq,
    .eoi = unmask_mips_irq,
};

irq_chip mips_mt_cpu_irq_controller = {
    .name = "MIPS",
    .startup = mips_mt_cpu_irq_startup,
    .ack = mips_mt_cpu_irq_ack,
    .mask = mask_mips_irq,
    .mask_ack = mips_mt_cpu_irq_ack,
    .unmask = unmask_mips_irq,
    .eoi = unmask_mips_irq,
};
}

static int mips_cpu_intc_map(irq_domain*, unsigned int irq, irq_hw_number_t hw)
{
    irq_chip* chip = &mips_cpu_irq_controller;
    // The software lines need their pending bit cleared by hand on a
    // processor with the multi-threading extension.
    if (hw < 2 && cpu_has_mipsmt)
        chip = &mips_mt_cpu_irq_controller;
    irq_set_chip_and_handler(irq, chip, handle_percpu_irq);
    return 0;
}

static const irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .match = nullptr,
    .map = mips_cpu_intc_map,
    .unmap = nullptr,
    .xlate = irq_domain_xlate_onecell,
};

// The eight lines form one legacy domain: hardware line n is interrupt
// 97 + n, and the domain's map gives each line its chip.
static void __init __mips_cpu_irq_init(device_node* of_node)
{
    write_c0_status(read_c0_status() & ~ST0_IM);
    write_c0_cause(read_c0_cause() & ~CAUSEF_IP);
    if (!irq_domain_add_legacy(of_node, 8, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops, nullptr))
        panic("Failed to add irqdomain for MIPS CPU\n");
}

extern "C" void __init mips_cpu_irq_init(void) { __mips_cpu_irq_init(nullptr); }

extern "C" int __init mips_cpu_intc_init(device_node* of_node, device_node*)
{
    __mips_cpu_irq_init(of_node);
    return 0;
}
