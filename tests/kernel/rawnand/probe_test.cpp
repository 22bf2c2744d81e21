// Whatever chip the run put behind the raw NAND latches: the geometry the
// scan found (or that none was registered), for the run's expected lines,
// and a write and read back of two pages and a part of one.
#include "rawnand_board.h"

#include <drelm/ktest.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

KTEST_STAGE(KTEST_LATE, rawnand_probe, report_and_round_trip)
{
    rawnand_board* b = rawnand_registered();
    if (!b) {
        pr_info("rawnand: no chip\n");
        return;
    }
    mtd_info* mtd = &b->mtd;
    pr_info("rawnand: page %u oob %u block %u size %lluMiB onfi %d bad %u\n", mtd->writesize, mtd->oobsize,
            mtd->erasesize, (unsigned long long)(mtd->size >> 20), b->chip.onfi_version, mtd->ecc_stats.badblocks);

    const size_t ps = mtd->writesize;
    u8* a = static_cast<u8*>(kmalloc(2 * ps, GFP_KERNEL));
    u8* r = static_cast<u8*>(kmalloc(2 * ps, GFP_KERNEL));
    KASSERT_TRUE(a && r);
    for (size_t i = 0; i < 2 * ps; i++)
        a[i] = (u8)(i * 7 + (i >> 8));

    // The first good block past the first ten.
    u64 base = 10ull * mtd->erasesize;
    while (mtd_block_isbad(mtd, base))
        base += mtd->erasesize;
    erase_info ei{};
    ei.mtd = mtd;
    ei.addr = base;
    ei.len = mtd->erasesize;
    size_t n;
    KEXPECT_EQ(mtd_erase(mtd, &ei), 0);
    KEXPECT_EQ(mtd_write(mtd, base, 2 * ps, &n, a), 0);
    KEXPECT_EQ(mtd_read(mtd, base, 2 * ps, &n, r), 0);
    KEXPECT_EQ(memcmp(a, r, 2 * ps), 0);
    memset(r, 0, 2 * ps);
    KEXPECT_EQ(mtd_read(mtd, base + ps / 2 + 3, ps, &n, r), 0);
    KEXPECT_EQ(memcmp(a + ps / 2 + 3, r, ps), 0);
    KEXPECT_EQ(mtd_erase(mtd, &ei), 0);
    kfree(a);
    kfree(r);
}
