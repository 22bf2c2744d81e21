// Bio submission through a RAM test disk: data round trips, the checks that
// refuse bios, merging into requests, plugging and the iterative handling of
// bios submitted by make-request functions.
#include "ramdisk.h"
#include <drelm/bio.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sched.h>

namespace {

struct [[nodiscard]] ramdisk_guard {
    ramdisk rd;
    int err;
    explicit ramdisk_guard(sector_t sectors, bool reg = false) { err = ramdisk_create(&rd, sectors, reg); }
    ~ramdisk_guard() { ramdisk_destroy(&rd); }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_submit, write_then_read_back)
{
    ramdisk_guard g(64);
    KASSERT_EQ(g.err, 0);
    char* out = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    char* in = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    KASSERT_TRUE(out && in);
    for (int i = 0; i < 4096; i++)
        out[i] = (char)(i * 7 + 3);

    KEXPECT_EQ(ramdisk_submit_wait(&g.rd, WRITE, 8, out, 4096), 0);
    KEXPECT_EQ(ramdisk_submit_wait(&g.rd, READ, 8, in, 4096), 0);
    KEXPECT_MEMEQ(in, out, 4096);
    KEXPECT_MEMEQ(g.rd.data + 8 * 512, out, 4096);
    // The driver saw one write and one read of eight sectors each.
    KASSERT_EQ(g.rd.nr_log, 2u);
    KEXPECT_EQ(g.rd.log[0].sector, (sector_t)8);
    KEXPECT_EQ(g.rd.log[0].sectors, 8u);
    KEXPECT_TRUE(g.rd.log[0].flags & REQ_WRITE);
    KEXPECT_FALSE(g.rd.log[1].flags & REQ_WRITE);
    kfree(out);
    kfree(in);
}

KTEST_STAGE(KTEST_LATE, blk_submit, refused_bios)
{
    ramdisk_guard g(64);
    KASSERT_EQ(g.err, 0);
    char* buf = static_cast<char*>(kzalloc(1024, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);

    // The last two sectors are inside; one further is past the end.
    KEXPECT_EQ(ramdisk_submit_wait(&g.rd, READ, 62, buf, 1024), 0);
    KEXPECT_EQ(ramdisk_submit_wait(&g.rd, READ, 63, buf, 1024), -EIO);

    struct {
        unsigned int rw;
        int expect;
    } const cases[] = {
        {REQ_WRITE | REQ_DISCARD, -EOPNOTSUPP},
        {REQ_WRITE | REQ_DISCARD | REQ_SECURE, -EOPNOTSUPP},
        {REQ_WRITE | REQ_WRITE_SAME, -EOPNOTSUPP},
    };
    for (const auto& c : cases)
        KEXPECT_EQ(ramdisk_submit_wait(&g.rd, c.rw, 0, buf, 512), c.expect);

    // Discard is still refused without secure discard support.
    queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, g.rd.q);
    KEXPECT_EQ(ramdisk_submit_wait(&g.rd, REQ_WRITE | REQ_DISCARD | REQ_SECURE, 0, buf, 512), -EOPNOTSUPP);
    queue_flag_clear_unlocked(QUEUE_FLAG_DISCARD, g.rd.q);

    // More sectors than the hardware takes at once.
    blk_queue_max_hw_sectors(g.rd.q, 8);
    char* big = static_cast<char*>(kzalloc(8192, GFP_KERNEL));
    KEXPECT_EQ(ramdisk_submit_wait(&g.rd, READ, 0, big, 8192), -EIO);
    kfree(big);

    // An empty flush to a device without a cache succeeds at once and never
    // reaches the driver.
    unsigned int before = g.rd.nr_log;
    ramdisk_bio_done done = {0, 1};
    bio* b = bio_kmalloc(GFP_KERNEL, 0);
    KASSERT_TRUE(b != nullptr);
    b->bi_bdev = &g.rd.bdev;
    b->bi_end_io = ramdisk_bio_end;
    b->bi_private = &done;
    submit_bio(REQ_WRITE | REQ_FLUSH, b);
    KEXPECT_EQ(done.done, 1);
    KEXPECT_EQ(done.error, 0);
    KEXPECT_EQ(g.rd.nr_log, before);
    bio_put(b);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, blk_submit, plug_merges_and_sorts)
{
    ramdisk_guard g(256);
    KASSERT_EQ(g.err, 0);
    char* buf = static_cast<char*>(kzalloc(8 * 512, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);

    // Contiguous bios merge into one request on the plug; separate runs stay
    // separate and reach the driver in sector order.
    static const sector_t sectors[] = {40, 41, 42, 10, 11, 100};
    ramdisk_bio_done done[6] = {};
    bio* bios[6];
    blk_plug plug;
    blk_start_plug(&plug);
    blk_plug nested;
    blk_start_plug(&nested);
    KEXPECT_TRUE(current->plug == &plug);
    for (int i = 0; i < 6; i++) {
        bios[i] = ramdisk_bio(&g.rd, sectors[i], buf + i * 512, 512);
        KASSERT_TRUE(bios[i] != nullptr);
        bios[i]->bi_private = &done[i];
        submit_bio(WRITE, bios[i]);
    }
    blk_finish_plug(&nested);
    KEXPECT_TRUE(current->plug == &plug);
    KEXPECT_EQ(g.rd.nr_log, 0u);
    blk_finish_plug(&plug);
    KEXPECT_TRUE(current->plug == nullptr);

    for (int i = 0; i < 6; i++) {
        KEXPECT_EQ(done[i].done, 1);
        KEXPECT_EQ(done[i].error, 0);
        bio_put(bios[i]);
    }
    KASSERT_EQ(g.rd.nr_log, 3u);
    KEXPECT_EQ(g.rd.log[0].sector, (sector_t)10);
    KEXPECT_EQ(g.rd.log[0].sectors, 2u);
    KEXPECT_EQ(g.rd.log[1].sector, (sector_t)40);
    KEXPECT_EQ(g.rd.log[1].sectors, 3u);
    KEXPECT_EQ(g.rd.log[2].sector, (sector_t)100);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, blk_submit, full_plug_is_flushed_first)
{
    ramdisk_guard g(256);
    KASSERT_EQ(g.err, 0);
    char* buf = static_cast<char*>(kzalloc(512, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);

    constexpr int n = 17;
    ramdisk_bio_done done[n] = {};
    bio* bios[n];
    blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < n; i++) {
        // Every other sector: nothing merges.
        bios[i] = ramdisk_bio(&g.rd, 2 * i, buf, 512);
        KASSERT_TRUE(bios[i] != nullptr);
        bios[i]->bi_private = &done[i];
        submit_bio(WRITE, bios[i]);
        if (i == 15)
            KEXPECT_EQ(g.rd.nr_log, 0u);
    }
    // The 17th found 16 requests of this queue on the plug.
    KEXPECT_EQ(g.rd.nr_log, 16u);
    blk_finish_plug(&plug);
    KEXPECT_EQ(g.rd.nr_log, 17u);
    for (int i = 0; i < n; i++)
        bio_put(bios[i]);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, blk_submit, scheduler_back_merge_without_plug)
{
    ramdisk_guard g(256);
    KASSERT_EQ(g.err, 0);
    char* buf = static_cast<char*>(kzalloc(2048, GFP_KERNEL));
    KASSERT_TRUE(buf != nullptr);

    // While the driver holds back, a bio that continues a queued request
    // joins it through the scheduler's merge lookup.
    g.rd.hold = true;
    ramdisk_bio_done done[3] = {};
    bio* bios[3];
    static const sector_t sectors[] = {20, 21, 19};
    for (int i = 0; i < 3; i++) {
        bios[i] = ramdisk_bio(&g.rd, sectors[i], buf + i * 512, 512);
        KASSERT_TRUE(bios[i] != nullptr);
        bios[i]->bi_private = &done[i];
        submit_bio(WRITE, bios[i]);
    }
    g.rd.hold = false;
    blk_run_queue(g.rd.q);
    KASSERT_EQ(g.rd.nr_log, 1u);
    KEXPECT_EQ(g.rd.log[0].sector, (sector_t)19);
    KEXPECT_EQ(g.rd.log[0].sectors, 3u);
    for (int i = 0; i < 3; i++) {
        KEXPECT_EQ(done[i].done, 1);
        bio_put(bios[i]);
    }

    // With merges switched off each bio is a request of its own.
    queue_flag_set_unlocked(QUEUE_FLAG_NOMERGES, g.rd.q);
    g.rd.nr_log = 0;
    g.rd.hold = true;
    for (int i = 0; i < 2; i++) {
        done[i] = {};
        bios[i] = ramdisk_bio(&g.rd, 50 + i, buf, 512);
        bios[i]->bi_private = &done[i];
        submit_bio(WRITE, bios[i]);
    }
    g.rd.hold = false;
    blk_run_queue(g.rd.q);
    KEXPECT_EQ(g.rd.nr_log, 2u);
    for (int i = 0; i < 2; i++)
        bio_put(bios[i]);
    kfree(buf);
}

namespace {

// A bio-based queue whose make-request function records the order it sees
// bios in and submits two more for the first one.
struct stacked_dev {
    request_queue* q;
    block_device bdev;
    gendisk* disk;
    inode bd_inode;
    sector_t seen[8];
    int nr_seen;
    int depth;
    int max_depth;
    bio* children[2];
    int seen_before_return;
};
stacked_dev* stacked;

void stacked_end(bio*, int) {}

void stacked_make_request(request_queue*, bio* b)
{
    stacked_dev* s = stacked;
    s->depth++;
    if (s->depth > s->max_depth)
        s->max_depth = s->depth;
    s->seen[s->nr_seen++] = b->bi_sector;
    if (b->bi_sector == 0) {
        for (int i = 0; i < 2; i++) {
            bio* c = bio_kmalloc(GFP_KERNEL, 0);
            c->bi_bdev = &s->bdev;
            c->bi_sector = 10 + i;
            c->bi_end_io = stacked_end;
            s->children[i] = c;
            generic_make_request(c);
        }
        // Nothing submitted here has been processed yet.
        s->seen_before_return = s->nr_seen;
    }
    s->depth--;
    bio_endio(b, 0);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_submit, make_request_submissions_run_after_return)
{
    stacked_dev* s = static_cast<stacked_dev*>(kzalloc(sizeof(stacked_dev), GFP_KERNEL));
    KASSERT_TRUE(s != nullptr);
    stacked = s;
    s->q = blk_alloc_queue(GFP_KERNEL);
    KASSERT_TRUE(s->q != nullptr);
    blk_queue_make_request(s->q, stacked_make_request);
    s->disk = alloc_disk(1);
    KASSERT_TRUE(s->disk != nullptr);
    s->disk->queue = s->q;
    strlcpy(s->disk->disk_name, "ktstack", sizeof(s->disk->disk_name));
    s->bdev.bd_disk = s->disk;
    s->bdev.bd_contains = &s->bdev;
    s->bdev.bd_part = &s->disk->part0;
    s->bdev.bd_inode = &s->bd_inode;

    bio* b = bio_kmalloc(GFP_KERNEL, 0);
    b->bi_bdev = &s->bdev;
    b->bi_end_io = stacked_end;
    generic_make_request(b);

    KEXPECT_EQ(s->seen_before_return, 1);
    KEXPECT_EQ(s->nr_seen, 3);
    KEXPECT_EQ(s->seen[1], (sector_t)10);
    KEXPECT_EQ(s->seen[2], (sector_t)11);
    KEXPECT_EQ(s->max_depth, 1);
    KEXPECT_TRUE(current->bio_list == nullptr);

    bio_put(b);
    bio_put(s->children[0]);
    bio_put(s->children[1]);
    // The disk was never registered: dropping it releases the queue too.
    blk_cleanup_queue(s->q);
    s->disk->queue = nullptr;
    put_disk(s->disk);
    kfree(s);
}

// A sparse disk: sectors never written read as zeros, a write from the
// flat part on past its end lands in both, only the pages written are
// made, and bytes changed in place through ramdisk_sector are what the
// queue reads.
KTEST_STAGE(KTEST_LATE, blk_submit, sparse_disk_reads_zeros_and_keeps_writes)
{
    ramdisk rd;
    KASSERT_EQ(ramdisk_create_sparse(&rd, 64, 8, "ktsparse"), 0);
    char* out = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    char* in = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    KASSERT_TRUE(out && in);
    memset(in, 0x5a, 8192);
    KEXPECT_EQ(ramdisk_submit_wait(&rd, READ, 16, in, 4096), 0);
    int nonzero = 0;
    for (int i = 0; i < 4096; i++)
        nonzero += in[i] != 0;
    KEXPECT_EQ(nonzero, 0);
    KEXPECT_EQ(rd.pages[2], nullptr);

    for (int i = 0; i < 8192; i++)
        out[i] = (char)(i * 7 + 3);
    KEXPECT_EQ(ramdisk_submit_wait(&rd, WRITE, 4, out, 8192), 0);
    memset(in, 0, 8192);
    KEXPECT_EQ(ramdisk_submit_wait(&rd, READ, 4, in, 8192), 0);
    KEXPECT_MEMEQ(in, out, 8192);
    KEXPECT_MEMEQ(rd.data + 4 * 512, out, 2048);
    KEXPECT_MEMEQ(ramdisk_sector(&rd, 8), out + 2048, 512);
    KEXPECT_MEMEQ(ramdisk_sector(&rd, 19), out + 15 * 512, 512);
    KEXPECT_NE(rd.pages[1], nullptr);
    KEXPECT_NE(rd.pages[2], nullptr);
    KEXPECT_EQ(rd.pages[3], nullptr);

    memset(ramdisk_sector(&rd, 41), 0x77, 512);
    KEXPECT_EQ(ramdisk_submit_wait(&rd, READ, 40, in, 1024), 0);
    int wrong = 0;
    for (int i = 0; i < 1024; i++)
        wrong += in[i] != (i < 512 ? 0 : 0x77);
    KEXPECT_EQ(wrong, 0);
    kfree(out);
    kfree(in);
    ramdisk_destroy(&rd);
}
