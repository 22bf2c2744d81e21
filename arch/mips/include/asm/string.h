// The architecture's copy routines beyond the standard ones (lib/memcpy.S).
#pragma once

#include <stddef.h>

extern "C" {
// A byte copy from the highest address down: memmove's path when the
// destination lies above an overlapping source.
void* __rmemcpy(void* dst, const void* src, size_t n);
}
