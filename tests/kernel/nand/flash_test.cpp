// The SoC NAND driver on the emulated chip of chip select 0, through its
// MTD operations and partitions: geometry and tables after the first boot
// of a blank chip, reads and writes, bit flips corrected and uncorrectable,
// OOB placement, bad blocks, failed programs and erases, table versions and
// the controller lock.
//
// The run arms these faults: correctable flips in page 64000 and too many
// in page 64001 (block 1000, the "mac" partition), a failing erase of block
// 1001 and a failing program of page 64128 (block 1002); its script makes
// the status stay busy for four reads of page 64192 (block 1003) once the
// read_timeouts case announces itself.
#include "nand_test.h"
#include "../fs/fs_test_util.h"

#include <drelm/errno.h>
#include <drelm/mount.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uio.h>

namespace {

constexpr u32 PAGE = 2048, BLOCK = 128 << 10;

struct [[nodiscard]] page_buf {
    u8* p = static_cast<u8*>(kmalloc(2 * PAGE, GFP_KERNEL));
    ~page_buf() { kfree(p); }
    void pattern(u32 seed, u32 len = PAGE)
    {
        for (u32 i = 0; i < len; i++)
            p[i] = (u8)(i * 7 + seed * 13 + (i >> 8));
    }
};

bool all_ff(const u8* p, u32 n)
{
    for (u32 i = 0; i < n; i++)
        if (p[i] != 0xff)
            return false;
    return true;
}

int erase_blocks(mtd_info* mtd, u64 addr, u64 len, erase_info* out = nullptr)
{
    erase_info e = {};
    e.mtd = mtd;
    e.addr = addr;
    e.len = len;
    int ret = mtd_erase(mtd, &e);
    if (out)
        *out = e;
    return ret;
}

int read_raw_oob(mtd_info* mtd, u64 page, u8* oob)
{
    mtd_oob_ops ops = {};
    ops.mode = OOB_MODE_PLACE;
    ops.ooblen = mtd->oobsize;
    ops.oobbuf = oob;
    return mtd_read_oob(mtd, page * PAGE, &ops);
}

struct [[nodiscard]] part_ref {
    mtd_info* mtd;
    explicit part_ref(const char* name) : mtd(get_mtd_device_nm(name)) {}
    ~part_ref()
    {
        if (!IS_ERR_OR_NULL(mtd))
            put_mtd_device(mtd);
    }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, qrnlnand_flash, blank_chip_after_first_boot)
{
    qrnlnand_info* dev = nand_device(0);
    KASSERT_TRUE(dev != nullptr);
    mtd_info* mtd = &dev->mtd;
    qrnlnand_chip* chip = &dev->chip;
    bool hamming = chip->ecclevel == QRNLNAND_ECC_HAMMING;

    KEXPECT_EQ(mtd->type, MTD_TYPE_NAND);
    KEXPECT_EQ(mtd->size, 128ull << 20);
    KEXPECT_EQ(mtd->writesize, PAGE);
    KEXPECT_EQ(mtd->oobsize, 64u);
    KEXPECT_EQ(mtd->erasesize, BLOCK);
    KEXPECT_EQ(mtd->flags, hamming ? 0x400u : 0x8400u);
    KEXPECT_TRUE(chip->ecclayout == (hamming ? &qrnlnand_oob_64 : &qrnlnand_oob_bch4_2k));
    KEXPECT_EQ(chip->pbase, 0x18000000u);
    KEXPECT_EQ(chip->noAddrXor, 0u);
    KEXPECT_EQ(chip->badblockpos, 0);

    // Both copies written on the first boot, the reserve marked.
    KEXPECT_EQ(chip->reserveSize, 1u << 20);
    KEXPECT_EQ(chip->bbt_td->maxblocks, 8);
    KEXPECT_EQ(chip->bbt_td->pages[0], 1023 * 64);
    KEXPECT_EQ(chip->bbt_md->pages[0], 1022 * 64);
    KEXPECT_EQ(chip->bbt_td->version[0], 1);
    KEXPECT_EQ(chip->bbt_md->version[0], 1);
    for (u32 b = 1015; b < 1024; b++) {
        KEXPECT_EQ(chip->isbad_bbt(mtd, (u64)b * BLOCK, 0), b >= 1016 ? 1 : 0);
        KEXPECT_EQ(chip->isbad_bbt(mtd, (u64)b * BLOCK, 1), 0);
    }

    // The eight partitions, the last one ending where the reserve starts.
    kernel_ds_guard ds;
    sys_mkdir("/kt-nand-proc", 0755);
    KASSERT_EQ(sys_mount("proc", "/kt-nand-proc", "proc", 0, nullptr), 0);
    char* text = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    KEXPECT_GT(fs_read_file("/kt-nand-proc/mtd", text, 4096), 0);
    static const char* const lines[] = {
        "mtd0: 07200000 00020000 \"rootfs\"\n", "mtd1: 00400000 00020000 \"kernel\"\n",
        "mtd2: 00400000 00020000 \"boot\"\n",   "mtd3: 00200000 00020000 \"splash\"\n",
        "mtd4: 00100000 00020000 \"vlb\"\n",    "mtd5: 00080000 00020000 \"mac\"\n",
        "mtd6: 00080000 00020000 \"env\"\n",    "mtd7: 00100000 00020000 \"nvm\"\n",
    };
    for (const char* l : lines)
        if (!KEXPECT_TRUE(strstr(text, l) != nullptr))
            printk("missing %s", l);
    kfree(text);
    sys_umount("/kt-nand-proc", 0);
}

KTEST_STAGE(KTEST_LATE, qrnlnand_flash, reads_and_writes)
{
    part_ref nvm("nvm");
    KASSERT_FALSE(IS_ERR_OR_NULL(nvm.mtd));
    mtd_info* mtd = nvm.mtd;
    page_buf w, r;
    size_t retlen;

    KEXPECT_EQ(erase_blocks(mtd, 0, BLOCK), 0);
    w.pattern(1, 2 * PAGE);
    KEXPECT_EQ(mtd_write(mtd, 0, 2 * PAGE, &retlen, w.p), 0);
    KEXPECT_EQ(retlen, 2 * PAGE);
    KEXPECT_EQ(mtd_read(mtd, 0, 2 * PAGE, &retlen, r.p), 0);
    KEXPECT_MEMEQ(r.p, w.p, 2 * PAGE);

    // Part of a page comes through the shared page buffer.
    memset(r.p, 0, PAGE);
    KEXPECT_EQ(mtd_read(mtd, 300, 100, &retlen, r.p), 0);
    KEXPECT_EQ(retlen, 100u);
    KEXPECT_MEMEQ(r.p, w.p + 300, 100);
    KEXPECT_EQ(mtd_read(mtd, PAGE - 50, 100, &retlen, r.p), 0);
    KEXPECT_MEMEQ(r.p, w.p + PAGE - 50, 100);

    // Writes are whole pages.
    KEXPECT_EQ(mtd_write(mtd, 2 * PAGE, 1000, &retlen, w.p), -EINVAL);
    KEXPECT_EQ(mtd_write(mtd, 2 * PAGE + 512, PAGE, &retlen, w.p), -EINVAL);

    // A page never written reads blank although the controller calls it
    // uncorrectable.
    memset(r.p, 0, PAGE);
    KEXPECT_EQ(mtd_read(mtd, 5 * PAGE, PAGE, &retlen, r.p), 0);
    KEXPECT_TRUE(all_ff(r.p, PAGE));

    // Two 1 KB vectors onto one page, then a vector crossing a page.
    kvec v[3] = {{w.p, 1024}, {w.p + 1024, 1024}, {w.p, 2 * PAGE}};
    KEXPECT_EQ(mtd_writev(mtd, v, 2, 3 * PAGE, &retlen), 0);
    KEXPECT_EQ(retlen, PAGE);
    KEXPECT_EQ(mtd_read(mtd, 3 * PAGE, PAGE, &retlen, r.p), 0);
    KEXPECT_MEMEQ(r.p, w.p, PAGE);
    kvec odd[2] = {{w.p, 3 * PAGE / 2}, {w.p + 3 * PAGE / 2, PAGE / 2}};
    KEXPECT_EQ(mtd_writev(mtd, odd, 2, 6 * PAGE, &retlen), 0);
    KEXPECT_EQ(retlen, 2 * PAGE);
    KEXPECT_EQ(mtd_read(mtd, 6 * PAGE, 2 * PAGE, &retlen, r.p), 0);
    KEXPECT_MEMEQ(r.p, w.p, 2 * PAGE);
    kvec short_vec[1] = {{w.p, 1000}};
    KEXPECT_EQ(mtd_writev(mtd, short_vec, 1, 8 * PAGE, &retlen), -EINVAL);

    // The controller moves whole sectors only.
    qrnlnand_info* dev = nand_device(0);
    KEXPECT_EQ(qrnlnand_ctrl_posted_read_cache(&dev->mtd, r.p, nullptr, 0x300), -EINVAL);
}

// The road of a read through a partition: corrected flips come back as
// -EUCLEAN with the data, too many as -EBADMSG.
KTEST_STAGE(KTEST_LATE, qrnlnand_flash, bitflips)
{
    part_ref mac("mac");
    KASSERT_FALSE(IS_ERR_OR_NULL(mac.mtd));
    qrnlnand_info* dev = nand_device(0);
    page_buf w, r;
    size_t retlen;
    w.pattern(2, 2 * PAGE);
    KEXPECT_EQ(mtd_write(mac.mtd, 0, 2 * PAGE, &retlen, w.p), 0);

    u32 part_before = mac.mtd->ecc_stats.corrected, master_before = dev->mtd.ecc_stats.corrected;
    KEXPECT_EQ(mtd_read(mac.mtd, 0, PAGE, &retlen, r.p), -EUCLEAN);
    KEXPECT_EQ(retlen, PAGE);
    KEXPECT_MEMEQ(r.p, w.p, PAGE);
    KEXPECT_EQ(mac.mtd->ecc_stats.corrected, part_before + 1);
    KEXPECT_EQ(dev->mtd.ecc_stats.corrected, master_before + 1);

    // Uncorrectable data come as read, the whole request with them: the
    // flipped bits are there (two for Hamming, five for BCH-4), everything
    // else is what was written.
    u32 part_failed = mac.mtd->ecc_stats.failed, master_failed = dev->mtd.ecc_stats.failed;
    memset(r.p, 0, 2 * PAGE);
    KEXPECT_EQ(mtd_read(mac.mtd, PAGE, PAGE, &retlen, r.p), -EBADMSG);
    KEXPECT_EQ(retlen, PAGE);
    int flipped = 0;
    for (u32 i = 0; i < PAGE; i++)
        flipped += __builtin_popcount(r.p[i] ^ w.p[PAGE + i]);
    KEXPECT_EQ(flipped, dev->chip.ecclevel == QRNLNAND_ECC_HAMMING ? 2 : 5);
    KEXPECT_EQ(mac.mtd->ecc_stats.failed, part_failed + 1);
    KEXPECT_EQ(dev->mtd.ecc_stats.failed, master_failed + 1);
}

KTEST_STAGE(KTEST_LATE, qrnlnand_flash, oob_placement)
{
    qrnlnand_info* dev = nand_device(0);
    mtd_info* mtd = &dev->mtd;
    const nand_ecclayout* layout = dev->chip.ecclayout;
    u64 page = 1009 * 64;
    u8 mine[64], got[64];
    page_buf r;
    size_t retlen;

    // Leave bytes of another page in the driver's OOB work area first.
    KEXPECT_EQ(mtd_read(mtd, 1008ull * BLOCK, PAGE, &retlen, r.p), 0);

    for (u32 i = 0; i < sizeof(mine); i++)
        mine[i] = (u8)(0x40 + i);
    mtd_oob_ops ops = {};
    ops.mode = OOB_MODE_AUTO;
    ops.ooblen = layout->oobavail;
    ops.oobbuf = mine;
    KEXPECT_EQ(mtd_write_oob(mtd, page * PAGE, &ops), 0);
    KEXPECT_EQ(ops.oobretlen, layout->oobavail);

    // Only the free bytes changed, in layout order.
    KEXPECT_EQ(read_raw_oob(mtd, page, got), 0);
    u8 expected[64];
    memset(expected, 0xff, sizeof(expected));
    u32 n = 0;
    for (int f = 0; f < 32 && layout->oobfree[f].length; f++)
        for (u32 j = 0; j < layout->oobfree[f].length; j++)
            expected[layout->oobfree[f].offset + j] = mine[n++];
    KEXPECT_MEMEQ(got, expected, 64);

    // Ten free bytes after skipping three.
    memset(got, 0, sizeof(got));
    ops = {};
    ops.mode = OOB_MODE_AUTO;
    ops.ooblen = 10;
    ops.ooboffs = 3;
    ops.oobbuf = got;
    KEXPECT_EQ(mtd_read_oob(mtd, page * PAGE, &ops), 0);
    KEXPECT_EQ(ops.oobretlen, 10u);
    KEXPECT_MEMEQ(got, mine + 3, 10);
    if (layout == &qrnlnand_oob_64) {
        // Free bytes 5 and 9 to 17 of the raw area.
        KEXPECT_EQ(got[0], expected[5]);
        KEXPECT_EQ(got[1], expected[9]);
        KEXPECT_EQ(got[9], expected[17]);
    }

    ops.ooboffs = layout->oobavail;
    KEXPECT_EQ(mtd_read_oob(mtd, page * PAGE, &ops), -EINVAL);
    ops.ooboffs = 0;
    ops.mode = 7;
    KEXPECT_EQ(mtd_read_oob(mtd, page * PAGE, &ops), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, qrnlnand_flash, erase_skips_bad_block_and_marking_updates_tables)
{
    qrnlnand_info* dev = nand_device(0);
    mtd_info* mtd = &dev->mtd;
    qrnlnand_chip* chip = &dev->chip;
    page_buf w, r;
    size_t retlen;
    w.pattern(3);
    for (u32 b = 1010; b <= 1012; b++)
        KEXPECT_EQ(mtd_write(mtd, (u64)b * BLOCK, PAGE, &retlen, w.p), 0);

    u8 version = chip->bbt_td->version[0];
    KEXPECT_EQ(mtd_block_markbad(mtd, 1011ull * BLOCK), 0);
    KEXPECT_EQ(mtd_block_isbad(mtd, 1011ull * BLOCK), 1);
    KEXPECT_EQ(mtd_block_markbad(mtd, 1011ull * BLOCK), 0);
    KEXPECT_EQ(chip->bbt_td->version[0], (u8)(version + 1));
    KEXPECT_EQ(chip->bbt_md->version[0], (u8)(version + 1));
    // The marker at byte 0 of the block's first two pages.
    u8 oob[64];
    static const u64 pages[] = {1011 * 64, 1011 * 64 + 1, 1011 * 64 + 2};
    for (u64 p : pages) {
        KEXPECT_EQ(read_raw_oob(mtd, p, oob), 0);
        KEXPECT_EQ(oob[0], p % 64 < 2 ? 0 : 0xff);
    }
    // The new version is on flash, in both copies.
    nand_bbt_descr* copies[] = {chip->bbt_td, chip->bbt_md};
    for (nand_bbt_descr* d : copies) {
        KEXPECT_EQ(read_raw_oob(mtd, d->pages[0], oob), 0);
        KEXPECT_EQ(oob[d->veroffs], (u8)(version + 1));
    }

    erase_info e;
    KEXPECT_EQ(erase_blocks(mtd, 1010ull * BLOCK, 3 * BLOCK, &e), 0);
    KEXPECT_EQ(e.state, ERASE_STATE_DONE);
    for (u32 b = 1010; b <= 1012; b++) {
        KEXPECT_EQ(mtd_read(mtd, (u64)b * BLOCK, PAGE, &retlen, r.p), 0);
        KEXPECT_EQ(all_ff(r.p, PAGE), b != 1011);
    }
}

KTEST_STAGE(KTEST_LATE, qrnlnand_flash, failed_programs_and_erases)
{
    qrnlnand_info* dev = nand_device(0);
    mtd_info* mtd = &dev->mtd;
    page_buf w;
    size_t retlen;
    w.pattern(4);

    // A failed program ends the request; the block is not marked.
    KEXPECT_EQ(mtd_write(mtd, 1002ull * BLOCK, PAGE, &retlen, w.p), -EIO);
    KEXPECT_EQ(retlen, 0u);
    KEXPECT_EQ(mtd_block_isbad(mtd, 1002ull * BLOCK), 0);

    // A failed erase marks the block and the table gets a new version.
    u8 version = dev->chip.bbt_td->version[0];
    erase_info e;
    KEXPECT_EQ(erase_blocks(mtd, 1001ull * BLOCK, BLOCK, &e), -EIO);
    KEXPECT_EQ(e.state, ERASE_STATE_FAILED);
    KEXPECT_EQ(e.fail_addr, 1001ull * BLOCK);
    KEXPECT_EQ(mtd_block_isbad(mtd, 1001ull * BLOCK), 1);
    KEXPECT_EQ(dev->chip.bbt_td->version[0], (u8)(version + 1));
}

KTEST_STAGE(KTEST_LATE, qrnlnand_flash, table_versions)
{
    qrnlnand_info* dev = nand_device(0);
    mtd_info* mtd = &dev->mtd;
    qrnlnand_chip* chip = &dev->chip;
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    u8 oob[64];

    // Main copy 5, mirror 4 on flash, as after a cut between the writes.
    {
        nand_held h(dev, QRNLNAND_WRITING);
        td->version[0] = 4;
        md->version[0] = 3;
        KEXPECT_EQ(qrnlnand_update_bbt(mtd, 0), 0);
    }
    KEXPECT_EQ(read_raw_oob(mtd, md->pages[0], oob), 0);
    KEXPECT_EQ(oob[md->veroffs], 4);

    // Loading again takes the newer main copy and rewrites the mirror.
    kfree(chip->bbt);
    chip->bbt = nullptr;
    KEXPECT_EQ(qrnlnand_scan_bbt(mtd, chip->badblock_pattern), 0);
    KEXPECT_EQ(td->version[0], 5);
    KEXPECT_EQ(md->version[0], 5);
    KEXPECT_EQ(read_raw_oob(mtd, md->pages[0], oob), 0);
    KEXPECT_EQ(oob[md->veroffs], 5);
    KEXPECT_EQ(mtd_block_isbad(mtd, 1011ull * BLOCK), 1);
    KEXPECT_EQ(chip->isbad_bbt(mtd, 1020ull * BLOCK, 0), 1);

    // Versions go up to 254 and wrap to 1.
    {
        nand_held h(dev, QRNLNAND_WRITING);
        td->version[0] = md->version[0] = 253;
        KEXPECT_EQ(qrnlnand_update_bbt(mtd, 0), 0);
        KEXPECT_EQ(td->version[0], 254);
        KEXPECT_EQ(qrnlnand_update_bbt(mtd, 0), 0);
        KEXPECT_EQ(td->version[0], 1);
        KEXPECT_EQ(md->version[0], 1);
    }
    KEXPECT_EQ(read_raw_oob(mtd, td->pages[0], oob), 0);
    KEXPECT_EQ(oob[td->veroffs], 1);

    // A lost mirror is written again from the main copy.
    s32 mirror_page = md->pages[0];
    {
        nand_held h(dev, QRNLNAND_ERASING);
        erase_info e = {};
        e.mtd = mtd;
        e.addr = (u64)mirror_page * PAGE;
        e.len = BLOCK;
        KEXPECT_EQ(chip->erase_bbt(mtd, &e, 1), 0);
    }
    kfree(chip->bbt);
    chip->bbt = nullptr;
    KEXPECT_EQ(qrnlnand_scan_bbt(mtd, chip->badblock_pattern), 0);
    KEXPECT_EQ(md->pages[0], mirror_page);
    KEXPECT_EQ(md->version[0], 1);
    KEXPECT_EQ(read_raw_oob(mtd, mirror_page, oob), 0);
    KEXPECT_EQ(oob[md->veroffs], 1);
    KEXPECT_EQ(mtd_block_isbad(mtd, 1011ull * BLOCK), 1);
}

KTEST_STAGE(KTEST_LATE, qrnlnand_flash, controller_lock)
{
    qrnlnand_info* dev = nand_device(0);
    mtd_info* mtd = &dev->mtd;
    qrnlnand_ctrl* ctrl = dev->chip.ctrl;

    KEXPECT_EQ(qrnlnand_suspend(mtd), 0);
    KEXPECT_EQ(qrnlnand_suspend(mtd), 0);
    KEXPECT_EQ(ctrl->state, QRNLNAND_SUSPENDED);
    qrnlnand_resume(mtd);
    KEXPECT_EQ(ctrl->state, QRNLNAND_READY);
    qrnlnand_resume(mtd);  // only logs
    KEXPECT_EQ(ctrl->state, QRNLNAND_READY);
    {
        nand_held h(dev, QRNLNAND_WRITING);
        KEXPECT_EQ(qrnlnand_suspend(mtd), -EAGAIN);
    }
    mtd_sync(mtd);
    KEXPECT_EQ(ctrl->state, QRNLNAND_READY);
    KEXPECT_EQ(qrnlnand_get_device(nullptr, QRNLNAND_READING), -EINVAL);
}

// A read that never completes is tried again, with write pre-emption from
// the third time out, and then fails; pre-emption stays chosen afterwards.
KTEST_STAGE(KTEST_LATE, qrnlnand_flash, read_timeouts)
{
    qrnlnand_info* dev = nand_device(0);
    mtd_info* mtd = &dev->mtd;
    page_buf r;
    size_t retlen;
    KEXPECT_EQ(wr_preempt_en, 0);
    printk("qrnlnand test: reads of page 64192 time out now\n");
    KEXPECT_EQ(mtd_read(mtd, 1003ull * BLOCK, PAGE, &retlen, r.p), -ETIMEDOUT);
    KEXPECT_EQ(wr_preempt_en, 1);
    KEXPECT_EQ(qrnlnand_ctrl_read(REG_ACC_CONTROL) & WR_PREEMPT_EN, 0u);
    KEXPECT_EQ(mtd_read(mtd, 1003ull * BLOCK, PAGE, &retlen, r.p), 0);
    KEXPECT_EQ(retlen, PAGE);
}
