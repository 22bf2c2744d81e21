// Freeing blocks: the on-disk bitmap and descriptor change at once in the
// caller's handle; clusters that held metadata (or data of files not in
// writeback mode) stay used in the allocator until the freeing transaction
// commits, recorded per group in a tree of freed extents; the device is
// told about freed space with the discard option.
#include "mballoc_internal.h"
#include <drelm/blkdev.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/printk.h>

extern "C" {
// Slab cache for the records of freed extents. ext4_free_blocks allocates from it; a record goes
// back in ext4_mb_free_metadata when it is merged or refused, and otherwise in
// ext4_free_data_callback.
kmem_cache* ext4_free_data_cachep;
}

namespace {

ext4_free_data* efd_of(rb_node* n) { return rb_entry(n, ext4_free_data, efd_node); }

// Takes a run in clusters relative to its group and turns it into 512-byte sectors on the device.
// With 16 blocks per cluster and 4096-byte blocks, cluster 10 starts at block 160 of the group,
// and a count of 2 becomes 32 blocks, or 256 sectors.
int ext4_issue_discard(super_block* sb, ext4_group_t block_group, ext4_grpblk_t cluster, int count)
{
    ext4_fsblk_t discard_block =
        (EXT4_C2B(EXT4_SB(sb), cluster) + ext4_group_first_block_no(sb, block_group));
    count = (int)EXT4_C2B(EXT4_SB(sb), count);
    // GFP_NOFS keeps memory reclaim from entering the filesystem again while a free or a commit is
    // under way.
    return blkdev_issue_discard(sb->s_bdev, (sector_t)discard_block << (sb->s_blocksize_bits - 9),
                                (sector_t)count << (sb->s_blocksize_bits - 9), GFP_NOFS, 0);
}

// Takes an entry off its transaction's callback list; whether it was on one.
bool ext4_journal_callback_try_del(super_block* sb, ext4_journal_cb_entry* jce)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    spin_lock_guard g(&sbi->s_md_lock);
    // An empty list head means the entry was already taken off, so its callback may be about to
    // use it and the caller must leave its memory alone. Test and removal share one hold of
    // s_md_lock, so two takers cannot both get true for the same entry.
    bool deleted = !list_empty(&jce->jce_list);
    list_del_init(&jce->jce_list);
    return deleted;
}

// The handle must be valid, because the list belongs to its transaction. jce_func is set before
// the entry can be reached through the list. ext4_mb_free_metadata calls this under the group
// lock, so s_md_lock nests inside that lock and must not be taken the other way round.
void ext4_journal_callback_add(handle_t* handle, void (*func)(super_block*, ext4_journal_cb_entry*, int),
                               ext4_journal_cb_entry* jce)
{
    ext4_incore_super* sbi = EXT4_SB(static_cast<super_block*>(handle->h_transaction->t_journal->j_private));
    jce->jce_func = func;
    spin_lock_guard guard(&sbi->s_md_lock);
    list_add_tail(&jce->jce_list, &handle->h_transaction->t_private_list);
}

// Whether the second freed extent can join the first.
bool can_merge(ext4_free_data* entry1, ext4_free_data* entry2)
{
    // The transaction must match too: a joined extent is released as a whole by one callback, so
    // clusters of a later transaction would otherwise become reusable at the earlier commit. An
    // extent at 100 with 8 clusters can be joined by one that starts at 108, but not by one at
    // 110.
    return entry1->efd_tid == entry2->efd_tid && entry1->efd_group == entry2->efd_group &&
           (entry1->efd_start_cluster + entry1->efd_count) == entry2->efd_start_cluster;
}

