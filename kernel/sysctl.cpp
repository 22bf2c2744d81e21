// Sysctl value handlers and the kernel's own sysctl tables.  A handler
// converts between the text a reader or writer of /proc/sys sees and the
// variable behind the entry; one read returns the whole value, and a write
// is parsed from the start of the caller's buffer whatever the position.
#include <drelm/aio.h>
#include <drelm/sysctl.h>
#include <drelm/bitmap.h>
#include <drelm/bitops.h>
#include <drelm/binfmts.h>
#include <drelm/blk-iopoll.h>
#include <drelm/capability.h>
#include <drelm/coredump.h>
#include <drelm/dcache.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/cred.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kobject.h>
#include <drelm/key.h>
#include <drelm/security.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/pid.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/random.h>
#include <drelm/printk.h>
#include <drelm/ratelimit.h>
#include <drelm/scsi/sg.h>
#include <drelm/reboot.h>
#include <drelm/root_dev.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/syslog.h>
#include <drelm/rtmutex.h>
#include <drelm/vmstat.h>
#include <drelm/writeback.h>
#include <asm/uaccess.h>
#include <drelm/export.h>
#include <drelm/mmzone.h>

extern "C" {
// These variables are declared by hand, and under C linkage the linker does not compare types, so
// each declaration has to be kept equal to its definition. The tables below take their addresses
// and state their sizes.
extern unsigned int sysctl_sched_child_runs_first;
extern int max_threads;
extern int fs_overflowuid, fs_overflowgid;
extern unsigned long scan_unevictable_pages;
extern ratelimit_state printk_ratelimit_state;
extern int printk_delay_msec;
extern char modprobe_path[];
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern int vm_swappiness;
extern int sysctl_nr_open_min, sysctl_nr_open_max;
extern int min_free_kbytes;
extern int percpu_pagelist_fraction;
}

namespace {

// At most this many characters make one number.
constexpr size_t TMPBUFLEN = 22;

// Characters that may follow a number of a vector.
constexpr char proc_wspace_sep[] = {' ', '\t', '\n'};

// Skips blanks in a kernel copy of the written text; returns how many.
size_t proc_skip_spaces(char** buf)
{
    // skip_spaces takes no length, so the text has to be terminated, as write_page::fetch makes
    // sure. With nothing left the pointer stands on the terminator and the count is 0. The caller
    // must subtract the result from its own count of bytes left.
    char* tmp = skip_spaces(*buf);
    size_t ret = tmp - *buf;
    *buf = tmp;
    return ret;
}

// Steps over a run of v and keeps pointer and count in step. The count is the bound here, not the
// terminator, so an empty rest is left alone.
void proc_skip_char(char** buf, size_t* size, const char v)
{
    while (*size) {
        if (**buf != v)
            break;
        (*size)--;
        (*buf)++;
    }
}

// Reads one number from the kernel copy of the written text.  The
// character after it must be one of perm_tr; when tr is given it receives
// that character.
int proc_get_long(char** buf, size_t* size, unsigned long* val, bool* neg, const char* perm_tr,
                  unsigned perm_tr_len, char* tr)
{
    // Parsing works on a short terminated copy, so the number conversion cannot run past the bytes
    // the caller still has. A longer rest is cut to 21 characters plus the terminator.
    char tmp[TMPBUFLEN];
    char* p;

    if (!*size)
        return -EINVAL;

    size_t len = *size;
    if (len > TMPBUFLEN - 1)
        len = TMPBUFLEN - 1;
    memcpy(tmp, *buf, len);
    tmp[len] = 0;

    p = tmp;
    // A minus sign counts as a sign when at least one more character follows. A lone "-" fails the
    // digit test below, and so do a leading "+" and "--5".
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    } else {
        *neg = false;
    }
    if (!isdigit(*p))
        return -EINVAL;

    *val = simple_strtoul(p, &p, 0);
    // The length now covers the sign and the digits used. Base 0 above means the prefix picks the
    // base: "0x1f" gives 31, "010" gives 8 and "10" gives 10.
    len = p - tmp;

    // A number that filled the whole window may go on beyond it.
    if (len == TMPBUFLEN - 1)
        return -EINVAL;
    // The following character is checked when the number stops short of the text. For "12 34" the
    // number takes 2 of 5 bytes and the blank is accepted, leaving 3, while "12x" is refused. A
    // number that ends the text has no follower to check.
    if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    // At the end of the text *tr is not written, so a caller has to preset it to a value it can
    // tell from a real separator. The separator itself is not consumed; *buf is left pointing at
    // it.
    if (tr && len < *size)
        *tr = *p;

