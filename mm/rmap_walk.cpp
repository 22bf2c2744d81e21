// Walks from one page to every page-table entry that maps it: how recently
// it was used, removing its entries before reclaim, finding a locked
// mapping that still holds it, and write-protecting it before writeback.
#include <drelm/rmap.h>
#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/pagemap.h>
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/writeback.h>
#include <drelm/sched.h>
#include <drelm/mutex.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include "vm_internal.h"

namespace {

constexpr unsigned long UNMAP_CLUSTER = 32 * PAGE_SIZE;

anon_vma* page_anon_vma_of(page* pg)
{
    return reinterpret_cast<anon_vma*>((unsigned long)pg->mapping & ~PAGE_MAPPING_FLAGS);
}

// The page's address in vma by its index; outside the mapping when vma
// does not cover the index.
unsigned long vma_address(page* pg, vm_area_struct* vma)
{
    return vma->start + ((pg->index - vma->pgoff) << PAGE_SHIFT);
}

vm_area_struct* nonlinear_vma(list_head* pos)
{
    return list_entry(pos, vm_area_struct, file_link.nonlinear);
}

void raise_peak_resident(mm_struct* mm)
{
    update_hiwater_rss(mm);
}

int page_referenced_one(page* pg, vm_area_struct* vma, unsigned long address, unsigned int* remaining,
                        unsigned long* vm_flags)
{
    mm_struct* mm = vma->mm;
    spinlock_t* ptl;
    pte_t* pte = __page_check_address(pg, mm, address, &ptl, 0);
    if (!pte)
        return 0;

    if (vma->vm_flags & VMA_LOCKED) {
        spin_unlock(ptl);
        *remaining = 0;
        *vm_flags |= VMA_LOCKED;
        return 0;
    }

    int referenced = 0;
    // Pages read in order once are not worth keeping for that access.
    if (ptep_clear_flush_young(vma, address, pte) && !(vma->vm_flags & VMA_SEQ_READ))
        referenced = 1;
    spin_unlock(ptl);

    (*remaining)--;
    if (referenced)
        *vm_flags |= vma->vm_flags;
    return referenced;
}

int try_to_unmap_one(page* pg, vm_area_struct* vma, unsigned long address, int flags)
{
    mm_struct* mm = vma->mm;
    spinlock_t* ptl;
    int ret = UNMAP_AGAIN;

    pte_t* pte = __page_check_address(pg, mm, address, &ptl, 0);
    if (!pte)
        return ret;

    if (!(flags & UNMAP_IGNORE_MLOCK)) {
        if (vma->vm_flags & VMA_LOCKED) {
            spin_unlock(ptl);
            goto locked_vma;
        }
        if ((flags & 0xff) == UNMAP_ACTION_MUNLOCK) {
            spin_unlock(ptl);
            return ret;
        }
    }
    if (!(flags & UNMAP_IGNORE_ACCESS)) {
        if (ptep_clear_flush_young(vma, address, pte)) {
            spin_unlock(ptl);
            return UNMAP_FAIL;
        }
    }

    {
        flush_cache_page(vma, address, page_to_pfn(pg));
        pte_t pteval = ptep_clear_flush(vma, address, pte);
        if (pte_dirty(pteval))
            set_page_dirty(pg);
        raise_peak_resident(mm);

        if (PageAnon(pg)) {
            swp_entry_t entry = {page_private(pg)};
            if (PageSwapCache(pg)) {
                if (swap_duplicate(entry) < 0) {
                    set_pte_at(mm, address, pte, pteval);
                    spin_unlock(ptl);
                    return UNMAP_FAIL;
                }
                if (list_empty(&mm->swap_list_link)) {
                    spin_lock(&mmlist_lock);
                    if (list_empty(&mm->swap_list_link))
                        list_add(&mm->swap_list_link, &init_mm.swap_list_link);
                    spin_unlock(&mmlist_lock);
                }
                dec_mm_counter(mm, MM_ANONPAGES);
                inc_mm_counter(mm, MM_SWAPENTS);
                set_pte_at(mm, address, pte, swp_entry_to_pte(entry));
            } else {
                // Without a swap slot the entry would have nothing to
                // name and the data would be lost: the page stays mapped.
                set_pte_at(mm, address, pte, pteval);
                spin_unlock(ptl);
                return UNMAP_FAIL;
            }
        } else {
            dec_mm_counter(mm, MM_FILEPAGES);
        }

        page_remove_rmap(pg);
        put_page(pg);
        spin_unlock(ptl);
        return UNMAP_AGAIN;
    }

locked_vma:
    if (down_read_trylock(&mm->mmap_sem)) {
        if (vma->vm_flags & VMA_LOCKED) {
            mlock_vma_page(pg);
            ret = UNMAP_MLOCK;
        }
        up_read(&mm->mmap_sem);
    }
    return ret;
}

int try_to_unmap_cluster(unsigned long cursor, unsigned int* remaining, vm_area_struct* vma, page* check_page)
{
    mm_struct* mm = vma->mm;
    bool locked_vma = false;
    int ret = UNMAP_AGAIN;

    unsigned long address = (vma->start + cursor) & ~(UNMAP_CLUSTER - 1);
    unsigned long end = address + UNMAP_CLUSTER;
    if (address < vma->start)
        address = vma->start;
    if (end > vma->end)
        end = vma->end;

    pmd_t* pmd = mm_find_pmd(mm, address);
    if (!pmd)
        return ret;

    if (down_read_trylock(&mm->mmap_sem)) {
        locked_vma = (vma->vm_flags & VMA_LOCKED) != 0;
        if (!locked_vma)
            up_read(&mm->mmap_sem);
    }

    spin_lock(&mm->table_lock);
    raise_peak_resident(mm);
    for (; address < end; address += PAGE_SIZE) {
        pte_t* pte = pte_offset_map(pmd, address);
        if (!pte_present(*pte))
            continue;
        page* pg = vm_normal_page(vma, address, *pte);
        BUG_ON(!pg || PageAnon(pg));

        if (locked_vma) {
            mlock_vma_page(pg);
            if (pg == check_page)
                ret = UNMAP_MLOCK;
            continue;
        }
        if (ptep_clear_flush_young(vma, address, pte))
            continue;

        flush_cache_page(vma, address, pte_pfn(*pte));
        pte_t pteval = ptep_clear_flush(vma, address, pte);
        // The entry keeps naming its file page so that a fault maps the same one.
        if (pg->index != linear_page_index_of(vma, address))
            set_pte_at(mm, address, pte, pgoff_to_pte(pg->index));
        if (pte_dirty(pteval))
            set_page_dirty(pg);
        page_remove_rmap(pg);
        put_page(pg);
        dec_mm_counter(mm, MM_FILEPAGES);
        (*remaining)--;
    }
    spin_unlock(&mm->table_lock);
    if (locked_vma)
        up_read(&mm->mmap_sem);
    return ret;
}

int try_to_unmap_anon(page* pg, int flags)
{
    anon_vma* av = page_lock_anon_vma_read(pg);
    if (!av)
        return UNMAP_AGAIN;
    int ret = UNMAP_AGAIN;
    pgoff_t pgoff = pg->index;
    for (anon_vma_chain* avc = anon_vma_interval_tree_iter_first(&av->chain_tree, pgoff, pgoff); avc;
         avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
        vm_area_struct* vma = avc->vma;
        ret = try_to_unmap_one(pg, vma, vma_address(pg, vma), flags);
        if (ret != UNMAP_AGAIN || !page_mapped(pg))
            break;
    }
    page_unlock_anon_vma_read(av);
    return ret;
}

int try_to_unmap_file(page* pg, int flags)
{
    address_space* mapping = pg->mapping;
    pgoff_t pgoff = pg->index;
    int ret = UNMAP_AGAIN;
    unsigned long max_cursor = 0, max_size = 0;
    unsigned int remaining;

    mutex_lock(&mapping->i_mmap_mutex);
    for (vm_area_struct* vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
         vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
        ret = try_to_unmap_one(pg, vma, vma_address(pg, vma), flags);
        if (ret != UNMAP_AGAIN || !page_mapped(pg))
            goto out;
    }

    if (list_empty(&mapping->i_mmap_nonlinear) || (flags & 0xff) == UNMAP_ACTION_MUNLOCK)
        goto out;

    for (list_head* pos = mapping->i_mmap_nonlinear.next; pos != &mapping->i_mmap_nonlinear; pos = pos->next) {
        vm_area_struct* vma = nonlinear_vma(pos);
        unsigned long cursor = (unsigned long)vma->private_data;
        if (cursor > max_cursor)
            max_cursor = cursor;
        if (vma->end - vma->start > max_size)
            max_size = vma->end - vma->start;
    }
    if (!max_size) {
        ret = UNMAP_FAIL;
        goto out;
    }

    // A budget rather than a count: the scan unmaps any file page it meets.
    remaining = page_mapcount(pg);
    if (!remaining)
        goto out;
    cond_resched();
    max_size = (max_size + UNMAP_CLUSTER - 1) & ~(UNMAP_CLUSTER - 1);
    if (!max_cursor)
        max_cursor = UNMAP_CLUSTER;

    do {
        for (list_head* pos = mapping->i_mmap_nonlinear.next; pos != &mapping->i_mmap_nonlinear; pos = pos->next) {
            vm_area_struct* vma = nonlinear_vma(pos);
            unsigned long cursor = (unsigned long)vma->private_data;
            while (cursor < max_cursor && cursor < vma->end - vma->start) {
                if (try_to_unmap_cluster(cursor, &remaining, vma, pg) == UNMAP_MLOCK)
                    ret = UNMAP_MLOCK;
                cursor += UNMAP_CLUSTER;
                vma->private_data = (void*)cursor;
                if ((int)remaining <= 0)
                    goto out;
            }
            vma->private_data = (void*)max_cursor;
        }
        cond_resched();
        max_cursor += UNMAP_CLUSTER;
    } while (max_cursor <= max_size);

    for (list_head* pos = mapping->i_mmap_nonlinear.next; pos != &mapping->i_mmap_nonlinear; pos = pos->next)
        nonlinear_vma(pos)->private_data = nullptr;
out:
    mutex_unlock(&mapping->i_mmap_mutex);
    return ret;
}

}  // namespace