// Queues an extent until its transaction commits. The caller holds the group lock and gives up
// new_entry: it ends up in the tree, or is freed when its first cluster already lies in a queued
// extent. Either way the result is 0, so the caller must not use the record afterwards.
int ext4_mb_free_metadata(handle_t* handle, ext4_loaded_buddy* e4b, ext4_free_data* new_entry)
{
    ext4_group_t group = e4b->bd_group;
    ext4_grpblk_t clusters = new_entry->efd_count;
    ext4_groupinfo* db = e4b->bd_info;
    super_block* sb = e4b->bd_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);
    // n is the address of the link being followed, so when the descent ends on an empty link, n
    // and parent are just what rb_link_node needs to attach the record. The tree is ordered by
    // start cluster.
    rb_node** n = &db->bb_free_root.rb_node;
    rb_node* parent = nullptr;
    ext4_grpblk_t cluster = new_entry->efd_start_cluster;

    BUG_ON(!ext4_handle_valid(handle));
    BUG_ON(e4b->bd_bitmap_page == nullptr);
    BUG_ON(e4b->bd_buddy_page == nullptr);

    // The tree pins the buddy: it must not be rebuilt from the on-disk
    // bitmap, which already shows these clusters free.
    if (!*n) {
        // One pair of page references stands for the whole tree, however many extents it holds. It
        // is taken for the first extent, and ext4_free_data_callback drops it when the last one
        // leaves.
        get_page(e4b->bd_buddy_page);
        get_page(e4b->bd_bitmap_page);
    }
    while (*n) {
        parent = *n;
        ext4_free_data* entry = efd_of(parent);
        if (cluster < entry->efd_start_cluster) {
            n = &(*n)->rb_left;
        } else if (cluster >= (entry->efd_start_cluster + entry->efd_count)) {
            n = &(*n)->rb_right;
        } else {
            ext4_grp_locked_error(sb, group, 0, ext4_group_first_block_no(sb, group) + EXT4_C2B(sbi, cluster),
                                  "Block already on to-be-freed list");
            kmem_cache_free(ext4_free_data_cachep, new_entry);
            return 0;
        }
    }

    rb_link_node(&new_entry->efd_node, parent, n);
    rb_insert_color(&new_entry->efd_node, &db->bb_free_root);

    // Because the tree is ordered, only the direct neighbours can touch the new extent. The
    // neighbour is the one absorbed, since new_entry is not yet on a callback list and needs no
    // removal from one.
    rb_node* node = rb_prev(&new_entry->efd_node);
    if (node) {
        ext4_free_data* entry = efd_of(node);
        if (can_merge(entry, new_entry) && ext4_journal_callback_try_del(sb, &entry->efd_jce)) {
            // Changing the key inside the tree is fine here: the absorbed extent was the direct
            // predecessor, so nothing lies between the old start and the new one.
            new_entry->efd_start_cluster = entry->efd_start_cluster;
            new_entry->efd_count += entry->efd_count;
            rb_erase(node, &db->bb_free_root);
            kmem_cache_free(ext4_free_data_cachep, entry);
        }
    }
    // The right side is tried after the left, so an extent that fills a gap joins both. With 100+8
    // and 112+4 queued, freeing 108+4 leaves a single record 100+16.
    node = rb_next(&new_entry->efd_node);
    if (node) {
        ext4_free_data* entry = efd_of(node);
        if (can_merge(new_entry, entry) && ext4_journal_callback_try_del(sb, &entry->efd_jce)) {
            new_entry->efd_count += entry->efd_count;
            rb_erase(node, &db->bb_free_root);
            kmem_cache_free(ext4_free_data_cachep, entry);
        }
    }
    // Adds the size saved at entry, not efd_count, which may have grown by neighbours that were
    // counted when they were queued. In the example above 4 is added here, and the callback later
    // subtracts all 16.
    atomic_add(clusters, &sbi->s_mb_free_pending);
    ext4_journal_callback_add(handle, ext4_free_data_callback, &new_entry->efd_jce);
    return 0;
}

// Whether [block, block + count) touches the group's bitmaps or inode table.
bool overlaps_group_metadata(super_block* sb, ext4_group_desc* gdp, ext4_fsblk_t block, unsigned long count)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_fsblk_t itable = ext4_inode_table(sb, gdp);
    // The interval is half open: first 100 with length 8 covers blocks 100 to 107, and 108 is
    // outside.
    auto inside = [](ext4_fsblk_t b, ext4_fsblk_t first, ext4_fsblk_t len) { return b >= first && b < first + len; };
    return inside(ext4_block_bitmap(sb, gdp), block, count) || inside(ext4_inode_bitmap(sb, gdp), block, count) ||
           inside(block, itable, sbi->s_itb_per_group) || inside(block + count - 1, itable, sbi->s_itb_per_group);
}

