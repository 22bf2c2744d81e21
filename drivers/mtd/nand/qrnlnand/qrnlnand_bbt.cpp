// The bad-block table of the SoC NAND devices: 2 bits per eraseblock in
// memory, loaded from a main and a mirror copy at the end of the device or
// built from the factory markers, kept in step when blocks are marked bad,
// and the one-shot maintenance actions of "qrnlnand.cmd".
#include "qrnlnand.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

namespace {

// Memory codes.
constexpr u8 BBT_GOOD = 0, BBT_WORN = 1, BBT_RESERVED = 2, BBT_FACTORY = 3;

u8 get_code(const qrnlnand_chip* chip, u32 block) { return (chip->bbt[block >> 2] >> ((block & 3) * 2)) & 3; }

void or_code(qrnlnand_chip* chip, u32 block, u8 code) { chip->bbt[block >> 2] |= (u8)(code << ((block & 3) * 2)); }

u32 num_blocks(const qrnlnand_chip* chip) { return (u32)(chip->deviceSize >> chip->bbt_erase_shift); }

int cs_number(const qrnlnand_chip* chip) { return chip->ctrl->CS[chip->csi]; }

// How many pages of a block the factory-marker scan looks at, and the i-th
// of them: from the first page up on SLC chips, from the last down on MLC.
int marker_count(const qrnlnand_chip* chip, const nand_bbt_descr* bd)
{
    if (bd->options & BBT_SCAN_ALL_PAGES)
        return 1 << (chip->bbt_erase_shift - chip->page_shift);
    if (bd->options & BBT_SCAN_TWO_PAGES)
        return (chip->options & QRNLNAND_OPT_SCAN_3_PAGES) ? 3 : 2;
    return 1;
}

u64 marker_page(const qrnlnand_chip* chip, u64 block, int i)
{
    u64 ppb = 1ull << (chip->bbt_erase_shift - chip->page_shift);
    return qrnlnand_is_mlc(chip) ? (block + 1) * ppb - 1 - i : block * ppb + i;
}

// The free OOB bytes of a page in layout order, as OOB_MODE_AUTO sees them.
void gather_free(const qrnlnand_chip* chip, const u8* oob, u8* out, int n)
{
    const nand_oobfree* free = chip->ecclayout->oobfree;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && free[i].length && n; i++)
        for (u32 j = 0; j < free[i].length && n; j++, n--)
            *out++ = oob[free[i].offset + j];
}

void scatter_free(const qrnlnand_chip* chip, u8* oob, const u8* in, int n)
{
    const nand_oobfree* free = chip->ecclayout->oobfree;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && free[i].length && n; i++)
        for (u32 j = 0; j < free[i].length && n; j++, n--)
            oob[free[i].offset + j] = *in++;
}

// Reads the whole OOB area of one page through the MTD operation: 0, or
// the error of the read, retried once with read ECC off for the errors a
// damaged or erased page gives.
int read_marker_oob(mtd_info* mtd, u64 page, u8* oob)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    mtd_oob_ops ops = {};
    ops.mode = OOB_MODE_PLACE;
    ops.ooblen = mtd->oobsize;
    ops.oobbuf = oob;
    int ret = mtd->read_oob(mtd, page << chip->page_shift, &ops);
    if (ret == -EBADMSG || ret == -EIO || ret == -ETIMEDOUT) {
        u32 acc = qrnlnand_disable_read_ecc(cs_number(chip));
        ret = mtd->read_oob(mtd, page << chip->page_shift, &ops);
        qrnlnand_restore_ecc(cs_number(chip), acc);
    }
    if (gdebug > 3)
        printk(KERN_DEBUG "########## %s: read_oob returns %d\n", __func__, ret);
    return ret;
}

