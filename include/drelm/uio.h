// Scatter-gather vectors of user buffers.
#pragma once

#include <drelm/types.h>

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

extern "C" {
struct iovec {
    void* iov_base;
    size_t iov_len;
};
static_assert(sizeof(iovec) == 8);

// A vector of kernel buffers.
struct kvec {
    void* iov_base;
    size_t iov_len;
};

ssize_t rw_copy_check_uvector(int type, const iovec* uvector, unsigned long nr_segs,
                              unsigned long fast_segs, iovec* fast_pointer, iovec** ret_pointer);
unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to);
}

static inline size_t iov_length(const iovec* iov, unsigned long nr_segs)
{
    size_t ret = 0;
    for (unsigned long seg = 0; seg < nr_segs; seg++)
        ret += iov[seg].iov_len;
    return ret;
}
