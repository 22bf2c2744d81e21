// Decompressors of compressed archive members.  Every one takes the same
// arguments: the input (or none, then fill supplies it), its length, a
// fill function (or none), a flush function that receives the output (or
// none, then it goes to the output buffer), the output buffer, where to
// store the number of input bytes consumed (or none), and the function that
// receives the error message.  Result 0, or -1 after reporting an error.
#pragma once

#include <drelm/types.h>

extern "C" {
typedef int (*decompress_fn)(unsigned char* inbuf, long len, long (*fill)(void*, unsigned long),
                             long (*flush)(void*, unsigned long), unsigned char* outbuf, long* pos,
                             void (*error)(const char* x));

int gunzip(unsigned char* inbuf, long len, long (*fill)(void*, unsigned long),
           long (*flush)(void*, unsigned long), unsigned char* outbuf, long* pos,
           void (*error)(const char* x));
int unxz(unsigned char* inbuf, long len, long (*fill)(void*, unsigned long),
         long (*flush)(void*, unsigned long), unsigned char* outbuf, long* pos,
         void (*error)(const char* x));

// The decompressor for a member's first two bytes, or none; *name is the
// format's name when the magic is known, none otherwise.
decompress_fn decompress_method(const char* inbuf, long len, const char** name);
}
