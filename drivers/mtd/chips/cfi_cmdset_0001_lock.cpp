// Command set 0001 block locking (lock bits, or the lock registers of
// firmware-hub chips), sync, system suspend and resume with the lock states
// of chips that lock every block at power-up, the reboot reset and the
// teardown.
#include "cfi_cmdset_0001.h"

#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/slab.h>

namespace intelext {

namespace {

// The per-block lock routine is told what to do by one of these.
const int DO_XXLOCK_ONEBLOCK_LOCK = 1;
const int DO_XXLOCK_ONEBLOCK_UNLOCK = 2;

struct fwh_xxlock_thunk {
    u8 val;
    flstate state;
};

const fwh_xxlock_thunk FWH_XXLOCK_ONEBLOCK_LOCK = {0x1, FL_LOCKING};
const fwh_xxlock_thunk FWH_XXLOCK_ONEBLOCK_UNLOCK = {0x0, FL_UNLOCKING};

bool instant_locking(cfi_private* cfi)
{
    cfi_pri_intelext* extp = extp_of(cfi);
    return extp && (extp->feature_support & (1u << 5));
}

int do_xxlock_oneblock(map_info* map, flchip* chip, unsigned long adr, int, void* thunk)
{
    cfi_private* cfi = cfi_of(map);
    int ret;

    adr += chip->start;
    mutex_lock(&chip->mutex);
    ret = chip_ready_wait(map, chip, adr, FL_LOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }

    enable_vpp(map);
    map_write(map, CMD(map, cfi, 0x60), adr);
    if (thunk == &DO_XXLOCK_ONEBLOCK_LOCK) {
        map_write(map, CMD(map, cfi, 0x01), adr);
        chip->state = FL_LOCKING;
    } else {
        map_write(map, CMD(map, cfi, 0xD0), adr);
        chip->state = FL_UNLOCKING;
    }

    // Chips with instant individual locking need no delay.
    unsigned int typ = instant_locking(cfi) ? 0 : 1500;
    ret = inval_cache_and_wait_for_operation(map, chip, adr, 0, 0, typ, typ * 1000);
    if (ret) {
        map_write(map, CMD(map, cfi, 0x70), adr);
        chip->state = FL_STATUS;
        printk(KERN_ERR "%s: block unlock error: (status timeout)\n", map->name);
    }

    disable_vpp(map);
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

// The lock status a chip shows in identifier mode at word 2 of the block:
// non-zero when locked.  The query is serialised like every other command
// sequence; the chip is left in identifier mode, which the next read
// leaves again.  A chip parked for system suspend is not woken for it:
// -EAGAIN.
int do_getlockstatus_oneblock(map_info* map, flchip* chip, unsigned long adr, int, void*)
{
    cfi_private* cfi = cfi_of(map);
    int ofs_factor = cfi->interleave * cfi->device_type;

    adr += chip->start;
    mutex_lock(&chip->mutex);
    if (chip->state == FL_PM_SUSPENDED) {
        mutex_unlock(&chip->mutex);
        return -EAGAIN;
    }
    int ret = get_chip(map, chip, adr, FL_READY);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    map_write(map, CMD(map, cfi, 0x90), adr + 2 * ofs_factor);
    chip->state = FL_JEDEC_QUERY;
    int status = cfi_read_query(map, adr + 2 * ofs_factor);
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return status;
}

// A firmware-hub chip's lock register of a 64 KiB block lies 4 MiB below
// the block, at byte 2.  These are register writes: no status to poll.
int fwh_xxlock_oneblock(map_info* map, flchip* chip, unsigned long adr, int, void* thunk)
{
    cfi_private* cfi = cfi_of(map);
    auto* xxlt = static_cast<const fwh_xxlock_thunk*>(thunk);

    if (chip->start < 0x400000)
        return -EIO;

    adr = (adr & ~0xfffful) + 2 + chip->start - 0x400000;

    mutex_lock(&chip->mutex);
    int ret = chip_ready_wait(map, chip, adr, FL_LOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }
    flstate state = chip->state;
    chip->state = xxlt->state;
    map_write(map, CMD(map, cfi, xxlt->val), adr);
    chip->state = state;
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return 0;
}

void cfi_intelext_save_locks(mtd_info* mtd)
{
    for (int i = 0; i < mtd->numeraseregions; i++) {
        mtd_erase_region* region = &mtd->eraseregions[i];
        if (!region->lockmap)
            continue;
        for (u32 block = 0; block < region->numblocks; block++) {
            u32 len = region->erasesize;
            u64 adr = region->offset + (u64)block * len;
            int status = cfi_varsize_frob(mtd, do_getlockstatus_oneblock, (loff_t)adr, len, nullptr);
            // A chip parked already keeps the states saved when it was.
            if (status < 0)
                continue;
            if (status)
                set_bit(block, region->lockmap);
            else
                clear_bit(block, region->lockmap);
        }
    }
}

void cfi_intelext_restore_locks(mtd_info* mtd)
{
    for (int i = 0; i < mtd->numeraseregions; i++) {
        mtd_erase_region* region = &mtd->eraseregions[i];
        if (!region->lockmap)
            continue;
        for (unsigned long block = find_next_zero_bit(region->lockmap, region->numblocks, 0);
             block < region->numblocks; block = find_next_zero_bit(region->lockmap, region->numblocks, block + 1)) {
            u32 len = region->erasesize;
            cfi_intelext_unlock(mtd, region->offset + (u64)block * len, len);
        }
    }
}

}  // namespace

int cfi_intelext_lock(mtd_info* mtd, u64 ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_xxlock_oneblock, (loff_t)ofs, (size_t)len,
                            const_cast<int*>(&DO_XXLOCK_ONEBLOCK_LOCK));
}

int cfi_intelext_unlock(mtd_info* mtd, u64 ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_xxlock_oneblock, (loff_t)ofs, (size_t)len,
                            const_cast<int*>(&DO_XXLOCK_ONEBLOCK_UNLOCK));
}

