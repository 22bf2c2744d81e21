// The flash-device operations of a generic NAND chip: reads and writes of
// data with or without OOB bytes, OOB-only access, the panic-path write,
// erase and the bad-block query and marking.  Each operation holds the
// controller from start to end; the data buffer doubles as a one-page read
// cache.
#include <drelm/mtd/nand.h>

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <asm/delay.h>

namespace {

// Holds the controller in a state for the scope.
struct [[nodiscard]] device_hold {
    nand_chip_info* chip;
    device_hold(nand_chip_info* c, int state) : chip(c) { nand_get_device(chip, state); }
    ~device_hold() { nand_release_device(chip); }
    device_hold(const device_hold&) = delete;
    device_hold& operator=(const device_hold&) = delete;
};

u32 oob_per_page(const mtd_info* mtd, const mtd_oob_ops* ops)
{
    return ops->mode == OOB_MODE_AUTO ? mtd->oobavail : mtd->oobsize;
}

// Walks the layout's free ranges, skipping ooboffs bytes of free space,
// and calls copy(oob offset, length) for every piece of len bytes.
template <typename Copy>
void walk_free(nand_chip_info* chip, u32 ooboffs, size_t len, Copy copy)
{
    const nand_oobfree* free = chip->ecc.layout->oobfree;
    u32 boffs = 0, roffs = ooboffs;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && free[i].length && len; i++) {
        size_t bytes;
        if (roffs) {
            if (roffs >= free[i].length) {
                roffs -= free[i].length;
                continue;
            }
            boffs = free[i].offset + roffs;
            bytes = min_t(size_t, len, free[i].length - roffs);
            roffs = 0;
        } else {
            bytes = min_t(size_t, len, free[i].length);
            boffs = free[i].offset;
        }
        copy(boffs, bytes);
        len -= bytes;
    }
}

u8* transfer_oob(nand_chip_info* chip, u8* oob, const mtd_oob_ops* ops, size_t len)
{
    switch (ops->mode) {
    case OOB_MODE_PLACE:
    case OOB_MODE_RAW:
        memcpy(oob, chip->oob_poi + ops->ooboffs, len);
        return oob + len;
    case OOB_MODE_AUTO:
        walk_free(chip, ops->ooboffs, len, [&](u32 boffs, size_t bytes) {
            memcpy(oob, chip->oob_poi + boffs, bytes);
            oob += bytes;
        });
        return oob;
    default:
        BUG();
    }
    return nullptr;
}

u8* fill_oob(mtd_info* mtd, nand_chip_info* chip, u8* oob, const mtd_oob_ops* ops, size_t len)
{
    memset(chip->oob_poi, 0xff, mtd->oobsize);
    switch (ops->mode) {
    case OOB_MODE_PLACE:
    case OOB_MODE_RAW:
        memcpy(chip->oob_poi + ops->ooboffs, oob, len);
        return oob + len;
    case OOB_MODE_AUTO:
        walk_free(chip, ops->ooboffs, len, [&](u32 boffs, size_t bytes) {
            memcpy(chip->oob_poi + boffs, oob, bytes);
            oob += bytes;
        });
        return oob;
    default:
        BUG();
    }
    return nullptr;
}

void ready_after_read(mtd_info* mtd, nand_chip_info* chip)
{
    if (!(chip->options & NAND_READY_AFTER_READ))
        return;
    if (!chip->dev_ready)
        udelay(chip->chip_delay);
    else
        nand_wait_ready(mtd);
}

