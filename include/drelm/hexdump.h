// Hexadecimal digits, hex-to-binary conversion and hex dumps.
#pragma once

#include <drelm/compiler.h>

enum {
    DUMP_PREFIX_NONE = 0,
    DUMP_PREFIX_ADDRESS = 1,
    DUMP_PREFIX_OFFSET = 2,
};

extern "C" {
extern const char hex_asc[];

int hex_to_bin(char ch);
int __must_check hex2bin(u8* dst, const char* src, size_t count);
void hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                        size_t linebuflen, bool ascii);
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len);
}

#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]

static inline char* hex_byte_pack(char* buf, u8 byte)
{
    *buf++ = hex_asc_hi(byte);
    *buf++ = hex_asc_lo(byte);
    return buf;
}
