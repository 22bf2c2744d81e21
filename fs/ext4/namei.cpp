// ext4's name operations: lookup, create, mknod, mkdir, symlink, link,
// unlink, rmdir and rename, the parent lookup of exported handles, and
// inserting a name into a directory in its linear, indexed or inline form.
// Each change runs in one journal handle sized up front and is retried
// from the start when space ran out and a commit may free some.
#include <drelm/kdev_t.h>
#include <drelm/string.h>

#include "dir.h"
#include "ext4.h"
#include "ext4_jbd2.h"
#include "ext4_extents.h"
#include "xattr.h"

namespace {

// Journal credits of the operations: with extents, and without.
int credits(super_block* sb, int with_extents, int without)
{
    return EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? with_extents : without;
}
int create_credits(super_block* sb) { return credits(sb, 42, 23); }
int link_credits(super_block* sb) { return credits(sb, 39, 20); }
int unlink_credits(super_block* sb) { return credits(sb, 31, 12); }
int rename_credits(super_block* sb) { return credits(sb, 72, 34); }
int slow_symlink_credits(super_block* sb) { return credits(sb, 40, 21); }
constexpr int SLOW_SYMLINK_FIRST_CREDITS = 10;

// A non-indexed directory is limited by the 16-bit link count.
int ext4_dir_link_max(inode* dir) { return !is_dx(dir) && dir->i_nlink >= EXT4_LINK_MAX; }
int ext4_dir_link_empty(inode* dir) { return dir->i_nlink == 2 || dir->i_nlink == 1; }

// Dropping a link from a directory stops at 2, and a count of 1 ("many")
// stays.
void ext4_dec_count(handle_t*, inode* i)
{
    if (!S_ISDIR(i->i_mode) || i->i_nlink > 2)
        drop_nlink(i);
}

int ext4_add_nondir(handle_t* handle, dentry* d, inode* i)
{
    int err = ext4_add_entry(handle, d, i);
    if (!err) {
        ext4_mark_inode_dirty(handle, i);
        unlock_new_inode(i);
        d_instantiate(d, i);
        return 0;
    }
    drop_nlink(i);
    unlock_new_inode(i);
    iput(i);
    return err;
}

}  // namespace

void ext4_inc_count(handle_t*, inode* i)
{
    inc_nlink(i);
    if (is_dx(i) && i->i_nlink > 1) {
        // Past the 16-bit count (or from "many") the count is 1: many.
        if (i->i_nlink >= EXT4_LINK_MAX || i->i_nlink == 2) {
            set_nlink(i, 1);
            EXT4_SET_RO_COMPAT_FEATURE(i->i_sb, EXT4_FEATURE_RO_COMPAT_DIR_NLINK);
        }
    }
}

// ---------------------------------------------------------------------------
// Inserting a name.

