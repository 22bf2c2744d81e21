// The per-process files other than the directories and the status records:
// argument and environment blocks, auxiliary vector, limits, personality,
// wait channel, command name, out-of-memory controls, core-dump filter, the
// address space as a file and the cwd, root and exe links.
#include "internal.h"

#include <drelm/binfmts.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/fs_struct.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/oom.h>
#include <drelm/printk.h>
#include <drelm/resource.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/uaccess.h>
#include <asm/bitops.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <drelm/kallsyms.h>
#include <drelm/file.h>

#define KSYM_NAME_LEN 128
// Room for a number written to or read from a control file.
#define PROC_NUMBUF 13

extern "C" int proc_pid_cmdline(task_struct* task, char* buffer)
{
    int res = 0;
    mm_struct* mm = get_task_mm(task);
    if (!mm)
        return 0;
    // A program that has not started yet has no argument block.
    if (!mm->args_end)
        goto out_mm;

    {
        unsigned int len = mm->args_end - mm->args_start;
        if (len > PAGE_SIZE)
            len = PAGE_SIZE;
        res = access_process_vm(task, mm->args_start, buffer, len, 0);

        // A program may have overwritten its arguments without a NUL; then
        // the text goes on into the environment up to the first NUL.
        if (res > 0 && buffer[res - 1] != '\0' && len < PAGE_SIZE) {
            len = strnlen(buffer, res);
            if ((int)len < res) {
                res = len;
            } else {
                len = mm->environ_end - mm->environ_start;
                if (len > PAGE_SIZE - res)
                    len = PAGE_SIZE - res;
                res += access_process_vm(task, mm->environ_start, buffer + res, len, 0);
                res = strnlen(buffer, res);
            }
        }
    }
out_mm:
    mmput(mm);
    return res;
}

extern "C" int proc_pid_auxv(task_struct* task, char* buffer)
{
    mm_struct* mm = mm_access(task, PTRACE_MODE_READ);
    if (IS_ERR(mm))
        return PTR_ERR(mm);
    if (!mm)
        return 0;

    unsigned int nwords = 0;
    do {
        nwords += 2;
    } while (mm->saved_aux_vector[nwords - 2] != 0 && nwords < ARRAY_SIZE(mm->saved_aux_vector));
    int res = nwords * sizeof(mm->saved_aux_vector[0]);
    if (res > (int)PAGE_SIZE)
        res = PAGE_SIZE;
    memcpy(buffer, mm->saved_aux_vector, res);
    mmput(mm);
    return res;
}

struct limit_names {
    const char* name;
    const char* unit;
};

static constexpr limit_names lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},
    {"Max file size", "bytes"},
    {"Max data size", "bytes"},
    {"Max stack size", "bytes"},
    {"Max core file size", "bytes"},
    {"Max open files", "files"},
    {"Max address space", "bytes"},
    {"Max resident set", "bytes"},
    {"Max processes", "processes"},
    {"Max locked memory", "bytes"},
    {"Max file locks", "locks"},
    {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},
    {"Max nice priority", nullptr},
    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

extern "C" int proc_pid_limits(task_struct* task, char* buffer)
{
    rlimit rlim[RLIM_NLIMITS];
    unsigned long flags;

    if (!__lock_task_sighand(task, &flags))
        return 0;
    memcpy(rlim, task->sig_group->limits, sizeof(rlimit) * RLIM_NLIMITS);
    unlock_task_sighand(task, &flags);

    int count = sprintf(buffer, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit",
                        "Units");
    for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            count += sprintf(&buffer[count], "%-25s %-20s ", lnames[i].name, "unlimited");
        else
            count += sprintf(&buffer[count], "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);

        if (rlim[i].rlim_max == RLIM_INFINITY)
            count += sprintf(&buffer[count], "%-20s ", "unlimited");
        else
            count += sprintf(&buffer[count], "%-20lu ", rlim[i].rlim_max);

        if (lnames[i].unit)
            count += sprintf(&buffer[count], "%-10s\n", lnames[i].unit);
        else
            count += sprintf(&buffer[count], "\n");
    }
    return count;
}

