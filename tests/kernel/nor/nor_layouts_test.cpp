// NOR flash on five external-bus chip selects, each probed by the physmap
// driver: one x16 chip, two chips side by side, a top-boot chip on an 8-bit
// bus, a command-set 0001 chip and a chip known only by its JEDEC id.  The
// cases program, erase, suspend, time out, lock, park and reset them.
//
//   physmap-flash.0  cfi-0002                   faults at 0x7E0000-0x7FFFFF
//   physmap-flash.1  cfi-0002, interleave 2
//   physmap-flash.2  cfi-0002, 8-bit bus, top boot
//   physmap-flash.3  cfi-0001                   faults at 0x780000-0x7FFFFF
//   physmap-flash.4  jedec
#include "nor_util.h"

#include <drelm/cpp.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/mtd/mtd.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/uio.h>

namespace {

constexpr u32 KiB = 1024, MiB = 1024 * KiB;

}  // namespace

KTEST_STAGE(KTEST_LATE, nor, probe_finds_each_layout)
{
    static const struct {
        int n;
        u64 size;
        u32 erasesize;
        int regions, interleave, device_type, bankwidth, cfi_mode, mfr, id;
        u32 writebufsize;
    } rows[] = {
        {0, 8 * MiB, 64 * KiB, 1, 1, 2, 2, CFI_MODE_CFI, 0x0001, 0x2101, 32},
        // Chips side by side read their ids in both lanes.
        {1, 16 * MiB, 128 * KiB, 1, 2, 2, 2, CFI_MODE_CFI, 0x0101, 0x7e7e, 64},
        {2, 8 * MiB, 64 * KiB, 2, 1, 2, 1, CFI_MODE_CFI, 0x0001, 0x2101, 32},
        {3, 8 * MiB, 128 * KiB, 1, 1, 2, 2, CFI_MODE_CFI, 0x0089, 0x88c0, 32},
        {4, 2 * MiB, 64 * KiB, 4, 1, 2, 2, CFI_MODE_JEDEC, 0x0001, 0x2249, 1},
    };
    for (const auto& r : rows) {
        nor_dev d(r.n);
        KASSERT_TRUE(d.mtd != nullptr);
        KEXPECT_EQ(d.mtd->type, MTD_TYPE_NOR);
        KEXPECT_EQ(d.mtd->size, r.size);
        KEXPECT_EQ(d.mtd->erasesize, r.erasesize);
        KEXPECT_EQ(d.mtd->numeraseregions, r.regions);
        KEXPECT_EQ(d.mtd->writesize, 1u);
        KEXPECT_EQ(d.mtd->writebufsize, r.writebufsize);
        KEXPECT_EQ(d.map()->bankwidth, r.bankwidth);
        cfi_private* cfi = d.cfi();
        KEXPECT_EQ(cfi->interleave, r.interleave);
        KEXPECT_EQ(cfi->device_type, r.device_type);
        KEXPECT_EQ(cfi->cfi_mode, r.cfi_mode);
        KEXPECT_EQ(cfi->numchips, 1);
        KEXPECT_EQ(cfi->mfr, r.mfr);
        KEXPECT_EQ(cfi->id, r.id);
    }

    // The top-boot table listed its 8 KiB blocks first; they are on top.
    nor_dev top(2);
    KEXPECT_EQ(top.mtd->eraseregions[0].offset, 0u);
    KEXPECT_EQ(top.mtd->eraseregions[0].erasesize, 64 * KiB);
    KEXPECT_EQ(top.mtd->eraseregions[0].numblocks, 127u);
    KEXPECT_EQ(top.mtd->eraseregions[1].offset, 0x7F0000u);
    KEXPECT_EQ(top.mtd->eraseregions[1].erasesize, 8 * KiB);

    // The 0001 chip locks its blocks at power-up; registration unlocked them.
    nor_dev ext(3);
    KEXPECT_TRUE(ext.mtd->flags & MTD_FLAG_POWERUP_LOCK);
    KEXPECT_EQ(mtd_is_locked(ext.mtd, 0, ext.mtd->size), 0);
}

