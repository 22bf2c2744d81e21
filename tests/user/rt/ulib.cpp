// The user runtime: string routines, formatted output and the start of
// every program.
#include "ulib.h"

// The compiler's 64-bit division and shift helpers, the kernel's own: a
// program built with this file alone (as the README shows) links them too.
#include "../../../lib/cc_helpers.cpp"

extern "C" {

void* memcpy(void* d, const void* s, size_t n)
{
    char* dp = static_cast<char*>(d);
    const char* sp = static_cast<const char*>(s);
    while (n--)
        *dp++ = *sp++;
    return d;
}

void* memset(void* d, int c, size_t n)
{
    char* dp = static_cast<char*>(d);
    while (n--)
        *dp++ = (char)c;
    return d;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

int strcmp(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

char* strchr(const char* s, int c)
{
    for (;; s++) {
        if (*s == (char)c)
            return const_cast<char*>(s);
        if (!*s)
            return nullptr;
    }
}

char* strstr(const char* hay, const char* needle)
{
    size_t len = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, len))
            return const_cast<char*>(hay);
    return len ? nullptr : const_cast<char*>(hay);
}

// The program's first C code: main's result is the exit status.
void __user_start(int argc, char** argv, char** envp) { exit_(main(argc, argv, envp)); }
}

namespace {

struct out {
    char* buf;
    size_t size;
    size_t len;
    void put(char c)
    {
        if (len + 1 < size)
            buf[len] = c;
        len++;
    }
};

void put_number(out& o, unsigned long long v, unsigned base, bool neg, int width, bool zero)
{
    char tmp[24];
    int n = 0;
    do {
        unsigned d = v % base;
        v /= base;
        tmp[n++] = d < 10 ? '0' + d : 'a' + d - 10;
    } while (v);
    if (neg)
        width--;
    if (neg && zero)
        o.put('-');
    for (int pad = width - n; pad > 0; pad--)
        o.put(zero ? '0' : ' ');
    if (neg && !zero)
        o.put('-');
    while (n)
        o.put(tmp[--n]);
}

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
    out o{buf, size, 0};
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        fmt++;
        bool zero = false;
        int width = 0;
        int longs = 0;
        if (*fmt == '0') {
            zero = true;
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        while (*fmt == 'l') {
            longs++;
            fmt++;
        }
        switch (*fmt) {
        case 'd':
        case 'i': {
            long long v = longs == 2 ? va_arg(ap, long long) : va_arg(ap, long);
            put_number(o, v < 0 ? -(unsigned long long)v : v, 10, v < 0, width, zero);
            break;
        }
        case 'u':
        case 'x': {
            unsigned long long v = longs == 2 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned long);
            put_number(o, v, *fmt == 'x' ? 16 : 10, false, width, zero);
            break;
        }
        case 'p':
            o.put('0');
            o.put('x');
            put_number(o, (unsigned long)va_arg(ap, void*), 16, false, 8, true);
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            int n = strlen(s);
            for (int pad = width - n; pad > 0; pad--)
                o.put(' ');
            while (*s)
                o.put(*s++);
            break;
        }
        case 'c':
            o.put((char)va_arg(ap, int));
            break;
        case '%':
            o.put('%');
            break;
        default:
            o.put('%');
            o.put(*fmt);
            break;
        }
    }
    if (size)
        buf[o.len < size ? o.len : size - 1] = 0;
    return o.len;
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int printf(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    write(1, buf, n < (int)sizeof(buf) ? n : sizeof(buf) - 1);
    // The serial line is slow: wait until the text is out (TCSBRK with a
    // non-zero argument drains), so that a report line is not cut by
    // kernel messages the program's next step may cause.
    sys(4054, 1, 0x5405, 1);
    return n;
}
