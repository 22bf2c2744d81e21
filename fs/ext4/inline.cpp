// Small files kept inside their inode: the first 60 bytes in the block-map
// area, the rest in the value of the in-inode attribute "data" of the
// system name space.  Reading, writing through the page cache, truncating
// and converting to an ordinary block when the data no longer fits.
#include "inline_internal.h"
#include "ext4_jbd2.h"
#include "ext4_extents.h"
#include "extents_status.h"
#include "mballoc.h"
#include <drelm/err.h>
#include <drelm/fiemap.h>
#include <drelm/highmem.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

ext4_xattr_info inline_data_info(const void* value = nullptr, size_t len = 0)
{
    return {EXT4_XATTR_INDEX_SYSTEM, EXT4_XATTR_SYSTEM_DATA, value, len};
}

ext4_xattr_entry* inline_entry(inode* i, ext4_iloc* iloc)
{
    return (ext4_xattr_entry*)((char*)ext4_raw_inode(iloc) + EXT4_I(i)->i_inline_off);
}

char* inline_block_area(ext4_iloc* iloc) { return (char*)ext4_raw_inode(iloc)->i_block; }

int ext4_create_inline_data(handle_t* handle, inode* i, unsigned int len)
{
    ext4_xattr_ibody_search is = {};
    ext4_xattr_info xi;
    int error;

    is.s.not_found = -ENODATA;
    error = ext4_get_inode_loc(i, &is.iloc);
    if (error)
        return error;
    error = ext4_journal_get_write_access(handle, is.iloc.bh);
    if (error)
        goto out;

    if (len > EXT4_MIN_INLINE_DATA_SIZE)
        xi = inline_data_info(EXT4_ZERO_XATTR_VALUE, len - EXT4_MIN_INLINE_DATA_SIZE);
    else
        xi = inline_data_info("", 0);

    error = ext4_xattr_ibody_find(i, &xi, &is);
    if (error)
        goto out;
    if (!is.s.not_found) {
        EXT4_ERROR_INODE(i, "inline data attribute already present");
        error = -EIO;
        goto out;
    }
    error = ext4_xattr_ibody_inline_set(handle, i, &xi, &is);
    if (error) {
        if (error == -ENOSPC)
            ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        goto out;
    }

    memset(inline_block_area(&is.iloc), 0, EXT4_MIN_INLINE_DATA_SIZE);
    EXT4_I(i)->i_inline_off = (u16)((char*)is.s.here - (char*)ext4_raw_inode(&is.iloc));
    EXT4_I(i)->i_inline_size = xi.value_len + EXT4_MIN_INLINE_DATA_SIZE;
    ext4_clear_inode_flag(i, EXT4_INODE_EXTENTS);
    ext4_set_inode_flag(i, EXT4_INODE_INLINE_DATA);
    get_bh(is.iloc.bh);
    error = ext4_mark_iloc_dirty(handle, i, &is.iloc);
out:
    brelse(is.iloc.bh);
    return error;
}

int ext4_destroy_inline_data_nolock(handle_t* handle, inode* i)
{
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_xattr_ibody_search is = {};
    ext4_xattr_info xi = inline_data_info();
    int error;

    if (!ei->i_inline_off)
        return 0;
    is.s.not_found = -ENODATA;
    error = ext4_get_inode_loc(i, &is.iloc);
    if (error)
        return error;
    error = ext4_xattr_ibody_find(i, &xi, &is);
    if (error)
        goto out;
    error = ext4_journal_get_write_access(handle, is.iloc.bh);
    if (error)
        goto out;
    // An attribute already gone still leaves the flags to clear.
    if (!is.s.not_found) {
        error = ext4_xattr_ibody_inline_set(handle, i, &xi, &is);
        if (error)
            goto out;
    }

    memset(inline_block_area(&is.iloc), 0, EXT4_MIN_INLINE_DATA_SIZE);
    // The in-memory block map still holds the inline bytes read at load
    // time: it must not be taken for block numbers.
    memset(ei->i_data, 0, sizeof(ei->i_data));
    if (EXT4_HAS_INCOMPAT_FEATURE(i->i_sb, EXT4_FEATURE_INCOMPAT_EXTENTS)) {
        if (S_ISDIR(i->i_mode) || S_ISREG(i->i_mode) || S_ISLNK(i->i_mode)) {
            ext4_set_inode_flag(i, EXT4_INODE_EXTENTS);
            ext4_ext_tree_init(handle, i);
        }
    }
    ext4_clear_inode_flag(i, EXT4_INODE_INLINE_DATA);
    get_bh(is.iloc.bh);
    error = ext4_mark_iloc_dirty(handle, i, &is.iloc);
    ei->i_inline_off = 0;
    ei->i_inline_size = 0;
    ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
out:
    brelse(is.iloc.bh);
    if (error == -ENODATA)
        error = 0;
    return error;
}

