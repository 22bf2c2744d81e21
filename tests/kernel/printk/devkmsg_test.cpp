// /dev/kmsg read from inside the kernel: one record per read in its line
// format, with the text and the dictionary escaped, a short buffer losing
// the record, and a reader overtaken by the ring told so once.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/ktest.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <drelm/syslog.h>
#include "../fs/fs_test_util.h"
#include "../../../kernel/printk/internal.h"

namespace {

// A reader of its own, placed after the newest record.
struct [[nodiscard]] kmsg_reader {
    file f = {};
    int err;

    kmsg_reader()
    {
        f.f_flags = O_RDONLY | O_NONBLOCK;
        err = kmsg_fops.open(nullptr, &f);
        if (!err)
            err = (int)kmsg_fops.llseek(&f, 0, SEEK_END);
    }
    ~kmsg_reader()
    {
        if (!err)
            kmsg_fops.release(nullptr, &f);
    }
    long read(char* buf, size_t size)
    {
        kernel_ds_guard ds;
        loff_t pos = 0;
        long n = kmsg_fops.read(&f, buf, size - 1, &pos);
        buf[n > 0 ? n : 0] = '\0';
        return n;
    }
};

struct record_case {
    const char* what;
    int facility, level;
    const char* dict;
    size_t dict_len;
    const char* text;
    const char* prefix;  // "facility * 8 + level,"
    const char* body;    // what follows the header's ';'
};

const record_case record_cases[] = {
    {"plain", 0, 6, nullptr, 0, "abc", "6,", "abc\n"},
    {"escapes", 0, 6, nullptr, 0, "a\tb\\c", "6,", "a\\x09b\\x5cc\n"},
    {"facility", 1, 3, nullptr, 0, "user", "11,", "user\n"},
    {"dictionary", 0, 6, "SUBSYSTEM=usb\0DEVICE=c189:1", 27, "plugged", "6,",
     "plugged\n SUBSYSTEM=usb\n DEVICE=c189:1\n"},
    {"dictionary escapes", 0, 4, "K=a\tb", 5, "x", "4,", "x\n K=a\\x09b\n"},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, devkmsg, record_lines)
{
    static char line[1024];
    for (const record_case& c : record_cases) {
        kmsg_reader r;
        KASSERT_EQ(r.err, 0);
        printk_emit(c.facility, c.level, c.dict, c.dict_len, "%s\n", c.text);
        long n = r.read(line, sizeof(line));
        KEXPECT_GT(n, 0l);
        // "prefix,sequence,microseconds,-;body"
        const char* semi = strchr(line, ';');
        bool ok = n > 0 && !strncmp(line, c.prefix, strlen(c.prefix)) && semi && semi[-1] == '-' &&
                  semi[-2] == ',' && !strcmp(semi + 1, c.body);
        if (!ok)
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: got \"%s\"", c.what, line);
        KEXPECT_EQ(r.read(line, sizeof(line)), (long)-EAGAIN);
    }
}

KTEST_STAGE(KTEST_LATE, devkmsg, short_buffer_loses_the_record)
{
    char line[256];
    kmsg_reader r;
    KASSERT_EQ(r.err, 0);
    printk_emit(0, 6, nullptr, 0, "a record longer than eight bytes\n");
    KEXPECT_EQ(r.read(line, 8), (long)-EINVAL);
    KEXPECT_EQ(r.read(line, sizeof(line)), (long)-EAGAIN);
}

KTEST_STAGE(KTEST_LATE, devkmsg, overtaken_reader_is_told_once)
{
    static char line[1024];
    kmsg_reader r;
    KASSERT_EQ(r.err, 0);
    printk_emit(0, 6, nullptr, 0, "the record the reader will lose\n");
    u64 lost = log_next_seq - 1;
    // Debug records stay off the console; enough of them wrap the ring.
    static char filler[201];
    memset(filler, 'f', sizeof(filler) - 1);
    for (int i = 0; i < 100000 && READ_ONCE(log_first_seq) <= lost; i++)
        printk_emit(0, 7, nullptr, 0, "%s\n", filler);
    KASSERT_TRUE(READ_ONCE(log_first_seq) > lost);

    KEXPECT_EQ(r.read(line, sizeof(line)), (long)-EPIPE);
    // Then on from the oldest record still there.
    long n = r.read(line, sizeof(line));
    KEXPECT_GT(n, 0l);
    KEXPECT_TRUE(strstr(line, "ffff") != nullptr);
}
