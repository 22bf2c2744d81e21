// Helpers of the crypto test suites: hexadecimal test values and digests
// computed by name in one call.
#pragma once

#include <crypto/hash.h>
#include <drelm/cpp.h>
#include <drelm/err.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/module.h>
#include <drelm/string.h>

namespace crypto_test {

inline int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes hexadecimal text (spaces ignored) into out; returns the length.
inline unsigned int unhex(const char* text, u8* out)
{
    unsigned int n = 0;
    while (*text) {
        if (*text == ' ') {
            text++;
            continue;
        }
        out[n++] = (u8)(hexval(text[0]) << 4 | hexval(text[1]));
        text += 2;
    }
    return n;
}

// A digest of data by a freshly allocated handle of the named hash, with
// an optional key; the result or a negative error.
inline int digest_by_name(const char* name, const u8* key, unsigned int keylen, const u8* data, unsigned int len,
                          u8* out)
{
    crypto_shash* tfm = crypto_alloc_shash(name, 0, 0);
    if (IS_ERR(tfm))
        return PTR_ERR(tfm);
    int err = key ? crypto_shash_setkey(tfm, key, keylen) : 0;
    if (!err) {
        SHASH_DESC_ON_STACK(desc, tfm);
        desc->tfm = tfm;
        desc->flags = 0;
        err = crypto_shash_digest(desc, data, len, out);
    }
    crypto_free_shash(tfm);
    return err;
}

// A template's parameters as the algorithm manager makes them: the type
// attribute and one algorithm name.  One set at a time.
inline crypto_attr** template_params(u32 type, const char* name)
{
    static struct {
        crypto_attr attr;
        crypto_attr_type data;
    } ptype;
    static struct {
        crypto_attr attr;
        crypto_attr_algname data;
    } palg;
    static crypto_attr* tb[3];

    ptype.attr = {sizeof(ptype), CRYPTOA_TYPE};
    ptype.data = {type, CRYPTO_KIND_MASK};
    palg.attr = {sizeof(palg), CRYPTOA_ALG};
    memset(palg.data.name, 0, sizeof(palg.data.name));
    strlcpy(palg.data.name, name, sizeof(palg.data.name));
    tb[0] = &ptype.attr;
    tb[1] = &palg.attr;
    tb[2] = nullptr;
    return tb;
}

// A descriptor in allocated memory, for use in loops.
inline shash_desc* desc_alloc(crypto_shash* tfm)
{
    shash_desc* desc = static_cast<shash_desc*>(kzalloc(sizeof(shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL));
    if (desc)
        desc->tfm = tfm;
    return desc;
}

}  // namespace crypto_test
