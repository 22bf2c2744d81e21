// The tmpfs filesystem: instances with their size and inode limits and
// mount options, inode creation, the directory operations, symlinks, file
// handles, the unnamed files of shared memory and shared anonymous
// mappings, and the internal instance mounted at boot.
#include <drelm/shmem_fs.h>
#include <drelm/backing-dev.h>
#include <drelm/cred.h>
#include <drelm/ctype.h>
#include <drelm/dcache.h>
#include <drelm/err.h>
#include <drelm/exportfs.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/math64.h>
#include <drelm/sched.h>
#include <drelm/timekeeping.h>
#include <drelm/writeback.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/pagemap.h>
#include <drelm/percpu_counter.h>
#include <drelm/rcupdate.h>
#include <drelm/security.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/statfs.h>
#include <drelm/string.h>
#include <drelm/swap.h>
#include <drelm/bug.h>
#include "shmem_internal.h"
#include <drelm/file.h>

extern "C" {
vfsmount* shm_mnt;
}

namespace {

constexpr int BOGO_DIRENT_SIZE = 20;
constexpr int SHORT_SYMLINK_LEN = 128;
constexpr unsigned long MS_TMPFS_INTERNAL = MS_NOUSER;
constexpr unsigned long MS_TMPFS_SB_FLAG = 0x10000000;

kmem_cache* shmem_inode_cachep;

backing_dev_info shmem_backing_dev_info = {
    .readahead_pages = 0,
    .caps = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_SWAP_BACKED,
    .dev_label = "",
};

extern const super_operations shmem_ops;
extern const inode_operations shmem_dir_inode_operations;
extern const inode_operations shmem_special_inode_operations;
extern const inode_operations shmem_short_symlink_operations;
extern const inode_operations shmem_symlink_inode_operations;
extern const export_operations shmem_export_ops;
extern const dentry_operations anon_ops;
extern file_system_type shmem_fs_type;

unsigned long shmem_default_max_blocks() { return totalram_pages / 2; }
unsigned long shmem_default_max_inodes() { return totalram_pages / 2; }

int shmem_reserve_inode(super_block* sb)
{
    shmem_sb_info* sbinfo = SHMEM_SB(sb);
    if (sbinfo->inode_limit) {
        spin_lock(&sbinfo->sb_lock);
        if (!sbinfo->inodes_free) {
            spin_unlock(&sbinfo->sb_lock);
            return -ENOSPC;
        }
        sbinfo->inodes_free--;
        spin_unlock(&sbinfo->sb_lock);
    }
    return 0;
}

}  // namespace

extern "C" void shmem_free_inode(super_block* sb)
{
    shmem_sb_info* sbinfo = SHMEM_SB(sb);
    if (sbinfo->inode_limit) {
        spin_lock(&sbinfo->sb_lock);
        sbinfo->inodes_free++;
        spin_unlock(&sbinfo->sb_lock);
    }
}

