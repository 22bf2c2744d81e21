// The madvise call: how a process will use a range, as flags on its
// mappings, reading ahead, dropping pages and punching file holes.
#include <drelm/mm.h>
#include <drelm/fs.h>
#include <drelm/file.h>
#include <drelm/pagemap.h>
#include <drelm/backing-dev.h>
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/sched.h>
#include <drelm/errno.h>
#include "vm_internal.h"

namespace {

enum : int {
    ADVICE_NORMAL = 0,
    ADVICE_RANDOM = 1,
    ADVICE_SEQUENTIAL = 2,
    ADVICE_WILLNEED = 3,
    ADVICE_DONTNEED = 4,
    ADVICE_REMOVE = 9,
    ADVICE_DONTFORK = 10,
    ADVICE_DOFORK = 11,
    ADVICE_DONTDUMP = 16,
    ADVICE_DODUMP = 17,
};
constexpr unsigned long ADVICE_ACCEPTED = 0x30e1f;
constexpr int FALLOC_PUNCH_HOLE_KEEP_SIZE = 3;
constexpr gfp_t SWAPIN_GFP = 0x200da;

bool advice_valid(int advice)
{
    return advice >= 0 && advice <= 17 && ((ADVICE_ACCEPTED >> advice) & 1);
}

bool advice_needs_write_lock(int advice)
{
    return advice != ADVICE_WILLNEED && advice != ADVICE_DONTNEED && advice != ADVICE_REMOVE;
}

long madvise_behavior(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                      int advice)
{
    mm_struct* mm = vma->mm;
    unsigned long new_flags = vma->vm_flags;
    int error;

    switch (advice) {
    case ADVICE_NORMAL:
        new_flags &= ~(VMA_SEQ_READ | VMA_RAND_READ);
        break;
    case ADVICE_SEQUENTIAL:
        new_flags = (new_flags & ~VMA_RAND_READ) | VMA_SEQ_READ;
        break;
    case ADVICE_RANDOM:
        new_flags = (new_flags & ~VMA_SEQ_READ) | VMA_RAND_READ;
        break;
    case ADVICE_DONTFORK:
        new_flags |= VMA_DONT_COPY;
        break;
    case ADVICE_DOFORK:
        if (vma->vm_flags & VMA_IO)
            return -EINVAL;
        new_flags &= ~VMA_DONT_COPY;
        break;
    case ADVICE_DONTDUMP:
        new_flags |= VMA_DONT_DUMP;
        break;
    case ADVICE_DODUMP:
        if (new_flags & VMA_SPECIAL)
            return -EINVAL;
        new_flags &= ~VMA_DONT_DUMP;
        break;
    }

    if (new_flags == vma->vm_flags) {
        *prev = vma;
        return 0;
    }

    pgoff_t pgoff = vma->pgoff + ((start - vma->start) >> PAGE_SHIFT);
    vm_area_struct* merged = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        vma = merged;
    } else {
        if (start != vma->start) {
            error = split_vma(mm, vma, start, 1);
            if (error)
                return error == -ENOMEM ? -EAGAIN : error;
        }
        if (end != vma->end) {
            error = split_vma(mm, vma, end, 0);
            if (error)
                return error == -ENOMEM ? -EAGAIN : error;
        }
    }
    *prev = vma;
    vma->vm_flags = new_flags;
    return 0;
}

void swapin_one(swp_entry_t entry, vm_area_struct* vma, unsigned long addr)
{
    page* pg = read_swap_cache_async(entry, SWAPIN_GFP, vma, addr);
    if (pg)
        page_cache_release(pg);
}

int swapin_walk_pte_range(pgd_t* pmd_ptr, unsigned long start, unsigned long end, mm_walk* walk)
{
    auto* vma = static_cast<vm_area_struct*>(walk->priv);
    pmd_t* pmd = pmd_offset(pud_offset(pmd_ptr, start), start);
    if (pmd_bad(*pmd))
        return 0;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        mm_struct* mm = walk->mm;
        spin_lock(&mm->table_lock);
        pte_t pte = *pte_offset_map(pmd, addr);
        spin_unlock(&mm->table_lock);
        if (pte_present(pte) || pte_none(pte) || pte_file(pte))
            continue;
        swapin_one(pte_to_swp_entry(pte), vma, addr);
    }
    return 0;
}

void force_shm_swapin_readahead(vm_area_struct* vma, unsigned long start, unsigned long end,
                                address_space* mapping)
{
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        pgoff_t index = linear_page_index_of(vma, addr);
        page* pg = find_get_page(mapping, index);
        if (!page_tree_exceptional(pg)) {
            if (pg)
                page_cache_release(pg);
            continue;
        }
        swapin_one(radix_to_swp_entry(pg), vma, addr);
    }
    lru_add_drain();
}

