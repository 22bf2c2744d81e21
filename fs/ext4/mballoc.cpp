// The block allocator's main road: a request is served from a
// preallocation or widened to a predicted size and searched for group by
// group (goal first, then passes from exact power-of-two chunks to any
// free space), claimed in the group's buddy and written into the on-disk
// bitmap and descriptor inside the caller's handle.
#include "mballoc_internal.h"
#include <drelm/slab.h>
#include <drelm/sched.h>
#include <drelm/stat.h>
#include <drelm/percpu.h>
#include <drelm/printk.h>
#include <drelm/math64.h>

extern "C" {
// ext4_mb_new_blocks takes one zeroed context from this cache per request and gives it back before
// it returns.
kmem_cache* ext4_ac_cachep;
}

namespace {

// The status counters and the stream goal (group, offset) after a claim.
void ext4_mb_use_best_found_locked(ext4_allocation_context* ac, ext4_loaded_buddy* e4b)
{
    ext4_incore_super* sbi = EXT4_SB(ac->ac_sb);
    BUG_ON(ac->ac_b_ex.fe_group != e4b->bd_group);
    // A second claim in one context would lose track of the clusters taken by the first, so the
    // status has to be reset before another search.
    BUG_ON(ac->ac_status == AC_STATUS_FOUND);

    // The chunk found may be longer than the goal, and only the goal's length is claimed. A free
    // chunk of 32 clusters found for a goal of 16 is cut to 16 here, and the other 16 stay free in
    // the buddy.
    ac->ac_b_ex.fe_len = min(ac->ac_b_ex.fe_len, ac->ac_g_ex.fe_len);
    ac->ac_b_ex.fe_logical = ac->ac_g_ex.fe_logical;
    // The clusters leave the buddy here, under the group lock, so no other search can find them
    // from now on. The return value packs two numbers: the low 16 bits go to ac_tail, the high 16
    // to ac_buddy.
    int ret = mb_mark_used(e4b, &ac->ac_b_ex);
    ac->ac_tail = ret & 0xffff;
    ac->ac_buddy = ret >> 16;
    ac->ac_f_ex = ac->ac_b_ex;
    ac->ac_status = AC_STATUS_FOUND;

    // The pages stay pinned until the bits reach the on-disk bitmap.
    ac->ac_bitmap_page = e4b->bd_bitmap_page;
    get_page(ac->ac_bitmap_page);
    ac->ac_buddy_page = e4b->bd_buddy_page;
    get_page(ac->ac_buddy_page);

    // The next streaming request begins its passes at this place. Group and offset are stored
    // under one lock, and ext4_mb_regular_allocator reads them under the same lock, so that it
    // gets a pair from a single claim.
    if (ac->ac_flags & EXT4_ALLOC_STREAM) {
        spin_lock(&sbi->s_md_lock);
        sbi->s_mb_last_group = ac->ac_f_ex.fe_group;
        sbi->s_mb_last_start = ac->ac_f_ex.fe_start;
        spin_unlock(&sbi->s_md_lock);
    }
}

// Decides whether the search has gone on long enough. It can end the search without a claim
// (AC_STATUS_BREAK), claim the best extent, or leave the status alone so that the scan continues.
// The group of e4b must be locked, as a claim may follow.
void ext4_mb_check_limits(ext4_allocation_context* ac, ext4_loaded_buddy* e4b, int finish_group)
{
    ext4_incore_super* sbi = EXT4_SB(ac->ac_sb);
    ext4_group_extent* bex = &ac->ac_b_ex;
    ext4_group_extent* gex = &ac->ac_g_ex;

    if (ac->ac_status == AC_STATUS_FOUND)
        return;
    // BREAK stops the passes but claims nothing: the best extent may lie in a group that is no
    // longer locked. ext4_mb_regular_allocator then claims it through ext4_mb_try_best_found.
    if (ac->ac_found > sbi->s_mb_max_to_scan && !(ac->ac_flags & EXT4_ALLOC_FIRST)) {
        ac->ac_status = AC_STATUS_BREAK;
        return;
    }
    // A best extent shorter than the goal is not settled for yet; a later one may be longer.
    if (bex->fe_len < gex->fe_len)
        return;
    // The claim goes through e4b, so it is possible only when the best extent lies in the group
    // loaded there. The extent is measured again before it is claimed.
    if ((finish_group || ac->ac_found > sbi->s_mb_min_to_scan) && bex->fe_group == e4b->bd_group) {
        ext4_group_extent ex;
        int max = mb_find_extent(e4b, bex->fe_start, gex->fe_len, &ex);
        if (max >= gex->fe_len)
            ext4_mb_use_best_found(ac, e4b);
    }
}

// Keeps the better of two extents in ac_b_ex. An exact fit is claimed at once. While the best is
// shorter than the goal, a longer extent replaces it; once it is longer than the goal, a smaller
// one that still exceeds the goal does. With a goal of 10, extents of 4, 7, 20 and 14 leave 4, 7,
// 20 and 14 as the best in turn, unless the limits end the search earlier.
void ext4_mb_measure_extent(ext4_allocation_context* ac, ext4_group_extent* ex, ext4_loaded_buddy* e4b)
{
    ext4_group_extent* bex = &ac->ac_b_ex;
    ext4_group_extent* gex = &ac->ac_g_ex;

    BUG_ON(ex->fe_len <= 0);
    ac->ac_found++;

    // This flag is set after a remembered extent was lost to another task. Comparing further would
    // risk the same again, so the first free extent is claimed while its group is still locked.
    if (unlikely(ac->ac_flags & EXT4_ALLOC_FIRST)) {
        *bex = *ex;
        ext4_mb_use_best_found(ac, e4b);
        return;
    }
    if (ex->fe_len == gex->fe_len) {
        *bex = *ex;
        ext4_mb_use_best_found(ac, e4b);
        return;
    }
    // Length 0 means that nothing has been found yet. Contexts start out zeroed, and whoever
    // restarts a search has to clear the length again.
    if (bex->fe_len == 0) {
        *bex = *ex;
        return;
    }
    if (bex->fe_len < gex->fe_len) {
        if (ex->fe_len > bex->fe_len)
            *bex = *ex;
    } else if (ex->fe_len > gex->fe_len) {
        if (ex->fe_len < bex->fe_len)
            *bex = *ex;
    }
    ext4_mb_check_limits(ac, e4b, 0);
}

// Claims the extent remembered by the passes, whose group has been unlocked since. The outcome is
// in ac_status, not in the return value: 0 is also returned when the extent is gone.
int ext4_mb_try_best_found(ext4_allocation_context* ac, ext4_loaded_buddy* e4b)
{
    ext4_group_extent ex = ac->ac_b_ex;
    ext4_group_t group = ex.fe_group;
    int err = ext4_mb_load_buddy(ac->ac_sb, group, e4b);
    if (err)
        return err;
    ext4_lock_group(ac->ac_sb, group);
    // Marked under this lock since the passes looked at the group.
    int max = EXT4_MB_GRP_BBITMAP_CORRUPT(e4b->bd_info) ? 0 : mb_find_extent(e4b, ex.fe_start, ex.fe_len, &ex);
    // What is left of the extent is enough, even if it is shorter than remembered. With nothing
    // left the status stays as it was, and the caller starts a last search.
    if (max > 0) {
        ac->ac_b_ex = ex;
        ext4_mb_use_best_found(ac, e4b);
    }
    ext4_unlock_group(ac->ac_sb, group);
    ext4_mb_unload_buddy(e4b);
    return 0;
}

// Tries the exact place of the goal before the passes start. A return of 0 covers both a claim and
// a miss, so the caller has to look at ac_status; non-zero means that the group's buddy could not
// be loaded.
int ext4_mb_find_by_goal(ext4_allocation_context* ac, ext4_loaded_buddy* e4b)
{
    ext4_group_t group = ac->ac_g_ex.fe_group;
    ext4_incore_super* sbi = EXT4_SB(ac->ac_sb);
    ext4_groupinfo* grp = ext4_get_group_info(ac->ac_sb, group);
    ext4_group_extent ex;

    if (!(ac->ac_flags & EXT4_ALLOC_TRY_GOAL))
        return 0;
    // A cheap look without the lock, to avoid loading the buddy of a full or refused group. It
    // proves nothing by itself, which is why the corruption flag is tested again under the lock.
    if (grp->bb_free == 0 || EXT4_MB_GRP_BBITMAP_CORRUPT(grp))
        return 0;

    int err = ext4_mb_load_buddy(ac->ac_sb, group, e4b);
    if (err)
        return err;

    ext4_lock_group(ac->ac_sb, group);
    // The flag is set under the group lock: tested under it, no claim
    // follows a marking.
    int max = EXT4_MB_GRP_BBITMAP_CORRUPT(e4b->bd_info)
                  ? 0
                  : mb_find_extent(e4b, ac->ac_g_ex.fe_start, ac->ac_g_ex.fe_len, &ex);
    // A remount may change the stripe meanwhile: the test and the
    // division use one value.
    unsigned long stripe = READ_ONCE(sbi->s_stripe);
    // A goal of exactly one stripe is claimed only if it starts on a stripe boundary of the
    // volume, not merely of the group. __do_div returns the remainder: with a stripe of 16, a
    // group starting at block 32768 and offset 48, block 32816 leaves 0 and is taken. A misaligned
    // extent is left to the passes, which look for aligned ones.
    if (max >= ac->ac_g_ex.fe_len && ac->ac_g_ex.fe_len == (ext4_grpblk_t)stripe) {
        ext4_fsblk_t start = ext4_group_first_block_no(ac->ac_sb, e4b->bd_group) + ex.fe_start;
        if (__do_div(&start, (u32)stripe) == 0) {
            ac->ac_found++;
            ac->ac_b_ex = ex;
            ext4_mb_use_best_found(ac, e4b);
        }
    } else if (max >= ac->ac_g_ex.fe_len) {
        BUG_ON(ex.fe_len <= 0);
        ac->ac_found++;
        ac->ac_b_ex = ex;
        ext4_mb_use_best_found(ac, e4b);
    } else if (max > 0 && (ac->ac_flags & EXT4_ALLOC_MERGE)) {
        // A request that wants to merge with its neighbour accepts less than the goal's length, as
        // the position matters more to it than the size.
        ac->ac_found++;
        ac->ac_b_ex = ex;
        ext4_mb_use_best_found(ac, e4b);
    }
    ext4_unlock_group(ac->ac_sb, group);
    ext4_mb_unload_buddy(e4b);
    return 0;
}

// Criterion 0: a free buddy chunk of exactly the request's order or above.
void ext4_mb_simple_scan_group(ext4_allocation_context* ac, ext4_loaded_buddy* e4b)
{
    super_block* sb = ac->ac_sb;
    ext4_groupinfo* grp = e4b->bd_info;
    // Order 0 stands for "not a power of two" in ac_2order, and such requests start at criterion
    // 1.
    BUG_ON(ac->ac_2order <= 0);
    // Goes up from the request's own order, so that the smallest sufficient chunk is split. With 4
    // KiB blocks the last order is 13, a chunk of 8192 clusters.
    for (int i = ac->ac_2order; i <= sb->s_blocksize_bits + 1; i++) {
        if (grp->bb_counters[i] == 0)
            continue;
        int max;
        void* buddy = mb_find_buddy(e4b, i, &max);
        BUG_ON(buddy == nullptr);
        // A zero bit in the buddy bitmap is a free chunk of this order. The counter above promised
        // at least one, so finding none means that the buddy contradicts itself.
        int k = mb_find_next_zero_bit(buddy, max, 0);
        BUG_ON(k >= max);

        ac->ac_found++;
        ac->ac_b_ex.fe_len = 1 << i;
        // The bit number counts chunks, not clusters: bit 3 of order 4 is the chunk that starts at
        // cluster 48.
        ac->ac_b_ex.fe_start = k << i;
        ac->ac_b_ex.fe_group = e4b->bd_group;
        ext4_mb_use_best_found(ac, e4b);
        // Holds because the claim cuts a larger chunk down to the goal's length.
        BUG_ON(ac->ac_b_ex.fe_len != ac->ac_g_ex.fe_len);
        if (EXT4_SB(sb)->s_mb_stats)
            atomic_inc(&EXT4_SB(sb)->s_bal_2orders);
        break;
    }
}

// Walks the group's free extents in bitmap order and has each one measured against the best so
// far. The group must be locked. The local count starts at the group's free total and falls by
// each extent's length, so the walk ends when the free space is used up or the status changes.
void ext4_mb_complex_scan_group(ext4_allocation_context* ac, ext4_loaded_buddy* e4b)
{
    super_block* sb = ac->ac_sb;
    void* bitmap = e4b->bd_bitmap;
    ext4_group_extent ex;
    int free = e4b->bd_info->bb_free;
    BUG_ON(free <= 0);

    int i = e4b->bd_info->bb_first_free;
    while (free && ac->ac_status == AC_STATUS_CONTINUE) {
        i = mb_find_next_zero_bit(bitmap, EXT4_CLUSTERS_PER_GROUP(sb), i);
        if (i >= (int)EXT4_CLUSTERS_PER_GROUP(sb)) {
            // The group record still promises free clusters, but the bitmap has none left. The
            // group is reported and the scan stops.
            ext4_grp_locked_error(sb, e4b->bd_group, 0, 0,
                                  "%d free clusters as per group info. But bitmap says 0", free);
            break;
        }
        mb_find_extent(e4b, i, ac->ac_g_ex.fe_len, &ex);
        BUG_ON(ex.fe_len <= 0);
        if (free < ex.fe_len) {
            ext4_grp_locked_error(sb, e4b->bd_group, 0, 0,
                                  "%d free clusters as per group info. But got %d blocks", free, ex.fe_len);
            // The bitmap and the group record disagree: trust neither.
            break;
        }
        ext4_mb_measure_extent(ac, &ex, e4b);
        i += ex.fe_len;
        free -= ex.fe_len;
    }
    // At the end of the group a best extent that covers the goal is claimed even if few extents
    // were looked at; otherwise the search would go on through other groups for a small gain.
    ext4_mb_check_limits(ac, e4b, 1);
}

// Criterion 1 with a RAID stripe: only stripe-aligned positions. The
// stripe is the value the caller tested, as a remount may change it.
void ext4_mb_scan_aligned(ext4_allocation_context* ac, ext4_loaded_buddy* e4b, unsigned long stripe)
{
    super_block* sb = ac->ac_sb;
    void* bitmap = e4b->bd_bitmap;
    ext4_group_extent ex;

    // The stripe is used as a divisor below, so the caller must have found it non-zero.
    BUG_ON(stripe == 0);
    ext4_fsblk_t first_group_block = ext4_group_first_block_no(sb, e4b->bd_group);
    // Rounds the group's first block up to a stripe boundary and turns it into an offset in the
    // group. __do_div leaves the quotient in a. With first block 32769 and stripe 16, a becomes
    // 32784, then 2049, and the offset is 2049 * 16 - 32769 = 15.
    ext4_fsblk_t a = first_group_block + stripe - 1;
    __do_div(&a, (u32)stripe);
    int i = (int)((a * stripe) - first_group_block);

    while (i < (int)EXT4_CLUSTERS_PER_GROUP(sb)) {
        if (!mb_test_bit(i, bitmap)) {
            // One free stripe is enough, even when the goal is several stripes long. Shorter runs
            // are not remembered as a best extent, so a group without a whole free stripe leaves
            // the context unchanged.
            int max = mb_find_extent(e4b, i, (int)stripe, &ex);
            if (max >= (int)stripe) {
                ac->ac_found++;
                ac->ac_b_ex = ex;
                ext4_mb_use_best_found(ac, e4b);
                break;
            }
        }
        i += (int)stripe;
    }
}

// Tells whether a group is worth scanning under the given criterion. The allocator calls it twice:
// without the lock, to skip poor groups cheaply, and again with the lock held, since the numbers
// may have changed in between.
int ext4_mb_good_group(ext4_allocation_context* ac, ext4_group_t group, int cr)
{
    int flex_size = ext4_flex_bg_size(EXT4_SB(ac->ac_sb));
    ext4_groupinfo* grp = ext4_get_group_info(ac->ac_sb, group);

    unsigned free = grp->bb_free;
    if (free == 0)
        return 0;
    // Criteria 0 to 2 want the whole goal to fit into the group's free space. Criterion 3 is
    // content with any free cluster.
    if (cr <= 2 && free < (unsigned)ac->ac_g_ex.fe_len)
        return 0;

    // A refused group is not read again for every allocation.
    if (unlikely(EXT4_MB_GRP_BBITMAP_CORRUPT(grp)))
        return 0;
    if (unlikely(EXT4_MB_GRP_NEED_INIT(grp))) {
        if (ext4_mb_init_group(ac->ac_sb, group))
            return 0;
    }
    if (unlikely(EXT4_MB_GRP_BBITMAP_CORRUPT(grp)))
        return 0;

    unsigned fragments = grp->bb_fragments;
    // Without this test the averages below could divide by zero.
    if (fragments == 0)
        return 0;

    // The demands fall from one criterion to the next. A group with 1000 free clusters in 50
    // fragments averages 20 per fragment: criterion 1 accepts it for a goal of 16 but not for one
    // of 64, which gets it at criterion 2 because 1000 clusters are free in total.
    switch (cr) {
    case 0:
        BUG_ON(ac->ac_2order == 0);
        // The first group of a flex group keeps its room for metadata.
        if ((ac->ac_flags & EXT4_ALLOC_DATA) && (flex_size >= 4) && ((group % flex_size) == 0))
            return 0;
        // The average is only a hint that a large enough chunk exists. If the scan finds none, the
        // status stays AC_STATUS_CONTINUE and the search moves on. Orders beyond the largest buddy
        // order are let through because the allocator scans the bitmap for them instead.
        if ((ac->ac_2order > ac->ac_sb->s_blocksize_bits + 1) || (free / fragments) >= (unsigned)ac->ac_g_ex.fe_len)
            return 1;
        if (grp->bb_largest_free_order < ac->ac_2order)
            return 0;
        return 1;
    case 1:
        return (free / fragments) >= (unsigned)ac->ac_g_ex.fe_len;
    case 2:
        return free >= (unsigned)ac->ac_g_ex.fe_len;
    case 3:
        return 1;
    default:
        BUG();
    }
    return 0;
}

// Fills a zeroed context from the request and sorts the request into a class. The flags set here
// steer the later steps: no preallocation, streaming, or sharing a locality group. In the last
// case the function returns with lg_mutex held.
void ext4_mb_initialize_context(ext4_allocation_context* ac, ext4_alloc_request* ar)
{
    super_block* sb = ar->inode->i_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_group_t group;
    ext4_grpblk_t block;

    unsigned len = ar->len;
    // A single extent cannot leave its group, so a longer request is cut; the caller learns the
    // length it got from ar->len.
    if (len >= EXT4_CLUSTERS_PER_GROUP(sb))
        len = EXT4_CLUSTERS_PER_GROUP(sb);

    ext4_fsblk_t goal = ar->goal;
    // A goal outside the volume is not an error, merely a useless hint, and is replaced by the
    // first data block.
    if (goal < le32_to_cpu(es->s_first_data_block) || goal >= ext4_blocks_count(es))
        goal = le32_to_cpu(es->s_first_data_block);
    ext4_get_group_no_and_offset(sb, goal, &group, &block);

    // Rounds down to the start of the cluster: with 16 blocks per cluster, logical block 37
    // becomes 32.
    ac->ac_b_ex.fe_logical = ar->logical & ~(sbi->s_cluster_ratio - 1);
    ac->ac_status = AC_STATUS_CONTINUE;
    ac->ac_sb = sb;
    ac->ac_inode = ar->inode;
    ac->ac_o_ex.fe_logical = ac->ac_b_ex.fe_logical;
    ac->ac_o_ex.fe_group = group;
    ac->ac_o_ex.fe_start = block;
    ac->ac_o_ex.fe_len = len;
    // The goal starts as a copy of the request. Normalisation may widen ac_g_ex while ac_o_ex
    // keeps what was asked for, and comparing the two lengths later shows how much of a claim is
    // surplus.
    ac->ac_g_ex = ac->ac_o_ex;
    ac->ac_flags = ar->flags;

    // Small files of one CPU go together; large or streaming ones get
    // their own space.
    if (!(ac->ac_flags & EXT4_ALLOC_DATA) || (ac->ac_flags & EXT4_ALLOC_GOAL_ONLY))
        return;

    inode* i = ac->ac_inode;
    loff_t size = ac->ac_o_ex.fe_logical + EXT4_C2B(sbi, ac->ac_o_ex.fe_len);
    // The file size rounded up to whole blocks, so that it compares with the request's end: 10000
    // bytes in 4 KiB blocks count as 3.
    loff_t isize = (i_size_read(i) + sb->s_blocksize - 1) >> sb->s_blocksize_bits;

    // The request ends exactly at the end of a file that nobody has open for writing, so the file
    // is not expected to grow and extra space would lie idle.
    if ((size == isize) && atomic_read(&sbi->s_lock_busy) <= 2 && (atomic_read(&i->i_writecount) == 0)) {
        ac->ac_flags |= EXT4_ALLOC_NO_PREALLOC;
        return;
    }
    if (sbi->s_mb_group_prealloc <= 0) {
        ac->ac_flags |= EXT4_ALLOC_STREAM;
        return;
    }
    size = max(size, isize);
    if (size > sbi->s_mb_stream_request) {
        ac->ac_flags |= EXT4_ALLOC_STREAM;
        return;
    }
    BUG_ON(ac->ac_lg != nullptr);
    ac->ac_lg = per_cpu_ptr(sbi->s_locality_groups, smp_processor_id());
    ac->ac_flags |= EXT4_ALLOC_GROUP;
    // Held until the final ext4_mb_release_context_parts. EXT4_ALLOC_GROUP is the record that it
    // is held, so the flag must not change in between.
    mutex_lock(&ac->ac_lg->lg_mutex);
}

}  // namespace

