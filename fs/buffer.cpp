// Buffer heads and the buffer cache: the records and their limit, the
// per-CPU lookaside of recent buffers in front of a block device's page
// cache, growing that cache by whole pages of buffers, single-buffer I/O
// through one-vector bios and its completions, the buffer lock and release.
#include "buffer_internal.h"
#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/slab.h>
#include <drelm/percpu.h>
#include <drelm/smp.h>
#include <drelm/sched.h>
#include <drelm/wait.h>
#include <drelm/swap.h>
#include <drelm/ratelimit.h>
#include <drelm/printk.h>
#include <drelm/capability.h>
#include <drelm/workqueue.h>
#include <drelm/irqflags.h>
#include <drelm/string.h>
#include <drelm/bug.h>
#include <drelm/log2.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <asm/cacheflush.h>
#include <asm/traps.h>

// A lookup in __getblk tries this CPU's array first, then the device's page cache under
// a_private_lock, and if both miss grows the cache by a page and looks again. Buffers come back
// with a reference that the caller must drop. I/O starts with the buffer locked and b_end_io set;
// submit_bh wraps it in a bio, and the completion handler records the result, unlocks the buffer
// and, for the sync handlers, drops the reference taken for the I/O. Per-CPU counts of allocated
// heads feed a global over-limit flag that is refreshed only now and then. The emergency thaw and
// the bdflush call at the end stand apart from this flow.
static kmem_cache* bh_cachep;
static unsigned long max_buffer_heads;
int buffer_heads_over_limit;

struct bh_acct {
    // Heads allocated minus heads freed on this CPU. A head may be freed on another CPU than the
    // one that allocated it, so a single count can go negative; only the sum over the CPUs means
    // anything.
    int nr;
    int ratelimit;
};
static DEFINE_PER_CPU(bh_acct, bh_accounting);

constexpr int BH_LRU_SIZE = 8;
// Slot 0 is the most recently used buffer and empty slots are null. Each occupied slot owns one
// reference, so a buffer in it cannot drop to a zero count until it is evicted or invalidated.
struct bh_lru {
    buffer_head* bhs[BH_LRU_SIZE];
};
static DEFINE_PER_CPU(bh_lru, bh_lrus);

// ---------------------------------------------------------------------------
// Records and their limit.

// Re-evaluates the global limit once every 4097 allocations or frees on
// this CPU; the caller keeps the CPU.
static void recalc_bh_state(void)
{
    bh_acct* acct = this_cpu_ptr(&bh_accounting);
    if (acct->ratelimit++ < 4096)
        return;
    acct->ratelimit = 0;
    long tot = 0;
    int cpu;
    for_each_online_cpu(cpu) tot += per_cpu(bh_accounting, cpu).nr;
    // The sum is read without locking the other CPUs, so it is approximate. The flag can lag
    // behind the true total until some CPU reaches its next recount.
    buffer_heads_over_limit = tot > (long)max_buffer_heads;
}

buffer_head* alloc_buffer_head(gfp_t gfp_flags)
{
    buffer_head* bh = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, gfp_flags | GFP_ZEROED));
    if (bh) {
        INIT_LIST_HEAD(&bh->b_assoc_buffers);
        unsigned long flags;
        // With interrupts off the task cannot move to another CPU, and no interrupt handler here
        // can touch the counter between its read and its write. recalc_bh_state relies on the same
        // protection.
        local_irq_save(flags);
        this_cpu_ptr(&bh_accounting)->nr++;
        recalc_bh_state();
        local_irq_restore(flags);
    }
    return bh;
}

void free_buffer_head(buffer_head* bh)
{
    // A head still linked on an association list would leave that list pointing into freed memory.
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kmem_cache_free(bh_cachep, bh);
    // The guard lasts to the end of the function, so both the decrement and the recount run with
    // interrupts off.
    irq_save_guard irqs;
    this_cpu_ptr(&bh_accounting)->nr--;
    recalc_bh_state();
}

void init_buffer(buffer_head* bh, bh_end_io_t* handler, void* priv)
{
    bh->b_end_io = handler;
    bh->b_private = priv;
}

void set_bh_page(buffer_head* bh, page* pg, unsigned long offset)
{
    bh->b_page = pg;
    BUG_ON(offset >= PAGE_SIZE);
    bh->b_data = static_cast<char*>(page_address(pg)) + offset;
}

