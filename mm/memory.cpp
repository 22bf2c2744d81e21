// The page-fault handler: faults fill page-table entries with zero pages,
// new anonymous pages, file pages, copies for copy-on-write and pages read
// back from swap.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/swap.h>
#include <drelm/swapops.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/tlb_gather.h>
#include <drelm/vmstat.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/uaccess.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/cacheflush.h>
#include "vm_internal.h"
#include <drelm/fs.h>

static unsigned long my_zero_pfn(unsigned long addr) { return page_to_pfn(ZERO_PAGE(addr)); }

// ---------------------------------------------------------------------------
// The fault handler.

static page* alloc_page_vma(gfp_t gfp, vm_area_struct*, unsigned long) { return alloc_page(gfp); }

static page* alloc_zeroed_user_page(vm_area_struct* vma, unsigned long vaddr)
{
    page* pg = alloc_page_vma(GFP_HIGHUSER_MOVABLE, vma, vaddr);
    if (pg)
        clear_user_page(page_address(pg), vaddr, pg);
    return pg;
}

// A copy for copy-on-write; a raw frame without a page record is copied
// through its user address.
static void cow_user_page(page* dst, page* src, unsigned long va, vm_area_struct* vma)
{
    if (unlikely(!src)) {
        void* kaddr = page_address(dst);
        if (__copy_from_user_inatomic(kaddr, (const void*)(va & PAGE_MASK), PAGE_SIZE))
            clear_page(kaddr);
        flush_dcache_page(dst);
    } else {
        copy_user_highpage(dst, src, va, vma);
    }
}

static bool pte_same(pte_t a, pte_t b) { return pte_val(a) == pte_val(b); }

// What page_mkwrite learns of the fault: whether it may let mmap_sem go and
// wait, and for what.
constexpr unsigned int MKWRITE_PASSED = FAULT_ALLOW_RETRY | FAULT_RETRY_NOWAIT | FAULT_KILLABLE | FAULT_TRIED |
                                        FAULT_USER;