int ext4_add_entry(handle_t* handle, dentry* d, inode* i)
{
    inode* dir = d->d_parent->d_inode;
    buffer_head* bh;
    ext4_dir_entry_2* de;
    ext4_dir_entry_tail* t;
    super_block* sb;
    int retval;
    int dx_fallback = 0;
    unsigned blocksize;
    ext4_lblk_t block, blocks;
    int csum_size = 0;

    if (ext4_has_metadata_csum(dir->i_sb))
        csum_size = sizeof(ext4_dir_entry_tail);

    sb = dir->i_sb;
    blocksize = sb->s_blocksize;
    if (!d->d_name.len)
        return -EINVAL;

    if (ext4_has_inline_data(dir)) {
        retval = ext4_try_add_inline_entry(handle, d, i);
        if (retval < 0)
            return retval;
        if (retval == 1)
            return 0;
    }

    if (is_dx(dir)) {
        retval = ext4_dx_add_entry(handle, d, i);
        if (retval != ERR_BAD_DX_DIR)
            return retval;
        // A damaged index: the directory becomes a linear one.
        ext4_clear_inode_flag(dir, EXT4_INODE_INDEX);
        dx_fallback++;
        ext4_mark_inode_dirty(handle, dir);
    }
    blocks = dir->i_size >> sb->s_blocksize_bits;
    for (block = 0; block < blocks; block++) {
        bh = ext4_read_dirblock(dir, block, DIRENT);
        if (IS_ERR(bh))
            return PTR_ERR(bh);

        retval = add_dirent_to_buf(handle, d, i, nullptr, bh);
        if (retval != -ENOSPC) {
            brelse(bh);
            return retval;
        }

        if (blocks == 1 && !dx_fallback && EXT4_HAS_COMPAT_FEATURE(sb, EXT4_FEATURE_COMPAT_DIR_INDEX))
            return make_indexed_dir(handle, d, i, bh);
        brelse(bh);
    }
    bh = ext4_append(handle, dir, &block);
    if (IS_ERR(bh))
        return PTR_ERR(bh);
    de = (ext4_dir_entry_2*)bh->b_data;
    de->inode = 0;
    de->rec_len = ext4_rec_len_to_disk(blocksize - csum_size, blocksize);

    if (csum_size) {
        t = EXT4_DIRENT_TAIL(bh->b_data, blocksize);
        initialize_dirent_tail(t, blocksize);
    }

    retval = add_dirent_to_buf(handle, d, i, de, bh);
    brelse(bh);
    return retval;
}

// ---------------------------------------------------------------------------
// Lookup.

static dentry* ext4_lookup(inode* dir, dentry* d, unsigned int)
{
    inode* i;
    ext4_dir_entry_2* de;
    buffer_head* bh;

    if (d->d_name.len > EXT4_NAME_LEN)
        return ERR_PTR(-ENAMETOOLONG);

    bh = ext4_find_entry(dir, &d->d_name, &de, nullptr);
    i = nullptr;
    if (bh) {
        u32 ino = le32_to_cpu(de->inode);
        brelse(bh);
        if (!ext4_valid_inum(dir->i_sb, ino)) {
            EXT4_ERROR_INODE(dir, "bad inode number: %u", ino);
            return ERR_PTR(-EIO);
        }
        if (unlikely(ino == dir->i_ino)) {
            EXT4_ERROR_INODE(dir, "'%.*s' linked to parent dir", (int)d->d_name.len, d->d_name.name);
            return ERR_PTR(-EIO);
        }
        if (unlikely(d_lineage_has_ino(d->d_parent, ino))) {
            EXT4_ERROR_INODE(dir, "'%.*s' linked to a directory above it", (int)d->d_name.len, d->d_name.name);
            return ERR_PTR(-EIO);
        }
        i = ext4_iget(dir->i_sb, ino);
        if (i == ERR_PTR(-ESTALE)) {
            EXT4_ERROR_INODE(dir, "deleted inode referenced: %u", ino);
            return ERR_PTR(-EIO);
        }
        if (IS_ERR(i))
            return ERR_CAST(i);
    }
    return d_splice_alias(i, d);
}

dentry* ext4_get_parent(dentry* child)
{
    u32 ino;
    static const qstr dotdot = QSTR_INIT("..", 2);
    ext4_dir_entry_2* de;
    buffer_head* bh;

    bh = ext4_find_entry(child->d_inode, &dotdot, &de, nullptr);
    if (!bh)
        return ERR_PTR(-ENOENT);
    ino = le32_to_cpu(de->inode);
    brelse(bh);

    if (!ext4_valid_inum(child->d_inode->i_sb, ino)) {
        EXT4_ERROR_INODE(child->d_inode, "bad parent inode number: %u", ino);
        return ERR_PTR(-EIO);
    }
    return d_obtain_alias(ext4_iget(child->d_inode->i_sb, ino));
}

// ---------------------------------------------------------------------------
// Creating.

