// Regular ext4 files: open (recording the mount point and preparing the
// journal's per-inode record), write (serialising unaligned asynchronous
// direct writes and spotting pure overwrites), mmap, seeking with
// SEEK_DATA and SEEK_HOLE, and release.
#include <drelm/aio.h>
#include <drelm/blkdev.h>
#include <drelm/dcache.h>
#include <drelm/fcntl.h>
#include <drelm/mm.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/pagevec.h>
#include <drelm/uio.h>
#include <drelm/writeback.h>

#include "dir.h"
#include "ext4.h"
#include "ext4_extents.h"
#include "ext4_jbd2.h"
#include "extents_status.h"
#include "mballoc.h"
#include "xattr.h"

namespace {

inline bool in_range(ext4_lblk_t b, ext4_lblk_t first, ext4_lblk_t len) { return b >= first && b <= first + len - 1; }

// The size rounded up to whole blocks.
inline loff_t block_align(loff_t size, unsigned int blkbits)
{
    loff_t mask = ((loff_t)1 << blkbits) - 1;
    return (size + mask) & ~mask;
}

}  // namespace

extern "C" {

void ext4_unwritten_wait(inode* i)
{
    wait_queue_head* wq = ext4_ioend_wq(i);
    wait_event(*wq, atomic_read(&EXT4_I(i)->i_unwritten) == 0);
}

static int ext4_release_file(inode* i, file* f)
{
    if (ext4_test_inode_state(i, EXT4_STATE_DA_ALLOC_CLOSE)) {
        ext4_alloc_da_blocks(i);
        ext4_clear_inode_state(i, EXT4_STATE_DA_ALLOC_CLOSE);
    }
    // The last writer lets go of the preallocations, unless delayed blocks
    // still count on them.
    if ((f->f_mode & FMODE_WRITE) && atomic_read(&i->i_writecount) == 1 &&
        !EXT4_I(i)->i_reserved_data_blocks) {
        down_write(&EXT4_I(i)->i_data_sem);
        ext4_discard_preallocations(i);
        up_write(&EXT4_I(i)->i_data_sem);
    }
    if (is_dx(i) && f->f_private)
        ext4_htree_free_dir_info(static_cast<dir_private_info*>(f->f_private));
    return 0;
}

// An asynchronous direct write into the file that starts or ends inside a
// block: such writes of one inode must not convert unwritten extents at the
// same time, since each zeroes the part of the block it does not cover.
static bool ext4_unaligned_aio(inode* i, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    super_block* sb = i->i_sb;
    unsigned long blockmask = sb->s_blocksize - 1;
    size_t count = iov_length(iov, nr_segs);
    loff_t final_size = pos + (loff_t)count;

    if (pos >= i_size_read(i))
        return false;
    if ((pos & blockmask) || (final_size & blockmask))
        return true;
    return false;
}

static ssize_t ext4_file_dio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    file* f = iocb->ki_filp;
    inode* i = f->f_mapping->a_host;
    blk_plug plug;
    bool unaligned_aio = false;
    int overwrite = 0;
    size_t length = iov_length(iov, nr_segs);
    ssize_t ret;

    BUG_ON(iocb->ki_pos != pos);

    if (ext4_test_inode_flag(i, EXT4_INODE_EXTENTS) && !is_sync_kiocb(iocb))
        unaligned_aio = ext4_unaligned_aio(i, iov, nr_segs, pos);

    if (unaligned_aio) {
        mutex_lock(ext4_aio_mutex(i));
        ext4_unwritten_wait(i);
    }

    sb_start_write(i->i_sb);
    mutex_lock(&i->i_mutex);
    blk_start_plug(&plug);

    iocb->ki_private = &overwrite;

    // Blocks already mapped and initialised, with no cached pages, can be
    // written over without the conversion work.
    if (ext4_should_dioread_nolock(i) && !unaligned_aio && !i->i_mapping->a_nrpages &&
        pos + (loff_t)length <= i_size_read(i)) {
        ext4_map_request map;
        unsigned int blkbits = i->i_blkbits;
        int err, len;

        map.m_lblk = pos >> blkbits;
        map.m_len = (block_align(pos + (loff_t)length, blkbits) >> blkbits) - map.m_lblk;
        len = map.m_len;

        err = ext4_map_blocks(nullptr, i, &map, 0);
        if (err == len && (map.m_flags & EXT4_MAP_MAPPED))
            overwrite = 1;
    }

    ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
    mutex_unlock(&i->i_mutex);

    if (ret > 0 || ret == -EIOCBQUEUED) {
        ssize_t err = generic_write_sync(f, pos, ret);
        if (err < 0 && ret > 0)
            ret = err;
    }
    blk_finish_plug(&plug);
    sb_end_write(i->i_sb);

    if (unaligned_aio)
        mutex_unlock(ext4_aio_mutex(i));
    return ret;
}

