// Exponentially weighted moving average.
#include <drelm/average.h>
#include <drelm/bitops.h>
#include <drelm/bug.h>
#include <drelm/log2.h>

extern "C" {

void ewma_init(ewma* avg, unsigned long factor, unsigned long weight)
{
    if (!is_power_of_2(weight) || !is_power_of_2(factor))
        warn_slowpath_null("lib/average.cpp", __LINE__);
    // ilog2 of 0 counts as -1: the exponent is then the all-ones word.
    avg->weight = fls(weight) - 1;
    avg->factor = fls(factor) - 1;
    avg->internal = 0;
}

ewma* ewma_add(ewma* avg, unsigned long val)
{
    avg->internal = avg->internal
        ? (((avg->internal << avg->weight) - avg->internal) + (val << avg->factor)) >> avg->weight
        : (val << avg->factor);
    return avg;
}

}  // extern "C"
