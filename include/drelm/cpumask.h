// Sets of CPU numbers: one word whose bit n stands for CPU n.  The build
// has at most two CPUs; `nr_cpu_ids` bounds the loops at run time.
#pragma once

#include <drelm/bitops.h>
#include <drelm/threads.h>

extern "C" {
struct cpumask {
    unsigned long bits[1];
};
typedef cpumask cpumask_t;
typedef cpumask cpumask_var_t[1];

extern int nr_cpu_ids;
extern const cpumask cpu_bit_masks[NR_CPUS];
extern const cpumask* const cpu_possible_mask;
extern const cpumask* const cpu_online_mask;
extern const cpumask* const cpu_present_mask;
extern const cpumask* const cpu_active_mask;

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);

int __first_cpu(const cpumask_t* srcp);
int __next_cpu(int n, const cpumask_t* srcp);
int cpumask_next_and(int n, const cpumask* srcp, const cpumask* andp);
int cpumask_any_but(const cpumask* mask, unsigned int cpu);
}

static_assert(NR_CPUS <= BITS_PER_LONG, "a CPU mask is one word");

#define CPU_BITS_ALL {(1UL << NR_CPUS) - 1}
#define CPU_MASK_NONE {{0}}
#define CPU_MASK_ALL {CPU_BITS_ALL}

static inline unsigned long* cpumask_bits(cpumask* m) { return m->bits; }
static inline const unsigned long* cpumask_bits(const cpumask* m) { return m->bits; }

static inline unsigned int cpumask_check(unsigned int cpu) { return cpu; }

static inline unsigned int cpumask_first(const cpumask* srcp)
{
    return find_first_bit(srcp->bits, nr_cpu_ids);
}
static inline unsigned int cpumask_next(int n, const cpumask* srcp)
{
    return find_next_bit(srcp->bits, nr_cpu_ids, n + 1);
}
static inline unsigned int cpumask_next_zero(int n, const cpumask* srcp)
{
    return find_next_zero_bit(srcp->bits, nr_cpu_ids, n + 1);
}

static inline void cpumask_set_cpu(unsigned int cpu, cpumask* dstp) { set_bit(cpu, dstp->bits); }
static inline void cpumask_clear_cpu(unsigned int cpu, cpumask* dstp) { clear_bit(cpu, dstp->bits); }
static inline int cpumask_test_cpu(unsigned int cpu, const cpumask* srcp) { return test_bit(cpu, srcp->bits); }
static inline int cpumask_test_and_set_cpu(unsigned int cpu, cpumask* srcp)
{
    return test_and_set_bit(cpu, srcp->bits);
}
static inline void cpumask_setall(cpumask* dstp) { dstp->bits[0] = (1UL << nr_cpu_ids) - 1; }
static inline void cpumask_clear(cpumask* dstp) { dstp->bits[0] = 0; }
static inline void cpumask_copy(cpumask* dstp, const cpumask* srcp) { dstp->bits[0] = srcp->bits[0]; }

static inline unsigned long cpumask_valid_bits() { return (1UL << nr_cpu_ids) - 1; }
static inline bool cpumask_and(cpumask* d, const cpumask* a, const cpumask* b)
{
    return (d->bits[0] = a->bits[0] & b->bits[0]) != 0;
}
static inline void cpumask_or(cpumask* d, const cpumask* a, const cpumask* b)
{
    d->bits[0] = a->bits[0] | b->bits[0];
}
static inline bool cpumask_andnot(cpumask* d, const cpumask* a, const cpumask* b)
{
    return (d->bits[0] = a->bits[0] & ~b->bits[0]) != 0;
}
static inline bool cpumask_empty(const cpumask* m) { return !(m->bits[0] & cpumask_valid_bits()); }
static inline bool cpumask_equal(const cpumask* a, const cpumask* b)
{
    return !((a->bits[0] ^ b->bits[0]) & cpumask_valid_bits());
}
static inline bool cpumask_intersects(const cpumask* a, const cpumask* b)
{
    return (a->bits[0] & b->bits[0] & cpumask_valid_bits()) != 0;
}
static inline bool cpumask_subset(const cpumask* a, const cpumask* b)
{
    return !(a->bits[0] & ~b->bits[0] & cpumask_valid_bits());
}
static inline unsigned int cpumask_weight(const cpumask* m) { return hweight32(m->bits[0] & cpumask_valid_bits()); }
static inline unsigned int cpumask_any(const cpumask* m) { return cpumask_first(m); }

// The mask holding only `cpu`, from the constant table.
static inline const cpumask* get_cpu_mask(unsigned int cpu) { return &cpu_bit_masks[cpu]; }
#define cpumask_of(cpu) (get_cpu_mask(cpu))

#define for_each_cpu(cpu, mask)                                               \
    for ((cpu) = -1; (cpu) = cpumask_next((cpu), (mask)), (cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, mask, and)                                      \
    for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask), (and)), (cpu) < nr_cpu_ids;)
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

#define num_online_cpus() cpumask_weight(cpu_online_mask)
#define num_possible_cpus() cpumask_weight(cpu_possible_mask)
#define num_present_cpus() cpumask_weight(cpu_present_mask)
#define cpu_online(cpu) cpumask_test_cpu((cpu), cpu_online_mask)
#define cpu_possible(cpu) cpumask_test_cpu((cpu), cpu_possible_mask)
#define cpu_present(cpu) cpumask_test_cpu((cpu), cpu_present_mask)
#define cpu_active(cpu) cpumask_test_cpu((cpu), cpu_active_mask)

// The older iteration interface over whole cpumask_t values.
#define first_cpu(src) __first_cpu(&(src))
#define next_cpu(n, src) __next_cpu((n), &(src))
