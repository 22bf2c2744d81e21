// The allocator's life cycle and outward views: its caches for all
// filesystems, its set-up at mount (buddy layout, tunables, per-CPU
// locality groups, the buddy-cache inode, one record per group, the
// "mb_groups" file) and teardown at unmount, and the trim of free space.
#include "mballoc_internal.h"
#include <drelm/blkdev.h>
#include <drelm/slab.h>
#include <drelm/sched.h>
#include <drelm/percpu.h>
#include <drelm/cpumask.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/printk.h>

namespace {

constexpr unsigned MB_DEFAULT_MAX_TO_SCAN = 200;
constexpr unsigned MB_DEFAULT_MIN_TO_SCAN = 10;
// With zero, ext4_mb_release prints no statistics unless the tunable is raised after mount.
constexpr unsigned MB_DEFAULT_STATS = 0;
constexpr unsigned MB_DEFAULT_STREAM_THRESHOLD = 16;
constexpr unsigned MB_DEFAULT_ORDER2_REQS = 2;
constexpr unsigned MB_DEFAULT_GROUP_PREALLOC = 512;

// The buddy pages live in a private inode of the mount.
int ext4_mb_init_backend(super_block* sb)
{
    ext4_group_t ngroups = ext4_get_groups_count(sb);
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_group_t i;

    // Allocates the table that the group records are hung into, so it has to come before the loop
    // that adds them.
    int err = ext4_mb_alloc_groupinfo(sb, ngroups);
    if (err)
        return err;

    sbi->s_buddy_cache = new_inode(sb);
    if (sbi->s_buddy_cache == nullptr) {
        ext4_msg(sb, KERN_ERR, "can't get new inode");
        goto err_freesgi;
    }
    sbi->s_buddy_cache->i_ino = 1;
    EXT4_I(sbi->s_buddy_cache)->i_disksize = 0;
    for (i = 0; i < ngroups; i++) {
        ext4_group_desc* desc = ext4_get_group_desc(sb, i, nullptr);
        if (desc == nullptr) {
            ext4_msg(sb, KERN_ERR, "can't read descriptor %u", i);
            goto err_freebuddy;
        }
        if (ext4_mb_add_groupinfo(sb, i, desc) != 0)
            goto err_freebuddy;
    }
    return 0;

err_freebuddy:
    {
        kmem_cache* cachep = ext4_groupinfo_cache(sb->s_blocksize_bits);
        // i is the group that failed and has no record, so the loop starts one below it. A failure
        // at group 5 frees the records of groups 4 to 0.
        while (i-- > 0)
            kmem_cache_free(cachep, ext4_get_group_info(sb, i));
        // i now counts second-level arrays, one for each descriptor block, rounded up: 100 groups
        // at 64 per block need 2. They go after the records, which are looked up through them.
        i = (ngroups + EXT4_DESC_PER_BLOCK(sb) - 1) >> EXT4_DESC_PER_BLOCK_BITS(sb);
        while (i-- > 0)
            kfree(sbi->s_group_info[i]);
        iput(sbi->s_buddy_cache);
        sbi->s_buddy_cache = nullptr;
    }
err_freesgi:
    ext4_kvfree(sbi->s_group_info);
    // Cleared so that ext4_mb_release can tell that there are no group records to walk.
    sbi->s_group_info = nullptr;
    sbi->s_group_info_size = 0;
    return -ENOMEM;
}

// The "mb_groups" listing: one line per group with its buddy counters.
void* ext4_mb_seq_groups_start(seq_file* seq, loff_t* pos)
{
    auto* sb = static_cast<super_block*>(seq->seq_private);
    if (*pos < 0 || *pos >= (loff_t)ext4_get_groups_count(sb))
        return nullptr;
    // The cursor is the group number plus one, since a null pointer would tell seq_file that the
    // listing has ended. Group 0 would otherwise look like the end.
    return (void*)((unsigned long)*pos + 1);
}

void* ext4_mb_seq_groups_next(seq_file* seq, void*, loff_t* pos)
{
    auto* sb = static_cast<super_block*>(seq->seq_private);
    ++*pos;
    if (*pos < 0 || *pos >= (loff_t)ext4_get_groups_count(sb))
        return nullptr;
    return (void*)((unsigned long)*pos + 1);
}

// Undoes the offset of one in the cursor and prints that group. The header belongs to group 0, so
// it appears once at the top, and a read that resumes at a later group does not repeat it.
int ext4_mb_seq_groups_show(seq_file* seq, void* v)
{
    auto* sb = static_cast<super_block*>(seq->seq_private);
    ext4_group_t group = (ext4_group_t)((unsigned long)v) - 1;
    int blocksize_bits = sb->s_blocksize_bits;
    ext4_loaded_buddy e4b;
    // A copy of the record with room for its counters.
    alignas(ext4_groupinfo) char sg_buf[sizeof(ext4_groupinfo) + 16 * sizeof(ext4_grpblk_t)];
    auto& sg_info = *reinterpret_cast<ext4_groupinfo*>(sg_buf);

    if (group == 0)
        seq_printf(seq,
                   "#%-5s: %-5s %-5s %-5s [ %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s "
                   "%-5s ]\n",
                   "group", "free", "frags", "first", "2^0", "2^1", "2^2", "2^3", "2^4", "2^5", "2^6", "2^7",
                   "2^8", "2^9", "2^10", "2^11", "2^12", "2^13");

    size_t i = (blocksize_bits + 2) * sizeof(ext4_grpblk_t) + sizeof(ext4_groupinfo);
    ext4_groupinfo* grinfo = ext4_get_group_info(sb, group);
    // A group not used since mount has no counters yet. Loading its buddy builds them, and the
    // record is copied while the buddy is still loaded. On failure the line says so and the
    // listing goes on with the next group.
    if (unlikely(EXT4_MB_GRP_NEED_INIT(grinfo))) {
        if (ext4_mb_load_buddy(sb, group, &e4b)) {
            seq_printf(seq, "#%-5u: I/O error\n", group);
            return 0;
        }
        memcpy(sg_buf, ext4_get_group_info(sb, group), i);
        ext4_mb_unload_buddy(&e4b);
    } else {
        memcpy(sg_buf, grinfo, i);
    }

    seq_printf(seq, "#%-5u: %-5u %-5u %-5u [", group, sg_info.bb_free, sg_info.bb_fragments,
               sg_info.bb_first_free);
    // The table has 14 columns whatever the block size, and orders that do not exist print as 0.
    // With 1024-byte blocks the highest order is 11, so the last two columns are zeros.
    for (int k = 0; k <= 13; k++)
        seq_printf(seq, " %-5u", k <= blocksize_bits + 1 ? sg_info.bb_counters[k] : 0);
    seq_printf(seq, " ]\n");
    return 0;
}

// Nothing to release: start and next take no lock and allocate no memory.
void ext4_mb_seq_groups_stop(seq_file*, void*) {}

constexpr seq_operations ext4_mb_seq_groups_ops = {
    .start = ext4_mb_seq_groups_start,
    .stop = ext4_mb_seq_groups_stop,
    .next = ext4_mb_seq_groups_next,
    .show = ext4_mb_seq_groups_show,
};

int ext4_mb_seq_groups_open(inode* i, file* f)
{
    // The superblock is the data pointer that ext4_mb_init gave to proc_create_data. It can be
    // stored only after seq_open has created the seq_file.
    auto* sb = static_cast<super_block*>(PDE_DATA(i));
    int rc = seq_open(f, &ext4_mb_seq_groups_ops);
    if (rc == 0)
        static_cast<seq_file*>(f->f_private)->seq_private = sb;
    return rc;
}

// Discards one free run of a group, holding it out of the buddy meanwhile.
int ext4_trim_extent(super_block* sb, int start, int count, ext4_group_t group, ext4_loaded_buddy* e4b)
{
    ext4_group_extent ex;
    ex.fe_start = start;
    ex.fe_group = group;
    ex.fe_len = count;
    // The caller holds the group lock, which is dropped for the discard because that waits for the
    // device. Marking the run used first keeps the allocator from handing it out meanwhile. The
    // on-disk bitmap is not touched, so no journal handle is needed.
    mb_mark_used(e4b, &ex);
    ext4_unlock_group(sb, group);

    ext4_fsblk_t discard_block = EXT4_C2B(EXT4_SB(sb), start) + ext4_group_first_block_no(sb, group);
    int ret = blkdev_issue_discard(sb->s_bdev, (sector_t)discard_block << (sb->s_blocksize_bits - 9),
                                   (sector_t)EXT4_C2B(EXT4_SB(sb), count) << (sb->s_blocksize_bits - 9),
                                   GFP_NOFS, 0);
    // The lock is taken again before the run is given back, so the caller finds it held as before.
    // The run returns to the buddy even if the discard failed.
    ext4_lock_group(sb, group);
    mb_free_blocks(nullptr, e4b, start, ex.fe_len);
    return ret;
}

// Walks the free runs of one group from start to max, both included, and discards those of at
// least minblocks clusters. Returns the number of clusters discarded or a negative error.
ext4_grpblk_t ext4_trim_all_free(super_block* sb, ext4_group_t group, ext4_grpblk_t start, ext4_grpblk_t max,
                                 ext4_grpblk_t minblocks)
{
    ext4_loaded_buddy e4b;
    ext4_grpblk_t next, count = 0, free_count = 0;
    int ret = ext4_mb_load_buddy(sb, group, &e4b);
    if (ret) {
        ext4_error(sb, "Error in loading buddy information for %u", group);
        return ret;
    }
    void* bitmap = e4b.bd_bitmap;

    ext4_lock_group(sb, group);
    // A group still marked as trimmed is skipped unless this request accepts shorter runs than the
    // last completed trim. After a trim with 16, a request for 32 has nothing to add, while one
    // for 8 has to scan.
    if (test_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &e4b.bd_info->bb_state) &&
        minblocks >= atomic_read(&EXT4_SB(sb)->s_last_trim_minblks))
        goto out;
    // What a damaged bitmap shows free may be live data.
    if (EXT4_MB_GRP_BBITMAP_CORRUPT(e4b.bd_info))
        goto out;

