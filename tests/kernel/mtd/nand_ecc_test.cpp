// Software Hamming ECC: known codes, every single data and code bit
// flipped and repaired on both step sizes, double flips refused, and the
// fast calculation against the parities written out one by one.
#include <drelm/cpp.h>
#include <drelm/ktest.h>
#include <drelm/mtd/nand_ecc.h>
#include <drelm/string.h>

namespace {

// Sized for the larger step; a 256-byte step uses the first half.
u8 step_buf[512], saved[512];

// The same seed gives the same bytes on every run. Bits 16 to 23 of the state are taken because
// the low bits of such a generator repeat after short periods.
void fill(u8* buf, unsigned n, u32 seed)
{
    for (unsigned i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        buf[i] = (u8)(seed >> 16);
    }
}

// The code straight from its definition: each parity over its own bits.
void reference_code(const u8* data, unsigned n, u8* code)
{
    // Parity of the bytes whose index has bit k equal to set, inverted so that a step of all 0xff
    // gives ones throughout.
    auto line = [&](int k, int set) {
        unsigned p = 0;
        for (unsigned i = 0; i < n; i++)
            if (((i >> k) & 1) == (unsigned)set)
                p ^= (unsigned)__builtin_parity(data[i]);
        return !p;
    };
    auto col = [&](u8 mask) {
        unsigned p = 0;
        for (unsigned i = 0; i < n; i++)
            p ^= (unsigned)__builtin_parity(data[i] & mask);
        return !p;
    };
    code[0] = code[1] = 0;
    // Index bits 4 to 7 go to code[0] and bits 0 to 3 to code[1], the parity for a clear bit below
    // the one for a set bit. With 0x08 at byte 5 (0101) and zeros elsewhere, the pairs for bits 3
    // to 0 are 10 01 10 01, so code[1] is 0x99.
    for (int m = 0; m < 4; m++) {
        code[0] |= (u8)(line(4 + m, 0) << (2 * m) | line(4 + m, 1) << (2 * m + 1));
        code[1] |= (u8)(line(m, 0) << (2 * m) | line(m, 1) << (2 * m + 1));
    }
    code[2] = (u8)(col(0xf0) << 7 | col(0x0f) << 6 | col(0xcc) << 5 | col(0x33) << 4 | col(0xaa) << 3 |
                   col(0x55) << 2);
    // A 256-byte step has no index bit 8, so the two low bits stay set; a 512-byte step keeps that
    // bit's parities there.
    code[2] |= n == 512 ? (u8)(line(8, 1) << 1 | line(8, 0)) : 3;
}

}  // namespace

KTEST(nand_ecc, known_codes)
{
    struct {
        unsigned size;
        int index;
        u8 value, fill;
        u8 code[3];
    } const cases[] = {
        {256, 0, 0x01, 0x00, {0xaa, 0xaa, 0xab}},
        {256, 5, 0x08, 0x00, {0xaa, 0x99, 0x97}},
        {256, -1, 0, 0xff, {0xff, 0xff, 0xff}},
        {512, -1, 0, 0xff, {0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        memset(step_buf, c.fill, c.size);
        if (c.index >= 0)
            step_buf[c.index] = c.value;
        u8 code[3];
        KEXPECT_EQ(__nand_calculate_ecc(step_buf, c.size, code), 0);
        KEXPECT_MEMEQ(code, c.code, 3);
    }
}

KTEST(nand_ecc, matches_definition)
{
    for (unsigned size : {256u, 512u}) {
        for (u32 seed = 1; seed <= 8; seed++) {
            fill(step_buf, size, seed);
            u8 fast[3], ref[3];
            __nand_calculate_ecc(step_buf, size, fast);
            reference_code(step_buf, size, ref);
            KEXPECT_MEMEQ(fast, ref, 3);
        }
    }
}

KTEST(nand_ecc, every_single_flip_repaired)
{
    for (unsigned size : {256u, 512u}) {
        fill(step_buf, size, size);
        memcpy(saved, step_buf, size);
        u8 good[3];
        __nand_calculate_ecc(step_buf, size, good);
        KEXPECT_EQ(__nand_correct_data(step_buf, good, good, size), 0);

        int wrong = 0;
        for (unsigned bit = 0; bit < size * 8; bit++) {
            step_buf[bit / 8] ^= (u8)(1 << (bit % 8));
            u8 now[3];
            __nand_calculate_ecc(step_buf, size, now);
            // A return of 1 reports a single flipped bit; the compare shows that the right one was
            // flipped back.
            if (__nand_correct_data(step_buf, good, now, size) != 1 || memcmp(step_buf, saved, size)) {
                wrong++;
                // Restored here so that one missed repair does not spoil the checks of the bits
                // after it.
                memcpy(step_buf, saved, size);
            }
        }
        KEXPECT_EQ(wrong, 0);

        // One bit off in the stored code: noticed, data left alone.
        for (int bit = 0; bit < 24; bit++) {
            // On a 256-byte step bits 16 and 17 are the constant ones, and flipping them must be
            // noticed too.
            u8 stored[3] = {good[0], good[1], good[2]};
            stored[bit / 8] ^= (u8)(1 << (bit % 8));
            u8 now[3];
            __nand_calculate_ecc(step_buf, size, now);
            KEXPECT_EQ(__nand_correct_data(step_buf, stored, now, size), 1);
        }
        KEXPECT_MEMEQ(step_buf, saved, size);
    }
}

KTEST(nand_ecc, double_flips_uncorrectable)
{
    // a and b are bit numbers within the step. Bits 17 and 2065 are bit 1 of bytes 2 and 258,
    // which differ in index bit 8 alone, so the other parities cancel out.
    const struct {
        unsigned size, a, b;
    } cases[] = {{256, 0, 1}, {256, 8, 2047}, {512, 300 * 8 + 3, 300 * 8 + 4}, {512, 0, 4095}, {512, 17, 2065}};
    for (const auto& c : cases) {
        fill(step_buf, c.size, c.a + c.b);
        memcpy(saved, step_buf, c.size);
        u8 good[3], now[3];
        __nand_calculate_ecc(step_buf, c.size, good);
        step_buf[c.a / 8] ^= (u8)(1 << (c.a % 8));
        step_buf[c.b / 8] ^= (u8)(1 << (c.b % 8));
        __nand_calculate_ecc(step_buf, c.size, now);
        u8 damaged[512];
        // Copied after both flips: a refused step must stay as it was found.
        memcpy(damaged, step_buf, c.size);
        KEXPECT_EQ(__nand_correct_data(step_buf, good, now, c.size), -1);
        KEXPECT_MEMEQ(step_buf, damaged, c.size);
    }
}
