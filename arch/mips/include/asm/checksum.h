// Internet checksums: the partial one's-complement sum of RFC 1071 and its
// copying variants.  Results are unfolded 32-bit sums.
#pragma once

#include <drelm/types.h>

extern "C" {
__wsum csum_partial(const void* buf, int len, __wsum sum);
__wsum csum_partial_copy_nocheck(const void* src, void* dst, int len, __wsum sum);
__wsum __csum_partial_copy_user(const void* src, void* dst, int len, __wsum sum, int* err_ptr);
}

// Folds a 32-bit partial sum to 16 bits and inverts it.
static inline __sum16 csum_fold(__wsum sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (__sum16)~sum;
}
