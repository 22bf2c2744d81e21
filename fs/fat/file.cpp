// FAT files: the file and inode operations, fsync, attribute changes
// within what the mount options allow, growing and shrinking files, and
// the two attribute ioctls.
#include <drelm/backing-dev.h>
#include <drelm/blkdev.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/fsnotify.h>
#include <drelm/kernel.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/splice.h>
#include <drelm/stat.h>
#include <drelm/writeback.h>
#include <asm/uaccess.h>

#include "fat.h"

namespace {

int fat_ioctl_get_attributes(inode* i, u32* user_attr)
{
    u32 attr;
    {
        mutex_guard guard(&i->i_mutex);
        attr = fat_make_attrs(i);
    }
    return put_user(attr, user_attr);
}

int fat_ioctl_set_attributes(file* f, u32* user_attr)
{
    inode* i = file_inode(f);
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    u32 attr;
    int err = get_user(attr, user_attr);
    if (err)
        return err;

    err = mnt_want_write_file(f);
    if (err)
        return err;
    {
        mutex_guard guard(&i->i_mutex);

        // The volume and directory bits (which together with the others
        // would make a long-name slot) and bits above 7 are not the
        // caller's to set: they keep the inode's own values.
        attr &= 0xff & ~(ATTR_VOLUME | ATTR_DIR);
        attr |= (MSDOS_I(i)->extra_attrs & ATTR_VOLUME) | (S_ISDIR(i->i_mode) ? ATTR_DIR : 0);
        u32 oldattr = fat_make_attrs(i);

        // The read-only bit goes through the mode, like a chmod.
        iattr ia = {};
        ia.ia_valid = ATTR_MODE | ATTR_CTIME;
        ia.ia_ctime = current_fs_time(i->i_sb);
        if (S_ISDIR(i->i_mode))
            ia.ia_mode = fat_make_mode(sbi, (u8)attr, S_IRWXUGO);
        else
            ia.ia_mode = fat_make_mode(sbi, (u8)attr, S_IRUGO | S_IWUGO | (i->i_mode & S_IXUGO));

        // The root directory has no entry to hold attributes.
        if (i->i_ino == MSDOS_ROOT_INO && attr != ATTR_DIR) {
            err = -EINVAL;
        } else if (sbi->options.sys_immutable && ((attr | oldattr) & ATTR_SYS) &&
                   !capable(CAP_DRELM_IMMUTABLE)) {
            err = -EPERM;
        } else {
            err = fat_setattr(f->f_path.dentry, &ia);
            if (!err) {
                fsnotify_change(f->f_path.dentry, ia.ia_valid);
                if (sbi->options.sys_immutable) {
                    if (attr & ATTR_SYS)
                        i->i_flags |= S_IMMUTABLE;
                    else
                        i->i_flags &= ~S_IMMUTABLE;
                }
                fat_save_attrs(i, (u8)attr);
                mark_inode_dirty(i);
            }
        }
    }
    mnt_drop_write_file(f);
    return err;
}

// The close of a file written through it says when its entry takes no
// update: the disk keeps the file's old size and clusters.
int fat_file_flush(file* f, fl_owner_t)
{
    return (f->f_mode & FMODE_WRITE) ? fat_entry_update_refused(file_inode(f)) : 0;
}

int fat_file_release(inode* i, file* f)
{
    if ((f->f_mode & FMODE_WRITE) && MSDOS_SB(i->i_sb)->options.flush) {
        fat_flush_inodes(i->i_sb, i, nullptr);
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
    }
    return 0;
}

// Blocks held until a chain may be freed.
struct [[nodiscard]] fat_free_barrier {
    buffer_head* bhs[FAT_FREE_AFTER] = {};
    int nr = 0;
    fat_free_barrier() = default;
    ~fat_free_barrier()
    {
        for (buffer_head* bh : bhs)
            brelse(bh);
    }
    fat_free_barrier(const fat_free_barrier&) = delete;
    fat_free_barrier& operator=(const fat_free_barrier&) = delete;
    void hold(buffer_head* bh)
    {
        if (!bh || WARN_ON_ONCE(nr == FAT_FREE_AFTER))
            return;
        get_bh(bh);
        bhs[nr++] = bh;
    }
};
static_assert(is_scope_holder_v<fat_free_barrier>);

// Puts a cut's new size on the disk before the cut: a write of the table
// (by any fsync, or write-back) could otherwise bring the shorter chain
// there first, and a checker then cut the size to the chain.  What the
// entry's block names goes first, as for an fsync.
int settle_size_first(super_block* sb, buffer_head* entry_bh)
{
    if (!entry_bh)
        return 0;
    int err = fat_sync_table(sb, true);
    if (!err)
        err = fat_flush_disk_cache(sb);
    if (!err && buffer_dirty(entry_bh))
        err = sync_dirty_buffer(entry_bh);
    if (!err && !buffer_uptodate(entry_bh))
        err = -EIO;
    return err ? err : fat_flush_disk_cache(sb);
}

// Frees the clusters of a file beyond the first `skip`.
int fat_free(inode* i, int skip)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    int err, wait, free_start, old_start, old_logical;
    fat_free_barrier barrier;

