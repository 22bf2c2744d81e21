// Conversions between UTF-8, single code points and UTF-16 strings.  None
// allocates, sleeps or writes a terminating NUL.
#include <drelm/byteorder.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/nls.h>

namespace {

constexpr unicode_t UNICODE_MAX = 0x0010ffff;
constexpr unicode_t PLANE_SIZE = 0x00010000;
constexpr unicode_t SURROGATE_MASK = 0xfffff800;
constexpr unicode_t SURROGATE_PAIR = 0x0000d800;
constexpr unicode_t SURROGATE_LOW = 0x00000400;
constexpr unicode_t SURROGATE_BITS = 0x000003ff;

struct utf8_form {
    int cmask;
    int cval;
    int shift;
    unicode_t lmask;
    unicode_t lval;
};

// One row per sequence length; the forms of five and six bytes only ever
// carry values above the Unicode range and are refused.
constexpr utf8_form utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

constexpr bool is_surrogate(unicode_t u) { return (u & SURROGATE_MASK) == SURROGATE_PAIR; }

u16 get_utf16(u16 c, utf16_endian endian)
{
    return endian == UTF16_BIG_ENDIAN ? be16_to_cpu(c) : c;
}

void put_utf16(u16* s, unsigned c, utf16_endian endian)
{
    *s = endian == UTF16_BIG_ENDIAN ? cpu_to_be16((u16)c) : (u16)c;
}

}  // namespace

extern "C" {

int utf8_to_utf32(const u8* s, int len, unicode_t* pu)
{
    int c0 = *s, nc = 0;
    unicode_t l = c0;
    for (const utf8_form* t = utf8_table; t->cmask; t++) {
        nc++;
        if ((c0 & t->cmask) == t->cval) {
            l &= t->lmask;
            if (l < t->lval || l > UNICODE_MAX || is_surrogate(l))
                return -1;
            *pu = l;
            return nc;
        }
        if (len <= nc)
            return -1;
        s++;
        int c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -1;
        l = (l << 6) | c;
    }
    return -1;
}

int utf32_to_utf8(unicode_t u, u8* s, int maxlen)
{
    if (!s)
        return 0;
    if (u > UNICODE_MAX || is_surrogate(u))
        return -1;
    int nc = 0;
    for (const utf8_form* t = utf8_table; t->cmask && maxlen; t++, maxlen--) {
        nc++;
        if (u <= t->lmask) {
            int c = t->shift;
            *s = (u8)(t->cval | (u >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = (u8)(0x80 | ((u >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -1;
}

int utf8s_to_utf16s(const u8* s, int len, utf16_endian endian, u16* pwcs, int maxlen)
{
    u16* op = pwcs;
    while (len > 0 && maxlen > 0 && *s) {
        if (*s & 0x80) {
            unicode_t u;
            int size = utf8_to_utf32(s, len, &u);
            if (size < 0)
                return -EINVAL;
            s += size;
            len -= size;
            if (u >= PLANE_SIZE) {
                if (maxlen < 2)
                    break;
                u -= PLANE_SIZE;
                put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
                put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
                maxlen -= 2;
            } else {
                put_utf16(op++, u, endian);
                maxlen--;
            }
        } else {
            put_utf16(op++, *s++, endian);
            len--;
            maxlen--;
        }
    }
    return op - pwcs;
}

int utf16s_to_utf8s(const u16* pwcs, int inlen, utf16_endian endian, u8* s, int maxout)
{
    u8* op = s;
    while (inlen > 0 && maxout > 0) {
        unicode_t u = get_utf16(*pwcs, endian);
        if (!u)
            break;
        pwcs++;
        inlen--;
        if (u > 0x7f) {
            if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
                if (u & SURROGATE_LOW)
                    continue;  // a low surrogate with no high one before it
                if (inlen <= 0)
                    break;
                unicode_t v = get_utf16(*pwcs, endian);
                if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW))
                    continue;  // an unpaired high surrogate; v is read next
                u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
                pwcs++;
                inlen--;
            }
            int size = utf32_to_utf8(u, op, maxout);
            if (size == -1)
                continue;  // too long for what is left; a shorter one may fit
            op += size;
            maxout -= size;
        } else {
            *op++ = (u8)u;
            maxout--;
        }
    }
    return op - s;
}

EXPORT_SYMBOL(utf8_to_utf32);
EXPORT_SYMBOL(utf32_to_utf8);
EXPORT_SYMBOL(utf8s_to_utf16s);
EXPORT_SYMBOL(utf16s_to_utf8s);

}  // extern "C"
