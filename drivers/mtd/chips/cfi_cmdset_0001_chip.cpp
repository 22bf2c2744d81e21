// Command set 0001 chip arbitration and status waiting.  Every operation
// runs in the frame: chip mutex, get_chip for its mode, commands, the timed
// status wait, put_chip, mutex released.  Reads may suspend a running
// erase, and on chips with hardware partitions the partitions take turns
// with the one program/erase engine.
#include "cfi_cmdset_0001.h"

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/timer.h>
#include <asm/delay.h>

namespace intelext {

namespace {

// Wakes every partition of the physical chip behind shared: a sleeper in
// get_chip waits for an erase that belongs to another partition.
void wake_partitions(map_info* map, shared_chip* shared)
{
    cfi_private* cfi = cfi_of(map);
    for (int i = 0; i < cfi->numchips; i++)
        if (cfi->chips[i].priv == shared)
            wake_up(&cfi->chips[i].wq);
}

}  // namespace

int chip_ready(map_info* map, flchip* chip, unsigned long adr, int mode)
{
    cfi_private* cfi = cfi_of(map);
    cfi_pri_intelext* cfip = extp_of(cfi);
    map_word status_OK = CMD(map, cfi, 0x80);
    map_word status_PWS = CMD(map, cfi, 0x01);
    unsigned long timeo = jiffies + HZ;
    map_word status;

    // A chip with an operation suspended on it is not parked by sync.
    if (mode == FL_SYNCING && chip->oldstate != FL_READY)
        goto sleep;

    switch (chip->state) {
    case FL_STATUS:
        status = map_read(map, adr);
        if (map_word_andequal(map, status, status_OK))
            return 0;
        // Another partition programming is no conflict for this one.
        if (chip->priv && map_word_andequal(map, status, status_PWS))
            return 0;
        mutex_unlock(&chip->mutex);
        cfi_udelay(1);
        mutex_lock(&chip->mutex);
        // Someone else may have used the chip meanwhile.
        return -EAGAIN;

    case FL_READY:
    case FL_CFI_QUERY:
    case FL_JEDEC_QUERY:
        return 0;

    case FL_ERASING:
        if (!cfip || !(cfip->feature_support & 2) ||
            !(mode == FL_READY || mode == FL_POINT || (mode == FL_WRITING && (cfip->after_suspend_support & 1))))
            goto sleep;

        // Suspend, then read status: a chip that had already finished
        // would otherwise show the array.
        map_write(map, CMD(map, cfi, 0xB0), adr);
        map_write(map, CMD(map, cfi, 0x70), adr);
        chip->oldstate = FL_ERASING;
        chip->state = FL_ERASE_SUSPENDING;
        chip->erase_suspended = 1;
        for (;;) {
            status = map_read(map, adr);
            if (map_word_andequal(map, status, status_OK))
                break;
            if (time_after(jiffies, timeo)) {
                // Resume and give up.
                put_chip(map, chip, adr);
                printk(KERN_ERR "%s: Chip not ready after erase suspended: status = 0x%lx\n", map->name,
                       (unsigned long)status.x);
                return -EIO;
            }
            // Nobody touches a chip in FL_ERASE_SUSPENDING.
            mutex_unlock(&chip->mutex);
            cfi_udelay(1);
            mutex_lock(&chip->mutex);
        }
        chip->state = FL_STATUS;
        return 0;

    case FL_SHUTDOWN:
        return -EIO;

    case FL_POINT:
        // Reads go on beside a direct mapping with nothing suspended.
        if (mode == FL_READY && chip->oldstate == FL_READY)
            return 0;
        goto sleep;

    default:
    sleep:
        sleep_on_chip(chip);
        return -EAGAIN;
    }
}

int get_chip(map_info* map, flchip* chip, unsigned long adr, int mode)
{
retry:
    if (chip->priv && (mode == FL_WRITING || mode == FL_ERASING || mode == FL_SHUTDOWN) &&
        chip->state != FL_SYNCING) {
        // Partitions share one program/erase engine: take it over from
        // the partition that has it, suspending its erase if it can.
        auto* shared = static_cast<shared_chip*>(chip->priv);
        mutex_lock(&shared->lock);
        flchip* contender = shared->write_owner;
        if (contender && contender != chip) {
            // The contender's mutex is only tried here: its owner may be
            // waiting for the shared lock.
            int locked = mutex_trylock(&contender->mutex);
            mutex_unlock(&shared->lock);
            if (!locked) {
                // A release may have handed that mutex to a sleeper on
                // this CPU, which only runs if we let it.
                cond_resched();
                goto retry;
            }
            mutex_unlock(&chip->mutex);
            int ret = chip_ready(map, contender, contender->start, mode);
            mutex_lock(&chip->mutex);
            if (ret == -EAGAIN) {
                mutex_unlock(&contender->mutex);
                goto retry;
            }
            if (ret) {
                mutex_unlock(&contender->mutex);
                return ret;
            }
            mutex_lock(&shared->lock);
            // A partition parked by sync must not take the engine: give
            // the contender back its erase and look again.
            if (chip->state == FL_SYNCING) {
                mutex_unlock(&shared->lock);
                put_chip(map, contender, contender->start);
                mutex_unlock(&contender->mutex);
                goto retry;
            }
            mutex_unlock(&contender->mutex);
        }

        // One suspended erase per chip: a second erase waits.
        if (mode == FL_ERASING && shared->erase_owner && shared->erase_owner->oldstate == FL_ERASING) {
            mutex_unlock(&shared->lock);
            sleep_on_chip(chip);
            goto retry;
        }

        shared->write_owner = chip;
        if (mode == FL_ERASING)
            shared->erase_owner = chip;
        mutex_unlock(&shared->lock);
    }

    int ret = chip_ready(map, chip, adr, mode);
    if (ret == -EAGAIN)
        goto retry;
    return ret;
}

void put_chip(map_info* map, flchip* chip, unsigned long adr)
{
    cfi_private* cfi = cfi_of(map);

    if (chip->priv) {
        auto* shared = static_cast<shared_chip*>(chip->priv);
        mutex_lock(&shared->lock);
        if (shared->write_owner == chip && chip->oldstate == FL_READY) {
            // Done with the engine: back to the partition whose erase was
            // suspended for us, if any.
            shared->write_owner = shared->erase_owner;
            flchip* lender = shared->write_owner;
            if (lender && lender != chip) {
                // The lender's mutex is never waited for under the shared
                // lock, nor together with this chip's.
                mutex_unlock(&shared->lock);
                mutex_unlock(&chip->mutex);
                mutex_lock(&lender->mutex);
                put_chip(map, lender, lender->start);
                mutex_unlock(&lender->mutex);
                mutex_lock(&chip->mutex);
                wake_up(&chip->wq);
                return;
            }
            shared->erase_owner = nullptr;
            shared->write_owner = nullptr;
        } else if (shared->erase_owner == chip && shared->write_owner != chip) {
            // Our erase is suspended and another partition is writing: we
            // have nothing to resume.
            mutex_unlock(&shared->lock);
            wake_up(&chip->wq);
            return;
        }
        mutex_unlock(&shared->lock);
    }

    switch (chip->oldstate) {
    case FL_ERASING:
        // Resume; read status works on a chip still erasing and puts one
        // that has finished into status mode.
        map_write(map, CMD(map, cfi, 0xd0), adr);
        map_write(map, CMD(map, cfi, 0x70), adr);
        chip->oldstate = FL_READY;
        chip->state = FL_ERASING;
        if (chip->priv)
            wake_partitions(map, static_cast<shared_chip*>(chip->priv));
        break;
    case FL_READY:
    case FL_STATUS:
    case FL_JEDEC_QUERY:
        break;
    default:
        printk(KERN_ERR "%s: %s() called with oldstate %d!!\n", map->name, __func__, chip->oldstate);
    }
    wake_up(&chip->wq);
}

int inval_cache_and_wait_for_operation(map_info* map, flchip* chip, unsigned long cmd_adr, unsigned long inval_adr,
                                       int inval_len, unsigned int chip_op_time, unsigned int chip_op_time_max)
{
    cfi_private* cfi = cfi_of(map);
    map_word status_OK = CMD(map, cfi, 0x80);
    int chip_state = chip->state;

    mutex_unlock(&chip->mutex);
    if (inval_len && map->inval_cache)
        map->inval_cache(map, inval_adr, inval_len);
    mutex_lock(&chip->mutex);

    unsigned int timeo = chip_op_time_max ? chip_op_time_max : 500000;
    unsigned int reset_timeo = timeo;
    unsigned int sleep_time = chip_op_time / 2;

    for (;;) {
        if (chip->state != chip_state) {
            // Someone suspended the operation.
            sleep_on_chip(chip);
            continue;
        }

        map_word status = map_read(map, cmd_adr);
        if (map_word_andequal(map, status, status_OK))
            break;

        // Time spent suspended does not count.
        if (chip->erase_suspended && chip_state == FL_ERASING) {
            timeo = reset_timeo;
            chip->erase_suspended = 0;
        }
        if (chip->write_suspended && chip_state == FL_WRITING) {
            timeo = reset_timeo;
            chip->write_suspended = 0;
        }
        if (!timeo) {
            map_write(map, CMD(map, cfi, 0x70), cmd_adr);
            chip->state = FL_STATUS;
            return -ETIME;
        }

        mutex_unlock(&chip->mutex);
        if (sleep_time >= 1000000 / HZ) {
            // Half the typical time or more left: sleep instead of spinning.
            msleep(sleep_time / 1000);
            timeo = timeo > sleep_time ? timeo - sleep_time : 0;
            sleep_time = 1000000 / HZ;
        } else {
            udelay(1);
            cond_resched();
            timeo--;
        }
        mutex_lock(&chip->mutex);
    }

    chip->state = FL_STATUS;
    return 0;
}

}  // namespace intelext