// Widens the goal to a window around the block asked for, so that the growing file finds its next
// blocks adjacent. The window is chosen by predicted size, then trimmed by the neighbours and by
// the file's preallocations. The early returns leave the goal equal to the request.
extern "C" void ext4_mb_normalize_request(ext4_allocation_context* ac, ext4_alloc_request* ar)
{
    ext4_incore_super* sbi = EXT4_SB(ac->ac_sb);
    ext4_incore_inode* ei = EXT4_I(ac->ac_inode);
    int bsbits = ac->ac_sb->s_blocksize_bits;
    loff_t start, end, size;

    if (!(ac->ac_flags & EXT4_ALLOC_DATA))
        return;
    if (unlikely(ac->ac_flags & EXT4_ALLOC_GOAL_ONLY))
        return;
    if (ac->ac_flags & EXT4_ALLOC_NO_PREALLOC)
        return;
    if (ac->ac_flags & EXT4_ALLOC_GROUP) {
        // Sysfs sets the size to any unsigned value at any time.  Set to 0
        // since the context took the locality group, it would give a goal
        // of no length, which claims nothing and stops the kernel later:
        // the request is kept as it is.  No allocation spans more than a
        // group, and a size past 2^31 would be a negative goal length.
        unsigned int group_prealloc = READ_ONCE(sbi->s_mb_group_prealloc);
        if (group_prealloc)
            ac->ac_g_ex.fe_len = (ext4_grpblk_t)min(group_prealloc, (unsigned int)EXT4_CLUSTERS_PER_GROUP(ac->ac_sb));
        return;
    }

    // The predicted file size picks the window.  The size is read once: a
    // truncation on the other CPU between two reads would pick a window
    // for the smaller file that no longer holds the block asked for.
    size = ac->ac_o_ex.fe_logical + EXT4_C2B(sbi, ac->ac_o_ex.fe_len);
    // From here size counts bytes, until the window has been chosen.
    size = size << bsbits;
    loff_t isize = i_size_read(ac->ac_inode);
    if (size < isize)
        size = isize;

    // Windows by predicted size; larger files get an aligned window.
    int max = 2 << bsbits;
    start = 0;
    // Small files get a window from block 0 that covers the predicted size. With 4 KiB blocks, 3
    // blocks asked for at logical block 5 predict 8 blocks or 32 KiB, so the window is blocks 0 to
    // 7.
    if (size <= 16 * 1024) {
        size = 16 * 1024;
    } else if (size <= 32 * 1024) {
        size = 32 * 1024;
    } else if (size <= 64 * 1024) {
        size = 64 * 1024;
    } else if (size <= 128 * 1024) {
        size = 128 * 1024;
    } else if (size <= 256 * 1024) {
        size = 256 * 1024;
    } else if (size <= 512 * 1024) {
        size = 512 * 1024;
    } else if (size <= 1024 * 1024) {
        size = 1024 * 1024;
    } else if (size <= 4 * 1024 * 1024 || max <= 2 * 1024) {
        // The two shifts round the position down to a multiple of 2 MiB. With 4 KiB blocks,
        // logical block 1000 gives 1000 >> 9 = 1, so the window starts at 2 MiB and covers blocks
        // 512 to 1023. The tests on max bound the window by block size: 1 KiB blocks stop at this
        // branch, 2 KiB blocks at 4 MiB and 4 KiB blocks at 8 MiB.
        start = ((loff_t)ac->ac_o_ex.fe_logical >> (21 - bsbits)) << 21;
        size = 2 * 1024 * 1024;
    } else if (size <= 8 * 1024 * 1024 || max <= 4 * 1024) {
        start = ((loff_t)ac->ac_o_ex.fe_logical >> (22 - bsbits)) << 22;
        size = 4 * 1024 * 1024;
    } else if ((loff_t)ac->ac_o_ex.fe_len <= ((8 << 20) >> bsbits) || max <= 8 * 1024) {
        start = ((loff_t)ac->ac_o_ex.fe_logical >> (23 - bsbits)) << 23;
        size = 8 * 1024 * 1024;
    } else {
        start = (loff_t)ac->ac_o_ex.fe_logical << bsbits;
        size = (loff_t)ac->ac_o_ex.fe_len << bsbits;
    }
    size = size >> bsbits;
    start = start >> bsbits;

    // With small groups (mke2fs -g) a window never spans more than one.
    if (size > (loff_t)EXT4_BLOCKS_PER_GROUP(ac->ac_sb)) {
        size = EXT4_BLOCKS_PER_GROUP(ac->ac_sb);
        // Aligns the smaller window so that it still holds the block asked for: with 256 blocks
        // per group, block 1000 gives 1000 - 232 = 768.
        start = ac->ac_o_ex.fe_logical - ac->ac_o_ex.fe_logical % size;
    }

    // Stay clear of the neighbours.
    if (ar->pleft && start <= ar->lleft) {
        // lleft is the last logical block of the left neighbour. A window of 512 blocks from 512
        // with lleft 599 loses 88 blocks and starts at 600. If lright is 900, the step below then
        // cuts its 424 blocks to 300.
        size -= ar->lleft + 1 - start;
        start = ar->lleft + 1;
    }
    if (ar->pright && start + size - 1 >= ar->lright)
        size -= start + size - ar->lright;
    end = start + size;

    // And of the file's live preallocations.
    rcu_read_lock();
    // RCU keeps the list walkable while entries are removed, and pa_lock keeps one entry steady.
    // The deletion mark is tested before the lock to save taking it, and again under it because it
    // may have been set meanwhile.
    for (ext4_prealloc_space* pa : list_entries(&ei->i_prealloc_list, &ext4_prealloc_space::pa_inode_list)) {
        if (pa->pa_deleted)
            continue;
        spin_lock(&pa->pa_lock);
        if (pa->pa_deleted) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        ext4_lblk_t pa_end = pa->pa_lstart + EXT4_C2B(sbi, pa->pa_len);
        // The caller gets here only after ext4_mb_use_preallocated declined the request, so a live
        // preallocation that covers the block breaks an invariant.
        BUG_ON(!(ac->ac_o_ex.fe_logical >= pa_end || ac->ac_o_ex.fe_logical < pa->pa_lstart));
        if (pa->pa_lstart >= end || pa_end <= start) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        BUG_ON(pa->pa_lstart <= start && pa_end >= end);
        // Entries before the block push the start up, entries after it pull the end down. For
        // block 1000 in the window 512 to 1024, one entry ending at 800 and one starting at 1010
        // leave 800 to 1010.
        if (pa_end <= ac->ac_o_ex.fe_logical) {
            BUG_ON(pa_end < start);
            start = pa_end;
        } else if (pa->pa_lstart > ac->ac_o_ex.fe_logical) {
            BUG_ON(pa->pa_lstart > end);
            end = pa->pa_lstart;
        }
        spin_unlock(&pa->pa_lock);
    }
    rcu_read_unlock();
    size = end - start;

    // A window that misses the block asked for (neighbours a damaged tree
    // reported on the wrong side) would allocate space the request never
    // uses: the request goes unwidened instead.
    if (start + size <= ac->ac_o_ex.fe_logical || start > ac->ac_o_ex.fe_logical) {
        ext4_msg(ac->ac_sb, KERN_ERR, "start %lu, size %lu, fe_logical %lu", (unsigned long)start,
                 (unsigned long)size, (unsigned long)ac->ac_o_ex.fe_logical);
        return;
    }
    BUG_ON(size <= 0 || size > EXT4_BLOCKS_PER_GROUP(ac->ac_sb));

    ac->ac_g_ex.fe_logical = (ext4_lblk_t)start;
    ac->ac_g_ex.fe_len = (ext4_grpblk_t)EXT4_NUM_B2C(sbi, size);

    // A window that adjoins a neighbour is worth trying at the goal.
    if (ar->pright && (ar->lright == (ext4_lblk_t)(start + size))) {
        ext4_get_group_no_and_offset(ac->ac_sb, ar->pright - size, &ac->ac_f_ex.fe_group, &ac->ac_f_ex.fe_start);
        ac->ac_flags |= EXT4_ALLOC_TRY_GOAL;
    }
    if (ar->pleft && (ar->lleft + 1 == start)) {
        ext4_get_group_no_and_offset(ac->ac_sb, ar->pleft + 1, &ac->ac_f_ex.fe_group, &ac->ac_f_ex.fe_start);
        ac->ac_flags |= EXT4_ALLOC_TRY_GOAL;
    }
}