    *buf += len;
    *size -= len;
    return 0;
}

// Writes one number to the user's buffer, cut to the bytes left.
int proc_put_long(char** buf, size_t* size, unsigned long val, bool neg)
{
    // The longest result for a 64-bit long is a sign, 20 digits and the terminator, which is
    // exactly 22 bytes.
    char tmp[TMPBUFLEN];

    snprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
    size_t len = strlen(tmp);
    // A value that does not fit is cut, not refused: 12345 with 3 bytes left is written as "123".
    // The count then drops to 0, which ends the callers' loops without an error.
    if (len > *size)
        len = *size;
    if (copy_to_user(*buf, tmp, len))
        return -EFAULT;
    *size -= len;
    *buf += len;
    return 0;
}

// Puts one character into the user's buffer. A full buffer is not an error: nothing is written and
// 0 is returned, so callers need no room check of their own. A failed store gives -EFAULT and
// leaves pointer and count unchanged.
int proc_put_char(char** buf, size_t* size, char c)
{
    if (*size) {
        if (put_user(c, *buf))
            return -EFAULT;
        (*size)--;
        (*buf)++;
    }
    return 0;
}

// A page holding a terminated kernel copy of at most one page less one
// byte of the written text.
struct [[nodiscard]] write_page {
    unsigned long page = 0;

    write_page() = default;
    // Freeing here covers the early error returns of the handlers. The page belongs to this
    // object, which is why copying is deleted below: two owners would free it twice.
    ~write_page()
    {
        if (page)
            free_page(page);
    }
    write_page(const write_page&) = delete;
    write_page& operator=(const write_page&) = delete;

    // Call this at most once per object, since a second call would overwrite the page address and
    // lose the first page. It lowers *left to the number of bytes really copied, and the caller
    // must parse with that count. The result is 0, -ENOMEM or -EFAULT.
    int fetch(const void* buffer, size_t* left)
    {
        if (*left > PAGE_SIZE - 1)
            *left = PAGE_SIZE - 1;
        // The page is stored in the member before the copy is tried, so the destructor also
        // releases it when the copy fails.
        page = __get_free_page(GFP_TEMPORARY);
        if (!page)
            return -ENOMEM;
        char* kbuf = reinterpret_cast<char*>(page);
        if (copy_from_user(kbuf, buffer, *left))
            return -EFAULT;
        // The limit of one byte less than a page leaves room for this terminator, which the blank
        // skipping depends on.
        kbuf[*left] = 0;
        return 0;
    }

    char* text() const { return reinterpret_cast<char*>(page); }
};

// Converts one element: on write from sign and magnitude into *valp (a
// nonzero result refuses the value), on read the other way.
using int_conv = int (*)(bool* negp, unsigned long* lvalp, int* valp, int write, void* data);

// Splits an int into the sign and magnitude that proc_put_long prints. The value is widened to
// unsigned before it is negated, so the smallest int works too: -2147483648 gives a magnitude of
// 2147483648, which an int could not hold.
void int_to_sign_magnitude(int val, bool* negp, unsigned long* lvalp)
{
    if (val < 0) {
        *negp = true;
        *lvalp = -(unsigned long)val;
    } else {
        *negp = false;
        *lvalp = (unsigned long)val;
    }
}

// The plain conversion, without bounds or units. It returns 0 in both directions, so it refuses no
// value by itself.
int do_proc_dointvec_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*)
{
    if (write)
        *valp = *negp ? -*lvalp : *lvalp;
    else
        int_to_sign_magnitude(*valp, negp, lvalp);
    return 0;
}

// Bounds for do_proc_dointvec_minmax_conv, handed through the untyped data argument. A null
// pointer means no bound on that side.
struct do_proc_dointvec_minmax_conv_param {
    int* min;
    int* max;
};

int do_proc_dointvec_minmax_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void* data)
{
    auto* param = static_cast<do_proc_dointvec_minmax_conv_param*>(data);
    if (write) {
        // The value is built in a local and stored after the test, so a refused number leaves the
        // variable as it was. With bounds 0 and 2, "-1" arrives as magnitude 1 with the sign set,
        // becomes -1 and is refused. Both bounds themselves are accepted.
        int val = *negp ? -*lvalp : *lvalp;
        if ((param->min && val < *param->min) || (param->max && val > *param->max))
            return -EINVAL;
        *valp = val;
    } else {
        int_to_sign_magnitude(*valp, negp, lvalp);
    }
    return 0;
}

