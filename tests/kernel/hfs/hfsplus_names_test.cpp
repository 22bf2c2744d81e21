// HFS+ names inside the kernel: decomposition on the way in and
// composition on the way out, the case-folding and binary orders, and the
// name cache's hash and comparison.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/nls.h>
#include <drelm/string.h>
#include "../../../fs/hfsplus/hfsplus_fs.h"

namespace {

// A superblock with just what the name code reads.
struct [[nodiscard]] plus_volume {
    super_block sb{};
    hfsplus_volume vol{};
    explicit plus_volume(bool nodecompose = false, bool casefold = true)
    {
        // The destructor unloads this table, so each object owns one load of it, and it must
        // outlive the last conversion made through sb.
        vol.nls = load_nls("utf8");
        if (nodecompose)
            set_bit(HFSPLUS_SB_NODECOMPOSE, &vol.flags);
        if (casefold)
            set_bit(HFSPLUS_SB_CASEFOLD, &vol.flags);
        // The name code reaches the volume through this pointer into the same object, so a
        // plus_volume has to stay where it was built. A copy would still point at the first one's
        // vol and would unload its table a second time.
        sb.s_fs_info = &vol;
    }
    ~plus_volume() { unload_nls(vol.nls); }
};

// Units are in host order, and count says how many belong to the name. It cannot be read off the
// array, whose unused tail is zero, because 0 is also a real unit.
struct to_units_case {
    const char* text;
    bool nodecompose;
    int units[6];
    int count;
};

// Two texts appear with both values of nodecompose, so only the flag can explain the difference:
// c3 a9 gives 0x65 and the mark 0x301 by default, but the single unit 0xe9 when the flag is set.
constexpr to_units_case to_units_cases[] = {
    {"a:b", false, {'a', '/', 'b'}, 3},
    {"\xc3\xa9", false, {0x65, 0x301}, 2},
    {"\xc3\xa9", true, {0xe9}, 1},
    {"\xe1\xb8\x89", false, {0x63, 0x327, 0x301}, 3},
    {"\xe1\xb8\x89", true, {0x1e09}, 1},
    {"\xe2\x90\x80x", false, {0, 'x'}, 2},
    {"\xea\xb0\x81", false, {0xac01}, 1},  // syllables are stored whole
    {"\xff", false, {'?'}, 1},
};

KTEST_STAGE(KTEST_LATE, hfsplus_names, text_to_units_decomposes_and_maps)
{
    for (const auto& c : to_units_cases) {
        plus_volume v(c.nodecompose);
        hfsplus_unistr name{};
        KEXPECT_EQ(hfsplus_asc2uni(&v.sb, &name, HFSPLUS_MAX_STRLEN, c.text, (int)strlen(c.text)), 0);
        KEXPECT_EQ(be16_to_cpu(name.length), c.count);
        for (int k = 0; k < c.count; k++)
            KEXPECT_EQ(be16_to_cpu(name.unicode[k]), c.units[k]);
    }
}

KTEST_STAGE(KTEST_LATE, hfsplus_names, long_names_stop_at_255_units)
{
    plus_volume v;
    static char text[257];
    memset(text, 'n', 256);
    hfsplus_unistr name{};
    KEXPECT_EQ(hfsplus_asc2uni(&v.sb, &name, HFSPLUS_MAX_STRLEN, text, 256), -ENAMETOOLONG);
    // The refusal still leaves the 255 units that fitted, so the length alone does not tell a cut
    // name from a whole one; the return value does.
    KEXPECT_EQ(be16_to_cpu(name.length), 255);
    KEXPECT_EQ(hfsplus_asc2uni(&v.sb, &name, HFSPLUS_MAX_STRLEN, text, 255), 0);
}

struct to_text_case {
    int units[4];
    int count;
    const char* text;
};

// Syllables compose by arithmetic: 0x1100 and 0x1161 give 0xac00, and 0x11a8 adds 1 for 0xac01.
// The literal before "a" is split because the letter would otherwise be read as another digit of
// the hex escape.
constexpr to_text_case to_text_cases[] = {
    {{'a', '/', 'b'}, 3, "a:b"},
    {{0x65, 0x301}, 2, "\xc3\xa9"},
    {{0x63, 0x327, 0x301}, 3, "\xe1\xb8\x89"},
    {{0x1100, 0x1161, 0x11a8}, 3, "\xea\xb0\x81"},
    {{0x1100, 0x1161}, 2, "\xea\xb0\x80"},
    {{0x300, 'a'}, 2, "\xcd\x80" "a"},  // a lone grave accent is listed as U+0340
    {{0, 'x'}, 2, "\xe2\x90\x80x"},
    {{'x', 0x301}, 2, "x\xcd\x81"},  // no precomposed x: the mark stays apart
};

KTEST_STAGE(KTEST_LATE, hfsplus_names, units_to_text_composes)
{
    plus_volume v;
    for (const auto& c : to_text_cases) {
        hfsplus_unistr name{};
        name.length = cpu_to_be16((u16)c.count);
        for (int k = 0; k < c.count; k++)
            name.unicode[k] = cpu_to_be16((u16)c.units[k]);
        char text[32];
        // Goes in as the room in the buffer and comes back as the bytes written, hence the reset
        // for each case. The text is compared by that length, not by a terminator.
        int len = sizeof(text);
        KEXPECT_EQ(hfsplus_uni2asc(&v.sb, &name, text, &len), 0);
        KEXPECT_EQ(len, (int)strlen(c.text));
        KEXPECT_EQ(memcmp(text, c.text, len), 0);
    }
    // A buffer too small ends the conversion.
    hfsplus_unistr name{};
    name.length = cpu_to_be16(3);
    name.unicode[0] = name.unicode[1] = name.unicode[2] = cpu_to_be16('z');
    char text[2];
    int len = sizeof(text);
    KEXPECT_EQ(hfsplus_uni2asc(&v.sb, &name, text, &len), -ENAMETOOLONG);
    KEXPECT_EQ(len, 2);
}

hfsplus_unistr ascii_name(const char* s)
{
    hfsplus_unistr name{};
    int n = (int)strlen(s);
    name.length = cpu_to_be16((u16)n);
    // The cast through unsigned char keeps a byte above 0x7f from being sign-extended into a unit
    // such as 0xffe9. Callers pass at most 255 bytes, the room in the name.
    for (int k = 0; k < n; k++)
        name.unicode[k] = cpu_to_be16((u16)(unsigned char)s[k]);
    return name;
}

KTEST_STAGE(KTEST_LATE, hfsplus_names, case_folding_and_binary_orders)
{
    hfsplus_unistr a = ascii_name("ReadMe"), b = ascii_name("README"), c = ascii_name("readme2");
    KEXPECT_EQ(hfsplus_strcasecmp(&a, &b), 0);
    KEXPECT_LT(hfsplus_strcasecmp(&a, &c), 0);
    KEXPECT_NE(hfsplus_strcmp(&a, &b), 0);
    KEXPECT_GT(hfsplus_strcmp(&a, &b), 0);  // 'e' > 'E'
    // Ignorable characters fold to nothing; unit 0 sorts after everything.
    hfsplus_unistr d = ascii_name("abc"), e = ascii_name("abc");
    // Raising the length to 4 brings one unit after "abc" into the name, which the next lines set
    // first to an ignorable character and then to 0.
    e.length = cpu_to_be16(4);
    e.unicode[3] = cpu_to_be16(0x200c);
    KEXPECT_EQ(hfsplus_strcasecmp(&d, &e), 0);
    e.unicode[3] = 0;
    KEXPECT_LT(hfsplus_strcasecmp(&d, &e), 0);
    // Greek and Cyrillic capitals fold; a letter that decomposes does not.
    hfsplus_unistr f{}, g{};
    f.length = g.length = cpu_to_be16(1);
    f.unicode[0] = cpu_to_be16(0x0391);
    g.unicode[0] = cpu_to_be16(0x03b1);
    KEXPECT_EQ(hfsplus_strcasecmp(&f, &g), 0);
    f.unicode[0] = cpu_to_be16(0x0410);
    g.unicode[0] = cpu_to_be16(0x0430);
    KEXPECT_EQ(hfsplus_strcasecmp(&f, &g), 0);
    f.unicode[0] = cpu_to_be16(0x00c9);
    g.unicode[0] = cpu_to_be16(0x00e9);
    KEXPECT_NE(hfsplus_strcasecmp(&f, &g), 0);
}

KTEST_STAGE(KTEST_LATE, hfsplus_names, name_cache_agrees_with_the_catalog)
{
    plus_volume folding(false, true), binary(false, false);
    dentry parent{};
    // The lengths are bytes: 6 + 2 for the composed letter, 6 + 1 + 2 for the letter and its
    // separate mark. Both volumes decompose, so the names differ there by case alone.
    qstr upper = QSTR_INIT("README\xc3\xa9", 8), lower = QSTR_INIT("readme\x65\xcc\x81", 9);
    for (auto* v : {&folding, &binary}) {
        parent.d_sb = &v->sb;
        // Hashing writes into the qstr, so each volume works on its own copies and no hash carries
        // over from the other.
        qstr x = upper, y = lower;
        hfsplus_hash_dentry(&parent, nullptr, &x);
        hfsplus_hash_dentry(&parent, nullptr, &y);
        int cmp = hfsplus_compare_dentry(&parent, nullptr, nullptr, nullptr, x.len, (const char*)x.name, &y);
        if (v == &folding) {
            KEXPECT_EQ(x.hash, y.hash);
            KEXPECT_EQ(cmp, 0);
        } else {
            // Unequal names may share a hash in general; this checks that the binary volume tells
            // this pair apart.
            KEXPECT_NE(x.hash, y.hash);
            KEXPECT_NE(cmp, 0);
        }
    }
}

}  // namespace
