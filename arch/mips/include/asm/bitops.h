// Single-bit operations on bitmaps of 32-bit words, and the bit-scan helpers.
// The atomic forms are a load-linked/store-conditional loop on the bit's
// word; processors without ll/sc use the interrupt-masking fallbacks.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <asm/barrier.h>

#define BITS_PER_LONG 32
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)

// Whether the atomic bit operations may use ll/sc.  Every core this kernel
// runs on has the pair; the processor record's option bit is the run-time
// authority once the processor support provides it.
#ifndef kernel_uses_llsc
#define kernel_uses_llsc 1
#endif

// A left rotation by a count known only at run time: the shift
// instructions use the low five bits of the count by themselves, which the
// portable rol32 has to spell out with masks.
static __always_inline u32 __rol32_var(u32 word, unsigned int shift)
{
    u32 hi, lo;
    __asm__("sllv\t%0, %2, %3\n\t"
            "subu\t%1, $0, %3\n\t"
            "srlv\t%1, %2, %1\n\t"
            "or\t%0, %0, %1"
            : "=&r"(hi), "=&r"(lo)
            : "r"(word), "r"(shift));
    return hi;
}

extern "C" {
void __mips_set_bit(unsigned long nr, volatile unsigned long* addr);
void __mips_clear_bit(unsigned long nr, volatile unsigned long* addr);
void __mips_change_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long* addr);
}

namespace mips_bitops {
enum class op { set, clear, change };

// Applies op to the word under ll/sc and returns the word's previous value.
template <op O>
__always_inline unsigned long llsc_update(volatile unsigned long* m, unsigned long mask)
{
    unsigned long old, tmp;
    if constexpr (O == op::set) {
        __asm__ __volatile__(
            "1:\tll\t%0, %2\n\t"
            "or\t%1, %0, %3\n\t"
            "sc\t%1, %2\n\t"
            "beqz\t%1, 1b\n\t"
            : "=&r"(old), "=&r"(tmp), "+m"(*m)
            : "r"(mask)
            : "memory");
    } else if constexpr (O == op::clear) {
        __asm__ __volatile__(
            "1:\tll\t%0, %2\n\t"
            "and\t%1, %0, %3\n\t"
            "sc\t%1, %2\n\t"
            "beqz\t%1, 1b\n\t"
            : "=&r"(old), "=&r"(tmp), "+m"(*m)
            : "r"(~mask)
            : "memory");
    } else {
        __asm__ __volatile__(
            "1:\tll\t%0, %2\n\t"
            "xor\t%1, %0, %3\n\t"
            "sc\t%1, %2\n\t"
            "beqz\t%1, 1b\n\t"
            : "=&r"(old), "=&r"(tmp), "+m"(*m)
            : "r"(mask)
            : "memory");
    }
    return old;
}
}  // namespace mips_bitops

static __always_inline void set_bit(unsigned long nr, volatile unsigned long* addr)
{
    if (kernel_uses_llsc)
        mips_bitops::llsc_update<mips_bitops::op::set>(addr + BIT_WORD(nr), BIT_MASK(nr));
    else
        __mips_set_bit(nr, addr);
}

static __always_inline void clear_bit(unsigned long nr, volatile unsigned long* addr)
{
    if (kernel_uses_llsc)
        mips_bitops::llsc_update<mips_bitops::op::clear>(addr + BIT_WORD(nr), BIT_MASK(nr));
    else
        __mips_clear_bit(nr, addr);
}

// Release ordering: every store before the call is visible before the bit clears.
static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long* addr)
{
    smp_mb__before_atomic();
    clear_bit(nr, addr);
}

static __always_inline void change_bit(unsigned long nr, volatile unsigned long* addr)
{
    if (kernel_uses_llsc)
        mips_bitops::llsc_update<mips_bitops::op::change>(addr + BIT_WORD(nr), BIT_MASK(nr));
    else
        __mips_change_bit(nr, addr);
}

static __always_inline int test_and_set_bit(unsigned long nr, volatile unsigned long* addr)
{
    if (!kernel_uses_llsc)
        return __mips_test_and_set_bit(nr, addr);
    smp_mb__before_llsc();
    unsigned long old = mips_bitops::llsc_update<mips_bitops::op::set>(addr + BIT_WORD(nr), BIT_MASK(nr));
    smp_llsc_mb();
    return (old & BIT_MASK(nr)) != 0;
}

static __always_inline int test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr)
{
    if (!kernel_uses_llsc)
        return __mips_test_and_set_bit_lock(nr, addr);
    unsigned long old = mips_bitops::llsc_update<mips_bitops::op::set>(addr + BIT_WORD(nr), BIT_MASK(nr));
    smp_llsc_mb();
    return (old & BIT_MASK(nr)) != 0;
}

static __always_inline int test_and_clear_bit(unsigned long nr, volatile unsigned long* addr)
{
    if (!kernel_uses_llsc)
        return __mips_test_and_clear_bit(nr, addr);
    smp_mb__before_llsc();
    unsigned long old = mips_bitops::llsc_update<mips_bitops::op::clear>(addr + BIT_WORD(nr), BIT_MASK(nr));
    smp_llsc_mb();
    return (old & BIT_MASK(nr)) != 0;
}

static __always_inline int test_and_change_bit(unsigned long nr, volatile unsigned long* addr)
{
    if (!kernel_uses_llsc)
        return __mips_test_and_change_bit(nr, addr);
    smp_mb__before_llsc();
    unsigned long old = mips_bitops::llsc_update<mips_bitops::op::change>(addr + BIT_WORD(nr), BIT_MASK(nr));
    smp_llsc_mb();
    return (old & BIT_MASK(nr)) != 0;
}

// Non-atomic forms, for bitmaps the caller already serialises.
static __always_inline void __set_bit(unsigned long nr, volatile unsigned long* addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr);
}
static __always_inline void __clear_bit(unsigned long nr, volatile unsigned long* addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr);
}
static __always_inline void __clear_bit_unlock(unsigned long nr, volatile unsigned long* addr)
{
    smp_mb();
    __clear_bit(nr, addr);
}
static __always_inline void __change_bit(unsigned long nr, volatile unsigned long* addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr);
}
static __always_inline int __test_and_set_bit(unsigned long nr, volatile unsigned long* addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static __always_inline int __test_and_clear_bit(unsigned long nr, volatile unsigned long* addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static __always_inline int __test_and_change_bit(unsigned long nr, volatile unsigned long* addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old ^ BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static __always_inline int test_bit(unsigned long nr, const volatile unsigned long* addr)
{
    return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

// Bit scans; the core has clz.  The "__" forms need a non-zero word.
static __always_inline unsigned long __fls(unsigned long word) { return 31 - __builtin_clz(word); }
static __always_inline unsigned long __ffs(unsigned long word) { return __builtin_ctz(word); }
static __always_inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
// 1-based; 0 for a zero word.
static __always_inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static __always_inline int ffs(int x) { return x ? __builtin_ctz((unsigned)x) + 1 : 0; }
static __always_inline int fls64(u64 x)
{
    u32 h = (u32)(x >> 32);
    return h ? fls(h) + 32 : fls((u32)x);
}
