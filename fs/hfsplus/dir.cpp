// HFS+ directories: lookup (through hard-link records), reading a folder
// in catalog order, and the namespace changes: create, mkdir, mknod,
// symlink, link, unlink, rmdir and rename.
#include "hfsplus_fs.h"
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/random.h>
#include <drelm/xattr.h>

namespace {

// The id stored on the dentry is that of the record found under this name. For a hard link it
// differs from the inode number, and hfsplus_link and hfsplus_unlink compare the two to tell link
// names from a file's own record.
void hfsplus_instantiate(dentry* d, inode* i, u32 cnid)
{
    hfsplus_set_dentry_cnid(d, cnid);
    d_instantiate(d, i);
}

// Type and creator are compared in their on-disk big-endian form. The creation date must also
// match that of the private folder or the root folder, so an ordinary file that merely carries the
// same type and creator is not followed as a link. With no private folder there is nowhere to
// follow it to, and the answer is false.
bool is_hardlink_record(super_block* sb, const hfsplus_cat_file* file)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    return sbi->private_dir && file->user_info.fdType == cpu_to_be32(HFSP_HARDLINK_TYPE) &&
           file->user_info.fdCreator == cpu_to_be32(HFSP_HFSPLUS_CREATOR) &&
           (file->create_date == HFSPLUS_I(sbi->private_dir)->create_date ||
            file->create_date == HFSPLUS_I(sb->s_root->d_inode)->create_date);
}

// The dentry keeps the id of the record under the name, while the inode comes from the record it
// leads to. Say the name has link record 50 with number 7: the dentry gets 50, the second pass
// finds iNode7 in the private folder with id 40, and inode 40 is loaded with linkid 7.
dentry* hfsplus_lookup(inode* dir, dentry* d, unsigned int)
{
    super_block* sb = dir->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    // Zero means no record has been taken yet; the loop tests it to tell the first pass from the
    // second.
    hfsplus_set_dentry_cnid(d, 0);
    u32 cnid = 0, linkid = 0;
    {
        // The search guard lives only in this block, so it is released before hfsplus_iget runs.
        hfsplus_find_guard fd(sbi->cat_tree);
        if (fd.error())
            return ERR_PTR(fd.error());
        int err = hfsplus_cat_build_key(sb, fd->search_key, (u32)dir->i_ino, &d->d_name);
        if (err)
            return ERR_PTR(err);
        for (;;) {
            hfsplus_cat_entry entry;
            err = hfsplus_brec_read(fd.get(), &entry, sizeof(entry));
            if (err == -ENOENT) {
                // A missing name is not an error: the dentry is added without an inode. The second
                // pass ends here too if the iNode file is absent.
                d_add(d, nullptr);
                return nullptr;
            }
            if (err)
                return ERR_PTR(err);
            u16 type = be16_to_cpu(entry.type);
            if (type == HFSPLUS_FOLDER) {
                // A record shorter than its struct would leave fields of entry unfilled, so the
                // length is checked before the id is used.
                if (fd->entrylength < (int)sizeof(hfsplus_cat_folder))
                    return ERR_PTR(-EIO);
                cnid = be32_to_cpu(entry.folder.id);
                // A folder that is its own ancestor would turn the dentry tree into a cycle.
                if (d_lineage_has_ino(d->d_parent, cnid)) {
                    pr_err("hfs: folder %.*s loops back to folder %u above it\n", (int)d->d_name.len,
                           d->d_name.name, cnid);
                    return ERR_PTR(-EIO);
                }
                hfsplus_set_dentry_cnid(d, cnid);
                break;
            }
            if (type != HFSPLUS_FILE) {
                pr_err("hfs: invalid catalog entry type in lookup\n");
                return ERR_PTR(-EIO);
            }
            if (fd->entrylength < (int)sizeof(hfsplus_cat_file))
                return ERR_PTR(-EIO);
            cnid = be32_to_cpu(entry.file.id);
            // On the second pass the dentry already holds the link record's id, which must not be
            // replaced by the id of the file behind it.
            if (!is_hardlink_record(sb, &entry.file)) {
                if (!hfsplus_dentry_cnid(d))
                    hfsplus_set_dentry_cnid(d, cnid);
                break;
            }
            if (hfsplus_dentry_cnid(d)) {
                // A link that leads to another link: take it as a file.
                cnid = hfsplus_dentry_cnid(d);
                linkid = 0;
                break;
            }
            hfsplus_set_dentry_cnid(d, cnid);
            // In a link record the dev field holds the link number, so 7 gives the name iNode7.
            linkid = be32_to_cpu(entry.file.permissions.dev);
            char name[32];
            qstr str = QSTR_INIT(name, (u32)snprintf(name, sizeof(name), "iNode%d", (int)linkid));
            err = hfsplus_cat_build_key(sb, fd->search_key, (u32)sbi->private_dir->i_ino, &str);
            if (err)
                return ERR_PTR(err);
        }
    }
    inode* i = hfsplus_iget(sb, cnid);
    if (IS_ERR(i))
        return ERR_CAST(i);
    if (S_ISREG(i->i_mode))
        HFSPLUS_I(i)->linkid = linkid;
    d_add(d, i);
    return nullptr;
}

