// The text forms of bitmaps: hex chunks and lists, printed and parsed.
#include <drelm/ktest.h>
#include <drelm/bitmap.h>
#include <drelm/errno.h>
#include <drelm/cpp.h>

namespace {

// Clears the map before setting the listed bits, because the tests reuse one array for many
// patterns and start with it uninitialised.
void make_map(unsigned long* map, int nbits, std::initializer_list<int> bits)
{
    bitmap_zero(map, nbits);
    for (int b : bits)
        __set_bit(b, map);
}

}  // namespace

KTEST(bitmap, printing)
{
    char buf[64];
    unsigned long m[2];
    make_map(m, 37, {0, 36});
    // Chunks hold 32 bits, the highest first. The 5 bits left over need two digits, which with the
    // comma and eight more digits makes 11 characters. Bit 36 is bit 4 of the top chunk, hence
    // "10".
    KEXPECT_EQ(bitmap_scnprintf(buf, sizeof(buf), m, 37), 11);
    KEXPECT_STREQ(buf, "10,00000001");
    make_map(m, 8, {0, 1, 2, 3});
    bitmap_scnprintf(buf, sizeof(buf), m, 8);
    KEXPECT_STREQ(buf, "0f");
    make_map(m, 2, {0, 1});
    bitmap_scnprintf(buf, sizeof(buf), m, 2);
    KEXPECT_STREQ(buf, "3");
    make_map(m, 64, {0});
    bitmap_scnprintf(buf, sizeof(buf), m, 64);
    KEXPECT_STREQ(buf, "00000000,00000001");
    // Five bytes hold four digits and the NUL; the result counts what was written, not what the
    // full text would need.
    KEXPECT_EQ(bitmap_scnprintf(buf, 5, m, 64), 4);
    KEXPECT_STREQ(buf, "0000");

    make_map(m, 32, {0, 1, 2, 3, 5, 6, 9});
    KEXPECT_EQ(bitmap_scnlistprintf(buf, sizeof(buf), m, 32), 9);
    KEXPECT_STREQ(buf, "0-3,5-6,9");
    bitmap_zero(m, 32);
    // The marker shows whether the buffer is written: an empty map stores just the NUL, and a size
    // of 0 must leave the buffer alone.
    buf[0] = 'x';
    KEXPECT_EQ(bitmap_scnlistprintf(buf, sizeof(buf), m, 32), 0);
    KEXPECT_STREQ(buf, "");
    buf[0] = 'x';
    KEXPECT_EQ(bitmap_scnlistprintf(buf, 0, m, 32), 0);
    KEXPECT_EQ(buf[0], 'x');
}

KTEST(bitmap, parsing_masks)
{
    // Leading zeros do not count toward the width, so nine digits with value 1 fit in 8 bits, and
    // a zero chunk in front is accepted. A single chunk with nine significant digits overflows
    // even when the map has 64 bits.
    struct {
        const char* text;
        int nbits;
        int result;
        unsigned long w0, w1;
    } const cases[] = {
        {"ff", 8, 0, 0xff, 0},
        {"1ff", 8, -EOVERFLOW, 0, 0},
        {"000000001", 8, 0, 1, 0},
        {"1 2", 32, -EINVAL, 0, 0},
        {" 12 ", 32, 0, 0x12, 0},
        {"f,00000000", 64, 0, 0, 0xf},
        {"", 32, -EINVAL, 0, 0},
        {"g", 32, -EINVAL, 0, 0},
        {"123456789", 64, -EOVERFLOW, 0, 0},
        {"1,00000000", 32, -EOVERFLOW, 0, 0},
        {"0,00000003", 32, 0, 3, 0},
    };
    for (const auto& c : cases) {
        unsigned long m[2] = {0, 0};
        KEXPECT_EQ(bitmap_parse(c.text, strlen(c.text), m, c.nbits), c.result);
        // The map is compared only after success; the contents left by a failed parse are not
        // checked.
        if (c.result == 0) {
            KEXPECT_EQ(m[0], c.w0);
            if (c.nbits > 32)
                KEXPECT_EQ(m[1], c.w1);
        }
    }
}

KTEST(bitmap, parsing_lists)
{
    // A newline ends the list, so the 9 behind it is not set and the result stays 0xf + 0x100 =
    // 0x10f. Malformed text gives -EINVAL, well-formed numbers beyond the map -ERANGE. 4294967296
    // is 2^32 and must not wrap round to bit 0.
    struct {
        const char* text;
        int nbits;
        int result;
        unsigned long w0;
    } const cases[] = {
        {"0-3,8\n", 32, 0, 0x10f},
        {"0-3,8\n9", 32, 0, 0x10f},
        {"3-1", 32, -EINVAL, 0},
        {"-3", 32, -EINVAL, 0},
        {"1--2", 32, -EINVAL, 0},
        {"0-32", 32, -ERANGE, 0},
        {"1 ,2", 32, -EINVAL, 0},
        {"31", 32, 0, 0x80000000},
        {"4294967296", 32, -ERANGE, 0},
        {"", 32, -EINVAL, 0},
        {"1,,2", 32, -EINVAL, 0},
        {"a", 32, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        unsigned long m = 0;
        KEXPECT_EQ(bitmap_parselist(c.text, &m, c.nbits), c.result);
        if (c.result == 0)
            KEXPECT_EQ(m, c.w0);
    }
}
