// The "fusectl" filesystem, conventionally at /sys/fs/fuse/connections:
// one directory per mounted connection, named by its device number, with
// "waiting", "abort", "max_background" and "congestion_threshold".  Also
// the start-up of the whole of FUSE.
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kobject.h>
#include <drelm/kstrtox.h>
#include <drelm/capability.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/rcupdate.h>

#include "fuse_i.h"

list_head fuse_conn_list = LIST_HEAD_INIT(fuse_conn_list);
DEFINE_MUTEX(fuse_mutex);

namespace {

super_block* fuse_control_sb;
kobject* fuse_kobj;
kobject* connections_kobj;

fuse_conn* fuse_ctl_file_conn_get(file* f)
{
    mutex_guard g(&fuse_mutex);
    fuse_conn* fc = static_cast<fuse_conn*>(file_inode(f)->i_private);
    return fc ? fuse_conn_get(fc) : nullptr;
}

ssize_t fuse_conn_abort_write(file* f, const char*, size_t count, loff_t*)
{
    fuse_conn* fc = fuse_ctl_file_conn_get(f);
    if (fc) {
        fuse_abort_conn(fc);
        fuse_conn_put(fc);
    }
    return count;
}

ssize_t fuse_conn_waiting_read(file* f, char* buf, size_t len, loff_t* ppos)
{
    char tmp[32];
    if (!*ppos) {
        fuse_conn* fc = fuse_ctl_file_conn_get(f);
        if (!fc)
            return 0;
        // Kept in the open file so that a read in pieces shows one value.
        f->f_private = reinterpret_cast<void*>((long)atomic_read(&fc->num_waiting));
        fuse_conn_put(fc);
    }
    size_t size = sprintf(tmp, "%ld\n", (long)f->f_private);
    return simple_read_from_buffer(buf, len, ppos, tmp, size);
}

ssize_t fuse_conn_limit_read(char* buf, size_t len, loff_t* ppos, unsigned val)
{
    char tmp[32];
    size_t size = sprintf(tmp, "%u\n", val);
    return simple_read_from_buffer(buf, len, ppos, tmp, size);
}

ssize_t fuse_conn_limit_write(file* f, const char* buf, size_t count, loff_t* ppos, unsigned* val,
                              unsigned global_limit)
{
    unsigned long t;
    unsigned limit = (1 << 16) - 1;

    if (*ppos)
        return -EINVAL;
    int err = kstrtoul_from_user(buf, count, 0, &t);
    if (err)
        return err;
    // Above the global limit only for a privileged writer of a file a
    // privileged task opened: a set-uid program printing into the
    // connection owner's file lends nothing.
    if (!file_writer_capable(f, CAP_SYS_ADMIN))
        limit = min(limit, global_limit);
    if (t > limit)
        return -EINVAL;
    *val = t;
    return count;
}

// The two tunable limits differ only in the field and the parameter that
// bounds unprivileged writers.
template <unsigned fuse_conn::*Field, unsigned* Global>
struct conn_limit {
    static ssize_t read(file* f, char* buf, size_t len, loff_t* ppos)
    {
        fuse_conn* fc = fuse_ctl_file_conn_get(f);
        if (!fc)
            return 0;
        unsigned val = fc->*Field;
        fuse_conn_put(fc);
        return fuse_conn_limit_read(buf, len, ppos, val);
    }

