// Memory utility routines: string and buffer copies, resizing within and
// across size classes, clearing frees, user-buffer copies, the mapping
// arguments and the address space of a page.
#include <drelm/ktest.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

KTEST_STAGE(KTEST_CORE, mm_util, string_and_buffer_copies)
{
    KEXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), (char*)nullptr);
    char* s = kstrdup("memory", GFP_KERNEL);
    KEXPECT_STREQ(s, "memory");
    KEXPECT_EQ(ksize(s), 32u);
    kfree(s);

    static const struct {
        const char* in;
        size_t max;
        const char* out;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"", 4, ""}, {"xyz", 0, ""}};
    for (const auto& c : cases) {
        char* d = kstrndup(c.in, c.max, GFP_KERNEL);
        KEXPECT_STREQ(d, c.out);
        kfree(d);
    }
    KEXPECT_EQ(kstrndup(nullptr, 3, GFP_KERNEL), (char*)nullptr);

    const unsigned char bytes[5] = {1, 0, 2, 0, 3};
    unsigned char* m = (unsigned char*)kmemdup(bytes, sizeof(bytes), GFP_KERNEL);
    KEXPECT_MEMEQ(m, bytes, sizeof(bytes));
    kfree(m);
}

KTEST_STAGE(KTEST_CORE, mm_util, krealloc_grows_within_class)
{
    char* p = (char*)__kmalloc(40, GFP_KERNEL);
    KASSERT_NE(p, (char*)nullptr);
    memset(p, 'q', 40);
    // Up to the size class the object stays where it is.
    KEXPECT_EQ(krealloc(p, 60, GFP_KERNEL), (void*)p);
    KEXPECT_EQ(krealloc(p, 64, GFP_KERNEL), (void*)p);
    // Beyond it a new object holds a copy of the whole class.
    char* q = (char*)krealloc(p, 65, GFP_KERNEL);
    KASSERT_NE(q, (char*)nullptr);
    KEXPECT_NE((void*)q, (void*)p);
    KEXPECT_EQ(q[39], 'q');
    KEXPECT_EQ(ksize(q), 96u);

    // A new object from nothing, and size 0 frees.
    char* r = (char*)krealloc(nullptr, 10, GFP_KERNEL);
    KEXPECT_EQ(ksize(r), 32u);
    KEXPECT_EQ(krealloc(r, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    KEXPECT_EQ(__krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    // When memory is short the old object stays valid.
    KEXPECT_EQ(krealloc(q, 8 << 20, GFP_KERNEL | GFP_QUIET), (void*)nullptr);
    KEXPECT_EQ(q[0], 'q');
    kfree(q);
}

KTEST_STAGE(KTEST_CORE, mm_util, kzfree_clears_the_request_size)
{
    unsigned char* p = (unsigned char*)__kmalloc(100, GFP_KERNEL);
    KASSERT_NE(p, (unsigned char*)nullptr);
    memset(p, 0x77, 128);
    kzfree(p);
    // The freed object is the next one handed out.
    unsigned char* q = (unsigned char*)__kmalloc(100, GFP_KERNEL);
    KEXPECT_EQ(q, p);
    KEXPECT_EQ(q[0], 0);
    KEXPECT_EQ(q[127], 0);
    kfree(q);
    kzfree(nullptr);
    kzfree(ZERO_SIZE_PTR);
}

KTEST_STAGE(KTEST_CORE, mm_util, user_copies)
{
    mm_segment_t old = get_fs();

    // Under the user limit a kernel address is refused.
    set_fs(USER_DS);
    KEXPECT_EQ(PTR_ERR(memdup_user((const void*)0x80001000, 16)), (long)-EFAULT);
    KEXPECT_EQ(PTR_ERR(strndup_user("kernel", 16)), (long)-EFAULT);

    // With the kernel limit kernel buffers stand in for user ones.
    set_fs(KERNEL_DS);
    static const char text[] = "hello world";
    char* s = strndup_user(text, 32);
    KEXPECT_STREQ(s, "hello world");
    KEXPECT_EQ(ksize(s), 32u);
    kfree(s);
    // The terminating NUL must lie within n bytes.
    KEXPECT_EQ(PTR_ERR(strndup_user(text, 5)), (long)-EINVAL);
    unsigned char* m = (unsigned char*)memdup_user(text, 6);
    KEXPECT_FALSE(IS_ERR(m));
    KEXPECT_MEMEQ(m, "hello ", 6);
    kfree(m);

    set_fs(old);
}

// Bad offsets are refused before the address space is looked at: this runs
// in a kernel thread, which has none.
KTEST_STAGE(KTEST_CORE, mm_util, mapping_offsets_checked_first)
{
    static const struct {
        unsigned long len, offset;
    } cases[] = {{PAGE_SIZE, 100}, {PAGE_SIZE, PAGE_SIZE + 1}, {2 * PAGE_SIZE, -PAGE_SIZE}};
    for (const auto& c : cases)
        KEXPECT_EQ((long)vm_mmap(nullptr, 0, c.len, 0, 0, c.offset), (long)-EINVAL);
}

KTEST_STAGE(KTEST_CORE, mm_util, page_mapping_of_plain_and_anonymous_pages)
{
    page* pg = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(pg);
    static char space[64] __aligned(8);
    address_space* as = (address_space*)space;

    pg->mapping = nullptr;
    KEXPECT_EQ(page_mapping(pg), (address_space*)nullptr);
    pg->mapping = as;
    KEXPECT_EQ(page_mapping(pg), as);
    // An anonymous page's word points at its reverse-map record, marked.
    pg->mapping = (address_space*)((unsigned long)as | PAGE_MAPPING_ANON);
    KEXPECT_EQ(page_mapping(pg), (address_space*)nullptr);

    pg->mapping = nullptr;
    __free_page(pg);
}
