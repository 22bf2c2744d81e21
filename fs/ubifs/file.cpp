// File data: reading pages from data nodes (with bulk read), the budgeted
// page-cache write path, write-back of pages as data nodes, mapped writes,
// attribute changes with truncation, and fsync.
#include <asm/cacheflush.h>
#include <drelm/aio.h>
#include <drelm/capability.h>
#include <drelm/namei.h>
#include <drelm/cred.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>

#include "ubifs.h"

static int read_block(inode* i, void* addr, unsigned int block, ubifs_data_node* dn)
{
    ubifs_info* c = static_cast<ubifs_info*>(i->i_sb->s_fs_info);
    int err, len, out_len;
    union ubifs_key key;
    unsigned int dlen;

    data_key_init(c, &key, i->i_ino, block);
    err = ubifs_tnc_lookup(c, &key, dn);
    if (err) {
        if (err == -ENOENT)
            // Not found, so it must be a hole.
            memset(addr, 0, UBIFS_BLOCK_SIZE);
        return err;
    }

    ubifs_check_node_age(i, &dn->ch);

    len = dn->size;
    if (len <= 0 || len > UBIFS_BLOCK_SIZE)
        goto dump;

    dlen = dn->ch.len - UBIFS_DATA_NODE_SZ;
    out_len = UBIFS_BLOCK_SIZE;
    err = ubifs_decompress(&dn->data, dlen, addr, &out_len, dn->compr_type);
    if (err || len != out_len)
        goto dump;

    // Data length can be less than a full block, even for blocks that are
    // not the last in the file (e.g., as a result of making a hole and
    // appending data). Ensure that the remainder is zeroed out.
    if (len < UBIFS_BLOCK_SIZE)
        memset(static_cast<u8*>(addr) + len, 0, UBIFS_BLOCK_SIZE - len);

    return 0;

dump:
    ubifs_err("bad data node (block %u, inode %lu)", block, i->i_ino);
    ubifs_dump_node(c, dn, UBIFS_MAX_DATA_NODE_SZ);
    return -EINVAL;
}