    static ssize_t write(file* f, const char* buf, size_t count, loff_t* ppos)
    {
        unsigned val = 0;
        ssize_t ret = fuse_conn_limit_write(f, buf, count, ppos, &val, *Global);
        if (ret > 0) {
            fuse_conn* fc = fuse_ctl_file_conn_get(f);
            if (fc) {
                fc->*Field = val;
                fuse_conn_put(fc);
            }
        }
        return ret;
    }
};

using max_background_limit = conn_limit<&fuse_conn::max_background, &max_user_bgreq>;
using congestion_threshold_limit = conn_limit<&fuse_conn::congestion_threshold, &max_user_congthresh>;

constexpr file_operations ctl_fops(ssize_t (*rd)(file*, char*, size_t, loff_t*),
                                   ssize_t (*wr)(file*, const char*, size_t, loff_t*))
{
    file_operations ops{};
    ops.open = nonseekable_open;
    ops.read = rd;
    ops.write = wr;
    ops.llseek = no_llseek;
    return ops;
}

constexpr file_operations fuse_ctl_abort_ops = ctl_fops(nullptr, fuse_conn_abort_write);
constexpr file_operations fuse_ctl_waiting_ops = ctl_fops(fuse_conn_waiting_read, nullptr);
constexpr file_operations fuse_conn_max_background_ops =
    ctl_fops(max_background_limit::read, max_background_limit::write);
constexpr file_operations fuse_conn_congestion_threshold_ops =
    ctl_fops(congestion_threshold_limit::read, congestion_threshold_limit::write);

dentry* fuse_ctl_add_dentry(dentry* parent, fuse_conn* fc, const char* name, int mode, int nlink,
                            const inode_operations* iop, const file_operations* fop)
{
    BUG_ON(fc->ctl_ndents >= (int)FUSE_CTL_NUM_DENTRIES);
    dentry* d = d_alloc_name(parent, name);
    if (!d)
        return nullptr;

    fc->ctl_dentry[fc->ctl_ndents++] = d;
    inode* ino = new_inode(fuse_control_sb);
    if (!ino)
        return nullptr;

    ino->i_ino = get_next_ino();
    ino->i_mode = mode;
    ino->i_uid = fc->user_id;
    ino->i_gid = fc->group_id;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(fuse_control_sb);
    if (iop)
        ino->i_op = iop;
    ino->i_fop = fop;
    set_nlink(ino, nlink);
    ino->i_private = fc;
    d_add(d, ino);
    return d;
}

int fuse_ctl_fill_super(super_block* sb, void*, int)
{
    static const simple_file_desc empty_descr[] = {{"", nullptr, 0}};
    int err = simple_fill_super(sb, FUSE_CTL_SUPER_MAGIC, empty_descr);
    if (err)
        return err;

    mutex_guard g(&fuse_mutex);
    BUG_ON(fuse_control_sb);
    fuse_control_sb = sb;
    for (fuse_conn* fc : list_entries(&fuse_conn_list, &fuse_conn::entry)) {
        err = fuse_ctl_add_conn(fc);
        if (err) {
            fuse_control_sb = nullptr;
            return err;
        }
    }
    return 0;
}

dentry* fuse_ctl_mount(file_system_type* fs_type, int flags, const char*, void* raw_data)
{
    return mount_single(fs_type, flags, raw_data, fuse_ctl_fill_super);
}

void fuse_ctl_kill_sb(super_block* sb)
{
    {
        mutex_guard g(&fuse_mutex);
        fuse_control_sb = nullptr;
        for (fuse_conn* fc : list_entries(&fuse_conn_list, &fuse_conn::entry))
            fc->ctl_ndents = 0;
    }
    kill_litter_super(sb);
}

file_system_type fuse_ctl_fs_type = {
    .name = "fusectl",
    .fs_flags = 0,
    .mount = fuse_ctl_mount,
    .kill_sb = fuse_ctl_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int __init fuse_sysfs_init(void)
{
    fuse_kobj = kobject_create_and_add("fuse", fs_kobj);
    if (!fuse_kobj)
        return -ENOMEM;
    connections_kobj = kobject_create_and_add("connections", fuse_kobj);
    if (!connections_kobj) {
        kobject_put(fuse_kobj);
        return -ENOMEM;
    }
    return 0;
}

void fuse_sysfs_cleanup(void)
{
    kobject_put(connections_kobj);
    kobject_put(fuse_kobj);
}

}  // namespace

extern "C" {

int fuse_ctl_add_conn(fuse_conn* fc)
{
    if (!fuse_control_sb)
        return 0;

    dentry* parent = fuse_control_sb->s_root;
    inc_nlink(parent->d_inode);
    char name[32];
    sprintf(name, "%u", fc->dev);
    parent = fuse_ctl_add_dentry(parent, fc, name, S_IFDIR | 0500, 2, &simple_dir_inode_operations,
                                 &simple_dir_operations);
    if (!parent || !fuse_ctl_add_dentry(parent, fc, "waiting", S_IFREG | 0400, 1, nullptr, &fuse_ctl_waiting_ops) ||
        !fuse_ctl_add_dentry(parent, fc, "abort", S_IFREG | 0200, 1, nullptr, &fuse_ctl_abort_ops) ||
        !fuse_ctl_add_dentry(parent, fc, "max_background", S_IFREG | 0600, 1, nullptr,
                             &fuse_conn_max_background_ops) ||
        !fuse_ctl_add_dentry(parent, fc, "congestion_threshold", S_IFREG | 0600, 1, nullptr,
                             &fuse_conn_congestion_threshold_ops)) {
        fuse_ctl_remove_conn(fc);
        return -ENOMEM;
    }
    return 0;
}

void fuse_ctl_remove_conn(fuse_conn* fc)
{
    if (!fuse_control_sb)
        return;

    for (int i = fc->ctl_ndents - 1; i >= 0; i--) {
        dentry* d = fc->ctl_dentry[i];
        if (d->d_inode)
            d->d_inode->i_private = nullptr;
        d_drop(d);
        dput(d);
    }
    fc->ctl_ndents = 0;
    drop_nlink(fuse_control_sb->s_root->d_inode);
}

int fuse_ctl_init(void) { return register_filesystem(&fuse_ctl_fs_type); }

void fuse_ctl_cleanup(void) { unregister_filesystem(&fuse_ctl_fs_type); }

}  // extern "C"

namespace {

int __init fuse_init(void)
{
    printk(KERN_INFO "fuse init (API version %i.%i)\n", FUSE_KERNEL_VERSION, FUSE_KERNEL_MINOR_VERSION);

    INIT_LIST_HEAD(&fuse_conn_list);
    int res = fuse_inode_cache_init();
    if (res)
        return res;
    res = fuse_fs_register();
    if (res)
        goto err_cache;
    res = fuse_dev_init();
    if (res)
        goto err_fs;
    res = fuse_sysfs_init();
    if (res)
        goto err_dev;
    res = fuse_ctl_init();
    if (res)
        goto err_sysfs;

    fuse_sanitize_global_limits();
    return 0;

err_sysfs:
    fuse_sysfs_cleanup();
err_dev:
    fuse_dev_cleanup();
err_fs:
    fuse_fs_unregister();
err_cache:
    fuse_inode_cache_destroy();
    return res;
}

}  // namespace

module_init(fuse_init);
