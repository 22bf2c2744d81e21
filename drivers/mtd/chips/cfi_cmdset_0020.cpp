// Command set 0020: NOR chips with a status register, a write buffer and
// per-block lock bits that one unlock command clears together.  Every
// operation arbitrates the chip itself under the chip's mutex: it waits
// for the chip to be idle, issues its commands and polls the status with
// deadlines in jiffies; a read suspends a running erase.
#include "cfi_cmdset.h"

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/jiffies.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uio.h>

namespace {

using namespace cfi_cmdset;

// Status register bits.
constexpr u8 SR_READY = 0x80, SR_ERASE = 0x20, SR_PROGRAM = 0x10, SR_VPP = 0x08, SR_LOCKED = 0x02;
// The union of the four bits above: 0x20 | 0x10 | 0x08 | 0x02 = 0x3a. A new error bit has to be
// added here too, or the write and erase paths will not notice it.
constexpr u8 SR_ERRORS = 0x3a;

// May be null: the entry point fills cmdset_priv only in CFI mode, so callers test the result
// before reading feature bits.
cfi_pri_intelext* extp_of(cfi_private* cfi) { return static_cast<cfi_pri_intelext*>(cfi->cmdset_priv); }

// True once the ready bit is set in the lanes of all interleaved chips; with two chips, one
// finished and one busy still counts as busy.
bool ready(map_info* map, cfi_private* cfi, map_word status)
{
    return map_word_andequal(map, status, CMD(map, cfi, SR_READY));
}

// The opposite quantifier to ready(): a single interleaved chip showing one bit of the mask is
// enough, so an error on one chip of the set is not lost.
bool any_set(map_info* map, cfi_private* cfi, map_word status, u8 mask)
{
    return map_word_bitsset(map, status, CMD(map, cfi, mask));
}

// The signed difference survives a wrap of jiffies. With jiffies three ticks before zero and a
// deadline of 5 after the wrap, the difference is -8, so the deadline is still ahead. A tick equal
// to the deadline does not count as past.
bool past(unsigned long deadline) { return (long)(jiffies - deadline) > 0; }

// Sleeps until the chip's queue is woken; the mutex is released on return.
void sleep_then_release(flchip* chip)
{
    // Called with the mutex held. The callers loop back, lock again and read the state afresh,
    // since several sleepers may be woken and another may take the chip first.
    sleep_on_chip(chip);
    mutex_unlock(&chip->mutex);
}

// Between two status polls the chip is left to others for a moment.
void poll_pause(flchip* chip)
{
    // Callers set chip->state to a busy value before polling. That state, not the mutex, keeps
    // other operations out during the gap.
    mutex_unlock(&chip->mutex);
    cfi_udelay(1);
    mutex_lock(&chip->mutex);
}

// An erase, lock or unlock that did not end in time: the chip back in
// status mode, the report, the voltage off and the chip released.
int long_op_timed_out(map_info* map, flchip* chip, unsigned long adr, map_word status, const char* what)
{
    cfi_private* cfi = cfi_of(map);
    // Called with the mutex held and the voltage on, and gives up both, so callers return its
    // result directly. The report shows the last polled status beside a fresh one read after this
    // command.
    map_write(map, CMD(map, cfi, 0x70), adr);
    chip->state = FL_STATUS;
    printk(KERN_ERR "waiting for %s to complete timed out. Xstatus = %lx, status = %lx.\n", what,
           (unsigned long)status.x, (unsigned long)map_read(map, adr).x);
    disable_vpp(map);
    mutex_unlock(&chip->mutex);
    return -EIO;
}

// Tells wait_idle which modes suit the caller, whether a running erase may be interrupted, and
// which message a timeout prints.
enum class idle_for { read, write, erase, lock, unlock };

// The first phase of every operation: the chip at cmd_adr made idle, its
// mutex held on success.  A read that meets an erase it may suspend comes
// back with *erasing set; *deadline is the second from the last restart.
int wait_idle(map_info* map, flchip* chip, unsigned long cmd_adr, idle_for op, unsigned long* deadline,
              bool* erasing = nullptr)
{
    cfi_private* cfi = cfi_of(map);
    cfi_pri_intelext* extp = extp_of(cfi);
    *deadline = jiffies + HZ;
    // Each pass takes the mutex anew and judges the state from scratch. Success leaves the loop
    // with the mutex held; the timeout path returns with it released.
    for (;;) {
        mutex_lock(&chip->mutex);
        flstate state = chip->state;
        // A read needs array mode, and a buffer write issues its own command and polls afterwards,
        // so both accept FL_READY without a status check. Erase, lock and unlock go through status
        // mode first.
        if (state == FL_READY && (op == idle_for::read || op == idle_for::write))
            return 0;
        if (state == FL_READY || state == FL_CFI_QUERY || state == FL_JEDEC_QUERY) {
            // In array or query mode a bus read returns data instead of the status register, so
            // the chip must be switched before the poll below means anything.
            map_write(map, CMD(map, cfi, 0x70), cmd_adr);
            chip->state = FL_STATUS;
            state = FL_STATUS;
        }
        if (state == FL_STATUS) {
            map_word status = map_read(map, cmd_adr);
            if (ready(map, cfi, status)) {
                // A read goes on to copy from the array, so the chip leaves status mode here;
                // otherwise the copy would return status values. Other operations start from
                // FL_STATUS.
                if (op == idle_for::read) {
                    map_write(map, CMD(map, cfi, 0xff), cmd_adr);
                    chip->state = FL_READY;
                }
                return 0;
            }
            // Tested after the ready check, so a chip that finishes late but before this poll is
            // still accepted.
            if (past(*deadline)) {
                mutex_unlock(&chip->mutex);
                switch (op) {
                case idle_for::read:
                    printk(KERN_ERR "waiting for chip to be ready timed out in read. WSM status = %lx\n",
                           (unsigned long)status.x);
                    break;
                case idle_for::write:
                    printk(KERN_ERR "waiting for chip to be ready timed out in buffer write Xstatus = %lx, "
                                    "status = %lx\n",
                           (unsigned long)status.x, (unsigned long)map_read(map, cmd_adr).x);
                    break;
                case idle_for::erase: printk(KERN_ERR "waiting for chip to be ready timed out in erase\n"); break;
                case idle_for::lock: printk(KERN_ERR "waiting for chip to be ready timed out in lock\n"); break;
                case idle_for::unlock: printk(KERN_ERR "waiting for chip to be ready timed out in unlock\n"); break;
                }
                return -EIO;
            }
            // The mutex is dropped during the delay, so another caller may start an operation
            // meanwhile; the next pass therefore looks at the state again before polling.
            mutex_unlock(&chip->mutex);
            cfi_udelay(1);
            continue;
        }
        // Bit 1 of the feature word gates erase suspend. Without the extended table or that bit,
        // the read sleeps until the erase ends, as other operations do. The mutex stays held so
        // that the caller can suspend at once.
        if (state == FL_ERASING && op == idle_for::read && extp && (extp->feature_support & 2)) {
            *erasing = true;
            return 0;
        }
        // Someone else's operation: wait for it to end.
        sleep_then_release(chip);
        *deadline = jiffies + HZ;
    }
}

// Reads len bytes at adr, an offset within this chip; the range must not run past the chip, which
// cfi_staa_read ensures by splitting. A running erase is suspended, the data copied and the erase
// resumed before the mutex is released.
int do_read_onechip(map_info* map, flchip* chip, u64 adr, size_t len, u8* buf)
{
    cfi_private* cfi = cfi_of(map);
    adr += chip->start;
    // Commands go to a bus-word address while the copy uses the exact one: with a 4-byte bus, a
    // read at 0x1003 sends its commands to 0x1000.
    unsigned long cmd_addr = (unsigned long)adr & ~(unsigned long)(map->bankwidth - 1);
    unsigned long deadline;
    bool erasing = false;
    int ret = wait_idle(map, chip, cmd_addr, idle_for::read, &deadline, &erasing);
    if (ret)
        return ret;

    if (erasing) {
        map_write(map, CMD(map, cfi, 0xb0), cmd_addr);
        map_write(map, CMD(map, cfi, 0x70), cmd_addr);
        // oldstate records what to restore after the copy. The suspending state makes the erase
        // loop in do_erase_oneblock sleep instead of taking the ready bit of a suspended chip for
        // a finished erase.
        chip->oldstate = FL_ERASING;
        chip->state = FL_ERASE_SUSPENDING;
        for (;;) {
            map_word status = map_read(map, cmd_addr);
            if (ready(map, cfi, status))
                break;
            // The deadline still runs from wait_idle, so waiting for the suspend shares that one
            // second.
            if (past(deadline)) {
                // Giving up must leave the erase running: it is resumed, status mode is selected
                // again, and the wake-up lets the sleeping erase loop go back to polling.
                map_write(map, CMD(map, cfi, 0xd0), cmd_addr);
                map_write(map, CMD(map, cfi, 0x70), cmd_addr);
                chip->state = FL_ERASING;
                wake_up(&chip->wq);
                mutex_unlock(&chip->mutex);
                printk(KERN_ERR "Chip not ready after erase suspended: status = 0x%lx\n", (unsigned long)status.x);
                return -EIO;
            }
            poll_pause(chip);
        }
        map_write(map, CMD(map, cfi, 0xff), cmd_addr);
        // FL_READY during a suspended erase is not visible to others, because the mutex stays held
        // until the state is back to FL_ERASING. This also keeps sync and suspend from overwriting
        // oldstate.
        chip->state = FL_READY;
    }

    map_copy_from(map, buf, (unsigned long)adr, len);

    if (erasing) {
        chip->state = chip->oldstate;
        // Resume first, then status mode, because the erase loop polls the status register as soon
        // as it gets the mutex.
        map_write(map, CMD(map, cfi, 0xd0), cmd_addr);
        map_write(map, CMD(map, cfi, 0x70), cmd_addr);
    }
    // Wakes both the erase loop, if it was suspended, and operations queued in wait_idle.
    wake_up(&chip->wq);
    mutex_unlock(&chip->mutex);
    return 0;
}

// One load of the write buffer: len bytes at the chip offset adr, not
// crossing a buffer boundary.  A tail shorter than a bus word is padded
// with 0xff, which leaves those cells as they are.
int do_write_buffer(map_info* map, flchip* chip, unsigned long adr, const u8* buf, size_t len)
{
    cfi_private* cfi = cfi_of(map);
    const unsigned bw = map->bankwidth;
    // The start must lie on a bus word, since the data loop stores whole words. Only the tail may
    // be partial.
    if (adr & (bw - 1))
        return -EINVAL;
    // The query gives the per-chip buffer size as a power of two, and interleaving multiplies it:
    // two chips with a value of 5 give 2 << 5 = 64 bytes.
    unsigned long wbufsize = (unsigned long)cfi_interleave(cfi) << cfi->cfiq->MaxBufWriteSize;
    adr += chip->start;
    unsigned long cmd_adr = adr & ~(wbufsize - 1);

    unsigned long deadline;
    int ret = wait_idle(map, chip, cmd_adr, idle_for::write, &deadline);
    if (ret)
        return ret;

    enable_vpp(map);
    // Asks for the write buffer; the ready bit polled next tells whether it is available, not
    // whether a program has finished.
    map_write(map, CMD(map, cfi, 0xe8), cmd_adr);
    chip->state = FL_WRITING_TO_BUFFER;
    map_word status;
    for (int z = 0;;) {
        status = map_read(map, cmd_adr);
        if (ready(map, cfi, status))
            break;
        poll_pause(chip);
        // A bound by count rather than time: the 101st unready poll gives up. No data has been
        // loaded by then, so returning to status mode is enough.
        if (++z > 100) {
            disable_vpp(map);
            map_write(map, CMD(map, cfi, 0x70), cmd_adr);
            chip->state = FL_STATUS;
            mutex_unlock(&chip->mutex);
            printk(KERN_ERR "Chip not ready for buffer write. Xstatus = %lx\n", (unsigned long)status.x);
            return -EIO;
        }
    }

    size_t words = (len + bw - 1) / bw;
    // The chip takes the word count less one. Six bytes on a 4-byte bus are two words, so 1 is
    // sent; the second word holds two data bytes and two of 0xff.
    map_write(map, CMD(map, cfi, (u8)(words - 1)), cmd_adr);
    for (size_t z = 0; z < len; z += bw) {
        map_word datum = len - z >= bw ? map_word_load(map, buf + z)
                                       : map_word_load_partial(map, map_word_ff(map), buf + z, 0, (int)(len - z));
        map_write(map, datum, adr + z);
    }
    // The confirm command starts programming from the buffer. The state changes before the mutex
    // is dropped, so newcomers find the chip busy.
    map_write(map, CMD(map, cfi, 0xd0), cmd_adr);
    chip->state = FL_WRITING;

    mutex_unlock(&chip->mutex);
    // Sleeps through the expected programming time first, so that the polling below is short; the
    // estimate is tuned per chip after the loop.
    cfi_udelay(chip->buffer_write_time);
    mutex_lock(&chip->mutex);

    deadline = jiffies + HZ / 2;
    int polls = 0;
    for (;;) {
        if (chip->state != FL_WRITING) {
            // Suspended by someone: wait for the program to be resumed.
            sleep_on_chip(chip);
            // Time spent sleeping must not count against the program, so the half second starts
            // again.
            deadline = jiffies + HZ / 2;
            continue;
        }
        status = map_read(map, cmd_adr);
        if (ready(map, cfi, status))
            break;
        if (past(deadline)) {
            // Clears the status register before going back to status mode, so that old error bits
            // are not blamed on the next operation.
            map_write(map, CMD(map, cfi, 0x50), cmd_adr);
            map_write(map, CMD(map, cfi, 0x70), adr);
            chip->state = FL_STATUS;
            disable_vpp(map);
            mutex_unlock(&chip->mutex);
            printk(KERN_ERR "waiting for chip to be ready timed out in bufwrite\n");
            return -EIO;
        }
        mutex_unlock(&chip->mutex);
        cfi_udelay(1);
        polls++;
        mutex_lock(&chip->mutex);
    }

    // The first poll after the pause should usually find the chip done.
    if (!polls) {
        // Steers the delay to about one extra poll: from 128, no extra poll gives 127, one leaves
        // 128 and two or more give 129. The estimate does not drop below 1.
        if (chip->buffer_write_time > 1)
            chip->buffer_write_time--;
    } else if (polls > 1) {
        chip->buffer_write_time++;
    }

    disable_vpp(map);
    chip->state = FL_STATUS;
    // The ready bit says only that the program ended; success is decided by the error bits of that
    // same last status. They are cleared afterwards, and a locked block is reported as -EROFS
    // rather than -EIO.
    if (any_set(map, cfi, status, SR_ERRORS)) {
        map_write(map, CMD(map, cfi, 0x50), cmd_adr);
        map_write(map, CMD(map, cfi, 0x70), adr);
        wake_up(&chip->wq);
        mutex_unlock(&chip->mutex);
        return any_set(map, cfi, status, SR_LOCKED) ? -EROFS : -EIO;
    }
    wake_up(&chip->wq);
    mutex_unlock(&chip->mutex);
    return 0;
}

// Erases the block at adr, an offset within the chip. The signature, with its two unused
// parameters, is the callback form cfi_varsize_frob expects. A failed erase is repeated from the
// idle wait onwards, with the mutex released in between.
int do_erase_oneblock(map_info* map, flchip* chip, unsigned long adr, int, void*)
{
    cfi_private* cfi = cfi_of(map);
    adr += chip->start;
    int retries = 3;

    for (;;) {
        unsigned long deadline;
        int ret = wait_idle(map, chip, adr, idle_for::erase, &deadline);
        if (ret)
            return ret;

        enable_vpp(map);
        // Clears leftover error bits first, so those read at the end belong to this erase. The
        // next two commands are the erase setup and its confirmation.
        map_write(map, CMD(map, cfi, 0x50), adr);
        map_write(map, CMD(map, cfi, 0x20), adr);
        map_write(map, CMD(map, cfi, 0xd0), adr);
        chip->state = FL_ERASING;
        mutex_unlock(&chip->mutex);
        // A block erase is slow, so the first second is slept through without the mutex; reads may
        // suspend the erase in that time.
        msleep(1000);
        mutex_lock(&chip->mutex);

        deadline = jiffies + HZ * 20;
        map_word status;
        for (;;) {
            if (chip->state != FL_ERASING) {
                // A read suspended the erase: wait until it resumes it.
                sleep_on_chip(chip);
                // The allowance of 20 seconds restarts after a suspension, because the erase made
                // no progress while the read had the chip.
                deadline = jiffies + HZ * 20;
                continue;
            }
            status = map_read(map, adr);
            if (ready(map, cfi, status))
                break;
            if (past(deadline))
                return long_op_timed_out(map, chip, adr, status, "erase");
            poll_pause(chip);
        }

        disable_vpp(map);
        map_write(map, CMD(map, cfi, 0x70), adr);
        chip->state = FL_STATUS;
        status = map_read(map, adr);
        ret = 0;
        if (any_set(map, cfi, status, SR_ERRORS)) {
            u8 chipstatus = (u8)status.x;
            // The low byte is one chip's status. If repeating it over the lanes does not give the
            // whole word, the chips disagree and their bytes are ORed together. With a 4-byte bus
            // and two chips, 0x00a00080 gives 0x80 | 0xa0 = 0xa0.
            if (!map_word_equal(map, status, CMD(map, cfi, chipstatus))) {
                unsigned chipwidth = map->bankwidth / cfi_interleave(cfi);
                for (unsigned w = 1; w < (unsigned)cfi_interleave(cfi); w++)
                    chipstatus |= (u8)(status.x >> (8 * chipwidth * w));
                printk(KERN_WARNING "Status is not identical for all chips: 0x%lx. Merging to give 0x%02x\n",
                       (unsigned long)status.x, chipstatus);
            }
            map_write(map, CMD(map, cfi, 0x50), adr);
            map_write(map, CMD(map, cfi, 0x70), adr);
            // Both bits together mean a bad command sequence, so the pair is tested before the
            // erase bit alone; otherwise such an error would be retried as a failed erase.
            if ((chipstatus & (SR_ERASE | SR_PROGRAM)) == (SR_ERASE | SR_PROGRAM)) {
                printk(KERN_NOTICE "Chip reports improper command sequence: status 0x%x\n", chipstatus);
                ret = -EIO;
            } else if (chipstatus & SR_LOCKED) {
                ret = -EROFS;
            } else if (chipstatus & SR_VPP) {
                printk(KERN_WARNING "Chip reports voltage low on erase: status 0x%x\n", chipstatus);
                ret = -EIO;
            } else if (chipstatus & SR_ERASE) {
                // Post-decrement with a start of 3 allows three retries, so four attempts in
                // total. Locked blocks and low voltage are caught above and not retried.
                if (retries--) {
                    pr_debug("Chip erase failed at 0x%08lx: status 0x%x. Retrying...\n", adr, chipstatus);
                    chip->state = FL_STATUS;
                    mutex_unlock(&chip->mutex);
                    continue;
                }
                pr_debug("Chip erase failed at 0x%08lx: status 0x%x\n", adr, chipstatus);
                ret = -EIO;
            }
        }
        wake_up(&chip->wq);
        mutex_unlock(&chip->mutex);
        return ret;
    }
}

// Lock and unlock differ in the second command byte and in the state shown to others. Neither
// state can be suspended, so unlike the erase loop this one does not recheck chip->state after a
// pause.
int do_lock_or_unlock(map_info* map, flchip* chip, unsigned long adr, bool lock)
{
    cfi_private* cfi = cfi_of(map);
    adr += chip->start;
    unsigned long deadline;
    int ret = wait_idle(map, chip, adr, lock ? idle_for::lock : idle_for::unlock, &deadline);
    if (ret)
        return ret;

    enable_vpp(map);
    map_write(map, CMD(map, cfi, 0x60), adr);
    map_write(map, CMD(map, cfi, lock ? 0x01 : 0xd0), adr);
    chip->state = lock ? FL_LOCKING : FL_UNLOCKING;
    mutex_unlock(&chip->mutex);
    msleep(1000);
    mutex_lock(&chip->mutex);

    deadline = jiffies + HZ * 2;
    for (;;) {
        map_word status = map_read(map, adr);
        if (ready(map, cfi, status))
            break;
        if (past(deadline))
            return long_op_timed_out(map, chip, adr, status, lock ? "lock" : "unlock");
        poll_pause(chip);
    }
    chip->state = FL_STATUS;
    disable_vpp(map);
    wake_up(&chip->wq);
    mutex_unlock(&chip->mutex);
    return 0;
}

// States with no operation under way, in which sync and suspend may take the chip and later put
// the saved state back.
bool parkable(flstate s) { return s == FL_READY || s == FL_STATUS || s == FL_CFI_QUERY || s == FL_JEDEC_QUERY; }

// Splits the range at chip boundaries. Running past the last chip ends the loop with 0, and
// *retlen shows how much was read; it is added to, so the caller must have set it to zero.
int cfi_staa_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int chipnum = (int)(from >> cfi->chipshift);
    u64 ofs = from - ((u64)chipnum << cfi->chipshift);
    int ret = 0;

