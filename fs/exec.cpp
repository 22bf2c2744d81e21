// Program execution: the registry of executable formats, the argument and
// environment strings in a temporary stack area of the new address space,
// the switch to that space (the point of no return), the placement of the
// final stack and the new credentials.
#include "internal.h"
#include <drelm/binfmts.h>
#include <drelm/security.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/err.h>
#include <drelm/fcntl.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/fs_struct.h>
#include <drelm/fsnotify.h>
#include <drelm/kmod.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/pid.h>
#include <drelm/resource.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/rculist.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/tlb_gather.h>
#include <drelm/uaccess.h>
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <drelm/export.h>
#include <asm/processor.h>
#include <drelm/posix-timers.h>

// Flags of the temporary stack area: the stack flags plus the two read
// hints that mark a stack whose set-up is not finished.
static constexpr unsigned long VM_STACK_FLAGS = VMA_READ | VMA_WRITE | VMA_EXEC | VMA_MAY_READ |
                                                VMA_MAY_WRITE | VMA_MAY_EXEC | VMA_GROWS_DOWN |
                                                VMA_ACCOUNT;
static constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VMA_RAND_READ | VMA_SEQ_READ;
static_assert(VM_STACK_FLAGS == 0x100177 && VM_STACK_INCOMPLETE_SETUP == 0x18000);

// Strings of one exec take up to 128 KB of stack whatever the limit.
static constexpr unsigned long ARG_MAX = 32 * PAGE_SIZE;

// Personality bits cleared for set-id programs.
static constexpr unsigned int PER_CLEAR_ON_SETID = 0x740000;

// Ptrace state that exec reports to.
static constexpr unsigned int PT_PTRACED = 0x1;
static constexpr unsigned int PT_PTRACE_CAP = 0x4;
static constexpr unsigned int PT_TRACE_EXEC = 0x80;
static constexpr int PTRACE_EVENT_EXEC = 4;

// Services that other parts of the system provide when they are present.
extern "C" {
extern kmem_cache* vm_area_cachep;
extern kmem_cache* sighand_cachep;
}

int suid_dumpable = 0;

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

extern "C" void __register_binfmt(binfmt* fmt, int insert)
{
    BUG_ON(!fmt);
    write_lock_guard g(&binfmt_lock);
    if (insert)
        list_add(&fmt->fmt_list, &formats);
    else
        list_add_tail(&fmt->fmt_list, &formats);
}

extern "C" void unregister_binfmt(binfmt* fmt)
{
    write_lock_guard g(&binfmt_lock);
    list_del(&fmt->fmt_list);
}

static inline void put_binfmt(binfmt* fmt) { module_put(fmt->fmt_module); }

// Reading a file's head, and opening files for execution.

extern "C" int kernel_read(file* f, loff_t offset, char* addr, unsigned long count)
{
    mm_segment_t old_fs = get_fs();
    loff_t pos = offset;
    set_fs(get_ds());
    // Kernel buffers pass the user-access checks under the kernel limit.
    int result = vfs_read(f, addr, count, &pos);
    set_fs(old_fs);
    return result;
}

static file* open_exec_flags(const char* name, int acc_mode)
{
    static const int open_flag = O_LARGEFILE | __FMODE_EXEC;
    open_flags of = {open_flag, 0, acc_mode, LOOKUP_OPEN};
    filename tmp = {name, name, false};

    file* f = do_filp_open(AT_FDCWD, &tmp, &of, LOOKUP_FOLLOW);
    if (IS_ERR(f))
        return f;

    int err = -EACCES;
    if (!S_ISREG(file_inode(f)->i_mode))
        goto exit;
    if (f->f_path.mnt->mnt_flags & MNT_NOEXEC)
        goto exit;

    fsnotify_open(f);

    err = deny_write_access(f);
    if (err)
        goto exit;
    return f;

exit:
    fput(f);
    return ERR_PTR(err);
}

extern "C" file* open_exec(const char* name)
{
    return open_exec_flags(name, MAY_EXEC | MAY_OPEN);
}