static ssize_t ext4_file_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos)
{
    inode* i = file_inode(iocb->ki_filp);

    // A block-mapped file cannot reach the limit of extent-mapped ones.
    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS)) {
        ext4_incore_super* sbi = EXT4_SB(i->i_sb);
        size_t length = iov_length(iov, nr_segs);

        if (pos > sbi->s_bitmap_maxbytes || (pos == sbi->s_bitmap_maxbytes && length > 0))
            return -EFBIG;
        if (pos + (loff_t)length > sbi->s_bitmap_maxbytes)
            nr_segs = iov_shorten(const_cast<iovec*>(iov), nr_segs, sbi->s_bitmap_maxbytes - pos);
    }

    if (iocb->ki_filp->f_flags & O_DIRECT)
        return ext4_file_dio_write(iocb, iov, nr_segs, pos);
    return generic_file_aio_write(iocb, iov, nr_segs, pos);
}

static const vm_operations_struct ext4_file_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = filemap_fault,
    .page_mkwrite = ext4_page_mkwrite,
    .access = nullptr,
    .remap_pages = generic_file_remap_pages,
};

static int ext4_file_mmap(file* f, vm_area_struct* vma)
{
    address_space* mapping = f->f_mapping;

    if (!mapping->a_ops->readpage)
        return -ENOEXEC;
    if (!(f->f_flags & O_NOATIME))
        touch_atime(&f->f_path);
    vma->vm_ops = &ext4_file_vm_ops;
    return 0;
}

static int ext4_file_open(inode* i, file* f)
{
    super_block* sb = i->i_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_incore_inode* ei = EXT4_I(i);
    vfsmount* mnt = f->f_path.mnt;
    char buf[64];

    if (unlikely(!ext4_test_mount_flag(sb, EXT4_MF_MNTDIR_SAMPLED) && !(sb->s_flags & MS_RDONLY))) {
        path p;
        char* cp;

        ext4_set_mount_flag(sb, EXT4_MF_MNTDIR_SAMPLED);
        memset(buf, 0, sizeof(buf));
        p.mnt = mnt;
        p.dentry = mnt->mnt_root;
        cp = d_path(&p, buf, sizeof(buf));
        if (!IS_ERR(cp)) {
            handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
            int err;

            if (IS_ERR(handle))
                return PTR_ERR(handle);
            err = ext4_journal_get_write_access(handle, sbi->s_sbh);
            if (err) {
                ext4_journal_stop(handle);
                return err;
            }
            strlcpy(sbi->s_es->s_last_mounted, cp, sizeof(sbi->s_es->s_last_mounted));
            ext4_handle_dirty_super(handle, sb);
            ext4_journal_stop(handle);
        }
    }

    // The journal's record of the inode, for ordered data, is set up on the
    // first open for writing; it is allocated before the lock is taken.
    if (sbi->s_journal && !ei->jinode && (f->f_mode & FMODE_WRITE)) {
        jbd2_inode* jinode = jbd2_alloc_inode(GFP_KERNEL);

        spin_lock(&i->i_lock);
        if (!ei->jinode) {
            if (!jinode) {
                spin_unlock(&i->i_lock);
                return -ENOMEM;
            }
            ei->jinode = jinode;
            jbd2_journal_init_jbd_inode(ei->jinode, i);
            jinode = nullptr;
        }
        spin_unlock(&i->i_lock);
        if (unlikely(jinode != nullptr))
            jbd2_free_inode(jinode);
    }
    return generic_file_open(i, f);
}