static int ext4_create(inode* dir, dentry* d, umode_t mode, bool)
{
    handle_t* handle;
    inode* i;
    int err, retries = 0;

retry:
    i = ext4_new_inode_start_handle(dir, mode, &d->d_name, 0, nullptr, EXT4_HT_DIR, create_credits(dir->i_sb));
    handle = ext4_journal_current_handle();
    err = PTR_ERR(i);
    if (!IS_ERR(i)) {
        i->i_op = &ext4_file_inode_operations;
        i->i_fop = &ext4_file_operations;
        ext4_set_aops(i);
        err = ext4_add_nondir(handle, d, i);
        if (!err && ext4_is_dirsync(dir))
            ext4_handle_sync(handle);
    }
    if (handle)
        ext4_journal_stop(handle);
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return err;
}

static int ext4_mknod(inode* dir, dentry* d, umode_t mode, dev_t rdev)
{
    handle_t* handle;
    inode* i;
    int err, retries = 0;

    if (!new_valid_dev(rdev))
        return -EINVAL;

retry:
    i = ext4_new_inode_start_handle(dir, mode, &d->d_name, 0, nullptr, EXT4_HT_DIR, create_credits(dir->i_sb));
    handle = ext4_journal_current_handle();
    err = PTR_ERR(i);
    if (!IS_ERR(i)) {
        init_special_inode(i, i->i_mode, rdev);
        i->i_op = &ext4_special_inode_operations;
        err = ext4_add_nondir(handle, d, i);
        if (!err && ext4_is_dirsync(dir))
            ext4_handle_sync(handle);
    }
    if (handle)
        ext4_journal_stop(handle);
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return err;
}

// The first block of a new directory: "." and "..".
static int ext4_init_new_dir(handle_t* handle, inode* dir, inode* i)
{
    buffer_head* dir_block = nullptr;
    ext4_dir_entry_2* de;
    ext4_dir_entry_tail* t;
    ext4_lblk_t block = 0;
    unsigned int blocksize = dir->i_sb->s_blocksize;
    int csum_size = 0;
    int err;

    if (ext4_has_metadata_csum(dir->i_sb))
        csum_size = sizeof(ext4_dir_entry_tail);

    if (ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA)) {
        err = ext4_try_create_inline_dir(handle, dir, i);
        if (err < 0 && err != -ENOSPC)
            return err;
        if (!err)
            return 0;
    }

    i->i_size = 0;
    dir_block = ext4_append(handle, i, &block);
    if (IS_ERR(dir_block))
        return PTR_ERR(dir_block);
    err = ext4_journal_get_write_access(handle, dir_block);
    if (err)
        goto out;
    de = (ext4_dir_entry_2*)dir_block->b_data;
    ext4_init_dot_dotdot(i, de, blocksize, csum_size, dir->i_ino, 0);
    set_nlink(i, 2);
    if (csum_size) {
        t = EXT4_DIRENT_TAIL(dir_block->b_data, blocksize);
        initialize_dirent_tail(t, blocksize);
    }

    err = ext4_handle_dirty_dirent_node(handle, i, dir_block);
    if (err)
        goto out;
    ext4_set_buffer_verified(dir_block);
out:
    brelse(dir_block);
    return err;
}

static int ext4_mkdir(inode* dir, dentry* d, umode_t mode)
{
    handle_t* handle;
    inode* i;
    int err, retries = 0;

    if (ext4_dir_link_max(dir))
        return -EMLINK;

retry:
    i = ext4_new_inode_start_handle(dir, S_IFDIR | mode, &d->d_name, 0, nullptr, EXT4_HT_DIR,
                                    create_credits(dir->i_sb));
    handle = ext4_journal_current_handle();
    err = PTR_ERR(i);
    if (IS_ERR(i))
        goto out_stop;

    i->i_op = &ext4_dir_inode_operations;
    i->i_fop = &ext4_dir_operations;
    err = ext4_init_new_dir(handle, dir, i);
    if (err)
        goto out_clear_inode;
    err = ext4_mark_inode_dirty(handle, i);
    if (!err)
        err = ext4_add_entry(handle, d, i);
    if (err) {
    out_clear_inode:
        // Nothing may point at it: its eviction frees it.
        clear_nlink(i);
        unlock_new_inode(i);
        ext4_mark_inode_dirty(handle, i);
        iput(i);
        goto out_stop;
    }
    ext4_inc_count(handle, dir);
    ext4_update_dx_flag(dir);
    err = ext4_mark_inode_dirty(handle, dir);
    if (err)
        goto out_clear_inode;
    unlock_new_inode(i);
    d_instantiate(d, i);
    if (ext4_is_dirsync(dir))
        ext4_handle_sync(handle);

out_stop:
    if (handle)
        ext4_journal_stop(handle);
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return err;
}