// The text is in seconds and the variable in ticks. At 1000 ticks a second, writing 5 stores 5000,
// and a stored 5999 reads back as 5 because the division drops the rest.
int do_proc_dointvec_jiffies_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*)
{
    if (write) {
        // The test divides the limit instead of multiplying the input, so it cannot overflow
        // itself. The result 1 is not an error code; __do_proc_dointvec turns any nonzero result
        // into -EINVAL.
        if (*lvalp > (unsigned long)LONG_MAX / HZ)
            return 1;
        *valp = *negp ? -(*lvalp * HZ) : (*lvalp * HZ);
    } else {
        int_to_sign_magnitude(*valp, negp, lvalp);
        *lvalp = *lvalp / HZ;
    }
    return 0;
}

// The largest hundredths-of-a-second value whose tick count fits.
constexpr unsigned long USERHZ_WRITE_MAX = (unsigned long)LONG_MAX / HZ * 100;
// This holds for a 32-bit long and 1000 ticks a second: 2147483647 / 1000 is 2147483, times 100 is
// 214748300. Dividing first keeps the product within range. Building with another tick rate or a
// wider long stops here, so the limit has to be looked at again.
static_assert(USERHZ_WRITE_MAX == 214748300);

// The text is in hundredths of a second and the variable in ticks, so at 1000 ticks a second 500
// is stored as 5000. On read the sign is split off first, and the unit conversion sees the
// magnitude alone.
int do_proc_dointvec_userhz_jiffies_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*)
{
    if (write) {
        if (*lvalp > USERHZ_WRITE_MAX)
            return 1;
        *valp = clock_t_to_jiffies(*negp ? -*lvalp : *lvalp);
    } else {
        int_to_sign_magnitude(*valp, negp, lvalp);
        *lvalp = jiffies_to_clock_t(*lvalp);
    }
    return 0;
}

// The text is in milliseconds and the variable in ticks. At 1000 ticks a second the two agree, so
// 250 is stored as 250; the helpers do the scaling and rounding at other rates.
int do_proc_dointvec_ms_jiffies_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void*)
{
    if (write) {
        *valp = msecs_to_jiffies(*negp ? -*lvalp : *lvalp);
    } else {
        int_to_sign_magnitude(*valp, negp, lvalp);
        *lvalp = jiffies_to_msecs(*lvalp);
    }
    return 0;
}

// Shared loop of the int handlers. It walks the array at tbl_data and lets conv translate each
// element, so units and bounds live in conv alone. On return *lenp holds the bytes used or
// produced and *ppos has moved by as many. tbl_data is separate from table->data so that a caller
// can pass a local variable.
int __do_proc_dointvec(void* tbl_data, ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos,
                       int_conv conv, void* data)
{
    int* i;
    int vleft, first = 1, err = 0;
    size_t left;
    char* p = nullptr;
    char* ubuf = static_cast<char*>(buffer);
    write_page kbuf;

    // A read at a nonzero position returns no bytes, which a reader takes as the end of the file.
    // This is what stops a program that reads until it gets 0, as the first read already gave the
    // whole value.
    if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    i = static_cast<int*>(tbl_data);
    // maxlen is in bytes, so an entry with 4 * sizeof(int) has four elements. A maxlen that is no
    // multiple of an int is rounded down.
    vleft = table->maxlen / sizeof(*i);
    left = *lenp;

    if (write) {
        err = kbuf.fetch(buffer, &left);
        if (err)
            return err;
        p = kbuf.text();
    }

    // Stops when the buffer or the elements run out. first is cleared in the loop step, which a
    // break skips, so after the loop it tells whether at least one element was finished. A read of
    // 7 and -3 gives "7", a tab, "-3" and a newline, 5 bytes in all.
    for (; left && vleft--; i++, first = 0) {
        unsigned long lval;
        bool neg;

        if (write) {
            // Blanks may use up the rest of the text, as with a trailing newline. That ends the
            // write normally, and elements without a number keep their values.
            left -= proc_skip_spaces(&p);
            if (!left)
                break;
            err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            // Elements are stored one by one, so when a later number is refused, the earlier ones
            // already hold their new values although the write reports an error.
            if (conv(&neg, &lval, i, 1, data)) {
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &lval, i, 0, data)) {
                err = -EINVAL;
                break;
            }
            if (!first)
                err = proc_put_char(&ubuf, &left, '\t');
            if (err)
                break;
            err = proc_put_long(&ubuf, &left, lval, neg);
            if (err)
                break;
        }
    }

    // The closing newline needs at least one finished element and a byte of room; a value that
    // just fills the buffer goes out without it.
    if (!write && !first && left && !err)
        err = proc_put_char(&ubuf, &left, '\n');
    // Trailing blanks count as consumed. Numbers beyond the last element do not: "5 6 7" on a
    // two-element entry leaves the "7", so 4 of the 5 bytes are reported.
    if (write && !err && left)
        left -= proc_skip_spaces(&p);
    // A write that set nothing is an error, even if it held just blanks and no parse failed. *lenp
    // and *ppos are left untouched in that case.
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
    *ppos += *lenp;
    return err;
}