// The verdict of the factory markers of one block: 1 bad, 0 good, negative
// when a page could not be read (no verdict).
int block_marker_bad(mtd_info* mtd, const nand_bbt_descr* bd, u32 block, u8* buf)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    int n = marker_count(chip, bd);
    for (int i = 0; i < n; i++) {
        u64 page = marker_page(chip, block, i);
        if (bd->options & BBT_SCAN_ALL_PAGES) {
            mtd_oob_ops ops = {};
            ops.mode = OOB_MODE_RAW;
            ops.len = mtd->writesize;
            ops.ooblen = mtd->oobsize;
            ops.datbuf = buf;
            ops.oobbuf = buf + mtd->writesize;
            int ret = mtd->read_oob(mtd, page << chip->page_shift, &ops);
            if (ret < 0 && ret != -EUCLEAN)
                return ret;
            if (check_pattern(buf, mtd->writesize, bd->offs, bd))
                return 1;
            continue;
        }
        int ret = read_marker_oob(mtd, page, buf);
        if (ret == -EBADMSG || ret == -EIO || ret > 0)
            return 1;
        if (ret < 0) {
            printk(KERN_DEBUG "qrnlnand_read_pageoob returns %d for page %0llx\n", ret, (unsigned long long)page);
            return ret;
        }
        if (check_short_pattern(buf, bd))
            return 1;
    }
    return 0;
}

int qrnlnand_create_bbt(mtd_info* mtd, u8* buf, nand_bbt_descr* bd, int chipnr)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    printk(KERN_INFO "Scanning device for bad blocks, options=%08x\n", bd->options);
    if (chipnr >= chip->ctrl->numchips) {
        printk(KERN_WARNING "%s(): chipnr (%d) > available chips (%d)\n", __func__, chipnr, chip->ctrl->numchips);
        return -EINVAL;
    }
    for (u32 block = 0; block < num_blocks(chip); block++) {
        if (block_marker_bad(mtd, bd, block, buf) != 1)
            continue;
        or_code(chip, block, BBT_FACTORY);
        printk(KERN_WARNING "Bad eraseblock %d at 0x%08x\n", block, (u32)((u64)block << chip->bbt_erase_shift));
        mtd->ecc_stats.badblocks++;
    }
    return 0;
}

// Reads the table bytes of a whole device starting at a page and decodes
// them into the memory table.
int qrnlnand_read_bbt(mtd_info* mtd, u8* buf, s64 page, u32 num, int bits, u32 offs, int reserved_block_code)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u32 totlen = (num * bits) >> 3;
    u64 from = (u64)page << chip->page_shift;
    u8 msk = (u8)((1 << bits) - 1);
    u32 act = offs;

    chip->ctrl_write(REG_ECC_ADDR_1, 0);
    chip->ctrl_write(REG_ECC_ADDR_3, 0);
    while (totlen) {
        u32 len = min(totlen, 1u << chip->bbt_erase_shift);
        size_t retlen = 0;
        int res = mtd->read(mtd, from, len, &retlen, buf);
        if (res < 0) {
            if (retlen != len)
                printk(KERN_INFO "qrnlnand_bbt: Error reading bad block table\n");
            else
                printk(KERN_ERR "%s: ECC error %d while reading bad block table\n", __func__, res);
            return res;
        }
        for (u32 i = 0; i < len; i++) {
            u8 dat = buf[i];
            for (int j = 0; j < 8; j += bits, act++) {
                u8 tmp = (dat >> j) & msk;
                if (tmp == msk)
                    continue;
                if (reserved_block_code && tmp == reserved_block_code) {
                    printk(KERN_DEBUG "nand_read_bbt: Reserved block at 0x%08x\n",
                           (u32)((u64)act << chip->bbt_erase_shift));
                    or_code(chip, act, BBT_RESERVED);
                    mtd->ecc_stats.bbtblocks++;
                    continue;
                }
                printk(KERN_DEBUG "nand_read_bbt: Bad block at 0x%08x\n", (u32)((u64)act << chip->bbt_erase_shift));
                or_code(chip, act, tmp == 0 ? BBT_FACTORY : BBT_WORN);
                mtd->ecc_stats.badblocks++;
            }
        }
        totlen -= len;
        from += len;
    }
    return 0;
}

int qrnlnand_read_abs_bbt(mtd_info* mtd, u8* buf, nand_bbt_descr* td)
{
    return qrnlnand_read_bbt(mtd, buf, td->pages[0], num_blocks(mtd_to_chip(mtd)), td->options & BBT_BITS_MASK, 0,
                             td->reserved_block_code);
}

// The first block (from the end with BBT_FROM_LAST_BLOCK) of the table's
// candidate area and the direction to walk it.
void candidate_area(const qrnlnand_chip* chip, const nand_bbt_descr* td, s64* start, int* dir)
{
    if (td->options & BBT_FROM_LAST_BLOCK) {
        *start = num_blocks(chip) - 1;
        *dir = -1;
    } else {
        *start = 0;
        *dir = 1;
    }
}

