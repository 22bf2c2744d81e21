// The per-process directories of /proc: /proc/TGID and /proc/TGID/task/TID
// built on the fly from the task and two fixed entry tables, their lookup,
// listing and revalidation, the hide-pid access rule, and the flush of
// cached dentries when a task is released.
#include "internal.h"
#include "pid_entry.h"

#include <drelm/binfmts.h>
#include <drelm/cred.h>
#include <drelm/fdtable.h>
#include <drelm/gfp.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mnt_namespace.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/rcupdate.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <asm/page.h>

extern "C" task_struct* get_proc_task(inode* i) { return get_proc_task_of(i); }

// Trace access at the given level decides what a reader may see.
bool proc_may_trace(task_struct* task, unsigned int mode)
{
    return ptrace_may_access(task, mode);
}

static bool task_dumpable(task_struct* task)
{
    int dumpable = 0;
    task_lock(task);
    mm_struct* mm = task->addr_space;
    if (mm)
        dumpable = get_dumpable(mm);
    task_unlock(task);
    return dumpable == SUID_DUMP_USER;
}

static void task_euid_egid(task_struct* task, uid_t* uid, gid_t* gid)
{
    const cred* c = get_task_cred(task);
    *uid = c->eff_uid;
    *gid = c->eff_gid;
    put_cred(c);
}

extern "C" void task_dump_owner(task_struct* task, uid_t* ruid, gid_t* rgid)
{
    *ruid = 0;
    *rgid = 0;
    if (task_dumpable(task))
        task_euid_egid(task, ruid, rgid);
}

extern "C" inode* proc_pid_make_inode(super_block* sb, task_struct* task)
{
    inode* i = new_inode(sb);
    if (!i)
        return nullptr;

    proc_inode* ei = PROC_I(i);
    i->i_ino = get_next_ino();
    i->i_mtime = i->i_atime = i->i_ctime = current_kernel_time();
    i->i_op = &proc_def_inode_operations;

    ei->pid_ref = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid_ref) {
        iput(i);
        return nullptr;
    }
    task_dump_owner(task, &i->i_uid, &i->i_gid);
    return i;
}

extern "C" int pid_revalidate(dentry* d, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;

    inode* i = d->d_inode;
    task_struct* task = get_proc_task(i);
    if (task) {
        if ((i->i_mode == (S_IFDIR | S_IRUGO | S_IXUGO)) || task_dumpable(task))
            task_euid_egid(task, &i->i_uid, &i->i_gid);
        else {
            i->i_uid = 0;
            i->i_gid = 0;
        }
        i->i_mode &= ~(S_ISUID | S_ISGID);
        put_task_struct(task);
        return 1;
    }
    d_drop(d);
    return 0;
}

extern "C" int pid_delete_dentry(const dentry* d)
{
    // A dentry whose process is gone is of no use any more.
    return !proc_pid(d->d_inode) || !pid_task(proc_pid(d->d_inode), PIDTYPE_PID);
}

extern "C" const dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

extern "C" bool has_pid_permissions(pid_namespace* pid, task_struct* task, int hide_pid_min)
{
    if (pid->hide_pid < hide_pid_min)
        return true;
    if (in_group_p(pid->pid_gid))
        return true;
    return proc_may_trace(task, PTRACE_MODE_READ);
}

extern "C" int proc_pid_permission(inode* i, int mask)
{
    auto* pid = static_cast<pid_namespace*>(i->i_sb->s_fs_info);
    task_struct* task = get_proc_task(i);
    if (!task)
        return -ESRCH;
    bool has_perms = has_pid_permissions(pid, task, 1);
    put_task_struct(task);

    if (!has_perms) {
        // With level 2 the process looks absent; level 1 says it is there
        // but refuses.
        if (pid->hide_pid == 2)
            return -ENOENT;
        return -EPERM;
    }
    return generic_permission(i, mask);
}

extern "C" int pid_getattr(vfsmount*, dentry* d, stat_result* st)
{
    inode* i = d->d_inode;
    auto* pid = static_cast<pid_namespace*>(i->i_sb->s_fs_info);

    generic_fillattr(i, st);
    st->sr_uid = 0;
    st->sr_gid = 0;
    task_struct* task = get_proc_task(i);
    if (task) {
        if (!has_pid_permissions(pid, task, 2)) {
            put_task_struct(task);
            return -ENOENT;
        }
        if ((i->i_mode == (S_IFDIR | S_IRUGO | S_IXUGO)) || task_dumpable(task))
            task_euid_egid(task, &st->sr_uid, &st->sr_gid);
        put_task_struct(task);
    }
    return 0;
}

