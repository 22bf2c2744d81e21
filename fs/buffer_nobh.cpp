// File extension by zero-filling, truncating the last block, making mmapped
// pages writable, and the bufferless write_begin/write_end/writepage and
// truncate that keep no buffer heads on a page when nothing went wrong.
#include "buffer_internal.h"
#include <drelm/highmem.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/slab.h>

// ---------------------------------------------------------------------------
// Zero-filling up to a write position.

static void round_up_to_block(loff_t* bytes, unsigned blocksize)
{
    *bytes |= blocksize - 1;
    (*bytes)++;
}

// Zeroes [zerofrom, zerofrom + len) of the page at pos through the cache,
// and on to zero_to in the block the range ends in (beyond the new size).
static int zero_range_through_cache(file* f, address_space* mapping, loff_t pos, unsigned zerofrom, unsigned len,
                                    unsigned zero_to)
{
    page* pg;
    void* fsdata;
    int err = pagecache_write_begin(f, mapping, pos, len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
    if (err)
        return err;
    zero_user(pg, zerofrom, max(zerofrom + len, zero_to) - zerofrom);
    err = pagecache_write_end(f, mapping, pos, len, len, pg, fsdata);
    if (err < 0)
        return err;
    BUG_ON((unsigned)err != len);
    return 0;
}

static int cont_expand_zero(file* f, address_space* mapping, loff_t pos, loff_t* bytes)
{
    inode* ino = mapping->a_host;
    unsigned blocksize = 1u << ino->i_blkbits;
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    unsigned offset = pos & (PAGE_SIZE - 1);
    loff_t curpos;
    pgoff_t curidx;
    int err;

    while (index > (curidx = (pgoff_t)((curpos = *bytes) >> PAGE_SHIFT))) {
        unsigned zerofrom = curpos & (PAGE_SIZE - 1);
        if (zerofrom & (blocksize - 1))
            round_up_to_block(bytes, blocksize);
        err = zero_range_through_cache(f, mapping, curpos, zerofrom, PAGE_SIZE - zerofrom, PAGE_SIZE);
        if (err)
            return err;
        balance_dirty_pages_ratelimited(mapping);
    }

    // The page of the write itself, up to the write position.  The block
    // the zeroed bytes start in counts as zeroed to its end from now on,
    // while the disk may still hold bytes there that a truncation dropped
    // (the size cut inside the block): its rest is zeroed too, or they
    // would come back as the file's once it grows past them.
    if (index == curidx) {
        unsigned zerofrom = curpos & (PAGE_SIZE - 1);
        if (offset <= zerofrom)
            return 0;
        unsigned block_end = zerofrom;
        if (zerofrom & (blocksize - 1)) {
            round_up_to_block(bytes, blocksize);
            block_end = (zerofrom | (blocksize - 1)) + 1;
        }
        err = zero_range_through_cache(f, mapping, curpos, zerofrom, offset - zerofrom, block_end);
        if (err)
            return err;
    }
    return 0;
}

// The size before a write past the end zero-filled its gap: the gap's
// write_end calls grew the size to the write's position, which a copy that
// then puts nothing in must not leave behind.
struct cont_fill {
    loff_t old_size;
};

// The gap's pages stay for the filesystem's write_failed to drop with the
// blocks past the size.
static void cont_restore_size(inode* ino, loff_t old_size)
{
    if (i_size_read(ino) > old_size) {
        i_size_write(ino, old_size);
        mark_inode_dirty(ino);
    }
}

int cont_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                     void** fsdata, get_block_t* get_block, loff_t* bytes)
{
    inode* ino = mapping->a_host;
    unsigned blocksize = 1u << ino->i_blkbits;

    // A zero-fill or allocation that fails gives the size back, also to a
    // growth by truncation (len 0).
    *fsdata = nullptr;
    const loff_t old_size = i_size_read(ino);
    cont_fill* fill = nullptr;
    if (pos > *bytes && len) {
        fill = static_cast<cont_fill*>(kmalloc(sizeof(*fill), GFP_NOFS));
        if (!fill)
            return -ENOMEM;
        fill->old_size = old_size;
    }
    int err = cont_expand_zero(f, mapping, pos, bytes);
    if (err) {
        cont_restore_size(ino, old_size);
        kfree(fill);
        return err;
    }

    // A write across the zeroed end takes its block as zeroed to the end:
    // what the block holds past the write is zeroed (as above).
    unsigned zerofrom = *bytes & (PAGE_SIZE - 1);
    loff_t zeroed_end = 0;
    if (pos + len > *bytes && (zerofrom & (blocksize - 1))) {
        round_up_to_block(bytes, blocksize);
        zeroed_end = *bytes;
    }

    err = block_write_begin(mapping, pos, len, flags, pagep, get_block);
    if (err) {
        cont_restore_size(ino, old_size);
        kfree(fill);
        return err;
    }
    if (pos + len < zeroed_end)
        zero_user(*pagep, (pos + len) & (PAGE_SIZE - 1), (unsigned)(zeroed_end - (pos + len)));
    *fsdata = fill;
    return 0;
}

