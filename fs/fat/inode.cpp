// FAT volumes: the boot sector checked and turned into the volume's
// geometry, mount options, FSINFO, in-memory inodes built from directory
// entries and written back into them, the volume's dirty bit, statfs and
// show-options, and the page-cache operations of FAT files.
#include <drelm/blkdev.h>
#include <drelm/backing-dev.h>
#include <drelm/cred.h>
#include <drelm/fs_struct.h>
#include <drelm/kernel.h>
#include <drelm/log2.h>
#include <drelm/pagemap.h>
#include <drelm/parser.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/stat.h>
#include <drelm/statfs.h>
#include <drelm/uio.h>
#include <drelm/unaligned.h>
#include <drelm/writeback.h>
#include <drelm/aio.h>

#include "fat.h"

const char fat_default_iocharset[] = "iso8859-1";

namespace {

// fat_detach's two halves: off the entry's place (pos_hash_lock held), and
// off the directories' list.
void fat_unhash_locked(inode* i)
{
    MSDOS_I(i)->i_pos = 0;
    hlist_del_init(&MSDOS_I(i)->pos_hash_link);
}

void fat_detach_dir(inode* i)
{
    if (S_ISDIR(i->i_mode)) {
        fat_sb_info* sbi = MSDOS_SB(i->i_sb);
        spin_lock_guard guard(&sbi->dir_hash_lock);
        hlist_del_init(&MSDOS_I(i)->dir_hash_link);
    }
}

constinit kmem_cache* fat_inode_cachep = nullptr;

// Whether a three-byte extension names a program (showexec).
bool is_exec(const unsigned char* extension)
{
    static constexpr const char exe_extensions[][4] = {"EXE", "COM", "BAT"};
    for (const char* walk : exe_extensions) {
        bool same = true;
        for (int k = 0; k < 3; k++)
            if (extension[k] != (unsigned char)walk[k] && !(extension[k] >= 'a' && extension[k] <= 'z' &&
                                                            extension[k] - 32 == (unsigned char)walk[k]))
                same = false;
        if (same)
            return true;
    }
    return false;
}

// Media bytes of FAT: 0xF0 and 0xF8 to 0xFF.
constexpr bool fat_valid_media(unsigned media) { return media >= 0xf8 || media == 0xf0; }

// How many entries the FAT can hold (less the two reserved ones: the
// caller subtracts them).  A FAT of up to 2^32 sectors holds more entries
// than 32 bits count.
u64 calc_fat_clusters(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    // A FAT12 entry may straddle two sectors: the whole table's bits count,
    // not each sector's whole entries.
    return (u64)sbi->fat_length * sb->s_blocksize * 8 / sbi->fat_bits;
}

// Starts writing an inode's metadata and data pages, without waiting.
int writeback_inode(inode* i)
{
    int ret = sync_inode_metadata(i, 0);
    if (!ret)
        ret = filemap_fdatawrite(i->i_mapping);
    return ret;
}

// ---- Page-cache operations of FAT files ----

int fat_writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, fat_get_block, wbc); }

int fat_writepages(address_space* mapping, writeback_control* wbc)
{
    return mpage_writepages(mapping, wbc, fat_get_block);
}

int fat_readpage(file*, page* pg) { return mpage_readpage(pg, fat_get_block); }

int fat_readpages(file*, address_space* mapping, list_head* pages, unsigned nr_pages)
{
    return mpage_readpages(mapping, pages, nr_pages, fat_get_block);
}

// After a failed or short write past the end, the page cache and the
// clusters beyond i_size go again.
void fat_write_failed(address_space* mapping, loff_t to)
{
    inode* i = mapping->a_host;
    if (to > i->i_size) {
        truncate_pagecache(i, to, i->i_size);
        // The write reports its own failure; clusters this cut cannot free
        // stay allocated, lost to the volume until fsck but to no file.
        (void)fat_truncate_blocks(i, i->i_size);
    }
}

int fat_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                    void** fsdata)
{
    *pagep = nullptr;
    int err = cont_write_begin(f, mapping, pos, len, flags, pagep, fsdata, fat_get_block,
                               &MSDOS_I(mapping->a_host)->alloc_size);
    if (err < 0)
        fat_write_failed(mapping, pos + len);
    return err;
}

int fat_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                  void* fsdata)
{
    inode* i = mapping->a_host;
    int err = cont_write_end(f, mapping, pos, len, copied, pg, fsdata);
    if (err < (int)len)
        fat_write_failed(mapping, pos + len);
    if (!(err < 0) && !(MSDOS_I(i)->extra_attrs & ATTR_ARCH)) {
        i->i_mtime = i->i_ctime = CURRENT_TIME_SEC;
        MSDOS_I(i)->extra_attrs |= ATTR_ARCH;
        mark_inode_dirty(i);
    }
    return err;
}

ssize_t fat_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs)
{
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* i = mapping->a_host;

    if (rw == WRITE) {
        // A direct write past the initialised part would leave a gap
        // without zeroes: it falls back to buffered writing.
        loff_t size = offset + (loff_t)iov_length(iov, nr_segs);
        if (MSDOS_I(i)->alloc_size < size)
            return 0;
    }
    // FAT has no holes: DIO_LOCKING and DIO_SKIP_HOLES keep the direct
    // path off blocks that still need zero-filling.
    ssize_t ret = __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iov, offset, nr_segs, fat_get_block,
                                       nullptr, nullptr, DIO_LOCKING | DIO_SKIP_HOLES);
    if (ret < 0 && (rw & WRITE))
        fat_write_failed(mapping, offset + (loff_t)iov_length(iov, nr_segs));
    return ret;
}

sector_t _fat_bmap(address_space* mapping, sector_t block)
{
    // Chain walks must not meet a truncation.
    rwsem_read_guard guard(&MSDOS_I(mapping->a_host)->truncate_lock);
    return generic_block_bmap(mapping, block, fat_get_block);
}

constexpr address_space_operations fat_aops = {
    .writepage = fat_writepage,
    .readpage = fat_readpage,
    .writepages = fat_writepages,
    .readpages = fat_readpages,
    .write_begin = fat_write_begin,
    .write_end = fat_write_end,
    .bmap = _fat_bmap,
    .direct_IO = fat_direct_IO,
};

// ---- The position hash ----

void dir_hash_init(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    spin_lock_init(&sbi->dir_hash_lock);
    for (int k = 0; k < FAT_HASH_SIZE; k++)
        INIT_HLIST_HEAD(&sbi->dir_hashtable[k]);
}

void fat_hash_init(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    spin_lock_init(&sbi->pos_hash_lock);
    for (int k = 0; k < FAT_HASH_SIZE; k++)
        INIT_HLIST_HEAD(&sbi->pos_hashtable[k]);
    INIT_LIST_HEAD(&sbi->unwritten_heads);
}

// Whether the walk of i's chain will report damage: a first cluster or a
// link the volume lacks, a free entry, a loop.  A read that fails is no
// damage; the walk returns its error.
bool chain_breaks(inode* i)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    fat_entry_scope fatent;
    int cluster = MSDOS_I(i)->start_cluster;
    for (u32 walked = 0; walked <= sbi->max_cluster; walked++) {
        if (!fat_valid_cluster(sbi, cluster))
            return true;
        int next = fat_ent_read(i, &fatent, cluster);
        if (next < 0 || next == FAT_ENT_EOF)
            return false;
        if (next == FAT_ENT_FREE)
            return true;
        cluster = next;
    }
    return true;
}

// The length of a directory's cluster chain, in bytes.
int fat_calc_dir_size(inode* i)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    i->i_size = 0;
    if (MSDOS_I(i)->start_cluster == 0)
        return 0;
    // A damaged chain makes the volume read-only (errors=remount-ro): the
    // frees that removals before this look-up left waiting go first, as
    // before a removal's own refusal.
    if (READ_ONCE(sbi->waiting_count) && chain_breaks(i))
        fat_commit_before_refusal(i->i_sb);
    int fclus, dclus;
    int ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
    if (ret < 0)
        return ret;
    i->i_size = (loff_t)(fclus + 1) << sbi->cluster_bits;
    return 0;
}