extern "C" {

pmd_t* mm_find_pmd(mm_struct* mm, unsigned long address)
{
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, address), address), address);
    if (!pmd_present(*pmd))
        return nullptr;
    return pmd;
}

pte_t* __page_check_address(page* pg, mm_struct* mm, unsigned long address, spinlock_t** ptlp, int sync)
{
    pmd_t* pmd = mm_find_pmd(mm, address);
    if (!pmd)
        return nullptr;
    pte_t* pte = pte_offset_map(pmd, address);
    if (!sync && !pte_present(*pte))
        return nullptr;
    spinlock_t* ptl = &mm->table_lock;
    spin_lock(ptl);
    if (pte_present(*pte) && page_to_pfn(pg) == pte_pfn(*pte)) {
        *ptlp = ptl;
        return pte;
    }
    spin_unlock(ptl);
    return nullptr;
}

unsigned long page_address_in_vma(page* pg, vm_area_struct* vma)
{
    if (PageAnon(pg)) {
        anon_vma* pav = page_anon_vma_of(pg);
        if (!vma->anon_vma || !pav || vma->anon_vma->root != pav->root)
            return -EFAULT;
    } else if (!pg->mapping || (vma->vm_flags & VMA_NONLINEAR) || !vma->vm_file ||
               vma->vm_file->f_mapping != pg->mapping) {
        return -EFAULT;
    }
    unsigned long address = vma_address(pg, vma);
    if (address < vma->start || address >= vma->end)
        return -EFAULT;
    return address;
}