extern "C" int proc_pid_personality(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    mutex_killable_guard guard(&task->sig_group->cred_guard_mutex);
    if (int err = guard.error())
        return err;
    if (!proc_may_trace(task, PTRACE_MODE_ATTACH))
        return -EPERM;
    seq_printf(m, "%08x\n", task->persona);
    return 0;
}

extern "C" int proc_pid_wchan(task_struct* task, char* buffer)
{
    char symname[KSYM_NAME_LEN];
    unsigned long wchan = get_wchan(task);

    if (lookup_symbol_name(wchan, symname) < 0) {
        if (!proc_may_trace(task, PTRACE_MODE_READ))
            return 0;
        return sprintf(buffer, "%lu", wchan);
    }
    return sprintf(buffer, "%s", symname);
}

extern "C" int proc_oom_score(task_struct* task, char* buffer)
{
    unsigned long totalpages = totalram_pages + total_swap_pages;
    unsigned long points = 0;

    read_lock(&tasklist_lock);
    if (pid_alive(task))
        points = oom_badness(task, totalpages) * 1000 / totalpages;
    read_unlock(&tasklist_lock);
    return sprintf(buffer, "%lu\n", points);
}

// Address-space files keep a reference on the address-space record itself,
// not on its mappings.
static int __mem_open(inode* i, file* f, unsigned int mode)
{
    task_struct* task = get_proc_task(i);
    if (!task)
        return -ESRCH;

    mm_struct* mm = mm_access(task, mode);
    put_task_struct(task);
    if (IS_ERR(mm))
        return PTR_ERR(mm);

    if (mm) {
        atomic_inc(&mm->ref_count);
        mmput(mm);
    }
    f->f_private = mm;
    return 0;
}

static int mem_open(inode* i, file* f)
{
    int ret = __mem_open(i, f, PTRACE_MODE_ATTACH);
    // The position is a full 32-bit virtual address.
    f->f_mode |= FMODE_UNSIGNED_OFFSET;
    return ret;
}

static ssize_t mem_rw(file* f, char* buf, size_t count, loff_t* ppos, int write)
{
    auto* mm = static_cast<mm_struct*>(f->f_private);
    unsigned long addr = *ppos;
    ssize_t copied;

    if (!mm)
        return 0;

    auto* page = reinterpret_cast<char*>(__get_free_page(GFP_TEMPORARY));
    if (!page)
        return -ENOMEM;

    copied = 0;
    if (!atomic_inc_not_zero(&mm->user_count))
        goto free;

    while (count > 0) {
        int this_len = min_t(int, count, PAGE_SIZE);
        if (write && copy_from_user(page, buf, this_len)) {
            copied = -EFAULT;
            break;
        }
        this_len = access_remote_vm(mm, addr, page, this_len, write);
        if (!this_len) {
            if (!copied)
                copied = -EIO;
            break;
        }
        if (!write && copy_to_user(buf, page, this_len)) {
            copied = -EFAULT;
            break;
        }
        buf += this_len;
        addr += this_len;
        copied += this_len;
        count -= this_len;
    }
    *ppos = addr;
    mmput(mm);
free:
    free_page(reinterpret_cast<unsigned long>(page));
    return copied;
}

static ssize_t mem_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    return mem_rw(f, buf, count, ppos, 0);
}

static ssize_t mem_write(file* f, const char* buf, size_t count, loff_t* ppos)
{
    return mem_rw(f, const_cast<char*>(buf), count, ppos, 1);
}