extern "C" long sys_uselib(const char* library)
{
    filename* tmp = getname(library);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);

    open_flags of = {O_LARGEFILE | __FMODE_EXEC, 0, MAY_READ | MAY_EXEC | MAY_OPEN, LOOKUP_OPEN};
    file* f = do_filp_open(AT_FDCWD, tmp, &of, LOOKUP_FOLLOW);
    putname(tmp);
    long error = PTR_ERR(f);
    if (IS_ERR(f))
        return error;

    error = -EINVAL;
    if (!S_ISREG(file_inode(f)->i_mode))
        goto exit;
    error = -EACCES;
    if (f->f_path.mnt->mnt_flags & MNT_NOEXEC)
        goto exit;

    fsnotify_open(f);

    error = -ENOEXEC;
    if (f->f_op) {
        binfmt* fmt;
        read_lock(&binfmt_lock);
        list_for_each_entry(fmt, &formats, fmt_list) {
            if (!fmt->load_shlib)
                continue;
            if (!try_module_get(fmt->fmt_module))
                continue;
            read_unlock(&binfmt_lock);
            error = fmt->load_shlib(f);
            read_lock(&binfmt_lock);
            put_binfmt(fmt);
            if (error != -ENOEXEC)
                break;
        }
        read_unlock(&binfmt_lock);
    }
exit:
    fput(f);
    return error;
}

// The temporary stack area of the new address space.

// The area's pages count against the old address space until the switch,
// so that a huge argument list is visible to the out-of-memory code.
static void acct_arg_size(binprm* bprm, unsigned long pages)
{
    mm_struct* mm = current->addr_space;
    long diff = (long)(pages - bprm->bp_vma_pages);

    if (!mm || !diff)
        return;

    bprm->bp_vma_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

static page* get_arg_page(binprm* bprm, unsigned long pos, int write)
{
    page* pg;
    long ret = get_user_pages(current, bprm->bp_mm, pos, 1, write, 1, &pg, nullptr);
    if (ret <= 0)
        return nullptr;

    if (write) {
        unsigned long size = bprm->bp_vma->end - bprm->bp_vma->start;

        acct_arg_size(bprm, size / PAGE_SIZE);

        // The strings may take up to a quarter of the stack limit, and
        // always 128 KB.
        if (size <= ARG_MAX)
            return pg;
        if (size > READ_ONCE(current->sig_group->limits[RLIMIT_STACK].rlim_cur) / 4) {
            put_page(pg);
            return nullptr;
        }
    }
    return pg;
}

static void put_arg_page(page* pg) { put_page(pg); }

static void flush_arg_page(binprm* bprm, unsigned long pos, page* pg)
{
    flush_cache_page(bprm->bp_vma, pos, page_to_pfn(pg));
}

static int __bprm_mm_init(binprm* bprm)
{
    mm_struct* mm = bprm->bp_mm;
    vm_area_struct* vma =
        static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | GFP_ZEROED));
    int err;

    bprm->bp_vma = vma;
    if (!vma)
        return -ENOMEM;

    down_write(&mm->mmap_sem);
    vma->mm = mm;

    // One page at the very top of user space; it grows down as the
    // strings need and moves to its final place once the program's layout
    // is known.
    vma->end = TASK_SIZE;
    vma->start = vma->end - PAGE_SIZE;
    vma->vm_flags = VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
    vma->page_prot = vm_get_page_prot(vma->vm_flags);
    INIT_LIST_HEAD(&vma->anon_chains);

    err = insert_vm_struct(mm, vma);
    if (err)
        goto err;

    mm->stack_pages = 1;
    mm->total_pages = 1;
    up_write(&mm->mmap_sem);
    bprm->bp_p = vma->end - sizeof(void*);
    return 0;
err:
    up_write(&mm->mmap_sem);
    bprm->bp_vma = nullptr;
    kmem_cache_free(vm_area_cachep, vma);
    return err;
}

static int bprm_mm_init(binprm* bprm)
{
    mm_struct* mm = mm_alloc();
    bprm->bp_mm = mm;
    if (!mm)
        return -ENOMEM;

    // A fresh space has no address-space identifier on any CPU.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        cpu_context(cpu, mm) = 0;

    int err = __bprm_mm_init(bprm);
    if (err) {
        bprm->bp_mm = nullptr;
        mmdrop(mm);
    }
    return err;
}

// Reads pointer nr of a user array; the array is read through the
// user-access checks of the caller's address limit.
static const char* get_user_arg_ptr(const char* const* argv, int nr)
{
    const char* native;
    if (get_user(native, argv + nr))
        return static_cast<const char*>(ERR_PTR(-EFAULT));
    return native;
}

static int count(const char* const* argv, int max)
{
    int i = 0;

    if (argv) {
        for (;;) {
            const char* p = get_user_arg_ptr(argv, i);
            if (!p)
                break;
            if (IS_ERR(p))
                return -EFAULT;
            if (i >= max)
                return -E2BIG;
            ++i;
            if (fatal_signal_pending(current))
                return -ERESTARTNOHAND;
            cond_resched();
        }
    }
    return i;
}