static int do_readpage(page* pg)
{
    void* addr;
    int err = 0, i;
    unsigned int block, beyond;
    ubifs_data_node* dn;
    inode* ino = pg->mapping->a_host;
    loff_t i_size = i_size_read(ino);

    ubifs_assert(!PageChecked(pg));
    ubifs_assert(!PagePrivate(pg));

    addr = page_address(pg);

    block = pg->index << UBIFS_BLOCKS_PER_PAGE_SHIFT;
    beyond = (i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT;
    if (block >= beyond) {
        // Reading beyond inode.
        SetPageChecked(pg);
        memset(addr, 0, PAGE_SIZE);
        goto out;
    }

    dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
    if (!dn) {
        err = -ENOMEM;
        goto error;
    }

    i = 0;
    while (1) {
        int ret;

        if (block >= beyond) {
            // Reading beyond inode.
            err = -ENOENT;
            memset(addr, 0, UBIFS_BLOCK_SIZE);
        } else {
            ret = read_block(ino, addr, block, dn);
            if (ret) {
                err = ret;
                if (err != -ENOENT)
                    break;
            } else if (block + 1 == beyond) {
                int dlen = dn->size;
                int ilen = i_size & (UBIFS_BLOCK_SIZE - 1);

                if (ilen && ilen < dlen)
                    memset(static_cast<u8*>(addr) + ilen, 0, dlen - ilen);
            }
        }
        if (++i >= UBIFS_BLOCKS_PER_PAGE)
            break;
        block += 1;
        addr = static_cast<u8*>(addr) + UBIFS_BLOCK_SIZE;
    }
    if (err) {
        if (err == -ENOENT) {
            // Not found, so it must be a hole.
            SetPageChecked(pg);
            err = 0;
        } else {
            kfree(dn);
            goto error;
        }
    }

    kfree(dn);

out:
    SetPageUptodate(pg);
    ClearPageError(pg);
    flush_dcache_page(pg);
    return 0;

error:
    ubifs_err("cannot read page %lu of inode %lu, error %d", pg->index, ino->i_ino, err);
    ClearPageUptodate(pg);
    SetPageError(pg);
    flush_dcache_page(pg);
    return err;
}

static void release_new_page_budget(ubifs_info* c)
{
    ubifs_budget_req req = {};

    req.recalculate = 1;
    req.new_page = 1;
    ubifs_release_budget(c, &req);
}

static void release_existing_page_budget(ubifs_info* c)
{
    ubifs_budget_req req = {};

    req.dd_growth = c->bi.page_budget;
    ubifs_release_budget(c, &req);
}

static int write_begin_slow(address_space* mapping, loff_t pos, unsigned len, page** pagep, unsigned flags)
{
    inode* ino = mapping->a_host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    pgoff_t index = pos >> PAGE_SHIFT;
    ubifs_budget_req req = {};
    int err, appending = !!(pos + len > ino->i_size);
    page* pg;

    req.new_page = 1;

    // At the slow path we have to budget before locking the page, because
    // budgeting may force write-back, which would wait on locked pages and
    // deadlock if we had the page locked. At this point we do not know
    // anything about the page, so assume that this is a new page which is
    // written to a hole. This corresponds to largest budget. Later the
    // budget will be amended if this is not true.
    if (appending)
        // We are appending data, budget for inode change.
        req.dirtied_ino = 1;

    err = ubifs_budget_space(c, &req);
    if (unlikely(err))
        return err;

    pg = grab_cache_page_write_begin(mapping, index, flags);
    if (unlikely(!pg)) {
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }

    if (!PageUptodate(pg)) {
        if (!(pos & ~PAGE_MASK) && len == PAGE_SIZE)
            SetPageChecked(pg);
        else {
            err = do_readpage(pg);
            if (err) {
                unlock_page(pg);
                page_cache_release(pg);
                ubifs_release_budget(c, &req);
                return err;
            }
        }

        SetPageUptodate(pg);
        ClearPageError(pg);
    }

    if (PagePrivate(pg))
        // The page is dirty, which means it was budgeted twice:
        //   o first time the budget was allocated by the task which
        //     made the page dirty and set the PG_private flag;
        //   o and then we budgeted for it for the second time at the
        //     very beginning of this function.
        //
        // So what we have to do is to release the page budget we
        // allocated.
        release_new_page_budget(c);
    else if (!PageChecked(pg))
        // We are changing a page which already exists on the media.
        // This means that changing the page does not make the amount
        // of indexing information larger, and this part of the budget
        // which we have already acquired may be released.
        ubifs_convert_page_budget(c);

    if (appending) {
        ubifs_inode* ui = ubifs_inode(ino);

        // 'ubifs_write_end()' is optimized from the fast-path part of
        // 'ubifs_write_begin()' and expects the @ui_mutex to be locked
        // if data is appended.
        mutex_lock(&ui->ui_mutex);
        if (ui->dirty)
            // The inode is dirty already, so we may free the
            // budget we allocated.
            ubifs_release_dirty_inode_budget(c, ui);
    }

    *pagep = pg;
    return 0;
}

static int allocate_budget(ubifs_info* c, page* pg, ubifs_inode* ui, int appending)
{
    ubifs_budget_req req = {};

    req.fast = 1;

    if (PagePrivate(pg)) {
        if (!appending)
            // The page is dirty and we are not appending, which
            // means no budget is needed at all.
            return 0;

        mutex_lock(&ui->ui_mutex);
        if (ui->dirty)
            // The page is dirty and we are appending, so the inode
            // has to be marked as dirty. However, it is already
            // dirty, so we do not need any budget. We may return,
            // but @ui->ui_mutex hast to be left locked because we
            // should prevent write-back from flushing the inode
            // and freeing the budget. The lock will be released in
            // 'ubifs_write_end()'.
            return 0;

        // The page is dirty, we are appending, the inode is clean, so
        // we need to budget the inode change.
        req.dirtied_ino = 1;
    } else {
        if (PageChecked(pg))
            // The page corresponds to a hole and does not
            // exist on the media. So changing it makes
            // make the amount of indexing information
            // larger, and we have to budget for a new
            // page.
            req.new_page = 1;
        else
            // Not a hole, the change will not add any new
            // indexing information, budget for page
            // change.
            req.dirtied_page = 1;

        if (appending) {
            mutex_lock(&ui->ui_mutex);
            if (!ui->dirty)
                // The inode is clean but we will have to mark
                // it as dirty because we are appending. This
                // needs a budget.
                req.dirtied_ino = 1;
        }
    }

    return ubifs_budget_space(c, &req);
}

static int ubifs_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                             void**)
{
    inode* ino = mapping->a_host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    ubifs_inode* ui = ubifs_inode(ino);
    pgoff_t index = pos >> PAGE_SHIFT;
    int err, appending = !!(pos + len > ino->i_size);
    int skipped_read = 0;
    page* pg;

    ubifs_assert(ubifs_inode(ino)->ui_size == ino->i_size);
    ubifs_assert(!c->ro_media && !c->ro_mount);

    if (unlikely(c->ro_error))
        return -EROFS;

    // Try out the fast-path part first.
    pg = grab_cache_page_write_begin(mapping, index, flags);
    if (unlikely(!pg))
        return -ENOMEM;

    if (!PageUptodate(pg)) {
        // The page is not loaded from the flash.
        if (!(pos & ~PAGE_MASK) && len == PAGE_SIZE) {
            // We change whole page so no need to load it. But we
            // do not know whether this page exists on the media or
            // not, so we assume the latter because it requires
            // larger budget. The assumption is that it is better
            // to budget a bit more than to read the page from the
            // media. Thus, we are setting the @PG_checked flag
            // here.
            SetPageChecked(pg);
            skipped_read = 1;
        } else {
            err = do_readpage(pg);
            if (err) {
                unlock_page(pg);
                page_cache_release(pg);
                return err;
            }
        }

        SetPageUptodate(pg);
        ClearPageError(pg);
    }

    err = allocate_budget(c, pg, ui, appending);
    if (unlikely(err)) {
        ubifs_assert(err == -ENOSPC);
        // If we skipped reading the page because we were going to
        // write all of it, then it is not up to date.
        if (skipped_read) {
            ClearPageChecked(pg);
            ClearPageUptodate(pg);
        }
        // Budgeting failed which means it would have to force
        // write-back but didn't, because we set the @fast flag in the
        // request. Write-back cannot be done now, while we have the
        // page locked, because it would deadlock. Unlock and free
        // everything and fall-back to slow-path.
        if (appending) {
            ubifs_assert(mutex_is_locked(&ui->ui_mutex));
            mutex_unlock(&ui->ui_mutex);
        }
        unlock_page(pg);
        page_cache_release(pg);

        return write_begin_slow(mapping, pos, len, pagep, flags);
    }

    // Whee, we acquired budgeting quickly - without involving
    // garbage-collection, committing or forcing write-back. We return
    // with @ui->ui_mutex locked if we are appending pages, and unlocked
    // otherwise. This is an optimization (slightly hacky though).
    *pagep = pg;
    return 0;
}