void qrnlnand_search_bbt(mtd_info* mtd, u8* buf, nand_bbt_descr* td)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    s64 start;
    int dir;
    candidate_area(chip, td, &start, &dir);
    td->version[0] = 0;
    td->pages[0] = -1;
    for (int i = 0; i < td->maxblocks; i++) {
        s64 block = start + dir * i;
        u64 offs = (u64)block << chip->bbt_erase_shift;
        mtd_oob_ops ops = {};
        ops.mode = OOB_MODE_RAW;
        ops.len = mtd->writesize;
        ops.ooblen = mtd->oobsize;
        ops.datbuf = buf;
        ops.oobbuf = buf + mtd->writesize;
        int ret = mtd->read_oob(mtd, offs, &ops);
        if (ret < 0 && ret != -EUCLEAN)
            continue;
        const u8* oob = buf + mtd->writesize;
        u8 found[5];
        bool match;
        u8 version = 0;
        if (td->options & BBT_IN_FREE_BYTES) {
            gather_free(chip, oob, found, td->len + 1);
            match = !memcmp(found, td->pattern, td->len);
            version = found[td->len];
        } else {
            match = !check_short_pattern(oob, td);
            version = oob[td->veroffs];
        }
        if (!match)
            continue;
        td->pages[0] = (s32)(block << (chip->bbt_erase_shift - chip->page_shift));
        if (td->options & BBT_HAS_VERSION)
            td->version[0] = version;
        break;
    }
    const u8* p = td->pattern;
    if (td->pages[0] == -1)
        printk(KERN_WARNING "Bad block table %c%c%c%c not found for chip on CS%d\n", p[0], p[1], p[2], p[3],
               cs_number(chip));
    else
        printk(KERN_DEBUG "Bad block table %c%c%c%c found at page %08lx, version 0x%02X for chip on CS%d\n", p[0],
               p[1], p[2], p[3], (unsigned long)td->pages[0], td->version[0], cs_number(chip));
}

void read_abs_versions(mtd_info* mtd, u8* buf, nand_bbt_descr* td)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    mtd_oob_ops ops = {};
    ops.mode = OOB_MODE_RAW;
    ops.len = mtd->writesize;
    ops.ooblen = mtd->oobsize;
    ops.datbuf = buf;
    ops.oobbuf = buf + mtd->writesize;
    mtd->read_oob(mtd, (u64)td->pages[0] << chip->page_shift, &ops);
    td->version[0] = buf[mtd->writesize + td->veroffs];
    printk(KERN_INFO "Bad block table at page %llx, version 0x%02X\n", (unsigned long long)td->pages[0],
           td->version[0]);
}