int nand_do_read_ops(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    const u32 ecc_failures = mtd->ecc_stats.failed;
    const u32 readlen_total = ops->len;
    u32 readlen = ops->len;
    u32 oobreadlen = ops->ooblen;
    const u32 max_oobsize = oob_per_page(mtd, ops);
    u8* buf = ops->datbuf;
    u8* oob = ops->oobbuf;
    unsigned int max_bitflips = 0;
    int ret = 0;

    if (oob && ops->ooboffs >= max_oobsize)
        return -EINVAL;

    int chipnr = (int)(from >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int realpage = (int)(from >> chip->page_shift);
    int page = realpage & chip->pagemask;
    int col = (int)(from & (mtd->writesize - 1));

    while (true) {
        const int bytes = min_t(int, (int)mtd->writesize - col, (int)readlen);
        const bool aligned = bytes == (int)mtd->writesize;

        if (realpage != chip->pagebuf || oob) {
            u8* bufpoi = aligned ? buf : chip->buffers->databuf;
            chip->command(mtd, NAND_CMD_READ0, 0x00, page);
            if (ops->mode == OOB_MODE_RAW)
                ret = chip->ecc.read_page_raw(mtd, chip, bufpoi, oob != nullptr, page);
            else if (!aligned && (chip->options & NAND_SUBPAGE_READS) && !oob)
                ret = chip->ecc.read_subpage(mtd, chip, (u32)col, (u32)bytes, bufpoi);
            else
                ret = chip->ecc.read_page(mtd, chip, bufpoi, oob != nullptr, page);
            if (ret < 0) {
                if (!aligned)
                    chip->pagebuf = -1;
                break;
            }
            max_bitflips = max_t(unsigned int, max_bitflips, (unsigned int)ret);

            if (!aligned) {
                if (!(chip->options & NAND_SUBPAGE_READS) && !oob && mtd->ecc_stats.failed == ecc_failures &&
                    ops->mode != OOB_MODE_RAW) {
                    chip->pagebuf = realpage;
                    chip->pagebuf_bitflips = (u32)ret;
                } else {
                    chip->pagebuf = -1;
                }
                memcpy(buf, chip->buffers->databuf + col, (size_t)bytes);
            }
            buf += bytes;

            if (oob) {
                const u32 toread = min_t(u32, oobreadlen, max_oobsize - ops->ooboffs);
                if (toread) {
                    oob = transfer_oob(chip, oob, ops, toread);
                    oobreadlen -= toread;
                }
            }
            ready_after_read(mtd, chip);
        } else {
            memcpy(buf, chip->buffers->databuf + col, (size_t)bytes);
            buf += bytes;
            max_bitflips = max_t(unsigned int, max_bitflips, chip->pagebuf_bitflips);
        }

        readlen -= (u32)bytes;
        if (!readlen)
            break;

        col = 0;
        realpage++;
        page = realpage & chip->pagemask;
        if (!page) {
            chipnr++;
            chip->select_chip(mtd, -1);
            chip->select_chip(mtd, chipnr);
        }
    }
    chip->select_chip(mtd, -1);

    ops->retlen = readlen_total - readlen;
    if (oob)
        ops->oobretlen = ops->ooblen - oobreadlen;

    if (ret < 0)
        return ret;
    if (mtd->ecc_stats.failed - ecc_failures)
        return -EBADMSG;
    return (int)max_bitflips;
}

int nand_do_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    const mtd_ecc_stats stats = mtd->ecc_stats;
    int readlen = (int)ops->ooblen;
    const u32 len = oob_per_page(mtd, ops);
    u8* buf = ops->oobbuf;
    int ret = 0;

    if (ops->ooboffs >= len)
        return -EINVAL;
    // Every page's bytes start at ooboffs: only len - ooboffs of each are
    // there to read, never the buffer beyond the OOB area.
    const u32 per_page = len - ops->ooboffs;
    if (from >= mtd->size ||
        (u64)readlen > ((mtd->size >> chip->page_shift) - (from >> chip->page_shift)) * per_page)
        return -EINVAL;

    int chipnr = (int)(from >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int realpage = (int)(from >> chip->page_shift);
    int page = realpage & chip->pagemask;

    while (true) {
        if (ops->mode == OOB_MODE_RAW)
            ret = chip->ecc.read_oob_raw(mtd, chip, page);
        else
            ret = chip->ecc.read_oob(mtd, chip, page);
        if (ret < 0)
            break;
        const int n = min_t(int, (int)per_page, readlen);
        buf = transfer_oob(chip, buf, ops, (size_t)n);
        ready_after_read(mtd, chip);
        readlen -= n;
        if (!readlen)
            break;
        realpage++;
        page = realpage & chip->pagemask;
        if (!page) {
            chipnr++;
            chip->select_chip(mtd, -1);
            chip->select_chip(mtd, chipnr);
        }
    }
    chip->select_chip(mtd, -1);

    ops->oobretlen = ops->ooblen - (u32)readlen;
    if (ret < 0)
        return ret;
    if (mtd->ecc_stats.failed - stats.failed)
        return -EBADMSG;
    return mtd->ecc_stats.corrected - stats.corrected ? -EUCLEAN : 0;
}

int nand_do_write_ops(mtd_info* mtd, u64 to, mtd_oob_ops* ops)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    u32 writelen = ops->len;
    u32 oobwritelen = ops->ooblen;
    const u32 oobmaxlen = oob_per_page(mtd, ops);
    u8* oob = ops->oobbuf;
    const u8* buf = ops->datbuf;
    int ret = 0;

    ops->retlen = 0;
    if (!writelen)
        return 0;

    const u32 subpage_mask = (u32)chip->subpagesize - 1;
    if (((u32)to & subpage_mask) || (ops->len & subpage_mask)) {
        pr_notice("%s: attempt to write non page aligned data\n", __func__);
        return -EINVAL;
    }

    int column = (int)(to & (mtd->writesize - 1));
    const int subpage = column || (writelen & (mtd->writesize - 1));
    if (subpage && oob)
        return -EINVAL;

    int chipnr = (int)(to >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);

    if (nand_check_wp(mtd)) {
        chip->select_chip(mtd, -1);
        return -EIO;
    }

    int realpage = (int)(to >> chip->page_shift);
    int page = realpage & chip->pagemask;
    const int blockmask = (1 << (chip->phys_erase_shift - chip->page_shift)) - 1;

    if (to <= ((u64)chip->pagebuf << chip->page_shift) && ((u64)chip->pagebuf << chip->page_shift) < to + ops->len)
        chip->pagebuf = -1;

    if (oob && ops->ooboffs && ops->ooboffs + ops->ooblen > oobmaxlen) {
        chip->select_chip(mtd, -1);
        return -EINVAL;
    }

    while (true) {
        int bytes = (int)mtd->writesize;
        const int cached = writelen > (u32)bytes && (page & blockmask) != blockmask;
        const u8* wbuf = buf;

        if (column || writelen < mtd->writesize) {
            bytes = min_t(int, bytes - column, (int)writelen);
            chip->pagebuf = -1;
            memset(chip->buffers->databuf, 0xff, mtd->writesize);
            memcpy(chip->buffers->databuf + column, buf, (size_t)bytes);
            wbuf = chip->buffers->databuf;
        }

        if (oob) {
            const u32 len = min_t(u32, oobwritelen, oobmaxlen);
            oob = fill_oob(mtd, chip, oob, ops, len);
            oobwritelen -= len;
        } else {
            memset(chip->oob_poi, 0xff, mtd->oobsize);
        }

        ret = chip->write_page(mtd, chip, wbuf, oob != nullptr, page, cached, ops->mode == OOB_MODE_RAW);
        if (ret)
            break;

        writelen -= (u32)bytes;
        if (!writelen)
            break;

        column = 0;
        buf += bytes;
        realpage++;
        page = realpage & chip->pagemask;
        if (!page) {
            chipnr++;
            chip->select_chip(mtd, -1);
            chip->select_chip(mtd, chipnr);
        }
    }

    ops->retlen = ops->len - writelen;
    if (oob)
        ops->oobretlen = ops->ooblen;
    chip->select_chip(mtd, -1);
    return ret;
}