namespace {

inode* shmem_get_inode(super_block* sb, const inode* dir, umode_t mode, dev_t dev, unsigned long flags)
{
    inode* ino;
    shmem_inode_info* info;
    shmem_sb_info* sbinfo = SHMEM_SB(sb);

    if (shmem_reserve_inode(sb))
        return nullptr;

    ino = new_inode(sb);
    if (!ino) {
        shmem_free_inode(sb);
        return nullptr;
    }

    ino->i_ino = get_next_ino();
    inode_init_owner(ino, dir, mode);
    ino->i_blocks = 0;
    ino->i_mapping->a_bdi = &shmem_backing_dev_info;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
    ino->i_generation = get_seconds();
    info = SHMEM_I(ino);
    info->acct_flags = 0;
    info->alloced_pages = 0;
    info->swapped_pages = 0;
    spin_lock_init(&info->info_lock);
    info->acct_flags = flags & VMA_NO_RESERVE;
    INIT_LIST_HEAD(&info->swap_link);
    INIT_LIST_HEAD(&info->xattr_list);
    spin_lock_init(&info->xattr_lock);
    (void)sbinfo;

    switch (mode & S_IFMT) {
    default:
        ino->i_op = &shmem_special_inode_operations;
        init_special_inode(ino, mode, dev);
        break;
    case S_IFREG:
        ino->i_mapping->a_ops = &shmem_aops;
        ino->i_op = &shmem_inode_operations;
        ino->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(ino);
        // Directory sizes count nominal entries.
        ino->i_size = 2 * BOGO_DIRENT_SIZE;
        ino->i_op = &shmem_dir_inode_operations;
        ino->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        break;
    }
    return ino;
}

int shmem_mknod(inode* dir, dentry* d, umode_t mode, dev_t dev)
{
    inode* ino = shmem_get_inode(dir->i_sb, dir, mode, dev, VMA_NO_RESERVE);
    if (!ino)
        return -ENOSPC;

    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
    d_instantiate(d, ino);
    // The extra reference pins the dentry: it is the only record of the name.
    dget(d);
    return 0;
}

int shmem_mkdir(inode* dir, dentry* d, umode_t mode)
{
    int error = shmem_mknod(dir, d, mode | S_IFDIR, 0);
    if (error)
        return error;
    inc_nlink(dir);
    return 0;
}

int shmem_create(inode* dir, dentry* d, umode_t mode, bool) { return shmem_mknod(dir, d, mode | S_IFREG, 0); }

int shmem_link(dentry* old_dentry, inode* dir, dentry* d)
{
    inode* ino = old_dentry->d_inode;
    int ret;

    // Extra links use up inode units too, or they could be used to eat
    // all the memory with dentries.
    ret = shmem_reserve_inode(ino->i_sb);
    if (ret)
        return ret;

    dir->i_size += BOGO_DIRENT_SIZE;
    ino->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(ino->i_sb);
    inc_nlink(ino);
    ihold(ino);
    dget(d);
    d_instantiate(d, ino);
    return 0;
}

int shmem_unlink(inode* dir, dentry* d)
{
    inode* ino = d->d_inode;

    if (ino->i_nlink > 1 && !S_ISDIR(ino->i_mode))
        shmem_free_inode(ino->i_sb);

    dir->i_size -= BOGO_DIRENT_SIZE;
    ino->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(ino->i_sb);
    drop_nlink(ino);
    dput(d);
    return 0;
}

int shmem_rmdir(inode* dir, dentry* d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;

    drop_nlink(d->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

int shmem_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    inode* ino = old_dentry->d_inode;
    int they_are_dirs = S_ISDIR(ino->i_mode);

    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;

    if (new_dentry->d_inode) {
        shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs)
            drop_nlink(old_dir);
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }

    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = ino->i_ctime =
        current_fs_time(old_dir->i_sb);
    return 0;
}

int shmem_symlink(inode* dir, dentry* d, const char* symname)
{
    int error;
    int len;
    inode* ino;
    page* pg;
    shmem_inode_info* info;

    len = strlen(symname) + 1;
    if (len > (int)PAGE_SIZE)
        return -ENAMETOOLONG;

    ino = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, VMA_NO_RESERVE);
    if (!ino)
        return -ENOSPC;

