// The emulator's raw NAND chip through the generic NAND layer and the
// flash core: the scan's results, reads and writes with their read cache,
// OOB placement, ECC repairing one flipped bit and refusing two, factory
// and worn-out bad blocks with the on-flash table kept up to date, and the
// table found again by a second scan.  The run arms: block 5 bad from the
// factory, one flipped bit in page 768 and two in page 769 once they are
// programmed, a failing erase of block 20 and a failing program of page 2000.
#include "rawnand_board.h"

#include <drelm/ktest.h>
#include <drelm/mtd/nand_ecc.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr int kFactoryBad = 5, kFlipBlock = 12, kEraseFails = 20, kScratch = 30;

mtd_info* dev() { return rawnand_registered() ? &rawnand_registered()->mtd : nullptr; }
nand_chip_info* chip() { return &rawnand_registered()->chip; }

u64 block_addr(mtd_info* mtd, int block) { return (u64)block * mtd->erasesize; }

int erase(mtd_info* mtd, u64 addr, u64 len, erase_info* out = nullptr)
{
    erase_info ei{};
    ei.mtd = mtd;
    ei.addr = addr;
    ei.len = len;
    int ret = mtd_erase(mtd, &ei);
    if (out)
        *out = ei;
    return ret;
}

void pattern(u8* buf, size_t n, u32 seed)
{
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        buf[i] = (u8)(seed >> 16);
    }
}

bool all(const u8* buf, size_t n, u8 v)
{
    for (size_t i = 0; i < n; i++)
        if (buf[i] != v)
            return false;
    return true;
}

// Two page buffers, freed at the end of the scope.
struct [[nodiscard]] bufs {
    u8* a;
    u8* b;
    explicit bufs(size_t n)
        : a(static_cast<u8*>(kmalloc(n, GFP_KERNEL))), b(static_cast<u8*>(kmalloc(n, GFP_KERNEL)))
    {
    }
    ~bufs()
    {
        kfree(a);
        kfree(b);
    }
    bufs(const bufs&) = delete;
    bufs& operator=(const bufs&) = delete;
};

}  // namespace

KTEST_STAGE(KTEST_LATE, rawnand, scanned)
{
    mtd_info* mtd = dev();
    KASSERT_TRUE(mtd);
    nand_chip_info* c = chip();
    KEXPECT_EQ(mtd->type, MTD_TYPE_NAND);
    KEXPECT_EQ(mtd->writesize, 2048u);
    KEXPECT_EQ(mtd->oobsize, 64u);
    KEXPECT_EQ(mtd->erasesize, 128u << 10);
    KEXPECT_EQ(mtd->size, 128ull << 20);
    KEXPECT_EQ(c->ecc.steps, 8);
    KEXPECT_EQ(c->ecc.total, 24);
    KEXPECT_EQ(mtd->oobavail, 38u);
    KEXPECT_EQ(mtd->subpage_shift, 2);
    KEXPECT_EQ(c->subpagesize, 512);
    KEXPECT_TRUE(c->options & NAND_SUBPAGE_READS);
    KEXPECT_EQ(mtd->ecc_strength, 1u);
    KEXPECT_EQ(mtd->bitflip_threshold, 1u);
    // Both tables written at the top, and the four-block areas reserved.
    KEXPECT_EQ(c->bbt_td->pages[0], 1023 * 64);
    KEXPECT_EQ(c->bbt_md->pages[0], 1022 * 64);
    for (int b = 1020; b < 1024; b++) {
        KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, b)), 1);
        KEXPECT_EQ(nand_isbad_bbt(mtd, block_addr(mtd, b), 1), 0);
    }
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kFactoryBad)), 1);
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kFactoryBad + 1)), 0);
}

