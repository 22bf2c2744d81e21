// Directories kept inside their inode.  The inline data holds the parent's
// inode number (standing for "..") and two runs of ordinary directory
// entries: 56 bytes in the block-map area and the whole "data" attribute
// value.  A directory that outgrows them becomes a one-block directory.
#include "inline_internal.h"
#include "dir.h"
#include "ext4_jbd2.h"
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Looks up, adds, removes and lists the entries of an inline directory directly in the inode's
// buffer, and builds the block form when they no longer fit. Lookup, add, delete, listing and the
// emptiness test first load the inode's buffer, then take xattr_sem and test the inline flag again
// under it, because an add may have moved the directory to a block in the meantime. When the flag
// is gone they clear has_inline_data, or return 0 from an add, so that the caller turns to the
// block. An add tries the block-map area, then the attribute value, then conversion. Adding raises
// i_version, which makes an open listing find its record boundary again.
char* inline_block_area(ext4_iloc* iloc) { return (char*)ext4_raw_inode(iloc)->i_block; }

// Without the filetype feature the on-disk byte is no type, and a value at or past EXT4_FT_MAX
// would index beyond the table, so both give DT_UNKNOWN.
unsigned char inline_dtype(super_block* sb, int filetype)
{
    if (!EXT4_HAS_INCOMPAT_FEATURE(sb, EXT4_FEATURE_INCOMPAT_FILETYPE) || filetype >= EXT4_FT_MAX)
        return DT_UNKNOWN;
    return ext4_filetype_table[filetype];
}

// Places one entry in the run given by inline_start and inline_size. It returns 1 when the entry
// is stored, which callers tell apart from 0, meaning that the directory is in block form. -ENOSPC
// means that this run has no room and another place may be tried.
int ext4_add_dirent_to_inline(handle_t* handle, dentry* d, inode* i, ext4_iloc* iloc, void* inline_start,
                              int inline_size)
{
    inode* dir = d->d_parent->d_inode;
    const char* name = (const char*)d->d_name.name;
    int namelen = d->d_name.len;
    ext4_dir_entry_2* de;
    int err;

    err = ext4_find_dest_de(dir, i, iloc->bh, inline_start, inline_size, name, namelen, &de);
    if (err)
        return err;
    // Both runs lie in the inode's own buffer, so this one journal access covers either. It must
    // precede the insertion, which changes the buffer.
    err = ext4_journal_get_write_access(handle, iloc->bh);
    if (err)
        return err;
    ext4_insert_dentry(i, de, inline_size, name, namelen);
    dir->i_mtime = dir->i_ctime = ext4_current_time(dir);
    ext4_update_dx_flag(dir);
    // ext4_read_inline_dir compares this counter with the file's saved version to notice that its
    // offset may no longer be a record start.
    dir->i_version++;
    ext4_mark_inode_dirty(handle, dir);
    return 1;
}

// Stretches the last record of a run so that the run ends new_size bytes
// from its start; a run not yet holding records gets one free record.
int ext4_update_final_de(char* de_buf, int old_size, int new_size)
{
    ext4_dir_entry_2 *de = (ext4_dir_entry_2*)de_buf, *prev;
    char* limit;
    int de_len;

    // An old size of 0 means there is no chain to walk: a single record with inode 0, which marks
    // it free, covers the whole run.
    if (!old_size) {
        de->inode = 0;
        de->rec_len = ext4_rec_len_to_disk(new_size, new_size);
        return 0;
    }
    limit = de_buf + old_size;
    do {
        // When the loop ends, de points just past the run, so prev is what still names the last
        // record.
        prev = de;
        de_len = ext4_rec_len_from_disk(de->rec_len, old_size);
        // A damaged chain would never reach the end.
        if (de_len < EXT4_DIR_REC_LEN(1))
            return -EIO;
        de_buf += de_len;
        de = (ext4_dir_entry_2*)de_buf;
    } while (de_buf < limit);
    // The last record takes the whole difference. With a last record of 56 bytes, an old size of
    // 80 and a new size of 4084, it becomes 56 + 4084 - 80 = 4060 bytes, starting at 24 and ending
    // at 4084.
    prev->rec_len = ext4_rec_len_to_disk(de_len + new_size - old_size, new_size);
    return 0;
}

