// Core dumps: stopping every user of the address space, naming the core
// file (or the helper command it is piped to) from the pattern, opening
// it, and letting the executable format write the image.
#include <drelm/argv_split.h>
#include <drelm/binfmts.h>
#include <drelm/coredump.h>
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fdtable.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/mm.h>
#include <drelm/pipe_fs_i.h>
#include <drelm/resource.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/pid.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>
#include <drelm/utsname.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <drelm/export.h>

extern "C" {
char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
}

namespace {

task_struct* next_in_group(const task_struct* p)
{
    return list_entry(p->group_threads.next, task_struct, group_threads);
}

atomic_t call_count = ATOMIC_INIT(1);
atomic_t core_dump_count = ATOMIC_INIT(0);

// A pipe dump's helper is given this core limit so that its own crash is
// never piped back into a helper.
constexpr unsigned long CORE_HELPER_LIMIT = 1;

struct core_name {
    char* corename;
    int used, size;
};

int expand_corename(core_name* cn)
{
    int size = CORENAME_MAX_SIZE * atomic_inc_return(&call_count);
    char* grown = (char*)krealloc(cn->corename, (size_t)size, GFP_KERNEL);
    if (!grown)
        return -ENOMEM;
    cn->corename = grown;
    cn->size = size;
    return 0;
}

__attribute__((format(printf, 2, 3))) int cn_printf(core_name* cn, const char* fmt, ...)
{
    for (;;) {
        va_list args;
        va_start(args, fmt);
        int free = cn->size - cn->used;
        int need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, args);
        va_end(args);
        if (need < free) {
            cn->used += need;
            return 0;
        }
        if (expand_corename(cn)) {
            kfree(cn->corename);
            cn->corename = nullptr;
            return -ENOMEM;
        }
    }
}

// Appends s with every "/" made "!", so that it cannot add directories.
int cn_escape_printf(core_name* cn, const char* s)
{
    int from = cn->used;
    int err = cn_printf(cn, "%s", s);
    if (err)
        return err;
    for (int i = from; i < cn->used; i++)
        if (cn->corename[i] == '/')
            cn->corename[i] = '!';
    return 0;
}

int cn_print_exe_file(core_name* cn)
{
    file* exe = get_mm_exe_file(current->addr_space);
    if (!exe) {
        int err = cn_escape_printf(cn, current->exe_name);
        return err ? err : cn_escape_printf(cn, " (path unknown)");
    }
    int ret = -ENOMEM;
    char* buf = (char*)kmalloc(PAGE_SIZE, GFP_TEMPORARY);
    if (buf) {
        char* p = d_path(&exe->f_path, buf, PAGE_SIZE);
        ret = IS_ERR(p) ? (int)PTR_ERR(p) : cn_escape_printf(cn, p);
        kfree(buf);
    }
    fput(exe);
    return ret;
}

// Expands the pattern; true in ispipe for a "|" command.
int format_corename(core_name* cn, coredump_params* cprm, bool* ispipe)
{
    const cred* c = current_cred();
    const char* pat = core_pattern;
    bool pid_in_pattern = false;
    int err = 0;

    *ispipe = *pat == '|';
    cn->used = 0;
    cn->size = CORENAME_MAX_SIZE * atomic_read(&call_count);
    cn->corename = (char*)kmalloc((size_t)cn->size, GFP_KERNEL);
    if (!cn->corename)
        return -ENOMEM;
    cn->corename[0] = 0;

    while (*pat) {
        if (*pat != '%') {
            err = cn_printf(cn, "%c", *pat++);
        } else {
            switch (*++pat) {
            case 0:
                break;
            case '%':
                err = cn_printf(cn, "%c", '%');
                break;
            case 'p':
                pid_in_pattern = true;
                err = cn_printf(cn, "%d", task_tgid_vnr(current));
                break;
            case 'u':
                err = cn_printf(cn, "%d", c->real_uid);
                break;
            case 'g':
                err = cn_printf(cn, "%d", c->real_gid);
                break;
            case 'd':
                err = cn_printf(cn, "%d", __get_dumpable(cprm->cp_mm_flags));
                break;
            case 's':
                err = cn_printf(cn, "%d", cprm->cp_siginfo->si_signo);
                break;
            case 't':
                err = cn_printf(cn, "%lu", get_seconds());
                break;
            case 'h':
                down_read(&uts_sem);
                err = cn_escape_printf(cn, utsname()->nodename);
                up_read(&uts_sem);
                break;
            case 'e':
                err = cn_escape_printf(cn, current->exe_name);
                break;
            case 'E':
                err = cn_print_exe_file(cn);
                break;
            case 'c':
                err = cn_printf(cn, "%lu", current->sig_group->limits[RLIMIT_CORE].rlim_cur);
                break;
            default:
                break;
            }
            if (*pat)
                ++pat;
        }
        if (err)
            return err;
    }

    // Without %p, dumps of several processes to one name would overwrite
    // each other: core_uses_pid keeps them apart.
    if (!*ispipe && !pid_in_pattern && core_uses_pid)
        err = cn_printf(cn, ".%d", task_tgid_vnr(current));
    return err;
}

