// Sorting, trimming and searching exception tables.
#include <drelm/extable.h>
#include <drelm/sort.h>

namespace {

// Compared, never subtracted, so that addresses more than 2^31 apart still
// order correctly.
int cmp_ex(const void* a, const void* b)
{
    const auto* x = static_cast<const exception_table_entry*>(a);
    const auto* y = static_cast<const exception_table_entry*>(b);
    if (x->insn > y->insn)
        return 1;
    if (x->insn < y->insn)
        return -1;
    return 0;
}

}  // namespace

extern "C" {

void sort_extable(exception_table_entry* start, exception_table_entry* finish)
{
    sort(start, finish - start, sizeof(exception_table_entry), cmp_ex, nullptr);
}

// Bisection over the inclusive range [first, last].
const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, unsigned long value)
{
    while (first <= last) {
        const exception_table_entry* mid = first + (last - first) / 2;
        if (mid->insn < value)
            first = mid + 1;
        else if (mid->insn > value)
            last = mid - 1;
        else
            return mid;
    }
    return nullptr;
}

// The start-up code is one contiguous area and the table is sorted, so its
// entries can only sit at the two ends.
void trim_extable_range(const exception_table_entry** table, unsigned int* count, unsigned long start,
                        unsigned long size)
{
    auto in_range = [&](const exception_table_entry* e) { return e->insn >= start && e->insn - start < size; };
    while (*count && in_range(*table)) {
        (*table)++;
        (*count)--;
    }
    while (*count && in_range(*table + *count - 1))
        (*count)--;
}

}  // extern "C"
