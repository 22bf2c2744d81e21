// Human-readable sizes.
#pragma once

#include <drelm/types.h>

enum string_size_units {
    STRING_UNITS_10 = 0,  // 1000-based: kB, MB, ...
    STRING_UNITS_2 = 1,   // 1024-based: KiB, MiB, ...
};

extern "C" int string_get_size(u64 size, string_size_units units, char* buf, int len);
