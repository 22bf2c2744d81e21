// Cache-instruction primitives for 64-byte lines: single-line operations,
// 32-line unrolled runs, and the whole-cache and whole-page walks built from
// them.
#pragma once

#include <drelm/compiler.h>
#include <asm/cacheops.h>
#include <asm/cpu-info.h>
#include <asm/page.h>

// Index operations address the cache through kernel segment 0.
#define INDEX_BASE 0x80000000UL

template <unsigned Op>
__always_inline void cache_op(unsigned long addr)
{
    __asm__ __volatile__("cache\t%0, 0(%1)" ::"i"(Op), "r"(addr) : "memory");
}

// A line operation on an address that may not translate (a user address
// handed to a range flush): a fault resumes at the next instruction.
template <unsigned Op>
__always_inline void protected_cache_op(unsigned long addr)
{
    __asm__ __volatile__(
        "1:\tcache\t%0, 0(%1)\n"
        "2:\n\t"
        ".section __ex_table,\"a\"\n\t"
        ".word 1b, 2b\n\t"
        ".previous" ::"i"(Op),
        "r"(addr)
        : "memory");
}

#define __CACHE_LINE64(op, off) "cache\t" #op ", " #off "(%0)\n\t"
#define __CACHE_RUN64_0(op) \
    __CACHE_LINE64(op, 0x000) \
    __CACHE_LINE64(op, 0x040) \
    __CACHE_LINE64(op, 0x080) \
    __CACHE_LINE64(op, 0x0c0) \
    __CACHE_LINE64(op, 0x100) \
    __CACHE_LINE64(op, 0x140) \
    __CACHE_LINE64(op, 0x180) \
    __CACHE_LINE64(op, 0x1c0)
#define __CACHE_RUN64_1(op) \
    __CACHE_LINE64(op, 0x200) \
    __CACHE_LINE64(op, 0x240) \
    __CACHE_LINE64(op, 0x280) \
    __CACHE_LINE64(op, 0x2c0) \
    __CACHE_LINE64(op, 0x300) \
    __CACHE_LINE64(op, 0x340) \
    __CACHE_LINE64(op, 0x380) \
    __CACHE_LINE64(op, 0x3c0)
#define __CACHE_RUN64_2(op) \
    __CACHE_LINE64(op, 0x400) \
    __CACHE_LINE64(op, 0x440) \
    __CACHE_LINE64(op, 0x480) \
    __CACHE_LINE64(op, 0x4c0) \
    __CACHE_LINE64(op, 0x500) \
    __CACHE_LINE64(op, 0x540) \
    __CACHE_LINE64(op, 0x580) \
    __CACHE_LINE64(op, 0x5c0)
#define __CACHE_RUN64_3(op) \
    __CACHE_LINE64(op, 0x600) \
    __CACHE_LINE64(op, 0x640) \
    __CACHE_LINE64(op, 0x680) \
    __CACHE_LINE64(op, 0x6c0) \
    __CACHE_LINE64(op, 0x700) \
    __CACHE_LINE64(op, 0x740) \
    __CACHE_LINE64(op, 0x780) \
    __CACHE_LINE64(op, 0x7c0)

// 32 consecutive 64-byte lines (2 KB) from addr.
template <unsigned Op>
__always_inline void cache64_unroll32(unsigned long addr)
{
    __asm__ __volatile__(
        ".set push\n\t.set noreorder\n\t"
        __CACHE_RUN64_0(%1)
        __CACHE_RUN64_1(%1)
        __CACHE_RUN64_2(%1)
        __CACHE_RUN64_3(%1)
        ".set pop"
        ::"r"(addr), "i"(Op)
        : "memory");
}

// Every line of every way of a cache, by index.
template <unsigned Op>
__always_inline void blast_cache64_index(const cache_desc& c)
{
    unsigned long start = INDEX_BASE;
    unsigned long end = start + c.way_size;
    unsigned long ws_inc = 1UL << c.way_bit;
    unsigned long ws_end = (unsigned long)c.ways << c.way_bit;
    for (unsigned long ws = 0; ws < ws_end; ws += ws_inc)
        for (unsigned long addr = start; addr < end; addr += 64 * 32)
            cache64_unroll32<Op>(addr | ws);
}

// Every line of one 4 KB page, by address.
template <unsigned Op>
__always_inline void blast_page64(unsigned long page)
{
    unsigned long start = page & PAGE_MASK;
    unsigned long end = start + PAGE_SIZE;
    for (unsigned long addr = start; addr < end; addr += 64 * 32)
        cache64_unroll32<Op>(addr);
}

// The lines of [start, end): first line start & ~63, last line
// (end - 1) & ~63, both included.
template <unsigned Op>
__always_inline void blast_range64(unsigned long start, unsigned long end)
{
    unsigned long addr = start & ~63UL;
    unsigned long aend = (end - 1) & ~63UL;
    for (;;) {
        cache_op<Op>(addr);
        if (addr == aend)
            break;
        addr += 64;
    }
}

template <unsigned Op>
__always_inline void protected_blast_range64(unsigned long start, unsigned long end)
{
    unsigned long addr = start & ~63UL;
    unsigned long aend = (end - 1) & ~63UL;
    for (;;) {
        protected_cache_op<Op>(addr);
        if (addr == aend)
            break;
        addr += 64;
    }
}
