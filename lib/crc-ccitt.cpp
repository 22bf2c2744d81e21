// CRC with the CCITT polynomial, least significant bit first.
#include <drelm/crc-ccitt.h>
#include "crc_tables.h"

extern "C" {

const u16 crc_ccitt_table[256] = {CRC_T256((crc_tables::reflected<u16, 0x8408>))};

u16 crc_ccitt(u16 crc, const u8* buffer, size_t len)
{
    while (len--)
        crc = crc_ccitt_byte(crc, *buffer++);
    return crc;
}

}  // extern "C"
