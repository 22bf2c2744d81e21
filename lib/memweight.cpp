// Counting the set bits of a memory area.
#include <drelm/bitmap.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>

extern "C" size_t memweight(const void* ptr, size_t bytes)
{
    size_t ret = 0;
    const u8* bitmap = static_cast<const u8*>(ptr);

    for (; bytes > 0 && ((uintptr_t)bitmap) % sizeof(long); bytes--, bitmap++)
        ret += hweight8(*bitmap);

    size_t longs = bytes / sizeof(long);
    if (longs) {
        // The bit count of the whole words must fit an int.
        BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
        ret += bitmap_weight(reinterpret_cast<const unsigned long*>(bitmap), longs * BITS_PER_LONG);
        bytes -= longs * sizeof(long);
        bitmap += longs * sizeof(long);
    }
    for (; bytes > 0; bytes--, bitmap++)
        ret += hweight8(*bitmap);
    return ret;
}