int qrnlnand_write_bbt(mtd_info* mtd, u8* buf, nand_bbt_descr* td, nand_bbt_descr* md, int)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    int page_per_block_shift = chip->bbt_erase_shift - chip->page_shift;
    int bits = td->options & BBT_BITS_MASK;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8)
        return -EINVAL;
    s64 start;
    int dir;
    candidate_area(chip, td, &start, &dir);
    s64 failed_block = -1;

    // The recorded page first (i == -1), then the candidates in search
    // order; a block whose erase or write fails is not tried again.
    for (int i = -1; i < td->maxblocks; i++) {
        s64 block;
        if (i < 0) {
            if (td->pages[0] == -1)
                continue;
            block = td->pages[0] >> page_per_block_shift;
        } else {
            block = start + dir * i;
            if (block == failed_block || (get_code(chip, (u32)block) & 1))
                continue;
            if (md && md->pages[0] == (s32)(block << page_per_block_shift))
                continue;
        }
        u64 to = (u64)block << chip->bbt_erase_shift;
        u32 numblocks = num_blocks(chip);
        u32 table_len = (((numblocks * bits) >> 3) + mtd->writesize - 1) & ~(mtd->writesize - 1);
        u32 len = table_len;
        u32 ooblen = (len >> chip->page_shift) * mtd->oobsize;
        u8* oob = buf + len;
        mtd_oob_ops ops = {};

        if (td->options & BBT_KEEP_CONTENT) {
            len = 1u << chip->bbt_erase_shift;
            ooblen = (len >> chip->page_shift) * mtd->oobsize;
            oob = buf + len;
            ops.mode = OOB_MODE_PLACE;
            ops.len = len;
            ops.ooblen = ooblen;
            ops.datbuf = buf;
            ops.oobbuf = oob;
            int ret = chip->read_ops(mtd, to, &ops);
            if (ret < 0 && ret != -EUCLEAN)
                memset(buf, 0xff, len + ooblen);
            // The table itself goes over what was read.
            memset(buf, 0xff, table_len);
            memset(oob, 0xff, mtd->oobsize);
        } else {
            memset(buf, 0xff, len + ooblen);
        }

        u8 mark[5];
        memcpy(mark, td->pattern, td->len);
        mark[td->len] = td->version[0];
        if (td->options & BBT_IN_FREE_BYTES) {
            scatter_free(chip, oob, mark, td->len + ((td->options & BBT_HAS_VERSION) ? 1 : 0));
        } else {
            memcpy(oob + td->offs, td->pattern, td->len);
            if (td->options & BBT_HAS_VERSION)
                oob[td->veroffs] = td->version[0];
        }

        // Good and reserved blocks stay 11; worn out 10; factory bad 00.
        for (u32 n = 0; n < numblocks; n++) {
            u8 code = get_code(chip, n);
            u8 dat = code == BBT_WORN ? 2 : code == BBT_FACTORY ? 0 : 3;
            int shift = (n * bits) & 7;
            buf[(n * bits) >> 3] &= (u8)~(((~dat) & ((1 << bits) - 1)) << shift);
        }

        erase_info einfo = {};
        einfo.mtd = mtd;
        einfo.addr = to;
        einfo.len = 1ull << chip->bbt_erase_shift;
        int ret = chip->erase_bbt(mtd, &einfo, 1);
        if (ret < 0) {
            printk(KERN_ERR "qrnlnand_bbt: Error during block erase at %0llx: %d\n", (unsigned long long)to, ret);
            failed_block = block;
            td->pages[0] = -1;
            continue;
        }
        ops = {};
        ops.mode = OOB_MODE_PLACE;
        ops.len = len;
        ops.ooblen = ooblen;
        ops.datbuf = buf;
        ops.oobbuf = oob;
        ret = chip->write_ops(mtd, to, &ops);
        if (ret < 0) {
            printk(KERN_INFO "write_bbt returns flash status error at %0llx, skipping and retrying...\n",
                   (unsigned long long)to);
            failed_block = block;
            td->pages[0] = -1;
            continue;
        }
        printk(KERN_DEBUG "Bad block table written to 0x%08x, version 0x%02X\n", (u32)to, td->version[0]);
        td->pages[0] = (s32)(block << page_per_block_shift);
        return 0;
    }
    const u8* p = td->pattern;
    printk(KERN_ERR "No space left to write bad block table %c%c%c%c\n", p[0], p[1], p[2], p[3]);
    qrnlnand_post_mortem_dump(mtd, 0);
    return -ENOSPC;
}

void mark_bbt_region(mtd_info* mtd, nand_bbt_descr* td)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    bool changed = false;
    u32 block = 0;
    if ((td->options & BBT_MAY_WRITE) && !(td->options & BBT_FIXED_PAGE)) {
        u32 first = (td->options & BBT_FROM_LAST_BLOCK) ? num_blocks(chip) - td->maxblocks : 0;
        for (int i = 0; i < td->maxblocks; i++) {
            block = first + i;
            u8 old = get_code(chip, block);
            or_code(chip, block, BBT_RESERVED);
            changed |= old != get_code(chip, block);
        }
    } else if (td->pages[0] != -1) {
        block = (u32)(td->pages[0] >> (chip->bbt_erase_shift - chip->page_shift));
        u8 old = get_code(chip, block);
        or_code(chip, block, BBT_RESERVED);
        changed = old != get_code(chip, block);
    }
    if (changed && td->reserved_block_code)
        qrnlnand_update_bbt(mtd, (u64)block << chip->bbt_erase_shift);
}