int cont_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                   void* fsdata)
{
    int ret = generic_write_end(f, mapping, pos, len, copied, pg, nullptr);
    auto* fill = static_cast<cont_fill*>(fsdata);
    if (fill && ret == 0)
        cont_restore_size(mapping->a_host, fill->old_size);
    kfree(fill);
    return ret;
}

int generic_cont_expand_simple(inode* ino, loff_t size)
{
    address_space* mapping = ino->i_mapping;
    page* pg;
    void* fsdata;

    int err = inode_newsize_ok(ino, size);
    if (err)
        return err;
    err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &pg,
                                &fsdata);
    if (err)
        return err;
    err = pagecache_write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
    BUG_ON(err > 0);
    return err;
}

int cont_setsize(inode* i, loff_t size, loff_t zeroed_end, int (*truncate)(inode*))
{
    if (size > zeroed_end)
        return generic_cont_expand_simple(i, size);
    loff_t old_size = i_size_read(i);
    truncate_setsize(i, size);
    int err = truncate(i);
    if (err) {
        truncate_setsize(i, old_size);
        truncate(i);
    }
    return err;
}

// ---------------------------------------------------------------------------
// The bufferless family.

// Makes a temporary chain the page's buffers (after a failure or a short
// copy, when the page must keep what the chain knows).
static void attach_nobh_buffers(page* pg, buffer_head* head)
{
    BUG_ON(!PageLocked(pg));
    spin_lock_guard g(&pg->mapping->a_private_lock);
    buffer_head* bh = head;
    do {
        if (PageDirty(pg))
            set_buffer_dirty(bh);
        if (!bh->b_this_page)
            bh->b_this_page = head;
        bh = bh->b_this_page;
    } while (bh != head);
    attach_page_buffers(pg, head);
}

int nobh_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata,
                     get_block_t* get_block)
{
    inode* ino = mapping->a_host;
    unsigned blkbits = ino->i_blkbits;
    unsigned blocksize = 1u << blkbits;
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    unsigned from = pos & (PAGE_SIZE - 1);
    unsigned to = from + len;
    int nr_reads = 0;
    bool is_mapped_to_disk = true;
    int ret = 0;

    page* pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    *fsdata = nullptr;

    if (page_has_buffers(pg)) {
        ret = __block_write_begin(pg, pos, len, get_block);
        if (unlikely(ret))
            goto out_release;
        return ret;
    }
    if (PageMappedToDisk(pg))
        return 0;

    {
        buffer_head* head = alloc_page_buffers(pg, blocksize, 0);
        if (!head) {
            ret = -ENOMEM;
            goto out_release;
        }

        sector_t block_in_file = (sector_t)pg->index << (PAGE_SHIFT - blkbits);
        unsigned block_start = 0;
        unsigned block_in_page = 0;
        for (buffer_head* bh = head; block_start < PAGE_SIZE;
             block_in_page++, block_start += blocksize, bh = bh->b_this_page) {
            unsigned block_end = block_start + blocksize;
            bh->b_state = 0;
            int create = block_start < to;
            ret = get_block(ino, block_in_file + block_in_page, bh, create);
            if (ret)
                goto failed;
            if (!buffer_mapped(bh))
                is_mapped_to_disk = false;
            if (buffer_new(bh))
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
            if (PageUptodate(pg)) {
                set_buffer_uptodate(bh);
                continue;
            }
            // A new block or a hole: what the write leaves of this block
            // becomes zeros.
            if (buffer_new(bh) || !buffer_mapped(bh)) {
                zero_user_segments(pg, block_start, min(from, block_end), max(to, block_start), block_end);
                continue;
            }
            if (buffer_uptodate(bh))
                continue;
            if (block_start < from || block_end > to) {
                lock_buffer(bh);
                bh->b_end_io = end_buffer_read_nobh;
                submit_bh(READ, bh);
                nr_reads++;
            }
        }

        // Only the blocks read here can have failed: holes and new blocks
        // were zeroed and are not up to date yet.
        if (nr_reads) {
            for (buffer_head* bh = head; bh; bh = bh->b_this_page) {
                wait_on_buffer(bh);
                if (buffer_req(bh) && !buffer_uptodate(bh))
                    ret = -EIO;
            }
            if (ret)
                goto failed;
        }

        if (is_mapped_to_disk)
            SetPageMappedToDisk(pg);
        *fsdata = head;
        return 0;

    failed:
        BUG_ON(!ret);
        // The page keeps the buffers so that the blocks allocated here are
        // zeroed and written, not leaked with stale contents.
        attach_nobh_buffers(pg, head);
        page_zero_new_buffers(pg, from, to);
    }

out_release:
    unlock_page(pg);
    page_cache_release(pg);
    *pagep = nullptr;
    return ret;
}