// Copy-on-write: a write to a present read-only entry.  Called with
// table_lock held; returns with it released.
static int do_wp_page(mm_struct* mm, vm_area_struct* vma, unsigned long address, pte_t* page_table, pte_t orig_pte,
                      unsigned int flags)
{
    page *old_page, *new_page = nullptr;
    page* dirty_page = nullptr;
    pte_t entry;
    int ret = 0;
    int page_mkwrite = 0;

    old_page = vm_normal_page(vma, address, orig_pte);
    if (!old_page) {
        // A raw frame: shared writable mappings write it in place.
        if ((vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == (VMA_WRITE | VMA_SHARED))
            goto reuse;
        goto gotten;
    }

    if (PageAnon(old_page)) {
        if (!trylock_page(old_page)) {
            page_cache_get(old_page);
            spin_unlock(&mm->table_lock);
            lock_page(old_page);
            spin_lock(&mm->table_lock);
            if (!pte_same(*page_table, orig_pte)) {
                unlock_page(old_page);
                spin_unlock(&mm->table_lock);
                page_cache_release(old_page);
                return 0;
            }
            page_cache_release(old_page);
        }
        // Ours alone: write it in place instead of copying.
        if (reuse_swap_page(old_page)) {
            page_move_anon_rmap(old_page, vma, address);
            unlock_page(old_page);
            goto reuse;
        }
        unlock_page(old_page);
    } else if ((vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == (VMA_WRITE | VMA_SHARED)) {
        if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
            vm_fault vmf;
            vmf.virtual_address = (void*)(address & PAGE_MASK);
            vmf.pgoff = old_page->index;
            vmf.flags = FAULT_WRITE | FAULT_MKWRITE | (flags & MKWRITE_PASSED);
            vmf.page = old_page;

            page_cache_get(old_page);
            spin_unlock(&mm->table_lock);
            address_space* mapping = vma->vm_file->f_mapping;
            unsigned int setid = setid_seq_sample(mapping);
            int tmp = vma->vm_ops->page_mkwrite(vma, &vmf);
            // After FAULT_RES_RETRY mmap_sem is gone, and the mapping may be.
            if (unlikely(tmp & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_RETRY))) {
                page_cache_release(old_page);
                return tmp;
            }
            if (unlikely(!(tmp & FAULT_RES_LOCKED))) {
                lock_page(old_page);
                if (!old_page->mapping) {
                    // Truncated meanwhile: the fault is taken again.
                    unlock_page(old_page);
                    page_cache_release(old_page);
                    return 0;
                }
            }
            // Dirtied before its entry is made writable, under the page
            // lock write-back needs: a filesystem that cannot take the page
            // dirty (no room to write it) fails the fault, the entry as it was.
            if (set_page_dirty(old_page) < 0) {
                unlock_page(old_page);
                page_cache_release(old_page);
                return FAULT_RES_SIGBUS;
            }
            spin_lock(&mm->table_lock);
            if (!pte_same(*page_table, orig_pte) || unlikely(setid_seq_changed(mapping, setid))) {
                unlock_page(old_page);
                spin_unlock(&mm->table_lock);
                page_cache_release(old_page);
                return 0;
            }
            // The reference taken for the call stays until the page has
            // been dirtied below.
            page_mkwrite = 1;
        }
        dirty_page = old_page;
        get_page(dirty_page);

reuse:
        flush_cache_page(vma, address, pte_pfn(orig_pte));
        entry = pte_mkyoung(orig_pte);
        entry = maybe_mkwrite(pte_mkdirty(entry), vma);
        if (ptep_set_access_flags(vma, address, page_table, entry, 1))
            update_mmu_cache(vma, address, page_table);
        spin_unlock(&mm->table_lock);
        ret |= FAULT_RES_WRITE;

        if (!dirty_page)
            return ret;

        if (!page_mkwrite) {
            // The dirtying must not race with a writeback that just cleaned
            // the page and is write-protecting it.
            wait_on_page_locked(dirty_page);
            set_page_dirty_balance(dirty_page, page_mkwrite);
            if (vma->vm_file && &file_update_time)
                file_update_time(vma->vm_file);
        }
        put_page(dirty_page);
        if (page_mkwrite) {
            address_space* mapping = dirty_page->mapping;
            unlock_page(dirty_page);
            page_cache_release(dirty_page);
            if (mapping)
                balance_dirty_pages_ratelimited(mapping);
        }
        return ret;
    }

    // Copy.
    page_cache_get(old_page);
gotten:
    spin_unlock(&mm->table_lock);

    if (unlikely(anon_vma_prepare(vma)))
        goto oom;
    if (is_zero_pfn(pte_pfn(orig_pte))) {
        new_page = alloc_zeroed_user_page(vma, address);
        if (!new_page)
            goto oom;
    } else {
        new_page = alloc_page_vma(GFP_HIGHUSER_MOVABLE, vma, address);
        if (!new_page)
            goto oom;
        cow_user_page(new_page, old_page, address, vma);
    }
    __SetPageUptodate(new_page);

    spin_lock(&mm->table_lock);
    if (likely(pte_same(*page_table, orig_pte))) {
        if (old_page) {
            if (!PageAnon(old_page)) {
                dec_mm_counter(mm, MM_FILEPAGES);
                inc_mm_counter(mm, MM_ANONPAGES);
            }
        } else {
            inc_mm_counter(mm, MM_ANONPAGES);
        }
        flush_cache_page(vma, address, pte_pfn(orig_pte));
        entry = mk_pte(new_page, vma->page_prot);
        entry = maybe_mkwrite(pte_mkdirty(entry), vma);
        // The old entry leaves every TLB before the new one appears.
        ptep_clear_flush(vma, address, page_table);
        page_add_new_anon_rmap(new_page, vma, address);
        set_pte_at(mm, address, page_table, entry);
        update_mmu_cache(vma, address, page_table);
        if (old_page)
            page_remove_rmap(old_page);
        // The page to release is now the old one.
        new_page = old_page;
        ret |= FAULT_RES_WRITE;
    }
    if (new_page)
        page_cache_release(new_page);
    spin_unlock(&mm->table_lock);

    if (old_page) {
        if ((ret & FAULT_RES_WRITE) && (vma->vm_flags & VMA_LOCKED)) {
            lock_page(old_page);
            munlock_vma_page(old_page);
            unlock_page(old_page);
        }
        page_cache_release(old_page);
    }
    return ret;

oom:
    if (old_page)
        page_cache_release(old_page);
    return FAULT_RES_OOM;
}

