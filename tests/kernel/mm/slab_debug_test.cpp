// The slab allocator's checks in test images: overruns past an object,
// writes to freed objects, second frees and frees of interior pointers.
#include <drelm/ktest.h>
#include <drelm/kernel.h>
#include <drelm/preempt.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include "../../../mm/slab_internal.h"
#include "../klog.h"
#include <drelm/log2.h>

// Objects are checked: an overrun past the end, a write to a freed
// object, a second free and a free of an interior pointer are each reported
// as a kernel fault, and the last two leave the cache as it was.
KTEST_STAGE(KTEST_LATE, slab, debug_checks_report_misuse)
{
    KASSERT_TRUE(slab_debug_image);
    struct kmem_cache* c = kmem_cache_create("ktest-redzone", 100, 0, 0, nullptr);
    KASSERT_NE(c, (struct kmem_cache*)nullptr);
    KEXPECT_TRUE(c->flags & SLAB_DEBUG_RED_ZONE);
    KEXPECT_TRUE(c->flags & SLAB_DEBUG_POISON);

    // A sound life raises nothing; a fresh object carries no poison.
    u64 mark = klog_mark();
    char* a = (char*)kmem_cache_zalloc(c, GFP_KERNEL);
    KASSERT_NE(a, (char*)nullptr);
    memset(a, 'a', 100);
    kmem_cache_free(c, a);
    KEXPECT_FALSE(klog_has(mark, "BUG: slab"));

    // Twelve bytes too many, as a copy that starts at the wrong place writes.
    mark = klog_mark();
    a = (char*)kmem_cache_alloc(c, GFP_KERNEL);
    KASSERT_NE(a, (char*)nullptr);
    memset(a, 'x', 112);
    kmem_cache_free(c, a);
    KEXPECT_TRUE(klog_has(mark, "BUG: slab: red zone overwritten"));
    KEXPECT_TRUE(klog_has(mark, "ktest-redzone"));

    // A write after the free shows when the object is handed out again
    // (the same CPU gets its last freed object back).
    preempt_disable();
    a = (char*)kmem_cache_alloc(c, GFP_ATOMIC);
    kmem_cache_free(c, a);
    mark = klog_mark();
    a[50] = 1;
    char* again = (char*)kmem_cache_alloc(c, GFP_ATOMIC);
    preempt_enable();
    KEXPECT_EQ(again, a);
    KEXPECT_TRUE(klog_has(mark, "BUG: slab: object written after it was freed"));
    KEXPECT_TRUE(klog_has(mark, "byte 50 of the free object is 01"));

    // A second free is refused: the object is handed out once only.
    kmem_cache_free(c, again);
    mark = klog_mark();
    kmem_cache_free(c, again);
    KEXPECT_TRUE(klog_has(mark, "BUG: slab: object freed twice"));
    char* x = (char*)kmem_cache_alloc(c, GFP_KERNEL);
    char* y = (char*)kmem_cache_alloc(c, GFP_KERNEL);
    KEXPECT_NE(x, y);

    // A pointer into an object is not an object.
    mark = klog_mark();
    kmem_cache_free(c, x + 12);
    KEXPECT_TRUE(klog_has(mark, "BUG: slab: free of a pointer that is not an object's start"));

    kmem_cache_free(c, x);
    kmem_cache_free(c, y);
    KEXPECT_FALSE(klog_has(mark, "object freed twice"));
    kmem_cache_destroy(c);
}

// Every general cache is checked, those whose objects fill their slots
// exactly included, and the objects stay where callers expect them: one of
// a power-of-two size never crosses a boundary of that size.
KTEST_STAGE(KTEST_LATE, slab, general_caches_checked_and_aligned)
{
    static const size_t kSizes[] = {32, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192, 65536};
    for (size_t size : kSizes) {
        struct kmem_cache* c = kmem_find_general_cachep(size);
        KASSERT_NE(c, (struct kmem_cache*)nullptr);
        KEXPECT_TRUE(c->flags & SLAB_DEBUG_RED_ZONE);
        KEXPECT_TRUE(c->flags & SLAB_DEBUG_POISON);

        char* objs[3];
        for (char*& p : objs) {
            p = (char*)kmalloc(size, GFP_KERNEL);
            KASSERT_NE(p, (char*)nullptr);
            unsigned long natural = roundup_pow_of_two(size);
            KEXPECT_EQ((unsigned long)p % min(natural, PAGE_SIZE << 3), 0UL);
            KEXPECT_EQ(ksize(p), size);
        }
        u64 mark = klog_mark();
        objs[1][size] = 'x';
        for (char* p : objs)
            kfree(p);
        KEXPECT_TRUE(klog_has(mark, "BUG: slab: red zone overwritten"));
    }
}

// A write to a freed object is reported at its first changed byte with
// that byte's value, wherever it falls: in the first word, in a run of
// whole words compared together or one by one, in the bytes after the last
// whole word, or in the last byte, whose mark differs from the rest of the
// fill.
KTEST_STAGE(KTEST_LATE, slab, poison_report_names_first_changed_byte)
{
    struct write_case {
        unsigned int size;
        int at[2];  // offsets written after the free; -1 for none
        u8 value;
        unsigned int first;
    };
    static const write_case kCases[] = {
        {100, {0, -1}, 0x00, 0},   {100, {3, -1}, 0x6a, 3},   {100, {22, 21}, 0xff, 21},
        {100, {46, -1}, 0x01, 46}, {100, {30, 17}, 0x02, 17}, {100, {95, 64}, 0x6c, 64},
        {100, {62, -1}, 0xfe, 62}, {100, {97, -1}, 0xa5, 97}, {100, {99, -1}, 0x6b, 99},
        {45, {36, -1}, 0x00, 36},  {45, {43, 41}, 0x80, 41},  {45, {44, -1}, 0x6b, 44},
        {7, {2, -1}, 0x00, 2},     {7, {5, 4}, 0x11, 4},      {7, {6, -1}, 0x6b, 6},
    };
    static const unsigned int kSizes[] = {100, 45, 7};
    struct kmem_cache* caches[3];
    for (int i = 0; i < 3; i++) {
        char name[32];
        snprintf(name, sizeof(name), "ktest-poison-%u", kSizes[i]);
        caches[i] = kmem_cache_create(name, kSizes[i], 0, 0, nullptr);
        KASSERT_NE(caches[i], (struct kmem_cache*)nullptr);
        KEXPECT_TRUE(caches[i]->flags & SLAB_DEBUG_POISON);
    }
    for (const write_case& t : kCases) {
        struct kmem_cache* c = caches[0];
        for (int i = 0; i < 3; i++)
            if (kSizes[i] == t.size)
                c = caches[i];
        preempt_disable();
        u8* a = (u8*)kmem_cache_alloc(c, GFP_ATOMIC);
        kmem_cache_free(c, a);
        u64 mark = klog_mark();
        for (int at : t.at)
            if (at >= 0)
                a[at] = t.value;
        u8* again = (u8*)kmem_cache_alloc(c, GFP_ATOMIC);
        preempt_enable();
        KEXPECT_EQ(again, a);
        char want[64];
        snprintf(want, sizeof(want), "byte %u of the free object is %02x", t.first, t.value);
        KEXPECT_TRUE(klog_has(mark, want));
        KEXPECT_EQ(klog_count(mark, "object written after it was freed"), 1);
        kmem_cache_free(c, again);
    }
    for (struct kmem_cache* c : caches)
        kmem_cache_destroy(c);
}