// One 16-bit unit of a name takes at most three bytes in UTF-8; the extra byte stays outside the
// length given to hfsplus_uni2asc.
constexpr int NAME_BUF = 3 * HFSPLUS_MAX_STRLEN + 1;

// Position 0 is the dot entry, 1 is the dot-dot entry, and from 2 on each position is one catalog
// record. The size of a folder counts the first two as well, so an empty folder has size 2.
int hfsplus_readdir(file* filp, void* dirent, filldir_t filldir)
{
    inode* i = file_inode(filp);
    super_block* sb = i->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    if (filp->f_pos >= i->i_size)
        return 0;

    hfsplus_find_guard fd(sbi->cat_tree);
    if (fd.error())
        return fd.error();
    char* strbuf = static_cast<char*>(kmalloc(NAME_BUF, GFP_KERNEL));
    if (!strbuf)
        return -ENOMEM;
    // Frees the name buffer on every return below, including the error paths inside the loop.
    struct [[nodiscard]] buf_release {
        char* p;
        explicit buf_release(char* buf) : p(buf) {}
        ~buf_release() { kfree(p); }
        buf_release(const buf_release&) = delete;
        buf_release& operator=(const buf_release&) = delete;
    } release{strbuf};

    hfsplus_cat_entry entry;
    // A key with no name finds the folder's thread record, which sorts ahead of its children and
    // holds the parent's id.
    hfsplus_cat_build_key(sb, fd->search_key, (u32)i->i_ino, nullptr);
    int err = hfsplus_brec_find(fd.get(), hfs_find_rec_by_key);
    if (err)
        return err;

    if (filp->f_pos == 0) {
        // A negative result means the entry was not taken. The position stays as it was, so the
        // next call offers the same entry again.
        if (filldir(dirent, ".", 1, 0, i->i_ino, DT_DIR) < 0)
            return 0;
        filp->f_pos = 1;
    }
    if (filp->f_pos == 1) {
        // The length comes from disk; one larger than entry would overrun it on the stack.
        if (fd->entrylength > (int)sizeof(entry) || fd->entrylength < 0)
            return -EIO;
        hfsplus_bnode_read(fd->bnode, &entry, fd->entryoffset, fd->entrylength);
        if (be16_to_cpu(entry.type) != HFSPLUS_FOLDER_THREAD) {
            pr_err("hfs: bad catalog folder thread\n");
            return -EIO;
        }
        if (fd->entrylength < HFSPLUS_MIN_THREAD_SZ) {
            pr_err("hfs: truncated catalog thread\n");
            return -EIO;
        }
        if (filldir(dirent, "..", 2, 1, be32_to_cpu(entry.thread.parentID), DT_DIR) < 0)
            return 0;
        filp->f_pos = 2;
    }
    if (filp->f_pos >= i->i_size)
        return 0;
    // The move is relative to the thread record: position 2 steps 1 record to the first child,
    // position 5 steps 4 records to the fourth.
    err = hfsplus_brec_goto(fd.get(), (int)(filp->f_pos - 1));
    if (err)
        return err;

    for (;;) {
        // The size promised another entry, so a key with a different parent means size and catalog
        // disagree. Going on would list another folder's children.
        if (be32_to_cpu(fd->key->cat.parent) != i->i_ino) {
            pr_err("hfs: walked past end of dir\n");
            return -EIO;
        }
        if (fd->entrylength > (int)sizeof(entry) || fd->entrylength < 0)
            return -EIO;
        hfsplus_bnode_read(fd->bnode, &entry, fd->entryoffset, fd->entrylength);
        u16 type = be16_to_cpu(entry.type);
        // Goes in as the room available and comes back as the name's length, so it is set afresh
        // for each record.
        int len = NAME_BUF - 1;
        err = hfsplus_uni2asc(sb, &fd->key->cat.name, strbuf, &len);
        if (err)
            return err;
        bool full = false;
        if (type == HFSPLUS_FOLDER) {
            if (fd->entrylength < (int)sizeof(hfsplus_cat_folder)) {
                pr_err("hfs: small dir entry\n");
                return -EIO;
            }
            // The private folder is left out of the listing but still uses up a position, which
            // keeps positions and catalog records in step.
            u32 id = be32_to_cpu(entry.folder.id);
            if (!sbi->private_dir || sbi->private_dir->i_ino != id)
                full = filldir(dirent, strbuf, len, filp->f_pos, id, DT_DIR) < 0;
        } else if (type == HFSPLUS_FILE) {
            if (fd->entrylength < (int)sizeof(hfsplus_cat_file)) {
                pr_err("hfs: small file entry\n");
                return -EIO;
            }
            full = filldir(dirent, strbuf, len, filp->f_pos, be32_to_cpu(entry.file.id), DT_REG) < 0;
        } else {
            pr_err("hfs: bad catalog entry type\n");
            return -EIO;
        }
        if (full)
            break;
        filp->f_pos++;
        if (filp->f_pos >= i->i_size)
            return 0;
        err = hfsplus_brec_goto(fd.get(), 1);
        if (err)
            return err;
    }

    // The caller's buffer is full: remember where this listing stands.
    hfsplus_readdir_data* rd = static_cast<hfsplus_readdir_data*>(filp->f_private);
    // One such record exists per open file, made the first time its buffer fills and reused later.
    // It stays on the folder's open_dir_list until hfsplus_dir_release removes it.
    if (!rd) {
        rd = static_cast<hfsplus_readdir_data*>(kmalloc(sizeof(*rd), GFP_KERNEL));
        if (!rd)
            return -ENOMEM;
        filp->f_private = rd;
        rd->filp = filp;
        list_add(&rd->list, &HFSPLUS_I(i)->open_dir_list);
    }
    // This is the key of the entry that did not fit, the one f_pos still points at.
    memcpy(&rd->key, fd->key, sizeof(rd->key));
    return 0;
}

