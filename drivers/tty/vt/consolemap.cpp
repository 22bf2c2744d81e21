// Translation tables (8-bit bytes to Unicode) and the per-console Unicode
// maps (Unicode to font glyph), shared between consoles with equal
// contents, with the inverse tables used to read the screen back as text.
#include "vt_internal.h"
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

// Code page 437 to Unicode.
constexpr u16 cp437[256] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9,
    0x2642, 0x2640, 0x266a, 0x266b, 0x263c, 0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7,
    0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
    // 0x20..0x7e are ASCII, filled below.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x2302,
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8,
    0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2,
    0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1,
    0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd,
    0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534,
    0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393,
    0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6,
    0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0,
    0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Glyphs for bytes 96 to 126 of the graphics map: byte 113 takes entry 17, U+2500, the horizontal
// line.
constexpr u16 vt100_graphics[31] = {
    0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2591, 0x240b, 0x2518,
    0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524,
    0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

// Extra Unicode values shown with a code-page 437 glyph (glyph, value).
struct equivalent {
    u8 glyph;
    u16 uni;
};
constexpr equivalent dfont_extra[] = {
    {0x20, 0x2000}, {0x20, 0x2001}, {0x20, 0x2002}, {0x20, 0x2003}, {0x20, 0x2004},
    {0x20, 0x2005}, {0x20, 0x2006}, {0x20, 0x2007}, {0x20, 0x2008}, {0x20, 0x2009},
    {0x20, 0x200a}, {0x2d, 0x2010}, {0x2d, 0x2011}, {0x2d, 0x2012}, {0x2d, 0x2013},
    {0x2d, 0x2014}, {0x2d, 0x2015}, {0x2d, 0x2212}, {0x27, 0x2018}, {0x27, 0x2019},
    {0x22, 0x201c}, {0x22, 0x201d}, {0x41, 0x0391}, {0x41, 0x0410}, {0x42, 0x0392},
    {0x42, 0x0412}, {0x43, 0x0421}, {0x45, 0x0395}, {0x45, 0x0415}, {0x48, 0x0397},
    {0x48, 0x041d}, {0x4b, 0x039a}, {0x4b, 0x041a}, {0x4d, 0x039c}, {0x4d, 0x041c},
    {0x4f, 0x039f}, {0x4f, 0x041e}, {0x50, 0x03a1}, {0x50, 0x0420}, {0x54, 0x03a4},
    {0x54, 0x0422}, {0x58, 0x03a7}, {0x58, 0x0425}, {0xe1, 0x03b2}, {0xe4, 0x2211},
    {0xe6, 0x03bc}, {0xea, 0x2126},
};
// Ties the size of the default map to its two sources: 256 glyphs plus 47 extra values.
static_assert(256 + ARRAY_SIZE(dfont_extra) == 303);

constexpr int MAX_GLYPH = 512;

}  // namespace

// A three-level map from a 16-bit code to a glyph: the top 5 bits pick a directory, the next 5 a
// row and the low 6 an entry. U+2500 is found at [4][20][0]. Missing levels are null and empty
// entries are 0xffff. refcount is the number of consoles using the map, and the inverse tables
// belong to the map and are shared with it.
struct uni_pagedir {
    u16** uni_pgdir[32];
    unsigned long refcount;
    // Running total over inserted pairs, used as a cheap first test for equal maps; the entries
    // are still compared in full.
    unsigned long sum;
    unsigned char* inverse_translations[4];
    u16* inverse_trans_unicode;
    int readonly;
};

extern "C" {
unsigned short translations[4][256];
}