// Whether a free may store the checksum of the group's changed bitmap.  A
// marked group's checksum that did not match before must still fail at
// the next mount: renewed, it would vouch for the damaged bitmap there.
// Called under the group lock, before the bits change.
bool bitmap_csum_renewable(super_block* sb, ext4_group_t group, ext4_group_desc* gdp, buffer_head* bitmap_bh,
                           ext4_groupinfo* grp)
{
    // An unmarked group gives true at once; the old checksum is computed and compared only for a
    // marked one.
    return !EXT4_MB_GRP_BBITMAP_CORRUPT(grp) || ext4_block_bitmap_csum_verify(sb, group, gdp, bitmap_bh);
}

}  // namespace

extern "C" {

// Runs for one record after its transaction has committed and hands the clusters back to the
// buddy. jce is the record's first member, which the assertion checks, so the pointer converts
// directly.
void ext4_free_data_callback(super_block* sb, ext4_journal_cb_entry* jce, int)
{
    auto* entry = reinterpret_cast<ext4_free_data*>(jce);
    static_assert(offsetof(ext4_free_data, efd_jce) == 0);
    ext4_loaded_buddy e4b;
    int count = 0;

    // The discard goes out while the allocator still sees the clusters as used. After
    // mb_free_blocks a new owner could write to them, and a late discard would destroy that data.
    // A failed discard is logged and the free goes on.
    if (test_opt(sb, DISCARD)) {
        int err = ext4_issue_discard(sb, entry->efd_group, entry->efd_start_cluster, entry->efd_count);
        if (err && err != -EOPNOTSUPP)
            ext4_msg(sb, KERN_WARNING, "discard request in group:%d block:%d count:%d failed with %d",
                     entry->efd_group, entry->efd_start_cluster, entry->efd_count, err);
    }

    // The tree holds the buddy's pages: this load cannot fail.
    int err = ext4_mb_load_buddy(sb, entry->efd_group, &e4b);
    BUG_ON(err != 0);

    ext4_groupinfo* db = e4b.bd_info;
    // Kept in a local because the record is freed before s_mb_free_pending is lowered.
    count += entry->efd_count;
    ext4_lock_group(sb, entry->efd_group);
    rb_erase(&entry->efd_node, &db->bb_free_root);
    mb_free_blocks(nullptr, &e4b, entry->efd_start_cluster, entry->efd_count);
    // The next trim looks at this group again.
    if (!test_opt(sb, DISCARD))
        clear_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &db->bb_state);
    if (!db->bb_free_root.rb_node) {
        // Drops the tree's references. e4b still holds the pages from its own load until
        // ext4_mb_unload_buddy.
        put_page(e4b.bd_buddy_page);
        put_page(e4b.bd_bitmap_page);
    }
    ext4_unlock_group(sb, entry->efd_group);
    kmem_cache_free(ext4_free_data_cachep, entry);
    ext4_mb_unload_buddy(&e4b);
    atomic_sub(count, &EXT4_SB(sb)->s_mb_free_pending);
}

