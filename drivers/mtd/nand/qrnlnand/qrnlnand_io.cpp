// Sector and page transfers through the controller's cache with its ECC:
// corrected and uncorrectable sectors, erased sectors that the hardware
// calls uncorrectable, spare-only transfers, and the read retries with
// write pre-emption.
#include "qrnlnand.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <asm/delay.h>

namespace {

constexpr unsigned SECTOR = 512;
constexpr unsigned SPARE = 16;

// Shared by every chip select: the controller lock serialises their use.
u32 bounce_sector[SECTOR / 4];
u8 default_spare[SPARE];
u8 unc_spare[SPARE];
u8 uncErrData[SECTOR];
u8 uncErrOob[SPARE];
u32 hamming_buf[SECTOR / 4];

// Polls REG_STATUS every 100 microseconds until all mask bits are set.
bool poll_status(qrnlnand_chip* chip, u32 mask, unsigned int ms)
{
    unsigned long deadline = jiffies + msecs_to_jiffies(ms);
    for (;;) {
        if ((chip->ctrl_read(REG_STATUS) & mask) == mask)
            return true;
        if (time_after(jiffies, deadline))
            return false;
        udelay(100);
    }
}

void clear_preempt(qrnlnand_chip* chip)
{
    chip->ctrl_write(REG_ACC_CONTROL, chip->ctrl_read(REG_ACC_CONTROL) & ~WR_PREEMPT_EN);
}

// From the third failed attempt on: write pre-emption on, or, when it was
// on already, the flag cleared.
void preempt_after_timeouts(qrnlnand_chip* chip, int failures)
{
    if (failures < 3)
        return;
    u32 acc = chip->ctrl_read(REG_ACC_CONTROL);
    if (!(acc & WR_PREEMPT_EN)) {
        chip->ctrl_write(REG_ACC_CONTROL, acc | WR_PREEMPT_EN);
        printk(KERN_INFO "Turn on WR_PREEMPT_EN\n");
        wr_preempt_en = 1;
    } else {
        wr_preempt_en = 0;
    }
}

void read_spare_regs(qrnlnand_chip* chip, u8* oob)
{
    for (int k = 0; k < 4; k++) {
        u32 w = chip->ctrl_read(REG_SPARE_READ + 4 * k);
        oob[4 * k] = (u8)(w >> 24);
        oob[4 * k + 1] = (u8)(w >> 16);
        oob[4 * k + 2] = (u8)(w >> 8);
        oob[4 * k + 3] = (u8)w;
    }
}

void write_spare_regs(qrnlnand_chip* chip, const u8* oob)
{
    for (int k = 0; k < 4; k++)
        chip->ctrl_write(REG_SPARE_WRITE + 4 * k, (u32)oob[4 * k] << 24 | (u32)oob[4 * k + 1] << 16 |
                                                      (u32)oob[4 * k + 2] << 8 | oob[4 * k + 3]);
}

volatile u32* cache_word(qrnlnand_chip* chip, int i)
{
    return reinterpret_cast<volatile u32*>(chip->vbase) + i;
}

void copy_from_cache(qrnlnand_chip* chip, u8* buf)
{
    if (!((unsigned long)buf & 3)) {
        u32* w = reinterpret_cast<u32*>(buf);
        for (int i = 0; i < (int)SECTOR / 4; i++)
            w[i] = *cache_word(chip, i);
        return;
    }
    for (int i = 0; i < (int)SECTOR / 4; i++) {
        u32 w = *cache_word(chip, i);
        buf[4 * i] = (u8)w;
        buf[4 * i + 1] = (u8)(w >> 8);
        buf[4 * i + 2] = (u8)(w >> 16);
        buf[4 * i + 3] = (u8)(w >> 24);
    }
}

void copy_to_cache(qrnlnand_chip* chip, const u8* buf)
{
    if (!((unsigned long)buf & 3)) {
        const u32* w = reinterpret_cast<const u32*>(buf);
        for (int i = 0; i < (int)SECTOR / 4; i++)
            *cache_word(chip, i) = w[i];
        return;
    }
    for (int i = 0; i < (int)SECTOR / 4; i++)
        *cache_word(chip, i) = (u32)buf[4 * i] | (u32)buf[4 * i + 1] << 8 | (u32)buf[4 * i + 2] << 16 |
                               (u32)buf[4 * i + 3] << 24;
}

// The uncorrectable verdict of an erased sector: the spare bytes where its
// ECC would be are still 0xff (Hamming also accepts 00 00 00 over data
// starting with 0xffffffff).  Returns 1 erased, 0 not, negative error.
int sector_is_erased(qrnlnand_chip* chip, const u8* p8)
{
    if (chip->ecclevel == QRNLNAND_ECC_HAMMING) {
        if (p8[6] == 0xff && p8[7] == 0xff && p8[8] == 0xff)
            return 1;
        return p8[6] == 0 && p8[7] == 0 && p8[8] == 0 && *cache_word(chip, 0) == 0xffffffff;
    }
    if (chip->ecclevel >= 1 && chip->ecclevel <= 12) {
        u32 end = min(chip->eccOobSize, (u32)SPARE);
        for (u32 i = chip->eccOobSize - chip->eccbytes; i < end; i++) {
            if (p8[i] != 0xff) {
                printk(KERN_DEBUG "p8[%d]=%02x\n", i, p8[i]);
                return 0;
            }
        }
        return 1;
    }
    printk(KERN_ERR "BUG: Unsupported ECC level %d\n", chip->ecclevel);
    return -EBADMSG;
}

}  // namespace

