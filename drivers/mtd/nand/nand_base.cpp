// The generic raw NAND chip: defaults for the board's empty hooks, the byte
// accessors, the small- and large-page command sequences, the ready and
// status waits, the arbitration of a controller shared by several chips and
// the small chip operations (lock, unlock, ONFI features, power management,
// release).
#include <drelm/mtd/nand.h>

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/hardirq.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/leds.h>
#include <drelm/module.h>
#include <drelm/mtd/partitions.h>
#include <drelm/preempt.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/delay.h>
#include <asm/io.h>

namespace {

// Drives a raw NAND chip through the hooks in nand_chip_info. nand_set_defaults fills those the
// board left empty, and the command and wait code calls through them. A command goes out as
// cmd_ctrl cycles, then a ready line, status byte or fixed delay tells when the chip is done, and
// data moves through the accessors. Chips on one controller share its lock, wait queue and active
// pointer: lock, unlock, suspend and sync take the device with nand_get_device, and
// nand_release_device wakes the waiters.
constinit led_trigger* nand_led_trigger = nullptr;

void nand_led(led_brightness b)
{
    if (nand_led_trigger)
        led_trigger_event(nand_led_trigger, b);
}

// True when the caller may not sleep. The waits then count 1 ms delays instead of comparing
// jiffies, which may stand still in that state.
bool busy_wait_only() { return in_interrupt() || oops_in_progress; }

void mdelay_1ms() { udelay(1000); }

// Without a ready line this reads a byte from the chip, which is the status only if a status
// command was sent last, as nand_wait does.
bool chip_ready(mtd_info* mtd, nand_chip_info* chip)
{
    if (chip->dev_ready)
        return chip->dev_ready(mtd);
    return chip->read_byte(mtd) & NAND_STATUS_READY;
}

// Reset without a ready line: poll the status byte until the chip is ready.
void reset_wait(mtd_info* mtd, nand_chip_info* chip)
{
    if (chip->dev_ready) {
        // The chip needs a moment after the command to pull the line to busy; polled at once, the
        // line could still show ready from before.
        ndelay(100);
        nand_wait_ready(mtd);
        return;
    }
    udelay(chip->chip_delay);
    // The closing NAND_CMD_NONE cycle releases the command latch, so that the reads below return
    // status bytes.
    chip->cmd_ctrl(mtd, NAND_CMD_STATUS, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
    chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
    while (!(chip->read_byte(mtd) & NAND_STATUS_READY))
        ;
}

void read_wait(mtd_info* mtd, nand_chip_info* chip)
{
    if (!chip->dev_ready) {
        // Nothing is polled here, so chip_delay, in microseconds, must cover the longest page load
        // of the chip.
        udelay(chip->chip_delay);
        return;
    }
    ndelay(100);
    nand_wait_ready(mtd);
}

}  // namespace

extern "C" {

u8 nand_read_byte(mtd_info* mtd) { return readb(mtd_to_nand(mtd)->read_addr); }

// One bus cycle delivers 16 bits and the high half is dropped, so repeated calls step through the
// low bytes of successive words.
u8 nand_read_byte16(mtd_info* mtd) { return (u8)readw(mtd_to_nand(mtd)->read_addr); }

u16 nand_read_word(mtd_info* mtd) { return readw(mtd_to_nand(mtd)->read_addr); }

void nand_write_buf(mtd_info* mtd, const u8* buf, int len)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    for (int i = 0; i < len; i++)
        writeb(buf[i], chip->write_addr);
}

void nand_read_buf(mtd_info* mtd, u8* buf, int len)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    for (int i = 0; i < len; i++)
        buf[i] = readb(chip->read_addr);
}

// len counts bytes and should be even, since len / 2 words are sent. The first byte goes into the
// low half: 0x34, 0x12 is written as 0x1234.
void nand_write_buf16(mtd_info* mtd, const u8* buf, int len)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    for (int i = 0; i < len / 2; i++)
        writew((u16)(buf[2 * i] | buf[2 * i + 1] << 8), chip->write_addr);
}

void nand_read_buf16(mtd_info* mtd, u8* buf, int len)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    for (int i = 0; i < len / 2; i++) {
        u16 w = readw(chip->read_addr);
        buf[2 * i] = (u8)w;
        buf[2 * i + 1] = (u8)(w >> 8);
    }
}