// The first page of a grow-down stack: keep one page of distance to the
// mapping below, unless that one is a stack too.
static int check_stack_guard_page(vm_area_struct* vma, unsigned long address)
{
    address &= PAGE_MASK;
    if ((vma->vm_flags & VMA_GROWS_DOWN) && address == vma->start) {
        vm_area_struct* prev = vma->prev;
        if (prev && prev->end == address)
            return (prev->vm_flags & VMA_GROWS_DOWN) ? 0 : -ENOMEM;
        expand_downwards(vma, address - PAGE_SIZE);
    }
    return 0;
}

static int do_anonymous_page(mm_struct* mm, vm_area_struct* vma, unsigned long address, pte_t* page_table,
                             unsigned int flags)
{
    page* pg;
    pte_t entry;

    if (check_stack_guard_page(vma, address) < 0)
        return FAULT_RES_SIGBUS;

    // A read of untouched memory maps the zero page of the right colour.
    if (!(flags & FAULT_WRITE)) {
        entry = pfn_pte(my_zero_pfn(address), vma->page_prot);
        spin_lock(&mm->table_lock);
        if (pte_none(*page_table)) {
            set_pte_at(mm, address, page_table, entry);
            update_mmu_cache(vma, address, page_table);
        }
        spin_unlock(&mm->table_lock);
        return 0;
    }

    if (unlikely(anon_vma_prepare(vma)))
        return FAULT_RES_OOM;
    pg = alloc_zeroed_user_page(vma, address);
    if (!pg)
        return FAULT_RES_OOM;
    __SetPageUptodate(pg);

    entry = mk_pte(pg, vma->page_prot);
    if (vma->vm_flags & VMA_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));

    spin_lock(&mm->table_lock);
    if (!pte_none(*page_table)) {
        spin_unlock(&mm->table_lock);
        page_cache_release(pg);
        return 0;
    }
    inc_mm_counter(mm, MM_ANONPAGES);
    page_add_new_anon_rmap(pg, vma, address);
    set_pte_at(mm, address, page_table, entry);
    update_mmu_cache(vma, address, page_table);
    spin_unlock(&mm->table_lock);
    return 0;
}

