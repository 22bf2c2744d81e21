// Portable string routines.
#include <drelm/string.h>

extern "C" {

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        p++;
    return p - s;
}

size_t strnlen(const char* s, size_t count)
{
    const char* p = s;
    while (count-- && *p)
        p++;
    return p - s;
}

char* strcpy(char* dst, const char* src)
{
    char* d = dst;
    while ((*d++ = *src++))
        ;
    return dst;
}

char* strncpy(char* dst, const char* src, size_t count)
{
    char* d = dst;
    while (count) {
        if ((*d = *src))
            src++;
        d++;
        count--;
    }
    return dst;
}

size_t strlcpy(char* dst, const char* src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

int strcmp(const char* a, const char* b)
{
    for (;; a++, b++) {
        unsigned char c1 = *a, c2 = *b;
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            return 0;
    }
}

int strncmp(const char* a, const char* b, size_t count)
{
    for (; count; a++, b++, count--) {
        unsigned char c1 = *a, c2 = *b;
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            break;
    }
    return 0;
}

char* strchr(const char* s, int c)
{
    for (; *s != (char)c; s++)
        if (!*s)
            return nullptr;
    return const_cast<char*>(s);
}

char* strrchr(const char* s, int c)
{
    const char* last = nullptr;
    do {
        if (*s == (char)c)
            last = s;
    } while (*s++);
    return const_cast<char*>(last);
}

char* strstr(const char* haystack, const char* needle)
{
    size_t n = strlen(needle);
    if (!n)
        return const_cast<char*>(haystack);
    for (size_t h = strlen(haystack); h >= n; h--, haystack++)
        if (!memcmp(haystack, needle, n))
            return const_cast<char*>(haystack);
    return nullptr;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    for (; n; n--, p++, q++)
        if (*p != *q)
            return *p - *q;
    return 0;
}

void* memchr(const void* s, int c, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(s);
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return const_cast<unsigned char*>(p);
    return nullptr;
}

}  // extern "C"

extern "C" {

size_t strspn(const char* s, const char* accept)
{
    size_t count = 0;
    for (const char* p = s; *p && strchr(accept, *p); p++)
        count++;
    return count;
}

size_t strcspn(const char* s, const char* reject)
{
    size_t count = 0;
    for (const char* p = s; *p; p++) {
        for (const char* r = reject; *r; r++)
            if (*p == *r)
                return count;
        count++;
    }
    return count;
}

char* strpbrk(const char* s, const char* set)
{
    for (const char* p = s; *p; p++)
        for (const char* r = set; *r; r++)
            if (*p == *r)
                return const_cast<char*>(p);
    return nullptr;
}

}  // extern "C"
