// The file allocation table: entries of the three widths read and written
// through a cursor that holds their buffers, every change copied into the
// other FAT copies, and cluster allocation, freeing and counting.
#include <drelm/blkdev.h>
#include <drelm/kernel.h>
#include <drelm/pagemap.h>
#include <drelm/printk.h>
#include <drelm/spinlock.h>

#include "fat.h"

namespace {

// Two FAT12 entries share a byte: every read and write of the pair is
// done under this lock.
DEFINE_SPINLOCK(fat12_entry_lock);

// Dirties a table block for the FAT inode's fsync.  A block off that list
// handed the failure of its last write on when it left it (to whoever
// waited for the write, or to the mapping for the next fsync); joining the
// list again it must not carry that error in, or the fsync that writes it
// next would report the same failure a second time.  A block whose write
// failed while a cursor held it is no longer up to date, though memory
// holds what the disk must get, and more now: kept first, it stays up to
// date, so that no read takes the disk's older table in its place.
void dirty_table_block(buffer_head* bh, inode* fat_inode)
{
    bool kept = !buffer_uptodate(bh) && fat_keep_failed_block(bh, fat_inode, false);
    if (!kept && !bh->b_assoc_map)
        clear_buffer_write_io_error(bh);
    mark_buffer_dirty_inode(bh, fat_inode);
}

// Writes table blocks now and waits.  A failure is the caller's to report;
// the blocks stay as memory holds them, for a later write.
int sync_table_bhs(super_block* sb, buffer_head** bhs, int nr_bhs)
{
    int err = fat_sync_bhs(bhs, nr_bhs);
    if (err) {
        for (int k = 0; k < nr_bhs; k++)
            fat_keep_failed_block(bhs[k], MSDOS_SB(sb)->fat_inode, true);
    }
    return err;
}

void fat12_ent_blocknr(super_block* sb, int entry, int* offset, sector_t* blocknr)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    int bytes = entry + (entry >> 1);
    WARN_ON(entry < FAT_START_ENT || (u32)entry >= sbi->max_cluster);
    *offset = bytes & (sb->s_blocksize - 1);
    *blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

void fat_ent_blocknr(super_block* sb, int entry, int* offset, sector_t* blocknr)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    int bytes = entry << sbi->entry_shift;
    WARN_ON(entry < FAT_START_ENT || (u32)entry >= sbi->max_cluster);
    *offset = bytes & (sb->s_blocksize - 1);
    *blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

void fat12_ent_set_ptr(fat_entry_cursor* fatent, int offset)
{
    buffer_head** bhs = fatent->buffers;
    if (fatent->buffer_count == 1) {
        WARN_ON(offset >= (int)(bhs[0]->b_size - 1));
        fatent->u.ent12_p[0] = (u8*)bhs[0]->b_data + offset;
        fatent->u.ent12_p[1] = (u8*)bhs[0]->b_data + (offset + 1);
    } else {
        WARN_ON(offset != (int)(bhs[0]->b_size - 1));
        fatent->u.ent12_p[0] = (u8*)bhs[0]->b_data + offset;
        fatent->u.ent12_p[1] = (u8*)bhs[1]->b_data;
    }
}

void fat16_ent_set_ptr(fat_entry_cursor* fatent, int offset)
{
    WARN_ON(offset & (2 - 1));
    fatent->u.ent16_p = (__le16*)(fatent->buffers[0]->b_data + offset);
}

void fat32_ent_set_ptr(fat_entry_cursor* fatent, int offset)
{
    WARN_ON(offset & (4 - 1));
    fatent->u.ent32_p = (__le32*)(fatent->buffers[0]->b_data + offset);
}

int fat12_ent_bread(super_block* sb, fat_entry_cursor* fatent, int offset, sector_t blocknr)
{
    buffer_head** bhs = fatent->buffers;
    WARN_ON(blocknr < MSDOS_SB(sb)->fat_start);
    fatent->owner_inode = MSDOS_SB(sb)->fat_inode;
    bhs[0] = fat_bread(sb, blocknr, MSDOS_SB(sb)->fat_inode);
    if (!bhs[0]) {
        fat_msg_ratelimit(sb, KERN_ERR, "FAT read failed (blocknr %llu)", (unsigned long long)blocknr);
        return -EIO;
    }
    if ((offset + 1) < (int)sb->s_blocksize) {
        fatent->buffer_count = 1;
    } else {
        // The entry straddles into the next block.
        blocknr++;
        bhs[1] = fat_bread(sb, blocknr, MSDOS_SB(sb)->fat_inode);
        if (!bhs[1]) {
            brelse(bhs[0]);
            bhs[0] = nullptr;
            fat_msg_ratelimit(sb, KERN_ERR, "FAT read failed (blocknr %llu)", (unsigned long long)blocknr);
            return -EIO;
        }
        fatent->buffer_count = 2;
    }
    fat12_ent_set_ptr(fatent, offset);
    return 0;
}

int fat_ent_bread(super_block* sb, fat_entry_cursor* fatent, int offset, sector_t blocknr)
{
    const fat_entry_ops* ops = MSDOS_SB(sb)->entry_ops;
    WARN_ON(blocknr < MSDOS_SB(sb)->fat_start);
    fatent->owner_inode = MSDOS_SB(sb)->fat_inode;
    fatent->buffers[0] = fat_bread(sb, blocknr, MSDOS_SB(sb)->fat_inode);
    if (!fatent->buffers[0]) {
        fat_msg_ratelimit(sb, KERN_ERR, "FAT read failed (blocknr %llu)", (unsigned long long)blocknr);
        return -EIO;
    }
    fatent->buffer_count = 1;
    ops->ent_set_ptr(fatent, offset);
    return 0;
}

int fat12_ent_get(fat_entry_cursor* fatent)
{
    u8** ent12_p = fatent->u.ent12_p;
    int next;
    {
        spin_lock_guard guard(&fat12_entry_lock);
        if (fatent->entry & 1)
            next = (*ent12_p[0] >> 4) | (*ent12_p[1] << 4);
        else
            next = (*ent12_p[1] << 8) | *ent12_p[0];
    }
    next &= 0x0fff;
    if (next == (int)BAD_FAT12)
        next = FAT_ENT_BAD;
    else if (next > (int)BAD_FAT12)
        next = FAT_ENT_EOF;
    return next;
}

int fat16_ent_get(fat_entry_cursor* fatent)
{
    int next = le16_to_cpu(*fatent->u.ent16_p);
    WARN_ON((unsigned long)fatent->u.ent16_p & (2 - 1));
    if (next == (int)BAD_FAT16)
        next = FAT_ENT_BAD;
    else if (next > (int)BAD_FAT16)
        next = FAT_ENT_EOF;
    return next;
}

int fat32_ent_get(fat_entry_cursor* fatent)
{
    int next = le32_to_cpu(*fatent->u.ent32_p) & 0x0fffffff;
    WARN_ON((unsigned long)fatent->u.ent32_p & (4 - 1));
    if (next == (int)BAD_FAT32)
        next = FAT_ENT_BAD;
    else if (next > (int)BAD_FAT32)
        next = FAT_ENT_EOF;
    return next;
}

void fat12_ent_put(fat_entry_cursor* fatent, int new_value)
{
    u8** ent12_p = fatent->u.ent12_p;
    if (new_value == FAT_ENT_EOF)
        new_value = EOF_FAT12;
    {
        spin_lock_guard guard(&fat12_entry_lock);
        if (fatent->entry & 1) {
            *ent12_p[0] = (u8)((new_value << 4) | (*ent12_p[0] & 0x0f));
            *ent12_p[1] = (u8)(new_value >> 4);
        } else {
            *ent12_p[0] = (u8)(new_value & 0xff);
            *ent12_p[1] = (u8)((*ent12_p[1] & 0xf0) | (new_value >> 8));
        }
    }
    dirty_table_block(fatent->buffers[0], fatent->owner_inode);
    if (fatent->buffer_count > 1)
        dirty_table_block(fatent->buffers[1], fatent->owner_inode);
}

void fat16_ent_put(fat_entry_cursor* fatent, int new_value)
{
    if (new_value == FAT_ENT_EOF)
        new_value = EOF_FAT16;
    *fatent->u.ent16_p = cpu_to_le16(new_value);
    dirty_table_block(fatent->buffers[0], fatent->owner_inode);
}

// The top four bits of a FAT32 entry are reserved and kept.
void fat32_ent_put(fat_entry_cursor* fatent, int new_value)
{
    WARN_ON(new_value & 0xf0000000);
    new_value |= le32_to_cpu(*fatent->u.ent32_p) & ~0x0fffffff;
    *fatent->u.ent32_p = cpu_to_le32(new_value);
    dirty_table_block(fatent->buffers[0], fatent->owner_inode);
}

int fat12_ent_next(fat_entry_cursor* fatent)
{
    u8** ent12_p = fatent->u.ent12_p;
    buffer_head** bhs = fatent->buffers;
    u8* nextp = ent12_p[1] + 1 + (fatent->entry & 1);

    fatent->entry++;
    if (fatent->buffer_count == 1) {
        WARN_ON(ent12_p[0] > (u8*)(bhs[0]->b_data + (bhs[0]->b_size - 2)));
        WARN_ON(ent12_p[1] > (u8*)(bhs[0]->b_data + (bhs[0]->b_size - 1)));
        if (nextp < (u8*)(bhs[0]->b_data + (bhs[0]->b_size - 1))) {
            ent12_p[0] = nextp - 1;
            ent12_p[1] = nextp;
            return 1;
        }
    } else {
        WARN_ON(ent12_p[0] != (u8*)(bhs[0]->b_data + (bhs[0]->b_size - 1)));
        WARN_ON(ent12_p[1] != (u8*)bhs[1]->b_data);
        ent12_p[0] = nextp - 1;
        ent12_p[1] = nextp;
        brelse(bhs[0]);
        bhs[0] = bhs[1];
        bhs[1] = nullptr;
        fatent->buffer_count = 1;
        return 1;
    }
    ent12_p[0] = nullptr;
    ent12_p[1] = nullptr;
    return 0;
}

int fat16_ent_next(fat_entry_cursor* fatent)
{
    const buffer_head* bh = fatent->buffers[0];
    fatent->entry++;
    if (fatent->u.ent16_p < (__le16*)(bh->b_data + (bh->b_size - 2))) {
        fatent->u.ent16_p++;
        return 1;
    }
    fatent->u.ent16_p = nullptr;
    return 0;
}

int fat32_ent_next(fat_entry_cursor* fatent)
{
    const buffer_head* bh = fatent->buffers[0];
    fatent->entry++;
    if (fatent->u.ent32_p < (__le32*)(bh->b_data + (bh->b_size - 4))) {
        fatent->u.ent32_p++;
        return 1;
    }
    fatent->u.ent32_p = nullptr;
    return 0;
}

constexpr fat_entry_ops fat12_ops = {fat12_ent_blocknr, fat12_ent_set_ptr, fat12_ent_bread,
                                     fat12_ent_get,     fat12_ent_put,     fat12_ent_next};
constexpr fat_entry_ops fat16_ops = {fat_ent_blocknr, fat16_ent_set_ptr, fat_ent_bread,
                                     fat16_ent_get,   fat16_ent_put,     fat16_ent_next};
constexpr fat_entry_ops fat32_ops = {fat_ent_blocknr, fat32_ent_set_ptr, fat_ent_bread,
                                     fat32_ent_get,   fat32_ent_put,     fat32_ent_next};

// Whether the cursor's held buffers already cover the entry's block(s);
// a FAT12 cursor drops a second block it no longer needs.
bool fat_ent_update_ptr(super_block* sb, fat_entry_cursor* fatent, int offset, sector_t blocknr)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    const fat_entry_ops* ops = sbi->entry_ops;
    buffer_head** bhs = fatent->buffers;

