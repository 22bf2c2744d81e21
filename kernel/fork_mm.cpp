// The life of a process address space: allocation of an empty one, the
// copy-on-write duplicate a forked child gets, the two reference counts and
// the final tear-down, the clean-up a task does when it lets go of its
// space, and the space's executable file.
#include <drelm/aio.h>
#include <drelm/futex.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/rmap.h>
#include <drelm/sched.h>
#include <drelm/fs.h>
#include <drelm/binfmts.h>
#include <drelm/file.h>
#include <drelm/slab.h>
#include <drelm/security.h>
#include <drelm/completion.h>
#include <drelm/cpumask.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/sprintf.h>
#include <asm/pgalloc.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <drelm/ptrace.h>

extern "C" {
extern kmem_cache* vm_area_cachep;
kmem_cache* mm_cachep;
unsigned long default_dump_filter = 0x8c;

}

// Coredump filter and dumpable bits inherited by a new space.
constexpr unsigned long MMF_INIT_MASK = 0x1ff;

static int __init coredump_filter_setup(char* s)
{
    default_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & (0x7fUL << 2);
    return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

// The module that owns the space's binary format (the program loader's
// format record).
static struct module* format_module(mm_struct* mm)
{
    return mm->exec_format ? reinterpret_cast<binfmt*>(mm->exec_format)->fmt_module : nullptr;
}

static mm_struct* allocate_mm(void) { return static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, GFP_KERNEL)); }
static void free_mm(mm_struct* mm) { kmem_cache_free(mm_cachep, mm); }

static mm_struct* mm_init(mm_struct* mm, task_struct* p)
{
    atomic_set(&mm->user_count, 1);
    atomic_set(&mm->ref_count, 1);
    init_rwsem(&mm->mmap_sem);
    INIT_LIST_HEAD(&mm->swap_list_link);
    mm->dump_flags = current->addr_space ? (current->addr_space->dump_flags & MMF_INIT_MASK) : default_dump_filter;
    mm->core_dump_state = nullptr;
    mm->table_count = 0;
    for (auto& c : mm->resident_counts)
        atomic_long_set(&c, 0);
    spin_lock_init(&mm->table_lock);
    mm->free_area_hint = TASK_UNMAPPED_BASE;
    mm->gap_size_hint = ~0UL;
    spin_lock_init(&mm->aio_lock);
    INIT_HLIST_HEAD(&mm->aio_contexts);
    mm->default_vma_flags = 0;

    mm->page_dir = pgd_alloc(mm);
    if (unlikely(!mm->page_dir)) {
        free_mm(mm);
        return nullptr;
    }
    init_new_context(p, mm);
    return mm;
}

extern "C" {

mm_struct* mm_alloc(void)
{
    mm_struct* mm = allocate_mm();
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof(*mm));
    return mm_init(mm, current);
}

void __mmdrop(mm_struct* mm)
{
    BUG_ON(mm == &init_mm);
    pgd_free(mm, mm->page_dir);
    destroy_context(mm);
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        long x = atomic_long_read(&mm->resident_counts[i]);
        if (unlikely(x))
            printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
    }
    free_mm(mm);
}

void mmdrop(mm_struct* mm)
{
    if (unlikely(atomic_dec_and_test(&mm->ref_count)))
        __mmdrop(mm);
}

void mmput(mm_struct* mm)
{
    if (!atomic_dec_and_test(&mm->user_count))
        return;
    exit_aio(mm);
    exit_mmap(mm);
    set_mm_exe_file(mm, nullptr);
    if (!list_empty(&mm->swap_list_link)) {
        spin_lock(&mmlist_lock);
        list_del(&mm->swap_list_link);
        spin_unlock(&mmlist_lock);
    }
    if (mm->exec_format)
        module_put(format_module(mm));
    mmdrop(mm);
}

void set_mm_exe_file(mm_struct* mm, file* new_exe_file)
{
    // The new reference is taken before the old one goes, so that setting
    // the same file again never drops its last reference.
    if (new_exe_file)
        get_file(new_exe_file);
    if (mm->exec_file)
        fput(mm->exec_file);
    mm->exec_file = new_exe_file;
}

file* get_mm_exe_file(mm_struct* mm)
{
    down_read(&mm->mmap_sem);
    file* exe_file = mm->exec_file;
    if (exe_file)
        get_file(exe_file);
    up_read(&mm->mmap_sem);
    return exe_file;
}

}  // extern "C"

static void dup_mm_exe_file(mm_struct* oldmm, mm_struct* newmm)
{
    // The child's copy of the record already points at the file.
    (void)oldmm;
    if (newmm->exec_file)
        get_file(newmm->exec_file);
}

