// Atomic bit operations for processors without load-linked/store-
// conditional: a plain read-modify-write with local interrupts masked.
#include <asm/bitops.h>
#include <drelm/irqflags.h>

namespace {
enum class bitop { set, clear, change };

template <bitop O>
int update_bit(unsigned long nr, volatile unsigned long* addr)
{
    // The upper bits of nr pick the 32-bit word and the low five the bit in it: nr 37 is bit 5 of
    // addr[1].
    volatile unsigned long* a = addr + (nr >> 5);
    unsigned long mask = 1UL << (nr & 31);
    // The guard must exist before the load and last past the store. Otherwise an interrupt handler
    // changing the same word in between would have its update overwritten by the stale value.
    irq_save_guard g;
    unsigned long old = *a;
    if constexpr (O == bitop::set)
        *a = old | mask;
    else if constexpr (O == bitop::clear)
        *a = old & ~mask;
    else
        *a = old ^ mask;
    // Tests the value from before the update, reduced to 0 or 1.
    return (old & mask) != 0;
}
}  // namespace

extern "C" {
void __mips_set_bit(unsigned long nr, volatile unsigned long* addr) { update_bit<bitop::set>(nr, addr); }
void __mips_clear_bit(unsigned long nr, volatile unsigned long* addr) { update_bit<bitop::clear>(nr, addr); }
void __mips_change_bit(unsigned long nr, volatile unsigned long* addr) { update_bit<bitop::change>(nr, addr); }
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long* addr)
{
    return update_bit<bitop::set>(nr, addr);
}
// A result of 0 means the bit was clear before, so this caller is the one that set it.
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr)
{
    return update_bit<bitop::set>(nr, addr);
}
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long* addr)
{
    return update_bit<bitop::clear>(nr, addr);
}
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long* addr)
{
    return update_bit<bitop::change>(nr, addr);
}
}
