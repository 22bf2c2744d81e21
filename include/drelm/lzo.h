// LZO1X-1 compression and bounds-checked decompression.
#pragma once

#include <drelm/types.h>

// The compressor's work memory: a dictionary of 2^13 16-bit positions.
#define LZO1X_1_MEM_COMPRESS (8192 * 2)
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS

// The largest output of compressing x bytes.
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3)

#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)

extern "C" {
// *dst_len receives the bytes produced; the output is not bounded by it, so
// dst must hold lzo1x_worst_compress(src_len) bytes.
int lzo1x_1_compress(const unsigned char* src, size_t src_len, unsigned char* dst, size_t* dst_len,
                     void* wrkmem);

// *dst_len holds the capacity on entry and the bytes produced on return;
// never reads past src_len nor writes past the capacity.
int lzo1x_decompress_safe(const unsigned char* src, size_t src_len, unsigned char* dst, size_t* dst_len);
}
