// Queue limits: defaults, the setters drivers use with their minimums, and
// the stacking of a lower device's limits into the device built on it.
#include <drelm/blkdev.h>
#include <drelm/mm.h>
#include <drelm/gcd.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

unsigned long blk_max_low_pfn;
unsigned long blk_max_pfn;

void blk_queue_prep_rq(request_queue* q, prep_rq_fn* pfn) { q->prep_rq_fn = pfn; }
void blk_queue_unprep_rq(request_queue* q, unprep_rq_fn* ufn) { q->unprep_rq_fn = ufn; }
void blk_queue_merge_bvec(request_queue* q, merge_bvec_fn* mbfn) { q->merge_bvec_fn = mbfn; }
void blk_queue_softirq_done(request_queue* q, softirq_done_fn* fn) { q->softirq_done_fn = fn; }
void blk_queue_rq_timeout(request_queue* q, unsigned int timeout) { q->rq_timeout = timeout; }
void blk_queue_rq_timed_out(request_queue* q, rq_timed_out_fn* fn) { q->rq_timed_out_fn = fn; }
void blk_queue_lld_busy(request_queue* q, lld_busy_fn* fn) { q->lld_busy_fn = fn; }
void blk_queue_max_discard_sectors(request_queue* q, unsigned int n) { q->limits.max_discard_sectors = n; }
void blk_queue_max_write_same_sectors(request_queue* q, unsigned int n) { q->limits.max_write_same_sectors = n; }
void blk_limits_io_opt(queue_limits* limits, unsigned int opt) { limits->io_opt = opt; }
void blk_queue_io_opt(request_queue* q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }
void blk_queue_dma_pad(request_queue* q, unsigned int mask) { q->dma_pad_mask = mask; }
void blk_queue_dma_alignment(request_queue* q, int mask) { q->dma_alignment = mask; }

void blk_set_default_limits(queue_limits* lim)
{
    lim->max_segments = BLK_MAX_SEGMENTS;
    lim->max_integrity_segments = 0;
    lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
    lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
    lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
    lim->max_write_same_sectors = 0;
    lim->max_discard_sectors = 0;
    lim->discard_granularity = 0;
    lim->discard_alignment = 0;
    lim->discard_misaligned = 0;
    lim->discard_zeroes_data = 0;
    lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
    lim->io_opt = 0;
    lim->bounce_pfn = BLK_BOUNCE_ANY;
    lim->alignment_offset = 0;
    lim->misaligned = 0;
    lim->cluster = 1;
}

void blk_set_stacking_limits(queue_limits* lim)
{
    blk_set_default_limits(lim);
    // The lower devices lower these.
    lim->discard_zeroes_data = 1;
    lim->max_segments = 65535;
    lim->max_hw_sectors = 0xffffffffu;
    lim->max_sectors = 0xffffffffu;
    lim->max_write_same_sectors = 0xffffffffu;
}

void blk_queue_make_request(request_queue* q, make_request_fn* mfn)
{
    q->nr_requests = BLKDEV_MAX_RQ;
    q->make_request_fn = mfn;
    blk_queue_dma_alignment(q, 511);
    blk_queue_congestion_threshold(q);
    q->nr_batching = BLK_BATCH_REQ;
    blk_set_default_limits(&q->limits);
    blk_queue_bounce_limit(q, (u64)blk_max_low_pfn << PAGE_SHIFT);
}

void blk_queue_bounce_limit(request_queue* q, u64 dma_mask)
{
    unsigned long b_pfn = (unsigned long)(dma_mask >> PAGE_SHIFT);
    q->bounce_gfp = GFP_NOIO;
    if (b_pfn < blk_max_low_pfn)
        q->bounce_gfp = GFP_NOIO | GFP_ZONE_DMA;
    q->limits.bounce_pfn = b_pfn;
}

void blk_limits_max_hw_sectors(queue_limits* limits, unsigned int max_hw_sectors)
{
    if ((max_hw_sectors << 9) < PAGE_SIZE) {
        max_hw_sectors = 1 << (PAGE_SHIFT - 9);
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, (int)max_hw_sectors);
    }
    limits->max_hw_sectors = max_hw_sectors;
    limits->max_sectors = min(max_hw_sectors, BLK_DEF_MAX_SECTORS);
}

void blk_queue_max_hw_sectors(request_queue* q, unsigned int max_hw_sectors)
{
    blk_limits_max_hw_sectors(&q->limits, max_hw_sectors);
}

void blk_queue_max_segments(request_queue* q, unsigned short max_segments)
{
    if (!max_segments) {
        max_segments = 1;
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, (int)max_segments);
    }
    q->limits.max_segments = max_segments;
}

void blk_queue_max_segment_size(request_queue* q, unsigned int max_size)
{
    if (max_size < PAGE_SIZE) {
        max_size = PAGE_SIZE;
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, (int)max_size);
    }
    q->limits.max_segment_size = max_size;
}

void blk_queue_segment_boundary(request_queue* q, unsigned long mask)
{
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
    }
    q->limits.seg_boundary_mask = mask;
}