    if (!fatent->buffer_count || bhs[0]->b_blocknr != blocknr)
        return false;
    if (is_fat12(sbi)) {
        if ((offset + 1) < (int)sb->s_blocksize) {
            if (fatent->buffer_count == 2) {
                brelse(bhs[1]);
                bhs[1] = nullptr;
                fatent->buffer_count = 1;
            }
        } else {
            if (fatent->buffer_count != 2)
                return false;
            if (bhs[1]->b_blocknr != (blocknr + 1))
                return false;
        }
    }
    ops->ent_set_ptr(fatent, offset);
    return true;
}

// Copies changed FAT blocks into the other FAT copies.
int fat_mirror_bhs(super_block* sb, buffer_head** bhs, int nr_bhs)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    for (int copy = 1; copy < sbi->fat_count; copy++) {
        for (int n = 0; n < nr_bhs; n++) {
            sector_t backup_fat = sbi->fat_length * copy;
            bh_ref c_bh(sb_getblk(sb, backup_fat + bhs[n]->b_blocknr));
            if (!c_bh.get())
                return -ENOMEM;
            // An earlier failed write of the copy still goes to the next fsync.
            fat_keep_failed_block(c_bh.get(), sbi->fat_inode, false);
            lock_buffer(c_bh.get());
            memcpy(c_bh.get()->b_data, bhs[n]->b_data, sb->s_blocksize);
            set_buffer_uptodate(c_bh.get());
            unlock_buffer(c_bh.get());
            dirty_table_block(c_bh.get(), sbi->fat_inode);
            if (sb->s_flags & MS_SYNCHRONOUS) {
                buffer_head* copy = c_bh.get();
                int err = sync_table_bhs(sb, &copy, 1);
                if (err)
                    return err;
            }
        }
    }
    return 0;
}