// Checks the range, forgets cached buffers if asked, rounds to whole clusters and then frees group
// by group, jumping back to do_more for each further group. Nothing is returned: errors are
// reported through ext4_error and ext4_std_error.
void ext4_free_blocks(handle_t* handle, inode* i, buffer_head* bh, ext4_fsblk_t block, unsigned long count,
                      int flags)
{
    buffer_head* bitmap_bh = nullptr;
    super_block* sb = i->i_sb;
    ext4_group_desc* gdp;
    unsigned int overflow;
    ext4_grpblk_t bit;
    buffer_head* gd_bh;
    ext4_group_t block_group;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_loaded_buddy e4b;
    unsigned int count_clusters;
    int err = 0;
    int ret;
    bool renew_csum;

    // A block of 0 means the number is taken from bh. If both are given they must agree.
    if (bh) {
        if (block)
            BUG_ON(block != bh->b_blocknr);
        else
            block = bh->b_blocknr;
    }

    if (!(flags & EXT4_FREE_VALIDATED) && !ext4_data_block_valid(sbi, block, count)) {
        ext4_error(sb, "Freeing blocks not in datazone - block = %llu, count = %lu", (unsigned long long)block,
                   count);
        goto error_return;
    }

    // This must come before EXT4_FREE_METADATA is added for ordered and journalled data below,
    // because ext4_forget is to see the flag as the caller passed it. It also works on the range
    // before cluster rounding. A given bh stands for exactly one block.
    if (flags & EXT4_FREE_FORGET) {
        BUG_ON(bh && (count > 1));
        for (unsigned long k = 0; k < count; k++) {
            buffer_head* tbh = bh;
            if (!tbh)
                tbh = sb_find_get_block(i->i_sb, block + k);
            if (!tbh)
                continue;
            ext4_forget(handle, flags & EXT4_FREE_METADATA, i, tbh, block + k);
        }
    }

    // Data of ordered and journalled files must not be reused before the
    // transaction that freed it commits, no more than metadata.
    if (!ext4_should_writeback_data(i))
        flags |= EXT4_FREE_METADATA;

    // Only whole clusters are freed.
    overflow = (unsigned int)(block & (sbi->s_cluster_ratio - 1));
    // With 16 blocks per cluster, freeing 50 blocks from 100 gives overflow 4. Keeping the first
    // cluster moves the start to 112 and the count to 38; otherwise the start drops to 96 and the
    // count rises to 54.
    if (overflow) {
        if (flags & EXT4_FREE_KEEP_FIRST_CLUSTER) {
            overflow = sbi->s_cluster_ratio - overflow;
            block += overflow;
            // A range that ends inside the kept cluster leaves nothing to free. No buffer is held
            // yet, so a plain return is enough.
            if (count > overflow)
                count -= overflow;
            else
                return;
        } else {
            block -= overflow;
            count += overflow;
        }
    }
    overflow = (unsigned int)(count & (sbi->s_cluster_ratio - 1));
    // The start is aligned by now, so the remainder is the part in the last cluster. A count of 38
    // has remainder 6 and becomes 32 if that cluster is kept, or 48 if not.
    if (overflow) {
        if (flags & EXT4_FREE_KEEP_LAST_CLUSTER) {
            if (count > overflow)
                count -= overflow;
            else
                return;
        } else {
            count += sbi->s_cluster_ratio - overflow;
        }
    }

do_more:
    overflow = 0;
    ext4_get_group_no_and_offset(sb, block, &block_group, &bit);

    // A range across a group boundary is freed one group at a time.
    if (EXT4_C2B(sbi, bit) + count > EXT4_BLOCKS_PER_GROUP(sb)) {
        // With 32768 blocks per group and one-block clusters, offset 32760 and count 20 give
        // overflow 12, so 8 blocks are freed now and 12 in the next pass.
        overflow = (unsigned int)(EXT4_C2B(sbi, bit) + count - EXT4_BLOCKS_PER_GROUP(sb));
        count -= overflow;
    }
    count_clusters = (unsigned int)EXT4_NUM_B2C(sbi, count);
    bitmap_bh = ext4_read_block_bitmap(sb, block_group);
    if (!bitmap_bh) {
        err = -EIO;
        goto error_return;
    }
    gdp = ext4_get_group_desc(sb, block_group, &gd_bh);
    if (!gdp) {
        err = -EIO;
        goto error_return;
    }

    if (overlaps_group_metadata(sb, gdp, block, count)) {
        ext4_error(sb, "Freeing blocks in system zone - Block = %llu, count = %lu", (unsigned long long)block,
                   count);
        goto error_return;
    }

    // The journal must be given access to both buffers before they are changed, so that it can
    // still preserve their earlier contents.
    err = ext4_journal_get_write_access(handle, bitmap_bh);
    if (err)
        goto error_return;
    err = ext4_journal_get_write_access(handle, gd_bh);
    if (err)
        goto error_return;

    err = ext4_mb_load_buddy(sb, block_group, &e4b);
    if (err)
        goto error_return;

    // Without a valid handle there is no commit to wait for, so even metadata takes the immediate
    // path. The record is allocated before the group lock is taken because the allocation may
    // sleep.
    if ((flags & EXT4_FREE_METADATA) && ext4_handle_valid(handle)) {
        auto* new_entry = static_cast<ext4_free_data*>(kmem_cache_alloc(ext4_free_data_cachep, GFP_NOFS));
        if (!new_entry) {
            ext4_mb_unload_buddy(&e4b);
            err = -ENOMEM;
            goto error_return;
        }
        new_entry->efd_start_cluster = bit;
        new_entry->efd_group = block_group;
        new_entry->efd_count = (ext4_grpblk_t)count_clusters;
        new_entry->efd_tid = handle->h_transaction->t_tid;
        INIT_LIST_HEAD(&new_entry->efd_jce.jce_list);

        ext4_lock_group(sb, block_group);
        renew_csum = bitmap_csum_renewable(sb, block_group, gdp, bitmap_bh, e4b.bd_info);
        // Only the on-disk bitmap shows the clusters free here; the buddy keeps them used until
        // the callback runs.
        mb_clear_bits(bitmap_bh->b_data, bit, count_clusters);
        ext4_mb_free_metadata(handle, &e4b, new_entry);
    } else {
        if (test_opt(sb, DISCARD)) {
            err = ext4_issue_discard(sb, block_group, bit, count_clusters);
            if (err && err != -EOPNOTSUPP)
                ext4_msg(sb, KERN_WARNING, "discard request in group:%d block:%d count:%lu failed with %d",
                         block_group, bit, count, err);
            // A discard is only a hint to the device, so its failure must not stop the free.
            err = 0;
        }
        ext4_lock_group(sb, block_group);
        renew_csum = bitmap_csum_renewable(sb, block_group, gdp, bitmap_bh, e4b.bd_info);
        mb_clear_bits(bitmap_bh->b_data, bit, count_clusters);
        mb_free_blocks(i, &e4b, bit, count_clusters);
    }

    // The descriptor count rises on both paths, because it has to match the bitmap that goes to
    // disk in the same transaction.
    ret = ext4_free_group_clusters(sb, gdp) + count_clusters;
    ext4_free_group_clusters_set(sb, gdp, ret);
    if (renew_csum)
        ext4_block_bitmap_csum_set(sb, block_group, gdp, bitmap_bh);
    ext4_group_desc_csum_set(sb, block_group, gdp);
    // Freed into a group nothing is allocated from, the space is not free
    // for anyone until the volume is checked.
    if (unlikely(EXT4_MB_GRP_BBITMAP_CORRUPT(e4b.bd_info)))
        atomic64_add(count_clusters, &sbi->s_mb_corrupt_clusters);
    ext4_unlock_group(sb, block_group);
    // Deferred clusters count as free here already; s_mb_free_pending tells how many of them still
    // wait for a commit.
    percpu_counter_add(&sbi->s_freeclusters_counter, count_clusters);

    if (sbi->s_log_groups_per_flex) {
        // The read section covers both lookup and update, so the counters cannot be released in
        // between.
        rcu_read_guard rcu;
        ext4_group_t flex_group = ext4_flex_group(sbi, block_group);
        atomic64_add(count_clusters, &ext4_flex_counters(sbi, flex_group)->free_clusters);
    }
    ext4_mb_unload_buddy(&e4b);

    if (!(flags & EXT4_FREE_NO_QUOTA_UPDATE)) {
        inode_sub_bytes(i, (loff_t)EXT4_C2B(sbi, count_clusters) << sb->s_blocksize_bits);
        mark_inode_dirty_sync(i);
    }

    // Both buffers are passed on even if the first call fails, and the first error is the one
    // kept.
    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    ret = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
    if (!err)
        err = ret;

    // The next pass starts right after the part just freed, with a buffer pointer cleared so that
    // an early error does not release the old bitmap twice.
    if (overflow && !err) {
        block += count;
        count = overflow;
        put_bh(bitmap_bh);
        bitmap_bh = nullptr;
        goto do_more;
    }
error_return:
    brelse(bitmap_bh);
    ext4_std_error(sb, err);
}