int nand_do_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    const u32 len = oob_per_page(mtd, ops);

    if (ops->ooboffs + ops->ooblen > len || ops->ooboffs >= len)
        return -EINVAL;
    if (to >= mtd->size ||
        ops->ooboffs + (u64)ops->ooblen > ((mtd->size >> chip->page_shift) - (to >> chip->page_shift)) * len)
        return -EINVAL;

    const int chipnr = (int)(to >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    const int page = (int)(to >> chip->page_shift);

    // A reset clears the write-protect status of some chips: check after it.
    chip->command(mtd, NAND_CMD_RESET, -1, -1);
    if (nand_check_wp(mtd)) {
        chip->select_chip(mtd, -1);
        return -EROFS;
    }

    if (page == chip->pagebuf)
        chip->pagebuf = -1;

    fill_oob(mtd, chip, ops->oobbuf, ops, ops->ooblen);
    int status;
    if (ops->mode == OOB_MODE_RAW)
        status = chip->ecc.write_oob_raw(mtd, chip, page & chip->pagemask);
    else
        status = chip->ecc.write_oob(mtd, chip, page & chip->pagemask);
    chip->select_chip(mtd, -1);
    if (status)
        return status;
    ops->oobretlen = ops->ooblen;
    return 0;
}

bool valid_oob_mode(u32 mode) { return mode == OOB_MODE_PLACE || mode == OOB_MODE_AUTO || mode == OOB_MODE_RAW; }