// Fills a new inode from its directory entry.
int fat_fill_inode(inode* i, fat_dir_entry* de)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    MSDOS_I(i)->i_pos = 0;
    i->i_uid = sbi->options.uid;
    i->i_gid = sbi->options.gid;
    i->i_generation = (u32)get_seconds();

    if ((de->attr & ATTR_DIR) && !IS_FREE(de->name)) {
        i->i_generation &= ~1u;
        i->i_mode = fat_make_mode(sbi, de->attr, S_IRWXUGO);
        i->i_op = sbi->dir_inode_ops;
        i->i_fop = &fat_dir_operations;

        MSDOS_I(i)->start_cluster = fat_get_start(sbi, de);
        MSDOS_I(i)->logical_start = MSDOS_I(i)->start_cluster;
        int error = fat_calc_dir_size(i);
        if (error < 0)
            return error;
        MSDOS_I(i)->alloc_size = i->i_size;
        set_nlink(i, fat_subdirs(i) + 2);
    } else {
        i->i_generation |= 1;
        i->i_mode = fat_make_mode(sbi, de->attr, ((sbi->options.showexec && !is_exec(de->name + 8)) ? S_IRUGO | S_IWUGO
                                                                                                     : S_IRWXUGO));
        MSDOS_I(i)->start_cluster = fat_get_start(sbi, de);
        MSDOS_I(i)->logical_start = MSDOS_I(i)->start_cluster;
        i->i_size = le32_to_cpu(de->size);
        i->i_op = &fat_file_inode_operations;
        i->i_fop = &fat_file_operations;
        i->i_mapping->a_ops = &fat_aops;
        MSDOS_I(i)->alloc_size = i->i_size;
    }
    if (de->attr & ATTR_SYS) {
        if (sbi->options.sys_immutable)
            i->i_flags |= S_IMMUTABLE;
    }
    fat_save_attrs(i, de->attr);

    i->i_blocks = ((i->i_size + (sbi->cluster_size - 1)) & ~((loff_t)sbi->cluster_size - 1)) >> 9;

    fat_time_fat2unix(sbi, &i->i_mtime, de->time, de->date, 0);
    if (sbi->options.isvfat) {
        fat_time_fat2unix(sbi, &i->i_ctime, de->ctime, de->cdate, de->ctime_cs);
        fat_time_fat2unix(sbi, &i->i_atime, 0, de->adate, 0);
    } else {
        i->i_ctime = i->i_atime = i->i_mtime;
    }
    return 0;
}


void fat_set_state(super_block* sb, unsigned int set, unsigned int force)
{
    fat_sb_info* sbi = MSDOS_SB(sb);

    if ((sb->s_flags & MS_RDONLY) && !force)
        return;

    // A volume found dirty keeps its bit for its checker.
    if (sbi->dirty) {
        if (set)
            fat_msg(sb, KERN_WARNING,
                    "Volume was not properly unmounted. Some data may be corrupt. Please run fsck.");
        return;
    }

    bh_ref bh(sb_bread(sb, 0));
    if (bh.get() == nullptr) {
        fat_msg(sb, KERN_ERR, "unable to read boot sector to mark fs as dirty");
        return;
    }
    auto* b = reinterpret_cast<fat_boot_record*>(bh.get()->b_data);
    u8* state = is_fat32(sbi) ? &b->fat32.state : &b->fat16.state;
    if (set)
        *state |= FAT_STATE_DIRTY;
    else
        *state &= ~FAT_STATE_DIRTY;
    mark_buffer_dirty(bh.get());
    if (sync_dirty_buffer(bh.get()) || !buffer_uptodate(bh.get()))
        fat_msg(sb, KERN_ERR, "unable to write boot sector to mark fs as %s", set ? "dirty" : "clean");
}

// ---- Superblock operations ----

inode* fat_alloc_inode(super_block*)
{
    auto* ei = static_cast<fat_inode_info*>(kmem_cache_alloc(fat_inode_cachep, GFP_NOFS));
    if (!ei)
        return nullptr;
    init_rwsem(&ei->truncate_lock);
    ei->removal_bh = nullptr;
    ei->write_error = 0;
    ei->entry_stagings = 0;
    ei->faults_said = 0;
    ei->entry_waits = false;
    ei->first_block_held_at = 0;
    ei->held_without_heads = false;
    ei->chain_held = 0;
    ei->chain_held_start = -1;
    ei->own_clusters = -1;
    ei->ordered_start = 0;
    ei->ordered_size = 0;
    ei->ordered_gen = 0;
    ei->start_taken_here = false;
    INIT_LIST_HEAD(&ei->unwritten_head);
    ei->head_named_twice = false;
    return &ei->vfs_inode;
}

void fat_i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(fat_inode_cachep, MSDOS_I(i));
}

void fat_destroy_inode(inode* i) { call_rcu(&i->i_rcu, fat_i_callback); }

void init_once(void* foo)
{
    auto* ei = static_cast<fat_inode_info*>(foo);
    spin_lock_init(&ei->cluster_cache_lock);
    INIT_LIST_HEAD(&ei->cluster_cache_list);
    ei->cache_count = 0;
    ei->cache_generation = 1;
    INIT_HLIST_NODE(&ei->pos_hash_link);
    INIT_HLIST_NODE(&ei->dir_hash_link);
    inode_init_once(&ei->vfs_inode);
}

// An update of the inode's entry that its block could not take (the block
// unread, or refused as one of no entries): the disk keeps the entry's old
// size, clusters and times.  Write-back drops what write_inode returns, so
// the inode keeps FAT_ENTRY_EIO for its fsync and close to report until an
// update goes in; the first refusal says what happened.
int entry_refused(inode* i, loff_t i_pos)
{
    if (!test_and_set_bit(FAT_ENTRY_EIO, &MSDOS_I(i)->write_error)) {
        atomic_inc(&MSDOS_SB(i->i_sb)->refused_entries);
        fat_msg(i->i_sb, KERN_ERR,
                "the entry of i_pos %lld takes no update: the disk keeps its old size, clusters and times", i_pos);
    }
    return -EIO;
}

// Reads the block of the entry at i_pos and checks that it may change there.
bh_ref entry_block(inode* i, loff_t i_pos, inode* dir, fat_dir_entry** raw_entry)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    bh_ref bh(fat_bread(sb, (sector_t)(i_pos >> sbi->dir_per_block_bits), dir));
    if (!bh.get()) {
        fat_msg(sb, KERN_ERR, "unable to read inode block for updating (i_pos %lld)", i_pos);
        return bh;
    }
    *raw_entry = &reinterpret_cast<fat_dir_entry*>(bh.get()->b_data)[i_pos & (sbi->dir_per_block - 1)];
    if (fat_check_dir_block(sb, bh.get(), *raw_entry))
        bh.reset(nullptr);
    return bh;
}

// Whether the entry as its block holds it, or the last ordering flush,
// names the inode's first cluster and at least its size: then the update
// names nothing the disk may lack.  Under pos_hash_lock.
bool growth_covered(fat_sb_info* sbi, inode* i, const fat_dir_entry* raw)
{
    const fat_inode_info* fi = MSDOS_I(i);
    int start = fi->logical_start;
    if (S_ISDIR(i->i_mode) || !start)
        return true;
    if (fat_get_start(sbi, raw) == start && i->i_size <= (loff_t)le32_to_cpu(raw->size))
        return true;
    return fi->ordered_start == start && i->i_size <= fi->ordered_size;
}

// The entry keeps what the disk has: the update is refused as one its
// block refused, for each fsync and syncfs to report until one goes in.
int growth_refused(inode* i, int err)
{
    if (!test_and_set_bit(FAT_ENTRY_EIO, &MSDOS_I(i)->write_error))
        atomic_inc(&MSDOS_SB(i->i_sb)->refused_entries);
    return err;
}

// Copies the inode into its directory entry.  Given the directory, the
// entry's block joins the directory's buffers, so that its fsync writes it;
// given `held`, the block is handed back held (nullptr for no entry).
int __fat_write_inode(inode* i, int wait, inode* dir = nullptr, buffer_head** held = nullptr, bool settling = false,
                      bool ordering = true)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    loff_t i_pos;
    int err;

    if (i->i_ino == MSDOS_ROOT_INO)
        return 0;
    // An entry that still names another file's clusters for an undone
    // rename is not this inode's to write yet.
    if (!settling && fat_entry_settled(i))
        return -EIO;
    // An update grows the entry only after the disk holds what it names:
    // write-back's, fsync's, a rename's and a truncation's (whose staged
    // block write-back may write before the table).  An undone rename
    // puts back entries as they were.
    ordering = ordering && !settling;
    bool ordered = false;
    int orderings = 0;

