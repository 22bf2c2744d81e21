// Small network services: the shared rate limit of network warnings and
// text-to-address parsers.
#include <drelm/ctype.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/ratelimit.h>
#include <drelm/string.h>
#include <drelm/skbuff.h>
#include <net/ip.h>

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

int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, __func__); }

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
            // Only the end of the address may follow the fourth octet.
            if (octets == 4)
                goto out;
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

int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end)
{
    u8 dbuf[16];
    int groups = 0, gap = -1, digits = 0, i = 0;
    unsigned int w = 0;
    if (srclen < 0)
        srclen = strlen(src);
    auto at = [&](int k) -> int { return k >= srclen ? '\0' : static_cast<unsigned char>(src[k]); };
    auto is_end = [&](int c) {
        return c == '\0' || c == delim || (delim == -1 && !isxdigit(c) && c != '.' && c != ':');
    };
    int ok = 0;
    for (;;) {
        int c = at(i);
        if (isxdigit(c)) {
            // A group holds 16 bits; leading zeros may make it longer.
            if (w >= 0x1000)
                goto out;
            w = w * 16 + hex_val(c);
            digits++;
            i++;
            continue;
        }
        if (c == '.') {
            // The last 32 bits as a dotted IPv4 address.
            int start = i - digits;
            if (!digits || (gap < 0 ? groups != 6 : groups > 5))
                goto out;
            const char* e;
            int r = in4_pton(src + start, srclen - start, dbuf + 2 * groups, delim, &e);
            i = e - src;
            if (!r)
                goto out;
            groups += 2;
            digits = 0;
            break;
        }
        if (c == ':') {
            if (digits) {
                if (groups >= 8)
                    goto out;
                dbuf[2 * groups] = w >> 8;
                dbuf[2 * groups + 1] = w & 0xff;
                groups++;
                w = 0;
                digits = 0;
                i++;
                if (at(i) == ':') {
                    if (gap >= 0)
                        goto out;
                    gap = groups;
                    i++;
                    if (is_end(at(i)))
                        break;
                } else if (is_end(at(i))) {
                    goto out;  // a single ':' at the end
                }
                continue;
            }
            // Without digits before it only a leading "::" is allowed.
            if (i == 0 && at(1) == ':') {
                gap = 0;
                i = 2;
                if (is_end(at(i)))
                    break;
                continue;
            }
            goto out;
        }
        if (is_end(c)) {
            if (!digits)
                goto out;
            if (groups >= 8)
                goto out;
            dbuf[2 * groups] = w >> 8;
            dbuf[2 * groups + 1] = w & 0xff;
            groups++;
            digits = 0;
            break;
        }
        goto out;
    }
    if (gap >= 0) {
        // The double colon stores one zero group at least.
        if (groups > 7)
            goto out;
        int tail = groups - gap;
        memmove(dbuf + 16 - 2 * tail, dbuf + 2 * gap, 2 * tail);
        memset(dbuf + 2 * gap, 0, 16 - 2 * groups);
    } else if (groups != 8) {
        goto out;
    }
    memcpy(dst, dbuf, sizeof(dbuf));
    ok = 1;
out:
    if (end)
        *end = src + i;
    return ok;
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

// Incremental checksum updates for a changed address (RFC 1624).
void inet_proto_csum_replace4(__sum16* sum, sk_buff* skb, u32 from, u32 to, int pseudohdr)
{
    u32 diff[] = {~from, to};
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = csum_fold(csum_partial(diff, sizeof(diff), ~csum_unfold(*sum)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
    } else if (pseudohdr) {
        *sum = ~csum_fold(csum_partial(diff, sizeof(diff), csum_unfold(*sum)));
    }
}

void inet_proto_csum_replace16(__sum16* sum, sk_buff* skb, const u32* from, const u32* to, int pseudohdr)
{
    u32 diff[] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = csum_fold(csum_partial(diff, sizeof(diff), ~csum_unfold(*sum)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
    } else if (pseudohdr) {
        *sum = ~csum_fold(csum_partial(diff, sizeof(diff), csum_unfold(*sum)));
    }
}

}  // extern "C"