int cfi_intelext_is_locked(mtd_info* mtd, u64 ofs, u64 len)
{
    int ret = cfi_varsize_frob(mtd, do_getlockstatus_oneblock, (loff_t)ofs, (size_t)len, nullptr);
    if (ret < 0)
        return ret;
    return ret ? 1 : 0;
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

void cfi_intelext_sync(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int i;
    int ret = 0;

    for (i = 0; !ret && i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        ret = chip_ready_wait(map, chip, chip->start, FL_SYNCING);
        if (!ret) {
            chip->oldstate = chip->state;
            chip->state = FL_SYNCING;
            // Nobody can use the chip now, so nobody needs waking.
        }
        mutex_unlock(&chip->mutex);
    }

    for (i--; i >= 0; i--) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (chip->state == FL_SYNCING) {
            chip->state = chip->oldstate;
            chip->oldstate = FL_READY;
            wake_up(&chip->wq);
        }
        mutex_unlock(&chip->mutex);
    }
}

int cfi_intelext_suspend(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int i;
    int ret = 0;

    if ((mtd->flags & MTD_FLAG_POWERUP_LOCK) && instant_locking(cfi))
        cfi_intelext_save_locks(mtd);

    for (i = 0; !ret && i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        switch (chip->state) {
        case FL_READY:
        case FL_STATUS:
        case FL_CFI_QUERY:
        case FL_JEDEC_QUERY:
            if (chip->oldstate == FL_READY) {
                // A known state before the power goes.
                map_write(map, CMD(map, cfi, 0xFF), cfi->chips[i].start);
                chip->oldstate = chip->state;
                chip->state = FL_PM_SUSPENDED;
            } else {
                printk(KERN_NOTICE "Flash device refused suspend due to pending operation (oldstate %d)\n",
                       chip->oldstate);
                ret = -EAGAIN;
            }
            break;
        case FL_PM_SUSPENDED:
            break;
        default:
            printk(KERN_NOTICE "Flash device refused suspend due to active operation (state %d)\n", chip->state);
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&chip->mutex);
    }

    if (ret) {
        for (i--; i >= 0; i--) {
            flchip* chip = &cfi->chips[i];
            mutex_lock(&chip->mutex);
            if (chip->state == FL_PM_SUSPENDED) {
                chip->state = chip->oldstate;
                chip->oldstate = FL_READY;
                wake_up(&chip->wq);
            }
            mutex_unlock(&chip->mutex);
        }
    }
    return ret;
}

void cfi_intelext_resume(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    for (int i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (chip->state == FL_PM_SUSPENDED) {
            // The chip may have lost power: back to a known state.
            map_write(map, CMD(map, cfi, 0xFF), cfi->chips[i].start);
            chip->oldstate = chip->state = FL_READY;
            wake_up(&chip->wq);
        }
        mutex_unlock(&chip->mutex);
    }

    // A chip that lost power locked every block: unlock those that were
    // unlocked before.
    if ((mtd->flags & MTD_FLAG_POWERUP_LOCK) && instant_locking(cfi))
        cfi_intelext_restore_locks(mtd);
}

// Parks every chip in read-array mode for the boot loader of the next
// start; the device takes no operation afterwards.
int cfi_intelext_reset(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    for (int i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (!get_chip(map, chip, chip->start, FL_SHUTDOWN)) {
            map_write(map, CMD(map, cfi, 0xff), chip->start);
            chip->state = FL_SHUTDOWN;
            put_chip(map, chip, chip->start);
        }
        mutex_unlock(&chip->mutex);
    }
    return 0;
}

int cfi_intelext_reboot(notifier_block* nb, unsigned long, void*)
{
    mtd_info* mtd = container_of(nb, mtd_info, reboot_notifier);
    cfi_intelext_reset(mtd);
    return NOTIFY_DONE;
}

void cfi_intelext_destroy(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    cfi_intelext_reset(mtd);
    unregister_reboot_notifier(&mtd->reboot_notifier);
    kfree(cfi->cmdset_priv);
    kfree(cfi->cfiq);
    kfree(cfi->chips[0].priv);
    kfree(cfi);
    for (int i = 0; i < mtd->numeraseregions; i++)
        kfree(mtd->eraseregions[i].lockmap);
    kfree(mtd->eraseregions);
}

}  // namespace intelext
