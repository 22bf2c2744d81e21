// Software Hamming ECC for raw NAND.  Each 256- or 512-byte step gets
// line parities (for every bit of the byte index, over the bytes whose
// index has that bit clear and over those where it is set) and column
// parities (over bit positions of all bytes); each parity is stored
// inverted, so an erased step of 0xFF bytes has the code FF FF FF.
#include <drelm/export.h>
#include <drelm/mtd/nand.h>
#include <drelm/mtd/nand_ecc.h>
#include <drelm/printk.h>

namespace {

// Packs bits 1, 3, 5 and 7 of a byte into bits 0 to 3: where a parity
// pair's odd member names the bit of the address it guards.
constexpr auto addressbits = [] {
    struct {
        u8 v[256];
    } t{};
    for (int b = 0; b < 256; b++)
        t.v[b] = (u8)(((b >> 1) & 1) | ((b >> 2) & 2) | ((b >> 3) & 4) | ((b >> 4) & 8));
    return t;
}();
static_assert(addressbits.v[0xaa] == 0xf && addressbits.v[0x02] == 1 && addressbits.v[0x80] == 8);

constexpr unsigned parity(unsigned v) { return (unsigned)__builtin_parity(v); }

// Interleaves the inverted parities of index bits first..first+3 into a
// code byte: bit 2m from the "bit clear" parity, bit 2m+1 from "bit set".
u8 line_byte(unsigned set_parities, unsigned total, int first)
{
    u8 out = 0;
    for (int m = 0; m < 4; m++) {
        unsigned p1 = (set_parities >> (first + m)) & 1;
        unsigned p0 = p1 ^ total;
        out |= (u8)((!p0) << (2 * m) | (!p1) << (2 * m + 1));
    }
    return out;
}

}  // namespace

extern "C" {

int __nand_calculate_ecc(const u8* data, unsigned int step_size, u8* code)
{
    // The "bit set" parity of index bit k is the XOR of bit k of every
    // index whose byte has odd parity; the "bit clear" one follows from it
    // and the parity of the whole step.
    unsigned odd_indices = 0, column = 0;
    for (unsigned i = 0; i < step_size; i++) {
        column ^= data[i];
        if (parity(data[i]))
            odd_indices ^= i;
    }
    unsigned total = parity(column);

    code[0] = line_byte(odd_indices, total, 4);
    code[1] = line_byte(odd_indices, total, 0);
    u8 c = (u8)(!parity(column & 0xf0) << 7 | !parity(column & 0x0f) << 6 | !parity(column & 0xcc) << 5 |
                !parity(column & 0x33) << 4 | !parity(column & 0xaa) << 3 | !parity(column & 0x55) << 2);
    if (step_size == 512) {
        unsigned p1 = (odd_indices >> 8) & 1;
        c |= (u8)((!p1) << 1 | !(p1 ^ total));
    } else {
        c |= 3;
    }
    code[2] = c;
    return 0;
}

int __nand_correct_data(u8* data, u8* read_code, u8* calc_code, unsigned int step_size)
{
    u8 d0 = read_code[1] ^ calc_code[1];
    u8 d1 = read_code[0] ^ calc_code[0];
    u8 d2 = read_code[2] ^ calc_code[2];

    if ((d0 | d1 | d2) == 0)
        return 0;

    // One flipped data bit turns exactly one member of every parity pair.
    bool pairs01 = ((d0 ^ (d0 >> 1)) & 0x55) == 0x55 && ((d1 ^ (d1 >> 1)) & 0x55) == 0x55;
    if (pairs01 && step_size == 256 && ((d2 ^ (d2 >> 1)) & 0x54) == 0x54) {
        unsigned byte = addressbits.v[d1] * 16u + addressbits.v[d0];
        data[byte] ^= (u8)(1 << addressbits.v[d2 >> 2]);
        return 1;
    }
    if (pairs01 && step_size == 512 && ((d2 ^ (d2 >> 1)) & 0x55) == 0x55) {
        unsigned byte = addressbits.v[d1] * 16u + addressbits.v[d0] + ((d2 >> 1) & 1) * 256u;
        data[byte] ^= (u8)(1 << addressbits.v[d2 >> 2]);
        return 1;
    }

    // A single bit off in the stored code itself: the data are sound.
    if (__builtin_popcount(d0) + __builtin_popcount(d1) + __builtin_popcount(d2) == 1)
        return 1;

    pr_err("%s: uncorrectable ECC error", __func__);
    return -1;
}

int nand_calculate_ecc(mtd_info* mtd, const u8* data, u8* code)
{
    return __nand_calculate_ecc(data, (unsigned int)mtd_to_nand(mtd)->ecc.size, code);
}

int nand_correct_data(mtd_info* mtd, u8* data, u8* read_code, u8* calc_code)
{
    return __nand_correct_data(data, read_code, calc_code, (unsigned int)mtd_to_nand(mtd)->ecc.size);
}

}  // extern "C"

EXPORT_SYMBOL(nand_calculate_ecc);
EXPORT_SYMBOL(nand_correct_data);
EXPORT_SYMBOL(__nand_calculate_ecc);
EXPORT_SYMBOL(__nand_correct_data);
