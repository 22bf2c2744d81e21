// The SoC's level-2 interrupt controller (one block per hardware thread)
// and the dispatch of the processor's interrupt lines.
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/irq_cpu.h>
#include <asm/mipsregs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/irq.h>
#include <drelm/irqdesc.h>
#include <asm/smp.h>
#include <drelm/hardirq.h>

// Register blocks, reached uncached.
#define L2_BLOCK(cpu) ((cpu) ? 0xb0001600UL : 0xb0001400UL)
#define L2_STATUS(w) (0x00 + 4 * (w))
#define L2_MASK_STATUS(w) (0x0c + 4 * (w))
#define L2_MASK_SET(w) (0x18 + 4 * (w))
#define L2_MASK_CLEAR(w) (0x24 + 4 * (w))

extern "C" {
static void qrnl_intc_init(void);
static void qrnl_intc_finish_init(void);

// The CPU whose block has each level-2 source unmasked.
int next_cpu[129];
u32 qrnl_irq_state[4];
}

static inline u32 l2_read(unsigned int cpu, unsigned long reg) { return readl((void*)(L2_BLOCK(cpu) + reg)); }

// Every mask write is read back so that it has reached the controller
// before the code goes on.
static inline void l2_write(unsigned int cpu, unsigned long reg, u32 value)
{
    writel(value, (void*)(L2_BLOCK(cpu) + reg));
    (void)readl((void*)(L2_BLOCK(cpu) + reg));
}

static inline unsigned int l2_word(unsigned int irq) { return (irq - 1) >> 5; }
static inline u32 l2_bit(unsigned int irq) { return 1u << ((irq - 1) & 31); }

static bool second_cpu_online(void) { return mips_cpu_is_online(1); }

static void qrnl_intc_mask_on(unsigned int cpu, unsigned int irq)
{
    l2_write(cpu, L2_MASK_SET(l2_word(irq)), l2_bit(irq));
}

static void qrnl_intc_unmask_on(unsigned int cpu, unsigned int irq)
{
    l2_write(cpu, L2_MASK_CLEAR(l2_word(irq)), l2_bit(irq));
}

extern "C" void qrnl_intc_enable_irq(unsigned int irq)
{
    if (irq >= 1 && irq <= 96)
        qrnl_intc_unmask_on(next_cpu[irq], irq);
    else
        BUG_ON(irq < 97 || irq > 128);
}

extern "C" void qrnl_intc_disable_irq(unsigned int irq)
{
    if (irq >= 1 && irq <= 96) {
        qrnl_intc_mask_on(0, irq);
        if (second_cpu_online())
            qrnl_intc_mask_on(1, irq);
    } else {
        BUG_ON(irq < 97 || irq > 128);
    }
}

// Only one CPU ever receives a source; CPU 0 wins when both are allowed.
extern "C" void qrnl_intc_route_irq(unsigned int irq, bool to_cpu0)
{
    irq_save_guard g;
    if (irq >= 1 && irq <= 96) {
        qrnl_intc_mask_on(to_cpu0 ? 1 : 0, irq);
        qrnl_intc_unmask_on(to_cpu0 ? 0 : 1, irq);
    }
    if (irq <= 128)
        next_cpu[irq] = to_cpu0 ? 0 : 1;
}

extern "C" void do_IRQ(unsigned int irq)
{
    irq_enter();
    generic_handle_irq(irq);
    irq_exit();
}

// After each level-2 interrupt a source that may also go to the other CPU
// is handed over to it, so that such sources alternate between the CPUs.
static void flip_tp(unsigned int irq)
{
    unsigned int cpu = current_thread_info()->cpu;
    unsigned int other = cpu ^ 1;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !cpumask_test_cpu(other, &desc->irq_data.affinity))
        return;
    next_cpu[irq] = other;
    qrnl_intc_mask_on(cpu, irq);
    qrnl_intc_unmask_on(other, irq);
}

