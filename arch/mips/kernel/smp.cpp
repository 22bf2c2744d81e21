// Bringing up the second CPU, cross-CPU messages, and the TLB shoot-downs
// that run the local TLB flushes on every CPU that may hold a stale entry.
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <asm/smp-ops.h>
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/sched.h>
#include <drelm/cpu.h>
#include <drelm/hardirq.h>
#include <drelm/smp.h>

extern "C" {
plat_smp_ops* mp_ops;
cpumask cpu_callin_map;
cpumask cpu_sibling_setup_map;
cpumask cpu_sibling_map[NR_CPUS];
int smp_num_siblings = 1;
extern mm_struct init_mm;

}

extern "C" void register_smp_ops(plat_smp_ops* ops)
{
    if (mp_ops)
        printk(KERN_WARNING "Overriding previously set SMP ops\n");
    mp_ops = ops;
}

// The platform's part of the architecture set-up.
extern "C" void __init plat_smp_setup(void)
{
    if (mp_ops)
        mp_ops->smp_setup();
}

extern "C" void __init smp_prepare_boot_cpu(void)
{
    set_cpu_possible(0, true);
    set_cpu_online(0, true);
    cpumask_set_cpu(0, &cpu_callin_map);
}

static void set_cpu_sibling_map(unsigned int cpu)
{
    cpumask_set_cpu(cpu, &cpu_sibling_setup_map);
    cpumask_set_cpu(cpu, &cpu_sibling_map[cpu]);
}

extern "C" void __init smp_prepare_cpus(unsigned int max_cpus)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_online(cpu))
            init_mm.mmu_context.asid[cpu] = 0;
    current_thread_info()->cpu = 0;
    mp_ops->prepare_cpus(max_cpus);
    set_cpu_sibling_map(0);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        set_cpu_present(cpu, cpu_possible(cpu));
}

extern "C" int __cpu_up(unsigned int cpu, task_struct* idle)
{
    mp_ops->boot_secondary(cpu, idle);
    while (!cpumask_test_cpu(cpu, &cpu_callin_map))
        __udelay(100);
    return 0;
}

extern "C" void smp_cpus_done(unsigned int) { mp_ops->cpus_done(); }

// The main start-up of the second CPU, entered from its reset routine with
// its idle task's stack and thread record.
extern "C" void start_secondary(void)
{
    cpu_probe();
    cpu_report();
    per_cpu_trap_init(false);
    r4k_clockevent_init();
    mp_ops->init_secondary();

    calibrate_delay();
    unsigned int cpu = current_thread_info()->cpu;
    cpu_data[cpu].delay_loops = loops_per_jiffy;

    notify_cpu_starting(cpu);
    set_cpu_online(cpu, true);
    set_cpu_sibling_map(cpu);
    cpumask_set_cpu(cpu, &cpu_callin_map);

    WARN_ON_ONCE(!irqs_disabled());
    mp_ops->smp_finish();
    cpu_idle();
    for (;;)
        ;
}

static void stop_this_cpu(void*)
{
    set_cpu_online(current_thread_info()->cpu, false);
    for (;;) {
        if (cpu_wait)
            cpu_wait();
    }
}

extern "C" void smp_send_stop(void)
{
    smp_call_function(stop_this_cpu, nullptr, 0);
}

extern "C" int setup_profiling_timer(unsigned int) { return 0; }

extern "C" void smp_call_function_interrupt(void)
{
    irq_enter();
    generic_smp_call_function_single_interrupt();
    generic_smp_call_function_single_interrupt();
    irq_exit();
}

extern "C" void smp_send_reschedule(int cpu) { mp_ops->send_ipi_single(cpu, SMP_RESCHEDULE_YOURSELF); }
extern "C" void arch_send_call_function_single_ipi(int cpu) { mp_ops->send_ipi_single(cpu, SMP_CALL_FUNCTION); }
extern "C" void arch_send_call_function_ipi_mask(const cpumask* mask)
{
    mp_ops->send_ipi_mask(mask, SMP_CALL_FUNCTION);
}

// ---------------------------------------------------------------------------
// TLB shoot-downs.

struct flush_tlb_data {
    vm_area_struct* vma;
    unsigned long addr1;
    unsigned long addr2;
};

static void run_on_others(void (*fn)(void*), void* info) { smp_call_function(fn, info, 1); }

static void run_on_all(void (*fn)(void*), void* info) { on_each_cpu(fn, info, 1); }

static void flush_tlb_all_ipi(void*) { local_flush_tlb_all(); }

extern "C" void flush_tlb_all(void) { run_on_all(flush_tlb_all_ipi, nullptr); }

static void flush_tlb_mm_ipi(void* mm) { local_flush_tlb_mm((mm_struct*)mm); }

// An address space used by one task that is running here can only be in
// this CPU's TLB and in stale ASIDs elsewhere: dropping the other CPUs'
// ASIDs makes them take new ones, and no message is needed.
static bool only_here(mm_struct* mm)
{
    if (atomic_read(&mm->user_count) != 1 || current->addr_space != mm)
        return false;
    unsigned int cpu = current_thread_info()->cpu;
    for (unsigned int i = 0; i < NR_CPUS; i++)
        if (i != cpu && cpu_online(i) && mm->mmu_context.asid[i])
            mm->mmu_context.asid[i] = 0;
    return true;
}

extern "C" void flush_tlb_mm(mm_struct* mm)
{
    if (!only_here(mm))
        run_on_others(flush_tlb_mm_ipi, mm);
    local_flush_tlb_mm(mm);
}

static void flush_tlb_range_ipi(void* info)
{
    auto* fd = (flush_tlb_data*)info;
    local_flush_tlb_range(fd->vma, fd->addr1, fd->addr2);
}

extern "C" void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    if (!only_here(vma->mm)) {
        flush_tlb_data fd = {vma, start, end};
        run_on_others(flush_tlb_range_ipi, &fd);
    }
    local_flush_tlb_range(vma, start, end);
}

static void flush_tlb_kernel_range_ipi(void* info)
{
    auto* fd = (flush_tlb_data*)info;
    local_flush_tlb_kernel_range(fd->addr1, fd->addr2);
}

extern "C" void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    flush_tlb_data fd = {nullptr, start, end};
    run_on_all(flush_tlb_kernel_range_ipi, &fd);
}

static void flush_tlb_page_ipi(void* info)
{
    auto* fd = (flush_tlb_data*)info;
    local_flush_tlb_page(fd->vma, fd->addr1);
}

extern "C" void flush_tlb_page(vm_area_struct* vma, unsigned long page)
{
    if (!only_here(vma->mm)) {
        flush_tlb_data fd = {vma, page, 0};
        run_on_others(flush_tlb_page_ipi, &fd);
    }
    local_flush_tlb_page(vma, page);
}

static void flush_tlb_one_ipi(void* info) { local_flush_tlb_one((unsigned long)info); }

extern "C" void flush_tlb_one(unsigned long vaddr)
{
    run_on_others(flush_tlb_one_ipi, (void*)vaddr);
    local_flush_tlb_one(vaddr);
}