// Holds each distinct buffer of the cursor once in bhs (a reference
// each), for the synchronous write and the mirroring of a batch.
void fat_collect_bhs(buffer_head** bhs, int* nr_bhs, fat_entry_cursor* fatent)
{
    for (int n = 0; n < fatent->buffer_count; n++) {
        bool found = false;
        for (int k = 0; k < *nr_bhs; k++) {
            if (fatent->buffers[n] == bhs[k]) {
                found = true;
                break;
            }
        }
        if (!found) {
            get_bh(fatent->buffers[n]);
            bhs[*nr_bhs] = fatent->buffers[n];
            (*nr_bhs)++;
        }
    }
}

// Moves to the next entry of the held block(s); false at their end or at
// the end of the table.
bool fat_ent_next(fat_sb_info* sbi, fat_entry_cursor* fatent)
{
    return sbi->entry_ops->ent_next(fatent) && (u32)fatent->entry < sbi->max_cluster;
}

int fat_ent_read_block(super_block* sb, fat_entry_cursor* fatent)
{
    const fat_entry_ops* ops = MSDOS_SB(sb)->entry_ops;
    int offset;
    sector_t blocknr;
    fatent_brelse(fatent);
    ops->ent_blocknr(sb, fatent->entry, &offset, &blocknr);
    return ops->ent_bread(sb, fatent, offset, blocknr);
}

