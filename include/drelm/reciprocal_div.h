// Division by a run-time constant k as a multiplication: A / k is
// (A * reciprocal_value(k)) >> 32, computed in 64 bits.
#pragma once

#include <drelm/types.h>

extern "C" u32 reciprocal_value(u32 k);

static inline u32 reciprocal_divide(u32 a, u32 r) { return (u32)(((u64)a * r) >> 32); }
