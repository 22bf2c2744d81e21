// Address spaces driven from a kernel thread that borrows a fresh one:
// mappings merge and split as the calls say, user copies fault pages in,
// a duplicated space shares pages until one side writes, and the break
// grows and shrinks.
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/sched.h>
#include <drelm/errno.h>
#include <drelm/err.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long PROT_RW = 0x3;  // read and write
constexpr unsigned long MAP_PRIV_ANON = 0x2 | 0x800;
constexpr unsigned long MAP_SHARED_ANON = 0x1 | 0x800;
constexpr unsigned long MAP_FIXED_FLAG = 0x10;

// A fresh address space, borrowed by the current kernel thread.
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

unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long flags = MAP_PRIV_ANON)
{
    return vm_mmap(nullptr, addr, len, PROT_RW, flags | (addr ? MAP_FIXED_FLAG : 0), 0);
}

int unmap(mm_struct* mm, unsigned long addr, unsigned long len)
{
    down_write(&mm->mmap_sem);
    int ret = do_munmap(mm, addr, len);
    up_write(&mm->mmap_sem);
    return ret;
}

int count_vmas(mm_struct* mm)
{
    int n = 0;
    for (vm_area_struct* v = mm->vma_list; v; v = v->next)
        n++;
    return n;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, proc_mm, mappings_merge_and_split)
{
    borrowed_mm b;
    KASSERT_TRUE(b.mm != nullptr);
    mm_struct* mm = b.mm;

    unsigned long a = map_anon(0, 3 * P);
    KASSERT_FALSE(IS_ERR_VALUE(a));
    KEXPECT_EQ(a & (P - 1), 0UL);
    vm_area_struct* v = find_vma(mm, a);
    KASSERT_TRUE(v != nullptr);
    KEXPECT_EQ(v->start, a);
    KEXPECT_EQ(v->end, a + 3 * P);
    KEXPECT_EQ(mm->vma_count, 1);

    // A neighbour with the same properties joins the mapping.
    KEXPECT_EQ(map_anon(a + 3 * P, 2 * P), a + 3 * P);
    v = find_vma(mm, a);
    KEXPECT_EQ(v->end, a + 5 * P);
    KEXPECT_EQ(mm->vma_count, 1);
    KEXPECT_EQ(count_vmas(mm), 1);

    // A hole splits it; the hole has no mapping.
    KEXPECT_EQ(unmap(mm, a + P, P), 0);
    KEXPECT_EQ(mm->vma_count, 2);
    KEXPECT_EQ(count_vmas(mm), 2);
    v = find_vma(mm, a + P);
    KASSERT_TRUE(v != nullptr);
    KEXPECT_EQ(v->start, a + 2 * P);
    KEXPECT_EQ(find_vma(mm, a)->end, a + P);

    // Filling the hole again joins all three.
    KEXPECT_EQ(map_anon(a + P, P), a + P);
    KEXPECT_EQ(mm->vma_count, 1);
    KEXPECT_EQ(find_vma(mm, a)->end, a + 5 * P);

    // Bad requests change nothing.
    KEXPECT_EQ(unmap(mm, a + 1, P), -EINVAL);
    KEXPECT_EQ((long)map_anon(0, 0), (long)-EINVAL);
    KEXPECT_EQ(mm->vma_count, 1);

    KEXPECT_EQ(unmap(mm, a, 5 * P), 0);
    KEXPECT_EQ(mm->vma_count, 0);
    KEXPECT_EQ(mm->total_pages, 0UL);
}