// Ties the loop to the entry's own variable. proc_do_cad_pid goes to __do_proc_dointvec directly
// because its value lives in a local.
int do_proc_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, int_conv conv,
                     void* data)
{
    return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

// The counterpart of __do_proc_dointvec for unsigned long arrays. Bounds come straight from extra1
// and extra2 and apply to each element; a null pointer leaves that side open. Both must point to
// unsigned long, because an int there would be read at the wrong width where the two differ.
int __do_proc_doulongvec_minmax(void* data, ctl_table* table, int write, void* buffer, size_t* lenp,
                                loff_t* ppos, unsigned long convmul, unsigned long convdiv)
{
    unsigned long *i, *min, *max;
    int vleft, first = 1, err = 0;
    size_t left;
    char* p = nullptr;
    char* ubuf = static_cast<char*>(buffer);
    write_page kbuf;

    if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    i = static_cast<unsigned long*>(data);
    min = static_cast<unsigned long*>(table->extra1);
    max = static_cast<unsigned long*>(table->extra2);
    vleft = table->maxlen / sizeof(unsigned long);
    left = *lenp;

    if (write) {
        err = kbuf.fetch(buffer, &left);
        if (err)
            return err;
        p = kbuf.text();
    }

    for (; left && vleft--; i++, first = 0) {
        unsigned long val;

        if (write) {
            bool neg;

            left -= proc_skip_spaces(&p);
            // Only blanks after the last number: the write is complete.
            if (!left)
                break;
            err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
            if (err)
                break;
            // Values out of range are passed over; the element keeps its
            // value and the next number goes to the next element.
            if (neg)
                continue;
            if ((min && val < *min) || (max && val > *max))
                continue;
            *i = val;
        } else {
            // Multiplying before dividing keeps small values from being cut to 0. With both
            // factors 1 the variable is shown as it is.
            val = convdiv * (*i) / convmul;
            if (!first)
                err = proc_put_char(&ubuf, &left, '\t');
            if (err)
                break;
            err = proc_put_long(&ubuf, &left, val, false);
            if (err)
                break;
        }
    }

    if (!write && !first && left && !err)
        err = proc_put_char(&ubuf, &left, '\n');
    // No test of left is needed: with nothing left the pointer stands on the terminator and no
    // blanks are found.
    if (write && !err)
        left -= proc_skip_spaces(&p);
    // first is also cleared when a number is passed over, because continue runs the loop step. The
    // error is therefore for writes in which no number was parsed.
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
    *ppos += *lenp;
    return err;
}

// Unlike the number handlers, a read honours the position, so a long string can be fetched in
// pieces. maxlen is the full size of the variable, with the terminator included.
int _proc_do_string(void* data, int maxlen, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    size_t len;
    char* ubuf = static_cast<char*>(buffer);

    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }

    if (write) {
        len = 0;
        const char* p = ubuf;
        // Measures the new value up to the first newline or null byte, so the newline that echo
        // appends does not end up in the variable.
        while (len < *lenp) {
            char c;
            if (get_user(c, p++))
                return -EFAULT;
            if (c == 0 || c == '\n')
                break;
            len++;
        }
        // One byte is kept for the terminator: a 256-byte variable takes at most 255 characters,
        // and the rest is dropped without an error.
        if (len >= (size_t)maxlen)
            len = maxlen - 1;
        if (copy_from_user(data, ubuf, len))
            return -EFAULT;
        // The terminator goes in after the copy because the copied bytes do not include one. *lenp
        // is not changed, so the whole write counts as consumed, including text that was cut or
        // stood after a newline.
        static_cast<char*>(data)[len] = 0;
        *ppos += *lenp;
    } else {
        len = strlen(static_cast<char*>(data));
        // Keeps the count within the variable even if the string fills it completely.
        if (len > (size_t)maxlen)
            len = maxlen;
        if ((size_t)*ppos > len) {
            *lenp = 0;
            return 0;
        }
        const char* src = static_cast<char*>(data) + *ppos;
        len -= *ppos;
        if (len > *lenp)
            len = *lenp;
        if (len && copy_to_user(ubuf, src, len))
            return -EFAULT;
        // The newline is added once the string has ended and a byte is free. For "abc" and a
        // 10-byte buffer the read returns 4 bytes and the position becomes 4, past the length 3,
        // so the next read gives 0. With a 3-byte buffer the newline comes alone on the second
        // read.
        if (len < *lenp) {
            if (put_user('\n', ubuf + len))
                return -EFAULT;
            len++;
        }
        *lenp = len;
        *ppos += len;
    }
    return 0;
}

}  // namespace

