// The controller lock that serialises every operation of every chip
// select, and the MTD operations of the SoC NAND devices: page-wise reads
// and writes with their out-of-band bytes, vectored writes, erases, bad
// blocks, sync, suspend and resume.
#include "qrnlnand.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/preempt.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <drelm/vmalloc.h>

namespace {

u8* work_oob(qrnlnand_chip* chip) { return chip->ctrl->buffers->databuf + QRNLNAND_MAX_PAGESIZE; }

// Bytes of client OOB per page in this request's mode.
u32 oob_per_page(mtd_info* mtd, const mtd_oob_ops* ops)
{
    return ops->mode == OOB_MODE_AUTO ? mtd_to_chip(mtd)->ecclayout->oobavail : mtd->oobsize;
}

bool bad_mode(const mtd_oob_ops* ops) { return ops->mode > OOB_MODE_RAW; }

// The OOB-only read of a request without data.
int read_oob_only(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u32 len = oob_per_page(mtd, ops);
    u32 readlen = ops->ooblen;
    u8* buf = ops->oobbuf;
    u64 page = from >> chip->page_shift;
    int ret = 0;

    chip->oob_poi = work_oob(chip);
    while (readlen) {
        ret = chip->read_page_oob(mtd, chip->oob_poi, page);
        if (ret)
            break;
        // Never beyond the page's OOB bytes after the offset.
        u32 n = min(len - ops->ooboffs, readlen);
        buf = qrnlnand_transfer_oob(chip, buf, ops, n);
        readlen -= n;
        page++;
    }
    ops->oobretlen = ops->ooblen - readlen;
    return ret;
}

}  // namespace

extern "C" {

int qrnlnand_get_device(qrnlnand_ctrl* ctrl, int new_state)
{
    if (!ctrl)
        return -EINVAL;
    DECLARE_WAITQUEUE(wait, current);
    for (;;) {
        spin_lock(&ctrl->chip_lock);
        if (ctrl->state == QRNLNAND_READY) {
            ctrl->state = new_state;
            spin_unlock(&ctrl->chip_lock);
            return 0;
        }
        if (new_state == QRNLNAND_SUSPENDED) {
            int ret = ctrl->state == QRNLNAND_SUSPENDED ? 0 : -EAGAIN;
            spin_unlock(&ctrl->chip_lock);
            return ret;
        }
        if (wr_preempt_en || in_atomic()) {
            spin_unlock(&ctrl->chip_lock);
            cpu_relax();
            continue;
        }
        set_current_state(TASK_UNINTERRUPTIBLE);
        add_wait_queue(&ctrl->wq, &wait);
        spin_unlock(&ctrl->chip_lock);
        schedule();
        remove_wait_queue(&ctrl->wq, &wait);
    }
}

void qrnlnand_release_device(qrnlnand_ctrl* ctrl)
{
    spin_lock(&ctrl->chip_lock);
    ctrl->state = QRNLNAND_READY;
    wake_up(&ctrl->wq);
    spin_unlock(&ctrl->chip_lock);
}

u8* qrnlnand_transfer_oob(qrnlnand_chip* chip, u8* dst, mtd_oob_ops* ops, size_t len)
{
    if (ops->mode != OOB_MODE_AUTO) {
        memcpy(dst, chip->oob_poi + ops->ooboffs, len);
        return dst + len;
    }
    u32 skip = ops->ooboffs;
    const nand_oobfree* free = chip->ecclayout->oobfree;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && free[i].length && len; i++) {
        u32 start = free[i].offset, avail = free[i].length;
        if (skip >= avail) {
            skip -= avail;
            continue;
        }
        start += skip;
        avail -= skip;
        skip = 0;
        size_t bytes = min((size_t)avail, len);
        memcpy(dst, chip->oob_poi + start, bytes);
        dst += bytes;
        len -= bytes;
    }
    return dst;
}

const u8* qrnlnand_fill_oob(qrnlnand_chip* chip, const u8* src, mtd_oob_ops* ops)
{
    mtd_info* mtd = &chip->mtd->mtd;
    size_t remaining = ops->ooblen - (size_t)(src - ops->oobbuf);
    if (ops->mode != OOB_MODE_AUTO) {
        size_t len = min(remaining, (size_t)(mtd->oobsize - ops->ooboffs));
        memcpy(chip->oob_poi + ops->ooboffs, src, len);
        return src + len;
    }
    memset(chip->oob_poi, 0xff, mtd->oobsize);
    u32 skip = ops->ooboffs;
    const nand_oobfree* free = chip->ecclayout->oobfree;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && free[i].length && remaining; i++) {
        u32 start = free[i].offset, avail = free[i].length;
        if (skip >= avail) {
            skip -= avail;
            continue;
        }
        start += skip;
        avail -= skip;
        skip = 0;
        size_t bytes = min((size_t)avail, remaining);
        memcpy(chip->oob_poi + start, src, bytes);
        src += bytes;
        remaining -= bytes;
    }
    return src;
}

