// Page-table operations on ranges of user memory: the TLB gather, copying a
// mapping's entries into a forked child, zapping entries, unmapping a file
// range from every process, pinning user pages for the kernel, reading and
// writing another process's memory, and putting device memory or kernel
// pages into a user mapping.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/tlb_gather.h>
#include <drelm/vmstat.h>
#include <drelm/sched.h>
#include <drelm/cpumask.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/cacheflush.h>
#include <asm/qmem.h>
#include "vm_internal.h"

static pmd_t* pmd_of(mm_struct* mm, unsigned long addr)
{
    return pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
}

// The end of the 4 MB slot that holds addr, or end when that comes first.
static unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}

// ---------------------------------------------------------------------------
// The TLB gather.

extern "C" {

static bool tlb_fast_mode(const mmu_gather* tlb) { return tlb->fast_mode; }

void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, bool fullmm)
{
    tlb->mm = mm;
    tlb->fullmm = fullmm;
    tlb->need_flush = 0;
    tlb->start = -1UL;
    tlb->end = 0;
    tlb->fast_mode = num_possible_cpus() == 1;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = MMU_GATHER_BUNDLE;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
}

}  // extern "C"

static bool tlb_next_batch(mmu_gather* tlb)
{
    mmu_gather_batch* batch = tlb->active;
    if (batch->next) {
        tlb->active = batch->next;
        return true;
    }
    if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
        return false;
    batch = reinterpret_cast<mmu_gather_batch*>(__get_free_pages(GFP_NOWAIT | GFP_QUIET, 0));
    if (!batch)
        return false;
    tlb->batch_count++;
    batch->next = nullptr;
    batch->nr = 0;
    batch->max = MAX_GATHER_BATCH;
    tlb->active->next = batch;
    tlb->active = batch;
    return true;
}

