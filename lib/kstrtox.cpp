// Integer scanning and the strict converters.
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>

extern "C" {

const char* _parse_integer_fixup_radix(const char* s, unsigned int* base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
        s += 2;
    return s;
}

unsigned int _parse_integer(const char* s, unsigned int base, unsigned long long* p)
{
    unsigned long long res = 0;
    unsigned int rv = 0;
    bool overflow = false;
    for (;;) {
        unsigned int val;
        if ('0' <= *s && *s <= '9')
            val = *s - '0';
        else if ('a' <= _tolower(*s) && _tolower(*s) <= 'f')
            val = _tolower(*s) - 'a' + 10;
        else
            break;
        if (val >= base)
            break;
        if (unlikely(res & (~0ull << 60))) {
            if (res > (~0ull - val) / base)
                overflow = true;
        }
        res = res * base + val;
        rv++;
        s++;
    }
    *p = res;
    if (overflow)
        rv |= KSTRTOX_OVERFLOW;
    return rv;
}

static int _kstrtoull(const char* s, unsigned int base, unsigned long long* res)
{
    unsigned long long _res;
    s = _parse_integer_fixup_radix(s, &base);
    unsigned int rv = _parse_integer(s, base, &_res);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    rv &= ~KSTRTOX_OVERFLOW;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = _res;
    return 0;
}

int kstrtoull(const char* s, unsigned int base, unsigned long long* res)
{
    if (s[0] == '+')
        s++;
    return _kstrtoull(s, base, res);
}

int kstrtoll(const char* s, unsigned int base, long long* res)
{
    unsigned long long tmp;
    int rv;
    if (s[0] == '-') {
        rv = _kstrtoull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        if ((long long)(-tmp) >= 0)
            return -ERANGE;
        *res = -tmp;
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if ((long long)tmp < 0)
            return -ERANGE;
        *res = tmp;
    }
    return 0;
}

}  // extern "C"

template <typename T>
static int kstrto_unsigned(const char* s, unsigned int base, T* res)
{
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != (unsigned long long)(T)tmp)
        return -ERANGE;
    *res = (T)tmp;
    return 0;
}

template <typename T>
static int kstrto_signed(const char* s, unsigned int base, T* res)
{
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != (long long)(T)tmp)
        return -ERANGE;
    *res = (T)tmp;
    return 0;
}

extern "C" {

int _kstrtoul(const char* s, unsigned int base, unsigned long* res) { return kstrto_unsigned(s, base, res); }
int _kstrtol(const char* s, unsigned int base, long* res) { return kstrto_signed(s, base, res); }
int kstrtouint(const char* s, unsigned int base, unsigned int* res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char* s, unsigned int base, int* res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char* s, unsigned int base, u16* res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char* s, unsigned int base, s16* res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char* s, unsigned int base, u8* res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char* s, unsigned int base, s8* res) { return kstrto_signed(s, base, res); }

}  // extern "C"
