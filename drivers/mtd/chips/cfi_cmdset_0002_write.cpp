// Command set 0002 chip arbitration, programming and erasing.  Every
// operation holds its chip set's mutex and asks get_chip for the chip in a
// mode; a block erase may be suspended for a read or a program and is
// resumed by put_chip.  A chip is busy while two successive reads of the
// same address differ.
#include "cfi_cmdset_0002.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>

namespace amdstd {

namespace {

constexpr int MAX_WORD_RETRIES = 3;
// Jiffies a word or buffer program may take (1 ms ticks).
constexpr unsigned long uWriteTimeout = 2;
// Jiffies a block or chip erase may take.
constexpr unsigned long uEraseTimeout = 20 * HZ;

cfi_pri_amdstd* extp_of(cfi_private* cfi) { return static_cast<cfi_pri_amdstd*>(cfi->cmdset_priv); }

// A chip of manufacturer 0x0089 that runs this command set needs a reset
// before an erase resume and time after it.
bool needs_resume_quirk(cfi_private* cfi)
{
    return cfi->mfr == 0x0089 && (cfi->id == 0x7E || cfi->id == 0x227E);
}

}  // namespace

int get_chip(map_info* map, flchip* chip, unsigned long adr, int mode)
{
    cfi_private* cfi = cfi_of(map);
    cfi_pri_amdstd* cfip = extp_of(cfi);
    unsigned long timeo;

resettime:
    timeo = jiffies + HZ;
retry:
    switch (chip->state) {
    case FL_STATUS:
        if (chip_ready(map, adr))
            return 0;
        if (time_after(jiffies, timeo)) {
            printk(KERN_ERR "Waiting for chip to be ready timed out.\n");
            return -EIO;
        }
        pause(chip, 1);
        goto retry;

    case FL_READY:
    case FL_CFI_QUERY:
    case FL_JEDEC_QUERY:
        return 0;

    case FL_ERASING:
        if (!cfip || !(cfip->erase_suspend & (0x1 | 0x2)) ||
            !(mode == FL_READY || (mode == FL_WRITING && (cfip->erase_suspend & 0x2))))
            goto sleep;

        map_write(map, CMD(map, cfi, 0xB0), chip->in_progress_block_addr);
        chip->oldstate = FL_ERASING;
        chip->state = FL_ERASE_SUSPENDING;
        chip->erase_suspended = 1;
        for (;;) {
            if (chip_ready(map, adr))
                break;
            if (time_after(jiffies, timeo)) {
                // The erase goes on; the caller cannot have the chip.
                put_chip(map, chip, adr);
                printk(KERN_ERR "MTD %s(): chip not ready after erase suspend\n", __func__);
                return -EIO;
            }
            // Nobody else touches a chip in FL_ERASE_SUSPENDING.
            pause(chip, 1);
        }
        chip->state = FL_READY;
        return 0;

    case FL_XIP_WHILE_ERASING:
        if (mode != FL_READY && (!cfip || !(cfip->erase_suspend & 2)))
            goto sleep;
        chip->oldstate = chip->state;
        chip->state = FL_READY;
        return 0;

    case FL_SHUTDOWN:
        return -EIO;

    case FL_POINT:
        if (mode == FL_READY && chip->oldstate == FL_READY)
            return 0;
        goto sleep;

    default:
    sleep:
        sleep_on_chip(chip);
        goto resettime;
    }
}

void put_chip(map_info* map, flchip* chip, unsigned long)
{
    cfi_private* cfi = cfi_of(map);

    switch (chip->oldstate) {
    case FL_ERASING:
        if (needs_resume_quirk(cfi))
            map_write(map, CMD(map, cfi, 0xF0), chip->in_progress_block_addr);
        map_write(map, cfi->sector_erase_cmd, chip->in_progress_block_addr);
        if (needs_resume_quirk(cfi))
            cfi_udelay(500);
        chip->oldstate = FL_READY;
        chip->state = FL_ERASING;
        break;
    case FL_XIP_WHILE_ERASING:
        chip->state = chip->oldstate;
        chip->oldstate = FL_READY;
        break;
    case FL_READY:
    case FL_STATUS:
        break;
    default:
        printk(KERN_ERR "MTD: %s() called with oldstate %d!!\n", __func__, chip->oldstate);
    }
    wake_up(&chip->wq);
}

namespace {

int do_write_oneword(map_info* map, flchip* chip, unsigned long adr, map_word datum)
{
    cfi_private* cfi = cfi_of(map);
    int ret = 0;
    int retry_cnt = 0;
    bool vpp = false;

    adr += chip->start;
    mutex_lock(&chip->mutex);
    ret = get_chip(map, chip, adr, FL_WRITING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }

    // Nothing to program: cells already holding the datum are left alone.
    if (map_word_equal(map, map_read(map, adr), datum))
        goto op_done;

    enable_vpp(map);
    vpp = true;
retry:
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0xA0, cfi->addr_unlock1, chip->start, map, cfi);
    map_write(map, datum, adr);
    chip->state = FL_WRITING;

    pause_inval(map, chip, adr, map->bankwidth, chip->word_write_time);

