// The bad-block table of a generic NAND chip.  In memory it keeps 2 bits
// per eraseblock: 0 good, 1 marked bad at run time, 2 reserved for a flash
// table, 3 bad from the factory marker.  It is built from the factory
// markers or read from tables kept on flash in the last blocks of each
// chip (a main copy "Bbt0" and a mirror "1tbB", each with a version byte);
// a missing or unreadable copy is rebuilt and written back.  All flash
// access goes through the device's own flash operations.
#include <drelm/mtd/nand.h>

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

namespace {

// Builds the in-memory table at chip->bbt and keeps it in step with its flash copies.
// nand_default_bbt chooses descriptors and calls nand_scan_bbt, which without a table descriptor
// only scans markers into RAM. Otherwise it locates the copies, check_create decides what to scan,
// read or rewrite, and mark_bbt_region reserves the table blocks. Later nand_isbad_bbt answers
// lookups and nand_update_bbt writes changes back under a new version. The descriptors carry the
// pages and versions found from one step to the next.
constexpr u8 bbt_pattern[] = {'B', 'b', 't', '0'};
constexpr u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
constexpr u8 scan_ff_pattern[] = {0xff, 0xff};
constexpr u8 scan_agand_pattern[] = {0x1c, 0x71, 0xc7, 0x1c, 0x71, 0xc7};

// The 2 is the number of bits per block in the flash table, the part BBT_BITS_MASK extracts; the
// rest are flags.
constexpr u32 BBT_OOB_TABLE = 2 | BBT_FROM_LAST_BLOCK | BBT_PER_CHIP | BBT_HAS_VERSION | BBT_MAY_CREATE | BBT_MAY_WRITE;
static_assert(BBT_OOB_TABLE == 0x2392);

// offs and veroffs count from the start of the OOB, or from the start of the page data with
// BBT_IN_DATA. maxblocks limits both the search and the choice of a block to write, so main and
// mirror share the same four candidate blocks.
constexpr nand_bbt_descr table_descr(u32 options, s32 offs, s32 veroffs, const u8* pattern)
{
    nand_bbt_descr d{};
    d.options = options;
    d.offs = offs;
    d.veroffs = veroffs;
    d.len = 4;
    d.maxblocks = 4;
    d.pattern = pattern;
    return d;
}

// Templates only: a scan records the pages and versions it finds in the
// descriptors, so each chip gets copies of its own (own_table_descrs).
constexpr nand_bbt_descr bbt_main_descr = table_descr(BBT_OOB_TABLE, 8, 12, bbt_pattern);
constexpr nand_bbt_descr bbt_mirror_descr = table_descr(BBT_OOB_TABLE, 8, 12, mirror_pattern);
// In this variant the pattern takes data bytes 0 to 3, the version byte 4, and the block entries
// start at byte 5.
constexpr nand_bbt_descr bbt_main_no_oob_descr = table_descr(BBT_OOB_TABLE | BBT_IN_DATA, 0, 4, bbt_pattern);
constexpr nand_bbt_descr bbt_mirror_no_oob_descr = table_descr(BBT_OOB_TABLE | BBT_IN_DATA, 0, 4, mirror_pattern);

// Marker descriptor for NAND_AND_CHIP devices, shared by all of them. A good page has the six
// pattern bytes at OOB offset 32 and 0xff everywhere else, and every page of a block must pass. A
// page that has been written fails this test, so the scan suits only unused chips.
constinit nand_bbt_descr agand_flashbased = {
    .options = BBT_SCAN_ALL_PAGES | BBT_SCAN_EMPTY,
    .pages = {},
    .offs = 0x20,
    .veroffs = 0,
    .version = {},
    .len = 6,
    .maxblocks = 0,
    .reserved_block_code = 0,
    .pattern = scan_agand_pattern,
};

// The codes are combined by OR, so a bad block stays bad: 1 with 2 gives 3, and 3 with anything
// stays 3.
enum : u8 { BLOCK_GOOD = 0, BLOCK_WORN = 1, BLOCK_RESERVED = 2, BLOCK_FACTORY_BAD = 3 };

// Four blocks share a byte, the lowest block in the lowest bits: block 6 is in byte 1, shifted
// right by 4.
u8 bbt_get(const nand_chip_info* chip, int block) { return (chip->bbt[block >> 2] >> ((block & 3) * 2)) & 3; }

// This can only add bits. No call turns a block good again; that takes a freshly zeroed table.
void bbt_mark(nand_chip_info* chip, int block, u8 mark) { chip->bbt[block >> 2] |= (u8)(mark << ((block & 3) * 2)); }

// Bytes of the pattern and version at the start of a data-variant table.
int marker_len(const nand_bbt_descr* td)
{
    if (!(td->options & BBT_IN_DATA))
        return 0;
    // A pattern of 4 bytes with a version gives 5. The OOB variant gives 0 because its entries
    // start at the first data byte.
    return td->len + ((td->options & BBT_HAS_VERSION) ? 1 : 0);
}

// The version byte in a scanned first page (data then OOB).
u8 scanned_version(const mtd_info* mtd, const u8* buf, const nand_bbt_descr* td)
{
    if (td->options & BBT_IN_DATA)
        return buf[td->veroffs];
    return buf[mtd->writesize + td->veroffs];
}

// An n of 0 counts as all 0xff, which check_pattern needs when the pattern reaches the end of the
// OOB.
bool all_ff(const u8* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0xff)
            return false;
    return true;
}

