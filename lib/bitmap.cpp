// Whole-bitmap logic, runs, shifts, regions and the renumbering of bits
// through maps.  Loops work a word at a time and mask the last word to the
// bitmap's length.
#include <drelm/bitmap.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>

namespace {

int full_words(int bits) { return bits / BITS_PER_LONG; }
bool has_tail(int bits) { return bits % BITS_PER_LONG != 0; }

}  // namespace

extern "C" {

int __bitmap_empty(const unsigned long* bitmap, int bits)
{
    int lim = full_words(bits);
    for (int k = 0; k < lim; ++k)
        if (bitmap[k])
            return 0;
    if (has_tail(bits) && (bitmap[lim] & BITMAP_LAST_WORD_MASK(bits)))
        return 0;
    return 1;
}

int __bitmap_full(const unsigned long* bitmap, int bits)
{
    int lim = full_words(bits);
    for (int k = 0; k < lim; ++k)
        if (~bitmap[k])
            return 0;
    if (has_tail(bits) && (~bitmap[lim] & BITMAP_LAST_WORD_MASK(bits)))
        return 0;
    return 1;
}

int __bitmap_equal(const unsigned long* bitmap1, const unsigned long* bitmap2, int bits)
{
    int lim = full_words(bits);
    for (int k = 0; k < lim; ++k)
        if (bitmap1[k] != bitmap2[k])
            return 0;
    if (has_tail(bits) && ((bitmap1[lim] ^ bitmap2[lim]) & BITMAP_LAST_WORD_MASK(bits)))
        return 0;
    return 1;
}

void __bitmap_complement(unsigned long* dst, const unsigned long* src, int bits)
{
    int lim = full_words(bits);
    for (int k = 0; k < lim; ++k)
        dst[k] = ~src[k];
    if (has_tail(bits))
        dst[lim] = ~src[lim] & BITMAP_LAST_WORD_MASK(bits);
}

// Bit i + shift moves to bit i; the top `shift` bits become 0.  Works in
// place: every word is read before a lower one is written.
void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, int shift, int bits)
{
    int lim = BITS_TO_LONGS(bits);
    int off = min(shift / BITS_PER_LONG, lim);
    int rem = shift % BITS_PER_LONG;
    unsigned long mask = BITMAP_LAST_WORD_MASK(bits);

    for (int k = 0; off + k < lim; ++k) {
        unsigned long lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        unsigned long upper = 0;
        if (rem && off + k + 1 < lim) {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= BITS_PER_LONG - rem;
        }
        dst[k] = lower | upper;
        if (k == lim - 1)
            dst[k] &= mask;
    }
    if (off)
        memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

// Bit i moves to bit i + shift; bits that pass the length are dropped.
void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, int shift, int bits)
{
    int lim = BITS_TO_LONGS(bits);
    int off = min(shift / BITS_PER_LONG, lim);
    int rem = shift % BITS_PER_LONG;

    for (int k = lim - off - 1; k >= 0; --k) {
        unsigned long lower = 0;
        if (rem && k > 0)
            lower = src[k - 1] >> (BITS_PER_LONG - rem);
        unsigned long upper = src[k] << rem;
        dst[k + off] = lower | upper;
        if (k + off == lim - 1)
            dst[k + off] &= BITMAP_LAST_WORD_MASK(bits);
    }
    if (off)
        memset(dst, 0, off * sizeof(unsigned long));
}

int __bitmap_and(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2, int bits)
{
    int nr = BITS_TO_LONGS(bits);
    unsigned long result = 0;
    for (int k = 0; k < nr; k++) {
        dst[k] = bitmap1[k] & bitmap2[k];
        result |= k == nr - 1 ? dst[k] & BITMAP_LAST_WORD_MASK(bits) : dst[k];
    }
    return result != 0;
}

void __bitmap_or(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2, int bits)
{
    int nr = BITS_TO_LONGS(bits);
    for (int k = 0; k < nr; k++)
        dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2, int bits)
{
    int nr = BITS_TO_LONGS(bits);
    for (int k = 0; k < nr; k++)
        dst[k] = bitmap1[k] ^ bitmap2[k];
}