extern "C" int proc_setattr(dentry* d, iattr* attr)
{
    inode* i = d->d_inode;
    if (attr->ia_valid & ATTR_MODE)
        return -EPERM;
    int error = inode_change_ok(i, attr);
    if (error)
        return error;
    setattr_copy(i, attr);
    mark_inode_dirty(i);
    return 0;
}

extern "C" const inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
};

extern "C" const inode_operations proc_pid_link_inode_operations = {
    .follow_link = proc_pid_follow_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

// Text files: the row's reader fills one private page.
static constexpr size_t PROC_BLOCK_SIZE = PAGE_SIZE - 1024;

static ssize_t proc_info_read(file* f, char* buf, size_t count, loff_t* ppos)
{
    inode* i = file_inode(f);
    task_struct* task = get_proc_task(i);
    if (!task)
        return -ESRCH;

    if (count > PROC_BLOCK_SIZE)
        count = PROC_BLOCK_SIZE;

    ssize_t length = -ENOMEM;
    unsigned long page = __get_free_page(GFP_TEMPORARY);
    if (page) {
        length = PROC_I(i)->op.proc_read(task, reinterpret_cast<char*>(page));
        if (length >= 0)
            length = simple_read_from_buffer(buf, count, ppos, reinterpret_cast<char*>(page), length);
        free_page(page);
    }
    put_task_struct(task);
    return length;
}

extern "C" const file_operations proc_info_file_operations = {
    .llseek = generic_file_llseek,
    .read = proc_info_read,
};

// Record files: a single-record sequence file run by the row's printer.
static int proc_single_show(seq_file* m, void*)
{
    auto* i = static_cast<inode*>(m->seq_private);
    auto* ns = static_cast<pid_namespace*>(i->i_sb->s_fs_info);
    pid* pid = proc_pid(i);
    task_struct* task = get_pid_task(pid, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(i)->op.proc_show(m, ns, pid, task);
    put_task_struct(task);
    return ret;
}

static int proc_single_open(inode* i, file* f) { return single_open(f, proc_single_show, i); }

extern "C" const file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

// Shared listing routine: finds or builds the dentry of a name so that
// the listing reports its real inode number and type.
extern "C" int proc_fill_cache(file* f, void* ctx, filldir_t filldir, const char* name, int len,
                               dentry* (*instantiate)(inode*, dentry*, task_struct*, const void*),
                               task_struct* task, const void* ptr)
{
    dentry* dir = f->f_path.dentry;
    ino_t ino = 0;
    unsigned type = DT_UNKNOWN;
    qstr qname;
    qname.name = reinterpret_cast<const unsigned char*>(name);
    qname.len = len;
    qname.hash = full_name_hash(qname.name, len);

    dentry* child = d_lookup(dir, &qname);
    if (!child) {
        dentry* fresh = d_alloc(dir, &qname);
        if (fresh) {
            child = instantiate(dir->d_inode, fresh, task, ptr);
            if (child)
                dput(fresh);
            else
                child = fresh;
        }
    }
    if (child && !IS_ERR(child)) {
        if (child->d_inode) {
            inode* i = child->d_inode;
            ino = i->i_ino;
            type = i->i_mode >> 12;
        }
        dput(child);
    }
    if (!ino)
        ino = find_inode_number(dir, &qname);
    if (!ino)
        ino = 1;
    return filldir(ctx, name, len, f->f_pos, ino, type);
}

static ino_t parent_ino(dentry* d)
{
    spin_lock_guard g(&d->d_lock);
    ino_t res = d->d_parent->d_inode->i_ino;
    return res;
}

// Emits "." and ".." for positions 0 and 1; false when the buffer refused.
static bool emit_dots(file* f, void* ctx, filldir_t filldir)
{
    dentry* d = f->f_path.dentry;
    if (f->f_pos == 0) {
        if (filldir(ctx, ".", 1, f->f_pos, d->d_inode->i_ino, DT_DIR) < 0)
            return false;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        if (filldir(ctx, "..", 2, f->f_pos, parent_ino(d), DT_DIR) < 0)
            return false;
        f->f_pos++;
    }
    return true;
}

// Table entries.

static dentry* proc_pident_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr)
{
    auto* p = static_cast<const pid_file_entry*>(ptr);
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i)
        return ERR_PTR(-ENOENT);

    proc_inode* ei = PROC_I(i);
    i->i_mode = p->mode;
    if (S_ISDIR(i->i_mode))
        set_nlink(i, 2);
    if (p->iop)
        i->i_op = p->iop;
    if (p->fop)
        i->i_fop = p->fop;
    ei->op = p->op;
    d_set_d_op(d, &pid_dentry_operations);
    d_add(d, i);
    if (pid_revalidate(d, 0))
        return nullptr;
    return ERR_PTR(-ENOENT);
}

