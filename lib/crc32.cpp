// 32-bit CRCs, slice-by-8: aligned word loads consume eight bytes per step.
// The result does not depend on the data's alignment.
#include <drelm/crc32.h>
#include "crc_tables.h"

#define SLICES(f, poly)                                                       \
    {                                                                         \
        {CRC_T256((f<poly, 0>))}, {CRC_T256((f<poly, 1>))}, {CRC_T256((f<poly, 2>))}, \
            {CRC_T256((f<poly, 3>))}, {CRC_T256((f<poly, 4>))}, {CRC_T256((f<poly, 5>))}, \
            {CRC_T256((f<poly, 6>))}, {CRC_T256((f<poly, 7>))},             \
    }

extern "C" {
// IEEE 802.3, Castagnoli, and the IEEE polynomial most significant bit first.
const u32 crc32table_le[8][256] = SLICES(crc_tables::reflected_slice, 0xEDB88320u);
const u32 crc32ctable_le[8][256] = SLICES(crc_tables::reflected_slice, 0x82F63B78u);
const u32 crc32table_be[8][256] = SLICES(crc_tables::msb_slice_swapped, 0x04C11DB7u);
}

namespace {

// The reflected step over little-endian data; the most-significant-first
// CRC runs through it on its byte-reversed value with byte-reversed tables.
u32 crc32_slice8(u32 crc, const unsigned char* p, size_t len, const u32 (*tab)[256])
{
    while (len && ((uintptr_t)p & 3)) {
        crc = (crc >> 8) ^ tab[0][(crc ^ *p++) & 0xff];
        len--;
    }
    for (; len >= 8; len -= 8, p += 8) {
        u32 q = crc ^ *reinterpret_cast<const u32*>(p);
        u32 b = *reinterpret_cast<const u32*>(p + 4);
        crc = tab[7][q & 0xff] ^ tab[6][(q >> 8) & 0xff] ^ tab[5][(q >> 16) & 0xff] ^ tab[4][q >> 24] ^
              tab[3][b & 0xff] ^ tab[2][(b >> 8) & 0xff] ^ tab[1][(b >> 16) & 0xff] ^ tab[0][b >> 24];
    }
    while (len--)
        crc = (crc >> 8) ^ tab[0][(crc ^ *p++) & 0xff];
    return crc;
}

}  // namespace

extern "C" {

u32 crc32_le(u32 crc, const unsigned char* p, size_t len) { return crc32_slice8(crc, p, len, crc32table_le); }

u32 __crc32c_le(u32 crc, const unsigned char* p, size_t len)
{
    return crc32_slice8(crc, p, len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const unsigned char* p, size_t len)
{
    return crc_tables::swab32(crc32_slice8(crc_tables::swab32(crc), p, len, crc32table_be));
}

}  // extern "C"
