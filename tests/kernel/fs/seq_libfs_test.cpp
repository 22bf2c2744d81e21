// Sequential record files read in pieces, with seeks, records larger than
// the first buffer and escaped text; the bounded buffer copies of the
// simple-filesystem helpers and their numeric attribute files.
#include <drelm/ktest.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include "fs_test_util.h"

namespace {

// A sequence of records "rec N\n"; record `big` is 5000 bytes long.
struct rec_source {
    int count;
    int big;
};

rec_source source;

void* rs_start(seq_file*, loff_t* pos) { return *pos < source.count ? (void*)(long)(*pos + 1) : nullptr; }

void* rs_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return *pos < source.count ? (void*)(long)(*pos + 1) : nullptr;
}

void rs_stop(seq_file*, void*) {}

int rs_show(seq_file* m, void* v)
{
    long n = (long)v - 1;
    if (n == source.big) {
        for (int i = 0; i < 5000; i++)
            seq_putc(m, 'a' + i % 26);
        seq_putc(m, '\n');
        return 0;
    }
    seq_printf(m, "rec %ld\n", n);
    return 0;
}

const seq_operations rec_ops = {rs_start, rs_stop, rs_next, rs_show};

// The text the records make, built the straightforward way.
size_t expected_text(char* out, size_t size)
{
    size_t len = 0;
    for (int n = 0; n < source.count; n++) {
        if (n == source.big) {
            for (int i = 0; i < 5000 && len < size; i++)
                out[len++] = 'a' + i % 26;
            out[len++] = '\n';
        } else {
            len += snprintf(out + len, size - len, "rec %d\n", n);
        }
    }
    return len;
}

size_t read_all(file* f, char* out, size_t size, size_t chunk)
{
    size_t len = 0;
    for (;;) {
        ssize_t n = seq_read(f, out + len, min(chunk, size - len), &f->f_pos);
        if (n <= 0)
            break;
        len += n;
    }
    return len;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, seq_file, read_in_pieces_and_seek)
{
    kernel_ds_guard ds;
    const size_t size = 16384;
    char* want = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    char* got = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    KASSERT_TRUE(want && got);

    struct {
        int count;
        int big;
        size_t chunk;
    } cases[] = {
        {0, -1, 100},     // empty
        {50, -1, 1},      // one byte at a time
        {50, -1, 7},      // pieces that split records
        {400, -1, 4096},  // more than one buffer's worth
        {10, 3, 13},      // a record larger than the first buffer
    };
    for (auto& c : cases) {
        source = {c.count, c.big};
        file f = {};
        KASSERT_EQ(seq_open(&f, &rec_ops), 0);
        size_t want_len = expected_text(want, size);
        size_t got_len = read_all(&f, got, size, c.chunk);
        if (!KEXPECT_EQ(got_len, want_len) || !KEXPECT_MEMEQ(got, want, want_len))
            ktest_fail(__ktest, __FILE__, __LINE__, "count %d chunk %u", c.count, (unsigned)c.chunk);

        // Seeking anywhere and reading on gives the same bytes.
        if (want_len > 20) {
            loff_t at = want_len / 3;
            KEXPECT_EQ(seq_lseek(&f, at, SEEK_SET), at);
            size_t n = read_all(&f, got, size, 11);
            KEXPECT_EQ(n, want_len - (size_t)at);
            KEXPECT_MEMEQ(got, want + at, want_len - at);
            KEXPECT_EQ(seq_lseek(&f, -1, SEEK_SET), (loff_t)-EINVAL);
            KEXPECT_EQ(seq_lseek(&f, 0, SEEK_END), (loff_t)-EINVAL);
        }
        seq_release(nullptr, &f);
    }
    kfree(want);
    kfree(got);
}

