// The allocator's per-group records and buddy data: for each group an
// in-core copy of the block bitmap (with preallocations and not yet
// committed frees marked used) and a buddy block of free power-of-two
// chunks, both in the page cache of an internal inode, rebuilt from disk
// when evicted; and the primitives that take extents out of the buddy
// and give them back.
#include "mballoc_internal.h"
#include <drelm/slab.h>
#include <drelm/log2.h>
#include <drelm/string.h>

namespace {

// The number of a cluster's chunk order bits; the largest order with a
// free chunk, -1 when none.
void mb_set_largest_free_order(super_block* sb, ext4_groupinfo* grp)
{
    // Must run after each change to bb_counters. The scan goes from the top order,
    // s_blocksize_bits + 1, down, so the first non-zero counter is the answer; a group with no
    // free chunk keeps -1.
    grp->bb_largest_free_order = -1;
    for (int i = sb->s_blocksize_bits + 1; i >= 0; i--) {
        if (grp->bb_counters[i] > 0) {
            grp->bb_largest_free_order = i;
            break;
        }
    }
}

// Marks a free run as the largest aligned chunks that fit it.
void ext4_mb_mark_free_simple(super_block* sb, void* buddy, ext4_grpblk_t first, ext4_grpblk_t len,
                              ext4_groupinfo* grp)
{
    // The chunk order is the smaller of the alignment of first and the largest power of two within
    // len. For first 5 and len 11 the steps are cluster 5 at order 0, clusters 6-7 at order 1 (bit
    // 3) and clusters 8-15 at order 3 (bit 1). The caller must have set the buddy block to all
    // ones, because just the bits of free chunks are cleared here.
    ext4_incore_super* sbi = EXT4_SB(sb);
    // The border bit caps the order at s_blocksize_bits + 1 and keeps __builtin_ctz away from
    // zero, for which it is undefined, when first is 0. With 4K blocks an empty group of 32768
    // clusters becomes four chunks of order 13.
    unsigned int border = 2u << sb->s_blocksize_bits;
    BUG_ON(len > (ext4_grpblk_t)EXT4_CLUSTERS_PER_GROUP(sb));
    while (len > 0) {
        // The alignment of the position, and the size of what is left.
        int max = __builtin_ctz((unsigned)first | border);
        int min = fls(len) - 1;
        if (max < min)
            min = max;
        // Order 0 has no bits in the buddy block, since the bitmap itself serves as that level, so
        // a single cluster is just counted.
        grp->bb_counters[min]++;
        if (min > 0)
            mb_clear_bit(first >> min, static_cast<char*>(buddy) + sbi->s_mb_offsets[min]);
        len -= 1 << min;
        first += 1 << min;
    }
}

// Frees marked in the freed-extent tree count as used until their commit.
void ext4_mb_generate_from_freelist(super_block* sb, void* bitmap, ext4_group_t group)
{
    // The on-disk bitmap may already show these clusters as free, and without this step a rebuilt
    // in-core copy would offer them before the transaction that freed them has committed.
    // ext4_mb_init_cache calls it with the group lock held, on the copy and not on the disk
    // buffer.
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    for (rb_node* n = rb_first(&grp->bb_free_root); n; n = rb_next(n)) {
        ext4_free_data* entry = rb_entry(n, ext4_free_data, efd_node);
        ext4_set_bits(bitmap, entry->efd_start_cluster, entry->efd_count);
    }
}

// The page locks of a group's buddy pages serialise its initialisation.
int ext4_mb_get_buddy_page_lock(super_block* sb, ext4_group_t group, ext4_loaded_buddy* e4b)
{
    // Returns with the pages locked and referenced, and leaves bd_buddy unset. When the second
    // page cannot be had, the first stays locked in e4b, so the caller must run
    // ext4_mb_put_buddy_page_lock after a failure too.
    inode* i = EXT4_SB(sb)->s_buddy_cache;
    int blocks_per_page = PAGE_SIZE / sb->s_blocksize;
    e4b->bd_buddy_page = nullptr;
    e4b->bd_bitmap_page = nullptr;

    // Group g has its bitmap in cache block 2g and its buddy in block 2g + 1. With 1K blocks and
    // 4K pages, group 5 has block 10, which is page 2 at offset 2048.
    int block = group * 2;
    page* pg = find_or_create_page(i->i_mapping, block / blocks_per_page, GFP_NOFS);
    if (!pg)
        return -EIO;
    BUG_ON(pg->mapping != i->i_mapping);
    e4b->bd_bitmap_page = pg;
    e4b->bd_bitmap = static_cast<char*>(page_address(pg)) + (block % blocks_per_page) * sb->s_blocksize;
    // Bitmap and buddy share this page. bd_buddy_page stays null to say so; asking for the same
    // page again would wait on the lock already held here.
    if (blocks_per_page >= 2)
        return 0;

    block++;
    pg = find_or_create_page(i->i_mapping, block / blocks_per_page, GFP_NOFS);
    if (!pg)
        return -EIO;
    BUG_ON(pg->mapping != i->i_mapping);
    e4b->bd_buddy_page = pg;
    return 0;
}

// Drops whatever ext4_mb_get_buddy_page_lock managed to take; null pointers stand for pages not
// taken or shared.
void ext4_mb_put_buddy_page_lock(ext4_loaded_buddy* e4b)
{
    if (e4b->bd_bitmap_page) {
        unlock_page(e4b->bd_bitmap_page);
        put_page(e4b->bd_bitmap_page);
    }
    if (e4b->bd_buddy_page) {
        unlock_page(e4b->bd_buddy_page);
        put_page(e4b->bd_buddy_page);
    }
}

// One block of the buddy cache, read (and built) if it is not up to date.
page* mb_get_block_page(inode* i, pgoff_t pnum, char* incore, int* err)
{
    // The first lookup takes no page lock, which is enough for a page that is already built.
    // Otherwise the page is taken again locked and its state tested once more, since another task
    // may have built it in between. On success the caller owns one page reference and the page is
    // unlocked; on null, *err is set.
    page* pg = find_get_page(i->i_mapping, pnum);
    if (pg == nullptr || !PageUptodate(pg)) {
        if (pg)
            put_page(pg);
        pg = find_or_create_page(i->i_mapping, pnum, GFP_NOFS);
        if (pg) {
            BUG_ON(pg->mapping != i->i_mapping);
            if (!PageUptodate(pg)) {
                *err = ext4_mb_init_cache(pg, incore);
                if (*err) {
                    unlock_page(pg);
                    put_page(pg);
                    return nullptr;
                }
            }
            unlock_page(pg);
        }
    }
    // Covers both a page that could not be created and one that is still not up to date after the
    // build.
    if (pg == nullptr || !PageUptodate(pg)) {
        if (pg)
            put_page(pg);
        *err = -EIO;
        return nullptr;
    }
    mark_page_accessed(pg);
    return pg;
}

// One cache per block size from 1K to 128K, indexed by the block-size bits minus 10, because the
// length of bb_counters depends on the block size. A 4K volume uses index 2.
constexpr int NR_GRPINFO_CACHES = 8;
const char* const ext4_groupinfo_slab_names[NR_GRPINFO_CACHES] = {
    "ext4_groupinfo_1k",  "ext4_groupinfo_2k",  "ext4_groupinfo_4k",  "ext4_groupinfo_8k",
    "ext4_groupinfo_16k", "ext4_groupinfo_32k", "ext4_groupinfo_64k", "ext4_groupinfo_128k",
};

}  // namespace

