// Preallocations: the surplus of a widened allocation kept for the file's
// next writes (inode preallocations) or for the small files of one CPU
// (group preallocations in size buckets of a locality group), reserved in
// the in-core bitmap only; used, re-filed, and given back on truncation,
// close, long buckets and full filesystems.
#include "mballoc_internal.h"
#include <drelm/slab.h>
#include <drelm/sched.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/rculist.h>

extern "C" {
// Cache for the preallocation records. ext4_mb_new_inode_pa and ext4_mb_new_group_pa allocate from
// it, and ext4_mb_pa_callback is where a record returns to it. Whichever path turns pa_deleted
// from 0 to 1 under pa_lock takes over unlinking the record from both its lists and giving it up;
// a path that finds the flag already set must leave the record alone.
kmem_cache* ext4_pspace_cachep;
}

namespace {

ext4_prealloc_space* pa_of_rcu(rcu_head* head) { return container_of(head, ext4_prealloc_space, u.pa_rcu); }

void ext4_mb_pa_callback(rcu_head* head)
{
    kmem_cache_free(ext4_pspace_cachep, pa_of_rcu(head));
}

void ext4_mb_free_pa_later(ext4_prealloc_space* pa) { call_rcu_sched(&pa->u.pa_rcu, ext4_mb_pa_callback); }

// The bucket of a group preallocation with `free` clusters.
int lg_order(int free)
{
    // The bucket is the position of the highest set bit: 6 clusters give fls 3 and so bucket 2,
    // which holds 4 to 7 clusters. Larger counts than the table covers share the last bucket.
    // `free` must not be 0, since that would yield index -1.
    int order = fls(free) - 1;
    return order > PREALLOC_TB_SIZE - 1 ? PREALLOC_TB_SIZE - 1 : order;
}

// Serves a request from the place in the preallocation that matches its logical block, so file
// order and disk order stay aligned. The result can be shorter than the request. With one-block
// clusters, a record at logical 100, physical 5000, length 64, asked for 20 blocks at logical 150,
// gives start 5050, end min(5064, 5070) and so 14 clusters.
void ext4_mb_use_inode_pa(ext4_allocation_context* ac, ext4_prealloc_space* pa)
{
    ext4_incore_super* sbi = EXT4_SB(ac->ac_sb);
    ext4_fsblk_t start = pa->pa_pstart + (ac->ac_o_ex.fe_logical - pa->pa_lstart);
    ext4_fsblk_t end = min(pa->pa_pstart + EXT4_C2B(sbi, pa->pa_len), start + EXT4_C2B(sbi, ac->ac_o_ex.fe_len));
    int len = (int)EXT4_NUM_B2C(sbi, end - start);
    ext4_get_group_no_and_offset(ac->ac_sb, start, &ac->ac_b_ex.fe_group, &ac->ac_b_ex.fe_start);
    ac->ac_b_ex.fe_len = len;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_pa = pa;

    BUG_ON(start < pa->pa_pstart);
    BUG_ON(end > pa->pa_pstart + EXT4_C2B(sbi, pa->pa_len));
    BUG_ON(pa->pa_free < len);
    // Only the free count changes here; pa_pstart and pa_len of an inode preallocation stay fixed
    // for its whole life. Which clusters are used is therefore not recorded in the record, and
    // ext4_mb_release_inode_pa has to work it out from the bitmap.
    pa->pa_free -= len;
}

// Takes the clusters from the front of the record, whatever the file's logical block. There is no
// length check here: the search in ext4_mb_use_preallocated accepts only records with enough free
// clusters, and ext4_mb_new_group_pa insists that the found extent is longer than the request.
void ext4_mb_use_group_pa(ext4_allocation_context* ac, ext4_prealloc_space* pa)
{
    unsigned int len = ac->ac_o_ex.fe_len;
    ext4_get_group_no_and_offset(ac->ac_sb, pa->pa_pstart, &ac->ac_b_ex.fe_group, &ac->ac_b_ex.fe_start);
    ac->ac_b_ex.fe_len = (ext4_grpblk_t)len;
    ac->ac_status = AC_STATUS_FOUND;
    ac->ac_pa = pa;
    // The start and free count move at release, once the blocks are on
    // disk: a buddy built meanwhile must still see them as taken.
}

// A preallocation made before its group's bitmap was found damaged: the
// group gives nothing out any more.
bool ext4_mb_pa_in_corrupt_group(super_block* sb, ext4_prealloc_space* pa)
{
    return EXT4_MB_GRP_BBITMAP_CORRUPT(ext4_get_group_info(sb, ext4_get_group_number(sb, pa->pa_pstart)));
}

// The nearer of two group preallocations to the goal block.
ext4_prealloc_space* ext4_mb_check_group_pa(ext4_fsblk_t goal_block, ext4_prealloc_space* pa,
                                            ext4_prealloc_space* cpa)
{
    // The current candidate holds one reference in pa_count, which keeps the discard paths off it
    // after the search drops pa_lock and moves on to other buckets.
    if (!cpa) {
        atomic_inc(&pa->pa_count);
        return pa;
    }
    s32 cur_distance = (s32)((u32)goal_block - (u32)cpa->pa_pstart);
    s32 new_distance = (s32)((u32)goal_block - (u32)pa->pa_pstart);
    if (cur_distance < 0)
        cur_distance = -cur_distance;
    if (new_distance < 0)
        new_distance = -new_distance;
    // With the goal at 1000, a candidate at 1100 and a new record at 950, the distances are 100
    // and 50, so the new one wins and the reference moves over to it. On a tie the earlier
    // candidate stays.
    if (cur_distance <= new_distance)
        return cpa;
    atomic_dec(&cpa->pa_count);
    atomic_inc(&pa->pa_count);
    return pa;
}

int ext4_mb_new_inode_pa(ext4_allocation_context* ac)
{
    super_block* sb = ac->ac_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);

