// Netlink attribute validation, parsing and comparisons.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <drelm/net.h>
#include <drelm/ratelimit.h>
#include <net/netlink.h>

#include "../klog.h"

namespace {

// Lays attributes out in a buffer: each (type, payload) is padded to 4.
struct attr_builder {
    // Headers are written through an nlattr cast, so the buffer needs their 4-byte alignment.
    // Nothing checks the 128 bytes: the caller must keep the padded total within them.
    u8 buf[128] __aligned(4);
    int len = 0;
    // The header's length counts the unpadded payload while len moves on by the padded size: 5
    // payload bytes give nla_len 9 and len 12. Returning the builder lets calls be chained.
    attr_builder& add(int type, const void* data, int size)
    {
        nlattr* a = reinterpret_cast<nlattr*>(buf + len);
        a->nla_type = type;
        a->nla_len = NLA_HDRLEN + size;
        memcpy(buf + len + NLA_HDRLEN, data, size);
        // The buffer starts uninitialised, so the padding is cleared by hand.
        memset(buf + len + NLA_HDRLEN + size, 0, nla_padlen(size));
        len += nla_total_size(size);
        return *this;
    }
    nlattr* head() { return reinterpret_cast<nlattr*>(buf); }
};

}  // namespace

KTEST(nlattr, validation_by_policy)
{
    // The size is given apart from the text because it decides whether the literal's NUL belongs
    // to the payload. "abcd" with size 5 carries its NUL and passes a string limit of 4, while
    // "abcde" with size 5 is five real characters. "abc" with size 3 has no NUL at all.
    struct {
        nla_policy policy;
        const char* payload;
        int size;
        int result;
    } const cases[] = {
        {{NLA_FLAG, 0}, "x", 1, -ERANGE},
        {{NLA_FLAG, 0}, "", 0, 0},
        {{NLA_U32, 0}, "ab", 2, -ERANGE},
        {{NLA_U32, 0}, "abcdefgh", 8, 0},
        {{NLA_STRING, 4}, "abcd", 5, 0},
        {{NLA_STRING, 4}, "abcde", 5, -ERANGE},
        {{NLA_STRING, 0}, "", 0, -ERANGE},
        {{NLA_NUL_STRING, 3}, "abc", 3, -EINVAL},
        {{NLA_NUL_STRING, 3}, "ab", 3, 0},
        {{NLA_NUL_STRING, 3}, "abcd", 5, -EINVAL},
        {{NLA_NESTED, 0}, "", 0, 0},
        {{NLA_NESTED, 0}, "ab", 2, -ERANGE},
        {{NLA_BINARY, 3}, "abcd", 4, -ERANGE},
        {{NLA_BINARY, 3}, "abc", 3, 0},
        {{NLA_U8, 2}, "a", 1, -ERANGE},
        {{NLA_UNSPEC, 0}, "", 0, 0},
        {{NLA_S64, 0}, "abcd", 4, -ERANGE},
    };
    for (const auto& c : cases) {
        attr_builder b;
        b.add(1, c.payload, c.size);
        // The policy array is indexed by attribute type, so a highest type of 1 needs two entries,
        // the first a filler.
        nla_policy policy[2] = {{0, 0}, c.policy};
        KEXPECT_EQ(nla_validate(b.head(), b.len, 1, policy), c.result);
    }

    // A structure followed by nested attributes.
    nla_policy compat[2] = {{0, 0}, {NLA_NESTED_COMPAT, 6}};
    u8 payload[16] = {};
    struct {
        int size;
        int inner_len;
        int result;
    } const nested[] = {
        {5, 0, -ERANGE},   // shorter than the structure
        {7, 0, 0},         // structure only
        {10, 0, -ERANGE},  // no room for an attribute header
        {12, 4, 0},        // an empty attribute fits
        {12, 8, -ERANGE},  // the attribute runs past the payload
    };
    for (const auto& c : nested) {
        // The 6-byte structure is padded to 8, so the inner header starts at offset 8, and this
        // sets the low byte of its little-endian length. With size 12 just 4 bytes remain there:
        // an inner length of 4 fits, 8 does not.
        payload[8] = (u8)c.inner_len;
        attr_builder b;
        b.add(1, payload, c.size);
        KEXPECT_EQ(nla_validate(b.head(), b.len, 1, compat), c.result);
    }
}