static int ext4_symlink(inode* dir, dentry* d, const char* symname)
{
    handle_t* handle;
    inode* i;
    int l, err, retries = 0;
    int nblocks;

    l = strlen(symname) + 1;
    if (l > (int)dir->i_sb->s_blocksize)
        return -ENAMETOOLONG;

    // A slow link's first handle only allocates the inode and puts it on
    // the orphan list; the name comes in a second one.
    if (l > EXT4_N_BLOCKS * 4)
        nblocks = SLOW_SYMLINK_FIRST_CREDITS;
    else
        nblocks = create_credits(dir->i_sb);
retry:
    i = ext4_new_inode_start_handle(dir, S_IFLNK | S_IRWXUGO, &d->d_name, 0, nullptr, EXT4_HT_DIR, nblocks);
    handle = ext4_journal_current_handle();
    err = PTR_ERR(i);
    if (IS_ERR(i))
        goto out_stop;

    if (l > EXT4_N_BLOCKS * 4) {
        i->i_op = &ext4_symlink_inode_operations;
        ext4_set_aops(i);
        // Writing the page may wait for a commit: no handle may be held.
        // Until the name exists the orphan list owns the inode.
        drop_nlink(i);
        err = ext4_orphan_add(handle, i);
        ext4_journal_stop(handle);
        if (err)
            goto err_drop_inode;
        err = __page_symlink(i, symname, l, 1);
        if (err)
            goto err_drop_inode;
        handle = ext4_journal_start(dir, EXT4_HT_DIR, slow_symlink_credits(dir->i_sb));
        if (IS_ERR(handle)) {
            err = PTR_ERR(handle);
            goto err_drop_inode;
        }
        set_nlink(i, 1);
        err = ext4_orphan_del(handle, i);
        if (err) {
            ext4_journal_stop(handle);
            clear_nlink(i);
            goto err_drop_inode;
        }
    } else {
        // The target lives in the block map: no extent tree.
        ext4_clear_inode_flag(i, EXT4_INODE_EXTENTS);
        i->i_op = &ext4_fast_symlink_inode_operations;
        memcpy((char*)&EXT4_I(i)->i_data, symname, l);
        i->i_size = l - 1;
    }
    EXT4_I(i)->i_disksize = i->i_size;
    err = ext4_add_nondir(handle, d, i);
    if (!err && ext4_is_dirsync(dir))
        ext4_handle_sync(handle);

out_stop:
    if (handle)
        ext4_journal_stop(handle);
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return err;
err_drop_inode:
    unlock_new_inode(i);
    iput(i);
    return err;
}

static int ext4_link(dentry* old_dentry, inode* dir, dentry* d)
{
    handle_t* handle;
    inode* i = old_dentry->d_inode;
    int err, retries = 0;

    if (i->i_nlink >= EXT4_LINK_MAX)
        return -EMLINK;

retry:
    handle = ext4_journal_start(dir, EXT4_HT_DIR, link_credits(dir->i_sb));
    if (IS_ERR(handle))
        return PTR_ERR(handle);

    if (ext4_is_dirsync(dir))
        ext4_handle_sync(handle);

    i->i_ctime = ext4_current_time(i);
    ext4_inc_count(handle, i);
    ihold(i);

    err = ext4_add_entry(handle, d, i);
    if (!err) {
        ext4_mark_inode_dirty(handle, i);
        d_instantiate(d, i);
    } else {
        drop_nlink(i);
        iput(i);
    }
    ext4_journal_stop(handle);
    if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
        goto retry;
    return err;
}