long madvise_willneed(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    file* f = vma->vm_file;
    *prev = vma;

    if (!f) {
        mm_walk walk = {};
        walk.pmd_entry = swapin_walk_pmd_entry;
        walk.mm = vma->mm;
        walk.priv = vma;
        walk_page_range(start, end, &walk);
        lru_add_drain();
        return 0;
    }

    address_space* mapping = f->f_mapping;
    if (mapping->a_bdi && (mapping->a_bdi->caps & BDI_CAP_SWAP_BACKED)) {
        force_shm_swapin_readahead(vma, start, end, mapping);
        return 0;
    }
    // Files read in place from memory have nothing to read ahead.
    if (mapping->a_ops && mapping->a_ops->direct_mem)
        return 0;

    start = ((start - vma->start) >> PAGE_SHIFT) + vma->pgoff;
    if (end > vma->end)
        end = vma->end;
    end = ((end - vma->start) >> PAGE_SHIFT) + vma->pgoff;
    force_page_cache_readahead(mapping, f, start, end - start);
    return 0;
}

long madvise_dontneed(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    *prev = vma;
    if (vma->vm_flags & (VMA_LOCKED | VMA_HUGE_TLB | VMA_PFN_MAP))
        return -EINVAL;
    if (vma->vm_flags & VMA_NONLINEAR) {
        zap_details details = {};
        details.nonlinear_vma = vma;
        details.last_index = ~0UL;
        zap_page_range(vma, start, end - start, &details);
    } else {
        zap_page_range(vma, start, end - start, nullptr);
    }
    return 0;
}

long madvise_remove(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    *prev = nullptr;
    if (vma->vm_flags & (VMA_LOCKED | VMA_NONLINEAR | VMA_HUGE_TLB))
        return -EINVAL;
    file* f = vma->vm_file;
    if (!f || !f->f_mapping || !f->f_mapping->a_host)
        return -EINVAL;
    if ((vma->vm_flags & (VMA_SHARED | VMA_WRITE)) != (VMA_SHARED | VMA_WRITE))
        return -EACCES;

    loff_t offset = (loff_t)(start - vma->start) + ((loff_t)vma->pgoff << PAGE_SHIFT);
    mm_struct* mm = current->addr_space;
    // The filesystem may sleep a long time; the mappings are looked up
    // again afterwards.
    get_file(f);
    up_read(&mm->mmap_sem);
    long error = do_fallocate(f, FALLOC_PUNCH_HOLE_KEEP_SIZE, offset, end - start);
    fput(f);
    down_read(&mm->mmap_sem);
    return error;
}

long madvise_vma(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                 int advice)
{
    switch (advice) {
    case ADVICE_REMOVE:
        return madvise_remove(vma, prev, start, end);
    case ADVICE_WILLNEED:
        return madvise_willneed(vma, prev, start, end);
    case ADVICE_DONTNEED:
        return madvise_dontneed(vma, prev, start, end);
    default:
        return madvise_behavior(vma, prev, start, end, advice);
    }
}

}  // namespace

extern "C" int swapin_walk_pmd_entry(pgd_t* pmd, unsigned long start, unsigned long end, mm_walk* walk)
{
    return swapin_walk_pte_range(pmd, start, end, walk);
}

extern "C" long sys_madvise(unsigned long start, size_t len_in, int advice)
{
    mm_struct* mm = current->addr_space;
    vm_area_struct *vma, *prev;
    unsigned long end, tmp;
    int unmapped_error = 0;
    long error = -EINVAL;
    size_t len;

    if (!advice_valid(advice))
        return error;
    const bool write = advice_needs_write_lock(advice);
    if (write)
        down_write(&mm->mmap_sem);
    else
        down_read(&mm->mmap_sem);

    if (start & ~PAGE_MASK)
        goto out;
    error = 0;
    if (!len_in)
        goto out;
    len = (len_in + ~PAGE_MASK) & PAGE_MASK;
    error = -EINVAL;
    if (!len)
        goto out;
    end = start + len;
    if (end < start)
        goto out;
    error = 0;

    vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->start)
        prev = vma;

    {
        block_plug plug;
        for (;;) {
            error = -ENOMEM;
            if (!vma)
                break;
            if (start < vma->start) {
                unmapped_error = -ENOMEM;
                start = vma->start;
                if (start >= end)
                    break;
            }
            tmp = vma->end < end ? vma->end : end;
            error = madvise_vma(vma, &prev, start, tmp, advice);
            if (error)
                break;
            start = tmp;
            if (prev && start < prev->end)
                start = prev->end;
            error = unmapped_error;
            if (start >= end)
                break;
            vma = prev ? prev->next : find_vma(mm, start);
        }
    }
out:
    if (write)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    return error;
}
