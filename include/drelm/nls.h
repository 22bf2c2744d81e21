// Named character sets: the registry file systems look their name
// translations up in, and the conversions between UTF-8, UTF-16 and code
// points.
#pragma once

#include <drelm/types.h>

extern "C" {
struct module;

typedef u32 unicode_t;

struct nls_table {
    const char* charset;
    const char* alias;
    int (*uni2char)(u16 uni, unsigned char* out, int boundlen);
    int (*char2uni)(const unsigned char* rawstring, int boundlen, u16* uni);
    const unsigned char* charset2lower;
    const unsigned char* charset2upper;
    module* owner;
    nls_table* next;
};

// Byte orders of UTF-16 strings; every value but big-endian means this
// little-endian processor's own order.
enum utf16_endian {
    UTF16_HOST_ENDIAN = 0,
    UTF16_LITTLE_ENDIAN = 1,
    UTF16_BIG_ENDIAN = 2,
};

int register_nls(nls_table* table);
int unregister_nls(nls_table* table);
nls_table* load_nls(const char* charset);
void unload_nls(nls_table* table);
nls_table* load_nls_default(void);

int utf8_to_utf32(const u8* s, int len, unicode_t* pu);
int utf32_to_utf8(unicode_t u, u8* s, int maxlen);
int utf8s_to_utf16s(const u8* s, int len, utf16_endian endian, u16* pwcs, int maxlen);
int utf16s_to_utf8s(const u16* pwcs, int inlen, utf16_endian endian, u8* s, int maxout);

// The operations of sets translated through a byte-to-Unicode array and
// pages of the inverse; built by each code page from its own arrays.
int nls_table_uni2char(const unsigned char* const* page_uni2charset, u16 uni, unsigned char* out,
                       int boundlen);
int nls_table_char2uni(const u16* charset2uni, const unsigned char* rawstring, u16* uni);
}

static inline unsigned char nls_tolower(const nls_table* t, unsigned char c)
{
    unsigned char nc = t->charset2lower[c];
    return nc ? nc : c;
}

static inline unsigned char nls_toupper(const nls_table* t, unsigned char c)
{
    unsigned char nc = t->charset2upper[c];
    return nc ? nc : c;
}
