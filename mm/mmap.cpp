// Creating and removing mappings: the mmap, munmap and brk system calls,
// the choice of an address, the special mappings of the platform, and the
// tear-down of all mappings when the last user of an address space goes.
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/fs.h>
#include <drelm/file.h>
#include <drelm/mount.h>
#include <drelm/sched.h>
#include <drelm/capability.h>
#include <drelm/resource.h>
#include <drelm/security.h>
#include <drelm/shmem_fs.h>
#include <drelm/swap.h>
#include <drelm/slab.h>
#include <drelm/tlb_gather.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include "vm_internal.h"

// The user-space constants of mmap (this processor's values).
constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;
constexpr unsigned long MAP_SHARED = 0x1;
constexpr unsigned long MAP_PRIVATE = 0x2;
constexpr unsigned long MAP_TYPE = 0xf;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_NORESERVE = 0x400;
constexpr unsigned long MAP_ANONYMOUS = 0x800;
constexpr unsigned long MAP_GROWSDOWN = 0x1000;
constexpr unsigned long MAP_DENYWRITE = 0x2000;
constexpr unsigned long MAP_EXECUTABLE = 0x4000;
constexpr unsigned long MAP_LOCKED = 0x8000;
constexpr unsigned long MAP_POPULATE = 0x10000;
constexpr unsigned long MAP_NONBLOCK = 0x20000;
constexpr unsigned long MAP_HUGETLB = 0x80000;

constexpr unsigned int READ_IMPLIES_EXEC = 0x400000;

extern "C" {
int randomize_va_space = 1;
}

static int __init disable_randmaps(char*)
{
    randomize_va_space = 0;
    return 1;
}
__setup("norandmaps", disable_randmaps);

// ---------------------------------------------------------------------------
// Address choice.

extern "C" unsigned long get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                           unsigned long flags)
{
    if (len > TASK_SIZE)
        return -ENOMEM;

    unsigned long (*get_area)(file*, unsigned long, unsigned long, unsigned long, unsigned long) =
        current->addr_space->get_area_fn;
    if (f && f->f_op && f->f_op->get_unmapped_area)
        get_area = f->f_op->get_unmapped_area;
    addr = get_area(f, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > TASK_SIZE - len)
        return -ENOMEM;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    int error = cap_mmap_addr(addr);
    return error ? error : addr;
}

// Mappings that are private and writable are charged to committed memory.
static bool accountable_mapping(file* f, unsigned long vm_flags)
{
    (void)f;
    return (vm_flags & (VMA_NO_RESERVE | VMA_SHARED | VMA_WRITE)) == VMA_WRITE;
}

// ---------------------------------------------------------------------------
// Region set-up.

extern "C" unsigned long mmap_region(file* f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                     unsigned long pgoff)
{
    mm_struct* mm = current->addr_space;
    vm_area_struct *vma, *prev;
    int correct_wcount = 0;
    int error;
    rb_node **rb_link, *rb_parent;
    unsigned long charged = 0;
    inode* ino = f ? file_inode(f) : nullptr;

    // Whatever lies in the range now goes first.
munmap_back:
    if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
        goto munmap_back;
    }

    if (!may_expand_vm(mm, len >> PAGE_SHIFT))
        return -ENOMEM;

    if (accountable_mapping(f, vm_flags)) {
        charged = len >> PAGE_SHIFT;
        if (cap_vm_enough_memory(mm, charged))
            return -ENOMEM;
        vm_flags |= VMA_ACCOUNT;
    }

    // An anonymous private range may simply extend its neighbour.
    vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, pgoff);
    if (vma)
        goto out;

    vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | GFP_ZEROED));
    if (!vma) {
        error = -ENOMEM;
        goto unacct_error;
    }
    vma->mm = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->vm_flags = vm_flags;
    vma->page_prot = vm_get_page_prot(vm_flags);
    vma->pgoff = pgoff;
    INIT_LIST_HEAD(&vma->anon_chains);

    error = -EINVAL;
    if (f) {
        if (vm_flags & VMA_GROWS_DOWN)
            goto free_vma;
        if (vm_flags & VMA_DENY_WRITE) {
            error = deny_write_access(f);
            if (error)
                goto free_vma;
            correct_wcount = 1;
        }
        vma->vm_file = get_file(f);
        error = f->f_op->mmap(f, vma);
        if (error)
            goto unmap_and_free_vma;

        // A driver may have moved the start; the new one is used.
        if (addr != vma->start) {
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_null("/usr/src/kernel/mm/mmap", 1519);
            }
        }
        addr = vma->start;
        pgoff = vma->pgoff;
        vm_flags = vma->vm_flags;
    } else if (vm_flags & VMA_SHARED) {
        if (unlikely(vm_flags & VMA_GROWS_DOWN))
            goto free_vma;
        error = shmem_zero_setup(vma);
        if (error)
            goto free_vma;
    }

    if (vma_wants_writenotify(vma)) {
        // Shared writable pages map read-only first, so that writes fault
        // and the page is marked dirty.
        pgprot_t pprot = vma->page_prot;
        vma->page_prot = vm_get_page_prot(vm_flags & ~VMA_SHARED);
        if (pgprot_val(pprot) == pgprot_val(pgprot_noncached(pprot)))
            vma->page_prot = pgprot_noncached(vma->page_prot);
    }

    vma_link(mm, vma, prev, rb_link, rb_parent);
    f = vma->vm_file;

    // The mapping took its own write-denial in vma_link.
    if (correct_wcount)
        atomic_inc(&ino->i_writecount);
