// The per-inode side of the filesystem: the in-memory inode, reading an
// inode from flash with its validation, write-back and eviction, and the
// super-block operations for statistics, sync and option display.
#include <drelm/pagemap.h>
#include <drelm/seq_file.h>
#include <drelm/statfs.h>
#include <drelm/writeback.h>

#include "ubifs.h"

static int validate_inode(ubifs_info* c, const inode* i)
{
    int err;
    const ubifs_inode* ui = ubifs_inode(i);

    // The node's size is unsigned: one of 2^63 or more reads as negative
    // in i_size and would pass a signed comparison.
    if ((u64)i->i_size > (u64)c->max_inode_sz) {
        ubifs_err("inode %lu is too large (%llu)", i->i_ino, (unsigned long long)i->i_size);
        return 1;
    }

    if (ui->compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err("unknown compression type %d", ui->compr_type);
        return 2;
    }

    // Both counts come from the flash: their sum in 32 bits could wrap.
    if ((u64)ui->xattr_names + ui->xattr_cnt > XATTR_LIST_MAX)
        return 3;

    if (ui->data_len < 0 || ui->data_len > UBIFS_MAX_INO_DATA)
        return 4;

    if (ui->xattr && !S_ISREG(i->i_mode))
        return 5;

    // Every inode the index holds has a link: replay and the orphan area
    // remove those whose last link went.  One counting none is damaged,
    // and its eviction would delete a file its entries still name.
    if (!i->i_nlink)
        return 6;

    // Every node of an inode is written after its creation.  A creation
    // later than any sequence number seen would make its data and entries
    // look older than the inode itself.
    {
        spin_lock_guard g(&c->cnt_lock);
        if (ui->creat_sqnum > c->max_sqnum)
            return 7;
    }

    if (!ubifs_compr_present(ui->compr_type)) {
        ubifs_warn("inode %lu uses '%s' compression, but it was not compiled in", i->i_ino,
                   ubifs_compr_name(ui->compr_type));
    }

    err = dbg_check_dir(c, i);
    return err;
}

// Every node of an inode is written after its creation.  One that looks
// older means that one of the two sequence numbers is damaged; the node
// is still the inode's own (inode numbers are never reused), so it is
// used, and the damage is reported once for the inode.
void ubifs_check_node_age(const inode* i, const ubifs_ch* ch)
{
    ubifs_inode* ui = ubifs_inode(i);

    if (likely(ch->sqnum > ui->creat_sqnum))
        return;
    if (!test_and_set_bit(0, &ui->older_node_reported))
        ubifs_err("inode %lu, created at sqnum %llu, has an older node (sqnum %llu)", i->i_ino,
                  ui->creat_sqnum, (unsigned long long)ch->sqnum);
}

