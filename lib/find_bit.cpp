// Searching bitmaps for set and clear bits, a word at a time.  Words wholly
// beyond the size are never read.
#include <drelm/bitops.h>

namespace {

// Shared by both forward searches: `invert` turns a search for clear bits
// into one for set bits.
unsigned long find_next(const unsigned long* addr, unsigned long size, unsigned long offset,
                        unsigned long invert)
{
    if (offset >= size)
        return size;
    const unsigned long* p = addr + BIT_WORD(offset);
    unsigned long base = offset & ~(BITS_PER_LONG - 1UL);
    unsigned long word = (*p ^ invert) & (~0UL << (offset % BITS_PER_LONG));
    for (;;) {
        if (size - base < BITS_PER_LONG) {
            // The last, partial word: bits at and above size do not count.
            word &= ~0UL >> (BITS_PER_LONG - (size - base));
            return word ? base + __ffs(word) : size;
        }
        if (word)
            return base + __ffs(word);
        base += BITS_PER_LONG;
        if (base >= size)
            return size;
        word = *++p ^ invert;
    }
}

}  // namespace

extern "C" {

unsigned long find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset)
{
    return find_next(addr, size, offset, 0);
}

unsigned long find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset)
{
    return find_next(addr, size, offset, ~0UL);
}

unsigned long find_last_bit(const unsigned long* addr, unsigned long size)
{
    if (!size)
        return size;
    unsigned long words = BIT_WORD(size - 1);
    unsigned long word = addr[words];
    if (size % BITS_PER_LONG)
        word &= ~0UL >> (BITS_PER_LONG - size % BITS_PER_LONG);
    for (;;) {
        if (word)
            return words * BITS_PER_LONG + __fls(word);
        if (!words)
            return size;
        word = addr[--words];
    }
}

}  // extern "C"
