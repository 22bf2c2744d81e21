// Sets of address ranges kept in a fixed array the caller supplies, for
// boot-time memory-map code.  Merging and cutting leave empty slots
// behind; clean_sort_range packs and orders what is left.
#include <drelm/range.h>

#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sort.h>

namespace {

int cmp_range(const void* x1, const void* x2)
{
    const range* r1 = (const range*)x1;
    const range* r2 = (const range*)x2;
    // Compared, not subtracted: starts may be further apart than an int.
    if (r1->start < r2->start)
        return -1;
    return r1->start > r2->start;
}

}  // namespace

extern "C" {

int add_range(range* r, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end || nr_range >= az)
        return nr_range;
    r[nr_range].start = start;
    r[nr_range].end = end;
    return nr_range + 1;
}

int add_range_with_merge(range* r, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;
    for (int i = 0; i < nr_range; i++) {
        if (!r[i].end)
            continue;
        u64 common_start = max(r[i].start, start);
        u64 common_end = min(r[i].end, end);
        if (common_start > common_end)
            continue;
        u64 final_start = min(r[i].start, start);
        u64 final_end = max(r[i].end, end);
        // The old slot becomes a hole; the union may touch more ranges.
        r[i].start = 0;
        r[i].end = 0;
        return add_range_with_merge(r, az, nr_range, final_start, final_end);
    }
    return add_range(r, az, nr_range, start, end);
}

void subtract_range(range* r, int az, u64 start, u64 end)
{
    if (start >= end)
        return;
    for (int j = 0; j < az; j++) {
        if (!r[j].end)
            continue;
        if (start <= r[j].start && end >= r[j].end) {
            r[j].start = 0;
            r[j].end = 0;
            continue;
        }
        if (start <= r[j].start && end < r[j].end && r[j].start < end) {
            r[j].start = end;
            continue;
        }
        if (start > r[j].start && end >= r[j].end && r[j].end > start) {
            r[j].end = start;
            continue;
        }
        if (start > r[j].start && end < r[j].end) {
            // Split: the upper part needs a slot of its own.
            int i;
            for (i = 0; i < az; i++)
                if (r[i].end == 0)
                    break;
            if (i < az) {
                r[i].end = r[j].end;
                r[i].start = end;
            } else {
                printk(KERN_ERR "run of slot in ranges\n");
            }
            r[j].end = start;
            continue;
        }
    }
}

int clean_sort_range(range* r, int az)
{
    int k = az - 1;
    for (int i = 0; i < k; i++) {
        if (r[i].end)
            continue;
        // The last non-empty slot fills this hole; none left behind it: done.
        int j = k;
        while (j > i && !r[j].end)
            j--;
        if (j == i)
            break;
        k = j;
        r[i].start = r[k].start;
        r[i].end = r[k].end;
        r[k].start = 0;
        r[k].end = 0;
        k--;
    }
    int nr_range;
    for (nr_range = 0; nr_range < az; nr_range++)
        if (!r[nr_range].end)
            break;
    sort(r, nr_range, sizeof(range), cmp_range, nullptr);
    return nr_range;
}

void sort_range(range* r, int nr_range) { sort(r, nr_range, sizeof(range), cmp_range, nullptr); }

}  // extern "C"