// A page (data then OOB) that carries the descriptor's pattern.
bool check_pattern(const u8* buf, int paglen, int ooblen, const nand_bbt_descr* td)
{
    if (td->options & BBT_IN_DATA)
        return !memcmp(buf, td->pattern, (size_t)td->len);
    // The page must be empty around the pattern as well. With 2048 + 64 bytes, offs 32 and len 6,
    // that means the 2080 bytes before it and the 26 after it.
    if ((td->options & BBT_SCAN_EMPTY) &&
        (!all_ff(buf, (size_t)(paglen + td->offs)) ||
         !all_ff(buf + paglen + td->offs + td->len, (size_t)(ooblen - td->offs - td->len))))
        return false;
    return !memcmp(buf + paglen + td->offs, td->pattern, (size_t)td->len);
}

// Takes the OOB alone, with no page data in front, and does not look at BBT_SCAN_EMPTY.
bool check_short_pattern(const u8* oob, const nand_bbt_descr* td)
{
    return !memcmp(oob + td->offs, td->pattern, (size_t)td->len);
}

// Fetches only the pattern and version, which is all that check_pattern and scanned_version read
// in the data variant.
int scan_read_data(mtd_info* mtd, u8* buf, u64 offs, const nand_bbt_descr* td)
{
    size_t retlen;
    return mtd_read(mtd, offs, (size_t)marker_len(td), &retlen, buf);
}

// Reads len bytes of data with the OOB of each page after it; ECC results
// are reported but do not stop the read.
int scan_read_oob(mtd_info* mtd, u8* buf, u64 offs, size_t len)
{
    mtd_oob_ops ops{};
    ops.mode = OOB_MODE_PLACE;
    ops.ooblen = mtd->oobsize;
    int ret = 0;
    while (len > 0) {
        ops.datbuf = buf;
        ops.len = min_t(u32, (u32)len, mtd->writesize);
        ops.oobbuf = buf + ops.len;
        int res = mtd_read_oob(mtd, offs, &ops);
        if (res) {
            if (!mtd_is_bitflip_or_eccerr(res))
                return res;
            // An uncorrectable error replaces an earlier bit flip but not the other way round, so
            // the caller learns the worst result of the run.
            if (mtd_is_eccerr(res) || !ret)
                ret = res;
        }
        // Data and OOB alternate in the buffer: with 2048 + 64 bytes, the second page starts at
        // byte 2112. scan_block_full steps through it the same way.
        buf += mtd->oobsize + mtd->writesize;
        len -= min_t(size_t, len, mtd->writesize);
        offs += mtd->writesize;
    }
    return ret;
}

// len matters only for the OOB variant; the data variant reads just its marker.
int scan_read(mtd_info* mtd, u8* buf, u64 offs, size_t len, const nand_bbt_descr* td)
{
    if (td->options & BBT_IN_DATA)
        return scan_read_data(mtd, buf, offs, td);
    return scan_read_oob(mtd, buf, offs, len);
}

// Writes len bytes of data and, unless oob is null, the OOB of every page
// they cover.
int scan_write_bbt(mtd_info* mtd, u64 offs, size_t len, u8* buf, u8* oob)
{
    mtd_oob_ops ops{};
    ops.mode = OOB_MODE_PLACE;
    ops.ooboffs = 0;
    // One OOB area per page: 4096 bytes of data in 2048-byte pages with 64 bytes of OOB give 128.
    // The areas lie back to back in oob, unlike the alternating layout of scan_read_oob, and len
    // has to be whole pages.
    ops.ooblen = (u32)(len / mtd->writesize * mtd->oobsize);
    ops.datbuf = buf;
    ops.oobbuf = oob;
    ops.len = (u32)len;
    if (!oob) {
        ops.ooblen = 0;
        size_t retlen;
        return mtd_write(mtd, offs, len, &retlen, buf);
    }
    return mtd_write_oob(mtd, offs, &ops);
}

// Reads the table of num blocks from page into the in-memory table at
// byte offs.
int read_bbt(mtd_info* mtd, u8* buf, int page, int num, const nand_bbt_descr* td, int offs)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    const int bits = (int)(td->options & BBT_BITS_MASK);
    const u8 msk = (u8)((1 << bits) - 1);
    const int reserved = td->reserved_block_code;
    // 1024 blocks at 2 bits each make 256 bytes.
    int totlen = (num * bits) >> 3;
    int mlen = marker_len(td);
    u64 from = (u64)page << chip->page_shift;
    // offs counts bytes of four blocks each, so offset 256 for a second chip starts at block 1024.
    int blk = offs * 4;
    int ret = 0;

    while (totlen) {
        int len = min_t(int, totlen, 1 << chip->bbt_erase_shift);
        u64 read_from = from;
        if (mlen) {
            // The data variant starts with the pattern and version.
            read_from += (u64)mlen;
            mlen = 0;
        }
        size_t retlen;
        int res = mtd_read(mtd, read_from, (size_t)len, &retlen, buf);
        // An uncorrectable error returns before anything from this chunk is marked, so
        // check_create can turn to the other copy. A corrected bit flip lets the read go on and is
        // returned at the end, which makes check_create rewrite the copies.
        if (res < 0) {
            if (mtd_is_eccerr(res)) {
                pr_info("nand_bbt: ECC error in BBT at 0x%012llx\n",
                        (unsigned long long)(read_from & ~(u64)(mtd->writesize - 1)));
                return res;
            }
            if (mtd_is_bitflip(res)) {
                pr_info("nand_bbt: corrected error in BBT at 0x%012llx\n",
                        (unsigned long long)(read_from & ~(u64)(mtd->writesize - 1)));
                ret = res;
            } else {
                pr_info("nand_bbt: error reading BBT\n");
                return res;
            }
        }
        for (int i = 0; i < len; i++) {
            const u8 dat = buf[i];
            // Entries are taken from the lowest bits up, and all ones means good. With 2 bits,
            // 0xfb holds 3, 2, 3, 3: the second block is bad, and as its entry is not 0 it becomes
            // BLOCK_WORN, unless 2 is the descriptor's reserved code.
            for (int j = 0; j < 8; j += bits, blk++) {
                const u8 v = (u8)((dat >> j) & msk);
                if (v == msk)
                    continue;
                const unsigned long long addr = (unsigned long long)blk << chip->bbt_erase_shift;
                if (reserved && v == reserved) {
                    pr_info("nand_read_bbt: reserved block at 0x%012llx\n", addr);
                    bbt_mark(chip, blk, BLOCK_RESERVED);
                    mtd->ecc_stats.bbtblocks++;
                    continue;
                }
                pr_info("nand_read_bbt: bad block at 0x%012llx\n", addr);
                bbt_mark(chip, blk, v == 0 ? BLOCK_FACTORY_BAD : BLOCK_WORN);
                mtd->ecc_stats.badblocks++;
            }
        }
        totlen -= len;
        from += (u64)len;
    }
    return ret;
}

