// The kernel log: record format, level prefixes, continuation lines, the
// ring's dropping and wrapping, and the record-to-text conversion.
#include <drelm/ktest.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include "../../../kernel/printk/internal.h"

extern "C" bool printk_time;

// The newest record in the log.
static log_record* last_record(void)
{
    u32 idx = log_first_idx;
    log_record* last = nullptr;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        last = log_from_idx(idx);
        idx = log_next(idx);
    }
    return last;
}

static bool text_is(log_record* r, const char* text, size_t len)
{
    return r && r->text_len == len && memcmp(r->text(), text, len) == 0;
}

KTEST(log, level_prefix_and_flags_table)
{
    struct {
        int facility;
        const char* msg;
        const char* text;
        size_t text_len;
        u8 level;
        u8 flags;
    } const cases[] = {
        // Kernel messages are parsed for a level prefix.
        {0, "\0013abc\n", "abc", 3, 3, LOG_PREFIX | LOG_NEWLINE},
        {0, "\0017dbg\n", "dbg", 3, 7, LOG_PREFIX | LOG_NEWLINE},
        // The default-level prefix is stripped and leaves the default level.
        {0, "\001dxyz\n", "xyz", 3, 4, LOG_PREFIX | LOG_NEWLINE},
        {0, "plain\n", "plain", 5, 4, LOG_NEWLINE},
        // Any other byte after the marker stays in the text.
        {0, "\0019odd\n", "\0019odd", 5, 4, LOG_NEWLINE},
        // Other facilities are never parsed for a prefix.
        {1, "\0013abc\n", "\0013abc", 5, 4, LOG_NEWLINE},
    };
    for (const auto& c : cases) {
        u64 before = log_next_seq;
        printk_emit(c.facility, -1, nullptr, 0, "%s", c.msg);
        KEXPECT_EQ(log_next_seq, before + 1);
        log_record* r = last_record();
        KASSERT_TRUE(r);
        KEXPECT_TRUE(text_is(r, c.text, c.text_len));
        KEXPECT_EQ(r->level(), c.level);
        KEXPECT_EQ(r->flags() & ~LOG_NOCONS, c.flags);
        KEXPECT_EQ(r->facility, c.facility);
        KEXPECT_EQ(r->len % 8, 0);
    }
}

KTEST(log, explicit_level_wins_over_prefix)
{
    printk_emit(0, 2, nullptr, 0, "\0016lvl\n");
    log_record* r = last_record();
    KASSERT_TRUE(r);
    KEXPECT_TRUE(text_is(r, "lvl", 3));
    KEXPECT_EQ(r->level(), 2);
}

KTEST(log, dictionary_is_stored_after_text)
{
    static const char dict[] = "SUBSYSTEM=test\0DEVICE=+t:1";
    printk_emit(0, 6, dict, sizeof(dict) - 1, "with dict");
    log_record* r = last_record();
    KASSERT_TRUE(r);
    KEXPECT_TRUE(text_is(r, "with dict", 9));
    KEXPECT_EQ(r->dict_len, sizeof(dict) - 1);
    KEXPECT_MEMEQ(r->dict(), dict, sizeof(dict) - 1);
    // A dictionary always starts and ends a line.
    KEXPECT_EQ(r->flags() & (LOG_PREFIX | LOG_NEWLINE), LOG_PREFIX | LOG_NEWLINE);
}

KTEST(log, continuation_joins_one_line)
{
    u64 before = log_next_seq;
    printk("cont-a");
    KEXPECT_EQ(log_next_seq, before);
    printk("cont-b\n");
    KEXPECT_EQ(log_next_seq, before + 1);
    log_record* r = last_record();
    KASSERT_TRUE(r);
    KEXPECT_TRUE(text_is(r, "cont-acont-b", 12));
    KEXPECT_TRUE(r->flags() & LOG_NEWLINE);
}

KTEST(log, prefixed_line_flushes_open_fragment)
{
    u64 before = log_next_seq;
    printk("frag");
    printk(KERN_INFO "whole\n");
    KEXPECT_EQ(log_next_seq, before + 2);
    log_record* r = last_record();
    KASSERT_TRUE(r);
    KEXPECT_TRUE(text_is(r, "whole", 5));
}

KTEST(log, long_fragments_are_flushed_at_80_percent)
{
    static char frag[800];
    memset(frag, '.', sizeof(frag));

    struct {
        size_t len;
        u64 records;  // records stored by the fragment itself
    } const cases[] = {{793, 0}, {794, 1}};
    for (const auto& c : cases) {
        frag[c.len] = 0;
        u64 before = log_next_seq;
        printk("%s", frag);
        KEXPECT_EQ(log_next_seq - before, c.records);
        if (c.records) {
            log_record* r = last_record();
            KASSERT_TRUE(r);
            KEXPECT_EQ(r->text_len, c.len);
            KEXPECT_TRUE(r->flags() & LOG_CONT);
        }
        printk("\n");
        frag[c.len] = '.';
    }
}

KTEST(log, print_time_prefix)
{
    bool saved = printk_time;
    char buf[32];

    printk_time = false;
    KEXPECT_EQ(print_time(1234567890ull, buf), (size_t)0);

    printk_time = true;
    size_t n = print_time(1234567890ull, buf);
    buf[n] = 0;
    KEXPECT_STREQ(buf, "[    1.234567] ");
    KEXPECT_EQ(n, (size_t)15);
    // Without a buffer only the length is counted, and it is the same.
    KEXPECT_EQ(print_time(1234567890ull, nullptr), n);
    printk_time = saved;
}

