// The memory filesystem and rootfs, the same filesystem under a second
// name that only the kernel mounts: the inode factory, the namespace
// operations that create objects, the mount options and the two types.
#include <drelm/backing-dev.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/pagemap.h>
#include <drelm/ramfs.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

static int ramfs_create(inode* dir, dentry* d, umode_t mode, bool excl);
static int ramfs_symlink(inode* dir, dentry* d, const char* symname);
static int ramfs_mkdir(inode* dir, dentry* d, umode_t mode);
static int ramfs_mknod(inode* dir, dentry* d, umode_t mode, dev_t dev);

static const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

static backing_dev_info ramfs_backing_dev_info = {
    .readahead_pages = 0,
    .caps = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_MAP_COPY | 0x8 | 0x10 | 0x20 | 0x40,
    .dev_label = "ramfs",
};
static_assert((BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_MAP_COPY | 0x8 | 0x10 | 0x20 | 0x40) == 0xff);

extern "C" inode* ramfs_get_inode(super_block* sb, const inode* dir, umode_t mode, dev_t dev)
{
    inode* i = new_inode(sb);
    if (!i)
        return nullptr;

    i->i_ino = get_next_ino();
    inode_init_owner(i, dir, mode);
    i->i_mapping->a_ops = &ramfs_aops;
    i->i_mapping->a_bdi = &ramfs_backing_dev_info;
    mapping_set_gfp_mask(i->i_mapping, GFP_HIGHUSER);
    // Reclaim can never take these pages: they are the only copy.
    mapping_set_unevictable(i->i_mapping);
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
    switch (mode & S_IFMT) {
    default:
        init_special_inode(i, mode, dev);
        break;
    case S_IFREG:
        i->i_op = &ramfs_file_inode_operations;
        i->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        i->i_op = &ramfs_dir_inode_operations;
        i->i_fop = &simple_dir_operations;
        // A directory starts with two links: its name and its ".".
        inc_nlink(i);
        break;
    case S_IFLNK:
        i->i_op = &page_symlink_inode_operations;
        break;
    }
    return i;
}

static int ramfs_mknod(inode* dir, dentry* d, umode_t mode, dev_t dev)
{
    inode* i = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!i)
        return -ENOSPC;

    d_instantiate(d, i);
    // The extra reference pins the dentry: it is the only copy of the name.
    dget(d);
    dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    return 0;
}

static int ramfs_mkdir(inode* dir, dentry* d, umode_t mode)
{
    int retval = ramfs_mknod(dir, d, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

static int ramfs_create(inode* dir, dentry* d, umode_t mode, bool)
{
    return ramfs_mknod(dir, d, mode | S_IFREG, 0);
}

static int ramfs_symlink(inode* dir, dentry* d, const char* symname)
{
    inode* i = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!i)
        return -ENOSPC;

    int l = strlen(symname) + 1;
    int error = page_symlink(i, symname, l);
    if (error) {
        iput(i);
        return error;
    }
    d_instantiate(d, i);
    dget(d);
    dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
    return 0;
}

static const super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

struct ramfs_fs_info {
    umode_t mode;
};

// Options: "mode=%o" sets the root's permission bits; anything else is
// accepted and ignored.
static int ramfs_parse_options(char* data, ramfs_fs_info* opts)
{
    char* p;

    opts->mode = RAMFS_DEFAULT_MODE;

    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        if (strncmp(p, "mode=", 5) == 0) {
            unsigned int option;
            if (kstrtouint(p + 5, 8, &option))
                return -EINVAL;
            opts->mode = option & S_IALLUGO;
        }
    }
    return 0;
}

extern "C" int ramfs_fill_super(super_block* sb, void* data, int)
{
    ramfs_fs_info* fsi;
    inode* i;
    int err;

    save_mount_options(sb, static_cast<char*>(data));

    fsi = static_cast<ramfs_fs_info*>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;

    err = ramfs_parse_options(static_cast<char*>(data), fsi);
    if (err)
        return err;

    sb->s_maxbytes = MAX_LFS_FILESIZE >> 20;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;

    i = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mode, 0);
    sb->s_root = d_make_root(i);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

extern "C" dentry* ramfs_mount(file_system_type* fs_type, int flags, const char*, void* data)
{
    return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

static dentry* rootfs_mount(file_system_type* fs_type, int flags, const char*, void* data)
{
    return mount_nodev(fs_type, flags | MS_NOUSER, data, ramfs_fill_super);
}

extern "C" void ramfs_kill_sb(super_block* sb)
{
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

static file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
};

static file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
};

static int __init init_ramfs_fs(void)
{
    return register_filesystem(&ramfs_fs_type);
}
module_init(init_ramfs_fs);

extern "C" int __init init_rootfs(void)
{
    int err = bdi_init(&ramfs_backing_dev_info);
    if (err)
        return err;

    err = register_filesystem(&rootfs_fs_type);
    if (err)
        bdi_destroy(&ramfs_backing_dev_info);
    return err;
}