extern "C" {

void tlb_flush_mmu(mmu_gather* tlb)
{
    if (!tlb->need_flush)
        return;
    tlb->need_flush = 0;
    flush_tlb_mm(tlb->mm);
    if (tlb_fast_mode(tlb))
        return;
    for (mmu_gather_batch* batch = &tlb->local; batch; batch = batch->next) {
        free_pages_and_swap_cache(batch_pages(batch), batch->nr);
        batch->nr = 0;
    }
    tlb->active = &tlb->local;
}

void tlb_finish_mmu(mmu_gather* tlb, unsigned long, unsigned long)
{
    tlb_flush_mmu(tlb);
    mmu_gather_batch* next;
    for (mmu_gather_batch* batch = tlb->local.next; batch; batch = next) {
        next = batch->next;
        free_pages((unsigned long)batch, 0);
    }
    tlb->local.next = nullptr;
}

int __tlb_remove_page(mmu_gather* tlb, page* pg)
{
    if (tlb_fast_mode(tlb)) {
        free_page_and_swap_cache(pg);
        return 1;
    }
    mmu_gather_batch* batch = tlb->active;
    batch_pages(batch)[batch->nr++] = pg;
    if (batch->nr == batch->max) {
        if (!tlb_next_batch(tlb))
            return 0;
        batch = tlb->active;
    }
    return batch->max - batch->nr;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Copying page tables at fork.

// Copies one entry; returns a swap entry whose count could not be raised
// without a continuation page (the caller adds one and retries), else 0.
static unsigned long copy_one_pte(mm_struct* dst_mm, mm_struct* src_mm, pte_t* dst_pte, pte_t* src_pte,
                                  vm_area_struct* vma, unsigned long addr, int* rss)
{
    unsigned long vm_flags = vma->vm_flags;
    pte_t pte = *src_pte;

    if (unlikely(!pte_present(pte))) {
        if (!pte_file(pte)) {
            swp_entry_t entry = pte_to_swp_entry(pte);
            if (swap_duplicate(entry) < 0)
                return entry.val;
            // The child now holds swapped pages: swapoff must find it.
            if (unlikely(list_empty(&dst_mm->swap_list_link))) {
                spin_lock(&mmlist_lock);
                if (list_empty(&dst_mm->swap_list_link))
                    list_add(&dst_mm->swap_list_link, &src_mm->swap_list_link);
                spin_unlock(&mmlist_lock);
            }
            rss[MM_SWAPENTS]++;
        }
        set_pte_at(dst_mm, addr, dst_pte, pte);
        return 0;
    }

    // Copy-on-write: both sides lose write access.
    if (is_cow_mapping(vm_flags)) {
        pte_t wp = pte_wrprotect(*src_pte);
        set_pte_at(src_mm, addr, src_pte, wp);
        pte = pte_wrprotect(pte);
    }
    // A shared mapping's child copy starts clean: the parent keeps the dirt.
    if (vm_flags & VMA_SHARED)
        pte = pte_mkclean(pte);
    pte = pte_mkold(pte);

    page* pg = vm_normal_page(vma, addr, pte);
    if (pg) {
        get_page(pg);
        atomic_inc(&pg->_mapcount);
        if (PageAnon(pg))
            rss[MM_ANONPAGES]++;
        else
            rss[MM_FILEPAGES]++;
    }
    set_pte_at(dst_mm, addr, dst_pte, pte);
    return 0;
}

static void add_mm_rss_vec(mm_struct* mm, int* rss)
{
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

static int copy_pte_range(mm_struct* dst_mm, mm_struct* src_mm, pmd_t* dst_pmd, pmd_t* src_pmd,
                          vm_area_struct* vma, unsigned long addr, unsigned long end)
{
    int rss[NR_MM_COUNTERS];
    swp_entry_t entry = {0};
    pte_t *src_pte, *dst_pte;
    int progress;

again:
    for (int& r : rss)
        r = 0;
    if (pmd_none(*dst_pmd) && __pte_alloc(dst_mm, vma, dst_pmd, addr))
        return -ENOMEM;
    dst_pte = pte_offset_map(dst_pmd, addr);
    src_pte = pte_offset_map(src_pmd, addr);
    progress = 0;
    spin_lock(&dst_mm->table_lock);
    spin_lock(&src_mm->table_lock);
    do {
        // Yield every now and then; the locks are dropped to do so.
        if (progress >= 32) {
            progress = 0;
            if (need_resched())
                break;
        }
        if (pte_none(*src_pte)) {
            progress++;
            continue;
        }
        entry.val = copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss);
        if (entry.val)
            break;
        progress += 8;
    } while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);
    spin_unlock(&src_mm->table_lock);
    spin_unlock(&dst_mm->table_lock);
    add_mm_rss_vec(dst_mm, rss);
    cond_resched();

    if (entry.val) {
        if (add_swap_count_continuation(entry, GFP_KERNEL) < 0)
            return -ENOMEM;
        progress = 0;
    }
    if (addr != end)
        goto again;
    return 0;
}

extern "C" {

int copy_page_range(mm_struct* dst_mm, mm_struct* src_mm, vm_area_struct* vma)
{
    unsigned long addr = vma->start;
    unsigned long end = vma->end;

    // Entries of mappings with nothing private in them come back through
    // faults; only mappings that hold anonymous pages or raw frames are copied.
    if (!(vma->vm_flags & (VMA_HUGE_TLB | VMA_NONLINEAR | VMA_PFN_MAP | VMA_MIXED_MAP)) && !vma->anon_vma)
        return 0;

    pmd_t* src_pmd = pmd_of(src_mm, addr);
    pmd_t* dst_pmd = pmd_of(dst_mm, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (pmd_none(*src_pmd)) {
            // nothing
        } else if (unlikely(pmd_bad(*src_pmd))) {
            pmd_clear_bad(src_pmd);
        } else if (copy_pte_range(dst_mm, src_mm, dst_pmd, src_pmd, vma, addr, next)) {
            return -ENOMEM;
        }
        src_pmd++;
        dst_pmd++;
        addr = next;
    } while (addr != end);
    return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Zapping.

static unsigned long zap_pte_range(mmu_gather* tlb, vm_area_struct* vma, pmd_t* pmd, unsigned long addr,
                                   unsigned long end, zap_details* details)
{
    mm_struct* mm = tlb->mm;
    int force_flush = 0;
    int rss[NR_MM_COUNTERS];
    pte_t* start_pte;
    pte_t* pte;

again:
    for (int& r : rss)
        r = 0;
    start_pte = pte_offset_map(pmd, addr);
    pte = start_pte;
    spin_lock(&mm->table_lock);
    do {
        pte_t ptent = *pte;
        if (pte_none(ptent))
            continue;

        if (pte_present(ptent)) {
            page* pg = vm_normal_page(vma, addr, ptent);
            if (unlikely(details) && pg) {
                // An invalidation of one file's pages leaves everything
                // else, private copies included, in place.
                if (details->check_mapping && details->check_mapping != pg->mapping)
                    continue;
                if (details->nonlinear_vma &&
                    (pg->index < details->first_index || pg->index > details->last_index))
                    continue;
            }
            ptent = ptep_get_and_clear(mm, addr, pte);
            tlb->need_flush = 1;
            if (unlikely(!pg))
                continue;
            if (unlikely(details) && details->nonlinear_vma && linear_page_index(vma, addr) != pg->index)
                set_pte_at(mm, addr, pte, pgoff_to_pte(pg->index));
            if (PageAnon(pg)) {
                rss[MM_ANONPAGES]--;
            } else {
                if (pte_dirty(ptent))
                    set_page_dirty(pg);
                if (pte_young(ptent) && likely(!(vma->vm_flags & VMA_SEQ_READ)))
                    mark_page_accessed(pg);
                rss[MM_FILEPAGES]--;
            }
            page_remove_rmap(pg);
            if (unlikely(page_mapcount(pg) < 0))
                print_bad_pte(vma, addr, ptent, pg);
            force_flush = !__tlb_remove_page(tlb, pg);
            if (force_flush) {
                addr += PAGE_SIZE;
                break;
            }
            continue;
        }

        // Swap and file entries survive an invalidation.
        if (unlikely(details))
            continue;
        if (pte_file(ptent)) {
            if (unlikely(!(vma->vm_flags & VMA_NONLINEAR)))
                print_bad_pte(vma, addr, ptent, nullptr);
        } else {
            swp_entry_t entry = pte_to_swp_entry(ptent);
            rss[MM_SWAPENTS]--;
            if (unlikely(!free_swap_and_cache(entry)))
                print_bad_pte(vma, addr, ptent, nullptr);
        }
        pte_clear(mm, addr, pte);
    } while (pte++, addr += PAGE_SIZE, addr != end);

    add_mm_rss_vec(mm, rss);
    spin_unlock(&mm->table_lock);

    // The gather filled up: flush the TLB and free its pages before going on.
    if (force_flush) {
        force_flush = 0;
        tlb->start = addr;
        tlb->end = end;
        tlb_flush_mmu(tlb);
        if (addr != end)
            goto again;
    }
    return addr;
}

static void unmap_page_range(mmu_gather* tlb, vm_area_struct* vma, unsigned long addr, unsigned long end,
                             zap_details* details)
{
    if (details && !details->check_mapping && !details->nonlinear_vma)
        details = nullptr;

    pmd_t* pmd = pmd_of(vma->mm, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (pmd_none(*pmd)) {
            // nothing
        } else if (unlikely(pmd_bad(*pmd))) {
            pmd_clear_bad(pmd);
        } else {
            zap_pte_range(tlb, vma, pmd, addr, next, details);
        }
        cond_resched();
        pmd++;
        addr = next;
    } while (addr != end);
}

static void unmap_single_vma(mmu_gather* tlb, vm_area_struct* vma, unsigned long start_addr,
                             unsigned long end_addr, zap_details* details)
{
    unsigned long start = start_addr > vma->start ? start_addr : vma->start;
    unsigned long end = end_addr < vma->end ? end_addr : vma->end;
    if (start >= end)
        return;
    if (!tlb->fullmm)
        flush_cache_range(vma, vma->start, vma->end);
    unmap_page_range(tlb, vma, start, end, details);
}

extern "C" {

void unmap_vmas(mmu_gather* tlb, vm_area_struct* vma, unsigned long start_addr, unsigned long end_addr)
{
    for (; vma && vma->start < end_addr; vma = vma->next)
        unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
}

void zap_page_range(vm_area_struct* vma, unsigned long start, unsigned long size, zap_details* details)
{
    mm_struct* mm = vma->mm;
    mmu_gather tlb;
    unsigned long end = start + size;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, false);
    update_hiwater_rss(mm);
    for (; vma && vma->start < end; vma = vma->next)
        unmap_single_vma(&tlb, vma, start, end, details);
    tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(vm_area_struct* vma, unsigned long address, unsigned long size,
                           zap_details* details)
{
    mm_struct* mm = vma->mm;
    mmu_gather tlb;
    unsigned long end = address + size;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, false);
    update_hiwater_rss(mm);
    unmap_single_vma(&tlb, vma, address, end, details);
    tlb_finish_mmu(&tlb, address, end);
}

int zap_vma_ptes(vm_area_struct* vma, unsigned long address, unsigned long size)
{
    if (address < vma->start || address + size > vma->end || !(vma->vm_flags & VMA_PFN_MAP))
        return -1;
    zap_page_range_single(vma, address, size, nullptr);
    return 0;
}

}  // extern "C"

static void unmap_mapping_range_tree(rb_root* root, zap_details* details)
{
    vm_area_struct* vma;
    pgoff_t first = details->first_index, last = details->last_index;
    vma_interval_tree_foreach(vma, root, first, last) {
        pgoff_t vba = vma->pgoff;
        pgoff_t vea = vba + vma_pages(vma) - 1;
        pgoff_t zba = first < vba ? vba : first;
        pgoff_t zea = last > vea ? vea : last;
        zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->start,
                              (zea - zba + 1) << PAGE_SHIFT, details);
    }
}

static void unmap_mapping_range_list(list_head* head, zap_details* details)
{
    list_head* pos;
    list_for_each(pos, head) {
        vm_area_struct* vma = list_entry(pos, vm_area_struct, file_link.nonlinear);
        details->nonlinear_vma = vma;
        zap_page_range_single(vma, vma->start, vma->end - vma->start, details);
    }
}

extern "C" {

void unmap_mapping_range(address_space* mapping, loff_t const holebegin, loff_t const holelen, int even_cows)
{
    zap_details details;
    pgoff_t hba = (pgoff_t)(holebegin >> PAGE_SHIFT);
    pgoff_t hlen = (pgoff_t)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);

    // A length that would run past the 32-bit index space ends at its top.
    if (sizeof(holelen) > sizeof(hlen)) {
        long long holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (holeend & ~(long long)ULONG_MAX)
            hlen = ULONG_MAX - hba + 1;
    }

    details.check_mapping = even_cows ? nullptr : mapping;
    details.nonlinear_vma = nullptr;
    details.first_index = hba;
    details.last_index = hba + hlen - 1;
    if (details.last_index < details.first_index)
        details.last_index = ULONG_MAX;

    mutex_guard g(&mapping->i_mmap_mutex);
    if (unlikely(!RB_EMPTY_ROOT(&mapping->i_mmap)))
        unmap_mapping_range_tree(&mapping->i_mmap, &details);
    if (unlikely(!list_empty(&mapping->i_mmap_nonlinear)))
        unmap_mapping_range_list(&mapping->i_mmap_nonlinear, &details);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Write-protecting a file that gained set-id bits.

// Every entry of a shared mapping that lets a page of mapping be written,
// now or after an mprotect (which makes a dirty entry of a write-notify
// mapping writable without a fault), is write-protected and cleaned; its
// dirt goes to the page.  Private copies stay as they are.
static void wrprotect_shared_vma(vm_area_struct* vma, address_space* mapping)
{
    mm_struct* mm = vma->mm;
    for (unsigned long addr = vma->start, next; addr != vma->end; addr = next) {
        next = pmd_addr_end(addr, vma->end);
        pmd_t* pmd = pmd_of(mm, addr);
        {
            // Under the lock a fault takes to fill the table: one that
            // fills it after this look finds the count changed.
            spin_lock_guard g(&mm->table_lock);
            if (pmd_none(*pmd) || unlikely(pmd_bad(*pmd)))
                continue;
            pte_t* pte = pte_offset_map(pmd, addr);
            for (unsigned long a = addr; a != next; a += PAGE_SIZE, pte++) {
                if (!pte_present(*pte) || !(pte_write(*pte) || pte_dirty(*pte)))
                    continue;
                page* pg = vm_normal_page(vma, a, *pte);
                if (!pg || pg->mapping != mapping)
                    continue;
                flush_cache_page(vma, a, pte_pfn(*pte));
                pte_t entry = ptep_clear_flush(vma, a, pte);
                if (pte_dirty(entry))
                    set_page_dirty(pg);
                set_pte_at(mm, a, pte, pte_mkclean(pte_wrprotect(entry)));
            }
        }
        cond_resched();
    }
}

extern "C" {

// The file of mapping has just gained set-id bits or a capability
// attribute (the caller holds i_mutex).  A page that a shared mapping can
// write already would let the next write keep them, so every such entry
// is write-protected: the next write faults, and page_mkwrite drops them.
// A fault that looked for bits before they came makes its entry writable
// under table_lock: if it does so before this walk looks at the entry,
// the walk protects it again; if after, it finds the count changed and is
// taken again.  Only mappings that may write are walked (VMA_SHARED: the
// file was opened for writing), over the ranges they map.
void mapping_protect_setid(address_space* mapping)
{
    smp_wmb();
    atomic_inc(&mapping->a_setid_seq);
    smp_mb();
    if (!mapping_writably_mapped(mapping))
        return;

    mutex_guard g(&mapping->i_mmap_mutex);
    vm_area_struct* vma;
    vma_interval_tree_foreach(vma, &mapping->i_mmap, 0, ULONG_MAX) {
        if (vma->vm_flags & VMA_SHARED)
            wrprotect_shared_vma(vma, mapping);
    }
    list_head* pos;
    list_for_each(pos, &mapping->i_mmap_nonlinear) {
        vma = list_entry(pos, vm_area_struct, file_link.nonlinear);
        if (vma->vm_flags & VMA_SHARED)
            wrprotect_shared_vma(vma, mapping);
    }
}

// ---------------------------------------------------------------------------
// Pinning user pages.

page* follow_page_mask(vm_area_struct* vma, unsigned long address, unsigned int flags, unsigned int* page_mask)
{
    mm_struct* mm = vma->mm;
    *page_mask = 0;

    pmd_t* pmd = pmd_of(mm, address);
    if (pmd_none(*pmd) || unlikely(pmd_bad(*pmd)))
        goto no_page_table;

    {
        pte_t* ptep = pte_offset_map(pmd, address);
        spin_lock(&mm->table_lock);
        pte_t pte = *ptep;
        page* pg;
        if (!pte_present(pte)) {
            if (pte_none(pte)) {
                spin_unlock(&mm->table_lock);
                goto no_page_table;
            }
            // A swap or file entry: the caller faults it in.
            spin_unlock(&mm->table_lock);
            return nullptr;
        }
        if ((flags & FOLLOW_WRITE) && !pte_write(pte)) {
            spin_unlock(&mm->table_lock);
            return nullptr;
        }

        pg = vm_normal_page(vma, address, pte);
        if (unlikely(!pg)) {
            if ((flags & FOLLOW_DUMP) || !is_zero_pfn(pte_pfn(pte))) {
                spin_unlock(&mm->table_lock);
                return static_cast<page*>(ERR_PTR(-EFAULT));
            }
            pg = pte_page(pte);
        }

        if (flags & FOLLOW_GET)
            get_page(pg);
        if (flags & FOLLOW_TOUCH) {
            if ((flags & FOLLOW_WRITE) && !pte_dirty(pte) && !PageDirty(pg))
                set_page_dirty(pg);
            mark_page_accessed(pg);
        }
        if ((flags & FOLLOW_MLOCK) && (vma->vm_flags & VMA_LOCKED)) {
            // Locking a page needs its page lock; a busy page is left to
            // the reclaim path, which will lock it when it meets it.
            if (pg->mapping && trylock_page(pg)) {
                lru_add_drain();
                mlock_vma_page(pg);
                unlock_page(pg);
            }
        }
        spin_unlock(&mm->table_lock);
        return pg;
    }

no_page_table:
    if ((flags & FOLLOW_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
        return static_cast<page*>(ERR_PTR(-EFAULT));
    return nullptr;
}

}  // extern "C"

// The first page of a stack, unless the mapping below is a stack too.
static bool stack_guard_page(vm_area_struct* vma, unsigned long addr)
{
    if (!(vma->vm_flags & VMA_GROWS_DOWN) || addr != vma->start)
        return false;
    vm_area_struct* prev = vma->prev;
    return !(prev && prev->end == addr && (prev->vm_flags & VMA_GROWS_DOWN));
}

extern "C" {

long __get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                      unsigned int gup_flags, page** pages, vm_area_struct** vmas, int* nonblocking)
{
    long i = 0;
    unsigned long vm_flags;
    unsigned int page_mask;

    if (!nr_pages)
        return 0;

    vm_flags = (gup_flags & FOLLOW_WRITE) ? (VMA_WRITE | VMA_MAY_WRITE) : (VMA_READ | VMA_MAY_READ);
    vm_flags &= (gup_flags & FOLLOW_FORCE) ? (VMA_MAY_READ | VMA_MAY_WRITE) : (VMA_READ | VMA_WRITE);
    if (!(gup_flags & FOLLOW_FORCE))
        gup_flags |= FOLLOW_NUMA;

    do {
        vm_area_struct* vma = find_extend_vma(mm, start);

        // Pages of the reserved-memory regions are pinned by the platform.
        while (!qmem_get_page(mm, vma, start, pages ? &pages[i] : nullptr)) {
            if (vmas)
                vmas[i] = vma;
            i++;
            start += PAGE_SIZE;
            nr_pages--;
            if (!nr_pages)
                return i;
        }

        if (!vma || (vma->vm_flags & (VMA_IO | VMA_PFN_MAP)) || !(vm_flags & vma->vm_flags))
            return i ? i : -EFAULT;

        do {
            page* pg;
            unsigned int foll_flags = gup_flags;

            // A process being killed stops pinning at once.
            if (unlikely(fatal_signal_pending(current)))
                return i ? i : -ERESTARTSYS;

            cond_resched();
            while (!(pg = follow_page_mask(vma, start, foll_flags, &page_mask))) {
                if ((foll_flags & FOLLOW_MLOCK) && stack_guard_page(vma, start))
                    goto next_page;

                unsigned int fault_flags = 0;
                if (foll_flags & FOLLOW_WRITE)
                    fault_flags |= FAULT_WRITE;
                if (nonblocking)
                    fault_flags |= FAULT_ALLOW_RETRY;
                if (foll_flags & FOLLOW_NOWAIT)
                    fault_flags |= FAULT_ALLOW_RETRY | FAULT_RETRY_NOWAIT;

                int ret = handle_mm_fault(mm, vma, start, fault_flags);
                if (ret & FAULT_RES_ERROR) {
                    if (ret & FAULT_RES_OOM)
                        return i ? i : -ENOMEM;
                    if (ret & (FAULT_RES_HWPOISON | FAULT_RES_HWPOISON_LARGE)) {
                        if (i)
                            return i;
                        return (gup_flags & FOLLOW_HWPOISON) ? -EHWPOISON : -EFAULT;
                    }
                    if (ret & FAULT_RES_SIGBUS)
                        return i ? i : -EFAULT;
                    BUG();
                }
                if (tsk) {
                    if (ret & FAULT_RES_MAJOR)
                        tsk->maj_flt++;
                    else
                        tsk->min_flt++;
                }
                if (ret & FAULT_RES_RETRY) {
                    if (nonblocking)
                        *nonblocking = 0;
                    return i;
                }
                // A write fault in a mapping without write access broke
                // copy-on-write: the copy is readable, follow it as such.
                if ((ret & FAULT_RES_WRITE) && !(vma->vm_flags & VMA_WRITE))
                    foll_flags &= ~FOLLOW_WRITE;
                cond_resched();
            }
            if (IS_ERR(pg))
                return i ? i : PTR_ERR(pg);
            if (pages) {
                pages[i] = pg;
                flush_anon_page(vma, pg, start);
                flush_dcache_page(pg);
            }
next_page:
            if (vmas)
                vmas[i] = vma;
            i++;
            start += PAGE_SIZE;
            nr_pages--;
        } while (nr_pages && start < vma->end);
    } while (nr_pages);
    return i;
}

long get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages, int write,
                    int force, page** pages, vm_area_struct** vmas)
{
    unsigned int flags = FOLLOW_TOUCH;
    if (pages)
        flags |= FOLLOW_GET;
    if (write)
        flags |= FOLLOW_WRITE;
    if (force)
        flags |= FOLLOW_FORCE;
    return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, nullptr);
}

vm_area_struct* get_gate_vma(mm_struct*) { return nullptr; }

int in_gate_area_no_mm(unsigned long) { return 0; }

}  // extern "C"

// ---------------------------------------------------------------------------
// Access to another process's memory.

static int __access_remote_vm(task_struct* tsk, mm_struct* mm, unsigned long addr, void* buf, int len, int write)
{
    void* old_buf = buf;
    rwsem_read_guard g(&mm->mmap_sem);
    while (len) {
        page* pg = nullptr;
        vm_area_struct* vma;
        unsigned int flags = FOLLOW_TOUCH | FOLLOW_GET | FOLLOW_FORCE | (write ? FOLLOW_WRITE : 0);
        if (__get_user_pages(tsk, mm, addr, 1, flags, &pg, &vma, nullptr) <= 0)
            break;
        int offset = addr & (PAGE_SIZE - 1);
        int bytes = len;
        if (bytes > (int)PAGE_SIZE - offset)
            bytes = PAGE_SIZE - offset;
        char* maddr = static_cast<char*>(page_address(pg));
        if (write) {
            copy_to_user_page(vma, pg, addr, maddr + offset, buf, bytes);
            // A page its filesystem cannot keep dirty ends the write short.
            if (set_page_dirty_lock(pg) < 0) {
                page_cache_release(pg);
                break;
            }
        } else {
            copy_from_user_page(vma, pg, addr, buf, maddr + offset, bytes);
        }
        page_cache_release(pg);
        len -= bytes;
        buf = static_cast<char*>(buf) + bytes;
        addr += bytes;
    }
    return static_cast<char*>(buf) - static_cast<char*>(old_buf);
}

extern "C" {

int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, int write)
{
    return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write)
{
    mm_struct* mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
    mmput(mm);
    return ret;
}

// ---------------------------------------------------------------------------
// Device memory and kernel pages in user mappings.

int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size, pgprot_t prot)
{
    mm_struct* mm = vma->mm;
    unsigned long end = addr + PAGE_ALIGN(size);

    // The first frames of a copy-on-write mapping are marked through its
    // offset, so vm_normal_page can tell them from copies made later.
    if (is_cow_mapping(vma->vm_flags)) {
        if (addr != vma->start || end != vma->end)
            return -EINVAL;
        vma->pgoff = pfn;
    }
    vma->vm_flags |= VMA_IO | VMA_PFN_MAP | VMA_DONT_EXPAND | VMA_DONT_DUMP;

    pfn -= addr >> PAGE_SHIFT;
    flush_cache_range(vma, addr, end);
    pmd_t* pmd = pmd_of(mm, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, addr))
            return -ENOMEM;
        pte_t* pte = pte_offset_map(pmd, addr);
        spin_lock(&mm->table_lock);
        do {
            BUG_ON(!pte_none(*pte));
            set_pte_at(mm, addr, pte, pfn_pte(pfn + (addr >> PAGE_SHIFT), prot));
            pte++;
            addr += PAGE_SIZE;
        } while (addr != next);
        spin_unlock(&mm->table_lock);
        pmd++;
    } while (addr != end);
    return 0;
}

