// Copy, fill, user-string and checksum routines on mapped memory: every
// alignment of source and destination against a byte-by-byte reference,
// with guard bytes around the destination.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <asm/string.h>

// Runs the memory, user-string and checksum routines over shared buffers and compares each result
// with a simple reference or a known value. The copy and fill loops reset their buffers on each
// pass, so a leftover from one case cannot hide a failure in the next. Those loops report through
// ktest_fail to name the failing offsets and length.
static u8 src_buf[160] __aligned(8);
static u8 dst_buf[160] __aligned(8);

static void fill_pattern(u8* p, size_t n, u8 seed)
{
    // The step of 7 is odd, so no value repeats within 256 bytes and a copy from the wrong offset
    // shows up.
    for (size_t i = 0; i < n; i++)
        p[i] = (u8)(seed + i * 7);
}

KTEST(copy, every_alignment_and_tail)
{
    static const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100};
    for (unsigned so = 0; so < 4; so++) {
        for (unsigned d = 0; d < 4; d++) {
            for (size_t len : lengths) {
                fill_pattern(src_buf, sizeof(src_buf), 0x11);
                memset(dst_buf, 0xee, sizeof(dst_buf));
                // Starting at 8 + d leaves room for a guard in front; the longest case ends at 8 +
                // 3 + 100 = 111, inside the 160 bytes.
                unsigned long left = __copy_user(dst_buf + 8 + d, src_buf + so, len);
                // With seed 0x11 the 160 pattern bytes never equal 0xee, so a stray copied byte
                // cannot pass for a guard.
                bool ok = left == 0 && dst_buf[8 + d - 1] == 0xee && dst_buf[8 + d + len] == 0xee;
                for (size_t i = 0; ok && i < len; i++)
                    ok = dst_buf[8 + d + i] == src_buf[so + i];
                if (!ok)
                    ktest_fail(__ktest, __FILE__, __LINE__, "copy src+%u dst+%u len %u wrong (left %lu)", so,
                               d, (unsigned)len, left);
            }
        }
    }
    u8 small[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u8 out[8] = {};
    KEXPECT_EQ(memcpy(out, small, 8), (void*)out);
    KEXPECT_MEMEQ(out, small, 8);
}

KTEST(copy, memmove_overlaps)
{
    const struct {
        int dst, src;
        size_t n;
    } cases[] = {{1, 0, 10}, {0, 1, 10}, {4, 0, 40}, {0, 4, 40}, {3, 5, 33}, {20, 0, 10}, {0, 0, 16}};
    for (const auto& c : cases) {
        u8 buf[64], ref[64];
        fill_pattern(buf, sizeof(buf), 0x40);
        memcpy(ref, buf, sizeof(ref));
        for (size_t i = 0; i < c.n; i++)  // reference through a temporary
            ref[c.dst + i] = buf[c.src + i];
        KEXPECT_EQ(memmove(buf + c.dst, buf + c.src, c.n), (void*)(buf + c.dst));
        // Comparing all 64 bytes also catches writes outside the moved range.
        if (__builtin_memcmp(buf, ref, sizeof(buf)))
            ktest_fail(__ktest, __FILE__, __LINE__, "memmove dst %d src %d n %u", c.dst, c.src, (unsigned)c.n);
    }
    u8 b[4] = {9, 9, 9, 9};
    KEXPECT_EQ(__rmemcpy(b + 1, b, 0), (void*)(b + 1));
}

KTEST(fill, every_alignment_and_length)
{
    static const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 63, 64, 65, 67, 127, 128, 131};
    for (unsigned d = 0; d < 4; d++) {
        for (size_t len : lengths) {
            memset(dst_buf, 0xee, sizeof(dst_buf));
            KEXPECT_EQ(memset(dst_buf + 8 + d, 0xab, len), (void*)(dst_buf + 8 + d));
            bool ok = dst_buf[8 + d - 1] == 0xee && dst_buf[8 + d + len] == 0xee;
            for (size_t i = 0; ok && i < len; i++)
                ok = dst_buf[8 + d + i] == 0xab;
            memset(dst_buf, 0xee, sizeof(dst_buf));
            // __bzero returns the number of bytes left uncleared, so mapped memory must give 0.
            ok = ok && __bzero(dst_buf + 8 + d, 0, len) == 0;
            ok = ok && dst_buf[8 + d - 1] == 0xee && dst_buf[8 + d + len] == 0xee;
            for (size_t i = 0; ok && i < len; i++)
                ok = dst_buf[8 + d + i] == 0;
            if (!ok)
                ktest_fail(__ktest, __FILE__, __LINE__, "fill dst+%u len %u wrong", d, (unsigned)len);
        }
    }
}