// Shared by all mounts. Slots are filled under ext4_grpinfo_slab_create_mutex and stay until
// ext4_groupinfo_destroy_slabs.
kmem_cache* ext4_groupinfo_caches[NR_GRPINFO_CACHES];
DEFINE_MUTEX(ext4_grpinfo_slab_create_mutex);

extern "C" {

kmem_cache* ext4_groupinfo_cache(int blocksize_bits)
{
    int index = blocksize_bits - 10;
    BUG_ON(index < 0 || index >= NR_GRPINFO_CACHES);
    return ext4_groupinfo_caches[index];
}

// Creates the group-record cache of a block size, once for all mounts.
int ext4_groupinfo_create_slab(size_t size)
{
    // The mutex is held across both the test and the creation, so two mounts of the same block
    // size cannot each create the cache. An existing cache counts as success.
    int blocksize_bits = order_base_2(size);
    int cache_index = blocksize_bits - 10;
    if (cache_index >= NR_GRPINFO_CACHES)
        return -EINVAL;
    if (unlikely(cache_index < 0))
        cache_index = 0;

    mutex_lock(&ext4_grpinfo_slab_create_mutex);
    if (ext4_groupinfo_caches[cache_index]) {
        mutex_unlock(&ext4_grpinfo_slab_create_mutex);
        return 0;
    }
    // The record ends in one counter per order, 0 to blocksize_bits + 1; with 4K blocks that is 14
    // counters. ext4_mb_add_groupinfo clears a record using the same size formula, so the two must
    // change together.
    int slab_size = offsetof(ext4_groupinfo, bb_counters) + sizeof(ext4_grpblk_t) * (blocksize_bits + 2);
    kmem_cache* cachep = kmem_cache_create(ext4_groupinfo_slab_names[cache_index], slab_size, 0,
                                           SLAB_RECLAIM_ACCOUNT, nullptr);
    ext4_groupinfo_caches[cache_index] = cachep;
    mutex_unlock(&ext4_grpinfo_slab_create_mutex);
    if (!cachep) {
        printk(KERN_EMERG "EXT4-fs: no memory for groupinfo slab cache\n");
        return -ENOMEM;
    }
    return 0;
}

void ext4_groupinfo_destroy_slabs(void)
{
    // The loop variable is a reference, so the array slot itself is cleared and a later
    // ext4_groupinfo_create_slab builds the cache anew. Every record must have been freed before,
    // as kmem_cache_destroy requires.
    for (kmem_cache*& c : ext4_groupinfo_caches) {
        if (c)
            kmem_cache_destroy(c);
        c = nullptr;
    }
}

void ext4_set_bits(void* bm, int cur, int len)
{
    // Whole aligned 32-bit words are written at once and the ends bit by bit: for cur 30 and len
    // 40, bits 30 and 31 singly, then word 1, then bits 64 to 69. A word of all ones reads the
    // same in either byte order, so it needs no conversion. A len of 0 changes nothing.
    u32* addr = static_cast<u32*>(bm);
    int end = cur + len;
    while (cur < end) {
        if ((cur & 31) == 0 && (end - cur) >= 32) {
            addr[cur >> 5] = 0xffffffffu;
            cur += 32;
            continue;
        }
        mb_set_bit(cur, bm);
        cur++;
    }
}

void mb_clear_bits(void* bm, int cur, int len)
{
    // Works word by word in the same way as ext4_set_bits.
    u32* addr = static_cast<u32*>(bm);
    int end = cur + len;
    while (cur < end) {
        if ((cur & 31) == 0 && (end - cur) >= 32) {
            addr[cur >> 5] = 0;
            cur += 32;
            continue;
        }
        mb_clear_bit(cur, bm);
        cur++;
    }
}

void* mb_find_buddy(ext4_loaded_buddy* e4b, int order, int* max)
{
    // Equal pointers mean that the two blocks have not both been loaded; order 0 and the higher
    // orders would then share the same bits.
    BUG_ON(e4b->bd_bitmap == e4b->bd_buddy);
    BUG_ON(max == nullptr);
    // Orders run from 0 to bd_blkbits + 1. Beyond that the result is null with *max 0, which is
    // how the merge loop in mb_free_blocks learns that it has reached the top.
    if (order > e4b->bd_blkbits + 1) {
        *max = 0;
        return nullptr;
    }
    // Order 0 is the bitmap itself, with eight clusters per byte: 32768 bits for a 4K block. At
    // each order a clear bit means free.
    if (order == 0) {
        *max = 1 << (e4b->bd_blkbits + 3);
        return e4b->bd_bitmap;
    }
    *max = EXT4_SB(e4b->bd_sb)->s_mb_maxs[order];
    return static_cast<char*>(e4b->bd_buddy) + EXT4_SB(e4b->bd_sb)->s_mb_offsets[order];
}

int mb_find_order_for_block(ext4_loaded_buddy* e4b, int block)
{
    // A free cluster is covered by one clear bit, at the order of the chunk that holds it;
    // splitting and merging set the bits of the orders above and below. For cluster 6 in the free
    // chunk 4-7, bit 3 of order 1 is set and bit 1 of order 2 is clear, so the result is 2.
    BUG_ON(block >= (1 << (e4b->bd_blkbits + 3)));
    for (int order = 1; order <= e4b->bd_blkbits + 1; order++) {
        int max;
        void* bb = mb_find_buddy(e4b, order, &max);
        block = block >> 1;
        if (!mb_test_bit(block, bb))
            return order;
    }
    // Reached for a free single cluster and for a used one alike, so callers that need to tell
    // them apart must test the bitmap.
    return 0;
}

int mb_find_extent(ext4_loaded_buddy* e4b, int block, int needed, ext4_group_extent* ex)
{
    // Finds the free run that starts exactly at block and returns its length, stopping once needed
    // is reached. Whole chunks are added, so the result can exceed needed: with clusters 5-15 free
    // as chunks 5, 6-7 and 8-15, block 7 and needed 4 give 1 + 8 = 9. A used block gives length 0
    // and a zeroed extent.
    int max;
    void* buddy = mb_find_buddy(e4b, 0, &max);
    BUG_ON(buddy == nullptr);
    BUG_ON(block >= max);
    if (mb_test_bit(block, buddy)) {
        ex->fe_len = 0;
        ex->fe_start = 0;
        ex->fe_group = 0;
        return 0;
    }

    // The chunk that holds the cluster, from the cluster on.
    int order = mb_find_order_for_block(e4b, block);
    int chunk = block >> order;
    ex->fe_len = 1 << order;
    ex->fe_start = chunk << order;
    ex->fe_group = e4b->bd_group;
    // Cuts off the part of the chunk that lies before block. Cluster 7 in chunk 6-7 turns start 6,
    // length 2 into start 7, length 1.
    int next = block - ex->fe_start;
    ex->fe_len -= next;
    ex->fe_start += next;

    // Then the free chunks that follow, up to the first used cluster.
    while (needed > ex->fe_len && mb_find_buddy(e4b, order, &max)) {
        // The last chunk of its order ends at the end of the group, so there is no next cluster to
        // test.
        if (chunk + 1 >= max)
            break;
        next = (chunk + 1) * (1 << order);
        if (mb_test_bit(next, e4b->bd_bitmap))
            break;
        // The following chunk may be of any order, so chunk and order are both taken afresh, and
        // the loop condition then fetches max for the new order.
        order = mb_find_order_for_block(e4b, next);
        chunk = next >> order;
        ex->fe_len += 1 << order;
    }
    BUG_ON(ex->fe_start + ex->fe_len > (1 << (e4b->bd_blkbits + 3)));
    return ex->fe_len;
}

int mb_mark_used(ext4_loaded_buddy* e4b, ext4_group_extent* ex)
{
    // Takes a free extent out of the buddy, splitting chunks as needed, and updates the counters
    // and the bitmap. The whole extent must be free, for the chunk lookup cannot tell a used
    // cluster from a free one of order 0. The result is 0 if no chunk was split, else the length
    // left at the first split in the low 16 bits and the order of that chunk above them.
    ext4_groupinfo* info = e4b->bd_info;
    int start = ex->fe_start;
    int len = ex->fe_len;
    int len0 = len;
    unsigned ret = 0;
    int max;

    BUG_ON(start + len > (int)(e4b->bd_sb->s_blocksize << 3));
    BUG_ON(e4b->bd_group != ex->fe_group);

    info->bb_free -= len;
    // bb_first_free is a lower bound for searches: the cluster after the extent may itself be in
    // use.
    if (info->bb_first_free == start)
        info->bb_first_free += len;

    // A run taken from the middle of a free run splits it in two; one
    // taken whole removes it.
    int left = start != 0 ? !mb_test_bit(start - 1, e4b->bd_bitmap) : 0;
    // Both neighbours are read while the bitmap is still in its old state. At either end of the
    // group the missing neighbour counts as used.
    int right = start + len < (int)EXT4_SB(e4b->bd_sb)->s_mb_maxs[0] ? !mb_test_bit(start + len, e4b->bd_bitmap) : 0;
    if (left && right)
        info->bb_fragments++;
    else if (!left && !right)
        info->bb_fragments--;

    while (len) {
        // Each round either takes a whole chunk or halves one and tries again. Taking 4-6 from the
        // free chunk 0-7 splits order 3 into 0-3 and 4-7, splits 4-7 into 4-5 and 6-7, takes 4-5
        // whole, splits 6-7 and takes 6. Chunks 0-3 and 7 stay free.
        int ord = mb_find_order_for_block(e4b, start);
        if (((start >> ord) << ord) == start && len >= (1 << ord)) {
            // The whole chunk goes.
            void* buddy = mb_find_buddy(e4b, ord, &max);
            BUG_ON((start >> ord) >= max);
            mb_set_bit(start >> ord, buddy);
            info->bb_counters[ord]--;
            start += 1 << ord;
            len -= 1 << ord;
            BUG_ON(len < 0);
            continue;
        }
        // The first chunk that must be split is kept for the statistics.
        if (ret == 0)
            ret = len | (ord << 16);
        // An order 0 chunk is aligned and fits any remaining length, so it was taken above and
        // cannot get here.
        BUG_ON(ord <= 0);
        void* buddy = mb_find_buddy(e4b, ord, &max);
        mb_set_bit(start >> ord, buddy);
        info->bb_counters[ord]--;
        ord--;
        // Rounding down to an even index gives the left half, whichever half holds start. Both
        // halves become free, and the next round looks up start again.
        int cur = (start >> ord) & ~1;
        buddy = mb_find_buddy(e4b, ord, &max);
        mb_clear_bit(cur, buddy);
        mb_clear_bit(cur + 1, buddy);
        info->bb_counters[ord] += 2;
    }
    mb_set_largest_free_order(e4b->bd_sb, info);
    // Chunks taken whole above order 0 have changed just their buddy bit so far, so the bitmap is
    // brought up to date for the full original extent. start and len have been used up by the
    // loop, hence fe_start and len0.
    ext4_set_bits(e4b->bd_bitmap, ex->fe_start, len0);
    return (int)ret;
}

void mb_free_blocks(inode* i, ext4_loaded_buddy* e4b, int first, int count)
{
    // Gives count clusters from first back to the buddy one at a time, merging after each. The
    // caller must keep others off the group's bitmap, buddy and counters meanwhile.
    super_block* sb = e4b->bd_sb;
    ext4_groupinfo* info = e4b->bd_info;
    int max;

    BUG_ON(first + count > (int)(sb->s_blocksize << 3));
    info->bb_free += count;
    if (first < info->bb_first_free)
        info->bb_first_free = first;

    // The neighbours tell how the number of free runs changes: free on both sides joins two runs
    // into one, used on both sides makes a new run, and one free side just extends a run.
    int left = first != 0 ? !mb_test_bit(first - 1, e4b->bd_bitmap) : 0;
    int right =
        first + count < (int)EXT4_SB(sb)->s_mb_maxs[0] ? !mb_test_bit(first + count, e4b->bd_bitmap) : 0;
    if (left && right)
        info->bb_fragments--;
    else if (!left && !right)
        info->bb_fragments++;

    while (count-- > 0) {
        int block = first++;
        int order = 0;
        if (!mb_test_bit(block, e4b->bd_bitmap)) {
            ext4_fsblk_t blocknr = ext4_group_first_block_no(sb, e4b->bd_group) + EXT4_C2B(EXT4_SB(sb), block);
            ext4_grp_locked_error(sb, e4b->bd_group, i ? i->i_ino : 0, blocknr,
                                  "freeing already freed block (bit %u)", block);
        }
        mb_clear_bit(block, e4b->bd_bitmap);
        info->bb_counters[order]++;

        // Merge with the buddy chunk while it is free too.
        void* buddy = mb_find_buddy(e4b, order, &max);
        for (;;) {
            // The even index names the left one of the pair, and both must be free to merge.
            // Freeing 5 while 4 and chunk 6-7 are free merges 4 and 5 into chunk 2 of order 1,
            // then chunks 2 and 3 into chunk 1 of order 2, which covers 4-7.
            block &= ~1;
            if (mb_test_bit(block, buddy) || mb_test_bit(block + 1, buddy))
                break;
            void* buddy2 = mb_find_buddy(e4b, order + 1, &max);
            if (!buddy2)
                break;
            // Order 0 keeps its free clusters clear.
            if (order > 0) {
                mb_set_bit(block, buddy);
                mb_set_bit(block + 1, buddy);
            }
            // Two chunks of this order become one of the next, so the counters and bits of both
            // orders change together; a stale clear bit in the lower order would make
            // mb_find_order_for_block return too small a chunk.
            info->bb_counters[order] -= 2;
            block = block >> 1;
            order++;
            info->bb_counters[order]++;
            mb_clear_bit(block, buddy2);
            buddy = buddy2;
        }
    }
    mb_set_largest_free_order(sb, info);
}

bool ext4_mb_mark_bitmap_corrupt(super_block* sb, ext4_group_t group)
{
    // Returns true just for the call that sets the bit, which lets ext4_mb_generate_buddy report a
    // group once. A repeated call must not add bb_free to s_mb_corrupt_clusters again.
    ext4_incore_super* sbi = EXT4_SB(sb);
    if (!sbi->s_group_info)
        return false;
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    if (!grp || test_and_set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state))
        return false;
    // The descriptor's count is in the free-cluster counter, but none of
    // it can be handed out any more.
    atomic64_add(grp->bb_free, &sbi->s_mb_corrupt_clusters);
    return true;
}