int page_mapped_in_vma(page* pg, vm_area_struct* vma)
{
    unsigned long address = vma_address(pg, vma);
    if (address < vma->start || address >= vma->end)
        return 0;
    spinlock_t* ptl;
    pte_t* pte = __page_check_address(pg, vma->mm, address, &ptl, 1);
    if (!pte)
        return 0;
    spin_unlock(ptl);
    return 1;
}

int page_referenced(page* pg, int is_locked, unsigned long* vm_flags)
{
    int referenced = 0;
    bool we_locked = false;
    unsigned int remaining;

    *vm_flags = 0;
    if (!page_mapped(pg) || !((unsigned long)pg->mapping & ~PAGE_MAPPING_FLAGS))
        return 0;

    if (!is_locked && !PageAnon(pg)) {
        if (!trylock_page(pg))
            return 1;
        we_locked = true;
    }

    if (PageAnon(pg)) {
        anon_vma* av = page_lock_anon_vma_read(pg);
        if (av) {
            remaining = page_mapcount(pg);
            pgoff_t pgoff = pg->index;
            for (anon_vma_chain* avc = anon_vma_interval_tree_iter_first(&av->chain_tree, pgoff, pgoff);
                 avc; avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
                vm_area_struct* vma = avc->vma;
                unsigned long address = vma_address(pg, vma);
                if (address < vma->start || address >= vma->end)
                    continue;
                referenced += page_referenced_one(pg, vma, address, &remaining, vm_flags);
                if (!remaining)
                    break;
            }
            page_unlock_anon_vma_read(av);
        }
    } else if (pg->mapping) {
        BUG_ON(!PageLocked(pg));
        address_space* mapping = pg->mapping;
        pgoff_t pgoff = pg->index;
        mutex_lock(&mapping->i_mmap_mutex);
        remaining = page_mapcount(pg);
        for (vm_area_struct* vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
             vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
            referenced += page_referenced_one(pg, vma, vma_address(pg, vma), &remaining, vm_flags);
            if (!remaining)
                break;
        }
        mutex_unlock(&mapping->i_mmap_mutex);
    }

    if (we_locked)
        unlock_page(pg);
    return referenced;
}