    // There must be a surplus to keep. If the found extent were no longer than the request, the
    // record would be empty from the start.
    BUG_ON(ac->ac_o_ex.fe_len >= ac->ac_b_ex.fe_len);
    BUG_ON(ac->ac_status != AC_STATUS_FOUND);
    BUG_ON(!S_ISREG(ac->ac_inode->i_mode));

    auto* pa = static_cast<ext4_prealloc_space*>(kmem_cache_alloc(ext4_pspace_cachep, GFP_NOFS));
    if (pa == nullptr)
        return -ENOMEM;

    if (ac->ac_b_ex.fe_len < ac->ac_g_ex.fe_len) {
        // Less than the window: place it so that it still covers the
        // requested block.
        BUG_ON(ac->ac_g_ex.fe_logical > ac->ac_o_ex.fe_logical);
        BUG_ON(ac->ac_g_ex.fe_len < ac->ac_o_ex.fe_len);
        ext4_lblk_t winl = ac->ac_o_ex.fe_logical - ac->ac_g_ex.fe_logical;
        ext4_lblk_t wins = EXT4_C2B(sbi, ac->ac_b_ex.fe_len - ac->ac_o_ex.fe_len);
        ext4_lblk_t win = min(winl, wins);
        // With one-block clusters, take a window from logical 0 of 1024, a request for 8 blocks at
        // 700 and a found extent of 512. The start may move back by at most min(700, 504) = 504
        // blocks, or the request's end would fall outside. The remainder 700 % 512 = 188 is
        // smaller, so moving back by 188 puts the start at 512, a multiple of the extent's length.
        ext4_lblk_t offs = ac->ac_o_ex.fe_logical % EXT4_C2B(sbi, ac->ac_b_ex.fe_len);
        if (offs && offs < win)
            win = offs;
        ac->ac_b_ex.fe_logical = ac->ac_o_ex.fe_logical - EXT4_NUM_B2C(sbi, win);
        BUG_ON(ac->ac_o_ex.fe_logical < ac->ac_b_ex.fe_logical);
        BUG_ON(ac->ac_o_ex.fe_len > ac->ac_b_ex.fe_len);
    }