    // No cluster below bb_first_free is free, so the scan can begin there.
    start = (e4b.bd_info->bb_first_free > start) ? e4b.bd_info->bb_first_free : start;
    while (start <= max) {
        // The search limit is exclusive, hence max + 1, and a result past max means no free
        // cluster is left. With clusters 10 to 19 free, start becomes 10 and next 20, a run of 10.
        start = mb_find_next_zero_bit(bitmap, max + 1, start);
        if (start > max)
            break;
        next = mb_find_next_bit(bitmap, max + 1, start);
        if ((next - start) >= minblocks) {
            ret = ext4_trim_extent(sb, start, next - start, group, &e4b);
            if (ret && ret != -EOPNOTSUPP)
                break;
            ret = 0;
            count += next - start;
        }
        free_count += next - start;
        // next is a used cluster or lies past max, so the search can resume one beyond it.
        start = next + 1;

        if (fatal_signal_pending(current)) {
            count = -ERESTARTSYS;
            break;
        }
        // A scan of a large group could hold the lock for long. e4b keeps the pages while it is
        // dropped, and start is only a position, so the loop goes on with whatever the bitmap
        // shows afterwards.
        if (need_resched()) {
            ext4_unlock_group(sb, group);
            cond_resched();
            ext4_lock_group(sb, group);
        }
        // Stops once the free clusters not yet seen are too few for a run of minblocks. With
        // bb_free 100, 95 seen and minblocks 8, at most 5 remain. Free clusters before start are
        // not in free_count, which at worst makes the scan longer.
        if ((e4b.bd_info->bb_free - free_count) < minblocks)
            break;
    }

