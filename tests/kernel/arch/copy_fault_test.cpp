// The user-copy routines against unmapped user memory: the page-fault
// path resumes at their fix-ups, which count the bytes not transferred.
#include <asm/uaccess.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

static u8 src_buf[64] __aligned(8);
static u8 dst_buf[128] __aligned(8);

// Faults on unmapped user addresses: the fix-ups count the bytes not
// transferred and a faulting source leaves no stale data behind.
KTEST_STAGE(KTEST_CORE, copy, faults_count_bytes_not_copied)
{
    void* const unmapped = (void*)0x00001000;
    mm_segment_t old = get_fs();
    set_fs(USER_DS);

    memset(dst_buf, 0xee, sizeof(dst_buf));
    unsigned long from_bad = __copy_user(dst_buf, unmapped, 100);
    bool zeroed = true;
    for (int i = 0; i < 100; i++)
        zeroed = zeroed && dst_buf[i] == 0;

    memset(dst_buf, 0xee, sizeof(dst_buf));
    unsigned long atomic_bad = __copy_user_inatomic(dst_buf, unmapped, 100);
    bool untouched = dst_buf[0] == 0xee && dst_buf[99] == 0xee;

    memset(src_buf, 3, sizeof(src_buf));
    unsigned long to_bad = __copy_user(unmapped, src_buf, 64);
    unsigned long to_bad_unaligned = __copy_user((char*)unmapped + 1, src_buf, 10);
    unsigned long clear3 = __bzero(unmapped, 0, 3);
    unsigned long clear70 = __bzero((char*)unmapped + 2, 0, 70);
    long slen = __strnlen_user_asm((const char*)unmapped, 10);
    long scpy = __strncpy_from_user_asm((char*)dst_buf, (const char*)unmapped, 10);
    set_fs(old);

    KEXPECT_EQ(from_bad, 100ul);
    KEXPECT_TRUE(zeroed);
    KEXPECT_EQ(atomic_bad, 100ul);
    KEXPECT_TRUE(untouched);
    KEXPECT_EQ(to_bad, 64ul);
    KEXPECT_EQ(to_bad_unaligned, 10ul);
    KEXPECT_EQ(clear3, 3ul);
    KEXPECT_EQ(clear70, 70ul);
    KEXPECT_EQ(slen, 0);
    KEXPECT_EQ(scpy, -14);
}
