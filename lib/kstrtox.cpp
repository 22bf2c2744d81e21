// Integer scanning and the strict converters: the whole text (and at most
// one trailing line feed) must be a number within the type's range.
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

// Returns the digits consumed, with KSTRTOX_OVERFLOW set when the value
// passed 64 bits (it then wraps); digits keep being consumed.
unsigned int _parse_integer(const char* s, unsigned int base, unsigned long long* p)
{
    unsigned long long res = 0;
    unsigned int rv = 0;
    bool overflow = false;
    for (;; s++, rv++) {
        unsigned int val;
        if ('0' <= *s && *s <= '9')
            val = *s - '0';
        else if ('a' <= _tolower(*s) && _tolower(*s) <= 'f')
            val = _tolower(*s) - 'a' + 10;
        else
            break;
        if (val >= base)
            break;
        // Only a value with one of its top four bits set can overflow.
        if (unlikely(res & (~0ULL << 60)) && res > (~0ULL - val) / base)
            overflow = true;
        res = res * base + val;
    }
    *p = res;
    return overflow ? rv | KSTRTOX_OVERFLOW : rv;
}

}  // extern "C"

namespace {

int parse_unsigned(const char* s, unsigned int base, unsigned long long* res)
{
    unsigned long long value;
    s = _parse_integer_fixup_radix(s, &base);
    unsigned int rv = _parse_integer(s, base, &value);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = value;
    return 0;
}

template <typename T>
int kstrto_unsigned(const char* s, unsigned int base, T* res)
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
int kstrto_signed(const char* s, unsigned int base, T* res)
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

}  // namespace

extern "C" {

int kstrtoull(const char* s, unsigned int base, unsigned long long* res)
{
    if (s[0] == '+')
        s++;
    return parse_unsigned(s, base, res);
}

// The magnitude 2^63 is only accepted with a minus sign; "-0" is 0.
int kstrtoll(const char* s, unsigned int base, long long* res)
{
    unsigned long long tmp;
    int rv;
    if (s[0] == '-') {
        rv = parse_unsigned(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        if (tmp > (unsigned long long)LLONG_MAX + 1)
            return -ERANGE;
        *res = -(long long)(tmp - 1) - 1;
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (tmp > (unsigned long long)LLONG_MAX)
            return -ERANGE;
        *res = tmp;
    }
    return 0;
}

int _kstrtoul(const char* s, unsigned int base, unsigned long* res) { return kstrto_unsigned(s, base, res); }
int _kstrtol(const char* s, unsigned int base, long* res) { return kstrto_signed(s, base, res); }
int kstrtouint(const char* s, unsigned int base, unsigned int* res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char* s, unsigned int base, int* res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char* s, unsigned int base, u16* res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char* s, unsigned int base, s16* res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char* s, unsigned int base, u8* res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char* s, unsigned int base, s8* res) { return kstrto_signed(s, base, res); }

}  // extern "C"