out:
    vm_stat_account(mm, vm_flags, f, len >> PAGE_SHIFT);
    if (vm_flags & VMA_LOCKED) {
        if (!(vm_flags & VMA_SPECIAL))
            mm->locked_pages += len >> PAGE_SHIFT;
        else
            vma->vm_flags &= ~VMA_LOCKED;
    }
    return addr;

unmap_and_free_vma:
    if (correct_wcount)
        atomic_inc(&ino->i_writecount);
    vma->vm_file = nullptr;
    fput(f);
    // Whatever the driver mapped before it failed goes.
    unmap_region(mm, vma, prev, vma->start, vma->end);
    charged = 0;
free_vma:
    kmem_cache_free(vm_area_cachep, vma);
unacct_error:
    if (charged)
        vm_unacct_memory(charged);
    return error;
}

extern "C" unsigned long do_mmap_pgoff(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                       unsigned long flags, unsigned long pgoff, unsigned long* populate)
{
    mm_struct* mm = current->addr_space;
    inode* ino;
    unsigned long vm_flags;

    *populate = 0;

    // Readable implies executable for programs that ask for it.
    if ((prot & PROT_READ) && (current->persona & READ_IMPLIES_EXEC))
        if (!(f && (f->f_path.mnt->mnt_flags & MNT_NOEXEC)))
            prot |= PROT_EXEC;

    if (!len)
        return -EINVAL;

    if (!(flags & MAP_FIXED)) {
        addr &= PAGE_MASK;
        if (addr && addr < mmap_min_addr)
            addr = PAGE_ALIGN(mmap_min_addr);
    }

    len = PAGE_ALIGN(len);
    if (!len)
        return -ENOMEM;
    if ((pgoff + (len >> PAGE_SHIFT)) < pgoff)
        return -EOVERFLOW;

    if (mm->vma_count > sysctl_max_map_count)
        return -ENOMEM;

    addr = get_unmapped_area(f, addr, len, pgoff, flags);
    if (addr & ~PAGE_MASK)
        return addr;

    vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | ((flags & MAP_GROWSDOWN) ? VMA_GROWS_DOWN : 0) |
               ((flags & MAP_DENYWRITE) ? VMA_DENY_WRITE : 0) | mm->default_vma_flags | VMA_MAY_READ |
               VMA_MAY_WRITE | VMA_MAY_EXEC;

    if (flags & MAP_LOCKED) {
        if (!can_do_mlock())
            return -EPERM;
        vm_flags |= VMA_LOCKED;
    }

    if (vm_flags & VMA_LOCKED) {
        unsigned long locked = mm->locked_pages + (len >> PAGE_SHIFT);
        unsigned long lock_limit = current->sig_group->limits[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
        if (locked > lock_limit && !capable(CAP_IPC_LOCK))
            return -EAGAIN;
    }

    ino = f ? file_inode(f) : nullptr;

    if (f) {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if ((prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE))
                return -EACCES;
            if (IS_APPEND(ino) && (f->f_mode & FMODE_WRITE))
                return -EACCES;
            if (mandatory_lock(ino) && locks_mandatory_locked(ino))
                return -EAGAIN;
            vm_flags |= VMA_SHARED | VMA_MAY_SHARE;
            if (!(f->f_mode & FMODE_WRITE))
                vm_flags &= ~(VMA_MAY_WRITE | VMA_SHARED);
            [[fallthrough]];
        case MAP_PRIVATE:
            if (!(f->f_mode & FMODE_READ))
                return -EACCES;
            if (f->f_path.mnt->mnt_flags & MNT_NOEXEC) {
                if (vm_flags & VMA_EXEC)
                    return -EPERM;
                vm_flags &= ~VMA_MAY_EXEC;
            }
            if (!f->f_op || !f->f_op->mmap)
                return -ENODEV;
            break;
        default:
            return -EINVAL;
        }
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            pgoff = 0;
            vm_flags |= VMA_SHARED | VMA_MAY_SHARE;
            break;
        case MAP_PRIVATE:
            // An anonymous mapping is keyed by its virtual page number.
            pgoff = addr >> PAGE_SHIFT;
            break;
        default:
            return -EINVAL;
        }
    }

    if (flags & MAP_NORESERVE) {
        if (sysctl_overcommit_memory != OVERCOMMIT_NEVER)
            vm_flags |= VMA_NO_RESERVE;
    }

    addr = mmap_region(f, addr, len, vm_flags, pgoff);
    if (!IS_ERR_VALUE(addr) && ((vm_flags & VMA_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

extern "C" long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                               unsigned long fd, unsigned long pgoff)
{
    file* f = nullptr;
    unsigned long retval;

    if (flags & MAP_HUGETLB)
        return -EINVAL;
    if (!(flags & MAP_ANONYMOUS)) {
        f = fget(fd);
        if (!f)
            return -EBADF;
    }
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    retval = vm_mmap_pgoff(f, addr, len, prot, flags, pgoff);
    if (f)
        fput(f);
    return retval;
}

// ---------------------------------------------------------------------------
// Unmapping.

extern "C" void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long start,
                             unsigned long end)
{
    vm_area_struct* next = prev ? prev->next : mm->vma_list;
    mmu_gather tlb;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, false);
    update_hiwater_rss(mm);
    unmap_vmas(&tlb, vma, start, end);
    free_pgtables(&tlb, vma, prev ? prev->end : FIRST_USER_ADDRESS, next ? next->start : 0);
    tlb_finish_mmu(&tlb, start, end);
}