inode* ubifs_iget(super_block* sb, unsigned long inum)
{
    int err;
    ubifs_key key;
    ubifs_ino_node* ino;
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);
    inode* i;
    ubifs_inode* ui;

    i = iget_locked(sb, inum);
    if (!i)
        return static_cast<inode*>(ERR_PTR(-ENOMEM));
    if (!(i->i_state & I_NEW))
        return i;
    ui = ubifs_inode(i);

    ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ino) {
        err = -ENOMEM;
        goto out;
    }

    ino_key_init(c, &key, i->i_ino);

    err = ubifs_tnc_lookup(c, &key, ino);
    if (err)
        goto out_ino;

    i->i_flags |= (S_NOCMTIME | S_NOATIME);
    set_nlink(i, ino->nlink);
    i->i_uid = ino->uid;
    i->i_gid = ino->gid;
    i->i_atime.tv_sec = (int64_t)ino->atime_sec;
    i->i_atime.tv_nsec = ino->atime_nsec;
    i->i_mtime.tv_sec = (int64_t)ino->mtime_sec;
    i->i_mtime.tv_nsec = ino->mtime_nsec;
    i->i_ctime.tv_sec = (int64_t)ino->ctime_sec;
    i->i_ctime.tv_nsec = ino->ctime_nsec;
    i->i_mode = ino->mode;
    i->i_size = ino->size;

    ui->data_len = ino->data_len;
    ui->flags = ino->flags;
    ui->compr_type = ino->compr_type & 3;
    ui->creat_sqnum = ino->creat_sqnum;
    ui->xattr_cnt = ino->xattr_cnt;
    ui->xattr_size = ino->xattr_size;
    ui->xattr_names = ino->xattr_names;
    ui->synced_i_size = ui->ui_size = i->i_size;

    ui->xattr = (ui->flags & UBIFS_XATTR_FL) ? 1 : 0;

    err = validate_inode(c, i);
    if (err)
        goto out_invalid;

    // Disable read-ahead.
    i->i_mapping->a_bdi = &c->bdi;

    switch (i->i_mode & S_IFMT) {
    case S_IFREG:
        i->i_mapping->a_ops = &ubifs_file_address_operations;
        i->i_op = &ubifs_file_inode_operations;
        i->i_fop = &ubifs_file_operations;
        if (ui->xattr) {
            ui->data = kmalloc(ui->data_len + 1, GFP_NOFS);
            if (!ui->data) {
                err = -ENOMEM;
                goto out_ino;
            }
            memcpy(ui->data, ino->data, ui->data_len);
            static_cast<char*>(ui->data)[ui->data_len] = '\0';
        } else if (ui->data_len != 0) {
            err = 10;
            goto out_invalid;
        }
        break;
    case S_IFDIR:
        i->i_op = &ubifs_dir_inode_operations;
        i->i_fop = &ubifs_dir_operations;
        if (ui->data_len != 0) {
            err = 11;
            goto out_invalid;
        }
        break;
    case S_IFLNK:
        i->i_op = &ubifs_symlink_inode_operations;
        if (ui->data_len <= 0 || ui->data_len > UBIFS_MAX_INO_DATA) {
            err = 12;
            goto out_invalid;
        }
        ui->data = kmalloc(ui->data_len + 1, GFP_NOFS);
        if (!ui->data) {
            err = -ENOMEM;
            goto out_ino;
        }
        memcpy(ui->data, ino->data, ui->data_len);
        static_cast<char*>(ui->data)[ui->data_len] = '\0';
        break;
    case S_IFBLK:
    case S_IFCHR: {
        dev_t rdev;
        u32 v;

        ui->data = kmalloc(sizeof(ubifs_dev_desc), GFP_NOFS);
        if (!ui->data) {
            err = -ENOMEM;
            goto out_ino;
        }

        if (ui->data_len != sizeof(u32) && ui->data_len != sizeof(u64)) {
            err = 13;
            goto out_invalid;
        }
        // The first 32 bits hold the device number.
        memcpy(&v, ino->data, sizeof(u32));
        rdev = MKDEV((v & 0xfff00) >> 8, (v & 0xff) | ((v >> 12) & 0xfff00));
        memcpy(ui->data, ino->data, ui->data_len);
        i->i_op = &ubifs_file_inode_operations;
        init_special_inode(i, i->i_mode, rdev);
        break;
    }
    case S_IFSOCK:
    case S_IFIFO:
        i->i_op = &ubifs_file_inode_operations;
        init_special_inode(i, i->i_mode, 0);
        if (ui->data_len != 0) {
            err = 14;
            goto out_invalid;
        }
        break;
    default:
        err = 15;
        goto out_invalid;
    }

    kfree(ino);
    ubifs_set_inode_flags(i);
    unlock_new_inode(i);
    return i;

out_invalid:
    ubifs_err("inode %lu validation failed, error %d", i->i_ino, err);
    ubifs_dump_node(c, ino, UBIFS_MAX_INO_NODE_SZ);
    ubifs_dump_inode(c, i);
    err = -EINVAL;
out_ino:
    kfree(ino);
out:
    ubifs_err("failed to read inode %lu, error %d", i->i_ino, err);
    iget_failed(i);
    return static_cast<inode*>(ERR_PTR(err));
}

static inode* ubifs_alloc_inode(super_block*)
{
    ubifs_inode* ui;

    ui = static_cast<ubifs_inode*>(kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS));
    if (!ui)
        return nullptr;

    memset(reinterpret_cast<u8*>(ui) + sizeof(inode), 0, sizeof(ubifs_inode) - sizeof(inode));
    mutex_init(&ui->ui_mutex);
    spin_lock_init(&ui->ui_lock);
    return &ui->vfs_inode;
}

static void ubifs_i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    ubifs_inode* ui = ubifs_inode(i);
    kmem_cache_free(ubifs_inode_slab, ui);
}

static void ubifs_destroy_inode(inode* i)
{
    ubifs_inode* ui = ubifs_inode(i);

    kfree(ui->data);
    ui->data = nullptr;
    call_rcu(&i->i_rcu, ubifs_i_callback);
}

int ubifs_write_inode(inode* i, writeback_control*)
{
    int err = 0;
    ubifs_info* c = static_cast<ubifs_info*>(i->i_sb->s_fs_info);
    ubifs_inode* ui = ubifs_inode(i);

    ubifs_assert(!ui->xattr);
    if (is_bad_inode(i))
        return 0;

    mutex_lock(&ui->ui_mutex);
    // Due to races the inode may have been written already.
    if (!ui->dirty) {
        mutex_unlock(&ui->ui_mutex);
        return 0;
    }

    // As an optimization, do not write orphan inodes to the media
    // just because this is not needed.
    if (i->i_nlink) {
        err = ubifs_jnl_write_inode(c, i);
        if (err)
            ubifs_err("can't write inode %lu, error %d", i->i_ino, err);
        else
            err = dbg_check_synced_i_size(c, i);
    }

    ui->dirty = 0;
    mutex_unlock(&ui->ui_mutex);
    ubifs_release_dirty_inode_budget(c, ui);
    return err;
}