// Reads inline data into page 0 (locked) and zeroes the rest of it.
int ext4_read_inline_page(inode* i, page* pg)
{
    ext4_iloc iloc;
    size_t len;
    int ret;

    if (!EXT4_I(i)->i_inline_off) {
        ext4_warning(i->i_sb, "inode %lu doesn't have inline data.", i->i_ino);
        return -EIO;
    }
    ret = ext4_get_inode_loc(i, &iloc);
    if (ret)
        return ret;
    len = (size_t)ext4_get_inline_size(i);
    if ((loff_t)len > i_size_read(i))
        len = i_size_read(i);
    char* kaddr = (char*)page_address(pg);
    ret = ext4_read_inline_data(i, kaddr, len, &iloc);
    zero_user_segment(pg, len, PAGE_SIZE);
    SetPageUptodate(pg);
    brelse(iloc.bh);
    return ret;
}

void ext4_restore_inline_data(handle_t* handle, inode* i, ext4_iloc* iloc, void* buf, int inline_size)
{
    ext4_create_inline_data(handle, i, inline_size);
    ext4_write_inline_data(i, iloc, buf, 0, inline_size);
    ext4_set_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
}

// Puts a failed conversion's inline bytes, still whole in the locked page
// 0, back into the inode, and gives back block 0 if it was mapped.
void undo_conversion(handle_t* handle, inode* i, page* pg, int inline_size)
{
    ext4_iloc iloc;
    buffer_head* bh = page_has_buffers(pg) ? page_buffers(pg) : nullptr;

    if (bh && buffer_mapped(bh)) {
        ext4_fsblk_t pblk = bh->b_blocknr;
        clear_buffer_mapped(bh);
        clear_buffer_new(bh);
        clear_buffer_dirty(bh);
        ext4_free_blocks(handle, i, nullptr, pblk, 1, ext4_should_journal_data(i) ? EXT4_FREE_FORGET : 0);
    }
    ext4_es_remove_extent(i, 0, 1);
    if (ext4_get_inode_loc(i, &iloc)) {
        ext4_std_error(i->i_sb, -EIO);
        return;
    }
    ext4_restore_inline_data(handle, i, &iloc, page_address(pg), inline_size);
    // As loaded: the in-memory block map holds the inline bytes, not a tree.
    memcpy(EXT4_I(i)->i_data, ext4_raw_inode(&iloc)->i_block, sizeof(EXT4_I(i)->i_data));
    if (ext4_mark_iloc_dirty(handle, i, &iloc))
        ext4_std_error(i->i_sb, -EIO);
}

