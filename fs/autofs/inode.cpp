// The autofs filesystem: mounting with the daemon's pipe, the superblock
// and its inodes, and the entry records the rest of autofs works on.
#include "autofs_i.h"

#include <drelm/cred.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kdev_t.h>
#include <drelm/module.h>
#include <drelm/pagemap.h>
#include <drelm/parser.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/time.h>

namespace {

// Registers autofs and carries a mount from option string to working superblock and back.
// autofs_mount has mount_nodev call autofs4_fill_super, which builds the root, parses the options,
// settles the protocol version and takes a reference on the daemon's pipe. The per-mount state
// lives in one autofs_sbi hung on s_fs_info; it starts catatonic and leaves that state only once
// the pipe is stored. autofs4_kill_sb makes the mount catatonic again, frees the sbi and then
// drops the dentry tree. Entry records are made here but freed when their dentry is released,
// while a symlink's text goes with its inode.
void autofs4_evict_inode(inode* i)
{
    // clear_inode expects an inode without cached pages, so they have to go first.
    truncate_inode_pages(&i->i_data, 0);
    clear_inode(i);
    kfree(i->i_private);
}

// Zero ids are left out. The timeout is shown for information only: parse_options knows no such
// token and would refuse it.
int autofs4_show_options(seq_file* m, dentry* root)
{
    autofs_sbi* sbi = autofs4_sbi(root->d_sb);
    inode* root_inode = root->d_sb->s_root->d_inode;
    if (!sbi)
        return 0;
    seq_printf(m, ",fd=%d", sbi->pipefd);
    if (root_inode->i_uid != 0)
        seq_printf(m, ",uid=%u", root_inode->i_uid);
    if (root_inode->i_gid != 0)
        seq_printf(m, ",gid=%u", root_inode->i_gid);
    seq_printf(m, ",pgrp=%d", sbi->oz_pgrp);
    // The timeout is kept in jiffies and shown in seconds: with HZ at 100, a stored 30000 prints
    // as 300.
    seq_printf(m, ",timeout=%lu", sbi->exp_timeout / HZ);
    seq_printf(m, ",minproto=%d", sbi->min_proto);
    seq_printf(m, ",maxproto=%d", sbi->max_proto);
    if (sbi->type == AUTOFS_TYPE_OFFSET)
        seq_printf(m, ",offset");
    else if (sbi->type == AUTOFS_TYPE_DIRECT)
        seq_printf(m, ",direct");
    else
        seq_printf(m, ",indirect");
    return 0;
}

const super_operations autofs4_sops = {
    .evict_inode = autofs4_evict_inode,
    .statfs = simple_statfs,
    .show_options = autofs4_show_options,
};

enum {
    Opt_err,
    Opt_fd,
    Opt_uid,
    Opt_gid,
    Opt_pgrp,
    Opt_minproto,
    Opt_maxproto,
    Opt_indirect,
    Opt_direct,
    Opt_offset,
};

// match_token takes the first pattern that fits, and the null pattern fits everything, so Opt_err
// must stay last.
constinit const match_pattern tokens[] = {
    {Opt_fd, "fd=%u"},
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_pgrp, "pgrp=%u"},
    {Opt_minproto, "minproto=%u"},
    {Opt_maxproto, "maxproto=%u"},
    {Opt_indirect, "indirect"},
    {Opt_direct, "direct"},
    {Opt_offset, "offset"},
    {Opt_err, nullptr},
};

// The ids and pgrp have no default here; parse_options fills them from the mounting process before
// it reads the string. A pipefd still at -1 afterwards means that no fd was given.
struct mount_options {
    int pipefd = -1;
    uid_t uid;
    gid_t gid;
    pid_t pgrp;
    unsigned int type = AUTOFS_TYPE_INDIRECT;
    int minproto = AUTOFS_MIN_PROTO_VERSION;
    int maxproto = AUTOFS_MAX_PROTO_VERSION;
};

// False for a malformed option or a missing fd.
bool parse_options(char* options, mount_options* o)
{
    o->uid = current_uid();
    o->gid = current_gid();
    o->pgrp = autofs4_current_pgrp();
    if (!options)
        return false;
    char* p;
    // strsep cuts the string in place and leaves an empty piece between doubled commas:
    // "fd=5,,direct" yields "fd=5", "" and "direct", and the empty one is skipped. A repeated
    // option overrides the earlier one.
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        match_substring args[MAX_OPT_ARGS];
        int option;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_fd:
            if (match_int(args, &option))
                return false;
            o->pipefd = option;
            break;
        case Opt_uid:
            // The id -1 is the kernel's "no id" value, so it cannot own the root.
            if (match_int(args, &option) || (uid_t)option == (uid_t)-1)
                return false;
            o->uid = option;
            break;
        case Opt_gid:
            if (match_int(args, &option) || (gid_t)option == (gid_t)-1)
                return false;
            o->gid = option;
            break;
        case Opt_pgrp:
            if (match_int(args, &option))
                return false;
            o->pgrp = option;
            break;
        case Opt_minproto:
            if (match_int(args, &option))
                return false;
            o->minproto = option;
            break;
        case Opt_maxproto:
            if (match_int(args, &option))
                return false;
            o->maxproto = option;
            break;
        case Opt_indirect:
            o->type = AUTOFS_TYPE_INDIRECT;
            break;
        case Opt_direct:
            o->type = AUTOFS_TYPE_DIRECT;
            break;
        case Opt_offset:
            o->type = AUTOFS_TYPE_OFFSET;
            break;
        default:
            return false;
        }
    }
    return o->pipefd >= 0;
}