static void ubifs_evict_inode(inode* i)
{
    int err;
    ubifs_info* c = static_cast<ubifs_info*>(i->i_sb->s_fs_info);
    ubifs_inode* ui = ubifs_inode(i);

    if (ui->xattr)
        // Extended attribute inode deletions are fully handled in
        // the extended attribute code.
        goto out;

    ubifs_assert(!atomic_read(&i->i_count));

    truncate_inode_pages(&i->i_data, 0);

    if (i->i_nlink)
        goto done;

    if (is_bad_inode(i))
        goto out;

    ui->ui_size = i->i_size = 0;
    err = ubifs_jnl_delete_inode(c, i);
    if (err)
        // Worst case we have a lost orphan inode wasting space, so a
        // simple error message is OK here.
        ubifs_err("can't delete inode %lu, error %d", i->i_ino, err);

out:
    if (ui->dirty)
        ubifs_release_dirty_inode_budget(c, ui);
    else {
        // We've deleted something - clean the "no space" flags.
        c->bi.nospace = c->bi.nospace_rp = 0;
        smp_wmb();
    }
done:
    clear_inode(i);
}

static void ubifs_dirty_inode(inode* i, int)
{
    ubifs_inode* ui = ubifs_inode(i);

    ubifs_assert(mutex_is_locked(&ui->ui_mutex));
    if (!ui->dirty)
        ui->dirty = 1;
}

static int ubifs_statfs(dentry* d, statfs_result* buf)
{
    ubifs_info* c = static_cast<ubifs_info*>(d->d_sb->s_fs_info);
    unsigned long long free;
    u32* uuid = reinterpret_cast<u32*>(c->uuid);

    free = ubifs_get_free_space(c);

    buf->sf_type = UBIFS_SUPER_MAGIC;
    buf->sf_bsize = UBIFS_BLOCK_SIZE;
    buf->sf_blocks = c->block_cnt;
    buf->sf_bfree = free >> UBIFS_BLOCK_SHIFT;
    if (free > (unsigned long long)c->report_rp_size)
        buf->sf_bavail = (free - c->report_rp_size) >> UBIFS_BLOCK_SHIFT;
    else
        buf->sf_bavail = 0;
    buf->sf_files = 0;
    buf->sf_ffree = 0;
    buf->sf_namelen = UBIFS_MAX_NLEN;
    buf->sf_fsid[0] = uuid[0] ^ uuid[2];
    buf->sf_fsid[1] = uuid[1] ^ uuid[3];
    ubifs_assert(buf->sf_bfree <= (u64)c->block_cnt);
    return 0;
}

static int ubifs_show_options(seq_file* s, dentry* root)
{
    ubifs_info* c = static_cast<ubifs_info*>(root->d_sb->s_fs_info);

    if (c->mount_opts.unmount_mode == 2)
        seq_printf(s, ",fast_unmount");
    else if (c->mount_opts.unmount_mode == 1)
        seq_printf(s, ",norm_unmount");

    if (c->mount_opts.bulk_read == 2)
        seq_printf(s, ",bulk_read");
    else if (c->mount_opts.bulk_read == 1)
        seq_printf(s, ",no_bulk_read");

    if (c->mount_opts.chk_data_crc == 2)
        seq_printf(s, ",chk_data_crc");
    else if (c->mount_opts.chk_data_crc == 1)
        seq_printf(s, ",no_chk_data_crc");

    if (c->mount_opts.override_compr)
        seq_printf(s, ",compr=%s", ubifs_compr_name(c->mount_opts.compr_type));

    return 0;
}

static int ubifs_sync_fs(super_block* sb, int wait)
{
    int i, err;
    ubifs_info* c = static_cast<ubifs_info*>(sb->s_fs_info);

    // Zero @wait is just an advisory thing to help the file system
    // shove lots of data into the queues, and there will be the second
    // call with non-zero @wait.
    if (!wait)
        return 0;

    // Synchronize write buffers, because 'ubifs_run_commit()' does not
    // do this if it waits for an already running commit.
    for (i = 0; i < c->jhead_cnt; i++) {
        err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
        if (err)
            return err;
    }

    // Strictly speaking, it is not necessary to commit the journal here,
    // synchronizing write-buffers would be enough. But committing makes
    // UBIFS free space predictions much more accurate.
    err = ubifs_run_commit(c);
    if (err)
        return err;

    return ubi_sync(c->vi.ubi_num);
}

const super_operations ubifs_super_operations = {
    .alloc_inode = ubifs_alloc_inode,
    .destroy_inode = ubifs_destroy_inode,
    .dirty_inode = ubifs_dirty_inode,
    .write_inode = ubifs_write_inode,
    .drop_inode = nullptr,
    .evict_inode = ubifs_evict_inode,
    .put_super = ubifs_put_super,
    .sync_fs = ubifs_sync_fs,
    .freeze_fs = nullptr,
    .unfreeze_fs = nullptr,
    .statfs = ubifs_statfs,
    .remount_fs = ubifs_remount_fs,
    .umount_begin = nullptr,
    .show_options = ubifs_show_options,
    .show_devname = nullptr,
    .show_path = nullptr,
    .show_stats = nullptr,
    .bdev_try_to_free_page = nullptr,
    .nr_cached_objects = nullptr,
    .free_cached_objects = nullptr,
    .error_key = generic_error_key,
};