// Serves boards with a single chip. Chip 0 needs no action because the command cycles set chip
// enable themselves, and -1 drops the control lines. A board with more chips has to supply its own
// hook.
void nand_select_chip(mtd_info* mtd, int chipnr)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    switch (chipnr) {
    case -1:
        chip->cmd_ctrl(mtd, NAND_CMD_NONE, 0 | NAND_CTRL_CHANGE);
        break;
    case 0:
        break;
    default:
        BUG();
    }
}
EXPORT_SYMBOL(nand_select_chip);

// Returns 1 when the chip is write protected. The status bit reads the other way round:
// NAND_STATUS_WP set means writing is allowed. The chip must already be selected.
int nand_check_wp(mtd_info* mtd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    if (chip->options & NAND_NO_WP_BIT)
        return 0;
    chip->command(mtd, NAND_CMD_STATUS, -1, -1);
    return (chip->read_byte(mtd) & NAND_STATUS_WP) ? 0 : 1;
}

// Needs a dev_ready hook; reset_wait and read_wait test for it before they call. A timeout is not
// reported, the function just returns.
void nand_wait_ready(mtd_info* mtd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    if (busy_wait_only()) {
        for (int i = 0; i < 400; i++) {
            if (chip->dev_ready(mtd))
                return;
            mdelay_1ms();
        }
        return;
    }
    nand_led(LED_FULL);
    // The extra jiffy makes up for the part of the current tick already gone, so a busy chip gets
    // at least 20 ms.
    unsigned long deadline = jiffies + msecs_to_jiffies(20) + 1;
    do {
        if (chip->dev_ready(mtd))
            break;
        cond_resched();
    } while (time_before(jiffies, deadline));
    nand_led(LED_OFF);
}
EXPORT_SYMBOL(nand_wait_ready);

