// In-place sorting and binary search of arrays.
#pragma once

#include <drelm/types.h>

extern "C" {
void sort(void* base, size_t num, size_t size, int (*cmp)(const void*, const void*),
          void (*swap)(void*, void*, int));
void* bsearch(const void* key, const void* base, size_t num, size_t size,
              int (*cmp)(const void* key, const void* elt));
}
