// devpts: one shared in-memory instance holding a character node per open
// pseudo-terminal slave, named by its index, and the map of indices in
// use.  User-space mounts share the instance and set its options anew.
#include <drelm/cred.h>
#include <drelm/dcache.h>
#include <drelm/devpts_fs.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/fsnotify.h>
#include <drelm/idr.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/mount.h>
#include <drelm/mutex.h>
#include <drelm/parser.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/sysctl.h>

namespace {

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;

int pty_limit = 4096;
int pty_reserve = 1024;
int pty_count;
int pty_limit_min;
int pty_limit_max = 0x7fffffff;
int pty_reserve_max = 0x7fffffff;

ctl_table pty_table[] = {
    {.procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max},
    {.procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_reserve_max},
    {.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {},
};

ctl_table pty_kern_table[] = {
    {.procname = "pty", .mode = 0555, .child = pty_table},
    {},
};

ctl_table pty_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = pty_kern_table},
    {},
};

struct pts_mount_opts {
    int setuid;
    int setgid;
    uid_t uid;
    gid_t gid;
    umode_t mode;
    umode_t ptmxmode;
    int newinstance;
    int max;
};

struct pts_fs_info {
    ida allocated_ptys;
    pts_mount_opts mount_opts;
    dentry* ptmx_dentry;
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_bad_number, Opt_err };

// A known option whose value is no number is refused without the message
// meant for unknown options.
constinit const match_pattern tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_bad_number, "uid=%s"},
    {Opt_bad_number, "gid=%s"},
    {Opt_bad_number, "mode=%s"},
    {Opt_err, nullptr},
};

constinit DEFINE_MUTEX(allocated_ptys_lock);
vfsmount* devpts_mnt;

inline pts_fs_info* DEVPTS_SB(super_block* sb) { return static_cast<pts_fs_info*>(sb->s_fs_info); }

// There is one instance: every inode leads to it.
super_block* pts_sb_from_inode(inode*)
{
    return devpts_mnt->mnt_sb;
}