// Takes the mappings from vma up to end out of the list and the tree; the
// detached chain is terminated and returned through vma.
static void detach_vmas_to_be_unmapped(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long end)
{
    vm_area_struct** insertion_point = prev ? &prev->next : &mm->vma_list;
    vm_area_struct* tail_vma = nullptr;
    unsigned long addr;

    vma->prev = nullptr;
    do {
        vma_rb_erase(vma, &mm->vma_tree);
        mm->vma_count--;
        tail_vma = vma;
        vma = vma->next;
    } while (vma && vma->start < end);
    *insertion_point = vma;
    if (vma) {
        vma->prev = prev;
        vma_gap_update(vma);
    } else {
        mm->highest_end = prev ? prev->end : 0;
    }
    tail_vma->next = nullptr;

    if (mm->unmap_area_fn == arch_unmap_area)
        addr = prev ? prev->end : mm->map_base;
    else
        addr = vma ? vma->start : mm->map_base;
    if (mm->unmap_area_fn)
        mm->unmap_area_fn(mm, addr);
    mm->vma_cache = nullptr;
}

// Removes the detached mappings and hands back their charge.
static void remove_vma_list(mm_struct* mm, vm_area_struct* vma)
{
    unsigned long nr_accounted = 0;
    update_hiwater_vm(mm);
    do {
        long nrpages = vma_pages(vma);
        if (vma->vm_flags & VMA_ACCOUNT)
            nr_accounted += nrpages;
        vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
        vma = remove_vma(vma);
    } while (vma);
    vm_unacct_memory(nr_accounted);
}

