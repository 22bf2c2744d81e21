// Sysfs inodes: made from nodes on lookup, refreshed from them on every
// use, with attribute changes kept in the node so that they survive the
// inode.
#include "sysfs.h"

#include <drelm/backing-dev.h>
#include <drelm/capability.h>
#include <drelm/kernel.h>
#include <drelm/namei.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>

static const address_space_operations sysfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

backing_dev_info sysfs_backing_dev_info = {
    .readahead_pages = 0,
    .caps = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .dev_label = "sysfs",
};

static const inode_operations sysfs_inode_operations = {
    .permission = sysfs_permission,
    .setattr = sysfs_setattr,
    .getattr = sysfs_getattr,
    .setxattr = sysfs_setxattr,
};

extern "C" int sysfs_inode_init(void) { return bdi_init(&sysfs_backing_dev_info); }

static sysfs_inode_attrs* sysfs_init_inode_attrs(sysfs_dirent* sd)
{
    auto* attrs = static_cast<sysfs_inode_attrs*>(kzalloc(sizeof(sysfs_inode_attrs), GFP_KERNEL));
    if (!attrs)
        return nullptr;
    iattr* ia = &attrs->ia_iattr;
    ia->ia_mode = sd->s_mode;
    ia->ia_uid = 0;
    ia->ia_gid = 0;
    ia->ia_atime = ia->ia_mtime = ia->ia_ctime = current_kernel_time();
    return attrs;
}

extern "C" int sysfs_sd_setattr(sysfs_dirent* sd, iattr* ia)
{
    sysfs_inode_attrs* sd_attrs = sd->s_iattr;
    if (!sd_attrs) {
        sd_attrs = sysfs_init_inode_attrs(sd);
        if (!sd_attrs)
            return -ENOMEM;
        sd->s_iattr = sd_attrs;
    }

    iattr* iattrs = &sd_attrs->ia_iattr;
    unsigned int valid = ia->ia_valid;
    if (valid & ATTR_UID)
        iattrs->ia_uid = ia->ia_uid;
    if (valid & ATTR_GID)
        iattrs->ia_gid = ia->ia_gid;
    if (valid & ATTR_ATIME)
        iattrs->ia_atime = ia->ia_atime;
    if (valid & ATTR_MTIME)
        iattrs->ia_mtime = ia->ia_mtime;
    if (valid & ATTR_CTIME)
        iattrs->ia_ctime = ia->ia_ctime;
    if (valid & ATTR_MODE) {
        umode_t mode = ia->ia_mode;
        iattrs->ia_mode = sd->s_mode = mode;
    }
    return 0;
}

extern "C" int sysfs_setattr(dentry* d, iattr* ia)
{
    inode* i = d->d_inode;
    auto* sd = static_cast<sysfs_dirent*>(d->d_private);
    if (!sd)
        return -EINVAL;

    mutex_guard g(&sysfs_mutex);
    int error = inode_change_ok(i, ia);
    if (error)
        return error;

    error = sysfs_sd_setattr(sd, ia);
    if (error)
        return error;

    // Size changes mean nothing for these files.
    ia->ia_valid &= ~ATTR_SIZE;
    setattr_copy(i, ia);
    return error;
}

extern "C" int sysfs_setxattr(dentry* d, const char* name, const void*, size_t, int)
{
    auto* sd = static_cast<sysfs_dirent*>(d->d_private);
    if (!sd)
        return -EINVAL;
    if (!strncmp(name, "security.", 9))
        return -EOPNOTSUPP;
    return -EINVAL;
}

static void set_inode_attr(inode* i, iattr* ia)
{
    i->i_uid = ia->ia_uid;
    i->i_gid = ia->ia_gid;
    i->i_atime = ia->ia_atime;
    i->i_mtime = ia->ia_mtime;
    i->i_ctime = ia->ia_ctime;
}

// Copies the node's state into the inode; the caller holds sysfs_mutex.
static void sysfs_refresh_inode(sysfs_dirent* sd, inode* i)
{
    sysfs_inode_attrs* iattrs = sd->s_iattr;
    i->i_mode = sd->s_mode;
    if (iattrs)
        set_inode_attr(i, &iattrs->ia_iattr);
    if (sysfs_type(sd) == SYSFS_DIR)
        set_nlink(i, sd->s_dir.subdirs + 2);
}

extern "C" int sysfs_getattr(vfsmount*, dentry* d, stat_result* st)
{
    auto* sd = static_cast<sysfs_dirent*>(d->d_private);
    inode* i = d->d_inode;
    mutex_lock(&sysfs_mutex);
    sysfs_refresh_inode(sd, i);
    mutex_unlock(&sysfs_mutex);
    generic_fillattr(i, st);
    return 0;
}

static void sysfs_init_inode(sysfs_dirent* sd, inode* i)
{
    i->i_private = sysfs_get(sd);
    i->i_mapping->a_ops = &sysfs_aops;
    i->i_mapping->a_bdi = &sysfs_backing_dev_info;
    i->i_op = &sysfs_inode_operations;
    i->i_mode = sd->s_mode;
    i->i_atime = i->i_mtime = i->i_ctime = current_kernel_time();
    sysfs_refresh_inode(sd, i);

    switch (sysfs_type(sd)) {
    case SYSFS_DIR:
        i->i_op = &sysfs_dir_inode_operations;
        i->i_fop = &sysfs_dir_operations;
        break;
    case SYSFS_KOBJ_ATTR:
        i->i_size = PAGE_SIZE;
        i->i_fop = &sysfs_file_operations;
        break;
    case SYSFS_KOBJ_BIN_ATTR: {
        bin_attribute* bin_attr = sd->s_bin_attr.bin_attr;
        i->i_size = bin_attr->size;
        i->i_fop = &bin_fops;
        break;
    }
    case SYSFS_KOBJ_LINK:
        i->i_op = &sysfs_symlink_inode_operations;
        break;
    default:
        BUG();
    }
    unlock_new_inode(i);
}

extern "C" inode* sysfs_get_inode(super_block* sb, sysfs_dirent* sd)
{
    inode* i = iget_locked(sb, sd->s_ino);
    if (i && (i->i_state & I_NEW))
        sysfs_init_inode(sd, i);
    return i;
}

extern "C" void sysfs_evict_inode(inode* i)
{
    auto* sd = static_cast<sysfs_dirent*>(i->i_private);
    truncate_inode_pages(&i->i_data, 0);
    clear_inode(i);
    sysfs_put(sd);
}

extern "C" int sysfs_permission(inode* i, int mask)
{
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;

    auto* sd = static_cast<sysfs_dirent*>(i->i_private);
    mutex_lock(&sysfs_mutex);
    sysfs_refresh_inode(sd, i);
    mutex_unlock(&sysfs_mutex);
    return generic_permission(i, mask);
}