KTEST_STAGE(KTEST_LATE, proc_mm, user_copies_fault_pages_in)
{
    borrowed_mm b;
    KASSERT_TRUE(b.mm != nullptr);
    mm_struct* mm = b.mm;

    unsigned long a = map_anon(0, 4 * P);
    KASSERT_FALSE(IS_ERR_VALUE(a));
    KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0L);

    // Reading a page never written gives zeros without allocating.
    int word = -1;
    KEXPECT_EQ(get_user(word, (int*)(a + P)), 0);
    KEXPECT_EQ(word, 0);

    const char text[] = "written through a fault";
    KEXPECT_EQ(copy_to_user((void*)(a + 2 * P - 4), text, sizeof(text)), 0UL);
    KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 2L);
    char back[sizeof(text)];
    KEXPECT_EQ(copy_from_user(back, (void*)(a + 2 * P - 4), sizeof(text)), 0UL);
    KEXPECT_MEMEQ(back, text, sizeof(text));

    // Outside every mapping the copy fails.
    KEXPECT_NE(copy_to_user((void*)(a + 4 * P), text, 4), 0UL);
    KEXPECT_EQ(unmap(mm, a, 4 * P), 0);
    KEXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), 0L);
}

KTEST_STAGE(KTEST_LATE, proc_mm, duplicate_space_copies_on_write)
{
    borrowed_mm b;
    KASSERT_TRUE(b.mm != nullptr);
    mm_struct* parent = b.mm;

    unsigned long priv = map_anon(0, 2 * P);
    unsigned long shared = map_anon(0, P, MAP_SHARED_ANON);
    KASSERT_FALSE(IS_ERR_VALUE(priv));
    KASSERT_FALSE(IS_ERR_VALUE(shared));
    int one = 1;
    KEXPECT_EQ(copy_to_user((void*)priv, &one, sizeof(one)), 0UL);
    KEXPECT_EQ(copy_to_user((void*)shared, &one, sizeof(one)), 0UL);

    mm_struct* child = dup_mm(current);
    KASSERT_TRUE(child != nullptr);
    KEXPECT_EQ(child->vma_count, parent->vma_count);

    // The parent writes; the child still sees the old private value and
    // the new shared one.
    int two = 2;
    KEXPECT_EQ(copy_to_user((void*)priv, &two, sizeof(two)), 0UL);
    KEXPECT_EQ(copy_to_user((void*)shared, &two, sizeof(two)), 0UL);

    unuse_mm(parent);
    use_mm(child);
    int v = 0;
    KEXPECT_EQ(get_user(v, (int*)priv), 0);
    KEXPECT_EQ(v, 1);
    KEXPECT_EQ(get_user(v, (int*)shared), 0);
    KEXPECT_EQ(v, 2);
    int three = 3;
    KEXPECT_EQ(copy_to_user((void*)priv, &three, sizeof(three)), 0UL);
    unuse_mm(child);
    mmput(child);

    use_mm(parent);
    KEXPECT_EQ(get_user(v, (int*)priv), 0);
    KEXPECT_EQ(v, 2);
}

KTEST_STAGE(KTEST_LATE, proc_mm, break_grows_and_shrinks)
{
    borrowed_mm b;
    KASSERT_TRUE(b.mm != nullptr);
    mm_struct* mm = b.mm;

    unsigned long base = 0x10000000UL;
    mm->heap_start = mm->heap_end = base;
    mm->data_start = mm->data_end = base;

    KEXPECT_EQ((unsigned long)sys_brk(0), base);
    KEXPECT_EQ((unsigned long)sys_brk(base + 8 * P), base + 8 * P);
    int x = 0x1234;
    KEXPECT_EQ(copy_to_user((void*)(base + 7 * P), &x, sizeof(x)), 0UL);
    KEXPECT_EQ((unsigned long)sys_brk(base + P), base + P);
    // The pages above the new break are gone.
    KEXPECT_NE(copy_to_user((void*)(base + 7 * P), &x, sizeof(x)), 0UL);
    KEXPECT_EQ((unsigned long)sys_brk(base + 8 * P), base + 8 * P);
    x = -1;
    KEXPECT_EQ(get_user(x, (int*)(base + 7 * P)), 0);
    KEXPECT_EQ(x, 0);
    // A break below the heap's start is refused and reports the old one.
    KEXPECT_EQ((unsigned long)sys_brk(base - P), base + 8 * P);
}
