// Walks from a page to the entries that map it, on a borrowed address
// space: how recently a page was used, write-protecting before writeback,
// unmapping before reclaim, and the mappings that refuse it.
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/err.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long PROT_RW = 0x3;
constexpr unsigned long MAP_PRIV_ANON = 0x2 | 0x800;
constexpr unsigned long MAP_SHARED_ANON = 0x1 | 0x800;

struct [[nodiscard]] borrowed_mm {
    mm_struct* mm;
    borrowed_mm()
    {
        mm = mm_alloc();
        if (mm) {
            arch_pick_mmap_layout(mm);
            use_mm(mm);
        }
    }
    ~borrowed_mm()
    {
        if (mm) {
            unuse_mm(mm);
            mmput(mm);
        }
    }
};

pte_t* entry_of(mm_struct* mm, unsigned long addr)
{
    pmd_t* pmd = mm_find_pmd(mm, addr);
    return pmd ? pte_offset_map(pmd, addr) : nullptr;
}

// The page mapped at addr, with a reference.
page* page_at(mm_struct* mm, unsigned long addr)
{
    down_read(&mm->mmap_sem);
    unsigned int mask;
    page* pg = follow_page_mask(find_vma(mm, addr), addr, FOLLOW_GET, &mask);
    up_read(&mm->mmap_sem);
    return IS_ERR_OR_NULL(pg) ? nullptr : pg;
}

void touch(unsigned long addr)
{
    int v = 1;
    (void)copy_to_user((void*)addr, &v, sizeof v);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, proc_mm, rmap_referenced_and_mkclean)
{
    borrowed_mm b;
    KASSERT_TRUE(b.mm != nullptr);
    mm_struct* mm = b.mm;

    // One shared page seen at two addresses.
    unsigned long a = vm_mmap(nullptr, 0, P, PROT_RW, MAP_SHARED_ANON, 0);
    KASSERT_FALSE(IS_ERR_VALUE(a));
    touch(a);
    down_write(&mm->mmap_sem);
    bool need_rmap_locks;
    vm_area_struct* va = find_vma(mm, a);
    unsigned long a2 = get_unmapped_area(va->vm_file, 0, P, 0, 0x1);
    vm_area_struct* v2 = copy_vma(&va, a2, P, 0, &need_rmap_locks);
    up_write(&mm->mmap_sem);
    KASSERT_TRUE(v2 != nullptr);
    int word = 0;
    KEXPECT_EQ(get_user(word, (int*)a2), 0);
    KEXPECT_EQ(word, 1);

    page* pg = page_at(mm, a);
    KASSERT_TRUE(pg != nullptr);
    KEXPECT_EQ(page_mapcount(pg), 2);

    // Both entries were used; the walk clears them, so a second finds none.
    unsigned long flags = 0;
    KEXPECT_EQ(page_referenced(pg, 0, &flags), 2);
    KEXPECT_TRUE(flags & VMA_SHARED);
    KEXPECT_EQ(page_referenced(pg, 0, &flags), 0);
    KEXPECT_EQ(flags, 0UL);

    // Only what reads in order once does not count.
    find_vma(mm, a2)->vm_flags |= VMA_SEQ_READ;
    KEXPECT_EQ(get_user(word, (int*)a), 0);
    KEXPECT_EQ(get_user(word, (int*)a2), 0);
    KEXPECT_EQ(page_referenced(pg, 0, &flags), 1);

    // Write-protecting for writeback: both writable entries are cleaned.
    touch(a);
    lock_page(pg);
    KEXPECT_EQ(page_mkclean(pg), 2);
    KEXPECT_FALSE(pte_write(*entry_of(mm, a)));
    KEXPECT_FALSE(pte_write(*entry_of(mm, a2)));
    KEXPECT_EQ(page_mkclean(pg), 0);
    unlock_page(pg);
    // The next store faults the entry writable again.
    touch(a);
    KEXPECT_TRUE(pte_write(*entry_of(mm, a)));

    KEXPECT_EQ(page_address_in_vma(pg, find_vma(mm, a)), a);
    KEXPECT_EQ(page_mapped_in_vma(pg, find_vma(mm, a2)), 1);
    put_page(pg);
}

KTEST_STAGE(KTEST_LATE, proc_mm, rmap_try_to_unmap)
{
    borrowed_mm b;
    KASSERT_TRUE(b.mm != nullptr);
    mm_struct* mm = b.mm;

    unsigned long a = vm_mmap(nullptr, 0, 2 * P, PROT_RW, MAP_SHARED_ANON, 0);
    KASSERT_FALSE(IS_ERR_VALUE(a));
    touch(a);
    touch(a + P);
    page* pg = page_at(mm, a);
    KASSERT_TRUE(pg != nullptr);

    // A page used since the last look stays; without that test it goes.
    lock_page(pg);
    KEXPECT_EQ(try_to_unmap(pg, UNMAP_ACTION_UNMAP), UNMAP_FAIL);
    KEXPECT_TRUE(page_mapped(pg));
    KEXPECT_EQ(try_to_unmap(pg, UNMAP_ACTION_UNMAP), UNMAP_SUCCESS);
    KEXPECT_FALSE(page_mapped(pg));
    KEXPECT_TRUE(pte_none(*entry_of(mm, a)));
    unlock_page(pg);
    put_page(pg);
    // The page is still the file's: a read maps it again.
    int word = 0;
    KEXPECT_EQ(get_user(word, (int*)a), 0);
    KEXPECT_EQ(word, 1);

    // A locked mapping keeps its page and marks it locked.
    page* locked = page_at(mm, a + P);
    KASSERT_TRUE(locked != nullptr);
    find_vma(mm, a)->vm_flags |= VMA_LOCKED;
    lock_page(locked);
    KEXPECT_EQ(try_to_unmap(locked, UNMAP_IGNORE_ACCESS), UNMAP_MLOCK);
    KEXPECT_TRUE(page_mapped(locked));
    KEXPECT_TRUE(PageMlocked(locked));
    KEXPECT_EQ(try_to_unmap(locked, UNMAP_IGNORE_MLOCK | UNMAP_IGNORE_ACCESS), UNMAP_SUCCESS);
    unlock_page(locked);
    put_page(locked);
    find_vma(mm, a)->vm_flags &= ~VMA_LOCKED;

    // An anonymous page without a swap slot cannot leave its mapping.
    unsigned long anon = vm_mmap(nullptr, 0, P, PROT_RW, MAP_PRIV_ANON, 0);
    KASSERT_FALSE(IS_ERR_VALUE(anon));
    touch(anon);
    page* ap = page_at(mm, anon);
    KASSERT_TRUE(ap != nullptr);
    pte_t before = *entry_of(mm, anon);
    lock_page(ap);
    KEXPECT_EQ(try_to_unmap(ap, UNMAP_IGNORE_ACCESS), UNMAP_FAIL);
    unlock_page(ap);
    KEXPECT_TRUE(page_mapped(ap));
    KEXPECT_EQ(pte_pfn(*entry_of(mm, anon)), pte_pfn(before));
    put_page(ap);
}