KTEST_STAGE(KTEST_LATE, rawnand, read_write_erase)
{
    mtd_info* mtd = dev();
    KASSERT_TRUE(mtd);
    const size_t ps = mtd->writesize;
    bufs buf(4 * ps);
    const u64 base = block_addr(mtd, kScratch);
    size_t n;

    KASSERT_EQ(erase(mtd, base, mtd->erasesize), 0);
    KEXPECT_EQ(mtd_read(mtd, base, 2 * ps, &n, buf.b), 0);
    KEXPECT_TRUE(all(buf.b, 2 * ps, 0xff));

    // Two whole pages, then one subpage into the third.
    pattern(buf.a, 3 * ps, 7);
    KEXPECT_EQ(mtd_write(mtd, base, 2 * ps, &n, buf.a), 0);
    KEXPECT_EQ(n, 2 * ps);
    KEXPECT_EQ(mtd_write(mtd, base + 2 * ps + 512, 512, &n, buf.a + 2 * ps + 512), 0);
    // Not a whole subpage.
    KEXPECT_EQ(mtd_write(mtd, base + 3 * ps, 256, &n, buf.a), -EINVAL);

    KEXPECT_EQ(mtd_read(mtd, base, 2 * ps, &n, buf.b), 0);
    KEXPECT_EQ(memcmp(buf.a, buf.b, 2 * ps), 0);
    // Partial reads (subpages) across a page boundary, twice.
    for (int i = 0; i < 2; i++) {
        memset(buf.b, 0, ps);
        KEXPECT_EQ(mtd_read(mtd, base + ps - 100, 300, &n, buf.b), 0);
        KEXPECT_EQ(memcmp(buf.a + ps - 100, buf.b, 300), 0);
    }
    KEXPECT_EQ(mtd_read(mtd, base + 2 * ps, ps, &n, buf.b), 0);
    KEXPECT_TRUE(all(buf.b, 512, 0xff));
    KEXPECT_EQ(memcmp(buf.a + 2 * ps + 512, buf.b + 512, 512), 0);
    KEXPECT_TRUE(all(buf.b + 1024, 1024, 0xff));

    KEXPECT_EQ(erase(mtd, base, mtd->erasesize), 0);
    KEXPECT_EQ(mtd_read(mtd, base, 3 * ps, &n, buf.b), 0);
    KEXPECT_TRUE(all(buf.b, 3 * ps, 0xff));
    // Misaligned erases.
    KEXPECT_EQ(erase(mtd, base + ps, mtd->erasesize), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, rawnand, oob_placement)
{
    mtd_info* mtd = dev();
    KASSERT_TRUE(mtd);
    const size_t ps = mtd->writesize;
    bufs buf(ps + 64);
    const u64 base = block_addr(mtd, kScratch);
    KASSERT_EQ(erase(mtd, base, mtd->erasesize), 0);

    // Data with client bytes in the free OOB area, read back both ways.
    pattern(buf.a, ps, 3);
    u8 client[38], back[64];
    pattern(client, sizeof(client), 4);
    mtd_oob_ops ops{};
    ops.mode = OOB_MODE_AUTO;
    ops.len = (u32)ps;
    ops.datbuf = buf.a;
    ops.ooblen = sizeof(client);
    ops.oobbuf = client;
    KEXPECT_EQ(mtd_write_oob(mtd, base, &ops), 0);
    KEXPECT_EQ(ops.oobretlen, sizeof(client));

    ops = {};
    ops.mode = OOB_MODE_AUTO;
    ops.ooblen = sizeof(client);
    ops.oobbuf = back;
    KEXPECT_EQ(mtd_read_oob(mtd, base, &ops), 0);
    KEXPECT_EQ(memcmp(back, client, sizeof(client)), 0);

    ops = {};
    ops.mode = OOB_MODE_PLACE;
    ops.ooblen = 64;
    ops.oobbuf = back;
    KEXPECT_EQ(mtd_read_oob(mtd, base, &ops), 0);
    KEXPECT_EQ(memcmp(back + 2, client, sizeof(client)), 0);
    KEXPECT_EQ(back[0], 0xff);
    u8 ecc[3];
    __nand_calculate_ecc(buf.a, 256, ecc);
    KEXPECT_MEMEQ(back + 40, ecc, 3);

    // From an offset: each page gives its bytes from there to the OOB end.
    ops = {};
    ops.mode = OOB_MODE_PLACE;
    ops.ooboffs = 40;
    ops.ooblen = 30;
    ops.oobbuf = back;
    KEXPECT_EQ(mtd_read_oob(mtd, base, &ops), 0);
    KEXPECT_EQ(ops.oobretlen, 30u);
    KEXPECT_MEMEQ(back, ecc, 3);
    KEXPECT_TRUE(all(back + 24, 6, 0xff));
    ops.ooboffs = 64;
    KEXPECT_EQ(mtd_read_oob(mtd, base, &ops), -EINVAL);
    // Past the end of the device at 24 bytes a page.
    ops.ooboffs = 40;
    ops.ooblen = 25;
    KEXPECT_EQ(mtd_read_oob(mtd, mtd->size - mtd->writesize, &ops), -EINVAL);

    // OOB-only writes: in range, past the OOB area, an unknown mode.
    u8 small[60];
    memset(small, 0x5a, sizeof(small));
    struct {
        u32 mode, offs, len;
        int result;
    } const cases[] = {
        {OOB_MODE_PLACE, 2, 60, 0},
        {OOB_MODE_PLACE, 2, 63, -EINVAL},
        {OOB_MODE_PLACE, 64, 1, -EINVAL},
        {OOB_MODE_AUTO, 0, 39, -EINVAL},
        {7, 0, 1, -ENOTSUPP},
    };
    for (const auto& c : cases) {
        ops = {};
        ops.mode = c.mode;
        ops.ooboffs = c.offs;
        ops.ooblen = c.len;
        ops.oobbuf = small;
        KEXPECT_EQ(mtd_write_oob(mtd, base + ps, &ops), c.result);
    }
    KEXPECT_EQ(erase(mtd, base, mtd->erasesize), 0);
}

KTEST_STAGE(KTEST_LATE, rawnand, ecc_repairs_one_flip_and_refuses_two)
{
    mtd_info* mtd = dev();
    KASSERT_TRUE(mtd);
    const size_t ps = mtd->writesize;
    bufs buf(ps);
    const u64 base = block_addr(mtd, kFlipBlock);
    size_t n;
    KASSERT_EQ(erase(mtd, base, mtd->erasesize), 0);
    pattern(buf.a, ps, 11);
    KASSERT_EQ(mtd_write(mtd, base, ps, &n, buf.a), 0);
    KASSERT_EQ(mtd_write(mtd, base + ps, ps, &n, buf.a), 0);

    const mtd_ecc_stats before = mtd->ecc_stats;
    KEXPECT_EQ(mtd_read(mtd, base, ps, &n, buf.b), -EUCLEAN);
    KEXPECT_EQ(memcmp(buf.a, buf.b, ps), 0);
    KEXPECT_EQ(mtd->ecc_stats.corrected, before.corrected + 1);

    // Two flips in one step: delivered as read, counted as failed.
    KEXPECT_EQ(mtd_read(mtd, base + ps, ps, &n, buf.b), -EBADMSG);
    KEXPECT_EQ(n, ps);
    KEXPECT_NE(memcmp(buf.a, buf.b, 256), 0);
    KEXPECT_EQ(memcmp(buf.a + 256, buf.b + 256, ps - 256), 0);
    KEXPECT_EQ(mtd->ecc_stats.failed, before.failed + 1);

    // A partial read of the damaged step alone.
    KEXPECT_EQ(mtd_read(mtd, base + ps + 10, 20, &n, buf.b), -EBADMSG);
    KEXPECT_EQ(erase(mtd, base, mtd->erasesize), 0);
}

// The run fails the first program of page 2000 (block 31, page 16).
KTEST_STAGE(KTEST_LATE, rawnand, failed_program)
{
    mtd_info* mtd = dev();
    KASSERT_TRUE(mtd);
    const size_t ps = mtd->writesize;
    bufs buf(2 * ps);
    const u64 page = 2000ull * ps;
    size_t n;
    KASSERT_EQ(erase(mtd, block_addr(mtd, 31), mtd->erasesize), 0);
    pattern(buf.a, 2 * ps, 5);
    KEXPECT_EQ(mtd_write(mtd, page - ps, 2 * ps, &n, buf.a), -EIO);
    KEXPECT_EQ(n, ps);
    KEXPECT_EQ(mtd_write(mtd, page, ps, &n, buf.a + ps), 0);
    KEXPECT_EQ(mtd_read(mtd, page - ps, 2 * ps, &n, buf.b), 0);
    KEXPECT_EQ(memcmp(buf.a, buf.b, 2 * ps), 0);
    KEXPECT_EQ(erase(mtd, block_addr(mtd, 31), mtd->erasesize), 0);
}

KTEST_STAGE(KTEST_LATE, rawnand, erase_stops_at_bad_block)
{
    mtd_info* mtd = dev();
    KASSERT_TRUE(mtd);
    bufs buf(mtd->writesize);
    size_t n;
    const u64 first = block_addr(mtd, kFactoryBad - 1);
    KASSERT_EQ(erase(mtd, first, mtd->erasesize), 0);
    pattern(buf.a, mtd->writesize, 1);
    KASSERT_EQ(mtd_write(mtd, first, mtd->writesize, &n, buf.a), 0);

    erase_info ei;
    KEXPECT_EQ(erase(mtd, first, 2ull * mtd->erasesize, &ei), -EIO);
    KEXPECT_EQ(ei.state, ERASE_STATE_FAILED);
    KEXPECT_EQ(mtd_read(mtd, first, mtd->writesize, &n, buf.b), 0);
    KEXPECT_TRUE(all(buf.b, mtd->writesize, 0xff));
    // Marking a block that is bad already changes nothing.
    KEXPECT_EQ(mtd_block_markbad(mtd, block_addr(mtd, kFactoryBad)), 0);
}

KTEST_STAGE(KTEST_LATE, rawnand, failed_erase_marks_block_bad)
{
    mtd_info* mtd = dev();
    KASSERT_TRUE(mtd);
    nand_chip_info* c = chip();
    const u64 addr = block_addr(mtd, kEraseFails);
    const u8 version = c->bbt_td->version[0];
    const u32 bad_before = mtd->ecc_stats.badblocks;

    erase_info ei;
    KEXPECT_EQ(erase(mtd, addr, mtd->erasesize, &ei), -EIO);
    KEXPECT_EQ(ei.state, ERASE_STATE_FAILED);
    KEXPECT_EQ(ei.fail_addr, addr);

    KEXPECT_EQ(mtd_block_markbad(mtd, addr), 0);
    KEXPECT_EQ(mtd_block_isbad(mtd, addr), 1);
    KEXPECT_EQ(mtd->ecc_stats.badblocks, bad_before + 1);
    KEXPECT_EQ(c->bbt_td->version[0], (u8)(version + 1));
    KEXPECT_EQ(c->bbt_md->version[0], (u8)(version + 1));
    // The marker went into the block's first two pages as well.
    KEXPECT_EQ(nand_block_bad(mtd, addr, 1), 1);
}

KTEST_STAGE(KTEST_LATE, rawnand, second_scan_reads_tables)
{
    rawnand_board* b = rawnand_registered();
    KASSERT_TRUE(b);
    const u8 version = b->chip.bbt_td->version[0];
    rawnand_remove(b);

    static rawnand_board again;
    memset(&again, 0, sizeof(again));
    KASSERT_EQ(rawnand_probe(&again, BBT_ON_FLASH), 0);
    mtd_info* mtd = &again.mtd;
    KEXPECT_EQ(again.chip.bbt_td->pages[0], 1023 * 64);
    KEXPECT_EQ(again.chip.bbt_md->pages[0], 1022 * 64);
    KEXPECT_EQ(again.chip.bbt_td->version[0], version);
    KEXPECT_EQ(again.chip.bbt_md->version[0], version);
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kFactoryBad)), 1);
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kEraseFails)), 1);
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kScratch)), 0);

    // A lost main table: the mirror is read and the main written again.
    erase_info ei{};
    ei.mtd = mtd;
    ei.addr = block_addr(mtd, 1023);
    ei.len = mtd->erasesize;
    KASSERT_EQ(nand_erase_nand(mtd, &ei, 1), 0);
    rawnand_remove(&again);
    memset(&again, 0, sizeof(again));
    KASSERT_EQ(rawnand_probe(&again, BBT_ON_FLASH), 0);
    KEXPECT_EQ(again.chip.bbt_td->pages[0], 1023 * 64);
    KEXPECT_EQ(again.chip.bbt_td->version[0], version);
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kEraseFails)), 1);
    rawnand_remove(&again);

    // Without a flash table the markers alone: the worn block's markers
    // were written, so it is still bad.
    memset(&again, 0, sizeof(again));
    KASSERT_EQ(rawnand_probe(&again, 0), 0);
    KEXPECT_FALSE(again.chip.bbt_td);
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kFactoryBad)), 1);
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kEraseFails)), 1);
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, 1023)), 0);
    rawnand_remove(&again);
}

