// The HFS+ allocation file: one bit per allocation block, most significant
// bit of each big-endian word first, read and written through the page
// cache of the allocation inode.
#include "hfsplus_fs.h"
#include <drelm/pagemap.h>
#include <drelm/slab.h>

namespace {

constexpr u32 PAGE_CACHE_BITS = PAGE_SIZE * 8;
constexpr u32 WORDS_PER_PAGE = PAGE_SIZE / 4;

// A window on one page of the bitmap at a time.
class [[nodiscard]] bitmap_cursor {
public:
    explicit bitmap_cursor(address_space* mapping) : mapping_(mapping) {}
    ~bitmap_cursor() { release(); }
    bitmap_cursor(const bitmap_cursor&) = delete;
    bitmap_cursor& operator=(const bitmap_cursor&) = delete;

    // The word holding bit b; nullptr when its page cannot be read.
    __be32* word(u32 b)
    {
        pgoff_t index = b / PAGE_CACHE_BITS;
        if (!pg_ || index_ != index) {
            release();
            page* pg = read_mapping_page(mapping_, index, nullptr);
            if (IS_ERR(pg)) {
                error_ = PTR_ERR(pg);
                return nullptr;
            }
            pg_ = pg;
            index_ = index;
        }
        return static_cast<__be32*>(page_address(pg_)) + (b % PAGE_CACHE_BITS) / 32;
    }
    void dirty()
    {
        if (pg_)
            set_page_dirty(pg_);
    }
    long error() const { return error_; }

private:
    void release()
    {
        if (pg_)
            page_cache_release(pg_);
        pg_ = nullptr;
    }
    address_space* mapping_;
    page* pg_ = nullptr;
    pgoff_t index_ = 0;
    long error_ = 0;
};

constexpr u32 bit_mask(u32 b) { return 0x80000000u >> (b % 32); }

// The blocks the allocation file has a bit for: on a damaged volume it may
// end before the volume does, and the blocks past it are never given.
u32 covered_blocks(const hfsplus_volume* sbi)
{
    u64 bits = (u64)i_size_read(sbi->alloc_file) * 8;
    return bits < sbi->total_blocks ? (u32)bits : sbi->total_blocks;
}

}  // namespace

// Finds the first clear bit in [offset, size) and sets the run of clear
// bits from there, at most *max of them.  Returns the run's first block
// (size or more when nothing was found) and its length in *max.
u32 hfsplus_block_allocate(super_block* sb, u32 size, u32 offset, u32* max)
{
    if (!*max)
        return size;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    u32 limit = covered_blocks(sbi);
    if (limit > size)
        limit = size;
    mutex_guard g(&sbi->alloc_mutex);
    bitmap_cursor bm(sbi->alloc_file->i_mapping);

    u32 start = size;
    for (u32 b = offset; b < limit;) {
        __be32* w = bm.word(b);
        if (!w)
            return size;
        u32 n = be32_to_cpu(*w);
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

    u32 len = *max < limit - start ? *max : limit - start;
    u32 b = start;
    while (b < start + len) {
        __be32* w = bm.word(b);
        if (!w)
            break;
        u32 n = be32_to_cpu(*w);
        if (b % 32 == 0 && start + len - b >= 32 && n == 0) {
            *w = cpu_to_be32(0xffffffff);
            b += 32;
        } else {
            if (n & bit_mask(b))
                break;
            *w = cpu_to_be32(n | bit_mask(b));
            b++;
        }
        bm.dirty();
    }
    *max = b - start;
    sbi->free_blocks -= *max;
    hfsplus_mark_mdb_dirty(sb);
    return start;
}

namespace {

// Clears the bits of a run; the caller holds alloc_mutex.
int clear_run(hfsplus_volume* sbi, u32 offset, u32 count)
{
    bitmap_cursor bm(sbi->alloc_file->i_mapping);
    u32 end = offset + count, freed = 0;
    for (u32 b = offset; b < end;) {
        __be32* w = bm.word(b);
        if (!w) {
            pr_crit("hfsplus: unable to mark blocks free: error %ld\n", bm.error());
            return -EIO;
        }
        u32 n = be32_to_cpu(*w);
        if (b % 32 == 0 && end - b >= 32) {
            freed += (u32)__builtin_popcount(n);
            *w = 0;
            b += 32;
        } else {
            if (n & bit_mask(b))
                freed++;
            *w = cpu_to_be32(n & ~bit_mask(b));
            b++;
        }
        bm.dirty();
    }
    // Only bits that were set come back: a damaged map cannot make the
    // free count exceed what the map says.
    sbi->free_blocks += freed;
    return 0;
}

bool valid_run(hfsplus_volume* sbi, u32 offset, u32 count) { return (u64)offset + count <= sbi->total_blocks; }

}  // namespace

// A freed run waits for the next commit (see pending_frees); when no room
// can be had for the list it stays marked used, a leak the volume's check
// finds, as the durable trees may still name it.
int hfsplus_block_free(super_block* sb, u32 offset, u32 count)
{
    if (!count)
        return 0;
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    if (!valid_run(sbi, offset, count))
        return -ENOENT;

    mutex_guard g(&sbi->alloc_mutex);
    if (sbi->pending_count == sbi->pending_room) {
        u32 room = sbi->pending_room ? sbi->pending_room * 2 : 64;
        // No file system reclaim here: a write-back below would wait for
        // the allocation mutex held.
        void* grown = krealloc(sbi->pending_frees, room * sizeof(hfsplus_extent), GFP_NOFS);
        if (!grown) {
            pr_err("hfsplus: no memory to free %u blocks at %u: they stay marked used\n", count, offset);
            return -ENOMEM;
        }
        sbi->pending_frees = static_cast<hfsplus_extent*>(grown);
        sbi->pending_room = room;
    }
    hfsplus_extent* e = &sbi->pending_frees[sbi->pending_count++];
    e->start_block = cpu_to_be32(offset);
    e->block_count = cpu_to_be32(count);
    sbi->pending_blocks += count;
    hfsplus_mark_mdb_dirty(sb);
    return 0;
}

// For runs that no durable tree names: the commit's own copies.
int hfsplus_block_free_now(super_block* sb, u32 offset, u32 count)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    if (!count)
        return 0;
    if (!valid_run(sbi, offset, count))
        return -ENOENT;
    mutex_guard g(&sbi->alloc_mutex);
    return clear_run(sbi, offset, count);
}

