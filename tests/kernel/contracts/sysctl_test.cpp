// Sysctl value handlers driven with kernel buffers as reads and writes of
// their files would drive them, and the registry's merging of tables.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>
#include <asm/uaccess.h>

namespace {

struct io_result {
    int ret;
    size_t len;
    loff_t pos;
};

// One read or write of the entry's file through its handler.
io_result do_io(ctl_table* t, int write, char* buf, size_t len, loff_t pos = 0)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = t->proc_handler(t, write, buf, &len, &pos);
    set_fs(old);
    return {ret, len, pos};
}

io_result write_text(ctl_table* t, const char* text)
{
    static char buf[64];
    strlcpy(buf, text, sizeof(buf));
    return do_io(t, 1, buf, strlen(buf));
}

// Reads the entry into buf (terminated); returns the handler's result.
io_result read_text(ctl_table* t, char* buf, size_t size, loff_t pos = 0)
{
    memset(buf, 0, size);
    return do_io(t, 0, buf, size - 1, pos);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, sysctl, integer_vectors_read_and_write)
{
    int vec[4] = {7, 4, 1, 7};
    ctl_table t = {.procname = "printk", .data = vec, .maxlen = sizeof(vec), .mode = 0644,
                   .proc_handler = proc_dointvec};
    char buf[64];

    io_result r = read_text(&t, buf, sizeof(buf));
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_STREQ(buf, "7\t4\t1\t7\n");
    KEXPECT_EQ(r.pos, 8);
    // One read returns the whole value; a second at its end returns nothing.
    r = read_text(&t, buf, sizeof(buf), 8);
    KEXPECT_EQ(r.len, 0u);

    r = write_text(&t, "5\n");
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_EQ(r.len, 2u);
    KEXPECT_EQ(vec[0], 5);
    KEXPECT_EQ(vec[1], 4);

    // A fifth number does not fit and stays unconsumed.
    r = write_text(&t, "5 6 7 8 9");
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_EQ(r.len, 8u);
    KEXPECT_EQ(vec[3], 8);

    r = write_text(&t, "-3 0x10");
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_EQ(vec[0], -3);
    KEXPECT_EQ(vec[1], 16);
    read_text(&t, buf, sizeof(buf));
    KEXPECT_STREQ(buf, "-3\t16\t7\t8\n");
}

KTEST_STAGE(KTEST_LATE, sysctl, integer_writes_refused)
{
    int value = 3;
    int zero = 0, limit = 10000;
    ctl_table plain = {.procname = "v", .data = &value, .maxlen = sizeof(int), .mode = 0644,
                       .proc_handler = proc_dointvec};
    ctl_table bounded = {.procname = "b", .data = &value, .maxlen = sizeof(int), .mode = 0644,
                         .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &limit};

    struct {
        ctl_table* t;
        const char* text;
    } const cases[] = {
        {&plain, "   \n"},     // only blanks
        {&plain, "12a"},       // garbage after the number
        {&plain, "x"},         // no number at all
        {&bounded, "10001"},   // above the maximum
        {&bounded, "-1"},      // below the minimum
    };
    for (const auto& c : cases) {
        io_result r = write_text(c.t, c.text);
        KEXPECT_EQ(r.ret, -EINVAL);
        KEXPECT_EQ(value, 3);
    }
    // Writing nothing does nothing.
    io_result r = write_text(&plain, "");
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_EQ(r.len, 0u);
    KEXPECT_EQ(value, 3);
    KEXPECT_EQ(write_text(&bounded, "10000").ret, 0);
    KEXPECT_EQ(value, 10000);

    // A flag that can only be raised.
    int disabled = 0, one = 1;
    ctl_table flag = {.procname = "modules_disabled", .data = &disabled, .maxlen = sizeof(int), .mode = 0644,
                      .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &one};
    KEXPECT_EQ(write_text(&flag, "0").ret, -EINVAL);
    KEXPECT_EQ(write_text(&flag, "1").ret, 0);
    KEXPECT_EQ(write_text(&flag, "0").ret, -EINVAL);
    KEXPECT_EQ(disabled, 1);
}

KTEST_STAGE(KTEST_LATE, sysctl, jiffies_and_unsigned_long_conversions)
{
    int ticks = 0;
    ctl_table secs = {.procname = "printk_ratelimit", .data = &ticks, .maxlen = sizeof(int), .mode = 0644,
                      .proc_handler = proc_dointvec_jiffies};
    char buf[32];

    KEXPECT_EQ(write_text(&secs, "5").ret, 0);
    KEXPECT_EQ(ticks, 5 * HZ);
    read_text(&secs, buf, sizeof(buf));
    KEXPECT_STREQ(buf, "5\n");
    KEXPECT_EQ(write_text(&secs, "2147484").ret, -EINVAL);

    ctl_table ms = {.procname = "ms", .data = &ticks, .maxlen = sizeof(int), .mode = 0644,
                    .proc_handler = proc_dointvec_ms_jiffies};
    KEXPECT_EQ(write_text(&ms, "250").ret, 0);
    KEXPECT_EQ(ticks, (int)msecs_to_jiffies(250));

    unsigned long max_files = 1000;
    ctl_table ul = {.procname = "file-max", .data = &max_files, .maxlen = sizeof(unsigned long), .mode = 0644,
                    .proc_handler = proc_doulongvec_minmax};
    // Negative values are passed over silently.
    io_result r = write_text(&ul, "-1");
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_EQ(r.len, 2u);
    KEXPECT_EQ(max_files, 1000ul);
    r = write_text(&ul, "4096 ");
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_EQ(max_files, 4096ul);
    read_text(&ul, buf, sizeof(buf));
    KEXPECT_STREQ(buf, "4096\n");
}

