// Command set 0002 reads, the one-time SecSi area, the two block-locking
// schemes, the write of the panic path, power management, the reboot
// reset and the teardown.
#include "cfi_cmdset_0002.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/slab.h>
#include <asm/delay.h>

namespace amdstd {

namespace {

constexpr int MAX_WORD_RETRIES = 3;
constexpr unsigned long uWriteTimeout = 2;
// Reset-and-poll cycles the panic path gives a chip that stays busy.
constexpr int PANIC_WAIT_CYCLES = 10;

int do_read_onechip(map_info* map, flchip* chip, unsigned long adr, size_t len, u8* buf)
{
    cfi_private* cfi = cfi_of(map);
    adr += chip->start;
    unsigned long cmd_addr = adr & ~(unsigned long)(map->bankwidth - 1);

    mutex_lock(&chip->mutex);
    int ret = get_chip(map, chip, cmd_addr, FL_READY);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    if (chip->state != FL_POINT && chip->state != FL_READY) {
        map_write(map, CMD(map, cfi, 0xF0), cmd_addr);
        chip->state = FL_READY;
    }
    map_copy_from(map, buf, adr, len);
    put_chip(map, chip, cmd_addr);
    mutex_unlock(&chip->mutex);
    return 0;
}

int do_read_secsi_onechip(map_info* map, flchip* chip, unsigned long adr, size_t len, u8* buf)
{
    cfi_private* cfi = cfi_of(map);

    mutex_lock(&chip->mutex);
    while (chip->state != FL_READY) {
        // Shut down for reboot: it never becomes idle again.
        if (chip->state == FL_SHUTDOWN) {
            mutex_unlock(&chip->mutex);
            return -EIO;
        }
        sleep_on_chip(chip);
    }

    adr += chip->start;
    // The chip shows the SecSi sector in place of the array until the exit
    // command; the mutex keeps everyone else out meanwhile.
    chip->state = FL_READY;
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0x88, cfi->addr_unlock1, chip->start, map, cfi);
    map_copy_from(map, buf, adr, len);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0x90, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x00, cfi->addr_unlock1, chip->start, map, cfi);

    wake_up(&chip->wq);
    mutex_unlock(&chip->mutex);
    return 0;
}

int do_atmel_lock(map_info* map, flchip* chip, unsigned long adr, int, void*)
{
    cfi_private* cfi = cfi_of(map);

    mutex_lock(&chip->mutex);
    int ret = get_chip(map, chip, adr + chip->start, FL_LOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    chip->state = FL_LOCKING;
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0x80, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    map_write(map, CMD(map, cfi, 0x40), chip->start + adr);
    chip->state = FL_READY;
    put_chip(map, chip, adr + chip->start);
    mutex_unlock(&chip->mutex);
    return 0;
}

int do_atmel_unlock(map_info* map, flchip* chip, unsigned long adr, int, void*)
{
    cfi_private* cfi = cfi_of(map);

    mutex_lock(&chip->mutex);
    int ret = get_chip(map, chip, adr + chip->start, FL_UNLOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    chip->state = FL_UNLOCKING;
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    map_write(map, CMD(map, cfi, 0x70), chip->start + adr);
    chip->state = FL_READY;
    put_chip(map, chip, adr + chip->start);
    mutex_unlock(&chip->mutex);
    return 0;
}

struct fwh_xxlock_thunk {
    u8 val;
    flstate state;
};

const fwh_xxlock_thunk FWH_XXLOCK_ONEBLOCK_LOCK = {0x1, FL_LOCKING};
const fwh_xxlock_thunk FWH_XXLOCK_ONEBLOCK_UNLOCK = {0x0, FL_UNLOCKING};

// A firmware-hub chip's lock register of a 64 KiB block lies 4 MiB below
// the block, at byte 2.
int fwh_xxlock_oneblock(map_info* map, flchip* chip, unsigned long adr, int, void* thunk)
{
    cfi_private* cfi = cfi_of(map);
    auto* xxlt = static_cast<const fwh_xxlock_thunk*>(thunk);

    if (chip->start < 0x400000)
        return -EIO;

    adr = ((adr & ~0xfffful) | 0x2) + chip->start - 0x400000;

    mutex_lock(&chip->mutex);
    int ret = get_chip(map, chip, adr, FL_LOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }
    chip->oldstate = chip->state;
    chip->state = xxlt->state;
    map_write(map, CMD(map, cfi, xxlt->val), adr);
    chip->state = chip->oldstate;
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return 0;
}

// The panic path may find the chip in the middle of anything: it resets it
// and polls until it answers, a bounded number of times.
int cfi_amdstd_panic_wait(map_info* map, flchip* chip, unsigned long adr)
{
    cfi_private* cfi = cfi_of(map);

    if (chip->state == FL_READY && chip_ready(map, adr))
        return 0;

    for (int cycle = 0; cycle < PANIC_WAIT_CYCLES; cycle++) {
        map_write(map, CMD(map, cfi, 0xF0), chip->start);
        for (unsigned int i = 0; i < jiffies_to_usecs(uWriteTimeout); i++) {
            if (chip_ready(map, adr))
                return 0;
            udelay(1);
        }
    }
    return -EBUSY;
}

int do_panic_write_oneword(map_info* map, flchip* chip, unsigned long adr, map_word datum)
{
    cfi_private* cfi = cfi_of(map);
    int retry_cnt = 0;
    int ret;

    adr += chip->start;
    ret = cfi_amdstd_panic_wait(map, chip, adr);
    if (ret)
        return ret;

    if (map_word_equal(map, map_read(map, adr), datum))
        return 0;

    enable_vpp(map);
retry:
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi);
    cfi_send_gen_cmd(0xA0, cfi->addr_unlock1, chip->start, map, cfi);
    map_write(map, datum, adr);

    for (unsigned int i = 0; i < jiffies_to_usecs(uWriteTimeout); i++) {
        if (chip_ready(map, adr))
            break;
        udelay(1);
    }

    if (!chip_good(map, adr, datum)) {
        map_write(map, CMD(map, cfi, 0xF0), chip->start);
        if (++retry_cnt <= MAX_WORD_RETRIES)
            goto retry;
        ret = -EIO;
    }
    disable_vpp(map);
    return ret;
}

}  // namespace

