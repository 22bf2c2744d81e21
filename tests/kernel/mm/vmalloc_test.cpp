// Kernel virtual areas: vmalloc and vfree with the guard page and the page
// array, bad frees, vmap of given pages, the alignment of device areas,
// copies across holes, and the lazy purge of freed ranges.
#include <drelm/ktest.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/vmstat.h>
#include "mm_test.h"
#include "../../../mm/vmalloc_internal.h"

namespace {


vm_area* listed_area(const void* addr)
{
    for (vm_area* a = vmlist; a; a = a->next_area)
        if (a->addr == addr)
            return a;
    return nullptr;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, vmalloc, sizes_guard_page_and_listing)
{
    KEXPECT_EQ(vmalloc(0), (void*)nullptr);

    char* p = (char*)vmalloc(1);
    KASSERT_NE(p, (char*)nullptr);
    KEXPECT_TRUE(is_vmalloc_addr(p));
    KEXPECT_EQ((unsigned long)p & ~PAGE_MASK, 0ul);
    vm_area* a = listed_area(p);
    KASSERT_NE(a, (vm_area*)nullptr);
    KEXPECT_EQ(a->size, 8192ul);  // one page and the guard page
    KEXPECT_EQ(a->nr_pages, 1u);
    KEXPECT_EQ(a->flags, VMAREA_VMALLOC);
    KEXPECT_EQ(find_vm_area(p), a);
    KEXPECT_EQ(find_vm_area(p + PAGE_SIZE), (vm_area*)nullptr);
    KEXPECT_EQ(vmalloc_to_page(p), a->pages[0]);
    // The memory is there behind the mapping.
    p[0] = 'x';
    p[PAGE_SIZE - 1] = 'y';
    KEXPECT_EQ(((char*)page_address(a->pages[0]))[PAGE_SIZE - 1], 'y');
    vfree(p);
    KEXPECT_EQ(listed_area(p), (vm_area*)nullptr);
}

KTEST_STAGE(KTEST_CORE, vmalloc, round_trip_returns_memory)
{
    unsigned long before = exact_free_pages();
    static const unsigned long sizes[] = {PAGE_SIZE, 3 * PAGE_SIZE + 5, 64 * 1024, 1 << 20};
    for (unsigned long size : sizes) {
        unsigned char* p = (unsigned char*)vzalloc(size);
        if (!KEXPECT_NE(p, (unsigned char*)nullptr))
            continue;
        bool zero = true;
        for (unsigned long i = 0; i < size; i += 97)
            zero &= p[i] == 0;
        KEXPECT_TRUE(zero);
        for (unsigned long i = 0; i < size; i++)
            p[i] = (unsigned char)(i * 7);
        bool same = true;
        for (unsigned long i = 0; i < size; i += 13)
            same &= p[i] == (unsigned char)(i * 7);
        KEXPECT_TRUE(same);
        vfree(p);
    }
    // Page tables built for the areas stay; everything else comes back.
    unsigned long after = exact_free_pages();
    KEXPECT_LE(after, before);
    KEXPECT_GE(after + 4, before);
}

KTEST_STAGE(KTEST_CORE, vmalloc, large_page_array_from_vmalloc)
{
    char* p = (char*)vmalloc(1025 * PAGE_SIZE);
    KASSERT_NE(p, (char*)nullptr);
    vm_area* a = listed_area(p);
    KASSERT_NE(a, (vm_area*)nullptr);
    KEXPECT_EQ(a->nr_pages, 1025u);
    KEXPECT_TRUE(a->flags & VMAREA_VPAGES);
    KEXPECT_TRUE(is_vmalloc_addr(a->pages));
    vfree(p);

    p = (char*)vmalloc(1024 * PAGE_SIZE);
    KASSERT_NE(p, (char*)nullptr);
    a = listed_area(p);
    KEXPECT_FALSE(a->flags & VMAREA_VPAGES);
    vfree(p);
}

KTEST_STAGE(KTEST_CORE, vmalloc, bad_frees_are_refused)
{
    vfree(nullptr);
    char* p = (char*)vmalloc(2 * PAGE_SIZE);
    KASSERT_NE(p, (char*)nullptr);
    // Not the start of an area, or not page aligned: warned, nothing freed.
    vfree(p + PAGE_SIZE);
    vfree(p + 8);
    KEXPECT_NE(listed_area(p), (vm_area*)nullptr);
    p[PAGE_SIZE + 10] = 1;  // still mapped
    vfree(p);
}

KTEST_STAGE(KTEST_CORE, vmalloc, vmap_maps_given_pages)
{
    page* pages[3];
    for (page*& pg : pages) {
        pg = alloc_page(GFP_KERNEL);
        KASSERT_NE(pg, (page*)nullptr);
        memset(page_address(pg), 0, PAGE_SIZE);
    }
    ((char*)page_address(pages[0]))[0] = 'a';
    ((char*)page_address(pages[2]))[100] = 'c';

    char* v = (char*)vmap(pages, 3, VMAREA_VMAP, PAGE_KERNEL);
    KASSERT_NE(v, (char*)nullptr);
    KEXPECT_EQ(v[0], 'a');
    KEXPECT_EQ(v[2 * PAGE_SIZE + 100], 'c');
    v[PAGE_SIZE + 7] = 'b';
    KEXPECT_EQ(((char*)page_address(pages[1]))[7], 'b');
    KEXPECT_EQ(vmalloc_to_page(v + PAGE_SIZE), pages[1]);
    vunmap(v);
    // The pages outlive the mapping.
    for (page* pg : pages) {
        KEXPECT_EQ(page_count(pg), 1);
        __free_page(pg);
    }
}

KTEST_STAGE(KTEST_CORE, vmalloc, device_area_alignment)
{
    static const struct {
        unsigned long size;
        unsigned long align;
    } cases[] = {{3 << 20, 0x80000}, {8192, 16384}, {100, 4096}, {0x10000, 0x20000}};
    for (const auto& c : cases) {
        vm_area* a = get_vm_area(c.size, VMAREA_IOREMAP);
        if (!KEXPECT_NE(a, (vm_area*)nullptr))
            continue;
        KEXPECT_EQ((unsigned long)a->addr % c.align, 0ul);
        KEXPECT_EQ(a->size, PAGE_ALIGN(c.size) + PAGE_SIZE);
        KEXPECT_EQ(remove_vm_area(a->addr), a);
        KEXPECT_EQ(a->size, PAGE_ALIGN(c.size));
        kfree(a);
    }
}

KTEST_STAGE(KTEST_CORE, vmalloc, vread_and_vwrite_across_a_gap)
{
    // Two areas with a hole between them: a reserved, unmapped device area
    // reads as zeros like a hole.
    char* a = (char*)vmalloc(PAGE_SIZE);
    vm_area* hole = get_vm_area(PAGE_SIZE, VMAREA_IOREMAP);
    char* b = (char*)vmalloc(PAGE_SIZE);
    KASSERT_TRUE(a && hole && b);
    KASSERT_TRUE(a < b);
    memset(a, 'A', PAGE_SIZE);
    memset(b, 'B', PAGE_SIZE);

    unsigned long span = (unsigned long)(b - a) + PAGE_SIZE;
    char* buf = (char*)vmalloc(span);
    KASSERT_NE(buf, (char*)nullptr);
    memset(buf, '?', span);
    KEXPECT_EQ(vread(buf, a, span), (long)span);
    KEXPECT_EQ(buf[0], 'A');
    KEXPECT_EQ(buf[PAGE_SIZE - 1], 'A');
    KEXPECT_EQ(buf[PAGE_SIZE], '\0');  // the guard page
    KEXPECT_EQ(buf[span - PAGE_SIZE - 1], '\0');
    KEXPECT_EQ(buf[span - 1], 'B');

    // Writing skips holes and reports the full count.
    memset(buf, 'w', span);
    KEXPECT_EQ(vwrite(buf, a, span), (long)span);
    KEXPECT_EQ(a[10], 'w');
    KEXPECT_EQ(b[PAGE_SIZE - 1], 'w');

    // A read that starts past the last area copies nothing.
    KEXPECT_EQ(vread(buf, (char*)VMALLOC_END - PAGE_SIZE, 16), 0l);

    vfree(buf);
    vfree(b);
    free_vm_area(hole);
    vfree(a);
}

KTEST_STAGE(KTEST_CORE, vmalloc, lazy_freeing_and_forced_purge)
{
    char* p = (char*)vmalloc(4 * PAGE_SIZE);
    KASSERT_NE(p, (char*)nullptr);
    unsigned long start = (unsigned long)p;
    vfree(p);
    // The range stays allocated, marked lazily free, until a purge.
    vmap_area* va = find_vmap_area(start);
    KASSERT_NE(va, (vmap_area*)nullptr);
    KEXPECT_TRUE(va->flags & VA_LAZY_FREE);
    // It no longer leads to the freed area record: a second free is refused.
    KEXPECT_FALSE(va->flags & VA_HAS_AREA);
    KEXPECT_EQ(find_vm_area(p), (vm_area*)nullptr);
    vfree(p);

    // After set_iounmap_nonlazy the next lazy free purges at once.
    set_iounmap_nonlazy();
    char* q = (char*)vmalloc(PAGE_SIZE);
    KASSERT_NE(q, (char*)nullptr);
    vfree(q);
    KEXPECT_EQ(find_vmap_area(start), (vmap_area*)nullptr);
    KEXPECT_EQ(find_vmap_area((unsigned long)q), (vmap_area*)nullptr);
}