u32 hfsplus_pending_frees(super_block* sb)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    mutex_guard g(&sbi->alloc_mutex);
    return sbi->pending_count;
}

// Frees the first count runs of the list, those the trees a commit made
// durable no longer name.
int hfsplus_apply_pending_frees(super_block* sb, u32 count)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    mutex_guard g(&sbi->alloc_mutex);
    if (count > sbi->pending_count)
        count = sbi->pending_count;
    int err = 0;
    for (u32 k = 0; k < count; k++) {
        u32 blocks = be32_to_cpu(sbi->pending_frees[k].block_count);
        int err2 = clear_run(sbi, be32_to_cpu(sbi->pending_frees[k].start_block), blocks);
        if (!err)
            err = err2;
        sbi->pending_blocks -= blocks;
    }
    sbi->pending_count -= count;
    memmove(sbi->pending_frees, sbi->pending_frees + count, sbi->pending_count * sizeof(hfsplus_extent));
    return err;
}

// A run of count free blocks, the first that fits, marked used; the
// volume's size or more when there is none.
u32 hfsplus_block_allocate_run(super_block* sb, u32 count)
{
    hfsplus_volume* sbi = HFSPLUS_SB(sb);
    u32 size = sbi->total_blocks, limit = covered_blocks(sbi);
    mutex_guard g(&sbi->alloc_mutex);
    u32 start = 0, len = 0;
    {
        bitmap_cursor bm(sbi->alloc_file->i_mapping);
        for (u32 b = 0; b < limit && len < count; b++) {
            __be32* w = bm.word(b);
            if (!w)
                return size;
            u32 n = be32_to_cpu(*w);
            if (b % 32 == 0 && n == 0xffffffff) {
                len = 0;
                b += 31;
            } else if (n & bit_mask(b)) {
                len = 0;
            } else if (!len++) {
                start = b;
            }
        }
    }
    if (len < count)
        return size;
    bitmap_cursor bm(sbi->alloc_file->i_mapping);
    for (u32 b = start; b < start + count; b++) {
        __be32* w = bm.word(b);
        if (!w)
            return size;
        *w = cpu_to_be32(be32_to_cpu(*w) | bit_mask(b));
        bm.dirty();
    }
    sbi->free_blocks -= count;
    return start;
}

static_assert(WORDS_PER_PAGE * 32 == PAGE_CACHE_BITS);