int ext4_convert_inline_data_to_extent(address_space* mapping, inode* i, unsigned flags)
{
    int ret, needed_blocks, retries = 0;
    bool written_out = false;
    handle_t* handle;
    page* pg;
    unsigned from, to;

    if (!ext4_has_inline_data(i)) {
        ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        return 0;
    }
    needed_blocks = ext4_writepage_trans_blocks(i);

retry:
    handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, needed_blocks);
    if (IS_ERR(handle))
        return PTR_ERR(handle);

    // The transaction is running: no recursion into the filesystem.
    pg = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
    if (!pg) {
        ext4_journal_stop(handle);
        return -ENOMEM;
    }
    down_write(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        ret = 0;
        goto out;
    }

    // A delayed-allocation write that outgrew the inode left page 0 dirty
    // with block 0 only reserved; writeback allocates it and drops the
    // inline bytes in one handle.  Converted here, a commit would drop them
    // while block 0 is still a hole on the disk.
    if (page_has_buffers(pg) && buffer_delay(page_buffers(pg))) {
        unlock_page(pg);
        page_cache_release(pg);
        up_write(&EXT4_I(i)->xattr_sem);
        ext4_journal_stop(handle);
        if (written_out)
            return -EAGAIN;
        written_out = true;
        ret = filemap_write_and_wait_range(mapping, 0, PAGE_SIZE - 1);
        if (ret)
            return ret;
        goto retry;
    }

    from = 0;
    to = ext4_get_inline_size(i);
    if (!PageUptodate(pg)) {
        ret = ext4_read_inline_page(i, pg);
        if (ret < 0)
            goto out;
    }
    ret = ext4_destroy_inline_data_nolock(handle, i);
    if (ret)
        goto out;

    // Never an unwritten extent: its conversion waits for the page's I/O
    // and comes in a later commit than the one dropping the inline bytes,
    // and a cut between the two reads them back as zeros.
    ret = __block_write_begin(pg, from, to, ext4_should_journal_data(i) ? ext4_get_block_journalled : ext4_get_block);
    // Block 0 becomes the file's in this handle while the inline bytes are
    // only in the page: the commit must write the page first, or (with
    // journalled data) carry its bytes itself.
    if (ext4_should_order_data(i)) {
        int err = ext4_jbd2_file_inode(handle, i);
        if (!ret)
            ret = err;
    }
    if (!ret && ext4_should_journal_data(i)) {
        ret = ext4_walk_page_buffers(handle, page_buffers(pg), from, to, nullptr, do_journal_get_write_access);
        if (!ret) {
            ret = ext4_walk_page_buffers(handle, page_buffers(pg), from, to, nullptr, write_end_fn);
            ext4_set_inode_state(i, EXT4_STATE_JDATA);
        }
    }

    if (ret) {
        // The refusal takes nothing from the file: its bytes go back into
        // the inode in this handle, so no commit sees it without them.
        undo_conversion(handle, i, pg, to);
        unlock_page(pg);
        page_cache_release(pg);
        up_write(&EXT4_I(i)->xattr_sem);
        ext4_journal_stop(handle);
        if (ret == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries))
            goto retry;
        return ret;
    }
    // Journalled buffers are dirty in the journal already: dirtied here too
    // they would be written in place behind its back.
    if (!ext4_should_journal_data(i))
        block_commit_write(pg, from, to);
out:
    unlock_page(pg);
    page_cache_release(pg);
    up_write(&EXT4_I(i)->xattr_sem);
    ext4_journal_stop(handle);
    return ret < 0 ? ret : 0;
}

// Delayed allocation: the inline bytes become a dirty page with reserved
// blocks; writeback removes the inline data when it allocates them.
int da_convert_inline_data_once(address_space* mapping, inode* i, unsigned flags, void** fsdata)
{
    int ret = 0, inline_size;
    page* pg;

    pg = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
    if (!pg)
        return -ENOMEM;

    down_read(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
        goto out;
    }
    inline_size = ext4_get_inline_size(i);
    if (!PageUptodate(pg)) {
        ret = ext4_read_inline_page(i, pg);
        if (ret < 0)
            goto out;
    }
    ret = __block_write_begin(pg, 0, inline_size, ext4_da_get_block_prep);
    if (ret) {
        up_read(&EXT4_I(i)->xattr_sem);
        unlock_page(pg);
        page_cache_release(pg);
        truncate_inode_pages(i->i_mapping, i->i_size);
        ext4_truncate(i);
        return ret;
    }
    SetPageDirty(pg);
    SetPageUptodate(pg);
    ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    // Tells the write end that the page no longer goes inline.
    *fsdata = (void*)2;
out:
    up_read(&EXT4_I(i)->xattr_sem);
    unlock_page(pg);
    page_cache_release(pg);
    return ret < 0 ? ret : 0;
}

// The wait for space a commit may give back comes with neither the page
// lock nor xattr_sem held: the commit may need the page.
int ext4_da_convert_inline_data_to_extent(address_space* mapping, inode* i, unsigned flags, void** fsdata)
{
    int ret, retries = 0;
    do
        ret = da_convert_inline_data_once(mapping, i, flags, fsdata);
    while (ret == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries));
    return ret;
}

}  // namespace