dentry* autofs_mount(file_system_type* fs_type, int flags, const char*, void* data)
{
    return mount_nodev(fs_type, flags, data, autofs4_fill_super);
}

file_system_type autofs_fs_type = {
    .name = "autofs",
    .fs_flags = 0,
    .mount = autofs_mount,
    .kill_sb = autofs4_kill_sb,
};

int __init init_autofs4_fs(void)
{
    // The control device is set up before the filesystem can be mounted, and taken down again if
    // registration fails.
    autofs_dev_ioctl_init();
    int err = register_filesystem(&autofs_fs_type);
    if (err)
        autofs_dev_ioctl_exit();
    return err;
}
device_initcall(init_autofs4_fs);

void __exit exit_autofs4_fs(void)
{
    autofs_dev_ioctl_exit();
    unregister_filesystem(&autofs_fs_type);
}
module_exit(exit_autofs4_fs);

}  // namespace

extern "C" {

pid_t autofs4_current_pgrp(void) { return pid_nr(task_pgrp(current)); }

// Tells the daemon's process group from everyone else. While the mount is catatonic the answer is
// true for every caller, so nobody triggers a mount or waits for a daemon that is not listening.
bool autofs4_oz_mode(autofs_sbi* sbi) { return sbi->catatonic || sbi->oz_pgrp == autofs4_current_pgrp(); }

u32 autofs4_encode_dev(dev_t dev) { return new_encode_dev(dev); }

bool autofs4_is_pipe(file* f) { return f->f_op && f->f_op->write && S_ISFIFO(file_inode(f)->i_mode); }

// The record comes back zeroed, with no dentry: autofs4_lookup sets ino->d. Both list heads need
// initialising because list_empty on them is how the other code tells whether the record is
// queued. Returns null when memory runs out.
autofs_ino* autofs4_new_ino(autofs_sbi* sbi)
{
    auto* ino = (autofs_ino*)kzalloc(sizeof(autofs_ino), GFP_KERNEL);
    if (ino) {
        INIT_LIST_HEAD(&ino->active);
        INIT_LIST_HEAD(&ino->expiring);
        init_completion(&ino->expire_complete);
        ino->last_used = jiffies;
        ino->sbi = sbi;
    }
    return ino;
}

// Resets the owner ids and the last use only; flags, counts and list links survive, so it can be
// used on a record that is still queued.
void autofs4_clean_ino(autofs_ino* ino)
{
    ino->uid = 0;
    ino->gid = 0;
    ino->last_used = jiffies;
}

void autofs4_free_ino(autofs_ino* ino) { kfree(ino); }

// New inodes inherit the root's owner. For the root inode itself s_root is still null, so
// autofs4_fill_super sets the owner from the options afterwards.
inode* autofs4_get_inode(super_block* sb, umode_t mode)
{
    inode* i = new_inode(sb);
    if (!i)
        return nullptr;
    i->i_mode = mode;
    if (sb->s_root) {
        i->i_uid = sb->s_root->d_inode->i_uid;
        i->i_gid = sb->s_root->d_inode->i_gid;
    }
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
    i->i_ino = get_next_ino();
    if (S_ISDIR(mode)) {
        // One link for the name and one for "."; each subdirectory made by autofs4_dir_mkdir adds
        // another, so a directory with two of them has four.
        set_nlink(i, 2);
        i->i_op = &autofs4_dir_inode_operations;
        i->i_fop = &autofs4_dir_operations;
    } else if (S_ISLNK(mode)) {
        i->i_op = &autofs4_symlink_inode_operations;
    }
    return i;
}

int autofs4_fill_super(super_block* s, void* data, int)
{
    auto* sbi = (autofs_sbi*)kzalloc(sizeof(autofs_sbi), GFP_KERNEL);
    if (!sbi)
        return -ENOMEM;
    s->s_fs_info = sbi;
    sbi->magic = AUTOFS_SBI_MAGIC;
    sbi->pipefd = -1;
    // Stays set until the pipe is stored, so nothing tries to notify the daemon before then.
    sbi->catatonic = 1;
    sbi->oz_pgrp = autofs4_current_pgrp();
    sbi->sb = s;
    sbi->type = AUTOFS_TYPE_INDIRECT;
    mutex_init(&sbi->wq_mutex);
    mutex_init(&sbi->pipe_mutex);
    spin_lock_init(&sbi->fs_lock);
    spin_lock_init(&sbi->lookup_lock);
    INIT_LIST_HEAD(&sbi->active_list);
    INIT_LIST_HEAD(&sbi->expiring_list);

    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = AUTOFS_SUPER_MAGIC;
    s->s_op = &autofs4_sops;
    // Must precede d_make_root: a dentry takes its operations from the superblock when it is
    // allocated, and the root needs d_release to free its record.
    s->s_d_op = &autofs4_dentry_operations;
    s->s_time_gran = 1;

    autofs_ino* ino = autofs4_new_ino(sbi);
    inode* root_inode = ino ? autofs4_get_inode(s, S_IFDIR | 0755) : nullptr;
    dentry* root = root_inode ? d_make_root(root_inode) : nullptr;
    // Declared ahead of the first goto because C++ forbids jumping over an initialisation.
    mount_options o;
    file* pipe = nullptr;
    if (!root)
        goto fail_ino;
    root->d_private = ino;

    if (!parse_options((char*)data, &o)) {
        printk("autofs: called with bogus options\n");
        goto fail_dput;
    }
    root_inode->i_uid = o.uid;
    root_inode->i_gid = o.gid;
    sbi->oz_pgrp = o.pgrp;
    sbi->type = o.type;
    sbi->min_proto = o.minproto;
    sbi->max_proto = o.maxproto;
    // For these types the root itself is the trigger, so it gets the flags that autofs4_lookup
    // gives to first-level names of an indirect mount.
    if (autofs_type_trigger(sbi->type)) {
        spin_lock(&root->d_lock);
        root->d_flags |= DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT;
        spin_unlock(&root->d_lock);
    }
    // Replaces the directory operations from autofs4_get_inode, as only the root's table carries
    // the ioctls.
    root_inode->i_fop = &autofs4_root_operations;
    root_inode->i_op = &autofs4_dir_inode_operations;

    // The two version ranges must overlap. If the kernel spoke 3 to 5, a daemon offering 4 to 6
    // would run at 5, and one offering 6 to 7 would be refused.
    if (sbi->max_proto < AUTOFS_MIN_PROTO_VERSION || sbi->min_proto > AUTOFS_MAX_PROTO_VERSION) {
        printk("autofs: kernel does not match daemon version daemon (%d, %d) kernel (%d, %d)\n",
               sbi->min_proto, sbi->max_proto, AUTOFS_MIN_PROTO_VERSION, AUTOFS_MAX_PROTO_VERSION);
        goto fail_dput;
    }
    sbi->version = sbi->max_proto > AUTOFS_MAX_PROTO_VERSION ? AUTOFS_MAX_PROTO_VERSION : sbi->max_proto;
    sbi->sub_version = AUTOFS_PROTO_SUBVERSION;

    pipe = fget(o.pipefd);
    if (!pipe) {
        printk("autofs: could not open pipe file descriptor\n");
        goto fail_dput;
    }
    if (!autofs4_is_pipe(pipe)) {
        printk("autofs: pipe file descriptor does not contain proper ops\n");
        fput(pipe);
        goto fail_dput;
    }
    // Every write of a packet arrives as one read at the daemon.
    pipe->f_flags |= O_DIRECT;
    // The reference from fget now belongs to the sbi, so there is no fput on success.
    sbi->pipe = pipe;
    sbi->pipefd = o.pipefd;
    sbi->catatonic = 0;
    s->s_root = root;
    return 0;

fail_dput:
    // Releasing the root runs autofs4_dentry_release, which takes a lock inside the sbi; the sbi
    // may be freed only after this.
    dput(root);
    ino = nullptr;  // freed with the root dentry
fail_ino:
    // d_make_root dropped the inode when it failed.
    if (ino)
        autofs4_free_ino(ino);
    kfree(sbi);
    // A failed mount still reaches autofs4_kill_sb, which takes the null as a sign that there is
    // nothing left to free.
    s->s_fs_info = nullptr;
    return -EINVAL;
}

void autofs4_kill_sb(super_block* sb)
{
    autofs_sbi* sbi = autofs4_sbi(sb);
    if (sbi) {
        // Sleepers wake with -2 and the pipe is closed.
        autofs4_catatonic_mode(sbi);
        // Dentries released by kill_litter_super below find no sbi and so leave its lists and lock
        // alone.
        sb->s_fs_info = nullptr;
        kfree(sbi);
    }
    kill_litter_super(sb);
}

}  // extern "C"