int vm_iomap_memory(vm_area_struct* vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    unsigned long pfn = start >> PAGE_SHIFT;
    unsigned long pages = (len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (vma->pgoff > pages)
        return -EINVAL;
    pfn += vma->pgoff;
    pages -= vma->pgoff;
    unsigned long vm_len = vma->end - vma->start;
    if (vm_len >> PAGE_SHIFT > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->start, pfn, vm_len, vma->page_prot);
}

}  // extern "C"

static int insert_page(vm_area_struct* vma, unsigned long addr, page* pg, pgprot_t prot)
{
    mm_struct* mm = vma->mm;
    if (PageAnon(pg))
        return -EINVAL;
    flush_dcache_page(pg);
    pmd_t* pmd = pmd_of(mm, addr);
    if (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, addr))
        return -ENOMEM;
    pte_t* pte = pte_offset_map(pmd, addr);
    spin_lock_guard g(&mm->table_lock);
    if (!pte_none(*pte))
        return -EBUSY;
    get_page(pg);
    inc_mm_counter(mm, MM_FILEPAGES);
    page_add_file_rmap(pg);
    set_pte_at(mm, addr, pte, mk_pte(pg, prot));
    return 0;
}

static int insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn, pgprot_t prot)
{
    mm_struct* mm = vma->mm;
    pmd_t* pmd = pmd_of(mm, addr);
    if (pmd_none(*pmd) && __pte_alloc(mm, vma, pmd, addr))
        return -ENOMEM;
    pte_t* pte = pte_offset_map(pmd, addr);
    spin_lock_guard g(&mm->table_lock);
    if (!pte_none(*pte))
        return -EBUSY;
    set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
    update_mmu_cache(vma, addr, pte);
    return 0;
}