// Once for the device: which copy to load, which to write.
int check_create(mtd_info* mtd, u8* buf, nand_bbt_descr* bd)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    nand_bbt_descr* rd = nullptr;
    nand_bbt_descr* rd2 = nullptr;
    int writeops = 0;
    int ret;

    for (nand_bbt_descr* d : {td, md})
        if (d && d->pages[0] != -1 && (d->options & BBT_HAS_VERSION) && d->version[0] == 0xff)
            d->version[0] = 0;

    if (md) {
        if (td->pages[0] == -1 && md->pages[0] == -1) {
            writeops = 0x03;
        } else if (td->pages[0] == -1) {
            rd = md;
            td->version[0] = md->version[0];
            writeops = 1;
        } else if (md->pages[0] == -1) {
            rd = td;
            md->version[0] = td->version[0];
            writeops = 2;
        } else if (td->version[0] == md->version[0]) {
            rd = td;
            rd2 = md;  // read when the main copy fails, or always without versions
        } else if ((s8)(td->version[0] - md->version[0]) > 0) {
            rd = td;
            md->version[0] = td->version[0];
            writeops = 2;
        } else {
            rd = md;
            td->version[0] = md->version[0];
            writeops = 1;
        }
    } else if (td->pages[0] == -1) {
        writeops = 0x01;
    } else {
        rd = td;
    }

    if (!rd) {
        if (!(td->options & BBT_MAY_CREATE))
            return 0;
        qrnlnand_create_bbt(mtd, buf, bd, -1);
        td->version[0] = 1;
        if (md)
            md->version[0] = 1;
    } else {
        ret = qrnlnand_read_abs_bbt(mtd, buf, rd);
        if (rd2 && (ret < 0 || !(td->options & BBT_HAS_VERSION))) {
            if (ret < 0)
                memset(chip->bbt, 0, num_blocks(chip) >> 2);
            qrnlnand_read_abs_bbt(mtd, buf, rd2);
        }
    }

    if ((writeops & 0x01) && (td->options & BBT_MAY_WRITE)) {
        ret = qrnlnand_write_bbt(mtd, buf, td, md, -1);
        if (ret < 0)
            return ret;
    }
    if ((writeops & 0x02) && md && (md->options & BBT_MAY_WRITE)) {
        ret = qrnlnand_write_bbt(mtd, buf, md, td, -1);
        if (ret < 0)
            return ret;
    }
    return 0;
}

u32 workbuf_size(const qrnlnand_chip* chip, const mtd_info* mtd)
{
    return (1u << chip->bbt_erase_shift) + (1u << (chip->bbt_erase_shift - chip->page_shift)) * mtd->oobsize;
}

// Erases one block with a direct command; 1 when it failed.
int erase_direct(mtd_info* mtd, u64 ofs)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    int needBBT = 0;
    chip->ctrl_writeAddr(chip, ofs, 0);
    chip->ctrl_write(REG_CMD_START, CMD_ERASE_BLOCK);
    chip->ctrl_write_is_complete(mtd, &needBBT);
    return needBBT;
}

// The boot area of chip select 0 that the "erase" action leaves alone.
bool in_boot_area(const qrnlnand_chip* chip, u64 ofs)
{
    if (cs_number(chip) != 0)
        return false;
    u64 addr = ofs + chip->pbase;
    if (chip->noAddrXor)
        return addr < 0x300000;
    return addr >= 0x1fc00000 && addr < 0x1fc00000 + 0x300000;
}

}  // namespace

extern "C" {

int check_pattern(const u8* buf, int paglen, int offs, const nand_bbt_descr* td)
{
    if (td->options & BBT_SCAN_EMPTY)
        for (int i = 0; i < paglen + offs; i++)
            if (buf[i] != 0xff)
                return -1;
    return memcmp(buf + paglen + offs, td->pattern, td->len) ? -1 : 0;
}

int check_short_pattern(const u8* buf, const nand_bbt_descr* td)
{
    return memcmp(buf + td->offs, td->pattern, td->len) ? -1 : 0;
}

nand_bbt_descr* qrnlnand_bbt_desc_init(const nand_bbt_descr* templ)
{
    nand_bbt_descr* d = static_cast<nand_bbt_descr*>(kmalloc(sizeof(*d), GFP_KERNEL));
    if (!d) {
        printk(KERN_ERR "%s: Cannot allocate memory for BBT descriptor\n", __func__);
        return nullptr;
    }
    *d = *templ;
    return d;
}

int qrnlnand_isbad_bbt(mtd_info* mtd, u64 ofs, int allowbbt)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u32 block = (u32)(ofs >> chip->bbt_erase_shift);
    if (!chip->bbt || block >= num_blocks(chip))
        return -EINVAL;
    switch (get_code(chip, block)) {
    case BBT_GOOD: return 0;
    case BBT_RESERVED: return allowbbt ? 0 : 1;
    default: return 1;
    }
}

