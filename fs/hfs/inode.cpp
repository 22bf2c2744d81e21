// HFS inodes: catalog records to inodes and back, new and deleted inodes,
// the resource fork as "rsrc" below a file, attribute changes, and the
// file and page-cache operations of files and tree files.
#include "hfs_fs.h"
#include <drelm/aio.h>
#include <drelm/blkdev.h>
#include <drelm/cred.h>
#include <drelm/pagemap.h>
#include <drelm/splice.h>
#include <drelm/uio.h>
#include <drelm/unaligned.h>

namespace {

int hfs_readpage(file*, page* pg) { return block_read_full_page(pg, hfs_get_block); }

int hfs_writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, hfs_get_block, wbc); }

int hfs_writepages(address_space* mapping, writeback_control* wbc)
{
    return mpage_writepages(mapping, wbc, hfs_get_block);
}

sector_t hfs_bmap(address_space* mapping, sector_t block) { return generic_block_bmap(mapping, block, hfs_get_block); }

void hfs_write_failed(address_space* mapping, loff_t to)
{
    inode* i = mapping->a_host;
    if (to > i->i_size) {
        truncate_pagecache(i, to, i->i_size);
        hfs_file_truncate(i);
    }
}

int hfs_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                    void** fsdata)
{
    return hfs_retry_for_space(mapping->a_host->i_sb, [&] {
        *pagep = nullptr;
        int ret = cont_write_begin(f, mapping, pos, len, flags, pagep, fsdata, hfs_get_block,
                                   &HFS_I(mapping->a_host)->phys_size);
        if (ret)
            hfs_write_failed(mapping, pos + len);
        return ret;
    });
}

// A write past the end that copied nothing has its size back (see
// cont_write_end): what the gap's zero-fill allocated past it goes.
int hfs_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                 void* fsdata)
{
    int ret = cont_write_end(f, mapping, pos, len, copied, pg, fsdata);
    if (!ret && len)
        hfs_write_failed(mapping, pos + len);
    return ret;
}

ssize_t hfs_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* i = file_inode(f)->i_mapping->a_host;
    // A direct write past the zeroed end would leave its gap, and the
    // block's tail, unzeroed, and the next truncation would zero what it
    // wrote: it goes through the cache.
    if ((rw & WRITE) && offset + (loff_t)iov_length(iov, nr_segs) > HFS_I(i)->phys_size)
        return 0;
    ssize_t ret = __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iov, offset, nr_segs, hfs_get_block, nullptr,
                                       nullptr, DIO_LOCKING | DIO_SKIP_HOLES);
    if ((rw & WRITE) && ret < 0) {
        loff_t end = offset + (loff_t)iov_length(iov, nr_segs);
        if (end > i_size_read(i))
            hfs_write_failed(mapping, end);
    }
    return ret;
}

}  // namespace

const address_space_operations hfs_btree_aops = {
    .writepage = hfs_btree_writepage,
    .readpage = hfs_readpage,
    .write_begin = hfs_write_begin,
    .write_end = hfs_write_end,
    .bmap = hfs_bmap,
    .releasepage = hfs_releasepage,
};

const address_space_operations hfs_aops = {
    .writepage = hfs_writepage,
    .readpage = hfs_readpage,
    .writepages = hfs_writepages,
    .write_begin = hfs_write_begin,
    .write_end = hfs_write_end,
    .bmap = hfs_bmap,
    .direct_IO = hfs_direct_IO,
};