retry:
    i_pos = fat_i_pos_read(sbi, i);
    if (!i_pos)
        return 0;

    {
        fat_dir_entry* raw_entry;
        bh_ref bh = entry_block(i, i_pos, dir, &raw_entry);
        if (!bh.get())
            return entry_refused(i, i_pos);
        spin_lock(&sbi->pos_hash_lock);
        if (i_pos != MSDOS_I(i)->i_pos) {
            spin_unlock(&sbi->pos_hash_lock);
            goto retry;
        }
        loff_t named = i->i_size;
        if (ordering && !growth_covered(sbi, i, raw_entry)) {
            // Grown again since the ordering flush: the entry takes what
            // that flush covered, and the writer's dirty mark the rest.
            if (ordered && MSDOS_I(i)->ordered_start == MSDOS_I(i)->logical_start) {
                named = MSDOS_I(i)->ordered_size;
            } else {
                spin_unlock(&sbi->pos_hash_lock);
                bh.reset(nullptr);
                // Cut and grown again on the other CPU at each ordering:
                // the entry stays as the disk has it, no failure, and the
                // inode dirty for the next write-back to order.
                if (++orderings > 3) {
                    mark_inode_dirty_sync(i);
                    return 0;
                }
                err = fat_order_growth(i);
                if (err)
                    return growth_refused(i, err);
                ordered = true;
                goto retry;
            }
        }

        if (S_ISDIR(i->i_mode))
            raw_entry->size = 0;
        else
            raw_entry->size = cpu_to_le32((u32)named);
        raw_entry->attr = fat_make_attrs(i);
        bool new_start = fat_get_start(sbi, raw_entry) != MSDOS_I(i)->logical_start;
        fat_set_start(raw_entry, MSDOS_I(i)->logical_start);
        list_del_init(&MSDOS_I(i)->unwritten_head);
        if (new_start) {
            // As a new entry: the directories' records of first clusters
            // did not see it.
            atomic_inc(&sbi->entries_added);
            fat_note_head(sb, MSDOS_I(i)->logical_start, i_pos, S_ISDIR(i->i_mode));
        }
        fat_time_unix2fat(sbi, &i->i_mtime, &raw_entry->time, &raw_entry->date, nullptr);
        if (sbi->options.isvfat) {
            __le16 atime;
            fat_time_unix2fat(sbi, &i->i_ctime, &raw_entry->ctime, &raw_entry->cdate, &raw_entry->ctime_cs);
            fat_time_unix2fat(sbi, &i->i_atime, &atime, &raw_entry->adate, nullptr);
        }
        if (test_and_clear_bit(FAT_ENTRY_EIO, &MSDOS_I(i)->write_error))
            atomic_dec(&sbi->refused_entries);
        // A staging counted with its copy, under the lock: one made after
        // this copy (a rename's, from the other CPU during the wait
        // below) keeps the entry marked.  The mark is there during a
        // waited write too: an fsync meanwhile finds the inode clean, and
        // the entry not known to be on the disk yet.
        unsigned int stagings = MSDOS_I(i)->entry_stagings;
        if (!wait)
            MSDOS_I(i)->entry_stagings++;
        set_bit(FAT_ENTRY_STAGED, &MSDOS_I(i)->write_error);
        spin_unlock(&sbi->pos_hash_lock);
        if (dir)
            mark_buffer_dirty_inode(bh.get(), dir);
        else
            mark_buffer_dirty(bh.get());
        err = 0;
        // Write-back drops what this returns: the directory's fsync hears
        // of a failure too.
        if (wait)
            err = fat_write_block(dir, bh.get(), false);
        // The device's write-back may fail the block with nobody told:
        // the entry stays the file's fsync's to write until one it waited
        // on went in.
        if (wait && !err) {
            spin_lock(&sbi->pos_hash_lock);
            if (MSDOS_I(i)->entry_stagings == stagings)
                clear_bit(FAT_ENTRY_STAGED, &MSDOS_I(i)->write_error);
            spin_unlock(&sbi->pos_hash_lock);
        } else {
            set_bit(FAT_ENTRY_STAGED, &MSDOS_I(i)->write_error);
        }
        if (held)
            *held = bh.release();
    }
    return err;
}

int fat_write_inode(inode* i, writeback_control* wbc)
{
    if (i->i_ino == MSDOS_FSINFO_INO) {
        super_block* sb = i->i_sb;
        mutex_guard guard(&MSDOS_SB(sb)->s_lock);
        return fat_clusters_flush(sb);
    }
    return __fat_write_inode(i, wbc->sync_mode == WB_SYNC_ALL);
}

// Whether this mount removed the inode's last name: unlink, rmdir and a
// rename over it take it off its entry before they drop its links.  A link
// count read from a damaged entry is no removal.
bool fat_removed(inode* i) { return !i->i_nlink && !fat_i_pos_read(MSDOS_SB(i->i_sb), i); }

// Inode numbers are made up at each read, so a linked file's write error
// nobody heard waits under its entry's place for the next inode attached
// there.  A look-up may have built that one already (fat_iget skips an
// inode being evicted): it takes the error at once.  The error is read and
// the inode taken off its entry in one hold of pos_hash_lock, as fat_attach
// takes a kept one: two inodes of one entry evicted at once on two CPUs
// cannot hand an error to one that has already left.
void fat_detach_evicted(inode* i)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);
    bool keep = i->i_nlink && (i->i_sb->s_flags & MS_ACTIVE);
    {
        spin_lock_guard guard(&sbi->pos_hash_lock);
        int err = keep ? errseq_unheard(&i->i_data.wb_err) : 0;
        loff_t i_pos = MSDOS_I(i)->i_pos;
        if (err) {
            inode* other = nullptr;
            hlist_node* n;
            // A detached inode is in no list: i_pos 0 finds nothing.
            hlist_for_each(n, sbi->pos_hashtable + fat_hash(i_pos))
            {
                fat_inode_info* fi = hlist_entry(n, fat_inode_info, pos_hash_link);
                if (fi != MSDOS_I(i) && fi->i_pos == i_pos)
                    other = &fi->vfs_inode;
            }
            if (other)
                errseq_set(&other->i_data.wb_err, err);
            else if (i_pos)
                keep_error(i->i_sb, i_pos, err, i->i_ino);
        }
        fat_unhash_locked(i);
    }
    fat_detach_dir(i);
}

void fat_evict_inode(inode* i)
{
    truncate_inode_pages(&i->i_data, 0);
    // Only a removal frees clusters, and a read-only volume is not written
    // (a removed file's clusters stay lost there until the checker frees
    // them).
    if (fat_removed(i) && !(i->i_sb->s_flags & MS_RDONLY)) {
        i->i_size = 0;
        (void)fat_truncate_blocks(i, 0);
    }
    brelse(MSDOS_I(i)->removal_bh);
    MSDOS_I(i)->removal_bh = nullptr;
    // A block of a directory still linked whose write failed may be off its
    // list already (reclaim takes clean blocks off), where sync(2) would not
    // find it: kept, it stays dirty under the device for write-back.  A
    // volume made read-only since is not written.
    if (S_ISDIR(i->i_mode) && i->i_nlink && !(i->i_sb->s_flags & MS_RDONLY))
        fat_keep_failed_dir(i);
    invalidate_inode_buffers(i);
    clear_inode(i);
    fat_cache_inval_inode(i);
    {
        spin_lock_guard guard(&MSDOS_SB(i->i_sb)->pos_hash_lock);
        list_del_init(&MSDOS_I(i)->unwritten_head);
    }
    fat_detach_evicted(i);
    if (test_and_clear_bit(FAT_ENTRY_EIO, &MSDOS_I(i)->write_error))
        atomic_dec(&MSDOS_SB(i->i_sb)->refused_entries);
}