int qrnlnand_isbad_raw(mtd_info* mtd, u64 ofs)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    static const u8 ff = 0xff;
    nand_bbt_descr fallback = {BBT_SCAN_TWO_PAGES, {}, chip->badblockpos, 0, {}, 1, 0, 0, &ff};
    const nand_bbt_descr* bd = chip->badblock_pattern ? chip->badblock_pattern : &fallback;
    u8* oob = chip->ctrl->buffers->ecccode;
    int n = marker_count(chip, (bd->options & BBT_SCAN_ALL_PAGES) ? &fallback : bd);
    for (int i = 0; i < n; i++) {
        u64 page = marker_page(chip, ofs >> chip->bbt_erase_shift, i);
        int ret = chip->read_page_oob(mtd, oob, page);
        if (ret) {
            printk(KERN_DEBUG "qrnlnand_read_pageoob returns %d for page %0llx\n", ret, (unsigned long long)page);
            continue;
        }
        if (check_short_pattern(oob, bd))
            return 1;
    }
    return 0;
}

int qrnlnand_scan_bbt(mtd_info* mtd, nand_bbt_descr* bd)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    int len = (int)(chip->deviceSize >> (chip->bbt_erase_shift + 2));

    chip->bbt = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
    if (!chip->bbt) {
        printk(KERN_ERR "%s: Out of memory, bbt_erase_shift=%d, len=%d\n", __func__, chip->bbt_erase_shift, len);
        return -ENOMEM;
    }
    if (!td) {
        bd->options &= ~BBT_SCAN_EMPTY;
        u8* scratch = static_cast<u8*>(vmalloc(workbuf_size(chip, mtd)));
        int ret = scratch ? qrnlnand_create_bbt(mtd, scratch, bd, -1) : -ENOMEM;
        vfree(scratch);
        if (ret) {
            printk(KERN_ERR "qrnlnand_bbt: Can't scan flash and build the RAM-based BBT\n");
            kfree(chip->bbt);
            chip->bbt = nullptr;
            return -EINVAL;
        }
        return 0;
    }

    u32 wlen = workbuf_size(chip, mtd);
    u8* buf = static_cast<u8*>(vmalloc(wlen));
    if (!buf) {
        printk(KERN_ERR "%s: Out of memory 2, bbt_erase_shift=%d, len=%dx\n", __func__, chip->bbt_erase_shift,
               wlen);
        kfree(chip->bbt);
        chip->bbt = nullptr;
        return -ENOMEM;
    }

    if (td->options & BBT_FIXED_PAGE) {
        read_abs_versions(mtd, buf, td);
        if (md)
            read_abs_versions(mtd, buf, md);
    } else {
        qrnlnand_search_bbt(mtd, buf, td);
        if (md)
            qrnlnand_search_bbt(mtd, buf, md);
    }

    int ret = check_create(mtd, buf, bd);
    mark_bbt_region(mtd, td);
    if (md)
        mark_bbt_region(mtd, md);
    vfree(buf);
    return ret;
}

int qrnlnand_update_bbt(mtd_info* mtd, u64)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    nand_bbt_descr* td = chip->bbt_td;
    nand_bbt_descr* md = chip->bbt_md;
    if (!chip->bbt || !td)
        return -EINVAL;

    u8* buf = static_cast<u8*>(vmalloc(workbuf_size(chip, mtd)));
    if (!buf) {
        printk(KERN_ERR "%s: Out of memory\n", __func__);
        return -ENOMEM;
    }
    for (nand_bbt_descr* d : {td, md}) {
        if (!d)
            continue;
        d->version[0]++;
        if (d->version[0] == 255 || d->version[0] == 0)
            d->version[0] = 1;
    }
    int ret = 0;
    if (td->options & BBT_MAY_WRITE)
        ret = qrnlnand_write_bbt(mtd, buf, td, md, -1);
    if (!ret && md && (md->options & BBT_MAY_WRITE))
        ret = qrnlnand_write_bbt(mtd, buf, md, td, -1);
    vfree(buf);
    return ret;
}

