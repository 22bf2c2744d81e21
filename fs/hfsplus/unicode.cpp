// HFS+ names: big-endian UTF-16 in decomposed form on disk, the mount's
// character set for programs.  Conversion both ways (decomposing on the way
// in, composing on the way out), the case-folding and binary orders of the
// catalog, and the name cache's hash and comparison that agree with them.
#include "hfsplus_fs.h"
#include "hfsplus_tables.h"
#include <drelm/dcache.h>

namespace {

// Folding: the page entry picks a 256-entry block, or 0 for none.
u16 case_fold(u16 c)
{
    // The high byte of c picks an entry that is 0 or the offset of a block, which the low byte
    // then indexes. A result of 0 marks a unit that comparisons leave out, so the folding callers
    // skip it.
    u16 block = hfsplus_case_fold_table[c >> 8];
    return block ? hfsplus_case_fold_table[block + (c & 0xff)] : c;
}

// The length comes from disk and may exceed the array, so it is cut before it bounds a loop over
// unicode.
int name_len(const hfsplus_unistr* s)
{
    int len = be16_to_cpu(s->length);
    return len > HFSPLUS_MAX_STRLEN ? HFSPLUS_MAX_STRLEN : len;
}

// The decomposition of c as (units, count); count 0 when none.
const u16* decompose_unichar(u16 c, int* size)
{
    // The table is a tree walked by the four hex digits of c, highest first. The early returns
    // leave *size unwritten, so a caller sets it beforehand and tests the pointer.
    u16 off = hfsplus_decompose_table[c >> 12];
    if (off == 0 || off == 0xffff)
        return nullptr;
    off = hfsplus_decompose_table[off + ((c >> 8) & 0xf)];
    if (!off)
        return nullptr;
    off = hfsplus_decompose_table[off + ((c >> 4) & 0xf)];
    if (!off)
        return nullptr;
    // The last entry packs two values: the low two bits are the count, at most 3, and the rest is
    // the index of the first unit. An entry of 0x1006 means 2 units from index 0x401.
    off = hfsplus_decompose_table[off + (c & 0xf)];
    *size = off & 3;
    if (*size == 0)
        return nullptr;
    return hfsplus_decompose_table + (off / 4);
}

constexpr u16 HANGUL_SBASE = 0xac00;
constexpr u16 HANGUL_LBASE = 0x1100;
constexpr u16 HANGUL_VBASE = 0x1161;
// This base lies one below the first trailing consonant, so that index 0 can stand for a syllable
// without one.
constexpr u16 HANGUL_TBASE = 0x11a7;
constexpr int HANGUL_VCOUNT = 21;
constexpr int HANGUL_TCOUNT = 28;

// One program character as units: (u16s, count), with the colon and
// U+2400 rules applied and the decomposition unless it is off.
struct char_units {
    u16 units[3];
    int count;
    int consumed;
};

char_units next_char(super_block* sb, const char* astr, int len, bool decompose)
{
    nls_table* nls = HFSPLUS_SB(sb)->nls;
    char_units r{};
    u16 c;
    int size = nls->char2uni(reinterpret_cast<const unsigned char*>(astr), len, &c);
    // Bytes the character set cannot convert become '?' and use up one byte, so consumed is at
    // least 1 and the callers' loops move on.
    if (size <= 0) {
        c = '?';
        size = 1;
    }
    r.consumed = size;
    // put in hfsplus_uni2asc undoes these swaps. A program cannot have a slash or a zero inside a
    // name, so it sees ':' and U+2400 instead.
    if (c == 0x2400)
        c = 0;
    else if (c == ':')
        c = '/';
    int dsize = 0;
    const u16* dstr = decompose ? decompose_unichar(c, &dsize) : nullptr;
    if (dstr) {
        for (int k = 0; k < dsize; k++)
            r.units[k] = dstr[k];
        r.count = dsize;
    } else {
        r.units[0] = c;
        r.count = 1;
    }
    return r;
}

bool decomposing(super_block* sb) { return !test_bit(HFSPLUS_SB_NODECOMPOSE, &HFSPLUS_SB(sb)->flags); }

}  // namespace

// Units that fold to 0 are skipped, and a name that has run out leaves its unit at 0, below what
// the other still holds. "ab" therefore sorts before "abc", and two zeros mean equal names.
// Catalog keys on disk depend on this order.
int hfsplus_strcasecmp(const hfsplus_unistr* s1, const hfsplus_unistr* s2)
{
    int len1 = name_len(s1), len2 = name_len(s2);
    const __be16* p1 = s1->unicode;
    const __be16* p2 = s2->unicode;
    for (;;) {
        u16 c1 = 0, c2 = 0;
        while (len1 && !c1) {
            c1 = case_fold(be16_to_cpu(*p1));
            p1++;
            len1--;
        }
        while (len2 && !c2) {
            c2 = case_fold(be16_to_cpu(*p2));
            p2++;
            len2--;
        }
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            return 0;
    }
}