// Looks through the cached pages of an unwritten extent for data (SEEK_DATA)
// or a hole (SEEK_HOLE) at or after *offset; true when found, with *offset
// moved to the answer.
static bool ext4_find_unwritten_pgoff(inode* i, int whence, ext4_map_request* map, loff_t* offset)
{
    pagevec pvec;
    unsigned int blkbits = i->i_blkbits;
    pgoff_t index, end;
    loff_t endoff, startoff, lastoff;
    bool found = false;

    startoff = *offset;
    lastoff = startoff;
    endoff = (loff_t)(map->m_lblk + map->m_len) << blkbits;

    index = startoff >> PAGE_SHIFT;
    end = endoff >> PAGE_SHIFT;

    pagevec_init(&pvec, 0);
    do {
        unsigned long nr_pages, num;

        num = min_t(pgoff_t, end - index, PAGEVEC_SIZE);
        nr_pages = pagevec_lookup(&pvec, i->i_mapping, index, (unsigned)num);
        if (nr_pages == 0) {
            if (whence == SEEK_DATA)
                break;
            BUG_ON(whence != SEEK_HOLE);
            // Nothing cached at all, or nothing cached up to the end of
            // the extent: a hole where the scan stands.
            if (lastoff == startoff || lastoff < endoff)
                found = true;
            break;
        }

        // A first page that starts after the offset leaves a hole before it.
        if (lastoff == startoff && whence == SEEK_HOLE && lastoff < ((loff_t)pvec.pages[0]->index << PAGE_SHIFT)) {
            found = true;
            break;
        }

        for (unsigned long k = 0; k < nr_pages; k++) {
            page* pg = pvec.pages[k];
            buffer_head *bh, *head;

            // A page past the last index with the scan still inside the
            // extent means the pages ran out: a hole.
            if (pg->index > end) {
                if (whence == SEEK_HOLE && lastoff < endoff) {
                    found = true;
                    *offset = lastoff;
                }
                continue;
            }

            lock_page(pg);
            if (unlikely(pg->mapping != i->i_mapping)) {
                unlock_page(pg);
                continue;
            }
            if (!page_has_buffers(pg)) {
                unlock_page(pg);
                continue;
            }

            lastoff = (loff_t)pg->index << PAGE_SHIFT;
            bh = head = page_buffers(pg);
            do {
                if (buffer_uptodate(bh) || buffer_unwritten(bh)) {
                    if (whence == SEEK_DATA)
                        found = true;
                } else {
                    if (whence == SEEK_HOLE)
                        found = true;
                }
                if (found) {
                    *offset = max_t(loff_t, startoff, lastoff);
                    unlock_page(pg);
                    goto out;
                }
                lastoff += bh->b_size;
                bh = bh->b_this_page;
            } while (bh != head);

            lastoff = (loff_t)(pg->index + 1) << PAGE_SHIFT;
            unlock_page(pg);
        }
        if (found)
            break;

        // Fewer pages than asked for: the rest of the range is not cached.
        if (nr_pages < num && whence == SEEK_HOLE) {
            found = true;
            *offset = lastoff;
            break;
        }

        index = pvec.pages[nr_pages - 1]->index + 1;
        pagevec_release(&pvec);
    } while (index <= end);

out:
    pagevec_release(&pvec);
    return found;
}

static loff_t ext4_seek_finish(file* f, loff_t dataoff, loff_t maxsize)
{
    if (dataoff < 0 && !(f->f_mode & FMODE_UNSIGNED_OFFSET))
        return -EINVAL;
    if (dataoff > maxsize)
        return -EINVAL;
    if (dataoff != f->f_pos) {
        f->f_pos = dataoff;
        f->f_version = 0;
    }
    return dataoff;
}