int page_mkclean(page* pg)
{
    BUG_ON(!PageLocked(pg));
    if (!page_mapped(pg))
        return 0;
    address_space* mapping = page_mapping(pg);
    if (!mapping)
        return 0;
    BUG_ON(PageAnon(pg));

    int ret = 0;
    pgoff_t pgoff = pg->index;
    mutex_guard g(&mapping->i_mmap_mutex);
    for (vm_area_struct* vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
         vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
        if (!(vma->vm_flags & VMA_SHARED))
            continue;
        unsigned long address = vma_address(pg, vma);
        spinlock_t* ptl;
        pte_t* pte = __page_check_address(pg, vma->mm, address, &ptl, 1);
        if (!pte)
            continue;
        if (pte_dirty(*pte) || pte_write(*pte)) {
            flush_cache_page(vma, address, pte_pfn(*pte));
            pte_t entry = ptep_clear_flush(vma, address, pte);
            entry = pte_mkclean(pte_wrprotect(entry));
            set_pte_at(vma->mm, address, pte, entry);
            ret++;
        }
        spin_unlock(ptl);
    }
    return ret;
}

int try_to_unmap(page* pg, int flags)
{
    BUG_ON(!PageLocked(pg));
    int ret = PageAnon(pg) ? try_to_unmap_anon(pg, flags) : try_to_unmap_file(pg, flags);
    if (ret != UNMAP_MLOCK && !page_mapped(pg))
        ret = UNMAP_SUCCESS;
    return ret;
}

int try_to_munlock(page* pg)
{
    BUG_ON(!PageLocked(pg) || PageLRU(pg));
    return PageAnon(pg) ? try_to_unmap_anon(pg, UNMAP_ACTION_MUNLOCK) : try_to_unmap_file(pg, UNMAP_ACTION_MUNLOCK);
}

bool is_vma_temporary_stack(vm_area_struct* vma)
{
    constexpr unsigned long all = VMA_GROWS_DOWN | VMA_SEQ_READ | VMA_RAND_READ;
    return (vma->vm_flags & all) == all;
}

}  // extern "C"
