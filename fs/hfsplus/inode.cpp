// HFS+ inodes: catalog records to inodes and back, new and deleted inodes,
// the resource fork as "rsrc" below a file, regular files' operations,
// attribute changes and fsync, and the page-cache operations of files and
// tree files.
#include "hfsplus_fs.h"
#include <drelm/aio.h>
#include <drelm/blkdev.h>
#include <drelm/cred.h>
#include <drelm/sched.h>
#include <drelm/pagemap.h>
#include <drelm/splice.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <drelm/writeback.h>
#include <drelm/xattr.h>

namespace {

int hfsplus_readpage(file*, page* pg) { return block_read_full_page(pg, hfsplus_get_block); }

int hfsplus_writepage(page* pg, writeback_control* wbc)
{
    return block_write_full_page(pg, hfsplus_get_block, wbc);
}

int hfsplus_writepages(address_space* mapping, writeback_control* wbc)
{
    return mpage_writepages(mapping, wbc, hfsplus_get_block);
}

sector_t hfsplus_bmap(address_space* mapping, sector_t block)
{
    return generic_block_bmap(mapping, block, hfsplus_get_block);
}

void hfsplus_write_failed(address_space* mapping, loff_t to)
{
    inode* i = mapping->a_host;
    if (to > i->i_size) {
        truncate_pagecache(i, to, i->i_size);
        hfsplus_file_truncate(i);
    }
}

int hfsplus_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                        void** fsdata)
{
    super_block* sb = mapping->a_host->i_sb;
    auto begin = [&] {
        *pagep = nullptr;
        int ret = cont_write_begin(f, mapping, pos, len, flags, pagep, fsdata, hfsplus_get_block,
                                   &HFSPLUS_I(mapping->a_host)->mapped_size);
        if (ret)
            hfsplus_write_failed(mapping, pos + len);
        return ret;
    };
    // A symbolic link's body is written under vh_mutex (its caller
    // retries).
    if (READ_ONCE(HFSPLUS_SB(sb)->vh_mutex.owner) == current)
        return begin();
    return hfsplus_retry_for_space(sb, begin);
}

// A write past the end that copied nothing has its size back (see
// cont_write_end): what the gap's zero-fill allocated past it goes.
int hfsplus_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                     void* fsdata)
{
    int ret = cont_write_end(f, mapping, pos, len, copied, pg, fsdata);
    if (!ret && len)
        hfsplus_write_failed(mapping, pos + len);
    return ret;
}

ssize_t hfsplus_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* i = file_inode(f)->i_mapping->a_host;
    // A direct write past the zeroed end would leave its gap, and the
    // block's tail, unzeroed, and the next truncation would zero what it
    // wrote: it goes through the cache.
    if ((rw & WRITE) && offset + (loff_t)iov_length(iov, nr_segs) > HFSPLUS_I(i)->mapped_size)
        return 0;
    ssize_t ret = __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iov, offset, nr_segs, hfsplus_get_block,
                                       nullptr, nullptr, DIO_LOCKING | DIO_SKIP_HOLES);
    if ((rw & WRITE) && ret < 0) {
        loff_t end = offset + (loff_t)iov_length(iov, nr_segs);
        if (end > i_size_read(i))
            hfsplus_write_failed(mapping, end);
    }
    return ret;
}

}  // namespace

const address_space_operations hfsplus_btree_aops = {
    .writepage = hfsplus_btree_writepage,
    .readpage = hfsplus_readpage,
    .write_begin = hfsplus_write_begin,
    .write_end = hfsplus_write_end,
    .bmap = hfsplus_bmap,
    .releasepage = hfsplus_releasepage,
};

const address_space_operations hfsplus_aops = {
    .writepage = hfsplus_writepage,
    .readpage = hfsplus_readpage,
    .writepages = hfsplus_writepages,
    .write_begin = hfsplus_write_begin,
    .write_end = hfsplus_write_end,
    .bmap = hfsplus_bmap,
    .direct_IO = hfsplus_direct_IO,
};

const dentry_operations hfsplus_dentry_operations = {
    .d_hash = hfsplus_hash_dentry,
    .d_compare = hfsplus_compare_dentry,
};