namespace {

// Writes the claim into the on-disk bitmap and group descriptor within the caller's handle. A
// return of -EAGAIN means that the extent overlapped metadata and the caller should search again;
// other errors end the allocation.
int ext4_mb_mark_diskspace_used(ext4_allocation_context* ac, handle_t* handle, unsigned int reserv_clstrs)
{
    super_block* sb = ac->ac_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);
    buffer_head* bitmap_bh = nullptr;
    buffer_head* gdp_bh;
    ext4_group_desc* gdp;
    ext4_fsblk_t block;
    int err, len;

    BUG_ON(ac->ac_status != AC_STATUS_FOUND);
    BUG_ON(ac->ac_b_ex.fe_len <= 0);

    err = -EIO;
    bitmap_bh = ext4_read_block_bitmap(sb, ac->ac_b_ex.fe_group);
    if (!bitmap_bh)
        goto out_err;
    // The journal must be told before a buffer is modified. Access to both buffers is obtained
    // before the first bit changes, so a failure up to here leaves them untouched.
    err = ext4_journal_get_write_access(handle, bitmap_bh);
    if (err)
        goto out_err;

    err = -EIO;
    gdp = ext4_get_group_desc(sb, ac->ac_b_ex.fe_group, &gdp_bh);
    if (!gdp)
        goto out_err;
    err = ext4_journal_get_write_access(handle, gdp_bh);
    if (err)
        goto out_err;

