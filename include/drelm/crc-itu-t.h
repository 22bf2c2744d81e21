// CRC with the polynomial 0x1021, most significant bit first.  With 0 it is
// CRC-16/XMODEM; with 0xFFFF, CRC-16/CCITT-FALSE.
#pragma once

#include <drelm/types.h>

extern "C" {
extern const u16 crc_itu_t_table[256];
u16 crc_itu_t(u16 crc, const u8* buffer, size_t len);
}

static inline u16 crc_itu_t_byte(u16 crc, const u8 data)
{
    return (u16)((crc << 8) ^ crc_itu_t_table[((crc >> 8) ^ data) & 0xff]);
}
