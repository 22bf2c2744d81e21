// CRC with the polynomial 0x1021, most significant bit first.
#include <drelm/crc-itu-t.h>
#include "crc_tables.h"

extern "C" {

const u16 crc_itu_t_table[256] = {CRC_T256((crc_tables::msb_first<u16, 16, 0x1021>))};

u16 crc_itu_t(u16 crc, const u8* buffer, size_t len)
{
    while (len--)
        crc = crc_itu_t_byte(crc, *buffer++);
    return crc;
}

}  // extern "C"