    info = SHMEM_I(ino);
    ino->i_size = len - 1;
    if (len <= SHORT_SYMLINK_LEN) {
        info->short_symlink = static_cast<char*>(kmemdup(symname, len, GFP_KERNEL));
        if (!info->short_symlink) {
            iput(ino);
            return -ENOMEM;
        }
        ino->i_op = &shmem_short_symlink_operations;
    } else {
        error = shmem_getpage_gfp(ino, 0, &pg, SGP_WRITE, mapping_gfp_mask(ino->i_mapping), nullptr);
        if (error) {
            iput(ino);
            return error;
        }
        ino->i_mapping->a_ops = &shmem_aops;
        ino->i_op = &shmem_symlink_inode_operations;
        memcpy(page_address(pg), symname, len);
        SetPageUptodate(pg);
        set_page_dirty(pg);
        unlock_page(pg);
        page_cache_release(pg);
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
    d_instantiate(d, ino);
    dget(d);
    return 0;
}

void* shmem_follow_short_symlink(dentry* d, nameidata* nd)
{
    nd_set_link(nd, SHMEM_I(d->d_inode)->short_symlink);
    return nullptr;
}

void* shmem_follow_link(dentry* d, nameidata* nd)
{
    page* pg = nullptr;
    int error = shmem_getpage_gfp(d->d_inode, 0, &pg, SGP_READ, mapping_gfp_mask(d->d_inode->i_mapping), nullptr);
    nd_set_link(nd, error ? static_cast<char*>(ERR_PTR(error)) : static_cast<char*>(page_address(pg)));
    if (pg)
        unlock_page(pg);
    return pg;
}

void shmem_put_link(dentry*, nameidata* nd, void* cookie)
{
    if (!IS_ERR(nd_get_link(nd))) {
        page* pg = static_cast<page*>(cookie);
        mark_page_accessed(pg);
        page_cache_release(pg);
    }
}

// File handles: [generation, inode number, 0].
DEFINE_SPINLOCK(shmem_fh_lock);

int shmem_match(inode* ino, void* vfh)
{
    u32* fh = static_cast<u32*>(vfh);
    u64 inum = fh[2];
    inum = (inum << 32) | fh[1];
    return ino->i_ino == inum && fh[0] == ino->i_generation;
}

dentry* shmem_fh_to_dentry(super_block* sb, fid* f, int fh_len, int)
{
    inode* ino;
    dentry* d = nullptr;
    u32* fh = reinterpret_cast<u32*>(f);
    u64 inum;

    if (fh_len < 3)
        return nullptr;

    inum = fh[2];
    inum = (inum << 32) | fh[1];

    ino = ilookup5(sb, (unsigned long)(inum + fh[0]), shmem_match, fh);
    if (ino) {
        d = d_find_alias(ino);
        iput(ino);
    }
    return d;
}

int shmem_encode_fh(inode* ino, u32* fh, int* len, inode*)
{
    if (*len < 3) {
        *len = 3;
        return FILEID_INVALID;
    }

    if (hlist_unhashed(&ino->i_hash)) {
        // Unused inodes of a tmpfs are never looked up by number, so they
        // join the hash only when a handle is made for them; the check is
        // repeated under the lock against a racing encoder.
        spin_lock(&shmem_fh_lock);
        if (hlist_unhashed(&ino->i_hash))
            __insert_inode_hash(ino, ino->i_ino + ino->i_generation);
        spin_unlock(&shmem_fh_lock);
    }

    fh[0] = ino->i_generation;
    fh[1] = ino->i_ino;
    fh[2] = ((u64)ino->i_ino) >> 32;

    *len = 3;
    return 1;
}

dentry* shmem_get_parent(dentry*) { return static_cast<dentry*>(ERR_PTR(-ESTALE)); }

// Option parsing.  A comma followed by a digit belongs to the value (an
// mpol node list would contain such commas).
bool shmem_parse_options(char* options, shmem_sb_info* sbinfo, bool remount)
{
    char *this_char, *value, *rest;
    uid_t uid;
    gid_t gid;

    while (options != nullptr) {
        this_char = options;
        for (;;) {
            options = strchr(options, ',');
            if (options == nullptr)
                break;
            options++;
            if (!isdigit(*options)) {
                options[-1] = '\0';
                break;
            }
        }
        if (!*this_char)
            continue;
        if ((value = strchr(this_char, '=')) != nullptr) {
            *value++ = 0;
        } else {
            printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
            goto error;
        }

        if (!strcmp(this_char, "size")) {
            unsigned long long size;
            size = memparse(value, &rest);
            if (*rest == '%') {
                size <<= PAGE_SHIFT;
                size *= totalram_pages;
                do_div(size, 100);
                rest++;
            }
            if (*rest)
                goto bad_val;
            sbinfo->block_limit = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
        } else if (!strcmp(this_char, "nr_blocks")) {
            sbinfo->block_limit = memparse(value, &rest);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "nr_inodes")) {
            sbinfo->inode_limit = memparse(value, &rest);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "mode")) {
            if (remount)
                continue;
            sbinfo->root_mode = simple_strtoul(value, &rest, 8) & 07777;
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "uid")) {
            if (remount)
                continue;
            uid = simple_strtoul(value, &rest, 0);
            if (*rest)
                goto bad_val;
            if (uid == (uid_t)-1)
                goto bad_val;
            sbinfo->root_uid = uid;
        } else if (!strcmp(this_char, "gid")) {
            if (remount)
                continue;
            gid = simple_strtoul(value, &rest, 0);
            if (*rest)
                goto bad_val;
            if (gid == (gid_t)-1)
                goto bad_val;
            sbinfo->root_gid = gid;
        } else if (!strcmp(this_char, "mpol")) {
            // No memory policies exist here.
            goto bad_val;
        } else {
            printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
            goto error;
        }
    }
    sbinfo->mem_policy = nullptr;
    return false;

bad_val:
    printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
error:
    return true;
}