namespace {

// The shared default map, or null. It holds no reference of its own, so it must be cleared
// whenever that map is changed or released.
constinit uni_pagedir* dflt;
// The translation map last chosen by set_translate for each console, which selects the byte table
// used to read its screen back.
constinit int inv_translate[MAX_NR_CONSOLES];

// Runs on first use. Callers test translations[LAT1_MAP][1], which is 0 before the call and 1
// after it.
void build_tables()
{
    for (int i = 0; i < 256; i++) {
        translations[LAT1_MAP][i] = i;
        translations[GRAF_MAP][i] = i;
        translations[IBMPC_MAP][i] = (i >= 0x20 && i < 0x7f) ? i : cp437[i];
        // The user map starts as direct-to-font codes, so each byte shows the glyph of the same
        // number whatever Unicode map is loaded.
        translations[USER_MAP][i] = UNI_DIRECT_BASE | i;
    }
    translations[GRAF_MAP][43] = 0x2192;
    translations[GRAF_MAP][44] = 0x2190;
    translations[GRAF_MAP][45] = 0x2191;
    translations[GRAF_MAP][46] = 0x2193;
    translations[GRAF_MAP][48] = 0x2588;
    translations[GRAF_MAP][95] = 0x00a0;
    for (int i = 0; i < 31; i++)
        translations[GRAF_MAP][96 + i] = vt100_graphics[i];
}

// Fills the glyph-to-byte table of one translation map. The lookup goes through conp's current
// map, so conp must already be using p. If the allocation fails the table stays null and
// inverse_translate returns glyph numbers.
void set_inverse_transl(vc_data* conp, uni_pagedir* p, int i)
{
    if (!p)
        return;
    unsigned short* t = translations[i];
    unsigned char* q = p->inverse_translations[i];
    if (!q) {
        q = p->inverse_translations[i] = static_cast<unsigned char*>(kmalloc(MAX_GLYPH, GFP_KERNEL));
        if (!q)
            return;
    }
    memset(q, 0, MAX_GLYPH);
    for (int j = 0; j < 256; j++) {
        int glyph = conv_uni_to_pc(conp, t[j]);
        // The first byte of 32 or more to reach a glyph keeps it; an entry below 32, including the
        // empty 0, can still be replaced. Codes without a glyph come back negative and are
        // skipped.
        if (glyph >= 0 && glyph < 256 && q[glyph] < 32)
            q[glyph] = j;
    }
}

void set_inverse_trans_unicode(uni_pagedir* p)
{
    if (!p)
        return;
    u16* q = p->inverse_trans_unicode;
    if (!q) {
        q = p->inverse_trans_unicode = static_cast<u16*>(kmalloc(MAX_GLYPH * sizeof(u16), GFP_KERNEL));
        if (!q)
            return;
    }
    memset(q, 0, MAX_GLYPH * sizeof(u16));
    for (int i = 0; i < 32; i++) {
        u16** p1 = p->uni_pgdir[i];
        if (!p1)
            continue;
        for (int j = 0; j < 32; j++) {
            u16* p2 = p1[j];
            if (!p2)
                continue;
            for (int k = 0; k < 64; k++) {
                u16 glyph = p2[k];
                // Codes are visited in rising order, so the lowest one from 32 up wins: glyph 0x2d
                // is shared by U+002D and U+2010 in the default map and reads back as U+002D.
                if (glyph != 0xffff && glyph < MAX_GLYPH && q[glyph] < 32)
                    q[glyph] = (i << 11) + (j << 6) + k;
            }
        }
    }
}

// Frees everything below p but not p itself, which con_do_clear_unimap goes on using. The pointers
// are nulled so that the emptied map is valid again.
void con_release_unimap(uni_pagedir* p)
{
    if (p == dflt)
        dflt = nullptr;
    for (int i = 0; i < 32; i++) {
        u16** p1 = p->uni_pgdir[i];
        if (p1) {
            for (int j = 0; j < 32; j++)
                kfree(p1[j]);
            kfree(p1);
        }
        p->uni_pgdir[i] = nullptr;
    }
    for (int i = 0; i < 4; i++) {
        kfree(p->inverse_translations[i]);
        p->inverse_translations[i] = nullptr;
    }
    kfree(p->inverse_trans_unicode);
    p->inverse_trans_unicode = nullptr;
}

// Looks for another console's map with the same contents. On a match conp moves to that map and p
// is freed, so after a return of 1 the caller must not touch p. p must have conp as its only user.
int con_unify_unimap(vc_data* conp, uni_pagedir* p)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        uni_pagedir* q = *vc_cons[i].d->vc_uni_pagedir_loc;
        // Unequal sums rule a map out without walking the tables.
        if (!q || q == p || q->sum != p->sum)
            continue;
        int j, k;
        // Both loops leave early at the first difference, so k < 32 and then j < 32 signal a
        // mismatch, and j == 32 means all entries are equal.
        for (j = 0; j < 32; j++) {
            u16** p1 = p->uni_pgdir[j];
            u16** q1 = q->uni_pgdir[j];
            if (!p1 && !q1)
                continue;
            if (!p1 || !q1)
                break;
            for (k = 0; k < 32; k++) {
                if (!p1[k] && !q1[k])
                    continue;
                if (!p1[k] || !q1[k])
                    break;
                if (memcmp(p1[k], q1[k], 64 * sizeof(u16)))
                    break;
            }
            if (k < 32)
                break;
        }
        if (j == 32) {
            q->refcount++;
            *conp->vc_uni_pagedir_loc = q;
            con_release_unimap(p);
            kfree(p);
            return 1;
        }
    }
    return 0;
}