int cfi_amdstd_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int ret = 0;

    int chipnum = (int)(from >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(from - ((u64)chipnum << cfi->chipshift));

    while (len) {
        if (chipnum >= cfi->numchips)
            break;
        unsigned long thislen;
        if ((len + ofs - 1) >> cfi->chipshift)
            thislen = (1ul << cfi->chipshift) - ofs;
        else
            thislen = len;

        ret = do_read_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf);
        if (ret)
            break;

        *retlen += thislen;
        len -= thislen;
        buf += thislen;
        ofs = 0;
        chipnum++;
    }
    return ret;
}

// Eight bytes of SecSi area per chip set, one after the other.  Chip sets
// shut down for reboot give -EIO rather than a wait without end.
int cfi_amdstd_secsi_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    int chipnum = (int)(from >> 3);
    unsigned long ofs = (unsigned long)(from & 7);

    while (len) {
        if (chipnum >= cfi->numchips)
            break;
        unsigned long thislen;
        if ((len + ofs - 1) >> 3)
            thislen = (1ul << 3) - ofs;
        else
            thislen = len;

        int ret = do_read_secsi_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf);
        if (ret)
            return ret;

        *retlen += thislen;
        len -= thislen;
        buf += thislen;
        ofs = 0;
        chipnum++;
    }
    return 0;
}

int cfi_atmel_lock(mtd_info* mtd, u64 ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_atmel_lock, (loff_t)ofs, (size_t)len, nullptr);
}

int cfi_atmel_unlock(mtd_info* mtd, u64 ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_atmel_unlock, (loff_t)ofs, (size_t)len, nullptr);
}

int fwh_lock_varsize(mtd_info* mtd, u64 ofs, u64 len)
{
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, (loff_t)ofs, (size_t)len,
                            const_cast<fwh_xxlock_thunk*>(&FWH_XXLOCK_ONEBLOCK_LOCK));
}

int fwh_unlock_varsize(mtd_info* mtd, u64 ofs, u64 len)
{
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, (loff_t)ofs, (size_t)len,
                            const_cast<fwh_xxlock_thunk*>(&FWH_XXLOCK_ONEBLOCK_UNLOCK));
}