KTEST_STAGE(KTEST_LATE, rawnand, chip_operations)
{
    static rawnand_board b;
    memset(&b, 0, sizeof(b));
    KASSERT_EQ(rawnand_probe(&b, BBT_ON_FLASH), 0);
    mtd_info* mtd = &b.mtd;
    u8 params[4];
    KEXPECT_EQ(nand_onfi_get_features(mtd, &b.chip, 1, params), -EINVAL);
    KEXPECT_EQ(nand_unlock(mtd, 0, mtd->size), 0);
    KEXPECT_EQ(nand_lock(mtd, 0, mtd->size), 0);
    nand_resume(mtd);
    KEXPECT_EQ(b.chip.state, FL_READY);
    KEXPECT_EQ(mtd_suspend(mtd), 0);
    KEXPECT_EQ(b.chip.state, FL_PM_SUSPENDED);
    mtd_resume(mtd);
    KEXPECT_EQ(b.chip.state, FL_READY);
    mtd_sync(mtd);
    rawnand_remove(&b);
}

// Every ECC mode a driver can choose, on a fresh scan each: a block
// written and read back with its OOB bytes.  The hardware modes run the
// Hamming code as their engine; mode 0 has none, so it never reports
// corrected bitflips.
KTEST_STAGE(KTEST_LATE, rawnand, ecc_modes)
{
    static rawnand_board b;
    const int modes[] = {NAND_ECC_NONE, NAND_ECC_HW, NAND_ECC_HW_SYNDROME, NAND_ECC_HW_OOB_FIRST};
    for (int mode : modes) {
        memset(&b, 0, sizeof(b));
        KASSERT_EQ(rawnand_probe(&b, BBT_ON_FLASH, mode), 0);
        mtd_info* mtd = &b.mtd;
        KEXPECT_EQ(mtd->ecc_strength, mode == NAND_ECC_NONE ? 0u : 1u);
        const size_t ps = mtd->writesize;
        {
            bufs buf(2 * ps);
            const u64 base = block_addr(mtd, kScratch + 1);
            size_t n;
            KEXPECT_EQ(erase(mtd, base, mtd->erasesize), 0);
            pattern(buf.a, 2 * ps, (u32)mode + 20);
            KEXPECT_EQ(mtd_write(mtd, base, 2 * ps, &n, buf.a), 0);
            KEXPECT_EQ(mtd_read(mtd, base, 2 * ps, &n, buf.b), 0);
            KEXPECT_EQ(memcmp(buf.a, buf.b, 2 * ps), 0);
            u8 oob[64];
            mtd_oob_ops ops{};
            ops.mode = OOB_MODE_RAW;
            ops.ooblen = sizeof(oob);
            ops.oobbuf = oob;
            KEXPECT_EQ(mtd_read_oob(mtd, base, &ops), 0);
            KEXPECT_EQ(ops.oobretlen, 64u);
            KEXPECT_EQ(erase(mtd, base, mtd->erasesize), 0);
        }
        rawnand_remove(&b);
    }
}