// Adds or overwrites one pair, allocating missing levels on the way. On -ENOMEM the pairs already
// present stay valid, and a directory allocated just before is left for con_release_unimap.
int con_insert_unipair(uni_pagedir* p, u16 unicode, u16 fontpos)
{
    int n = unicode >> 11;
    u16** p1 = p->uni_pgdir[n];
    if (!p1) {
        p1 = p->uni_pgdir[n] = static_cast<u16**>(kzalloc(32 * sizeof(u16*), GFP_KERNEL));
        if (!p1)
            return -ENOMEM;
    }
    n = (unicode >> 6) & 0x1f;
    u16* p2 = p1[n];
    if (!p2) {
        p2 = p1[n] = static_cast<u16*>(kmalloc(64 * sizeof(u16), GFP_KERNEL));
        if (!p2)
            return -ENOMEM;
        // All entries start as 0xffff, meaning no glyph.
        memset(p2, 0xff, 64 * sizeof(u16));
    }
    p2[unicode & 0x3f] = fontpos;
    // U+2500 at glyph 0xc4 adds 0xc402500. An overwritten pair adds to the sum again, which can at
    // worst hide a match from con_unify_unimap.
    p->sum += (fontpos << 20) + unicode;
    return 0;
}

// Leaves vc with an empty map used by no other console. A shared map is left to its other users
// and replaced by a new one; an unshared map is emptied in place.
int con_do_clear_unimap(vc_data* vc)
{
    uni_pagedir* p = *vc->vc_uni_pagedir_loc;
    if (!p) {
        auto* q = static_cast<uni_pagedir*>(kzalloc(sizeof(uni_pagedir), GFP_KERNEL));
        if (!q)
            return -ENOMEM;
        q->refcount = 1;
        *vc->vc_uni_pagedir_loc = q;
        return 0;
    }
    if (p->readonly)
        return -EIO;
    if (p->refcount > 1) {
        p->refcount--;
        auto* q = static_cast<uni_pagedir*>(kzalloc(sizeof(uni_pagedir), GFP_KERNEL));
        if (!q) {
            // Gives back the reference, as vc still points at the old map.
            p->refcount++;
            return -ENOMEM;
        }
        q->refcount = 1;
        *vc->vc_uni_pagedir_loc = q;
    } else {
        if (p == dflt)
            dflt = nullptr;
        con_release_unimap(p);
        p->sum = 0;
    }
    return 0;
}

void update_inverse_tables(vc_data* vc, uni_pagedir* p)
{
    for (int i = 0; i <= 3; i++)
        set_inverse_transl(vc, p, i);
    set_inverse_trans_unicode(p);
}

}  // namespace

extern "C" unsigned short* set_translate(int m, vc_data* vc)
{
    if (!translations[LAT1_MAP][1])
        build_tables();
    // Remembered so that inverse_translate reads this console's glyphs back with the same map.
    inv_translate[vc->vc_num] = m;
    return translations[m];
}

// Turns a glyph on the screen back into a character. Glyphs outside 0 to 511 give 0, and a missing
// map or table gives the glyph number itself.
extern "C" u16 inverse_translate(vc_data* conp, int glyph, int use_unicode)
{
    if (glyph < 0 || glyph >= MAX_GLYPH)
        return 0;
    uni_pagedir* p = *conp->vc_uni_pagedir_loc;
    if (!p)
        return glyph;
    if (use_unicode) {
        if (!p->inverse_trans_unicode)
            return glyph;
        return p->inverse_trans_unicode[glyph];
    }
    // The byte tables have no entries for the upper half of a 512-glyph
    // font: those glyphs read back as their own number.
    unsigned char* t = p->inverse_translations[inv_translate[conp->vc_num]];
    if (!t || glyph >= 256)
        return glyph;
    return t[glyph];
}