// A chipsel of -1 reads the tables of all chips, any other value only that chip's. td->pages must
// already be valid for the chips read.
int read_abs_bbt(mtd_info* mtd, u8* buf, const nand_bbt_descr* td, int chipsel)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    if (td->options & BBT_PER_CHIP) {
        int offs = 0;
        for (int i = 0; i < chip->numchips; i++) {
            if (chipsel == -1 || chipsel == i) {
                int res = read_bbt(mtd, buf, td->pages[i], (int)(chip->chipsize >> chip->bbt_erase_shift), td, offs);
                if (res)
                    return res;
            }
            // Advances for skipped chips too, so each table lands in its own chip's part: 256
            // bytes further for 1024 blocks.
            offs += (int)(chip->chipsize >> (chip->bbt_erase_shift + 2));
        }
        return 0;
    }
    return read_bbt(mtd, buf, td->pages[0], (int)(mtd->size >> chip->bbt_erase_shift), td, 0);
}

// The version bytes of tables at fixed pages.
void read_abs_bbts(mtd_info* mtd, u8* buf, nand_bbt_descr* td, nand_bbt_descr* md)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    // Fixed pages are not searched for, so their versions are fetched here for check_create to
    // compare. A missing mirror, a descriptor without versions and a negative page are passed
    // over.
    for (nand_bbt_descr* d : {td, md}) {
        if (!d || !(d->options & BBT_HAS_VERSION))
            continue;
        const int chips = (d->options & BBT_PER_CHIP) ? chip->numchips : 1;
        for (int i = 0; i < chips && i < NAND_MAX_CHIPS; i++) {
            if (d->pages[i] < 0)
                continue;
            scan_read(mtd, buf, (u64)d->pages[i] << chip->page_shift, mtd->writesize, d);
            d->version[i] = scanned_version(mtd, buf, d);
            pr_info("Bad block table at page %d, version 0x%02X\n", d->pages[i], d->version[i]);
        }
    }
}

// Whether the block's examined pages carry good factory markers:
// 1 bad, 0 good, or a read error.
int scan_block_full(mtd_info* mtd, const nand_bbt_descr* bd, u64 offs, u8* buf, size_t readlen, int numpages)
{
    int ret = scan_read_oob(mtd, buf, offs, readlen);
    // Pages with factory markers need not hold valid ECC, so only other read errors stop the scan.
    if (ret && !mtd_is_bitflip_or_eccerr(ret))
        return ret;
    for (int j = 0; j < numpages; j++, buf += mtd->writesize + mtd->oobsize)
        if (!check_pattern(buf, (int)mtd->writesize, (int)mtd->oobsize, bd))
            return 1;
    return 0;
}

// Reads just the OOB of numpages pages starting at offs, which create_bbt has already moved to the
// pages that matter. The results are those of scan_block_full, and the first page without the good
// marker settles it.
int scan_block_fast(mtd_info* mtd, const nand_bbt_descr* bd, u64 offs, u8* buf, int numpages)
{
    mtd_oob_ops ops{};
    ops.ooblen = mtd->oobsize;
    ops.oobbuf = buf;
    ops.ooboffs = 0;
    ops.datbuf = nullptr;
    ops.mode = OOB_MODE_PLACE;
    for (int j = 0; j < numpages; j++) {
        int ret = mtd_read_oob(mtd, offs, &ops);
        if (ret && !mtd_is_bitflip_or_eccerr(ret))
            return ret;
        if (!check_short_pattern(buf, bd))
            return 1;
        offs += mtd->writesize;
    }
    return 0;
}

