// The kernel's printf engine.
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/ctype.h>

namespace {

enum : unsigned {
    ZEROPAD = 0x01,
    SIGN = 0x02,
    PLUS = 0x04,
    SPACE = 0x08,
    LEFT = 0x10,
    SMALL = 0x20,
    SPECIAL = 0x40,
};

struct out_buf {
    char* buf;
    char* end;
    void put(char c)
    {
        if (buf < end)
            *buf = c;
        buf++;
    }
};

void number(out_buf& o, unsigned long long num, int base, int width, int precision, unsigned flags)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    char tmp[24];
    char locase = (flags & SMALL) ? 0x20 : 0;
    char sign = 0;
    if (flags & LEFT)
        flags &= ~ZEROPAD;
    if (flags & SIGN) {
        if ((long long)num < 0) {
            sign = '-';
            num = -(long long)num;
            width--;
        } else if (flags & PLUS) {
            sign = '+';
            width--;
        } else if (flags & SPACE) {
            sign = ' ';
            width--;
        }
    }
    bool special = (flags & SPECIAL) && base != 10;
    if (special)
        width -= base == 16 ? 2 : 1;
    int i = 0;
    if (num == 0)
        tmp[i++] = '0';
    while (num) {
        tmp[i++] = digits[num % base] | locase;
        num /= base;
    }
    if (i > precision)
        precision = i;
    width -= precision;
    if (!(flags & (ZEROPAD | LEFT)))
        while (width-- > 0)
            o.put(' ');
    if (sign)
        o.put(sign);
    if (special) {
        o.put('0');
        if (base == 16)
            o.put('X' | locase);
    }
    if (!(flags & LEFT))
        while (width-- > 0)
            o.put((flags & ZEROPAD) ? '0' : ' ');
    while (i < precision--)
        o.put('0');
    while (i-- > 0)
        o.put(tmp[i]);
    while (width-- > 0)
        o.put(' ');
}

void string(out_buf& o, const char* s, int width, int precision, unsigned flags)
{
    if ((unsigned long)s < 4096)
        s = "(null)";
    int len = strnlen(s, precision < 0 ? 0x7fffffff : precision);
    if (!(flags & LEFT))
        while (len < width--)
            o.put(' ');
    for (int i = 0; i < len; i++)
        o.put(s[i]);
    while (len < width--)
        o.put(' ');
}

int skip_atoi(const char** s)
{
    int i = 0;
    while (**s >= '0' && **s <= '9')
        i = i * 10 + *((*s)++) - '0';
    return i;
}

}  // namespace

extern "C" {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    if ((int)size < 0)
        return 0;
    out_buf o{buf, buf + size};
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        unsigned flags = 0;
        for (;;) {
            fmt++;
            if (*fmt == '-') flags |= LEFT;
            else if (*fmt == '+') flags |= PLUS;
            else if (*fmt == ' ') flags |= SPACE;
            else if (*fmt == '#') flags |= SPECIAL;
            else if (*fmt == '0') flags |= ZEROPAD;
            else break;
        }
        int width = -1;
        if (*fmt >= '0' && *fmt <= '9') {
            width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            fmt++;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= LEFT;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (*fmt >= '0' && *fmt <= '9') {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }
        int qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
            qualifier = *fmt++;
            if (qualifier == 'l' && *fmt == 'l') {
                qualifier = 'L';
                fmt++;
            } else if (qualifier == 'h' && *fmt == 'h') {
                qualifier = 'H';
                fmt++;
            }
        }
        int base = 10;
        switch (*fmt) {
        case 'c':
            if (!(flags & LEFT))
                while (--width > 0)
                    o.put(' ');
            o.put((char)va_arg(args, int));
            while (--width > 0)
                o.put(' ');
            continue;
        case 's':
            string(o, va_arg(args, const char*), width, precision, flags);
            continue;
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= ZEROPAD;
            }
            number(o, (unsigned long)va_arg(args, void*), 16, width, precision, flags | SMALL);
            while (isalnum(fmt[1]))
                fmt++;
            continue;
        case '%':
            o.put('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= SMALL;
            [[fallthrough]];
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;
        default:
            o.put('%');
            if (*fmt)
                o.put(*fmt);
            else
                fmt--;
            continue;
        }
        unsigned long long num;
        bool sign = flags & SIGN;
        switch (qualifier) {
        case 'L': num = va_arg(args, unsigned long long); break;
        case 'l': num = sign ? (long long)va_arg(args, long) : va_arg(args, unsigned long); break;
        case 'z': case 'Z': case 't': num = sign ? (long long)va_arg(args, long) : va_arg(args, size_t); break;
        case 'H': num = sign ? (long long)(signed char)va_arg(args, int) : (unsigned char)va_arg(args, int); break;
        case 'h': num = sign ? (long long)(short)va_arg(args, int) : (unsigned short)va_arg(args, int); break;
        default: num = sign ? (long long)va_arg(args, int) : va_arg(args, unsigned int); break;
        }
        number(o, num, base, width, precision, flags);
    }
    if (size > 0) {
        if (o.buf < o.end)
            *o.buf = '\0';
        else
            o.end[-1] = '\0';
    }
    return o.buf - buf;
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    int i = vsnprintf(buf, size, fmt, args);
    if ((size_t)i < size)
        return i;
    return size ? size - 1 : 0;
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}

int vsprintf(char* buf, const char* fmt, va_list args) { return vsnprintf(buf, 0x7fffffff, fmt, args); }

int sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, 0x7fffffff, fmt, args);
    va_end(args);
    return i;
}

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base)
{
    if (!base) {
        base = 10;
        if (cp[0] == '0') {
            base = 8;
            if ((cp[1] | 0x20) == 'x' && isxdigit(cp[2])) {
                base = 16;
                cp += 2;
            }
        }
    } else if (base == 16 && cp[0] == '0' && (cp[1] | 0x20) == 'x') {
        cp += 2;
    }
    unsigned long long result = 0;
    for (;; cp++) {
        unsigned c = (unsigned char)*cp, v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            v = (c | 0x20) - 'a' + 10;
        else
            break;
        if (v >= base)
            break;
        result = result * base + v;
    }
    if (endp)
        *endp = const_cast<char*>(cp);
    return result;
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
    return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return -(long)simple_strtoul(cp + 1, endp, base);
    return simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return -(long long)simple_strtoull(cp + 1, endp, base);
    return simple_strtoull(cp, endp, base);
}

}  // extern "C"
