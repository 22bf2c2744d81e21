// Small network services: the shared rate limit of network warnings and
// text-to-address parsers.
#include <drelm/ctype.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/ratelimit.h>
#include <drelm/string.h>

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5000, 10);

namespace {

int hex_val(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = c | 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

extern "C" {

int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }

u32 in_aton(const char* str)
{
    unsigned long l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str != '\0') {
            unsigned int val = 0;
            while (*str != '\0' && *str != '.' && *str != '\n') {
                val *= 10;
                val += *str - '0';
                str++;
            }
            l |= val;
            if (*str != '\0')
                str++;
        }
    }
    return __builtin_bswap32(l);
}

int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end)
{
    u8 dbuf[4];
    int octets = 0, digits = 0;
    unsigned int w = 0;
    const char* s = src;

    if (srclen < 0)
        srclen = strlen(src);
    for (;; s++) {
        int c = (s - src >= srclen) ? '\0' : *s;
        bool ends = c == '\0' || c == delim || c == ':' || (delim == -1 && !isxdigit(c) && c != '.');
        if (c >= '0' && c <= '9') {
            w = w * 10 + (c - '0');
            if (w > 255)
                goto out;
            digits++;
            continue;
        }
        if (c == '.' || ends) {
            if (!digits || octets >= 4)
                goto out;
            dbuf[octets++] = w;
            w = 0;
            digits = 0;
            if (ends)
                break;
            continue;
        }
        goto out;
    }
    if (octets < 4)
        goto out;
    memcpy(dst, dbuf, sizeof(dbuf));
    if (end)
        *end = s;
    return 1;
out:
    if (end)
        *end = s;
    return 0;
}

int mac_pton(const char* s, u8* mac)
{
    if (strnlen(s, 17) < 17)
        return 0;
    for (int i = 0; i < 6; i++) {
        int hi = hex_val(s[i * 3]), lo = hex_val(s[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && s[i * 3 + 2] != ':'))
            return 0;
    }
    for (int i = 0; i < 6; i++)
        mac[i] = (hex_val(s[i * 3]) << 4) | hex_val(s[i * 3 + 1]);
    return 1;
}

}  // extern "C"