    {
        unsigned long timeo = jiffies + uWriteTimeout;
        for (;;) {
            if (chip->state != FL_WRITING) {
                // Someone suspended the write: wait for it to go on.
                sleep_on_chip(chip);
                timeo = jiffies + (HZ / 2);
                continue;
            }
            if (time_after(jiffies, timeo) && !chip_ready(map, adr)) {
                printk(KERN_WARNING "MTD %s(): software timeout\n", __func__);
                break;
            }
            if (chip_ready(map, adr))
                break;
            pause(chip, 1);
        }
    }

    if (!chip_good(map, adr, datum)) {
        map_write(map, CMD(map, cfi, 0xF0), chip->start);
        if (++retry_cnt <= MAX_WORD_RETRIES)
            goto retry;
        ret = -EIO;
    }

op_done:
    chip->state = FL_READY;
    if (vpp)
        disable_vpp(map);
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

// Waits until the chip set is idle in read mode and reads the bus word at
// the chip-relative offset, to merge a partial word into.  A chip set shut
// down for reboot never becomes idle again: -EIO.
int read_old_word(map_info* map, flchip* chip, unsigned long ofs, map_word* old)
{
    mutex_lock(&chip->mutex);
    while (chip->state != FL_READY) {
        if (chip->state == FL_SHUTDOWN) {
            mutex_unlock(&chip->mutex);
            return -EIO;
        }
        sleep_on_chip(chip);
    }
    *old = map_read(map, ofs + chip->start);
    mutex_unlock(&chip->mutex);
    return 0;
}

int do_write_buffer(map_info* map, flchip* chip, unsigned long adr, const u8* buf, int len)
{
    cfi_private* cfi = cfi_of(map);
    int bw = map->bankwidth;
    int ret = -EIO;

    adr += chip->start;
    unsigned long cmd_adr = adr;

    mutex_lock(&chip->mutex);
    ret = get_chip(map, chip, adr, FL_WRITING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }

    enable_vpp(map);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);

    // Write-buffer load, the word count less one, the words, the confirm.
    map_write(map, CMD(map, cfi, 0x25), cmd_adr);
    chip->state = FL_WRITING_TO_BUFFER;
    int words = len / bw;
    map_write(map, CMD(map, cfi, (u8)(words - 1)), cmd_adr);
    for (int z = 0; z < words * bw; z += bw, buf += bw)
        map_write(map, map_word_load(map, buf), adr + z);
    // The chip shows its status at the last word programmed.
    adr += (words - 1) * bw;
    map_write(map, CMD(map, cfi, 0x29), cmd_adr);
    chip->state = FL_WRITING;

    pause_inval(map, chip, adr, bw, chip->word_write_time);

    {
        unsigned long timeo = jiffies + uWriteTimeout;
        for (;;) {
            if (chip->state != FL_WRITING) {
                sleep_on_chip(chip);
                timeo = jiffies + (HZ / 2);
                continue;
            }
            if (time_after(jiffies, timeo) && !chip_ready(map, adr))
                break;
            if (chip_ready(map, adr)) {
                ret = 0;
                goto op_done;
            }
            pause(chip, 1);
        }
    }