// ---------------------------------------------------------------------------
// Removing.

static int ext4_unlink(inode* dir, dentry* d)
{
    int retval;
    inode* i;
    buffer_head* bh;
    ext4_dir_entry_2* de;
    handle_t* handle = nullptr;

    retval = -ENOENT;
    bh = ext4_find_entry(dir, &d->d_name, &de, nullptr);
    if (!bh)
        goto end_unlink;

    i = d->d_inode;

    retval = -EIO;
    if (le32_to_cpu(de->inode) != i->i_ino)
        goto end_unlink;

    handle = ext4_journal_start(dir, EXT4_HT_DIR, unlink_credits(dir->i_sb));
    if (IS_ERR(handle)) {
        retval = PTR_ERR(handle);
        handle = nullptr;
        goto end_unlink;
    }

    if (ext4_is_dirsync(dir))
        ext4_handle_sync(handle);

    if (!i->i_nlink) {
        ext4_warning(i->i_sb, "Deleting nonexistent file (%lu), %d", i->i_ino, i->i_nlink);
        set_nlink(i, 1);
    }
    retval = ext4_delete_entry(handle, dir, de, bh);
    if (retval)
        goto end_unlink;
    dir->i_ctime = dir->i_mtime = ext4_current_time(dir);
    ext4_update_dx_flag(dir);
    ext4_mark_inode_dirty(handle, dir);
    drop_nlink(i);
    if (!i->i_nlink)
        ext4_orphan_add(handle, i);
    i->i_ctime = ext4_current_time(i);
    ext4_mark_inode_dirty(handle, i);
    retval = 0;

end_unlink:
    brelse(bh);
    if (handle)
        ext4_journal_stop(handle);
    return retval;
}

static int ext4_rmdir(inode* dir, dentry* d)
{
    int retval;
    inode* i;
    buffer_head* bh;
    ext4_dir_entry_2* de;
    handle_t* handle = nullptr;

    retval = -ENOENT;
    bh = ext4_find_entry(dir, &d->d_name, &de, nullptr);
    if (!bh)
        goto end_rmdir;

    i = d->d_inode;

    retval = -EIO;
    if (le32_to_cpu(de->inode) != i->i_ino)
        goto end_rmdir;

    retval = -ENOTEMPTY;
    if (!empty_dir(i))
        goto end_rmdir;

    handle = ext4_journal_start(dir, EXT4_HT_DIR, unlink_credits(dir->i_sb));
    if (IS_ERR(handle)) {
        retval = PTR_ERR(handle);
        handle = nullptr;
        goto end_rmdir;
    }

    if (ext4_is_dirsync(dir))
        ext4_handle_sync(handle);

    retval = ext4_delete_entry(handle, dir, de, bh);
    if (retval)
        goto end_rmdir;
    if (!ext4_dir_link_empty(i))
        ext4_warning(i->i_sb, "empty directory has too many links (%d)", i->i_nlink);
    i->i_version++;
    clear_nlink(i);
    // The disk size stays: with no links left, truncation does the rest.
    i->i_size = 0;
    ext4_orphan_add(handle, i);
    i->i_ctime = dir->i_ctime = dir->i_mtime = ext4_current_time(i);
    ext4_mark_inode_dirty(handle, i);
    ext4_dec_count(handle, dir);
    ext4_update_dx_flag(dir);
    ext4_mark_inode_dirty(handle, dir);

end_rmdir:
    brelse(bh);
    if (handle)
        ext4_journal_stop(handle);
    return retval;
}

// ---------------------------------------------------------------------------
// Rename.

