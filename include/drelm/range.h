// Sets of address ranges in an array the caller owns: add, merge, cut
// out, compact and sort.  A slot whose end is 0 is empty.
#pragma once

#include <drelm/types.h>

extern "C" {
struct range {
    u64 start;
    u64 end;  // exclusive
};
static_assert(sizeof(range) == 16);

int add_range(range* r, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(range* r, int az, int nr_range, u64 start, u64 end);
void subtract_range(range* r, int az, u64 start, u64 end);
int clean_sort_range(range* r, int az);
void sort_range(range* r, int nr_range);
}