    // Saves the whole found extent, because ext4_mb_use_inode_pa below overwrites ac_b_ex with
    // just the part that serves the request.
    ac->ac_f_ex = ac->ac_b_ex;
    pa->pa_lstart = ac->ac_b_ex.fe_logical;
    pa->pa_pstart = ext4_grp_offs_to_block(sb, &ac->ac_b_ex);
    pa->pa_len = ac->ac_b_ex.fe_len;
    pa->pa_free = pa->pa_len;
    // This first reference belongs to the allocation context through ac_pa;
    // ext4_mb_release_context_pa drops it.
    atomic_set(&pa->pa_count, 1);
    spin_lock_init(&pa->pa_lock);
    INIT_LIST_HEAD(&pa->pa_inode_list);
    INIT_LIST_HEAD(&pa->pa_group_list);
    pa->pa_deleted = 0;
    pa->pa_type = MB_INODE_PA;

    // The record is on no list yet, so nobody else can reach it and pa_lock is not needed. Doing
    // this first also means pa_free is down to the surplus when it is added to s_mb_preallocated.
    ext4_mb_use_inode_pa(ac, pa);
    atomic_add(pa->pa_free, &sbi->s_mb_preallocated);

    ext4_incore_inode* ei = EXT4_I(ac->ac_inode);
    ext4_groupinfo* grp = ext4_get_group_info(sb, ac->ac_b_ex.fe_group);
    // pa_obj_lock names the lock that guards pa_inode_list: the inode's lock here, the locality
    // group's for group records. Shared code such as ext4_mb_put_pa can then unlink either type
    // without telling them apart.
    pa->pa_obj_lock = &ei->i_prealloc_lock;
    pa->pa_inode = ac->ac_inode;

    ext4_lock_group(sb, ac->ac_b_ex.fe_group);
    list_add(&pa->pa_group_list, &grp->bb_prealloc_list);
    ext4_unlock_group(sb, ac->ac_b_ex.fe_group);

    spin_lock_guard g(pa->pa_obj_lock);
    list_add_rcu(&pa->pa_inode_list, &ei->i_prealloc_list);
    return 0;
}

int ext4_mb_new_group_pa(ext4_allocation_context* ac)
{
    super_block* sb = ac->ac_sb;

    BUG_ON(ac->ac_o_ex.fe_len >= ac->ac_b_ex.fe_len);
    BUG_ON(ac->ac_status != AC_STATUS_FOUND);
    BUG_ON(!S_ISREG(ac->ac_inode->i_mode));
    BUG_ON(ext4_pspace_cachep == nullptr);

    auto* pa = static_cast<ext4_prealloc_space*>(kmem_cache_alloc(ext4_pspace_cachep, GFP_NOFS));
    if (pa == nullptr)
        return -ENOMEM;

    ac->ac_f_ex = ac->ac_b_ex;
    pa->pa_pstart = ext4_grp_offs_to_block(sb, &ac->ac_b_ex);
    // A group record serves many files and has no file position, so pa_lstart merely starts out as
    // the physical start. The lookup by logical block walks the inode's list alone and does not
    // meet these records.
    pa->pa_lstart = (ext4_lblk_t)pa->pa_pstart;
    pa->pa_len = ac->ac_b_ex.fe_len;
    pa->pa_free = pa->pa_len;
    atomic_set(&pa->pa_count, 1);
    spin_lock_init(&pa->pa_lock);
    INIT_LIST_HEAD(&pa->pa_inode_list);
    INIT_LIST_HEAD(&pa->pa_group_list);
    pa->pa_deleted = 0;
    pa->pa_type = MB_GROUP_PA;

    ext4_mb_use_group_pa(ac, pa);
    // Unlike the inode case, pa_free still counts the clusters just handed out, because
    // ext4_mb_use_group_pa leaves it for the release to lower.
    atomic_add(pa->pa_free, &EXT4_SB(sb)->s_mb_preallocated);

    ext4_groupinfo* grp = ext4_get_group_info(sb, ac->ac_b_ex.fe_group);
    ext4_locality_group* lg = ac->ac_lg;
    BUG_ON(lg == nullptr);
    pa->pa_obj_lock = &lg->lg_prealloc_lock;
    pa->pa_inode = nullptr;

    ext4_lock_group(sb, ac->ac_b_ex.fe_group);
    list_add(&pa->pa_group_list, &grp->bb_prealloc_list);
    ext4_unlock_group(sb, ac->ac_b_ex.fe_group);
    // It enters a bucket of the locality group at release.
    return 0;
}