// Returns a glyph number or a negative reason: -1 for control codes, -2 for zero-width characters,
// -3 when the console has no map and -4 for no glyph. Direct-to-font codes are answered before the
// map is looked up, so they work without one.
extern "C" int conv_uni_to_pc(vc_data* conp, long ucs)
{
    if (ucs > 0xffff)
        return -4;
    if (ucs < 0x20)
        return -1;
    if (ucs == 0xfeff || (ucs >= 0x200b && ucs <= 0x200f))
        return -2;
    if ((ucs & ~UNI_DIRECT_MASK) == UNI_DIRECT_BASE)
        return ucs & UNI_DIRECT_MASK;
    uni_pagedir* p = *conp->vc_uni_pagedir_loc;
    if (!p)
        return -3;
    u16** p1 = p->uni_pgdir[ucs >> 11];
    if (p1) {
        u16* p2 = p1[(ucs >> 6) & 0x1f];
        if (p2) {
            int h = p2[ucs & 0x3f];
            // An empty entry holds 0xffff and fails this test, as does a position beyond the
            // largest font.
            if (h < MAX_GLYPH)
                return h;
        }
    }
    return -4;
}

extern "C" u32 conv_8bit_to_uni(unsigned char c)
{
    if (!translations[LAT1_MAP][1])
        build_tables();
    unsigned short uni = translations[USER_MAP][c];
    // A byte still mapped straight to its own glyph has no real Unicode value and is returned as
    // itself: 0x41 with entry 0xf041 gives 0x41.
    return uni == (0xf000 | c) ? c : uni;
}

// The reverse of conv_8bit_to_uni, by linear search: the lowest matching byte wins, and -1 means
// that no byte stands for the value.
extern "C" int conv_uni_to_8bit(u32 uni)
{
    if (!translations[LAT1_MAP][1])
        build_tables();
    for (int c = 0; c < 0x100; c++)
        if (translations[USER_MAP][c] == uni || (translations[USER_MAP][c] == (c | 0xf000) && uni == (u32)c))
            return c;
    return -1;
}

// Rebuilds the inverse tables that depend on the user map after it changes. Consoles can share a
// map, so done[] makes sure each one is rebuilt once.
static void update_user_maps()
{
    uni_pagedir* done[MAX_NR_CONSOLES];
    int n = 0;
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        uni_pagedir* p = *vc_cons[i].d->vc_uni_pagedir_loc;
        if (!p)
            continue;
        bool seen = false;
        for (int k = 0; k < n; k++)
            seen |= done[k] == p;
        if (seen)
            continue;
        done[n++] = p;
        set_inverse_transl(vc_cons[i].d, p, USER_MAP);
        set_inverse_trans_unicode(p);
    }
}

extern "C" int con_set_trans_old(unsigned char* arg)
{
    unsigned char in[256];
    if (copy_from_user(in, arg, sizeof(in)))
        return -EFAULT;
    // Taken after the user copy, which may fault and sleep.
    console_lock_guard g;
    for (int i = 0; i < 256; i++)
        translations[USER_MAP][i] = UNI_DIRECT_BASE | in[i];
    update_user_maps();
    return 0;
}

extern "C" int con_get_trans_old(unsigned char* arg)
{
    unsigned char out[256];
    {
        // The lock covers the lookup only; the result goes to user space after the block ends.
        console_lock_guard g;
        for (int i = 0; i < 256; i++) {
            int ch = conv_uni_to_pc(vc_cons[fg_console].d, translations[USER_MAP][i]);
            // Negative results and glyphs above 255 do not fit a byte and are reported as 0.
            out[i] = (ch & ~0xff) ? 0 : ch;
        }
    }
    return copy_to_user(arg, out, sizeof(out)) ? -EFAULT : 0;
}

