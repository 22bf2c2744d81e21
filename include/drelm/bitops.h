// Bit operations: the processor's single-bit operations and scans, the
// population counts and the bit-search entry points.
#pragma once

#include <drelm/types.h>
#include <asm/bitops.h>

#define BIT(nr) (1UL << (nr))
#define BITS_PER_BYTE 8
#define BITS_TO_LONGS(nr) DIV_ROUND_UP_BITS(nr, BITS_PER_BYTE * sizeof(long))
#define DIV_ROUND_UP_BITS(n, d) (((n) + (d) - 1) / (d))

extern "C" {
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);

unsigned long find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long* addr, unsigned long size,
                                 unsigned long offset);
unsigned long find_last_bit(const unsigned long* addr, unsigned long size);
}

static inline unsigned int hweight8(unsigned int w) { return __sw_hweight8(w); }
static inline unsigned int hweight16(unsigned int w) { return __sw_hweight16(w); }
static inline unsigned int hweight32(unsigned int w) { return __sw_hweight32(w); }
static inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
static inline unsigned long hweight_long(unsigned long w) { return __sw_hweight32(w); }

static inline unsigned long find_first_bit(const unsigned long* addr, unsigned long size)
{
    return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long size)
{
    return find_next_zero_bit(addr, size, 0);
}

#define for_each_set_bit(bit, addr, size)                                     \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size);              \
         (bit) = find_next_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit(bit, addr, size)                                   \
    for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);         \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

static inline u32 rol32(u32 word, unsigned int shift) { return (word << shift) | (word >> ((32 - shift) & 31)); }
static inline u32 ror32(u32 word, unsigned int shift) { return (word >> shift) | (word << ((32 - shift) & 31)); }

static inline int fls_long(unsigned long l) { return fls(l); }

static inline unsigned long __ffs64(u64 word)
{
    u32 lo = (u32)word;
    return lo ? __ffs(lo) : __ffs((u32)(word >> 32)) + 32;
}

// The exponent of the least power of two at or above count (0 for 0 and 1).
static inline int get_count_order(unsigned int count)
{
    int order = fls(count) - 1;
    if (count & (count - 1))
        order++;
    return order < 0 ? 0 : order;
}