// The panic-path write takes the controller as it is and keeps it: the
// page is read back through a scan of its own.
KTEST_STAGE(KTEST_LATE, rawnand, panic_write)
{
    static rawnand_board b;
    memset(&b, 0, sizeof(b));
    KASSERT_EQ(rawnand_probe(&b, BBT_ON_FLASH), 0);
    mtd_info* mtd = &b.mtd;
    const size_t ps = mtd->writesize;
    bufs buf(ps);
    const u64 base = block_addr(mtd, kScratch + 2);
    size_t n;
    KASSERT_EQ(erase(mtd, base, mtd->erasesize), 0);
    pattern(buf.a, ps, 99);
    KEXPECT_EQ(mtd_panic_write(mtd, base, ps, &n, buf.a), 0);
    KEXPECT_EQ(n, ps);
    KEXPECT_EQ(b.chip.controller->active, &b.chip);
    rawnand_remove(&b);

    memset(&b, 0, sizeof(b));
    KASSERT_EQ(rawnand_probe(&b, BBT_ON_FLASH), 0);
    KEXPECT_EQ(mtd_read(mtd, base, ps, &n, buf.b), 0);
    KEXPECT_EQ(memcmp(buf.a, buf.b, ps), 0);
    KEXPECT_EQ(erase(mtd, base, mtd->erasesize), 0);
    rawnand_remove(&b);
}