void fat_put_super(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);

    fat_stop_joined(sb);
    // The undos first: their releases may queue frees, which wait on them.
    bool undone = fat_drop_undos(sb);
    fat_drop_frees(sb);
    // FSINFO's inode stores the last counts in its block as it goes.
    iput(sbi->fsinfo_inode);
    iput(sbi->fat_inode);
    // The clean mark goes out last, once every block is on the disk (those
    // eviction kept for a later write too: directories' whose writes
    // failed), out of its cache, however the volume was found.  The
    // unmount's status carries no failed write: one not done again there,
    // or left in the table, FSINFO or the FAT12/16 root, or an undone
    // rename's entry never written, keeps the volume marked not properly
    // unmounted, for the next mount to say so.  (Other failed blocks in the
    // data area may be stale, a removed directory's: they are not looked
    // at.)
    bool writable = !(sb->s_flags & MS_RDONLY);
    if (writable) {
        bool failed = sync_blockdev(sb->s_bdev) != 0;
        failed |= fat_failed_writes(sb, 0, sbi->data_start);
        failed |= fat_flush_disk_cache(sb) != 0;
        if ((failed || undone) && !sbi->dirty) {
            fat_msg(sb, KERN_ERR, "writes failed at unmount: the volume stays marked not properly unmounted");
            sbi->dirty = 1;
        }
    }
    fat_set_state(sb, 0, 0);
    if (writable && fat_flush_disk_cache(sb))
        fat_msg(sb, KERN_ERR, "the last cache flush at unmount failed: the clean mark may not be on the disk");

    unload_nls(sbi->disk_codepage);
    unload_nls(sbi->io_charset);

    if (sbi->options.iocharset != fat_default_iocharset)
        kfree(sbi->options.iocharset);

    fat_drop_joined(sbi);
    sb->s_fs_info = nullptr;
    kfree(sbi);
}

int fat_statfs(dentry* d, statfs_result* buf)
{
    super_block* sb = d->d_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    dev_t dev = sb->s_bdev->bd_dev;
    u64 id = (u64)((MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12));

    // Clusters waiting to be freed are free as far as the caller is
    // concerned; if they cannot be freed yet, they are not counted.
    (void)fat_commit_frees(sb, false);
    if (sbi->free_clusters == 0xFFFFFFFFu || !sbi->free_count_valid) {
        int err = fat_count_free_clusters(d->d_sb);
        if (err)
            return err;
    }

    buf->sf_type = d->d_sb->s_magic;
    buf->sf_bsize = sbi->cluster_size;
    buf->sf_blocks = sbi->max_cluster - FAT_START_ENT;
    buf->sf_bfree = sbi->free_clusters;
    buf->sf_bavail = sbi->free_clusters;
    buf->sf_fsid[0] = (s32)(u32)id;
    buf->sf_fsid[1] = (s32)(u32)(id >> 32);
    buf->sf_namelen = (sbi->options.isvfat ? FAT_MAX_NAME_LEN : 12) * NLS_MAX_CHARSET_SIZE;
    return 0;
}

// FSINFO, which the write-back of its inode dirtied just before sync_fs,
// goes out now rather than with the device's blocks, whose failure reaches
// nobody: a failure goes to the next fsync, as a table block's does, and
// the next write-back writes the counts again.
int write_fsinfo(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    if (!is_fat32(sbi) || !sbi->fsinfo_sector)
        return 0;
    // As its write-back, which changes the block.
    mutex_guard guard(&sbi->s_lock);
    bh_ref bh(sb_find_get_block(sb, sbi->fsinfo_sector));
    if (!bh.get() || !buffer_dirty(bh.get()))
        return 0;
    if (!sync_dirty_buffer(bh.get()) && buffer_uptodate(bh.get()))
        return 0;
    set_bit(FAT_TABLE_EIO, &sbi->table_error);
    mark_fsinfo_dirty(sb);
    return -EIO;
}

int fat_sync_fs(super_block* sb, int wait)
{
    if (!wait)
        return 0;
    // Table and directory blocks whose write failed in write-back go out
    // again with the device's blocks, which are written after this.
    fat_keep_failed_table(sb);
    fat_keep_failed_dirs(sb);
    int err = fat_commit_frees(sb, false);
    int e = write_fsinfo(sb);
    if (err >= 0 && !e && atomic_read(&MSDOS_SB(sb)->refused_entries))
        e = -EIO;
    return err < 0 ? err : e;
}

int fat_remount(super_block* sb, int* flags, char*)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    *flags |= MS_NODIRATIME | (sbi->options.isvfat ? 0 : MS_NOATIME);

    int new_rdonly = *flags & MS_RDONLY;
    if (new_rdonly != (int)(sb->s_flags & MS_RDONLY)) {
        // Only a forced remount leaves removed files open (or frees waiting
        // after a failed sync): a read-only volume frees none of their
        // clusters, so it is not clean, now or at the unmount.
        if (new_rdonly && (atomic_read(&sb->s_remove_count) || sbi->waiting_count)) {
            fat_msg(sb, KERN_WARNING,
                    "read-only with removed files' clusters not yet freed: they stay allocated, and the volume "
                    "stays marked not properly unmounted");
            sbi->dirty = 1;
        }
        // The sync before this could not put them right either.
        if (new_rdonly && fat_undos_waiting(sb)) {
            fat_msg(sb, KERN_WARNING,
                    "read-only with undone renames' old entries not known to be on the disk: the replaced files' "
                    "entries name the moved files, and the volume stays marked not properly unmounted");
            sbi->dirty = 1;
        }
        if (new_rdonly) {
            fat_set_state(sb, 0, 0);
        } else {
            sbi->was_writable = true;
            fat_set_state(sb, 1, 1);
        }
    }
    return 0;
}

int fat_show_options(seq_file* m, dentry* root)
{
    fat_sb_info* sbi = MSDOS_SB(root->d_sb);
    fat_options* opts = &sbi->options;
    int isvfat = opts->isvfat;

    if (opts->uid != 0)
        seq_printf(m, ",uid=%u", high_uid_to_uid(opts->uid));
    if (opts->gid != 0)
        seq_printf(m, ",gid=%u", high_gid_to_gid(opts->gid));
    seq_printf(m, ",fmask=%04o", opts->fmask);
    seq_printf(m, ",dmask=%04o", opts->dmask);
    if (opts->allow_utime)
        seq_printf(m, ",allow_utime=%04o", opts->allow_utime);
    if (sbi->disk_codepage)
        seq_printf(m, ",codepage=%s", &sbi->disk_codepage->charset[2]);
    if (isvfat) {
        if (sbi->io_charset)
            seq_printf(m, ",iocharset=%s", sbi->io_charset->charset);

        switch (opts->shortname) {
        case VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95:
            seq_puts(m, ",shortname=win95");
            break;
        case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT:
            seq_puts(m, ",shortname=winnt");
            break;
        case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95:
            seq_puts(m, ",shortname=mixed");
            break;
        case VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95:
            seq_puts(m, ",shortname=lower");
            break;
        default:
            seq_puts(m, ",shortname=unknown");
            break;
        }
    }
    if (opts->check != 'n')
        seq_printf(m, ",check=%c", opts->check);
    if (opts->usefree)
        seq_puts(m, ",usefree");
    if (opts->quiet)
        seq_puts(m, ",quiet");
    if (opts->nfs)
        seq_puts(m, ",nfs");
    if (opts->showexec)
        seq_puts(m, ",showexec");
    if (opts->sys_immutable)
        seq_puts(m, ",sys_immutable");
    if (!isvfat) {
        if (opts->dotsOK)
            seq_puts(m, ",dotsOK=yes");
        if (opts->nocase)
            seq_puts(m, ",nocase");
    } else {
        if (opts->utf8)
            seq_puts(m, ",utf8");
        if (opts->uni_xlate)
            seq_puts(m, ",uni_xlate");
        if (!opts->numtail)
            seq_puts(m, ",nonumtail");
        if (opts->rodir)
            seq_puts(m, ",rodir");
    }
    if (opts->flush)
        seq_puts(m, ",flush");
    if (opts->tz_fixed) {
        if (opts->time_offset)
            seq_printf(m, ",time_offset=%d", opts->time_offset);
        else
            seq_puts(m, ",tz=UTC");
    }
    if (opts->errors == FAT_ERRORS_CONT)
        seq_puts(m, ",errors=continue");
    else if (opts->errors == FAT_ERRORS_PANIC)
        seq_puts(m, ",errors=panic");
    else
        seq_puts(m, ",errors=remount-ro");
    if (opts->discard)
        seq_puts(m, ",discard");
    return 0;
}

// A block whose write failed is clean and not up to date until the next
// fsync or read keeps it (fat_keep_failed_block), dirty again: till then
// memory alone holds what the disk lacks, and the failure.  Its page stays.
static int fat_bdev_try_to_free_page(super_block*, page* pg, gfp_t)
{
    if (!page_has_buffers(pg))
        return 0;
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    do {
        if (buffer_mapped(bh) && !buffer_uptodate(bh) && buffer_write_io_error(bh))
            return 0;
        bh = bh->b_this_page;
    } while (bh != head);
    return try_to_free_buffers(pg);
}