// Command sequence for small pages, with one column cycle and two or three page cycles. A column
// or page_addr of -1 leaves that phase out. NAND_CTRL_CHANGE goes only with the first cycle of a
// phase, where the control lines have to change.
void nand_command(mtd_info* mtd, unsigned int command, int column, int page_addr)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    unsigned int ctrl = NAND_CTRL_CLE | NAND_CTRL_CHANGE;

    // One column byte reaches only 256 positions, so a read command first points the chip at the
    // right area. With 512-byte pages, column 520 becomes OOB column 8, column 300 becomes 44 in
    // the second half, and column 100 stays as it is.
    if (command == NAND_CMD_SEQIN) {
        unsigned int readcmd;
        if (column >= (int)mtd->writesize) {
            column -= mtd->writesize;
            readcmd = NAND_CMD_READOOB;
        } else if (column < 256) {
            readcmd = NAND_CMD_READ0;
        } else {
            column -= 256;
            readcmd = NAND_CMD_READ1;
        }
        chip->cmd_ctrl(mtd, (int)readcmd, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
    }
    chip->cmd_ctrl(mtd, (int)command, ctrl);

    ctrl = NAND_CTRL_ALE | NAND_CTRL_CHANGE;
    if (column != -1) {
        if (chip->options & NAND_BUS16)
            column >>= 1;
        chip->cmd_ctrl(mtd, column, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
    }
    if (page_addr != -1) {
        chip->cmd_ctrl(mtd, page_addr & 0xff, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
        chip->cmd_ctrl(mtd, (page_addr >> 8) & 0xff, ctrl);
        // Two cycles address 65536 pages, which at 512 bytes each make 32 MiB; a larger chip needs
        // a third.
        if (chip->chipsize > (32ull << 20))
            chip->cmd_ctrl(mtd, (page_addr >> 16) & 0xff, ctrl);
    }
    chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);

    // Program, erase and status commands return at once, and the end of a program or erase is
    // awaited through chip->wait. After the default case data can be read straight away.
    switch (command) {
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS:
        return;
    case NAND_CMD_RESET:
        reset_wait(mtd, chip);
        return;
    default:
        read_wait(mtd, chip);
    }
}

void nand_command_lp(mtd_info* mtd, unsigned int command, int column, int page_addr)
{
    nand_chip_info* chip = mtd_to_nand(mtd);

    // Large-page chips keep the OOB behind the data in one column range, so OOB column 0 of a
    // 2048-byte page is column 2048 of a normal read.
    if (command == NAND_CMD_READOOB) {
        column += mtd->writesize;
        command = NAND_CMD_READ0;
    }
    chip->cmd_ctrl(mtd, command & 0xff, NAND_CTRL_CLE | NAND_CTRL_CHANGE);

    if (column != -1 || page_addr != -1) {
        unsigned int ctrl = NAND_CTRL_CHANGE | NAND_CTRL_ALE;
        if (column != -1) {
            if (chip->options & NAND_BUS16)
                column >>= 1;
            chip->cmd_ctrl(mtd, column & 0xff, ctrl);
            ctrl &= ~NAND_CTRL_CHANGE;
            chip->cmd_ctrl(mtd, (column >> 8) & 0xff, ctrl);
        }
        if (page_addr != -1) {
            chip->cmd_ctrl(mtd, page_addr & 0xff, ctrl);
            ctrl &= ~NAND_CTRL_CHANGE;
            chip->cmd_ctrl(mtd, (page_addr >> 8) & 0xff, ctrl);
            // Here 65536 pages of 2048 bytes make 128 MiB, the most that two page cycles can
            // address.
            if (chip->chipsize > (128ull << 20))
                chip->cmd_ctrl(mtd, (page_addr >> 16) & 0xff, ctrl);
        }
    }
    chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);

    switch (command) {
    case NAND_CMD_CACHEDPROG:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_RNDIN:
    case NAND_CMD_STATUS:
        return;
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x76:
        udelay(chip->chip_delay);
        return;
    case NAND_CMD_RESET:
        reset_wait(mtd, chip);
        return;
    // The page is already in the chip's register, so moving the column needs the second command
    // but no wait for the array.
    case NAND_CMD_RNDOUT:
        chip->cmd_ctrl(mtd, NAND_CMD_RNDOUTSTART, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
        chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        return;
    // NAND_CMD_READOOB ends up here too after the change above. The second command starts the page
    // load, so the wait has to follow it.
    case NAND_CMD_READ0:
        chip->cmd_ctrl(mtd, NAND_CMD_READSTART, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
        chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        read_wait(mtd, chip);
        return;
    default:
        read_wait(mtd, chip);
    }
}

// Returns the status byte, in which callers test NAND_STATUS_FAIL. The time limit follows
// chip->state, 400 ms for FL_ERASING and 20 ms otherwise, so the state given to nand_get_device
// must name the real operation.
int nand_wait(mtd_info* mtd, nand_chip_info* chip)
{
    const unsigned int limit_ms = chip->state == FL_ERASING ? 400 : 20;

    nand_led(LED_FULL);
    ndelay(100);
    if (chip->state == FL_ERASING && (chip->options & NAND_AND_CHIP))
        chip->command(mtd, NAND_CMD_STATUS_MULTI, -1, -1);
    else
        chip->command(mtd, NAND_CMD_STATUS, -1, -1);

    if (busy_wait_only()) {
        for (unsigned int i = 0; i < limit_ms; i++) {
            if (chip_ready(mtd, chip))
                break;
            mdelay_1ms();
        }
    } else {
        unsigned long deadline = jiffies + msecs_to_jiffies(limit_ms) + 1;
        while (time_before(jiffies, deadline)) {
            if (chip_ready(mtd, chip))
                break;
            cond_resched();
        }
    }
    nand_led(LED_OFF);

    // Read again even after a timeout, so the caller gets a status in either case and the warning
    // shows a chip that is still busy.
    int status = chip->read_byte(mtd);
    WARN_ON(!(status & NAND_STATUS_READY));
    return status;
}

void nand_get_device(nand_chip_info* chip, int new_state)
{
    nand_controller* ctl = chip->controller;
    DECLARE_WAITQUEUE(wait, current);
    for (;;) {
        spin_lock(&ctl->lock);
        if (!ctl->active)
            ctl->active = chip;
        if (ctl->active == chip && chip->state == FL_READY) {
            chip->state = new_state;
            spin_unlock(&ctl->lock);
            return;
        }
        // The first suspended chip keeps the controller until resume. A second chip on it would
        // wait for good, so it only records its own state and returns.
        if (new_state == FL_PM_SUSPENDED && ctl->active->state == FL_PM_SUSPENDED) {
            chip->state = FL_PM_SUSPENDED;
            spin_unlock(&ctl->lock);
            return;
        }
        // State and queue entry are set before the lock is dropped. The release wakes the queue
        // under the same lock, so a wake-up cannot fall between the test above and schedule().
        set_current_state(TASK_UNINTERRUPTIBLE);
        add_wait_queue(&ctl->wq, &wait);
        spin_unlock(&ctl->lock);
        schedule();
        remove_wait_queue(&ctl->wq, &wait);
    }
}

void nand_release_device(nand_chip_info* chip)
{
    nand_controller* ctl = chip->controller;
    spin_lock(&ctl->lock);
    ctl->active = nullptr;
    chip->state = FL_READY;
    // Waiters may belong to different chips, so all are woken and each repeats the test in
    // nand_get_device.
    wake_up_all(&ctl->wq);
    spin_unlock(&ctl->lock);
}

void single_erase_cmd(mtd_info* mtd, int page)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    chip->command(mtd, NAND_CMD_ERASE1, -1, page);
    chip->command(mtd, NAND_CMD_ERASE2, -1, -1);
}

// Loads four consecutive addresses, page to page + 3, before a single second command starts the
// erase.
void multi_erase_cmd(mtd_info* mtd, int page)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    for (int i = 0; i < 4; i++)
        chip->command(mtd, NAND_CMD_ERASE1, -1, page + i);
    chip->command(mtd, NAND_CMD_ERASE2, -1, -1);
}

