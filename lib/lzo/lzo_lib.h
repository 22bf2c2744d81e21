// The LZO library's two entry points as the build renames them
// (CMakeLists.txt), so that the kernel's own names stay free; its length
// type is unsigned long.
#pragma once

extern "C" {
int lzo_lib_1x_1_compress(const unsigned char* src, unsigned long src_len, unsigned char* dst,
                          unsigned long* dst_len, void* wrkmem);
int lzo_lib_1x_decompress_safe(const unsigned char* src, unsigned long src_len, unsigned char* dst,
                               unsigned long* dst_len, void* wrkmem);
}