int nobh_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                   void* fsdata)
{
    inode* ino = pg->mapping->a_host;
    buffer_head* head = static_cast<buffer_head*>(fsdata);

    BUG_ON(fsdata != nullptr && page_has_buffers(pg));

    if (unlikely(copied < len) && head)
        attach_nobh_buffers(pg, head);
    if (page_has_buffers(pg))
        return generic_write_end(f, mapping, pos, len, copied, pg, fsdata);

    // The page's old read error no longer holds: its contents are new.
    SetPageUptodate(pg);
    ClearPageError(pg);
    set_page_dirty(pg);
    loff_t old_size = ino->i_size;
    if (pos + copied > old_size) {
        i_size_write(ino, pos + copied);
        mark_inode_dirty(ino);
    }
    unlock_page(pg);
    page_cache_release(pg);
    if (pos + copied > old_size && old_size < pos)
        pagecache_isize_extended(ino, old_size, pos);

    while (head) {
        buffer_head* bh = head;
        head = head->b_this_page;
        free_buffer_head(bh);
    }
    return copied;
}

int nobh_writepage(page* pg, get_block_t* get_block, writeback_control* wbc)
{
    inode* ino = pg->mapping->a_host;
    loff_t i_size = i_size_read(ino);
    pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);

    if (pg->index >= end_index) {
        unsigned offset = i_size & (PAGE_SIZE - 1);
        // Wholly beyond the end of file: truncate will drop it.
        if (pg->index >= end_index + 1 || !offset) {
            unlock_page(pg);
            return 0;
        }
        zero_user_segment(pg, offset, PAGE_SIZE);
    }

    int ret = mpage_writepage(pg, get_block, wbc);
    if (ret == -EAGAIN)
        ret = __block_write_full_page(ino, pg, get_block, wbc, end_buffer_async_write);
    return ret;
}