int __bitmap_andnot(unsigned long* dst, const unsigned long* bitmap1, const unsigned long* bitmap2,
                    int bits)
{
    int nr = BITS_TO_LONGS(bits);
    unsigned long result = 0;
    for (int k = 0; k < nr; k++) {
        dst[k] = bitmap1[k] & ~bitmap2[k];
        result |= k == nr - 1 ? dst[k] & BITMAP_LAST_WORD_MASK(bits) : dst[k];
    }
    return result != 0;
}

int __bitmap_intersects(const unsigned long* bitmap1, const unsigned long* bitmap2, int bits)
{
    int lim = full_words(bits);
    for (int k = 0; k < lim; ++k)
        if (bitmap1[k] & bitmap2[k])
            return 1;
    if (has_tail(bits) && ((bitmap1[lim] & bitmap2[lim]) & BITMAP_LAST_WORD_MASK(bits)))
        return 1;
    return 0;
}

int __bitmap_subset(const unsigned long* bitmap1, const unsigned long* bitmap2, int bits)
{
    int lim = full_words(bits);
    for (int k = 0; k < lim; ++k)
        if (bitmap1[k] & ~bitmap2[k])
            return 0;
    if (has_tail(bits) && ((bitmap1[lim] & ~bitmap2[lim]) & BITMAP_LAST_WORD_MASK(bits)))
        return 0;
    return 1;
}

int __bitmap_weight(const unsigned long* bitmap, int bits)
{
    int lim = full_words(bits), w = 0;
    for (int k = 0; k < lim; k++)
        w += hweight_long(bitmap[k]);
    if (has_tail(bits))
        w += hweight_long(bitmap[lim] & BITMAP_LAST_WORD_MASK(bits));
    return w;
}

void bitmap_set(unsigned long* map, int start, int nr)
{
    unsigned long* p = map + BIT_WORD(start);
    const int size = start + nr;
    int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_set = ~0UL << (start % BITS_PER_LONG);

    while (nr - bits_to_set >= 0) {
        *p |= mask_to_set;
        nr -= bits_to_set;
        bits_to_set = BITS_PER_LONG;
        mask_to_set = ~0UL;
        p++;
    }
    if (nr) {
        mask_to_set &= BITMAP_LAST_WORD_MASK(size);
        *p |= mask_to_set;
    }
}

void bitmap_clear(unsigned long* map, int start, int nr)
{
    unsigned long* p = map + BIT_WORD(start);
    const int size = start + nr;
    int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_clear = ~0UL << (start % BITS_PER_LONG);

    while (nr - bits_to_clear >= 0) {
        *p &= ~mask_to_clear;
        nr -= bits_to_clear;
        bits_to_clear = BITS_PER_LONG;
        mask_to_clear = ~0UL;
        p++;
    }
    if (nr) {
        mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
        *p &= ~mask_to_clear;
    }
}

// When nothing fits, the result is above size - nr: the end of the first
// candidate that passed the size.
unsigned long bitmap_find_next_zero_area(unsigned long* map, unsigned long size, unsigned long start,
                                         unsigned int nr, unsigned long align_mask)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = (index + align_mask) & ~align_mask;
        unsigned long end = index + nr;
        if (end > size)
            return end;
        unsigned long i = find_next_bit(map, end, index);
        if (i >= end)
            return index;
        start = i + 1;
    }
}

int bitmap_pos_to_ord(const unsigned long* buf, int pos, int bits)
{
    if (pos < 0 || pos >= bits || !test_bit(pos, buf))
        return -1;
    int ord = 0;
    for (int i = find_first_bit(buf, bits); i < pos; i = find_next_bit(buf, bits, i + 1))
        ord++;
    return ord;
}

int bitmap_ord_to_pos(const unsigned long* buf, int ord, int bits)
{
    if (ord < 0 || ord >= bits)
        return 0;
    int pos = find_first_bit(buf, bits);
    while (pos < bits && ord-- > 0)
        pos = find_next_bit(buf, bits, pos + 1);
    return pos < bits ? pos : 0;
}

