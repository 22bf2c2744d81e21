#include "ramflash.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>

namespace {

ramflash* RF(mtd_info* mtd) { return container_of(mtd, ramflash, mtd); }

u32 unit_size(const ramflash* rf)
{
    return rf->geo.page_size >> rf->geo.subpage_shift;
}

// Consumes one program or erase against the power-cut budget: false when
// the power is gone; *half is set for the operation the cut interrupts.
bool power_left(ramflash* rf, bool* half)
{
    *half = false;
    if (rf->cut)
        return false;
    if (rf->ops_left < 0)
        return true;
    if (rf->ops_left == 0) {
        rf->cut = true;
        *half = true;
        return true;
    }
    rf->ops_left--;
    return true;
}

ramflash_fault* find_fault(ramflash* rf, ramflash_fault::kind_t kind, u32 where)
{
    for (ramflash_fault& f : rf->faults) {
        if (f.kind == kind && f.where == where && f.count != 0) {
            if (f.count > 0)
                f.count--;
            return &f;
        }
    }
    return nullptr;
}

// Reads data bytes; returns the largest bitflip count of the pages touched
// or -EBADMSG. *done gets the bytes delivered: all of them, unless a page
// fails short, which ends the read at its start.
int read_data(ramflash* rf, u64 from, size_t len, u8* buf, size_t* done = nullptr)
{
    memcpy(buf, rf->data + from, len);
    rf->reads++;
    if (done)
        *done = len;
    if (rf->geo.page_size <= 1)
        return 0;
    int ret = 0;
    bool ecc_fail = false;
    for (u32 page = (u32)(from / rf->geo.page_size); page <= (u32)((from + len - 1) / rf->geo.page_size);
         page++) {
        if (find_fault(rf, ramflash_fault::READ_ECC, page))
            ecc_fail = true;
        if (find_fault(rf, ramflash_fault::READ_ECC_SHORT, page)) {
            ecc_fail = true;
            if (done) {
                u64 start = (u64)page * rf->geo.page_size;
                *done = start > from ? start - from : 0;
            }
            break;
        }
        if (ramflash_fault* f = find_fault(rf, ramflash_fault::READ_FLIPS, page))
            ret = max(ret, f->flips);
    }
    if (ecc_fail) {
        rf->mtd.ecc_stats.failed++;
        return -EBADMSG;
    }
    rf->mtd.ecc_stats.corrected += ret;
    return ret;
}

// Programs bytes into one page (or less): bits can only be cleared.
int program(ramflash* rf, u8* dst, const u8* src, size_t len, u32 page)
{
    bool half;
    if (!power_left(rf, &half))
        return -EIO;
    if (half)
        len /= 2;
    if (find_fault(rf, ramflash_fault::WRITE_FAIL, page) || (rf->fail_next_writes > 0 && rf->fail_next_writes--))
        len /= 2, half = true;
    for (size_t i = 0; i < len; i++)
        dst[i] &= src[i];
    rf->writes++;
    return half ? -EIO : 0;
}

int rf_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    ramflash* rf = RF(mtd);
    return read_data(rf, from, len, buf, retlen);
}

int rf_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    ramflash* rf = RF(mtd);
    u32 unit = unit_size(rf);
    if (to % unit || len % unit)
        return -EINVAL;
    if (rf->bad[to / mtd->erasesize])
        return -EIO;
    size_t done = 0;
    while (done < len) {
        u64 pos = to + done;
        u32 page = rf->geo.page_size > 1 ? (u32)(pos / rf->geo.page_size) : 0;
        size_t chunk = rf->geo.page_size > 1 ? min<size_t>(len - done, rf->geo.page_size - pos % rf->geo.page_size)
                                             : len - done;
        int err = program(rf, rf->data + pos, buf + done, chunk, page);
        if (err) {
            *retlen = done;
            return err;
        }
        done += chunk;
    }
    *retlen = done;
    return 0;
}