extern "C" {

int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg)
{
    if (addr < vma->start || addr >= vma->end)
        return -EFAULT;
    if (!page_count(pg))
        return -EINVAL;
    if (!(vma->vm_flags & VMA_MIXED_MAP)) {
        // The caller must hold mmap_sem for writing while the flags change.
        BUG_ON(down_read_trylock(&vma->mm->mmap_sem));
        BUG_ON(vma->vm_flags & VMA_PFN_MAP);
        vma->vm_flags |= VMA_MIXED_MAP;
    }
    return insert_page(vma, addr, pg, vma->page_prot);
}

int vm_insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn)
{
    BUG_ON(!(vma->vm_flags & (VMA_PFN_MAP | VMA_MIXED_MAP)));
    BUG_ON((vma->vm_flags & (VMA_PFN_MAP | VMA_MIXED_MAP)) == (VMA_PFN_MAP | VMA_MIXED_MAP));
    BUG_ON((vma->vm_flags & VMA_PFN_MAP) && is_cow_mapping(vma->vm_flags));
    BUG_ON((vma->vm_flags & VMA_MIXED_MAP) && pfn_valid(pfn));
    if (addr < vma->start || addr >= vma->end)
        return -EFAULT;
    return insert_pfn(vma, addr, pfn, vma->page_prot);
}