    while (len) {
        if (chipnum >= cfi->numchips)
            break;
        size_t thislen = len;
        // Nonzero when the last byte lies beyond this chip. With 1 MiB chips, 0x20 bytes from
        // 0xffff0 are split into 0x10 here and 0x10 at the start of the next chip.
        if ((len + ofs - 1) >> cfi->chipshift)
            thislen = (size_t)((1ull << cfi->chipshift) - ofs);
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

// Cuts the data into loads that do_write_buffer accepts. With a 32-byte buffer, 48 bytes from
// offset 0x1c go out as 4, 32 and 12. On an error, *retlen holds the bytes of the finished loads.
int cfi_staa_write_buffers(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    unsigned long wbufsize = (unsigned long)cfi_interleave(cfi) << cfi->cfiq->MaxBufWriteSize;
    int chipnum = (int)(to >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(to - ((u64)chipnum << cfi->chipshift));

    while (len) {
        // A buffer load never crosses a buffer page.
        size_t size = wbufsize - (ofs & (wbufsize - 1));
        if (size > len)
            size = len;
        int ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, buf, size);
        if (ret)
            return ret;
        ofs += size;
        buf += size;
        *retlen += size;
        len -= size;
        // The pieces end on buffer boundaries, so the offset meets the chip end exactly and the
        // next chip starts at 0.
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }
    return 0;
}

// Vectors go out in whole units of writesize; pieces of units are gathered
// in a staging buffer across elements.
int cfi_staa_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    const size_t W = mtd->writesize;
    if (!W)
        return -EIO;
    u8* staged = static_cast<u8*>(kmalloc(W, GFP_KERNEL));
    if (!staged)
        return -ENOMEM;

    // s counts the bytes waiting in the staging buffer and stays below W between elements. With W
    // = 8 and elements of 5, 6 and 10 bytes, two staged units are written and the last 5 bytes go
    // out after the loop.
    size_t s = 0, total = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        const u8* elem = static_cast<const u8*>(vecs[i].iov_base);
        size_t n = vecs[i].iov_len;
        if (!n)
            continue;
        size_t thislen = 0;
        if (s) {
            if (s + n < W) {
                memcpy(staged + s, elem, n);
                s += n;
                continue;
            }
            memcpy(staged + s, elem, W - s);
            ret = mtd_write(mtd, to, W, &thislen, staged);
            total += thislen;
            // A short write without an error code also stops here, as later data would land at the
            // wrong place; the caller learns of it from *retlen.
            if (ret || thislen != W)
                goto out;
            elem += W - s;
            n -= W - s;
            to += W;
        }
        // Whole units go straight from the caller's memory; only the remainder is copied.
        // Eight-byte units and 21 bytes give 16 written here and 5 staged.
        if (size_t whole = n / W * W) {
            ret = mtd_write(mtd, to, whole, &thislen, elem);
            total += thislen;
            if (ret || thislen != whole)
                goto out;
            to += whole;
        }
        s = n % W;
        if (s) {
            memset(staged, 0xff, W);
            memcpy(staged, elem + n - s, s);
        }
    }
    if (s) {
        size_t thislen = 0;
        ret = mtd_write(mtd, to, s, &thislen, staged);
        total += thislen;
    }
out:
    if (retlen)
        *retlen = total;
    kfree(staged);
    return ret;
}