KTEST_STAGE(KTEST_LATE, sysctl, strings_read_in_pieces)
{
    char value[32] = "12345678901234567890";
    ctl_table t = {.procname = "s", .data = value, .maxlen = sizeof(value), .mode = 0644,
                   .proc_handler = proc_dostring};
    char buf[32];

    memset(buf, 0, sizeof(buf));
    io_result r = do_io(&t, 0, buf, 10);
    KEXPECT_EQ(r.len, 10u);
    KEXPECT_MEMEQ(buf, "1234567890", 10);
    r = read_text(&t, buf, sizeof(buf), r.pos);
    KEXPECT_STREQ(buf, "1234567890\n");
    KEXPECT_EQ(r.pos, 21);

    // A write keeps up to the newline and at most maxlen - 1 bytes, and
    // counts everything written as consumed.
    char small[4] = "abc";
    ctl_table s4 = {.procname = "s4", .data = small, .maxlen = sizeof(small), .mode = 0644,
                    .proc_handler = proc_dostring};
    r = write_text(&s4, "wxyz\nmore");
    KEXPECT_EQ(r.ret, 0);
    KEXPECT_STREQ(small, "wxy");
    KEXPECT_EQ(r.pos, 9);
}

KTEST_STAGE(KTEST_LATE, sysctl, bitmaps_as_ranges)
{
    unsigned long bits[1] = {(1ul << 1) | (1ul << 2) | (1ul << 3) | (1ul << 8)};
    ctl_table t = {.procname = "ports", .data = bits, .maxlen = 16, .mode = 0644,
                   .proc_handler = proc_do_large_bitmap};
    char buf[32];

    read_text(&t, buf, sizeof(buf));
    KEXPECT_STREQ(buf, "1-3,8\n");

    const char* const refused[] = {"3-1", "16", "2-16", "-1", "1,x"};
    for (const char* text : refused) {
        KEXPECT_EQ(write_text(&t, text).ret, -EINVAL);
        KEXPECT_EQ(bits[0], (1ul << 1) | (1ul << 2) | (1ul << 3) | (1ul << 8));
    }

    KEXPECT_EQ(write_text(&t, "0,5-6\n").ret, 0);
    KEXPECT_EQ(bits[0], (1ul << 0) | (1ul << 5) | (1ul << 6));
}

KTEST_STAGE(KTEST_LATE, sysctl, registry_merges_directories)
{
    static int a = 1, b = 2;
    static ctl_table files_a[] = {
        {.procname = "alpha", .data = &a, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table files_b[] = {
        {.procname = "beta", .data = &b, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table dup[] = {
        {.procname = "alpha", .data = &b, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table no_data[] = {
        {.procname = "gamma", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };

    ctl_table_header* ha = register_sysctl("ktest/contracts", files_a);
    KASSERT_NE(ha, nullptr);
    ctl_table_header* hb = register_sysctl("ktest/contracts", files_b);
    KEXPECT_NE(hb, nullptr);
    // Both tables live in one directory.
    KEXPECT_EQ(ha->parent, hb ? hb->parent : nullptr);

    // A second entry of the same name, and a table that fails its check,
    // are refused.
    KEXPECT_EQ(register_sysctl("ktest/contracts", dup), nullptr);
    KEXPECT_EQ(register_sysctl("ktest/contracts", no_data), nullptr);

    ctl_table_header* head;
    ctl_table* e = sysctl_lookup_entry(&head, ha->parent, "beta", 4);
    KEXPECT_EQ(e, &files_b[0]);
    if (e)
        sysctl_head_finish(head);

    unregister_sysctl_table(hb);
    KEXPECT_EQ(sysctl_lookup_entry(&head, ha->parent, "beta", 4), nullptr);
    unregister_sysctl_table(ha);

    // The name is free again.
    ha = register_sysctl("ktest/contracts", dup);
    KEXPECT_NE(ha, nullptr);
    unregister_sysctl_table(ha);
}

KTEST_STAGE(KTEST_LATE, sysctl, table_trees_get_a_header)
{
    static int v = 0;
    static ctl_table leaf[] = {
        {.procname = "leaf", .data = &v, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static ctl_table mixed[] = {
        {.procname = "file", .data = &v, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {.procname = "sub", .mode = 0555, .child = leaf},
        {},
    };
    static ctl_table top[] = {
        {.procname = "ktest_tree", .mode = 0555, .child = mixed},
        {},
    };

    ctl_table_header* h = register_sysctl_table(top);
    KASSERT_NE(h, nullptr);
    unregister_sysctl_table(h);
    // Unregistration took everything out: the tree registers again.
    h = register_sysctl_table(top);
    KEXPECT_NE(h, nullptr);
    unregister_sysctl_table(h);
}
