// Raw inflate and deflate with caller-supplied work areas.  The caller
// allocates `workspace` (of the size the matching *_workspacesize call
// reports) before the init call and frees it after the end call; nothing
// else is allocated.
#pragma once

#include <drelm/types.h>

#define Z_NO_FLUSH 0
#define Z_PARTIAL_FLUSH 1
#define Z_SYNC_FLUSH 2
#define Z_FULL_FLUSH 3
#define Z_FINISH 4
#define Z_BLOCK 5
#define Z_TREES 6

#define Z_OK 0
#define Z_STREAM_END 1
#define Z_NEED_DICT 2
#define Z_ERRNO (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)
#define Z_VERSION_ERROR (-6)

#define Z_NO_COMPRESSION 0
#define Z_BEST_SPEED 1
#define Z_BEST_COMPRESSION 9
#define Z_DEFAULT_COMPRESSION (-1)
#define Z_FILTERED 1
#define Z_HUFFMAN_ONLY 2
#define Z_RLE 3
#define Z_FIXED 4
#define Z_DEFAULT_STRATEGY 0
#define Z_DEFLATED 8

#define MAX_WBITS 15
#define MAX_MEM_LEVEL 9
#define DEF_MEM_LEVEL 8

extern "C" {
struct z_stream_s {
    const u8* next_in;
    unsigned int avail_in;
    unsigned long total_in;
    u8* next_out;
    unsigned int avail_out;
    unsigned long total_out;
    const char* msg;       // last error text, or NULL
    void* state;           // the library's stream, inside the workspace
    void* workspace;       // set by the caller before the init call
    // The work area's size, when it is smaller than the workspacesize call
    // reports (only zlib_inflate_statesize() is); 0 for the full size.
    unsigned int workspace_size;
    int data_type;
    unsigned long adler;
};
typedef z_stream_s z_stream;
typedef z_stream* z_streamp;

int zlib_deflate_workspacesize(int windowBits, int memLevel);
int zlib_deflateInit2(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy);
int zlib_deflate(z_streamp strm, int flush);
int zlib_deflateReset(z_streamp strm);
int zlib_deflateEnd(z_streamp strm);

// The full work area: the inflate state and a window of 2^15 bytes.
int zlib_inflate_workspacesize(void);
// Enough for one call that decodes a whole stream into an output buffer
// large enough for all of it: that buffer then serves as the window.  The
// caller states this size in workspace_size.
int zlib_inflate_statesize(void);
int zlib_inflateInit2(z_streamp strm, int windowBits);
int zlib_inflate(z_streamp strm, int flush);
int zlib_inflateReset(z_streamp strm);
int zlib_inflateEnd(z_streamp strm);
}