    if (!ret) {
        ret = count;
        set_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &e4b.bd_info->bb_state);
    }
out:
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    return ret;
}

}  // namespace

extern "C" {

const file_operations ext4_mb_seq_groups_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ext4_mb_seq_groups_open,
    .release = seq_release,
};

// Builds the per-mount state in order of dependence and exposes the listing last. A failure
// unwinds through the labels at the end and leaves the freed pointers null.
int ext4_mb_init(super_block* sb)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    unsigned i, j;
    unsigned offset, offset_incr;
    unsigned order_max;
    int ret;

    // Two more entries than the block size has bits, for orders 0 to s_blocksize_bits + 1. With
    // 4096-byte blocks that is 14 entries.
    i = (sb->s_blocksize_bits + 2) * sizeof(*sbi->s_mb_offsets);
    sbi->s_mb_offsets = static_cast<unsigned short*>(kmalloc(i, GFP_KERNEL));
    if (sbi->s_mb_offsets == nullptr) {
        ret = -ENOMEM;
        goto out;
    }
    i = (sb->s_blocksize_bits + 2) * sizeof(*sbi->s_mb_maxs);
    sbi->s_mb_maxs = static_cast<unsigned*>(kmalloc(i, GFP_KERNEL));
    if (sbi->s_mb_maxs == nullptr) {
        ret = -ENOMEM;
        goto out;
    }

    // The group record cache depends on the block size alone and not on this mount, so the error
    // paths below leave it for ext4_exit_mballoc.
    ret = ext4_groupinfo_create_slab(sb->s_blocksize);
    if (ret < 0)
        goto out;

    // Order 0 is the bitmap itself; each higher order's bits follow.
    sbi->s_mb_maxs[0] = sb->s_blocksize << 3;
    sbi->s_mb_offsets[0] = 0;
    i = 1;
    offset = 0;
    // Order 1 has half as many bits as the bitmap, so it fills half a block, and each further
    // order takes half of the one before. Its offset is 0 as well, because orders from 1 up are
    // counted from the start of the buddy block and not of the bitmap.
    offset_incr = 1 << (sb->s_blocksize_bits - 1);
    order_max = sb->s_blocksize << 2;
    do {
        // With 4096-byte blocks, order 1 gets offset 0 and 16384 bits, order 2 offset 2048 and
        // 8192 bits, order 3 offset 3072 and 4096 bits, and so on to order 13 with offset 4095 and
        // 4 bits.
        sbi->s_mb_offsets[i] = (unsigned short)offset;
        sbi->s_mb_maxs[i] = order_max;
        offset += offset_incr;
        offset_incr = offset_incr >> 1;
        order_max = order_max >> 1;
        i++;
    } while (i <= sb->s_blocksize_bits + 1);

    // s_md_lock guards the transaction callback lists used when blocks are freed.
    spin_lock_init(&sbi->s_md_lock);
    spin_lock_init(&sbi->s_bal_lock);

    sbi->s_mb_max_to_scan = MB_DEFAULT_MAX_TO_SCAN;
    sbi->s_mb_min_to_scan = MB_DEFAULT_MIN_TO_SCAN;
    sbi->s_mb_stats = MB_DEFAULT_STATS;
    sbi->s_mb_stream_request = MB_DEFAULT_STREAM_THRESHOLD;
    sbi->s_mb_order2_reqs = MB_DEFAULT_ORDER2_REQS;
    // The default shrinks as clusters grow but never below 32: a shift of 0 gives 512, a shift of
    // 3 gives 64, and a shift of 5 would give 16 and so yields 32. A stripe of 48 then raises 512
    // to 528.
    sbi->s_mb_group_prealloc = max(MB_DEFAULT_GROUP_PREALLOC >> sbi->s_cluster_bits, 32u);
    // Group preallocations fill whole stripes.
    if (sbi->s_stripe > 1)
        sbi->s_mb_group_prealloc = roundup(sbi->s_mb_group_prealloc, sbi->s_stripe);

    sbi->s_locality_groups = static_cast<ext4_locality_group*>(
        __alloc_percpu(sizeof(ext4_locality_group), __alignof__(ext4_locality_group)));
    if (sbi->s_locality_groups == nullptr) {
        ret = -ENOMEM;
        goto out;
    }
    int cpu;
    // Covers possible CPUs and not just those online, so a CPU brought up after mount finds its
    // locks and lists ready.
    for_each_possible_cpu(cpu) {
        ext4_locality_group* lg = per_cpu_ptr(sbi->s_locality_groups, cpu);
        mutex_init(&lg->lg_mutex);
        for (j = 0; j < PREALLOC_TB_SIZE; j++)
            INIT_LIST_HEAD(&lg->lg_prealloc_list[j]);
        spin_lock_init(&lg->lg_prealloc_lock);
    }

    // The last step that can fail. It undoes its own work, so only the locality groups and the two
    // tables remain to be freed here.
    ret = ext4_mb_init_backend(sb);
    if (ret != 0)
        goto out_free_locality_groups;

    // Comes after the group records exist, because a reader may look them up as soon as the entry
    // appears.
    if (sbi->s_proc)
        proc_create_data("mb_groups", S_IRUGO, sbi->s_proc, &ext4_mb_seq_groups_fops, sb);
    return 0;