    if (MSDOS_I(i)->start_cluster == 0)
        return 0;

    fat_cache_inval_inode(i);

    wait = fat_dir_sync(i);
    old_start = free_start = MSDOS_I(i)->start_cluster;
    old_logical = MSDOS_I(i)->logical_start;
    // The clusters the file holds: as many as its size needs, or as the
    // directory's entries took (fat_dir_empty).
    int own = (int)(i->i_blocks >> (sbi->cluster_bits - 9));
    if (S_ISDIR(i->i_mode) && MSDOS_I(i)->own_clusters >= 0)
        own = MSDOS_I(i)->own_clusters;

    // The entry changes first, and the clusters are freed only once the
    // disk holds the change (for a removed file, the block its unlink left
    // without the entry): a crash leaves clusters lost, not an entry
    // naming freed ones.
    if (!skip) {
        MSDOS_I(i)->start_cluster = 0;
        MSDOS_I(i)->logical_start = 0;
        MSDOS_I(i)->start_taken_here = false;
    }
    MSDOS_I(i)->extra_attrs |= ATTR_ARCH;
    i->i_ctime = i->i_mtime = CURRENT_TIME_SEC;
    buffer_head* entry_bh;
    err = fat_stage_entry(i, &entry_bh);
    if (!err && wait && entry_bh)
        err = sync_dirty_buffer(entry_bh);
    barrier.hold(entry_bh);
    buffer_head* staged = entry_bh;   // held by the barrier
    brelse(entry_bh);
    if (err) {
        MSDOS_I(i)->start_cluster = old_start;
        MSDOS_I(i)->logical_start = old_logical;
        return err;
    }
    barrier.hold(MSDOS_I(i)->removal_bh);

    // End the chain after the kept clusters; the rest is freed.
    int prev = -1;
    if (skip) {
        fat_entry_scope fatent;
        int ret, fclus, dclus;

        ret = fat_get_cluster(i, skip - 1, &fclus, &dclus);
        if (ret < 0)
            return ret;
        if (ret == FAT_ENT_EOF)
            return 0;

        ret = fat_ent_read(i, &fatent, dclus);
        if (ret == FAT_ENT_EOF) {
            return 0;
        } else if (ret == FAT_ENT_FREE) {
            fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", __func__, MSDOS_I(i)->i_pos);
            ret = -EIO;
        } else if (ret > 0) {
            // A kept cluster that is another chain's too: an end mark
            // there would cut that chain, and the rest is its as well.
            err = fat_chain_kept_alone(i, skip);
            if (!err)
                err = settle_size_first(sb, staged);
            if (!err)
                err = fat_ent_write(i, &fatent, FAT_ENT_EOF, wait);
            if (err)
                ret = err;
        }
        if (ret < 0)
            return ret;

        for (int k = 0; k < fatent.buffer_count; k++)
            barrier.hold(fatent.buffers[k]);
        free_start = ret;
        prev = dclus;
    }
    i->i_blocks = (blkcnt_t)skip << (sbi->cluster_bits - 9);