void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
                  const unsigned long* new_map, int bits)
{
    // The bits are renumbered one by one, which cannot be done in place.
    if (dst == src)
        return;
    bitmap_zero(dst, bits);
    int w = bitmap_weight(new_map, bits);
    unsigned int oldbit;
    for_each_set_bit(oldbit, src, (unsigned)bits) {
        int n = bitmap_pos_to_ord(old, oldbit, bits);
        if (n < 0 || w == 0)
            set_bit(oldbit, dst);
        else
            set_bit(bitmap_ord_to_pos(new_map, n % w, bits), dst);
    }
}

int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* new_map, int bits)
{
    int w = bitmap_weight(new_map, bits);
    int n = bitmap_pos_to_ord(old, oldbit, bits);
    if (n < 0 || w == 0)
        return oldbit;
    return bitmap_ord_to_pos(new_map, n % w, bits);
}

void bitmap_onto(unsigned long* dst, const unsigned long* orig, const unsigned long* relmap, int bits)
{
    if (dst == orig)
        return;
    bitmap_zero(dst, bits);
    unsigned int n;
    int m = 0;
    for_each_set_bit(n, relmap, (unsigned)bits) {
        // m is the ordinal of n among the set bits of relmap.
        if (test_bit(m, orig))
            set_bit(n, dst);
        m++;
    }
}

// A fold onto size 0 has nowhere to put a bit: the destination stays empty.
void bitmap_fold(unsigned long* dst, const unsigned long* orig, int sz, int bits)
{
    if (dst == orig)
        return;
    bitmap_zero(dst, bits);
    if (sz <= 0)
        return;
    unsigned int oldbit;
    for_each_set_bit(oldbit, orig, (unsigned)bits)
        set_bit(oldbit % sz, dst);
}

}  // extern "C"

namespace {

enum class region_op { is_free, alloc, release };

// A region of 2^order bits at a multiple of its size: below 32 bits it lies
// in one word, from 32 bits on it starts on a word boundary.
int reg_op(unsigned long* bitmap, int pos, int order, region_op op)
{
    int nbits_reg = 1 << order;
    int index = pos / BITS_PER_LONG;
    int offset = pos - index * BITS_PER_LONG;
    int nlongs_reg = BITS_TO_LONGS(nbits_reg);
    int nbitsinlong = min(nbits_reg, BITS_PER_LONG);

    unsigned long mask = (1UL << (nbitsinlong - 1));
    mask += mask - 1;
    mask <<= offset;

    switch (op) {
    case region_op::is_free:
        for (int i = 0; i < nlongs_reg; i++)
            if (bitmap[index + i] & mask)
                return 0;
        return 1;
    case region_op::alloc:
        for (int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] |= mask;
        break;
    case region_op::release:
        for (int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] &= ~mask;
        break;
    }
    return 0;
}

}  // namespace

extern "C" {

int bitmap_find_free_region(unsigned long* bitmap, int bits, int order)
{
    for (int pos = 0; pos + (1 << order) <= bits; pos += 1 << order) {
        if (!reg_op(bitmap, pos, order, region_op::is_free))
            continue;
        reg_op(bitmap, pos, order, region_op::alloc);
        return pos;
    }
    return -ENOMEM;
}

void bitmap_release_region(unsigned long* bitmap, int pos, int order)
{
    reg_op(bitmap, pos, order, region_op::release);
}

int bitmap_allocate_region(unsigned long* bitmap, int pos, int order)
{
    if (!reg_op(bitmap, pos, order, region_op::is_free))
        return -EBUSY;
    reg_op(bitmap, pos, order, region_op::alloc);
    return 0;
}

// Little-endian words are this processor's own: a plain copy.
void bitmap_copy_le(void* dst, const unsigned long* src, int nbits)
{
    memcpy(dst, src, (nbits / BITS_PER_LONG) * sizeof(unsigned long));
}

}  // extern "C"