// Copies strings from the user's array into the stack area, last first,
// so that they lie in the order given, each below the one before it.
static int copy_strings(int argc, const char* const* argv, binprm* bprm)
{
    page* kmapped_page = nullptr;
    char* kaddr = nullptr;
    unsigned long kpos = 0;
    int ret;

    while (argc-- > 0) {
        ret = -EFAULT;
        const char* str = get_user_arg_ptr(argv, argc);
        if (IS_ERR(str))
            goto out;

        // The measure reports its limit when it finds no terminating zero
        // within it, so one byte more tells a string of exactly the
        // maximum from one without a terminator.
        long len = strnlen_user(str, MAX_ARG_STRLEN + 1);
        if (!len)
            goto out;

        ret = -E2BIG;
        if (len > (long)MAX_ARG_STRLEN)
            goto out;

        unsigned long pos = bprm->bp_p;
        str += len;
        bprm->bp_p -= len;

        while (len > 0) {
            if (fatal_signal_pending(current)) {
                ret = -ERESTARTNOHAND;
                goto out;
            }
            cond_resched();

            unsigned long offset = pos % PAGE_SIZE;
            if (offset == 0)
                offset = PAGE_SIZE;

            long bytes_to_copy = offset;
            if (bytes_to_copy > len)
                bytes_to_copy = len;

            offset -= bytes_to_copy;
            pos -= bytes_to_copy;
            str -= bytes_to_copy;
            len -= bytes_to_copy;

            if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
                page* pg = get_arg_page(bprm, pos, 1);
                if (!pg) {
                    ret = -E2BIG;
                    goto out;
                }

                if (kmapped_page) {
                    flush_kernel_dcache_page(kmapped_page);
                    put_arg_page(kmapped_page);
                }
                kmapped_page = pg;
                kaddr = static_cast<char*>(page_address(kmapped_page));
                kpos = pos & PAGE_MASK;
                flush_arg_page(bprm, kpos, kmapped_page);
            }
            if (copy_from_user(kaddr + offset, str, bytes_to_copy)) {
                ret = -EFAULT;
                goto out;
            }
        }
    }
    ret = 0;
out:
    if (kmapped_page) {
        flush_kernel_dcache_page(kmapped_page);
        put_arg_page(kmapped_page);
    }
    return ret;
}

// The same for kernel strings.
extern "C" int copy_strings_kernel(int argc, const char* const* argv, binprm* bprm)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int r = copy_strings(argc, argv, bprm);
    set_fs(oldfs);
    return r;
}

// Moves the stack area down by shift: the page tables go along, and those
// of the part no longer covered are freed.
static int shift_arg_pages(vm_area_struct* vma, unsigned long shift)
{
    mm_struct* mm = vma->mm;
    unsigned long old_start = vma->start;
    unsigned long old_end = vma->end;
    unsigned long length = old_end - old_start;
    unsigned long new_start = old_start - shift;
    unsigned long new_end = old_end - shift;
    mmu_gather tlb;

    BUG_ON(new_start > new_end);

    // Nothing else may be mapped where the area goes.
    if (vma != find_vma(mm, new_start))
        return -EFAULT;

    // Cover both ranges while the page tables move.
    if (vma_adjust(vma, new_start, old_end, vma->pgoff, nullptr))
        return -ENOMEM;

    if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
        return -ENOMEM;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, false);
    unsigned long ceiling = vma->next ? vma->next->start : 0;
    if (new_end > old_start)
        free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
    else
        free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
    tlb_finish_mmu(&tlb, new_end, old_end);

    vma_adjust(vma, new_start, new_end, vma->pgoff, nullptr);
    return 0;
}