    // A damaged chain may lead into another's clusters: those stay.  So
    // does all of a chain whose first cluster another entry names too.
    if (!skip && MSDOS_I(i)->head_named_twice)
        return 0;
    fat_chain_verdict verdict;
    err = fat_chain_own(i, prev, free_start, skip, own, &verdict);
    if (err)
        return err;
    // What is the file's goes first: a report that turns the volume
    // read-only would leave it allocated.
    if (verdict.freed > 0)
        err = fat_free_after(i, free_start, verdict.freed, barrier.bhs, wait || verdict.why);
    fat_chain_say(i, &verdict);
    return err ? err : verdict.why ? -EIO : 0;
}

int fat_cont_expand(inode* i, loff_t size)
{
    address_space* mapping = i->i_mapping;
    loff_t start = i->i_size, count = size - i->i_size;

    int err = generic_cont_expand_simple(i, size);
    if (err)
        return err;

    i->i_ctime = i->i_mtime = CURRENT_TIME_SEC;
    mark_inode_dirty(i);
    if (IS_SYNC(i)) {
        // No open file here: the range, the buffers and the inode are
        // written one by one, and a page that failed before the wait
        // counts as much as one it waits for.
        errseq_t since = filemap_sample_wb_err(mapping);
        err = filemap_fdatawrite_range(mapping, start, start + count - 1);
        int err2 = sync_mapping_buffers(mapping);
        if (!err)
            err = err2;
        err2 = write_inode_now(i, 1);
        if (!err)
            err = err2;
        if (!err)
            err = filemap_fdatawait_range(mapping, start, start + count - 1);
        if (!err)
            err = filemap_check_wb_err(mapping, since);
    }
    return err;
}

// Whether a uid changing times may do so by allow_utime.
bool fat_allow_set_time(fat_sb_info* sbi, inode* i)
{
    umode_t allow_utime = sbi->options.allow_utime;
    if (current_fsuid() != i->i_uid) {
        if (in_group_p(i->i_gid))
            allow_utime >>= 3;
        if (allow_utime & MAY_WRITE)
            return true;
    }
    return false;
}

// Whether the requested mode fits what FAT can store; a mode that does
// not is ignored without error.
int fat_sanitize_mode(const fat_sb_info* sbi, inode* i, umode_t* mode_ptr)
{
    umode_t mask, perm;
    if (S_ISREG(i->i_mode))
        mask = sbi->options.fmask;
    else
        mask = sbi->options.dmask;

    perm = *mode_ptr & ~(S_IFMT | mask);

    // The read and execute bits cannot change; the write bits may be all
    // (of the mask) or none, and only where the mode can carry the
    // read-only attribute.
    if ((perm & (S_IRUGO | S_IXUGO)) != (i->i_mode & (S_IRUGO | S_IXUGO)))
        return -EPERM;
    if (fat_mode_can_hold_ro(i)) {
        if ((perm & S_IWUGO) && ((perm & S_IWUGO) != (S_IWUGO & ~mask)))
            return -EPERM;
    } else {
        if ((perm & S_IWUGO) != (S_IWUGO & ~mask))
            return -EPERM;
    }
    *mode_ptr &= S_IFMT | perm;
    return 0;
}

constexpr umode_t FAT_VALID_MODE = S_IFREG | S_IFDIR | S_IRWXUGO;
constexpr unsigned TIMES_SET_FLAGS = ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET;

long fat_generic_ioctl_impl(file* f, unsigned int cmd, unsigned long arg)
{
    inode* i = file_inode(f);
    auto* user_attr = reinterpret_cast<u32*>(arg);
    switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES:
        return fat_ioctl_get_attributes(i, user_attr);
    case FAT_IOCTL_SET_ATTRIBUTES:
        return fat_ioctl_set_attributes(f, user_attr);
    default:
        return -ENOTTY;   // Inappropriate ioctl for device
    }
}