KTEST(nlattr, parse_and_find)
{
    attr_builder b;
    u32 one = 1, two = 2;
    // Four attributes of 8 bytes each, at offsets 0, 8, 16 and 24. Type 0 and type 9, above the
    // maximum of 3, must be skipped without an error.
    b.add(2, &one, 4).add(0, &one, 4).add(9, &one, 4).add(2, &two, 4);
    const nla_policy policy[4] = {{0, 0}, {NLA_U8, 0}, {NLA_U32, 0}, {NLA_U32, 0}};
    nlattr* tb[4];
    KEXPECT_EQ(nla_parse(tb, 3, b.head(), b.len, policy), 0);
    KEXPECT_EQ(tb[1], (nlattr*)nullptr);
    KEXPECT_EQ(nla_get_u32(tb[2]), 2u);  // the later one wins
    KEXPECT_EQ(tb[3], (nlattr*)nullptr);

    // Trailing garbage is reported but accepted.
    KEXPECT_EQ(nla_parse(tb, 3, b.head(), b.len + 3, policy), 0);

    // A flood of such messages leaves at most a burst of warnings: the
    // shared network limit starts afresh so that exactly one burst passes.
    net_ratelimit_state.begin = 0;
    net_ratelimit_state.printed = 0;
    // The mark comes after the single parse above, so its warning is not counted. The exact count
    // also needs the loop to finish within one rate limit interval.
    u64 mark = klog_mark();
    for (int i = 0; i < 3 * net_ratelimit_state.burst; i++)
        KEXPECT_EQ(nla_parse(tb, 3, b.head(), b.len + 3, policy), 0);
    KEXPECT_EQ(klog_count(mark, "netlink: 3 bytes leftover after parsing attributes."), net_ratelimit_state.burst);

    // Type 2 carries 4 bytes, too few for a 64-bit value.
    const nla_policy strict[3] = {{0, 0}, {NLA_U8, 0}, {NLA_U64, 0}};
    KEXPECT_EQ(nla_parse(tb, 2, b.head(), b.len, strict), -ERANGE);

    KEXPECT_EQ(nla_find(b.head(), b.len, 9), reinterpret_cast<nlattr*>(b.buf + 16));
    KEXPECT_EQ(nla_find(b.head(), b.len, 5), (nlattr*)nullptr);

    const nla_policy sizes[2] = {{NLA_U8, 0}, {NLA_UNSPEC, 10}};
    // One byte takes 4 + 1, padded to 8; ten bytes take 4 + 10, padded to 16; together 24.
    KEXPECT_EQ(nla_policy_len(sizes, 2), 24);
}

KTEST(nlattr, copies_and_comparisons)
{
    attr_builder b;
    b.add(1, "hello", 6);
    nlattr* a = b.head();
    char small[4] = "zzz";
    // The result is the full string length without its NUL, so 5 against a 4-byte buffer tells the
    // caller that the copy was cut.
    KEXPECT_EQ(nla_strlcpy(small, a, sizeof(small)), (size_t)5);
    KEXPECT_STREQ(small, "hel");
    char big[10];
    KEXPECT_EQ(nla_strlcpy(big, a, sizeof(big)), (size_t)5);
    KEXPECT_STREQ(big, "hello");

    char raw[3];
    KEXPECT_EQ(nla_memcpy(raw, a, 3), 3);
    // The copy is bounded by the attribute: 10 bytes are asked for, 6 exist.
    KEXPECT_EQ(nla_memcpy(big, a, 10), 6);
    KEXPECT_EQ(nla_memcmp(a, "hello", 6), 0);
    // Unequal lengths decide before the bytes do, and the result is their difference, 6 - 5.
    KEXPECT_EQ(nla_memcmp(a, "hello", 5), 1);
    KEXPECT_EQ(nla_strcmp(a, "hello"), 0);
    KEXPECT_NE(nla_strcmp(a, "help!"), 0);
    KEXPECT_EQ(nla_strcmp(a, "hell"), 1);
}