constexpr super_operations fat_sops = {
    .alloc_inode = fat_alloc_inode,
    .destroy_inode = fat_destroy_inode,
    .write_inode = fat_write_inode,
    .evict_inode = fat_evict_inode,
    .put_super = fat_put_super,
    .sync_fs = fat_sync_fs,
    .statfs = fat_statfs,
    .remount_fs = fat_remount,
    .show_options = fat_show_options,
    .bdev_try_to_free_page = fat_bdev_try_to_free_page,
};

// ---- Mount options ----

enum {
    Opt_check_n, Opt_check_r, Opt_check_s, Opt_uid, Opt_gid, Opt_umask, Opt_dmask, Opt_fmask, Opt_allow_utime,
    Opt_codepage, Opt_usefree, Opt_nocase, Opt_quiet, Opt_showexec, Opt_debug, Opt_immutable, Opt_dots,
    Opt_nodots, Opt_charset, Opt_shortname_lower, Opt_shortname_win95, Opt_shortname_winnt, Opt_shortname_mixed,
    Opt_utf8_no, Opt_utf8_yes, Opt_uni_xl_no, Opt_uni_xl_yes, Opt_nonumtail_no, Opt_nonumtail_yes, Opt_obsolete,
    Opt_flush, Opt_tz_utc, Opt_rodir, Opt_err_cont, Opt_err_panic, Opt_err_ro, Opt_discard, Opt_nfs, Opt_time_offset,
    Opt_err,
};

constexpr match_pattern fat_tokens[] = {
    {Opt_check_r, "check=relaxed"},
    {Opt_check_s, "check=strict"},
    {Opt_check_n, "check=normal"},
    {Opt_check_r, "check=r"},
    {Opt_check_s, "check=s"},
    {Opt_check_n, "check=n"},
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_umask, "umask=%o"},
    {Opt_dmask, "dmask=%o"},
    {Opt_fmask, "fmask=%o"},
    {Opt_allow_utime, "allow_utime=%o"},
    {Opt_codepage, "codepage=%u"},
    {Opt_usefree, "usefree"},
    {Opt_nocase, "nocase"},
    {Opt_quiet, "quiet"},
    {Opt_showexec, "showexec"},
    {Opt_debug, "debug"},
    {Opt_immutable, "sys_immutable"},
    {Opt_flush, "flush"},
    {Opt_tz_utc, "tz=UTC"},
    {Opt_time_offset, "time_offset=%d"},
    {Opt_err_cont, "errors=continue"},
    {Opt_err_panic, "errors=panic"},
    {Opt_err_ro, "errors=remount-ro"},
    {Opt_discard, "discard"},
    {Opt_nfs, "nfs"},
    {Opt_obsolete, "conv=binary"},
    {Opt_obsolete, "conv=text"},
    {Opt_obsolete, "conv=auto"},
    {Opt_obsolete, "conv=b"},
    {Opt_obsolete, "conv=t"},
    {Opt_obsolete, "conv=a"},
    {Opt_obsolete, "fat=%u"},
    {Opt_obsolete, "blocksize=%u"},
    {Opt_obsolete, "cvf_format=%20s"},
    {Opt_obsolete, "cvf_options=%100s"},
    {Opt_obsolete, "posix"},
    {Opt_err, nullptr},
};
static_assert(sizeof(fat_tokens) / sizeof(fat_tokens[0]) == 39);

constexpr match_pattern msdos_tokens[] = {
    {Opt_nodots, "nodots"},
    {Opt_nodots, "dotsOK=no"},
    {Opt_dots, "dots"},
    {Opt_dots, "dotsOK=yes"},
    {Opt_err, nullptr},
};
static_assert(sizeof(msdos_tokens) / sizeof(msdos_tokens[0]) == 5);

constexpr match_pattern vfat_tokens[] = {
    {Opt_charset, "iocharset=%s"},
    {Opt_shortname_lower, "shortname=lower"},
    {Opt_shortname_win95, "shortname=win95"},
    {Opt_shortname_winnt, "shortname=winnt"},
    {Opt_shortname_mixed, "shortname=mixed"},
    {Opt_utf8_no, "utf8=0"},
    {Opt_utf8_no, "utf8=no"},
    {Opt_utf8_no, "utf8=false"},
    {Opt_utf8_yes, "utf8=1"},
    {Opt_utf8_yes, "utf8=yes"},
    {Opt_utf8_yes, "utf8=true"},
    {Opt_utf8_yes, "utf8"},
    {Opt_uni_xl_no, "uni_xlate=0"},
    {Opt_uni_xl_no, "uni_xlate=no"},
    {Opt_uni_xl_no, "uni_xlate=false"},
    {Opt_uni_xl_yes, "uni_xlate=1"},
    {Opt_uni_xl_yes, "uni_xlate=yes"},
    {Opt_uni_xl_yes, "uni_xlate=true"},
    {Opt_uni_xl_yes, "uni_xlate"},
    {Opt_nonumtail_no, "nonumtail=0"},
    {Opt_nonumtail_no, "nonumtail=no"},
    {Opt_nonumtail_no, "nonumtail=false"},
    {Opt_nonumtail_yes, "nonumtail=1"},
    {Opt_nonumtail_yes, "nonumtail=yes"},
    {Opt_nonumtail_yes, "nonumtail=true"},
    {Opt_nonumtail_yes, "nonumtail"},
    {Opt_rodir, "rodir"},
    {Opt_err, nullptr},
};
static_assert(sizeof(vfat_tokens) / sizeof(vfat_tokens[0]) == 28);

int parse_options(super_block* sb, char* options, int is_vfat, int silent, int* debug, fat_options* opts)
{
    char* p;
    match_substring args[MAX_OPT_ARGS];
    int option;

    opts->isvfat = is_vfat;
    opts->uid = current_fsuid();
    opts->gid = current_fsgid();
    opts->fmask = opts->dmask = (u16)current_umask();
    opts->allow_utime = 0xFFFF;
    opts->codepage = 437;
    opts->iocharset = const_cast<char*>(fat_default_iocharset);
    if (is_vfat) {
        opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95;
        opts->rodir = 0;
    } else {
        opts->shortname = 0;
        opts->rodir = 1;
    }
    opts->check = 'n';
    opts->errors = FAT_ERRORS_RO;
    opts->numtail = 1;
    opts->quiet = opts->showexec = opts->sys_immutable = opts->dotsOK = 0;
    opts->utf8 = opts->uni_xlate = opts->flush = opts->nocase = opts->usefree = 0;
    opts->tz_fixed = opts->discard = opts->nfs = 0;
    opts->time_offset = 0;
    *debug = 0;

    if (!options)
        goto out;

    while ((p = strsep(&options, ",")) != nullptr) {
        int token;
        if (!*p)
            continue;

        token = match_token(p, fat_tokens, args);
        if (token == Opt_err) {
            if (is_vfat)
                token = match_token(p, vfat_tokens, args);
            else
                token = match_token(p, msdos_tokens, args);
        }
        switch (token) {
        case Opt_check_s:
            opts->check = 's';
            break;
        case Opt_check_r:
            opts->check = 'r';
            break;
        case Opt_check_n:
            opts->check = 'n';
            break;
        case Opt_usefree:
            opts->usefree = 1;
            break;
        case Opt_nocase:
            if (!is_vfat)
                opts->nocase = 1;
            else {
                // nocase on vfat means shortname=win95.
                opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
            }
            break;
        case Opt_quiet:
            opts->quiet = 1;
            break;
        case Opt_showexec:
            opts->showexec = 1;
            break;
        case Opt_debug:
            *debug = 1;
            break;
        case Opt_immutable:
            opts->sys_immutable = 1;
            break;
        case Opt_uid:
            if (match_int(&args[0], &option))
                return -EINVAL;
            if (option == -1)
                return -EINVAL;
            opts->uid = (uid_t)option;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option))
                return -EINVAL;
            if (option == -1)
                return -EINVAL;
            opts->gid = (gid_t)option;
            break;
        case Opt_umask:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->fmask = opts->dmask = (u16)option;
            break;
        case Opt_dmask:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->dmask = (u16)option;
            break;
        case Opt_fmask:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->fmask = (u16)option;
            break;
        case Opt_allow_utime:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->allow_utime = option & (S_IWGRP | S_IWOTH);
            break;
        case Opt_codepage:
            if (match_int(&args[0], &option))
                return -EINVAL;
            opts->codepage = (u16)option;
            break;
        case Opt_flush:
            opts->flush = 1;
            break;
        case Opt_time_offset:
            if (match_int(&args[0], &option))
                return -EINVAL;
            if (option < -12 * 60 || option > 12 * 60)
                return -EINVAL;
            opts->tz_fixed = 1;
            opts->time_offset = option;
            break;
        case Opt_tz_utc:
            opts->tz_fixed = 1;
            opts->time_offset = 0;
            break;
        case Opt_err_cont:
            opts->errors = FAT_ERRORS_CONT;
            break;
        case Opt_err_panic:
            opts->errors = FAT_ERRORS_PANIC;
            break;
        case Opt_err_ro:
            opts->errors = FAT_ERRORS_RO;
            break;

        case Opt_dots:
            opts->dotsOK = 1;
            break;
        case Opt_nodots:
            opts->dotsOK = 0;
            break;

        case Opt_charset: {
            if (opts->iocharset != fat_default_iocharset)
                kfree(opts->iocharset);
            char* iocharset = match_strdup(&args[0]);
            if (!iocharset)
                return -ENOMEM;
            opts->iocharset = iocharset;
            break;
        }
        case Opt_shortname_lower:
            opts->shortname = VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95;
            break;
        case Opt_shortname_win95:
            opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
            break;
        case Opt_shortname_winnt:
            opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT;
            break;
        case Opt_shortname_mixed:
            opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95;
            break;
        case Opt_utf8_no:
            opts->utf8 = 0;
            break;
        case Opt_utf8_yes:
            opts->utf8 = 1;
            break;
        case Opt_uni_xl_no:
            opts->uni_xlate = 0;
            break;
        case Opt_uni_xl_yes:
            opts->uni_xlate = 1;
            break;
        case Opt_nonumtail_no:
            opts->numtail = 1;
            break;
        case Opt_nonumtail_yes:
            opts->numtail = 0;
            break;
        case Opt_rodir:
            opts->rodir = 1;
            break;
        case Opt_discard:
            opts->discard = 1;
            break;
        case Opt_nfs:
            opts->nfs = 1;
            break;

        case Opt_obsolete:
            fat_msg(sb, KERN_INFO, "\"%s\" option is obsolete, not supported now", p);
            break;
        default:
            if (!silent)
                fat_msg(sb, KERN_ERR, "Unrecognized mount option \"%s\" or missing value", p);
            return -EINVAL;
        }
    }

