// CRC-16 (polynomial 0xA001, reflected).
#include <drelm/crc16.h>
#include "crc_tables.h"

extern "C" {

const u16 crc16_table[256] = {CRC_T256((crc_tables::reflected<u16, 0xA001>))};

u16 crc16(u16 crc, const u8* buffer, size_t len)
{
    while (len--)
        crc = crc16_byte(crc, *buffer++);
    return crc;
}

}  // extern "C"