// Scans the factory markers into the in-memory table for one chip, or for the whole device with
// chipsel -1. bd describes a good marker, and a block that lacks it is marked bad. A read failure
// ends the scan with a negative error.
int create_bbt(mtd_info* mtd, u8* buf, const nand_bbt_descr* bd, int chipsel)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    pr_info("Scanning device for bad blocks\n");

    int numpages = 1;
    // A 128 KiB block with 2 KiB pages has 1 << (17 - 11), that is 64 pages.
    if (bd->options & BBT_SCAN_ALL_PAGES)
        numpages = 1 << (chip->bbt_erase_shift - chip->page_shift);
    else if (bd->options & BBT_SCAN_TWO_PAGES)
        numpages = 2;

    int startblock, numblocks;
    if (chipsel == -1) {
        numblocks = (int)(mtd->size >> chip->bbt_erase_shift);
        startblock = 0;
    } else {
        if (chipsel >= chip->numchips) {
            pr_warn("%s(): chipnr (%d) > available chips (%d)\n", __func__, chipsel + 1, chip->numchips);
            return -EINVAL;
        }
        numblocks = (int)(chip->chipsize >> chip->bbt_erase_shift);
        startblock = chipsel * numblocks;
        // From here numblocks is the end index, not a count: chip 1 with 1024 blocks runs from
        // 1024 up to but not including 2048.
        numblocks += startblock;
    }
    u64 from = (u64)startblock << chip->bbt_erase_shift;
    // Moves to the last pages of the block. The loop adds whole blocks, so the position inside the
    // block is kept: with 128 KiB blocks, 2 KiB pages and two pages to check, it is 124 KiB.
    if (bd->options & BBT_SCAN_LAST_PAGE)
        from += mtd->erasesize - (u64)mtd->writesize * (u64)numpages;

    for (int i = startblock; i < numblocks; i++) {
        int ret;
        if (bd->options & BBT_SCAN_ALL_PAGES)
            ret = scan_block_full(mtd, bd, from, buf, (size_t)mtd->writesize * (size_t)numpages, numpages);
        else
            ret = scan_block_fast(mtd, bd, from, buf, numpages);
        if (ret < 0)
            return ret;
        if (ret) {
            bbt_mark(chip, i, BLOCK_FACTORY_BAD);
            pr_warn("Bad eraseblock %d at 0x%012llx\n", i, (unsigned long long)from);
            mtd->ecc_stats.badblocks++;
        }
        from += 1ull << chip->bbt_erase_shift;
    }
    return 0;
}

// Looks for the descriptor's table in its candidate blocks of every chip.
void search_bbt(mtd_info* mtd, u8* buf, nand_bbt_descr* td)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    int startblock, dir, chips, bbtblocks;
    if (td->options & BBT_FROM_LAST_BLOCK) {
        startblock = (int)(mtd->size >> chip->bbt_erase_shift) - 1;
        dir = -1;
    } else {
        startblock = 0;
        dir = 1;
    }
    if (td->options & BBT_PER_CHIP) {
        chips = min_t(int, chip->numchips, NAND_MAX_CHIPS);
        bbtblocks = (int)(chip->chipsize >> chip->bbt_erase_shift);
        // The mask needs a power of two of blocks per chip. It turns the last block of the device
        // into the last block of the first chip, 2047 & 1023 = 1023, and the outer loop then moves
        // up one chip at a time.
        startblock &= bbtblocks - 1;
    } else {
        chips = 1;
        bbtblocks = (int)(mtd->size >> chip->bbt_erase_shift);
    }

    for (int i = 0; i < chips; i++) {
        td->version[i] = 0;
        // Stays -1 when no candidate matches, which the later steps take as a missing table.
        td->pages[i] = -1;
        // From block 1023 backwards, four candidates are 1023, 1022, 1021 and 1020; the first one
        // with the pattern is taken.
        for (int block = 0; block < td->maxblocks; block++) {
            const int actblock = startblock + dir * block;
            if (actblock < 0 || actblock >= (int)(mtd->size >> chip->bbt_erase_shift))
                break;
            const u64 offs = (u64)actblock << chip->bbt_erase_shift;
            // A read error leaves the pattern unmatched.
            scan_read(mtd, buf, offs, mtd->writesize, td);
            if (check_pattern(buf, (int)mtd->writesize, (int)mtd->oobsize, td)) {
                // Stored as a page number, not a block number: block 1023 with 64 pages per block
                // gives page 65472.
                td->pages[i] = actblock << (chip->bbt_erase_shift - chip->page_shift);
                if (td->options & BBT_HAS_VERSION)
                    td->version[i] = scanned_version(mtd, buf, td);
                break;
            }
        }
        startblock += (int)(chip->chipsize >> chip->bbt_erase_shift);
    }
    for (int i = 0; i < chips; i++) {
        if (td->pages[i] == -1)
            pr_warn("Bad block table not found for chip %d\n", i);
        else
            pr_info("Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->version[i]);
    }
}

void search_read_bbts(mtd_info* mtd, u8* buf, nand_bbt_descr* td, nand_bbt_descr* md)
{
    search_bbt(mtd, buf, td);
    if (md)
        search_bbt(mtd, buf, md);
}