extern "C" {

int ext4_has_inline_data(inode* i)
{
    return ext4_test_inode_flag(i, EXT4_INODE_INLINE_DATA) && EXT4_I(i)->i_inline_off;
}

// Without a lock: an inode that has no inline data now gets some only
// through a write that may create it (the state bit set), or through a
// failed conversion putting its bytes back.
bool ext4_may_have_inline_data(inode* i)
{
    return ext4_has_inline_data(i) || ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
}

int ext4_get_inline_size(inode* i)
{
    if (EXT4_I(i)->i_inline_off)
        return EXT4_I(i)->i_inline_size;
    return 0;
}

int ext4_get_max_inline_value_size(inode* i, ext4_iloc* iloc)
{
    ext4_disk_inode* raw_inode = ext4_raw_inode(iloc);
    long min_offs, free;
    ext4_xattr_entry* entry;
    ext4_xattr_ibody_header* header;

    min_offs = EXT4_INODE_SIZE(i->i_sb) - EXT4_GOOD_OLD_INODE_SIZE - EXT4_I(i)->i_extra_isize -
               (long)sizeof(ext4_xattr_ibody_header);

    // Nothing in the area yet: all of it but the header, the entry of
    // "data" and the end marker.
    if (!ext4_test_inode_state(i, EXT4_STATE_XATTR)) {
        free = min_offs - (long)EXT4_XATTR_LEN(4) - (long)sizeof(u32);
        return free > 0 ? (int)(free & ~EXT4_XATTR_ROUND) : 0;
    }

    header = IHDR(i, raw_inode);
    entry = IFIRST(header);
    char* end = (char*)raw_inode + EXT4_INODE_SIZE(i->i_sb);
    for (; !IS_LAST_ENTRY(entry); entry = EXT4_XATTR_NEXT(entry)) {
        if ((char*)EXT4_XATTR_NEXT(entry) >= end)
            return 0;
        if (!entry->e_value_block && entry->e_value_size) {
            long offs = le16_to_cpu(entry->e_value_offs);
            if (offs < min_offs)
                min_offs = offs;
        }
    }
    free = min_offs - ((char*)entry - (char*)IFIRST(header)) - (long)sizeof(u32);

    if (EXT4_I(i)->i_inline_off) {
        entry = (ext4_xattr_entry*)((char*)raw_inode + EXT4_I(i)->i_inline_off);
        free += le32_to_cpu(entry->e_value_size);
        return free > 0 ? (int)free : 0;
    }
    free -= EXT4_XATTR_LEN(4);
    if (free > EXT4_XATTR_ROUND)
        return (int)(free & ~EXT4_XATTR_ROUND);
    return 0;
}

int ext4_get_max_inline_size(inode* i)
{
    int error, max_inline_size;
    ext4_iloc iloc;

    if (EXT4_I(i)->i_extra_isize == 0)
        return 0;
    error = ext4_get_inode_loc(i, &iloc);
    if (error) {
        ext4_error_inode(i, __func__, __LINE__, 0, "can't get inode location %lu", i->i_ino);
        return 0;
    }
    down_read(&EXT4_I(i)->xattr_sem);
    max_inline_size = ext4_get_max_inline_value_size(i, &iloc);
    up_read(&EXT4_I(i)->xattr_sem);
    brelse(iloc.bh);
    if (!max_inline_size)
        return 0;
    return max_inline_size + EXT4_MIN_INLINE_DATA_SIZE;
}

int ext4_find_inline_data_nolock(inode* i)
{
    ext4_xattr_ibody_search is = {};
    ext4_xattr_info xi = inline_data_info();
    int error;

    if (EXT4_I(i)->i_extra_isize == 0)
        return 0;
    is.s.not_found = -ENODATA;
    error = ext4_get_inode_loc(i, &is.iloc);
    if (error)
        return error;
    error = ext4_xattr_ibody_find(i, &xi, &is);
    if (error)
        goto out;
    if (!is.s.not_found) {
        EXT4_I(i)->i_inline_off = (u16)((char*)is.s.here - (char*)ext4_raw_inode(&is.iloc));
        EXT4_I(i)->i_inline_size = EXT4_MIN_INLINE_DATA_SIZE + le32_to_cpu(is.s.here->e_value_size);
        ext4_set_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    }
out:
    brelse(is.iloc.bh);
    return error;
}

int ext4_read_inline_data(inode* i, void* buffer, unsigned int len, ext4_iloc* iloc)
{
    unsigned int cp_len;
    char* buf = (char*)buffer;

    if (!len)
        return 0;
    if (len > EXT4_I(i)->i_inline_size)
        len = EXT4_I(i)->i_inline_size;
    cp_len = len < EXT4_MIN_INLINE_DATA_SIZE ? len : EXT4_MIN_INLINE_DATA_SIZE;
    memcpy(buf, inline_block_area(iloc), cp_len);
    len -= cp_len;
    if (!len)
        return cp_len;

    ext4_xattr_entry* entry = inline_entry(i, iloc);
    if (len > le32_to_cpu(entry->e_value_size))
        len = le32_to_cpu(entry->e_value_size);
    memcpy(buf + cp_len, ext4_get_inline_xattr_pos(i, iloc), len);
    return cp_len + len;
}

void ext4_write_inline_data(inode* i, ext4_iloc* iloc, void* buffer, loff_t pos, unsigned int len)
{
    char* buf = (char*)buffer + pos;

    // Nothing is written outside the inline capacity.
    if (pos >= EXT4_I(i)->i_inline_size)
        return;
    if (pos + len > EXT4_I(i)->i_inline_size)
        len = EXT4_I(i)->i_inline_size - pos;
    if (pos < EXT4_MIN_INLINE_DATA_SIZE) {
        unsigned int cp_len = pos + len > EXT4_MIN_INLINE_DATA_SIZE ? EXT4_MIN_INLINE_DATA_SIZE - pos : len;
        memcpy(inline_block_area(iloc) + pos, buf, cp_len);
        len -= cp_len;
        buf += cp_len;
        pos += cp_len;
    }
    if (!len)
        return;
    pos -= EXT4_MIN_INLINE_DATA_SIZE;
    memcpy((char*)ext4_get_inline_xattr_pos(i, iloc) + pos, buf, len);
}

void* ext4_get_inline_xattr_pos(inode* i, ext4_iloc* iloc)
{
    ext4_xattr_ibody_header* header = IHDR(i, ext4_raw_inode(iloc));
    return (char*)IFIRST(header) + le16_to_cpu(inline_entry(i, iloc)->e_value_offs);
}

int ext4_update_inline_data(handle_t* handle, inode* i, unsigned int len)
{
    ext4_xattr_ibody_search is = {};
    ext4_xattr_info xi = inline_data_info();
    void* value = nullptr;
    int error;

    if (len <= EXT4_I(i)->i_inline_size)
        return 0;
    is.s.not_found = -ENODATA;
    error = ext4_get_inode_loc(i, &is.iloc);
    if (error)
        return error;
    error = ext4_xattr_ibody_find(i, &xi, &is);
    if (error)
        goto out;
    if (is.s.not_found) {
        EXT4_ERROR_INODE(i, "inline data attribute missing");
        error = -EIO;
        goto out;
    }

    len -= EXT4_MIN_INLINE_DATA_SIZE;
    value = kzalloc(len, GFP_NOFS);
    if (!value) {
        error = -ENOMEM;
        goto out;
    }
    error = ext4_xattr_ibody_get(i, xi.name_index, xi.name, value, len);
    if (error < 0)
        goto out;
    error = ext4_journal_get_write_access(handle, is.iloc.bh);
    if (error)
        goto out;

    xi.value = value;
    xi.value_len = len;
    error = ext4_xattr_ibody_inline_set(handle, i, &xi, &is);
    if (error)
        goto out;
    EXT4_I(i)->i_inline_off = (u16)((char*)is.s.here - (char*)ext4_raw_inode(&is.iloc));
    EXT4_I(i)->i_inline_size = EXT4_MIN_INLINE_DATA_SIZE + le32_to_cpu(is.s.here->e_value_size);
    ext4_set_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
    get_bh(is.iloc.bh);
    error = ext4_mark_iloc_dirty(handle, i, &is.iloc);
out:
    kfree(value);
    brelse(is.iloc.bh);
    return error;
}

int ext4_prepare_inline_data(handle_t* handle, inode* i, unsigned int len)
{
    int ret;

    if (!ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA))
        return -ENOSPC;
    if ((unsigned int)ext4_get_max_inline_size(i) < len)
        return -ENOSPC;
    down_write(&EXT4_I(i)->xattr_sem);
    // A fault or fallocate converts without i_mutex: once block 0 is the
    // file's, new inline data would take the place of its block map.
    if (!ext4_test_inode_state(i, EXT4_STATE_MAY_INLINE_DATA))
        ret = -ENOSPC;
    else if (ext4_has_inline_data(i))
        ret = ext4_update_inline_data(handle, i, len);
    else
        ret = ext4_create_inline_data(handle, i, len);
    up_write(&EXT4_I(i)->xattr_sem);
    return ret;
}