namespace {

void init_hfs_part(hfs_inode_data* hip)
{
    atomic_set(&hip->opencnt, 0);
    hip->flags = 0;
    mutex_init(&hip->extents_lock);
    INIT_LIST_HEAD(&hip->open_dir_list);
    hip->rsrc_inode = nullptr;
    hip->alloc_blocks = 0;
    hip->clump_blocks = 0;
    hip->fs_blocks = 0;
    hip->first_blocks = 0;
    hip->cached_start = 0;
    hip->cached_blocks = 0;
    hip->phys_size = 0;
    memset(hip->first_extents, 0, sizeof(hfs_extent_rec));
    memset(hip->cached_extents, 0, sizeof(hfs_extent_rec));
}

void set_times(inode* i, __be32 date)
{
    i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = (time_t)hfs_m_to_utime(date);
    i->i_mtime.tv_nsec = i->i_atime.tv_nsec = i->i_ctime.tv_nsec = 0;
}

// The search argument of iget: the record's key and the record itself.
struct hfs_iget_data {
    hfs_cat_key* key;
    hfs_cat_rec* rec;
};

int hfs_test_inode(inode* i, void* data)
{
    hfs_cat_rec* rec = static_cast<hfs_iget_data*>(data)->rec;
    switch (rec->type) {
    case HFS_CDR_DIR:
        return be32_to_cpu(rec->dir.DirID) == i->i_ino;
    case HFS_CDR_FIL:
        return be32_to_cpu(rec->file.FlNum) == i->i_ino;
    default:
        return 0;
    }
}

int hfs_read_inode(inode* i, void* data)
{
    hfs_iget_data* idata = static_cast<hfs_iget_data*>(data);
    hfs_volume_info* hsb = HFS_SB(i->i_sb);
    hfs_inode_data* hip = HFS_I(i);
    init_hfs_part(hip);
    i->i_uid = hsb->s_uid;
    i->i_gid = hsb->s_gid;
    set_nlink(i, 1);
    if (idata->key)
        hip->cat_key = *idata->key;
    else
        hip->flags |= HFS_FLG_RSRC;
    hip->tz_secondswest = sys_tz.tz_minuteswest * 60;

    hfs_cat_rec* rec = idata->rec;
    switch (rec->type) {
    case HFS_CDR_FIL:
        if (!HFS_IS_RSRC(i))
            hfs_inode_read_fork(i, rec->file.ExtRec, rec->file.LgLen, rec->file.PyLen, be16_to_cpu(rec->file.ClpSize));
        else
            hfs_inode_read_fork(i, rec->file.RExtRec, rec->file.RLgLen, rec->file.RPyLen,
                                be16_to_cpu(rec->file.ClpSize));
        i->i_ino = be32_to_cpu(rec->file.FlNum);
        i->i_mode = (umode_t)(S_IRUGO | S_IXUGO);
        if (!(rec->file.Flags & HFS_FIL_LOCK))
            i->i_mode |= S_IWUGO;
        i->i_mode &= (umode_t)~hsb->s_file_umask;
        i->i_mode |= S_IFREG;
        set_times(i, rec->file.MdDat);
        i->i_op = &hfs_file_inode_operations;
        i->i_fop = &hfs_file_operations;
        i->i_mapping->a_ops = &hfs_aops;
        break;
    case HFS_CDR_DIR:
        i->i_ino = be32_to_cpu(rec->dir.DirID);
        i->i_size = be16_to_cpu(rec->dir.Val) + 2;
        hip->fs_blocks = 0;
        i->i_mode = (umode_t)(S_IFDIR | (S_IRWXUGO & ~hsb->s_dir_umask));
        set_times(i, rec->dir.MdDat);
        i->i_op = &hfs_dir_inode_operations;
        i->i_fop = &hfs_dir_operations;
        break;
    default:
        make_bad_inode(i);
    }
    return 0;
}

dentry* hfs_file_lookup(inode* dir, dentry* d, unsigned int)
{
    inode* i = nullptr;
    if (HFS_IS_RSRC(dir) || d->d_name.len != 4 || memcmp(d->d_name.name, "rsrc", 4)) {
        d_add(d, nullptr);
        return nullptr;
    }
    i = HFS_I(dir)->rsrc_inode;
    if (i) {
        ihold(i);
        d_add(d, i);
        return nullptr;
    }

    i = new_inode(dir->i_sb);
    if (!i)
        return ERR_PTR(-ENOMEM);
    int res;
    {
        hfs_find_guard fd(HFS_SB(dir->i_sb)->cat_tree);
        res = fd.error();
        if (!res) {
            fd->search_key->cat = HFS_I(dir)->cat_key;
            hfs_cat_rec rec;
            res = hfs_brec_read(fd.get(), &rec, sizeof(rec));
            if (!res) {
                hfs_iget_data idata = {nullptr, &rec};
                hfs_read_inode(i, &idata);
            }
        }
    }
    if (res) {
        iput(i);
        return ERR_PTR(res);
    }
    HFS_I(i)->rsrc_inode = dir;
    HFS_I(dir)->rsrc_inode = i;
    // The error the fork left memory with, kept apart from its file's.
    inode_take_kept_error(i);
    igrab(dir);
    // Out of the inode hash, yet able to be marked dirty.
    i->i_hash.next = nullptr;
    i->i_hash.pprev = &i->i_hash.next;
    mark_inode_dirty(i);
    d_add(d, i);
    return nullptr;
}

int hfs_file_open(inode* i, file*)
{
    if (HFS_IS_RSRC(i))
        i = HFS_I(i)->rsrc_inode;
    atomic_inc(&HFS_I(i)->opencnt);
    return 0;
}

void hfs_drop_fork(inode* i)
{
    truncate_setsize(i, 0);
    hfs_file_truncate(i);
}

int hfs_file_release(inode* i, file*)
{
    if (HFS_IS_RSRC(i))
        i = HFS_I(i)->rsrc_inode;
    if (atomic_dec_and_test(&HFS_I(i)->opencnt)) {
        mutex_guard g(&i->i_mutex);
        if (!i->i_nlink)
            hfs_drop_removed_forks(i);
        hfs_file_truncate(i);
    }
    return 0;
}

int sync_file(file* f, loff_t start, loff_t end)
{
    inode* i = f->f_mapping->a_host;
    super_block* sb = i->i_sb;
    // The records go out even after the data failed: what this reports is
    // all this fsync met.
    int data_err = filemap_write_and_wait_range(i->i_mapping, start, end);
    mutex_guard g(&i->i_mutex);
    // The fork reaches the disk without the unused rest of its clump.
    if (S_ISREG(i->i_mode) && !(sb->s_flags & MS_RDONLY))
        hfs_file_truncate(i);
    // The inode's record reaches the catalog's pages; those and the tree
    // headers, the master directory block with the counters and the tree
    // forks, and the bitmap follow, then the device's write cache: a
    // record left in memory would lose the synced data at a power cut.
    int ret = write_inode_now(i, 1);
    int err = hfs_commit(sb);
    if (!ret)
        ret = err;
    return data_err ? data_err : ret;
}

}  // namespace