namespace {

// Makes an inode that stays out of the inode hash look hashed, so that
// marking it dirty works.
void hash_fake(inode* i)
{
    i->i_hash.next = nullptr;
    i->i_hash.pprev = &i->i_hash.next;
}

void init_hfsplus_part(hfsplus_inode* hip)
{
    INIT_LIST_HEAD(&hip->open_dir_list);
    mutex_init(&hip->extents_lock);
    atomic_set(&hip->opencnt, 0);
    hip->extent_state = 0;
    hip->flags = 0;
    hip->userflags = 0;
    memset(hip->first_extents, 0, sizeof(hfsplus_extent_rec));
    memset(hip->cached_extents, 0, sizeof(hfsplus_extent_rec));
    hip->alloc_blocks = 0;
    hip->first_blocks = 0;
    hip->cached_start = 0;
    hip->cached_blocks = 0;
    hip->mapped_size = 0;
    hip->dev_blocks = 0;
    hip->rsrc_inode = nullptr;
    hip->linkid = 0;
    hip->create_date = 0;
}

dentry* hfsplus_file_lookup(inode* dir, dentry* d, unsigned int)
{
    super_block* sb = dir->i_sb;
    inode* i = nullptr;
    if (HFSPLUS_IS_RSRC(dir) || d->d_name.len != 4 || memcmp(d->d_name.name, "rsrc", 4)) {
        d_add(d, nullptr);
        return nullptr;
    }
    i = HFSPLUS_I(dir)->rsrc_inode;
    if (i) {
        ihold(i);
        d_add(d, i);
        return nullptr;
    }

    i = new_inode(sb);
    if (!i)
        return ERR_PTR(-ENOMEM);
    hfsplus_inode* hip = HFSPLUS_I(i);
    i->i_ino = dir->i_ino;
    init_hfsplus_part(hip);
    set_bit(HFSPLUS_I_RSRC, &hip->flags);
    int err;
    {
        hfsplus_find_guard fd(HFSPLUS_SB(sb)->cat_tree);
        err = fd.error();
        if (!err) {
            err = hfsplus_find_cat(sb, (u32)dir->i_ino, fd.get());
            if (!err && hfsplus_cat_read_inode(i, fd.get()))
                err = -EIO;
        }
    }
    if (err) {
        clear_bit(HFSPLUS_I_RSRC, &hip->flags);
        iput(i);
        return ERR_PTR(err);
    }
    hip->rsrc_inode = dir;
    HFSPLUS_I(dir)->rsrc_inode = i;
    // The error the fork left memory with, kept apart from its file's.
    inode_take_kept_error(i);
    igrab(dir);
    hash_fake(i);
    mark_inode_dirty(i);
    d_add(d, i);
    return nullptr;
}

void hfsplus_get_perms(inode* i, const hfsplus_perm* perms, bool dir)
{
    hfsplus_volume* sbi = HFSPLUS_SB(i->i_sb);
    umode_t mode = be16_to_cpu(perms->mode);
    i->i_uid = be32_to_cpu(perms->owner);
    if (!i->i_uid && !mode)
        i->i_uid = sbi->uid;
    i->i_gid = be32_to_cpu(perms->group);
    if (!i->i_gid && !mode)
        i->i_gid = sbi->gid;
    if (dir) {
        mode = mode ? (umode_t)(mode & S_IALLUGO) : (umode_t)(S_IRWXUGO & ~sbi->umask);
        mode |= S_IFDIR;
    } else if (!mode) {
        mode = (umode_t)(S_IFREG | ((S_IRUGO | S_IWUGO) & ~sbi->umask));
    }
    i->i_mode = mode;
    HFSPLUS_I(i)->userflags = perms->userflags;
    if (perms->rootflags & HFSPLUS_FLG_IMMUTABLE)
        i->i_flags |= S_IMMUTABLE;
    else
        i->i_flags &= ~S_IMMUTABLE;
    if (perms->rootflags & HFSPLUS_FLG_APPEND)
        i->i_flags |= S_APPEND;
    else
        i->i_flags &= ~S_APPEND;
}

void set_times(inode* i, __be32 access, __be32 modify, __be32 change)
{
    i->i_atime.tv_sec = (time_t)hfsp_mt2ut(access);
    i->i_mtime.tv_sec = (time_t)hfsp_mt2ut(modify);
    i->i_ctime.tv_sec = (time_t)hfsp_mt2ut(change);
    i->i_atime.tv_nsec = i->i_mtime.tv_nsec = i->i_ctime.tv_nsec = 0;
}

int hfsplus_file_open(inode* i, file* f)
{
    if (HFSPLUS_IS_RSRC(i))
        i = HFSPLUS_I(i)->rsrc_inode;
    if (!(f->f_flags & O_LARGEFILE) && i_size_read(i) > (loff_t)MAX_NON_LFS)
        return -EOVERFLOW;
    atomic_inc(&HFSPLUS_I(i)->opencnt);
    return 0;
}

int hfsplus_file_release(inode* i, file*)
{
    super_block* sb = i->i_sb;
    if (HFSPLUS_IS_RSRC(i))
        i = HFSPLUS_I(i)->rsrc_inode;
    if (atomic_dec_and_test(&HFSPLUS_I(i)->opencnt)) {
        mutex_guard g(&i->i_mutex);
        hfsplus_file_truncate(i);
        if (i->i_flags & S_DEAD) {
            hfsplus_volume* sbi = HFSPLUS_SB(sb);
            hfsplus_loaded_rsrc rsrc(i);
            {
                mutex_guard vh(&sbi->vh_mutex);
                hfsplus_delete_cat((u32)i->i_ino, sbi->private_dir, nullptr, !rsrc);
                hfsplus_delete_inode(i);
            }
            rsrc.free_fork();
        } else if (!i->i_nlink && S_ISREG(i->i_mode) && !(sb->s_flags & MS_RDONLY)) {
            // Opened by a look-up that raced an unlink which found it
            // closed and removed its record: nothing else gives back the
            // blocks written since.
            truncate_setsize(i, 0);
            hfsplus_file_truncate(i);
        }
    }
    return 0;
}

int hfsplus_setattr(dentry* d, iattr* attr)
{
    inode* i = d->d_inode;
    int error = inode_change_ok(i, attr);
    if (error)
        return error;
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(i)) {
        inode_dio_wait(i);
        error = cont_setsize(i, attr->ia_size, HFSPLUS_I(i)->mapped_size, hfsplus_file_truncate);
        if (error)
            return error;
    }
    setattr_copy(i, attr);
    mark_inode_dirty(i);
    return 0;
}