extern "C" int setup_arg_pages(binprm* bprm, unsigned long stack_top, int executable_stack)
{
    mm_struct* mm = current->addr_space;
    vm_area_struct* vma = bprm->bp_vma;
    vm_area_struct* prev = nullptr;
    unsigned long vm_flags;
    unsigned long stack_base, stack_size, stack_expand, rlim_stack;
    unsigned long stack_shift;
    int ret;

    stack_top = arch_align_stack(stack_top);
    stack_top = PAGE_ALIGN(stack_top);

    if (unlikely(stack_top < mmap_min_addr) ||
        unlikely(vma->end - vma->start >= stack_top - mmap_min_addr))
        return -ENOMEM;

    stack_shift = vma->end - stack_top;

    bprm->bp_p -= stack_shift;
    mm->args_start = bprm->bp_p;
    if (bprm->bp_loader)
        bprm->bp_loader -= stack_shift;
    bprm->bp_exec -= stack_shift;

    rwsem_write_guard g(&mm->mmap_sem);
    vm_flags = VM_STACK_FLAGS;
    if (executable_stack == EXSTACK_DISABLE_X)
        vm_flags &= ~VMA_EXEC;
    vm_flags |= mm->default_vma_flags;
    vm_flags |= VM_STACK_INCOMPLETE_SETUP;

    ret = mprotect_fixup(vma, &prev, vma->start, vma->end, vm_flags);
    if (ret)
        return ret;
    BUG_ON(prev != vma);

    if (stack_shift) {
        ret = shift_arg_pages(vma, stack_shift);
        if (ret)
            return ret;
    }

    vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;

    // Room to grow: 128 KB below the strings, within the stack limit.
    stack_expand = 131072UL;
    stack_size = vma->end - vma->start;
    rlim_stack = READ_ONCE(current->sig_group->limits[RLIMIT_STACK].rlim_cur) & PAGE_MASK;
    if (stack_size + stack_expand > rlim_stack)
        stack_base = vma->end - rlim_stack;
    else
        stack_base = vma->start - stack_expand;
    current->addr_space->stack_start = bprm->bp_p;
    ret = expand_stack(vma, stack_base);
    if (ret)
        ret = -EFAULT;

    return ret;
}

extern "C" int remove_arg_zero(binprm* bprm)
{
    int ret = 0;
    unsigned long offset;
    char* kaddr;
    page* pg;

    if (!bprm->bp_argc)
        return 0;

    do {
        offset = bprm->bp_p & ~PAGE_MASK;
        pg = get_arg_page(bprm, bprm->bp_p, 0);
        if (!pg) {
            ret = -EFAULT;
            goto out;
        }
        kaddr = static_cast<char*>(page_address(pg));

        for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->bp_p++)
            ;

        put_arg_page(pg);

        if (offset == PAGE_SIZE)
            continue;
        break;
    } while (true);

    bprm->bp_p++;
    bprm->bp_argc--;
    ret = 0;

out:
    return ret;
}

// The switch to the new program.

static int exec_mmap(mm_struct* mm)
{
    task_struct* tsk = current;
    mm_struct* old_mm = current->addr_space;
    mm_struct* active_mm;

    mm_release(tsk, old_mm);

    if (old_mm) {
        // A core dump of the old space must finish first.
        down_read(&old_mm->mmap_sem);
        if (unlikely(old_mm->core_dump_state)) {
            up_read(&old_mm->mmap_sem);
            return -EINTR;
        }
    }
    task_lock(tsk);
    active_mm = tsk->active_addr_space;
    tsk->addr_space = mm;
    tsk->active_addr_space = mm;
    activate_mm(active_mm, mm);
    task_unlock(tsk);
    arch_pick_mmap_layout(mm);
    if (old_mm) {
        up_read(&old_mm->mmap_sem);
        BUG_ON(active_mm != old_mm);
        unsigned long hiwater = old_mm->peak_resident;
        unsigned long rss = get_mm_rss(old_mm);
        if (rss > hiwater)
            hiwater = rss;
        if (tsk->sig_group->maxrss < hiwater)
            tsk->sig_group->maxrss = hiwater;
        mmput(old_mm);
        return 0;
    }
    mmdrop(active_mm);
    return 0;
}

static bool signal_group_exit(const signal_struct* sig)
{
    return (sig->group_flags & SIGF_GROUP_EXIT) || sig->exec_waiter != nullptr;
}