// A file whose listing never filled a buffer has no saved record, and then there is nothing to
// undo.
int hfsplus_dir_release(inode* i, file* filp)
{
    hfsplus_readdir_data* rd = static_cast<hfsplus_readdir_data*>(filp->f_private);
    if (rd) {
        mutex_guard g(&i->i_mutex);
        list_del(&rd->list);
        kfree(rd);
    }
    return 0;
}

// One attempt at making a node, run through hfsplus_retry_for_space. The inode comes first because
// its number is the id of the catalog record, and the dentry is filled in last, when nothing can
// fail any more.
int make_node(inode* dir, dentry* d, umode_t mode, dev_t rdev)
{
    hfsplus_volume* sbi = HFSPLUS_SB(dir->i_sb);
    mutex_guard g(&sbi->vh_mutex);
    inode* i = hfsplus_new_inode(dir->i_sb, mode);
    if (!i)
        return -ENOSPC;
    if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode))
        init_special_inode(i, mode, rdev);

    int res = hfsplus_create_cat((u32)i->i_ino, dir, &d->d_name, i);
    if (!res) {
        // A lack of support for security attributes is no failure. Any other error takes the
        // catalog record out again, and the caller gets that first error, not the result of the
        // removal.
        res = hfsplus_init_security(i, dir, &d->d_name);
        if (res == -EOPNOTSUPP)
            res = 0;
        else if (res)
            hfsplus_delete_cat((u32)i->i_ino, dir, &d->d_name);
    }
    if (res) {
        // With the link count at zero, the final iput discards the inode instead of keeping it
        // cached.
        clear_nlink(i);
        hfsplus_delete_inode(i);
        iput(i);
        return res;
    }
    hfsplus_instantiate(d, i, (u32)i->i_ino);
    mark_inode_dirty(i);
    return 0;
}

int hfsplus_mknod(inode* dir, dentry* d, umode_t mode, dev_t rdev)
{
    // Each try takes and drops vh_mutex inside make_node, so the mutex is not held by this path
    // between tries.
    return hfsplus_retry_for_space(dir->i_sb, [&] { return make_node(dir, d, mode, rdev); });
}

int hfsplus_create(inode* dir, dentry* d, umode_t mode, bool) { return hfsplus_mknod(dir, d, mode, 0); }

int hfsplus_mkdir(inode* dir, dentry* d, umode_t mode) { return hfsplus_mknod(dir, d, mode | S_IFDIR, 0); }

