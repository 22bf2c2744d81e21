// Small routines on top of the general caches: duplicating strings and
// buffers, resizing and clearing kmalloc memory, copying user buffers;
// mapping into the current address space for kernel code.
#include "vm_internal.h"
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mm_types.h>
#include <drelm/page-flags.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/pid.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>


extern "C" char* kstrdup(const char* s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char* buf = (char*)__kmalloc(len, gfp);
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

extern "C" char* kstrndup(const char* s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    char* buf = (char*)__kmalloc(len + 1, gfp);
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

extern "C" void* kmemdup(const void* src, size_t len, gfp_t gfp)
{
    void* p = __kmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

extern "C" void* memdup_user(const void* src, size_t len)
{
    void* p = __kmalloc(len, GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

// The platform's measure stops at its bound and reports the bound when it
// met no NUL; measuring one byte further tells a string of exactly n bytes
// with its NUL from a longer one.
extern "C" char* strndup_user(const char* s, long n)
{
    long length = strnlen_user(s, n + 1);
    if (!length)
        return (char*)ERR_PTR(-EFAULT);
    if (length > n)
        return (char*)ERR_PTR(-EINVAL);

    char* p = (char*)memdup_user(s, length);
    if (IS_ERR(p))
        return p;
    p[length - 1] = '\0';
    return p;
}

// Grows in place up to the object's size class; the old object is never
// freed here.
extern "C" void* __krealloc(const void* p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size))
        return ZERO_SIZE_PTR;

    size_t ks = 0;
    if (p)
        ks = ksize(p);
    if (ks >= new_size)
        return (void*)p;

    void* ret = __kmalloc(new_size, flags);
    if (ret && p)
        memcpy(ret, p, ks);
    return ret;
}

extern "C" void* krealloc(const void* p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    void* ret = __krealloc(p, new_size, flags);
    if (ret && p != ret)
        kfree(p);
    return ret;
}

extern "C" void kzfree(const void* p)
{
    if (unlikely(ZERO_OR_NULL_PTR(p)))
        return;
    size_t ks = ksize(p);
    memset((void*)p, 0, ks);
    kfree(p);
}

extern "C" unsigned long vm_mmap_pgoff(file* f, unsigned long addr, unsigned long len,
                                      unsigned long prot, unsigned long flag, unsigned long pgoff)
{
    mm_struct* mm = current->addr_space;
    unsigned long populate = 0;

    down_write(&mm->mmap_sem);
    unsigned long ret = do_mmap_pgoff(f, addr, len, prot, flag, pgoff, &populate);
    up_write(&mm->mmap_sem);
    if (populate && !IS_ERR_VALUE(ret))
        __mm_populate(ret, populate, 1);
    return ret;
}

extern "C" unsigned long vm_mmap(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                                unsigned long flag, unsigned long offset)
{
    if (unlikely(offset + PAGE_ALIGN(len) < offset))
        return (unsigned long)-EINVAL;
    if (unlikely(offset & ~PAGE_MASK))
        return (unsigned long)-EINVAL;
    return vm_mmap_pgoff(f, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

// The address space a page's contents belong to: a swap-cache page's swap
// area, no space for an anonymous page.
extern "C" address_space* page_mapping(page* pg)
{
    address_space* mapping = pg->mapping;

    if (unlikely(PageSwapCache(pg))) {
        swp_entry_t entry;
        entry.val = page_private(pg);
        mapping = swap_address_space(entry);
    } else if ((unsigned long)mapping & PAGE_MAPPING_ANON) {
        mapping = nullptr;
    }
    return mapping;
}

// Whether the task's user stack pointer (as saved at its last kernel entry)
// lies in the mapping: the task's thread id, else 0.
static bool vm_is_stack_for_task(task_struct* t, vm_area_struct* vma)
{
    unsigned long sp = task_pt_regs(t)->regs[29];
    return vma->start <= sp && sp <= vma->end;
}

// With in_group, every thread of the task's group is asked, as long as the
// task is still alive.
extern "C" pid_t vm_is_stack(task_struct* task, vm_area_struct* vma, int in_group)
{
    if (vm_is_stack_for_task(task, vma))
        return task->tid;

    if (in_group) {
        rcu_read_guard g;
        if (!pid_alive(task))
            return 0;
        for (task_struct* t = task;;) {
            t = list_entry_rcu(t->group_threads.next, task_struct, group_threads);
            if (t == task)
                break;
            if (vm_is_stack_for_task(t, vma))
                return t->tid;
        }
    }
    return 0;
}