// Hooks the board has set are kept. A nonzero busw picks the 16-bit accessors. The command default
// is the small-page sequence; nand_command_lp is not chosen here.
void nand_set_defaults(nand_chip_info* chip, int busw)
{
    if (!chip->chip_delay)
        chip->chip_delay = 20;
    if (!chip->command)
        chip->command = nand_command;
    if (!chip->wait)
        chip->wait = nand_wait;
    if (!chip->select_chip)
        chip->select_chip = nand_select_chip;
    if (!chip->read_byte)
        chip->read_byte = busw ? nand_read_byte16 : nand_read_byte;
    if (!chip->read_word)
        chip->read_word = nand_read_word;
    if (!chip->block_bad)
        chip->block_bad = nand_block_bad;
    if (!chip->block_markbad)
        chip->block_markbad = nand_default_block_markbad;
    if (!chip->write_buf)
        chip->write_buf = busw ? nand_write_buf16 : nand_write_buf;
    if (!chip->read_buf)
        chip->read_buf = busw ? nand_read_buf16 : nand_read_buf;
    if (!chip->scan_bbt)
        chip->scan_bbt = nand_default_bbt;
    // A chip without a shared controller uses the one embedded in it. A controller supplied by the
    // board is left alone, so its lock and queue must be ready already.
    if (!chip->controller) {
        chip->controller = &chip->hwcontrol;
        spin_lock_init(&chip->controller->lock);
        init_waitqueue_head(&chip->controller->wq);
    }
}

namespace {

// Takes the device, selects the chip holding ofs and checks write
// protection; the scope gives everything back.
struct [[nodiscard]] held_chip {
    mtd_info* mtd;
    nand_chip_info* chip;
    held_chip(mtd_info* m, u64 ofs, int state) : mtd(m), chip(mtd_to_nand(m))
    {
        nand_get_device(chip, state);
        chip->select_chip(mtd, (int)(ofs >> chip->chip_shift));
    }
    ~held_chip()
    {
        // Deselect while the device is still held; after the release another task may be driving
        // the bus.
        chip->select_chip(mtd, -1);
        nand_release_device(chip);
    }
    held_chip(const held_chip&) = delete;
    held_chip& operator=(const held_chip&) = delete;
};

// Sends the first and last page of the range, masked to be relative to the chip. With invert, the
// low bit of the end page tells the chip to unlock everything outside the range.
int lock_pair(mtd_info* mtd, nand_chip_info* chip, u64 ofs, u64 len, bool invert)
{
    int page = (int)(ofs >> chip->page_shift) & chip->pagemask;
    chip->command(mtd, NAND_CMD_UNLOCK1, -1, page);
    page = (int)((ofs + len) >> chip->page_shift) & chip->pagemask;
    chip->command(mtd, NAND_CMD_UNLOCK2, -1, invert ? page | 1 : page);
    if (chip->wait(mtd, chip) & NAND_STATUS_FAIL)
        return -EIO;
    return 0;
}

}  // namespace