// A page through the mapping's fault operation, for linear and nonlinear
// entries alike.
static int __do_fault(mm_struct* mm, vm_area_struct* vma, unsigned long address, pte_t* page_table,
                      pgoff_t pgoff, unsigned int flags, pte_t orig_pte)
{
    page* pg;
    page* cow_page = nullptr;
    page* dirty_page = nullptr;
    pte_t entry;
    bool anon = false;
    int page_mkwrite = 0;
    unsigned int setid = 0;
    int ret;
    vm_fault vmf;

    // The copy page is allocated before the file page is locked, to keep
    // the lock short.
    if ((flags & FAULT_WRITE) && !(vma->vm_flags & VMA_SHARED)) {
        if (unlikely(anon_vma_prepare(vma)))
            return FAULT_RES_OOM;
        cow_page = alloc_page_vma(GFP_HIGHUSER_MOVABLE, vma, address);
        if (!cow_page)
            return FAULT_RES_OOM;
    }

    vmf.virtual_address = (void*)(address & PAGE_MASK);
    vmf.pgoff = pgoff;
    vmf.flags = flags;
    vmf.page = nullptr;

    ret = vma->vm_ops->fault(vma, &vmf);
    if (unlikely(ret & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_RETRY))) {
        if (cow_page)
            page_cache_release(cow_page);
        return ret;
    }

    if (unlikely(!(ret & FAULT_RES_LOCKED)))
        lock_page(vmf.page);

    pg = vmf.page;
    if (flags & FAULT_WRITE) {
        if (!(vma->vm_flags & VMA_SHARED)) {
            pg = cow_page;
            anon = true;
            copy_user_highpage(pg, vmf.page, address, vma);
            __SetPageUptodate(pg);
        } else if (vma->vm_ops->page_mkwrite) {
            unlock_page(pg);
            vmf.flags = FAULT_WRITE | FAULT_MKWRITE | (flags & MKWRITE_PASSED);
            setid = setid_seq_sample(vma->vm_file->f_mapping);
            int tmp = vma->vm_ops->page_mkwrite(vma, &vmf);
            if (unlikely(tmp & (FAULT_RES_ERROR | FAULT_RES_NOPAGE | FAULT_RES_RETRY))) {
                page_cache_release(pg);
                return tmp;
            }
            if (unlikely(!(tmp & FAULT_RES_LOCKED))) {
                lock_page(pg);
                if (!pg->mapping) {
                    unlock_page(pg);
                    page_cache_release(pg);
                    return 0;
                }
            }
            page_mkwrite = 1;
        }
    }
    // A shared page is dirtied before its entry is made writable, as in
    // do_wp_page.
    int dirtied = 0;
    if ((flags & FAULT_WRITE) && !anon) {
        dirtied = set_page_dirty(pg);
        if (dirtied < 0) {
            unlock_page(pg);
            page_cache_release(pg);
            return FAULT_RES_SIGBUS;
        }
    }

    spin_lock(&mm->table_lock);
    // Bits that came after page_mkwrite looked must be dropped by a write
    // that has yet to come: nothing is mapped, and the fault is taken again.
    bool raced = !pte_same(*page_table, orig_pte) ||
                 (page_mkwrite && unlikely(setid_seq_changed(vma->vm_file->f_mapping, setid)));
    if (likely(!raced)) {
        entry = mk_pte(pg, vma->page_prot);
        if (flags & FAULT_WRITE)
            entry = maybe_mkwrite(pte_mkdirty(entry), vma);
        if (anon) {
            inc_mm_counter(mm, MM_ANONPAGES);
            page_add_new_anon_rmap(pg, vma, address);
        } else {
            inc_mm_counter(mm, MM_FILEPAGES);
            page_add_file_rmap(pg);
            if (flags & FAULT_WRITE) {
                dirty_page = pg;
                get_page(dirty_page);
            }
        }
        set_pte_at(mm, address, page_table, entry);
        update_mmu_cache(vma, address, page_table);
    } else {
        // Someone else filled the entry, or bits came: the copy goes, and
        // the file page is released below like an unused one.
        if (anon)
            page_cache_release(pg);
        else
            anon = true;
    }
    spin_unlock(&mm->table_lock);

    if (dirty_page) {
        address_space* mapping = pg->mapping;
        unlock_page(dirty_page);
        put_page(dirty_page);
        if ((dirtied > 0 || page_mkwrite) && mapping)
            balance_dirty_pages_ratelimited(mapping);
        if (vma->vm_file && !page_mkwrite && &file_update_time)
            file_update_time(vma->vm_file);
    } else {
        unlock_page(vmf.page);
        if (anon)
            page_cache_release(vmf.page);
    }
    return ret;
}

static int do_linear_fault(mm_struct* mm, vm_area_struct* vma, unsigned long address, pte_t* page_table,
                           unsigned int flags, pte_t orig_pte)
{
    pgoff_t pgoff = linear_page_index(vma, address);
    flags &= ~FAULT_NONLINEAR;
    return __do_fault(mm, vma, address, page_table, pgoff, flags, orig_pte);
}

static int do_nonlinear_fault(mm_struct* mm, vm_area_struct* vma, unsigned long address, pte_t* page_table,
                              unsigned int flags, pte_t orig_pte)
{
    flags |= FAULT_NONLINEAR;
    if (unlikely(!(vma->vm_flags & VMA_NONLINEAR))) {
        print_bad_pte(vma, address, orig_pte, nullptr);
        return FAULT_RES_SIGBUS;
    }
    pgoff_t pgoff = pte_to_pgoff(orig_pte);
    return __do_fault(mm, vma, address, page_table, pgoff, flags, orig_pte);
}

