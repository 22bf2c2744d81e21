// Heapsort on byte offsets (no extra memory, not stable) and binary search.
#include <drelm/sort.h>

namespace {

void u32_swap(void* a, void* b, int)
{
    u32 t = *static_cast<u32*>(a);
    *static_cast<u32*>(a) = *static_cast<u32*>(b);
    *static_cast<u32*>(b) = t;
}

void generic_swap(void* a, void* b, int size)
{
    char* x = static_cast<char*>(a);
    char* y = static_cast<char*>(b);
    do {
        char t = *x;
        *x++ = *y;
        *y++ = t;
    } while (--size > 0);
}

}  // namespace

extern "C" {

void sort(void* base, size_t num, size_t size, int (*cmp)(const void*, const void*),
          void (*swap_func)(void*, void*, int))
{
    if (num < 2)
        return;
    char* b = static_cast<char*>(base);
    long n = num * size;
    long s = size;
    if (!swap_func)
        swap_func = size == 4 ? u32_swap : generic_swap;

    // Moves the element at r down the heap held in the first `end` bytes.
    auto sift_down = [&](long r, long end) {
        for (long c; r * 2 + s < end; r = c) {
            c = r * 2 + s;
            if (c < end - s && cmp(b + c, b + c + s) < 0)
                c += s;
            if (cmp(b + r, b + c) >= 0)
                break;
            swap_func(b + r, b + c, s);
        }
    };

    for (long i = ((long)num / 2 - 1) * s; i >= 0; i -= s)
        sift_down(i, n);
    for (long i = n - s; i > 0; i -= s) {
        swap_func(b, b + i, s);
        sift_down(0, i);
    }
}

void* bsearch(const void* key, const void* base, size_t num, size_t size,
              int (*cmp)(const void* key, const void* elt))
{
    size_t start = 0, end = num;
    while (start < end) {
        size_t mid = start + (end - start) / 2;
        const char* elt = static_cast<const char*>(base) + mid * size;
        int result = cmp(key, elt);
        if (result < 0)
            end = mid;
        else if (result > 0)
            start = mid + 1;
        else
            return const_cast<char*>(elt);
    }
    return nullptr;
}

}  // extern "C"