int sync_file(file* f, loff_t start, loff_t end)
{
    inode* i = f->f_mapping->a_host;
    super_block* sb = i->i_sb;

    // The records go out even after the data failed: what this reports is
    // all this fsync met.
    int data_error = filemap_write_and_wait_range(i->i_mapping, start, end);

    mutex_guard g(&i->i_mutex);
    // The fork reaches the disk without the unused rest of its clump: a
    // clump given back only at the close would stay claimed on disk while
    // other files reuse its blocks, until the record is written again.
    if (S_ISREG(i->i_mode) && !(sb->s_flags & MS_RDONLY))
        hfsplus_file_truncate(i);
    int error = sync_inode_metadata(i, 1);
    // The commit makes the whole metadata of the volume durable at once,
    // this inode's records and its folder's count with it, and flushes
    // the disk's cache.
    int error2 = hfsplus_commit(sb);
    if (!error)
        error = error2;
    return data_error ? data_error : error;
}

}  // namespace

// Each descriptor hears once of the failures since it last did: of the
// file's pages, and of the trees, the bitmap and the volume header, which
// hold its records (another fsync may have been the one to write them).
int hfsplus_file_fsync(file* f, loff_t start, loff_t end, int)
{
    return file_fsync_result(f, sync_file(f, start, end), true);
}

const file_operations hfsplus_file_operations = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = generic_file_aio_write,
    .unlocked_ioctl = hfsplus_ioctl,
    .mmap = generic_file_mmap,
    .open = hfsplus_file_open,
    .release = hfsplus_file_release,
    .fsync = hfsplus_file_fsync,
    .splice_read = generic_file_splice_read,
};

const inode_operations hfsplus_file_inode_operations = {
    .lookup = hfsplus_file_lookup,
    .setattr = hfsplus_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = hfsplus_listxattr,
    .removexattr = hfsplus_removexattr,
};

inode* hfsplus_new_inode(super_block* sb, umode_t mode)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    inode* i = new_inode(sb);
    if (!i)
        return nullptr;
    i->i_ino = sbi->next_cnid++;
    i->i_mode = mode;
    i->i_uid = current_fsuid();
    i->i_gid = current_fsgid();
    set_nlink(i, 1);
    i->i_mtime = i->i_atime = i->i_ctime = hfsplus_now_sec();

    hfsplus_inode* hip = HFSPLUS_I(i);
    init_hfsplus_part(hip);
    if (S_ISDIR(i->i_mode)) {
        i->i_size = 2;
        sbi->folder_count++;
        i->i_op = &hfsplus_dir_inode_operations;
        i->i_fop = &hfsplus_dir_operations;
    } else if (S_ISREG(i->i_mode)) {
        sbi->file_count++;
        i->i_op = &hfsplus_file_inode_operations;
        i->i_fop = &hfsplus_file_operations;
        i->i_mapping->a_ops = &hfsplus_aops;
        hip->clump_blocks = sbi->data_clump_blocks;
    } else if (S_ISLNK(i->i_mode)) {
        sbi->file_count++;
        i->i_op = &page_symlink_inode_operations;
        i->i_mapping->a_ops = &hfsplus_aops;
        hip->clump_blocks = 1;
    } else {
        sbi->file_count++;
    }
    __insert_inode_hash(i, i->i_ino);
    mark_inode_dirty(i);
    hfsplus_mark_mdb_dirty(sb);
    return i;
}