int parse_mount_options(char* data, pts_mount_opts* opts, bool report = true)
{
    opts->setuid = 0;
    opts->setgid = 0;
    opts->uid = 0;
    opts->gid = 0;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->ptmxmode = 0;
    opts->max = NR_UNIX98_PTY_MAX;

    char* p;
    while ((p = strsep(&data, ",")) != nullptr) {
        match_substring args[MAX_OPT_ARGS];
        int option;
        if (!*p)
            continue;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_uid:
            if (match_int(&args[0], &option))
                return -EINVAL;
            if (static_cast<uid_t>(option) == static_cast<uid_t>(-1))
                return -EINVAL;
            opts->uid = option;
            opts->setuid = 1;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option))
                return -EINVAL;
            if (static_cast<gid_t>(option) == static_cast<gid_t>(-1))
                return -EINVAL;
            opts->gid = option;
            opts->setgid = 1;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = option & S_IALLUGO;
            break;
        case Opt_bad_number:
            return -EINVAL;
        default:
            if (report)
                printk(KERN_ERR "devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

int devpts_remount(super_block* sb, int*, char* data)
{
    return parse_mount_options(data, &DEVPTS_SB(sb)->mount_opts);
}

int devpts_show_options(seq_file* seq, dentry* root)
{
    pts_mount_opts* opts = &DEVPTS_SB(root->d_sb)->mount_opts;
    if (opts->setuid)
        seq_printf(seq, ",uid=%u", opts->uid);
    if (opts->setgid)
        seq_printf(seq, ",gid=%u", opts->gid);
    seq_printf(seq, ",mode=%03o", opts->mode);
    return 0;
}

constinit const super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

int devpts_fill_super(super_block* s, void*, int)
{
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    s->s_time_gran = 1;

    auto* fsi = static_cast<pts_fs_info*>(kzalloc(sizeof(pts_fs_info), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
    s->s_fs_info = fsi;

    inode* ino = new_inode(s);
    if (!ino)
        goto fail;
    ino->i_ino = 1;
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(ino->i_sb);
    ino->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
    ino->i_op = &simple_dir_inode_operations;
    ino->i_fop = &simple_dir_operations;
    set_nlink(ino, 2);

    s->s_root = d_make_root(ino);
    if (s->s_root)
        return 0;
    printk(KERN_ERR "devpts: get root dentry failed\n");
fail:
    return -ENOMEM;
}

dentry* devpts_mount(file_system_type* fs_type, int flags, const char*, void* data)
{
    // The internal mount comes first and sets no options; every later
    // mount re-applies its own to the shared instance through a remount,
    // which cannot report a refusal: a copy of the options is read again,
    // quietly, for the answer (parsing cuts the string apart).
    char* copy = nullptr;
    if (devpts_mnt && data) {
        copy = kstrdup(static_cast<const char*>(data), GFP_KERNEL);
        if (!copy)
            return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    }
    dentry* root = mount_single(fs_type, flags, data, devpts_fill_super);
    if (IS_ERR(root) || !devpts_mnt) {
        kfree(copy);
        return root;
    }
    pts_mount_opts opts;
    int err = parse_mount_options(copy, &opts, false);
    kfree(copy);
    if (err) {
        super_block* sb = root->d_sb;
        dput(root);
        deactivate_locked_super(sb);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    return root;
}

void devpts_kill_sb(super_block* sb)
{
    pts_fs_info* fsi = DEVPTS_SB(sb);
    kfree(fsi);
    kill_litter_super(sb);
}

file_system_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = 0,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int __init init_devpts_fs(void)
{
    int err = register_filesystem(&devpts_fs_type);
    if (err)
        return err;
    ctl_table_header* table = register_sysctl_table(pty_root_table);
    devpts_mnt = kern_mount(&devpts_fs_type);
    if (IS_ERR(devpts_mnt)) {
        err = PTR_ERR(devpts_mnt);
        devpts_mnt = nullptr;
        unregister_filesystem(&devpts_fs_type);
        unregister_sysctl_table(table);
    }
    return err;
}
module_init(init_devpts_fs);

}  // namespace

extern "C" {

int devpts_new_index(inode* ptmx_inode)
{
    super_block* sb = pts_sb_from_inode(ptmx_inode);
    pts_fs_info* fsi = DEVPTS_SB(sb);
    int index, ida_ret;

retry:
    if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
        return -ENOMEM;

    mutex_lock(&allocated_ptys_lock);
    if (pty_count >= pty_limit - (fsi->mount_opts.newinstance ? pty_reserve : 0)) {
        mutex_unlock(&allocated_ptys_lock);
        return -ENOSPC;
    }
    ida_ret = ida_get_new(&fsi->allocated_ptys, &index);
    if (ida_ret < 0) {
        mutex_unlock(&allocated_ptys_lock);
        if (ida_ret == -EAGAIN)
            goto retry;
        return -EIO;
    }
    if (index >= fsi->mount_opts.max) {
        ida_remove(&fsi->allocated_ptys, index);
        mutex_unlock(&allocated_ptys_lock);
        return -ENOSPC;
    }
    pty_count++;
    mutex_unlock(&allocated_ptys_lock);
    return index;
}

void devpts_kill_index(inode* ptmx_inode, int idx)
{
    pts_fs_info* fsi = DEVPTS_SB(pts_sb_from_inode(ptmx_inode));
    mutex_guard g(&allocated_ptys_lock);
    ida_remove(&fsi->allocated_ptys, idx);
    pty_count--;
}

inode* devpts_pty_new(inode* ptmx_inode, dev_t device, int index, void* priv)
{
    super_block* sb = pts_sb_from_inode(ptmx_inode);
    pts_fs_info* fsi = DEVPTS_SB(sb);
    pts_mount_opts* opts = &fsi->mount_opts;
    dentry* root = sb->s_root;

    inode* ino = new_inode(sb);
    if (!ino)
        return static_cast<inode*>(ERR_PTR(-ENOMEM));
    ino->i_ino = index + 3;
    ino->i_uid = opts->setuid ? opts->uid : current_fsuid();
    ino->i_gid = opts->setgid ? opts->gid : current_fsgid();
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(ino->i_sb);
    init_special_inode(ino, S_IFCHR | opts->mode, device);
    ino->i_private = priv;

    char s[12];
    sprintf(s, "%d", index);

    mutex_guard g(&root->d_inode->i_mutex);
    dentry* d = d_alloc_name(root, s);
    if (d) {
        d_add(d, ino);
        fsnotify_create(root->d_inode, d, 0);
    } else {
        iput(ino);
        ino = static_cast<inode*>(ERR_PTR(-ENOMEM));
    }
    return ino;
}

void* devpts_get_priv(inode* pts_inode)
{
    dentry* d = d_find_alias(pts_inode);
    if (!d)
        return nullptr;
    void* priv = nullptr;
    if (pts_inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
        priv = pts_inode->i_private;
    dput(d);
    return priv;
}

void devpts_pty_kill(inode* ino)
{
    super_block* sb = pts_sb_from_inode(ino);
    dentry* root = sb->s_root;

    mutex_guard g(&root->d_inode->i_mutex);
    dentry* d = d_find_alias(ino);
    drop_nlink(ino);
    d_delete(d);
    dput(d);  // the lookup's reference
    dput(d);  // the reference taken at creation
}

}  // extern "C"