    block = ext4_grp_offs_to_block(sb, &ac->ac_b_ex);
    len = EXT4_C2B(sbi, ac->ac_b_ex.fe_len);
    if (!ext4_data_block_valid(sbi, block, len)) {
        ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)block,
                   (unsigned long long)(block + len));
        // Fence the range off so that no search finds it again.
        ext4_lock_group(sb, ac->ac_b_ex.fe_group);
        ext4_set_bits(bitmap_bh->b_data, ac->ac_b_ex.fe_start, ac->ac_b_ex.fe_len);
        ext4_unlock_group(sb, ac->ac_b_ex.fe_group);
        err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
        // A journal error takes precedence: a retry makes sense only if the fenced range was
        // recorded.
        if (!err)
            err = -EAGAIN;
        goto out_err;
    }

    // Bits, free count and checksums change under one group lock, so that another holder of the
    // lock does not see them disagree.
    ext4_lock_group(sb, ac->ac_b_ex.fe_group);
    ext4_set_bits(bitmap_bh->b_data, ac->ac_b_ex.fe_start, ac->ac_b_ex.fe_len);
    // An uninitialised group's free count is worked out first, since the subtraction below needs a
    // real starting value.
    if (ext4_bg_flag_trusted(sb, gdp, EXT4_BG_BLOCK_UNINIT)) {
        gdp->bg_flags &= cpu_to_le16(~EXT4_BG_BLOCK_UNINIT);
        ext4_free_group_clusters_set(sb, gdp, ext4_free_clusters_after_init(sb, ac->ac_b_ex.fe_group, gdp));
    }
    len = ext4_free_group_clusters(sb, gdp) - ac->ac_b_ex.fe_len;
    ext4_free_group_clusters_set(sb, gdp, len);
    ext4_block_bitmap_csum_set(sb, ac->ac_b_ex.fe_group, gdp, bitmap_bh);
    // The descriptor's checksum comes last because it covers the free count and the bitmap
    // checksum stored just before.
    ext4_group_desc_csum_set(sb, ac->ac_b_ex.fe_group, gdp);
    ext4_unlock_group(sb, ac->ac_b_ex.fe_group);

    // The free count falls by what was claimed, the dirty count by what ext4_mb_new_blocks had
    // reserved. The two lengths can differ.
    percpu_counter_sub(&sbi->s_freeclusters_counter, ac->ac_b_ex.fe_len);
    if (!(ac->ac_flags & EXT4_ALLOC_DELALLOC_RESERVED))
        percpu_counter_sub(&sbi->s_dirtyclusters_counter, reserv_clstrs);
    if (sbi->s_log_groups_per_flex) {
        rcu_read_guard rcu;
        ext4_group_t flex_group = ext4_flex_group(sbi, ac->ac_b_ex.fe_group);
        atomic64_sub(ac->ac_b_ex.fe_len, &ext4_flex_counters(sbi, flex_group)->free_clusters);
    }

    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    if (err)
        goto out_err;
    err = ext4_handle_dirty_metadata(handle, nullptr, gdp_bh);