int coredump_wait(int exit_code, core_state* cs)
{
    task_struct* tsk = current;
    mm_struct* mm = tsk->addr_space;
    int core_waiters = -EBUSY;

    init_completion(&cs->startup);
    cs->dumper.task = tsk;
    cs->dumper.next = nullptr;

    down_write(&mm->mmap_sem);
    if (!mm->core_dump_state) {
        int nr = -EAGAIN;
        spin_lock_irq(&tsk->sig_handlers->siglock);
        if (!(tsk->sig_group->group_flags & SIGF_GROUP_EXIT) && !tsk->sig_group->exec_waiter) {
            mm->core_dump_state = cs;
            nr = zap_process(tsk, exit_code);
        }
        spin_unlock_irq(&tsk->sig_handlers->siglock);

        if (nr >= 0 && atomic_read(&mm->user_count) != nr + 1) {
            // Processes outside the group (made with shared memory but
            // separate signal handling) use the address space too.
            rcu_read_lock();
            task_struct* g;
            for_each_process(g) {
                if (g == tsk->group_lead || (g->task_flags & TSKF_KTHREAD))
                    continue;
                task_struct* p = g;
                do {
                    if (p->addr_space) {
                        if (unlikely(p->addr_space == mm)) {
                            spin_lock_irq(&p->sig_handlers->siglock);
                            nr += zap_process(p, exit_code);
                            spin_unlock_irq(&p->sig_handlers->siglock);
                        }
                        break;
                    }
                } while ((p = next_in_group(p)) != g);
            }
            rcu_read_unlock();
        }
        if (nr >= 0)
            atomic_set(&cs->nr_threads, nr);
        core_waiters = nr;
    }
    up_write(&mm->mmap_sem);

    if (core_waiters > 0) {
        wait_for_completion(&cs->startup);
        // Their registers are read from their stacks: let them get off
        // their CPUs first.
        for (core_thread* ptr = cs->dumper.next; ptr; ptr = ptr->next)
            wait_task_inactive(ptr->task, 0);
    }
    return core_waiters;
}

void coredump_finish(mm_struct* mm)
{
    core_thread* next = mm->core_dump_state->dumper.next;
    core_thread* curr;
    while ((curr = next) != nullptr) {
        next = curr->next;
        task_struct* task = curr->task;
        // The entry lives on the parked task's stack: once its task
        // pointer is cleared the task may leave and the entry is gone.
        smp_mb();
        curr->task = nullptr;
        wake_up_process(task);
    }
    mm->core_dump_state = nullptr;
}

void wait_for_dump_helpers(file* f)
{
    pipe_inode_info* pipe = file_inode(f)->i_pipe;

    pipe_lock(pipe);
    pipe->readers++;
    pipe->writers--;
    while (pipe->readers > 1 && !signal_pending(current)) {
        wake_up_interruptible_sync(&pipe->wait);
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
        pipe_wait(pipe);
    }
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

// Runs in the helper before it executes the program: the read end of a
// new pipe becomes its standard input.
int umh_pipe_setup(subprocess_info* info, cred*)
{
    coredump_params* cp = (coredump_params*)info->data;
    file* files[2];
    int err = create_pipe_files(files, 0);
    if (err)
        return err;
    cp->cp_file = files[1];
    err = replace_fd(0, files[0], 0);
    fput(files[0]);
    current->sig_group->limits[RLIMIT_CORE] = {CORE_HELPER_LIMIT, CORE_HELPER_LIMIT};
    return err;
}

}  // namespace