// Tables kept in the page data: none of that kind is found at first (the
// OOB-kind tables do not match), so they are built from the markers and
// written; the next scan finds and reads them.
KTEST_STAGE(KTEST_LATE, rawnand, tables_in_page_data)
{
    static rawnand_board b;
    for (int scan = 0; scan < 2; scan++) {
        memset(&b, 0, sizeof(b));
        KASSERT_EQ(rawnand_probe(&b, BBT_ON_FLASH | BBT_IN_DATA), 0);
        mtd_info* mtd = &b.mtd;
        KEXPECT_EQ(b.chip.bbt_td->options & BBT_IN_DATA, BBT_IN_DATA);
        KEXPECT_EQ(b.chip.bbt_td->pages[0], 1023 * 64);
        KEXPECT_EQ(b.chip.bbt_md->pages[0], 1022 * 64);
        KEXPECT_EQ(b.chip.bbt_td->version[0], 1);
        KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kFactoryBad)), 1);
        KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kEraseFails)), 1);
        KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kScratch)), 0);
        if (scan == 0) {
            u8 head[5];
            size_t n;
            KEXPECT_EQ(nand_read(mtd, block_addr(mtd, 1023), 5, &n, head), 0);
            KEXPECT_MEMEQ(head, "Bbt0\x01", 5);
        }
        rawnand_remove(&b);
    }
}