using ops_loop = int (*)(mtd_info* mtd, u64 addr, mtd_oob_ops* ops);

// A plain data transfer through a loop, the controller already held.
int data_only(mtd_info* mtd, u64 addr, size_t len, size_t* retlen, const u8* buf, ops_loop loop)
{
    mtd_oob_ops ops{};
    ops.len = (u32)len;
    ops.datbuf = const_cast<u8*>(buf);
    ops.mode = OOB_MODE_PLACE;
    int ret = loop(mtd, addr, &ops);
    *retlen = ops.retlen;
    return ret;
}

// A combined request: OOB only, or data with OOB, under the controller.
int oob_request(mtd_info* mtd, u64 addr, mtd_oob_ops* ops, int state, ops_loop oob_only, ops_loop with_data)
{
    ops->retlen = 0;
    if (ops->datbuf && addr + ops->len > mtd->size)
        return -EINVAL;
    device_hold hold(mtd_to_nand(mtd), state);
    if (!valid_oob_mode(ops->mode))
        return -ENOTSUPP;
    return ops->datbuf ? with_data(mtd, addr, ops) : oob_only(mtd, addr, ops);
}

}  // namespace

extern "C" {

int nand_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    device_hold hold(mtd_to_nand(mtd), FL_READING);
    return data_only(mtd, from, len, retlen, buf, nand_do_read_ops);
}

int nand_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    return oob_request(mtd, from, ops, FL_READING, nand_do_read_oob, nand_do_read_ops);
}

int nand_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    device_hold hold(mtd_to_nand(mtd), FL_WRITING);
    return data_only(mtd, to, len, retlen, buf, nand_do_write_ops);
}

int panic_nand_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    nand_chip_info* chip = mtd_to_nand(mtd);

    for (int i = 0; i < 400; i++) {
        if (chip->dev_ready) {
            if (chip->dev_ready(mtd))
                break;
        } else if (chip->read_byte(mtd) & NAND_STATUS_READY) {
            break;
        }
        udelay(1000);
    }
    // Nothing else runs during a panic: take the controller as it is.
    chip->controller->active = chip;
    chip->state = FL_WRITING;

    return data_only(mtd, to, len, retlen, buf, nand_do_write_ops);
}

int nand_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops)
{
    return oob_request(mtd, to, ops, FL_WRITING, nand_do_write_oob, nand_do_write_ops);
}