int shmem_remount_fs(super_block* sb, int*, char* data)
{
    shmem_sb_info* sbinfo = SHMEM_SB(sb);
    shmem_sb_info config = *sbinfo;
    unsigned long inodes;
    int error = -EINVAL;

    if (shmem_parse_options(data, &config, true))
        return error;

    spin_lock(&sbinfo->sb_lock);
    inodes = sbinfo->inode_limit - sbinfo->inodes_free;
    if (percpu_counter_compare(&sbinfo->blocks_used, config.block_limit) > 0)
        goto out;
    if (config.inode_limit < inodes)
        goto out;
    // Usage was never counted while a limit was off: one cannot be set now.
    if (config.block_limit && !sbinfo->block_limit)
        goto out;
    if (config.inode_limit && !sbinfo->inode_limit)
        goto out;

    error = 0;
    sbinfo->block_limit = config.block_limit;
    sbinfo->inode_limit = config.inode_limit;
    sbinfo->inodes_free = config.inode_limit - inodes;
out:
    spin_unlock(&sbinfo->sb_lock);
    return error;
}

int shmem_show_options(seq_file* seq, dentry* root)
{
    shmem_sb_info* sbinfo = SHMEM_SB(root->d_sb);

    if (sbinfo->block_limit != shmem_default_max_blocks())
        seq_printf(seq, ",size=%luk", sbinfo->block_limit << (PAGE_SHIFT - 10));
    if (sbinfo->inode_limit != shmem_default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", sbinfo->inode_limit);
    if (sbinfo->root_mode != (S_IRWXUGO | S_ISVTX))
        seq_printf(seq, ",mode=%03ho", sbinfo->root_mode);
    if (sbinfo->root_uid != 0)
        seq_printf(seq, ",uid=%u", sbinfo->root_uid == (uid_t)-1 ? (unsigned)overflowuid : sbinfo->root_uid);
    if (sbinfo->root_gid != 0)
        seq_printf(seq, ",gid=%u", sbinfo->root_gid == (gid_t)-1 ? (unsigned)overflowgid : sbinfo->root_gid);
    return 0;
}

int shmem_statfs(dentry* d, statfs_result* buf)
{
    shmem_sb_info* sbinfo = SHMEM_SB(d->d_sb);

    buf->sf_type = TMPFS_MAGIC;
    buf->sf_bsize = PAGE_SIZE;
    buf->sf_namelen = 255;
    if (sbinfo->block_limit) {
        buf->sf_blocks = sbinfo->block_limit;
        buf->sf_bavail = buf->sf_bfree = sbinfo->block_limit - percpu_counter_sum(&sbinfo->blocks_used);
    }
    if (sbinfo->inode_limit) {
        buf->sf_files = sbinfo->inode_limit;
        buf->sf_ffree = sbinfo->inodes_free;
    }
    return 0;
}

void shmem_put_super(super_block* sb)
{
    shmem_sb_info* sbinfo = SHMEM_SB(sb);
    percpu_counter_destroy(&sbinfo->blocks_used);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

}  // namespace

// Also fills the instances of the device directory.
extern "C" int shmem_fill_super(super_block* sb, void* data, int)
{
    inode* ino;
    shmem_sb_info* sbinfo;
    int err = -ENOMEM;

    sbinfo = static_cast<shmem_sb_info*>(kzalloc(sizeof(shmem_sb_info), GFP_KERNEL));
    if (!sbinfo)
        return -ENOMEM;

    sbinfo->root_mode = S_IRWXUGO | S_ISVTX;
    sbinfo->root_uid = current_cred()->fs_uid;
    sbinfo->root_gid = current_cred()->fs_gid;
    sb->s_fs_info = sbinfo;

    // The internal instance has no limits and no options; user mounts get
    // half the memory by default.
    if (!(sb->s_flags & MS_TMPFS_INTERNAL)) {
        sbinfo->block_limit = shmem_default_max_blocks();
        sbinfo->inode_limit = shmem_default_max_inodes();
        if (shmem_parse_options(static_cast<char*>(data), sbinfo, false)) {
            err = -EINVAL;
            goto failed;
        }
    }
    sb->s_export_op = &shmem_export_ops;
    sb->s_flags |= MS_TMPFS_SB_FLAG;

    spin_lock_init(&sbinfo->sb_lock);
    if (percpu_counter_init(&sbinfo->blocks_used, 0))
        goto failed;
    sbinfo->inodes_free = sbinfo->inode_limit;

    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_time_gran = 1;

    ino = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->root_mode, 0, VMA_NO_RESERVE);
    if (!ino)
        goto failed;
    ino->i_uid = sbinfo->root_uid;
    ino->i_gid = sbinfo->root_gid;
    sb->s_root = d_make_root(ino);
    if (!sb->s_root)
        goto failed;
    return 0;

failed:
    shmem_put_super(sb);
    return err;
}

