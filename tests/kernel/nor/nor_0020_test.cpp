// Command set 0020 on the emulator's cfi-0020 chips:
//   physmap-flash.0  cs1  two chip sets, faults: erase-fail at 0x7C0000
//                         (every time), low voltage for erases at 0x7A0000
//   physmap-flash.1  cs2  announces extended table 1.4: refused
// Buffered writes with their alignment and pause adaptation, vector
// writes through the staging buffer, erases with suspension by reads,
// retries and errors, block locks and the one global unlock, sync,
// suspend and resume.
#include "nor_util.h"

#include <drelm/errno.h>
#include <drelm/mtd/map.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/uio.h>

namespace {

constexpr u64 KiB = 1024, MiB = 1024 * KiB;
constexpr u64 BLOCK = 128 * KiB;

}  // namespace

KTEST_STAGE(KTEST_LATE, nor0020, setup_builds_the_device)
{
    nor_dev d(0);
    KASSERT_TRUE(d.mtd != nullptr);
    KEXPECT_EQ(d.mtd->type, (u8)MTD_TYPE_NOR);
    KEXPECT_EQ(d.mtd->flags, (u32)MTD_FLAG_WRITEABLE);
    KEXPECT_EQ(d.mtd->size, 16 * MiB);
    KEXPECT_EQ(d.mtd->erasesize, (u32)BLOCK);
    KEXPECT_EQ(d.mtd->writesize, 8u);
    KEXPECT_EQ(d.mtd->writebufsize, 32u);
    KEXPECT_EQ(d.cfi()->numchips, 2);
    KEXPECT_STREQ(d.map()->fldrv->name, "cfi_cmdset_0020");
    KEXPECT_EQ(d.cfi()->chips[1].erase_time, 1024);
    // The refused bank is left to the read-only probe.
    nor_dev refused(1);
    KEXPECT_TRUE(refused.mtd == nullptr || refused.mtd->type == MTD_TYPE_ROM);
}

KTEST_STAGE(KTEST_LATE, nor0020, buffered_writes)
{
    nor_dev d(0);
    static u8 data[300], back[300];
    nor_pattern(data, sizeof data, 20);
    KASSERT_EQ(nor_erase(d.mtd, BLOCK, BLOCK), 0);

    // Three loads, each done at the first poll, shorten the pause by one
    // each; the write crosses buffer pages.
    flchip* chip = &d.cfi()->chips[0];
    chip->buffer_write_time = 128;
    KEXPECT_EQ(nor_write(d.mtd, BLOCK + 16, 80, data), 0);
    KEXPECT_EQ(chip->buffer_write_time, 125);
    KEXPECT_EQ(nor_write(d.mtd, BLOCK + 96, sizeof data - 80, data + 80), 0);
    KEXPECT_EQ(nor_read(d.mtd, BLOCK + 16, sizeof data, back), 0);
    KEXPECT_MEMEQ(back, data, sizeof data);

    // A piece not starting on a bus word is refused before the chip sees it.
    size_t retlen = 0;
    KEXPECT_EQ(d.mtd->write(d.mtd, BLOCK + 1001, 4, &retlen, data), -EINVAL);
    KEXPECT_EQ(retlen, 0u);

    // A write that ends on the second chip set.
    KEXPECT_EQ(nor_erase(d.mtd, 8 * MiB - BLOCK, 2 * BLOCK), 0);
    KEXPECT_EQ(nor_write(d.mtd, 8 * MiB - 40, 80, data), 0);
    KEXPECT_EQ(nor_read(d.mtd, 8 * MiB - 40, 80, back), 0);
    KEXPECT_MEMEQ(back, data, 80);
}

// Elements of 3, 6 and 2 bytes: one 8-byte unit from the staging buffer,
// then the last 3 bytes.
KTEST_STAGE(KTEST_LATE, nor0020, vector_write_stages_partial_units)
{
    nor_dev d(0);
    KASSERT_EQ(nor_erase(d.mtd, 2 * BLOCK, BLOCK), 0);
    u8 a[3] = {1, 2, 3}, b[6] = {4, 5, 6, 7, 8, 9}, c[2] = {10, 11};
    kvec vecs[4] = {{a, 3}, {nullptr, 0}, {b, 6}, {c, 2}};
    size_t retlen = 0;
    KEXPECT_EQ(mtd_writev(d.mtd, vecs, 4, 2 * BLOCK, &retlen), 0);
    KEXPECT_EQ(retlen, 11u);
    u8 back[12];
    KEXPECT_EQ(nor_read(d.mtd, 2 * BLOCK, 12, back), 0);
    const u8 want[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xff};
    KEXPECT_MEMEQ(back, want, 12);
}

