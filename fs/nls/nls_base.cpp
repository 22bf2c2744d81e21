// The character-set registry and its built-in fallback table.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/nls.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>

#include "nls_codepage.h"

namespace {

nls_table* tables;
DEFINE_SPINLOCK(nls_lock);

// ISO 8859-1 byte for byte; only ASCII letters change case.
constexpr nls_codepage_map default_map = [] {
    nls_codepage_map m{};
    for (int b = 1; b < 256; b++)
        m.uni[b] = (u16)b;
    return m;
}();
constexpr u8 default_page_numbers[] = {0x00};
constexpr auto default_pages = nls_build_pages(default_map, default_page_numbers);
constexpr nls_case_arrays default_case = [] {
    nls_case_arrays c{};
    for (int b = 0; b < 256; b++) {
        c.lower[b] = (b >= 'A' && b <= 'Z') ? (u8)(b + 32) : (u8)b;
        c.upper[b] = (b >= 'a' && b <= 'z') ? (u8)(b - 32) : (u8)b;
    }
    return c;
}();
constexpr nls_page_index default_index = nls_index_pages(default_pages);

int uni2char(u16 uni, unsigned char* out, int boundlen)
{
    return nls_table_uni2char(default_index.page, uni, out, boundlen);
}

int char2uni(const unsigned char* raw, int, u16* uni) { return nls_table_char2uni(default_map.uni, raw, uni); }

nls_table default_table = {
    .charset = "default",
    .alias = nullptr,
    .uni2char = uni2char,
    .char2uni = char2uni,
    .charset2lower = default_case.lower,
    .charset2upper = default_case.upper,
    .owner = nullptr,
    .next = nullptr,
};

nls_table* find_nls(const char* charset)
{
    spin_lock_guard g(&nls_lock);
    for (nls_table* nls = tables; nls; nls = nls->next) {
        if (strcmp(nls->charset, charset) == 0 || (nls->alias && strcmp(nls->alias, charset) == 0)) {
            // A table whose module is going away is not handed out, and no
            // later table stands in for it.
            return try_module_get(nls->owner) ? nls : nullptr;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

int nls_table_uni2char(const unsigned char* const* page_uni2charset, u16 uni, unsigned char* out, int boundlen)
{
    if (boundlen <= 0)
        return -ENAMETOOLONG;
    const unsigned char* uni2charset = page_uni2charset[uni >> 8];
    if (!uni2charset || !uni2charset[uni & 0xff])
        return -EINVAL;
    out[0] = uni2charset[uni & 0xff];
    return 1;
}

int nls_table_char2uni(const u16* charset2uni, const unsigned char* rawstring, u16* uni)
{
    *uni = charset2uni[*rawstring];
    return *uni ? 1 : -EINVAL;
}

int register_nls(nls_table* nls)
{
    if (nls->next)
        return -EBUSY;
    spin_lock_guard g(&nls_lock);
    for (nls_table* t = tables; t; t = t->next)
        if (t == nls)
            return -EBUSY;
    nls->next = tables;
    tables = nls;
    return 0;
}

int unregister_nls(nls_table* nls)
{
    spin_lock_guard g(&nls_lock);
    for (nls_table** tmp = &tables; *tmp; tmp = &(*tmp)->next) {
        if (*tmp == nls) {
            *tmp = nls->next;
            return 0;
        }
    }
    return -EINVAL;
}

nls_table* load_nls(const char* charset)
{
    nls_table* nls = find_nls(charset);
    if (nls)
        return nls;
    __request_module(true, "nls_%s", charset);
    return find_nls(charset);
}

void unload_nls(nls_table* nls)
{
    if (nls)
        module_put(nls->owner);
}

nls_table* load_nls_default(void)
{
    nls_table* def = load_nls("utf8");
    return def ? def : &default_table;
}

EXPORT_SYMBOL(register_nls);
EXPORT_SYMBOL(unregister_nls);
EXPORT_SYMBOL(unload_nls);
EXPORT_SYMBOL(load_nls);
EXPORT_SYMBOL(load_nls_default);
EXPORT_SYMBOL(nls_table_uni2char);
EXPORT_SYMBOL(nls_table_char2uni);

}  // extern "C"