void touch_buffer(buffer_head* bh)
{
    mark_page_accessed(bh->b_page);
}

// Writes back and yields so that a retried allocation can succeed.  This
// system has no direct page reclaim: the flushers' writeback is what frees
// page-cache memory here.
static void free_more_memory(void)
{
    wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
    yield();
}

// Builds one head for each block of the page and returns them as a null-terminated list, not yet a
// ring and not yet attached to the page. On failure everything built so far is freed; then a zero
// retry returns null, while a nonzero one frees memory and starts over until it succeeds.
buffer_head* alloc_page_buffers(page* pg, unsigned long size, int retry)
{
    for (;;) {
        buffer_head* head = nullptr;
        long offset = PAGE_SIZE;
        bool failed = false;
        // Works from the end of the page down, pushing each head at the front, so the list ends up
        // in ascending order. With a 4096-byte page and size 1024 the offsets are 3072, 2048,
        // 1024, 0, and the returned head is the one at offset 0. The offset must be signed, as the
        // loop ends when it goes below zero.
        while ((offset -= size) >= 0) {
            buffer_head* bh = alloc_buffer_head(GFP_NOFS);
            if (!bh) {
                failed = true;
                break;
            }
            bh->b_this_page = head;
            // All-ones stands for no block until the buffer is mapped.
            bh->b_blocknr = ~(sector_t)0;
            head = bh;
            bh->b_size = size;
            set_bh_page(bh, pg, offset);
            init_buffer(bh, nullptr, nullptr);
        }
        if (!failed)
            return head;
        while (head) {
            buffer_head* bh = head;
            head = head->b_this_page;
            free_buffer_head(bh);
        }
        if (!retry)
            return nullptr;
        free_more_memory();
    }
}

// ---------------------------------------------------------------------------
// The buffer lock.

static int sleep_on_buffer(void*)
{
    io_schedule();
    // Zero tells the bit-wait code to test the bit again and keep waiting; a nonzero value would
    // end the wait early.
    return 0;
}