int nand_unlock(mtd_info* mtd, u64 ofs, u64 len)
{
    // At the very end of the device the page number would wrap: with 65536 pages, 65536 & 0xffff
    // is 0. Stepping back one eraseblock names the last block instead.
    if (ofs + len == mtd->size)
        len -= mtd->erasesize;
    held_chip h(mtd, ofs, FL_UNLOCKING);
    if (nand_check_wp(mtd))
        return -EIO;
    return lock_pair(mtd, h.chip, ofs, len, false);
}
EXPORT_SYMBOL(nand_unlock);

int nand_lock(mtd_info* mtd, u64 ofs, u64 len)
{
    held_chip h(mtd, ofs, FL_LOCKING);
    nand_chip_info* chip = h.chip;
    if (nand_check_wp(mtd))
        return -EIO;
    // This locks the whole chip; the inverted pair below then opens all but the requested range.
    chip->command(mtd, NAND_CMD_LOCK, -1, (int)(ofs >> chip->page_shift) & chip->pagemask);
    if (chip->wait(mtd, chip) & NAND_STATUS_FAIL)
        return -EIO;
    return lock_pair(mtd, chip, ofs, len, true);
}
EXPORT_SYMBOL(nand_lock);

// The feature address travels in the column argument. params must have room for
// ONFI_SUBFEATURE_PARAM_LEN bytes, and a chip without ONFI gets -EINVAL.
int nand_onfi_get_features(mtd_info* mtd, nand_chip_info* chip, int addr, u8* params)
{
    if (!chip->onfi_version)
        return -EINVAL;
    memset(params, 0, ONFI_SUBFEATURE_PARAM_LEN);
    chip->command(mtd, NAND_CMD_GET_FEATURES, addr, -1);
    chip->read_buf(mtd, params, ONFI_SUBFEATURE_PARAM_LEN);
    return 0;
}

int nand_onfi_set_features(mtd_info* mtd, nand_chip_info* chip, int addr, u8* params)
{
    if (!chip->onfi_version)
        return -EINVAL;
    chip->command(mtd, NAND_CMD_SET_FEATURES, addr, -1);
    chip->write_buf(mtd, params, ONFI_SUBFEATURE_PARAM_LEN);
    if (chip->wait(mtd, chip) & NAND_STATUS_FAIL)
        return -EIO;
    return 0;
}

// Returns with the device still held, which keeps other operations out until nand_resume.
int nand_suspend(mtd_info* mtd)
{
    nand_get_device(mtd_to_nand(mtd), FL_PM_SUSPENDED);
    return 0;
}

void nand_resume(mtd_info* mtd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    // Releasing without a matching suspend would take the device away from whichever operation
    // holds it.
    if (chip->state == FL_PM_SUSPENDED)
        nand_release_device(chip);
    else
        pr_err("%s called for a chip which is not in suspended state\n", __func__);
}

// Taking the device waits until the running operation has ended; nothing more is needed, so it is
// given back at once.
void nand_sync(mtd_info* mtd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    nand_get_device(chip, FL_SYNCING);
    nand_release_device(chip);
}

void nand_release(mtd_info* mtd)
{
    nand_chip_info* chip = mtd_to_nand(mtd);
    // Unregistering comes first, so that no user of the device reaches the tables freed below.
    // Buffers, pattern and descriptors that belong to the board are recognised by the flags and
    // left alone.
    mtd_device_unregister(mtd);
    kfree(chip->bbt);
    chip->bbt = nullptr;
    if (!(chip->options & NAND_DRIVER_BUFFERS)) {
        kfree(chip->buffers);
        chip->buffers = nullptr;
    }
    if (chip->badblock_pattern && (chip->badblock_pattern->options & BBT_DESCR_ALLOCATED)) {
        kfree(chip->badblock_pattern);
        chip->badblock_pattern = nullptr;
    }
    if (chip->bbt_descrs_allocated) {
        kfree(chip->bbt_td);
        kfree(chip->bbt_md);
        chip->bbt_td = chip->bbt_md = nullptr;
        chip->bbt_descrs_allocated = false;
    }
}
EXPORT_SYMBOL(nand_release);

}  // extern "C"

namespace {

int __init nand_base_init()
{
    led_trigger_register_simple("nand-disk", &nand_led_trigger);
    return 0;
}

void __exit nand_base_exit()
{
    led_trigger_unregister_simple(nand_led_trigger);
}

}  // namespace

module_init(nand_base_init);
module_exit(nand_base_exit);