// Makes the task the only thread of its group; a non-leader takes over the
// leader's identity.
static int de_thread(task_struct* tsk)
{
    signal_struct* sig = tsk->sig_group;
    sighand_struct* oldsighand = tsk->sig_handlers;
    spinlock_t* lock = &oldsighand->siglock;

    if (list_empty(&tsk->group_threads))
        goto no_thread_group;

    spin_lock_irq(lock);
    if (signal_group_exit(sig)) {
        // Another thread is already exiting or exec'ing the group.
        spin_unlock_irq(lock);
        return -EAGAIN;
    }

    sig->exec_waiter = tsk;
    sig->exec_wait_count = zap_other_threads(tsk);
    if (!thread_group_leader(tsk))
        sig->exec_wait_count--;

    while (sig->exec_wait_count) {
        __set_current_state(TASK_KILLABLE);
        spin_unlock_irq(lock);
        schedule();
        if (unlikely(__fatal_signal_pending(tsk)))
            goto killed;
        spin_lock_irq(lock);
    }
    spin_unlock_irq(lock);

    if (!thread_group_leader(tsk)) {
        task_struct* leader = tsk->group_lead;

        sig->exec_wait_count = -1;
        for (;;) {
            write_lock_irq(&tasklist_lock);
            if (likely(leader->term_state))
                break;
            __set_current_state(TASK_KILLABLE);
            write_unlock_irq(&tasklist_lock);
            schedule();
            if (unlikely(__fatal_signal_pending(tsk)))
                goto killed;
        }

        // The group keeps its id: this task takes over the leader's pid and
        // place, and the leader is released.
        tsk->start_time = leader->start_time;

        tsk->tid = leader->tid;
        change_pid(tsk, PIDTYPE_PID, task_pid(leader));
        transfer_pid(leader, tsk, PIDTYPE_PGID);
        transfer_pid(leader, tsk, PIDTYPE_SID);

        list_replace_rcu(&leader->task_list_link, &tsk->task_list_link);
        list_replace_init(&leader->sibling_link, &tsk->sibling_link);

        tsk->group_lead = tsk;
        leader->group_lead = tsk;

        tsk->term_signal = SIGCHLD;
        leader->term_signal = -1;

        BUG_ON(leader->term_state != EXIT_ZOMBIE);
        leader->term_state = EXIT_DEAD;

        // The tracer may be waiting for the leader, which now goes silently.
        if (unlikely(leader->trace_flags & PT_PTRACED))
            __wake_up_parent(leader, leader->report_parent);
        write_unlock_irq(&tasklist_lock);

        release_task(leader);
    }

    sig->exec_waiter = nullptr;
    sig->exec_wait_count = 0;

no_thread_group:
    tsk->term_signal = SIGCHLD;

    exit_itimers(sig);
    flush_itimer_signals();

    if (atomic_read(&oldsighand->count) != 1) {
        // A handler table shared with another process is copied.
        sighand_struct* newsighand =
            static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
        if (!newsighand)
            return -ENOMEM;

        atomic_set(&newsighand->count, 1);
        memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));

        write_lock_irq(&tasklist_lock);
        spin_lock(&oldsighand->siglock);
        rcu_assign_pointer(tsk->sig_handlers, newsighand);
        spin_unlock(&oldsighand->siglock);
        write_unlock_irq(&tasklist_lock);

        __cleanup_sighand(oldsighand);
    }

    BUG_ON(!thread_group_leader(tsk));
    return 0;

killed:
    read_lock(&tasklist_lock);
    sig->exec_waiter = nullptr;
    sig->exec_wait_count = 0;
    read_unlock(&tasklist_lock);
    return -EAGAIN;
}

extern "C" char* get_task_comm(char* buf, task_struct* tsk)
{
    task_lock(tsk);
    strncpy(buf, tsk->exe_name, sizeof(tsk->exe_name));
    task_unlock(tsk);
    return buf;
}

extern "C" void set_task_comm(task_struct* tsk, const char* buf)
{
    task_lock(tsk);
    // Readers without the lock may see the name half written, never
    // without its terminating zero.
    memset(tsk->exe_name, 0, TASK_COMM_LEN);
    wmb();
    strlcpy(tsk->exe_name, buf, sizeof(tsk->exe_name));
    task_unlock(tsk);
}

// The last component of the exec name, at most 15 characters.
static void filename_to_taskname(char* tcomm, const char* fn, unsigned int len)
{
    unsigned int i = 0;
    int ch;
    while ((ch = *(fn++)) != '\0') {
        if (ch == '/')
            i = 0;
        else if (i < len - 1)
            tcomm[i++] = (char)ch;
    }
    tcomm[i] = '\0';
}

extern "C" int flush_old_exec(binprm* bprm)
{
    int retval = de_thread(current);
    if (retval)
        return retval;

    set_mm_exe_file(bprm->bp_mm, bprm->bp_file);

    filename_to_taskname(bprm->bp_tcomm, bprm->bp_filename, sizeof(bprm->bp_tcomm));

    acct_arg_size(bprm, 0);
    retval = exec_mmap(bprm->bp_mm);
    if (retval)
        return retval;

    // No way back: a later failure kills the task.
    bprm->bp_mm = nullptr;

    set_fs(USER_DS);
    current->task_flags &= ~(TSKF_RANDOMIZE | TSKF_FORKNOEXEC | TSKF_KTHREAD | TSKF_NOFREEZE);
    flush_thread();
    current->persona &= ~bprm->bp_per_clear;
    return 0;
}

