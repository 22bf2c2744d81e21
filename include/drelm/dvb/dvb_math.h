// Base-2 and base-10 logarithms in 8.24 fixed point, for frontends that
// report signal-to-noise ratios in decibels.
#pragma once

#include <drelm/types.h>

extern "C" {
u32 intlog2(u32 value);
u32 intlog10(u32 value);
}
