// Three policies the mapping calls and the fault path consult: where a free
// range of a given size lies, how grow-down stacks extend, and whether
// memory may be promised under the overcommit policy.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/sched.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/percpu_counter.h>
#include <drelm/vmstat.h>
#include <drelm/swap.h>
#include <drelm/security.h>
#include "vm_internal.h"
#include <drelm/errno.h>
#include <drelm/resource.h>

extern "C" {
int sysctl_overcommit_memory = 0;
int sysctl_overcommit_ratio = 50;
}

static unsigned long vma_gap_of(const vm_area_struct* vma) { return vma->subtree_gap; }
static vm_area_struct* vma_of(rb_node* rb) { return rb_entry(rb, vm_area_struct, tree_node); }

extern "C" {

// The lowest fitting gap, found along one root-to-leaf path thanks to the
// subtree gaps.
unsigned long unmapped_area(vm_unmapped_area_info* info)
{
    mm_struct* mm = current->addr_space;
    vm_area_struct* vma;
    unsigned long length, low_limit, high_limit, gap_start, gap_end;

    length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    if (info->high_limit < length)
        return -ENOMEM;
    high_limit = info->high_limit - length;
    if (info->low_limit > high_limit)
        return -ENOMEM;
    low_limit = info->low_limit + length;

    if (RB_EMPTY_ROOT(&mm->vma_tree))
        goto check_highest;
    vma = vma_of(mm->vma_tree.rb_node);
    if (vma_gap_of(vma) < length)
        goto check_highest;

    for (;;) {
        gap_end = vma->start;
        if (gap_end >= low_limit && vma->tree_node.rb_left) {
            vm_area_struct* left = vma_of(vma->tree_node.rb_left);
            if (left->subtree_gap >= length) {
                vma = left;
                continue;
            }
        }

        gap_start = vma->prev ? vma->prev->end : 0;
check_current:
        if (gap_start > high_limit)
            return -ENOMEM;
        if (gap_end >= low_limit && gap_end - gap_start >= length)
            goto found;

        if (vma->tree_node.rb_right) {
            vm_area_struct* right = vma_of(vma->tree_node.rb_right);
            if (right->subtree_gap >= length) {
                vma = right;
                continue;
            }
        }

        // Nothing fits below: climb until coming up from a left child.
        for (;;) {
            rb_node* prev = &vma->tree_node;
            if (!rb_parent(prev))
                goto check_highest;
            vma = vma_of(rb_parent(prev));
            if (prev == vma->tree_node.rb_left) {
                gap_start = vma->prev->end;
                gap_end = vma->start;
                goto check_current;
            }
        }
    }

check_highest:
    gap_start = mm->highest_end;
    gap_end = ~0UL;
    if (gap_start > high_limit)
        return -ENOMEM;

found:
    if (gap_start < info->low_limit)
        gap_start = info->low_limit;
    gap_start += (info->align_offset - gap_start) & info->align_mask;
    (void)gap_end;
    return gap_start;
}

// The highest fitting gap below the high limit.
unsigned long unmapped_area_topdown(vm_unmapped_area_info* info)
{
    mm_struct* mm = current->addr_space;
    vm_area_struct* vma;
    unsigned long length, low_limit, high_limit, gap_start, gap_end;

    length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    gap_end = info->high_limit;
    if (gap_end < length)
        return -ENOMEM;
    high_limit = gap_end - length;
    if (info->low_limit > high_limit)
        return -ENOMEM;
    low_limit = info->low_limit + length;

    // Above the highest mapping?
    gap_start = mm->highest_end;
    if (gap_start <= high_limit)
        goto found_highest;

    if (RB_EMPTY_ROOT(&mm->vma_tree))
        return -ENOMEM;
    vma = vma_of(mm->vma_tree.rb_node);
    if (vma_gap_of(vma) < length)
        return -ENOMEM;

    for (;;) {
        gap_start = vma->prev ? vma->prev->end : 0;
        if (gap_start <= high_limit && vma->tree_node.rb_right) {
            vm_area_struct* right = vma_of(vma->tree_node.rb_right);
            if (right->subtree_gap >= length) {
                vma = right;
                continue;
            }
        }

check_current:
        gap_end = vma->start;
        if (gap_end < low_limit)
            return -ENOMEM;
        if (gap_start <= high_limit && gap_end - gap_start >= length)
            goto found;

        if (vma->tree_node.rb_left) {
            vm_area_struct* left = vma_of(vma->tree_node.rb_left);
            if (left->subtree_gap >= length) {
                vma = left;
                continue;
            }
        }

        // Climb until coming up from a right child.
        for (;;) {
            rb_node* prev = &vma->tree_node;
            if (!rb_parent(prev))
                return -ENOMEM;
            vma = vma_of(rb_parent(prev));
            if (prev == vma->tree_node.rb_right) {
                gap_start = vma->prev ? vma->prev->end : 0;
                goto check_current;
            }
        }
    }

found:
    if (gap_end > info->high_limit)
        gap_end = info->high_limit;
found_highest:
    gap_end -= info->length;
    gap_end -= (gap_end - info->align_offset) & info->align_mask;
    return gap_end;
}

void arch_unmap_area(mm_struct* mm, unsigned long addr)
{
    if (addr >= TASK_UNMAPPED_BASE && addr < mm->free_area_hint)
        mm->free_area_hint = addr;
}

void arch_unmap_area_topdown(mm_struct* mm, unsigned long addr)
{
    if (addr > mm->free_area_hint)
        mm->free_area_hint = addr;
    if (mm->free_area_hint > mm->map_base)
        mm->free_area_hint = mm->map_base;
}

int may_expand_vm(mm_struct* mm, unsigned long npages)
{
    unsigned long cur = mm->total_pages;
    unsigned long lim = current->sig_group->limits[RLIMIT_AS].rlim_cur >> PAGE_SHIFT;
    return cur + npages <= lim;
}

}  // extern "C"

