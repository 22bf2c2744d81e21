// Memory copy and fill for kernel-to-kernel use.
#include <drelm/string.h>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    // The OR has clear low bits only when both pointers are word-aligned; otherwise the byte loop
    // below copies everything.
    if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *reinterpret_cast<u32*>(d) = *reinterpret_cast<const u32*>(s);
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    // This relies on memcpy copying upwards: with dst at or below src, each source byte is read
    // before it is overwritten.
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    d += n;
    s += n;
    while (n--)
        *--d = *--s;
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    // Repeats the low byte of c: 0xAB becomes 0xABABABAB.
    u32 w = (unsigned char)c * 0x01010101u;
    // Testing n too ends a fill too short to reach alignment.
    while (n && ((uintptr_t)d & 3)) {
        *d++ = (unsigned char)c;
        n--;
    }
    for (; n >= 4; n -= 4, d += 4)
        *reinterpret_cast<u32*>(d) = w;
    while (n--)
        *d++ = (unsigned char)c;
    return dst;
}

}  // extern "C"