extern "C" loff_t mem_lseek(file* f, loff_t offset, int orig)
{
    switch (orig) {
    case SEEK_SET:
        f->f_pos = offset;
        break;
    case SEEK_CUR:
        f->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return f->f_pos;
}

extern "C" int mem_release(inode*, file* f)
{
    auto* mm = static_cast<mm_struct*>(f->f_private);
    if (mm)
        mmdrop(mm);
    return 0;
}

extern "C" const file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

static int environ_open(inode* i, file* f) { return __mem_open(i, f, PTRACE_MODE_READ); }

static ssize_t environ_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    unsigned long src = *ppos;
    int ret = 0;
    auto* mm = static_cast<mm_struct*>(f->f_private);

    if (!mm)
        return 0;

    auto* page = reinterpret_cast<char*>(__get_free_page(GFP_TEMPORARY));
    if (!page)
        return -ENOMEM;

    if (!atomic_inc_not_zero(&mm->user_count))
        goto free;
    while (count > 0) {
        if (src >= mm->environ_end - mm->environ_start)
            break;
        size_t this_len = mm->environ_end - (mm->environ_start + src);
        size_t max_len = min_t(size_t, PAGE_SIZE, count);
        this_len = min(max_len, this_len);

        int retval = access_remote_vm(mm, mm->environ_start + src, page, this_len, 0);
        if (retval <= 0) {
            ret = retval;
            break;
        }
        if (copy_to_user(buf, page, retval)) {
            ret = -EFAULT;
            break;
        }
        ret += retval;
        src += retval;
        buf += retval;
        count -= retval;
    }
    *ppos = src;
    mmput(mm);
free:
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

extern "C" const file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

// Out-of-memory controls.

static constexpr int OOM_SCORE_ADJ_MIN = -1000;
static constexpr int OOM_SCORE_ADJ_MAX = 1000;
static constexpr int OOM_ADJUST_MIN = -16;
static constexpr int OOM_ADJUST_MAX = 15;
static constexpr int OOM_DISABLE = -17;

static ssize_t oom_adj_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    task_struct* task = get_proc_task(file_inode(f));
    char buffer[PROC_NUMBUF];
    int oom_adj = OOM_ADJUST_MIN;
    unsigned long flags;

    if (!task)
        return -ESRCH;
    if (__lock_task_sighand(task, &flags)) {
        if (task->sig_group->oom_score_adj == OOM_SCORE_ADJ_MAX)
            oom_adj = OOM_ADJUST_MAX;
        else
            oom_adj = (task->sig_group->oom_score_adj * -OOM_DISABLE) / OOM_SCORE_ADJ_MAX;
        unlock_task_sighand(task, &flags);
    }
    put_task_struct(task);
    size_t len = snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

// Copies at most 12 bytes of a written number into a terminated buffer.
static int read_number_text(char* buffer, size_t bufsize, const char* buf, size_t* count)
{
    memset(buffer, 0, bufsize);
    if (*count > bufsize - 1)
        *count = bufsize - 1;
    if (copy_from_user(buffer, buf, *count))
        return -EFAULT;
    return 0;
}

static ssize_t oom_adj_write(file* f, const char* buf, size_t count, loff_t*)
{
    char buffer[PROC_NUMBUF];
    int oom_adj;
    unsigned long flags;
    int err = read_number_text(buffer, sizeof(buffer), buf, &count);
    if (err)
        return err;

    err = kstrtoint(strim(buffer), 0, &oom_adj);
    if (err)
        return err;
    if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
        return -EINVAL;

    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;

    task_lock(task);
    if (!task->addr_space) {
        err = -EINVAL;
        goto err_task_lock;
    }
    if (!__lock_task_sighand(task, &flags)) {
        err = -ESRCH;
        goto err_task_lock;
    }

    // The legacy scale has its maximum mapped to the new maximum so that
    // writing it back reads the same.
    if (oom_adj == OOM_ADJUST_MAX)
        oom_adj = OOM_SCORE_ADJ_MAX;
    else
        oom_adj = (oom_adj * OOM_SCORE_ADJ_MAX) / -OOM_DISABLE;

    // Lowering needs the privilege in whoever opened the file as well as
    // in the writer: a set-uid program printing into it lends none.
    if (oom_adj < task->sig_group->oom_score_adj && !file_writer_capable(f, CAP_SYS_RESOURCE)) {
        err = -EACCES;
        goto err_sighand;
    }

    {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%s (%d): /proc/%d/oom_adj is deprecated, please use "
                                "/proc/%d/oom_score_adj instead.\n",
                   current->exe_name, task_pid_nr(current), task_pid_nr(task),
                   task_pid_nr(task));
        }
    }
    task->sig_group->oom_score_adj = oom_adj;