// Writes the dirty blocks listed on the FAT inode (the allocation table's,
// and new directories' clusters) and waits for them.  A block whose write
// failed in write-back (the flusher, sync(2)) is clean when an fsync comes
// to it: sync_mapping_buffers takes it off the list without a wait and
// leaves its error on the FAT inode's mapping, which has no pages for a
// wait to find the error by.  The fsync that takes it writes the block
// again and reports the failure (FAT_TABLE_EIO).
int sync_table_blocks(super_block* sb)
{
    int err = fat_sync_table(sb, true);
    bool failed_before = test_and_clear_bit(FAT_TABLE_EIO, &MSDOS_SB(sb)->table_error);
    return err ? err : failed_before ? -EIO : 0;
}

// Writes the entries: the file's own, or a directory's blocks.  A
// directory block whose write fails here, or that write-back failed on
// and this takes off the list unwritten (leaving the error on the
// directory's mapping, which generic_file_fsync reports to each of its
// descriptors once), is kept as memory holds it, dirty for the next
// write; so is one kept before (FAT_DIR_EIO), which this reports.
// Another descriptor may have been told of a block write-back failed
// on: the directory's blocks are looked at every time.
int sync_entries(file* f, loff_t start, loff_t end, int datasync)
{
    inode* i = f->f_mapping->a_host;
    int err = generic_file_fsync(f, start, end, datasync);
    // A write of the entry by write-back or a name operation, under way
    // when this looked and over now (generic_file_fsync waits for it), left
    // the entry unconfirmed: it failed, or staged the entry for the
    // device's write-back.  It is written again, and waited for: directly,
    // not through the dirty marks, which another write-out could take
    // between the marking and the write.
    if (!err && test_bit(FAT_ENTRY_STAGED, &MSDOS_I(i)->write_error)) {
        mutex_guard guard(&i->i_mutex);
        err = fat_sync_inode(i);
    }
    if (!S_ISDIR(i->i_mode))
        return err;
    {
        mutex_guard guard(&i->i_mutex);
        fat_keep_failed_dir(i);
    }
    bool failed_before = test_and_clear_bit(FAT_DIR_EIO, &MSDOS_I(i)->write_error);
    return err ? err : failed_before ? -EIO : 0;
}

// The fsync of a read-only volume writes nothing.  One that was writable
// since its mount (remounted read-only, or errors=remount-ro) flushes what
// write-back wrote before, whatever else it says; one mounted read-only
// has nothing of its own in the disk's cache.  It says -EROFS where the
// file has something unwritten (the clean blocks on its list taken off),
// and -EIO, once, where a write of its data, its entries or the table
// failed before, as the writing fsync would, or where the flush failed;
// and -EIO while its entry's block refuses the entry's update.
int fsync_read_only(file* f)
{
    inode* i = f->f_mapping->a_host;
    super_block* sb = i->i_sb;
    bool unwritten = mapping_tagged(i->i_mapping, PAGECACHE_TAG_DIRTY) ||
                     mapping_tagged(i->i_mapping, PAGECACHE_TAG_WRITEBACK) || (i->i_state & I_DIRTY) ||
                     !remove_inode_buffers(i) || READ_ONCE(MSDOS_I(i)->entry_waits);
    // Table blocks the writing fsync would write first.
    unwritten |= !remove_inode_buffers(MSDOS_SB(sb)->fat_inode);
    bool failed = file_check_and_advance_wb_err(f) != 0;
    failed |= test_and_clear_bit(FAT_TABLE_EIO, &MSDOS_SB(sb)->table_error);
    failed |= test_bit(FAT_ENTRY_EIO, &MSDOS_I(i)->write_error);
    if (S_ISDIR(i->i_mode))
        failed |= test_and_clear_bit(FAT_DIR_EIO, &MSDOS_I(i)->write_error);
    int err = MSDOS_SB(sb)->was_writable ? fat_flush_disk_cache(sb) : 0;
    return unwritten ? -EROFS : failed ? -EIO : err;
}

}  // namespace