    // The write-to-buffer abort reset, needed after any failure.
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0xF0, cfi->addr_unlock1, chip->start, map, cfi);
    printk(KERN_WARNING "MTD %s(): software timeout\n", __func__);
    ret = -EIO;

op_done:
    chip->state = FL_READY;
    disable_vpp(map);
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

// Waits out an erase started at adr, restarting the limit after each suspend,
// and resets the chip set if the erase did not leave erased flash behind.
int wait_for_erase(map_info* map, flchip* chip, unsigned long adr, const char* who)
{
    cfi_private* cfi = cfi_of(map);
    unsigned long timeo = jiffies + uEraseTimeout;
    for (;;) {
        if (chip->state != FL_ERASING) {
            // Suspended for a reader or writer: wait for the resume.
            sleep_on_chip(chip);
            continue;
        }
        if (chip->erase_suspended) {
            // The erase lost time while suspended: give it a new limit.
            timeo = jiffies + uEraseTimeout;
            chip->erase_suspended = 0;
        }
        if (chip_ready(map, adr))
            break;
        if (time_after(jiffies, timeo)) {
            printk(KERN_WARNING "MTD %s(): software timeout\n", who);
            break;
        }
        pause(chip, 1000000 / HZ);
    }
    if (!chip_good(map, adr, map_word_ff(map))) {
        map_write(map, CMD(map, cfi, 0xF0), chip->start);
        return -EIO;
    }
    return 0;
}

int do_erase_oneblock(map_info* map, flchip* chip, unsigned long adr, int len, void*)
{
    cfi_private* cfi = cfi_of(map);
    int ret = 0;

    adr += chip->start;
    mutex_lock(&chip->mutex);
    ret = get_chip(map, chip, adr, FL_ERASING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }

    enable_vpp(map);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0x80, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    map_write(map, cfi->sector_erase_cmd, adr);

    chip->state = FL_ERASING;
    chip->erase_suspended = 0;
    chip->in_progress_block_addr = adr;

    // Half the typical erase time before the first look.
    pause_inval(map, chip, adr, len, chip->erase_time * 500);

    ret = wait_for_erase(map, chip, adr, __func__);

    chip->state = FL_READY;
    disable_vpp(map);
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

// A whole-chip erase of one chip set.  Status is polled at a bus-aligned
// address inside the set: the first unlock address itself may be odd.
int do_erase_chip(map_info* map, flchip* chip)
{
    cfi_private* cfi = cfi_of(map);
    unsigned long adr = chip->start + (cfi_build_cmd_addr(cfi->addr_unlock1, map, cfi) & ~(map->bankwidth - 1ul));
    int ret = 0;

    mutex_lock(&chip->mutex);
    ret = get_chip(map, chip, adr, FL_WRITING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }

    enable_vpp(map);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0x80, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0x10, cfi->addr_unlock1, chip->start, map, cfi);

    chip->state = FL_ERASING;
    chip->erase_suspended = 0;
    chip->in_progress_block_addr = adr;

    pause_inval(map, chip, chip->start, (int)map->size, chip->erase_time * 500);

    ret = wait_for_erase(map, chip, adr, __func__);

    chip->state = FL_READY;
    disable_vpp(map);
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

}  // namespace

int cfi_amdstd_write_words(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int bw = map->bankwidth;
    int ret;

    int chipnum = (int)(to >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(to - ((u64)chipnum << cfi->chipshift));

    // An unaligned head: merged into the word that holds it.
    if (ofs & (bw - 1)) {
        unsigned long bus_ofs = ofs & ~(unsigned long)(bw - 1);
        int i = (int)(ofs - bus_ofs);
        map_word tmp_buf;
        ret = read_old_word(map, &cfi->chips[chipnum], bus_ofs, &tmp_buf);
        if (ret)
            return ret;
        int n = min_t(int, (int)len, bw - i);
        tmp_buf = map_word_load_partial(map, tmp_buf, buf, i, n);

        ret = do_write_oneword(map, &cfi->chips[chipnum], bus_ofs, tmp_buf);
        if (ret)
            return ret;

        ofs += n;
        buf += n;
        *retlen += n;
        len -= n;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }

    while (len >= (size_t)bw) {
        map_word datum = map_word_load(map, buf);
        ret = do_write_oneword(map, &cfi->chips[chipnum], ofs, datum);
        if (ret)
            return ret;

        ofs += bw;
        buf += bw;
        *retlen += bw;
        len -= bw;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }

    // A tail shorter than a word: merged into the word at its start.
    if (len) {
        map_word tmp_buf;
        ret = read_old_word(map, &cfi->chips[chipnum], ofs, &tmp_buf);
        if (ret)
            return ret;
        tmp_buf = map_word_load_partial(map, tmp_buf, buf, 0, (int)len);
        ret = do_write_oneword(map, &cfi->chips[chipnum], ofs, tmp_buf);
        if (ret)
            return ret;
        *retlen += len;
    }
    return 0;
}

int cfi_amdstd_write_buffers(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int bw = map->bankwidth;
    int wbufsize = cfi_interleave(cfi) << cfi->cfiq->MaxBufWriteSize;
    int ret;

    int chipnum = (int)(to >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(to - ((u64)chipnum << cfi->chipshift));

    if (ofs & (bw - 1)) {
        size_t local_len = (-ofs) & (bw - 1);
        if (local_len > len)
            local_len = len;
        ret = cfi_amdstd_write_words(mtd, ofs + ((u64)chipnum << cfi->chipshift), local_len, retlen, buf);
        if (ret)
            return ret;
        ofs += local_len;
        buf += local_len;
        len -= local_len;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }

    // The buffer pays off from two words on; a load never crosses a page.
    while (len >= (size_t)bw * 2) {
        int size = wbufsize - (int)(ofs & (wbufsize - 1));
        if ((size_t)size > len)
            size = (int)len;
        if (size % bw)
            size -= size % bw;

        ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, buf, size);
        if (ret)
            return ret;

        ofs += size;
        buf += size;
        *retlen += size;
        len -= size;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }

    if (len) {
        size_t retlen_dregs = 0;
        ret = cfi_amdstd_write_words(mtd, ofs + ((u64)chipnum << cfi->chipshift), len, &retlen_dregs, buf);
        *retlen += retlen_dregs;
        return ret;
    }
    return 0;
}

int cfi_amdstd_erase_varsize(mtd_info* mtd, erase_info* instr)
{
    int ret = cfi_varsize_frob(mtd, do_erase_oneblock, (loff_t)instr->addr, (size_t)instr->len, nullptr);
    if (ret)
        return ret;
    instr->state = ERASE_STATE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

// Erases every chip set: a request for the whole device must leave none
// of it unerased.
int cfi_amdstd_erase_chip(mtd_info* mtd, erase_info* instr)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    if (instr->addr != 0 || instr->len != mtd->size)
        return -EINVAL;

    for (int i = 0; i < cfi->numchips; i++) {
        int ret = do_erase_chip(map, &cfi->chips[i]);
        if (ret)
            return ret;
    }
    instr->state = ERASE_STATE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

}  // namespace amdstd