// Writes the in-memory table to flash for one chip, or for all with chipsel -1. md is the other
// copy, passed so that the two do not choose the same block; for the mirror the caller swaps the
// arguments. buf must hold a whole block with its OOB.
int write_bbt(mtd_info* mtd, u8* buf, nand_bbt_descr* td, const nand_bbt_descr* md, int chipsel)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    u8 rcode = (u8)td->reserved_block_code;
    // With 0xff the mask for reserved blocks becomes 0, so they are stored as good, and
    // mark_bbt_region marks them again at the next scan.
    if (!rcode)
        rcode = 0xff;

    int numblocks, nrchips, chipnr = 0;
    if (td->options & BBT_PER_CHIP) {
        numblocks = (int)(chip->chipsize >> chip->bbt_erase_shift);
        if (chipsel == -1) {
            nrchips = chip->numchips;
        } else {
            nrchips = chipsel + 1;
            chipnr = chipsel;
        }
    } else {
        numblocks = (int)(mtd->size >> chip->bbt_erase_shift);
        nrchips = 1;
    }
    nrchips = min_t(int, nrchips, NAND_MAX_CHIPS);

    for (; chipnr < nrchips; chipnr++) {
        int page = td->pages[chipnr];
        // A copy with a known page is rewritten in place. Otherwise the first candidate is taken
        // that is neither bad nor used by the other copy: on a fresh chip of 1024 blocks the main
        // table goes to block 1023 and the mirror to 1022. Reserved blocks are allowed, since they
        // are kept for this.
        if (page == -1) {
            int startblock, dir;
            if (td->options & BBT_FROM_LAST_BLOCK) {
                startblock = numblocks * (chipnr + 1) - 1;
                dir = -1;
            } else {
                startblock = chipnr * numblocks;
                dir = 1;
            }
            for (int i = 0; i < td->maxblocks; i++) {
                const int block = startblock + dir * i;
                const u8 code = bbt_get(chip, block);
                if (code == BLOCK_WORN || code == BLOCK_FACTORY_BAD)
                    continue;
                const int candidate = block << (chip->bbt_erase_shift - chip->page_shift);
                if (!md || md->pages[chipnr] != candidate) {
                    page = candidate;
                    break;
                }
            }
            if (page == -1) {
                pr_err("No space left to write bad block table\n");
                return -ENOSPC;
            }
        }

        const int bits = (int)(td->options & BBT_BITS_MASK);
        u8 msk[4];
        int sft, sftmsk;
        msk[0] = 0x00;
        msk[2] = (u8)~rcode;
        // msk holds, per in-memory code, the bits to clear in an entry of all ones; sft turns a
        // block number into a byte index, and sftmsk keeps the shift within the byte. With 1 bit,
        // worn and factory bad both become 0 and read back as factory bad. With 4 bits, worn
        // leaves 3 and factory bad 0.
        switch (bits) {
        case 1:
            sft = 3, sftmsk = 0x07, msk[1] = 0x01, msk[3] = 0x01;
            break;
        case 2:
            sft = 2, sftmsk = 0x06, msk[1] = 0x01, msk[3] = 0x03;
            break;
        case 4:
            sft = 1, sftmsk = 0x04, msk[1] = 0x0c, msk[3] = 0x0f;
            break;
        case 8:
            sft = 0, sftmsk = 0x00, msk[1] = 0x0f, msk[3] = 0xff;
            break;
        default:
            return -EINVAL;
        }

        const int bbtoffs = chipnr * (numblocks >> 2);
        u64 to = (u64)page << chip->page_shift;
        size_t len;
        int offs, ooboffs;
        int res = 0;

        // The table shares its block with other data here. Block and OOB are read whole, only the
        // table's part is replaced, and everything is written back after the erase.
        if (td->options & BBT_KEEP_CONTENT) {
            to &= ~((1ull << chip->bbt_erase_shift) - 1);
            len = (size_t)1 << chip->bbt_erase_shift;
            size_t retlen;
            res = mtd_read(mtd, to, len, &retlen, buf);
            if (res < 0) {
                // A read that failed but delivered the full length is still used, with a warning;
                // only a short one ends the write.
                if (retlen != len) {
                    pr_info("nand_bbt: error reading block for writing the bad block table\n");
                    return res;
                }
                pr_warn("nand_bbt: ECC error while reading block for writing bad block table\n");
            }
            mtd_oob_ops ops{};
            ops.mode = OOB_MODE_PLACE;
            ops.ooblen = (u32)((len >> chip->page_shift) * mtd->oobsize);
            ops.oobbuf = buf + len;
            res = mtd_read_oob(mtd, to, &ops);
            if ((res < 0 && !mtd_is_bitflip_or_eccerr(res)) || ops.oobretlen != ops.ooblen) {
                pr_warn("nand_bbt: error while writing bad block table %d\n", res);
                return res < 0 ? res : -EIO;
            }
            const int pageoffs = page - (int)(to >> chip->page_shift);
            // A table on the second page of its block has pageoffs 1, so it starts at byte 2048
            // with 2 KiB pages, and its OOB lies one oobsize past the data.
            offs = pageoffs << chip->page_shift;
            memset(buf + offs, 0xff, (size_t)(numblocks >> sft));
            ooboffs = (int)len + pageoffs * (int)mtd->oobsize;
            memcpy(buf + ooboffs + td->offs, td->pattern, (size_t)td->len);
        } else if (td->options & BBT_IN_DATA) {
            ooboffs = 0;
            // The entries follow the marker directly, where read_bbt looks for them. 256 bytes of
            // table and 5 of marker make 261, rounded up below to a full page.
            offs = marker_len(td);
            len = (size_t)(numblocks >> sft) + (size_t)offs;
            len = ALIGN(len, (size_t)mtd->writesize);
            memset(buf, 0xff, len);
            memcpy(buf, td->pattern, (size_t)td->len);
        } else {
            len = ALIGN((size_t)(numblocks >> sft), (size_t)mtd->writesize);
            // 0xff leaves flash cells unprogrammed, so only the pattern, the version and the
            // entries cleared below change anything.
            memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
            offs = 0;
            ooboffs = (int)len;
            memcpy(buf + ooboffs + td->offs, td->pattern, (size_t)td->len);
        }
        if (td->options & BBT_HAS_VERSION)
            buf[ooboffs + td->veroffs] = td->version[chipnr];

        for (int i = 0; i < numblocks;) {
            u8 dat = chip->bbt[bbtoffs + (i >> 2)];
            for (int j = 0; j < 4; j++, i++) {
                // Block 5 in a 2-bit table goes to byte 5 >> 2 = 1 with shift (5 << 1) & 6 = 2. If
                // worn, it clears 0x01 << 2 and turns 0xff into 0xfb; if factory bad, it clears
                // 0x03 << 2 and gives 0xf3.
                const int sftcnt = (i << (3 - sft)) & sftmsk;
                buf[offs + (i >> sft)] &= (u8) ~(msk[dat & 0x03] << sftcnt);
                dat >>= 2;
            }
        }

        erase_info einfo{};
        einfo.mtd = mtd;
        einfo.addr = to;
        einfo.len = 1ull << chip->bbt_erase_shift;
        // Programming can only clear bits, so the old table has to be erased before the new one is
        // written.
        res = nand_erase_nand(mtd, &einfo, 1);
        if (res >= 0)
            res = scan_write_bbt(mtd, to, len, buf, (td->options & BBT_IN_DATA) ? nullptr : buf + len);
        if (res < 0) {
            pr_warn("nand_bbt: error while writing bad block table %d\n", res);
            return res;
        }
        pr_info("Bad block table written to 0x%012llx, version 0x%02X\n", (unsigned long long)to,
                td->version[chipnr]);
        // Set only after a successful write; when the other copy picks its block, this entry keeps
        // it away from this one.
        td->pages[chipnr] = page;
    }
    return 0;
}