void __lock_buffer(buffer_head* bh)
{
    out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head* bh)
{
    clear_bit_unlock(BH_Lock, &bh->b_state);
    // The cleared bit must be visible before wake_up_bit checks for waiters. Without the barrier
    // this CPU could see an empty wait queue while a new waiter still sees the bit set, and that
    // waiter would sleep with nobody to wake it.
    smp_mb();
    wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(buffer_head* bh)
{
    out_of_line_wait_on_bit(&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}

// Returns 1 with the lock not held when the data is valid, or 0 with the lock held, so that the
// caller can start the read. The state is tested again under the lock because another task's read
// may have completed while this one waited.
int bh_uptodate_or_lock(buffer_head* bh)
{
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        if (!buffer_uptodate(bh))
            return 0;
        unlock_buffer(bh);
    }
    return 1;
}

// The completion lock of a page's buffers: a bit spin lock on the first
// buffer, taken with local interrupts off.
static void bh_uptodate_lock(buffer_head* first)
{
    // The inner loop only reads, so waiting CPUs do not keep pulling the cache line over for
    // exclusive access; the atomic attempt is repeated once the bit looks clear.
    while (test_and_set_bit_lock(BH_Uptodate_Lock, &first->b_state))
        while (test_bit(BH_Uptodate_Lock, &first->b_state))
            cpu_relax();
}

static void bh_uptodate_unlock(buffer_head* first)
{
    clear_bit_unlock(BH_Uptodate_Lock, &first->b_state);
}

// ---------------------------------------------------------------------------
// Release.

void __brelse(buffer_head* bh)
{
    // A release at count zero only warns, and the count is left alone rather than driven negative.
    if (atomic_read(&bh->b_count)) {
        put_bh(bh);
        return;
    }
    WARN(1, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

// ---------------------------------------------------------------------------
// The per-CPU lookaside of recent buffers.

static bh_lru* bh_lru_lock(void)
{
    // The unlock enables interrupts unconditionally, so entering with them already off would turn
    // them on behind the caller's back. Disabling them keeps the task on this CPU and holds off
    // invalidate_bh_lru when it arrives as a cross-CPU call.
    BUG_ON(irqs_disabled());
    local_irq_disable();
    return this_cpu_ptr(&bh_lrus);
}

static void bh_lru_unlock(void)
{
    local_irq_enable();
}

// Puts the buffer in slot 0 and moves the others back, dropping any older entry for it. The new
// order is built in a local array and copied over in one go. A buffer already in slot 0 needs no
// change and gains no second reference.
static void bh_lru_install(buffer_head* bh)
{
    buffer_head* evictee = nullptr;
    bh_lru* lru = bh_lru_lock();
    if (lru->bhs[0] != bh) {
        buffer_head* bhs[BH_LRU_SIZE];
        int out = 0;
        get_bh(bh);
        bhs[out++] = bh;
        for (int in = 0; in < BH_LRU_SIZE; in++) {
            buffer_head* bh2 = lru->bhs[in];
            if (bh2 == bh) {
                // The buffer's old slot held its own reference, which is dropped because the new
                // front slot took one above. Installing C into A, B, C gives C, A, B with C's
                // count unchanged.
                __brelse(bh2);
            } else if (out >= BH_LRU_SIZE) {
                // At most one entry can be pushed out: one new buffer plus eight old ones fill
                // nine places at most, so only the last old entry can find the array full. It may
                // be null if that slot was empty.
                BUG_ON(evictee);
                evictee = bh2;
            } else {
                bhs[out++] = bh2;
            }
        }
        while (out < BH_LRU_SIZE)
            bhs[out++] = nullptr;
        memcpy(lru->bhs, bhs, sizeof(bhs));
    }
    bh_lru_unlock();
    if (evictee)
        __brelse(evictee);
}

// Returns the buffer with a reference for the caller on top of the one its slot keeps, or null on
// a miss. Device, block and size must all match.
static buffer_head* lookup_bh_lru(block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* ret = nullptr;
    bh_lru* lru = bh_lru_lock();
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        buffer_head* bh = lru->bhs[i];
        if (bh && bh->b_bdev == bdev && bh->b_blocknr == block && bh->b_size == size) {
            // Moves the hit to the front. For a hit in slot 3, slots 2, 1 and 0 shift to 3, 2 and
            // 1, and the buffer goes to slot 0. No slot gains or loses a buffer, so the slots'
            // reference counts stay as they are.
            for (; i; i--)
                lru->bhs[i] = lru->bhs[i - 1];
            lru->bhs[0] = bh;
            get_bh(bh);
            ret = bh;
            break;
        }
    }
    bh_lru_unlock();
    return ret;
}

static void invalidate_bh_lru(void*)
{
    bh_lru* lru = this_cpu_ptr(&bh_lrus);
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        brelse(lru->bhs[i]);
        lru->bhs[i] = nullptr;
    }
}

// Reads another CPU's slots without locking; the answer only decides whether that CPU is called at
// all.
static bool has_bh_in_lru(int cpu, void*)
{
    bh_lru* lru = &per_cpu(bh_lrus, cpu);
    for (int i = 0; i < BH_LRU_SIZE; i++)
        if (lru->bhs[i])
            return true;
    return false;
}

void invalidate_bh_lrus(void)
{
    on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true, GFP_KERNEL);
}

// ---------------------------------------------------------------------------
// Lookup and growth of the device cache.

buffer_head* __find_get_block_slow(block_device* bdev, sector_t block)
{
    inode* bd_inode = bdev->bd_inode;
    address_space* bd_mapping = bd_inode->i_mapping;
    // i_blkbits is the device's current block size as a shift. With 4096-byte pages and 1024-byte
    // blocks the shift is 12 - 10 = 2, so block 10 is looked for in page 2.
    pgoff_t index = (pgoff_t)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
    buffer_head* ret = nullptr;

    page* pg = find_get_page(bd_mapping, index);
    if (!pg)
        return nullptr;

    // Keeps the page's buffer ring from being attached or replaced during the walk. The reference
    // on a match is taken before the lock is dropped, so the buffer is already pinned when the
    // page reference goes.
    spin_lock(&bd_mapping->a_private_lock);
    if (page_has_buffers(pg)) {
        buffer_head* head = page_buffers(pg);
        buffer_head* bh = head;
        bool all_mapped = true;
        do {
            if (!buffer_mapped(bh)) {
                all_mapped = false;
            } else if (bh->b_blocknr == block) {
                ret = bh;
                get_bh(bh);
                break;
            }
            bh = bh->b_this_page;
        } while (bh != head);

        // Every buffer of the page mapped and none of them the block: the
        // cache holds the page with another block size or numbering.
        if (!ret && all_mapped) {
            char b[BDEVNAME_SIZE];
            printk("%s() failed. block=%llu, b_blocknr=%llu\n", __func__, (unsigned long long)block,
                   (unsigned long long)head->b_blocknr);
            printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, head->b_size);
            printk("device %s blocksize: %d\n", bdevname(bdev, b), 1 << bd_inode->i_blkbits);
        }
    }
    spin_unlock(&bd_mapping->a_private_lock);
    page_cache_release(pg);
    return ret;
}