// A board that must not write markers: a block marked bad is kept in the
// tables only, and found bad again by the next scan.
KTEST_STAGE(KTEST_LATE, rawnand, marking_without_markers)
{
    static rawnand_board b;
    memset(&b, 0, sizeof(b));
    KASSERT_EQ(rawnand_probe(&b, BBT_ON_FLASH | BBT_NO_MARKER_WRITE), 0);
    mtd_info* mtd = &b.mtd;
    const u64 addr = block_addr(mtd, kScratch + 3);
    KEXPECT_EQ(mtd_block_markbad(mtd, addr), 0);
    KEXPECT_EQ(mtd_block_isbad(mtd, addr), 1);
    KEXPECT_EQ(nand_block_bad(mtd, addr, 1), 0);
    rawnand_remove(&b);

    memset(&b, 0, sizeof(b));
    KASSERT_EQ(rawnand_probe(&b, BBT_ON_FLASH), 0);
    KEXPECT_EQ(mtd_block_isbad(mtd, addr), 1);
    rawnand_remove(&b);
}

namespace {

int seen_cached[4];
int seen_writes;

int recording_write_page(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required, int page,
                         int cached, int raw)
{
    if (seen_writes < 4)
        seen_cached[seen_writes++] = cached;
    return nand_write_page(mtd, chip, buf, oob_required, page, cached, raw);
}

}  // namespace