out_err:
    brelse(bitmap_bh);
    return err;
}

void ext4_mb_collect_stats(ext4_allocation_context* ac)
{
    ext4_incore_super* sbi = EXT4_SB(ac->ac_sb);
    // Single-cluster goals are left out of the statistics. A failed allocation counts as a request
    // but adds no clusters, as the caller sets the length to 0 first.
    if (sbi->s_mb_stats && ac->ac_g_ex.fe_len > 1) {
        atomic_inc(&sbi->s_bal_reqs);
        atomic_add(ac->ac_b_ex.fe_len, &sbi->s_bal_allocated);
        if (ac->ac_b_ex.fe_len >= ac->ac_o_ex.fe_len)
            atomic_inc(&sbi->s_bal_success);
        atomic_add(ac->ac_found, &sbi->s_bal_ex_scanned);
        if (ac->ac_g_ex.fe_start == ac->ac_b_ex.fe_start && ac->ac_g_ex.fe_group == ac->ac_b_ex.fe_group)
            atomic_inc(&sbi->s_bal_goals);
        if (ac->ac_found > sbi->s_mb_max_to_scan)
            atomic_inc(&sbi->s_bal_breaks);
    }
}

// Drops what the context pinned; with `final` also its preallocation use
// and its locality group, which an intermediate release keeps.
void ext4_mb_release_context_parts(ext4_allocation_context* ac, bool final)
{
    if (final)
        ext4_mb_release_context_pa(ac);
    // An intermediate release has to drop these pages because the next claim overwrites both
    // pointers. They are cleared so that the final release does not drop the same reference twice.
    if (ac->ac_bitmap_page) {
        put_page(ac->ac_bitmap_page);
        ac->ac_bitmap_page = nullptr;
    }
    if (ac->ac_buddy_page) {
        put_page(ac->ac_buddy_page);
        ac->ac_buddy_page = nullptr;
    }
    if (final) {
        if (ac->ac_flags & EXT4_ALLOC_GROUP)
            mutex_unlock(&ac->ac_lg->lg_mutex);
        ext4_mb_collect_stats(ac);
    }
}