extern "C" void would_dump(binprm* bprm, file* f)
{
    if (inode_permission(file_inode(f), MAY_READ) < 0)
        bprm->bp_interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

extern "C" void setup_new_exec(binprm* bprm)
{
    arch_pick_mmap_layout(current->addr_space);

    current->altstack_base = 0;
    current->altstack_size = 0;

    if (current_euid() == current_uid() && current_egid() == current_gid())
        set_dumpable(current->addr_space, SUID_DUMP_USER);
    else
        set_dumpable(current->addr_space, suid_dumpable);

    set_task_comm(current, bprm->bp_tcomm);

    current->addr_space->task_limit = TASK_SIZE;

    // A program with other identities does not get the parent-death
    // signal its parent asked for.
    if (bprm->bp_cred->real_uid != current_euid() || bprm->bp_cred->real_gid != current_egid()) {
        current->parent_death_signal = 0;
    } else {
        would_dump(bprm, bprm->bp_file);
        if (bprm->bp_interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)
            set_dumpable(current->addr_space, suid_dumpable);
    }

    current->self_exec_gen++;
    flush_signal_handlers(current, 0);
    do_close_on_exec(current->file_table);
}

// Takes cred_guard_mutex, held until the new credentials are installed,
// and prepares them.
static int prepare_bprm_creds(binprm* bprm)
{
    if (mutex_lock_interruptible(&current->sig_group->cred_guard_mutex))
        return -ERESTARTNOINTR;

    bprm->bp_cred = prepare_exec_creds();
    if (likely(bprm->bp_cred))
        return 0;

    mutex_unlock(&current->sig_group->cred_guard_mutex);
    return -ENOMEM;
}

static void free_bprm(binprm* bprm)
{
    if (bprm->bp_cred) {
        mutex_unlock(&current->sig_group->cred_guard_mutex);
        abort_creds(bprm->bp_cred);
    }
    if (bprm->bp_interp != bprm->bp_filename)
        kfree(bprm->bp_interp);
    kfree(bprm);
}

extern "C" int bprm_change_interp(const char* interp, binprm* bprm)
{
    if (bprm->bp_interp != bprm->bp_filename)
        kfree(bprm->bp_interp);
    bprm->bp_interp = kstrdup(interp, GFP_KERNEL);
    if (!bprm->bp_interp)
        return -ENOMEM;
    return 0;
}

extern "C" void install_exec_creds(binprm* bprm)
{
    commit_creds(bprm->bp_cred);
    bprm->bp_cred = nullptr;
    // From here ptrace attach and /proc see the new program's identity.
    mutex_unlock(&current->sig_group->cred_guard_mutex);
}

// Returns whether this call set the filesystem context's in-exec flag (1),
// or -EAGAIN when another exec among its sharers is running.
static int check_unsafe_exec(binprm* bprm)
{
    task_struct* p = current;
    unsigned int n_fs;
    int res = 0;

    if (p->trace_flags & PT_PTRACED) {
        if (p->trace_flags & PT_PTRACE_CAP)
            bprm->bp_unsafe |= LSM_UNSAFE_PTRACE_CAP;
        else
            bprm->bp_unsafe |= LSM_UNSAFE_PTRACE;
    }

    if (p->sched_bits & TASK_NO_NEW_PRIVS)
        bprm->bp_unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

    n_fs = 1;
    spin_lock_guard g(&p->fs_ctx->fs_lock);
    rcu_read_lock();
    task_struct* t;
    list_for_each_entry(t, &p->group_threads, group_threads) {
        if (t->fs_ctx == p->fs_ctx)
            n_fs++;
    }
    rcu_read_unlock();

    if (p->fs_ctx->fs_users > (int)n_fs) {
        bprm->bp_unsafe |= LSM_UNSAFE_SHARE;
    } else {
        res = -EAGAIN;
        if (!p->fs_ctx->fs_in_exec) {
            p->fs_ctx->fs_in_exec = 1;
            res = 1;
        }
    }
    return res;
}

extern "C" int prepare_binprm(binprm* bprm)
{
    inode* i = file_inode(bprm->bp_file);
    umode_t mode = i->i_mode;

    if (bprm->bp_file->f_op == nullptr)
        return -EACCES;

    // Set-id bits count unless the mount ignores them or the task may not
    // gain privileges.
    bprm->bp_cred->eff_uid = current_euid();
    bprm->bp_cred->eff_gid = current_egid();

    if (!(bprm->bp_file->f_path.mnt->mnt_flags & MNT_NOSUID) &&
        !(current->sched_bits & TASK_NO_NEW_PRIVS)) {
        if (mode & S_ISUID) {
            bprm->bp_per_clear |= PER_CLEAR_ON_SETID;
            bprm->bp_cred->eff_uid = i->i_uid;
        }

        // Set-group-id without group execute means mandatory locking.
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            bprm->bp_per_clear |= PER_CLEAR_ON_SETID;
            bprm->bp_cred->eff_gid = i->i_gid;
        }
    }

    int retval = cap_bprm_set_creds(bprm);
    if (retval)
        return retval;
    bprm->bp_cred_prepared = 1;

    memset(bprm->bp_buf, 0, BINPRM_BUF_SIZE);
    return kernel_read(bprm->bp_file, 0, bprm->bp_buf, BINPRM_BUF_SIZE);
}