int qrnlnand_do_read_ops(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u8* databuf = chip->ctrl->buffers->databuf;
    u32 per_page = oob_per_page(mtd, ops);
    u32 readlen = ops->len, oobreadlen = ops->ooblen;
    u8* buf = ops->datbuf;
    u8* oob = ops->oobbuf;
    u64 page = from >> chip->page_shift;
    u32 col = (u32)(from & (mtd->writesize - 1));
    mtd_ecc_stats stats = mtd->ecc_stats;
    int ret = 0;

    chip->oob_poi = work_oob(chip);
    for (;;) {
        u32 bytes = min(readlen, mtd->writesize - col);
        bool whole = bytes == mtd->writesize;
        ret = chip->read_page(mtd, whole ? buf : databuf, chip->oob_poi, page);
        if (ret < 0)
            break;
        if (!whole) {
            chip->pagebuf = (s64)page;
            memcpy(buf, databuf + col, bytes);
        }
        buf += bytes;
        if (oob) {
            if (ops->mode == OOB_MODE_RAW) {
                memcpy(buf, chip->oob_poi, mtd->oobsize);
                buf += mtd->oobsize;
            } else {
                u32 toread = min(oobreadlen, per_page - min(ops->ooboffs, per_page));
                if (toread) {
                    oob = qrnlnand_transfer_oob(chip, oob, ops, toread);
                    oobreadlen -= toread;
                }
            }
        }
        readlen -= bytes;
        if (!readlen)
            break;
        col = 0;
        page++;
    }
    ops->retlen = ops->len - readlen;
    if (oob)
        ops->oobretlen = ops->ooblen - oobreadlen;
    if (ret < 0)
        return ret;
    if (mtd->ecc_stats.failed != stats.failed)
        return -EBADMSG;
    return mtd->ecc_stats.corrected != stats.corrected ? -EUCLEAN : 0;
}

int qrnlnand_do_write_ops(mtd_info* mtd, u64 to, mtd_oob_ops* ops)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    ops->retlen = 0;
    if ((to & (mtd->writesize - 1)) || (ops->len & (mtd->writesize - 1))) {
        printk(KERN_NOTICE "nand_write: Attempt to write not page aligned data\n");
        return -EINVAL;
    }
    if (!ops->len)
        return 0;

    u64 page = to >> chip->page_shift;
    u64 pages = ops->len >> chip->page_shift;
    if (chip->pagebuf >= (s64)page && chip->pagebuf < (s64)(page + pages))
        chip->pagebuf = -1;

    u32 writelen = ops->len;
    const u8* buf = ops->datbuf;
    const u8* oob = ops->oobbuf;
    int ret;
    for (;;) {
        const u8* oobpoi = nullptr;
        if (oob) {
            chip->oob_poi = work_oob(chip);
            // Nothing of an earlier operation may reach this page's spare.
            memset(chip->oob_poi, 0xff, mtd->oobsize);
            oob = qrnlnand_fill_oob(chip, oob, ops);
            oobpoi = chip->oob_poi;
        }
        ret = chip->write_page(mtd, buf, oobpoi, page);
        if (ret)
            break;
        writelen -= mtd->writesize;
        if (!writelen)
            break;
        buf += mtd->writesize;
        page++;
    }
    ops->retlen = ops->len - writelen;
    if (ops->oobbuf)
        ops->oobretlen = ops->ooblen;
    return ret;
}

int qrnlnand_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    if (from + len > mtd->size)
        return -EINVAL;
    if (!len)
        return 0;
    qrnlnand_get_device(chip->ctrl, QRNLNAND_READING);
    chip->ops.mode = OOB_MODE_PLACE;
    chip->ops.len = len;
    chip->ops.datbuf = buf;
    chip->ops.oobbuf = nullptr;
    chip->ops.ooblen = 0;
    chip->ops.ooboffs = 0;
    int ret = chip->read_ops(mtd, from, &chip->ops);
    *retlen = chip->ops.retlen;
    qrnlnand_release_device(chip->ctrl);
    return ret;
}