// Each descriptor hears once of the failures since it last did: of the
// file's pages, and of the trees and the master directory block, which
// hold its records (another fsync may have been the one to write them).
int hfs_file_fsync(file* f, loff_t start, loff_t end, int)
{
    return file_fsync_result(f, sync_file(f, start, end), true);
}

const file_operations hfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = generic_file_aio_write,
    .mmap = generic_file_mmap,
    .open = hfs_file_open,
    .release = hfs_file_release,
    .fsync = hfs_file_fsync,
    .splice_read = generic_file_splice_read,
};

const inode_operations hfs_file_inode_operations = {
    .lookup = hfs_file_lookup,
    .setattr = hfs_inode_setattr,
    .setxattr = hfs_setxattr,
    .getxattr = hfs_getxattr,
    .listxattr = hfs_listxattr,
};

inode* hfs_new_inode(inode* dir, const qstr* name, umode_t mode)
{
    super_block* sb = dir->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    inode* i = new_inode(sb);
    if (!i)
        return nullptr;
    hfs_inode_data* hip = HFS_I(i);
    init_hfs_part(hip);
    hfs_cat_build_key(sb, reinterpret_cast<hfs_btree_key*>(&hip->cat_key), (u32)dir->i_ino, name);
    {
        spin_lock_guard g(&hsb->counter_lock);
        i->i_ino = hsb->next_id++;
    }
    i->i_mode = mode;
    i->i_uid = current_fsuid();
    i->i_gid = current_fsgid();
    set_nlink(i, 1);
    i->i_mtime = i->i_atime = i->i_ctime = hfs_now_sec();
    hip->tz_secondswest = sys_tz.tz_minuteswest * 60;
    if (S_ISDIR(mode)) {
        i->i_size = 2;
        hfs_counters_add(sb, &hsb->folder_count, 1);
        if (dir->i_ino == HFS_ROOT_CNID)
            hfs_counters_add16(sb, &hsb->root_dirs, 1);
        i->i_op = &hfs_dir_inode_operations;
        i->i_fop = &hfs_dir_operations;
        i->i_mode |= S_IRWXUGO;
        i->i_mode &= (umode_t)~hsb->s_dir_umask;
    } else if (S_ISREG(mode)) {
        hip->clump_blocks = (u16)hsb->clumpablks;
        hfs_counters_add(sb, &hsb->file_count, 1);
        if (dir->i_ino == HFS_ROOT_CNID)
            hfs_counters_add16(sb, &hsb->root_files, 1);
        i->i_op = &hfs_file_inode_operations;
        i->i_fop = &hfs_file_operations;
        i->i_mapping->a_ops = &hfs_aops;
        i->i_mode |= S_IRUGO | S_IXUGO;
        if (mode & S_IWUSR)
            i->i_mode |= S_IWUGO;
        i->i_mode &= (umode_t)~hsb->s_file_umask;
    }
    __insert_inode_hash(i, i->i_ino);
    mark_inode_dirty(i);
    set_bit(HFS_FLG_MDB_DIRTY, &hsb->flags);
    hfs_mark_mdb_dirty(sb);
    return i;
}