constexpr int FAT_BATCH = 8;   // changed FAT buffers written and mirrored together

// A batch of buffer references, released when its scope ends.
struct [[nodiscard]] fat_bh_batch {
    buffer_head* bhs[FAT_BATCH];
    int nr = 0;
    fat_bh_batch() = default;
    ~fat_bh_batch() { release(); }
    fat_bh_batch(const fat_bh_batch&) = delete;
    fat_bh_batch& operator=(const fat_bh_batch&) = delete;
    void release()
    {
        for (int k = 0; k < nr; k++)
            brelse(bhs[k]);
        nr = 0;
    }
};

// Issues a discard for the run of clusters [first, last] when the
// volume was mounted with discard.
void fat_discard_run(super_block* sb, int first, int last)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    sector_t start = fat_clus_to_blknr(sbi, first);
    sector_t nr = (sector_t)(last - first + 1) * sbi->sectors_per_cluster;
    blkdev_issue_discard(sb->s_bdev, start << (sb->s_blocksize_bits - 9), nr << (sb->s_blocksize_bits - 9),
                         GFP_NOFS, 0);
}

}  // namespace

extern "C" void fat_ent_access_init(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    mutex_init(&sbi->fat_lock);
    switch (sbi->fat_bits) {
    case 32:
        sbi->entry_shift = 2;
        sbi->entry_ops = &fat32_ops;
        break;
    case 16:
        sbi->entry_shift = 1;
        sbi->entry_ops = &fat16_ops;
        break;
    case 12:
        sbi->entry_shift = 0;
        sbi->entry_ops = &fat12_ops;
        break;
    }
}