static loff_t ext4_seek_data(file* f, loff_t offset, loff_t maxsize)
{
    inode* i = f->f_mapping->a_host;
    ext4_map_request map;
    extent_status es;
    ext4_lblk_t start, last, end;
    loff_t dataoff, isize;
    unsigned int blkbits = i->i_blkbits;
    int ret = 0;

    mutex_lock(&i->i_mutex);
    isize = i_size_read(i);
    if (offset >= isize) {
        mutex_unlock(&i->i_mutex);
        return -ENXIO;
    }

    start = offset >> blkbits;
    last = start;
    end = isize >> blkbits;
    dataoff = offset;

    do {
        map.m_lblk = last;
        map.m_len = end - last + 1;
        ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret > 0 && !(map.m_flags & EXT4_MAP_UNWRITTEN)) {
            if (last != start)
                dataoff = (loff_t)last << blkbits;
            break;
        }

        // A delayed extent holding the block is data too.
        ext4_es_find_delayed_extent(i, last, &es);
        if (es.es_len != 0 && in_range(last, es.es_lblk, es.es_len)) {
            if (last != start)
                dataoff = (loff_t)last << blkbits;
            break;
        }

        // An unwritten extent holds data only in its cached pages.
        if (map.m_flags & EXT4_MAP_UNWRITTEN) {
            if (ext4_find_unwritten_pgoff(i, SEEK_DATA, &map, &dataoff))
                break;
        }

        last++;
        dataoff = (loff_t)last << blkbits;
    } while (last <= end);

    mutex_unlock(&i->i_mutex);

    if (dataoff > isize)
        return -ENXIO;
    return ext4_seek_finish(f, dataoff, maxsize);
}

static loff_t ext4_seek_hole(file* f, loff_t offset, loff_t maxsize)
{
    inode* i = f->f_mapping->a_host;
    ext4_map_request map;
    extent_status es;
    ext4_lblk_t start, last, end;
    loff_t holeoff, isize;
    unsigned int blkbits = i->i_blkbits;
    int ret = 0;

    mutex_lock(&i->i_mutex);
    isize = i_size_read(i);
    if (offset >= isize) {
        mutex_unlock(&i->i_mutex);
        return -ENXIO;
    }

    start = offset >> blkbits;
    last = start;
    end = isize >> blkbits;
    holeoff = offset;

    do {
        map.m_lblk = last;
        map.m_len = end - last + 1;
        ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret > 0 && !(map.m_flags & EXT4_MAP_UNWRITTEN)) {
            last += ret;
            holeoff = (loff_t)last << blkbits;
            continue;
        }

        // A delayed extent holding the block is data.
        ext4_es_find_delayed_extent(i, last, &es);
        if (es.es_len != 0 && in_range(last, es.es_lblk, es.es_len)) {
            last = es.es_lblk + es.es_len;
            holeoff = (loff_t)last << blkbits;
            continue;
        }

        // An unwritten extent is a hole where its cached pages say so.
        if (map.m_flags & EXT4_MAP_UNWRITTEN) {
            if (!ext4_find_unwritten_pgoff(i, SEEK_HOLE, &map, &holeoff)) {
                last += ret;
                holeoff = (loff_t)last << blkbits;
                continue;
            }
        }

        // An unmapped block, or a hole found in the pages.
        break;
    } while (last <= end);

    mutex_unlock(&i->i_mutex);

    if (holeoff > isize)
        holeoff = isize;
    return ext4_seek_finish(f, holeoff, maxsize);
}

loff_t ext4_llseek(file* f, loff_t offset, int origin)
{
    inode* i = f->f_mapping->a_host;
    loff_t maxbytes;

    if (!ext4_test_inode_flag(i, EXT4_INODE_EXTENTS))
        maxbytes = EXT4_SB(i->i_sb)->s_bitmap_maxbytes;
    else
        maxbytes = i->i_sb->s_maxbytes;

    switch (origin) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
        return generic_file_llseek_size(f, offset, origin, maxbytes, i_size_read(i));
    case SEEK_DATA:
        return ext4_seek_data(f, offset, maxbytes);
    case SEEK_HOLE:
        return ext4_seek_hole(f, offset, maxbytes);
    }
    return -EINVAL;
}

// The splice slots stay empty: the kernel has no splice layer.
const file_operations ext4_file_operations = {
    .owner = nullptr,
    .llseek = ext4_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = ext4_file_write,
    .readdir = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = ext4_ioctl,
    .compat_ioctl = nullptr,
    .mmap = ext4_file_mmap,
    .open = ext4_file_open,
    .flush = nullptr,
    .release = ext4_release_file,
    .fsync = ext4_sync_file,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = nullptr,
    .splice_read = nullptr,
    .setlease = nullptr,
    .fallocate = ext4_fallocate,
    .show_fdinfo = nullptr,
};

// The generic extended-attribute handlers do not exist in this kernel, so
// only listing has a slot.
const inode_operations ext4_file_inode_operations = {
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
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = ext4_fiemap,
    .update_time = nullptr,
    .atomic_open = nullptr,
};

}  // extern "C"