extern "C" {

int qrnlnand_spare_is_valid(qrnlnand_chip* chip)
{
    return poll_status(chip, STATUS_CTRL_READY | STATUS_SPARE_VALID, 3000) ? 1 : 0;
}

int qrnlnand_handle_ctrl_timeout(mtd_info* mtd, int retry)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u32 acc = chip->ctrl_read(REG_ACC_CONTROL);
    if (retry > 2 || (acc & WR_PREEMPT_EN))
        return 0;
    chip->ctrl_write(REG_ACC_CONTROL, acc | WR_PREEMPT_EN);
    printk(KERN_INFO "Turn on WR_PREEMPT_EN\n");
    return 1;
}

int qrnlnand_ctrl_posted_read_cache(mtd_info* mtd, void* vbuf, u8* oob, u64 offset)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u8* buf = static_cast<u8*>(vbuf);
    u64 sliceOffset = offset & ~(u64)(SECTOR - 1);
    int ret;

    if (offset != sliceOffset) {
        printk(KERN_ERR "%s: offset %08x is not cache aligned, sliceOffset=%08lx, CacheSize=%d\n", __func__,
               (u32)offset, (unsigned long)sliceOffset, SECTOR);
        return -EINVAL;
    }

    for (int failures = 0;;) {
        qrnlnand_hif_write(QRNL_HIF_MASK_SET, 0x0c000000);
        qrnlnand_hif_write(QRNL_HIF_CLEAR, 0x0d000000);
        chip->ctrl_writeAddr(chip, offset, 0);
        chip->ctrl_write(REG_CMD_START, CMD_READ_SECTOR);
        if (poll_status(chip, STATUS_CTRL_READY | STATUS_CACHE_VALID, 3000))
            break;
        if (wr_preempt_en) {
            clear_preempt(chip);
            return -ETIMEDOUT;
        }
        if (++failures >= 5)
            return -ETIMEDOUT;
        preempt_after_timeouts(chip, failures);
    }

    u32 ecc_status = qrnlnand_hif_read(QRNL_HIF_STATUS);
    if (ecc_status & HIF_ECC_UNCORRECTABLE) {
        qrnlnand_hif_write(QRNL_HIF_CLEAR, 0x0d000000);
        u32 acc = chip->ctrl_read(REG_ACC_CONTROL);
        chip->ctrl_write(REG_ACC_CONTROL, acc & 0x5fffffff);
        chip->ctrl_writeAddr(chip, offset, 0);
        chip->ctrl_write(REG_CMD_START, CMD_READ_SECTOR);
        qrnlnand_spare_is_valid(chip);
        chip->ctrl_write(REG_ACC_CONTROL, acc);
        u8* p8 = oob ? oob : unc_spare;
        read_spare_regs(chip, p8);
        ret = sector_is_erased(chip, p8);
        if (ret == 1) {
            memset(buf, 0xff, SECTOR);
            ret = 0;
        } else if (ret == 0) {
            // The data go to the caller as read: the layers above judge
            // them (a page cut in the middle of its program reads this way).
            copy_from_cache(chip, uncErrData);
            memcpy(buf, uncErrData, SECTOR);
            memcpy(uncErrOob, p8, SPARE);
            printk(KERN_ERR "%s: Uncorrectable error at offset %llx\n", __func__, (unsigned long long)offset);
            printk(KERN_ERR "Data:\n");
            print_databuf(uncErrData, SECTOR);
            printk(KERN_ERR "Spare Area\n");
            print_oobbuf(uncErrOob, SPARE);
            qrnlnand_post_mortem_dump(mtd, offset);
            ret = -EBADMSG;
        } else {
            copy_from_cache(chip, buf);
        }
        goto out;
    }
    if (ecc_status & HIF_ECC_CORRECTED) {
        qrnlnand_hif_write(QRNL_HIF_CLEAR, 0x0d000000);
        ret = 1;
    } else {
        gLastKnownGoodEcc = offset;
        ret = 0;
    }
    copy_from_cache(chip, buf);
    if (oob)
        read_spare_regs(chip, oob);