bool ext4_mb_group_refused(super_block* sb, ext4_group_t group)
{
    // Before the allocator is set up at mount no group is refused yet.
    return EXT4_SB(sb)->s_group_info && EXT4_MB_GRP_BBITMAP_CORRUPT(ext4_get_group_info(sb, group));
}

void ext4_mb_generate_buddy(super_block* sb, void* buddy, void* bitmap, ext4_group_t group)
{
    // Builds the buddy bits and counters of a group from its in-core bitmap. The caller holds the
    // group lock, has zeroed bb_counters, which are added to here, and has filled the buddy block
    // with ones.
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    int max = EXT4_CLUSTERS_PER_GROUP(sb);
    unsigned free = 0;
    unsigned fragments = 0;

    // The two searches alternate between the start of a free run and its end, so fragments counts
    // maximal runs. A full bitmap leaves i at max, and the loop does not run.
    int i = mb_find_next_zero_bit(bitmap, max, 0);
    grp->bb_first_free = i;
    while (i < max) {
        fragments++;
        int first = i;
        i = mb_find_next_bit(bitmap, max, i);
        int len = i - first;
        free += len;
        if (len > 1)
            ext4_mb_mark_free_simple(sb, buddy, first, len, grp);
        else
            grp->bb_counters[0]++;
        if (i < max)
            i = mb_find_next_zero_bit(bitmap, max, i);
    }
    grp->bb_fragments = fragments;

    if (free != (unsigned)grp->bb_free) {
        // Either record may be the damaged one, and a bit wrongly clear
        // would hand out a live block: the group is left alone until the
        // volume is checked.  The buddy follows the bitmap so that frees
        // into the group stay consistent.
        if (ext4_mb_mark_bitmap_corrupt(sb, group))
            ext4_grp_locked_error(sb, group, 0, 0, "%u clusters in bitmap, %u in gd", free, grp->bb_free);
        // Must follow the marking, which adds the old bb_free, the descriptor's count, to
        // s_mb_corrupt_clusters.
        grp->bb_free = free;
    }
    mb_set_largest_free_order(sb, grp);
    // Cleared once the counters and the largest order are in place, since callers skip the
    // initialisation when they see this bit clear.
    clear_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);

    spin_lock_guard g(&EXT4_SB(sb)->s_bal_lock);
    EXT4_SB(sb)->s_mb_buddies_generated++;
}