// Settles for each chip which copy is read into RAM and which copies are written. In writeops,
// 0x01 stands for the main table and 0x02 for the mirror. Pages and versions must have been filled
// in by the search or by read_abs_bbts.
int check_create(mtd_info* mtd, u8* buf, nand_bbt_descr* bd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    const int chips = (td->options & BBT_PER_CHIP) ? min_t(int, chip->numchips, NAND_MAX_CHIPS) : 1;

    for (int i = 0; i < chips; i++) {
        int writeops = 0;
        bool create = false;
        nand_bbt_descr* rd = nullptr;
        nand_bbt_descr* rd2 = nullptr;
        const int chipsel = (td->options & BBT_PER_CHIP) ? i : -1;

        if (md) {
            if (td->pages[i] == -1 && md->pages[i] == -1) {
                create = true;
                writeops = 0x03;
            } else if (td->pages[i] == -1) {
                rd = md;
                writeops = 0x01;
            } else if (md->pages[i] == -1) {
                rd = td;
                writeops = 0x02;
            } else if (td->version[i] == md->version[i]) {
                // Equal versions need no write, and one copy is enough. Without version bytes the
                // copies cannot be ranked, so both are read and their marks add up in RAM.
                rd = td;
                if (!(td->options & BBT_HAS_VERSION))
                    rd2 = md;
            } else if ((s8)(td->version[i] - md->version[i]) > 0) {
                // The signed difference copes with a version byte that wrapped: 0x00 against 0xff
                // gives 1, so 0x00 is the newer. 3 against 5 gives -2, and the mirror is read
                // instead.
                rd = td;
                writeops = 0x02;
            } else {
                rd = md;
                writeops = 0x01;
            }
        } else if (td->pages[i] == -1) {
            create = true;
            writeops = 0x01;
        } else {
            rd = td;
        }

        if (create) {
            if (!(td->options & BBT_MAY_CREATE))
                continue;
            // With BBT_EMPTY_ON_CREATE the markers are not scanned, and the new table starts with
            // what is already in RAM.
            if (!(chip->bbt_options & BBT_EMPTY_ON_CREATE)) {
                int res = create_bbt(mtd, buf, bd, chipsel);
                if (res < 0)
                    return res;
            }
            td->version[i] = 1;
            if (md)
                md->version[i] = 1;
        }

        bool retry = false;
        for (nand_bbt_descr* r : {rd, rd2}) {
            if (!r)
                continue;
            int res = read_abs_bbt(mtd, buf, r, chipsel);
            if (mtd_is_eccerr(res)) {
                // An unreadable copy counts as missing: decide again.
                r->pages[i] = -1;
                r->version[i] = 0;
                retry = true;
                break;
            }
            // A copy that needed correction is written afresh together with its partner, before
            // more bits flip.
            if (mtd_is_bitflip(res))
                writeops = 0x03;
        }
        if (retry) {
            // Cancels the loop's increment, so the same chip is judged again with the unreadable
            // copy now missing. Each retry removes one copy, so it ends at the latest in the
            // create case.
            i--;
            continue;
        }

        if (md) {
            // Gives both copies one number before either is written: with main at 5 and mirror at
            // 3, the mirror is rewritten as 5.
            td->version[i] = max_t(u8, td->version[i], md->version[i]);
            md->version[i] = td->version[i];
        }
        // The main table goes first, so its page is known when the mirror looks for a block.
        if ((writeops & 0x01) && (td->options & BBT_MAY_WRITE)) {
            int res = write_bbt(mtd, buf, td, md, chipsel);
            if (res < 0)
                return res;
        }
        if ((writeops & 0x02) && md && (md->options & BBT_MAY_WRITE)) {
            int res = write_bbt(mtd, buf, md, td, chipsel);
            if (res < 0)
                return res;
        }
    }
    return 0;
}

