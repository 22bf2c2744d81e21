// Flexible arrays: fixed-size elements spread over page-sized parts, so
// that a large array never needs a large contiguous allocation.  Small
// arrays live in the base page itself.
#pragma once

#include <drelm/gfp.h>
#include <drelm/types.h>
#include <asm/page.h>

#define FLEX_ARRAY_PART_SIZE PAGE_SIZE
#define FLEX_ARRAY_BASE_SIZE PAGE_SIZE
// Storage never written holds this byte everywhere (unless zeroed).
#define FLEX_ARRAY_FREE 0x6c

extern "C" {
struct flex_array_part;

struct flex_array {
    union {
        struct {
            int element_size;
            int total_nr_elements;
            int elems_per_part;
            u32 reciprocal_elems;
            flex_array_part* parts[];
        };
        // The base record is exactly one page.
        char padding[FLEX_ARRAY_BASE_SIZE];
    };
};
static_assert(sizeof(flex_array) == 4096);

#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_BASE_SIZE - 4 * sizeof(int))
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(flex_array_part*))

flex_array* flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
int flex_array_prealloc(flex_array* fa, unsigned int start, unsigned int nr_elements, gfp_t flags);
void flex_array_free(flex_array* fa);
void flex_array_free_parts(flex_array* fa);
int flex_array_put(flex_array* fa, unsigned int element_nr, void* src, gfp_t flags);
int flex_array_clear(flex_array* fa, unsigned int element_nr);
void* flex_array_get(flex_array* fa, unsigned int element_nr);
int flex_array_shrink(flex_array* fa);
void* flex_array_get_ptr(flex_array* fa, unsigned int element_nr);
}

static inline int flex_array_put_ptr(flex_array* fa, unsigned int element_nr, void* src, gfp_t flags)
{
    return flex_array_put(fa, element_nr, &src, flags);
}