buffer_head* __find_get_block(block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* bh = lookup_bh_lru(bdev, block, size);
    if (!bh) {
        bh = __find_get_block_slow(bdev, block);
        // Only buffers found the slow way are installed; a hit in the array has already been moved
        // to the front.
        if (bh)
            bh_lru_install(bh);
    }
    if (bh)
        touch_buffer(bh);
    return bh;
}

// Blocks of this size that the device holds; all-ones while its size is
// not known.
static sector_t blkdev_max_block(block_device* bdev, unsigned size)
{
    loff_t sz = i_size_read(bdev->bd_inode);
    if (!sz)
        return ~(sector_t)0;
    // Rounds down, so a partial block at the end does not count. A device of 10240 bytes holds
    // 10240 >> 12 = 2 blocks of 4096 bytes, numbered 0 and 1.
    return (sector_t)sz >> ilog2(size);
}

// Maps the unmapped buffers of a device page to their blocks; blocks past
// the device end stay unmapped.  Returns the device's end block.
static sector_t init_page_buffers(page* pg, block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    bool uptodate = PageUptodate(pg);
    sector_t end_block = blkdev_max_block(bdev, size);

    do {
        if (!buffer_mapped(bh)) {
            init_buffer(bh, nullptr, nullptr);
            bh->b_bdev = bdev;
            bh->b_blocknr = block;
            // A page that is already valid makes its new buffers valid too, which spares reading
            // the blocks from the device again.
            if (uptodate)
                set_buffer_uptodate(bh);
            if (block < end_block)
                set_buffer_mapped(bh);
        }
        block++;
        bh = bh->b_this_page;
    } while (bh != head);
    return end_block;
}

// Closes the null-terminated list from alloc_page_buffers into a ring before attaching it, because
// the walks over a page's buffers stop only when they come back to their start. The list must not
// be empty.
static void link_dev_buffers(page* pg, buffer_head* head)
{
    buffer_head* tail = head;
    while (tail->b_this_page)
        tail = tail->b_this_page;
    tail->b_this_page = head;
    attach_page_buffers(pg, head);
}

// 1: the page holds the block; 0: no memory, try again; negative: the
// block lies beyond the device.
static int grow_dev_page(block_device* bdev, sector_t block, pgoff_t index, unsigned size, int sizebits)
{
    inode* bd_inode = bdev->bd_inode;
    int ret = 0;
    gfp_t gfp = (mapping_gfp_mask(bd_inode->i_mapping) & ~GFP_CAN_FS) | GFP_MOVABLE;

    page* pg = find_or_create_page(bd_inode->i_mapping, index, gfp);
    if (!pg)
        return ret;
    BUG_ON(!PageLocked(pg));

    sector_t end_block;
    if (page_has_buffers(pg)) {
        buffer_head* bh = page_buffers(pg);
        // The page already has buffers of this size, so only those still unmapped are filled in.
        // Buffers of another size have to be freed first; if they cannot be, the result stays 0
        // and the caller tries again.
        if (bh->b_size == size) {
            end_block = init_page_buffers(pg, bdev, (sector_t)index << sizebits, size);
            goto done;
        }
        if (!try_to_free_buffers(pg))
            goto failed;
    }

    {
        buffer_head* bh = alloc_page_buffers(pg, size, 0);
        if (!bh)
            goto failed;
        // Attaching and mapping happen in one hold of the lock, so __find_get_block_slow cannot
        // come upon the new ring before its block numbers are set.
        spin_lock(&bd_inode->i_mapping->a_private_lock);
        link_dev_buffers(pg, bh);
        end_block = init_page_buffers(pg, bdev, (sector_t)index << sizebits, size);
        spin_unlock(&bd_inode->i_mapping->a_private_lock);
    }
done:
    ret = (block < end_block) ? 1 : -ENXIO;
// Success also passes through here: the page lock and the reference from find_or_create_page are
// dropped on both paths. The page cache keeps the page.
failed:
    unlock_page(pg);
    page_cache_release(pg);
    return ret;
}