int ext4_readpage_inline(inode* i, page* pg)
{
    int ret = 0;

    down_read(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        up_read(&EXT4_I(i)->xattr_sem);
        return -EAGAIN;
    }
    if (!pg->index) {
        ret = ext4_read_inline_page(i, pg);
    } else if (!PageUptodate(pg)) {
        zero_user_segment(pg, 0, PAGE_SIZE);
        SetPageUptodate(pg);
    }
    up_read(&EXT4_I(i)->xattr_sem);
    unlock_page(pg);
    return ret >= 0 ? 0 : ret;
}

int ext4_try_to_write_inline_data(address_space* mapping, inode* i, loff_t pos, unsigned len, unsigned flags,
                                  page** pagep)
{
    handle_t* handle;
    page* pg;
    int ret;

    if (pos + len > ext4_get_max_inline_size(i))
        return ext4_convert_inline_data_to_extent(mapping, i, flags);

    handle = ext4_journal_start(i, EXT4_HT_INODE, 1);
    if (IS_ERR(handle))
        return PTR_ERR(handle);
    ret = ext4_prepare_inline_data(handle, i, pos + len);
    if (ret == -ENOSPC) {
        ext4_journal_stop(handle);
        return ext4_convert_inline_data_to_extent(mapping, i, flags);
    }
    if (ret)
        goto out;

    pg = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
    if (!pg) {
        ret = -ENOMEM;
        goto out;
    }
    down_read(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        ret = 0;
        goto out_release;
    }
    if (!PageUptodate(pg)) {
        ret = ext4_read_inline_page(i, pg);
        if (ret < 0)
            goto out_release;
    }
    up_read(&EXT4_I(i)->xattr_sem);
    // The handle stays running for the write end.
    *pagep = pg;
    return 1;

out_release:
    up_read(&EXT4_I(i)->xattr_sem);
    unlock_page(pg);
    page_cache_release(pg);
out:
    ext4_journal_stop(handle);
    return ret;
}