static void cancel_budget(ubifs_info* c, page* pg, ubifs_inode* ui, int appending)
{
    if (appending) {
        if (!ui->dirty)
            ubifs_release_dirty_inode_budget(c, ui);
        mutex_unlock(&ui->ui_mutex);
    }
    if (!PagePrivate(pg)) {
        if (PageChecked(pg))
            release_new_page_budget(c);
        else
            release_existing_page_budget(c);
    }
}

static int ubifs_write_end(file*, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                           void*)
{
    inode* ino = mapping->a_host;
    ubifs_inode* ui = ubifs_inode(ino);
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    loff_t end_pos = pos + len;
    int appending = !!(end_pos > ino->i_size);

    if (unlikely(copied < len && len == PAGE_SIZE)) {
        // VFS copied less data to the page that it intended and
        // declared in its '->write_begin()' call via the @len
        // argument. If the page was not up-to-date, and @len was
        // @PAGE_CACHE_SIZE, the 'ubifs_write_begin()' function did
        // not load it from the media (for optimization reasons). This
        // means that part of the page contains garbage. So read the
        // page now.
        cancel_budget(c, pg, ui, appending);
        ClearPageChecked(pg);

        // Return 0 to force VFS to repeat the whole operation, or the
        // error code if 'do_readpage()' fails.
        copied = do_readpage(pg);
        goto out;
    }

    if (!PagePrivate(pg)) {
        SetPagePrivate(pg);
        atomic_long_inc(&c->dirty_pg_cnt);
        __set_page_dirty_nobuffers(pg);
    }

    if (appending) {
        i_size_write(ino, end_pos);
        ui->ui_size = end_pos;
        // Note, we do not set @I_DIRTY_PAGES (which means that the
        // inode has dirty pages), this has been done in
        // '__set_page_dirty_nobuffers()'.
        __mark_inode_dirty(ino, I_DIRTY_DATASYNC);
        ubifs_assert(mutex_is_locked(&ui->ui_mutex));
        mutex_unlock(&ui->ui_mutex);
    }

out:
    unlock_page(pg);
    page_cache_release(pg);
    return copied;
}

static int populate_page(ubifs_info* c, page* pg, bu_info* bu, int* n)
{
    int i = 0, nn = *n, offs = bu->zbranch[0].offs, hole = 0, read = 0;
    inode* ino = pg->mapping->a_host;
    loff_t i_size = i_size_read(ino);
    unsigned int page_block;
    void* addr;
    pgoff_t end_index;

    addr = page_address(pg);

    end_index = (i_size - 1) >> PAGE_SHIFT;
    if (!i_size || pg->index > end_index) {
        hole = 1;
        memset(addr, 0, PAGE_SIZE);
        goto out_hole;
    }

    page_block = pg->index << UBIFS_BLOCKS_PER_PAGE_SHIFT;
    while (1) {
        int err, len, out_len, dlen;

        if (nn >= bu->cnt) {
            hole = 1;
            memset(addr, 0, UBIFS_BLOCK_SIZE);
        } else if (key_block(c, &bu->zbranch[nn].key) == page_block) {
            ubifs_data_node* dn;

            dn = reinterpret_cast<ubifs_data_node*>(static_cast<u8*>(bu->buf) + bu->zbranch[nn].offs - offs);

            ubifs_check_node_age(ino, &dn->ch);

            len = dn->size;
            if (len <= 0 || len > UBIFS_BLOCK_SIZE)
                goto out_err;

            dlen = dn->ch.len - UBIFS_DATA_NODE_SZ;
            out_len = UBIFS_BLOCK_SIZE;
            err = ubifs_decompress(&dn->data, dlen, addr, &out_len, dn->compr_type);
            if (err || len != out_len)
                goto out_err;

            if (len < UBIFS_BLOCK_SIZE)
                memset(static_cast<u8*>(addr) + len, 0, UBIFS_BLOCK_SIZE - len);

            nn += 1;
            read = (i << UBIFS_BLOCK_SHIFT) + len;
        } else if (key_block(c, &bu->zbranch[nn].key) < page_block) {
            nn += 1;
            continue;
        } else {
            hole = 1;
            memset(addr, 0, UBIFS_BLOCK_SIZE);
        }
        if (++i >= UBIFS_BLOCKS_PER_PAGE)
            break;
        addr = static_cast<u8*>(addr) + UBIFS_BLOCK_SIZE;
        page_block += 1;
    }

    if (end_index == pg->index) {
        int len = i_size & (PAGE_SIZE - 1);

        if (len && len < read)
            memset(static_cast<u8*>(page_address(pg)) + len, 0, read - len);
    }

out_hole:
    if (hole) {
        SetPageChecked(pg);
    }

    SetPageUptodate(pg);
    ClearPageError(pg);
    flush_dcache_page(pg);
    *n = nn;
    return 0;

out_err:
    ClearPageUptodate(pg);
    SetPageError(pg);
    flush_dcache_page(pg);
    ubifs_err("bad data node (block %u, inode %lu)", page_block, ino->i_ino);
    return -EINVAL;
}