// Gives idle preallocations back, group by group, until `needed` came back.
int ext4_mb_discard_preallocations(super_block* sb, int needed)
{
    ext4_group_t ngroups = ext4_get_groups_count(sb);
    int freed = 0;
    // A group may give back more than was still needed, so the loop tests for a positive rest. A
    // total of 0 tells the caller that trying again is pointless.
    for (ext4_group_t i = 0; i < ngroups && needed > 0; i++) {
        int ret = ext4_mb_discard_group_preallocations(sb, i, needed);
        freed += ret;
        needed -= ret;
    }
    return freed;
}

}  // namespace

extern "C" {

// Expects the group lock to be held and ac_b_ex to lie in the group loaded in e4b.
void ext4_mb_use_best_found(ext4_allocation_context* ac, ext4_loaded_buddy* e4b)
{
    ext4_mb_use_best_found_locked(ac, e4b);
}

// Searches for the goal and leaves the result in ac_status and ac_b_ex. A return of 0 does not
// mean success: a search that met no load error and found no room also returns 0, so callers must
// test the status.
int ext4_mb_regular_allocator(ext4_allocation_context* ac)
{
    ext4_group_t ngroups, group, i;
    int cr, err = 0;
    ext4_incore_super* sbi;
    super_block* sb;
    ext4_loaded_buddy e4b;

    sb = ac->ac_sb;
    sbi = EXT4_SB(sb);
    ngroups = ext4_get_groups_count(sb);
    // Block-mapped files store 32-bit block numbers, so their search is confined to the groups
    // below s_blockfile_groups.
    if (!ext4_test_inode_flag(ac->ac_inode, EXT4_INODE_EXTENTS))
        ngroups = sbi->s_blockfile_groups;

    BUG_ON(ac->ac_status == AC_STATUS_FOUND);

    // A group whose allocator records cannot be loaded (its bitmap, or
    // another's of the same cache page, unreadable) is passed over: other
    // groups may have the room.  Its error is the allocation's only when
    // none has.
    err = ext4_mb_find_by_goal(ac, &e4b);
    if (ac->ac_status == AC_STATUS_FOUND || (ac->ac_flags & EXT4_ALLOC_GOAL_ONLY))
        goto out;

    // Power-of-two requests can use the buddy directly.
    i = fls(ac->ac_g_ex.fe_len);
    ac->ac_2order = 0;
    if (i >= sbi->s_mb_order2_reqs) {
        if ((ac->ac_g_ex.fe_len & (~(1 << (i - 1)))) == 0)
            ac->ac_2order = (u8)(i - 1);
    }

    // Streaming requests continue where the last one ended, whatever their own goal was. This
    // comes after the attempt at the goal, which needs the original position.
    if (ac->ac_flags & EXT4_ALLOC_STREAM) {
        spin_lock(&sbi->s_md_lock);
        ac->ac_g_ex.fe_group = (ext4_group_t)sbi->s_mb_last_group;
        ac->ac_g_ex.fe_start = (ext4_grpblk_t)sbi->s_mb_last_start;
        spin_unlock(&sbi->s_md_lock);
    }

    cr = ac->ac_2order ? 0 : 1;
repeat:
    // One pass per criterion, each starting at the goal's group and wrapping round: with 8 groups
    // and goal group 6 the order is 6, 7, 0 and on to 5.
    for (; cr < 4 && ac->ac_status == AC_STATUS_CONTINUE; cr++) {
        ac->ac_criteria = (u8)cr;
        group = ac->ac_g_ex.fe_group;
        for (i = 0; i < ngroups; group++, i++) {
            if (group >= ngroups)
                group = 0;
            if (!ext4_mb_good_group(ac, group, cr))
                continue;
            if (int load = ext4_mb_load_buddy(sb, group, &e4b)) {
                err = err ? err : load;
                continue;
            }
            ext4_lock_group(sb, group);
            // The group may have changed while it was unlocked.
            if (!ext4_mb_good_group(ac, group, cr)) {
                ext4_unlock_group(sb, group);
                ext4_mb_unload_buddy(&e4b);
                continue;
            }
            ac->ac_groups_scanned++;
            unsigned long stripe = READ_ONCE(sbi->s_stripe);
            // Orders above the largest buddy order have no buddy bitmap to search, so they fall
            // through to the bitmap scan. With 4 KiB blocks that starts at order 14.
            if (cr == 0 && ac->ac_2order < sb->s_blocksize_bits + 2)
                ext4_mb_simple_scan_group(ac, &e4b);
            else if (cr == 1 && stripe && !(ac->ac_g_ex.fe_len % stripe))
                ext4_mb_scan_aligned(ac, &e4b, stripe);
            else
                ext4_mb_complex_scan_group(ac, &e4b);
            ext4_unlock_group(sb, group);
            ext4_mb_unload_buddy(&e4b);
            if (ac->ac_status != AC_STATUS_CONTINUE)
                break;
        }
    }

    if (ac->ac_b_ex.fe_len > 0 && ac->ac_status != AC_STATUS_FOUND && !(ac->ac_flags & EXT4_ALLOC_FIRST)) {
        // The best found so far, if nobody took it meanwhile.
        ext4_mb_try_best_found(ac, &e4b);
        if (ac->ac_status != AC_STATUS_FOUND) {
            // The remembered extent was taken by someone else. The best is cleared and the status
            // reset, as the passes run only under AC_STATUS_CONTINUE, and a last search accepts
            // whatever is free. EXT4_ALLOC_FIRST also keeps this branch from being entered again,
            // so the restart happens once.
            ac->ac_b_ex.fe_group = 0;
            ac->ac_b_ex.fe_start = 0;
            ac->ac_b_ex.fe_len = 0;
            ac->ac_status = AC_STATUS_CONTINUE;
            ac->ac_flags |= EXT4_ALLOC_FIRST;
            cr = 3;
            atomic_inc(&sbi->s_mb_lost_chunks);
            goto repeat;
        }
    }
out:
    return ac->ac_status == AC_STATUS_FOUND ? 0 : err;
}

// Returns the first block of the extent, or 0 with the error in *errp. Space is reserved first,
// then taken from a preallocation or searched for, then recorded on disk. ar->len is both input
// and output: it ends as the length obtained, or 0 on failure, and the accounting at the end
// relies on that.
ext4_fsblk_t ext4_mb_new_blocks(handle_t* handle, ext4_alloc_request* ar, int* errp)
{
    int freed;
    ext4_allocation_context* ac = nullptr;
    ext4_incore_super* sbi;
    super_block* sb;
    ext4_fsblk_t block = 0;
    unsigned int inquota = 0;
    unsigned int reserv_clstrs = 0;

    sb = ar->inode->i_sb;
    sbi = EXT4_SB(sb);

    if (ext4_test_inode_state(ar->inode, EXT4_STATE_DELALLOC_RESERVED)) {
        ar->flags |= EXT4_ALLOC_DELALLOC_RESERVED;
    } else {
        // Without room for the whole request, ask for less.
        while (ar->len && ext4_claim_free_clusters(sbi, ar->len, ar->flags)) {
            cond_resched();
            // With room for 30 clusters, a request for 100 tries 100, 50 and 25 and goes on with
            // 25. When even one cluster is refused, the length reaches 0 and the loop ends.
            ar->len = ar->len >> 1;
        }
        if (!ar->len) {
            *errp = -ENOSPC;
            return 0;
        }
        // Both copies keep the reserved length, because ar->len changes later and the end of the
        // function has to know how much to give back.
        reserv_clstrs = ar->len;
        inode_add_bytes(ar->inode, (loff_t)EXT4_C2B(sbi, ar->len) << sb->s_blocksize_bits);
        if (ar->flags & EXT4_ALLOC_USE_ROOT_BLOCKS)
            mark_inode_dirty_sync(ar->inode);
        else
            mark_inode_dirty(ar->inode);
        inquota = ar->len;
    }

    // The zeroing matters: a best length of 0, null page pointers and a null locality group are
    // read as "none yet". GFP_NOFS keeps memory reclaim from re-entering the filesystem while the
    // handle is open.
    ac = static_cast<ext4_allocation_context*>(kmem_cache_zalloc(ext4_ac_cachep, GFP_NOFS));
    if (!ac) {
        // A length of 0 makes the code after the label return the whole reservation.
        ar->len = 0;
        *errp = -ENOMEM;
        goto out;
    }

    ext4_mb_initialize_context(ac, ar);
    ac->ac_op = AC_OP_PREALLOC;
    if (!ext4_mb_use_preallocated(ac)) {
        ac->ac_op = AC_OP_ALLOCATE;
        ext4_mb_normalize_request(ac, ar);
    // The label lies inside the branch on purpose: the jumps from below go straight to the search,
    // even if the first extent came from a preallocation.
    repeat:
        *errp = ext4_mb_regular_allocator(ac);
        if (*errp) {
            if (ac->ac_pa && ac->ac_pa->pa_type == MB_INODE_PA)
                ac->ac_pa->pa_free += ac->ac_b_ex.fe_len;
            goto errout;
        }
        // The surplus of a widened request is kept for later.
        if (ac->ac_status == AC_STATUS_FOUND && ac->ac_o_ex.fe_len < ac->ac_b_ex.fe_len)
            ext4_mb_new_preallocation(ac);
    }
    if (likely(ac->ac_status == AC_STATUS_FOUND)) {
        *errp = ext4_mb_mark_diskspace_used(ac, handle, reserv_clstrs);
        if (*errp == -EAGAIN) {
            // The extent overlapped metadata and is fenced off now.
            ext4_mb_release_context_parts(ac, false);
            // The allocator refuses to start with a claimed status, and an old best extent would
            // be compared with the new ones, so both are reset before the retry.
            ac->ac_b_ex.fe_group = 0;
            ac->ac_b_ex.fe_start = 0;
            ac->ac_b_ex.fe_len = 0;
            ac->ac_status = AC_STATUS_CONTINUE;
            goto repeat;
        } else if (*errp) {
            // Nothing was handed out, so clusters taken from an inode preallocation are credited
            // back to it.
            if (ac->ac_pa && ac->ac_pa->pa_type == MB_INODE_PA)
                ac->ac_pa->pa_free += ac->ac_b_ex.fe_len;
            goto errout;
        } else {
            block = ext4_grp_offs_to_block(sb, &ac->ac_b_ex);
            ar->len = ac->ac_b_ex.fe_len;
        }
    } else {
        // No group had room. Space held by idle preallocations is released and the search repeated
        // as long as something came back.
        freed = ext4_mb_discard_preallocations(sb, ac->ac_o_ex.fe_len);
        if (freed)
            goto repeat;
        *errp = -ENOSPC;
    }

errout:
    if (*errp) {
        ac->ac_b_ex.fe_len = 0;
        ar->len = 0;
    }
    // This unlocks the locality group and reads the context for the statistics, so it must come
    // before the context is freed.
    ext4_mb_release_context_parts(ac, true);
out:
    if (ac)
        kmem_cache_free(ext4_ac_cachep, ac);
    // Takes the undelivered part off the inode's byte count again: 64 clusters reserved and 48
    // obtained give back 16.
    if (inquota && ar->len < inquota)
        inode_sub_bytes(ar->inode, (loff_t)EXT4_C2B(sbi, inquota - ar->len) << sb->s_blocksize_bits);
    if (!ar->len) {
        // On success ext4_mb_mark_diskspace_used has already dropped the reservation, so it is
        // returned here only when nothing was allocated.
        if (!ext4_test_inode_state(ar->inode, EXT4_STATE_DELALLOC_RESERVED))
            percpu_counter_sub(&sbi->s_dirtyclusters_counter, reserv_clstrs);
    }
    if (inquota && ar->len < inquota)
        mark_inode_dirty_sync(ar->inode);
    return block;
}

}  // extern "C"