// Gives the clusters of an inode preallocation that the on-disk bitmap
// still shows free back to the buddy.
int ext4_mb_release_inode_pa(ext4_loaded_buddy* e4b, buffer_head* bitmap_bh, ext4_prealloc_space* pa)
{
    super_block* sb = e4b->bd_sb;
    ext4_incore_super* sbi = EXT4_SB(sb);
    ext4_group_t group;
    ext4_grpblk_t bit;
    int free = 0;

    BUG_ON(pa->pa_deleted == 0);
    ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, &bit);
    BUG_ON(group != e4b->bd_group && pa->pa_len != 0);
    int end = bit + pa->pa_len;

    while (bit < end) {
        // Clusters already set in the on-disk bitmap belong to files and must stay taken; the
        // clear runs between them go back to the buddy. For bits 100 to 107 with 100 to 102 set,
        // the first clear bit is 103, the next set one is the limit 108, and 5 clusters are freed.
        bit = mb_find_next_zero_bit(bitmap_bh->b_data, end, bit);
        if (bit >= end)
            break;
        int next = mb_find_next_bit(bitmap_bh->b_data, end, bit);
        free += next - bit;
        mb_free_blocks(pa->pa_inode, e4b, bit, next - bit);
        // The bit at `next` is either set or past the range, so the scan can resume one beyond it.
        bit = next + 1;
    }
    // The bitmap decides what is freed; pa_free serves only as a cross-check. The caller holds the
    // group lock, hence the error call meant for a locked group.
    if (free != pa->pa_free) {
        ext4_msg(sb, KERN_CRIT, "pa %p: logic %lu, phys. %lu, len %lu", pa, (unsigned long)pa->pa_lstart,
                 (unsigned long)pa->pa_pstart, (unsigned long)pa->pa_len);
        ext4_grp_locked_error(sb, group, 0, 0, "free %u, pa_free %u", free, pa->pa_free);
    }
    atomic_add(free, &sbi->s_mb_discarded);
    return 0;
}

int ext4_mb_release_group_pa(ext4_loaded_buddy* e4b, ext4_prealloc_space* pa)
{
    super_block* sb = e4b->bd_sb;
    ext4_group_t group;
    ext4_grpblk_t bit;

    BUG_ON(pa->pa_deleted == 0);
    ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, &bit);
    // A used-up group record has length 0 and a start just past its last cluster, which may
    // already lie in the next group, so a group mismatch counts only when something is left.
    BUG_ON(group != e4b->bd_group && pa->pa_len != 0);
    // No bitmap scan is needed: the release step cuts used clusters off the front, so what remains
    // from pa_pstart on is all unused. pa_inode is null for these records.
    mb_free_blocks(pa->pa_inode, e4b, bit, pa->pa_len);
    atomic_add(pa->pa_len, &EXT4_SB(sb)->s_mb_discarded);
    return 0;
}