void hfsplus_delete_inode(inode* i)
{
    super_block* sb = i->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    if (S_ISDIR(i->i_mode)) {
        sbi->folder_count--;
        hfsplus_mark_mdb_dirty(sb);
        return;
    }
    sbi->file_count--;
    if ((S_ISREG(i->i_mode) && !i->i_nlink) || S_ISLNK(i->i_mode)) {
        // The cached pages go with the blocks: a page left mapped to a
        // freed block would be written there, and a later write through
        // it would never move the mapped size on.
        truncate_setsize(i, 0);
        hfsplus_file_truncate(i);
    }
    hfsplus_mark_mdb_dirty(sb);
}

hfsplus_loaded_rsrc::hfsplus_loaded_rsrc(inode* i)
    : rsrc_(i && HFSPLUS_I(i)->rsrc_inode ? igrab(HFSPLUS_I(i)->rsrc_inode) : nullptr)
{
}

hfsplus_loaded_rsrc::~hfsplus_loaded_rsrc()
{
    if (rsrc_)
        iput(rsrc_);
}

void hfsplus_loaded_rsrc::free_fork()
{
    if (!rsrc_)
        return;
    mutex_guard g(&rsrc_->i_mutex);
    truncate_setsize(rsrc_, 0);
    hfsplus_file_truncate(rsrc_);
}

void hfsplus_inode_read_fork(inode* i, hfsplus_fork_raw* fork)
{
    super_block* sb = i->i_sb;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    hfsplus_inode* hip = HFSPLUS_I(i);

    memcpy(hip->first_extents, fork->extents, sizeof(hfsplus_extent_rec));
    hip->first_blocks = hfsplus_ext_block_sum(fork->extents);
    memset(hip->cached_extents, 0, sizeof(hfsplus_extent_rec));
    hip->extent_state = 0;
    hip->cached_start = hip->cached_blocks = 0;
    hip->alloc_blocks = be32_to_cpu(fork->total_blocks);
    u64 size = be64_to_cpu(fork->total_size);
    // A size no file can have comes from damage: keep it where the page
    // cache can still address it.
    if (size > (u64)sb->s_maxbytes)
        size = (u64)sb->s_maxbytes;
    i->i_size = (loff_t)size;
    hip->mapped_size = (loff_t)size;
    hip->dev_blocks = (size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
    i->i_blocks = (blkcnt_t)(hip->dev_blocks << (sb->s_blocksize_bits - 9));
    hip->clump_blocks = be32_to_cpu(fork->clump_size) >> sbi->alloc_block_shift;
    if (!hip->clump_blocks)
        hip->clump_blocks = HFSPLUS_IS_RSRC(i) ? sbi->rsrc_clump_blocks : sbi->data_clump_blocks;
}

void hfsplus_inode_write_fork(inode* i, hfsplus_fork_raw* fork)
{
    hfsplus_inode* hip = HFSPLUS_I(i);
    memcpy(fork->extents, hip->first_extents, sizeof(hfsplus_extent_rec));
    fork->total_size = cpu_to_be64((u64)i->i_size);
    fork->total_blocks = cpu_to_be32(hip->alloc_blocks);
}

int hfsplus_cat_read_inode(inode* i, hfsplus_find_data* fd)
{
    hfsplus_cat_entry entry;
    u16 type = hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset);
    HFSPLUS_I(i)->linkid = 0;
    if (type == HFSPLUS_FOLDER) {
        hfsplus_cat_folder* folder = &entry.folder;
        if (fd->entrylength < (int)sizeof(*folder))
            return -EIO;
        hfsplus_bnode_read(fd->bnode, folder, fd->entryoffset, sizeof(*folder));
        hfsplus_get_perms(i, &folder->permissions, true);
        set_nlink(i, 1);
        i->i_size = 2 + (loff_t)be32_to_cpu(folder->valence);
        set_times(i, folder->access_date, folder->content_mod_date, folder->attribute_mod_date);
        HFSPLUS_I(i)->create_date = folder->create_date;
        HFSPLUS_I(i)->dev_blocks = 0;
        i->i_op = &hfsplus_dir_inode_operations;
        i->i_fop = &hfsplus_dir_operations;
        return 0;
    }
    if (type == HFSPLUS_FILE) {
        hfsplus_cat_file* file = &entry.file;
        if (fd->entrylength < (int)sizeof(*file))
            return -EIO;
        hfsplus_bnode_read(fd->bnode, file, fd->entryoffset, sizeof(*file));
        hfsplus_inode_read_fork(i, HFSPLUS_IS_RSRC(i) ? &file->rsrc_fork : &file->data_fork);
        hfsplus_get_perms(i, &file->permissions, false);
        set_nlink(i, 1);
        if (S_ISREG(i->i_mode)) {
            if (file->permissions.dev)
                set_nlink(i, be32_to_cpu(file->permissions.dev));
            i->i_op = &hfsplus_file_inode_operations;
            i->i_fop = &hfsplus_file_operations;
            i->i_mapping->a_ops = &hfsplus_aops;
        } else if (S_ISLNK(i->i_mode)) {
            i->i_op = &page_symlink_inode_operations;
            i->i_mapping->a_ops = &hfsplus_aops;
        } else if (S_ISDIR(i->i_mode)) {
            // A file record cannot stand for a folder.
            pr_err("hfs: bad catalog entry used to create inode\n");
            return -EIO;
        } else {
            init_special_inode(i, i->i_mode, be32_to_cpu(file->permissions.dev));
        }
        set_times(i, file->access_date, file->content_mod_date, file->attribute_mod_date);
        HFSPLUS_I(i)->create_date = file->create_date;
        return 0;
    }
    pr_err("hfs: bad catalog entry used to create inode\n");
    return -EIO;
}