namespace {

inode* shmem_alloc_inode(super_block*)
{
    shmem_inode_info* info = static_cast<shmem_inode_info*>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
    if (!info)
        return nullptr;
    return &info->embedded_inode;
}

void shmem_destroy_callback(rcu_head* head)
{
    inode* ino = container_of(head, inode, i_rcu);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(ino));
}

void shmem_destroy_inode(inode* ino)
{
    // Lock-free path walks may still look at the inode.
    call_rcu_sched(&ino->i_rcu, shmem_destroy_callback);
}

void shmem_init_inode(void* foo)
{
    shmem_inode_info* info = static_cast<shmem_inode_info*>(foo);
    inode_init_once(&info->embedded_inode);
}

dentry* shmem_mount(file_system_type* fs_type, int flags, const char*, void* data)
{
    return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

char* shmem_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(d, buffer, buflen, "/%s (deleted)", d->d_name.name);
}

const super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
};

const inode_operations shmem_special_inode_operations = {};

const inode_operations shmem_short_symlink_operations = {
    .follow_link = shmem_follow_short_symlink,
    .readlink = generic_readlink,
};

const inode_operations shmem_symlink_inode_operations = {
    .follow_link = shmem_follow_link,
    .readlink = generic_readlink,
    .put_link = shmem_put_link,
};

const export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};

const dentry_operations anon_ops = {
    .d_dname = shmem_dname,
};

file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
};

}  // namespace

extern "C" {

int __init shmem_init(void)
{
    int error;

    error = bdi_init(&shmem_backing_dev_info);
    if (error)
        goto out4;

    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0, SLAB_PANIC,
                                           shmem_init_inode);

    error = register_filesystem(&shmem_fs_type);
    if (error) {
        printk(KERN_ERR "Could not register tmpfs\n");
        goto out2;
    }

    shm_mnt = vfs_kern_mount(&shmem_fs_type, MS_TMPFS_INTERNAL, shmem_fs_type.name, nullptr);
    if (IS_ERR(shm_mnt)) {
        error = PTR_ERR(shm_mnt);
        printk(KERN_ERR "Could not kern_mount tmpfs\n");
        goto out1;
    }
    return 0;

out1:
    unregister_filesystem(&shmem_fs_type);
out2:
    kmem_cache_destroy(shmem_inode_cachep);
    bdi_destroy(&shmem_backing_dev_info);
out4:
    shm_mnt = static_cast<vfsmount*>(ERR_PTR(error));
    return error;
}

file* shmem_file_setup(const char* name, loff_t size, unsigned long flags)
{
    file* res;
    inode* ino;
    path p;
    super_block* sb;
    qstr this_;

    if (IS_ERR(shm_mnt))
        return reinterpret_cast<file*>(shm_mnt);

    if (size < 0 || size > SHMEM_MAX_BYTES)
        return static_cast<file*>(ERR_PTR(-EINVAL));

    // Without VMA_NO_RESERVE the whole size is charged now.
    if (!(flags & VMA_NO_RESERVE) &&
        cap_vm_enough_memory(current->addr_space, (size + PAGE_SIZE - 1) >> PAGE_SHIFT))
        return static_cast<file*>(ERR_PTR(-ENOMEM));

    res = static_cast<file*>(ERR_PTR(-ENOMEM));
    this_.name = reinterpret_cast<const unsigned char*>(name);
    this_.len = strlen(name);
    this_.hash = 0;
    sb = shm_mnt->mnt_sb;
    p.dentry = d_alloc_pseudo(sb, &this_);
    if (!p.dentry)
        goto put_memory;
    d_set_d_op(p.dentry, &anon_ops);
    p.mnt = mntget(shm_mnt);

    res = static_cast<file*>(ERR_PTR(-ENOSPC));
    ino = shmem_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
    if (!ino)
        goto put_dentry;

    d_instantiate(p.dentry, ino);
    ino->i_size = size;
    clear_nlink(ino);

    res = alloc_file(&p, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
    if (IS_ERR(res))
        goto put_dentry;
    return res;

put_dentry:
    path_put(&p);
put_memory:
    if (!(flags & VMA_NO_RESERVE))
        vm_unacct_memory((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    return res;
}

int shmem_zero_setup(vm_area_struct* vma)
{
    file* f;
    loff_t size = vma->end - vma->start;

    f = shmem_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(f))
        return PTR_ERR(f);

    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = f;
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

}  // extern "C"