int rf_erase(mtd_info* mtd, erase_info* instr)
{
    ramflash* rf = RF(mtd);
    if (rf->erase_error)
        return rf->erase_error;
    if (instr->addr % mtd->erasesize || instr->len % mtd->erasesize)
        return -EINVAL;
    for (u64 addr = instr->addr; addr < instr->addr + instr->len; addr += mtd->erasesize) {
        u32 block = (u32)(addr / mtd->erasesize);
        bool half;
        if (rf->bad[block] || find_fault(rf, ramflash_fault::ERASE_FAIL, block) ||
            (rf->fail_next_erases > 0 && rf->fail_next_erases--) || !power_left(rf, &half)) {
            instr->state = ERASE_STATE_FAILED;
            instr->fail_addr = addr;
            mtd_erase_callback(instr);
            return 0;
        }
        size_t len = half ? mtd->erasesize / 2 : mtd->erasesize;
        memset(rf->data + addr, 0xFF, len);
        if (rf->oob)
            memset(rf->oob + (size_t)block * rf->pages_per_eb * rf->geo.oob_size, 0xFF,
                   half ? 0 : (size_t)rf->pages_per_eb * rf->geo.oob_size);
        rf->erases++;
        if (half) {
            instr->state = ERASE_STATE_FAILED;
            instr->fail_addr = addr;
            mtd_erase_callback(instr);
            return 0;
        }
    }
    instr->state = ERASE_STATE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

// Copies between the caller's out-of-band buffer and one page's spare
// bytes, in the placement the mode asks for.
void oob_transfer(ramflash* rf, u8* page_oob, u8* buf, u32 ofs, u32 len, u32 mode, bool to_flash)
{
    if (mode != OOB_MODE_AUTO) {
        for (u32 i = 0; i < len; i++) {
            if (to_flash)
                page_oob[ofs + i] &= buf[i];
            else
                buf[i] = page_oob[ofs + i];
        }
        return;
    }
    u32 skip = ofs, done = 0;
    for (const nand_oobfree& f : rf->layout.oobfree) {
        if (!f.length || done == len)
            break;
        for (u32 b = 0; b < f.length && done < len; b++) {
            if (skip) {
                skip--;
                continue;
            }
            if (to_flash)
                page_oob[f.offset + b] &= buf[done];
            else
                buf[done] = page_oob[f.offset + b];
            done++;
        }
    }
}

int rf_oob_op(mtd_info* mtd, u64 addr, mtd_oob_ops* ops, bool write)
{
    ramflash* rf = RF(mtd);
    u32 page = (u32)(addr / mtd->writesize);
    u32 per_page = ops->mode == OOB_MODE_AUTO ? mtd->oobavail : mtd->oobsize;
    if (ops->ooboffs >= per_page && ops->oobbuf)
        return -EINVAL;
    if (ops->datbuf && addr % mtd->writesize)
        return -EINVAL;
    if (rf->bad[addr / mtd->erasesize] && write)
        return -EIO;

    int ret = 0;
    u32 ooboffs = ops->ooboffs;
    while ((ops->datbuf && ops->retlen < ops->len) || (ops->oobbuf && ops->oobretlen < ops->ooblen)) {
        if (page >= rf->nr_pages)
            return -EINVAL;
        if (ops->datbuf && ops->retlen < ops->len) {
            size_t chunk = min<size_t>(ops->len - ops->retlen, mtd->writesize);
            u64 pos = (u64)page * mtd->writesize;
            if (write) {
                int err = program(rf, rf->data + pos, ops->datbuf + ops->retlen, chunk, page);
                if (err)
                    return err;
            } else {
                int r = read_data(rf, pos, chunk, ops->datbuf + ops->retlen);
                if (r < 0 || ret >= 0)
                    ret = r < 0 ? r : max(ret, r);
            }
            ops->retlen += chunk;
        }
        if (ops->oobbuf && ops->oobretlen < ops->ooblen) {
            u32 chunk = min(ops->ooblen - ops->oobretlen, per_page - ooboffs);
            oob_transfer(rf, rf->oob + (size_t)page * rf->geo.oob_size, ops->oobbuf + ops->oobretlen,
                         ooboffs, chunk, ops->mode, write);
            ops->oobretlen += chunk;
            ooboffs = 0;
        }
        page++;
    }
    return ret;
}

int rf_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops) { return rf_oob_op(mtd, from, ops, false); }
int rf_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops) { return rf_oob_op(mtd, to, ops, true); }

int rf_block_isbad(mtd_info* mtd, u64 ofs) { return RF(mtd)->bad[ofs / mtd->erasesize]; }

int rf_block_markbad(mtd_info* mtd, u64 ofs)
{
    ramflash* rf = RF(mtd);
    bool half;
    if (rf->cut || (rf->ops_left >= 0 && !power_left(rf, &half)))
        return -EIO;
    if (!rf->bad[ofs / mtd->erasesize]) {
        rf->bad[ofs / mtd->erasesize] = 1;
        mtd->ecc_stats.badblocks++;
    }
    rf->markbads++;
    return 0;
}

}  // namespace