static int ubifs_do_bulk_read(ubifs_info* c, bu_info* bu, page* page1)
{
    pgoff_t offset = page1->index, end_index;
    address_space* mapping = page1->mapping;
    inode* ino = mapping->a_host;
    ubifs_inode* ui = ubifs_inode(ino);
    int err, page_idx, page_cnt, ret = 0, n = 0;
    int allocate = bu->buf ? 0 : 1;
    loff_t isize;

    err = ubifs_tnc_get_bu_keys(c, bu);
    if (err)
        goto out_warn;

    if (bu->eof) {
        // Turn off bulk-read at the end of the file.
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
    }

    page_cnt = bu->blk_cnt >> UBIFS_BLOCKS_PER_PAGE_SHIFT;
    if (!page_cnt) {
        // This happens when there are multiple blocks per page and the
        // blocks for the first page we are looking for, are not
        // together. If all the pages were like this, bulk-read would
        // reduce performance, so we turn it off for a while.
        goto out_bu_off;
    }

    if (bu->cnt) {
        if (allocate) {
            // Allocate bulk-read buffer depending on how many data
            // nodes we are going to read.
            bu->buf_len = bu->zbranch[bu->cnt - 1].offs + bu->zbranch[bu->cnt - 1].len - bu->zbranch[0].offs;
            ubifs_assert(bu->buf_len > 0);
            ubifs_assert(bu->buf_len <= c->leb_size);
            bu->buf = kmalloc(bu->buf_len, GFP_NOFS | GFP_QUIET);
            if (!bu->buf)
                goto out_bu_off;
        }

        err = ubifs_tnc_bulk_read(c, bu);
        if (err)
            goto out_warn;
    }

    err = populate_page(c, page1, bu, &n);
    if (err)
        goto out_warn;

    unlock_page(page1);
    ret = 1;

    isize = i_size_read(ino);
    if (isize == 0)
        goto out_free;
    end_index = ((isize - 1) >> PAGE_SHIFT);

    for (page_idx = 1; page_idx < page_cnt; page_idx++) {
        pgoff_t page_offset = offset + page_idx;
        page* pg;

        if (page_offset > end_index)
            break;
        pg = find_or_create_page(mapping, page_offset, GFP_NOFS | GFP_COLD);
        if (!pg)
            break;
        if (!PageUptodate(pg))
            err = populate_page(c, pg, bu, &n);
        unlock_page(pg);
        page_cache_release(pg);
        if (err)
            break;
    }

    ui->last_page_read = offset + page_idx - 1;

out_free:
    if (allocate)
        kfree(bu->buf);
    return ret;

out_warn:
    ubifs_warn("ignoring error %d and skipping bulk-read", err);
    goto out_free;

out_bu_off:
    ui->read_in_a_row = ui->bulk_read = 0;
    goto out_free;
}

static int ubifs_bulk_read(page* pg)
{
    inode* ino = pg->mapping->a_host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    ubifs_inode* ui = ubifs_inode(ino);
    pgoff_t index = pg->index, last_page_read = ui->last_page_read;
    bu_info* bu;
    int err = 0, allocated = 0;

    ui->last_page_read = index;
    if (!c->bulk_read)
        return 0;

    // Bulk-read is protected by @ui->ui_mutex, but it is an optimization,
    // so don't bother if we cannot lock the mutex.
    if (!mutex_trylock(&ui->ui_mutex))
        return 0;

    if (index != last_page_read + 1) {
        // Turn off bulk-read if we stop reading sequentially.
        ui->read_in_a_row = 1;
        if (ui->bulk_read)
            ui->bulk_read = 0;
        goto out_unlock;
    }

    if (!ui->bulk_read) {
        ui->read_in_a_row += 1;
        if (ui->read_in_a_row < 3)
            goto out_unlock;
        // Three reads in a row, so switch on bulk-read.
        ui->bulk_read = 1;
    }

    // If possible, try to use pre-allocated bulk-read information, which
    // is protected by @c->bu_mutex.
    if (mutex_trylock(&c->bu_mutex))
        bu = &c->bu;
    else {
        bu = static_cast<bu_info*>(kmalloc(sizeof(bu_info), GFP_NOFS | GFP_QUIET));
        if (!bu)
            goto out_unlock;

        bu->buf = nullptr;
        allocated = 1;
    }

    bu->buf_len = c->max_bu_buf_len;
    data_key_init(c, &bu->key, ino->i_ino, pg->index << UBIFS_BLOCKS_PER_PAGE_SHIFT);
    err = ubifs_do_bulk_read(c, bu, pg);

    if (!allocated)
        mutex_unlock(&c->bu_mutex);
    else
        kfree(bu);

out_unlock:
    mutex_unlock(&ui->ui_mutex);
    return err;
}

