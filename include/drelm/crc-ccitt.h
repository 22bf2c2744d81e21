// CRC with the CCITT polynomial, least significant bit first (reflected
// 0x8408).  With 0 it is CRC-16/KERMIT; with 0xFFFF and a final inversion,
// CRC-16/X-25.
#pragma once

#include <drelm/types.h>

extern "C" {
extern const u16 crc_ccitt_table[256];
u16 crc_ccitt(u16 crc, const u8* buffer, size_t len);
}

static inline u16 crc_ccitt_byte(u16 crc, const u8 c) { return (crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff]; }
