/* The dependency libraries get their memory only through the allocators
 * the kernel hands them; the C library's allocator is absent, so a call
 * without one fails as if memory were short. */
#ifndef DRELM_DEPS_STDLIB_H
#define DRELM_DEPS_STDLIB_H

#include <stddef.h>

static inline void* malloc(size_t size)
{
    (void)size;
    return NULL;
}

static inline void* calloc(size_t nmemb, size_t size)
{
    (void)nmemb;
    (void)size;
    return NULL;
}

static inline void free(void* ptr) { (void)ptr; }

#endif