err_sighand:
    unlock_task_sighand(task, &flags);
err_task_lock:
    task_unlock(task);
    put_task_struct(task);
    return err < 0 ? err : (ssize_t)count;
}

extern "C" const file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

static ssize_t oom_score_adj_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    task_struct* task = get_proc_task(file_inode(f));
    char buffer[PROC_NUMBUF];
    short oom_score_adj = OOM_SCORE_ADJ_MIN;
    unsigned long flags;

    if (!task)
        return -ESRCH;
    if (__lock_task_sighand(task, &flags)) {
        oom_score_adj = task->sig_group->oom_score_adj;
        unlock_task_sighand(task, &flags);
    }
    put_task_struct(task);
    size_t len = snprintf(buffer, sizeof(buffer), "%hd\n", oom_score_adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t oom_score_adj_write(file* f, const char* buf, size_t count, loff_t*)
{
    char buffer[PROC_NUMBUF];
    unsigned long flags;
    int oom_score_adj;
    int err = read_number_text(buffer, sizeof(buffer), buf, &count);
    if (err)
        return err;

    err = kstrtoint(strim(buffer), 0, &oom_score_adj);
    if (err)
        return err;
    if (oom_score_adj < OOM_SCORE_ADJ_MIN || oom_score_adj > OOM_SCORE_ADJ_MAX)
        return -EINVAL;

    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;

    task_lock(task);
    if (!task->addr_space) {
        err = -EINVAL;
        goto err_task_lock;
    }
    if (!__lock_task_sighand(task, &flags)) {
        err = -ESRCH;
        goto err_task_lock;
    }
    // As for oom_adj, the opener's privilege as well as the writer's.
    if ((short)oom_score_adj < task->sig_group->oom_score_adj_min && !file_writer_capable(f, CAP_SYS_RESOURCE)) {
        err = -EACCES;
        goto err_sighand;
    }
    task->sig_group->oom_score_adj = (short)oom_score_adj;
    if (has_capability_noaudit(current, CAP_SYS_RESOURCE) && file_ns_capable(f, &init_user_ns, CAP_SYS_RESOURCE))
        task->sig_group->oom_score_adj_min = (short)oom_score_adj;
err_sighand:
    unlock_task_sighand(task, &flags);
err_task_lock:
    task_unlock(task);
    put_task_struct(task);
    return err < 0 ? err : (ssize_t)count;
}

extern "C" const file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

// Core-dump filter: address-space flag bits 2 to 8.
static constexpr unsigned int MMF_DUMP_FILTER_SHIFT = 2;
static constexpr unsigned int MMF_DUMP_FILTER_BITS = 7;
static constexpr unsigned long MMF_DUMP_FILTER_MASK = ((1UL << MMF_DUMP_FILTER_BITS) - 1)
                                                      << MMF_DUMP_FILTER_SHIFT;

static ssize_t proc_coredump_filter_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    task_struct* task = get_proc_task(file_inode(f));
    char buffer[PROC_NUMBUF];
    ssize_t ret = 0;

    if (!task)
        return -ESRCH;
    mm_struct* mm = get_task_mm(task);
    if (mm) {
        size_t len = snprintf(buffer, sizeof(buffer), "%08lx\n",
                              (mm->dump_flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
        mmput(mm);
        ret = simple_read_from_buffer(buf, count, ppos, buffer, len);
    }
    put_task_struct(task);
    return ret;
}

static ssize_t proc_coredump_filter_write(file* f, const char* buf, size_t count, loff_t*)
{
    char buffer[PROC_NUMBUF];
    char* end;
    int ret = read_number_text(buffer, sizeof(buffer), buf, &count);
    if (ret)
        return ret;

    ret = -EINVAL;
    unsigned int val = (unsigned int)simple_strtoul(buffer, &end, 0);
    if (*end == '\n')
        end++;
    if (end - buffer == 0)
        return ret;

    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;

    ret = end - buffer;
    mm_struct* mm = get_task_mm(task);
    if (mm) {
        for (unsigned int i = 0, mask = 1; i < MMF_DUMP_FILTER_BITS; i++, mask <<= 1) {
            if (val & mask)
                set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->dump_flags);
            else
                clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->dump_flags);
        }
        mmput(mm);
    }
    put_task_struct(task);
    return ret;
}