static void qrnl_intc_dispatch(unsigned int cpu)
{
    for (unsigned int w = 0; w < 3; w++) {
        u32 pending = l2_read(cpu, L2_STATUS(w)) & ~l2_read(cpu, L2_MASK_STATUS(w));
        while (pending) {
            u32 lowest = pending & -pending;
            unsigned int bit = 31 - __builtin_clz(lowest);
            pending &= ~lowest;
            unsigned int irq = 32 * w + bit + 1;
            do_IRQ(irq);
            flip_tp(irq);
        }
    }
}

// Lower lines first: the two message lines, the level-2 outputs of the two
// threads, then hardware lines 4 to 7.
extern "C" void plat_irq_dispatch(void)
{
    unsigned int pending = ((read_c0_cause() & read_c0_status()) >> 8) & 0xff;
    while (pending) {
        unsigned int line = __builtin_ctz(pending);
        pending &= pending - 1;
        if (line == 2 || line == 3) {
            unsigned int im = 1u << (8 + line);
            write_c0_status(read_c0_status() & ~im);
            qrnl_intc_dispatch(line - 2);
            write_c0_status(read_c0_status() | im);
        } else {
            do_IRQ(MIPS_CPU_IRQ_BASE + line);
        }
    }
}

static void qrnl_intc_enable(irq_data* d) { qrnl_intc_enable_irq(d->irq); }
static void qrnl_intc_disable(irq_data* d) { qrnl_intc_disable_irq(d->irq); }

static int qrnl_intc_set_affinity(irq_data* d, const cpumask* dest, bool)
{
    qrnl_intc_route_irq(d->irq, cpumask_test_cpu(0, dest));
    return 0;
}

extern "C" irq_chip qrnl_intc_type;
irq_chip qrnl_intc_type = {
    .name = "QRNL L1",
    .ack = qrnl_intc_disable,
    .mask = qrnl_intc_disable,
    .mask_ack = qrnl_intc_disable,
    .unmask = qrnl_intc_enable,
    .set_affinity = qrnl_intc_set_affinity,
};

// Every level-2 source starts masked on both threads; the boot CPU takes
// thread 0's output, the second CPU enables its own line when it starts.
extern "C" void __init arch_init_irq(void)
{
    mips_cpu_irq_init();
    qrnl_intc_init();
    for (unsigned int irq = 1; irq <= 96; irq++)
        irq_set_chip_and_handler(irq, &qrnl_intc_type, handle_level_irq);
    cpumask_clear(&irq_default_affinity);
    cpumask_set_cpu(0, &irq_default_affinity);
    qrnl_intc_finish_init();
}

static void __init qrnl_intc_init(void)
{
    for (unsigned int w = 0; w < 3; w++) {
        l2_write(0, L2_MASK_SET(w), 0xffffffff);
        if (second_cpu_online())
            l2_write(1, L2_MASK_SET(w), 0xffffffff);
    }
    write_c0_status(read_c0_status() & ~(ST0_IE | ST0_IM));
}

static void __init qrnl_intc_finish_init(void)
{
    write_c0_status(read_c0_status() | (1u << 10));
    writel(0x00070000, (void*)0xb0400780);
    writel(0xffffffff, (void*)0xb0001010);
    (void)readl((void*)0xb0001010);
    writel(0xffffffff, (void*)0xb0001008);
    (void)readl((void*)0xb0001008);
}

extern "C" void qrnl_irq_standby_enter(unsigned int wake_irq)
{
    for (unsigned int w = 0; w < 3; w++) {
        qrnl_irq_state[w] = l2_read(0, L2_MASK_STATUS(w));
        l2_write(0, L2_MASK_SET(w), 0xffffffff);
    }
    qrnl_irq_state[3] = 0;
    if (wake_irq >= 1 && wake_irq <= 96)
        qrnl_intc_unmask_on(0, wake_irq);
}

extern "C" void qrnl_irq_standby_exit(void)
{
    for (unsigned int w = 0; w < 3; w++)
        l2_write(0, L2_MASK_SET(w), 0xffffffff);
    for (unsigned int w = 0; w < 3; w++)
        l2_write(0, L2_MASK_CLEAR(w), ~qrnl_irq_state[w]);
}