// A board's own program routine is told that more pages follow in the same
// eraseblock ("cached"), never for the last page of a block or of the
// request, wherever the block lies on the chip.
KTEST_STAGE(KTEST_LATE, rawnand, program_told_of_following_pages)
{
    static rawnand_board b;
    memset(&b, 0, sizeof(b));
    b.chip.write_page = recording_write_page;
    KASSERT_EQ(rawnand_probe(&b, BBT_ON_FLASH), 0);
    mtd_info* mtd = &b.mtd;
    const size_t ps = mtd->writesize;
    const u64 base = block_addr(mtd, kScratch + 4);
    {
        bufs buf(3 * ps);
        size_t n;
        KASSERT_EQ(erase(mtd, base, 2 * mtd->erasesize), 0);
        pattern(buf.a, 3 * ps, 5);
        seen_writes = 0;
        // The last two pages of one block and the first of the next.
        KEXPECT_EQ(mtd_write(mtd, base + mtd->erasesize - 2 * ps, 3 * ps, &n, buf.a), 0);
        KEXPECT_EQ(seen_writes, 3);
        KEXPECT_EQ(seen_cached[0], 1);
        KEXPECT_EQ(seen_cached[1], 0);
        KEXPECT_EQ(seen_cached[2], 0);
        KEXPECT_EQ(mtd_read(mtd, base + mtd->erasesize - 2 * ps, 3 * ps, &n, buf.b), 0);
        KEXPECT_EQ(memcmp(buf.a, buf.b, 3 * ps), 0);
        KEXPECT_EQ(erase(mtd, base, 2 * mtd->erasesize), 0);
    }
    rawnand_remove(&b);
}

// Tables that keep the rest of their block: a rewrite reads the block's
// data and OOB back, erases it and programs it whole around the new table,
// so pages beside the table survive and the next scan finds the table.
KTEST_STAGE(KTEST_LATE, rawnand, table_block_keeps_its_content)
{
    static constexpr u8 main_pattern[] = {'B', 'b', 't', '0'}, mirror_pattern[] = {'1', 't', 'b', 'B'};
    static nand_bbt_descr td, md;
    static rawnand_board b;
    auto probe = [] {
        nand_bbt_descr* const both[] = {&td, &md};
        for (nand_bbt_descr* d : both) {
            *d = nand_bbt_descr{};
            d->options = 2 | BBT_FROM_LAST_BLOCK | BBT_PER_CHIP | BBT_HAS_VERSION | BBT_MAY_CREATE |
                         BBT_MAY_WRITE | BBT_KEEP_CONTENT;
            d->offs = 8;
            d->veroffs = 12;
            d->len = 4;
            d->maxblocks = 4;
        }
        td.pattern = main_pattern;
        md.pattern = mirror_pattern;
        memset(&b, 0, sizeof(b));
        b.chip.bbt_td = &td;
        b.chip.bbt_md = &md;
        return rawnand_probe(&b, BBT_ON_FLASH);
    };

    KASSERT_EQ(probe(), 0);
    mtd_info* mtd = &b.mtd;
    KASSERT_EQ(td.pages[0], 1023 * 64);
    const u8 version = td.version[0];
    const size_t ps = mtd->writesize;
    const u64 beside = block_addr(mtd, 1023) + ps;
    bufs buf(2 * ps);
    u8 oob_in[38], oob_out[38];
    pattern(buf.a, 2 * ps, 77);
    pattern(oob_in, sizeof(oob_in), 78);
    mtd_oob_ops ops{};
    ops.mode = OOB_MODE_AUTO;
    ops.len = ps;
    ops.datbuf = buf.a;
    ops.ooblen = sizeof(oob_in);
    ops.oobbuf = oob_in;
    KASSERT_EQ(mtd_write_oob(mtd, beside, &ops), 0);
    size_t n;
    KASSERT_EQ(mtd_write(mtd, beside + ps, ps, &n, buf.a + ps), 0);

    KEXPECT_EQ(nand_update_bbt(mtd, 0), 0);
    KEXPECT_EQ(td.version[0], (u8)(version + 1));
    rawnand_remove(&b);

    KASSERT_EQ(probe(), 0);
    KEXPECT_EQ(td.pages[0], 1023 * 64);
    KEXPECT_EQ(md.pages[0], 1022 * 64);
    KEXPECT_EQ(td.version[0], (u8)(version + 1));
    KEXPECT_EQ(md.version[0], (u8)(version + 1));
    KEXPECT_EQ(mtd_block_isbad(mtd, block_addr(mtd, kFactoryBad)), 1);
    KEXPECT_EQ(mtd_read(mtd, beside, 2 * ps, &n, buf.b), 0);
    KEXPECT_EQ(memcmp(buf.a, buf.b, 2 * ps), 0);
    ops = mtd_oob_ops{};
    ops.mode = OOB_MODE_AUTO;
    ops.ooblen = sizeof(oob_out);
    ops.oobbuf = oob_out;
    KEXPECT_EQ(mtd_read_oob(mtd, beside, &ops), 0);
    KEXPECT_MEMEQ(oob_out, oob_in, sizeof(oob_in));
    rawnand_remove(&b);
}