void ext4_mb_generate_from_pa(super_block* sb, void* bitmap, ext4_group_t group)
{
    // Preallocated clusters are still free in the on-disk bitmap, so a rebuilt copy would offer
    // them to others without this step. It runs under the group lock and takes pa_lock inside it,
    // so that pstart and len are read as a pair.
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    for (ext4_prealloc_space* pa : list_entries(&grp->bb_prealloc_list, &ext4_prealloc_space::pa_group_list)) {
        ext4_group_t groupnr;
        ext4_grpblk_t start;
        spin_lock(&pa->pa_lock);
        ext4_get_group_no_and_offset(sb, pa->pa_pstart, &groupnr, &start);
        int len = pa->pa_len;
        spin_unlock(&pa->pa_lock);
        // A preallocation of length 0 reserves nothing, so its position is not checked.
        if (unlikely(len == 0))
            continue;
        BUG_ON(groupnr != group);
        ext4_set_bits(bitmap, start, len);
    }
}

int ext4_mb_init_cache(page* pg, char* incore)
{
    // Fills one page of the buddy cache, which the caller holds locked. With blocks smaller than a
    // page it holds bitmap and buddy of one or more groups; with 1K blocks and 4K pages, page 2
    // holds groups 4 and 5. With page-sized blocks it holds one of the two, and for a buddy page
    // the caller passes the group's bitmap in incore.
    inode* ino = pg->mapping->a_host;
    super_block* sb = ino->i_sb;
    ext4_group_t ngroups = ext4_get_groups_count(sb);
    int blocksize = sb->s_blocksize;
    int blocks_per_page = PAGE_SIZE / blocksize;
    int groups_per_page = blocks_per_page >> 1;
    // With page-sized blocks the shift gives 0, though the page still belongs to one group.
    if (groups_per_page == 0)
        groups_per_page = 1;
    int err = 0;

    buffer_head* bhs = nullptr;
    buffer_head** bh = &bhs;
    // A page of a single group uses the one pointer on the stack and saves the allocation.
    if (groups_per_page > 1) {
        bh = static_cast<buffer_head**>(kzalloc(sizeof(buffer_head*) * groups_per_page, GFP_NOFS));
        if (!bh)
            return -ENOMEM;
    }

    // Start the bitmap reads of all groups of the page first.
    ext4_group_t first_group = pg->index * blocks_per_page / 2;
    ext4_group_t group = first_group;
    for (int i = 0; i < groups_per_page; i++, group++) {
        if (group >= ngroups)
            break;
        ext4_groupinfo* grinfo = ext4_get_group_info(sb, group);
        // A page in use that resize gave new groups: the groups it holds
        // already must not be touched.
        if (PageUptodate(pg) && !EXT4_MB_GRP_NEED_INIT(grinfo)) {
            // A null entry marks the group as one to skip, both when waiting for reads and when
            // filling the page.
            bh[i] = nullptr;
            continue;
        }
        bh[i] = ext4_read_block_bitmap_nowait(sb, group);
        if (!bh[i]) {
            err = -ENOMEM;
            goto out;
        }
    }
    group = first_group;
    for (int i = 0; i < groups_per_page; i++, group++) {
        if (group >= ngroups)
            break;
        if (bh[i] && ext4_wait_block_bitmap(sb, group, bh[i])) {
            // The other groups of the page cannot be loaded either: none
            // of their space can be given out.
            for (int k = 0; k < groups_per_page; k++) {
                if (bh[k]) {
                    ext4_lock_group(sb, first_group + k);
                    ext4_mb_mark_bitmap_corrupt(sb, first_group + k);
                    ext4_unlock_group(sb, first_group + k);
                }
            }
            err = -EIO;
            goto out;
        }
    }

    {
        int first_block = pg->index * blocks_per_page;
        for (int i = 0; i < blocks_per_page; i++) {
            ext4_group_t grp = (first_block + i) >> 1;
            // The last page may extend past the last group; these blocks are left unfilled, and
            // resize can have them built later.
            if (grp >= ngroups)
                break;
            if (!bh[grp - first_group])
                continue;
            char* data = static_cast<char*>(page_address(pg)) + i * blocksize;
            if ((first_block + i) & 1) {
                // The buddy block, from the in-core bitmap.
                BUG_ON(incore == nullptr);
                ext4_groupinfo* grinfo = ext4_get_group_info(sb, grp);
                // The counters may hold values from an earlier build of an evicted page, and
                // ext4_mb_generate_buddy adds to them, so they start again from zero.
                grinfo->bb_fragments = 0;
                memset(grinfo->bb_counters, 0, sizeof(*grinfo->bb_counters) * (sb->s_blocksize_bits + 2));
                ext4_lock_group(sb, grp);
                // All ones means no free chunk at any order; the generator then clears the bits of
                // the free ones.
                memset(data, 0xff, blocksize);
                ext4_mb_generate_buddy(sb, data, incore, grp);
                ext4_unlock_group(sb, grp);
                incore = nullptr;
            } else {
                // The in-core bitmap: on-disk bits, preallocations and
                // not yet committed frees.
                BUG_ON(incore != nullptr);
                // The lock is held from the copy to the last mark, so that preallocations and
                // pending frees are not changed under it half way through.
                ext4_lock_group(sb, grp);
                memcpy(data, bh[grp - first_group]->b_data, blocksize);
                ext4_mb_generate_from_pa(sb, data, grp);
                ext4_mb_generate_from_freelist(sb, data, grp);
                ext4_unlock_group(sb, grp);
                // Passes the bitmap to the next block of the page, which is the buddy of the same
                // group. The buddy branch sets it back to null, so each bitmap is used for one
                // buddy.
                incore = data;
            }
        }
    }
    SetPageUptodate(pg);

out:
    for (int i = 0; i < groups_per_page; i++)
        brelse(bh[i]);
    if (bh != &bhs)
        kfree(bh);
    return err;
}

