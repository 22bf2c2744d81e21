// The mount tables of /proc/<pid>: mounts, mountinfo and mountstats, one
// line per mount of the reader's namespace in the order the mounts were
// committed.
#include "internal.h"
#include "mount.h"
#include <drelm/fs_struct.h>
#include <drelm/kdev_t.h>
#include <drelm/nsproxy.h>
#include <drelm/pid.h>
#include <drelm/poll.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>

// Names printed in the tables escape the characters that separate fields.
static const char table_escapes[] = " \t\n\\";

// Takes namespace_sem for reading so the mount list cannot change during a pass, then finds the
// entry at index *pos. The lock is taken even when the list has no such entry.
static void* m_start(seq_file* m, loff_t* pos)
{
    proc_mounts* p = container_of(m, proc_mounts, m);
    down_read(&namespace_sem);  // m_stop gives it back
    return seq_list_start(&p->pm_ns->list, *pos);
}

static void* m_next(seq_file* m, void* v, loff_t* pos)
{
    proc_mounts* p = container_of(m, proc_mounts, m);
    return seq_list_next(v, &p->pm_ns->list, pos);
}

static void m_stop(seq_file* m, void* v)
{
    (void)m, (void)v;
    // Released without looking at v, because m_start took the lock in either case.
    up_read(&namespace_sem);
}

static int m_show(seq_file* m, void* v)
{
    proc_mounts* p = container_of(m, proc_mounts, m);
    // The iterator hands out list nodes, and the mount is found from the mnt_list node embedded in
    // it.
    mount* r = list_entry(static_cast<list_head*>(v), mount, mnt_list);
    return p->pm_show(m, &r->mnt);
}

// Shared by the three tables; the function stored in pm_show at open decides the line format.
const seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

// Pairs a flag bit with the text printed when it is set. The text brings its own leading comma, so
// it can follow ro or rw directly.
struct proc_fs_info {
    int flag;
    const char* str;
};

static constexpr proc_fs_info fs_info[] = {
    {MS_SYNCHRONOUS, ",sync"},
    {MS_DIRSYNC, ",dirsync"},
    {MS_MANDLOCK, ",mand"},
};

static constexpr proc_fs_info mnt_info[] = {
    {MNT_NOSUID, ",nosuid"},     {MNT_NODEV, ",nodev"},           {MNT_NOEXEC, ",noexec"},
    {MNT_NOATIME, ",noatime"},   {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
};

static int show_sb_opts(seq_file* m, super_block* sb)
{
    for (const auto& fs_infop : fs_info)
        if (sb->s_flags & fs_infop.flag)
            seq_puts(m, fs_infop.str);
    return 0;
}

static void show_mnt_opts(seq_file* m, vfsmount* mnt)
{
    for (const auto& fs_infop : mnt_info)
        if (mnt->mnt_flags & fs_infop.flag)
            seq_puts(m, fs_infop.str);
}

static inline void mangle(seq_file* m, const char* s) { seq_escape(m, s, table_escapes); }

// A subtype is joined with a dot, so type abc with subtype xyz prints as abc.xyz. A null or empty
// subtype leaves the dot out.
static void show_type(seq_file* m, super_block* sb)
{
    mangle(m, sb->s_type->name);
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        mangle(m, sb->s_subtype);
    }
}

// Writes a line such as none /tmp tmpfs rw,nosuid 0 0. A filesystem with its own show_devname
// supplies the first field itself, and an error from it ends the line early.
static int show_vfsmnt(seq_file* m, vfsmount* mnt)
{
    mount* r = real_mount(mnt);
    int err = 0;
    path mnt_path = {mnt, mnt->mnt_root};
    super_block* sb = mnt_path.dentry->d_sb;

    if (sb->s_op->show_devname) {
        err = sb->s_op->show_devname(m, mnt_path.dentry);
        if (err)
            goto out;
    } else {
        mangle(m, r->mnt_devname ? r->mnt_devname : "none");
    }
    seq_putc(m, ' ');
    seq_path(m, &mnt_path, table_escapes);
    seq_putc(m, ' ');
    show_type(m, sb);
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    err = show_sb_opts(m, sb);
    if (err)
        goto out;
    show_mnt_opts(m, mnt);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt_path.dentry);
    seq_puts(m, " 0 0\n");
out:
    return err;
}

// Writes the mount's ids, device number, root inside the filesystem and mount point, then its
// options, the optional propagation fields and the filesystem's own details.
static int show_mountinfo(seq_file* m, vfsmount* mnt)
{
    proc_mounts* p = container_of(m, proc_mounts, m);
    mount* r = real_mount(mnt);
    super_block* sb = mnt->mnt_sb;
    path mnt_path = {mnt, mnt->mnt_root};
    int err = 0;

    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev),
               MINOR(sb->s_dev));
    if (sb->s_op->show_path)
        err = sb->s_op->show_path(m, mnt->mnt_root);
    else
        seq_dentry(m, mnt->mnt_root, table_escapes);
    if (err)
        goto out;
    seq_putc(m, ' ');

    // Mounts outside the opener's root are not shown at all.
    err = seq_path_root(m, &mnt_path, &p->pm_root, table_escapes);
    // For a mount that cannot be reached from pm_root, seq_path_root returns SEQ_SKIP. Passing
    // this on makes seq_file drop the fields already written for the record.
    if (err)
        goto out;

    // This ro or rw describes the mount alone. The superblock's own state follows near the end of
    // the line, and the two can differ.
    seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
    show_mnt_opts(m, mnt);

    // Optional tagged fields.
    if (IS_MNT_SHARED(r))
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (IS_MNT_SLAVE(r)) {
        int master = r->mnt_master->mnt_group_id;
        int dom = get_dominating_id(r, &p->pm_root);
        seq_printf(m, " master:%i", master);
        // Printed just when a dominating group exists under the opener's root and is not the
        // direct master already named.
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(r))
        seq_puts(m, " unbindable");

    // The number of optional fields varies, so this separator tells a reader where they stop.
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    if (sb->s_op->show_devname)
        err = sb->s_op->show_devname(m, mnt->mnt_root);
    else
        mangle(m, r->mnt_devname ? r->mnt_devname : "none");
    if (err)
        goto out;
    seq_puts(m, sb->s_flags & MS_RDONLY ? " ro" : " rw");
    err = show_sb_opts(m, sb);
    if (err)
        goto out;
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_putc(m, '\n');
out:
    return err;
}

