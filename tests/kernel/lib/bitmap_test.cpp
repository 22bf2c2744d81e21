// Bitmaps: search, runs, shifts, regions, renumbering and the text forms.
#include <drelm/ktest.h>
#include <drelm/bitmap.h>
#include <drelm/errno.h>
#include <drelm/cpp.h>

namespace {

// Builds a map from a list of bit numbers.
void make_map(unsigned long* map, int nbits, std::initializer_list<int> bits)
{
    // Callers pass uninitialised arrays, and setting bits leaves the rest of each word as it was,
    // so the map must be cleared first.
    bitmap_zero(map, nbits);
    for (int b : bits)
        __set_bit(b, map);
}

}  // namespace

KTEST(bitmap, bit_search)
{
    unsigned long map[3] = {0, 0, 0};
    // A search that finds nothing returns the size, here 70, which is never a valid bit number.
    KEXPECT_EQ(find_next_bit(map, 70, 0), 70ul);
    KEXPECT_EQ(find_last_bit(map, 70), 70ul);
    KEXPECT_EQ(find_next_zero_bit(map, 70, 5), 5ul);
    __set_bit(69, map);
    __set_bit(33, map);
    KEXPECT_EQ(find_next_bit(map, 70, 0), 33ul);
    KEXPECT_EQ(find_next_bit(map, 70, 34), 69ul);
    KEXPECT_EQ(find_next_bit(map, 70, 70), 70ul);
    KEXPECT_EQ(find_next_bit(map, 69, 34), 69ul);  // bit 69 lies beyond a size of 69
    KEXPECT_EQ(find_last_bit(map, 70), 69ul);
    KEXPECT_EQ(find_last_bit(map, 69), 33ul);
    // Tail bits beyond the size never count.
    map[2] = ~0ul;
    KEXPECT_EQ(find_next_bit(map, 64, 34), 64ul);
    map[0] = ~0ul;
    map[1] = ~0ul;
    KEXPECT_EQ(find_next_zero_bit(map, 96, 0), 96ul);
    KEXPECT_EQ(find_next_zero_bit(map, 40, 3), 40ul);
}

KTEST(bitmap, whole_map_logic)
{
    unsigned long a[2], b[2], d[2];
    make_map(a, 40, {0, 35});
    make_map(b, 40, {35, 36});
    a[1] |= 0xff000000;  // tail bits are ignored
    KEXPECT_EQ(bitmap_weight(a, 40), 2);
    KEXPECT_TRUE(bitmap_intersects(a, b, 40));
    KEXPECT_FALSE(bitmap_subset(a, b, 40));
    // The result tells whether any bit survived: only 35 is in both maps. The andnot of b with
    // itself leaves none.
    KEXPECT_TRUE(bitmap_and(d, a, b, 40));
    KEXPECT_EQ(bitmap_weight(d, 40), 1);
    KEXPECT_FALSE(bitmap_andnot(d, b, b, 40));
    make_map(d, 40, {0, 35});
    KEXPECT_TRUE(bitmap_equal(a, d, 40));
    bitmap_complement(d, a, 40);
    KEXPECT_EQ(bitmap_weight(d, 40), 38);
    // Of the second word only 40 - 32 = 8 bits belong to the map, so the complement must leave
    // everything above 0xff clear.
    KEXPECT_EQ(d[1] & ~0xfful, 0ul);
    bitmap_fill(d, 40);
    KEXPECT_TRUE(bitmap_full(d, 40));
    KEXPECT_EQ(d[1], 0xfful);
    bitmap_zero(d, 40);
    d[1] = 0x100;  // only a tail bit
    KEXPECT_TRUE(bitmap_empty(d, 40));
}

KTEST(bitmap, runs_and_shifts)
{
    unsigned long m[3] = {0, 0, 0};
    // Bits 30 to 69 cover two bits of word 0, all of word 1 and six of word 2. Clearing 34 bits
    // from 31 then leaves bit 30 and bits 65 to 69.
    bitmap_set(m, 30, 40);
    KEXPECT_EQ(m[0], 0xc0000000ul);
    KEXPECT_EQ(m[1], ~0ul);
    KEXPECT_EQ(m[2], 0x3ful);
    bitmap_clear(m, 31, 34);
    KEXPECT_EQ(m[0], 0x40000000ul);
    KEXPECT_EQ(m[1], 0ul);
    KEXPECT_EQ(m[2], 0x3eul);

    unsigned long s[3], d[3];
    make_map(s, 70, {0, 31, 32, 69});
    // Bits 0, 31 and 32 move to 33, 64 and 65; 69 would become 102 and falls off the end.
    bitmap_shift_left(d, s, 33, 70);
    unsigned long e[3];
    make_map(e, 70, {33, 64, 65});
    KEXPECT_TRUE(bitmap_equal(d, e, 70));
    KEXPECT_EQ(d[0], 0ul);
    // Bit 0 drops out, and 31, 32 and 69 become 0, 1 and 38.
    bitmap_shift_right(d, s, 31, 70);
    make_map(e, 70, {0, 1, 38});
    KEXPECT_TRUE(bitmap_equal(d, e, 70));
    KEXPECT_EQ(d[2], 0ul);
    // In place, and by more than the length.
    bitmap_shift_right(s, s, 1, 70);
    make_map(e, 70, {30, 31, 68});
    KEXPECT_TRUE(bitmap_equal(s, e, 70));
    bitmap_shift_left(s, s, 200, 70);
    KEXPECT_TRUE(bitmap_empty(s, 70));
}