out:
    // The UTF-8 set has no case tables: names become case sensitive.
    if (!strcmp(opts->iocharset, "utf8")) {
        fat_msg(sb, KERN_WARNING,
                "utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!");
    }

    if (opts->allow_utime == (unsigned short)-1)
        opts->allow_utime = ~opts->dmask & (S_IWGRP | S_IWOTH);
    if (opts->uni_xlate)
        opts->utf8 = 0;
    return 0;
}

int fat_read_root(inode* i)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);

    // The root has no directory entry of its own.
    MSDOS_I(i)->i_pos = 0;
    i->i_uid = sbi->options.uid;
    i->i_gid = sbi->options.gid;
    i->i_generation = 0;
    i->i_mode = fat_make_mode(sbi, ATTR_DIR, S_IRWXUGO);
    i->i_op = sbi->dir_inode_ops;
    i->i_fop = &fat_dir_operations;
    if (is_fat32(sbi)) {
        MSDOS_I(i)->start_cluster = sbi->root_cluster;
        int error = fat_calc_dir_size(i);
        if (error < 0)
            return error;
    } else {
        MSDOS_I(i)->start_cluster = 0;
        i->i_size = sbi->root_dir_entries * (loff_t)sizeof(fat_dir_entry);
    }
    i->i_blocks = ((i->i_size + (sbi->cluster_size - 1)) & ~((loff_t)sbi->cluster_size - 1)) >> 9;
    MSDOS_I(i)->logical_start = 0;
    MSDOS_I(i)->alloc_size = i->i_size;

    fat_save_attrs(i, ATTR_DIR);
    i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = 0;
    i->i_mtime.tv_nsec = i->i_atime.tv_nsec = i->i_ctime.tv_nsec = 0;
    set_nlink(i, fat_subdirs(i) + 2);
    return 0;
}

// Undoes what a failed mount made.
void fat_fill_super_failed(super_block* sb, fat_sb_info* sbi, inode* fat_inode, inode* fsinfo_inode, inode* root)
{
    iput(root);
    iput(fsinfo_inode);
    iput(fat_inode);
    unload_nls(sbi->io_charset);
    unload_nls(sbi->disk_codepage);
    if (sbi->options.iocharset != fat_default_iocharset)
        kfree(sbi->options.iocharset);
    sb->s_fs_info = nullptr;
    kfree(sbi);
}

}  // namespace

// The position of an inode's entry, read under the lock that guards it.
loff_t fat_i_pos_read(fat_sb_info* sbi, inode* i)
{
    spin_lock_guard guard(&sbi->pos_hash_lock);
    return MSDOS_I(i)->i_pos;
}

extern "C" void fat_attach(inode* i, loff_t i_pos)
{
    fat_sb_info* sbi = MSDOS_SB(i->i_sb);

    if (i->i_ino != MSDOS_ROOT_INO) {
        hlist_head* head = sbi->pos_hashtable + fat_hash(i_pos);
        spin_lock(&sbi->pos_hash_lock);
        MSDOS_I(i)->i_pos = i_pos;
        hlist_add_head(&MSDOS_I(i)->pos_hash_link, head);
        // The error an inode of this entry left with (fat_detach_evicted).
        errseq_set(&i->i_data.wb_err, take_kept_error(i->i_sb, i_pos));
        spin_unlock(&sbi->pos_hash_lock);
    }

    // Directories are found by first cluster: for the parent look-ups of
    // file handles (nfs), and for a second directory inode starting where
    // one does (fat_dir_holds).
    if (S_ISDIR(i->i_mode)) {
        hlist_head* d_head = sbi->dir_hashtable;
        d_head += fat_hash(MSDOS_I(i)->logical_start);
        spin_lock(&sbi->dir_hash_lock);
        hlist_add_head(&MSDOS_I(i)->dir_hash_link, d_head);
        spin_unlock(&sbi->dir_hash_lock);
    }
}

extern "C" void fat_detach(inode* i)
{
    {
        spin_lock_guard guard(&MSDOS_SB(i->i_sb)->pos_hash_lock);
        fat_unhash_locked(i);
    }
    fat_detach_dir(i);
}

extern "C" inode* fat_iget(super_block* sb, loff_t i_pos)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    hlist_head* head = sbi->pos_hashtable + fat_hash(i_pos);
    inode* found = nullptr;

    spin_lock_guard guard(&sbi->pos_hash_lock);
    hlist_node* n;
    hlist_for_each(n, head)
    {
        fat_inode_info* i = hlist_entry(n, fat_inode_info, pos_hash_link);
        BUG_ON(i->vfs_inode.i_sb != sb);
        if (i->i_pos != i_pos)
            continue;
        found = igrab(&i->vfs_inode);
        if (found)
            break;
    }
    return found;
}

extern "C" inode* fat_build_inode(super_block* sb, fat_dir_entry* de, loff_t i_pos)
{
    inode* i = fat_iget(sb, i_pos);
    if (i)
        return i;
    i = new_inode(sb);
    if (!i)
        return (inode*)ERR_PTR(-ENOMEM);
    i->i_ino = iunique(sb, MSDOS_ROOT_INO);
    i->i_version = 1;
    set_bit(AS_OWNS_FAILED_BLOCKS, &i->i_mapping->a_flags);
    int err = fat_fill_inode(i, de);
    if (err) {
        iput(i);
        return (inode*)ERR_PTR(err);
    }
    fat_attach(i, i_pos);
    __insert_inode_hash(i, i->i_ino);
    return i;
}

extern "C" int fat_sync_inode(inode* i) { return __fat_write_inode(i, 1); }