int nand_write_page(mtd_info* mtd, nand_chip_info* chip, const u8* buf, int oob_required, int page, int cached,
                    int raw)
{
    (void)cached;  // cache programming is never used
    chip->command(mtd, NAND_CMD_SEQIN, 0x00, page);
    int status = raw ? chip->ecc.write_page_raw(mtd, chip, buf, oob_required)
                     : chip->ecc.write_page(mtd, chip, buf, oob_required);
    if (status < 0)
        return status;
    chip->command(mtd, NAND_CMD_PAGEPROG, -1, -1);
    status = chip->wait(mtd, chip);
    if ((status & NAND_STATUS_FAIL) && chip->errstat)
        status = chip->errstat(mtd, chip, FL_WRITING, status, page);
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_erase(mtd_info* mtd, erase_info* instr) { return nand_erase_nand(mtd, instr, 0); }

int nand_erase_nand(mtd_info* mtd, erase_info* instr, int allowbbt)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    const u32 block_mask = (1u << chip->phys_erase_shift) - 1;
    if ((instr->addr & block_mask) || (instr->len & block_mask))
        return -EINVAL;

    int ret;
    u64 rewrite_bbt[NAND_MAX_CHIPS] = {};
    unsigned int bbt_masked_page = 0xffffffff;
    {
        device_hold hold(chip, FL_ERASING);
        int page = (int)(instr->addr >> chip->page_shift);
        int chipnr = (int)(instr->addr >> chip->chip_shift);
        const int pages_per_block = 1 << (chip->phys_erase_shift - chip->page_shift);
        chip->select_chip(mtd, chipnr);

        if (nand_check_wp(mtd)) {
            instr->state = ERASE_STATE_FAILED;
            chip->select_chip(mtd, -1);
            return -EIO;
        }

        if ((chip->options & NAND_BBT_REFRESH) && !allowbbt && chip->bbt_td)
            bbt_masked_page = (unsigned int)chip->bbt_td->pages[chipnr] & ~0xc0u;

        u64 len = instr->len;
        instr->state = ERASE_STATE_ERASING;
        while (len) {
            const u64 ofs = (u64)page << chip->page_shift;
            const bool bad = chip->bbt ? nand_isbad_bbt(mtd, ofs, allowbbt) : chip->block_bad(mtd, ofs, 0);
            if (bad) {
                pr_warn("%s: attempt to erase a bad block at page 0x%08x\n", __func__, page);
                instr->state = ERASE_STATE_FAILED;
                break;
            }
            if (page <= chip->pagebuf && chip->pagebuf < page + pages_per_block)
                chip->pagebuf = -1;

            chip->erase_cmd(mtd, page & chip->pagemask);
            int status = chip->wait(mtd, chip);
            if ((status & NAND_STATUS_FAIL) && chip->errstat)
                status = chip->errstat(mtd, chip, FL_ERASING, status, page);
            if (status & NAND_STATUS_FAIL) {
                instr->state = ERASE_STATE_FAILED;
                instr->fail_addr = (u64)page << chip->page_shift;
                break;
            }

            if (bbt_masked_page != 0xffffffff && ((unsigned int)page & ~0xc0u) == bbt_masked_page)
                rewrite_bbt[chipnr] = ((u64)page << chip->page_shift) | 1;

            len -= 1ull << chip->phys_erase_shift;
            page += pages_per_block;
            if (len && !(page & chip->pagemask)) {
                chipnr++;
                chip->select_chip(mtd, -1);
                chip->select_chip(mtd, chipnr);
                if (bbt_masked_page != 0xffffffff && (chip->bbt_td->options & BBT_PER_CHIP))
                    bbt_masked_page = (unsigned int)chip->bbt_td->pages[chipnr] & ~0xc0u;
            }
        }
        if (!len)
            instr->state = ERASE_STATE_DONE;
        ret = instr->state == ERASE_STATE_DONE ? 0 : -EIO;
        chip->select_chip(mtd, -1);
    }

    if (!ret)
        mtd_erase_callback(instr);

    if (bbt_masked_page != 0xffffffff && !ret) {
        for (int i = 0; i < chip->numchips && i < NAND_MAX_CHIPS; i++) {
            if (rewrite_bbt[i])
                nand_update_bbt(mtd, rewrite_bbt[i] & ~1ull);
        }
    }
    return ret;
}

