// CPU-mask searches that the inline helpers do not cover.  "None" is a
// number at or above the routine's limit: NR_CPUS or nr_cpu_ids.
#include <drelm/cpumask.h>

extern "C" {

int __first_cpu(const cpumask_t* srcp)
{
    return find_first_bit(srcp->bits, NR_CPUS);
}

int __next_cpu(int n, const cpumask_t* srcp)
{
    return find_next_bit(srcp->bits, NR_CPUS, n + 1);
}

int cpumask_next_and(int n, const cpumask* srcp, const cpumask* andp)
{
    while ((n = cpumask_next(n, srcp)) < nr_cpu_ids) {
        if (cpumask_test_cpu(n, andp))
            break;
    }
    return n;
}

int cpumask_any_but(const cpumask* mask, unsigned int cpu)
{
    int i;
    for_each_cpu(i, mask) {
        if ((unsigned int)i != cpu)
            break;
    }
    return i;
}

}  // extern "C"