extern "C" int fat_ent_read_marked(inode* i, fat_entry_cursor* fatent, int entry)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    const fat_entry_ops* ops = sbi->entry_ops;

    if (!fat_valid_cluster(sbi, entry)) {
        fatent_brelse(fatent);
        fat_fs_error_inode(i, FAT_FAULT_ACCESS, "invalid access to FAT (entry 0x%08x)", entry);
        return -EIO;
    }
    fatent_set_entry(fatent, entry);
    int offset;
    sector_t blocknr;
    ops->ent_blocknr(sb, entry, &offset, &blocknr);
    if (!fat_ent_update_ptr(sb, fatent, offset, blocknr)) {
        fatent_brelse(fatent);
        int err = ops->ent_bread(sb, fatent, offset, blocknr);
        if (err)
            return err;
    }
    return ops->ent_get(fatent);
}

extern "C" int fat_ent_read(inode* i, fat_entry_cursor* fatent, int entry)
{
    int next = fat_ent_read_marked(i, fatent, entry);
    return next == FAT_ENT_BAD ? FAT_ENT_EOF : next;
}

extern "C" int fat_ent_write(inode* i, fat_entry_cursor* fatent, int new_value, int wait)
{
    super_block* sb = i->i_sb;
    const fat_entry_ops* ops = MSDOS_SB(sb)->entry_ops;
    ops->ent_put(fatent, new_value);
    if (wait) {
        int err = sync_table_bhs(sb, fatent->buffers, fatent->buffer_count);
        if (err)
            return err;
    }
    return fat_mirror_bhs(sb, fatent->buffers, fatent->buffer_count);
}

namespace {

int try_alloc_clusters(inode* i, int* cluster, int nr_cluster)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    const fat_entry_ops* ops = sbi->entry_ops;
    fat_entry_scope fatent;
    fat_entry_cursor prev_ent;
    fat_bh_batch batch;
    int count, err = 0, idx_clus = 0;

    fatent_init(&prev_ent);