int nand_block_bad(mtd_info* mtd, u64 ofs, int getchip)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    if (chip->bbt_options & BBT_SCAN_LAST_PAGE)
        ofs += mtd->erasesize - mtd->writesize;
    int page = (int)(ofs >> chip->page_shift) & chip->pagemask;

    if (getchip) {
        nand_get_device(chip, FL_READING);
        chip->select_chip(mtd, (int)(ofs >> chip->chip_shift));
    }

    int res = 0;
    for (int i = 0; i < ((chip->bbt_options & BBT_SCAN_TWO_PAGES) ? 2 : 1) && !res; i++) {
        u8 bad;
        if (chip->options & NAND_BUS16) {
            chip->command(mtd, NAND_CMD_READOOB, chip->badblockpos & 0xfe, page + i);
            u16 w = chip->read_word(mtd);
            bad = (chip->badblockpos & 1) ? (u8)(w >> 8) : (u8)w;
        } else {
            chip->command(mtd, NAND_CMD_READOOB, chip->badblockpos, page + i);
            bad = chip->read_byte(mtd);
        }
        if (chip->badblockbits == 8)
            res = bad != 0xff;
        else
            res = __builtin_popcount(bad) < chip->badblockbits;
    }

    if (getchip) {
        chip->select_chip(mtd, -1);
        nand_release_device(chip);
    }
    return res;
}

int nand_default_block_markbad(mtd_info* mtd, u64 ofs)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    // The markers are looked for in the block's first pages, whatever
    // offset within the block the caller named.
    ofs &= ~((1ull << chip->phys_erase_shift) - 1);
    const u64 block_ofs = ofs;
    int ret = 0;

    if (!(chip->bbt_options & BBT_NO_MARKER_WRITE)) {
        erase_info einfo{};
        einfo.mtd = mtd;
        einfo.addr = ofs;
        einfo.len = 1ull << chip->phys_erase_shift;
        nand_erase_nand(mtd, &einfo, 0);
    }

    if (chip->bbt) {
        const int block = (int)(ofs >> chip->bbt_erase_shift);
        chip->bbt[block >> 2] |= (u8)(0x01 << ((block & 0x03) << 1));
    }

    if (!(chip->bbt_options & BBT_NO_MARKER_WRITE)) {
        u8 buf[2] = {0, 0};
        mtd_oob_ops ops{};
        ops.datbuf = nullptr;
        ops.oobbuf = buf;
        ops.mode = OOB_MODE_PLACE;
        if (chip->options & NAND_BUS16) {
            ops.ooboffs = (u32)chip->badblockpos & ~0x01u;
            ops.ooblen = 2;
        } else {
            ops.ooboffs = (u32)chip->badblockpos;
            ops.ooblen = 1;
        }
        if (chip->bbt_options & BBT_SCAN_LAST_PAGE)
            ofs += mtd->erasesize - mtd->writesize;

        device_hold hold(chip, FL_WRITING);
        for (int i = 0; i < ((chip->bbt_options & BBT_SCAN_TWO_PAGES) ? 2 : 1); i++) {
            int res = nand_do_write_oob(mtd, ofs, &ops);
            if (!ret)
                ret = res;
            ofs += mtd->writesize;
        }
    }

    if (chip->bbt_options & BBT_ON_FLASH) {
        int res = nand_update_bbt(mtd, block_ofs);
        if (!ret)
            ret = res;
    }
    if (!ret)
        mtd->ecc_stats.badblocks++;
    return ret;
}

int nand_block_isbad(mtd_info* mtd, u64 offs)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    if (!chip->bbt)
        return chip->block_bad(mtd, offs, 1);
    return nand_isbad_bbt(mtd, offs, 0);
}

int nand_block_markbad(mtd_info* mtd, u64 ofs)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    int ret = nand_block_isbad(mtd, ofs);
    if (ret) {
        if (ret > 0)
            return 0;
        return ret;
    }
    return chip->block_markbad(mtd, ofs);
}

}  // extern "C"

EXPORT_SYMBOL(nand_erase_nand);