static int do_swap_page(mm_struct* mm, vm_area_struct* vma, unsigned long address, pte_t* page_table,
                        unsigned int flags, pte_t orig_pte)
{
    swp_entry_t entry = pte_to_swp_entry(orig_pte);
    page* pg;
    pte_t pte;
    int exclusive = 0;
    int ret = 0;

    pg = lookup_swap_cache(entry);
    if (!pg) {
        pg = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, address);
        if (!pg) {
            // Nothing read: out of memory, unless the entry changed meanwhile.
            spin_lock(&mm->table_lock);
            if (likely(pte_same(*page_table, orig_pte)))
                ret = FAULT_RES_OOM;
            spin_unlock(&mm->table_lock);
            return ret;
        }
        ret = FAULT_RES_MAJOR;
        count_vm_event(PGMAJFAULT);
    }

    if (!lock_page_or_retry(pg, mm, flags)) {
        page_cache_release(pg);
        return ret | FAULT_RES_RETRY;
    }

    // The page may have left the swap cache while it was unlocked.
    if (unlikely(!PageSwapCache(pg) || page_private(pg) != entry.val))
        goto out_page;

    spin_lock(&mm->table_lock);
    if (unlikely(!pte_same(*page_table, orig_pte)))
        goto out_nomap;
    if (unlikely(!PageUptodate(pg))) {
        ret = FAULT_RES_SIGBUS;
        goto out_nomap;
    }

    inc_mm_counter(mm, MM_ANONPAGES);
    dec_mm_counter(mm, MM_SWAPENTS);
    pte = mk_pte(pg, vma->page_prot);
    if ((flags & FAULT_WRITE) && reuse_swap_page(pg)) {
        pte = maybe_mkwrite(pte_mkdirty(pte), vma);
        flags &= ~FAULT_WRITE;
        ret |= FAULT_RES_WRITE;
        exclusive = 1;
    }
    set_pte_at(mm, address, page_table, pte);
    do_page_add_anon_rmap(pg, vma, address, exclusive);

    swap_free(entry);
    if (vm_swap_full() || (vma->vm_flags & VMA_LOCKED) || PageMlocked(pg))
        try_to_free_swap(pg);
    unlock_page(pg);

    if (flags & FAULT_WRITE) {
        ret |= do_wp_page(mm, vma, address, page_table, pte, flags);
        if (ret & FAULT_RES_ERROR)
            ret &= FAULT_RES_ERROR;
        return ret;
    }

    update_mmu_cache(vma, address, page_table);
    spin_unlock(&mm->table_lock);
    return ret;

out_nomap:
    spin_unlock(&mm->table_lock);
out_page:
    unlock_page(pg);
    page_cache_release(pg);
    return ret;
}

static int handle_pte_fault(mm_struct* mm, vm_area_struct* vma, unsigned long address, pte_t* pte,
                            unsigned int flags)
{
    pte_t entry = __pte(READ_ONCE(pte->pte));

    if (!pte_present(entry)) {
        if (pte_none(entry)) {
            if (vma->vm_ops && vma->vm_ops->fault)
                return do_linear_fault(mm, vma, address, pte, flags, entry);
            return do_anonymous_page(mm, vma, address, pte, flags);
        }
        if (pte_file(entry))
            return do_nonlinear_fault(mm, vma, address, pte, flags, entry);
        return do_swap_page(mm, vma, address, pte, flags, entry);
    }

    spin_lock(&mm->table_lock);
    if (unlikely(!pte_same(*pte, entry)))
        goto unlock;
    if (flags & FAULT_WRITE) {
        if (!pte_write(entry))
            return do_wp_page(mm, vma, address, pte, entry, flags);
        entry = pte_mkdirty(entry);
    }
    entry = pte_mkyoung(entry);
    if (ptep_set_access_flags(vma, address, pte, entry, flags & FAULT_WRITE)) {
        update_mmu_cache(vma, address, pte);
    } else if (flags & FAULT_WRITE) {
        // Nothing changed, but this CPU's TLB holds a stale read-only copy.
        flush_tlb_page(vma, address);
    }
unlock:
    spin_unlock(&mm->table_lock);
    return 0;
}

extern "C" {

int handle_mm_fault(mm_struct* mm, vm_area_struct* vma, unsigned long address, unsigned int flags)
{
    __set_current_state(TASK_RUNNING);
    count_vm_event(PGFAULT);

    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, address), address), address);
    if (unlikely(pmd_none(*pmd)) && unlikely(__pte_alloc(mm, vma, pmd, address)))
        return FAULT_RES_OOM;
    pte_t* pte = pte_offset_map(pmd, address);
    return handle_pte_fault(mm, vma, address, pte, flags);
}