namespace {

int escape_show(seq_file* m, void*)
{
    seq_escape(m, "a b\tc\\d\ne", " \t\n\\");
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, seq_file, escaped_text)
{
    kernel_ds_guard ds;
    char buf[64] = {};
    file f = {};
    KASSERT_EQ(single_open(&f, escape_show, nullptr), 0);
    ssize_t n = seq_read(&f, buf, sizeof(buf) - 1, &f.f_pos);
    KEXPECT_EQ(n, (ssize_t)strlen("a\\040b\\011c\\134d\\012e"));
    KEXPECT_STREQ(buf, "a\\040b\\011c\\134d\\012e");
    single_release(nullptr, &f);
}

KTEST_STAGE(KTEST_LATE, libfs, bounded_buffer_copies)
{
    kernel_ds_guard ds;
    static const char src[] = "0123456789";
    char out[16];
    struct {
        loff_t pos;
        size_t count;
        ssize_t expect;
        loff_t new_pos;
    } reads[] = {
        {0, 4, 4, 4},
        {8, 10, 2, 10},   // clipped at the end of the data
        {10, 5, 0, 10},   // at the end
        {20, 5, 0, 20},   // beyond it
        {-1, 5, -EINVAL, -1},
    };
    for (auto& r : reads) {
        loff_t pos = r.pos;
        memset(out, 0, sizeof(out));
        ssize_t n = simple_read_from_buffer(out, r.count, &pos, src, 10);
        KEXPECT_EQ(n, r.expect);
        KEXPECT_EQ(pos, r.new_pos);
        if (n > 0)
            KEXPECT_MEMEQ(out, src + r.pos, n);
    }

    char dst[8];
    struct {
        loff_t pos;
        size_t count;
        ssize_t expect;
    } writes[] = {
        {0, 3, 3},
        {6, 5, 2},          // clipped at the buffer's end
        {8, 1, 0},          // at the end
        {-1, 1, -EINVAL},
    };
    for (auto& w : writes) {
        loff_t pos = w.pos;
        ssize_t n = simple_write_to_buffer(dst, sizeof(dst), &pos, "abcde", w.count);
        KEXPECT_EQ(n, w.expect);
    }
}

namespace {

// A numeric attribute backed by a u64, whose reader and writer can be made
// to fail.
int attr_error;

int attr_get(void* data, u64* val)
{
    if (attr_error)
        return attr_error;
    *val = *static_cast<u64*>(data);
    return 0;
}

int attr_set(void* data, u64 val)
{
    if (attr_error)
        return attr_error;
    *static_cast<u64*>(data) = val;
    return 0;
}

inode attr_inode;

}  // namespace

// Every call after a failed one would hang if the failure kept the
// attribute's lock.
KTEST_STAGE(KTEST_LATE, libfs, numeric_attribute_files)
{
    u64 value = 1234;
    attr_inode.i_private = &value;
    file f = {};
    KASSERT_EQ(simple_attr_open(&attr_inode, &f, attr_get, attr_set, "%llu\n"), 0);
    char out[32] = {};
    loff_t pos = 0;
    {
        kernel_ds_guard ds;
        attr_error = 0;
        KEXPECT_EQ(simple_attr_read(&f, out, 2, &pos), 2);
        value = 99;  // a continued read goes on with the first read's text
        KEXPECT_EQ(simple_attr_read(&f, out + 2, sizeof(out) - 3, &pos), 3);
        KEXPECT_STREQ(out, "1234\n");

        attr_error = -EIO;
        pos = 0;
        KEXPECT_EQ(simple_attr_read(&f, out, sizeof(out), &pos), -EIO);
        KEXPECT_EQ(simple_attr_write(&f, "77", 2, &pos), -EIO);
        attr_error = 0;
        KEXPECT_EQ(simple_attr_write(&f, "0x20 and more", 13, &pos), 13);
        KEXPECT_EQ(value, 32u);
    }
    // Under the user limit a kernel buffer is a bad address.
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    KEXPECT_EQ(simple_attr_write(&f, "5", 1, &pos), -EFAULT);
    set_fs(old);
    KEXPECT_EQ(value, 32u);
    simple_attr_release(&attr_inode, &f);

    // An attribute without a reader or a writer refuses that direction.
    file none = {};
    KASSERT_EQ(simple_attr_open(&attr_inode, &none, nullptr, nullptr, "%llu\n"), 0);
    KEXPECT_EQ(simple_attr_read(&none, out, sizeof(out), &pos), -EACCES);
    KEXPECT_EQ(simple_attr_write(&none, "1", 1, &pos), -EACCES);
    simple_attr_release(&attr_inode, &none);
}