int vm_insert_mixed(vm_area_struct* vma, unsigned long addr, unsigned long pfn)
{
    BUG_ON(!(vma->vm_flags & VMA_MIXED_MAP));
    if (addr < vma->start || addr >= vma->end)
        return -EFAULT;
    if (pfn_valid(pfn))
        return insert_page(vma, addr, pfn_to_page(pfn), vma->page_prot);
    return insert_pfn(vma, addr, pfn, vma->page_prot);
}

int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size,
                        int (*fn)(pte_t* pte, page* token, unsigned long addr, void* data), void* data)
{
    unsigned long end = addr + size;
    int err = 0;
    BUG_ON(addr >= end);

    pmd_t* pmd = pmd_of(mm, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (pmd_none(*pmd)) {
            int alloc = mm == &init_mm ? __pte_alloc_kernel(pmd, addr) : __pte_alloc(mm, nullptr, pmd, addr);
            if (alloc)
                return -ENOMEM;
        }
        pte_t* pte = pte_offset_map(pmd, addr);
        page* token = pmd_page(*pmd);
        if (mm != &init_mm)
            spin_lock(&mm->table_lock);
        do {
            err = fn(pte++, token, addr, data);
            if (err)
                break;
        } while (addr += PAGE_SIZE, addr != next);
        if (mm != &init_mm)
            spin_unlock(&mm->table_lock);
        if (err)
            break;
        pmd++;
    } while (addr != end);
    return err;
}

int follow_pfn(vm_area_struct* vma, unsigned long address, unsigned long* pfn)
{
    if (!(vma->vm_flags & (VMA_IO | VMA_PFN_MAP)))
        return -EINVAL;
    mm_struct* mm = vma->mm;
    pmd_t* pmd = pmd_of(mm, address);
    if (pmd_none(*pmd) || unlikely(pmd_bad(*pmd)))
        return -EINVAL;
    pte_t* ptep = pte_offset_map(pmd, address);
    spin_lock_guard g(&mm->table_lock);
    pte_t pte = *ptep;
    if (!pte_present(pte))
        return -EINVAL;
    *pfn = pte_pfn(pte);
    return 0;
}

}  // extern "C"
