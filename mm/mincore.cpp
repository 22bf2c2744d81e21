// The mincore call: which pages of a range are resident.
#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/pagemap.h>
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/sched.h>
#include <drelm/gfp.h>
#include <drelm/errno.h>
#include <asm/uaccess.h>

namespace {

constexpr gfp_t MINCORE_GFP = 0x200d0;

void mincore_unmapped_range(vm_area_struct* vma, unsigned long addr, unsigned long end, unsigned char* vec)
{
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    if (vma->vm_file) {
        pgoff_t pgoff = linear_page_index_of(vma, addr);
        for (unsigned long i = 0; i < nr; i++, pgoff++)
            vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff);
    } else {
        for (unsigned long i = 0; i < nr; i++)
            vec[i] = 0;
    }
}

void mincore_pte_range(vm_area_struct* vma, pmd_t* pmd, unsigned long addr, unsigned long end,
                       unsigned char* vec)
{
    mm_struct* mm = vma->mm;
    spin_lock_guard g(&mm->table_lock);
    for (; addr < end; addr += PAGE_SIZE, vec++) {
        pte_t pte = *pte_offset_map(pmd, addr);
        if (pte_none(pte)) {
            mincore_unmapped_range(vma, addr, addr + PAGE_SIZE, vec);
        } else if (pte_present(pte)) {
            *vec = 1;
        } else if (pte_file(pte)) {
            *vec = mincore_page(vma->vm_file->f_mapping, pte_to_pgoff(pte));
        } else {
            swp_entry_t entry = pte_to_swp_entry(pte);
            *vec = mincore_page(swap_address_space(entry), entry.val);
        }
    }
}

// Fills up to pages entries for the mapping containing addr; the number
// filled or an error.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char* vec)
{
    vm_area_struct* vma = find_vma(current->addr_space, addr);
    if (!vma || addr < vma->start)
        return -ENOMEM;

    unsigned long limit = addr + (pages << PAGE_SHIFT);
    unsigned long end = vma->end < limit ? vma->end : limit;
    unsigned char* out = vec;
    for (unsigned long next; addr < end; addr = next) {
        next = (addr + PMD_SIZE) & PMD_MASK;
        if (next - 1 >= end - 1)
            next = end;
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(vma->mm, addr), addr), addr);
        if (pmd_none(*pmd)) {
            mincore_unmapped_range(vma, addr, next, out);
        } else if (pmd_bad(*pmd)) {
            pmd_clear_bad(pmd);
            mincore_unmapped_range(vma, addr, next, out);
        } else {
            mincore_pte_range(vma, pmd, addr, next, out);
        }
        out += (next - addr) >> PAGE_SHIFT;
    }
    return out - vec;
}

}  // namespace

extern "C" unsigned char mincore_page(address_space* mapping, pgoff_t index)
{
    page* pg = find_get_page(mapping, index);
    // tmpfs keeps the swap entry of a swapped-out page in its page cache.
    if (page_tree_exceptional(pg))
        pg = find_get_page(swap_address_space(radix_to_swp_entry(pg)), radix_to_swp_entry(pg).val);
    unsigned char present = 0;
    if (pg) {
        present = PageUptodate(pg) ? 1 : 0;
        page_cache_release(pg);
    }
    return present;
}

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char* vec)
{
    mm_struct* mm = current->addr_space;

    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!access_ok(VERIFY_READ, start, len))
        return -ENOMEM;
    unsigned long pages = len >> PAGE_SHIFT;
    pages += (len & ~PAGE_MASK) != 0;
    if (!access_ok(VERIFY_WRITE, vec, pages))
        return -EFAULT;

    auto* tmp = reinterpret_cast<unsigned char*>(__get_free_page(MINCORE_GFP));
    if (!tmp)
        return -EAGAIN;

    long retval = 0;
    while (pages) {
        down_read(&mm->mmap_sem);
        retval = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
        up_read(&mm->mmap_sem);
        if (retval <= 0)
            break;
        if (copy_to_user(vec, tmp, retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= retval;
        vec += retval;
        start += retval << PAGE_SHIFT;
        retval = 0;
    }
    free_page((unsigned long)tmp);
    return retval;
}