int ext4_write_inline_data_end(inode* i, loff_t pos, unsigned len, unsigned copied, page* pg)
{
    handle_t* handle = ext4_journal_current_handle();
    ext4_iloc iloc;
    int ret;

    if (copied < len && !PageUptodate(pg))
        return 0;

    ret = ext4_get_inode_loc(i, &iloc);
    if (!ret)
        ret = ext4_journal_get_write_access(handle, iloc.bh);
    if (ret) {
        ext4_std_error(i->i_sb, ret);
        brelse(iloc.bh);
        return 0;
    }
    down_write(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        up_write(&EXT4_I(i)->xattr_sem);
        brelse(iloc.bh);
        return 0;
    }
    ext4_write_inline_data(i, &iloc, page_address(pg), pos, len);
    SetPageUptodate(pg);
    // Write-back never sees an inline page.
    ClearPageDirty(pg);
    // The inode's buffer carries the data: it goes into this transaction.
    ret = ext4_mark_iloc_dirty(handle, i, &iloc);
    up_write(&EXT4_I(i)->xattr_sem);
    if (ret) {
        ext4_std_error(i->i_sb, ret);
        return 0;
    }
    return copied;
}

buffer_head* ext4_journalled_write_inline_data(inode* i, unsigned len, page* pg)
{
    ext4_iloc iloc;
    int ret;

    ret = ext4_get_inode_loc(i, &iloc);
    if (ret) {
        ext4_std_error(i->i_sb, ret);
        return nullptr;
    }
    down_write(&EXT4_I(i)->xattr_sem);
    ext4_write_inline_data(i, &iloc, page_address(pg), 0, len);
    up_write(&EXT4_I(i)->xattr_sem);
    return iloc.bh;
}

int ext4_da_write_inline_data_begin(address_space* mapping, inode* i, loff_t pos, unsigned len, unsigned flags,
                                    page** pagep, void** fsdata)
{
    handle_t* handle;
    page* pg;
    int ret, inline_size;

    handle = ext4_journal_start(i, EXT4_HT_INODE, 1);
    if (IS_ERR(handle))
        return PTR_ERR(handle);

    inline_size = ext4_get_max_inline_size(i);
    ret = -ENOSPC;
    if (inline_size >= pos + len) {
        ret = ext4_prepare_inline_data(handle, i, pos + len);
        if (ret && ret != -ENOSPC)
            goto out;
    }
    // The conversion journals nothing itself, but a refusal truncates the
    // page's blocks in a handle of its own and a retry waits for a commit:
    // neither fits in, or may wait under, this one-credit handle.
    if (ret == -ENOSPC) {
        ext4_journal_stop(handle);
        return ext4_da_convert_inline_data_to_extent(mapping, i, flags, fsdata);
    }

    pg = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
    if (!pg) {
        ret = -ENOMEM;
        goto out;
    }
    down_read(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        ret = 0;
        goto out_release_page;
    }
    if (!PageUptodate(pg)) {
        ret = ext4_read_inline_page(i, pg);
        if (ret < 0)
            goto out_release_page;
    }
    up_read(&EXT4_I(i)->xattr_sem);
    *pagep = pg;
    return 1;

out_release_page:
    up_read(&EXT4_I(i)->xattr_sem);
    unlock_page(pg);
    page_cache_release(pg);
out:
    ext4_journal_stop(handle);
    return ret;
}