// Marking by an offset inside a block marks the whole block: its markers go
// where the scan looks, so a chip without a flash table still finds the
// block bad at the next scan.
KTEST_STAGE(KTEST_LATE, rawnand, marking_inside_a_block)
{
    static rawnand_board b;
    memset(&b, 0, sizeof(b));
    KASSERT_EQ(rawnand_probe(&b, 0), 0);
    mtd_info* mtd = &b.mtd;
    const u64 block = block_addr(mtd, kScratch + 5);
    KASSERT_EQ(mtd_block_isbad(mtd, block), 0);
    KEXPECT_EQ(mtd_block_markbad(mtd, block + 3 * mtd->writesize + 100), 0);
    KEXPECT_EQ(mtd_block_isbad(mtd, block), 1);
    KEXPECT_EQ(nand_block_bad(mtd, block, 1), 1);
    rawnand_remove(&b);

    memset(&b, 0, sizeof(b));
    KASSERT_EQ(rawnand_probe(&b, 0), 0);
    KEXPECT_EQ(mtd_block_isbad(mtd, block), 1);
    rawnand_remove(&b);
}

// Two devices on the same layer keep their table state apart: the pages and
// versions one scan or update records belong to its own chip, and releasing
// one leaves the other's table descriptors intact.
KTEST_STAGE(KTEST_LATE, rawnand, devices_keep_their_own_table_state)
{
    static rawnand_board one, two;
    memset(&one, 0, sizeof(one));
    memset(&two, 0, sizeof(two));
    KASSERT_EQ(rawnand_probe(&one, BBT_ON_FLASH), 0);
    KASSERT_EQ(rawnand_probe(&two, BBT_ON_FLASH), 0);
    KEXPECT_NE(one.chip.bbt_td, two.chip.bbt_td);
    KEXPECT_NE(one.chip.bbt_md, two.chip.bbt_md);
    const u8 version = one.chip.bbt_td->version[0];
    KEXPECT_EQ(two.chip.bbt_td->version[0], version);

    KEXPECT_EQ(nand_update_bbt(&two.mtd, 0), 0);
    KEXPECT_EQ(two.chip.bbt_td->version[0], (u8)(version + 1));
    KEXPECT_EQ(one.chip.bbt_td->version[0], version);
    KEXPECT_EQ(one.chip.bbt_md->version[0], version);

    rawnand_remove(&two);
    KEXPECT_FALSE(two.chip.bbt_td);
    KEXPECT_EQ(one.chip.bbt_td->pages[0], 1023 * 64);
    KEXPECT_EQ(one.chip.bbt_md->pages[0], 1022 * 64);
    KEXPECT_EQ(mtd_block_isbad(&one.mtd, block_addr(&one.mtd, kFactoryBad)), 1);
    rawnand_remove(&one);
}