int qrnlnand_default_block_markbad(mtd_info* mtd, u64 ofs)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u64 block = ofs >> chip->erase_shift;
    u64 ppb = 1ull << (chip->erase_shift - chip->page_shift);
    u64 pages[2];
    if (qrnlnand_is_mlc(chip)) {
        printk(KERN_INFO "Mark MLC flash as bad at offset %0llx\n", (unsigned long long)ofs);
        pages[0] = (block + 1) * ppb - 1;
        pages[1] = pages[0] - 1;
    } else {
        printk(KERN_INFO "Mark SLC flash as bad at offset %0llx, badblockpos=%d\n", (unsigned long long)ofs,
               chip->badblockpos);
        pages[0] = block * ppb;
        pages[1] = pages[0] + 1;
    }
    // The table may not exist yet (the table reserve erased before the load).
    if (chip->bbt)
        or_code(chip, (u32)block, BBT_WORN);

    u8* oob = chip->ctrl->buffers->ecccalc;
    memset(oob, 0xff, QRNLNAND_MAX_OOBSIZE);
    oob[chip->badblockpos] = 0;
    int ret = 0;
    for (u64 page : pages) {
        ret = chip->write_page_oob(mtd, oob, page);
        if (ret)
            printk(KERN_INFO "Mark bad page %d failed with retval=%d\n", (int)page, ret);
    }
    qrnlnand_update_bbt(mtd, ofs);
    mtd->ecc_stats.badblocks++;
    return ret;
}

void qrnlnand_displayBBT(mtd_info* mtd)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    printk(KERN_INFO "----- Contents of BBT -----\n");
    for (u64 ofs = 0; ofs < chip->deviceSize - chip->reserveSize; ofs += chip->blockSize)
        if (qrnlnand_isbad_bbt(mtd, ofs, 1))
            printk(KERN_INFO "Bad block at %0llx\n", (unsigned long long)ofs);
    printk(KERN_INFO "----- END Contents of BBT -----\n");
}

int qrnlnand_postprocessKernelArg(mtd_info* mtd)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    switch (gClearBBT) {
    case NANDCMD_CLEARBBT:
    case NANDCMD_SHOWBBT:
        qrnlnand_displayBBT(mtd);
        return 0;
    case NANDCMD_RESCAN:
        printk(KERN_INFO "rescanning .... \n");
        [[fallthrough]];
    case NANDCMD_ERASE:
    case NANDCMD_ERASEALL:
        break;
    default:
        printk(KERN_ERR "Invalid qrnlnand argument in %s\n", __func__);
        return -EINVAL;
    }

    u8* buf = static_cast<u8*>(vmalloc(workbuf_size(chip, mtd)));
    if (!buf)
        return -ENOMEM;
    for (u64 ofs = 0; ofs < chip->deviceSize - chip->reserveSize; ofs += chip->blockSize) {
        if (qrnlnand_isbad_bbt(mtd, ofs, 1))
            continue;
        if (gClearBBT == NANDCMD_ERASE && in_boot_area(chip, ofs))
            continue;
        int bad = block_marker_bad(mtd, chip->badblock_pattern, (u32)(ofs >> chip->bbt_erase_shift), buf);
        if (bad < 0)
            continue;
        if (gClearBBT == NANDCMD_RESCAN) {
            if (bad) {
                printk(KERN_INFO "Found bad block at offset %0llx\n", (unsigned long long)ofs);
                printk(KERN_INFO "%s: Marking bad block @%0llx\n", __func__, (unsigned long long)ofs);
                mtd->block_markbad(mtd, ofs);
            }
            continue;
        }
        if (bad) {
            printk(KERN_INFO "Skipping Bad Block at %0llx\n", (unsigned long long)ofs);
            continue;
        }
        if (erase_direct(mtd, ofs)) {
            printk(KERN_INFO "%s: Marking bad block @%0llx\n", __func__, (unsigned long long)ofs);
            mtd->block_markbad(mtd, ofs);
        }
    }
    vfree(buf);
    qrnlnand_displayBBT(mtd);
    return 0;
}