// Reserves the blocks of a flash table in RAM, to keep them out of ordinary use. For a fixed or
// read-only table that is the one block found, if any; for a writable table it is every candidate
// block, because a later write may go to any of them.
void mark_bbt_region(mtd_info* mtd, const nand_bbt_descr* td)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    int nrchips, nrblocks;
    if (td->options & BBT_PER_CHIP) {
        nrchips = min_t(int, chip->numchips, NAND_MAX_CHIPS);
        nrblocks = (int)(chip->chipsize >> chip->bbt_erase_shift);
    } else {
        nrchips = 1;
        nrblocks = (int)(mtd->size >> chip->bbt_erase_shift);
    }

    for (int i = 0; i < nrchips; i++) {
        if ((td->options & BBT_FIXED_PAGE) || !(td->options & BBT_MAY_WRITE)) {
            if (td->pages[i] == -1)
                continue;
            const int block = td->pages[i] >> (chip->bbt_erase_shift - chip->page_shift);
            const u8 oldval = bbt_get(chip, block);
            bbt_mark(chip, block, BLOCK_RESERVED);
            if (oldval != BLOCK_RESERVED && td->reserved_block_code)
                nand_update_bbt(mtd, (u64)block << chip->bbt_erase_shift);
            continue;
        }
        bool update = false;
        // With 1024 blocks per chip and maxblocks 4, chip 0 gets blocks 1020 to 1023.
        int block = (td->options & BBT_FROM_LAST_BLOCK) ? (i + 1) * nrblocks - td->maxblocks : i * nrblocks;
        for (int j = 0; j < td->maxblocks; j++, block++) {
            const u8 oldval = bbt_get(chip, block);
            // A good block goes from 0 to 2, while a bad one ends as 3 and is still reported bad.
            bbt_mark(chip, block, BLOCK_RESERVED);
            if (oldval != BLOCK_RESERVED)
                update = true;
        }
        if (update && td->reserved_block_code)
            nand_update_bbt(mtd, (u64)(block - 1) << chip->bbt_erase_shift);
    }
}

// Descriptor mistakes are the board driver's: stop at once.
void verify_bbt_descr(mtd_info* mtd, const nand_bbt_descr* bd)
{
    // A chip may have a main table without a mirror.
    if (!bd)
        return;
    nand_chip_info* chip = mtd_to_nand(mtd);
    const u32 bits = bd->options & BBT_BITS_MASK;

    BUG_ON((chip->bbt_options & BBT_IN_DATA) && !(chip->bbt_options & BBT_ON_FLASH));
    BUG_ON(!bits);
    if (bd->options & BBT_IN_DATA) {
        BUG_ON(!(chip->bbt_options & BBT_ON_FLASH));
        BUG_ON(!(chip->bbt_options & BBT_IN_DATA));
        BUG_ON(bd->offs);
        // marker_len assumes the version directly behind the pattern, and read_bbt skips exactly
        // that many bytes.
        if (bd->options & BBT_HAS_VERSION)
            BUG_ON(bd->veroffs != bd->len);
        // When it keeps a block's content, write_bbt puts the pattern in the OOB, which a table
        // stored wholly in the data area rules out.
        BUG_ON(bd->options & BBT_KEEP_CONTENT);
    }
    u64 table_len;
    if (bd->options & BBT_PER_CHIP)
        table_len = chip->chipsize >> chip->bbt_erase_shift;
    else
        table_len = mtd->size >> chip->bbt_erase_shift;
    // 1024 blocks at 2 bits take 256 bytes, plus 5 for the marker in the data variant. The sum has
    // to fit in one eraseblock, because write_bbt erases one block per table and its buffer holds
    // no more.
    table_len = table_len * bits / 8;
    if (bd->options & BBT_IN_DATA)
        table_len += (u64)marker_len(bd);
    BUG_ON(table_len > (1ull << chip->bbt_erase_shift));
}

// Gives the chip its own main and mirror table descriptors made from the
// templates; nand_release frees them.
int own_table_descrs(nand_chip_info* chip, const nand_bbt_descr& main, const nand_bbt_descr& mirror)
{
    auto* td = static_cast<nand_bbt_descr*>(kmemdup(&main, sizeof(main), GFP_KERNEL));
    auto* md = static_cast<nand_bbt_descr*>(kmemdup(&mirror, sizeof(mirror), GFP_KERNEL));
    // Both or neither: kfree accepts null, so a half-finished pair is dropped and the chip stays
    // unchanged.
    if (!td || !md) {
        kfree(td);
        kfree(md);
        return -ENOMEM;
    }
    chip->bbt_td = td;
    chip->bbt_md = md;
    chip->bbt_descrs_allocated = true;
    return 0;
}

}  // namespace