int ext4_mb_init_group(super_block* sb, ext4_group_t group)
{
    // Builds the bitmap and the buddy of a group that has not been loaded before. The bitmap comes
    // first, because the buddy is derived from it. Every path leaves through out, which also
    // releases pages from a partly failed lock step.
    ext4_groupinfo* this_grp = ext4_get_group_info(sb, group);
    ext4_loaded_buddy e4b;
    int ret = ext4_mb_get_buddy_page_lock(sb, group, &e4b);
    // Somebody else may have built it meanwhile.
    if (ret || !EXT4_MB_GRP_NEED_INIT(this_grp))
        goto out;

    ret = ext4_mb_init_cache(e4b.bd_bitmap_page, nullptr);
    if (ret)
        goto out;
    if (!PageUptodate(e4b.bd_bitmap_page)) {
        ret = -EIO;
        goto out;
    }
    mark_page_accessed(e4b.bd_bitmap_page);
    // Both blocks were in the first page, so the one call has built the buddy as well.
    if (e4b.bd_buddy_page == nullptr)
        goto out;
    ret = ext4_mb_init_cache(e4b.bd_buddy_page, static_cast<char*>(e4b.bd_bitmap));
    if (ret)
        goto out;
    if (!PageUptodate(e4b.bd_buddy_page)) {
        ret = -EIO;
        goto out;
    }
    mark_page_accessed(e4b.bd_buddy_page);
out:
    ext4_mb_put_buddy_page_lock(&e4b);
    return ret;
}

