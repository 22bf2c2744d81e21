// 32-bit CRCs, eight bytes per step through slice tables.  Each takes the
// running value and never inverts it; the caller applies the initial value
// and final inversion its format prescribes (0xFFFFFFFF and inversion give
// CRC-32, CRC-32C and CRC-32/BZIP2).
#pragma once

#include <drelm/types.h>

extern "C" {
u32 crc32_le(u32 crc, const unsigned char* p, size_t len);
u32 crc32_be(u32 crc, const unsigned char* p, size_t len);
u32 __crc32c_le(u32 crc, const unsigned char* p, size_t len);
}

#define crc32(seed, data, length) crc32_le(seed, (const unsigned char*)(data), length)