static dentry* proc_pident_lookup(inode* dir, dentry* d, const pid_file_entry* ents,
                                  unsigned int nents)
{
    task_struct* task = get_proc_task(dir);
    if (!task)
        return ERR_PTR(-ENOENT);

    dentry* error = ERR_PTR(-ENOENT);
    for (unsigned int n = 0; n < nents; n++) {
        const pid_file_entry* p = &ents[n];
        if (p->len != d->d_name.len)
            continue;
        if (!memcmp(d->d_name.name, p->name, p->len)) {
            error = proc_pident_instantiate(dir, d, task, p);
            break;
        }
    }
    put_task_struct(task);
    return error;
}

static int proc_pident_readdir(file* f, void* ctx, filldir_t filldir, const pid_file_entry* ents,
                               unsigned int nents)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ENOENT;

    int ret = 0;
    if (!emit_dots(f, ctx, filldir))
        goto out;
    for (loff_t i = f->f_pos - 2; i < nents; i++) {
        const pid_file_entry* p = &ents[i];
        if (proc_fill_cache(f, ctx, filldir, p->name, p->len, proc_pident_instantiate, task, p) < 0)
            goto out;
        f->f_pos++;
    }
    ret = 1;
out:
    put_task_struct(task);
    return ret;
}

// The tables.

// The "task" directory's tables are defined with its routines below.
extern const inode_operations proc_task_inode_operations;
extern const file_operations proc_task_operations;

#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link)                                                   \
    NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, \
        {.proc_get_link = get_link})
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define WREG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define INF(NAME, MODE, read)                                                 \
    NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_info_file_operations, {.proc_read = read})
#define ONE(NAME, MODE, show)                                                 \
    NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, {.proc_show = show})

