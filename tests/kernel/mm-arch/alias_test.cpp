// Deferred data-cache flushing of page-cache pages and the colour-matched
// copies between the kernel's and a process's view of a page.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <drelm/fs.h>
#include <drelm/gfp.h>
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/string.h>

namespace {

// A page-cache page of a file that no process maps, or one a process
// maps shared, as the fixture chooses.
struct [[nodiscard]] cache_page {
    address_space mapping;
    rb_node shared_mapping;
    page* pg;

    explicit cache_page(bool mapped) : mapping{}, shared_mapping{}, pg(alloc_page(GFP_KERNEL))
    {
        INIT_LIST_HEAD(&mapping.i_mmap_nonlinear);
        if (mapped)
            mapping.i_mmap.rb_node = &shared_mapping;
        if (pg)
            pg->mapping = &mapping;
    }
    ~cache_page()
    {
        if (pg) {
            pg->mapping = nullptr;
            ClearPageArch1(pg);
            __free_page(pg);
        }
    }
};

}  // namespace

KTEST_STAGE(KTEST_CORE, alias, flushes_of_unmapped_page_cache_pages_wait)
{
    cache_page unmapped(false), mapped(true);
    KASSERT_TRUE(unmapped.pg && mapped.pg);

    __flush_dcache_page(unmapped.pg);
    KEXPECT_TRUE(PageArch1(unmapped.pg));
    __flush_dcache_page(mapped.pg);
    KEXPECT_FALSE(PageArch1(mapped.pg));

    // Installing a user mapping settles the deferred flush, whether the
    // colours differ or not.
    vm_area_struct vma = {};
    vma.vm_flags = VMA_READ;
    unsigned long kaddr = (unsigned long)page_address(unmapped.pg);
    pte_t pte = pfn_pte(page_to_pfn(unmapped.pg), PAGE_READONLY);
    __update_cache(&vma, 0x00400000 | (kaddr & 0x3000), pte);
    KEXPECT_FALSE(PageArch1(unmapped.pg));

    __flush_dcache_page(unmapped.pg);
    vma.vm_flags = VMA_READ | VMA_EXEC;
    __update_cache(&vma, 0x00400000 | ((kaddr + 0x1000) & 0x3000), pte);
    KEXPECT_FALSE(PageArch1(unmapped.pg));
}

KTEST_STAGE(KTEST_CORE, alias, copies_for_another_process)
{
    cache_page target(false);
    KASSERT_TRUE(target.pg);
    u8* kaddr = (u8*)page_address(target.pg);
    memset(kaddr, 0, PAGE_SIZE);
    vm_area_struct vma = {};
    vma.vm_flags = VMA_READ | VMA_WRITE;

    // A page no process maps is written through the kernel's view, which
    // then owes a flush.
    const char text[] = "through the kernel";
    copy_to_user_page(&vma, target.pg, 0x00405010, kaddr + 0x10, text, sizeof(text));
    KEXPECT_STREQ((const char*)(kaddr + 0x10), text);
    KEXPECT_TRUE(PageArch1(target.pg));
    ClearPageArch1(target.pg);

    // A mapped page goes through a mapping of the user's colour.
    atomic_set(&target.pg->_mapcount, 0);
    const char other[] = "at the user's colour";
    copy_to_user_page(&vma, target.pg, 0x00405100, kaddr + 0x100, other, sizeof(other));
    KEXPECT_STREQ((const char*)(kaddr + 0x100), other);
    KEXPECT_FALSE(PageArch1(target.pg));
    char back[32] = {};
    copy_from_user_page(&vma, target.pg, 0x00405100, back, kaddr + 0x100, sizeof(other));
    KEXPECT_STREQ(back, other);
    atomic_set(&target.pg->_mapcount, -1);
}

KTEST_STAGE(KTEST_CORE, alias, copy_on_write_copies_the_page)
{
    page* from = alloc_page(GFP_KERNEL);
    page* to = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(from && to);
    u32* src = (u32*)page_address(from);
    for (unsigned long i = 0; i < PAGE_SIZE / 4; i++)
        src[i] = 0xc0de0000 | i;
    vm_area_struct vma = {};
    vma.vm_flags = VMA_READ | VMA_WRITE;
    // Once as an unmapped page, once through the user's colour.
    copy_user_highpage(to, from, 0x00406000, &vma);
    KEXPECT_MEMEQ(page_address(to), src, PAGE_SIZE);
    memset(page_address(to), 0, PAGE_SIZE);
    atomic_set(&from->_mapcount, 0);
    copy_user_highpage(to, from, 0x00407000, &vma);
    atomic_set(&from->_mapcount, -1);
    KEXPECT_MEMEQ(page_address(to), src, PAGE_SIZE);
    __free_page(from);
    __free_page(to);
}