// Keeps a bucket at 5 idle records.
void ext4_mb_discard_lg_preallocations(super_block* sb, ext4_locality_group* lg, int order, int total_entries)
{
    ext4_group_t group = 0;
    ext4_loaded_buddy e4b;
    LIST_HEAD(discard_list);

    spin_lock(&lg->lg_prealloc_lock);
    for (ext4_prealloc_space* pa : list_entries(&lg->lg_prealloc_list[order], &ext4_prealloc_space::pa_inode_list)) {
        spin_lock(&pa->pa_lock);
        // Records in use, or already claimed by another path, are passed over, so the bucket can
        // stay above 5 entries. With 9 entries and enough idle ones, 4 are removed.
        if (atomic_read(&pa->pa_count) || pa->pa_deleted) {
            spin_unlock(&pa->pa_lock);
            continue;
        }
        pa->pa_deleted = 1;
        spin_unlock(&pa->pa_lock);
        // list_del_rcu leaves the record's next pointer intact, so a lockless reader standing on
        // this record can still move on along the bucket.
        list_del_rcu(&pa->pa_inode_list);
        list_add(&pa->u.pa_tmp_list, &discard_list);
        total_entries--;
        if (total_entries <= 5)
            break;
    }
    // The bucket's lock must be dropped before any group lock is taken:
    // ext4_mb_discard_group_preallocations takes pa_obj_lock while holding the group lock, and
    // nesting them the other way round here could deadlock.
    spin_unlock(&lg->lg_prealloc_lock);

    while (!list_empty(&discard_list)) {
        ext4_prealloc_space* pa = list_entry(discard_list.next, ext4_prealloc_space, u.pa_tmp_list);
        list_del(&pa->u.pa_tmp_list);
        ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, nullptr);
        if (ext4_mb_load_buddy(sb, group, &e4b)) {
            ext4_error(sb, "Error loading buddy information for %u", group);
            continue;
        }
        ext4_lock_group(sb, group);
        list_del(&pa->pa_group_list);
        ext4_mb_release_group_pa(&e4b, pa);
        ext4_unlock_group(sb, group);
        ext4_mb_unload_buddy(&e4b);
        ext4_mb_free_pa_later(pa);
    }
}

// Files a group preallocation in its bucket, ordered by free clusters.
void ext4_mb_add_n_trim(ext4_allocation_context* ac)
{
    super_block* sb = ac->ac_sb;
    ext4_locality_group* lg = ac->ac_lg;
    ext4_prealloc_space* pa = ac->ac_pa;
    int order = lg_order(pa->pa_free);
    // Starts at 1 for the record being filed; the loop adds the live entries already there and
    // leaves out deleted ones.
    int lg_prealloc_count = 1;
    bool added = false;

    spin_lock(&lg->lg_prealloc_lock);
    for (ext4_prealloc_space* tmp_pa :
         list_entries(&lg->lg_prealloc_list[order], &ext4_prealloc_space::pa_inode_list)) {
        spin_lock(&tmp_pa->pa_lock);
        if (tmp_pa->pa_deleted) {
            spin_unlock(&tmp_pa->pa_lock);
            continue;
        }
        // Inserting before the first larger record keeps the bucket in ascending order. The walk
        // goes on afterwards only to finish the count.
        if (!added && pa->pa_free < tmp_pa->pa_free) {
            list_add_tail_rcu(&pa->pa_inode_list, &tmp_pa->pa_inode_list);
            added = true;
        }
        spin_unlock(&tmp_pa->pa_lock);
        lg_prealloc_count++;
    }
    if (!added)
        list_add_tail_rcu(&pa->pa_inode_list, &lg->lg_prealloc_list[order]);
    spin_unlock(&lg->lg_prealloc_lock);

    // The record just filed cannot be trimmed by this call, because the context still holds its
    // reference until ext4_mb_put_pa runs.
    if (lg_prealloc_count > 8)
        ext4_mb_discard_lg_preallocations(sb, lg, order, lg_prealloc_count);
}

}  // namespace

