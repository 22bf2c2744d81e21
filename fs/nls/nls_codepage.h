// Single-byte code pages as data: a byte-to-Unicode array from which the
// inverse pages and the case arrays are derived at compile time, so the
// three can never disagree.
#pragma once

#include <drelm/nls.h>
#include <drelm/types.h>

struct nls_codepage_map {
    u16 uni[256];
};

template <int N>
struct nls_pages {
    u8 number[N];
    unsigned char data[N][256];
};

struct nls_page_index {
    const unsigned char* page[256];
};

struct nls_case_arrays {
    unsigned char lower[256];
    unsigned char upper[256];
};

// Reached only while building a table at compile time, where it stops the
// build: a character on a page the table does not list, or two bytes
// claiming the same character.
void nls_codepage_table_is_inconsistent();

template <int N>
constexpr nls_pages<N> nls_build_pages(const nls_codepage_map& m, const u8 (&numbers)[N])
{
    nls_pages<N> p{};
    for (int i = 0; i < N; i++)
        p.number[i] = numbers[i];
    for (int b = 0; b < 256; b++) {
        u16 c = m.uni[b];
        if (!c)
            continue;
        int i = 0;
        while (i < N && p.number[i] != (c >> 8))
            i++;
        if (i == N || p.data[i][c & 0xff])
            nls_codepage_table_is_inconsistent();
        p.data[i][c & 0xff] = (unsigned char)b;
    }
    return p;
}

template <int N>
constexpr nls_page_index nls_index_pages(const nls_pages<N>& p)
{
    nls_page_index idx{};
    for (int i = 0; i < N; i++)
        idx.page[p.number[i]] = p.data[i];
    return idx;
}

// Simple case mappings of the Unicode character database for the scripts
// the built-in code pages hold (Basic Latin, Latin-1, Latin Extended-A,
// the Latin hooked f and Greek); other characters have none.
constexpr u32 nls_simple_lower(u32 c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 0x20;
    if (c == 0x130)
        return 'i';
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) ? c : c + 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? c + 1 : c;
    if (c == 0x178)
        return 0xFF;
    if (c == 0x191)
        return 0x192;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2)
        return c + 0x20;
    return c;
}

constexpr u32 nls_simple_upper(u32 c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    if (c == 0xB5)
        return 0x39C;
    if (c == 0x131)
        return 'I';
    if (c == 0x17F)
        return 'S';
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? c : c - 1;
    if (c == 0x192)
        return 0x191;
    if (c == 0x3C2)
        return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3C9)
        return c - 0x20;
    return c;
}

// A byte's case partner: the byte itself when its character has no other
// case, 0 when the partner character is missing from the page.
constexpr nls_case_arrays nls_build_case(const nls_codepage_map& m)
{
    nls_case_arrays cs{};
    for (int b = 0; b < 256; b++) {
        u32 c = m.uni[b];
        if (!c)
            continue;
        for (int dir = 0; dir < 2; dir++) {
            u32 want = dir == 0 ? nls_simple_lower(c) : nls_simple_upper(c);
            unsigned char r = 0;
            if (want == c) {
                r = (unsigned char)b;
            } else {
                for (int k = 1; k < 256; k++)
                    if (m.uni[k] == want)
                        r = (unsigned char)k;
            }
            (dir == 0 ? cs.lower : cs.upper)[b] = r;
        }
    }
    return cs;
}

// ASCII in bytes 0x01-0x7F, the given characters in 0x80-0xFF.
constexpr nls_codepage_map nls_ascii_plus(const u16 (&high)[128])
{
    nls_codepage_map m{};
    for (int b = 1; b < 128; b++)
        m.uni[b] = (u16)b;
    for (int b = 0; b < 128; b++)
        m.uni[128 + b] = high[b];
    return m;
}

// Defines the static table of one code page from its map and the list of
// its pages.
#define NLS_CODEPAGE_TABLE(ident, name, map_expr, ...)                                               \
    namespace {                                                                                   \
    constexpr nls_codepage_map ident##_map = map_expr;                                            \
    constexpr u8 ident##_page_numbers[] = {__VA_ARGS__};                                          \
    constexpr auto ident##_pages = nls_build_pages(ident##_map, ident##_page_numbers);            \
    constexpr nls_page_index ident##_index = nls_index_pages(ident##_pages);                      \
    constexpr nls_case_arrays ident##_case = nls_build_case(ident##_map);                         \
    int ident##_uni2char(u16 uni, unsigned char* out, int boundlen)                               \
    {                                                                                             \
        return nls_table_uni2char(ident##_index.page, uni, out, boundlen);                        \
    }                                                                                             \
    int ident##_char2uni(const unsigned char* raw, int, u16* uni)                                 \
    {                                                                                             \
        return nls_table_char2uni(ident##_map.uni, raw, uni);                                     \
    }                                                                                             \
    nls_table ident##_table = {name,                  nullptr, ident##_uni2char, ident##_char2uni, \
                               ident##_case.lower,    ident##_case.upper, nullptr, nullptr};      \
    }