// The callback runs only after the whole range has been erased; on failure the error is returned
// and instr->state is left as it was.
int cfi_staa_erase_varsize(mtd_info* mtd, erase_info* instr)
{
    int ret = cfi_varsize_frob(mtd, do_erase_oneblock, (loff_t)instr->addr, (size_t)instr->len, nullptr);
    if (ret)
        return ret;
    instr->state = ERASE_STATE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

int cfi_staa_lock(mtd_info* mtd, u64 ofs, u64 len)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    // Whole blocks are required: len is unsigned and reduced by erasesize per step, so a remainder
    // would make it wrap instead of reaching zero.
    if (ofs % mtd->erasesize || len % mtd->erasesize)
        return -EINVAL;
    int chipnum = (int)(ofs >> cfi->chipshift);
    unsigned long adr = (unsigned long)(ofs - ((u64)chipnum << cfi->chipshift));
    while (len) {
        int ret = do_lock_or_unlock(map, &cfi->chips[chipnum], adr, true);
        if (ret)
            return ret;
        adr += mtd->erasesize;
        len -= mtd->erasesize;
        if (adr >> cfi->chipshift) {
            adr = 0;
            chipnum++;
            if (chipnum >= cfi->numchips)
                break;
        }
    }
    return 0;
}

// One command clears the lock bits of every block of the chip.
int cfi_staa_unlock(mtd_info* mtd, u64 ofs, u64)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int chipnum = (int)(ofs >> cfi->chipshift);
    unsigned long adr = (unsigned long)(ofs - ((u64)chipnum << cfi->chipshift));
    return do_lock_or_unlock(map, &cfi->chips[chipnum], adr, false);
}