extern "C" {

// Tries the file's own preallocations first, then, for group allocations, the buckets of the
// locality group. Returns 1 with the extent in ac_b_ex and a reference held through ac_pa, which
// ext4_mb_release_context_pa must drop; returns 0 if the request needs a regular search.
int ext4_mb_use_preallocated(ext4_allocation_context* ac)
{
    ext4_incore_super* sbi = EXT4_SB(ac->ac_sb);
    ext4_incore_inode* ei = EXT4_I(ac->ac_inode);

    if (!(ac->ac_flags & EXT4_ALLOC_DATA))
        return 0;

    rcu_read_lock();
    for (ext4_prealloc_space* pa : list_entries(&ei->i_prealloc_list, &ext4_prealloc_space::pa_inode_list)) {
        if (ac->ac_o_ex.fe_logical < pa->pa_lstart ||
            ac->ac_o_ex.fe_logical >= (pa->pa_lstart + EXT4_C2B(sbi, pa->pa_len)))
            continue;
        // Block-mapped files cannot address blocks past 2^32 - 1.
        if (!(ext4_test_inode_flag(ac->ac_inode, EXT4_INODE_EXTENTS)) &&
            (pa->pa_pstart + EXT4_C2B(sbi, pa->pa_len) > 0xffffffffull))
            continue;
        if (unlikely(ext4_mb_pa_in_corrupt_group(ac->ac_sb, pa))) {
            // Allocated afresh, and not widened over the preallocation.
            ac->ac_flags |= EXT4_ALLOC_NO_PREALLOC;
            continue;
        }
        spin_lock(&pa->pa_lock);
        // Tested under pa_lock, together with taking the reference, because a discard sets
        // pa_deleted under the same lock only after seeing a count of 0.
        if (pa->pa_deleted == 0 && pa->pa_free) {
            atomic_inc(&pa->pa_count);
            ext4_mb_use_inode_pa(ac, pa);
            spin_unlock(&pa->pa_lock);
            ac->ac_criteria = 10;
            rcu_read_unlock();
            return 1;
        }
        spin_unlock(&pa->pa_lock);
    }
    rcu_read_unlock();

    if (!(ac->ac_flags & EXT4_ALLOC_GROUP))
        return 0;
    ext4_locality_group* lg = ac->ac_lg;
    if (lg == nullptr)
        return 0;
    int order = lg_order(ac->ac_o_ex.fe_len);
    ext4_fsblk_t goal_block = ext4_grp_offs_to_block(ac->ac_sb, &ac->ac_g_ex);
    ext4_prealloc_space* cpa = nullptr;

    // Smaller buckets cannot hold a fit. The first one searched may still contain records that are
    // too small, such as 4 free clusters for a request of 6, so pa_free is compared as well. All
    // larger buckets are visited too, since the choice goes by distance from the goal and not by
    // size.
    for (int i = order; i < PREALLOC_TB_SIZE; i++) {
        rcu_read_lock();
        for (ext4_prealloc_space* pa :
             list_entries(&lg->lg_prealloc_list[i], &ext4_prealloc_space::pa_inode_list)) {
            if (unlikely(ext4_mb_pa_in_corrupt_group(ac->ac_sb, pa)))
                continue;
            spin_lock(&pa->pa_lock);
            if (pa->pa_deleted == 0 && pa->pa_free >= ac->ac_o_ex.fe_len)
                cpa = ext4_mb_check_group_pa(goal_block, pa, cpa);
            spin_unlock(&pa->pa_lock);
        }
        rcu_read_unlock();
    }
    if (cpa) {
        ext4_mb_use_group_pa(ac, cpa);
        ac->ac_criteria = 20;
        return 1;
    }
    return 0;
}

void ext4_mb_new_preallocation(ext4_allocation_context* ac)
{
    // Without memory the whole extent is simply used.
    if (ac->ac_flags & EXT4_ALLOC_GROUP)
        ext4_mb_new_group_pa(ac);
    else
        ext4_mb_new_inode_pa(ac);
}

void ext4_mb_put_pa(ext4_allocation_context* ac, super_block* sb, ext4_prealloc_space* pa)
{
    ext4_group_t grp;
    ext4_fsblk_t grp_blk;

    if (!atomic_dec_and_test(&pa->pa_count) || pa->pa_free != 0)
        return;

    spin_lock(&pa->pa_lock);
    if (pa->pa_deleted == 1) {
        spin_unlock(&pa->pa_lock);
        return;
    }
    pa->pa_deleted = 1;
    spin_unlock(&pa->pa_lock);

    grp_blk = pa->pa_pstart;
    // A used-up group preallocation's start points just past its end.
    if (pa->pa_type == MB_GROUP_PA)
        grp_blk--;
    ext4_get_group_no_and_offset(sb, grp_blk, &grp, nullptr);

    ext4_lock_group(sb, grp);
    list_del(&pa->pa_group_list);
    ext4_unlock_group(sb, grp);

    spin_lock(pa->pa_obj_lock);
    list_del_rcu(&pa->pa_inode_list);
    spin_unlock(pa->pa_obj_lock);

    ext4_mb_free_pa_later(pa);
    (void)ac;
}

// Ends the context's use of its preallocation. A group record is first cut down and re-filed, and
// only then is the reference dropped, so that it cannot be discarded while it moves between
// buckets.
void ext4_mb_release_context_pa(ext4_allocation_context* ac)
{
    ext4_incore_super* sbi = EXT4_SB(ac->ac_sb);
    ext4_prealloc_space* pa = ac->ac_pa;
    if (!pa)
        return;
    if (pa->pa_type == MB_GROUP_PA) {
        spin_lock(&pa->pa_lock);
        // Moves the front of the record past the clusters just used. With one-block clusters, a
        // start of 1000 with 512 free becomes 1010 with 502 free after 10 are taken.
        pa->pa_pstart += EXT4_C2B(sbi, ac->ac_b_ex.fe_len);
        pa->pa_lstart += EXT4_C2B(sbi, ac->ac_b_ex.fe_len);
        pa->pa_free -= ac->ac_b_ex.fe_len;
        pa->pa_len -= ac->ac_b_ex.fe_len;
        spin_unlock(&pa->pa_lock);
    }
    // Fewer free clusters can mean another bucket: 20 free belong in bucket 4, but the 12 left
    // after using 8 belong in bucket 3. A new record is in no bucket yet, and unlinking its
    // self-linked list head is harmless. An emptied record is not re-filed; ext4_mb_put_pa unlinks
    // it.
    if (pa->pa_type == MB_GROUP_PA && likely(pa->pa_free)) {
        spin_lock(pa->pa_obj_lock);
        list_del_rcu(&pa->pa_inode_list);
        spin_unlock(pa->pa_obj_lock);
        ext4_mb_add_n_trim(ac);
    }
    ext4_mb_put_pa(ac, ac->ac_sb, pa);
    ac->ac_pa = nullptr;
}

// Gives back the idle preallocations of one group, of both types, and returns the number of
// clusters they had free by their own count. Returns 0 if there are none or if the bitmap or buddy
// cannot be loaded.
int ext4_mb_discard_group_preallocations(super_block* sb, ext4_group_t group, int needed)
{
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    buffer_head* bitmap_bh = nullptr;
    ext4_loaded_buddy e4b;
    LIST_HEAD(list);
    int busy = 0;
    int free = 0;

    if (list_empty(&grp->bb_prealloc_list))
        return 0;

    bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (bitmap_bh == nullptr) {
        ext4_error(sb, "Error reading block bitmap for %u", group);
        return 0;
    }
    if (ext4_mb_load_buddy(sb, group, &e4b)) {
        ext4_error(sb, "Error loading buddy information for %u", group);
        put_bh(bitmap_bh);
        return 0;
    }

    // Zero asks for everything. One more than a group's clusters is a target that cannot be
    // reached, so the passes go on until one meets no busy record.
    if (needed == 0)
        needed = EXT4_CLUSTERS_PER_GROUP(sb) + 1;

    INIT_LIST_HEAD(&list);
repeat:
    ext4_lock_group(sb, group);
    {
        list_head* pos = grp->bb_prealloc_list.next;
        while (pos != &grp->bb_prealloc_list) {
            ext4_prealloc_space* pa = list_entry(pos, ext4_prealloc_space, pa_group_list);
            pos = pos->next;
            spin_lock(&pa->pa_lock);
            if (atomic_read(&pa->pa_count)) {
                spin_unlock(&pa->pa_lock);
                busy = 1;
                continue;
            }
            // Claimed by another path, which will take the group lock itself to unlink it from
            // this list.
            if (pa->pa_deleted) {
                spin_unlock(&pa->pa_lock);
                continue;
            }
            pa->pa_deleted = 1;
            free += pa->pa_free;
            spin_unlock(&pa->pa_lock);
            list_del(&pa->pa_group_list);
            list_add(&pa->u.pa_tmp_list, &list);
        }
    }

    // Records collected so far stay on the private list and in `free`, so a further pass only adds
    // to them. Dropping the group lock lets the holders of busy records get on with their work.
    if (free < needed && busy) {
        busy = 0;
        ext4_unlock_group(sb, group);
        cond_resched();
        goto repeat;
    }

    while (!list_empty(&list)) {
        ext4_prealloc_space* pa = list_entry(list.next, ext4_prealloc_space, u.pa_tmp_list);
        list_del(&pa->u.pa_tmp_list);
        spin_lock(pa->pa_obj_lock);
        list_del_rcu(&pa->pa_inode_list);
        spin_unlock(pa->pa_obj_lock);
        if (pa->pa_type == MB_GROUP_PA)
            ext4_mb_release_group_pa(&e4b, pa);
        else
            ext4_mb_release_inode_pa(&e4b, bitmap_bh, pa);
        ext4_mb_free_pa_later(pa);
    }

    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    put_bh(bitmap_bh);
    return free;
}

// Drops all preallocations of a regular file in two stages: claim them under the inode's lock,
// then return their clusters group by group. Until the second stage they stay on their group's
// list, where a group discard skips them because pa_deleted is set.
void ext4_discard_preallocations(inode* i)
{
    ext4_incore_inode* ei = EXT4_I(i);
    super_block* sb = i->i_sb;
    ext4_loaded_buddy e4b;
    ext4_group_t group = 0;
    LIST_HEAD(list);

    if (!S_ISREG(i->i_mode))
        return;

repeat:
    spin_lock(&ei->i_prealloc_lock);
    while (!list_empty(&ei->i_prealloc_list)) {
        ext4_prealloc_space* pa = list_entry(ei->i_prealloc_list.next, ext4_prealloc_space, pa_inode_list);
        BUG_ON(pa->pa_obj_lock != &ei->i_prealloc_lock);
        spin_lock(&pa->pa_lock);
        if (atomic_read(&pa->pa_count)) {
            // In use by a racing allocation of this file: wait for it.
            spin_unlock(&pa->pa_lock);
            // Both spinlocks must be released before sleeping. The scan then restarts from the
            // head, since the list may have changed; records already claimed are on the private
            // list and are kept.
            spin_unlock(&ei->i_prealloc_lock);
            printk(KERN_ERR "uh-oh! used pa while discarding\n");
            WARN_ON(1);
            schedule_timeout_uninterruptible(HZ);
            goto repeat;
        }
        if (pa->pa_deleted == 0) {
            pa->pa_deleted = 1;
            spin_unlock(&pa->pa_lock);
            list_del_rcu(&pa->pa_inode_list);
            list_add(&pa->u.pa_tmp_list, &list);
            continue;
        }
        // Someone else is discarding it and may still be unlinking it.
        spin_unlock(&pa->pa_lock);
        spin_unlock(&ei->i_prealloc_lock);
        schedule_timeout_uninterruptible(HZ);
        goto repeat;
    }
    // Released before the group locks below, because the group discard nests the two in the
    // opposite order.
    spin_unlock(&ei->i_prealloc_lock);

    while (!list_empty(&list)) {
        ext4_prealloc_space* pa = list_entry(list.next, ext4_prealloc_space, u.pa_tmp_list);
        list_del(&pa->u.pa_tmp_list);
        BUG_ON(pa->pa_type != MB_INODE_PA);
        ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, nullptr);

        if (ext4_mb_load_buddy(sb, group, &e4b)) {
            ext4_error(sb, "Error loading buddy information for %u", group);
            continue;
        }
        buffer_head* bitmap_bh = ext4_read_block_bitmap(sb, group);
        if (bitmap_bh == nullptr) {
            ext4_error(sb, "Error reading block bitmap for %u", group);
            ext4_mb_unload_buddy(&e4b);
            continue;
        }
        // The unlinking from the group's list and the return to the buddy happen under one hold of
        // the group lock, so others who take that lock see either the preallocation or the freed
        // clusters.
        ext4_lock_group(sb, group);
        list_del(&pa->pa_group_list);
        ext4_mb_release_inode_pa(&e4b, bitmap_bh, pa);
        ext4_unlock_group(sb, group);
        ext4_mb_unload_buddy(&e4b);
        put_bh(bitmap_bh);
        ext4_mb_free_pa_later(pa);
    }
}

}  // extern "C"