extern "C" {

// The entry's maxlen has to be the real size of the array in data, since it is the one limit on
// what a write stores there.
int proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return _proc_do_string(table->data, table->maxlen, write, buffer, lenp, ppos);
}

int proc_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_conv, nullptr);
}

// Int vector with optional bounds from extra1 and extra2, which must point to int. One pair of
// bounds serves all elements. The parameter block may sit on the stack because it is used during
// the call alone.
int proc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    do_proc_dointvec_minmax_conv_param param = {static_cast<int*>(table->extra1), static_cast<int*>(table->extra2)};
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

int proc_dointvec_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

// Unsigned long vector in its own units. Numbers outside the bounds are skipped here, whereas
// proc_dointvec_minmax answers them with -EINVAL.
int proc_doulongvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1l, 1l);
}

int proc_doulongvec_ms_jiffies_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000l);
}

// Shows a bitmap as a list of bits and ranges: bits 1, 3, 4 and 5 read as "1,3-5". A write takes
// the same form. data points to the bitmap itself.
int proc_do_large_bitmap(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int err = 0;
    bool first = true;
    size_t left = *lenp;
    // For this handler maxlen is a number of bits, not bytes; valid bit numbers run from 0 to
    // maxlen - 1.
    unsigned long bitmap_len = table->maxlen;
    unsigned long* bitmap = static_cast<unsigned long*>(table->data);
    char* ubuf = static_cast<char*>(buffer);

    if (!bitmap_len || !left || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    if (write) {
        write_page kbuf;
        // The two sets differ because a dash may follow the first number of an item but not the
        // second, so "1-2-3" is refused.
        constexpr char tr_a[] = {'-', ',', '\n'};
        constexpr char tr_b[] = {',', '\n', 0};

        err = kbuf.fetch(buffer, &left);
        if (err)
            return err;
        char* p = kbuf.text();

        // The list is collected in a zeroed bitmap of the same size, which lets an error in a late
        // item discard the whole write. If the allocation fails, the page held by kbuf is released
        // on return.
        unsigned long* tmp_bitmap = static_cast<unsigned long*>(
            kzalloc(BITS_TO_LONGS(bitmap_len) * sizeof(unsigned long), GFP_KERNEL));
        if (!tmp_bitmap)
            return -ENOMEM;
        proc_skip_char(&p, &left, '\n');
        while (!err && left) {
            unsigned long val_a, val_b;
            bool neg;
            // Stays 0 when the number ends the text, as proc_get_long then writes no separator,
            // and the item is taken as a single bit.
            char c = 0;

            err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
            if (err)
                break;
            if (val_a >= bitmap_len || neg) {
                err = -EINVAL;
                break;
            }
            val_b = val_a;
            // Steps over the separator that proc_get_long left in place.
            if (left) {
                p++;
                left--;
            }
            if (c == '-') {
                c = 0;
                err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
                if (err)
                    break;
                // The end must lie inside the bitmap and not before the start; without this the
                // count passed to bitmap_set would wrap around. "4-4" is allowed and sets one bit.
                if (val_b >= bitmap_len || neg || val_a > val_b) {
                    err = -EINVAL;
                    break;
                }
                if (left) {
                    p++;
                    left--;
                }
            }
            // The range includes both ends, hence the + 1: "3-5" sets 3 bits from bit 3.
            bitmap_set(tmp_bitmap, val_a, val_b - val_a + 1);
            first = false;
            proc_skip_char(&p, &left, '\n');
        }

        // Only a fully parsed write changes the variable.
        if (!err) {
            // A write at position 0 replaces the bitmap and a later one adds to it, so a long list
            // can be sent in several writes through one open file. A write at position 0 with
            // nothing but newlines clears all bits.
            if (*ppos)
                bitmap_or(bitmap, bitmap, tmp_bitmap, bitmap_len);
            else
                bitmap_copy(bitmap, tmp_bitmap, bitmap_len);
        }
        kfree(tmp_bitmap);
    } else {
        unsigned long bit_a, bit_b = 0;

        while (left) {
            bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
            if (bit_a >= bitmap_len)
                break;
            // bit_b is the last bit of the run that starts at bit_a. If the run reaches the end,
            // the search returns bitmap_len and bit_b becomes bitmap_len - 1. The increment at the
            // end of the loop moves it past the run for the next search.
            bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;

            if (!first) {
                err = proc_put_char(&ubuf, &left, ',');
                if (err)
                    break;
            }
            err = proc_put_long(&ubuf, &left, bit_a, false);
            if (err)
                break;
            if (bit_a != bit_b) {
                err = proc_put_char(&ubuf, &left, '-');
                if (err)
                    break;
                err = proc_put_long(&ubuf, &left, bit_b, false);
                if (err)
                    break;
            }
            first = false;
            bit_b++;
        }
        // An empty bitmap still yields a newline, so the reader gets a blank line instead of no
        // bytes.
        if (!err)
            err = proc_put_char(&ubuf, &left, '\n');
    }

    // On failure *lenp and *ppos keep the values they came with.
    if (err)
        return err;
    *lenp -= left;
    *ppos += *lenp;
    return 0;
}

// Taint flags can be added through sysctl but never cleared.
static int proc_taint(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    ctl_table t;
    // Starting from the current flags serves a read directly. It also means that a write whose
    // number is passed over just adds flags that are already set.
    unsigned long tmptaint = get_taint();

    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;

    // The shared table entry is copied, not changed, because data points at a local variable that
    // is gone after the return and differs for concurrent callers.
    t = *table;
    t.data = &tmptaint;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;

    if (write) {
        // Adds the flags one at a time: writing 5 adds flags 0 and 2, and the loop ends at i = 3,
        // when the shifted value is 0. Flags missing from the number stay set.
        for (unsigned i = 0; i < BITS_PER_LONG && tmptaint >> i; i++) {
            if ((tmptaint >> i) & 1)
                add_taint(i, 1);
        }
    }
    return err;
}

// Reading needs no more than the file mode allows, but a write also needs CAP_SYS_ADMIN. The test
// comes before any parsing, so a refused write changes nothing.
static int proc_dointvec_minmax_sysadmin(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

// The ctrl-alt-del target as a process number.
static int proc_do_cad_pid(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    ctl_table t = *table;
    // The number is the one valid in the caller's pid namespace, and find_get_pid below looks the
    // written number up the same way.
    pid_t tmp = pid_vnr(cad_pid);

    t.data = &tmp;
    t.maxlen = sizeof(tmp);
    int r = __do_proc_dointvec(&tmp, &t, write, buffer, lenp, ppos, do_proc_dointvec_conv, nullptr);
    if (r || !write)
        return r;

    // find_get_pid takes a reference, which cad_pid then owns. An unknown number gives -ESRCH and
    // leaves the old target in place.
    pid* new_pid = find_get_pid(tmp);
    if (!new_pid)
        return -ESRCH;
    // The swap is atomic, so of several writers each gets a different old pointer and drops one
    // reference. Putting the old pid before the swap would leave cad_pid pointing at an object
    // that may be freed.
    put_pid(xchg(&cad_pid, new_pid));
    return 0;
}

// A relative core pattern lets a set-uid program's dump land wherever its
// caller's directory is; that deserves a warning.
static void validate_coredump_safety(void)
{
    // A pattern starting with '/' is a full path and one starting with '|' is a pipe handler;
    // neither depends on the caller's directory. This just warns and rejects nothing. It runs
    // after a successful access to either of the two settings, so the order in which they are
    // changed does not matter.
    if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
        printk(KERN_WARNING "Unsafe core_pattern used with suid_dumpable=2. Pipe handler or fully qualified "
                            "core dump path required.\n");
}

// For suid_dumpable. The check has to follow the store, since it looks at the variables and not at
// the written text.
static int proc_dointvec_minmax_coredump(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int error = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

// For core_pattern; the check sees the pattern as stored, after any cut to the size of the array.
static int proc_dostring_coredump(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int error = proc_dostring(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

// Non-zero: new address spaces lay mappings out bottom-up from the legacy
// base.
int sysctl_legacy_va_layout;

}  // extern "C"

namespace {

// Bounds for the tables below. extra1 and extra2 hold pointers, so every limit needs a variable of
// its own. Several entries share them, so changing one value here moves the limits of all its
// users.
int zero = 0;
int one = 1;
int ten_thousand = 10000;
int two = 2;
int three = 3;
// An unsigned long, to match the width of dirty_background_bytes, which it bounds.
unsigned long one_ul = 1;
// This and cap_last_cap give compile-time constants an address, which an entry's data needs. Their
// entries are read-only.
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;
int one_hundred = 100;
int eight = 8;

// The uid and gid range of the overflow ids.
int minolduid = 0;
int maxolduid = 65535;

// Entries of /proc/sys/kernel. The empty entry ends the table and must stay last; one with a child
// is a directory. maxlen must match the variable, as the handlers derive the element count or
// string limit from it. modules_disabled has 1 as both bounds, so once set it cannot be written
// back to 0. "tainted" and "cad_pid" have no data because their handlers supply a local one.
constinit ctl_table kern_table[] = {
    {.procname = "sched_child_runs_first", .data = &sysctl_sched_child_runs_first, .maxlen = sizeof(unsigned int),
         .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler},
    {.procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler},
    {.procname = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rr_handler},
    {.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
     .proc_handler = proc_dostring_coredump},
    {.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
    {.procname = "real-root-dev", .data = &real_root_dev, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "ctrl-alt-del", .data = &C_A_D, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "modprobe", .data = modprobe_path, .maxlen = 256, .mode = 0644, .proc_handler = proc_dostring},
    {.procname = "modules_disabled", .data = &modules_disabled, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &one},
    {.procname = "hotplug", .data = uevent_helper, .maxlen = UEVENT_HELPER_PATH_LEN, .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "sg-big-buff", .data = &sg_big_buff, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_do_cad_pid},
    {.procname = "threads-max", .data = &max_threads, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "random", .mode = 0555, .child = random_table},
    {.procname = "usermodehelper", .mode = 0555, .child = usermodehelper_table},
    {.procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &minolduid, .extra2 = &maxolduid},
    {.procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &minolduid, .extra2 = &maxolduid},
    {.procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
    {.procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "printk", .data = &console_printk, .maxlen = 4 * sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "printk_ratelimit", .data = &printk_ratelimit_state.interval, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_jiffies},
    {.procname = "printk_ratelimit_burst", .data = &printk_ratelimit_state.burst, .maxlen = sizeof(int),
         .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "printk_delay", .data = &printk_delay_msec, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &ten_thousand},
    {.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &one},
    {.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &two},
    {.procname = "ngroups_max", .data = &ngroups_max, .maxlen = sizeof(int), .mode = 0444,
         .proc_handler = proc_dointvec},
    {.procname = "cap_last_cap", .data = &cap_last_cap, .maxlen = sizeof(int), .mode = 0444,
         .proc_handler = proc_dointvec},
    {.procname = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "max_lock_depth", .data = &max_lock_depth, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "poweroff_cmd", .data = poweroff_cmd, .maxlen = POWEROFF_CMD_PATH_LEN, .mode = 0644,
         .proc_handler = proc_dostring},
    {.procname = "keys", .mode = 0555, .child = key_sysctls},
    {.procname = "blk_iopoll", .data = &blk_iopoll_enabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

// Entries of /proc/sys/vm. Where an entry names a handler of its own, storing the value may be
// just part of the work, so do not swap it for a generic one. An entry with extra1 alone has a
// lower bound and no upper one.
constinit ctl_table vm_table[] = {
    {.procname = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
         .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "page-cluster", .data = &page_cluster, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = dirty_background_ratio_handler, .extra1 = &zero, .extra2 = &one_hundred},
    {.procname = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = dirty_background_bytes_handler, .extra1 = &one_ul},
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_ratio_handler, .extra1 = &zero, .extra2 = &one_hundred},
    {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = dirty_bytes_handler, .extra1 = &dirty_bytes_min},
    {.procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = dirty_writeback_centisecs_handler},
    {.procname = "dirty_expire_centisecs", .data = &dirty_expire_interval, .maxlen = sizeof(unsigned int),
         .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "nr_pdflush_threads", .mode = 0444, .proc_handler = pdflush_proc_obsolete},
    {.procname = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one_hundred},
    {.procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio,
     .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = 0644, .proc_handler = lowmem_reserve_ratio_sysctl_handler},
    {.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = drop_caches_sysctl_handler, .extra1 = &one, .extra2 = &three},
    {.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = min_free_kbytes_sysctl_handler, .extra1 = &zero},
    {.procname = "percpu_pagelist_fraction", .data = &percpu_pagelist_fraction, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = percpu_pagelist_fraction_sysctl_handler, .extra1 = &eight},
    {.procname = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_jiffies},
    {.procname = "block_dump", .data = &block_dump, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "legacy_va_layout", .data = &sysctl_legacy_va_layout, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    {.procname = "stat_interval", .data = &sysctl_stat_interval, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_jiffies},
    {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
         .proc_handler = mmap_min_addr_handler},
    {.procname = "scan_unevictable_pages", .data = &scan_unevictable_pages, .maxlen = sizeof(scan_unevictable_pages),
         .mode = 0644, .proc_handler = scan_unevictable_handler},
    {},
};

// Entries of /proc/sys/fs. "inode-nr" and "inode-state" show the same structure, the first with 2
// ints and the second with 7, so the order of its fields is visible to users. The overflow ids
// here are variables separate from those of the same name under kernel.
constinit ctl_table fs_table[] = {
    {.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(int), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(int), .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = proc_nr_files},
    {.procname = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(files_stat.max_files), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &sysctl_nr_open_min, .extra2 = &sysctl_nr_open_max},
    {.procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(int), .mode = 0444,
     .proc_handler = proc_nr_dentry},
    {.procname = "overflowuid", .data = &fs_overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &minolduid, .extra2 = &maxolduid},
    {.procname = "overflowgid", .data = &fs_overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &minolduid, .extra2 = &maxolduid},
    {.procname = "protected_symlinks", .data = &sysctl_protected_symlinks, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "protected_hardlinks", .data = &sysctl_protected_hardlinks, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = pipe_proc_fn, .extra1 = &pipe_min_size},
    {.procname = "aio-nr", .data = &aio_nr, .maxlen = sizeof(aio_nr), .mode = 0444,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "aio-max-nr", .data = &aio_max_nr, .maxlen = sizeof(aio_max_nr), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_coredump, .extra1 = &zero, .extra2 = &two},
    {},
};

// Holds just the end marker; it is still hooked into the base table, which gives the directory
// without entries.
constinit ctl_table debug_table[] = {
    {},
};

constinit ctl_table dev_table[] = {
    {},
};

// The top-level directories. A table takes effect through its child link here, and mode 0555 lets
// everyone list a directory but not write to it.
constinit ctl_table sysctl_base_table[] = {
    {.procname = "kernel", .mode = 0555, .child = kern_table},
    {.procname = "vm", .mode = 0555, .child = vm_table},
    {.procname = "fs", .mode = 0555, .child = fs_table},
    {.procname = "debug", .mode = 0555, .child = debug_table},
    {.procname = "dev", .mode = 0555, .child = dev_table},
    {},
};

}  // namespace

// One registration is enough, because the child links lead to the other tables. They have static
// storage, as the registered entries are used long after this function has returned.
extern "C" int __init sysctl_init(void)
{
    register_sysctl_table(sysctl_base_table);
    return 0;
}

// Loadable modules can name these handlers in tables of their own, so their signatures and their
// reading of extra1, extra2 and maxlen cannot change without changing those users.
EXPORT_SYMBOL(proc_dointvec);
EXPORT_SYMBOL(proc_dointvec_jiffies);
EXPORT_SYMBOL(proc_dointvec_minmax);
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);
EXPORT_SYMBOL(proc_dostring);
EXPORT_SYMBOL(proc_doulongvec_minmax);
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);
