// Nonlinear file mappings: remap_file_pages shows file pages of a shared
// mapping in an order other than the file's, with the page index kept in
// the entries that are not present.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/fs.h>
#include <drelm/file.h>
#include <drelm/pagemap.h>
#include <drelm/backing-dev.h>
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/writeback.h>
#include <drelm/sched.h>
#include <drelm/mutex.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include "vm_internal.h"

namespace {

constexpr unsigned long MAP_NONBLOCK = 0x20000;
// Remapped ranges must end below this page index.
constexpr unsigned long PTE_FILE_MAX_INDEX = 0x10000000;

void zap_pte(mm_struct* mm, vm_area_struct* vma, unsigned long addr, pte_t* ptep)
{
    pte_t pte = *ptep;
    if (pte_present(pte)) {
        flush_cache_page(vma, addr, pte_pfn(pte));
        pte = ptep_clear_flush(vma, addr, ptep);
        page* pg = vm_normal_page(vma, addr, pte);
        if (pg) {
            if (pte_dirty(pte))
                set_page_dirty(pg);
            page_remove_rmap(pg);
            page_cache_release(pg);
            update_hiwater_rss(mm);
            dec_mm_counter(mm, MM_FILEPAGES);
        }
    } else {
        if (!pte_file(pte))
            free_swap_and_cache(pte_to_swp_entry(pte));
        pte_clear(mm, addr, ptep);
    }
}

int install_file_pte(mm_struct* mm, vm_area_struct* vma, unsigned long addr, pgoff_t pgoff)
{
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
    if (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, addr))
        return -ENOMEM;
    spin_lock_guard g(&mm->table_lock);
    pte_t* pte = pte_offset_map(pmd, addr);
    if (!pte_none(*pte))
        zap_pte(mm, vma, addr, pte);
    // Not present, so no TLB entry to update.
    set_pte_at(mm, addr, pte, pgoff_to_pte(pgoff));
    return 0;
}

}  // namespace

extern "C" int generic_file_remap_pages(vm_area_struct* vma, unsigned long addr, unsigned long size,
                                        pgoff_t pgoff)
{
    mm_struct* mm = vma->mm;
    for (; size; addr += PAGE_SIZE, size -= PAGE_SIZE, pgoff++) {
        int err = install_file_pte(mm, vma, addr, pgoff);
        if (err)
            return err;
    }
    return 0;
}

extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                     unsigned long pgoff, unsigned long flags)
{
    mm_struct* mm = current->addr_space;
    bool write = false;
    bool populate = false;
    int err = -EINVAL;

    if (prot)
        return err;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start)
        return err;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff || pgoff + (size >> PAGE_SHIFT) >= PTE_FILE_MAX_INDEX)
        return err;

    // Starts under the read lock; the first change that needs the write
    // lock drops it, takes the write lock and looks everything up again.
    for (;;) {
        if (write)
            down_write(&mm->mmap_sem);
        else
            down_read(&mm->mmap_sem);

        err = -EINVAL;
        vm_area_struct* vma = find_vma(mm, start);
        if (!vma || !(vma->vm_flags & VMA_SHARED) || !vma->vm_ops || !vma->vm_ops->remap_pages ||
            start < vma->start || start + size > vma->end)
            break;

        if (!(vma->vm_flags & VMA_NONLINEAR)) {
            if (vma->private_data)
                break;
            if (pgoff == linear_page_index_of(vma, start)) {
                err = 0;
                break;
            }
            if (!write) {
                up_read(&mm->mmap_sem);
                write = true;
                continue;
            }
            address_space* mapping = vma->vm_file->f_mapping;
            if (mapping_cap_account_dirty(mapping)) {
                // Dirty accounting needs linear mappings: the range is
                // mapped anew from the file at pgoff instead.
                file* f = get_file(vma->vm_file);
                unsigned long addr = mmap_region(f, start, size, vma->vm_flags, pgoff);
                fput(f);
                if (IS_ERR_VALUE(addr)) {
                    err = (int)addr;
                } else {
                    BUG_ON(addr != start);
                    err = 0;
                }
                break;
            }
            mutex_lock(&mapping->i_mmap_mutex);
            vma_interval_tree_remove(vma, &mapping->i_mmap);
            vma->vm_flags |= VMA_NONLINEAR;
            list_add_tail(&vma->file_link.nonlinear, &mapping->i_mmap_nonlinear);
            mutex_unlock(&mapping->i_mmap_mutex);
        }

        if (vma->vm_flags & VMA_LOCKED) {
            if (!write) {
                up_read(&mm->mmap_sem);
                write = true;
                continue;
            }
            // The pages under the range change; the mapping stays locked
            // and the new ones are faulted in below.
            unsigned long saved_flags = vma->vm_flags;
            munlock_vma_pages_range(vma, start, start + size);
            vma->vm_flags = saved_flags;
        }

        err = vma->vm_ops->remap_pages(vma, start, size, pgoff);
        populate = !err && (!(flags & MAP_NONBLOCK) || (vma->vm_flags & VMA_LOCKED));
        break;
    }

    if (write)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    if (populate)
        __mm_populate(start, size, 1);
    return err;
}