extern "C" int con_set_trans_new(unsigned short* arg)
{
    unsigned short in[256];
    if (copy_from_user(in, arg, sizeof(in)))
        return -EFAULT;
    console_lock_guard g;
    memcpy(translations[USER_MAP], in, sizeof(in));
    update_user_maps();
    return 0;
}

extern "C" int con_get_trans_new(unsigned short* arg)
{
    unsigned short out[256];
    {
        console_lock_guard g;
        memcpy(out, translations[USER_MAP], sizeof(out));
    }
    return copy_to_user(arg, out, sizeof(out)) ? -EFAULT : 0;
}

extern "C" int con_clear_unimap(vc_data* vc, unimapinit*)
{
    console_lock_guard g;
    return con_do_clear_unimap(vc);
}

extern "C" int con_set_unimap(vc_data* vc, unsigned short ct, unipair* list)
{
    int err = 0, err1;
    if (!ct)
        return 0;
    // Read the pairs before taking the lock: the copy may fault.
    auto* pairs = static_cast<unipair*>(kmalloc(ct * sizeof(unipair), GFP_KERNEL));
    if (!pairs)
        return -ENOMEM;
    if (copy_from_user(pairs, list, ct * sizeof(unipair))) {
        kfree(pairs);
        return -EFAULT;
    }
    console_lock_guard g;
    uni_pagedir* p = *vc->vc_uni_pagedir_loc;
    if (!p) {
        err = con_do_clear_unimap(vc);
        if (err) {
            kfree(pairs);
            return err;
        }
        p = *vc->vc_uni_pagedir_loc;
    }
    if (p->readonly) {
        kfree(pairs);
        return -EIO;
    }
    if (p->refcount > 1) {
        // A shared map is copied first: the change is this console's own.
        uni_pagedir* old = p;
        auto* q = static_cast<uni_pagedir*>(kzalloc(sizeof(uni_pagedir), GFP_KERNEL));
        if (!q) {
            kfree(pairs);
            return -ENOMEM;
        }
        // The new map is attached to the console at once, but old keeps its reference until the
        // copy is complete, so a failure only has to put the pointer back.
        q->refcount = 1;
        *vc->vc_uni_pagedir_loc = q;
        for (int i = 0; i < 32; i++) {
            u16** p1 = old->uni_pgdir[i];
            if (!p1)
                continue;
            for (int j = 0; j < 32; j++) {
                u16* p2 = p1[j];
                if (!p2)
                    continue;
                for (int k = 0; k < 64; k++) {
                    if (p2[k] == 0xffff)
                        continue;
                    if (con_insert_unipair(q, (i << 11) + (j << 6) + k, p2[k])) {
                        con_release_unimap(q);
                        kfree(q);
                        *vc->vc_uni_pagedir_loc = old;
                        kfree(pairs);
                        return -ENOMEM;
                    }
                }
            }
        }
        // The console's reference to the old map goes only now. It had more than one, so it cannot
        // reach zero here.
        old->refcount--;
        p = q;
    } else if (p == dflt) {
        // The default map is about to be changed in place, so it can no longer serve as the
        // default for other consoles.
        dflt = nullptr;
    }
    for (unsigned int i = 0; i < ct; i++) {
        err1 = con_insert_unipair(p, pairs[i].unicode, pairs[i].fontpos);
        // A failed pair does not stop the loop: the rest are still tried and the last error is
        // returned.
        if (err1)
            err = err1;
    }
    kfree(pairs);
    // After a match the console uses another map that brings its own inverse tables, and p is
    // gone. Otherwise the tables are rebuilt from the new contents.
    if (con_unify_unimap(vc, p))
        return err;
    update_inverse_tables(vc, p);
    return err;
}