    BUG_ON(nr_cluster > (int)(sizeof(batch.bhs) / sizeof(batch.bhs[0])));
    {
        mutex_guard guard(&sbi->fat_lock);
        if (sbi->free_clusters != 0xFFFFFFFFu && sbi->free_count_valid && sbi->free_clusters < (u32)nr_cluster)
            return -ENOSPC;

        err = nr_cluster;
        fatent_set_entry(&fatent, sbi->alloc_hint + 1);
        count = FAT_START_ENT;
        while (count < (int)sbi->max_cluster) {
            if ((u32)fatent.entry >= sbi->max_cluster)
                fatent.entry = FAT_START_ENT;
            fatent_set_entry(&fatent, fatent.entry);
            err = fat_ent_read_block(sb, &fatent);
            if (err)
                break;
            // Each entry of this block is looked at without another read.
            bool found_all = false;
            do {
                if (ops->ent_get(&fatent) == FAT_ENT_FREE) {
                    int entry = fatent.entry;
                    ops->ent_put(&fatent, FAT_ENT_EOF);
                    if (prev_ent.buffer_count) {
                        // Link the earlier cluster of this chain to this one.
                        ops->ent_put(&prev_ent, entry);
                    }
                    fat_collect_bhs(batch.bhs, &batch.nr, &fatent);
                    sbi->alloc_hint = entry;
                    if (sbi->free_clusters != 0xFFFFFFFFu)
                        sbi->free_clusters--;
                    cluster[idx_clus++] = entry;
                    if (idx_clus == nr_cluster) {
                        found_all = true;
                        break;
                    }
                    // The batch holds the buffers' references, so the copy
                    // may point into them without its own.
                    prev_ent = fatent;
                }
                count++;
                if (count == (int)sbi->max_cluster)
                    break;
            } while (fat_ent_next(sbi, &fatent));
            if (found_all) {
                err = 0;
                break;
            }
            if (count == (int)sbi->max_cluster)
                break;
        }
        if (idx_clus != nr_cluster && !err) {
            // The whole table was scanned.
            sbi->free_clusters = 0;
            sbi->free_count_valid = 1;
            err = -ENOSPC;
        }
    }
    mark_fsinfo_dirty(sb);
    fatent_brelse(&fatent);
    if (!err) {
        if (inode_needs_sync(i))
            err = sync_table_bhs(sb, batch.bhs, batch.nr);
        if (!err)
            err = fat_mirror_bhs(sb, batch.bhs, batch.nr);
    }
    batch.release();
    if (err && idx_clus)
        fat_free_clusters(i, cluster[0]);
    return err;
}

}  // namespace

extern "C" int fat_alloc_clusters(inode* i, int* cluster, int nr_cluster)
{
    int err = try_alloc_clusters(i, cluster, nr_cluster);
    // Clusters waiting for the disk to stop naming them may make the room.
    if (err == -ENOSPC && fat_commit_frees(i->i_sb, false) > 0)
        err = try_alloc_clusters(i, cluster, nr_cluster);
    return err;
}

extern "C" int fat_free_clusters(inode* i, int cluster) { return fat_free_chain(i, cluster, INT_MAX); }

extern "C" int fat_free_chain(inode* i, int cluster, int count)
{
    super_block* sb = i->i_sb;
    fat_sb_info* sbi = MSDOS_SB(sb);
    const fat_entry_ops* ops = sbi->entry_ops;
    fat_entry_scope fatent;
    fat_bh_batch batch;
    int err = 0, first_cl = cluster;
    bool dirty_fsinfo = false;

    {
        mutex_guard guard(&sbi->fat_lock);
        do {
            cluster = fat_ent_read(i, &fatent, cluster);
            if (cluster < 0) {
                err = cluster;
                break;
            }
            if (cluster == FAT_ENT_FREE) {
                fat_fs_error(sb, "fat_free_clusters: deleting FAT entry beyond EOF");
                err = -EIO;
                break;
            }
            if (sbi->options.discard) {
                // A run of contiguous clusters ends here: discard it.
                if (cluster != fatent.entry + 1) {
                    fat_discard_run(sb, first_cl, fatent.entry);
                    first_cl = cluster;
                }
            }
            ops->ent_put(&fatent, FAT_ENT_FREE);
            if (sbi->free_clusters != 0xFFFFFFFFu) {
                sbi->free_clusters++;
                dirty_fsinfo = true;
            }
            if (batch.nr + fatent.buffer_count > FAT_BATCH) {
                if (sb->s_flags & MS_SYNCHRONOUS) {
                    err = sync_table_bhs(sb, batch.bhs, batch.nr);
                    if (err)
                        break;
                }
                err = fat_mirror_bhs(sb, batch.bhs, batch.nr);
                if (err)
                    break;
                batch.release();
            }
            fat_collect_bhs(batch.bhs, &batch.nr, &fatent);
        } while (cluster != FAT_ENT_EOF && --count > 0);
        // Stopped short of the chain's end inside a run: the run ends here.
        if (!err && sbi->options.discard && cluster == fatent.entry + 1)
            fat_discard_run(sb, first_cl, fatent.entry);
        if (!err && (sb->s_flags & MS_SYNCHRONOUS))
            err = sync_table_bhs(sb, batch.bhs, batch.nr);
        if (!err)
            err = fat_mirror_bhs(sb, batch.bhs, batch.nr);
        // The batch's own references go before the lock does.
        fatent_brelse(&fatent);
        batch.release();
    }
    if (dirty_fsinfo)
        mark_fsinfo_dirty(sb);
    return err;
}