out_free_locality_groups:
    free_percpu(sbi->s_locality_groups);
    sbi->s_locality_groups = nullptr;
out:
    kfree(sbi->s_mb_offsets);
    sbi->s_mb_offsets = nullptr;
    kfree(sbi->s_mb_maxs);
    sbi->s_mb_maxs = nullptr;
    return ret;
}

// Takes down what ext4_mb_init built. The group record cache stays, since other mounts with the
// same block size may use it.
int ext4_mb_release(super_block* sb)
{
    ext4_group_t ngroups = ext4_get_groups_count(sb);
    ext4_incore_super* sbi = EXT4_SB(sb);
    kmem_cache* cachep = ext4_groupinfo_cache(sb->s_blocksize_bits);

    // Goes first: once the entry is removed, no reader of the listing can reach the group records
    // freed below.
    if (sbi->s_proc)
        remove_proc_entry("mb_groups", sbi->s_proc);

    if (sbi->s_group_info) {
        for (ext4_group_t i = 0; i < ngroups; i++) {
            ext4_groupinfo* grinfo = ext4_get_group_info(sb, i);
            ext4_lock_group(sb, i);
            // Only the records of leftover preallocations are freed. Their clusters are not
            // returned to the buddy, which is itself about to go.
            while (!list_empty(&grinfo->bb_prealloc_list)) {
                ext4_prealloc_space* pa =
                    list_entry(grinfo->bb_prealloc_list.next, ext4_prealloc_space, pa_group_list);
                list_del(&pa->pa_group_list);
                kmem_cache_free(ext4_pspace_cachep, pa);
            }
            ext4_unlock_group(sb, i);
            kmem_cache_free(cachep, grinfo);
        }
        // The same rounding as in ext4_mb_init_backend. The arrays can go only after the loop
        // above, which finds each record through them.
        ext4_group_t num_meta_group_infos = (ngroups + EXT4_DESC_PER_BLOCK(sb) - 1) >> EXT4_DESC_PER_BLOCK_BITS(sb);
        for (ext4_group_t i = 0; i < num_meta_group_infos; i++)
            kfree(sbi->s_group_info[i]);
        ext4_kvfree(sbi->s_group_info);
        sbi->s_group_info = nullptr;
    }
    kfree(sbi->s_mb_offsets);
    sbi->s_mb_offsets = nullptr;
    kfree(sbi->s_mb_maxs);
    sbi->s_mb_maxs = nullptr;
    if (sbi->s_buddy_cache) {
        iput(sbi->s_buddy_cache);
        sbi->s_buddy_cache = nullptr;
    }
    // The counters are part of the superblock information and not of anything freed above, so they
    // can still be read here.
    if (sbi->s_mb_stats) {
        ext4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", atomic_read(&sbi->s_bal_allocated),
                 atomic_read(&sbi->s_bal_reqs), atomic_read(&sbi->s_bal_success));
        ext4_msg(sb, KERN_INFO, "mballoc: %u extents scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
                 atomic_read(&sbi->s_bal_ex_scanned), atomic_read(&sbi->s_bal_goals),
                 atomic_read(&sbi->s_bal_2orders), atomic_read(&sbi->s_bal_breaks),
                 atomic_read(&sbi->s_mb_lost_chunks));
        ext4_msg(sb, KERN_INFO, "mballoc: %lu generated and it took %Lu", sbi->s_mb_buddies_generated,
                 sbi->s_mb_generation_time);
        ext4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", atomic_read(&sbi->s_mb_preallocated),
                 atomic_read(&sbi->s_mb_discarded));
    }
    free_percpu(sbi->s_locality_groups);
    sbi->s_locality_groups = nullptr;
    return 0;
}

