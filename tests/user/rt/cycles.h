// The benchmarks' cycle counter: rdhwr $2 reads the count, which runs at
// half the core clock, and $3 the cycles per count; the kernel answers
// both in user mode.
#pragma once

#include "ulib.h"

namespace ucycles {

inline u32 counter()
{
    u32 v;
    asm volatile(".set push\n.set mips32r2\nrdhwr %0, $2\n.set pop" : "=r"(v)::"memory");
    return v;
}

inline u32 counter_resolution()
{
    u32 v;
    asm volatile(".set push\n.set mips32r2\nrdhwr %0, $3\n.set pop" : "=r"(v)::"memory");
    return v;
}

}  // namespace ucycles