int ext4_mb_load_buddy(super_block* sb, ext4_group_t group, ext4_loaded_buddy* e4b)
{
    inode* ino = EXT4_SB(sb)->s_buddy_cache;
    int blocks_per_page = PAGE_SIZE / sb->s_blocksize;
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    int ret = 0;

    // On success the caller owns a reference on each page, or two on the same page when the blocks
    // share it, and must call ext4_mb_unload_buddy once. On failure no page stays pinned and the
    // page pointers are null.
    e4b->bd_blkbits = sb->s_blocksize_bits;
    e4b->bd_info = grp;
    e4b->bd_sb = sb;
    e4b->bd_group = group;
    e4b->bd_buddy_page = nullptr;
    e4b->bd_bitmap_page = nullptr;
    e4b->bd_buddy = nullptr;
    e4b->bd_bitmap = nullptr;

    if (unlikely(EXT4_MB_GRP_NEED_INIT(grp))) {
        ret = ext4_mb_init_group(sb, group);
        if (ret)
            return ret;
    }

    // The pages may have been evicted since the group was initialised, so both go through
    // mb_get_block_page, which rebuilds them if needed. The pinned bitmap is what a missing buddy
    // page is rebuilt from.
    int block = group * 2;
    page* pg = mb_get_block_page(ino, block / blocks_per_page, nullptr, &ret);
    if (!pg)
        return ret;
    e4b->bd_bitmap_page = pg;
    e4b->bd_bitmap = static_cast<char*>(page_address(pg)) + (block % blocks_per_page) * sb->s_blocksize;

    block++;
    pg = mb_get_block_page(ino, block / blocks_per_page, static_cast<char*>(e4b->bd_bitmap), &ret);
    if (!pg) {
        put_page(e4b->bd_bitmap_page);
        e4b->bd_bitmap_page = nullptr;
        e4b->bd_bitmap = nullptr;
        return ret;
    }
    e4b->bd_buddy_page = pg;
    e4b->bd_buddy = static_cast<char*>(page_address(pg)) + (block % blocks_per_page) * sb->s_blocksize;
    return 0;
}

