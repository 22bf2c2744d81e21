// The interrupt-masking fallbacks of the atomic bit operations.
#include <asm/bitops.h>
#include <drelm/ktest.h>

// Runs the fallbacks on a three-word map, checking both the old bit returned and the word changed.
KTEST(bitops, fallbacks_update_the_right_word)
{
    unsigned long map[3] = {0, 0, 0};
    // With 32-bit words, bit 33 is bit 1 of map[1], hence the value 2.
    KEXPECT_EQ(__mips_test_and_set_bit(33, map), 0);
    KEXPECT_EQ(map[1], 2ul);
    KEXPECT_EQ(__mips_test_and_set_bit(33, map), 1);
    KEXPECT_EQ(__mips_test_and_change_bit(64, map), 0);
    KEXPECT_EQ(map[2], 1ul);
    KEXPECT_EQ(__mips_test_and_clear_bit(64, map), 1);
    KEXPECT_EQ(map[2], 0ul);
    __mips_set_bit(31, map);
    __mips_change_bit(0, map);
    KEXPECT_EQ(map[0], 0x80000001ul);
    __mips_clear_bit(31, map);
    KEXPECT_EQ(map[0], 1ul);
    KEXPECT_EQ(__mips_test_and_set_bit_lock(0, map), 1);
    KEXPECT_EQ(map[1], 2ul);
}