KTEST_STAGE(KTEST_LATE, nor0020, erase_ranges_and_errors)
{
    nor_dev d(0);
    // Starting or ending inside a block.
    KEXPECT_EQ(nor_erase(d.mtd, 3 * BLOCK + 0x1000, BLOCK - 0x1000), -EINVAL);
    KEXPECT_EQ(nor_erase(d.mtd, 3 * BLOCK, BLOCK + 0x1000), -EINVAL);

    // A block that never erases: three retries, then an error; low
    // voltage reported as such.
    KEXPECT_EQ(nor_erase(d.mtd, 0x7C0000, BLOCK), -EIO);
    KEXPECT_EQ(nor_erase(d.mtd, 0x7A0000, BLOCK), -EIO);
    KEXPECT_EQ(nor_erase(d.mtd, 0x780000, BLOCK), 0);
}

// A read of another block meets a running erase: the erase is suspended
// for it and resumed after, and still completes.
KTEST_STAGE(KTEST_LATE, nor0020, read_suspends_an_erase)
{
    nor_dev d(0);
    const u8 mark[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    u8 back[8];
    KASSERT_EQ(nor_erase(d.mtd, 4 * BLOCK, 2 * BLOCK), 0);
    KEXPECT_EQ(nor_write(d.mtd, 4 * BLOCK, 8, mark), 0);
    KEXPECT_EQ(nor_write(d.mtd, 5 * BLOCK, 8, mark), 0);

    nor_bg_erase bg;
    nor_bg_erase_start(&bg, d.mtd, 4 * BLOCK, BLOCK);
    msleep(500);
    KEXPECT_EQ(d.cfi()->chips[0].state, FL_ERASING);
    KEXPECT_EQ(nor_read(d.mtd, 5 * BLOCK, 8, back), 0);
    KEXPECT_MEMEQ(back, mark, 8);
    KEXPECT_EQ(d.cfi()->chips[0].state, FL_ERASING);
    KEXPECT_FALSE(completion_done(&bg.done));
    KEXPECT_EQ(nor_bg_erase_wait(&bg), 0);
    KEXPECT_EQ(nor_read(d.mtd, 4 * BLOCK, 8, back), 0);
    KEXPECT_TRUE(nor_all(back, 8, 0xff));
}

KTEST_STAGE(KTEST_LATE, nor0020, locks_and_the_global_unlock)
{
    nor_dev d(0);
    const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KASSERT_EQ(nor_erase(d.mtd, 6 * BLOCK, 2 * BLOCK), 0);
    KEXPECT_EQ(mtd_lock(d.mtd, 6 * BLOCK + 8, BLOCK), -EINVAL);
    KEXPECT_EQ(mtd_lock(d.mtd, 6 * BLOCK, BLOCK / 2), -EINVAL);
    KEXPECT_EQ(d.mtd->lock(d.mtd, 6 * BLOCK, 0), 0);
    KEXPECT_EQ(mtd_lock(d.mtd, 6 * BLOCK, 2 * BLOCK), 0);
    KEXPECT_EQ(nor_write(d.mtd, 6 * BLOCK, 8, data), -EROFS);
    KEXPECT_EQ(nor_write(d.mtd, 7 * BLOCK, 8, data), -EROFS);
    KEXPECT_EQ(nor_erase(d.mtd, 7 * BLOCK, BLOCK), -EROFS);
    // One unlock anywhere frees both blocks.
    KEXPECT_EQ(mtd_unlock(d.mtd, 0, BLOCK), 0);
    KEXPECT_EQ(nor_write(d.mtd, 6 * BLOCK, 8, data), 0);
    KEXPECT_EQ(nor_write(d.mtd, 7 * BLOCK, 8, data), 0);
}

KTEST_STAGE(KTEST_LATE, nor0020, sync_suspend_and_resume)
{
    nor_dev d(0);
    flchip* chips = d.cfi()->chips;
    KEXPECT_EQ(mtd_suspend(d.mtd), 0);
    KEXPECT_EQ(chips[0].state, FL_PM_SUSPENDED);
    KEXPECT_EQ(chips[1].state, FL_PM_SUSPENDED);
    KEXPECT_EQ(mtd_suspend(d.mtd), 0);
    mtd_resume(d.mtd);
    KEXPECT_EQ(chips[0].state, FL_READY);
    KEXPECT_EQ(chips[1].state, FL_READY);

    // The second chip set busy erasing: refused, and the first unparked.
    nor_bg_erase bg;
    nor_bg_erase_start(&bg, d.mtd, 8 * MiB + 8 * BLOCK, BLOCK);
    msleep(200);
    KEXPECT_EQ(chips[1].state, FL_ERASING);
    KEXPECT_EQ(mtd_suspend(d.mtd), -EAGAIN);
    KEXPECT_EQ(chips[0].state, FL_READY);
    // Sync returns once every chip has been idle.
    mtd_sync(d.mtd);
    KEXPECT_NE(chips[1].state, FL_ERASING);
    KEXPECT_EQ(nor_bg_erase_wait(&bg), 0);
}