extern "C" {

int do_munmap(mm_struct* mm, unsigned long start, size_t len)
{
    unsigned long end;
    vm_area_struct *vma, *prev, *last;

    if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (len == 0)
        return -EINVAL;

    vma = find_vma(mm, start);
    if (!vma)
        return 0;
    prev = vma->prev;
    end = start + len;
    if (vma->start >= end)
        return 0;

    if (start > vma->start) {
        // A hole in the middle of one mapping makes one more mapping.
        if (end < vma->end && mm->vma_count >= sysctl_max_map_count)
            return -ENOMEM;
        int error = __split_vma(mm, vma, start, 0);
        if (error)
            return error;
        prev = vma;
    }

    last = find_vma(mm, end);
    if (last && end > last->start) {
        int error = __split_vma(mm, last, end, 1);
        if (error)
            return error;
    }
    vma = prev ? prev->next : mm->vma_list;

    if (mm->locked_pages) {
        for (vm_area_struct* tmp = vma; tmp && tmp->start < end; tmp = tmp->next) {
            if (tmp->vm_flags & VMA_LOCKED) {
                mm->locked_pages -= vma_pages(tmp);
                munlock_vma_pages_range(tmp, tmp->start, tmp->end);
            }
        }
    }

    detach_vmas_to_be_unmapped(mm, vma, prev, end);
    unmap_region(mm, vma, prev, start, end);
    remove_vma_list(mm, vma);
    return 0;
}

int vm_munmap(unsigned long start, size_t len)
{
    mm_struct* mm = current->addr_space;
    rwsem_write_guard g(&mm->mmap_sem);
    return do_munmap(mm, start, len);
}

long sys_munmap(unsigned long addr, size_t len) { return vm_munmap(addr, len); }

// ---------------------------------------------------------------------------
// The program break.

unsigned long do_brk(unsigned long addr, unsigned long len)
{
    mm_struct* mm = current->addr_space;
    vm_area_struct *vma, *prev;
    unsigned long flags;
    rb_node **rb_link, *rb_parent;
    pgoff_t pgoff = addr >> PAGE_SHIFT;
    int error;

    len = PAGE_ALIGN(len);
    if (!len)
        return addr;

    flags = VMA_READ | VMA_WRITE | VMA_EXEC | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC | VMA_ACCOUNT |
            mm->default_vma_flags;

    error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (error & ~PAGE_MASK)
        return error;

    if (mm->default_vma_flags & VMA_LOCKED) {
        unsigned long locked = mm->locked_pages + (len >> PAGE_SHIFT);
        unsigned long lock_limit = current->sig_group->limits[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
        if (locked > lock_limit && !capable(CAP_IPC_LOCK))
            return -EAGAIN;
    }

munmap_back:
    if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
        goto munmap_back;
    }

    if (!may_expand_vm(mm, len >> PAGE_SHIFT))
        return -ENOMEM;
    if (mm->vma_count > sysctl_max_map_count)
        return -ENOMEM;
    if (cap_vm_enough_memory(mm, len >> PAGE_SHIFT))
        return -ENOMEM;

    vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, pgoff);
    if (vma)
        goto out;

    vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | GFP_ZEROED));
    if (!vma) {
        vm_unacct_memory(len >> PAGE_SHIFT);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&vma->anon_chains);
    vma->mm = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->pgoff = pgoff;
    vma->vm_flags = flags;
    vma->page_prot = vm_get_page_prot(flags);
    vma_link(mm, vma, prev, rb_link, rb_parent);
out:
    mm->total_pages += len >> PAGE_SHIFT;
    if (flags & VMA_LOCKED)
        mm->locked_pages += len >> PAGE_SHIFT;
    return addr;
}

unsigned long vm_brk(unsigned long addr, unsigned long len)
{
    mm_struct* mm = current->addr_space;
    down_write(&mm->mmap_sem);
    unsigned long ret = do_brk(addr, len);
    bool populate = (mm->default_vma_flags & VMA_LOCKED) != 0;
    up_write(&mm->mmap_sem);
    if (populate)
        mm_populate(addr, len);
    return ret;
}