// Creates the three caches shared by all mounts. If one fails, those created before it are
// destroyed and their pointers cleared, so the caller has nothing to undo.
int ext4_init_mballoc(void)
{
    ext4_pspace_cachep = kmem_cache_create("ext4_prealloc_space", sizeof(ext4_prealloc_space), 8,
                                           SLAB_RECLAIM_ACCOUNT, nullptr);
    if (ext4_pspace_cachep == nullptr)
        return -ENOMEM;
    ext4_ac_cachep = kmem_cache_create("ext4_allocation_context", sizeof(ext4_allocation_context), 0,
                                       SLAB_RECLAIM_ACCOUNT, nullptr);
    if (ext4_ac_cachep == nullptr) {
        kmem_cache_destroy(ext4_pspace_cachep);
        ext4_pspace_cachep = nullptr;
        return -ENOMEM;
    }
    ext4_free_data_cachep =
        kmem_cache_create("ext4_free_data", sizeof(ext4_free_data), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    if (ext4_free_data_cachep == nullptr) {
        kmem_cache_destroy(ext4_pspace_cachep);
        kmem_cache_destroy(ext4_ac_cachep);
        ext4_pspace_cachep = nullptr;
        ext4_ac_cachep = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void ext4_exit_mballoc(void)
{
    // Deferred frees of preallocation records must have run.
    rcu_barrier();
    kmem_cache_destroy(ext4_pspace_cachep);
    kmem_cache_destroy(ext4_ac_cachep);
    kmem_cache_destroy(ext4_free_data_cachep);
    ext4_pspace_cachep = ext4_ac_cachep = ext4_free_data_cachep = nullptr;
    ext4_groupinfo_destroy_slabs();
}

// Takes a byte range and writes the number of bytes trimmed back into range->len. It converts to
// blocks, then to a group and cluster for each end, and hands the work to ext4_trim_all_free group
// by group.
int ext4_trim_fs(super_block* sb, fstrim_range* range)
{
    ext4_groupinfo* grp;
    ext4_group_t group, first_group, last_group;
    ext4_grpblk_t cnt = 0, first_cluster, last_cluster;
    u64 start, end, minlen, trimmed = 0;
    ext4_fsblk_t first_data_blk = le32_to_cpu(EXT4_SB(sb)->s_es->s_first_data_block);
    ext4_fsblk_t max_blks = ext4_blocks_count(EXT4_SB(sb)->s_es);
    int ret = 0;

    start = range->start >> sb->s_blocksize_bits;
    // end is the last block, included: with 4096-byte blocks, start 0 and a length of 1 MiB give
    // blocks 0 to 255. A length under one block would make it wrap, and such a length is refused
    // below before end is used.
    end = start + (range->len >> sb->s_blocksize_bits) - 1;
    minlen = EXT4_NUM_B2C(EXT4_SB(sb), range->minlen >> sb->s_blocksize_bits);

    // A free run never extends past its group, so a minimum longer than a group could not be met.
    if (minlen > EXT4_CLUSTERS_PER_GROUP(sb) || start >= max_blks || range->len < sb->s_blocksize)
        return -EINVAL;
    if (end >= max_blks)
        end = max_blks - 1;
    // Nothing to trim before the data area: the result is 0 with a reported length of 0.
    if (end <= first_data_blk)
        goto out;
    if (start < first_data_blk)
        start = first_data_blk;

    ext4_get_group_no_and_offset(sb, (ext4_fsblk_t)start, &first_group, &first_cluster);
    ext4_get_group_no_and_offset(sb, (ext4_fsblk_t)end, &last_group, &last_cluster);

    // end changes meaning here, from a block on the volume to the last cluster inside a group,
    // such as 32767 for 32768 clusters per group. Both group numbers must be computed before this.
    end = EXT4_CLUSTERS_PER_GROUP(sb) - 1;
    for (group = first_group; group <= last_group; group++) {
        grp = ext4_get_group_info(sb, group);
        // bb_free is read below without loading the buddy, so the record has to be filled in
        // first.
        if (unlikely(EXT4_MB_GRP_NEED_INIT(grp))) {
            ret = ext4_mb_init_group(sb, group);
            if (ret)
                break;
        }
        // The last group ends at the range's end.
        if (group == last_group)
            end = last_cluster;
        // A group with fewer free clusters in total than minlen cannot hold a run that long, which
        // saves the scan.
        if (grp->bb_free >= (ext4_grpblk_t)minlen) {
            cnt = ext4_trim_all_free(sb, group, first_cluster, (ext4_grpblk_t)end, (ext4_grpblk_t)minlen);
            if (cnt < 0) {
                ret = cnt;
                break;
            }
            trimmed += cnt;
        }
        // Only the first group may start in the middle; the ones after it are scanned from their
        // first cluster.
        first_cluster = 0;
    }
    // Remembered only after a run without error, because later trims use this value to skip groups
    // that are still marked.
    if (!ret)
        atomic_set(&EXT4_SB(sb)->s_last_trim_minblks, (int)minlen);

out:
    // Clusters become blocks and then bytes: 8 clusters of 16 blocks of 4096 bytes give 524288.
    // After an error in a later group, this still reports what the earlier groups trimmed.
    range->len = EXT4_C2B(EXT4_SB(sb), trimmed) << sb->s_blocksize_bits;
    return ret;
}

}  // extern "C"