extern "C" {

int zap_process(task_struct* start, int exit_code)
{
    int nr = 0;
    start->sig_group->group_flags = SIGF_GROUP_EXIT;
    start->sig_group->group_term_code = exit_code;
    start->sig_group->stop_count = 0;

    task_struct* t = start;
    do {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        if (t != current && t->addr_space) {
            sigaddset(&t->private_pending.signal, SIGKILL);
            signal_wake_up_state(t, TASK_WAKEKILL);
            nr++;
        }
    } while ((t = next_in_group(t)) != start);
    return nr;
}

int dump_write(file* f, const void* addr, int nr)
{
    return access_ok(VERIFY_READ, addr, nr) &&
           f->f_op->write(f, (const char*)addr, (size_t)nr, &f->f_pos) == nr;
}

int dump_seek(file* f, loff_t off)
{
    if (f->f_op->llseek && f->f_op->llseek != no_llseek)
        return f->f_op->llseek(f, off, SEEK_CUR) >= 0;

    char* buf = (char*)get_zeroed_page(GFP_KERNEL);
    if (!buf)
        return 0;
    int ok = 1;
    while (off > 0) {
        unsigned long n = off > (loff_t)PAGE_SIZE ? PAGE_SIZE : (unsigned long)off;
        if (!dump_write(f, buf, (int)n)) {
            ok = 0;
            break;
        }
        off -= (loff_t)n;
    }
    free_page((unsigned long)buf);
    return ok;
}

void do_coredump(siginfo* info)
{
    core_state core_state;
    core_name cn = {};
    bool ispipe = false;
    mm_struct* mm = current->addr_space;
    coredump_params cprm = {
        .cp_siginfo = info,
        .cp_regs = task_pt_regs(current),
        .cp_file = nullptr,
        .cp_limit = current->sig_group->limits[RLIMIT_CORE].rlim_cur,
        // The flags are read once: the dump is consistent with itself
        // even if they change meanwhile.
        .cp_mm_flags = mm ? mm->dump_flags : 0,
    };

    binfmt* fmt = mm ? mm->exec_format : nullptr;
    if (!fmt || !fmt->core_dump)
        return;
    if (!__get_dumpable(cprm.cp_mm_flags))
        return;

    cred* cr = prepare_creds();
    if (!cr)
        return;

    int flag = 0;
    bool need_nonrelative = false;
    // A program that changed identity is dumped as root, only to a file
    // it cannot be tricked into following or reusing.
    if (__get_dumpable(cprm.cp_mm_flags) == SUID_DUMP_ROOT) {
        cr->fs_uid = 0;
        flag = O_EXCL;
        need_nonrelative = true;
    }

    if (coredump_wait(info->si_signo, &core_state) < 0) {
        put_cred(cr);
        return;
    }

    const cred* old_cred = override_creds(cr);
    // The file system would abandon writes with a signal pending.
    clear_tsk_thread_flag(current, TIF_SIGPENDING);

    int retval = format_corename(&cn, &cprm, &ispipe);
    if (retval) {
        printk(KERN_WARNING "format_corename failed\n");
        printk(KERN_WARNING "Aborting core\n");
        goto fail_unlock;
    }

    if (ispipe) {
        if (cprm.cp_limit == CORE_HELPER_LIMIT) {
            printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current),
                   current->exe_name);
            printk(KERN_WARNING "Aborting core\n");
            goto fail_unlock;
        }
        cprm.cp_limit = 0x7fffffff;

        int dump_count = atomic_inc_return(&core_dump_count);
        if (core_pipe_limit && (unsigned int)dump_count > core_pipe_limit) {
            printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current), current->exe_name);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_dropcount;
        }

        char** helper_argv = argv_split(GFP_KERNEL, cn.corename + 1, nullptr);
        if (!helper_argv) {
            printk(KERN_WARNING "%s failed to allocate memory\n", __func__);
            goto fail_dropcount;
        }
        retval = call_usermodehelper_fns(helper_argv[0], helper_argv, nullptr, UMH_WAIT_EXEC, umh_pipe_setup,
                                         nullptr, &cprm);
        argv_free(helper_argv);
        if (retval) {
            printk(KERN_INFO "Core dump to %s pipe failed\n", cn.corename);
            goto close_fail;
        }
    } else {
        if (cprm.cp_limit < fmt->min_coredump)
            goto fail_unlock;
        if (need_nonrelative && cn.corename[0] != '/') {
            printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n",
                   task_tgid_vnr(current), current->exe_name);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_unlock;
        }

        cprm.cp_file = filp_open(cn.corename, O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | flag, 0600);
        if (IS_ERR(cprm.cp_file)) {
            cprm.cp_file = nullptr;
            goto fail_unlock;
        }

        inode* ino = file_inode(cprm.cp_file);
        // Only a private regular file of the dumping user is written:
        // never one linked elsewhere, removed meanwhile or owned by another.
        if (ino->i_nlink > 1 || d_unhashed(cprm.cp_file->f_path.dentry) || !S_ISREG(ino->i_mode) ||
            ino->i_uid != current_fsuid() || !cprm.cp_file->f_op->write ||
            do_truncate(cprm.cp_file->f_path.dentry, 0, 0, cprm.cp_file))
            goto close_fail;
    }

    {
        files_struct* displaced;
        if (unshare_files(&displaced))
            goto close_fail;
        if (displaced)
            put_files_struct(displaced);
    }
    if (fmt->core_dump(&cprm))
        current->sig_group->group_term_code |= 0x80;

    if (ispipe && core_pipe_limit)
        wait_for_dump_helpers(cprm.cp_file);
close_fail:
    if (cprm.cp_file)
        filp_close(cprm.cp_file, nullptr);
fail_dropcount:
    if (ispipe)
        atomic_dec(&core_dump_count);
fail_unlock:
    kfree(cn.corename);
    coredump_finish(mm);
    revert_creds(old_cred);
    put_cred(cr);
}

}  // extern "C"

EXPORT_SYMBOL(dump_seek);
EXPORT_SYMBOL(dump_write);