static int ubifs_readpage(file*, page* pg)
{
    if (ubifs_bulk_read(pg))
        return 0;
    do_readpage(pg);
    unlock_page(pg);
    return 0;
}

static int do_writepage(page* pg, int len)
{
    int err = 0, i, blen;
    unsigned int block;
    void* addr;
    union ubifs_key key;
    inode* ino = pg->mapping->a_host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);

    // Update radix tree tags.
    test_set_page_writeback(pg);

    addr = page_address(pg);
    block = pg->index << UBIFS_BLOCKS_PER_PAGE_SHIFT;
    i = 0;
    while (len) {
        blen = min_t(int, len, UBIFS_BLOCK_SIZE);
        data_key_init(c, &key, ino->i_ino, block);
        err = ubifs_jnl_write_data(c, ino, &key, addr, blen);
        if (err)
            break;
        if (++i >= UBIFS_BLOCKS_PER_PAGE)
            break;
        block += 1;
        addr = static_cast<u8*>(addr) + blen;
        len -= blen;
    }
    if (err) {
        SetPageError(pg);
        ubifs_err("cannot write page %lu of inode %lu, error %d", pg->index, ino->i_ino, err);
        ubifs_ro_mode(c, err);
    }

    ubifs_assert(PagePrivate(pg));
    if (PageChecked(pg))
        release_new_page_budget(c);
    else
        release_existing_page_budget(c);

    atomic_long_dec(&c->dirty_pg_cnt);
    ClearPagePrivate(pg);
    ClearPageChecked(pg);

    unlock_page(pg);
    end_page_writeback(pg);
    return err;
}

static int ubifs_writepage(page* pg, writeback_control* wbc)
{
    inode* ino = pg->mapping->a_host;
    ubifs_inode* ui = ubifs_inode(ino);
    loff_t i_size = i_size_read(ino), synced_i_size;
    pgoff_t end_index = i_size >> PAGE_SHIFT;
    int err, len = i_size & (PAGE_SIZE - 1);
    void* kaddr;

    ubifs_assert(pg->index <= ui->synced_i_size >> PAGE_SHIFT || true);
    ubifs_assert(PagePrivate(pg));

    // Is the page fully outside @i_size? (truncate in progress)
    if (pg->index > end_index || (pg->index == end_index && !len)) {
        err = 0;
        goto out_unlock;
    }

    spin_lock(&ui->ui_lock);
    synced_i_size = ui->synced_i_size;
    spin_unlock(&ui->ui_lock);

    // The inode node that records a larger size goes to the journal after
    // the data up to the end of the file, written in page order: a power
    // cut in between leaves data beyond the recorded size, which recovery
    // adds to the size, and never a size that covers data not on flash.
    if (pg->index < end_index)
        return do_writepage(pg, PAGE_SIZE);

    // The page straddles @i_size. It must be zeroed out on each and every
    // writepage invocation because it may be mmapped. "A file is mapped
    // in multiples of the page size. For a file that is not a multiple of
    // the page size, the remaining memory is zeroed when mapped, and
    // writes to that region are not written out to the file."
    kaddr = page_address(pg);
    memset(static_cast<u8*>(kaddr) + len, 0, PAGE_SIZE - len);
    flush_dcache_page(pg);

    (void)wbc;
    err = do_writepage(pg, len);
    if (!err && i_size > synced_i_size)
        err = ino->i_sb->s_op->write_inode(ino, nullptr);
    return err;

out_unlock:
    unlock_page(pg);
    return err;
}

static void do_attr_changes(inode* i, const iattr* attr)
{
    if (attr->ia_valid & ATTR_UID)
        i->i_uid = attr->ia_uid;
    if (attr->ia_valid & ATTR_GID)
        i->i_gid = attr->ia_gid;
    if (attr->ia_valid & ATTR_ATIME)
        i->i_atime = timespec_trunc(attr->ia_atime, i->i_sb->s_time_gran);
    if (attr->ia_valid & ATTR_MTIME)
        i->i_mtime = timespec_trunc(attr->ia_mtime, i->i_sb->s_time_gran);
    if (attr->ia_valid & ATTR_CTIME)
        i->i_ctime = timespec_trunc(attr->ia_ctime, i->i_sb->s_time_gran);
    if (attr->ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;

        if (!in_group_p(i->i_gid) && !capable(CAP_FSETID))
            mode &= ~S_ISGID;
        i->i_mode = mode;
    }
}

static timespec file_current_time(inode* i)
{
    return (i->i_sb->s_time_gran < 1000000000) ? current_fs_time(i->i_sb) : timespec{(time_t)get_seconds(), 0};
}