int fixup_user_fault(task_struct* tsk, mm_struct* mm, unsigned long address, unsigned int fault_flags)
{
    vm_area_struct* vma = find_extend_vma(mm, address);
    if (!vma || address < vma->start)
        return -EFAULT;
    // A fault the mapping does not allow would be taken again at once by
    // the caller's retry: refuse it here.
    if (!(vma->vm_flags & ((fault_flags & FAULT_WRITE) ? VMA_WRITE : VMA_READ)))
        return -EFAULT;

    int ret = handle_mm_fault(mm, vma, address, fault_flags);
    if (ret & FAULT_RES_ERROR) {
        if (ret & FAULT_RES_OOM)
            return -ENOMEM;
        if (ret & (FAULT_RES_HWPOISON | FAULT_RES_HWPOISON_LARGE))
            return -EHWPOISON;
        if (ret & FAULT_RES_SIGBUS)
            return -EFAULT;
        BUG();
    }
    if (tsk) {
        if (ret & FAULT_RES_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
    }
    return 0;
}

// Makes [uaddr, uaddr + size) writable for a copy to user memory whose
// caller holds no lock, with the faults user mode would take: such a fault
// may let mmap_sem go and wait (for the i_mutex of a set-id program a
// shared mapping writes).  0; -EFAULT where a page cannot be made writable
// (or a fatal signal stopped the wait); -ERESTARTSYS where a fault could
// not go on with a signal pending (a FUSE daemon answered the drop of the
// bits as interrupted), so that the call is made again once the handler
// has run, as user mode would take the fault again.  The copy then says
// how far it got.
int fault_in_user_writeable_unlocked(void* uaddr, size_t size)
{
    mm_struct* mm = current->addr_space;
    unsigned long addr = (unsigned long)uaddr & PAGE_MASK;
    unsigned long end = (unsigned long)uaddr + size;

    if (!size)
        return 0;
    // A kernel buffer (a kernel thread's, or one passed under KERNEL_DS)
    // has no user mapping to fault in: the caller's copy and its fixup say.
    if (!mm || segment_eq(get_fs(), KERNEL_DS))
        return -EFAULT;
    if (end < addr || !access_ok(VERIFY_WRITE, uaddr, size))
        return -EFAULT;
    while (addr < end) {
        if (fatal_signal_pending(current))
            return -EFAULT;
        down_read(&mm->mmap_sem);
        vm_area_struct* vma = find_extend_vma(mm, addr);
        if (!vma || addr < vma->start || !(vma->vm_flags & VMA_WRITE) || (vma->vm_flags & (VMA_IO | VMA_PFN_MAP))) {
            up_read(&mm->mmap_sem);
            return -EFAULT;
        }
        unsigned int page_mask;
        page* pg = follow_page_mask(vma, addr, FOLLOW_WRITE, &page_mask);
        if (pg) {
            up_read(&mm->mmap_sem);
            if (IS_ERR(pg))
                return -EFAULT;
            addr += PAGE_SIZE;
            continue;
        }
        int ret = handle_mm_fault(mm, vma, addr, FAULT_WRITE | FAULT_ALLOW_RETRY | FAULT_KILLABLE | FAULT_USER);
        // After FAULT_RES_RETRY mmap_sem is gone already.
        if (!(ret & FAULT_RES_RETRY))
            up_read(&mm->mmap_sem);
        if (ret & FAULT_RES_ERROR)
            return -EFAULT;
        if ((ret & FAULT_RES_NOPAGE) && signal_pending(current))
            return -ERESTARTSYS;
        cond_resched();
    }
    return 0;
}

page* get_dump_page(unsigned long addr)
{
    vm_area_struct* vma;
    page* pg;
    if (__get_user_pages(current, current->addr_space, addr, 1, FOLLOW_FORCE | FOLLOW_DUMP | FOLLOW_GET, &pg,
                         &vma, nullptr) < 1)
        return nullptr;
    flush_cache_page(vma, addr, page_to_pfn(pg));
    return pg;
}

}  // extern "C"
