// HFS directories: lookup, listing in catalog order, and the namespace
// changes: create, mkdir, unlink and rmdir, rename.
#include "hfs_fs.h"
#include <drelm/slab.h>
#include <drelm/namei.h>

namespace {

// Connects the VFS directory calls to the catalog B-tree, whose keys are a parent folder id plus a
// name. Lookup and listing hold the tree through hfs_find_guard and copy records out of its nodes.
// Changes go through the hfs_cat_ functions and then bring the inode into line, with create and
// rename wrapped in hfs_retry_for_space. A folder's i_size counts its entries plus two for the dot
// names, and both listing and removal depend on that.
dentry* hfs_lookup(inode* dir, dentry* d, unsigned int)
{
    super_block* sb = dir->i_sb;
    hfs_cat_rec rec;
    hfs_cat_key key;
    int res;
    {
        hfs_find_guard fd(HFS_SB(sb)->cat_tree);
        if (fd.error())
            return ERR_PTR(fd.error());
        hfs_cat_build_key(sb, fd->search_key, (u32)dir->i_ino, &d->d_name);
        res = hfs_brec_read(fd.get(), &rec, sizeof(rec));
        // The guard ends with this block, so the key is copied out first and hfs_iget runs without
        // the tree held.
        key = fd->search_key->cat;
    }
    if (res == -ENOENT) {
        d_add(d, nullptr);
        return nullptr;
    }
    if (res)
        return ERR_PTR(res);
    // A damaged catalog can name an ancestor as a child. Testing before hfs_iget refuses the cycle
    // while there is no inode reference to drop.
    if (rec.type == HFS_CDR_DIR && d_lineage_has_ino(d->d_parent, be32_to_cpu(rec.dir.DirID))) {
        pr_err("hfs: folder %.*s loops back to folder %u above it\n", (int)d->d_name.len, d->d_name.name,
               be32_to_cpu(rec.dir.DirID));
        return ERR_PTR(-EIO);
    }
    inode* i = hfs_iget(sb, &key, &rec);
    if (!i)
        return ERR_PTR(-EACCES);
    d_add(d, i);
    return nullptr;
}

// f_pos is an entry index: 0 is the folder itself, 1 its parent, and n from 2 up is the record n -
// 1 places after the folder's thread record. It advances after filldir accepts an entry, so a
// refused one is offered again by the next call.
int hfs_readdir(file* filp, void* dirent, filldir_t filldir)
{
    inode* i = file_inode(filp);
    super_block* sb = i->i_sb;
    if (filp->f_pos >= i->i_size)
        return 0;

    hfs_find_guard fd(HFS_SB(sb)->cat_tree);
    if (fd.error())
        return fd.error();
    // Without a name the key matches the thread record, which sorts ahead of the folder's
    // children.
    hfs_cat_build_key(sb, fd->search_key, (u32)i->i_ino, nullptr);
    int err = hfs_brec_find(fd.get());
    if (err)
        return err;

    hfs_cat_rec entry;
    if (filp->f_pos == 0) {
        if (filldir(dirent, ".", 1, 0, i->i_ino, DT_DIR) < 0)
            return 0;
        filp->f_pos = 1;
    }
    if (filp->f_pos == 1) {
        if (fd->entrylength > (int)sizeof(entry) || fd->entrylength < 0)
            return -EIO;
        hfs_bnode_read(fd->bnode, &entry, fd->entryoffset, fd->entrylength);
        if (entry.type != HFS_CDR_THD) {
            pr_err("hfs: bad catalog folder thread\n");
            return -EIO;
        }
        if (filldir(dirent, "..", 2, 1, be32_to_cpu(entry.thread.ParID), DT_DIR) < 0)
            return 0;
        filp->f_pos = 2;
    }
    if (filp->f_pos >= i->i_size)
        return 0;
    // The cursor still stands on the thread record: f_pos 2 moves 1 record on to the first child,
    // f_pos 5 moves 4.
    err = hfs_brec_goto(fd.get(), (int)(filp->f_pos - 1));
    if (err)
        return err;

    char strbuf[HFS_MAX_NAMELEN];
    for (;;) {
        // Another folder's records can follow directly in the tree, so an i_size above the real
        // entry count would run into them.
        if (be32_to_cpu(fd->key->cat.ParID) != i->i_ino) {
            pr_err("hfs: walked past end of dir\n");
            return -EIO;
        }
        if (fd->entrylength > (int)sizeof(entry) || fd->entrylength < 0)
            return -EIO;
        hfs_bnode_read(fd->bnode, &entry, fd->entryoffset, fd->entrylength);
        int type = entry.type;
        int len = hfs_mac2asc(sb, strbuf, &fd->key->cat.CName);
        bool full;
        if (type == HFS_CDR_DIR) {
            if (fd->entrylength < (int)sizeof(hfs_cat_dir)) {
                pr_err("hfs: small dir entry\n");
                return -EIO;
            }
            full = filldir(dirent, strbuf, len, filp->f_pos, be32_to_cpu(entry.dir.DirID), DT_DIR) < 0;
        } else if (type == HFS_CDR_FIL) {
            if (fd->entrylength < (int)sizeof(hfs_cat_file)) {
                pr_err("hfs: small file entry\n");
                return -EIO;
            }
            full = filldir(dirent, strbuf, len, filp->f_pos, be32_to_cpu(entry.file.FlNum), DT_REG) < 0;
        } else {
            pr_err("hfs: bad catalog entry type %d\n", type);
            return -EIO;
        }
        if (full)
            break;
        filp->f_pos++;
        if (filp->f_pos >= i->i_size)
            return 0;
        err = hfs_brec_goto(fd.get(), 1);
        if (err)
            return err;
    }

    // The caller's buffer is full: remember where this listing stands.
    hfs_readdir_data* rd = static_cast<hfs_readdir_data*>(filp->f_private);
    if (!rd) {
        rd = static_cast<hfs_readdir_data*>(kmalloc(sizeof(*rd), GFP_KERNEL));
        if (!rd)
            return -ENOMEM;
        filp->f_private = rd;
        rd->filp = filp;
        list_add(&rd->list, &HFS_I(i)->open_dir_list);
    }
    memcpy(&rd->key, &fd->key->cat, sizeof(rd->key));
    return 0;
}

int hfs_dir_release(inode* i, file* filp)
{
    hfs_readdir_data* rd = static_cast<hfs_readdir_data*>(filp->f_private);
    if (rd) {
        mutex_guard g(&i->i_mutex);
        list_del(&rd->list);
        kfree(rd);
    }
    return 0;
}

// The inode comes first because its number goes into the catalog record. If hfs_cat_create fails,
// the inode is dropped again, so a repeated attempt starts afresh.
int make_node(inode* dir, dentry* d, umode_t mode)
{
    inode* i = hfs_new_inode(dir, &d->d_name, mode);
    if (!i)
        return -ENOSPC;
    int res = hfs_cat_create((u32)i->i_ino, dir, &d->d_name, i);
    if (res) {
        clear_nlink(i);
        hfs_delete_inode(i);
        iput(i);
        return res;
    }
    d_instantiate(d, i);
    mark_inode_dirty(i);
    return 0;
}

int hfs_create(inode* dir, dentry* d, umode_t mode, bool)
{
    return hfs_retry_for_space(dir->i_sb, [&] { return make_node(dir, d, mode); });
}

int hfs_mkdir(inode* dir, dentry* d, umode_t mode) { return hfs_create(dir, d, (umode_t)(S_IFDIR | mode), true); }

// Serves both unlink and rmdir, hence the mode test. A folder of size 2 holds just the two dot
// names.
int hfs_remove(inode* dir, dentry* d)
{
    inode* i = d->d_inode;
    if (S_ISDIR(i->i_mode) && i->i_size != 2)
        return -ENOTEMPTY;
    int res = hfs_cat_delete((u32)i->i_ino, dir, &d->d_name, !HFS_I(i)->rsrc_inode);
    if (res)
        return res;
    clear_nlink(i);
    i->i_ctime = hfs_now_sec();
    hfs_delete_inode(i);
    if (S_ISREG(i->i_mode) && !atomic_read(&HFS_I(i)->opencnt))
        hfs_drop_removed_forks(i);
    mark_inode_dirty(i);
    return 0;
}

int hfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    // The moved record takes over this parent and name, so an existing target is deleted first. A
    // target folder with entries stops the rename with -ENOTEMPTY.
    if (new_dentry->d_inode) {
        int res = hfs_remove(new_dir, new_dentry);
        if (res)
            return res;
    }
    return hfs_retry_for_space(old_dir->i_sb, [&] {
        return hfs_cat_move((u32)old_dentry->d_inode->i_ino, old_dir, &old_dentry->d_name, new_dir,
                            &new_dentry->d_name, &HFS_I(old_dentry->d_inode)->cat_key);
    });
}