out:
    if (wr_preempt_en)
        clear_preempt(chip);
    return ret;
}

int qrnlnand_ctrl_posted_write_cache(mtd_info* mtd, const void* buf, const u8* oob, u64 offset)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    u32 status = 0;

    if (offset & (SECTOR - 1)) {
        printk(KERN_ERR "%s: offset %0llx is not cache aligned\n", __func__, (unsigned long long)offset);
        return -EINVAL;
    }
    chip->ctrl_writeAddr(chip, offset, 0);
    if (buf)
        copy_to_cache(chip, static_cast<const u8*>(buf));
    if (!oob) {
        memset(default_spare, 0xff, SPARE);
        oob = default_spare;
    }
    write_spare_regs(chip, oob);
    chip->ctrl_write(REG_CMD_START, CMD_PROGRAM_SECTOR);

    if (chip->wait(mtd, QRNLNAND_WRITING, &status) || !(status & STATUS_CTRL_READY)) {
        printk(KERN_INFO "%s: Timeout\n", __func__);
        return -ETIMEDOUT;
    }
    if (status & STATUS_FAIL) {
        printk(KERN_INFO "%s: INTF Status = %08x\n", __func__, status);
        printk(KERN_WARNING "%s: Flash Status Error @%0llx\n", __func__, (unsigned long long)offset);
        return -EIO;
    }
    return 0;
}

int qrnlnand_read_page(mtd_info* mtd, u8* buf, u8* oob, u64 page)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    bool corrected = false, failed = false;
    chip->pagebuf = (s64)page;
    for (u32 i = 0; i < chip->eccsteps; i++) {
        u64 offset = (page << chip->page_shift) + SECTOR * i;
        int ret = qrnlnand_ctrl_posted_read_cache(mtd, buf + SECTOR * i, oob ? oob + chip->eccOobSize * i : nullptr,
                                                  offset);
        if (ret < 0) {
            printk(KERN_ERR "%s: 3: qrnlnand_posted_read_cache failed at offset=%0llx, ret=%d\n", __func__,
                   (unsigned long long)offset, ret);
            // An uncorrectable sector was delivered as read: the rest of
            // the page still comes, and the request reports -EBADMSG.
            if (ret != -EBADMSG)
                return ret;
            if (!failed)
                mtd->ecc_stats.failed++;
            failed = true;
        }
        if (ret == 1 && !corrected) {
            corrected = true;
            mtd->ecc_stats.corrected++;
        }
    }
    return 0;
}

int qrnlnand_write_page(mtd_info* mtd, const u8* buf, const u8* oob, u64 page)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    chip->pagebuf = (s64)page;
    for (u32 i = 0; i < chip->eccsteps; i++) {
        u64 offset = (page << chip->page_shift) + SECTOR * i;
        int ret = qrnlnand_ctrl_posted_write_cache(mtd, buf + SECTOR * i,
                                                   oob ? oob + chip->eccOobSize * i : nullptr, offset);
        if (ret) {
            printk(KERN_ERR "%s: qrnlnand_posted_write_cache failed at offset=%0llx, ret=%d\n", __func__,
                   (unsigned long long)offset, ret);
            return ret;
        }
    }
    return 0;
}