extern "C" int fat_sync_table(super_block* sb, bool reported)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    address_space* fat_mapping = sbi->fat_inode->i_mapping;
    int err = sync_mapping_buffers(fat_mapping);
    // A block that failed now, or in write-back before, left the list.
    // Two CPUs' fsyncs share the cursor: the one that moves it on takes
    // the failure.
    bool failed;
    {
        spin_lock_guard guard(&sbi->table_err_lock);
        failed = errseq_check_and_advance(&fat_mapping->wb_err, &sbi->table_err_seen) != 0;
    }
    if (failed)
        set_bit(FAT_TABLE_EIO, &sbi->table_error);
    if (err || test_bit(FAT_TABLE_EIO, &sbi->table_error)) {
        fat_keep_failed_table(sb);
        // One kept from write-back goes out now: the caller's next write
        // may name the clusters it allocates.
        if (!err) {
            err = sync_mapping_buffers(fat_mapping);
            if (err)
                fat_keep_failed_table(sb);
        }
    }
    // The failure goes to the caller or to the next fsync, not to both.
    if (err && reported)
        clear_bit(FAT_TABLE_EIO, &sbi->table_error);
    else if (err)
        set_bit(FAT_TABLE_EIO, &sbi->table_error);
    return err;
}

extern "C" void fat_keep_failed_table(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    fat_keep_failed_range(sb, sbi->fat_start, sbi->fat_start + (sector_t)sbi->fat_count * sbi->fat_length,
                          sbi->fat_inode);
}

namespace {

// Entries a walk of the table hands on at once, and the blocks of the table
// whose reads it starts together (two windows in flight).
constexpr int FAT_WALK_BATCH = 128, FAT_WALK_WINDOW = 64;

// A batch of entry values on their way to a walk's visitor.
struct walk_batch {
    void (*visit)(void* ctx, const u32* values, int n);
    void* ctx;
    u32 values[FAT_WALK_BATCH];
    int nr = 0;
    void take(u32 value)
    {
        values[nr++] = value;
        if (nr == FAT_WALK_BATCH)
            flush();
    }
    void flush()
    {
        if (nr)
            visit(ctx, values, nr);
        nr = 0;
    }
    // n entries as a FAT16 or FAT32 block stores them.
    template <typename Le> void take_all(const Le* raw, int n)
    {
        for (int k = 0; k < n; k++) {
            if constexpr (sizeof(Le) == 4)
                values[nr++] = le32_to_cpu(raw[k]) & 0x0FFFFFFF;
            else
                values[nr++] = le16_to_cpu(raw[k]);
            if (nr == FAT_WALK_BATCH)
                flush();
        }
    }
};

// FAT12 entries straddle blocks: the cursor reads them, with the table read
// ahead a window at a time.
int walk_fat12(super_block* sb, walk_batch& batch)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    const fat_entry_ops* ops = sbi->entry_ops;
    fat_entry_scope fatent;
    unsigned long reada_blocks = 0x20000 >> sb->s_blocksize_bits;
    unsigned long rest = sbi->fat_length;
    unsigned long block_index = 0;
    fatent_set_entry(&fatent, FAT_START_ENT);
    while ((u32)fatent.entry < sbi->max_cluster) {
        if (block_index % reada_blocks == 0) {
            unsigned long n = min(reada_blocks, rest);
            int offset;
            sector_t blocknr;
            ops->ent_blocknr(sb, fatent.entry, &offset, &blocknr);
            for (unsigned long k = 0; k < n; k++)
                fat_breadahead(sb, blocknr + k, sbi->fat_inode);
            rest -= n;
        }
        block_index++;
        int err = fat_ent_read_block(sb, &fatent);
        if (err)
            return err;
        do {
            batch.take((u32)ops->ent_get(&fatent));
        } while (fat_ent_next(sbi, &fatent));
    }
    return 0;
}