// A dentry found in another time zone has its inode's times moved by the
// difference, since the volume keeps local times.
int hfs_revalidate_dentry(dentry* d, unsigned int flags)
{
    // The code below writes to the inode, which does not suit an RCU walk; -ECHILD makes the VFS
    // call again outside it.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    inode* i = d->d_inode;
    if (!i)
        return 1;
    // Going from 0 to 300 minutes west gives 18000 - 0, so the times move on by 5 hours. Adding
    // diff to tz_secondswest makes the next call find 0.
    int diff = sys_tz.tz_minuteswest * 60 - HFS_I(i)->tz_secondswest;
    if (diff) {
        i->i_ctime.tv_sec += diff;
        i->i_atime.tv_sec += diff;
        i->i_mtime.tv_sec += diff;
        HFS_I(i)->tz_secondswest += diff;
    }
    return 1;
}

}  // namespace

const file_operations hfs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = hfs_readdir,
    .release = hfs_dir_release,
    .fsync = hfs_file_fsync,
};

const inode_operations hfs_dir_inode_operations = {
    .lookup = hfs_lookup,
    .create = hfs_create,
    .unlink = hfs_remove,
    .mkdir = hfs_mkdir,
    .rmdir = hfs_remove,
    .rename = hfs_rename,
    .setattr = hfs_inode_setattr,
};

// Names that compare equal must also hash alike, or the dentry cache would miss them, so change
// these two functions together.
const dentry_operations hfs_dentry_operations = {
    .d_revalidate = hfs_revalidate_dentry,
    .d_hash = hfs_hash_dentry,
    .d_compare = hfs_compare_dentry,
};