void ext4_mb_unload_buddy(ext4_loaded_buddy* e4b)
{
    // The pointers are not cleared, so a second call without a new load would drop references that
    // are no longer owned.
    if (e4b->bd_bitmap_page)
        put_page(e4b->bd_bitmap_page);
    if (e4b->bd_buddy_page)
        put_page(e4b->bd_buddy_page);
}

int ext4_mb_alloc_groupinfo(super_block* sb, ext4_group_t ngroups)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    // The top array has one slot for each descriptor block's worth of groups. With 128 descriptors
    // per block, 300 groups need 3 slots; at 8 bytes each, 24 bytes round up to 32, which gives 4
    // slots and lets the next growth return early.
    unsigned size = (ngroups + EXT4_DESC_PER_BLOCK(sb) - 1) >> EXT4_DESC_PER_BLOCK_BITS(sb);
    if (size <= sbi->s_group_info_size)
        return 0;

    size = roundup_pow_of_two(sizeof(*sbi->s_group_info) * size);
    auto* new_groupinfo = static_cast<ext4_groupinfo***>(ext4_kvzalloc(size, GFP_KERNEL));
    if (!new_groupinfo) {
        ext4_msg(sb, KERN_ERR, "can't allocate buddy meta group");
        return -ENOMEM;
    }
    ext4_groupinfo*** old_groupinfo = sbi->s_group_info;
    if (old_groupinfo)
        memcpy(new_groupinfo, old_groupinfo, sbi->s_group_info_size * sizeof(*sbi->s_group_info));
    // The old slots are copied before the new array is published, so a reader in
    // ext4_get_group_info finds the same records through either. Such a reader may still be using
    // the old array, which is therefore retired after the switch and not freed on the spot.
    rcu_assign_pointer(sbi->s_group_info, new_groupinfo);
    ext4_retire_array(sb, old_groupinfo);
    sbi->s_group_info_size = size / sizeof(*sbi->s_group_info);
    return 0;
}