// The first block of a directory and its ".." entry (checked before it is
// used).
static buffer_head* ext4_get_first_dir_block(inode* i, int* retval, ext4_dir_entry_2** parent_de, int* inlined)
{
    buffer_head* bh;

    if (!ext4_has_inline_data(i)) {
        bh = ext4_read_dirblock(i, 0, EITHER);
        if (IS_ERR(bh)) {
            *retval = PTR_ERR(bh);
            return nullptr;
        }
        ext4_dir_entry_2* de = (ext4_dir_entry_2*)bh->b_data;
        if (ext4_check_dir_entry(i, nullptr, de, bh, bh->b_data, bh->b_size, 0)) {
            brelse(bh);
            *retval = -EIO;
            return nullptr;
        }
        *parent_de = ext4_next_entry(de, i->i_sb->s_blocksize);
        if (ext4_check_dir_entry(i, nullptr, *parent_de, bh, bh->b_data, bh->b_size,
                                 (char*)*parent_de - bh->b_data)) {
            brelse(bh);
            *retval = -EIO;
            return nullptr;
        }
        return bh;
    }

    *inlined = 1;
    return ext4_get_first_inline_block(i, parent_de, retval);
}

static int ext4_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    handle_t* handle;
    inode *old_inode, *new_inode;
    buffer_head *old_bh, *new_bh, *dir_bh;
    ext4_dir_entry_2 *old_de, *new_de;
    int retval, force_da_alloc = 0;
    int inlined = 0, new_inlined = 0;
    ext4_dir_entry_2* parent_de = nullptr;

    old_bh = new_bh = dir_bh = nullptr;

    handle = ext4_journal_start(old_dir, EXT4_HT_DIR, rename_credits(old_dir->i_sb));
    if (IS_ERR(handle))
        return PTR_ERR(handle);

    if (ext4_is_dirsync(old_dir) || ext4_is_dirsync(new_dir))
        ext4_handle_sync(handle);

    old_bh = ext4_find_entry(old_dir, &old_dentry->d_name, &old_de, nullptr);
    // The number is compared, not only found: a name replaced meanwhile
    // must not be moved.
    old_inode = old_dentry->d_inode;
    retval = -ENOENT;
    if (!old_bh || le32_to_cpu(old_de->inode) != old_inode->i_ino)
        goto end_rename;

    new_inode = new_dentry->d_inode;
    new_bh = ext4_find_entry(new_dir, &new_dentry->d_name, &new_de, &new_inlined);
    if (new_bh && !new_inode) {
        brelse(new_bh);
        new_bh = nullptr;
    }
    if (S_ISDIR(old_inode->i_mode)) {
        if (new_inode) {
            retval = -ENOTEMPTY;
            if (!empty_dir(new_inode))
                goto end_rename;
        }
        retval = -EIO;
        dir_bh = ext4_get_first_dir_block(old_inode, &retval, &parent_de, &inlined);
        if (!dir_bh)
            goto end_rename;
        retval = -EIO;
        if (le32_to_cpu(parent_de->inode) != old_dir->i_ino)
            goto end_rename;
        retval = -EMLINK;
        if (!new_inode && new_dir != old_dir && ext4_dir_link_max(new_dir))
            goto end_rename;
        retval = ext4_journal_get_write_access(handle, dir_bh);
        if (retval)
            goto end_rename;
    }
    if (!new_bh) {
        retval = ext4_add_entry(handle, new_dentry, old_inode);
        if (retval)
            goto end_rename;
    } else {
        retval = ext4_journal_get_write_access(handle, new_bh);
        if (retval)
            goto end_rename;
        new_de->inode = cpu_to_le32(old_inode->i_ino);
        if (EXT4_HAS_INCOMPAT_FEATURE(new_dir->i_sb, EXT4_FEATURE_INCOMPAT_FILETYPE))
            new_de->file_type = old_de->file_type;
        new_dir->i_version++;
        new_dir->i_ctime = new_dir->i_mtime = ext4_current_time(new_dir);
        ext4_mark_inode_dirty(handle, new_dir);
        if (!new_inlined) {
            retval = ext4_handle_dirty_dirent_node(handle, new_dir, new_bh);
            if (unlikely(retval)) {
                ext4_std_error(new_dir->i_sb, retval);
                goto end_rename;
            }
        }
        brelse(new_bh);
        new_bh = nullptr;
    }

    old_inode->i_ctime = ext4_current_time(old_inode);
    ext4_mark_inode_dirty(handle, old_inode);

    // A split of the directory may have moved the old entry: find it again
    // when it no longer is what was found.
    if (le32_to_cpu(old_de->inode) != old_inode->i_ino || old_de->name_len != old_dentry->d_name.len ||
        strncmp(old_de->name, (const char*)old_dentry->d_name.name, old_de->name_len) ||
        (retval = ext4_delete_entry(handle, old_dir, old_de, old_bh)) == -ENOENT) {
        buffer_head* old_bh2;
        ext4_dir_entry_2* old_de2;

        old_bh2 = ext4_find_entry(old_dir, &old_dentry->d_name, &old_de2, nullptr);
        if (old_bh2) {
            retval = ext4_delete_entry(handle, old_dir, old_de2, old_bh2);
            brelse(old_bh2);
        }
    }
    if (retval) {
        ext4_warning(old_dir->i_sb, "Deleting old file (%lu), %d, error=%d", old_dir->i_ino, old_dir->i_nlink,
                     retval);
    }

    if (new_inode) {
        ext4_dec_count(handle, new_inode);
        new_inode->i_ctime = ext4_current_time(new_inode);
    }
    old_dir->i_ctime = old_dir->i_mtime = ext4_current_time(old_dir);
    ext4_update_dx_flag(old_dir);
    if (dir_bh) {
        parent_de->inode = cpu_to_le32(new_dir->i_ino);
        if (!inlined) {
            if (is_dx(old_inode))
                retval = ext4_handle_dirty_dx_node(handle, old_inode, dir_bh);
            else
                retval = ext4_handle_dirty_dirent_node(handle, old_inode, dir_bh);
        } else {
            retval = ext4_mark_inode_dirty(handle, old_inode);
        }
        if (retval) {
            ext4_std_error(old_dir->i_sb, retval);
            goto end_rename;
        }
        ext4_dec_count(handle, old_dir);
        if (new_inode) {
            // An empty directory has no other parent.
            clear_nlink(new_inode);
        } else {
            ext4_inc_count(handle, new_dir);
            ext4_update_dx_flag(new_dir);
            ext4_mark_inode_dirty(handle, new_dir);
        }
    }
    ext4_mark_inode_dirty(handle, old_dir);
    if (new_inode) {
        ext4_mark_inode_dirty(handle, new_inode);
        if (!new_inode->i_nlink)
            ext4_orphan_add(handle, new_inode);
        if (!test_opt(new_dir->i_sb, NO_AUTO_DA_ALLOC))
            force_da_alloc = 1;
    }
    retval = 0;

end_rename:
    brelse(dir_bh);
    brelse(old_bh);
    brelse(new_bh);
    ext4_journal_stop(handle);
    // A file renamed over another should not be empty after a crash.
    if (retval == 0 && force_da_alloc)
        ext4_alloc_da_blocks(old_inode);
    return retval;
}

// ---------------------------------------------------------------------------
// The tables.

const inode_operations ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .follow_link = nullptr,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = nullptr,
    .put_link = nullptr,
    .create = ext4_create,
    .link = ext4_link,
    .unlink = ext4_unlink,
    .symlink = ext4_symlink,
    .mkdir = ext4_mkdir,
    .rmdir = ext4_rmdir,
    .mknod = ext4_mknod,
    .rename = ext4_rename,
    .setattr = ext4_setattr,
    .getattr = nullptr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = ext4_fiemap,
    .update_time = nullptr,
    .atomic_open = nullptr,
};

const inode_operations ext4_special_inode_operations = {
    .lookup = nullptr,
    .follow_link = nullptr,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = nullptr,
    .put_link = nullptr,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .setattr = ext4_setattr,
    .getattr = nullptr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = nullptr,
};
