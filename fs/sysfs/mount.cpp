// The "sysfs" filesystem: one superblock per combination of namespace tags,
// the root, and start-up with the kernel's own mount.
#include "sysfs.h"

#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <asm/page.h>

static constexpr unsigned long SYSFS_MAGIC = 0x62656572;

vfsmount* sysfs_mnt;
kmem_cache* sysfs_dir_cachep;

static const super_operations sysfs_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = sysfs_evict_inode,
    .statfs = simple_statfs,
};

sysfs_dirent sysfs_root = {
    .s_count = ATOMIC_INIT(1),
    .s_name = "",
    .s_flags = SYSFS_DIR | (KOBJ_NS_TYPE_NONE << SYSFS_NS_TYPE_SHIFT),
    .s_mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .s_ino = 1,
};

static int sysfs_fill_super(super_block* sb, void*, int)
{
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = SYSFS_MAGIC;
    sb->s_op = &sysfs_ops;
    sb->s_time_gran = 1;

    mutex_lock(&sysfs_mutex);
    inode* i = sysfs_get_inode(sb, &sysfs_root);
    mutex_unlock(&sysfs_mutex);
    if (!i) {
        pr_debug("sysfs: could not get root inode\n");
        return -ENOMEM;
    }

    dentry* root = d_make_root(i);
    if (!root) {
        pr_debug("%s: could not get root dentry!\n", __func__);
        return -ENOMEM;
    }
    // The root node lives for ever; its dentry takes no reference.
    root->d_private = &sysfs_root;
    sb->s_root = root;
    sb->s_d_op = &sysfs_dentry_ops;
    return 0;
}

static int sysfs_test_super(super_block* sb, void* data)
{
    sysfs_super_info* sb_info = sysfs_info(sb);
    auto* info = static_cast<sysfs_super_info*>(data);
    for (int type = KOBJ_NS_TYPE_NONE; type < KOBJ_NS_TYPES; type++) {
        if (sb_info->ns[type] != info->ns[type])
            return 0;
    }
    return 1;
}

static int sysfs_set_super(super_block* sb, void* data)
{
    int error = set_anon_super(sb, data);
    if (!error)
        sb->s_fs_info = data;
    return error;
}

static void free_sysfs_super_info(sysfs_super_info* info)
{
    for (int type = KOBJ_NS_TYPE_NONE; type < KOBJ_NS_TYPES; type++)
        kobj_ns_drop(static_cast<kobj_ns_type>(type), info->ns[type]);
    kfree(info);
}

static dentry* sysfs_mount(file_system_type* fs_type, int flags, const char*, void*)
{
    // Every task shares the initial user namespace, which allows sysfs
    // mounts from user space.
    auto* info = static_cast<sysfs_super_info*>(kzalloc(sizeof(sysfs_super_info), GFP_KERNEL));
    if (!info)
        return ERR_PTR(-ENOMEM);

    for (int type = KOBJ_NS_TYPE_NONE; type < KOBJ_NS_TYPES; type++)
        info->ns[type] = kobj_ns_grab_current(static_cast<kobj_ns_type>(type));

    super_block* sb = sget(fs_type, sysfs_test_super, sysfs_set_super, flags, info);
    if (IS_ERR(sb) || sb->s_fs_info != info)
        free_sysfs_super_info(info);
    if (IS_ERR(sb))
        return ERR_CAST(sb);
    if (!sb->s_root) {
        int error = sysfs_fill_super(sb, nullptr, flags & MS_SILENT ? 1 : 0);
        if (error) {
            deactivate_locked_super(sb);
            return ERR_PTR(error);
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

static void sysfs_kill_sb(super_block* sb)
{
    sysfs_super_info* info = sysfs_info(sb);
    kill_anon_super(sb);
    free_sysfs_super_info(info);
}

static file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
};

extern "C" int __init sysfs_init(void)
{
    int err = -ENOMEM;

    sysfs_dir_cachep = kmem_cache_create("sysfs_dir_cache", sizeof(sysfs_dirent), 0, 0, nullptr);
    if (!sysfs_dir_cachep)
        goto out;

    err = sysfs_inode_init();
    if (err)
        goto out_err;

    err = register_filesystem(&sysfs_fs_type);
    if (!err) {
        sysfs_mnt = kern_mount(&sysfs_fs_type);
        if (IS_ERR(sysfs_mnt)) {
            printk(KERN_ERR "sysfs: could not mount!\n");
            err = PTR_ERR(sysfs_mnt);
            sysfs_mnt = nullptr;
            unregister_filesystem(&sysfs_fs_type);
            goto out_err;
        }
    } else {
        goto out_err;
    }
out:
    return err;
out_err:
    kmem_cache_destroy(sysfs_dir_cachep);
    sysfs_dir_cachep = nullptr;
    goto out;
}
