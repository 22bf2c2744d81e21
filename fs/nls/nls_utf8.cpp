// The "utf8" character set: names are UTF-8 on one side and single
// UTF-16 units on the other; there is no case folding.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/nls.h>

namespace {

unsigned char identity[256];

int uni2char(u16 uni, unsigned char* out, int boundlen)
{
    if (boundlen <= 0)
        return -ENAMETOOLONG;
    int n = utf32_to_utf8(uni, out, boundlen);
    if (n < 0) {
        *out = '?';
        return -EINVAL;
    }
    return n;
}

int char2uni(const unsigned char* rawstring, int boundlen, u16* uni)
{
    unicode_t u;
    int n = utf8_to_utf32(rawstring, boundlen, &u);
    if (n < 0 || u > 0xffff) {
        *uni = 0x003f;
        return -EINVAL;
    }
    *uni = (u16)u;
    return n;
}

nls_table table = {
    .charset = "utf8",
    .alias = nullptr,
    .uni2char = uni2char,
    .char2uni = char2uni,
    .charset2lower = identity,
    .charset2upper = identity,
    .owner = nullptr,
    .next = nullptr,
};

}  // namespace

extern "C" {
static int __init init_nls_utf8(void)
{
    for (int i = 0; i < 256; i++)
        identity[i] = (unsigned char)i;
    return register_nls(&table);
}
static void exit_nls_utf8(void) { unregister_nls(&table); }
}
module_init(init_nls_utf8);
module_exit(exit_nls_utf8);
