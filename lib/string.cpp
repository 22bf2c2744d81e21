// Portable string and memory routines.  Copying, filling and moving memory
// are the processor's own (arch/mips/lib).
#include <drelm/string.h>
#include <drelm/bug.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>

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
    while ((*d++ = *src++) != '\0')
        ;
    return dst;
}

// Fills the rest of the destination with NULs once the source has ended.
char* strncpy(char* dst, const char* src, size_t count)
{
    char* d = dst;
    for (; count; count--, d++) {
        if ((*d = *src) != '\0')
            src++;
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

char* strcat(char* dst, const char* src)
{
    char* d = dst + strlen(dst);
    while ((*d++ = *src++) != '\0')
        ;
    return dst;
}

char* strncat(char* dst, const char* src, size_t count)
{
    if (count) {
        char* d = dst + strlen(dst);
        while ((*d++ = *src++) != '\0') {
            if (--count == 0) {
                *d = '\0';
                break;
            }
        }
    }
    return dst;
}

// The destination must already be shorter than the buffer.
size_t strlcat(char* dst, const char* src, size_t size)
{
    size_t dsize = strlen(dst);
    size_t len = strlen(src);
    size_t res = dsize + len;
    BUG_ON(dsize >= size);
    dst += dsize;
    size -= dsize;
    if (len >= size)
        len = size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return res;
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

int strcasecmp(const char* s1, const char* s2)
{
    int c1, c2;
    do {
        c1 = tolower(*s1++);
        c2 = tolower(*s2++);
    } while (c1 == c2 && c1 != 0);
    return c1 - c2;
}

// A count of 0 compares nothing and finds the strings equal.
int strncasecmp(const char* s1, const char* s2, size_t n)
{
    if (!n)
        return 0;
    int c1, c2;
    do {
        c1 = tolower(*s1++);
        c2 = tolower(*s2++);
    } while (--n > 0 && c1 == c2 && c1 != 0);
    return c1 - c2;
}

// Compares the raw characters and lower-cases only a pair that differs.
int strnicmp(const char* s1, const char* s2, size_t len)
{
    unsigned char c1 = 0, c2 = 0;
    if (!len)
        return 0;
    do {
        c1 = *s1++;
        c2 = *s2++;
        if (!c1 || !c2)
            break;
        if (c1 == c2)
            continue;
        c1 = tolower(c1);
        c2 = tolower(c2);
        if (c1 != c2)
            break;
    } while (--len);
    return (int)c1 - (int)c2;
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

char* strnchr(const char* s, size_t count, int c)
{
    for (; count-- && *s != '\0'; ++s)
        if (*s == (char)c)
            return const_cast<char*>(s);
    return nullptr;
}

char* skip_spaces(const char* s)
{
    while (isspace(*s))
        ++s;
    return const_cast<char*>(s);
}

// Cuts trailing white space in place and returns the first non-space
// character.
char* strim(char* s)
{
    size_t size = strlen(s);
    if (!size)
        return s;
    char* end = s + size - 1;
    while (end >= s && isspace(*end))
        end--;
    *(end + 1) = '\0';
    return skip_spaces(s);
}

size_t strspn(const char* s, const char* accept)
{
    size_t count = 0;
    for (const char* p = s; *p; ++p) {
        const char* a;
        for (a = accept; *a; ++a)
            if (*p == *a)
                break;
        if (!*a)
            return count;
        ++count;
    }
    return count;
}

size_t strcspn(const char* s, const char* reject)
{
    size_t count = 0;
    for (const char* p = s; *p; ++p) {
        for (const char* r = reject; *r; ++r)
            if (*p == *r)
                return count;
        ++count;
    }
    return count;
}

char* strpbrk(const char* cs, const char* ct)
{
    for (const char* s1 = cs; *s1; ++s1)
        for (const char* s2 = ct; *s2; ++s2)
            if (*s1 == *s2)
                return const_cast<char*>(s1);
    return nullptr;
}

char* strsep(char** s, const char* ct)
{
    char* sbegin = *s;
    if (!sbegin)
        return nullptr;
    char* end = strpbrk(sbegin, ct);
    if (end)
        *end++ = '\0';
    *s = end;
    return sbegin;
}

// Either string may carry one trailing line feed that the other lacks.
bool sysfs_streq(const char* s1, const char* s2)
{
    while (*s1 && *s1 == *s2) {
        s1++;
        s2++;
    }
    if (*s1 == *s2)
        return true;
    if (!*s1 && *s2 == '\n' && !s2[1])
        return true;
    if (*s1 == '\n' && !s1[1] && !*s2)
        return true;
    return false;
}

// Only the first character counts.
int strtobool(const char* s, bool* res)
{
    switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *res = false;
        return 0;
    default:
        return -EINVAL;
    }
}

int memcmp(const void* cs, const void* ct, size_t count)
{
    const unsigned char* su1 = static_cast<const unsigned char*>(cs);
    const unsigned char* su2 = static_cast<const unsigned char*>(ct);
    for (; count > 0; ++su1, ++su2, count--) {
        int res = *su1 - *su2;
        if (res)
            return res;
    }
    return 0;
}

void* memscan(void* addr, int c, size_t size)
{
    unsigned char* p = static_cast<unsigned char*>(addr);
    while (size) {
        if (*p == (unsigned char)c)
            return p;
        p++;
        size--;
    }
    return p;
}

char* strstr(const char* s1, const char* s2)
{
    size_t l2 = strlen(s2);
    if (!l2)
        return const_cast<char*>(s1);
    size_t l1 = strlen(s1);
    while (l1 >= l2) {
        l1--;
        if (!memcmp(s1, s2, l2))
            return const_cast<char*>(s1);
        s1++;
    }
    return nullptr;
}

// The match must lie wholly within the first len bytes.
char* strnstr(const char* s1, const char* s2, size_t len)
{
    size_t l2 = strlen(s2);
    if (!l2)
        return const_cast<char*>(s1);
    while (len >= l2) {
        len--;
        if (!memcmp(s1, s2, l2))
            return const_cast<char*>(s1);
        s1++;
    }
    return nullptr;
}

void* memchr(const void* s, int c, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(s);
    while (n-- != 0) {
        if ((unsigned char)c == *p++)
            return const_cast<unsigned char*>(p - 1);
    }
    return nullptr;
}

}  // extern "C"

namespace {

void* check_bytes(const u8* start, u8 value, unsigned int bytes)
{
    while (bytes) {
        if (*start != value)
            return const_cast<u8*>(start);
        start++;
        bytes--;
    }
    return nullptr;
}

}  // namespace

extern "C" void* memchr_inv(const void* start, int c, size_t bytes)
{
    u8 value = (u8)c;
    const u8* p = static_cast<const u8*>(start);

    if (bytes <= 16)
        return check_bytes(p, value, bytes);

    // Up to the next 8-byte boundary one byte at a time, then blocks of two
    // words against the byte repeated, then the tail.
    u32 word = value * 0x01010101u;
    unsigned int prefix = (8 - ((uintptr_t)p % 8)) % 8;
    if (prefix) {
        if (void* r = check_bytes(p, value, prefix))
            return r;
        p += prefix;
        bytes -= prefix;
    }

    for (size_t words = bytes / 8; words; words--) {
        const u32* w = reinterpret_cast<const u32*>(p);
        if (w[0] != word || w[1] != word)
            return check_bytes(p, value, 8);
        p += 8;
    }
    return check_bytes(p, value, bytes % 8);
}