extern "C" long fat_generic_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    return fat_generic_ioctl_impl(f, cmd, arg);
}

// An fsync writes in two steps, each flushed out of the disk's write
// cache: first what entries name (the file's data, and the allocation
// table with new directories' clusters), then the entries (the file's
// own, or a directory's blocks) and the removals that clusters waiting to
// be freed wait for, which are freed after that.  So a power cut never
// leaves an entry naming clusters not yet allocated or written.  Before
// all that, undone renames whose old entries the disk may lack are put
// right, in their order, ahead of the flushes that would make the rest
// durable (the file's own fsync hears of a failure when its entry waits).
// A read-only volume gets no writes, those of blocks kept after a failed
// write neither (fsync_read_only).
namespace {

int sync_file(file* f, loff_t start, loff_t end, int datasync)
{
    inode* i = f->f_mapping->a_host;
    super_block* sb = i->i_sb;
    if (sb->s_flags & MS_RDONLY)
        return fsync_read_only(f);
    // An entry update its block refused before is tried again, by
    // fdatasync too: it carries the size.  So is one write-back left to
    // the device's write-back, whose failure nobody hears of.
    if (test_bit(FAT_ENTRY_EIO, &MSDOS_I(i)->write_error) || test_bit(FAT_ENTRY_STAGED, &MSDOS_I(i)->write_error))
        __mark_inode_dirty(i, I_DIRTY_SYNC | I_DIRTY_DATASYNC);
    (void)fat_finish_undos(sb);
    // What the write-out below covers, from the file's first cluster on:
    // once flushed, the entry may grow to it without a flush of its own.
    loff_t size, from = 0;
    int first;
    unsigned int gen;
    {
        spin_lock_guard guard(&MSDOS_SB(sb)->pos_hash_lock);
        size = i->i_size;
        first = MSDOS_I(i)->logical_start;
        gen = MSDOS_I(i)->ordered_gen;
        if (MSDOS_I(i)->ordered_start == first)
            from = MSDOS_I(i)->ordered_size & ~(loff_t)(PAGE_SIZE - 1);
    }
    bool covers = start <= from && end >= size - 1;
    int res = filemap_write_and_wait_range(i->i_mapping, start, end);
    int err = sync_table_blocks(sb);
    if (!res)
        res = err;
    // A write-out under way may have taken the marks: the entry it
    // leaves unconfirmed is written again below, after this flush too.
    bool entries = (i->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_SYNC)) || inode_has_buffers(i) ||
                   MSDOS_SB(sb)->waiting_count;
    if (!res && entries) {
        res = fat_flush_disk_cache(sb);
        if (!res && covers)
            fat_note_ordered(i, first, size, gen);
    }
    if (res)
        return res;
    res = sync_entries(f, start, end, datasync);
    err = sync_table_blocks(sb);
    if (!res)
        res = err;
    err = fat_commit_frees(sb, true);
    if (!res && err < 0)
        res = err;
    return res;
}

}  // namespace

// Whatever the write of the entries and the table says, a failed write of
// the file's pages since this descriptor last heard, here or in
// write-back (sync(2), the flusher, another descriptor's fsync), is
// reported to it once.  Blocks of the table and of directories are kept
// when they fail, and each fsync writes them again: its own result says
// whether they reached the disk.  A flush sync(2) or syncfs asked for
// that the disk refused is reported once too: it covered what their
// write-back wrote of this file, which leaves this fsync nothing to write
// and flush.  The volume's other failed writes are not: this writes none
// of the blocks they were for, and its own flushes tell it their refusals.
extern "C" int fat_file_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    int ret = file_fsync_result(f, sync_file(f, start, end, datasync), false);
    int refused = file_check_and_advance_flush_err(f);
    return ret ? ret : refused;
}

extern "C" int fat_truncate_blocks(inode* i, loff_t offset)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    const unsigned int cluster_size = sbi->cluster_size;

    // Blocks past the new size are no longer initialised on disk.
    if (MSDOS_I(i)->alloc_size > offset)
        MSDOS_I(i)->alloc_size = offset;

    int nr_clusters = (int)((offset + (cluster_size - 1)) >> sbi->cluster_bits);
    fat_forget_ordered(i, offset);
    int err = fat_free(i, nr_clusters);
    fat_flush_inodes(i->i_sb, i, nullptr);
    return err;
}

