// Discard, write-same and zero-out on the RAM test disk: how a range is
// split within the queue's limits, and what each call makes of failures.
#include "ramdisk.h"
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <drelm/string.h>
#include <asm/pgtable.h>

namespace {

struct [[nodiscard]] discard_disk {
    ramdisk rd;
    int err;
    discard_disk() : rd{}
    {
        err = ramdisk_create(&rd, 2048, false);
        if (err)
            return;
        rd.q->limits.max_discard_sectors = 100;
        rd.q->limits.discard_granularity = 8 * 512;
        rd.q->limits.discard_alignment = 4 * 512;
        queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, rd.q);
    }
    ~discard_disk()
    {
        if (!err)
            ramdisk_destroy(&rd);
    }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, blk_lib, discard_pieces_end_on_granularity_boundaries)
{
    discard_disk d;
    KASSERT_EQ(d.err, 0);
    ramdisk& rd = d.rd;

    // 1000 sectors from sector 3, pieces of at most 96 (100 rounded down
    // to the granularity of 8) ending on sectors = 4 (mod 8).
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 3, 1000, GFP_KERNEL, 0), 0);
    KASSERT_EQ(rd.nr_log, 11u);
    KEXPECT_EQ(rd.log[0].sector, (sector_t)3);
    KEXPECT_EQ(rd.log[0].sectors, 89u);
    sector_t next = 3;
    for (unsigned int i = 0; i < rd.nr_log; i++) {
        KEXPECT_EQ(rd.log[i].sector, next);
        KEXPECT_TRUE((rd.log[i].flags & (REQ_DISCARD | REQ_WRITE)) == (REQ_DISCARD | REQ_WRITE));
        KEXPECT_LE(rd.log[i].sectors, 96u);
        next = rd.log[i].sector + rd.log[i].sectors;
        if (i + 1 < rd.nr_log)
            KEXPECT_EQ(next % 8, (sector_t)4);
    }
    KEXPECT_EQ(next, (sector_t)1003);

    // A piece the device turns down as unsupported fails nothing; an I/O
    // error fails the call.
    rd.nr_log = 0;
    rd.fail_sector = 92;
    rd.fail_error = -EOPNOTSUPP;
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 3, 1000, GFP_KERNEL, 0), 0);
    rd.fail_error = -EIO;
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 3, 1000, GFP_KERNEL, 0), -EIO);
    rd.fail_error = 0;

    // Secure discard needs the queue's support; without discard support
    // nothing is sent at all.
    rd.nr_log = 0;
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EOPNOTSUPP);
    queue_flag_set_unlocked(QUEUE_FLAG_SECDISCARD, rd.q);
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), 0);
    KASSERT_EQ(rd.nr_log, 1u);
    KEXPECT_TRUE(rd.log[0].flags & REQ_SECURE);
    queue_flag_clear_unlocked(QUEUE_FLAG_DISCARD, rd.q);
    rd.nr_log = 0;
    KEXPECT_EQ(blkdev_issue_discard(&rd.bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);
    KEXPECT_EQ(rd.nr_log, 0u);
    KEXPECT_EQ(blkdev_issue_write_same(&rd.bdev, 0, 8, GFP_KERNEL, ZERO_PAGE(0)), -EOPNOTSUPP);
}

KTEST_STAGE(KTEST_LATE, blk_lib, zeroout_writes_zero_pages_or_falls_back)
{
    discard_disk d;
    KASSERT_EQ(d.err, 0);
    ramdisk& rd = d.rd;

    // 20 sectors: one write of 8 + 8 + 4 sectors of the zero page.
    memset(rd.data, 0x5a, 2048 * 512);
    KEXPECT_EQ(blkdev_issue_zeroout(&rd.bdev, 10, 20, GFP_KERNEL), 0);
    KASSERT_EQ(rd.nr_log, 1u);
    KEXPECT_EQ(rd.log[0].sector, (sector_t)10);
    KEXPECT_EQ(rd.log[0].sectors, 20u);
    for (unsigned int i = 0; i < 22 * 512; i++)
        KASSERT_EQ(rd.data[9 * 512 + i], (i < 512 || i >= 21 * 512) ? 0x5a : 0);

    // A device whose WRITE SAME fails is zeroed by plain writes after the
    // message.
    memset(rd.data, 0x5a, 2048 * 512);
    rd.nr_log = 0;
    rd.q->limits.max_write_same_sectors = 64;
    rd.fail_flags = REQ_WRITE_SAME;
    KEXPECT_EQ(blkdev_issue_zeroout(&rd.bdev, 100, 100, GFP_KERNEL), 0);
    KASSERT_EQ(rd.nr_log, 3u);
    KEXPECT_TRUE(rd.log[0].flags & REQ_WRITE_SAME);
    KEXPECT_EQ(rd.log[1].sectors, 36u);
    KEXPECT_FALSE(rd.log[2].flags & REQ_WRITE_SAME);
    KEXPECT_EQ(rd.data[100 * 512], 0);
    KEXPECT_EQ(rd.data[199 * 512 + 511], 0);
    KEXPECT_EQ(rd.data[200 * 512], 0x5a);
    rd.fail_flags = 0;
}