KTEST_STAGE(KTEST_LATE, nor, programs_with_unaligned_head_and_tail)
{
    static const struct {
        int n;
        u64 block;
        u32 blocksize;
    } rows[] = {{0, 0x100000, 64 * KiB}, {1, 0x200000, 128 * KiB}, {2, 0x100000, 64 * KiB},
                {3, 0x100000, 128 * KiB}, {4, 0x100000, 64 * KiB}};
    u8* data = static_cast<u8*>(kmalloc(1100, GFP_KERNEL));
    u8* back = static_cast<u8*>(kmalloc(1100, GFP_KERNEL));
    KASSERT_TRUE(data && back);
    for (const auto& r : rows) {
        nor_dev d(r.n);
        KEXPECT_EQ(nor_erase(d.mtd, r.block, r.blocksize), 0);
        nor_pattern(data, 1000, r.n);
        // Odd start and odd length: a merged head word and a merged tail.
        KEXPECT_EQ(nor_write(d.mtd, r.block + 3, 1000, data), 0);
        // And a single byte at an odd offset.
        KEXPECT_EQ(nor_write(d.mtd, r.block + 1051, 1, data + 7), 0);
        KEXPECT_EQ(nor_read(d.mtd, r.block, 1100, back), 0);
        KEXPECT_TRUE(nor_all(back, 3, 0xff));
        KEXPECT_MEMEQ(back + 3, data, 1000);
        KEXPECT_TRUE(nor_all(back + 1003, 48, 0xff));
        KEXPECT_EQ(back[1051], data[7]);
        KEXPECT_TRUE(nor_all(back + 1052, 48, 0xff));
    }
    kfree(data);
    kfree(back);
}

KTEST_STAGE(KTEST_LATE, nor, a_program_never_sets_bits)
{
    // The word program retries, then gives up: cells only lose bits.
    for (int n : {0, 4}) {
        nor_dev d(n);
        const u8 zeros[2] = {0, 0}, ones[2] = {0xff, 0xff};
        u8 back[2];
        KEXPECT_EQ(nor_erase(d.mtd, 0x110000, 64 * KiB), 0);
        KEXPECT_EQ(nor_write(d.mtd, 0x110000, 2, zeros), 0);
        KEXPECT_EQ(nor_write(d.mtd, 0x110000, 2, ones), -EIO);
        KEXPECT_EQ(nor_read(d.mtd, 0x110000, 2, back), 0);
        KEXPECT_TRUE(nor_all(back, 2, 0));
        // Programming what is already there sends nothing and succeeds.
        KEXPECT_EQ(nor_write(d.mtd, 0x110000, 2, zeros), 0);
    }
}

KTEST_STAGE(KTEST_LATE, nor, erase_crosses_regions)
{
    const u8 mark[4] = {1, 2, 3, 4};
    u8 back[4];

    // Top boot: the last 64 KiB block and the first two 8 KiB blocks.
    nor_dev top(2);
    for (u64 at : {0x7E0000ull, 0x7F0000ull, 0x7F2000ull, 0x7F4000ull})
        KEXPECT_EQ(nor_write(top.mtd, at, 4, mark), 0);
    KEXPECT_EQ(nor_erase(top.mtd, 0x7E0000, 0x14000), 0);
    for (u64 at : {0x7E0000ull, 0x7F0000ull, 0x7F2000ull}) {
        KEXPECT_EQ(nor_read(top.mtd, at, 4, back), 0);
        KEXPECT_TRUE(nor_all(back, 4, 0xff));
    }
    KEXPECT_EQ(nor_read(top.mtd, 0x7F4000, 4, back), 0);
    KEXPECT_MEMEQ(back, mark, 4);
    // Each end must lie on a block boundary of its own region.
    KEXPECT_EQ(nor_erase(top.mtd, 0x7E0000, 0x11000), -EINVAL);
    KEXPECT_EQ(nor_erase(top.mtd, 0x7F1000, 0x1000), -EINVAL);
    KEXPECT_EQ(nor_erase(top.mtd, 0x7F4000, 0xC000), 0);

    // The JEDEC chip's bottom boot: 16, 8, 8 and 32 KiB, then 64 KiB.
    nor_dev jedec(4);
    for (u64 at : {0x0ull, 0x4000ull, 0x6000ull, 0x8000ull, 0x10000ull, 0x20000ull})
        KEXPECT_EQ(nor_write(jedec.mtd, at, 4, mark), 0);
    KEXPECT_EQ(nor_erase(jedec.mtd, 0, 0x20000), 0);
    for (u64 at : {0x0ull, 0x4000ull, 0x6000ull, 0x8000ull, 0x10000ull}) {
        KEXPECT_EQ(nor_read(jedec.mtd, at, 4, back), 0);
        KEXPECT_TRUE(nor_all(back, 4, 0xff));
    }
    KEXPECT_EQ(nor_read(jedec.mtd, 0x20000, 4, back), 0);
    KEXPECT_MEMEQ(back, mark, 4);
}