int hfsplus_strcmp(const hfsplus_unistr* s1, const hfsplus_unistr* s2)
{
    int len1 = name_len(s1), len2 = name_len(s2);
    const __be16* p1 = s1->unicode;
    const __be16* p2 = s2->unicode;
    for (int len = len1 < len2 ? len1 : len2; len; len--) {
        u16 c1 = be16_to_cpu(*p1++), c2 = be16_to_cpu(*p2++);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
    }
    return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

// The child of node n keyed by c in the composition tree, or 0 (never the
// root, which is nobody's child).
u16 hfsplus_compose_lookup(u16 n, u16 c)
{
    // A node is its composed value, its number of children, then pairs of key and child offset.
    // The pairs must be sorted by key for the range test and the binary search to work.
    const u16* p = hfsplus_compose_table + n;
    int count = p[1];
    if (!count)
        return 0;
    const u16* pairs = p + 2;
    if (c < pairs[0] || c > pairs[2 * (count - 1)])
        return 0;
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        u16 key = pairs[2 * mid];
        if (key == c)
            return pairs[2 * mid + 1];
        if (key < c)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

// *len_p is the room in bytes on entry and the bytes written on return, also after -ENAMETOOLONG.
// No terminator is added.
int hfsplus_uni2asc(super_block* sb, const hfsplus_unistr* ustr, char* astr, int* len_p)
{
    nls_table* nls = HFSPLUS_SB(sb)->nls;
    const __be16* ip = ustr->unicode;
    int ustrlen = name_len(ustr);
    char* op = astr;
    int len = *len_p;
    bool compose = decomposing(sb);

    // Writes one character; false when the buffer is full.
    auto put = [&](u16 c) -> bool {
        if (c == 0)
            c = 0x2400;
        else if (c == '/')
            c = ':';
        int res = nls->uni2char(c, reinterpret_cast<unsigned char*>(op), len);
        // A full buffer leaves op and len untouched, so the output ends on a whole character;
        // another failure writes '?' and goes on.
        if (res < 0) {
            if (res == -ENAMETOOLONG)
                return false;
            if (len < 1)
                return false;
            *op = '?';
            res = 1;
        }
        op += res;
        len -= res;
        return true;
    };

    int i = 0;
    int err = 0;
    while (i < ustrlen) {
        u16 c0 = be16_to_cpu(ip[i++]);
        if (compose) {
            // The root's child for c0 tells how it stands alone: 0xffff marks a leading consonant,
            // another non-zero value replaces c0, and 0 sends it on to the composition below.
            u16 root_child = hfsplus_compose_lookup(0, c0);
            u16 v = root_child ? hfsplus_compose_table[root_child] : 0;
            if (v == 0xffff) {
                // A leading consonant: a syllable when a vowel follows.
                if (i < ustrlen) {
                    u16 c1 = be16_to_cpu(ip[i]);
                    if (c1 >= HANGUL_VBASE && c1 < HANGUL_VBASE + HANGUL_VCOUNT) {
                        i++;
                        // Units 0x1112 and 0x1161 give 0xac00 + (17 + 1) * 21 * 28 = 0xd558; a
                        // trailing 0x11ab then adds 4, for 0xd55c.
                        u16 syl = (u16)(HANGUL_SBASE +
                                        ((c0 - HANGUL_LBASE) * HANGUL_VCOUNT + (c1 - HANGUL_VBASE)) * HANGUL_TCOUNT);
                        if (i < ustrlen) {
                            u16 c2 = be16_to_cpu(ip[i]);
                            if (c2 > HANGUL_TBASE && c2 < HANGUL_TBASE + HANGUL_TCOUNT) {
                                i++;
                                syl = (u16)(syl + (c2 - HANGUL_TBASE));
                            }
                        }
                        if (!put(syl)) {
                            err = -ENAMETOOLONG;
                            break;
                        }
                        continue;
                    }
                }
            } else if (v) {
                if (!put(v)) {
                    err = -ENAMETOOLONG;
                    break;
                }
                continue;
            }
        }
        // Try to compose c0 with the combining marks after it.
        if (compose && i < ustrlen) {
            // The tree is keyed by the first mark, then the base unit, then further marks, so c1
            // is looked up before c0. For 'e' followed by U+0301 the path is root, U+0301, 'e'.
            u16 c1 = be16_to_cpu(ip[i]);
            u16 first = hfsplus_compose_lookup(0, c1);
            if (first) {
                u16 node = hfsplus_compose_lookup(first, c0);
                if (node) {
                    int j = i + 1;
                    while (j < ustrlen) {
                        u16 deeper = hfsplus_compose_lookup(node, be16_to_cpu(ip[j]));
                        if (!deeper)
                            break;
                        node = deeper;
                        j++;
                    }
                    u16 v = hfsplus_compose_table[node];
                    // A node without a value is just a step on the way. Then i stays put, c0 is
                    // written alone and the marks get their own rounds; moving i earlier would
                    // lose them.
                    if (v && v != 0xffff) {
                        if (!put(v)) {
                            err = -ENAMETOOLONG;
                            break;
                        }
                        i = j;
                        continue;
                    }
                }
            }
        }
        if (!put(c0)) {
            err = -ENAMETOOLONG;
            break;
        }
    }
    *len_p = (int)(op - astr);
    return err;
}

int hfsplus_asc2uni(super_block* sb, hfsplus_unistr* ustr, int max_unistr_len, const char* astr, int len)
{
    bool decompose = decomposing(sb);
    int outlen = 0;
    while (outlen < max_unistr_len && len > 0) {
        char_units cu = next_char(sb, astr, len, decompose);
        // A character's units are stored together or not at all. With 254 of 255 units used, a
        // character of 2 stops the loop, and the bytes left in len give -ENAMETOOLONG.
        if (outlen + cu.count > max_unistr_len)
            break;
        for (int k = 0; k < cu.count; k++)
            ustr->unicode[outlen++] = cpu_to_be16(cu.units[k]);
        astr += cu.consumed;
        len -= cu.consumed;
    }
    ustr->length = cpu_to_be16((u16)outlen);
    return len > 0 ? -ENAMETOOLONG : 0;
}

int hfsplus_hash_dentry(const dentry* d, const inode*, qstr* str)
{
    super_block* sb = d->d_sb;
    bool casefold = test_bit(HFSPLUS_SB_CASEFOLD, &HFSPLUS_SB(sb)->flags);
    bool decompose = decomposing(sb);
    const char* astr = reinterpret_cast<const char*>(str->name);
    int len = (int)str->len;
    unsigned long hash = 0;
    // The units are converted and folded as in hfsplus_compare_dentry, so names it finds equal get
    // the same hash. A change to one needs the same change in the other, or cached names are
    // missed.
    while (len > 0) {
        char_units cu = next_char(sb, astr, len, decompose);
        astr += cu.consumed;
        len -= cu.consumed;
        for (int k = 0; k < cu.count; k++) {
            u16 c = cu.units[k];
            if (casefold) {
                c = case_fold(c);
                if (!c)
                    continue;
            }
            hash = (hash + ((unsigned long)c << 4) + (c >> 4)) * 11;
        }
    }
    str->hash = (u32)hash;
    return 0;
}

namespace {

// A name consumed unit by unit, converting characters as they are needed.
struct unit_reader {
    super_block* sb;
    const char* astr;
    int len;
    bool decompose;
    char_units cu{};
    int at = 0;

    // peek needs this to be true first, as it converts from astr without checking len.
    bool has_more() const { return at < cu.count || len > 0; }
    u16 peek()
    {
        if (at >= cu.count) {
            cu = next_char(sb, astr, len, decompose);
            astr += cu.consumed;
            len -= cu.consumed;
            at = 0;
        }
        return cu.units[at];
    }
    void consume() { at++; }
};

}  // namespace

int hfsplus_compare_dentry(const dentry* parent, const inode*, const dentry*, const inode*, unsigned int len,
                           const char* str, const qstr* name)
{
    super_block* sb = parent->d_sb;
    bool casefold = test_bit(HFSPLUS_SB_CASEFOLD, &HFSPLUS_SB(sb)->flags);
    bool decompose = decomposing(sb);
    unit_reader a{sb, str, (int)len, decompose};
    unit_reader b{sb, reinterpret_cast<const char*>(name->name), (int)name->len, decompose};

    while (a.has_more() && b.has_more()) {
        u16 c1 = a.peek(), c2 = b.peek();
        if (casefold) {
            c1 = case_fold(c1);
            // An ignored unit is consumed on its own side alone, and the loop restarts so that
            // has_more is checked before the next peek.
            if (!c1) {
                a.consume();
                continue;
            }
            c2 = case_fold(c2);
            if (!c2) {
                b.consume();
                continue;
            }
        }
        if (c1 < c2)
            return -1;
        if (c1 > c2)
            return 1;
        a.consume();
        b.consume();
    }
    if (a.has_more())
        return 1;
    if (b.has_more())
        return -1;
    return 0;
}
