// Compile-time construction of the CRC lookup tables from their polynomials:
// every entry is computed where the table is defined, so the tables are
// constant data in the image.
#pragma once

#include <drelm/types.h>

namespace crc_tables {

// Entry i of the byte table of a reflected (least significant bit first)
// polynomial.
template <typename T, T poly>
constexpr T reflected(unsigned i)
{
    T c = (T)i;
    for (int k = 0; k < 8; k++)
        c = (c & 1) ? (T)((c >> 1) ^ poly) : (T)(c >> 1);
    return c;
}

// Entry i of the byte table of a most-significant-bit-first polynomial.
template <typename T, int width, T poly>
constexpr T msb_first(unsigned i)
{
    constexpr T top = (T)((T)1 << (width - 1));
    T c = (T)(i << (width - 8));
    for (int k = 0; k < 8; k++)
        c = (c & top) ? (T)((c << 1) ^ poly) : (T)(c << 1);
    return c;
}

// Slice k of a reflected CRC-32: T_k[i] = (T_k-1[i] >> 8) ^ T_0[T_k-1[i] & 0xff].
template <u32 poly, int k>
constexpr u32 reflected_slice(unsigned i)
{
    if constexpr (k == 0) {
        return reflected<u32, poly>(i);
    } else {
        u32 prev = reflected_slice<poly, k - 1>(i);
        return (prev >> 8) ^ reflected<u32, poly>(prev & 0xff);
    }
}

constexpr u32 swab32(u32 x)
{
    return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

// Slice k of a most-significant-first CRC-32: T_k[i] = (T_k-1[i] << 8) ^
// T_0[T_k-1[i] >> 24].
template <u32 poly, int k>
constexpr u32 msb_slice(unsigned i)
{
    if constexpr (k == 0) {
        return msb_first<u32, 32, poly>(i);
    } else {
        u32 prev = msb_slice<poly, k - 1>(i);
        return (prev << 8) ^ msb_first<u32, 32, poly>(prev >> 24);
    }
}

// The stored most-significant-first entries are byte-reversed, so that the
// little-endian word loads of the reflected loop serve both directions.
template <u32 poly, int k>
constexpr u32 msb_slice_swapped(unsigned i)
{
    return swab32(msb_slice<poly, k>(i));
}

}  // namespace crc_tables

// The 256 entries f(0) ... f(255) of a table initialiser.
#define CRC_T4(f, i) f(i), f(i + 1), f(i + 2), f(i + 3)
#define CRC_T16(f, i) CRC_T4(f, i), CRC_T4(f, i + 4), CRC_T4(f, i + 8), CRC_T4(f, i + 12)
#define CRC_T256(f)                                                           \
    CRC_T16(f, 0), CRC_T16(f, 16), CRC_T16(f, 32), CRC_T16(f, 48), CRC_T16(f, 64), \
        CRC_T16(f, 80), CRC_T16(f, 96), CRC_T16(f, 112), CRC_T16(f, 128), CRC_T16(f, 144), \
        CRC_T16(f, 160), CRC_T16(f, 176), CRC_T16(f, 192), CRC_T16(f, 208), CRC_T16(f, 224), \
        CRC_T16(f, 240)