// The data from what the last ordering covered, the table blocks (both
// copies: the mirror's are on the same list), then the flush; a failed
// page counts as a refusal, as the entry would name clusters the disk
// holds other bytes in.  The refusal is recorded on the file's mapping
// too: every descriptor hears it, whoever's write-back met it.
extern "C" int fat_order_growth(inode* i)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    fat_inode_info* fi = MSDOS_I(i);
    loff_t size, from = 0;
    int start;
    unsigned int gen;
    {
        spin_lock_guard guard(&sbi->pos_hash_lock);
        size = i->i_size;
        start = fi->logical_start;
        gen = fi->ordered_gen;
        if (fi->ordered_start == start)
            from = fi->ordered_size & ~(loff_t)(PAGE_SIZE - 1);
    }
    int err = size > from ? filemap_write_and_wait_range(i->i_mapping, from, size - 1) : 0;
    if (!err)
        err = fat_sync_table(sb, false);
    if (!err)
        err = blkdev_flush_or_lose(sb->s_bdev, i->i_mapping);
    if (!err)
        fat_note_ordered(i, start, size, gen);
    return err;
}

extern "C" void fat_note_ordered(inode* i, int start, loff_t size, unsigned int gen)
{
    fat_inode_info* fi = MSDOS_I(i);
    spin_lock_guard guard(&MSDOS_SB(i->i_sb)->pos_hash_lock);
    if (fi->ordered_gen != gen || !start)
        return;
    if (fi->ordered_start != start || fi->ordered_size < size) {
        fi->ordered_start = start;
        fi->ordered_size = size;
    }
}

extern "C" void fat_forget_ordered(inode* i, loff_t size)
{
    fat_inode_info* fi = MSDOS_I(i);
    spin_lock_guard guard(&MSDOS_SB(i->i_sb)->pos_hash_lock);
    fi->ordered_gen++;
    if (fi->ordered_size > size)
        fi->ordered_size = size;
}

extern "C" int fat_entry_update_refused(inode* i)
{
    if (test_bit(FAT_ENTRY_EIO, &MSDOS_I(i)->write_error))
        return -EIO;
    if (!(i->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) || i->i_ino == MSDOS_ROOT_INO)
        return 0;
    loff_t i_pos = fat_i_pos_read(MSDOS_SB(i->i_sb), i);
    fat_dir_entry* raw_entry;
    if (!i_pos || entry_block(i, i_pos, nullptr, &raw_entry).get())
        return 0;
    return entry_refused(i, i_pos);
}

extern "C" int fat_write_entry(inode* i, inode* dir, bool now)
{
    buffer_head* bh;
    int err = fat_stage_entry(i, &bh, dir);
    if (!err && now && bh)
        err = fat_write_block(dir, bh);
    brelse(bh);
    return err;
}

extern "C" int fat_stage_entry(inode* i, buffer_head** bh, inode* dir, bool ordering)
{
    *bh = nullptr;
    return __fat_write_inode(i, 0, dir, bh, false, ordering);
}

extern "C" int fat_stage_waiting_entry(inode* i, buffer_head** bh, inode* dir)
{
    *bh = nullptr;
    return __fat_write_inode(i, 0, dir, bh, true);
}

extern "C" int fat_flush_inodes(super_block* sb, inode* i1, inode* i2)
{
    int ret = 0;
    if (!MSDOS_SB(sb)->options.flush)
        return 0;
    if (i1)
        ret = writeback_inode(i1);
    if (!ret && i2)
        ret = writeback_inode(i2);
    if (!ret) {
        address_space* mapping = sb->s_bdev->bd_inode->i_mapping;
        ret = filemap_flush(mapping);
    }
    return ret;
}