extern "C" const file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

// Command name.

static ssize_t comm_write(file* f, const char* buf, size_t count, loff_t*)
{
    inode* i = file_inode(f);
    char buffer[TASK_COMM_LEN];

    memset(buffer, 0, sizeof(buffer));
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;

    task_struct* p = get_proc_task(i);
    if (!p)
        return -ESRCH;

    if (same_thread_group(current, p))
        set_task_comm(p, buffer);
    else
        count = -EINVAL;

    put_task_struct(p);
    return count;
}

static int comm_show(seq_file* m, void*)
{
    auto* i = static_cast<inode*>(m->seq_private);
    task_struct* p = get_proc_task(i);
    if (!p)
        return -ESRCH;

    task_lock(p);
    seq_printf(m, "%s\n", p->exe_name);
    task_unlock(p);

    put_task_struct(p);
    return 0;
}

static int comm_open(inode* i, file* f) { return single_open(f, comm_show, i); }

extern "C" const file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

// The three links.

extern "C" int proc_cwd_link(dentry* d, path* p)
{
    task_struct* task = get_proc_task(d->d_inode);
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs_ctx) {
            get_fs_pwd(task->fs_ctx, p);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

extern "C" int proc_root_link(dentry* d, path* p)
{
    task_struct* task = get_proc_task(d->d_inode);
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs_ctx) {
            get_fs_root(task->fs_ctx, p);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

extern "C" int proc_exe_link(dentry* d, path* exe_path)
{
    task_struct* task = get_proc_task(d->d_inode);
    if (!task)
        return -ENOENT;
    mm_struct* mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    file* exe_file = get_mm_exe_file(mm);
    mmput(mm);
    if (exe_file) {
        *exe_path = exe_file->f_path;
        path_get(&exe_file->f_path);
        fput(exe_file);
        return 0;
    }
    return -ENOENT;
}

static bool proc_fd_access_allowed(inode* i)
{
    bool allowed = false;
    task_struct* task = get_proc_task(i);
    if (task) {
        allowed = proc_may_trace(task, PTRACE_MODE_READ);
        put_task_struct(task);
    }
    return allowed;
}

static int do_proc_readlink(path* p, char* buffer, int buflen)
{
    auto* tmp = reinterpret_cast<char*>(__get_free_page(GFP_TEMPORARY));
    if (!tmp)
        return -ENOMEM;

    char* pathname = d_path(p, tmp, PAGE_SIZE);
    int len = PTR_ERR(pathname);
    if (IS_ERR(pathname))
        goto out;
    len = tmp + PAGE_SIZE - 1 - pathname;
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, pathname, len))
        len = -EFAULT;
out:
    free_page(reinterpret_cast<unsigned long>(tmp));
    return len;
}

extern "C" int proc_pid_readlink(dentry* d, char* buffer, int buflen)
{
    inode* i = d->d_inode;
    path p;

    if (!proc_fd_access_allowed(i))
        return -EACCES;

    int error = PROC_I(i)->op.proc_get_link(d, &p);
    if (error)
        return error;
    error = do_proc_readlink(&p, buffer, buflen);
    path_put(&p);
    return error;
}

extern "C" void* proc_pid_follow_link(dentry* d, nameidata* nd)
{
    inode* i = d->d_inode;
    path p;
    int error = -EACCES;

    if (!proc_fd_access_allowed(i))
        return ERR_PTR(error);

    error = PROC_I(i)->op.proc_get_link(d, &p);
    if (error)
        return ERR_PTR(error);
    nd_jump_link(nd, &p);
    return nullptr;
}