// Opens the attribute value as a second run of entries.
int ext4_update_inline_dir(handle_t* handle, inode* dir, ext4_iloc* iloc)
{
    int old_size = EXT4_I(dir)->i_inline_size - EXT4_MIN_INLINE_DATA_SIZE;
    int new_size = ext4_get_max_inline_value_size(dir, iloc);
    int ret;

    // The gain has to exceed the smallest record with a one-byte name, 12 bytes. From an old size
    // of 0, a possible value of 12 bytes is refused and one of 16 is accepted.
    if (new_size - old_size <= EXT4_DIR_REC_LEN(1))
        return -ENOSPC;
    ret = ext4_update_inline_data(handle, dir, new_size + EXT4_MIN_INLINE_DATA_SIZE);
    if (ret)
        return ret;
    // The value's position and i_inline_size are read only after the resize, since both depend on
    // the attribute as it now stands. old_size was saved before it and says where the existing
    // chain ends.
    ret = ext4_update_final_de((char*)ext4_get_inline_xattr_pos(dir, iloc), old_size,
                               EXT4_I(dir)->i_inline_size - EXT4_MIN_INLINE_DATA_SIZE);
    if (ret)
        return ret;
    // The directory size counts both places: 60 bytes of block-map area plus a 40-byte value gives
    // 100.
    dir->i_size = EXT4_I(dir)->i_disksize = EXT4_I(dir)->i_inline_size;
    return 0;
}

// The record at a directory position, with the run that holds it.
ext4_dir_entry_2* ext4_get_inline_entry(inode* i, ext4_iloc* iloc, unsigned int offset, char** inline_start,
                                        int* inline_size)
{
    char* inline_pos;

    if (offset < EXT4_MIN_INLINE_DATA_SIZE) {
        inline_pos = inline_block_area(iloc);
        *inline_size = EXT4_MIN_INLINE_DATA_SIZE;
    } else {
        inline_pos = (char*)ext4_get_inline_xattr_pos(i, iloc);
        offset -= EXT4_MIN_INLINE_DATA_SIZE;
        *inline_size = ext4_get_inline_size(i) - EXT4_MIN_INLINE_DATA_SIZE;
    }
    if (inline_start)
        *inline_start = inline_pos;
    return (ext4_dir_entry_2*)(inline_pos + offset);
}

// The first record boundary at or after 'pos'.  Going back instead would
// list again the entry whose record absorbed a removed successor.
unsigned int inline_dir_resync(char* dir_buf, int inline_size, loff_t pos)
{
    unsigned int i = 0;

    while ((loff_t)i < pos && (int)i < inline_size) {
        if (!i) {
            i += EXT4_INLINE_DOTDOT_SIZE;
            continue;
        }
        // The length field may be read only if a record header still fits in the buffer.
        if ((int)i + EXT4_DIR_REC_LEN(0) > inline_size)
            break;
        ext4_dir_entry_2* de = (ext4_dir_entry_2*)(dir_buf + i);
        unsigned int rlen = ext4_rec_len_from_disk(de->rec_len, inline_size);
        // A damaged record stops the walk; the entry check reports it.
        if (rlen < EXT4_DIR_REC_LEN(1))
            break;
        i += rlen;
    }
    return i;
}

}  // namespace