static int do_truncation(ubifs_info* c, inode* i, const iattr* attr)
{
    int err;
    ubifs_budget_req req = {};
    loff_t old_size = i->i_size, new_size = attr->ia_size;
    int offset = new_size & (UBIFS_BLOCK_SIZE - 1), budgeted = 1;
    ubifs_inode* ui = ubifs_inode(i);
    loff_t synced_i_size;

    // The truncation's inode node records the new size: data below it
    // that is still only in the page cache (a longer file was never
    // written back) must reach the flash first, or a power cut could leave
    // the file covering data that is not there.
    spin_lock(&ui->ui_lock);
    synced_i_size = ui->synced_i_size;
    spin_unlock(&ui->ui_lock);
    if (new_size > synced_i_size) {
        err = filemap_write_and_wait_range(i->i_mapping, synced_i_size, new_size - 1);
        if (!err)
            err = ubifs_sync_wbufs_by_inode(c, i);
        if (err)
            return err;
    }

    // If this is truncation to a smaller size, and we do not truncate on
    // a block boundary, budget for changing one data block, because the
    // last block will be re-written.
    if (new_size & (UBIFS_BLOCK_SIZE - 1))
        req.dirtied_page = 1;

    req.dirtied_ino = 1;
    // A funny way to budget for truncation node.
    req.dirtied_ino_d = UBIFS_TRUN_NODE_SZ;
    err = ubifs_budget_space(c, &req);
    if (err) {
        // Treat truncations to zero as deletion and always allow them,
        // just like we do for '->unlink()'.
        if (new_size || err != -ENOSPC)
            return err;
        budgeted = 0;
    }

    truncate_setsize(i, new_size);

    if (offset) {
        pgoff_t index = new_size >> PAGE_SHIFT;
        page* pg;

        pg = find_lock_page(i->i_mapping, index);
        if (pg) {
            if (PageDirty(pg)) {
                // 'ubifs_jnl_truncate()' will try to truncate
                // the last data node, but it contains
                // out-of-date data because the page is dirty.
                // Write the page now, so that
                // 'ubifs_jnl_truncate()' will see an already
                // truncated (and up to date) data node.
                ubifs_assert(PagePrivate(pg));

                clear_page_dirty_for_io(pg);
                if (UBIFS_BLOCKS_PER_PAGE_SHIFT)
                    offset = new_size & (PAGE_SIZE - 1);
                err = do_writepage(pg, offset);
                page_cache_release(pg);
                if (err)
                    goto out_budg;
                // We could now tell 'ubifs_jnl_truncate()' not
                // to read the last block.
            } else {
                // We could 'kmap()' the page and pass the data
                // to 'ubifs_jnl_truncate()' to save it from
                // having to read it.
                unlock_page(pg);
                page_cache_release(pg);
            }
        }
    }

    mutex_lock(&ui->ui_mutex);
    ui->ui_size = i->i_size;
    // Truncation changes inode [mc]time.
    i->i_mtime = i->i_ctime = file_current_time(i);
    // Other attributes may be changed at the same time as well.
    do_attr_changes(i, attr);
    err = ubifs_jnl_truncate(c, i, old_size, new_size);
    mutex_unlock(&ui->ui_mutex);

out_budg:
    if (budgeted)
        ubifs_release_budget(c, &req);
    else {
        c->bi.nospace = c->bi.nospace_rp = 0;
        smp_wmb();
    }
    return err;
}

static int do_setattr(ubifs_info* c, inode* i, const iattr* attr)
{
    int err, release;
    loff_t new_size = attr->ia_size;
    ubifs_inode* ui = ubifs_inode(i);
    ubifs_budget_req req = {};

    req.dirtied_ino = 1;
    req.dirtied_ino_d = ALIGN(ui->data_len, 8);

    err = ubifs_budget_space(c, &req);
    if (err)
        return err;

    if (attr->ia_valid & ATTR_SIZE)
        truncate_setsize(i, new_size);

    mutex_lock(&ui->ui_mutex);
    if (attr->ia_valid & ATTR_SIZE) {
        // Truncation changes inode [mc]time.
        i->i_mtime = i->i_ctime = file_current_time(i);
        // 'truncate_setsize()' changed @i_size, update @ui_size.
        ui->ui_size = i->i_size;
    }

    do_attr_changes(i, attr);

    release = ui->dirty;
    if (attr->ia_valid & ATTR_SIZE)
        // Inode length changed, so we have to make sure
        // @I_DIRTY_DATASYNC is set.
        __mark_inode_dirty(i, I_DIRTY_SYNC | I_DIRTY_DATASYNC);
    else
        mark_inode_dirty_sync(i);
    mutex_unlock(&ui->ui_mutex);

    if (release)
        ubifs_release_budget(c, &req);
    if (IS_SYNC(i))
        err = i->i_sb->s_op->write_inode(i, nullptr);
    return err;
}

