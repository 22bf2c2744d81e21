// The two text forms of bitmaps in sysfs and /proc files: 32-bit hex chunks
// ("00000000,0000000f") and lists ("0-3,8"), printed and parsed from kernel
// or user memory.
#include <drelm/bitmap.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/hexdump.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <asm/uaccess.h>

namespace {

constexpr int CHUNKSZ = 32;

// One character of the text, from kernel or user memory.
struct text_reader {
    const char* p;
    bool user;
    int next(int* c)
    {
        if (user) {
            char ch;
            if (__get_user(ch, p))
                return -EFAULT;
            p++;
            *c = (unsigned char)ch;
        } else {
            *c = (unsigned char)*p++;
        }
        return 0;
    }
};

int parselist(const char* buf, unsigned int buflen, bool is_user, unsigned long* maskp, int nmaskbits)
{
    text_reader in{buf, is_user};
    int c = 0, totaldigits = 0;

    bitmap_zero(maskp, nmaskbits);
    do {
        bool exp_digit = true, in_range = false, any_digit = false;
        unsigned int a = 0, b = 0;

        while (buflen) {
            int old_c = c;
            if (in.next(&c))
                return -EFAULT;
            buflen--;
            if (isspace(c))
                continue;
            // White space is allowed before the first digit and at the very end.
            if (totaldigits && c && isspace(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (c == '-') {
                if (exp_digit || in_range)
                    return -EINVAL;
                b = 0;
                in_range = true;
                exp_digit = true;
                continue;
            }
            if (!isdigit(c))
                return -EINVAL;
            // A bit number too large for the accumulator is out of range,
            // not a number that wrapped around.
            if (b > (UINT_MAX - (c - '0')) / 10)
                return -ERANGE;
            b = b * 10 + (c - '0');
            if (!in_range)
                a = b;
            exp_digit = false;
            any_digit = true;
            totaldigits++;
        }
        // An element without a number is refused rather than read as bit 0.
        if (!any_digit || exp_digit)
            return -EINVAL;
        if (a > b)
            return -EINVAL;
        if (b >= (unsigned)nmaskbits)
            return -ERANGE;
        for (; a <= b; a++)
            set_bit(a, maskp);
    } while (buflen && c == ',');
    return 0;
}

int emit_range(char* buf, int buflen, int rbot, int rtop, int len)
{
    if (len > 0)
        len += scnprintf(buf + len, buflen - len, ",");
    if (rbot == rtop)
        len += scnprintf(buf + len, buflen - len, "%d", rbot);
    else
        len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
    return len;
}

}  // namespace

extern "C" {

int bitmap_scnprintf(char* buf, unsigned int buflen, const unsigned long* maskp, int nmaskbits)
{
    int len = 0;
    const char* sep = "";
    int chunksz = nmaskbits % CHUNKSZ;
    if (chunksz == 0)
        chunksz = CHUNKSZ;

    for (int i = ALIGN(nmaskbits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
        u32 chunkmask = (u32)((1ULL << chunksz) - 1);
        unsigned long val = (maskp[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;
        len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
        chunksz = CHUNKSZ;
        sep = ",";
    }
    return len;
}

int __bitmap_parse(const char* buf, unsigned int buflen, int is_user, unsigned long* maskp, int nmaskbits)
{
    text_reader in{buf, is_user != 0};
    int c = 0, totaldigits = 0, nchunks = 0, nbits = 0;

    bitmap_zero(maskp, nmaskbits);
    do {
        u32 chunk = 0;
        int ndigits = 0;
        while (buflen) {
            int old_c = c;
            if (in.next(&c))
                return -EFAULT;
            buflen--;
            if (isspace(c))
                continue;
            if (totaldigits && c && isspace(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (!isxdigit(c))
                return -EINVAL;
            // A ninth significant digit would not fit the 32-bit chunk.
            if (chunk & ~((1UL << (CHUNKSZ - 4)) - 1))
                return -EOVERFLOW;
            chunk = (chunk << 4) | hex_to_bin(c);
            ndigits++;
            totaldigits++;
        }
        if (ndigits == 0)
            return -EINVAL;
        // Leading zero chunks do not count towards the length.
        if (nchunks == 0 && chunk == 0)
            continue;
        __bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
        *maskp |= chunk;
        nchunks++;
        nbits += nchunks == 1 ? fls(chunk) : CHUNKSZ;
        if (nbits > nmaskbits)
            return -EOVERFLOW;
    } while (buflen && c == ',');
    return 0;
}

int bitmap_parse_user(const char* ubuf, unsigned int ulen, unsigned long* maskp, int nmaskbits)
{
    if (!access_ok(VERIFY_READ, ubuf, ulen))
        return -EFAULT;
    return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_scnlistprintf(char* buf, unsigned int buflen, const unsigned long* maskp, int nmaskbits)
{
    if (buflen == 0)
        return 0;
    buf[0] = '\0';
    int len = 0;
    int rbot, cur;
    rbot = cur = find_first_bit(maskp, nmaskbits);
    while (cur < nmaskbits) {
        int rtop = cur;
        cur = find_next_bit(maskp, nmaskbits, cur + 1);
        if (cur >= nmaskbits || cur > rtop + 1) {
            len = emit_range(buf, buflen, rbot, rtop, len);
            rbot = cur;
        }
    }
    return len;
}

int bitmap_parselist(const char* bp, unsigned long* maskp, int nmaskbits)
{
    const char* nl = strchr(bp, '\n');
    unsigned int len = nl ? nl - bp : strlen(bp);
    return parselist(bp, len, false, maskp, nmaskbits);
}

int bitmap_parselist_user(const char* ubuf, unsigned int ulen, unsigned long* maskp, int nmaskbits)
{
    if (!access_ok(VERIFY_READ, ubuf, ulen))
        return -EFAULT;
    return parselist(ubuf, ulen, true, maskp, nmaskbits);
}

}  // extern "C"