extern "C" int fat_fill_super(super_block* sb, void* data, int silent, int isvfat, void (*setup)(super_block*))
{
    inode* root_inode = nullptr;
    inode* fat_inode = nullptr;
    inode* fsinfo_inode = nullptr;
    fat_sb_info* sbi;
    u16 logical_sector_size;
    u32 total_sectors, total_clusters, rootdir_sectors;
    u64 fat_clusters;
    int debug;
    unsigned int media;
    long error;
    char buf[50];
    bh_ref bh;

    sbi = static_cast<fat_sb_info*>(kzalloc(sizeof(fat_sb_info), GFP_KERNEL));
    if (!sbi)
        return -ENOMEM;
    sb->s_fs_info = sbi;

    sb->s_flags |= MS_NODIRATIME;
    sb->s_magic = MSDOS_SUPER_MAGIC;
    sb->s_op = &fat_sops;
    sb->s_export_op = &fat_export_ops;
    mutex_init(&sbi->s_lock);
    fat_init_frees(sbi);
    fat_init_undos(sbi);
    fat_init_joined(sbi);
    ratelimit_state_init(&sbi->ratelimit, 5 * HZ, 10);
    spin_lock_init(&sbi->table_err_lock);

    error = parse_options(sb, static_cast<char*>(data), isvfat, silent, &debug, &sbi->options);
    if (error)
        goto out_fail;

    setup(sb);   // flavour-specific stuff that needs options

    error = -EIO;
    sb_min_blocksize(sb, 512);
    bh.reset(sb_bread(sb, 0));
    if (bh.get() == nullptr) {
        fat_msg(sb, KERN_ERR, "unable to read boot sector");
        goto out_fail;
    }

    {
        auto* b = reinterpret_cast<fat_boot_record*>(bh.get()->b_data);
        if (!b->reserved) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "bogus number of reserved sectors");
            goto out_invalid;
        }
        if (!b->fats) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "bogus number of FAT structure");
            goto out_invalid;
        }

        // Sectors per track and heads are not checked: valid volumes hold
        // 0 there.
        media = b->media;
        if (!fat_valid_media(media)) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "invalid media value (0x%02x)", media);
            goto out_invalid;
        }
        logical_sector_size = get_unaligned_le16(&b->sector_size);
        if (!is_power_of_2(logical_sector_size) || (logical_sector_size < 512) || (logical_sector_size > 4096)) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "bogus logical sector size %u", logical_sector_size);
            goto out_invalid;
        }
        sbi->sectors_per_cluster = b->sec_per_clus;
        if (!is_power_of_2(sbi->sectors_per_cluster)) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "bogus sectors per cluster %u", sbi->sectors_per_cluster);
            goto out_invalid;
        }

        if (logical_sector_size < sb->s_blocksize) {
            fat_msg(sb, KERN_ERR, "logical sector size too small for device (logical sector size = %u)",
                    logical_sector_size);
            goto out_fail;
        }
        if (logical_sector_size > sb->s_blocksize) {
            bh.reset();
            if (!sb_set_blocksize(sb, logical_sector_size)) {
                fat_msg(sb, KERN_ERR, "unable to set blocksize %u", logical_sector_size);
                goto out_fail;
            }
            bh.reset(sb_bread(sb, 0));
            if (bh.get() == nullptr) {
                fat_msg(sb, KERN_ERR, "unable to read boot sector (logical sector size = %lu)", sb->s_blocksize);
                goto out_fail;
            }
            b = reinterpret_cast<fat_boot_record*>(bh.get()->b_data);
        }

        mutex_init(&sbi->s_lock);
        sbi->cluster_size = sb->s_blocksize * sbi->sectors_per_cluster;
        sbi->cluster_bits = (u16)ffs(sbi->cluster_size) - 1;
        sbi->fat_count = b->fats;
        sbi->fat_bits = 0;   // Don't know yet
        sbi->fat_start = le16_to_cpu(b->reserved);
        sbi->fat_length = le16_to_cpu(b->fat_length);
        sbi->root_cluster = 0;
        sbi->free_clusters = 0xFFFFFFFFu;   // Don't know yet
        sbi->free_count_valid = 0;
        sbi->alloc_hint = FAT_START_ENT;
        sb->s_maxbytes = 0xffffffff;

        if (!sbi->fat_length && b->fat32.length) {
            sbi->fat_bits = 32;
            sbi->fat_length = le32_to_cpu(b->fat32.length);
            sbi->root_cluster = le32_to_cpu(b->fat32.root_cluster);

            // Sector 0 would be the boot sector: it means sector 1.
            sbi->fsinfo_sector = le16_to_cpu(b->fat32.info_sector);
            if (sbi->fsinfo_sector == 0)
                sbi->fsinfo_sector = 1;

            // FSINFO is written back at sync: past the reserved sectors it
            // would be written over a FAT or a file's data.
            if (sbi->fsinfo_sector >= sbi->fat_start) {
                fat_msg(sb, KERN_WARNING, "Invalid FSINFO sector: %lu (reserved sectors = %u)",
                        (unsigned long)sbi->fsinfo_sector, sbi->fat_start);
                sbi->fsinfo_sector = 0;
            } else {
                bh_ref fsinfo_bh(sb_bread(sb, sbi->fsinfo_sector));
                if (fsinfo_bh.get() == nullptr) {
                    fat_msg(sb, KERN_ERR, "bread failed, FSINFO block (sector = %lu)",
                            (unsigned long)sbi->fsinfo_sector);
                    goto out_fail;
                }
                auto* fsinfo = reinterpret_cast<fat_fsinfo*>(fsinfo_bh.get()->b_data);
                if (le32_to_cpu(fsinfo->signature1) != FAT_FSINFO_SIG1 ||
                    le32_to_cpu(fsinfo->signature2) != FAT_FSINFO_SIG2) {
                    fat_msg(sb, KERN_WARNING, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)",
                            le32_to_cpu(fsinfo->signature1), le32_to_cpu(fsinfo->signature2),
                            (unsigned long)sbi->fsinfo_sector);
                } else {
                    if (sbi->options.usefree)
                        sbi->free_count_valid = 1;
                    sbi->free_clusters = le32_to_cpu(fsinfo->free_clusters);
                    sbi->alloc_hint = le32_to_cpu(fsinfo->next_cluster);
                }
            }
        }

        sbi->dir_per_block = sb->s_blocksize / sizeof(fat_dir_entry);
        sbi->dir_per_block_bits = ffs(sbi->dir_per_block) - 1;

        // In 64 bits: FATs of nearly 2^32 sectors would wrap the sum to a
        // sector inside the volume (a reserved one, the FAT itself).
        u64 fats_end = sbi->fat_start + (u64)sbi->fat_count * sbi->fat_length;
        sbi->root_dir_entries = get_unaligned_le16(&b->dir_entries);
        if (sbi->root_dir_entries & (sbi->dir_per_block - 1)) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "bogus directory-entries per block (%u)", sbi->root_dir_entries);
            goto out_invalid;
        }
        // A root directory without a place has no entries; its listing would
        // never end.
        if (sbi->fat_bits != 32 && sbi->root_dir_entries == 0) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "bogus number of root directory entries (%u)", sbi->root_dir_entries);
            goto out_invalid;
        }

        rootdir_sectors = sbi->root_dir_entries * sizeof(fat_dir_entry) / sb->s_blocksize;
        total_sectors = get_unaligned_le16(&b->sectors);
        if (total_sectors == 0)
            total_sectors = le32_to_cpu(b->total_sect);

        if (fats_end > total_sectors) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "%u FATs of %u sectors from sector %u do not fit the volume's %u sectors",
                        sbi->fat_count, sbi->fat_length, sbi->fat_start, total_sectors);
            goto out_invalid;
        }
        // A volume whose areas end past its own size: the count wraps and
        // is refused as too big rather than used.
        u64 data_end = fats_end + rootdir_sectors;
        if (total_sectors < data_end) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "count of clusters too big (%u)",
                        (u32)(total_sectors - data_end) / sbi->sectors_per_cluster);
            goto out_invalid;
        }
        sbi->root_dir_start = (u32)fats_end;
        sbi->data_start = (u32)data_end;
        total_clusters = (total_sectors - sbi->data_start) / sbi->sectors_per_cluster;

        if (sbi->fat_bits != 32)
            sbi->fat_bits = (total_clusters > MAX_FAT12) ? 16 : 12;

        if (sbi->fat_bits == 32)
            sbi->dirty = b->fat32.state & FAT_STATE_DIRTY;
        else
            sbi->dirty = b->fat16.state & FAT_STATE_DIRTY;

        // A FAT of no sectors addresses no cluster; 0 - 2 would not
        // limit the count below.
        if (sbi->fat_length == 0) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "bogus number of FAT sectors");
            goto out_invalid;
        }
        // The FAT must be able to address every cluster.
        fat_clusters = calc_fat_clusters(sb);
        if (fat_clusters - FAT_START_ENT < total_clusters)
            total_clusters = (u32)(fat_clusters - FAT_START_ENT);
        if (total_clusters > (u32)fat_max_cluster_value(sbi)) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "count of clusters too big (%u)", total_clusters);
            goto out_invalid;
        }

        sbi->max_cluster = total_clusters + FAT_START_ENT;
        if (sbi->fat_bits == 32 && (sbi->root_cluster < FAT_START_ENT || sbi->root_cluster >= sbi->max_cluster)) {
            if (!silent)
                fat_msg(sb, KERN_ERR, "bogus root directory cluster (%u)", sbi->root_cluster);
            goto out_invalid;
        }
        // FSINFO's numbers are hints: out-of-range values are dropped.
        if (sbi->free_clusters != 0xFFFFFFFFu && sbi->free_clusters > total_clusters)
            sbi->free_clusters = 0xFFFFFFFFu;
        sbi->alloc_hint %= sbi->max_cluster;
        if (sbi->alloc_hint < FAT_START_ENT)
            sbi->alloc_hint = FAT_START_ENT;
    }
    bh.reset();

    fat_hash_init(sb);
    dir_hash_init(sb);
    fat_ent_access_init(sb);

    // FAT entry 0 is not checked against the media byte: many devices
    // write it wrongly.
    error = -EINVAL;
    snprintf(buf, sizeof(buf), "cp%d", sbi->options.codepage);
    sbi->disk_codepage = load_nls(buf);
    if (!sbi->disk_codepage) {
        fat_msg(sb, KERN_ERR, "codepage %s not found", buf);
        goto out_fail;
    }

    if (sbi->options.isvfat) {
        sbi->io_charset = load_nls(sbi->options.iocharset);
        if (!sbi->io_charset) {
            fat_msg(sb, KERN_ERR, "IO charset %s not found", sbi->options.iocharset);
            goto out_fail;
        }
    }

    error = -ENOMEM;
    fat_inode = new_inode(sb);
    if (!fat_inode)
        goto out_fail;
    MSDOS_I(fat_inode)->i_pos = 0;
    // A new inode keeps the mode of the one its memory held before, maybe
    // a directory's: the failed writes of the table's blocks and of new
    // directories' clusters on this inode's list would then be handed to
    // a directory flag nobody reads (failed_unreported), not to the next
    // fsync.
    fat_inode->i_mode = S_IFREG;
    set_bit(AS_OWNS_FAILED_BLOCKS, &fat_inode->i_mapping->a_flags);
    sbi->fat_inode = fat_inode;

    fsinfo_inode = new_inode(sb);
    if (!fsinfo_inode)
        goto out_fail;
    fsinfo_inode->i_mode = S_IFREG;
    fsinfo_inode->i_ino = MSDOS_FSINFO_INO;
    sbi->fsinfo_inode = fsinfo_inode;
    __insert_inode_hash(fsinfo_inode, fsinfo_inode->i_ino);

    root_inode = new_inode(sb);
    if (!root_inode)
        goto out_fail;
    root_inode->i_ino = MSDOS_ROOT_INO;
    root_inode->i_version = 2;
    set_bit(AS_OWNS_FAILED_BLOCKS, &root_inode->i_mapping->a_flags);
    error = fat_read_root(root_inode);
    if (error < 0) {
        iput(root_inode);
        root_inode = nullptr;
        goto out_fail;
    }
    error = -ENOMEM;
    __insert_inode_hash(root_inode, root_inode->i_ino);
    fat_attach(root_inode, 0);
    sb->s_root = d_make_root(root_inode);
    root_inode = nullptr;   // d_make_root consumed the reference
    if (!sb->s_root) {
        fat_msg(sb, KERN_ERR, "get root inode failed");
        goto out_fail;
    }

    if (sbi->options.discard) {
        request_queue* q = bdev_get_queue(sb->s_bdev);
        if (!blk_queue_discard(q))
            fat_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
    }

    sbi->was_writable = !(sb->s_flags & MS_RDONLY);
    fat_set_state(sb, 1, 0);
    fat_start_joined(sb);
    return 0;

out_invalid:
    error = -EINVAL;
    if (!silent)
        fat_msg(sb, KERN_INFO, "Can't find a valid FAT filesystem");

out_fail:
    bh.reset();
    fat_fill_super_failed(sb, sbi, fat_inode, fsinfo_inode, root_inode);
    return (int)error;
}

extern "C" int fat_init_inodecache(void)
{
    fat_inode_cachep = kmem_cache_create("fat_inode_cache", sizeof(fat_inode_info), 0,
                                         SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
    return fat_inode_cachep ? 0 : -ENOMEM;
}

extern "C" void fat_destroy_inodecache(void)
{
    // Inodes freed after a grace period must be gone first.
    rcu_barrier();
    kmem_cache_destroy(fat_inode_cachep);
    fat_inode_cachep = nullptr;
}