extern "C" int con_set_default_unimap(vc_data* vc)
{
    uni_pagedir* p;
    if (dflt) {
        p = *vc->vc_uni_pagedir_loc;
        if (p == dflt)
            return 0;
        // The new reference is taken before the old map is released; that map is freed if this
        // console was its last user.
        dflt->refcount++;
        *vc->vc_uni_pagedir_loc = dflt;
        if (p && !--p->refcount) {
            con_release_unimap(p);
            kfree(p);
        }
        return 0;
    }
    int err = con_do_clear_unimap(vc);
    if (err)
        return err;
    p = *vc->vc_uni_pagedir_loc;
    for (int i = 0; i < 256; i++) {
        // Glyph i is entered under its code page 437 value, with ASCII taken from i itself because
        // those table entries are 0.
        int e = con_insert_unipair(p, (i >= 0x20 && i < 0x7f) ? i : cp437[i], i);
        if (e)
            err = e;
    }
    for (const equivalent& eq : dfont_extra) {
        int e = con_insert_unipair(p, eq.uni, eq.glyph);
        if (e)
            err = e;
    }
    if (con_unify_unimap(vc, p)) {
        // p has been freed by the merge, so the default is the map the console now shares.
        dflt = *vc->vc_uni_pagedir_loc;
        return err;
    }
    update_inverse_tables(vc, p);
    dflt = p;
    return err;
}

extern "C" int con_copy_unimap(vc_data* dst_vc, vc_data* src_vc)
{
    if (!*src_vc->vc_uni_pagedir_loc)
        return -EINVAL;
    if (*dst_vc->vc_uni_pagedir_loc == *src_vc->vc_uni_pagedir_loc)
        return 0;
    // Releases dst's old map, which is known to differ from the source's, so the source map cannot
    // be freed here.
    con_free_unimap(dst_vc);
    uni_pagedir* q = *src_vc->vc_uni_pagedir_loc;
    q->refcount++;
    *dst_vc->vc_uni_pagedir_loc = q;
    return 0;
}

// Lists the pairs in rising Unicode order. uct receives the full count even when list is too
// small: 303 pairs with room for 100 copies 100, reports 303 and returns -ENOMEM. A ct of 0
// therefore just asks for the size.
extern "C" int con_get_unimap(vc_data* vc, unsigned short ct, unsigned short* uct, unipair* list)
{
    unsigned short ect = 0;
    unipair* pairs = nullptr;
    if (ct) {
        pairs = static_cast<unipair*>(kmalloc(ct * sizeof(unipair), GFP_KERNEL));
        if (!pairs)
            return -ENOMEM;
    }
    {
        // Pairs are gathered in a kernel buffer, so nothing is copied to user space under the
        // console lock.
        console_lock_guard g;
        uni_pagedir* p = *vc->vc_uni_pagedir_loc;
        if (p) {
            for (int i = 0; i < 32; i++) {
                u16** p1 = p->uni_pgdir[i];
                if (!p1)
                    continue;
                for (int j = 0; j < 32; j++) {
                    u16* p2 = p1[j];
                    if (!p2)
                        continue;
                    for (int k = 0; k < 64; k++) {
                        if (p2[k] >= MAX_GLYPH)
                            continue;
                        if (ect < ct) {
                            pairs[ect].unicode = (i << 11) + (j << 6) + k;
                            pairs[ect].fontpos = p2[k];
                        }
                        ect++;
                    }
                }
            }
        }
    }
    int ret = 0;
    unsigned short written = ect < ct ? ect : ct;
    if (written && copy_to_user(list, pairs, written * sizeof(unipair)))
        ret = -EFAULT;
    if (put_user(ect, uct))
        ret = -EFAULT;
    kfree(pairs);
    if (ret)
        return ret;
    return ect <= ct ? 0 : -ENOMEM;
}

extern "C" void con_free_unimap(vc_data* vc)
{
    uni_pagedir* p = *vc->vc_uni_pagedir_loc;
    if (!p)
        return;
    *vc->vc_uni_pagedir_loc = nullptr;
    // Other consoles still use the map, so only the reference is given up.
    if (--p->refcount)
        return;
    con_release_unimap(p);
    kfree(p);
}

extern "C" int unimap_refcount(vc_data* vc)
{
    uni_pagedir* p = *vc->vc_uni_pagedir_loc;
    return p ? p->refcount : 0;
}

extern "C" void console_map_init(void)
{
    console_lock_guard g;
    // The first console without a map builds the default, and the later ones share it by
    // reference. Consoles that already have a map keep it.
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        if (vc_cons_allocated(i) && !*vc_cons[i].d->vc_uni_pagedir_loc)
            con_set_default_unimap(vc_cons[i].d);
}
