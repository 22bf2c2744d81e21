// The CPU masks and the count of usable CPU ids.
#include <drelm/cpumask.h>
#include <drelm/compiler.h>

static cpumask cpu_possible_bits;
static cpumask cpu_present_bits;
static cpumask cpu_online_bits;
static cpumask cpu_active_bits;

extern "C" {
const cpumask* const cpu_possible_mask = &cpu_possible_bits;
const cpumask* const cpu_present_mask = &cpu_present_bits;
const cpumask* const cpu_online_mask = &cpu_online_bits;
const cpumask* const cpu_active_mask = &cpu_active_bits;
const cpumask cpu_bit_masks[NR_CPUS] = {{{1}}, {{2}}};
int nr_cpu_ids = NR_CPUS;

static void set_bit_in(cpumask* m, unsigned int cpu, bool on)
{
    // Both CPUs may change their own bits at the same time.
    if (on)
        __atomic_fetch_or(&m->bits[0], 1ul << cpu, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&m->bits[0], ~(1ul << cpu), __ATOMIC_SEQ_CST);
}

void set_cpu_possible(unsigned int cpu, bool possible) { set_bit_in(&cpu_possible_bits, cpu, possible); }
void set_cpu_present(unsigned int cpu, bool present) { set_bit_in(&cpu_present_bits, cpu, present); }
void set_cpu_online(unsigned int cpu, bool online) { set_bit_in(&cpu_online_bits, cpu, online); }
void set_cpu_active(unsigned int cpu, bool active) { set_bit_in(&cpu_active_bits, cpu, active); }
}