// A read and a write of other blocks meet a running erase: the erase is
// suspended for them and resumed after, so both finish long before it.
KTEST_STAGE(KTEST_LATE, nor, erase_suspends_for_reads_and_writes)
{
    for (int n : {0, 3}) {
        nor_dev d(n);
        const u8 mark[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        u8 back[8];
        KEXPECT_EQ(nor_erase(d.mtd, 0x300000, 0x40000), 0);
        KEXPECT_EQ(nor_write(d.mtd, 0x300000, 8, mark), 0);
        KEXPECT_EQ(nor_write(d.mtd, 0x320000, 8, mark), 0);

        nor_bg_erase bg;
        nor_bg_erase_start(&bg, d.mtd, 0x300000, 0x20000);
        msleep(2);
        KEXPECT_EQ(d.cfi()->chips[0].state, FL_ERASING);
        KEXPECT_EQ(nor_read(d.mtd, 0x320000, 8, back), 0);
        KEXPECT_MEMEQ(back, mark, 8);
        KEXPECT_FALSE(completion_done(&bg.done));
        KEXPECT_EQ(nor_write(d.mtd, 0x330000, 8, mark), 0);
        KEXPECT_FALSE(completion_done(&bg.done));

        KEXPECT_EQ(nor_bg_erase_wait(&bg), 0);
        KEXPECT_EQ(nor_read(d.mtd, 0x300000, 8, back), 0);
        KEXPECT_TRUE(nor_all(back, 8, 0xff));
        KEXPECT_EQ(nor_read(d.mtd, 0x330000, 8, back), 0);
        KEXPECT_MEMEQ(back, mark, 8);
    }
}

// Stuck operations armed by the emulator's options at the top of chip
// select 1 and 4 end in the software and status time-outs.
KTEST_STAGE(KTEST_LATE, nor, stuck_operations_time_out)
{
    nor_dev d(0);
    u8 buf[32];
    nor_pattern(buf, sizeof(buf), 1);
    KEXPECT_EQ(nor_write(d.mtd, 0x7F0000, 2, buf), -EIO);
    KEXPECT_EQ(nor_write(d.mtd, 0x7F1000, 32, buf), -EIO);
    KEXPECT_EQ(nor_erase(d.mtd, 0x7E0000, 64 * KiB), -EIO);
    // The chip recovers: the erase fault hit once.
    KEXPECT_EQ(nor_erase(d.mtd, 0x7E0000, 64 * KiB), 0);
    KEXPECT_EQ(nor_write(d.mtd, 0x7E0000, 32, buf), 0);

    nor_dev ext(3);
    KEXPECT_EQ(nor_erase(ext.mtd, 0x7E0000, 128 * KiB), -ETIME);
    // The next operation waits for the late erase to end.
    KEXPECT_EQ(nor_read(ext.mtd, 0, 4, buf), 0);
    KEXPECT_EQ(nor_write(ext.mtd, 0x7C0000, 4, buf), -EINVAL);
    KEXPECT_EQ(nor_erase(ext.mtd, 0x7A0000, 128 * KiB), -EIO);
    KEXPECT_EQ(nor_write(ext.mtd, 0x780000, 4, buf), -EIO);
    // Every error left the chip usable.
    KEXPECT_EQ(nor_write(ext.mtd, 0x7C0000, 4, buf), 0);
}

KTEST_STAGE(KTEST_LATE, nor, block_locks)
{
    nor_dev d(3);
    u8 buf[4] = {1, 2, 3, 4};
    KEXPECT_EQ(nor_erase(d.mtd, 0x400000, 0x60000), 0);
    KEXPECT_EQ(mtd_lock(d.mtd, 0x420000, 0x20000), 0);
    KEXPECT_EQ(mtd_is_locked(d.mtd, 0x400000, 0x60000), 1);
    KEXPECT_EQ(mtd_is_locked(d.mtd, 0x400000, 0x20000), 0);
    KEXPECT_EQ(mtd_is_locked(d.mtd, 0x440000, 0x20000), 0);
    // A locked block refuses programs and erases.
    KEXPECT_EQ(nor_write(d.mtd, 0x420000, 4, buf), -EROFS);
    KEXPECT_EQ(nor_erase(d.mtd, 0x420000, 0x20000), -EROFS);

    // Suspend remembers the lock states; the chip loses power meanwhile
    // (the emulator's script) and comes back with every block locked;
    // resume unlocks the blocks that were unlocked.
    KEXPECT_EQ(mtd_suspend(d.mtd), 0);
    KEXPECT_EQ(d.cfi()->chips[0].state, FL_PM_SUSPENDED);
    printk(KERN_INFO "nor-test: chip select 4 loses power\n");
    KEXPECT_EQ(mtd_suspend(d.mtd), 0);
    mtd_resume(d.mtd);
    KEXPECT_NE(d.cfi()->chips[0].state, FL_PM_SUSPENDED);
    KEXPECT_EQ(mtd_is_locked(d.mtd, 0x420000, 0x20000), 1);
    KEXPECT_EQ(mtd_is_locked(d.mtd, 0x400000, 0x20000), 0);

    KEXPECT_EQ(mtd_unlock(d.mtd, 0x420000, 0x20000), 0);
    KEXPECT_EQ(mtd_is_locked(d.mtd, 0x400000, 0x60000), 0);
    KEXPECT_EQ(nor_write(d.mtd, 0x420000, 4, buf), 0);
}

KTEST_STAGE(KTEST_LATE, nor, sync_suspend_and_resume)
{
    for (int n : {0, 3}) {
        nor_dev d(n);
        flchip* chip = &d.cfi()->chips[0];
        u8 buf[4];

        KEXPECT_EQ(mtd_suspend(d.mtd), 0);
        KEXPECT_EQ(chip->state, FL_PM_SUSPENDED);
        KEXPECT_EQ(mtd_suspend(d.mtd), 0);
        mtd_resume(d.mtd);
        KEXPECT_NE(chip->state, FL_PM_SUSPENDED);
        KEXPECT_EQ(nor_read(d.mtd, 0, 4, buf), 0);

        // A chip busy erasing refuses, and nothing stays parked.
        nor_bg_erase bg;
        nor_bg_erase_start(&bg, d.mtd, 0x500000, 0x20000);
        msleep(2);
        KEXPECT_EQ(mtd_suspend(d.mtd), -EAGAIN);
        KEXPECT_EQ(chip->state, FL_ERASING);
        // Sync returns once the chip has been idle.
        mtd_sync(d.mtd);
        KEXPECT_NE(chip->state, FL_ERASING);
        KEXPECT_EQ(nor_bg_erase_wait(&bg), 0);
    }
}

KTEST_STAGE(KTEST_LATE, nor, panic_write_needs_no_locks)
{
    nor_dev d(0);
    u8 data[5] = {0x10, 0x20, 0x30, 0x40, 0x50}, back[8];
    size_t retlen;
    KEXPECT_EQ(nor_erase(d.mtd, 0x120000, 64 * KiB), 0);
    KEXPECT_EQ(mtd_panic_write(d.mtd, 0x120001, 5, &retlen, data), 0);
    KEXPECT_EQ(retlen, 5u);
    KEXPECT_EQ(nor_read(d.mtd, 0x120000, 8, back), 0);
    KEXPECT_EQ(back[0], 0xff);
    KEXPECT_MEMEQ(back + 1, data, 5);
    KEXPECT_TRUE(nor_all(back + 6, 2, 0xff));
}

KTEST_STAGE(KTEST_LATE, nor, point_maps_the_window)
{
    nor_dev d(3);
    void* virt;
    phys_addr_t phys;
    size_t retlen;
    u8 back[64];
    KEXPECT_EQ(nor_read(d.mtd, 0x100000, 64, back), 0);
    KASSERT_EQ(mtd_point(d.mtd, 0x100000, 64, &retlen, &virt, &phys), 0);
    KEXPECT_EQ(retlen, 64u);
    KEXPECT_EQ(phys, 0x17100000u);
    KEXPECT_MEMEQ(virt, back, 64);
    KEXPECT_EQ(d.cfi()->chips[0].state, FL_POINT);
    // Reads go on beside the mapping.
    KEXPECT_EQ(nor_read(d.mtd, 0, 4, back), 0);
    KEXPECT_EQ(mtd_unpoint(d.mtd, 0x100000, 64), 0);
    KEXPECT_EQ(d.cfi()->chips[0].state, FL_READY);
    KEXPECT_EQ(mtd_unpoint(d.mtd, 0x100000, 64), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, nor, vector_writes)
{
    nor_dev d(3);
    u8 a[5], b[40], back[48];
    nor_pattern(a, sizeof(a), 5);
    nor_pattern(b, sizeof(b), 40);
    kvec vecs[] = {{a, 0}, {a, sizeof(a)}, {b, 0}, {b, sizeof(b)}};
    size_t retlen;
    KEXPECT_EQ(nor_erase(d.mtd, 0x600000, 128 * KiB), 0);
    // Starting 2 bytes before a 32-byte buffer page: three buffer loads.
    KEXPECT_EQ(mtd_writev(d.mtd, vecs, 4, 0x60001E, &retlen), 0);
    KEXPECT_EQ(retlen, 45u);
    KEXPECT_EQ(nor_read(d.mtd, 0x60001E, 45, back), 0);
    KEXPECT_MEMEQ(back, a, 5);
    KEXPECT_MEMEQ(back + 5, b, 40);
    kvec empty[] = {{a, 0}, {b, 0}};
    KEXPECT_EQ(mtd_writev(d.mtd, empty, 2, 0x600100, &retlen), 0);
    KEXPECT_EQ(retlen, 0u);
}

// Last: the reboot hook parks the chips for good.
KTEST_STAGE(KTEST_LATE, nor, reboot_reset_ends_all_operations)
{
    for (int n : {3, 4}) {
        nor_dev d(n);
        u8 buf[4];
        KEXPECT_EQ(d.mtd->reboot_notifier.notifier_call(&d.mtd->reboot_notifier, SYS_RESTART, nullptr),
                   NOTIFY_DONE);
        KEXPECT_EQ(d.cfi()->chips[0].state, FL_SHUTDOWN);
        KEXPECT_EQ(nor_read(d.mtd, 0, 4, buf), -EIO);
        KEXPECT_EQ(nor_erase(d.mtd, 0x100000, d.mtd->erasesize), -EIO);
        // A write that merges into an old word fails too, without waiting.
        KEXPECT_EQ(nor_write(d.mtd, 0x100001, 1, buf), -EIO);
        // Sync has nothing to wait for.
        mtd_sync(d.mtd);
        KEXPECT_EQ(d.cfi()->chips[0].state, FL_SHUTDOWN);
    }
}