int ubifs_setattr(dentry* d, iattr* attr)
{
    int err;
    inode* i = d->d_inode;
    ubifs_info* c = static_cast<ubifs_info*>(i->i_sb->s_fs_info);

    err = inode_change_ok(i, attr);
    if (err)
        return err;

    err = dbg_check_synced_i_size(c, i);
    if (err)
        return err;

    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size < i->i_size)
        // Truncation to a smaller size.
        err = do_truncation(c, i, attr);
    else
        err = do_setattr(c, i, attr);

    return err;
}

static void ubifs_invalidatepage(page* pg, unsigned long offset)
{
    inode* ino = pg->mapping->a_host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);

    ubifs_assert(PagePrivate(pg));
    if (offset)
        // Partial page remains dirty.
        return;

    if (PageChecked(pg))
        release_new_page_budget(c);
    else
        release_existing_page_budget(c);

    atomic_long_dec(&c->dirty_pg_cnt);
    ClearPagePrivate(pg);
    ClearPageChecked(pg);
}

static void* ubifs_follow_link(dentry* d, nameidata* nd)
{
    ubifs_inode* ui = ubifs_inode(d->d_inode);

    nd_set_link(nd, static_cast<char*>(ui->data));
    return nullptr;
}

int ubifs_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    inode* ino = f->f_mapping->a_host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    int err;

    // The VFS passes fsync on read-only mounts through: nothing to write,
    // but a failed write-out before the remount this descriptor has not
    // heard is reported to it.
    if (c->ro_mount)
        return file_fsync_result(f, 0, false);

    // A page write-back failed to write, here or before, is heard once by
    // each descriptor.
    err = file_write_and_wait_range(f, start, end);
    if (err)
        return err;
    mutex_guard g(&ino->i_mutex);

    // Nothing to do if the inode is clean.
    if (!datasync || (ino->i_state & I_DIRTY_DATASYNC)) {
        err = ino->i_sb->s_op->write_inode(ino, nullptr);
        if (err)
            return err;
    }

    // Nodes related to this inode may still sit in a write-buffer. Flush
    // them.
    err = ubifs_sync_wbufs_by_inode(c, ino);
    return err;
}

static inline int mctime_update_needed(const inode* i, const timespec* now)
{
    if (!timespec_equal(&i->i_mtime, now) || !timespec_equal(&i->i_ctime, now))
        return 1;
    return 0;
}

static int update_mctime(ubifs_info* c, inode* i)
{
    timespec now = file_current_time(i);
    ubifs_inode* ui = ubifs_inode(i);

    if (mctime_update_needed(i, &now)) {
        int err, release;
        ubifs_budget_req req = {};

        req.dirtied_ino = 1;
        req.dirtied_ino_d = ALIGN(ui->data_len, 8);

        err = ubifs_budget_space(c, &req);
        if (err)
            return err;

        mutex_lock(&ui->ui_mutex);
        i->i_mtime = i->i_ctime = file_current_time(i);
        release = ui->dirty;
        mark_inode_dirty_sync(i);
        mutex_unlock(&ui->ui_mutex);
        if (release)
            ubifs_release_budget(c, &req);
    }

    return 0;
}

static ssize_t ubifs_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    int err;
    inode* i = iocb->ki_filp->f_mapping->a_host;
    ubifs_info* c = static_cast<ubifs_info*>(i->i_sb->s_fs_info);

    err = update_mctime(c, i);
    if (err)
        return err;

    return generic_file_aio_write(iocb, iov, nr_segs, pos);
}

// Pages are dirtied here from outside the write paths.  One that a store
// through a mapping dirties was budgeted by its write fault, under the
// page lock the fault holds until its entry is writable; but a page pinned
// for a transfer into it (a direct read, SG_IO, a FUSE read) may have been
// written back, its budget released, before the transfer filled it: it is
// budgeted now, or it stays clean and the caller is told.  A refused page
// is read again from the flash, so that the transfer's bytes cannot reach
// the file later with another change to the page.  The caller holds the
// page lock (set_page_dirty_lock); the page is not tagged dirty, so the
// write-back that budgeting may start does not wait for it.
static int ubifs_set_page_dirty(page* pg)
{
    if (!PagePrivate(pg)) {
        inode* ino = pg->mapping->a_host;
        ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
        ubifs_budget_req req = {};

        ubifs_assert(PageLocked(pg));
        if (PageChecked(pg))
            req.new_page = 1;
        else
            req.dirtied_page = 1;
        req.fast = 1;
        int err = ubifs_budget_space(c, &req);
        if (err) {
            req.fast = 0;
            req.page_locked = 1;
            err = ubifs_budget_space(c, &req);
        }
        if (err) {
            if (err == -ENOSPC)
                ubifs_dbg("no room for page %lu of inode %lu filled by a direct transfer", pg->index, ino->i_ino);
            else
                ubifs_warn("cannot budget page %lu of inode %lu filled by a direct transfer, error %d", pg->index,
                           ino->i_ino, err);
            ClearPageChecked(pg);
            do_readpage(pg);
            return err;
        }
        SetPagePrivate(pg);
        atomic_long_inc(&c->dirty_pg_cnt);
        return __set_page_dirty_nobuffers(pg);
    }

    int ret = __set_page_dirty_nobuffers(pg);
    // A budgeted page is dirty already.
    ubifs_assert(ret == 0);
    return ret;
}