static inline bool printable(char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f); }

extern "C" int search_binary_handler(binprm* bprm)
{
    unsigned int depth = bprm->bp_recursion_depth;
    int try_pass, retval;
    pid_t old_pid, old_vpid;

    // An interpreter chain ends after five scripts.
    if (depth > 5)
        return -ELOOP;

    // The process id as the parent sees it, for the tracer's exec report.
    old_pid = current->tid;
    rcu_read_lock();
    old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current->report_parent));
    rcu_read_unlock();
    (void)old_pid;

    retval = -ENOENT;
    for (try_pass = 0; try_pass < 2; try_pass++) {
        binfmt* fmt;
        read_lock(&binfmt_lock);
        list_for_each_entry(fmt, &formats, fmt_list) {
            int (*fn)(binprm*) = fmt->load_binary;
            if (!fn)
                continue;
            if (!try_module_get(fmt->fmt_module))
                continue;
            read_unlock(&binfmt_lock);
            bprm->bp_recursion_depth = depth + 1;
            retval = fn(bprm);
            bprm->bp_recursion_depth = depth;
            if (retval >= 0) {
                if (depth == 0) {
                    if ((current->trace_flags & PT_TRACE_EXEC) && (current->trace_flags & PT_PTRACED)) {
                        current->trace_message = old_vpid;
                        ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
                    } else if ((current->trace_flags & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
                        send_sig(SIGTRAP, current, 0);
                    }
                }
                put_binfmt(fmt);
                allow_write_access(bprm->bp_file);
                if (bprm->bp_file)
                    fput(bprm->bp_file);
                bprm->bp_file = nullptr;
                current->sched_bits |= TASK_DID_EXEC;
                return retval;
            }
            read_lock(&binfmt_lock);
            put_binfmt(fmt);
            if (retval != -ENOEXEC || bprm->bp_mm == nullptr)
                break;
            // A handler that consumed the file and failed ends the search.
            if (!bprm->bp_file) {
                read_unlock(&binfmt_lock);
                return retval;
            }
        }
        read_unlock(&binfmt_lock);
        if (retval != -ENOEXEC || bprm->bp_mm == nullptr)
            break;
        // Text files that no format took are not worth a module search.
        if (printable(bprm->bp_buf[0]) && printable(bprm->bp_buf[1]) &&
            printable(bprm->bp_buf[2]) && printable(bprm->bp_buf[3]))
            break;
        if (try_pass)
            break;
        request_module("binfmt-%04x",
                       (unsigned)(u8)bprm->bp_buf[2] | ((unsigned)(u8)bprm->bp_buf[3] << 8));
    }
    return retval;
}

