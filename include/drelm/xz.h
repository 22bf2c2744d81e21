// Decoding .xz streams (LZMA2 with CRC32 or CRC64 checks), in one call over
// whole buffers or incrementally.
#pragma once

#include <drelm/types.h>

extern "C" {
enum xz_mode {
    XZ_SINGLE,    // one call decodes the whole stream
    XZ_PREALLOC,  // incremental, dictionary up to dict_max
    XZ_DYNALLOC,  // incremental, dictionary up to dict_max (0: unlimited)
};

enum xz_ret {
    XZ_OK,                 // progress; call again with more input or room
    XZ_STREAM_END,         // the stream is complete
    XZ_UNSUPPORTED_CHECK,  // decoding continues without verifying the check
    XZ_MEM_ERROR,
    XZ_MEMLIMIT_ERROR,     // the stream needs a larger dictionary than allowed
    XZ_FORMAT_ERROR,       // not an .xz stream
    XZ_OPTIONS_ERROR,      // settings this decoder does not support
    XZ_DATA_ERROR,         // corrupt or, in one call, truncated input
    XZ_BUF_ERROR,          // no progress possible: the output is full or the input ran out
    XZ_PROG_ERROR,         // the decoder was misused
};

struct xz_buf {
    const u8* in;
    size_t in_pos;
    size_t in_size;
    u8* out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// NULL when memory is short.
xz_dec* xz_dec_init(xz_mode mode, u32 dict_max);
xz_ret xz_dec_run(xz_dec* s, xz_buf* b);
void xz_dec_reset(xz_dec* s);
void xz_dec_end(xz_dec* s);
}