int qrnlnand_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    if (to + len > mtd->size) {
        printk(KERN_WARNING "Attempt to write beyond end of device\n");
        return -EINVAL;
    }
    if (!len)
        return 0;
    qrnlnand_get_device(chip->ctrl, QRNLNAND_WRITING);
    chip->ops.mode = OOB_MODE_PLACE;
    chip->ops.len = len;
    chip->ops.datbuf = const_cast<u8*>(buf);
    chip->ops.oobbuf = nullptr;
    chip->ops.ooblen = 0;
    chip->ops.ooboffs = 0;
    int ret = chip->write_ops(mtd, to, &chip->ops);
    *retlen = chip->ops.retlen;
    qrnlnand_release_device(chip->ctrl);
    return ret;
}

int qrnlnand_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    ops->retlen = 0;
    if (bad_mode(ops))
        return -EINVAL;
    int ret;
    if (ops->datbuf) {
        if (from + ops->len > mtd->size)
            return -EINVAL;
        qrnlnand_get_device(chip->ctrl, QRNLNAND_READING);
        ret = chip->read_ops(mtd, from, ops);
    } else {
        u32 len = oob_per_page(mtd, ops);
        if (ops->ooboffs >= len || from >= mtd->size)
            return -EINVAL;
        u64 pages = (mtd->size >> chip->page_shift) - (from >> chip->page_shift);
        if (ops->ooboffs + (u64)ops->ooblen > pages * len)
            return -EINVAL;
        qrnlnand_get_device(chip->ctrl, QRNLNAND_READING);
        ret = read_oob_only(mtd, from, ops);
    }
    qrnlnand_release_device(chip->ctrl);
    return ret;
}

int qrnlnand_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    if (to + ops->len > mtd->size) {
        printk(KERN_WARNING "Attempt to write beyond end of device\n");
        return -EINVAL;
    }
    ops->retlen = 0;
    if (bad_mode(ops))
        return -EINVAL;
    int ret;
    if (ops->datbuf) {
        qrnlnand_get_device(chip->ctrl, QRNLNAND_WRITING);
        ret = chip->write_ops(mtd, to, ops);
    } else {
        if (ops->ooboffs + (u64)ops->ooblen > mtd->oobsize)
            return -EINVAL;
        qrnlnand_get_device(chip->ctrl, QRNLNAND_WRITING);
        u64 page = to >> chip->page_shift;
        if (chip->pagebuf == (s64)page)
            chip->pagebuf = -1;
        chip->oob_poi = work_oob(chip);
        memset(chip->oob_poi, 0xff, mtd->oobsize);
        qrnlnand_fill_oob(chip, ops->oobbuf, ops);
        ret = chip->write_page_oob(mtd, chip->oob_poi, page);
        if (!ret)
            ops->oobretlen = ops->ooblen;
    }
    qrnlnand_release_device(chip->ctrl);
    return ret;
}

int qrnlnand_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u64 total = 0;
    *retlen = 0;
    for (unsigned long i = 0; i < count; i++)
        total += vecs[i].iov_len;
    if (to + total > mtd->size)
        return -EINVAL;
    if ((to & (mtd->writesize - 1)) || (total & (mtd->writesize - 1)))
        return -EINVAL;

    qrnlnand_get_device(chip->ctrl, QRNLNAND_WRITING);
    u8* bounce = static_cast<u8*>(vmalloc(mtd->writesize));
    if (!bounce) {
        printk(KERN_ERR "%s: vmalloc failed\n", __func__);
        qrnlnand_release_device(chip->ctrl);
        return -ENOMEM;
    }
    u64 page = to >> chip->page_shift;
    u32 fill = 0;
    size_t written = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count && !ret; i++) {
        const u8* p = static_cast<const u8*>(vecs[i].iov_base);
        size_t remain = vecs[i].iov_len;
        while (remain && !ret) {
            if (!fill && remain >= mtd->writesize) {
                ret = chip->write_page(mtd, p, nullptr, page);
                if (ret)
                    break;
                p += mtd->writesize;
                remain -= mtd->writesize;
            } else {
                size_t n = min((size_t)(mtd->writesize - fill), remain);
                memcpy(bounce + fill, p, n);
                fill += n;
                p += n;
                remain -= n;
                if (fill < mtd->writesize)
                    continue;
                ret = chip->write_page(mtd, bounce, nullptr, page);
                if (ret)
                    break;
                fill = 0;
            }
            page++;
            written += mtd->writesize;
        }
        if (ret)
            printk(KERN_ERR "%s: qrnlnand_write_page failed, ret=%d\n", __func__, ret);
    }
    qrnlnand_release_device(chip->ctrl);
    vfree(bounce);
    *retlen = written;
    return ret;
}