// Writes a line such as device none mounted on /tmp with fstype tmpfs. An error from show_devname
// does not cut the line short; it suppresses the statistics and is returned at the end.
static int show_vfsstat(seq_file* m, vfsmount* mnt)
{
    mount* r = real_mount(mnt);
    path mnt_path = {mnt, mnt->mnt_root};
    super_block* sb = mnt_path.dentry->d_sb;
    int err = 0;

    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        err = sb->s_op->show_devname(m, mnt_path.dentry);
    } else {
        if (r->mnt_devname) {
            seq_puts(m, "device ");
            mangle(m, r->mnt_devname);
        } else {
            seq_puts(m, "no device");
        }
    }

    seq_puts(m, " mounted on ");
    seq_path(m, &mnt_path, table_escapes);
    seq_putc(m, ' ');

    seq_puts(m, "with fstype ");
    show_type(m, sb);

    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        if (!err)
            err = sb->s_op->show_stats(m, mnt_path.dentry);
    }

    seq_putc(m, '\n');
    return err;
}

// Captures the namespace and root directory of the task the inode stands for. Both references move
// into the proc_mounts and last until mounts_release; the task reference is dropped before
// returning. The labels at the end undo the steps in reverse order.
static int mounts_open_common(inode* i, file* f, int (*show)(seq_file*, vfsmount*))
{
    task_struct* task = get_proc_task(i);
    nsproxy* nsp;
    mnt_namespace* ns = nullptr;
    path root;
    proc_mounts* p;
    int ret = -EINVAL;

    if (!task)
        goto err;

    // The namespace pointer is read under RCU, and a reference is taken before leaving the
    // section, so the namespace stays valid afterwards.
    rcu_read_lock();
    nsp = task->ns_set;
    if (!nsp || !nsp->mnt_ns) {
        rcu_read_unlock();
        put_task_struct(task);
        goto err;
    }
    ns = nsp->mnt_ns;
    get_mnt_ns(ns);
    rcu_read_unlock();

    // The task lock keeps fs_ctx from being detached between the check and get_fs_root.
    task_lock(task);
    if (!task->fs_ctx) {
        task_unlock(task);
        put_task_struct(task);
        ret = -ENOENT;
        goto err_put_ns;
    }
    get_fs_root(task->fs_ctx, &root);
    task_unlock(task);
    put_task_struct(task);

    ret = -ENOMEM;
    p = static_cast<proc_mounts*>(kmalloc(sizeof(proc_mounts), GFP_KERNEL));
    if (!p)
        goto err_put_path;

    // Set before seq_open so that it uses the seq_file embedded in p. The other functions depend
    // on this when they get from the seq_file back to p with container_of.
    f->f_private = &p->m;
    ret = seq_open(f, &mounts_op);
    if (ret)
        goto err_free;

    p->pm_ns = ns;
    p->pm_root = root;
    // Polling compares against this value, so changes made before the open are not reported.
    p->m.seq_poll_event = ns->event;
    p->pm_show = show;
    return 0;

err_free:
    kfree(p);
err_put_path:
    path_put(&root);
err_put_ns:
    put_mnt_ns(ns);
err:
    return ret;
}

// Drops the two references while p is still valid, before seq_release disposes of the seq_file
// inside it.
static int mounts_release(inode* i, file* f)
{
    proc_mounts* p = container_of(static_cast<seq_file*>(f->f_private), proc_mounts, m);
    path_put(&p->pm_root);
    put_mnt_ns(p->pm_ns);
    return seq_release(i, f);
}

// Reports the file as readable in every case and adds POLLERR and POLLPRI when the mounts have
// changed. Storing the new event makes this a single report: if the event goes from 7 to 9, one
// poll signals it and the next does not.
static unsigned int mounts_poll(file* f, poll_table* wait)
{
    proc_mounts* p = container_of(static_cast<seq_file*>(f->f_private), proc_mounts, m);
    mnt_namespace* ns = p->pm_ns;
    unsigned int res = POLLIN | POLLRDNORM;

    // Registering before the comparison means that a change arriving in between still wakes the
    // caller.
    poll_wait(f, &p->pm_ns->poll, wait);

    br_read_lock(&vfsmount_lock);
    if (p->m.seq_poll_event != ns->event) {
        p->m.seq_poll_event = ns->event;
        res |= POLLERR | POLLPRI;
    }
    br_read_unlock(&vfsmount_lock);

    return res;
}

static int mounts_open(inode* i, file* f) { return mounts_open_common(i, f, show_vfsmnt); }

static int mountinfo_open(inode* i, file* f) { return mounts_open_common(i, f, show_mountinfo); }

static int mountstats_open(inode* i, file* f) { return mounts_open_common(i, f, show_vfsstat); }

extern "C" {

const file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

// Has no poll handler, unlike the two tables above.
const file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};

}