int qrnlnand_read_page_oob(mtd_info* mtd, u8* oob, u64 page)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    bool corrected = false;
    chip->pagebuf = (s64)page;
    for (u32 i = 0; i < chip->eccsteps; i++) {
        u64 offset = (page << chip->page_shift) + SECTOR * i;
        u8* spare = oob + chip->eccOobSize * i;
        int ret = 0;
        if ((chip->ctrl_read(REG_ACC_CONTROL) & ACC_READ_ECC) && chip->ecclevel != 0 &&
            chip->ecclevel != QRNLNAND_ECC_HAMMING) {
            // BCH spare bytes are only valid with a whole-sector read.
            ret = qrnlnand_ctrl_posted_read_cache(mtd, bounce_sector, spare, offset);
            if (ret == 1) {
                if (!corrected)
                    mtd->ecc_stats.corrected++;
                corrected = true;
                ret = 0;
            }
        } else if (offset & (SECTOR - 1)) {
            ret = -EINVAL;
        } else {
            ret = -ETIMEDOUT;
            for (int failures = 0; failures < 5;) {
                chip->ctrl_writeAddr(chip, offset, 0);
                chip->ctrl_write(REG_CMD_START, CMD_READ_SPARE);
                if (qrnlnand_spare_is_valid(chip)) {
                    read_spare_regs(chip, spare);
                    if (wr_preempt_en)
                        clear_preempt(chip);
                    ret = 0;
                    break;
                }
                preempt_after_timeouts(chip, ++failures);
            }
        }
        if (ret) {
            printk(KERN_ERR "%s: 3: posted read oob failed at offset=%0llx, ret=%d\n", __func__,
                   (unsigned long long)offset, ret);
            return ret;
        }
    }
    return 0;
}

int qrnlnand_write_page_oob(mtd_info* mtd, const u8* oob, u64 page)
{
    qrnlnand_chip* chip = mtd_to_chip(mtd);
    chip->pagebuf = (s64)page;
    for (u32 i = 0; i < chip->eccsteps; i++) {
        u64 offset = (page << chip->page_shift) + SECTOR * i;
        u32 status = 0;
        chip->ctrl_writeAddr(chip, offset, 0);
        write_spare_regs(chip, oob + chip->eccOobSize * i);
        chip->ctrl_write(REG_CMD_START, CMD_PROGRAM_SPARE);
        if (chip->wait(mtd, QRNLNAND_WRITING, &status) || !(status & STATUS_CTRL_READY) || (status & STATUS_FAIL)) {
            printk(KERN_WARNING "%s: Flash Status Error @%0llx\n", __func__, (unsigned long long)offset);
            printk(KERN_ERR "%s: qrnlnand_posted_write_oob failed at offset=%0llx, ret=%d\n", __func__,
                   (unsigned long long)offset, -EIO);
            return -EIO;
        }
    }
    return 0;
}

void qrnlnand_Hamming_ecc(const u8* buf, u8* ecc_out)
{
    static const u32 columns[10] = {0x55555555, 0xaaaaaaaa, 0x33333333, 0xcccccccc, 0x0f0f0f0f,
                                    0xf0f0f0f0, 0x00ff00ff, 0xff00ff00, 0x0000ffff, 0xffff0000};
    if ((unsigned long)buf & 3) {
        memcpy(hamming_buf, buf, SECTOR);
        buf = reinterpret_cast<const u8*>(hamming_buf);
    }
    const u32* w = reinterpret_cast<const u32*>(buf);
    u32 all = 0, rows = 0;
    for (u32 i = 0; i < SECTOR / 4; i++) {
        all ^= w[i];
        if (__builtin_parity(w[i]))
            for (u32 k = 0; k < 7; k++)
                rows ^= 1u << (2 * k + ((i >> k) & 1));
    }
    u32 c = 0;
    for (u32 j = 0; j < 10; j++)
        c |= (u32)__builtin_parity(all & columns[j]) << j;
    c |= rows << 10;
    ecc_out[0] = (u8)c;
    ecc_out[1] = (u8)(c >> 8);
    ecc_out[2] = (u8)(c >> 16);
}

}  // extern "C"