void hfs_delete_inode(inode* i)
{
    super_block* sb = i->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    bool in_root = HFS_I(i)->cat_key.ParID == cpu_to_be32(HFS_ROOT_CNID);
    if (S_ISDIR(i->i_mode)) {
        hfs_counters_add(sb, &hsb->folder_count, -1);
        if (in_root)
            hfs_counters_add16(sb, &hsb->root_dirs, -1);
    } else {
        hfs_counters_add(sb, &hsb->file_count, -1);
        if (in_root)
            hfs_counters_add16(sb, &hsb->root_files, -1);
    }
    set_bit(HFS_FLG_MDB_DIRTY, &hsb->flags);
    hfs_mark_mdb_dirty(sb);
}

void hfs_drop_removed_forks(inode* i)
{
    if (i->i_sb->s_flags & MS_RDONLY)
        return;
    hfs_drop_fork(i);
    if (inode* rsrc = HFS_I(i)->rsrc_inode ? igrab(HFS_I(i)->rsrc_inode) : nullptr) {
        {
            mutex_guard g(&rsrc->i_mutex);
            hfs_drop_fork(rsrc);
        }
        iput(rsrc);
    }
}

void hfs_inode_read_fork(inode* i, hfs_extent* ext, __be32 log_size, __be32 phys_size, u32 clump_size)
{
    super_block* sb = i->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    hfs_inode_data* hip = HFS_I(i);
    memcpy(hip->first_extents, ext, sizeof(hfs_extent_rec));
    int count = 0;
    for (int k = 0; k < 3; k++)
        count += be16_to_cpu(ext[k].count);
    hip->first_blocks = (u16)count;
    i->i_size = hip->phys_size = be32_to_cpu(log_size);
    hip->fs_blocks = (u64)(i->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
    i->i_blocks = (blkcnt_t)(hip->fs_blocks << (sb->s_blocksize_bits - 9));
    hip->alloc_blocks = (u16)(be32_to_cpu(phys_size) / hsb->alloc_blksz);
    hip->clump_blocks = (u16)(clump_size / hsb->alloc_blksz);
    if (!hip->clump_blocks)
        hip->clump_blocks = (u16)hsb->clumpablks;
}

inode* hfs_iget(super_block* sb, hfs_cat_key* key, hfs_cat_rec* rec)
{
    hfs_iget_data data = {key, rec};
    u32 cnid;
    switch (rec->type) {
    case HFS_CDR_DIR:
        cnid = be32_to_cpu(rec->dir.DirID);
        break;
    case HFS_CDR_FIL:
        cnid = be32_to_cpu(rec->file.FlNum);
        break;
    default:
        return nullptr;
    }
    inode* i = iget5_locked(sb, cnid, hfs_test_inode, hfs_read_inode, &data);
    if (i && (i->i_state & I_NEW))
        unlock_new_inode(i);
    return i;
}

void hfs_inode_write_fork(inode* i, hfs_extent* ext, void* log_size, void* phys_size)
{
    memcpy(ext, HFS_I(i)->first_extents, sizeof(hfs_extent_rec));
    if (log_size)
        put_unaligned_be32((u32)i->i_size, log_size);
    if (phys_size)
        put_unaligned_be32(HFS_I(i)->alloc_blocks * HFS_SB(i->i_sb)->alloc_blksz, phys_size);
}

namespace {

// A record that is gone belongs to a file removed meanwhile, and one of
// another kind or size is not written over; a record that cannot be
// reached, or an overflow extent that cannot be stored, fails the write.
int write_records(inode* i)
{
    int ext_err = hfs_ext_write_extent(i);
    if (i->i_ino < HFS_FIRSTUSER_CNID) {
        switch (i->i_ino) {
        case HFS_ROOT_CNID:
            break;
        case HFS_EXT_CNID:
        case HFS_CAT_CNID: {
            hfs_volume_info* hsb = HFS_SB(i->i_sb);
            int err = hfs_btree_write(i->i_ino == HFS_EXT_CNID ? hsb->ext_tree : hsb->cat_tree);
            return ext_err ? ext_err : err;
        }
        default:
            return -EIO;
        }
    }

    inode* main_inode = HFS_IS_RSRC(i) ? HFS_I(i)->rsrc_inode : i;
    if (!main_inode || !main_inode->i_nlink)
        return ext_err;

    hfs_find_guard fd(HFS_SB(main_inode->i_sb)->cat_tree);
    if (fd.error())
        return -EIO;
    fd->search_key->cat = HFS_I(main_inode)->cat_key;
    if (int err = hfs_brec_find(fd.get()))
        return err == -ENOENT ? ext_err : err;

    hfs_cat_rec rec;
    int type = (s8)hfs_bnode_read_u8(fd->bnode, fd->entryoffset);
    // Only a record of the inode's own kind and size is rewritten.
    if (S_ISDIR(main_inode->i_mode)) {
        if (type != HFS_CDR_DIR || fd->entrylength < (int)sizeof(hfs_cat_dir))
            return ext_err;
        hfs_bnode_read(fd->bnode, &rec, fd->entryoffset, sizeof(hfs_cat_dir));
        rec.dir.MdDat = hfs_u_to_mtime(i->i_mtime.tv_sec);
        rec.dir.Val = cpu_to_be16((u16)(i->i_size - 2));
        hfs_bnode_write(fd->bnode, &rec, fd->entryoffset, sizeof(hfs_cat_dir));
    } else {
        if (type != HFS_CDR_FIL || fd->entrylength < (int)sizeof(hfs_cat_file))
            return ext_err;
        hfs_bnode_read(fd->bnode, &rec, fd->entryoffset, sizeof(hfs_cat_file));
        if (HFS_IS_RSRC(i)) {
            hfs_inode_write_fork(i, rec.file.RExtRec, reinterpret_cast<char*>(&rec.file) + __builtin_offsetof(hfs_cat_file, RLgLen),
                                 reinterpret_cast<char*>(&rec.file) + __builtin_offsetof(hfs_cat_file, RPyLen));
        } else {
            if (i->i_mode & S_IWUSR)
                rec.file.Flags &= (u8)~HFS_FIL_LOCK;
            else
                rec.file.Flags |= HFS_FIL_LOCK;
            hfs_inode_write_fork(i, rec.file.ExtRec, reinterpret_cast<char*>(&rec.file) + __builtin_offsetof(hfs_cat_file, LgLen),
                                 reinterpret_cast<char*>(&rec.file) + __builtin_offsetof(hfs_cat_file, PyLen));
            rec.file.MdDat = hfs_u_to_mtime(i->i_mtime.tv_sec);
        }
        hfs_bnode_write(fd->bnode, &rec, fd->entryoffset, sizeof(hfs_cat_file));
    }
    return ext_err;
}

}  // namespace

// The inode is not dirty again after a failure (whoever asked for the
// write, the flusher among them): what did not reach the trees is lost,
// and the file's descriptors hear of it as of a failed write of its pages.
int hfs_write_inode(inode* i, writeback_control*)
{
    int err = write_records(i);
    if (err)
        mapping_set_error(i->i_mapping, err);
    return err;
}

void hfs_evict_inode(inode* i)
{
    truncate_inode_pages(&i->i_data, 0);
    clear_inode(i);
    if (HFS_IS_RSRC(i) && HFS_I(i)->rsrc_inode) {
        HFS_I(HFS_I(i)->rsrc_inode)->rsrc_inode = nullptr;
        iput(HFS_I(i)->rsrc_inode);
    }
}

int hfs_inode_setattr(dentry* d, iattr* attr)
{
    inode* i = d->d_inode;
    hfs_volume_info* hsb = HFS_SB(i->i_sb);
    int error = inode_change_ok(i, attr);
    if (error)
        return error;

    // Owner and group are the volume's; a mode change can only switch
    // write permission for everybody.
    if (((attr->ia_valid & ATTR_UID) && attr->ia_uid != hsb->s_uid) ||
        ((attr->ia_valid & ATTR_GID) && attr->ia_gid != hsb->s_gid) ||
        ((attr->ia_valid & ATTR_MODE) &&
         ((S_ISDIR(i->i_mode) && attr->ia_mode != i->i_mode) ||
          (attr->ia_mode & ~(S_IFREG | S_IFDIR | S_IRWXUGO)))))
        return 0;
    if (attr->ia_valid & ATTR_MODE) {
        if (attr->ia_mode & S_IWUSR)
            attr->ia_mode = (umode_t)(i->i_mode | S_IWUGO);
        else
            attr->ia_mode = (umode_t)(i->i_mode & ~S_IWUGO);
        attr->ia_mode &= (umode_t)(S_ISDIR(i->i_mode) ? ~hsb->s_dir_umask : ~hsb->s_file_umask);
    }
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(i)) {
        inode_dio_wait(i);
        error = inode_newsize_ok(i, attr->ia_size);
        if (error)
            return error;
        error = cont_setsize(i, attr->ia_size, HFS_I(i)->phys_size, hfs_file_truncate);
        if (error)
            return error;
    }
    setattr_copy(i, attr);
    mark_inode_dirty(i);
    return 0;
}