// Waits until every chip has been idle once, marking each FL_SYNCING so that wait_idle keeps new
// operations asleep, then restores the saved states. The mutex is not held between the two passes;
// the state does the blocking.
void cfi_staa_sync(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int i;
    for (i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        for (;;) {
            mutex_lock(&chip->mutex);
            if (parkable(chip->state)) {
                chip->oldstate = chip->state;
                chip->state = FL_SYNCING;
            }
            // Also true if another sync has already marked the chip; then oldstate is left
            // untouched, so the real earlier state is not replaced by FL_SYNCING.
            if (chip->state == FL_SYNCING) {
                mutex_unlock(&chip->mutex);
                break;
            }
            sleep_then_release(chip);
        }
    }
    // Released in reverse order.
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

// Unlike sync, this does not wait: one busy chip gives -EAGAIN, and the chips already marked are
// put back.
int cfi_staa_suspend(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int ret = 0, i;
    for (i = 0; !ret && i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (parkable(chip->state)) {
            chip->oldstate = chip->state;
            chip->state = FL_PM_SUSPENDED;
        } else if (chip->state != FL_PM_SUSPENDED) {
            ret = -EAGAIN;
        }
        mutex_unlock(&chip->mutex);
    }
    if (ret) {
        // The loop above has already stepped past the busy chip, so the decrement lands on it
        // first; the state test skips it.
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

// Chips not marked FL_PM_SUSPENDED are left alone; for the others, the wake-up lets operations
// that slept in wait_idle look at the state again.
void cfi_staa_resume(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    for (int i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (chip->state == FL_PM_SUSPENDED) {
            map_write(map, CMD(map, cfi, 0xff), 0);
            chip->state = FL_READY;
            wake_up(&chip->wq);
        }
        mutex_unlock(&chip->mutex);
    }
}

// Releases what hangs off the device: the extended table, the query data allocated by the probe,
// the shared chip data and the region table from setup. cfi must go after its two members, which
// are reached through it.
void cfi_staa_destroy(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    kfree(cfi->cmdset_priv);
    kfree(cfi->cfiq);
    kfree(cfi);
    kfree(mtd->eraseregions);
}

constinit mtd_chip_driver cfi_staa_chipdrv = {
    .probe = nullptr,
    .destroy = cfi_staa_destroy,
    .module = THIS_MODULE,
    .name = "cfi_cmdset_0020",
    .list = {},
};

// Builds the device from the query data. On failure it returns null after freeing its own
// allocations and the extended table; that pointer is cleared because cfi itself lives on.
mtd_info* cfi_staa_setup(map_info* map)
{
    cfi_private* cfi = cfi_of(map);
    mtd_info* mtd = static_cast<mtd_info*>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd) {
        printk(KERN_ERR "Failed to allocate memory for MTD device\n");
        kfree(cfi->cmdset_priv);
        cfi->cmdset_priv = nullptr;
        return nullptr;
    }

    // The query gives the chip size as a power of two: a value of 23 and two interleaved chips
    // make 2 * 8 MiB = 16 MiB.
    unsigned long devsize = (1ul << cfi->cfiq->DevSize) * cfi_interleave(cfi);
    int num_regions = cfi->cfiq->NumEraseRegions;
    mtd->priv = map;
    mtd->type = MTD_TYPE_NOR;
    mtd->size = (u64)devsize * cfi->numchips;
    mtd->numeraseregions = num_regions * cfi->numchips;
    mtd->eraseregions =
        static_cast<mtd_erase_region*>(kzalloc(sizeof(mtd_erase_region) * mtd->numeraseregions, GFP_KERNEL));
    if (!mtd->eraseregions) {
        printk(KERN_ERR "Failed to allocate memory for MTD erase region info\n");
        kfree(cfi->cmdset_priv);
        cfi->cmdset_priv = nullptr;
        kfree(mtd);
        return nullptr;
    }

    unsigned long offset = 0;
    for (int i = 0; i < num_regions; i++) {
        // The upper 16 bits hold the block size in units of 256 bytes, the lower 16 the block
        // count less one. 0x0200003f means 64 blocks of 0x20000 bytes; two interleaved chips make
        // them 0x40000, 16 MiB in total.
        unsigned long ersize = ((cfi->cfiq->EraseRegionInfo[i] >> 8) & ~0xffu) * cfi_interleave(cfi);
        unsigned long ernum = (cfi->cfiq->EraseRegionInfo[i] & 0xffff) + 1;
        // Keeps the largest block size of the regions, which is also the step and alignment used
        // by cfi_staa_lock.
        if (mtd->erasesize < ersize)
            mtd->erasesize = (u32)ersize;
        for (int j = 0; j < cfi->numchips; j++) {
            // Ordered by chip, then region, so offsets rise through the table: with two regions
            // per chip, the first region of chip 1 is entry 2.
            mtd_erase_region* r = &mtd->eraseregions[j * num_regions + i];
            r->offset = (u64)j * devsize + offset;
            r->erasesize = (u32)ersize;
            r->numblocks = (u32)ernum;
        }
        offset += ersize * ernum;
    }
    // The regions must fill the chip set exactly; otherwise the region table would not match the
    // device size, and setup is abandoned.
    if (offset != devsize) {
        printk(KERN_WARNING "Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n", offset,
               devsize);
        kfree(mtd->eraseregions);
        kfree(cfi->cmdset_priv);
        cfi->cmdset_priv = nullptr;
        kfree(mtd);
        return nullptr;
    }
    for (int i = 0; i < mtd->numeraseregions; i++)
        pr_debug("%d: offset=0x%llx,size=0x%x,blocks=%d\n", i, (unsigned long long)mtd->eraseregions[i].offset,
                 mtd->eraseregions[i].erasesize, mtd->eraseregions[i].numblocks);

    mtd->erase = cfi_staa_erase_varsize;
    mtd->read = cfi_staa_read;
    mtd->write = cfi_staa_write_buffers;
    mtd->writev = cfi_staa_writev;
    mtd->sync = cfi_staa_sync;
    mtd->lock = cfi_staa_lock;
    mtd->unlock = cfi_staa_unlock;
    mtd->suspend = cfi_staa_suspend;
    mtd->resume = cfi_staa_resume;
    mtd->flags = MTD_FLAG_WRITEABLE;
    // This is the unit in which cfi_staa_writev gathers its pieces.
    mtd->writesize = 8;
    mtd->writebufsize = cfi_interleave(cfi) << cfi->cfiq->MaxBufWriteSize;
    map->fldrv = &cfi_staa_chipdrv;
    // Holds the module in memory, since the device and the map now point to functions and data
    // inside it.
    __module_get(THIS_MODULE);
    mtd->name = map->name;
    return mtd;
}

}  // namespace

// Entry point for a probed chip set: loads and checks the extended table, prepares the chips and
// hands over to cfi_staa_setup. Returns null if the table cannot be read, its version is unknown
// or setup fails.
extern "C" mtd_info* cfi_cmdset_0020(map_info* map, int primary)
{
    cfi_private* cfi = cfi_of(map);

    if (cfi->cfi_mode) {
        u16 adr = primary ? cfi->cfiq->P_ADR : cfi->cfiq->A_ADR;
        auto* extp = static_cast<cfi_pri_intelext*>(
            cfi_read_pri(map, adr, sizeof(cfi_pri_intelext), "ST Microelectronics"));
        if (!extp)
            return nullptr;
        // The version is stored as ASCII digits, so the comparison is with characters; 1.0 to 1.3
        // are accepted. Until cmdset_priv is set below, the table belongs to this function and is
        // freed here.
        if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '3') {
            printk(KERN_ERR "  Unknown ST Microelectronics Extended Query version %c.%c.\n", extp->major_version,
                   extp->minor_version);
            kfree(extp);
            return nullptr;
        }
        // wait_idle tests a bit of this word, so it has to be in host order before the table is
        // published.
        if (map->swap == CFI_BIG_ENDIAN)
            extp->feature_support = __builtin_bswap32(extp->feature_support);
        cfi->cmdset_priv = extp;
    }

    for (int i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        chip->word_write_time = 128;
        // A starting guess in microseconds; do_write_buffer adjusts it with each completed load.
        chip->buffer_write_time = 128;
        chip->erase_time = 1024;
        chip->ref_point_counter = 0;
        // Must come before setup hands out the device, because its operations sleep on and wake
        // this queue.
        init_waitqueue_head(&chip->wq);
    }
    return cfi_staa_setup(map);
}

EXPORT_SYMBOL_GPL(cfi_cmdset_0020);