static int ubifs_releasepage(page* pg, gfp_t)
{
    // An attempt to release a dirty page without budgeting for it - should
    // not happen.
    if (PageWriteback(pg))
        return 0;
    ubifs_assert(PagePrivate(pg));
    ubifs_assert(0);
    ClearPagePrivate(pg);
    ClearPageChecked(pg);
    return 1;
}

static int ubifs_vm_page_mkwrite(vm_area_struct* vma, vm_fault* vmf)
{
    page* pg = vmf->page;
    inode* ino = vma->vm_file->f_mapping->a_host;
    ubifs_info* c = static_cast<ubifs_info*>(ino->i_sb->s_fs_info);
    timespec now = file_current_time(ino);
    ubifs_budget_req req = {};
    int err, update_time;

    req.new_page = 1;

    ubifs_assert(!c->ro_media && !c->ro_mount);

    if (unlikely(c->ro_error))
        return FAULT_RES_SIGBUS; // -EROFS

    // The set-id bits go first, as under write().
    if (int ret = filemap_fault_remove_suid(vma, vmf))
        return ret;

    // We have not locked @page so far so we may budget for changing the
    // page. Note, we cannot do this after we locked the page, because
    // budgeting may cause write-back which would cause deadlock.
    //
    // At the moment we do not know whether the page is dirty or not, so we
    // assume that it is not and budget for a new page. We could look at
    // the @PG_private flag and figure this out, but we may race with write
    // back and the page state may change by the time we lock it, so this
    // would need additional care. We do not bother with this at the
    // moment, although it might be good idea to do. Instead, we allocate
    // budget for a new page and amend it later on if the page was in fact
    // dirty.
    //
    // The budgeting-related logic of this function is similar to what we
    // do in 'ubifs_write_begin()' and 'ubifs_write_end()'. Glance there
    // for more comments.
    update_time = mctime_update_needed(ino, &now);
    if (update_time)
        // We have to change inode time stamp which requires extra
        // budgeting.
        req.dirtied_ino = 1;

    err = ubifs_budget_space(c, &req);
    if (unlikely(err)) {
        if (err == -ENOSPC)
            ubifs_dbg("out of space for mmapped file (inode number %lu)", ino->i_ino);
        return FAULT_RES_SIGBUS;
    }

    lock_page(pg);
    if (unlikely(pg->mapping != ino->i_mapping || page_offset(pg) > i_size_read(ino))) {
        // Page got truncated out from underneath us.
        err = -EINVAL;
        goto out_unlock;
    }

    if (PagePrivate(pg))
        release_new_page_budget(c);
    else {
        if (!PageChecked(pg))
            ubifs_convert_page_budget(c);
        SetPagePrivate(pg);
        atomic_long_inc(&c->dirty_pg_cnt);
        __set_page_dirty_nobuffers(pg);
    }

    if (update_time) {
        int release;
        ubifs_inode* ui = ubifs_inode(ino);

        mutex_lock(&ui->ui_mutex);
        ino->i_mtime = ino->i_ctime = file_current_time(ino);
        release = ui->dirty;
        mark_inode_dirty_sync(ino);
        mutex_unlock(&ui->ui_mutex);
        if (release)
            ubifs_release_dirty_inode_budget(c, ui);
    }

    // The page stays locked until the fault has made its entry writable:
    // write-back could otherwise clean it and release its budget first,
    // leaving a writable dirty entry over a page with no budget.
    wait_for_stable_page(pg);
    return FAULT_RES_LOCKED;

out_unlock:
    unlock_page(pg);
    ubifs_release_budget(c, &req);
    return FAULT_RES_SIGBUS;
}

static const vm_operations_struct ubifs_file_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = filemap_fault,
    .page_mkwrite = ubifs_vm_page_mkwrite,
    .access = nullptr,
    .remap_pages = generic_file_remap_pages,
};

static int ubifs_file_mmap(file* f, vm_area_struct* vma)
{
    int err;

    err = generic_file_mmap(f, vma);
    if (err)
        return err;
    vma->vm_ops = &ubifs_file_vm_ops;
    return 0;
}

const address_space_operations ubifs_file_address_operations = {
    .writepage = ubifs_writepage,
    .readpage = ubifs_readpage,
    .writepages = nullptr,
    .set_page_dirty = ubifs_set_page_dirty,
    .readpages = nullptr,
    .write_begin = ubifs_write_begin,
    .write_end = ubifs_write_end,
    .bmap = nullptr,
    .invalidatepage = ubifs_invalidatepage,
    .releasepage = ubifs_releasepage,
};

const inode_operations ubifs_file_inode_operations = {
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
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};

const inode_operations ubifs_symlink_inode_operations = {
    .lookup = nullptr,
    .follow_link = ubifs_follow_link,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = generic_readlink,
    .put_link = nullptr,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};

const file_operations ubifs_file_operations = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = ubifs_aio_write,
    .readdir = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = ubifs_ioctl,
    .compat_ioctl = nullptr,
    .mmap = ubifs_file_mmap,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
    .fsync = ubifs_fsync,
};