int ext4_da_write_inline_data_end(inode* i, loff_t pos, unsigned len, unsigned copied, page* pg)
{
    bool i_size_changed = false;

    copied = ext4_write_inline_data_end(i, pos, len, copied, pg);
    // The page lock keeps write-back from seeing a size beyond the data.
    if (pos + copied > i->i_size) {
        i_size_write(i, pos + copied);
        i_size_changed = true;
    }
    unlock_page(pg);
    page_cache_release(pg);
    if (i_size_changed)
        mark_inode_dirty(i);
    return copied;
}

int ext4_destroy_inline_data(handle_t* handle, inode* i)
{
    rwsem_write_guard guard(&EXT4_I(i)->xattr_sem);
    return ext4_destroy_inline_data_nolock(handle, i);
}

int ext4_da_restore_inline_data(handle_t* handle, inode* i, page* pg, int inline_size)
{
    rwsem_write_guard guard(&EXT4_I(i)->xattr_sem);
    ext4_iloc iloc = {};
    int err = ext4_get_inode_loc(i, &iloc);
    if (!err)
        err = ext4_create_inline_data(handle, i, inline_size);
    if (!err) {
        ext4_write_inline_data(i, &iloc, page_address(pg), 0, inline_size);
        memcpy(EXT4_I(i)->i_data, ext4_raw_inode(&iloc)->i_block, sizeof(EXT4_I(i)->i_data));
        err = ext4_mark_iloc_dirty(handle, i, &iloc);
    } else if (iloc.bh) {
        brelse(iloc.bh);
    }
    // An aborted journal has said so already.
    if (err && !ext4_handle_is_aborted(handle))
        EXT4_ERROR_INODE(i, "inline data not put back after a failed allocation, error %d", err);
    return err;
}

int ext4_convert_inline_data_nolock(handle_t* handle, inode* i, ext4_iloc* iloc)
{
    buffer_head* data_bh = nullptr;
    ext4_map_request map;
    int error, inline_size;
    void* buf;

    inline_size = ext4_get_inline_size(i);
    buf = kmalloc(inline_size, GFP_NOFS);
    if (!buf)
        return -ENOMEM;
    error = ext4_read_inline_data(i, buf, inline_size, iloc);
    if (error < 0)
        goto out;
    error = ext4_destroy_inline_data_nolock(handle, i);
    if (error)
        goto out;

    map.m_lblk = 0;
    map.m_len = 1;
    map.m_flags = 0;
    error = ext4_map_blocks(handle, i, &map, EXT4_GET_BLOCKS_CREATE);
    if (error < 0)
        goto out_restore;
    if (!(map.m_flags & EXT4_MAP_MAPPED)) {
        error = -EIO;
        goto out_restore;
    }
    data_bh = sb_getblk(i->i_sb, map.m_pblk);
    if (!data_bh) {
        error = -ENOMEM;
        goto out_restore;
    }
    lock_buffer(data_bh);
    error = ext4_journal_get_create_access(handle, data_bh);
    if (error) {
        unlock_buffer(data_bh);
        error = -EIO;
        goto out_restore;
    }
    memset(data_bh->b_data, 0, i->i_sb->s_blocksize);
    if (!S_ISDIR(i->i_mode)) {
        memcpy(data_bh->b_data, buf, inline_size);
        set_buffer_uptodate(data_bh);
        error = ext4_handle_dirty_metadata(handle, i, data_bh);
    } else {
        error = ext4_finish_convert_inline_dir(handle, i, data_bh, buf, inline_size);
    }
    unlock_buffer(data_bh);

out_restore:
    if (error)
        ext4_restore_inline_data(handle, i, iloc, buf, inline_size);
out:
    brelse(data_bh);
    kfree(buf);
    return error;
}

int ext4_try_to_evict_inline_data(handle_t* handle, inode* i, int needed)
{
    ext4_xattr_entry* entry;
    ext4_iloc iloc;
    int error;

    error = ext4_get_inode_loc(i, &iloc);
    if (error)
        return error;
    entry = inline_entry(i, &iloc);
    if ((int)(EXT4_XATTR_LEN(entry->e_name_len) + EXT4_XATTR_SIZE(le32_to_cpu(entry->e_value_size))) < needed)
        error = -ENOSPC;
    else
        error = ext4_convert_inline_data_nolock(handle, i, &iloc);
    brelse(iloc.bh);
    return error;
}