static int grow_buffers(block_device* bdev, sector_t block, unsigned size)
{
    int sizebits = -1;
    // Finds how many blocks fit in a page, as a shift. For size 1024 and 4096-byte pages, sizebits
    // ends at 2; block 10 then lies in page 10 >> 2 = 2, whose first block is 2 << 2 = 8.
    do {
        sizebits++;
    } while ((size << sizebits) < PAGE_SIZE);

    sector_t index64 = block >> sizebits;
    // Page indexes of 2^32 and above are refused here, before the value is converted to pgoff_t.
    if (unlikely(index64 >> 32)) {
        char b[BDEVNAME_SIZE];
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", __func__, (unsigned long long)block,
               bdevname(bdev, b));
        return -EIO;
    }
    return grow_dev_page(bdev, block, (pgoff_t)index64, size, sizebits);
}

static buffer_head* __getblk_slow(block_device* bdev, sector_t block, unsigned size)
{
    unsigned lbs = bdev_logical_block_size(bdev);
    // The mask test relies on the logical block size being a power of two. On a device with
    // 4096-byte logical blocks, a size of 1024 gives 1024 & 4095 = 1024 and is refused.
    if (unlikely((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE)) {
        printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
        printk(KERN_ERR "logical block size: %d\n", lbs);
        dump_stack();
        return nullptr;
    }

    // Growing the cache does not hand back a buffer, so each successful growth leads to another
    // lookup, which takes the reference. A result of 0 frees memory before the next round; a
    // negative one ends the search with null.
    for (;;) {
        buffer_head* bh = __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        int ret = grow_buffers(bdev, block, size);
        if (ret < 0)
            return nullptr;
        if (ret == 0)
            free_more_memory();
    }
}

buffer_head* __getblk(block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* bh = __find_get_block(bdev, block, size);
    might_sleep();
    if (bh)
        return bh;
    return __getblk_slow(bdev, block, size);
}

// ---------------------------------------------------------------------------
// Completions.

static DEFINE_RATELIMIT_STATE(quiet_error_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// The quiet flag is tested first, so buffers marked quiet do not use up the rate limit shared by
// the other errors.
static bool quiet_error(buffer_head* bh) { return buffer_quiet(bh) || !___ratelimit(&quiet_error_rs, __func__); }

static void buffer_io_error(buffer_head* bh)
{
    char b[BDEVNAME_SIZE];
    printk(KERN_ERR "Buffer I/O error on device %s, logical block %Lu\n", bdevname(bh->b_bdev, b),
           (unsigned long long)bh->b_blocknr);
}

static void report_lost_write(buffer_head* bh)
{
    if (quiet_error(bh))
        return;
    char b[BDEVNAME_SIZE];
    buffer_io_error(bh);
    printk(KERN_WARNING "lost page write due to I/O error on %s\n", bdevname(bh->b_bdev, b));
}

static void __end_buffer_read_notouch(buffer_head* bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

void end_buffer_read_sync(buffer_head* bh, int uptodate)
{
    // The reference is dropped only after the unlock, since the unlock and its wake-up still use
    // the buffer.
    __end_buffer_read_notouch(bh, uptodate);
    put_bh(bh);
}

void end_buffer_read_nobh(buffer_head* bh, int uptodate)
{
    __end_buffer_read_notouch(bh, uptodate);
}

void end_buffer_write_sync(buffer_head* bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        // The report comes before the unlock, while the buffer is still locked and the I/O
        // reference still holds it.
        report_lost_write(bh);
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

// One buffer of an asynchronous page read is done; the last one decides
// whether the page is up to date and unlocks it.
void end_buffer_async_read(buffer_head* bh, int uptodate)
{
    BUG_ON(!buffer_async_read(bh));

    page* pg = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        if (!quiet_error(bh))
            buffer_io_error(bh);
        SetPageError(pg);
    }

    buffer_head* first = page_buffers(pg);
    unsigned long flags;
    local_irq_save(flags);
    // Completions for buffers of one page can run on several CPUs at once. Clearing the mark and
    // scanning the ring under one lock means that just one of them finds no buffer pending, so the
    // page is unlocked once.
    bh_uptodate_lock(first);
    clear_buffer_async_read(bh);
    unlock_buffer(bh);
    bool page_uptodate = true;
    buffer_head* tmp = bh;
    do {
        if (!buffer_uptodate(tmp))
            page_uptodate = false;
        // A buffer still marked means its own completion is yet to come. This one can leave at
        // once, even with part of the ring unchecked, because the last completion scans all of it
        // again.
        if (buffer_async_read(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            bh_uptodate_unlock(first);
            local_irq_restore(flags);
            return;
        }
        tmp = tmp->b_this_page;
    } while (tmp != bh);
    bh_uptodate_unlock(first);
    local_irq_restore(flags);

    // The page error flag is tested as well as the buffers' state, so an error recorded on the
    // page keeps it from being marked valid.
    if (page_uptodate && !PageError(pg))
        SetPageUptodate(pg);
    unlock_page(pg);
}

// One buffer of an asynchronous page write is done; the last one ends the
// page's writeback.
void end_buffer_async_write(buffer_head* bh, int uptodate)
{
    BUG_ON(!buffer_async_write(bh));

    page* pg = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        report_lost_write(bh);
        // Records the failure on the page's mapping, beyond the buffer's own flag, so that a later
        // sync of the file can report it.
        mapping_set_error(pg->mapping, -EIO);
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        SetPageError(pg);
    }

    buffer_head* first = page_buffers(pg);
    unsigned long flags;
    local_irq_save(flags);
    bh_uptodate_lock(first);
    clear_buffer_async_write(bh);
    unlock_buffer(bh);
    // Starts at the next buffer, as this one's mark was just cleared. With a single buffer on the
    // page the ring leads straight back and writeback ends here.
    for (buffer_head* tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
        if (buffer_async_write(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            bh_uptodate_unlock(first);
            local_irq_restore(flags);
            return;
        }
    }
    bh_uptodate_unlock(first);
    local_irq_restore(flags);
    end_page_writeback(pg);
}

void mark_buffer_async_write(buffer_head* bh)
{
    bh->b_end_io = end_buffer_async_write;
    set_buffer_async_write(bh);
}

// ---------------------------------------------------------------------------
// Single-buffer I/O.

static void end_bio_bh_io_sync(bio* b, int err)
{
    buffer_head* bh = static_cast<buffer_head*>(b->bi_private);
    if (err == -EOPNOTSUPP)
        bio_set_flag(b, BIO_EOPNOTSUPP);
    if (unlikely(bio_flagged(b, BIO_QUIET)))
        set_buffer_quiet(bh);
    // The bio's up-to-date flag becomes the handler's success argument. The bio_put after it drops
    // the reference from bio_alloc, while submit_bh holds its own.
    bh->b_end_io(bh, bio_flagged(b, BIO_UPTODATE));
    bio_put(b);
}

// A buffer that straddles the end of the device is sent shortened; a read
// zeroes the part beyond.  One that starts beyond the end goes out as it
// is and fails in the block layer.
static void guard_bh_eod(int rw, bio* b, buffer_head* bh)
{
    sector_t maxsector = i_size_read(b->bi_bdev->bd_inode) >> 9;
    if (!maxsector || unlikely(b->bi_sector >= maxsector))
        return;
    maxsector -= b->bi_sector;
    unsigned bytes = b->bi_size;
    if (likely((bytes >> 9) <= maxsector))
        return;

    // For a 4096-byte buffer at sector 2048 of a device with 2049 sectors, one sector remains:
    // bytes becomes 512, and a read zeroes the other 3584 bytes of the buffer.
    bytes = (unsigned)maxsector << 9;
    b->bi_size = bytes;
    b->bi_io_vec[0].bv_len = bytes;
    if (!(rw & WRITE)) {
        char* kaddr = static_cast<char*>(page_address(bh->b_page));
        memset(kaddr + bh_offset(bh) + bytes, 0, bh->b_size - bytes);
        flush_dcache_page(bh->b_page);
    }
}

// Under the lock __remove_assoc_queue takes, which records the same
// failure when it finds the bit first.
static void hand_on_write_error(buffer_head* bh)
{
    address_space* buffer_mapping = bh->b_page->mapping;
    // Without a mapping there is no lock to take here, so the flag is just cleared.
    if (!buffer_mapping) {
        clear_buffer_write_io_error(bh);
        return;
    }
    spin_lock(&buffer_mapping->a_private_lock);
    address_space* owner = bh->b_assoc_map;
    // The flag is tested again under the lock because the removal path may have recorded the
    // failure and cleared it since submit_bh looked.
    if (buffer_write_io_error(bh) && owner && test_bit(AS_OWNS_FAILED_BLOCKS, &owner->a_flags))
        mapping_set_error(owner, -EIO);
    clear_buffer_write_io_error(bh);
    spin_unlock(&buffer_mapping->a_private_lock);
}

// The caller passes in a locked, mapped buffer with its completion handler set, and that handler
// does the unlocking. The return value only tells whether the operation was unsupported; other
// errors show up in the buffer's state.
int submit_bh(int rw, buffer_head* bh)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_end_io);
    BUG_ON(buffer_delay(bh));
    BUG_ON(buffer_unwritten(bh));

    // A write after an earlier failed one starts with a clean error state.
    // The failure still belongs to the inode whose list the buffer is on,
    // as its removal from the list would have recorded it: a retry that
    // works must not turn that inode's next fsync into a success.
    if (test_set_buffer_req(bh) && (rw & WRITE) && buffer_write_io_error(bh))
        hand_on_write_error(bh);

    bio* b = bio_alloc(GFP_NOIO, 1);
    // Converts the block number to 512-byte sectors: block 10 of size 1024 starts at sector 10 * 2
    // = 20.
    b->bi_sector = bh->b_blocknr * (bh->b_size >> 9);
    b->bi_bdev = bh->b_bdev;
    b->bi_io_vec[0].bv_page = bh->b_page;
    b->bi_io_vec[0].bv_len = bh->b_size;
    b->bi_io_vec[0].bv_offset = bh_offset(bh);
    b->bi_vcnt = 1;
    b->bi_size = bh->b_size;
    b->bi_end_io = end_bio_bh_io_sync;
    b->bi_private = bh;

    guard_bh_eod(rw, b, bh);

    // The completion may run and drop its reference before submit_bio returns, so a second one
    // keeps the bio alive for the flag test below.
    bio_get(b);
    submit_bio(rw, b);
    int ret = bio_flagged(b, BIO_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
    bio_put(b);
    return ret;
}

// Starts I/O and does not wait for it. Buffers that are locked by someone else are skipped, as are
// clean ones on a write and valid ones otherwise, so a caller that needs the result must wait and
// check each buffer itself.
void ll_rw_block(int rw, int nr, buffer_head* bhs[])
{
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (!trylock_buffer(bh))
            continue;
        if (rw == WRITE) {
            // The dirty bit is cleared before the write goes out, so data dirtied while the write
            // is under way marks the buffer again and is not lost.
            if (test_clear_buffer_dirty(bh)) {
                bh->b_end_io = end_buffer_write_sync;
                get_bh(bh);
                submit_bh(WRITE, bh);
                continue;
            }
        } else if (!buffer_uptodate(bh)) {
            bh->b_end_io = end_buffer_read_sync;
            get_bh(bh);
            submit_bh(rw, bh);
            continue;
        }
        unlock_buffer(bh);
    }
}

int bh_submit_read(buffer_head* bh)
{
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    // This reference belongs to end_buffer_read_sync, which drops it; the caller's own stays, and
    // keeps the buffer valid for the wait and the final test.
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(READ, bh);
    wait_on_buffer(bh);
    return buffer_uptodate(bh) ? 0 : -EIO;
}

static buffer_head* __bread_slow(buffer_head* bh)
{
    lock_buffer(bh);  // unlocked here when up to date, else by the read's completion
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    // A failed read gives up the reference obtained from __getblk, so the caller of __bread gets
    // null and has nothing to release.
    brelse(bh);
    return nullptr;
}

buffer_head* __bread(block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* bh = __getblk(bdev, block, size);
    if (likely(bh) && !buffer_uptodate(bh))
        bh = __bread_slow(bh);
    return bh;
}

void __breadahead(block_device* bdev, sector_t block, unsigned size)
{
    buffer_head* bh = __getblk(bdev, block, size);
    if (likely(bh)) {
        ll_rw_block(REQ_RAHEAD, 1, &bh);
        // The lookup's reference can go at once, since a read in progress holds its own.
        brelse(bh);
    }
}

// ---------------------------------------------------------------------------
// Emergency thaw and the obsolete flush-daemon call.

// The superblocks with a device are gathered first and thawed after the
// walk: the walk holds each one's s_umount for reading, and thawing takes it
// for writing.  Each keeps an active reference and its device one until it
// is thawed.
struct thaw_target {
    thaw_target* next;
    super_block* sb;
    block_device* bdev;
};

static void collect_thaw_target(super_block* sb, void* arg)
{
    // The increment fails when the active count is already zero, so a superblock that is being
    // shut down is skipped and not revived.
    if (!sb->s_bdev || !atomic_inc_not_zero(&sb->s_active))
        return;
    thaw_target* t = static_cast<thaw_target*>(kmalloc(sizeof(*t), GFP_KERNEL | GFP_MUST_SUCCEED));
    t->next = nullptr;
    t->sb = sb;
    t->bdev = bdgrab(sb->s_bdev);
    // The argument is the address of the tail pointer, which itself points at the last null link.
    // Storing through it and then moving it on appends in walk order without searching the list.
    thaw_target*** tail = static_cast<thaw_target***>(arg);
    **tail = t;
    *tail = &t->next;
}

static void do_thaw_one(thaw_target* t)
{
    char b[BDEVNAME_SIZE];
    // thaw_bdev returns zero for a successful thaw, so the loop goes on until it reports an error;
    // a device frozen several times is thawed as many times.
    while (!thaw_bdev(t->bdev, t->sb))
        printk(KERN_WARNING "Emergency Thaw on %s\n", bdevname(t->bdev, b));
}

static void do_thaw_all(work_struct* work)
{
    thaw_target* targets = nullptr;
    thaw_target** tail = &targets;
    iterate_supers(collect_thaw_target, &tail);
    while (thaw_target* t = targets) {
        targets = t->next;
        do_thaw_one(t);
        // The superblock is released before the device, so the device reference outlasts any use
        // the superblock makes of it while shutting down.
        deactivate_super(t->sb);
        bdput(t->bdev);
        kfree(t);
    }
    kfree(work);
    printk(KERN_WARNING "Emergency Thaw complete\n");
}

void emergency_thaw_all(void)
{
    // GFP_ATOMIC keeps the allocation from sleeping, and the thaw itself, which does sleep, is
    // left to a worker. do_thaw_all frees this item. If the allocation fails, no thaw is started.
    work_struct* work = static_cast<work_struct*>(kmalloc(sizeof(*work), GFP_ATOMIC));
    if (work) {
        INIT_WORK(work, do_thaw_all);
        schedule_work(work);
    }
}

long sys_bdflush(int func, long)
{
    static int msg_count;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (msg_count < 5) {
        msg_count++;
        printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->exe_name);
        printk(KERN_INFO "Fix your initscripts?\n");
    }
    // Function 1 ends the calling process and does not return; other values do nothing and report
    // success.
    if (func == 1)
        do_exit(0);
    return 0;
}

// ---------------------------------------------------------------------------
// Start-up.

void __init buffer_init(void)
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
    // 10% of the buffer-capable memory in buffer heads at most.
    static_assert(sizeof(buffer_head) == 64);
    // With 4096-byte pages and 1,000,000 free buffer pages, a tenth is 100,000 pages; at 4096 / 64
    // = 64 heads per page the limit becomes 6,400,000. Passing it sets buffer_heads_over_limit;
    // alloc_buffer_head does not refuse.
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(buffer_head));
}
