// The processor's eight interrupt lines (97-104): masked in Status, pending
// in Cause, each handled per CPU.
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <drelm/init.h>
#include <drelm/irq.h>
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
extern "C" unsigned int mips_mt_cpu_irq_startup(irq_data* d)
{
    write_c0_cause(read_c0_cause() & ~line_bit(d));
    unmask_mips_irq(d);
    return 0;
}

extern "C" void mips_mt_cpu_irq_ack(irq_data* d)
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

extern "C" void __init mips_cpu_irq_init(void)
{
    write_c0_status(read_c0_status() & ~ST0_IM);
    write_c0_cause(read_c0_cause() & ~CAUSEF_IP);
    for (unsigned int irq = MIPS_CPU_IRQ_BASE; irq < MIPS_CPU_IRQ_BASE + 8; irq++)
        irq_set_chip_and_handler(irq, &mips_cpu_irq_controller, handle_percpu_irq);
}