int ext4_convert_inline_data(inode* i)
{
    {
        // Under xattr_sem, as a write creating inline data checks: the
        // callers hold no i_mutex, and blocks are about to be mapped.
        rwsem_write_guard g(&EXT4_I(i)->xattr_sem);
        if (!ext4_has_inline_data(i)) {
            ext4_clear_inode_state(i, EXT4_STATE_MAY_INLINE_DATA);
            return 0;
        }
    }
    // Through page 0, as a write converts: the bytes reach block 0 as file
    // data.  A journalled copy of the block would be put back over the
    // file's later writes by a replay.
    return ext4_convert_inline_data_to_extent(i->i_mapping, i, 0);
}

void ext4_inline_data_truncate(inode* i, int* has_inline)
{
    ext4_xattr_ibody_search is = {};
    ext4_xattr_info xi = inline_data_info();
    handle_t* handle;
    void* value = nullptr;
    int inline_size;
    loff_t i_size;

    handle = ext4_journal_start(i, EXT4_HT_INODE, ext4_writepage_trans_blocks(i));
    if (IS_ERR(handle))
        return;

    down_write(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        *has_inline = 0;
        up_write(&EXT4_I(i)->xattr_sem);
        ext4_journal_stop(handle);
        return;
    }

    is.s.not_found = -ENODATA;
    if (ext4_orphan_add(handle, i))
        goto out;
    if (ext4_get_inode_loc(i, &is.iloc))
        goto out;
    if (ext4_journal_get_write_access(handle, is.iloc.bh))
        goto out;

    down_write(&EXT4_I(i)->i_data_sem);
    i_size = i->i_size;
    inline_size = ext4_get_inline_size(i);
    EXT4_I(i)->i_disksize = i_size;

    if (i_size < inline_size) {
        // The attribute keeps only what lies below the new size.
        if (inline_size > EXT4_MIN_INLINE_DATA_SIZE) {
            if (ext4_xattr_ibody_find(i, &xi, &is) || is.s.not_found)
                goto out_error;
            size_t value_len = le32_to_cpu(is.s.here->e_value_size);
            value = kmalloc(value_len, GFP_NOFS);
            if (!value)
                goto out_error;
            if (ext4_xattr_ibody_get(i, xi.name_index, xi.name, value, value_len) < 0)
                goto out_error;
            xi.value = value;
            xi.value_len = i_size > EXT4_MIN_INLINE_DATA_SIZE ? i_size - EXT4_MIN_INLINE_DATA_SIZE : 0;
            if (ext4_xattr_ibody_inline_set(handle, i, &xi, &is))
                goto out_error;
        }
        if (i_size < EXT4_MIN_INLINE_DATA_SIZE)
            memset(inline_block_area(&is.iloc) + i_size, 0, EXT4_MIN_INLINE_DATA_SIZE - i_size);
        EXT4_I(i)->i_inline_size = i_size < EXT4_MIN_INLINE_DATA_SIZE ? EXT4_MIN_INLINE_DATA_SIZE : i_size;
    }
out_error:
    up_write(&EXT4_I(i)->i_data_sem);
out:
    brelse(is.iloc.bh);
    up_write(&EXT4_I(i)->xattr_sem);
    kfree(value);
    if (i->i_nlink)
        ext4_orphan_del(handle, i);
    i->i_mtime = i->i_ctime = ext4_current_time(i);
    ext4_mark_inode_dirty(handle, i);
    if (IS_SYNC(i))
        ext4_handle_sync(handle);
    ext4_journal_stop(handle);
}

int ext4_inline_data_fiemap(inode* i, fiemap_extent_info* fieinfo, int* has_inline)
{
    int error = 0;

    down_read(&EXT4_I(i)->xattr_sem);
    if (!ext4_has_inline_data(i)) {
        *has_inline = 0;
        goto out;
    }
    {
        ext4_iloc iloc;
        error = ext4_get_inode_loc(i, &iloc);
        if (error)
            goto out;
        // The data starts in the block map of the inode's own record.
        u64 physical = ((u64)iloc.bh->b_blocknr << i->i_sb->s_blocksize_bits) + iloc.offset +
                       __builtin_offsetof(ext4_disk_inode, i_block);
        brelse(iloc.bh);
        error = fiemap_fill_next_extent(fieinfo, 0, physical, i_size_read(i),
                                        FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST);
    }
out:
    up_read(&EXT4_I(i)->xattr_sem);
    return error < 0 ? error : 0;
}

}  // extern "C"