KTEST(user_strings, lengths_and_copies)
{
    static const char text[] = "abcdefg";
    // The count includes the terminator: seven letters give 8. A limit reached first is returned
    // itself, as 4 is below.
    KEXPECT_EQ(__strlen_user_asm(text), 8);
    KEXPECT_EQ(__strnlen_user_asm(text, 4), 4);
    KEXPECT_EQ(__strnlen_user_asm(text, 100), 8);
    KEXPECT_EQ(__strnlen_user_asm(text, 0), 0);

    char dst[16];
    memset(dst, 'x', sizeof(dst));
    // A full count of 5 leaves no room for a terminator, so dst[5] keeps its 'x'.
    KEXPECT_EQ(__strncpy_from_user_asm(dst, text, 5), 5);
    KEXPECT_MEMEQ(dst, "abcdex", 6);

    memset(dst, 'x', sizeof(dst));
    // The result leaves out the terminator, though it is copied: "ab" gives 2 and dst[3] is
    // untouched.
    KEXPECT_EQ(__strncpy_from_user_asm(dst, "ab", 5), 2);
    KEXPECT_MEMEQ(dst, "ab\0x", 4);
}

// A thread with the user address limit may not pass kernel addresses.
KTEST(user_strings, refused_addresses)
{
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    static const char text[] = "kernel";
    char dst[8];
    long len = __strlen_user_asm(text);
    long nlen = __strnlen_user_asm(text, 4);
    long cpy = __strncpy_from_user_asm(dst, text, 4);
    // The old limit is restored before any expectation runs, which is why the results wait in
    // locals.
    set_fs(old);
    // Zero can only mean refusal here, since even an empty string counts 1 for its terminator.
    KEXPECT_EQ(len, 0);
    KEXPECT_EQ(nlen, 0);
    KEXPECT_EQ(cpy, -14);
}

// Sums little-endian 16-bit words, with an odd last byte as a low byte. Bytes 1, 2, 3 give 0x0201
// + 3 = 0x0204, returned inverted as 0xfdfb.
static u16 reference_csum16(const u8* p, int len)
{
    u32 sum = 0;
    for (int i = 0; i + 1 < len; i += 2)
        sum += p[i] | p[i + 1] << 8;
    if (len & 1)
        sum += p[len - 1];
    // One fold may carry again: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

KTEST(checksum, matches_reference_at_any_offset)
{
    static const int lengths[] = {1, 2, 3, 7, 8, 9, 20, 31, 64, 65, 130, 150};
    fill_pattern(src_buf, sizeof(src_buf), 0xf3);
    for (unsigned off = 0; off < 4; off++) {
        for (int len : lengths) {
            if (off + len > sizeof(src_buf))
                continue;
            u16 want = reference_csum16(src_buf + off, len);
            u16 got = csum_fold(csum_partial(src_buf + off, len, 0));
            // The destination offset stays at 3 while the source offset varies, so their relative
            // alignment changes too.
            u16 copied = csum_fold(csum_partial_copy_nocheck(src_buf + off, dst_buf + 3, len, 0));
            if (got != want || copied != want)
                ktest_fail(__ktest, __FILE__, __LINE__, "csum off %u len %d: %04x/%04x want %04x", off, len,
                           got, copied, want);
        }
    }
    // The running value is added with end-around carry.
    KEXPECT_EQ(csum_fold(csum_partial(src_buf, 0, 0x1234)), (u16)~0x1234);
}