extern "C" int do_execve_common(const char* filename, const char* const* argv,
                                const char* const* envp)
{
    binprm* bprm;
    file* f;
    files_struct* displaced;
    bool clear_in_exec;
    int retval;
    const cred* c = current_cred();

    // A fork that went over the process limit is refused here, where the
    // new program would otherwise start.
    if ((current->task_flags & TSKF_NPROC_EXCEEDED) &&
        (unsigned long)atomic_read(&c->user_rec->process_count) >
            READ_ONCE(current->sig_group->limits[RLIMIT_NPROC].rlim_cur)) {
        retval = -EAGAIN;
        goto out_ret;
    }
    current->task_flags &= ~TSKF_NPROC_EXCEEDED;

    retval = unshare_files(&displaced);
    if (retval)
        goto out_ret;

    retval = -ENOMEM;
    bprm = static_cast<binprm*>(kzalloc(sizeof(*bprm), GFP_KERNEL));
    if (!bprm)
        goto out_files;

    retval = prepare_bprm_creds(bprm);
    if (retval)
        goto out_free;

    retval = check_unsafe_exec(bprm);
    if (retval < 0)
        goto out_free;
    clear_in_exec = retval;
    current->sched_bits |= TASK_IN_EXECVE;

    f = open_exec(filename);
    retval = PTR_ERR(f);
    if (IS_ERR(f))
        goto out_unmark;

    sched_exec();

    bprm->bp_file = f;
    bprm->bp_filename = filename;
    bprm->bp_interp = filename;

    retval = bprm_mm_init(bprm);
    if (retval)
        goto out_file;

    bprm->bp_argc = count(argv, MAX_ARG_STRINGS);
    if ((retval = bprm->bp_argc) < 0)
        goto out;

    bprm->bp_envc = count(envp, MAX_ARG_STRINGS);
    if ((retval = bprm->bp_envc) < 0)
        goto out;

    retval = prepare_binprm(bprm);
    if (retval < 0)
        goto out;

    retval = copy_strings_kernel(1, &bprm->bp_filename, bprm);
    if (retval < 0)
        goto out;

    bprm->bp_exec = bprm->bp_p;
    retval = copy_strings(bprm->bp_envc, envp, bprm);
    if (retval < 0)
        goto out;

    retval = copy_strings(bprm->bp_argc, argv, bprm);
    if (retval < 0)
        goto out;

    retval = search_binary_handler(bprm);
    if (retval < 0)
        goto out;

    // The exec succeeded.
    current->fs_ctx->fs_in_exec = 0;
    current->sched_bits &= ~TASK_IN_EXECVE;
    free_bprm(bprm);
    if (displaced)
        put_files_struct(displaced);
    return retval;

out:
    if (bprm->bp_mm) {
        acct_arg_size(bprm, 0);
        mmput(bprm->bp_mm);
    }

out_file:
    if (bprm->bp_file) {
        allow_write_access(bprm->bp_file);
        fput(bprm->bp_file);
    }

out_unmark:
    if (clear_in_exec)
        current->fs_ctx->fs_in_exec = 0;
    current->sched_bits &= ~TASK_IN_EXECVE;

out_free:
    free_bprm(bprm);

out_files:
    if (displaced)
        reset_files_struct(displaced);
out_ret:
    return retval;
}

extern "C" int do_execve(const char* filename, const char* const* argv, const char* const* envp)
{
    return do_execve_common(filename, argv, envp);
}

extern "C" long sys_execve(const char* name_u, const char* const* argv, const char* const* envp)
{
    filename* name = getname(name_u);
    int error = PTR_ERR(name);
    if (!IS_ERR(name)) {
        error = do_execve_common(name->fn_name, argv, envp);
        putname(name);
    }
    return error;
}

extern "C" void set_binfmt(binfmt* new_fmt)
{
    mm_struct* mm = current->addr_space;

    if (mm->exec_format)
        module_put(mm->exec_format->fmt_module);

    mm->exec_format = new_fmt;
    if (new_fmt)
        __module_get(new_fmt->fmt_module);
}

// The two dumpable bits change one at a time, in an order in which no
// reader ever sees "dumpable" without "securely" while the mode becomes 2.
extern "C" void set_dumpable(mm_struct* mm, int value)
{
    switch (value) {
    case SUID_DUMP_DISABLE:
        clear_bit(MMF_DUMPABLE, &mm->dump_flags);
        smp_wmb();
        clear_bit(MMF_DUMP_SECURELY, &mm->dump_flags);
        break;
    case SUID_DUMP_USER:
        set_bit(MMF_DUMPABLE, &mm->dump_flags);
        smp_wmb();
        clear_bit(MMF_DUMP_SECURELY, &mm->dump_flags);
        break;
    case SUID_DUMP_ROOT:
        set_bit(MMF_DUMP_SECURELY, &mm->dump_flags);
        smp_wmb();
        set_bit(MMF_DUMPABLE, &mm->dump_flags);
        break;
    }
}

extern "C" int __get_dumpable(unsigned long mm_flags)
{
    int ret = mm_flags & MMF_DUMPABLE_MASK;
    return (ret > SUID_DUMP_USER) ? SUID_DUMP_ROOT : ret;
}

extern "C" int get_dumpable(mm_struct* mm) { return __get_dumpable(mm->dump_flags); }

EXPORT_SYMBOL(__register_binfmt);
EXPORT_SYMBOL(bprm_change_interp);
EXPORT_SYMBOL(copy_strings_kernel);
EXPORT_SYMBOL(flush_old_exec);
EXPORT_SYMBOL(get_task_comm);
EXPORT_SYMBOL(install_exec_creds);
EXPORT_SYMBOL(kernel_read);
EXPORT_SYMBOL(open_exec);
EXPORT_SYMBOL(prepare_binprm);
EXPORT_SYMBOL(remove_arg_zero);
EXPORT_SYMBOL(search_binary_handler);
EXPORT_SYMBOL(set_binfmt);
EXPORT_SYMBOL(setup_arg_pages);
EXPORT_SYMBOL(setup_new_exec);
EXPORT_SYMBOL(unregister_binfmt);
EXPORT_SYMBOL(would_dump);
