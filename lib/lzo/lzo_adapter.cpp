// The kernel's interface to the LZO library, whose own entry points are
// renamed at build time so that these names are free.
#include <drelm/lzo.h>
#include "lzo_lib.h"

extern "C" {
int lzo1x_1_compress(const unsigned char* src, size_t src_len, unsigned char* dst, size_t* dst_len,
                     void* wrkmem)
{
    unsigned long out_len = 0;
    int ret = lzo_lib_1x_1_compress(src, src_len, dst, &out_len, wrkmem);
    *dst_len = out_len;
    return ret;
}

int lzo1x_decompress_safe(const unsigned char* src, size_t src_len, unsigned char* dst, size_t* dst_len)
{
    unsigned long out_len = *dst_len;
    int ret = lzo_lib_1x_decompress_safe(src, src_len, dst, &out_len, nullptr);
    *dst_len = out_len;
    return ret;
}

}  // extern "C"