// Adds a range inside one group to the free space. There is no inode, so no quota changes, and the
// clusters go straight to the buddy without waiting for a commit.
int ext4_group_add_blocks(handle_t* handle, super_block* sb, ext4_fsblk_t block, unsigned long count)
{
    buffer_head* bitmap_bh = nullptr;
    buffer_head* gd_bh;
    ext4_group_t block_group;
    ext4_grpblk_t bit;
    ext4_group_desc* desc;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_loaded_buddy e4b;
    int err = 0, ret, blk_free_count;
    ext4_grpblk_t blocks_freed = 0;
    bool renew_csum;

    if (count == 0)
        return 0;

    ext4_get_group_no_and_offset(sb, block, &block_group, &bit);
    // Unlike ext4_free_blocks, this does not split the range: one that crosses the group's end is
    // refused with -EINVAL before anything changes.
    if (bit + count > EXT4_BLOCKS_PER_GROUP(sb)) {
        ext4_warning(sb, "too much blocks added to group %u\n", block_group);
        err = -EINVAL;
        goto error_return;
    }

    bitmap_bh = ext4_read_block_bitmap(sb, block_group);
    if (!bitmap_bh) {
        err = -EIO;
        goto error_return;
    }
    desc = ext4_get_group_desc(sb, block_group, &gd_bh);
    if (!desc) {
        err = -EIO;
        goto error_return;
    }
    if (overlaps_group_metadata(sb, desc, block, count)) {
        ext4_error(sb, "Adding blocks in system zones - Block = %llu, count = %lu", (unsigned long long)block,
                   count);
        err = -EINVAL;
        goto error_return;
    }

    err = ext4_journal_get_write_access(handle, bitmap_bh);
    if (err)
        goto error_return;
    err = ext4_journal_get_write_access(handle, gd_bh);
    if (err)
        goto error_return;

    // Counts only bits that were set, so space that already was free is not added to the counters
    // again. If 2 of 8 are clear, blocks_freed is 6.
    for (unsigned long k = 0; k < count; k++) {
        if (!mb_test_bit(bit + (int)k, bitmap_bh->b_data))
            ext4_error(sb, "bit already cleared for block %llu", (unsigned long long)(block + k));
        else
            blocks_freed++;
    }

    err = ext4_mb_load_buddy(sb, block_group, &e4b);
    if (err)
        goto error_return;

    ext4_lock_group(sb, block_group);
    renew_csum = bitmap_csum_renewable(sb, block_group, desc, bitmap_bh, e4b.bd_info);
    mb_clear_bits(bitmap_bh->b_data, bit, (int)count);
    mb_free_blocks(nullptr, &e4b, bit, (int)count);
    blk_free_count = blocks_freed + ext4_free_group_clusters(sb, desc);
    ext4_free_group_clusters_set(sb, desc, blk_free_count);
    if (renew_csum)
        ext4_block_bitmap_csum_set(sb, block_group, desc, bitmap_bh);
    ext4_group_desc_csum_set(sb, block_group, desc);
    if (unlikely(EXT4_MB_GRP_BBITMAP_CORRUPT(e4b.bd_info)))
        atomic64_add(EXT4_NUM_B2C(sbi, blocks_freed), &sbi->s_mb_corrupt_clusters);
    ext4_unlock_group(sb, block_group);
    percpu_counter_add(&sbi->s_freeclusters_counter, EXT4_NUM_B2C(sbi, blocks_freed));

    if (sbi->s_log_groups_per_flex) {
        rcu_read_guard rcu;
        ext4_group_t flex_group = ext4_flex_group(sbi, block_group);
        atomic64_add(EXT4_NUM_B2C(sbi, blocks_freed), &ext4_flex_counters(sbi, flex_group)->free_clusters);
    }
    ext4_mb_unload_buddy(&e4b);

    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    ret = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
    if (!err)
        err = ret;

error_return:
    brelse(bitmap_bh);
    ext4_std_error(sb, err);
    return err;
}

}  // extern "C"