void blk_queue_logical_block_size(request_queue* q, unsigned short size)
{
    q->limits.logical_block_size = size;
    if (q->limits.physical_block_size < size)
        q->limits.physical_block_size = size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(request_queue* q, unsigned int size)
{
    q->limits.physical_block_size = size;
    if (q->limits.physical_block_size < q->limits.logical_block_size)
        q->limits.physical_block_size = q->limits.logical_block_size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(request_queue* q, unsigned int offset)
{
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}

void blk_limits_io_min(queue_limits* limits, unsigned int min_io)
{
    limits->io_min = min_io;
    if (limits->io_min < limits->logical_block_size)
        limits->io_min = limits->logical_block_size;
    if (limits->io_min < limits->physical_block_size)
        limits->io_min = limits->physical_block_size;
}

void blk_queue_io_min(request_queue* q, unsigned int min_io) { blk_limits_io_min(&q->limits, min_io); }

void blk_queue_update_dma_pad(request_queue* q, unsigned int mask)
{
    if (mask > q->dma_pad_mask)
        q->dma_pad_mask = mask;
}

void blk_queue_update_dma_alignment(request_queue* q, int mask)
{
    BUG_ON(mask > (int)PAGE_SIZE);
    if (mask > (int)q->dma_alignment)
        q->dma_alignment = mask;
}

int blk_queue_dma_drain(request_queue* q, dma_drain_needed_fn* dma_drain_needed, void* buf, unsigned int size)
{
    if (queue_max_segments(q) < 2)
        return -EINVAL;
    // One segment is kept for the drain entry.
    blk_queue_max_segments(q, queue_max_segments(q) - 1);
    q->dma_drain_needed = dma_drain_needed;
    q->dma_drain_buffer = buf;
    q->dma_drain_size = size;
    return 0;
}

void blk_queue_flush(request_queue* q, unsigned int flush)
{
    WARN_ON_ONCE(flush & ~(REQ_FLUSH | REQ_FUA));
    if (WARN_ON_ONCE(!(flush & REQ_FLUSH) && (flush & REQ_FUA)))
        flush &= ~REQ_FUA;
    q->flush_flags = flush & (REQ_FLUSH | REQ_FUA);
}

void blk_queue_flush_queueable(request_queue* q, bool queueable)
{
    q->flush_not_queueable = !queueable;
}

// The smaller of two limits where 0 means no limit.
template <typename T>
static T min_not_zero(T a, T b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}

static unsigned int queue_limit_alignment_offset(queue_limits* lim, sector_t sector)
{
    unsigned int granularity = max(lim->physical_block_size, lim->io_min);
    unsigned int alignment = (unsigned int)((sector << 9) & (granularity - 1));
    return (granularity + lim->alignment_offset - alignment) & (granularity - 1);
}

static unsigned int queue_limit_discard_alignment(queue_limits* lim, sector_t sector)
{
    if (!lim->max_discard_sectors)
        return 0;
    unsigned int granularity = lim->discard_granularity >> 9;
    if (!granularity)
        return 0;
    unsigned int alignment = lim->discard_alignment >> 9;
    unsigned int offset = (unsigned int)(sector % granularity);
    unsigned int rest = (granularity + alignment - offset) % granularity;
    return rest << 9;
}

int blk_stack_limits(queue_limits* t, queue_limits* b, sector_t start)
{
    int ret = 0;

    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
    t->bounce_pfn = min_not_zero(t->bounce_pfn, b->bounce_pfn);
    t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
    t->max_segments = min_not_zero(t->max_segments, b->max_segments);
    t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    unsigned int alignment = queue_limit_alignment_offset(b, start);

    if (t->alignment_offset != alignment) {
        unsigned int top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        unsigned int bottom = max(b->physical_block_size, b->io_min) + alignment;
        if (max(top, bottom) & (min(top, bottom) - 1)) {
            t->misaligned = 1;
            ret = -1;
        }
    }

    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    t->io_opt = lcm(t->io_opt, b->io_opt);
    t->cluster &= b->cluster;
    t->discard_zeroes_data &= b->discard_zeroes_data;

    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }

    t->alignment_offset = lcm(t->alignment_offset, alignment) & (max(t->physical_block_size, t->io_min) - 1);
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->misaligned = 1;
        ret = -1;
    }

    if (b->discard_granularity) {
        alignment = queue_limit_discard_alignment(b, start);
        if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
            unsigned int top = t->discard_granularity + t->discard_alignment;
            unsigned int bottom = b->discard_granularity + alignment;
            if ((max(top, bottom) % min(top, bottom)) != 0)
                t->discard_misaligned = 1;
        }
        t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = lcm(t->discard_alignment, alignment) % t->discard_granularity;
    }
    return ret;
}

void blk_queue_stack_limits(request_queue* t, request_queue* b)
{
    blk_stack_limits(&t->limits, &b->limits, 0);
}

int bdev_stack_limits(queue_limits* t, block_device* bdev, sector_t start)
{
    request_queue* bq = bdev_get_queue(bdev);
    start += bdev->bd_part->start_sect;
    return blk_stack_limits(t, &bq->limits, start);
}

void disk_stack_limits(gendisk* disk, block_device* bdev, sector_t offset)
{
    request_queue* t = disk->queue;
    if (bdev_stack_limits(&t->limits, bdev, offset >> 9) < 0) {
        char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];
        disk_name(disk, 0, top);
        bdevname(bdev, bottom);
        printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
    }
}

static int __init blk_settings_init(void)
{
    blk_max_low_pfn = max_low_pfn - 1;
    blk_max_pfn = max_pfn - 1;
    return 0;
}
subsys_initcall(blk_settings_init);