// A record built by hand, so that the conversion can be checked alone.
struct fake_record {
    log_record hdr;
    char text[32];
} __aligned(8);

static void make_record(fake_record* r, const char* text, u8 facility, u8 level, u8 flags)
{
    memset(r, 0, sizeof(*r));
    r->hdr.text_len = strlen(text);
    memcpy(r->text, text, r->hdr.text_len);
    r->hdr.facility = facility;
    r->hdr.flags_level = (u8)(level << 5 | flags);
    r->hdr.len = sizeof(*r);
}

KTEST(log, record_to_text_table)
{
    bool saved = printk_time;
    printk_time = false;
    struct {
        const char* text;
        u8 facility, level, flags;
        u8 prev;
        bool syslog;
        const char* out;
    } const cases[] = {
        // Each line of the text gets the syslog prefix.
        {"a\nb", 0, 6, LOG_NEWLINE, 0, true, "<6>a\n<6>b\n"},
        {"x", 1, 3, LOG_NEWLINE, 0, true, "<11>x\n"},
        {"x", 0, 3, LOG_NEWLINE, 0, false, "x\n"},
        // A fragment continuing an open fragment has no prefix and, without
        // its own end of line, no newline.
        {"y", 0, 6, LOG_CONT, LOG_CONT, true, "y"},
        {"z", 0, 6, LOG_CONT | LOG_NEWLINE, LOG_CONT, true, "z\n"},
        // After a whole line a fragment starts with a prefix.
        {"w", 0, 6, LOG_CONT, LOG_NEWLINE, true, "<6>w"},
    };
    for (const auto& c : cases) {
        fake_record r;
        char buf[64];
        make_record(&r, c.text, c.facility, c.level, c.flags);
        size_t n = msg_print_text(&r.hdr, c.prev, c.syslog, buf, sizeof(buf));
        buf[n] = 0;
        KEXPECT_STREQ(buf, c.out);
        KEXPECT_EQ(msg_print_text(&r.hdr, c.prev, c.syslog, nullptr, 0), n);
    }
    printk_time = saved;
}

KTEST(log, record_to_text_stops_before_overflow)
{
    fake_record r;
    char buf[8];
    make_record(&r, "abcd\nefgh", 0, 6, LOG_NEWLINE);
    // "<6>abcd\n" does not fit with its terminator room; nothing is written.
    size_t n = msg_print_text(&r.hdr, 0, true, buf, sizeof(buf));
    KEXPECT_EQ(n, (size_t)0);
}

// The ring: records are dropped oldest first until the new one fits, and a
// wrap marker is left where a record would not fit before the end.
KTEST(log, ring_drops_oldest_and_wraps)
{
    static char ring[2048] __aligned(8);
    static char text[84];
    struct step {
        u64 first_seq, next_seq;
        u32 first_idx, next_idx;
        bool wrapped;
        bool layout_ok;
        bool oldest_ok;
    };
    static step steps[64];

    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    char* saved_buf = log_buf;
    u32 saved_len = log_buf_len;
    u64 saved_first_seq = log_first_seq, saved_next_seq = log_next_seq;
    u32 saved_first_idx = log_first_idx, saved_next_idx = log_next_idx;

    log_buf = ring;
    log_buf_len = sizeof(ring);
    log_first_seq = log_next_seq = 0;
    log_first_idx = log_next_idx = 0;
    memset(ring, 0xee, sizeof(ring));

    for (unsigned i = 0; i < 64; i++) {
        u32 old_next = log_next_idx;
        memset(text, 'a' + i % 26, sizeof(text));
        snprintf(text, 8, "%07u", i);
        text[7] = '-';
        log_store(0, 6, LOG_NEWLINE, 1, nullptr, 0, text, sizeof(text));
        step& s = steps[i];
        s.first_seq = log_first_seq;
        s.next_seq = log_next_seq;
        s.first_idx = log_first_idx;
        s.next_idx = log_next_idx;
        s.wrapped = old_next != 0 && log_next_idx == 104 &&
                    reinterpret_cast<log_record*>(ring + old_next)->len == 0;
        // Walking the live records from the oldest must end at next_idx.
        u32 idx = log_first_idx;
        for (u64 seq = log_first_seq; seq < log_next_seq; seq++)
            idx = log_next(idx);
        s.layout_ok = idx == log_next_idx;
        char want[8];
        snprintf(want, sizeof(want), "%07u", (unsigned)log_first_seq);
        s.oldest_ok = memcmp(log_from_idx(log_first_idx)->text(), want, 7) == 0;
    }

    log_buf = saved_buf;
    log_buf_len = saved_len;
    log_first_seq = saved_first_seq;
    log_next_seq = saved_next_seq;
    log_first_idx = saved_first_idx;
    log_next_idx = saved_next_idx;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    // 104-byte records in 2048 bytes: 19 fit before the first wrap; after
    // it, keeping room for the next record and a wrap marker leaves 18.
    for (unsigned i = 0; i < 64; i++) {
        const step& s = steps[i];
        KEXPECT_EQ(s.next_seq, (u64)i + 1);
        KEXPECT_TRUE(s.layout_ok);
        KEXPECT_TRUE(s.oldest_ok);
        KEXPECT_EQ(s.next_seq - s.first_seq, (u64)(i < 19 ? i + 1 : 18));
        KEXPECT_EQ(s.wrapped, i == 19 || i == 38 || i == 57);
    }
    KEXPECT_EQ(steps[18].next_idx, 18u * 104 + 104);
}
