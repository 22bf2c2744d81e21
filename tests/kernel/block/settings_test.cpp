// Queue limits: the setters' minimums, block-size rules, drain and flush
// settings, congestion thresholds and the stacking of limits.
#include <drelm/blkdev.h>
#include <drelm/slab.h>
#include <drelm/ktest.h>

namespace {

// A bare queue with the defaults of a bio-based driver.
struct [[nodiscard]] bare_queue {
    request_queue* q;
    bare_queue() : q(blk_alloc_queue(GFP_KERNEL))
    {
        if (q)
            blk_queue_make_request(q, nullptr);
    }
    ~bare_queue()
    {
        if (q)
            blk_cleanup_queue(q);
    }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_settings, defaults_and_setter_minimums)
{
    bare_queue bq;
    request_queue* q = bq.q;
    KASSERT_TRUE(q != nullptr);

    KEXPECT_EQ(q->nr_requests, 128ul);
    KEXPECT_EQ(q->nr_batching, 32u);
    KEXPECT_EQ(q->dma_alignment, 511u);
    KEXPECT_EQ(q->nr_congestion_on, 113u);
    KEXPECT_EQ(q->nr_congestion_off, 103u);
    KEXPECT_EQ(q->limits.max_hw_sectors, 255u);
    KEXPECT_EQ(q->limits.max_sectors, 255u);
    KEXPECT_EQ(q->limits.max_segments, (unsigned short)128);
    KEXPECT_EQ(q->limits.max_segment_size, 65536u);
    KEXPECT_EQ(q->limits.logical_block_size, (unsigned short)512);
    KEXPECT_EQ(q->limits.cluster, (unsigned char)1);

    struct {
        unsigned int asked, hw, soft;
    } const sector_cases[] = {
        {4, 8, 8},          // below a page: raised to the minimum
        {2048, 2048, 1024}, // the soft limit stays at 1024
        {100, 100, 100},
    };
    for (const auto& c : sector_cases) {
        blk_queue_max_hw_sectors(q, c.asked);
        KEXPECT_EQ(q->limits.max_hw_sectors, c.hw);
        KEXPECT_EQ(q->limits.max_sectors, c.soft);
    }

    blk_queue_max_segments(q, 0);
    KEXPECT_EQ(q->limits.max_segments, (unsigned short)1);
    blk_queue_max_segment_size(q, 512);
    KEXPECT_EQ(q->limits.max_segment_size, 4096u);
    blk_queue_segment_boundary(q, 0xff);
    KEXPECT_EQ(q->limits.seg_boundary_mask, 0xffful);

    // The drain entry needs a segment of its own.
    char drain[64];
    KEXPECT_EQ(blk_queue_dma_drain(q, nullptr, drain, sizeof(drain)), -EINVAL);
    KEXPECT_EQ(q->dma_drain_size, 0u);
    blk_queue_max_segments(q, 8);
    KEXPECT_EQ(blk_queue_dma_drain(q, nullptr, drain, sizeof(drain)), 0);
    KEXPECT_EQ(q->limits.max_segments, (unsigned short)7);
    KEXPECT_EQ(q->dma_drain_size, 64u);
}

KTEST_STAGE(KTEST_LATE, blk_settings, block_sizes_alignment_and_flush)
{
    bare_queue bq;
    request_queue* q = bq.q;
    KASSERT_TRUE(q != nullptr);

    blk_queue_logical_block_size(q, 4096);
    KEXPECT_EQ(q->limits.physical_block_size, 4096u);
    KEXPECT_EQ(q->limits.io_min, 4096u);

    blk_queue_physical_block_size(q, 512);  // never below the logical size
    KEXPECT_EQ(q->limits.physical_block_size, 4096u);
    blk_queue_physical_block_size(q, 8192);
    KEXPECT_EQ(q->limits.io_min, 8192u);
    blk_queue_alignment_offset(q, 8192 + 1024);
    KEXPECT_EQ(q->limits.alignment_offset, 1024u);
    blk_queue_io_min(q, 100);
    KEXPECT_EQ(q->limits.io_min, 8192u);

    blk_queue_update_dma_alignment(q, 3);
    KEXPECT_EQ(q->dma_alignment, 511u);
    blk_queue_update_dma_alignment(q, 1023);
    KEXPECT_EQ(q->dma_alignment, 1023u);

    // Forced unit access without a cache to flush is no capability.
    blk_queue_flush(q, REQ_FUA);
    KEXPECT_EQ(q->flush_flags, 0u);
    blk_queue_flush(q, REQ_FLUSH | REQ_FUA);
    KEXPECT_EQ(q->flush_flags, REQ_FLUSH | REQ_FUA);
    blk_queue_flush_queueable(q, false);
    KEXPECT_EQ(q->flush_not_queueable, 1u);
}

KTEST_STAGE(KTEST_LATE, blk_settings, stacking)
{
    queue_limits top, bottom;
    blk_set_stacking_limits(&top);
    KEXPECT_EQ(top.max_segments, (unsigned short)65535);
    KEXPECT_EQ(top.max_hw_sectors, 0xffffffffu);
    KEXPECT_EQ(top.discard_zeroes_data, (unsigned char)1);

    blk_set_default_limits(&bottom);
    bottom.max_sectors = 128;
    bottom.io_opt = 12288;
    KEXPECT_EQ(blk_stack_limits(&top, &bottom, 0), 0);
    KEXPECT_EQ(top.max_sectors, 128u);
    KEXPECT_EQ(top.max_segments, (unsigned short)128);
    KEXPECT_EQ(top.io_opt, 12288u);
    KEXPECT_EQ(top.discard_zeroes_data, (unsigned char)0);

    // A 4096-byte bottom aligned at 0 under a 4096-byte top offset by 512
    // bytes is misaligned.
    blk_set_stacking_limits(&top);
    top.physical_block_size = top.io_min = 4096;
    top.alignment_offset = 512;
    blk_set_default_limits(&bottom);
    bottom.physical_block_size = 4096;
    bottom.io_min = 4096;
    int ret = blk_stack_limits(&top, &bottom, 0);
    KEXPECT_EQ(ret, -1);
    KEXPECT_EQ(top.misaligned, (unsigned char)1);

    // The same bottom under an aligned top is fine, at any whole-block start.
    blk_set_stacking_limits(&top);
    ret = blk_stack_limits(&top, &bottom, 8);
    KEXPECT_EQ(ret, 0);
    KEXPECT_EQ(top.physical_block_size, 4096u);
    KEXPECT_EQ(top.misaligned, (unsigned char)0);
}