int nobh_truncate_page(address_space* mapping, loff_t from, get_block_t* get_block)
{
    inode* ino = mapping->a_host;
    unsigned blocksize = 1u << ino->i_blkbits;
    pgoff_t index = (pgoff_t)(from >> PAGE_SHIFT);
    unsigned offset = from & (PAGE_SIZE - 1);
    unsigned length = offset & (blocksize - 1);
    int err;

    if (!length)
        return 0;
    length = blocksize - length;
    sector_t iblock = (sector_t)index << (PAGE_SHIFT - ino->i_blkbits);

    page* pg = grab_cache_page(mapping, index);
    if (!pg)
        return -ENOMEM;

    if (page_has_buffers(pg)) {
    has_buffers:
        unlock_page(pg);
        page_cache_release(pg);
        return block_truncate_page(mapping, from, get_block);
    }

    {
        unsigned pos = blocksize;
        while (offset >= pos) {
            iblock++;
            pos += blocksize;
        }
        buffer_head map_bh = {};
        INIT_LIST_HEAD(&map_bh.b_assoc_buffers);
        map_bh.b_size = blocksize;
        err = get_block(ino, iblock, &map_bh, 0);
        if (err)
            goto unlock;
        // A hole: nothing on disk to zero.
        if (!buffer_mapped(&map_bh))
            goto unlock;

        if (!PageUptodate(pg)) {
            err = mapping->a_ops->readpage(nullptr, pg);
            if (err) {
                page_cache_release(pg);
                return err;
            }
            lock_page(pg);
            if (!PageUptodate(pg)) {
                err = -EIO;
                goto unlock;
            }
            if (page_has_buffers(pg))
                goto has_buffers;
        }
        zero_user(pg, offset, length);
        set_page_dirty(pg);
        err = 0;
    }
unlock:
    unlock_page(pg);
    page_cache_release(pg);
    return err;
}

// ---------------------------------------------------------------------------
// Truncation of the last block.

int block_truncate_page(address_space* mapping, loff_t from, get_block_t* get_block)
{
    inode* ino = mapping->a_host;
    unsigned blocksize = 1u << ino->i_blkbits;
    pgoff_t index = (pgoff_t)(from >> PAGE_SHIFT);
    unsigned offset = from & (PAGE_SIZE - 1);
    unsigned length = offset & (blocksize - 1);
    int err;

    // A block-aligned size leaves nothing to zero.
    if (!length)
        return 0;
    length = blocksize - length;
    sector_t iblock = (sector_t)index << (PAGE_SHIFT - ino->i_blkbits);

    page* pg = grab_cache_page(mapping, index);
    if (!pg)
        return -ENOMEM;
    if (!page_has_buffers(pg))
        create_empty_buffers(pg, blocksize, 0);

    buffer_head* bh = page_buffers(pg);
    unsigned pos = blocksize;
    while (offset >= pos) {
        bh = bh->b_this_page;
        iblock++;
        pos += blocksize;
    }

    err = 0;
    if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(ino, iblock, bh, 0);
        if (err)
            goto unlock;
        if (!buffer_mapped(bh))
            goto unlock;
    }
    if (PageUptodate(pg))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
        err = -EIO;
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            goto unlock;
    }
    zero_user(pg, offset, length);
    mark_buffer_dirty(bh);
    err = 0;

unlock:
    unlock_page(pg);
    page_cache_release(pg);
    return err;
}

// ---------------------------------------------------------------------------
// Write faults on mmapped pages.

int __block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t* get_block)
{
    page* pg = vmf->page;
    inode* ino = file_inode(vma->vm_file);
    int ret;

    lock_page(pg);
    loff_t size = i_size_read(ino);
    if (pg->mapping != ino->i_mapping || ((loff_t)pg->index << PAGE_SHIFT) > size) {
        // Truncated meanwhile: the fault is retried.
        ret = -EFAULT;
        goto out_unlock;
    }

    {
        unsigned end = PAGE_SIZE;
        if (((loff_t)pg->index + 1) << PAGE_SHIFT > size)
            end = size & (PAGE_SIZE - 1);
        ret = __block_write_begin(pg, 0, end, get_block);
        if (!ret)
            ret = block_commit_write(pg, 0, end);
        if (unlikely(ret < 0))
            goto out_unlock;
    }
    set_page_dirty(pg);
    wait_for_stable_page(pg);
    return 0;

out_unlock:
    unlock_page(pg);
    return ret;
}

int block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t* get_block)
{
    super_block* sb = file_inode(vma->vm_file)->i_sb;

    __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true);
    file_update_time(vma->vm_file);
    int ret = __block_page_mkwrite(vma, vmf, get_block);
    __sb_end_write(sb, SB_FREEZE_PAGEFAULT);

    switch (ret) {
    case 0:
        return FAULT_RES_LOCKED;
    // Taken again; FAULT_RES_RETRY would say that mmap_sem was let go.
    case -EFAULT:
    case -EAGAIN:
        return FAULT_RES_NOPAGE;
    case -ENOMEM:
        return FAULT_RES_OOM;
    default:
        return FAULT_RES_SIGBUS;
    }
}
