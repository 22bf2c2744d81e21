// Processor side of the two-CPU support.
#pragma once

#include <asm/thread_info.h>
#include <drelm/cpumask.h>

// Whether a CPU is online, usable before the CPU masks exist: until then
// only the boot CPU runs.
extern "C" __attribute__((weak)) const cpumask* const cpu_online_mask;

static inline bool mips_cpu_is_online(unsigned int cpu)
{
    if (!&cpu_online_mask)
        return cpu == 0;
    return cpu_online(cpu);
}