int ext4_mb_add_groupinfo(super_block* sb, ext4_group_t group, ext4_group_desc* desc)
{
    ext4_incore_super* sbi = EXT4_SB(sb);
    kmem_cache* cachep = ext4_groupinfo_cache(sb->s_blocksize_bits);
    unsigned top = group >> EXT4_DESC_PER_BLOCK_BITS(sb);
    // The first group of each table allocates it, so groups must be added in ascending order,
    // after ext4_mb_alloc_groupinfo has made room for the slot. The table is not zeroed: an entry
    // has no meaning until its group has been added.
    bool new_table = group % EXT4_DESC_PER_BLOCK(sb) == 0;

    if (new_table) {
        size_t metalen = sizeof(ext4_groupinfo*) << EXT4_DESC_PER_BLOCK_BITS(sb);
        auto* meta_group_info = static_cast<ext4_groupinfo**>(kmalloc(metalen, GFP_KERNEL));
        if (!meta_group_info) {
            ext4_msg(sb, KERN_ERR, "can't allocate mem for a buddy group");
            return -ENOMEM;
        }
        sbi->s_group_info[top] = meta_group_info;
    }

    ext4_groupinfo** meta_group_info = sbi->s_group_info[top];
    unsigned i = group & (EXT4_DESC_PER_BLOCK(sb) - 1);
    size_t size = offsetof(ext4_groupinfo, bb_counters) + sizeof(ext4_grpblk_t) * (sb->s_blocksize_bits + 2);
    meta_group_info[i] = static_cast<ext4_groupinfo*>(kmem_cache_alloc(cachep, GFP_KERNEL));
    if (!meta_group_info[i]) {
        ext4_msg(sb, KERN_ERR, "can't allocate buddy mem");
        // Just the call that created the table takes it away again; otherwise it still holds the
        // records of earlier groups.
        if (new_table) {
            kfree(sbi->s_group_info[top]);
            sbi->s_group_info[top] = nullptr;
        }
        return -ENOMEM;
    }
    ext4_groupinfo* gi = meta_group_info[i];
    memset(gi, 0, size);
    // Makes the first ext4_mb_load_buddy build the bitmap and the buddy. Until then the counters
    // are zero and the largest order is -1, and bb_free holds the descriptor's count that
    // ext4_mb_generate_buddy later compares with the bitmap.
    set_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &gi->bb_state);
    // Empty groups can be skipped without reading anything.  A group never
    // used counts as much as a fresh bitmap gives it, or it is refused
    // when its bitmap is read; either way the descriptor's count is the
    // one the volume's free count holds.
    gi->bb_free = ext4_free_group_clusters(sb, desc);
    INIT_LIST_HEAD(&gi->bb_prealloc_list);
    init_rwsem(&gi->alloc_sem);
    gi->bb_free_root = RB_ROOT;
    gi->bb_largest_free_order = -1;
    return 0;
}

}  // extern "C"