// The write of the panic path: the word layout of cfi_amdstd_write_words
// without locks, recorded states or sleeping.
int cfi_amdstd_panic_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int bw = map->bankwidth;
    int ret;

    int chipnum = (int)(to >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(to - ((u64)chipnum << cfi->chipshift));
    unsigned long chipstart = cfi->chips[chipnum].start;

    if (ofs & (bw - 1)) {
        unsigned long bus_ofs = ofs & ~(unsigned long)(bw - 1);
        int i = (int)(ofs - bus_ofs);

        ret = cfi_amdstd_panic_wait(map, &cfi->chips[chipnum], bus_ofs + chipstart);
        if (ret)
            return ret;
        map_word tmp_buf = map_read(map, bus_ofs + chipstart);
        int n = min_t(int, (int)len, bw - i);
        tmp_buf = map_word_load_partial(map, tmp_buf, buf, i, n);

        ret = do_panic_write_oneword(map, &cfi->chips[chipnum], bus_ofs, tmp_buf);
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
            chipstart = cfi->chips[chipnum].start;
        }
    }

    while (len >= (size_t)bw) {
        map_word datum = map_word_load(map, buf);
        ret = do_panic_write_oneword(map, &cfi->chips[chipnum], ofs, datum);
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
            chipstart = cfi->chips[chipnum].start;
        }
    }

    if (len) {
        ret = cfi_amdstd_panic_wait(map, &cfi->chips[chipnum], ofs + chipstart);
        if (ret)
            return ret;
        map_word tmp_buf = map_read(map, ofs + chipstart);
        tmp_buf = map_word_load_partial(map, tmp_buf, buf, 0, (int)len);
        ret = do_panic_write_oneword(map, &cfi->chips[chipnum], ofs, tmp_buf);
        if (ret)
            return ret;
        *retlen += len;
    }
    return 0;
}

void cfi_amdstd_sync(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int i;

    for (i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        for (;;) {
            bool parked = true;
            switch (chip->state) {
            case FL_READY:
            case FL_STATUS:
            case FL_CFI_QUERY:
            case FL_JEDEC_QUERY:
                // Nobody can use the chip now, so nobody needs waking.
                chip->oldstate = chip->state;
                chip->state = FL_SYNCING;
                break;
            case FL_SYNCING:
            // Shut down for reboot: no operation will run on it again.
            case FL_SHUTDOWN:
                break;
            default:
                parked = false;
                break;
            }
            if (parked)
                break;
            // Busy: wait for the operation to end and look again.
            sleep_on_chip(chip);
        }
        mutex_unlock(&chip->mutex);
    }

    for (i--; i >= 0; i--) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (chip->state == FL_SYNCING) {
            chip->state = chip->oldstate;
            wake_up(&chip->wq);
        }
        mutex_unlock(&chip->mutex);
    }
}

int cfi_amdstd_suspend(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int i;
    int ret = 0;

    for (i = 0; !ret && i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        switch (chip->state) {
        case FL_READY:
        case FL_STATUS:
        case FL_CFI_QUERY:
        case FL_JEDEC_QUERY:
            chip->oldstate = chip->state;
            chip->state = FL_PM_SUSPENDED;
            break;
        case FL_PM_SUSPENDED:
            break;
        default:
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&chip->mutex);
    }

    // A busy chip set refuses: the ones parked already are released.
    if (ret) {
        for (i--; i >= 0; i--) {
            flchip* chip = &cfi->chips[i];
            mutex_lock(&chip->mutex);
            if (chip->state == FL_PM_SUSPENDED) {
                chip->state = chip->oldstate;
                wake_up(&chip->wq);
            }
            mutex_unlock(&chip->mutex);
        }
    }
    return ret;
}

void cfi_amdstd_resume(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    for (int i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (chip->state == FL_PM_SUSPENDED) {
            chip->state = FL_READY;
            map_write(map, CMD(map, cfi, 0xF0), chip->start);
            wake_up(&chip->wq);
        } else {
            printk(KERN_ERR "Argh. Chip not in PM_SUSPENDED state upon resume()\n");
        }
        mutex_unlock(&chip->mutex);
    }
}

// Parks every chip set in read mode for the boot loader of the next start;
// the device takes no operation afterwards.
int cfi_amdstd_reset(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    for (int i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (!get_chip(map, chip, chip->start, FL_SHUTDOWN)) {
            map_write(map, CMD(map, cfi, 0xF0), chip->start);
            chip->state = FL_SHUTDOWN;
            put_chip(map, chip, chip->start);
        }
        mutex_unlock(&chip->mutex);
    }
    return 0;
}

int cfi_amdstd_reboot(notifier_block* nb, unsigned long, void*)
{
    mtd_info* mtd = container_of(nb, mtd_info, reboot_notifier);
    cfi_amdstd_reset(mtd);
    return NOTIFY_DONE;
}

void cfi_amdstd_destroy(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    cfi_amdstd_reset(mtd);
    unregister_reboot_notifier(&mtd->reboot_notifier);
    kfree(cfi->cmdset_priv);
    kfree(cfi->cfiq);
    kfree(cfi);
    kfree(mtd->eraseregions);
}

}  // namespace amdstd