int qrnlnand_default_bbt(mtd_info* mtd)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    const nand_bbt_descr* main_t;
    const nand_bbt_descr* mirror_t;
    const nand_bbt_descr* pattern_t;

    printk(KERN_DEBUG "-->%s\n", __func__);
    if (chip->ecclevel == QRNLNAND_ECC_HAMMING) {
        main_t = &bbt_main_descr;
        mirror_t = &bbt_mirror_descr;
        pattern_t = chip->pageSize > 512 ? &largepage_flashbased : &smallpage_flashbased;
        printk(KERN_DEBUG "%s: bbt_td = bbt_main_descr\n", __func__);
    } else if (qrnlnand_is_mlc(chip)) {
        if (chip->ecclevel == 8 && chip->eccOobSize == 16) {
            main_t = &bbt_bch8_16_main_descr;
            mirror_t = &bbt_bch8_16_mirror_descr;
            printk(KERN_DEBUG "%s: bbt_td = bbt_bch8_16_main_descr\n", __func__);
        } else {
            main_t = &bbt_bch4_main_descr;
            mirror_t = &bbt_bch4_mirror_descr;
            printk(KERN_DEBUG "%s: bbt_td = bbt_bch4_main_descr\n", __func__);
        }
        pattern_t = &bch4_flashbased;
    } else if (chip->ecclevel == 4) {
        main_t = &bbt_slc_bch4_main_descr;
        mirror_t = &bbt_slc_bch4_mirror_descr;
        pattern_t = chip->pageSize > 512 ? &bch4_flashbased : &smallpage_flashbased;
    } else if (chip->ecclevel == 8 && chip->eccOobSize == 16) {
        main_t = &bbt_bch8_16_main_descr;
        mirror_t = &bbt_bch8_16_mirror_descr;
        pattern_t = &bch4_flashbased;
    } else if (chip->ecclevel >= 8 && chip->ecclevel <= 14 && chip->eccOobSize > 16) {
        main_t = &bbt_slc_bch4_main_descr;
        mirror_t = &bbt_slc_bch4_mirror_descr;
        pattern_t = &bch4_flashbased;
    } else {
        printk(KERN_ERR "***** %s: Unsupported ECC level %d\n", __func__, chip->ecclevel);
        return -EINVAL;
    }
    if (!chip->bbt_td && !(chip->bbt_td = qrnlnand_bbt_desc_init(main_t)))
        return -ENOMEM;
    if (!chip->bbt_md && !(chip->bbt_md = qrnlnand_bbt_desc_init(mirror_t)))
        return -ENOMEM;
    if (!chip->badblock_pattern && !(chip->badblock_pattern = qrnlnand_bbt_desc_init(pattern_t)))
        return -ENOMEM;

    if (chip->deviceSize <= (512ull << 20)) {
        chip->bbt_td->maxblocks = chip->bbt_md->maxblocks = (s32)((1u << 20) / chip->blockSize);
    } else if (chip->blockSize >= (512u << 10)) {
        chip->bbt_td->maxblocks = max(chip->bbt_td->maxblocks, 8);
        chip->bbt_md->maxblocks = max(chip->bbt_md->maxblocks, 8);
    }
    chip->reserveSize = chip->blockSize * (u32)chip->bbt_td->maxblocks;

    switch (gClearBBT) {
    case NANDCMD_CLEARBBT: {
        u64 start = chip->deviceSize - chip->reserveSize;
        u64 end = chip->deviceSize - chip->blockSize;
        printk(KERN_INFO "%s: gClearBBT=clearbbt, start=%0llx, end=%0llx\n", __func__, (unsigned long long)start,
               (unsigned long long)end);
        printk(KERN_INFO "Erasing flash from %016llx to %016llx\n", (unsigned long long)start,
               (unsigned long long)end);
        chip->ctrl_write(REG_ECC_ADDR_1, 0);
        chip->ctrl_write(REG_ECC_ADDR_3, 0);
        for (u64 ofs = start; ofs <= end; ofs += chip->blockSize) {
            if (erase_direct(mtd, ofs)) {
                printk(KERN_WARNING "%s: Erase failure, marking bad block @%016llx\n", __func__,
                       (unsigned long long)ofs);
                chip->block_markbad(mtd, ofs);
            }
        }
        break;
    }
    case 0:
    case NANDCMD_RESCAN:
    case NANDCMD_SHOWBBT:
    case NANDCMD_ERASE:
    case NANDCMD_ERASEALL:
        break;
    default:
        printk(KERN_ERR "Invalid qrnlnand argument in %s\n", __func__);
        return -EINVAL;
    }
    int ret = qrnlnand_scan_bbt(mtd, chip->badblock_pattern);
    chip->isbad_bbt = qrnlnand_isbad_bbt;
    if (gClearBBT)
        qrnlnand_postprocessKernelArg(mtd);
    return ret;
}

}  // extern "C"
