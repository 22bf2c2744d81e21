// The platform's second-CPU operations.
#pragma once

#include <drelm/cpumask.h>

extern "C" {
struct task_struct;

struct plat_smp_ops {
    void (*send_ipi_single)(int cpu, unsigned int action);
    void (*send_ipi_mask)(const cpumask* mask, unsigned int action);
    void (*init_secondary)(void);
    void (*smp_finish)(void);
    void (*cpus_done)(void);
    void (*boot_secondary)(int cpu, task_struct* idle);
    void (*smp_setup)(void);
    void (*prepare_cpus)(unsigned int max_cpus);
};

// Actions of a cross-CPU message.
#define SMP_RESCHEDULE_YOURSELF 0x1
#define SMP_CALL_FUNCTION 0x2

extern plat_smp_ops* mp_ops;
extern plat_smp_ops qrnlstb_smp_ops;
extern cpumask cpu_callin_map;
extern cpumask cpu_sibling_setup_map;
extern cpumask cpu_sibling_map[];

void register_smp_ops(plat_smp_ops* ops);
void plat_smp_setup(void);
int setup_profiling_timer(unsigned int multiplier);
void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
int __cpu_up(unsigned int cpu, task_struct* idle);
void smp_cpus_done(unsigned int max_cpus);
__attribute__((noreturn)) void start_secondary(void);
void smp_call_function_interrupt(void);
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const cpumask* mask);
void qrnl_tlb_init(void);
}