static int dup_mmap(mm_struct* mm, mm_struct* oldmm)
{
    vm_area_struct *mpnt, *tmp, *prev;
    rb_node** rb_link;
    rb_node* rb_parent;
    int retval = 0;
    unsigned long charge;

    down_write(&oldmm->mmap_sem);
    flush_cache_mm(oldmm);
    // The child's semaphore is uncontended; it is taken for the ordering
    // rules of the reverse-map code it calls.
    down_write_nested(&mm->mmap_sem, 1);

    mm->locked_pages = 0;
    mm->vma_list = nullptr;
    mm->vma_cache = nullptr;
    mm->free_area_hint = oldmm->map_base;
    mm->gap_size_hint = ~0UL;
    mm->vma_count = 0;
    cpumask_clear(&mm->cpu_mask);
    mm->vma_tree = RB_ROOT;
    rb_link = &mm->vma_tree.rb_node;
    rb_parent = nullptr;
    prev = nullptr;

    for (mpnt = oldmm->vma_list; mpnt; mpnt = mpnt->next) {
        file* f;

        if (mpnt->vm_flags & VMA_DONT_COPY) {
            vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -(long)vma_pages(mpnt));
            continue;
        }
        charge = 0;
        if (mpnt->vm_flags & VMA_ACCOUNT) {
            unsigned long len = vma_pages(mpnt);
            if (cap_vm_enough_memory(oldmm, len))
                goto fail_nomem;
            charge = len;
        }
        tmp = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
        if (!tmp)
            goto fail_nomem;
        *tmp = *mpnt;
        INIT_LIST_HEAD(&tmp->anon_chains);
        tmp->mm = mm;
        if (anon_vma_fork(tmp, mpnt)) {
            kmem_cache_free(vm_area_cachep, tmp);
            goto fail_nomem;
        }
        tmp->vm_flags &= ~VMA_LOCKED;
        tmp->next = tmp->prev = nullptr;
        f = tmp->vm_file;
        if (f) {
            inode* ino = file_inode(f);
            address_space* mapping = f->f_mapping;
            get_file(f);
            if (tmp->vm_flags & VMA_DENY_WRITE)
                atomic_dec(&ino->i_writecount);
            mutex_lock(&mapping->i_mmap_mutex);
            if (tmp->vm_flags & VMA_SHARED)
                mapping->i_mmap_writable++;
            // Right behind the parent's mapping, so that a walk of the
            // file's mappings started before the copy existed still meets it.
            if (unlikely(tmp->vm_flags & VMA_NONLINEAR))
                list_add_tail(&tmp->file_link.nonlinear, &mapping->i_mmap_nonlinear);
            else
                vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
            mutex_unlock(&mapping->i_mmap_mutex);
        }

        // The copy goes at the end of the list and as the right-most node.
        *rb_link = nullptr;
        tmp->prev = prev;
        if (prev)
            prev->next = tmp;
        else
            mm->vma_list = tmp;
        prev = tmp;

        __vma_link_rb(mm, tmp, rb_link, rb_parent);
        rb_link = &tmp->tree_node.rb_right;
        rb_parent = &tmp->tree_node;

        mm->vma_count++;
        retval = copy_page_range(mm, oldmm, mpnt);

        if (tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        if (retval)
            goto out;
    }
    retval = 0;
out:
    up_write(&mm->mmap_sem);
    // The parent's pages just became copy-on-write.
    flush_tlb_mm(oldmm);
    up_write(&oldmm->mmap_sem);
    return retval;
fail_nomem:
    retval = -ENOMEM;
    vm_unacct_memory(charge);
    goto out;
}

extern "C" {

mm_struct* dup_mm(task_struct* tsk)
{
    mm_struct *mm, *oldmm = current->addr_space;
    if (!oldmm)
        return nullptr;

    mm = allocate_mm();
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_init(mm, tsk))
        return nullptr;
    // Each CPU gives the child a fresh address-space identifier on first use.
    for (auto& asid : mm->mmu_context.asid)
        asid = 0;
    dup_mm_exe_file(oldmm, mm);

    if (dup_mmap(mm, oldmm))
        goto free_pt;

    mm->peak_resident = get_mm_rss(mm);
    mm->peak_total = mm->total_pages;
    if (mm->exec_format && !try_module_get(format_module(mm)))
        goto free_pt;
    return mm;

free_pt:
    // The half-built space must not drop a format reference it never took.
    mm->exec_format = nullptr;
    mmput(mm);
    return nullptr;
}

mm_struct* get_task_mm(task_struct* task)
{
    mm_struct* mm;
    task_lock(task);
    mm = task->addr_space;
    if (mm) {
        // A kernel thread may be borrowing someone's space: it is not its own.
        if (task->task_flags & TSKF_KTHREAD)
            mm = nullptr;
        else
            atomic_inc(&mm->user_count);
    }
    task_unlock(task);
    return mm;
}

mm_struct* mm_access(task_struct* task, unsigned int mode)
{
    int err = mutex_lock_killable(&task->sig_group->cred_guard_mutex);
    if (err)
        return static_cast<mm_struct*>(ERR_PTR(err));

    mm_struct* mm = get_task_mm(task);
    if (mm && mm != current->addr_space) {
        bool allowed;
        allowed = ptrace_may_access(task, mode);
        if (!allowed) {
            mmput(mm);
            mm = static_cast<mm_struct*>(ERR_PTR(-EACCES));
        }
    }
    mutex_unlock(&task->sig_group->cred_guard_mutex);
    return mm;
}

void mm_release(task_struct* tsk, mm_struct* mm)
{
    if (unlikely(tsk->robust_futex_list)) {
        exit_robust_list(tsk);
        tsk->robust_futex_list = nullptr;
    }
    if (unlikely(!list_empty(&tsk->pi_states)))
        exit_pi_state_list(tsk);

    // Tell a thread library waiting for this thread that it is gone; a
    // killed thread or the last user leaves the word alone.
    if (tsk->tid_clear_addr) {
        if (!(tsk->task_flags & TSKF_SIGNALED) && mm && atomic_read(&mm->user_count) > 1) {
            put_user(0, tsk->tid_clear_addr);
            sys_futex(reinterpret_cast<u32*>(tsk->tid_clear_addr), FUTEX_WAKE, 1, nullptr, nullptr, 0);
        }
        tsk->tid_clear_addr = nullptr;
    }

    // A vfork parent waits for this: the child no longer uses its memory.
    if (tsk->vfork_wait) {
        task_lock(tsk);
        completion* vfork_done = tsk->vfork_wait;
        if (vfork_done) {
            tsk->vfork_wait = nullptr;
            complete(vfork_done);
        }
        task_unlock(tsk);
    }
}

void __init mm_caches_init(void)
{
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

}  // extern "C"
