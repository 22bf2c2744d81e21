// Bitmaps of arbitrary length: arrays of 32-bit words, bit i in bit i % 32
// of word i / 32.  Bits at and above the length in the last word are tail
// bits; every operation ignores them on input.
#pragma once

#include <drelm/bitops.h>
#include <drelm/string.h>

#define BITMAP_LAST_WORD_MASK(nbits)                                          \
    (((nbits) % BITS_PER_LONG) ? (1UL << ((nbits) % BITS_PER_LONG)) - 1 : ~0UL)

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

extern "C" {
int __bitmap_empty(const unsigned long* bitmap, int bits);
int __bitmap_full(const unsigned long* bitmap, int bits);
int __bitmap_equal(const unsigned long* bitmap1, const unsigned long* bitmap2, int bits);
void __bitmap_complement(unsigned long* dst, const unsigned long* src, int bits);
void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, int shift, int bits);
void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, int shift, int bits);
int __bitmap_and(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2, int bits);
void __bitmap_or(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2, int bits);
void __bitmap_xor(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2, int bits);
int __bitmap_andnot(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2,
                    int bits);
int __bitmap_intersects(const unsigned long* bitmap1, const unsigned long* bitmap2, int bits);
int __bitmap_subset(const unsigned long* bitmap1, const unsigned long* bitmap2, int bits);
int __bitmap_weight(const unsigned long* bitmap, int bits);

void bitmap_set(unsigned long* map, int start, int nr);
void bitmap_clear(unsigned long* map, int start, int nr);
unsigned long bitmap_find_next_zero_area(unsigned long* map, unsigned long size, unsigned long start,
                                         unsigned int nr, unsigned long align_mask);

int bitmap_scnprintf(char* buf, unsigned int len, const unsigned long* src, int nbits);
int __bitmap_parse(const char* buf, unsigned int buflen, int is_user, unsigned long* dst, int nbits);
int bitmap_parse_user(const char* ubuf, unsigned int ulen, unsigned long* dst, int nbits);
int bitmap_scnlistprintf(char* buf, unsigned int len, const unsigned long* src, int nbits);
int bitmap_parselist(const char* buf, unsigned long* maskp, int nmaskbits);
int bitmap_parselist_user(const char* ubuf, unsigned int ulen, unsigned long* dst, int nbits);
void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
                  const unsigned long* new_map, int bits);
int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* new_map, int bits);
void bitmap_onto(unsigned long* dst, const unsigned long* orig, const unsigned long* relmap, int bits);
void bitmap_fold(unsigned long* dst, const unsigned long* orig, int sz, int bits);
int bitmap_find_free_region(unsigned long* bitmap, int bits, int order);
void bitmap_release_region(unsigned long* bitmap, int pos, int order);
int bitmap_allocate_region(unsigned long* bitmap, int pos, int order);
void bitmap_copy_le(void* dst, const unsigned long* src, int nbits);
int bitmap_pos_to_ord(const unsigned long* buf, int pos, int bits);
int bitmap_ord_to_pos(const unsigned long* buf, int ord, int bits);
}

static inline void bitmap_zero(unsigned long* dst, int nbits)
{
    memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline void bitmap_fill(unsigned long* dst, int nbits)
{
    size_t nlongs = BITS_TO_LONGS(nbits);
    if (!nlongs)
        return;
    memset(dst, 0xff, (nlongs - 1) * sizeof(unsigned long));
    dst[nlongs - 1] = BITMAP_LAST_WORD_MASK(nbits);
}

static inline void bitmap_copy(unsigned long* dst, const unsigned long* src, int nbits)
{
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline int bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, int n)
{
    return __bitmap_and(dst, a, b, n);
}
static inline void bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, int n)
{
    __bitmap_or(dst, a, b, n);
}
static inline void bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, int n)
{
    __bitmap_xor(dst, a, b, n);
}
static inline int bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b, int n)
{
    return __bitmap_andnot(dst, a, b, n);
}
static inline void bitmap_complement(unsigned long* dst, const unsigned long* src, int n)
{
    __bitmap_complement(dst, src, n);
}
static inline int bitmap_equal(const unsigned long* a, const unsigned long* b, int n) { return __bitmap_equal(a, b, n); }
static inline int bitmap_intersects(const unsigned long* a, const unsigned long* b, int n)
{
    return __bitmap_intersects(a, b, n);
}
static inline int bitmap_subset(const unsigned long* a, const unsigned long* b, int n) { return __bitmap_subset(a, b, n); }
static inline int bitmap_empty(const unsigned long* src, int n) { return __bitmap_empty(src, n); }
static inline int bitmap_full(const unsigned long* src, int n) { return __bitmap_full(src, n); }
static inline int bitmap_weight(const unsigned long* src, int n) { return __bitmap_weight(src, n); }
static inline void bitmap_shift_right(unsigned long* dst, const unsigned long* src, int n, int nbits)
{
    __bitmap_shift_right(dst, src, n, nbits);
}
static inline void bitmap_shift_left(unsigned long* dst, const unsigned long* src, int n, int nbits)
{
    __bitmap_shift_left(dst, src, n, nbits);
}
static inline int bitmap_parse(const char* buf, unsigned int buflen, unsigned long* maskp, int nmaskbits)
{
    return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