// The target text is stored before the catalog record is made, so a failure there leaves no name
// behind. The length includes the closing zero byte: a target of abc stores 4 bytes.
int make_symlink(inode* dir, dentry* d, const char* symname)
{
    hfsplus_volume* sbi = HFSPLUS_SB(dir->i_sb);
    mutex_guard g(&sbi->vh_mutex);
    inode* i = hfsplus_new_inode(dir->i_sb, S_IFLNK | S_IRWXUGO);
    if (!i)
        return -ENOSPC;
    int res = page_symlink(i, symname, (int)strlen(symname) + 1);
    if (!res)
        res = hfsplus_create_cat((u32)i->i_ino, dir, &d->d_name, i);
    if (!res) {
        res = hfsplus_init_security(i, dir, &d->d_name);
        if (res == -EOPNOTSUPP)
            res = 0;
        else if (res)
            hfsplus_delete_cat((u32)i->i_ino, dir, &d->d_name);
    }
    if (res) {
        clear_nlink(i);
        hfsplus_delete_inode(i);
        iput(i);
        return res;
    }
    hfsplus_instantiate(d, i, (u32)i->i_ino);
    mark_inode_dirty(i);
    return 0;
}

int hfsplus_symlink(inode* dir, dentry* d, const char* symname)
{
    return hfsplus_retry_for_space(dir->i_sb, [&] { return make_symlink(dir, d, symname); });
}

// Say file 40 has the name a and gets a second name b. Its record moves to the private folder
// under an iNode name, a new record 50 takes over the name a, and record 51 is made for b. Both
// dentries then share inode 40, and file_count has grown by two. A later link adds just one
// record.
int hfsplus_link(dentry* src_dentry, inode* dst_dir, dentry* dst_dentry)
{
    hfsplus_volume* sbi = HFSPLUS_SB(dst_dir->i_sb);
    inode* i = src_dentry->d_inode;
    inode* src_dir = src_dentry->d_parent->d_inode;
    if (HFSPLUS_IS_RSRC(i) || !S_ISREG(i->i_mode))
        return -EPERM;
    if (!sbi->private_dir)
        return -EPERM;

    mutex_guard g(&sbi->vh_mutex);
    if (i->i_ino == hfsplus_dentry_cnid(src_dentry)) {
        // First link: the file itself moves into the private folder.
        char name[32];
        u32 id;
        for (;;) {
            get_random_bytes(&id, sizeof(id));
            // Keeps the number within 30 bits, so it is never negative when printed with %d. If
            // the name is already taken, the loop draws another.
            id &= 0x3fffffff;
            qstr str = QSTR_INIT(name, (u32)snprintf(name, sizeof(name), "iNode%d", (int)id));
            int res = hfsplus_rename_cat((u32)i->i_ino, src_dir, &src_dentry->d_name, sbi->private_dir, &str);
            if (!res)
                break;
            if (res != -EEXIST)
                return res;
        }
        // Set before hfsplus_create_cat, which gets the inode but no link number of its own.
        HFSPLUS_I(i)->linkid = id;
        u32 cnid = sbi->next_cnid++;
        hfsplus_set_dentry_cnid(src_dentry, cnid);
        int res = hfsplus_create_cat(cnid, src_dir, &src_dentry->d_name, i);
        if (res)
            return res;
        sbi->file_count++;
    }
    u32 cnid = sbi->next_cnid++;
    int res = hfsplus_create_cat(cnid, dst_dir, &dst_dentry->d_name, i);
    if (res)
        return res;
    inc_nlink(i);
    hfsplus_instantiate(dst_dentry, i, cnid);
    // The new dentry needs its own reference to the inode, besides the one src_dentry holds.
    ihold(i);
    i->i_ctime = hfsplus_now_sec();
    mark_inode_dirty(i);
    sbi->file_count++;
    hfsplus_mark_mdb_dirty(dst_dir->i_sb);
    return 0;
}