extern "C" int fat_getattr(vfsmount*, dentry* d, stat_result* st)
{
    inode* i = d->d_inode;
    generic_fillattr(i, st);
    st->sr_blksize = MSDOS_SB(i->i_sb)->cluster_size;
    return 0;
}

extern "C" int fat_setattr(dentry* d, iattr* attr)
{
    fat_sb_info* sbi = MSDOS_SB(d->d_sb);
    inode* i = d->d_inode;
    unsigned int ia_valid;
    int error;

    // allow_utime lets others set explicit times.
    ia_valid = attr->ia_valid;
    if (ia_valid & TIMES_SET_FLAGS) {
        if (fat_allow_set_time(sbi, i))
            attr->ia_valid &= ~TIMES_SET_FLAGS;
    }

    error = inode_change_ok(i, attr);
    attr->ia_valid = ia_valid;
    if (error) {
        if (sbi->options.quiet)
            error = 0;
        return error;
    }

    // Growing: FAT has no holes, so the gap is zero-filled first.
    if (attr->ia_valid & ATTR_SIZE) {
        // An entry that names another file's clusters for an undone
        // rename neither frees nor gains any, nor does one whose first
        // cluster another entry names too.
        error = fat_entry_settled(i);
        if (!error && attr->ia_size < i->i_size) {
            dentry* parent = dget_parent(d);
            error = fat_head_named_elsewhere(parent->d_inode, i, fat_i_pos_read(MSDOS_SB(i->i_sb), i));
            dput(parent);
            // A cut whose kept clusters are another's too fails before the
            // size changes.
            int kept = (int)((attr->ia_size + sbi->cluster_size - 1) >> sbi->cluster_bits);
            if (!error && kept && MSDOS_I(i)->start_cluster)
                error = fat_chain_kept_alone(i, kept);
        }
        if (error)
            return error < 0 ? error : -EIO;
        inode_dio_wait(i);

        if (attr->ia_size > i->i_size) {
            error = fat_cont_expand(i, attr->ia_size);
            if (error || attr->ia_valid == ATTR_SIZE)
                return error;
            attr->ia_valid &= ~ATTR_SIZE;
        }
    }

    if (((attr->ia_valid & ATTR_UID) && (attr->ia_uid != sbi->options.uid)) ||
        ((attr->ia_valid & ATTR_GID) && (attr->ia_gid != sbi->options.gid)) ||
        ((attr->ia_valid & ATTR_MODE) && (attr->ia_mode & ~FAT_VALID_MODE)))
        error = -EPERM;

    if (error) {
        if (sbi->options.quiet)
            error = 0;
        return error;
    }

    // A mode FAT cannot hold is ignored, not refused: programs rely on it.
    if (attr->ia_valid & ATTR_MODE) {
        if (fat_sanitize_mode(sbi, i, &attr->ia_mode) < 0)
            attr->ia_valid &= ~ATTR_MODE;
    }

    if (attr->ia_valid & ATTR_SIZE) {
        down_write(&MSDOS_I(i)->truncate_lock);
        truncate_setsize(i, attr->ia_size);
        // A cut that meets damage says so and fails (the size is cut).
        error = fat_truncate_blocks(i, attr->ia_size);
        up_write(&MSDOS_I(i)->truncate_lock);
    }

    setattr_copy(i, attr);
    mark_inode_dirty(i);
    return error;
}

const file_operations fat_file_operations = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = generic_file_aio_write,
    .unlocked_ioctl = fat_generic_ioctl,
    .mmap = generic_file_mmap,
    .flush = fat_file_flush,
    .release = fat_file_release,
    .fsync = fat_file_fsync,
    .splice_read = generic_file_splice_read,
};

const inode_operations fat_file_inode_operations = {
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};