KTEST(bitmap, areas_and_regions)
{
    unsigned long m[2] = {0x3, 0};
    // The last argument is an alignment mask. Bits 0 and 1 are taken, so the first free pair
    // starts at 2, but a mask of 3 moves the start up to 4.
    KEXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 2, 3), 4ul);
    KEXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 2, 0), 2ul);
    // Failure shows as a start too late for the run to fit: seven bits out of eight can begin only
    // at 0 or 1.
    KEXPECT_GT(bitmap_find_next_zero_area(m, 8, 0, 7, 0), 8ul - 7);

    unsigned long full = 0xff;
    KEXPECT_EQ(bitmap_find_free_region(&full, 8, 0), -ENOMEM);
    unsigned long r[2] = {0, 0};
    // The last argument is an order, so 5 asks for 32 bits aligned to 32. Two such regions fill
    // the map and the third request fails.
    KEXPECT_EQ(bitmap_find_free_region(r, 64, 5), 0);
    KEXPECT_EQ(bitmap_find_free_region(r, 64, 5), 32);
    KEXPECT_EQ(bitmap_find_free_region(r, 64, 5), -ENOMEM);
    bitmap_release_region(r, 0, 5);
    KEXPECT_EQ(r[0], 0ul);
    KEXPECT_EQ(bitmap_allocate_region(r, 4, 2), 0);
    KEXPECT_EQ(r[0], 0xf0ul);
    // Bits 4 and 5 lie inside the region 4 to 7 just taken.
    KEXPECT_EQ(bitmap_allocate_region(r, 4, 1), -EBUSY);
    KEXPECT_EQ(bitmap_find_free_region(r, 32, 2), 0);
    // Bits 0 to 3 went to the previous call and 4 to 7 were taken before it, so the next aligned
    // group of four starts at 8.
    KEXPECT_EQ(bitmap_find_free_region(r, 32, 2), 8);
}

KTEST(bitmap, renumbering)
{
    unsigned long old_map, new_map, src, dst;
    make_map(&old_map, 32, {4, 5});
    make_map(&new_map, 32, {0});
    make_map(&src, 32, {4, 5, 7});
    // The nth set bit of the old map goes to the nth of the new one, wrapping when the new map has
    // fewer, so 4 and 5 both land on 0. Bit 7 is not in the old map and stays put.
    bitmap_remap(&dst, &src, &old_map, &new_map, 32);
    unsigned long e;
    make_map(&e, 32, {0, 7});
    KEXPECT_EQ(dst, e);
    KEXPECT_EQ(bitmap_bitremap(5, &old_map, &new_map, 32), 0);
    KEXPECT_EQ(bitmap_bitremap(6, &old_map, &new_map, 32), 6);

    // Ordinals count set bits from 0: among 4, 5 and 7, position 7 has ordinal 2. A clear position
    // gives -1.
    KEXPECT_EQ(bitmap_pos_to_ord(&src, 7, 32), 2);
    KEXPECT_EQ(bitmap_pos_to_ord(&src, 6, 32), -1);
    KEXPECT_EQ(bitmap_ord_to_pos(&src, 1, 32), 5);
    // There is no fourth set bit, and the answer 0 looks the same as position 0.
    KEXPECT_EQ(bitmap_ord_to_pos(&src, 3, 32), 0);

    unsigned long rel;
    make_map(&rel, 32, {2, 4, 6, 8});
    make_map(&src, 32, {0, 3});
    // Bit n of the source picks the nth set bit of the relative map: 0 picks 2 and 3 picks 8.
    bitmap_onto(&dst, &src, &rel, 32);
    make_map(&e, 32, {2, 8});
    KEXPECT_EQ(dst, e);

    unsigned long wide[2];
    make_map(wide, 64, {35, 3});
    unsigned long folded[2];
    // Positions are reduced modulo 32, so 35 and 3 merge into bit 3, value 8. A fold size of 0
    // gives an empty map.
    bitmap_fold(folded, wide, 32, 64);
    KEXPECT_EQ(folded[0], 8ul);
    KEXPECT_EQ(folded[1], 0ul);
    bitmap_fold(folded, wide, 0, 64);
    KEXPECT_TRUE(bitmap_empty(folded, 64));
}