static const pid_file_entry tgid_base_stuff[] = {
    DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    INF("auxv", S_IRUSR, proc_pid_auxv),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUGO, proc_pid_personality),
    INF("limits", S_IRUGO, proc_pid_limits),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    INF("cmdline", S_IRUGO, proc_pid_cmdline),
    ONE("stat", S_IRUGO, proc_tgid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_pid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("mountstats", S_IRUSR, proc_mountstats_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_pid_smaps_operations),
    REG("pagemap", S_IRUGO, proc_pagemap_operations),
    INF("wchan", S_IRUGO, proc_pid_wchan),
    INF("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
};
static_assert(ARRAY_SIZE(tgid_base_stuff) == 30);

static const pid_file_entry tid_base_stuff[] = {
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    INF("auxv", S_IRUSR, proc_pid_auxv),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUGO, proc_pid_personality),
    INF("limits", S_IRUGO, proc_pid_limits),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    INF("cmdline", S_IRUGO, proc_pid_cmdline),
    ONE("stat", S_IRUGO, proc_tid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_tid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_tid_smaps_operations),
    REG("pagemap", S_IRUGO, proc_pagemap_operations),
    INF("wchan", S_IRUGO, proc_pid_wchan),
    INF("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
};
static_assert(ARRAY_SIZE(tid_base_stuff) == 26);

static constexpr unsigned int pid_entry_count_dirs(const pid_file_entry* entries, unsigned int n)
{
    unsigned int count = 0;
    for (unsigned int i = 0; i < n; i++)
        if (S_ISDIR(entries[i].mode))
            count++;
    return count;
}

// The process directory.

static int proc_tgid_base_readdir(file* f, void* ctx, filldir_t filldir)
{
    return proc_pident_readdir(f, ctx, filldir, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static dentry* proc_tgid_base_lookup(inode* dir, dentry* d, unsigned int)
{
    return proc_pident_lookup(dir, d, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static const file_operations proc_tgid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_tgid_base_readdir,
};

static const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

static dentry* proc_pid_instantiate(inode* dir, dentry* d, task_struct* task, const void*)
{
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i)
        return ERR_PTR(-ENOENT);

    i->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    i->i_op = &proc_tgid_base_inode_operations;
    i->i_fop = &proc_tgid_base_operations;
    i->i_flags |= S_IMMUTABLE;
    set_nlink(i, 2 + pid_entry_count_dirs(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff)));

    d_set_d_op(d, &pid_dentry_operations);
    d_add(d, i);
    if (pid_revalidate(d, 0))
        return nullptr;
    return ERR_PTR(-ENOENT);
}

extern "C" dentry* proc_pid_lookup(inode* dir, dentry* d, unsigned int)
{
    unsigned int tgid = proc_name_to_number(d->d_name.name, d->d_name.len);
    if (tgid == ~0U)
        return nullptr;

    auto* ns = static_cast<pid_namespace*>(d->d_sb->s_fs_info);
    rcu_read_lock();
    task_struct* task = find_task_by_pid_ns(tgid, ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return nullptr;

    dentry* result = proc_pid_instantiate(dir, d, task, nullptr);
    put_task_struct(task);
    return result;
}

// Listing of the process part of the root: position 256 + group id.
static constexpr loff_t TGID_OFFSET = 256;

struct tgid_iter {
    unsigned int tgid;
    task_struct* task;
};

static tgid_iter next_tgid(pid_namespace* ns, tgid_iter iter)
{
    if (iter.task)
        put_task_struct(iter.task);
    rcu_read_guard rcu;
    for (;;) {
        iter.task = nullptr;
        pid* p = find_ge_pid(iter.tgid, ns);
        if (!p)
            break;
        iter.tgid = pid_nr_ns(p, ns);
        iter.task = pid_task(p, PIDTYPE_PID);
        // Only thread-group leaders are listed.
        if (!iter.task || task_pid(iter.task) != task_tgid(iter.task)) {
            iter.tgid += 1;
            continue;
        }
        get_task_struct(iter.task);
        break;
    }
    return iter;
}

static int fake_filldir(void*, const char*, int, loff_t, u64, unsigned) { return 0; }

extern "C" int proc_pid_readdir(file* f, void* ctx, filldir_t filldir)
{
    auto* ns = static_cast<pid_namespace*>(f->f_path.dentry->d_sb->s_fs_info);
    if (f->f_pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;

    tgid_iter iter;
    iter.task = nullptr;
    iter.tgid = f->f_pos - TGID_OFFSET;
    for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
        filldir_t emit = has_pid_permissions(ns, iter.task, 2) ? filldir : fake_filldir;
        char name[12];
        f->f_pos = iter.tgid + TGID_OFFSET;
        int len = snprintf(name, sizeof(name), "%d", iter.tgid);
        if (proc_fill_cache(f, ctx, emit, name, len, proc_pid_instantiate, iter.task, nullptr) < 0) {
            put_task_struct(iter.task);
            return 0;
        }
    }
    f->f_pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

// Thread directories.

static int proc_tid_base_readdir(file* f, void* ctx, filldir_t filldir)
{
    return proc_pident_readdir(f, ctx, filldir, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static dentry* proc_tid_base_lookup(inode* dir, dentry* d, unsigned int)
{
    return proc_pident_lookup(dir, d, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static const file_operations proc_tid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_tid_base_readdir,
};

static const inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

static dentry* proc_task_instantiate(inode* dir, dentry* d, task_struct* task, const void*)
{
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i)
        return ERR_PTR(-ENOENT);
    i->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    i->i_op = &proc_tid_base_inode_operations;
    i->i_fop = &proc_tid_base_operations;
    i->i_flags |= S_IMMUTABLE;
    set_nlink(i, 2 + pid_entry_count_dirs(tid_base_stuff, ARRAY_SIZE(tid_base_stuff)));

    d_set_d_op(d, &pid_dentry_operations);
    d_add(d, i);
    if (pid_revalidate(d, 0))
        return nullptr;
    return ERR_PTR(-ENOENT);
}

static dentry* proc_task_lookup(inode* dir, dentry* d, unsigned int)
{
    dentry* result = ERR_PTR(-ENOENT);
    task_struct* leader = get_proc_task(dir);
    if (!leader)
        return result;

    unsigned int tid = proc_name_to_number(d->d_name.name, d->d_name.len);
    if (tid != ~0U) {
        auto* ns = static_cast<pid_namespace*>(d->d_sb->s_fs_info);
        rcu_read_lock();
        task_struct* task = find_task_by_pid_ns(tid, ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            if (same_thread_group(leader, task))
                result = proc_task_instantiate(dir, d, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return result;
}

// The first thread to list: the one the previous call could not emit when
// it is still in the group, else the one reached by walking from the
// leader.  A returned task carries a reference.
static task_struct* first_tid(task_struct* leader, int tid, int nr, pid_namespace* ns)
{
    task_struct* pos;
    rcu_read_guard rcu;
    if (tid && nr) {
        pos = find_task_by_pid_ns(tid, ns);
        if (pos && pos->group_lead == leader)
            goto found;
    }

    pos = nullptr;
    if (nr && nr >= get_nr_threads(leader))
        return pos;

    pos = leader;
    for (; nr > 0; --nr) {
        pos = next_thread(pos);
        if (pos == leader)
            return nullptr;
    }
found:
    get_task_struct(pos);
    return pos;
}

static task_struct* next_tid(task_struct* start)
{
    task_struct* pos = nullptr;
    rcu_read_lock();
    if (pid_alive(start)) {
        pos = next_thread(start);
        if (thread_group_leader(pos))
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    put_task_struct(start);
    return pos;
}

static int proc_task_readdir(file* f, void* ctx, filldir_t filldir)
{
    inode* i = file_inode(f);
    task_struct* leader = nullptr;
    task_struct* task = get_proc_task(i);
    if (!task)
        return -ENOENT;

    rcu_read_lock();
    if (pid_alive(task)) {
        leader = task->group_lead;
        get_task_struct(leader);
    }
    rcu_read_unlock();
    put_task_struct(task);
    if (!leader)
        return -ENOENT;

    if (!emit_dots(f, ctx, filldir))
        goto out;

    {
        auto* ns = static_cast<pid_namespace*>(f->f_path.dentry->d_sb->s_fs_info);
        int tid = f->f_version;
        f->f_version = 0;
        for (task = first_tid(leader, tid, f->f_pos - 2, ns); task;
             task = next_tid(task), f->f_pos++) {
            char name[12];
            tid = task_pid_nr_ns(task, ns);
            int len = snprintf(name, sizeof(name), "%d", tid);
            if (proc_fill_cache(f, ctx, filldir, name, len, proc_task_instantiate, task, nullptr) < 0) {
                // Remember where the listing stopped, in case the thread
                // list changes before the next call.
                f->f_version = tid;
                put_task_struct(task);
                break;
            }
        }
    }
out:
    put_task_struct(leader);
    return 0;
}

static int proc_task_getattr(vfsmount*, dentry* d, stat_result* st)
{
    inode* i = d->d_inode;
    generic_fillattr(i, st);
    task_struct* p = get_proc_task(i);
    if (p) {
        st->sr_nlink += get_nr_threads(p);
        put_task_struct(p);
    }
    return 0;
}

const inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

const file_operations proc_task_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_task_readdir,
};

// Dentry flushing when a task is released.

static void proc_flush_task_mnt(vfsmount* mnt, pid_t pid, pid_t tgid)
{
    char buf[12];
    qstr name;

    name.name = reinterpret_cast<const unsigned char*>(buf);
    name.len = snprintf(buf, sizeof(buf), "%d", pid);
    name.hash = full_name_hash(name.name, name.len);
    dentry* d = d_hash_and_lookup(mnt->mnt_root, &name);
    if (d) {
        shrink_dcache_parent(d);
        d_drop(d);
        dput(d);
    }

    name.len = snprintf(buf, sizeof(buf), "%d", tgid);
    name.hash = full_name_hash(name.name, name.len);
    dentry* leader = d_hash_and_lookup(mnt->mnt_root, &name);
    if (!leader)
        return;

    name.name = reinterpret_cast<const unsigned char*>("task");
    name.len = 4;
    name.hash = full_name_hash(name.name, name.len);
    dentry* dir = d_hash_and_lookup(leader, &name);
    if (dir) {
        name.name = reinterpret_cast<const unsigned char*>(buf);
        name.len = snprintf(buf, sizeof(buf), "%d", pid);
        name.hash = full_name_hash(name.name, name.len);
        d = d_hash_and_lookup(dir, &name);
        if (d) {
            shrink_dcache_parent(d);
            d_drop(d);
            dput(d);
        }
        dput(dir);
    }
    dput(leader);
}

extern "C" void proc_flush_task(task_struct* task)
{
    pid* p = task_pid(task);
    pid* tgid = task_tgid(task);
    if (!p)
        return;
    for (unsigned int i = 0; i <= p->level; i++) {
        pid_number* upid = &p->numbers[i];
        if (!upid->ns->proc_mnt)
            continue;
        proc_flush_task_mnt(upid->ns->proc_mnt, upid->nr, tgid ? tgid->numbers[i].nr : upid->nr);
    }
}