extern "C" {

// Builds the directory block from buf, a copy of the inline data with both runs back to back. Real
// "." and ".." records replace the bare parent number, the other records follow unchanged, and the
// last one is stretched over the rest of the block.
int ext4_finish_convert_inline_dir(handle_t* handle, inode* i, buffer_head* dir_block, void* buf, int inline_size)
{
    unsigned int blocksize = i->i_sb->s_blocksize;
    char* target = dir_block->b_data;
    int err, csum_size = 0, header_size;
    ext4_dir_entry_2* de;

    de = ext4_init_dot_dotdot(i, (ext4_dir_entry_2*)target, blocksize, 0,
                              le32_to_cpu(((ext4_dir_entry_2*)buf)->inode), 1);
    // Normally 24 bytes, 12 for each of "." and "..". It replaces the 4-byte parent number, so 60
    // inline bytes fill 60 - 4 + 24 = 80 bytes of the block.
    header_size = (char*)de - target;
    memcpy(de, (char*)buf + EXT4_INLINE_DOTDOT_SIZE, inline_size - EXT4_INLINE_DOTDOT_SIZE);

    if (ext4_has_metadata_csum(i->i_sb))
        csum_size = sizeof(ext4_dir_entry_tail);
    i_size_write(i, blocksize);
    EXT4_I(i)->i_disksize = blocksize;
    // With checksums the chain must stop short of the tail: in a 4096-byte block with a 12-byte
    // tail it ends at 4084.
    err = ext4_update_final_de(target, inline_size - EXT4_INLINE_DOTDOT_SIZE + header_size, blocksize - csum_size);
    if (err)
        return err;
    if (csum_size)
        initialize_dirent_tail(EXT4_DIRENT_TAIL(target, blocksize), blocksize);
    // The contents were made in memory, so the buffer is marked valid without a read from disk.
    set_buffer_uptodate(dir_block);
    err = ext4_handle_dirty_dirent_node(handle, i, dir_block);
    if (!err)
        ext4_set_buffer_verified(dir_block);
    return err;
}

// Sets up the block-map area only; the attribute value is opened later, by the first add that
// finds this area full.
int ext4_try_create_inline_dir(handle_t* handle, inode* parent, inode* i)
{
    int ret, inline_size = EXT4_MIN_INLINE_DATA_SIZE;
    ext4_dir_entry_2* de;
    ext4_iloc iloc;

    ret = ext4_get_inode_loc(i, &iloc);
    if (ret)
        return ret;
    ret = ext4_prepare_inline_data(handle, i, inline_size);
    if (ret)
        goto out;

    // Only the parent's number stands for "..": the rest is one free
    // record.
    de = (ext4_dir_entry_2*)inline_block_area(&iloc);
    de->inode = cpu_to_le32(parent->i_ino);
    de = (ext4_dir_entry_2*)((char*)de + EXT4_INLINE_DOTDOT_SIZE);
    de->inode = 0;
    // 60 - 4 leaves one free record of 56 bytes, so the first add finds a well-formed chain.
    de->rec_len = ext4_rec_len_to_disk(inline_size - EXT4_INLINE_DOTDOT_SIZE, inline_size);
    // One link is the name in the parent, the other the directory's own ".", which is counted
    // although no record holds it.
    set_nlink(i, 2);
    i->i_size = EXT4_I(i)->i_disksize = inline_size;
out:
    brelse(iloc.bh);
    return ret;
}

// On a hit, returns the inode's buffer with its reference held, because *res_dir points into it;
// the caller releases it. A null result covers a miss, an error and a directory that is no longer
// inline, the last shown by *has_inline_data being 0.
buffer_head* ext4_find_inline_entry(inode* dir, const qstr* d_name, ext4_dir_entry_2** res_dir, int* has_inline_data)
{
    ext4_iloc iloc;
    char* inline_start;
    int inline_size, ret;

    if (ext4_get_inode_loc(dir, &iloc))
        return nullptr;

    down_read(&EXT4_I(dir)->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline_data = 0;
        goto out;
    }

    inline_start = inline_block_area(&iloc) + EXT4_INLINE_DOTDOT_SIZE;
    inline_size = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
    ret = search_dir(iloc.bh, inline_start, inline_size, dir, d_name, 0, res_dir);
    if (ret == 1)
        goto out_find;
    if (ret < 0)
        goto out;
    // At the minimum size there is no attribute value to search.
    if (ext4_get_inline_size(dir) == EXT4_MIN_INLINE_DATA_SIZE)
        goto out;

    inline_start = (char*)ext4_get_inline_xattr_pos(dir, &iloc);
    inline_size = ext4_get_inline_size(dir) - EXT4_MIN_INLINE_DATA_SIZE;
    ret = search_dir(iloc.bh, inline_start, inline_size, dir, d_name, 0, res_dir);
    if (ret == 1)
        goto out_find;
out:
    brelse(iloc.bh);
    iloc.bh = nullptr;
// A hit jumps past the brelse above, which passes the buffer reference to the caller.
out_find:
    up_read(&EXT4_I(dir)->xattr_sem);
    return iloc.bh;
}

// Returns 1 when the entry was stored inline, a negative error, or 0 when the directory is in
// block form and the caller still has to add the entry there.
int ext4_try_add_inline_entry(handle_t* handle, dentry* d, inode* i)
{
    inode* dir = d->d_parent->d_inode;
    int ret, inline_size;
    char* inline_start;
    ext4_iloc iloc;

    ret = ext4_get_inode_loc(dir, &iloc);
    if (ret)
        return ret;

    down_write(&EXT4_I(dir)->xattr_sem);
    if (!ext4_has_inline_data(dir))
        goto out;

    inline_start = inline_block_area(&iloc) + EXT4_INLINE_DOTDOT_SIZE;
    inline_size = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
    ret = ext4_add_dirent_to_inline(handle, d, i, &iloc, inline_start, inline_size);
    // Only lack of room leads on to the next place; success and other errors end here.
    if (ret != -ENOSPC)
        goto out;

    inline_size = EXT4_I(dir)->i_inline_size - EXT4_MIN_INLINE_DATA_SIZE;
    // Zero means that the attribute value is not yet in use. If opening it gives -ENOSPC, the size
    // read again is still 0, so the second attempt is skipped and conversion follows.
    if (!inline_size) {
        ret = ext4_update_inline_dir(handle, dir, &iloc);
        if (ret && ret != -ENOSPC)
            goto out;
        inline_size = EXT4_I(dir)->i_inline_size - EXT4_MIN_INLINE_DATA_SIZE;
    }
    if (inline_size) {
        inline_start = (char*)ext4_get_inline_xattr_pos(dir, &iloc);
        ret = ext4_add_dirent_to_inline(handle, d, i, &iloc, inline_start, inline_size);
        if (ret != -ENOSPC)
            goto out;
    }

    // Full: the directory moves to a block, where the caller adds the
    // entry.
    ret = ext4_convert_inline_data_nolock(handle, dir, &iloc);
out:
    ext4_mark_inode_dirty(handle, dir);
    up_write(&EXT4_I(dir)->xattr_sem);
    brelse(iloc.bh);
    return ret;
}

// de_del must point into bh, the inode's buffer as returned by ext4_find_inline_entry. The run is
// worked out again here from the entry's address.
int ext4_delete_inline_entry(handle_t* handle, inode* dir, ext4_dir_entry_2* de_del, buffer_head* bh,
                             int* has_inline_data)
{
    int err, inline_size;
    char* inline_start;
    ext4_iloc iloc;

    err = ext4_get_inode_loc(dir, &iloc);
    if (err)
        return err;

    down_write(&EXT4_I(dir)->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline_data = 0;
        goto out;
    }
    // The block-map area comes before the attribute space within the inode, so a distance under 60
    // bytes from its start means the first run. The deletion walks from the start of the run to
    // find the preceding record, so it needs the right one.
    if ((char*)de_del - inline_block_area(&iloc) < EXT4_MIN_INLINE_DATA_SIZE) {
        inline_start = inline_block_area(&iloc) + EXT4_INLINE_DOTDOT_SIZE;
        inline_size = EXT4_MIN_INLINE_DATA_SIZE - EXT4_INLINE_DOTDOT_SIZE;
    } else {
        inline_start = (char*)ext4_get_inline_xattr_pos(dir, &iloc);
        inline_size = ext4_get_inline_size(dir) - EXT4_MIN_INLINE_DATA_SIZE;
    }

    err = ext4_journal_get_write_access(handle, bh);
    if (err)
        goto out;
    err = ext4_generic_delete_entry(handle, dir, de_del, bh, inline_start, inline_size, 0);
    if (err)
        goto out;
    err = ext4_mark_inode_dirty(handle, dir);
out:
    up_write(&EXT4_I(dir)->xattr_sem);
    brelse(iloc.bh);
    // -ENOENT is returned to the caller but not reported as a filesystem error.
    if (err && err != -ENOENT)
        ext4_std_error(dir->i_sb, err);
    return err;
}

// Lists from a private copy of the inline data, so filldir runs after xattr_sem has been released.
// f_pos counts bytes in the inline layout, with 0 standing for both "." and "..".
int ext4_read_inline_dir(file* filp, void* dirent, filldir_t filldir, int* has_inline_data)
{
    inode* i = filp->f_path.dentry->d_inode;
    super_block* sb = i->i_sb;
    unsigned int offset, parent_ino;
    int error = 0, stored = 0, ret, inline_size;
    char* dir_buf = nullptr;
    ext4_iloc iloc;
    loff_t dir_size;

    ret = ext4_get_inode_loc(i, &iloc);
    if (ret)
        return ret;

    down_read(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        up_read(&EXT4_I(i)->xattr_sem);
        *has_inline_data = 0;
        goto out;
    }
    inline_size = ext4_get_inline_size(i);
    // GFP_NOFS keeps memory reclaim from re-entering the filesystem while xattr_sem is held.
    dir_buf = (char*)kmalloc(inline_size, GFP_NOFS);
    if (!dir_buf) {
        ret = -ENOMEM;
        up_read(&EXT4_I(i)->xattr_sem);
        goto out;
    }
    ret = ext4_read_inline_data(i, dir_buf, inline_size, &iloc);
    up_read(&EXT4_I(i)->xattr_sem);
    if (ret < 0)
        goto out;
    // A successful read leaves a non-negative result in ret, which must not reach the caller as
    // the outcome of the listing.
    ret = 0;

    // Records never lie beyond the inline data, whatever the size says.
    dir_size = i->i_size < inline_size ? i->i_size : inline_size;
    parent_ino = le32_to_cpu(((ext4_dir_entry_2*)dir_buf)->inode);
    offset = filp->f_pos;
    while (!error && !stored && filp->f_pos < dir_size) {
    revalidate:
        // The directory changed since the last call: resume at a record
        // boundary.
        if (filp->f_version != i->i_version) {
            offset = inline_dir_resync(dir_buf, inline_size, filp->f_pos);
            filp->f_pos = offset;
            filp->f_version = i->i_version;
        }
        while (!error && filp->f_pos < dir_size) {
            // "." and ".." have no records here, so they are made up from the inode's own number
            // and the stored parent number. The position then moves to 4, the first real record.
            if (filp->f_pos == 0) {
                error = filldir(dirent, ".", 1, 0, i->i_ino, DT_DIR);
                if (error)
                    break;
                stored++;
                error = filldir(dirent, "..", 2, 0, parent_ino, DT_DIR);
                if (error)
                    break;
                stored++;
                filp->f_pos = offset = EXT4_INLINE_DOTDOT_SIZE;
                continue;
            }
            ext4_dir_entry_2* de = (ext4_dir_entry_2*)(dir_buf + offset);
            // The header must fit in the buffer before the entry check reads its fields. A bad
            // record ends the listing with the count of entries passed on so far.
            if ((int)offset + EXT4_DIR_REC_LEN(0) > inline_size ||
                ext4_check_dir_entry(i, filp, de, iloc.bh, dir_buf, inline_size, offset)) {
                ret = stored;
                goto out;
            }
            unsigned int rlen = ext4_rec_len_from_disk(de->rec_len, inline_size);
            // offset moves ahead of f_pos here. f_pos follows only once filldir has taken the
            // entry, so a refused entry is offered again on the next call.
            offset += rlen;
            if (le32_to_cpu(de->inode)) {
                u64 version = filp->f_version;
                error = filldir(dirent, de->name, de->name_len, filp->f_pos, le32_to_cpu(de->inode),
                                inline_dtype(sb, de->file_type));
                if (error)
                    break;
                // If the saved version changed during filldir, the position is checked again
                // before the walk goes on.
                if (version != filp->f_version)
                    goto revalidate;
                stored++;
            }
            // Free records advance the position too, though nothing is reported for them.
            filp->f_pos += rlen;
        }
        offset = 0;
    }
out:
    kfree(dir_buf);
    brelse(iloc.bh);
    return ret;
}

// Walks both runs and returns 0 at the first record with a nonzero inode number; free records do
// not count as contents.
int empty_inline_dir(inode* dir, int* has_inline_data)
{
    ext4_dir_entry_2* de;
    ext4_iloc iloc;
    unsigned int offset;
    int err, ret = 1;

    err = ext4_get_inode_loc(dir, &iloc);
    if (err) {
        EXT4_ERROR_INODE(dir, "error %d getting inode %lu block", err, dir->i_ino);
        return 1;
    }

    down_read(&EXT4_I(dir)->xattr_sem);
    if (!ext4_has_inline_data(dir)) {
        *has_inline_data = 0;
        goto out;
    }
    de = (ext4_dir_entry_2*)inline_block_area(&iloc);
    if (!le32_to_cpu(de->inode)) {
        ext4_warning(dir->i_sb, "bad inline directory (dir #%lu) - no `..'", dir->i_ino);
        goto out;
    }

    offset = EXT4_INLINE_DOTDOT_SIZE;
    while ((loff_t)offset < dir->i_size && (int)offset < ext4_get_inline_size(dir)) {
        char* inline_pos;
        int inline_len;

        de = ext4_get_inline_entry(dir, &iloc, offset, &inline_pos, &inline_len);
        if ((char*)de + EXT4_DIR_REC_LEN(0) > inline_pos + inline_len ||
            ext4_check_dir_entry(dir, nullptr, de, iloc.bh, inline_pos, inline_len, offset)) {
            ext4_warning(dir->i_sb,
                         "bad inline directory (dir #%lu) - inode %u, rec_len %u, name_len %dinline size %d\n",
                         dir->i_ino, le32_to_cpu(de->inode), le16_to_cpu(de->rec_len), de->name_len, inline_len);
            goto out;
        }
        if (le32_to_cpu(de->inode)) {
            ret = 0;
            goto out;
        }
        // A 56-byte record at offset 4 leads to 60, at which ext4_get_inline_entry switches to the
        // attribute value.
        offset += ext4_rec_len_from_disk(de->rec_len, inline_len);
    }
out:
    up_read(&EXT4_I(dir)->xattr_sem);
    brelse(iloc.bh);
    return ret;
}

// Gives access to the parent number for a caller that reads or replaces "..". Only the inode field
// of *parent_de has meaning, since the bytes after it already belong to the first record. On
// success the caller owns the buffer reference; on failure *retval holds the error and *parent_de
// is left unset. No lock is taken and the inline flag is not tested here.
buffer_head* ext4_get_first_inline_block(inode* i, ext4_dir_entry_2** parent_de, int* retval)
{
    ext4_iloc iloc;

    *retval = ext4_get_inode_loc(i, &iloc);
    if (*retval)
        return nullptr;
    *parent_de = (ext4_dir_entry_2*)inline_block_area(&iloc);
    return iloc.bh;
}

}  // extern "C"