int qrnlnand_erase_bbt(mtd_info* mtd, erase_info* instr, int allowbbt)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u64 block_mask = (1ull << chip->erase_shift) - 1;

    if (instr->addr & block_mask) {
        printk(KERN_ERR "%s: Unaligned address\n", __func__);
        return -EINVAL;
    }
    if (instr->len & block_mask)
        return -EINVAL;
    if (instr->addr + instr->len > mtd->size) {
        printk(KERN_WARNING "%s: Erase past end of device, instr_addr=%016llx, instr->len=%08x, mtd->size=%16llx\n",
               __func__, (unsigned long long)instr->addr, (u32)instr->len, (unsigned long long)mtd->size);
        return -EINVAL;
    }

    instr->fail_addr = MTD_FAIL_ADDR_UNSET;
    qrnlnand_clear_ecc_addr(chip);
    instr->state = ERASE_STATE_ERASING;

    for (u64 addr = instr->addr; addr < instr->addr + instr->len; addr += chip->blockSize) {
        int bad = chip->isbad_bbt ? chip->isbad_bbt(mtd, addr, allowbbt) : qrnlnand_isbad_raw(mtd, addr);
        if (bad) {
            printk(KERN_ERR "%s: attempt to erase a bad block at addr 0x%08x\n", __func__, (u32)addr);
            continue;
        }
        u32 status = 0;
        chip->ctrl_writeAddr(chip, addr, 0);
        chip->ctrl_write(REG_CMD_START, CMD_ERASE_BLOCK);
        int ret = chip->wait(mtd, QRNLNAND_WRITING, &status);
        if (!ret && (status & STATUS_CTRL_READY) && !(status & STATUS_FAIL))
            continue;
        if (status & STATUS_FAIL)
            printk(KERN_INFO "%s: INTF Status = %08x\n", __func__, status);
        // A table block that fails to erase is not marked bad; the table
        // writer moves on to the next candidate.
        if (allowbbt)
            return -EIO;
        printk(KERN_ERR "qrnlnand_erase: Failed erase, block %d, flash status=%08x\n",
               (int)(addr >> chip->erase_shift), 1);
        instr->state = ERASE_STATE_FAILED;
        instr->fail_addr = addr;
        printk(KERN_WARNING "%s: Marking bad block @%08x\n", __func__, (u32)addr);
        chip->block_markbad(mtd, addr);
        return -EIO;
    }
    instr->state = ERASE_STATE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

int qrnlnand_erase(mtd_info* mtd, erase_info* instr)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    qrnlnand_get_device(chip->ctrl, QRNLNAND_ERASING);
    int ret = qrnlnand_erase_bbt(mtd, instr, 0);
    qrnlnand_release_device(chip->ctrl);
    return ret;
}

int qrnlnand_block_isbad(mtd_info* mtd, u64 ofs)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    if (ofs >= mtd->size)
        return -EINVAL;
    qrnlnand_get_device(chip->ctrl, QRNLNAND_READING);
    int ret = chip->isbad_bbt ? chip->isbad_bbt(mtd, ofs, 0) : qrnlnand_isbad_raw(mtd, ofs);
    qrnlnand_release_device(chip->ctrl);
    return ret;
}

int qrnlnand_block_markbad(mtd_info* mtd, u64 ofs)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    int ret = qrnlnand_block_isbad(mtd, ofs);
    if (ret)
        return ret > 0 ? 0 : ret;
    qrnlnand_get_device(chip->ctrl, QRNLNAND_WRITING);
    ret = chip->block_markbad(mtd, ofs);
    qrnlnand_release_device(chip->ctrl);
    return ret;
}

void qrnlnand_sync(mtd_info* mtd)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    qrnlnand_get_device(chip->ctrl, QRNLNAND_SYNCING);
    qrnlnand_release_device(chip->ctrl);
}

int qrnlnand_suspend(mtd_info* mtd) { return qrnlnand_get_device(mtd_to_chip(mtd)->ctrl, QRNLNAND_SUSPENDED); }

void qrnlnand_resume(mtd_info* mtd)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    if (chip->ctrl->state == QRNLNAND_SUSPENDED)
        qrnlnand_release_device(chip->ctrl);
    else
        printk(KERN_ERR "resume() called for the chip which is notin suspended state\n");
}

int qrnlnand_unlock(mtd_info*, u64, u64) { return 0; }

}  // extern "C"
