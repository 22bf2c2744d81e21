// Hex conversion, hex dumps and human-readable sizes.
#include <drelm/ktest.h>
#include <drelm/hexdump.h>
#include <drelm/string.h>
#include <drelm/string_helpers.h>

// Checks hex parsing, hex dump lines and size strings against exact expected text. The dump is
// first compared for a range of row and group sizes, then repeated with each buffer size from 1 to
// 79 to show that a line is cut and terminated inside the room it was given.
KTEST(hexdump, hex_to_bin)
{
    KEXPECT_EQ(hex_to_bin('0'), 0);
    KEXPECT_EQ(hex_to_bin('9'), 9);
    KEXPECT_EQ(hex_to_bin('a'), 10);
    KEXPECT_EQ(hex_to_bin('F'), 15);
    KEXPECT_EQ(hex_to_bin('g'), -1);
    KEXPECT_EQ(hex_to_bin(' '), -1);

    u8 out[4] = {0, 0, 0, 0};
    // The count is in output bytes, so each one consumes two digits.
    KEXPECT_EQ(hex2bin(out, "zz", 1), -1);
    KEXPECT_EQ(hex2bin(out, "a1B2", 2), 0);
    KEXPECT_EQ(out[0], 0xa1);
    KEXPECT_EQ(out[1], 0xb2);
    // The bad digit belongs to the second byte, after out[0] was already stored: a failed call can
    // leave the output partly written.
    KEXPECT_EQ(hex2bin(out, "01x2", 2), -1);
    KEXPECT_EQ(out[0], 0x01);
}

KTEST(hexdump, lines)
{
    // Bytes from 0x80 up must show as dots in the text column, as control codes do, while 0x20
    // shows as itself.
    static const u8 bytes[16] = {0x00, 0x7f, 0x80, 0xa0, 0x20, 0x41, 0x0a, 0xff,
                                 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};
    // Groups of 2, 4 and 8 are read as whole little-endian words, hence the alignment and the
    // reversed order: 41 42 43 44 prints as 44434241.
    static const u8 letters[16] __aligned(8) = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                                                0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50};
    struct {
        const u8* data;
        size_t len;
        int rowsize, groupsize;
        bool ascii;
        const char* line;
    } const cases[] = {
        {bytes, 16, 16, 1, true, "00 7f 80 a0 20 41 0a ff 30 31 32 33 34 35 36 37  .... A..01234567"},
        {letters, 16, 16, 4, false, "44434241 48474645 4c4b4a49 504f4e4d"},
        {letters, 16, 16, 2, false, "4241 4443 4645 4847 4a49 4c4b 4e4d 504f"},
        {letters, 16, 16, 8, false, "4847464544434241 504f4e4d4c4b4a49"},
        {letters, 4, 16, 4, true, "44434241  ABCD"},
        {letters, 3, 16, 2, false, "41 42 43"},  // not a multiple of the group size
        {letters, 2, 7, 1, true, "41 42                                            AB"},
        {letters, 0, 16, 1, true, ""},
        {letters, 40, 16, 1, false, "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50"},
    };
    // A row size of 7 is treated as 16, which keeps the text column where a full row would put it.
    // A length of 40 is cut to one row.
    for (const auto& c : cases) {
        char line[160];
        hex_dump_to_buffer(c.data, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
        KEXPECT_STREQ(line, c.line);
    }
}

KTEST(hexdump, short_line_buffers_are_never_overrun)
{
    static const u8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (size_t room = 1; room < 80; room++) {
        char line[96];
        memset(line, '#', sizeof(line));
        hex_dump_to_buffer(bytes, 16, 16, 1, line, room, true);
        KEXPECT_LT(strlen(line), room);
        // line[room] is the first byte past the room given. The array has 96 bytes, so this index
        // stays inside it up to the last round.
        KEXPECT_EQ(line[room], '#');
        hex_dump_to_buffer(bytes, 16, 16, 4, line, room, true);
        KEXPECT_LT(strlen(line), room);
        KEXPECT_EQ(line[room], '#');
    }
}

KTEST(hexdump, string_get_size)
{
    struct {
        u64 size;
        string_size_units units;
        const char* text;
    } const cases[] = {
        {1000, STRING_UNITS_10, "1.00 kB"},
        {1536, STRING_UNITS_10, "1.53 kB"},
        {1536, STRING_UNITS_2, "1.50 KiB"},
        {1023, STRING_UNITS_2, "1023 B"},
        {100000, STRING_UNITS_2, "97.6 KiB"},
        {1999, STRING_UNITS_10, "1.99 kB"},
        {~0ULL, STRING_UNITS_10, "18.4 EB"},
        {~0ULL, STRING_UNITS_2, "15.9 EiB"},
        {0, STRING_UNITS_10, "0 B"},
        {123456789, STRING_UNITS_10, "123 MB"},
    };
    // Sizes keep three significant digits and are cut, not rounded: 1999 gives 1.99 and 100000 /
    // 1024 = 97.65 gives 97.6.
    for (const auto& c : cases) {
        char buf[32];
        KEXPECT_EQ(string_get_size(c.size, c.units, buf, sizeof(buf)), 0);
        KEXPECT_STREQ(buf, c.text);
    }
}