// Whether the stack may grow to size bytes with grow more pages.
static int acct_stack_growth(vm_area_struct* vma, unsigned long size, unsigned long grow)
{
    mm_struct* mm = vma->mm;
    signal_struct* sig = current->sig_group;

    if (!may_expand_vm(mm, grow))
        return -ENOMEM;
    if (size > sig->limits[RLIMIT_STACK].rlim_cur)
        return -ENOMEM;
    if (vma->vm_flags & VMA_LOCKED) {
        unsigned long locked = mm->locked_pages + grow;
        unsigned long limit = sig->limits[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
        if (locked > limit && !capable(CAP_IPC_LOCK))
            return -ENOMEM;
    }
    if (cap_vm_enough_memory(mm, grow))
        return -ENOMEM;

    if (vma->vm_flags & VMA_LOCKED)
        mm->locked_pages += grow;
    vm_stat_account(mm, vma->vm_flags, vma->vm_file, grow);
    return 0;
}

extern "C" {

int expand_downwards(vm_area_struct* vma, unsigned long address)
{
    if (unlikely(anon_vma_prepare(vma)))
        return -ENOMEM;

    address &= PAGE_MASK;
    int error = cap_mmap_addr(address);
    if (error)
        return error;

    anon_vma_lock_write(vma->anon_vma);
    if (address < vma->start) {
        unsigned long size = vma->end - address;
        unsigned long grow = (vma->start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        if (grow <= vma->pgoff) {
            error = acct_stack_growth(vma, size, grow);
            if (!error) {
                spin_lock(&vma->mm->table_lock);
                for (anon_vma_chain* avc : list_entries(&vma->anon_chains, &anon_vma_chain::chain_link))
                    anon_vma_interval_tree_remove(avc, &avc->anon->chain_tree);
                vma->start = address;
                vma->pgoff -= grow;
                for (anon_vma_chain* avc : list_entries(&vma->anon_chains, &anon_vma_chain::chain_link))
                    anon_vma_interval_tree_insert(avc, &avc->anon->chain_tree);
                vma_gap_update(vma);
                spin_unlock(&vma->mm->table_lock);
            }
        }
    }
    anon_vma_unlock_write(vma->anon_vma);
    return error;
}

int expand_stack(vm_area_struct* vma, unsigned long address)
{
    address &= PAGE_MASK;
    // A stack never grows into a neighbour that is not a stack itself.
    vm_area_struct* prev = vma->prev;
    if (prev && prev->end == address && !(prev->vm_flags & VMA_GROWS_DOWN))
        return -ENOMEM;
    return expand_downwards(vma, address);
}

vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    vm_area_struct* vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->start <= addr)
        return vma;
    if (!(vma->vm_flags & VMA_GROWS_DOWN))
        return nullptr;
    unsigned long start = vma->start;
    if (expand_stack(vma, addr))
        return nullptr;
    if (vma->vm_flags & VMA_LOCKED)
        __mlock_vma_pages_range(vma, addr, start, nullptr);
    return vma;
}

int __vm_enough_memory(mm_struct* mm, long pages, int cap_sys_admin)
{
    unsigned long free, allowed;

    percpu_counter_add(&vm_committed_as, pages);

    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;

    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        free = global_page_state(NR_FREE_PAGES);
        free += global_page_state(NR_FILE_PAGES);
        // Shared-memory pages sit in the page cache but cannot be dropped.
        unsigned long shmem = global_page_state(NR_SHMEM);
        free = free > shmem ? free - shmem : 0;
        free += get_nr_swap_pages();
        free += global_page_state(NR_SLAB_RECLAIMABLE);

        if (free <= totalreserve_pages)
            goto error;
        free -= totalreserve_pages;
        if (!cap_sys_admin)
            free -= free / 32;
        if (free > (unsigned long)pages)
            return 0;
        goto error;
    }

    allowed = totalram_pages * sysctl_overcommit_ratio / 100;
    if (!cap_sys_admin)
        allowed -= totalram_pages * sysctl_overcommit_ratio / 3200;
    allowed += total_swap_pages;
    if (mm)
        allowed -= mm->total_pages / 32;
    if (percpu_counter_read_positive(&vm_committed_as) < (s64)allowed)
        return 0;
error:
    vm_unacct_memory(pages);
    return -ENOMEM;
}

void vm_unacct_memory(long pages) { percpu_counter_add(&vm_committed_as, -pages); }

}  // extern "C"