// FAT16 and FAT32 entries lie whole in their blocks: the reads of a window
// of blocks start at once, under a plug that merges them into large
// requests, the next window's while this one's entries are read straight
// from its blocks.
void walk_window_start(super_block* sb, sector_t first, int n, buffer_head** bhs)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    blk_plug plug;
    blk_start_plug(&plug);
    for (int k = 0; k < n; k++)
        bhs[k] = fat_bread_start(sb, sbi->fat_start + first + k, sbi->fat_inode);
    blk_finish_plug(&plug);
}

int walk_fat16_32(super_block* sb, walk_batch& batch)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    const int per_block = (int)(sb->s_blocksize >> sbi->entry_shift);
    const sector_t blocks = ((sector_t)sbi->max_cluster + per_block - 1) / per_block;
    buffer_head* bhs[2][FAT_WALK_WINDOW];
    int n = (int)min<sector_t>(FAT_WALK_WINDOW, blocks);
    walk_window_start(sb, 0, n, bhs[0]);
    int err = 0;
    for (sector_t first = 0, w = 0; first < blocks; w ^= 1) {
        sector_t next = first + n;
        int next_n = err ? 0 : (int)min<sector_t>(FAT_WALK_WINDOW, blocks - next);
        if (next_n)
            walk_window_start(sb, next, next_n, bhs[w ^ 1]);
        for (int k = 0; k < n; k++) {
            buffer_head* bh = bhs[w][k];
            if (!err && bh)
                wait_on_buffer(bh);
            if (!err && (!bh || !buffer_uptodate(bh))) {
                fat_msg_ratelimit(sb, KERN_ERR, "FAT read failed (blocknr %llu)",
                                  (unsigned long long)(sbi->fat_start + first + k));
                err = -EIO;
            }
            if (!err) {
                u32 entry = (u32)(first + k) * per_block;
                int from = entry < FAT_START_ENT ? FAT_START_ENT : 0;
                int to = (int)min<u32>(per_block, sbi->max_cluster - entry);
                if (sbi->fat_bits == 32)
                    batch.take_all(reinterpret_cast<const __le32*>(bh->b_data) + from, to - from);
                else
                    batch.take_all(reinterpret_cast<const __le16*>(bh->b_data) + from, to - from);
            }
            brelse(bh);
        }
        if (err) {
            for (int k = 0; k < next_n; k++)
                brelse(bhs[w ^ 1][k]);
            return err;
        }
        first = next;
        n = next_n;
    }
    return 0;
}

}  // namespace

extern "C" int fat_walk_table(super_block* sb, void (*visit)(void* ctx, const u32* values, int n), void* ctx)
{
    walk_batch batch;
    batch.visit = visit;
    batch.ctx = ctx;
    int err = MSDOS_SB(sb)->fat_bits == 12 ? walk_fat12(sb, batch) : walk_fat16_32(sb, batch);
    if (!err)
        batch.flush();
    return err;
}

extern "C" int fat_count_free_clusters(super_block* sb)
{
    fat_sb_info* sbi = MSDOS_SB(sb);
    mutex_guard guard(&sbi->fat_lock);
    if (sbi->free_clusters != 0xFFFFFFFFu && sbi->free_count_valid)
        return 0;

    int free = 0;
    auto count = [](void* ctx, const u32* values, int n) {
        for (int k = 0; k < n; k++)
            *static_cast<int*>(ctx) += values[k] == FAT_ENT_FREE;
    };
    int err = fat_walk_table(sb, count, &free);
    if (err)
        return err;
    sbi->free_clusters = free;
    sbi->free_count_valid = 1;
    mark_fsinfo_dirty(sb);
    return 0;
}
