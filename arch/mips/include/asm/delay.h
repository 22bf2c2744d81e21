// Calibrated busy-wait delays.  The loop count comes from the CPU record's
// loops per timer tick; the factors round up, so delays are slightly long,
// never short.
#pragma once

#include <drelm/types.h>

extern "C" {
void __delay(unsigned long loops);
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);
}

// 0x418958 = 4295 x 1000: 2^32 / 10^6 rounded up, times 1000 ticks a second.
constexpr unsigned long mips_udelay_loops(unsigned long us, unsigned long lpj)
{
    return (unsigned long)((((u64)us * lpj) * 0x418958ull) >> 32);
}

// 5000 = 5 x 1000: 2^32 / 10^9 rounded up, times 1000 ticks a second.
constexpr unsigned long mips_ndelay_loops(unsigned long ns, unsigned long lpj)
{
    return (unsigned long)((((u64)ns * lpj) * 5000ull) >> 32);
}

static_assert(mips_udelay_loops(1000, 1000000) == 1000007);
static_assert(mips_ndelay_loops(1000, 1000000) == 1164);

#define udelay(us) __udelay(us)
#define ndelay(ns) __ndelay(ns)
