// Pinning user pages without the address space's semaphore: the page
// tables are read with interrupts off, which keeps them from being freed
// under the walk (freeing waits for a cross-CPU TLB flush).  Whatever the
// walk cannot pin falls back to the faulting slow path.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <drelm/errno.h>
#include <drelm/irqflags.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/export.h>

namespace {

unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}

bool gup_pte_range(pmd_t pmd, unsigned long addr, unsigned long end, int write, page** pages,
                   int* nr)
{
    pte_t* ptep = pte_offset_map(&pmd, addr);
    do {
        pte_t pte = *ptep;
        if (!pte_present(pte) || (write && !pte_write(pte)))
            return false;
        page* pg = pte_page(pte);
        get_page(pg);
        SetPageReferenced(pg);
        pages[*nr] = pg;
        (*nr)++;
        ptep++;
        addr += PAGE_SIZE;
    } while (addr != end);
    return true;
}

// Walks [addr, end) of mm and pins what is present; false at the first slot
// or page the walk cannot take.
bool gup_walk(mm_struct* mm, unsigned long addr, unsigned long end, int write, page** pages, int* nr)
{
    pgd_t* pgdp = pgd_offset(mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pmd_t pmd = *pmd_offset(pud_offset(pgdp, addr), addr);
        if (pmd_none(pmd))
            return false;
        if (!gup_pte_range(pmd, addr, next, write, pages, nr))
            return false;
        pgdp++;
        addr = next;
    } while (addr != end);
    return true;
}

long slow_path(mm_struct* mm, unsigned long start, unsigned long nr_pages, int write, page** pages)
{
    down_read(&mm->mmap_sem);
    long ret = get_user_pages(current, mm, start, nr_pages, write, 0, pages, nullptr);
    up_read(&mm->mmap_sem);
    return ret;
}

}  // namespace

extern "C" {

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages)
{
    mm_struct* mm = current->addr_space;
    start &= PAGE_MASK;
    unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
    unsigned long end = start + len;
    if (!mm || ((start | len | end) & USER_DS.seg))
        return 0;
    if (!nr_pages)
        return 0;

    int nr = 0;
    unsigned long flags;
    local_irq_save(flags);
    gup_walk(mm, start, end, write, pages, &nr);
    local_irq_restore(flags);
    return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages)
{
    mm_struct* mm = current->addr_space;
    start &= PAGE_MASK;
    unsigned long end = start + ((unsigned long)nr_pages << PAGE_SHIFT);
    // Only user pages are pinned, whatever the address limit: a kernel
    // buffer passed under KERNEL_DS (a kernel thread's read of a file opened
    // for direct I/O) has none, and a kernel thread has no tables to walk.
    if (!mm || (start & USER_DS.seg))
        return -EFAULT;
    if (end < start)
        return slow_path(mm, start, (unsigned long)nr_pages & 0xfffff, write, pages);
    if (start == end)
        return 0;
    if ((end - 1) & USER_DS.seg)
        return -EFAULT;

    int nr = 0;
    local_irq_disable();
    bool done = gup_walk(mm, start, end, write, pages, &nr);
    local_irq_enable();
    if (done)
        return nr;

    start += (unsigned long)nr << PAGE_SHIFT;
    long ret = slow_path(mm, start, (end - start) >> PAGE_SHIFT, write, pages + nr);
    if (nr > 0)
        return ret < 0 ? nr : nr + ret;
    return ret;
}

}  // extern "C"

EXPORT_SYMBOL(__get_user_pages_fast);
EXPORT_SYMBOL(get_user_pages_fast);