extern "C" {

// Creates the in-memory table, zeroed so that every block starts as good, and fills it from
// markers or flash tables. bd describes the factory markers; its options are changed when there is
// no flash table.
int nand_scan_bbt(mtd_info* mtd, nand_bbt_descr* bd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;

    // One byte serves four blocks: 128 MiB in 128 KiB blocks is 1024 blocks and 256 bytes. Below
    // four blocks the result is 0, hence the minimum of one byte.
    const size_t tlen = (size_t)(mtd->size >> (chip->bbt_erase_shift + 2));
    chip->bbt = static_cast<u8*>(kzalloc(tlen ? tlen : 1, GFP_KERNEL));
    if (!chip->bbt)
        return -ENOMEM;

    // A whole block's pages with their OOB, as table searches and scans of
    // every page read them.
    size_t len = (size_t)1 << chip->bbt_erase_shift;
    len += (len >> chip->page_shift) * mtd->oobsize;

    if (!td) {
        // A RAM-only table is rebuilt at each scan, when blocks may already hold data. The
        // emptiness test would then report blocks in use as bad.
        bd->options &= ~BBT_SCAN_EMPTY;
        // The data buffer holds one page: a scan of every page of a block
        // needs room for the block.
        u8* scan = chip->buffers->databuf;
        if (bd->options & BBT_SCAN_ALL_PAGES) {
            scan = static_cast<u8*>(vmalloc(len));
            if (!scan) {
                kfree(chip->bbt);
                chip->bbt = nullptr;
                return -ENOMEM;
            }
        }
        int res = create_bbt(mtd, scan, bd, -1);
        if (scan != chip->buffers->databuf)
            vfree(scan);
        if (res) {
            pr_err("nand_bbt: can't scan flash and build the RAM-based BBT\n");
            kfree(chip->bbt);
            chip->bbt = nullptr;
        }
        return res;
    }

    verify_bbt_descr(mtd, td);
    verify_bbt_descr(mtd, md);

    u8* buf = static_cast<u8*>(vmalloc(len));
    if (!buf) {
        kfree(chip->bbt);
        chip->bbt = nullptr;
        return -ENOMEM;
    }

    // Fixed tables come with their pages set, so only the versions have to be read.
    if (td->options & BBT_FIXED_PAGE)
        read_abs_bbts(mtd, buf, td, md);
    else
        search_read_bbts(mtd, buf, td, md);

    int res = check_create(mtd, buf, bd);
    // Has to follow check_create: it needs the final pages, and the update it may start writes out
    // the RAM table, which must be complete by then.
    mark_bbt_region(mtd, td);
    if (md)
        mark_bbt_region(mtd, md);
    vfree(buf);
    return res;
}
EXPORT_SYMBOL(nand_scan_bbt);

// Writes the in-memory table back after a change to the block at offs, which must be marked in RAM
// before the call. Without a RAM table or a flash descriptor it returns -EINVAL.
int nand_update_bbt(mtd_info* mtd, u64 offs)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    if (!chip->bbt || !td)
        return -EINVAL;

    size_t len = (size_t)1 << chip->bbt_erase_shift;
    len += (len >> chip->page_shift) * mtd->oobsize;
    u8* buf = static_cast<u8*>(vmalloc(len));
    if (!buf)
        return -ENOMEM;

    int chipnr = 0, chipsel = -1;
    if (td->options & BBT_PER_CHIP) {
        // offs serves only to pick the chip: with 256 MiB chips, 300 MiB rewrites the table of
        // chip 1. A table for the whole device uses slot 0.
        chipnr = (int)(offs >> chip->chip_shift);
        chipsel = chipnr;
    }
    if (chipnr >= NAND_MAX_CHIPS) {
        vfree(buf);
        return -EINVAL;
    }
    // Both versions rise together, so the copies match again once both are written. The byte may
    // wrap from 0xff to 0x00, which check_create allows for.
    td->version[chipnr]++;
    if (md)
        md->version[chipnr]++;

    int res = 0;
    // The copies are written one after the other, and the mirror is left alone if the main write
    // fails. If the work stops between them, the versions differ and the next scan renews the
    // older copy.
    if (td->options & BBT_MAY_WRITE)
        res = write_bbt(mtd, buf, td, md, chipsel);
    if (res >= 0 && md && (md->options & BBT_MAY_WRITE))
        res = write_bbt(mtd, buf, md, td, chipsel);
    vfree(buf);
    return res;
}
EXPORT_SYMBOL(nand_update_bbt);

// A nonzero allowbbt lets the reserved table blocks pass as usable; worn and factory-bad blocks
// give 1 either way. offs must lie within the device.
int nand_isbad_bbt(mtd_info* mtd, u64 offs, int allowbbt)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    const int block = (int)(offs >> chip->bbt_erase_shift);
    switch (bbt_get(chip, block)) {
    case BLOCK_GOOD:
        return 0;
    case BLOCK_RESERVED:
        return allowbbt ? 0 : 1;
    default:
        return 1;
    }
}

// Default scan_bbt hook. It picks table descriptors and a marker pattern where the board gave
// none, then runs the scan.
int nand_default_bbt(mtd_info* mtd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);

    // The markers of these chips can be recognised only while the pages are unwritten, so what the
    // first scan finds has to be kept in a flash table.
    if (chip->options & NAND_AND_CHIP) {
        if (!chip->bbt_td) {
            int err = own_table_descrs(chip, bbt_main_descr, bbt_mirror_descr);
            if (err)
                return err;
        }
        chip->bbt_options |= BBT_ON_FLASH;
        return nand_scan_bbt(mtd, &agand_flashbased);
    }

    if (chip->bbt_options & BBT_ON_FLASH) {
        if (!chip->bbt_td) {
            const bool in_data = chip->bbt_options & BBT_IN_DATA;
            int err = own_table_descrs(chip, in_data ? bbt_main_no_oob_descr : bbt_main_descr,
                                       in_data ? bbt_mirror_no_oob_descr : bbt_mirror_descr);
            if (err)
                return err;
        }
    } else {
        // Null descriptors send nand_scan_bbt down the RAM-only path, so any set without
        // BBT_ON_FLASH are dropped.
        chip->bbt_td = nullptr;
        chip->bbt_md = nullptr;
    }

    if (!chip->badblock_pattern) {
        auto* bd = static_cast<nand_bbt_descr*>(kzalloc(sizeof(nand_bbt_descr), GFP_KERNEL));
        if (!bd)
            return -ENOMEM;
        // BBT_IN_DATA concerns the flash tables; left in, it would make check_pattern look for the
        // factory marker in the page data. The added flag tells nand_release to free this
        // descriptor.
        bd->options = (chip->bbt_options & ~BBT_IN_DATA) | BBT_DESCR_ALLOCATED;
        bd->offs = chip->badblockpos;
        // On a 16-bit bus the marker is a whole word, so both of its bytes must be 0xff for a good
        // block.
        bd->len = (chip->options & NAND_BUS16) ? 2 : 1;
        bd->pattern = scan_ff_pattern;
        chip->badblock_pattern = bd;
    }
    return nand_scan_bbt(mtd, chip->badblock_pattern);
}
EXPORT_SYMBOL(nand_default_bbt);

}  // extern "C"