// What happens depends on the record under the name. A file's own record goes together with the
// file, or moves to the private folder if the file is open. A link record goes alone while other
// names remain; with the last one, the file in the private folder goes too unless it is open.
int hfsplus_unlink(inode* dir, dentry* d)
{
    hfsplus_volume* sbi = HFSPLUS_SB(dir->i_sb);
    inode* i = d->d_inode;
    if (HFSPLUS_IS_RSRC(i))
        return -EPERM;

    u32 cnid = hfsplus_dentry_cnid(d);
    // The entry is the file's own record unless it is a hard link's.
    hfsplus_loaded_rsrc rsrc(i->i_ino == cnid ? i : nullptr);
    // One of the two gets the inode and the other gets null, depending on whether the name is a
    // link. Both are set up before vh_mutex is taken.
    hfsplus_loaded_rsrc linked(i->i_ino != cnid ? i : nullptr);
    // Freed once vh_mutex is let go: that takes the fork's i_mutex, which
    // a growth of the fork holds while its commit for room waits for
    // vh_mutex.
    hfsplus_loaded_rsrc* to_free = nullptr;
    int res;
    {
        mutex_guard g(&sbi->vh_mutex);
        if (i->i_ino == cnid && atomic_read(&HFSPLUS_I(i)->opencnt) && sbi->private_dir) {
            // Still open: it lives on in the private folder until closed.
            char name[32];
            qstr str = QSTR_INIT(name, (u32)snprintf(name, sizeof(name), "temp%lu", i->i_ino));
            res = hfsplus_rename_cat((u32)i->i_ino, dir, &d->d_name, sbi->private_dir, &str);
            if (!res) {
                i->i_flags |= S_DEAD;
                drop_nlink(i);
            }
            return res;
        }
        res = hfsplus_delete_cat(cnid, dir, &d->d_name, !rsrc);
        if (res)
            return res;

        if (i->i_nlink > 0)
            drop_nlink(i);
        // The file's own record is gone, so no name is left whatever the count said.
        if (i->i_ino == cnid)
            clear_nlink(i);
        if (!i->i_nlink) {
            if (i->i_ino != cnid) {
                sbi->file_count--;
                if (!atomic_read(&HFSPLUS_I(i)->opencnt)) {
                    // The last link name is gone, so the file itself follows. It is looked up by
                    // its inode number, since the entry's name is not its name in the private
                    // folder.
                    res = hfsplus_delete_cat((u32)i->i_ino, sbi->private_dir, nullptr, !linked);
                    if (!res) {
                        to_free = &linked;
                        hfsplus_delete_inode(i);
                    }
                } else {
                    // The file's own record stays in the private folder while the file is open;
                    // only the link record has gone.
                    i->i_flags |= S_DEAD;
                }
            } else {
                to_free = &rsrc;
                hfsplus_delete_inode(i);
            }
        } else {
            sbi->file_count--;
        }
    }
    if (to_free)
        to_free->free_fork();
    i->i_ctime = hfsplus_now_sec();
    mark_inode_dirty(i);
    return res;
}

int hfsplus_rmdir(inode* dir, dentry* d)
{
    hfsplus_volume* sbi = HFSPLUS_SB(dir->i_sb);
    inode* i = d->d_inode;
    // Size 2 is an empty folder, as only the dot and dot-dot entries are counted.
    if (i->i_size != 2)
        return -ENOTEMPTY;
    mutex_guard g(&sbi->vh_mutex);
    int res = hfsplus_delete_cat((u32)i->i_ino, dir, &d->d_name);
    if (res)
        return res;
    clear_nlink(i);
    i->i_ctime = hfsplus_now_sec();
    hfsplus_delete_inode(i);
    mark_inode_dirty(i);
    return 0;
}

int hfsplus_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    // An existing target is removed first. This happens before the rename and outside any lock
    // taken here, because hfsplus_rmdir and hfsplus_unlink take vh_mutex themselves.
    if (new_dentry->d_inode) {
        int res = S_ISDIR(new_dentry->d_inode->i_mode) ? hfsplus_rmdir(new_dir, new_dentry)
                                                        : hfsplus_unlink(new_dir, new_dentry);
        if (res)
            return res;
    }
    int res = hfsplus_retry_for_space(old_dir->i_sb, [&] {
        // The dentry's id is passed, not the inode number, so renaming a hard link moves that
        // link's record and leaves the file in the private folder alone.
        return hfsplus_rename_cat(hfsplus_dentry_cnid(old_dentry), old_dir, &old_dentry->d_name, new_dir,
                                  &new_dentry->d_name);
    });
    if (!res)
        new_dentry->d_private = old_dentry->d_private;
    return res;
}

}  // namespace

const inode_operations hfsplus_dir_inode_operations = {
    .lookup = hfsplus_lookup,
    .create = hfsplus_create,
    .link = hfsplus_link,
    .unlink = hfsplus_unlink,
    .symlink = hfsplus_symlink,
    .mkdir = hfsplus_mkdir,
    .rmdir = hfsplus_rmdir,
    .mknod = hfsplus_mknod,
    .rename = hfsplus_rename,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = hfsplus_listxattr,
    .removexattr = hfsplus_removexattr,
};

// Reading a folder as plain bytes is refused by generic_read_dir; entries come through
// hfsplus_readdir, whose saved state the release hook frees.
const file_operations hfsplus_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = hfsplus_readdir,
    .unlocked_ioctl = hfsplus_ioctl,
    .release = hfsplus_dir_release,
    .fsync = hfsplus_file_fsync,
};