ramflash* ramflash_new(const ramflash_geometry& geo, const char* name)
{
    ramflash* rf = static_cast<ramflash*>(kzalloc(sizeof(ramflash), GFP_KERNEL));
    if (!rf)
        return nullptr;
    rf->geo = geo;
    rf->ops_left = -1;
    snprintf(rf->name, sizeof(rf->name), "%s", name);
    size_t size = (size_t)geo.eb_size * geo.nr_blocks;
    u32 page = geo.page_size ? geo.page_size : 1;
    rf->pages_per_eb = geo.eb_size / page;
    rf->nr_pages = rf->pages_per_eb * geo.nr_blocks;
    rf->data = static_cast<u8*>(vmalloc(size));
    rf->bad = static_cast<u8*>(kzalloc(geo.nr_blocks, GFP_KERNEL));
    if (geo.oob_size)
        rf->oob = static_cast<u8*>(vmalloc((size_t)rf->nr_pages * geo.oob_size));
    if (!rf->data || !rf->bad || (geo.oob_size && !rf->oob)) {
        ramflash_free(rf);
        return nullptr;
    }
    memset(rf->data, 0xFF, size);
    if (rf->oob)
        memset(rf->oob, 0xFF, (size_t)rf->nr_pages * geo.oob_size);

    mtd_info* mtd = &rf->mtd;
    mtd->type = geo.type ? geo.type : MTD_TYPE_NAND;
    mtd->flags = MTD_FLAG_WRITEABLE;
    mtd->size = size;
    mtd->erasesize = geo.eb_size;
    mtd->writesize = page;
    mtd->writebufsize = page;
    mtd->oobsize = geo.oob_size;
    mtd->subpage_shift = geo.subpage_shift;
    mtd->ecc_strength = geo.ecc_strength;
    mtd->name = rf->name;
    mtd->erase = rf_erase;
    mtd->read = rf_read;
    mtd->write = rf_write;
    if (geo.oob_size) {
        u32 n = 0, avail = 0;
        for (u32 ofs = 0; ofs + 16 <= geo.oob_size && n < 4; ofs += 16, n++) {
            for (u32 k = 0; k < 6; k++)
                rf->layout.eccpos[rf->layout.eccbytes++] = ofs + k;
            rf->layout.oobfree[n] = {ofs + 6, 10};
            avail += 10;
        }
        rf->layout.oobavail = avail;
        mtd->oobavail = avail;
        mtd->ecclayout = &rf->layout;
        mtd->read_oob = rf_read_oob;
        mtd->write_oob = rf_write_oob;
    }
    if (!geo.no_bad_blocks) {
        mtd->block_isbad = rf_block_isbad;
        mtd->block_markbad = rf_block_markbad;
    }
    return rf;
}

void ramflash_free(ramflash* rf)
{
    if (!rf)
        return;
    vfree(rf->data);
    vfree(rf->oob);
    kfree(rf->bad);
    kfree(rf);
}

void ramflash_add_fault(ramflash* rf, ramflash_fault::kind_t kind, u32 where, int count, int flips)
{
    for (ramflash_fault& f : rf->faults) {
        if (f.kind == ramflash_fault::NONE || f.count == 0) {
            f = {kind, where, flips, count};
            return;
        }
    }
}

void ramflash_clear_faults(ramflash* rf) { memset(rf->faults, 0, sizeof(rf->faults)); }

void ramflash_set_bad(ramflash* rf, u32 block)
{
    rf->bad[block] = 1;
    rf->mtd.ecc_stats.badblocks++;
}

void ramflash_power_on(ramflash* rf)
{
    rf->cut = false;
    rf->ops_left = -1;
}

ramflash_snapshot::ramflash_snapshot(const ramflash* rf)
    : size((size_t)rf->geo.eb_size * rf->geo.nr_blocks), oob_size((size_t)rf->nr_pages * rf->geo.oob_size)
{
    data = static_cast<u8*>(vmalloc(size));
    oob = oob_size ? static_cast<u8*>(vmalloc(oob_size)) : nullptr;
    if (data)
        memcpy(data, rf->data, size);
    if (oob)
        memcpy(oob, rf->oob, oob_size);
}

ramflash_snapshot::~ramflash_snapshot()
{
    vfree(data);
    vfree(oob);
}

void ramflash_snapshot::restore(ramflash* rf) const
{
    memcpy(rf->data, data, size);
    if (oob_size)
        memcpy(rf->oob, oob, oob_size);
}