// The caller holds the inode's extents_lock.
int hfsplus_cat_write_inode(inode* i)
{
    inode* main_inode = HFSPLUS_IS_RSRC(i) ? HFSPLUS_I(i)->rsrc_inode : i;
    if (!main_inode || !main_inode->i_nlink)
        return 0;

    hfsplus_find_guard fd(HFSPLUS_SB(main_inode->i_sb)->cat_tree);
    if (fd.error())
        return -EIO;
    // A record that is gone belongs to a file removed meanwhile; one that
    // cannot be reached fails the write.
    if (int err = hfsplus_find_cat(main_inode->i_sb, (u32)main_inode->i_ino, fd.get()))
        return err == -ENOENT ? 0 : err;

    hfsplus_cat_entry entry;
    u16 type = hfsplus_bnode_read_u16(fd->bnode, fd->entryoffset);
    // Only a record of the inode's own kind and size is rewritten.
    if (S_ISDIR(main_inode->i_mode)) {
        hfsplus_cat_folder* folder = &entry.folder;
        if (type != HFSPLUS_FOLDER || fd->entrylength < (int)sizeof(*folder))
            return 0;
        hfsplus_bnode_read(fd->bnode, folder, fd->entryoffset, sizeof(*folder));
        hfsplus_cat_set_perms(i, &folder->permissions);
        folder->access_date = hfsp_ut2mt((u32)i->i_atime.tv_sec);
        folder->content_mod_date = hfsp_ut2mt((u32)i->i_mtime.tv_sec);
        folder->attribute_mod_date = hfsp_ut2mt((u32)i->i_ctime.tv_sec);
        folder->valence = cpu_to_be32((u32)(i->i_size - 2));
        hfsplus_bnode_write(fd->bnode, folder, fd->entryoffset, sizeof(*folder));
    } else {
        hfsplus_cat_file* file = &entry.file;
        if (type != HFSPLUS_FILE || fd->entrylength < (int)sizeof(*file))
            return 0;
        hfsplus_bnode_read(fd->bnode, file, fd->entryoffset, sizeof(*file));
        if (HFSPLUS_IS_RSRC(i)) {
            hfsplus_inode_write_fork(i, &file->rsrc_fork);
        } else {
            hfsplus_inode_write_fork(i, &file->data_fork);
            hfsplus_cat_set_perms(i, &file->permissions);
            if (HFSPLUS_FLG_IMMUTABLE & (file->permissions.rootflags | file->permissions.userflags))
                file->flags |= cpu_to_be16(HFSPLUS_FILE_LOCKED);
            else
                file->flags &= cpu_to_be16((u16)~HFSPLUS_FILE_LOCKED);
            file->access_date = hfsp_ut2mt((u32)i->i_atime.tv_sec);
            file->content_mod_date = hfsp_ut2mt((u32)i->i_mtime.tv_sec);
            file->attribute_mod_date = hfsp_ut2mt((u32)i->i_ctime.tv_sec);
        }
        hfsplus_bnode_write(fd->bnode, file, fd->entryoffset, sizeof(*file));
    }
    set_bit(HFSPLUS_I_CAT_DIRTY, &HFSPLUS_I(i)->flags);
    return 0;
}
