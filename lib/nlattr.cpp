// Netlink attributes: validation against policies, parsing into an index
// array, lookup, copies and comparisons.
#include <net/netlink.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/string.h>

namespace {

// The minimum payload of each policy type when the policy gives no length.
// In the order of the policy types: unspecified, u8, u16, u32, u64,
// string, flag, msecs, nested, nested-compat, NUL string, binary, s8, s16,
// s32, s64.
constexpr u16 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    0, sizeof(u8), sizeof(u16), sizeof(u32), sizeof(u64), 0, 0, sizeof(u64),
    NLA_HDRLEN, 0, 0, 0, sizeof(s8), sizeof(s16), sizeof(s32), sizeof(s64),
};

int validate_nla(const nlattr* nla, int maxtype, const nla_policy* policy)
{
    int attrlen = nla_len(nla);
    int type = nla_type(nla);
    if (type <= 0 || type > maxtype)
        return 0;

    const nla_policy* pt = &policy[type];
    BUG_ON(pt->type > NLA_TYPE_MAX);

    switch (pt->type) {
    case NLA_FLAG:
        if (attrlen > 0)
            return -ERANGE;
        return 0;

    case NLA_NUL_STRING: {
        int minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
        if (!minlen || !memchr(nla_data(nla), '\0', minlen))
            return -EINVAL;
    }
        [[fallthrough]];
    case NLA_STRING:
        if (attrlen < 1)
            return -ERANGE;
        if (pt->len) {
            const char* buf = static_cast<const char*>(nla_data(nla));
            if (buf[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                return -ERANGE;
        }
        return 0;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len)
            return -ERANGE;
        return 0;

    case NLA_NESTED_COMPAT: {
        // A fixed structure, then optionally attributes.
        int aligned = NLA_ALIGN(pt->len);
        if (attrlen < pt->len)
            return -ERANGE;
        if (attrlen < aligned)
            return 0;
        if (attrlen < aligned + NLA_HDRLEN)
            return -ERANGE;
        const nlattr* inner = reinterpret_cast<const nlattr*>(static_cast<char*>(nla_data(nla)) + aligned);
        if (attrlen < aligned + inner->nla_len)
            return -ERANGE;
        return 0;
    }

    case NLA_NESTED:
        // Nested attributes may be empty.
        if (attrlen == 0)
            return 0;
        [[fallthrough]];
    default: {
        int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
        if (attrlen < minlen)
            return -ERANGE;
        return 0;
    }
    }
}

}  // namespace

extern "C" {

// Attributes of type 0 or above maxtype are skipped.
int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy)
{
    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0)
            return err;
    }
    return 0;
}

int nla_policy_len(const nla_policy* p, int n)
{
    int len = 0;
    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}

// A later attribute of a type replaces an earlier one; trailing bytes that
// do not form an attribute are reported but not refused.
int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy)
{
    const nlattr* nla;
    int rem;

    memset(tb, 0, sizeof(nlattr*) * (maxtype + 1));
    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);
        if (type > 0 && type <= maxtype) {
            if (policy) {
                int err = validate_nla(nla, maxtype, policy);
                if (err < 0)
                    return err;
            }
            tb[type] = const_cast<nlattr*>(nla);
        }
    }
    // Any process can send such messages: the warning must not let it
    // flood the log.
    if (unlikely(rem > 0) && net_ratelimit())
        printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes.\n", rem);
    return 0;
}

nlattr* nla_find(const nlattr* head, int len, int attrtype)
{
    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        if (nla_type(nla) == attrtype)
            return const_cast<nlattr*>(nla);
    }
    return nullptr;
}

// Returns the payload length less one trailing NUL, which may exceed what
// fitted.
size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize)
{
    size_t srclen = nla_len(nla);
    const char* src = static_cast<const char*>(nla_data(nla));
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    if (dstsize > 0) {
        size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
        memset(dst, 0, dstsize);
        memcpy(dst, src, len);
    }
    return srclen;
}

int nla_memcpy(void* dest, const nlattr* src, int count)
{
    int minlen = min(count, nla_len(src));
    memcpy(dest, nla_data(src), minlen);
    return minlen;
}

int nla_memcmp(const nlattr* nla, const void* data, size_t size)
{
    int d = nla_len(nla) - (int)size;
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const nlattr* nla, const char* str)
{
    int len = strlen(str) + 1;
    int d = nla_len(nla) - len;
    if (d == 0)
        d = memcmp(nla_data(nla), str, len);
    return d;
}

}  // extern "C"
