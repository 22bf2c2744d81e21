// CRC-16 with the reflected polynomial 0xA001 (x^16 + x^15 + x^2 + 1).  The
// running value is neither preset nor inverted here: with 0 it is CRC-16/ARC.
#pragma once

#include <drelm/types.h>

extern "C" {
extern const u16 crc16_table[256];
u16 crc16(u16 crc, const u8* buffer, size_t len);
}

static inline u16 crc16_byte(u16 crc, const u8 data) { return (crc >> 8) ^ crc16_table[(crc ^ data) & 0xff]; }
