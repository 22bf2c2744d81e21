// The HFS volume bitmap, held in memory while the volume is mounted: one
// bit per allocation block, most significant bit of each big-endian word
// first.
#include "hfs_fs.h"
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr u32 bit_mask(u32 b) { return 0x80000000u >> (b % 32); }

// Finds the first clear bit at or after offset below size and sets the
// run of clear bits from there, at most *max of them; returns the run's
// first bit (size or more when none) and its length in *max.
u32 hfs_find_set_zero_bits(__be32* bitmap, u32 size, u32 offset, u32* max)
{
    if (!*max)
        return size;
    u32 start = size;
    for (u32 b = offset; b < size;) {
        u32 n = be32_to_cpu(bitmap[b / 32]);
        if (b % 32 == 0 && n == 0xffffffff) {
            b += 32;
            continue;
        }
        if (!(n & bit_mask(b))) {
            start = b;
            break;
        }
        b++;
    }
    if (start >= size)
        return start;
    u32 len = *max < size - start ? *max : size - start;
    u32 b = start;
    while (b < start + len) {
        u32 n = be32_to_cpu(bitmap[b / 32]);
        if (b % 32 == 0 && start + len - b >= 32 && n == 0) {
            bitmap[b / 32] = cpu_to_be32(0xffffffff);
            b += 32;
            continue;
        }
        if (n & bit_mask(b))
            break;
        bitmap[b / 32] = cpu_to_be32(n | bit_mask(b));
        b++;
    }
    *max = b - start;
    return start;
}

}  // namespace

u32 hfs_vbm_search_free(super_block* sb, u32 goal, u32* num_bits)
{
    if (!*num_bits)
        return 0;
    hfs_volume_info* sbi = HFS_SB(sb);
    u32 pos;
    {
        mutex_guard g(&sbi->bitmap_lock);
        __be32* bitmap = sbi->bitmap;
        pos = hfs_find_set_zero_bits(bitmap, sbi->fs_ablocks, goal, num_bits);
        if (pos >= sbi->fs_ablocks) {
            if (goal)
                pos = hfs_find_set_zero_bits(bitmap, goal, 0, num_bits);
            if (!goal || pos >= goal) {
                *num_bits = 0;
                return 0;
            }
        }
        sbi->free_ablocks = (u16)(sbi->free_ablocks - *num_bits);
    }
    set_bit(HFS_FLG_BITMAP_DIRTY, &sbi->flags);
    set_bit(HFS_FLG_MDB_DIRTY, &sbi->flags);
    hfs_mark_mdb_dirty(sb);
    return pos;
}

namespace {

// Clears the bits of a run in the bitmap in memory; the caller holds
// bitmap_lock.
void clear_run(hfs_volume_info* sbi, u32 start, u32 count)
{
    __be32* bitmap = sbi->bitmap;
    u32 end = start + count;
    for (u32 b = start; b < end;) {
        if (b % 32 == 0 && end - b >= 32) {
            bitmap[b / 32] = 0;
            b += 32;
        } else {
            bitmap[b / 32] &= cpu_to_be32(~bit_mask(b));
            b++;
        }
    }
    sbi->free_ablocks = (u16)(sbi->free_ablocks + count);
}

}  // namespace

// A freed run waits for the next commit, which makes the trees that no
// longer name it durable (commit.cpp); only when no room can be had for
// the list is it freed at once.
int hfs_clear_vbm_bits(super_block* sb, u16 start, u16 count)
{
    if (!count)
        return 0;
    hfs_volume_info* sbi = HFS_SB(sb);
    if ((u32)start + count > sbi->fs_ablocks)
        return -ENOENT;
    {
        mutex_guard g(&sbi->bitmap_lock);
        if (sbi->pending_count == sbi->pending_room) {
            u32 room = sbi->pending_room ? sbi->pending_room * 2 : 64;
            // No file system reclaim: a write-back below could wait for
            // the bitmap lock held here.
            void* grown = krealloc(sbi->pending_frees, room * sizeof(hfs_extent), GFP_NOFS);
            if (!grown) {
                clear_run(sbi, start, count);
                set_bit(HFS_FLG_BITMAP_DIRTY, &sbi->flags);
                set_bit(HFS_FLG_MDB_DIRTY, &sbi->flags);
                hfs_mark_mdb_dirty(sb);
                return 0;
            }
            sbi->pending_frees = static_cast<hfs_extent*>(grown);
            sbi->pending_room = room;
        }
        hfs_extent* e = &sbi->pending_frees[sbi->pending_count++];
        e->block = cpu_to_be16(start);
        e->count = cpu_to_be16(count);
        sbi->pending_blocks += count;
    }
    set_bit(HFS_FLG_MDB_DIRTY, &sbi->flags);
    hfs_mark_mdb_dirty(sb);
    return 0;
}

// For runs that no durable tree names: the commit's own copies.
void hfs_clear_vbm_bits_now(super_block* sb, u16 start, u16 count)
{
    hfs_volume_info* sbi = HFS_SB(sb);
    if (!count || (u32)start + count > sbi->fs_ablocks)
        return;
    {
        mutex_guard g(&sbi->bitmap_lock);
        clear_run(sbi, start, count);
    }
    set_bit(HFS_FLG_BITMAP_DIRTY, &sbi->flags);
    set_bit(HFS_FLG_MDB_DIRTY, &sbi->flags);
}

u32 hfs_pending_frees(super_block* sb)
{
    hfs_volume_info* sbi = HFS_SB(sb);
    mutex_guard g(&sbi->bitmap_lock);
    return sbi->pending_count;
}

// Frees the first count runs of the list, those the trees a commit made
// durable no longer name.
void hfs_apply_pending_frees(super_block* sb, u32 count)
{
    hfs_volume_info* sbi = HFS_SB(sb);
    {
        mutex_guard g(&sbi->bitmap_lock);
        if (count > sbi->pending_count)
            count = sbi->pending_count;
        for (u32 k = 0; k < count; k++) {
            u16 blocks = be16_to_cpu(sbi->pending_frees[k].count);
            clear_run(sbi, be16_to_cpu(sbi->pending_frees[k].block), blocks);
            sbi->pending_blocks -= blocks;
        }
        sbi->pending_count -= count;
        memmove(sbi->pending_frees, sbi->pending_frees + count, sbi->pending_count * sizeof(hfs_extent));
    }
    set_bit(HFS_FLG_BITMAP_DIRTY, &sbi->flags);
    set_bit(HFS_FLG_MDB_DIRTY, &sbi->flags);
}
