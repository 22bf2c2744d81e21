// Taint flags and the end markers of warnings.
#include <drelm/ktest.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include "../../../kernel/printk/internal.h"

KTEST(taint, text_shows_one_column_per_flag)
{
    unsigned long saved = tainted_mask;
    // Bit n of the mask shows as column n - 1 after "Tainted: ", so bits 1 and 9 put F in column 0
    // and W in column 8, with blanks for the clear flags between and after them.
    struct {
        unsigned long mask;
        const char* text;
    } const cases[] = {
        {0, "Not tainted"},
        {(1ul << 9) | (1ul << 1), "Tainted: F       W   "},
        {(1ul << 12) | (1ul << 5), "Tainted:     B      O"},
        {0x1ffe, "Tainted: FSRMBUDAWCIO"},
    };
    for (const auto& c : cases) {
        tainted_mask = c.mask;
        KEXPECT_STREQ(print_tainted(), c.text);
    }
    // The mask is global, so it is cleared to test add_taint() alone and then put back.
    tainted_mask = 0;
    add_taint(9, 0);
    KEXPECT_TRUE(test_taint(9));
    KEXPECT_FALSE(test_taint(1));
    KEXPECT_EQ(get_taint(), 1ul << 9);
    tainted_mask = saved;
}

static unsigned long long last_end_marker(void)
{
    log_record* last = nullptr;
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        last = log_from_idx(idx);
        idx = log_next(idx);
    }
    static char text[64];
    // Record text is copied by its length, cut to 63 bytes so that the terminator strstr() needs
    // still fits.
    size_t n = last->text_len < sizeof(text) - 1 ? last->text_len : sizeof(text) - 1;
    memcpy(text, last->text(), n);
    text[n] = 0;
    const char* p = strstr(text, "end trace ");
    if (!p)
        return 0;
    // Skips the 10 characters of "end trace " and parses the hex digits after it; 0 above means no
    // marker.
    return simple_strtoull(p + 10, nullptr, 16);
}

KTEST(taint, end_markers_count_up)
{
    // Each marker is read back before anything else is printed, because the helper looks only at
    // the newest record.
    print_oops_end_marker();
    unsigned long long first = last_end_marker();
    print_oops_end_marker();
    unsigned long long second = last_end_marker();
    KEXPECT_NE(first, 0ull);
    KEXPECT_EQ(second, first + 1);
}