long sys_brk(unsigned long brk)
{
    unsigned long rlim, retval;
    unsigned long newbrk, oldbrk;
    mm_struct* mm = current->addr_space;
    unsigned long min_brk;
    bool populate;

    down_write(&mm->mmap_sem);

    min_brk = current->brk_randomized ? mm->heap_start : mm->data_end;
    if (brk < min_brk)
        goto out;

    // The data limit bounds heap and data together.
    rlim = current->sig_group->limits[RLIMIT_DATA].rlim_cur;
    if (rlim < RLIM_INFINITY && (brk - mm->heap_start) + (mm->data_end - mm->data_start) > rlim)
        goto out;

    newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->heap_end);
    if (oldbrk == newbrk)
        goto set_brk;

    if (brk <= mm->heap_end) {
        if (!do_munmap(mm, newbrk, oldbrk - newbrk))
            goto set_brk;
        goto out;
    }

    // One page of distance must remain to the next mapping.
    if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
        goto out;
    if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
        goto out;

set_brk:
    mm->heap_end = brk;
    populate = newbrk > oldbrk && (mm->default_vma_flags & VMA_LOCKED) != 0;
    up_write(&mm->mmap_sem);
    if (populate)
        mm_populate(oldbrk, newbrk - oldbrk);
    return brk;

out:
    retval = mm->heap_end;
    up_write(&mm->mmap_sem);
    return retval;
}

// ---------------------------------------------------------------------------
// Special mappings and the final tear-down.

static int special_mapping_fault(vm_area_struct* vma, vm_fault* vmf)
{
    pgoff_t pgoff = vmf->pgoff - vma->pgoff;
    page** pages;
    for (pages = static_cast<page**>(vma->private_data); pgoff && *pages; ++pages)
        pgoff--;
    if (*pages) {
        page* pg = *pages;
        get_page(pg);
        vmf->page = pg;
        return 0;
    }
    return FAULT_RES_SIGBUS;
}

static void special_mapping_close(vm_area_struct*) {}

const vm_operations_struct special_mapping_vmops = {
    .open = nullptr,
    .close = special_mapping_close,
    .fault = special_mapping_fault,
    .page_mkwrite = nullptr,
    .access = nullptr,
    .remap_pages = nullptr,
};

int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            page** pages)
{
    vm_area_struct* vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | GFP_ZEROED));
    if (unlikely(vma == nullptr))
        return -ENOMEM;
    INIT_LIST_HEAD(&vma->anon_chains);
    vma->mm = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->vm_flags = vm_flags | mm->default_vma_flags | VMA_DONT_EXPAND;
    vma->page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = &special_mapping_vmops;
    vma->private_data = pages;

    int ret = insert_vm_struct(mm, vma);
    if (ret) {
        kmem_cache_free(vm_area_cachep, vma);
        return ret;
    }
    mm->total_pages += len >> PAGE_SHIFT;
    return 0;
}

void exit_mmap(mm_struct* mm)
{
    mmu_gather tlb;
    vm_area_struct* vma;
    unsigned long nr_accounted = 0;

    if (mm->locked_pages) {
        for (vma = mm->vma_list; vma; vma = vma->next)
            if (vma->vm_flags & VMA_LOCKED)
                munlock_vma_pages_range(vma, vma->start, vma->end);
    }

    vma = mm->vma_list;
    if (!vma)
        return;

    lru_add_drain();
    flush_cache_mm(mm);
    tlb_gather_mmu(&tlb, mm, true);
    unmap_vmas(&tlb, vma, 0, -1);
    free_pgtables(&tlb, vma, FIRST_USER_ADDRESS, 0);
    tlb_finish_mmu(&tlb, 0, -1);

    while (vma) {
        if (vma->vm_flags & VMA_ACCOUNT)
            nr_accounted += vma_pages(vma);
        vma = remove_vma(vma);
    }
    vm_unacct_memory(nr_accounted);

    if (mm->table_count) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_slowpath_null("/usr/src/kernel/mm/mmap", 2711);
        }
    }
}

}  // extern "C"
