// The "proc" filesystem: one superblock per process-id namespace, the
// mount options "hidepid=" and "gid=", the root directory that joins the
// entry tree with the process directories, and start-up.
#include "internal.h"

#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <drelm/parser.h>
#include <drelm/printk.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/sysctl.h>

static constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;

// Only the initial process-id namespace exists, and it lives for ever; the
// count still records every superblock that points at it.
static pid_namespace* get_pid_ns(pid_namespace* ns)
{
    atomic_inc(&ns->kref);
    return ns;
}

static void put_pid_ns(pid_namespace* ns) { atomic_dec(&ns->kref); }

static int proc_test_super(super_block* sb, void* data) { return sb->s_fs_info == data; }

static int proc_set_super(super_block* sb, void* data)
{
    int err = set_anon_super(sb, nullptr);
    if (!err)
        sb->s_fs_info = get_pid_ns(static_cast<pid_namespace*>(data));
    return err;
}

enum { Opt_gid, Opt_hidepid, Opt_err };

static constexpr match_pattern tokens[] = {
    {Opt_hidepid, "hidepid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_err, nullptr},
};

// Settings parsed before a failing piece stay in force.
static int proc_parse_options(char* options, pid_namespace* pid)
{
    char* p;
    match_substring args[MAX_OPT_ARGS];
    int option;

    if (!options)
        return 1;

    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        args[0].to = args[0].from = nullptr;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_gid:
            if (match_int(&args[0], &option))
                return 0;
            pid->pid_gid = option;
            break;
        case Opt_hidepid:
            if (match_int(&args[0], &option))
                return 0;
            if (option < 0 || option > 2) {
                pr_err("proc: hidepid value must be between 0 and 2.\n");
                return 0;
            }
            pid->hide_pid = option;
            break;
        default:
            pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
            return 0;
        }
    }
    return 1;
}

int proc_remount(super_block* sb, int*, char* data)
{
    auto* pid = static_cast<pid_namespace*>(sb->s_fs_info);
    return !proc_parse_options(data, pid) ? -EINVAL : 0;
}

extern "C" int proc_fill_super(super_block* s)
{
    s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_sops;
    s->s_time_gran = 1;

    pde_get(&proc_root);
    inode* root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("%s: get root inode failed\n", __func__);
        return -ENOMEM;
    }
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("%s: allocate dentry failed\n", __func__);
        return -ENOMEM;
    }
    return 0;
}

static dentry* proc_mount(file_system_type* fs_type, int flags, const char*, void* data)
{
    pid_namespace* ns;
    char* options;

    if (flags & MS_KERNMOUNT) {
        ns = static_cast<pid_namespace*>(data);
        options = nullptr;
    } else {
        // Every task shares the initial user namespace, which allows proc
        // mounts; no other namespace exists to refuse them.
        ns = task_active_pid_ns(current);
        options = static_cast<char*>(data);
    }

    super_block* sb = sget(fs_type, proc_test_super, proc_set_super, flags, ns);
    if (IS_ERR(sb))
        return ERR_CAST(sb);

    if (!proc_parse_options(options, ns)) {
        deactivate_locked_super(sb);
        return ERR_PTR(-EINVAL);
    }

    if (!sb->s_root) {
        int err = proc_fill_super(sb);
        if (err) {
            deactivate_locked_super(sb);
            return ERR_PTR(err);
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

static void proc_kill_sb(super_block* sb)
{
    auto* ns = static_cast<pid_namespace*>(sb->s_fs_info);
    kill_anon_super(sb);
    put_pid_ns(ns);
}

static file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
};

extern "C" void __init proc_root_init(void)
{
    proc_init_inodecache();
    int err = register_filesystem(&proc_fs_type);
    if (err)
        return;

    proc_self_init();
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_net_init();
    proc_mkdir("sysvipc", nullptr);
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_mkdir("fs/nfsd", nullptr);
    proc_tty_init();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
}

static int proc_root_getattr(vfsmount*, dentry* d, stat_result* st)
{
    generic_fillattr(d->d_inode, st);
    st->sr_nlink = proc_root.nlink + nr_processes();
    return 0;
}

static dentry* proc_root_lookup(inode* dir, dentry* d, unsigned int flags)
{
    if (!IS_ERR(proc_lookup(dir, d, flags)))
        return nullptr;
    return proc_pid_lookup(dir, d, flags);
}

// Positions 0 to 255 belong to the entry tree; the process directories
// follow from 256 on.
static constexpr unsigned int FIRST_PROCESS_ENTRY = 256;

static int proc_root_readdir(file* f, void* ctx, filldir_t filldir)
{
    unsigned int nr = f->f_pos;
    if (nr < FIRST_PROCESS_ENTRY) {
        int error = proc_readdir(f, ctx, filldir);
        if (error <= 0)
            return error;
        f->f_pos = FIRST_PROCESS_ENTRY;
    }
    return proc_pid_readdir(f, ctx, filldir);
}

extern "C" const file_operations proc_root_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_root_readdir,
};

extern "C" const inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

extern "C" proc_dir_entry proc_root = {
    .low_ino = 1,
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .nlink = 2,
    .uid = 0,
    .gid = 0,
    .size = 0,
    .proc_iops = &proc_root_inode_operations,
    .proc_fops = &proc_root_operations,
    .next = nullptr,
    .parent = &proc_root,
    .subdir = nullptr,
    .data = nullptr,
    .read_proc = nullptr,
    .write_proc = nullptr,
    .count = ATOMIC_INIT(1),
    .pde_users = 0,
    .pde_unload_completion = nullptr,
    .pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
    .pde_unload_lock = {},
    .namelen = 5,
    .name = const_cast<char*>("/proc"),
};

extern "C" int pid_ns_prepare_proc(pid_namespace* ns)
{
    vfsmount* mnt = kern_mount_data(&proc_fs_type, ns);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);
    ns->proc_mnt = mnt;
    return 0;
}

extern "C" void pid_ns_release_proc(pid_namespace* ns) { kern_unmount(ns->proc_mnt); }
