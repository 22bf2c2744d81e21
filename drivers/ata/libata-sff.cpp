// Controllers with the classic ATA register block: taskfile access, device
// selection, PIO data movement, software reset, the host state machine with
// its polling task, and the bus-master DMA engine with its interrupts.
#include "libata.h"

#include <asm/barrier.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/byteorder.h>
#include <drelm/highmem.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/page-flags.h>
#include <drelm/printk.h>
#include <drelm/string.h>

extern "C" {
// Queue for PIO polling work. ata_sff_init allocates it, and ata_sff_queue_work and
// ata_sff_queue_delayed_work submit to it, so it must exist before a port can run a polled
// command.
workqueue_struct* ata_sff_wq;

// Protocol code below calls through ap->ops, so a driver can replace a single step. libata fills a
// field left unset from the table named in inherits. Hooks that are absent here, such as
// sff_set_devctl, sff_irq_clear and sff_irq_check, are optional, and callers test them for null
// first.
ata_port_operations ata_sff_port_ops = {
    .qc_prep = ata_noop_qc_prep,
    .qc_issue = ata_sff_qc_issue,
    .qc_fill_rtf = ata_sff_qc_fill_rtf,
    .freeze = ata_sff_freeze,
    .thaw = ata_sff_thaw,
    .prereset = ata_sff_prereset,
    .softreset = ata_sff_softreset,
    .hardreset = sata_sff_hardreset,
    .postreset = ata_sff_postreset,
    .error_handler = ata_sff_error_handler,
    .lost_interrupt = ata_sff_lost_interrupt,
    .sff_dev_select = ata_sff_dev_select,
    .sff_check_status = ata_sff_check_status,
    .sff_tf_load = ata_sff_tf_load,
    .sff_tf_read = ata_sff_tf_read,
    .sff_exec_command = ata_sff_exec_command,
    .sff_data_xfer = ata_sff_data_xfer,
    .sff_drain_fifo = ata_sff_drain_fifo,
    .inherits = &ata_base_port_ops,
};

// Wraps DMA around the PIO engine. The issue and error handlers deal with the DMA part and then
// pass on to their sff counterparts, which the inherited table still supplies for everything else.
ata_port_operations ata_bmdma_port_ops = {
    .qc_prep = ata_bmdma_qc_prep,
    .qc_issue = ata_bmdma_qc_issue,
    .error_handler = ata_bmdma_error_handler,
    .post_internal_cmd = ata_bmdma_post_internal_cmd,
    .port_start = ata_bmdma_port_start,
    .sff_irq_clear = ata_bmdma_irq_clear,
    .bmdma_setup = ata_bmdma_setup,
    .bmdma_start = ata_bmdma_start,
    .bmdma_stop = ata_bmdma_stop,
    .bmdma_status = ata_bmdma_status,
    .inherits = &ata_sff_port_ops,
};

// The two overrides belong together: the port start sets ATA_PFLAG_PIO32 and the transfer routine
// tests it. Without the flag the transfer falls back to 16-bit access.
ata_port_operations ata_bmdma32_port_ops = {
    .port_start = ata_bmdma_port_start32,
    .sff_data_xfer = ata_sff_data_xfer32,
    .inherits = &ata_bmdma_port_ops,
};
}

// ---- Register access ------------------------------------------------------------------

extern "C" void ata_sff_std_ports(ata_ioports* ioaddr)
{
    // cmd_addr must be filled in beforehand. Error and feature share offset 1, status and command
    // share offset 7: a read reaches one register and a write the other. With a base of 0x1000,
    // status and command are both at 0x1007. The control and alternate status addresses are left
    // to the caller.
    char __iomem* base = (char __iomem*)ioaddr->cmd_addr;
    ioaddr->data_addr = base + 0;
    ioaddr->error_addr = base + 1;
    ioaddr->feature_addr = base + 1;
    ioaddr->nsect_addr = base + 2;
    ioaddr->lbal_addr = base + 3;
    ioaddr->lbam_addr = base + 4;
    ioaddr->lbah_addr = base + 5;
    ioaddr->device_addr = base + 6;
    ioaddr->status_addr = base + 7;
    ioaddr->command_addr = base + 7;
}

// Reading this register also acknowledges the device's interrupt. That is why several callers read
// it and drop the value, and why others look at the alternate status first.
extern "C" u8 ata_sff_check_status(ata_port* ap) { return ioread8(ap->ioaddr.status_addr); }

// Polls the status while any of bits is set, every 10 us, at most max
// waits.  The status is read before the first wait: the device is idle
// before nearly every command, and a wait each time cost each request tens
// of microseconds.
static u8 ata_sff_busy_wait(ata_port* ap, unsigned int bits, unsigned int max)
{
    // 0xff is what a bus with no device returns. It has the busy bit set too, so without its own
    // test the loop would use up the full wait on an empty port.
    u8 status = ap->ops->sff_check_status(ap);
    while (status != 0xff && (status & bits) && max > 0) {
        __udelay(10);
        status = ap->ops->sff_check_status(ap);
        max--;
    }
    // The last status is returned on a time-out as well, so callers must test the bits again.
    return status;
}

// Waits at most 1000 times 10 us, about 10 ms. The result may still have BUSY or DRQ set.
static u8 ata_wait_idle(ata_port* ap) { return ata_sff_busy_wait(ap, ATA_BUSY | ATA_DRQ, 1000); }

// Counts an interrupt that was not for the current command. The 0 it returns means "not handled",
// so callers can return its result directly.
static unsigned int ata_sff_idle_irq(ata_port* ap)
{
    ap->stats.idle_irq++;
    return 0;
}

// The order of the tests matters. While BUSY or DRQ is set the error bits say nothing reliable, so
// a status with both DRQ and ERR counts as a protocol violation (AC_ERR_HSM) and not as a device
// error.
static unsigned int __ac_err_mask(u8 status)
{
    if (status & (ATA_BUSY | ATA_DRQ))
        return AC_ERR_HSM;
    if (status & (ATA_ERR | ATA_DF))
        return AC_ERR_DEV;
    return AC_ERR_OTHER;
}

// Same contents as the status register, but reading it leaves a pending interrupt alone. Callers
// must know that the hook or the register exists.
static u8 ata_sff_altstatus(ata_port* ap)
{
    if (ap->ops->sff_check_altstatus)
        return ap->ops->sff_check_altstatus(ap);
    return ioread8(ap->ioaddr.altstatus_addr);
}

static bool ata_sff_has_altstatus(ata_port* ap)
{
    return ap->ops->sff_check_altstatus || ap->ioaddr.altstatus_addr;
}

// A busy device has not finished, so its status is taken from the alternate register and no
// interrupt is acknowledged. Only when BUSY is clear, or there is no alternate register, is the
// real status read, which acknowledges the interrupt.
static u8 ata_sff_irq_status(ata_port* ap)
{
    if (ata_sff_has_altstatus(ap)) {
        const u8 status = ata_sff_altstatus(ap);
        if (status & ATA_BUSY)
            return status;
    }
    return ap->ops->sff_check_status(ap);
}

// The read forces earlier register writes out to the device; its value is not needed. Ports
// without an alternate status skip this.
static void ata_sff_sync(ata_port* ap)
{
    if (ata_sff_has_altstatus(ap))
        ata_sff_altstatus(ap);
}

// After a command or a device selection the status is not valid for 400 ns. The sync comes first
// so that the delay starts when the write has reached the device, not while it is still on its
// way.
extern "C" void ata_sff_pause(ata_port* ap)
{
    ata_sff_sync(ap);
    __ndelay(400);
}

extern "C" void ata_sff_dma_pause(ata_port* ap)
{
    // One PIO cycle after stopping DMA; there is no other way to wait.
    if (ata_sff_has_altstatus(ap)) {
        ata_sff_altstatus(ap);
        return;
    }
    // ata_bmdma_stop ends here, so a port that does DMA must have an alternate status hook or
    // register.
    BUG();
}

// Both limits are in milliseconds and count from the same start. With tmout_pat 2000 and tmout
// 10000 the warning comes after 2 s and the failure after 10 s, not 12 s. Returns 0 when ready,
// -ENODEV if the status reads 0xff, and -EBUSY on a time-out. It sleeps, so it can't be called
// under a spinlock.
extern "C" int ata_sff_busy_sleep(ata_port* ap, unsigned long tmout_pat, unsigned long tmout)
{
    const unsigned long start = jiffies;
    const unsigned long timer_start = start;
    unsigned long timeout = ata_deadline(timer_start, tmout_pat);
    // Spins for up to 3 ms (300 waits of 10 us), so a quick device is caught before the loop
    // starts sleeping 50 ms at a time.
    u8 status = ata_sff_busy_wait(ap, ATA_BUSY, 300);
    while (status != 0xff && (status & ATA_BUSY) && time_before(jiffies, timeout)) {
        ata_msleep(ap, 50);
        status = ata_sff_busy_wait(ap, ATA_BUSY, 3);
    }
    if (status != 0xff && (status & ATA_BUSY))
        ata_port_warn(ap, "port is slow to respond, please be patient (Status 0x%x)\n", status);
    timeout = ata_deadline(timer_start, tmout);
    while (status != 0xff && (status & ATA_BUSY) && time_before(jiffies, timeout)) {
        ata_msleep(ap, 50);
        status = ap->ops->sff_check_status(ap);
    }
    if (status == 0xff)
        return -ENODEV;
    if (status & ATA_BUSY) {
        ata_port_err(ap, "port failed to respond (%lu secs, Status 0x%x)\n", DIV_ROUND_UP(tmout, 1000), status);
        return -EBUSY;
    }
    return 0;
}

// Polling callback with three outcomes: negative for no device, 0 for still busy, 1 for ready.
// ata_sff_wait_ready and sata_sff_hardreset both hand it to the libata core, which repeats it
// until the deadline.
extern "C" int ata_sff_check_ready(ata_link* link)
{
    const u8 status = link->ap->ops->sff_check_status(link->ap);
    if (status == 0xff)
        return -ENODEV;
    return !(status & ATA_BUSY);
}

extern "C" int ata_sff_wait_ready(ata_link* link, unsigned long deadline)
{
    return ata_wait_ready(link, deadline, ata_sff_check_ready);
}

// The fallback writes to ctl_addr without a test. Callers check first that either the hook or the
// address is present.
static void ata_sff_set_devctl(ata_port* ap, u8 ctl)
{
    if (ap->ops->sff_set_devctl)
        ap->ops->sff_set_devctl(ap, ctl);
    else
        iowrite8(ctl, ap->ioaddr.ctl_addr);
}

// Without the pause the next status read could still return the state of the device selected
// before.
extern "C" void ata_sff_dev_select(ata_port* ap, unsigned int device)
{
    const u8 tmp = device == 0 ? ATA_DEVICE_OBS : ATA_DEVICE_OBS | ATA_DEV1;
    iowrite8(tmp, ap->ioaddr.device_addr);
    ata_sff_pause(ap);
}

// With wait set, the bus must be idle both before the switch and after it. ata_sff_qc_issue and
// ata_bmdma_qc_issue pass can_sleep as 0, so issuing a command skips the 150 ms sleep for ATAPI
// devices.
extern "C" void ata_dev_select(ata_port* ap, unsigned int device, unsigned int wait, unsigned int can_sleep)
{
    if (ata_msg_probe(ap))
        ata_port_info(ap, "%s: ENTER, device %u, wait %u\n", __func__, device, wait);
    if (wait)
        ata_wait_idle(ap);
    ap->ops->sff_dev_select(ap, device);
    if (wait) {
        if (can_sleep && ap->link.device[device].class_ == ATA_DEV_ATAPI)
            ata_msleep(ap, 150);
        ata_wait_idle(ap);
    }
}

// Counterpart of ata_sff_freeze. A driver's sff_irq_on hook replaces the whole sequence, including
// the update of ap->ctl and last_ctl.
extern "C" void ata_sff_irq_on(ata_port* ap)
{
    if (ap->ops->sff_irq_on) {
        ap->ops->sff_irq_on(ap);
        return;
    }
    ap->ctl &= ~ATA_NIEN;
    // last_ctl mirrors what the control register holds. If it went stale, ata_sff_tf_load would
    // skip a write that is needed.
    ap->last_ctl = ap->ctl;
    if (ap->ops->sff_set_devctl || ap->ioaddr.ctl_addr)
        ata_sff_set_devctl(ap, ap->ctl);
    ata_wait_idle(ap);
    if (ap->ops->sff_irq_clear)
        ap->ops->sff_irq_clear(ap);
}

// Writes the parameters only; the command starts with sff_exec_command.
extern "C" void ata_sff_tf_load(ata_port* ap, const ata_taskfile* tf)
{
    ata_ioports* ioaddr = &ap->ioaddr;
    const unsigned int is_addr = tf->flags & ATA_TFLAG_ISADDR;
    // The control register is written only on a change, for example when a polled command adds
    // ATA_NIEN. ata_sff_port_init sets last_ctl to 0xFF so that the first command causes a write.
    if (tf->ctl != ap->last_ctl) {
        if (ioaddr->ctl_addr)
            iowrite8(tf->ctl, ioaddr->ctl_addr);
        ap->last_ctl = tf->ctl;
        ata_wait_idle(ap);
    }
    // Each of these registers keeps its previous value as the high-order byte, so the hob values
    // must be written first. For 256 sectors hob_nsect is 1 and nsect is 0: writing 1 and then 0
    // gives 0x0100, while the reverse order would ask for one sector.
    if (is_addr && (tf->flags & ATA_TFLAG_LBA48)) {
        WARN_ON_ONCE(!ioaddr->ctl_addr);
        iowrite8(tf->hob_feature, ioaddr->feature_addr);
        iowrite8(tf->hob_nsect, ioaddr->nsect_addr);
        iowrite8(tf->hob_lbal, ioaddr->lbal_addr);
        iowrite8(tf->hob_lbam, ioaddr->lbam_addr);
        iowrite8(tf->hob_lbah, ioaddr->lbah_addr);
    }
    if (is_addr) {
        iowrite8(tf->feature, ioaddr->feature_addr);
        iowrite8(tf->nsect, ioaddr->nsect_addr);
        iowrite8(tf->lbal, ioaddr->lbal_addr);
        iowrite8(tf->lbam, ioaddr->lbam_addr);
        iowrite8(tf->lbah, ioaddr->lbah_addr);
    }
    if (tf->flags & ATA_TFLAG_DEVICE)
        iowrite8(tf->device, ioaddr->device_addr);
    ata_wait_idle(ap);
}

// After the read, tf->command holds the status and tf->feature the error register. tf->flags and
// tf->ctl are inputs: they decide whether the high-order bytes are read and what the control
// register is set back to.
extern "C" void ata_sff_tf_read(ata_port* ap, ata_taskfile* tf)
{
    ata_ioports* ioaddr = &ap->ioaddr;
    tf->command = ata_sff_check_status(ap);
    tf->feature = ioread8(ioaddr->error_addr);
    tf->nsect = ioread8(ioaddr->nsect_addr);
    tf->lbal = ioread8(ioaddr->lbal_addr);
    tf->lbam = ioread8(ioaddr->lbam_addr);
    tf->lbah = ioread8(ioaddr->lbah_addr);
    tf->device = ioread8(ioaddr->device_addr);
    if (tf->flags & ATA_TFLAG_LBA48) {
        if (likely(ioaddr->ctl_addr)) {
            // With ATA_HOB set the same addresses return the high-order bytes. The bit is cleared
            // again afterwards, or later reads would keep getting those bytes, and last_ctl is
            // updated to match the register.
            iowrite8(tf->ctl | ATA_HOB, ioaddr->ctl_addr);
            tf->hob_feature = ioread8(ioaddr->error_addr);
            tf->hob_nsect = ioread8(ioaddr->nsect_addr);
            tf->hob_lbal = ioread8(ioaddr->lbal_addr);
            tf->hob_lbam = ioread8(ioaddr->lbam_addr);
            tf->hob_lbah = ioread8(ioaddr->lbah_addr);
            iowrite8(tf->ctl, ioaddr->ctl_addr);
            ap->last_ctl = tf->ctl;
        } else {
            WARN_ON_ONCE(1);
        }
    }
}

// The pause lets the device raise BUSY. A status read earlier than that could look idle and be
// taken for a finished command.
extern "C" void ata_sff_exec_command(ata_port* ap, const ata_taskfile* tf)
{
    iowrite8(tf->command, ap->ioaddr.command_addr);
    ata_sff_pause(ap);
}

extern "C" bool ata_sff_qc_fill_rtf(ata_queued_cmd* qc)
{
    qc->ap->ops->sff_tf_read(qc->ap, &qc->result_tf);
    return true;
}

// Loads and starts a command; a polled one keeps the device interrupt masked.
static void ata_tf_to_host_polled(ata_port* ap, ata_queued_cmd* qc)
{
    // This makes tf.ctl differ from last_ctl when interrupts are on, so sff_tf_load writes it to
    // the device before the command goes out. ata_hsm_qc_complete turns interrupts on again.
    if (qc->tf.flags & ATA_TFLAG_POLLING)
        qc->tf.ctl |= ATA_NIEN;
    ap->ops->sff_tf_load(ap, &qc->tf);
    ap->ops->sff_exec_command(ap, &qc->tf);
}

// The data register is 16 bits wide, so an odd length costs a whole word. For 5 bytes it moves two
// words and then one through pad, and returns 6. The return value counts bytes on the bus, not
// bytes in buf.
extern "C" unsigned int ata_sff_data_xfer(ata_device* dev, unsigned char* buf, unsigned int buflen, int rw)
{
    ata_port* ap = dev->link->ap;
    void __iomem* data_addr = ap->ioaddr.data_addr;
    const unsigned int words = buflen >> 1;
    if (rw == READ)
        ioread16_rep(data_addr, buf, words);
    else
        iowrite16_rep(data_addr, buf, words);
    // The pad word keeps the last access within buf. On a read the second byte is dropped; on a
    // write it goes out as 0.
    if (unlikely(buflen & 0x01)) {
        unsigned char pad[2] = {};
        buf += buflen - 1;
        if (rw == READ) {
            ioread16_rep(data_addr, pad, 1);
            *buf = pad[0];
        } else {
            pad[0] = *buf;
            iowrite16_rep(data_addr, pad, 1);
        }
    }
    return (buflen + 1) & ~1u;
}

// Moves 4 bytes at a time and the rest through pad. A rest of 1 or 2 takes one 16-bit access, a
// rest of 3 one 32-bit access. So 5 bytes return 6 and 7 bytes return 8, the same totals as the
// 16-bit routine gives.
extern "C" unsigned int ata_sff_data_xfer32(ata_device* dev, unsigned char* buf, unsigned int buflen, int rw)
{
    ata_port* ap = dev->link->ap;
    void __iomem* data_addr = ap->ioaddr.data_addr;
    const unsigned int words = buflen >> 2;
    const int slop = buflen & 3;
    if (!(ap->pflags & ATA_PFLAG_PIO32))
        return ata_sff_data_xfer(dev, buf, buflen, rw);
    if (rw == READ)
        ioread32_rep(data_addr, buf, words);
    else
        iowrite32_rep(data_addr, buf, words);
    if (unlikely(slop)) {
        unsigned char pad[4] = {};
        buf += buflen - slop;
        if (rw == READ) {
            if (slop < 3)
                ioread16_rep(data_addr, pad, 1);
            else
                ioread32_rep(data_addr, pad, 1);
            memcpy(buf, pad, slop);
        } else {
            memcpy(pad, buf, slop);
            if (slop < 3)
                iowrite16_rep(data_addr, pad, 1);
            else
                iowrite32_rep(data_addr, pad, 1);
        }
    }
    return (buflen + 1) & ~1u;
}

// Keeps interrupts off on this CPU for the whole block, for controllers whose data transfer must
// not be interrupted. The price is interrupt latency that grows with buflen.
extern "C" unsigned int ata_sff_data_xfer_noirq(ata_device* dev, unsigned char* buf, unsigned int buflen, int rw)
{
    unsigned long flags;
    local_irq_save(flags);
    const unsigned int consumed = ata_sff_data_xfer32(dev, buf, buflen, rw);
    local_irq_restore(flags);
    return consumed;
}

// ---- The host state machine -----------------------------------------------------------

static void ata_pio_sector(ata_queued_cmd* qc)
{
    // Holds the flag bit itself and not 1. That is enough, because the transfer routines only
    // compare the value with READ.
    const int do_write = qc->tf.flags & ATA_TFLAG_WRITE;
    ata_port* ap = qc->ap;
    // True when exactly one sector is left: with 4096 bytes in sectors of 512, at curbytes 3584.
    // Because it tests for equality, nbytes must be a multiple of sect_size or the last state is
    // not reached here.
    if (qc->curbytes == qc->nbytes - qc->sect_size)
        ap->hsm_task_state = HSM_ST_LAST;
    page* pg = sg_page(qc->cursg);
    unsigned int offset = qc->cursg->offset + qc->cursg_ofs;
    // One scatterlist entry can span several pages. With 4096-byte pages an offset of 5000 becomes
    // the next page at offset 904.
    pg = pfn_to_page(page_to_pfn(pg) + (offset >> PAGE_SHIFT));
    offset %= PAGE_SIZE;
    unsigned char* buf = (unsigned char*)page_address(pg);
    ap->ops->sff_data_xfer(qc->dev, buf + offset, qc->sect_size, do_write);
    // The CPU has written the data through the kernel mapping, so caches that alias user mappings
    // must be flushed. Slab pages are left out.
    if (!do_write && !PageSlab(pg))
        flush_dcache_page(pg);
    qc->curbytes += qc->sect_size;
    qc->cursg_ofs += qc->sect_size;
    // The position is kept in the command, because the next sector may be moved by a later
    // interrupt or another turn of the polling task.
    if (qc->cursg_ofs == qc->cursg->length) {
        qc->cursg = sg_next(qc->cursg);
        qc->cursg_ofs = 0;
    }
}

// These commands transfer a block of several sectors for each DRQ; other PIO commands transfer
// one.
static bool ata_is_multi_cmd(u8 cmd)
{
    return cmd == ATA_CMD_READ_MULTI || cmd == ATA_CMD_WRITE_MULTI || cmd == ATA_CMD_READ_MULTI_EXT ||
           cmd == ATA_CMD_WRITE_MULTI_EXT || cmd == ATA_CMD_WRITE_MULTI_FUA_EXT;
}

static void ata_pio_sectors(ata_queued_cmd* qc)
{
    if (ata_is_multi_cmd(qc->tf.command)) {
        WARN_ON_ONCE(qc->dev->multi_count == 0);
        // The last block may be short. With multi_count 16 and 20 sectors to move, the first call
        // takes 16 and the second 4. Moving a full block at the end would run past the buffer.
        unsigned int nsect = min((qc->nbytes - qc->curbytes) / qc->sect_size, qc->dev->multi_count);
        while (nsect--)
            ata_pio_sector(qc);
    } else {
        ata_pio_sector(qc);
    }
    // Pushes the last data write out, so that the status read next reflects it.
    ata_sff_sync(qc->ap);
}

// The packet goes through the data register like PIO data. The state set afterwards tells what the
// next interrupt or poll means: data to move, or the end of the command.
static void atapi_send_cdb(ata_port* ap, ata_queued_cmd* qc)
{
    WARN_ON_ONCE(qc->dev->cdb_len < 12);
    ap->ops->sff_data_xfer(qc->dev, qc->cdb, qc->dev->cdb_len, 1);
    ata_sff_sync(ap);
    switch (qc->tf.protocol) {
    case ATAPI_PROT_PIO:
        ap->hsm_task_state = HSM_ST;
        break;
    case ATAPI_PROT_NODATA:
        ap->hsm_task_state = HSM_ST_LAST;
        break;
    case ATAPI_PROT_DMA:
        // The engine was set up by ata_bmdma_qc_issue but not started. It may run only once the
        // device has its packet, hence the start here.
        ap->hsm_task_state = HSM_ST_LAST;
        ap->ops->bmdma_start(qc);
        break;
    }
}

// Moves the number of bytes the device has announced for this DRQ block. The device chooses the
// block sizes, so a block may end in the middle of a scatterlist entry; cursg and cursg_ofs carry
// the position to the next call. Returns -1 if the list ends before the bytes do.
static int __atapi_pio_bytes(ata_queued_cmd* qc, unsigned int bytes)
{
    const int rw = (qc->tf.flags & ATA_TFLAG_WRITE) ? WRITE : READ;
    ata_port* ap = qc->ap;
    ata_device* dev = qc->dev;
    ata_eh_info* ehi = &dev->link->eh_info;

next_sg:
    scatterlist* sg = qc->cursg;
    if (unlikely(!sg)) {
        ata_ehi_push_desc(ehi, "unexpected or too much trailing data buf=%u cur=%u bytes=%u", qc->nbytes,
                          qc->curbytes, bytes);
        return -1;
    }
    page* pg = sg_page(sg);
    unsigned int offset = sg->offset + qc->cursg_ofs;
    pg = pfn_to_page(page_to_pfn(pg) + (offset >> PAGE_SHIFT));
    offset %= PAGE_SIZE;
    // A chunk ends at the end of the entry, of the device's block or of the page, whichever comes
    // first. With 1000 bytes left in the entry, 512 announced and a page offset of 4000, the first
    // chunk is 96 bytes (4096-byte pages).
    unsigned int count = min(sg->length - qc->cursg_ofs, bytes);
    count = min(count, (unsigned int)PAGE_SIZE - offset);
    unsigned char* buf = (unsigned char*)page_address(pg);
    const unsigned int consumed = ap->ops->sff_data_xfer(dev, buf + offset, count, rw);
    // For an odd count consumed is one larger than count, as the bus moves whole words. With 5
    // bytes left and 6 consumed, the min gives 0; a plain subtraction would wrap around to a huge
    // number and keep the loop going.
    bytes -= min(bytes, consumed);
    qc->curbytes += count;
    qc->cursg_ofs += count;
    if (qc->cursg_ofs == sg->length) {
        qc->cursg = sg_next(qc->cursg);
        qc->cursg_ofs = 0;
    }
    if (bytes)
        goto next_sg;
    return 0;
}

static void atapi_pio_bytes(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    ata_device* dev = qc->dev;
    ata_eh_info* ehi = &dev->link->eh_info;
    const int i_write = (qc->tf.flags & ATA_TFLAG_WRITE) ? 1 : 0;

    // During a packet command nsect carries the interrupt reason, and lbam and lbah the length of
    // this block. They are valid only now, with DRQ set.
    ap->ops->sff_tf_read(ap, &qc->result_tf);
    const unsigned int ireason = qc->result_tf.nsect;
    const unsigned int bc_lo = qc->result_tf.lbam;
    const unsigned int bc_hi = qc->result_tf.lbah;
    // For example, 0x08 in lbah and 0x00 in lbam mean 2048 bytes.
    const unsigned int bytes = (bc_hi << 8) | bc_lo;

    // Set when the device expects a command packet; at this point it must be asking for data.
    if (unlikely(ireason & ATAPI_COD))
        goto atapi_check;
    // I/O clear means host to device.
    if (unlikely(!!(ireason & ATAPI_IO) == i_write))
        goto atapi_check;
    // DRQ with a length of zero would make no progress, so it counts as a protocol violation.
    if (unlikely(bytes == 0))
        goto atapi_check;
    if (unlikely(__atapi_pio_bytes(qc, bytes)))
        goto err_out;
    ata_sff_sync(ap);
    return;

atapi_check:
    ata_ehi_push_desc(ehi, "ATAPI check failed (ireason=0x%x bytes=%u)", ireason, bytes);
err_out:
    // Nothing is returned: ata_sff_hsm_move looks at hsm_task_state after the call and takes the
    // error branch.
    qc->err_mask |= AC_ERR_HSM;
    ap->hsm_task_state = HSM_ST_ERR;
}

// Tells whether the polling task may move the state machine for this command. Even when the rest
// is driven by interrupts, the first block of a PIO write and the packet for a device without
// CDB_INTR come from the task, since no interrupt announces them.
static bool ata_hsm_ok_in_wq(ata_port* ap, ata_queued_cmd* qc)
{
    if (qc->tf.flags & ATA_TFLAG_POLLING)
        return true;
    if (ap->hsm_task_state == HSM_ST_FIRST) {
        if (qc->tf.protocol == ATA_PROT_PIO && (qc->tf.flags & ATA_TFLAG_WRITE))
            return true;
        if (ata_is_atapi(qc->tf.protocol) && !(qc->dev->flags & ATA_DFLAG_CDB_INTR))
            return true;
    }
    return false;
}

static void ata_hsm_qc_complete(ata_queued_cmd* qc, int in_wq)
{
    // A protocol violation leaves the device in an unknown state, so the port is frozen for EH
    // instead of completing the command. From the interrupt handler the lock is already held, and
    // so it is taken only when in_wq is set.
    ata_port* ap = qc->ap;
    unsigned long flags;
    // The polling task runs without the port lock, which completion and
    // freezing need: interrupts, time-outs and EH touch the same command.
    if (in_wq)
        spin_lock_irqsave(ap->lock, flags);
    if (ap->ops->error_handler) {
        if (in_wq) {
            // EH may have taken the command meanwhile.
            qc = ata_qc_from_tag(ap, qc->tag);
            if (qc) {
                if (likely(!(qc->err_mask & AC_ERR_HSM))) {
                    // A polled command ran with ATA_NIEN set. Interrupts must be on again before
                    // completion, because completing may issue the next command, and that one may
                    // rely on them.
                    ata_sff_irq_on(ap);
                    ata_qc_complete(qc);
                } else {
                    ata_port_freeze(ap);
                }
            }
        } else {
            if (likely(!(qc->err_mask & AC_ERR_HSM)))
                ata_qc_complete(qc);
            else
                ata_port_freeze(ap);
        }
    } else {
        if (in_wq)
            ata_sff_irq_on(ap);
        ata_qc_complete(qc);
    }
    if (in_wq)
        spin_unlock_irqrestore(ap->lock, flags);
}

// Takes one step of the command with a status the caller has just read. A goto to fsm_start
// handles a changed state at once; leaving the switch means that the device must act first. A
// non-zero return tells the polling task to wait for the device and call again. Interrupt callers
// ignore the result.
extern "C" int ata_sff_hsm_move(ata_port* ap, ata_queued_cmd* qc, u8 status, int in_wq)
{
    ata_link* link = qc->dev->link;
    ata_eh_info* ehi = &link->eh_info;
    unsigned long flags = 0;
    int poll_next;

    WARN_ON_ONCE(!(qc->flags & ATA_QCFLAG_ACTIVE));
    WARN_ON_ONCE(in_wq != ata_hsm_ok_in_wq(ap, qc));

fsm_start:
    switch (ap->hsm_task_state) {
    case HSM_ST_FIRST:
        // For a command that is not polled this is 0: the task sends just the first block or the
        // packet, and interrupts drive the rest.
        poll_next = (qc->tf.flags & ATA_TFLAG_POLLING);
        // The device must ask for the packet or the first block with DRQ. An error bit instead
        // means that it rejected the command; neither bit means that it broke the protocol.
        if (unlikely((status & ATA_DRQ) == 0)) {
            if (likely(status & (ATA_ERR | ATA_DF))) {
                qc->err_mask |= AC_ERR_DEV;
            } else {
                ata_ehi_push_desc(ehi, "ST_FIRST: !(DRQ|ERR|DF)");
                qc->err_mask |= AC_ERR_HSM;
            }
            ap->hsm_task_state = HSM_ST_ERR;
            goto fsm_start;
        }
        if (unlikely(status & (ATA_ERR | ATA_DF))) {
            // With this flag the device's error bits are disregarded here and the transfer goes
            // on.
            if (!(qc->dev->horkage & ATA_HORKAGE_STUCK_ERR)) {
                ata_ehi_push_desc(ehi, "ST_FIRST: DRQ=1 with device error, dev_stat 0x%X", status);
                qc->err_mask |= AC_ERR_HSM;
                ap->hsm_task_state = HSM_ST_ERR;
                goto fsm_start;
            }
        }
        // Once the block is out, the device may interrupt at any moment. The lock holds the
        // handler back until state and transfer agree.
        if (in_wq)
            spin_lock_irqsave(ap->lock, flags);
        if (qc->tf.protocol == ATA_PROT_PIO) {
            // Must come before the transfer: for a command of one block ata_pio_sector moves the
            // state on to HSM_ST_LAST, and setting it afterwards would undo that.
            ap->hsm_task_state = HSM_ST;
            ata_pio_sectors(qc);
        } else {
            atapi_send_cdb(ap, qc);
        }
        if (in_wq)
            spin_unlock_irqrestore(ap->lock, flags);
        break;

    case HSM_ST:
        if (qc->tf.protocol == ATAPI_PROT_PIO) {
            // For a packet command this is the normal end of the data, even if the device sent
            // less than was asked for. The same status goes on to HSM_ST_LAST.
            if ((status & ATA_DRQ) == 0) {
                ap->hsm_task_state = HSM_ST_LAST;
                goto fsm_start;
            }
            if (unlikely(status & (ATA_ERR | ATA_DF))) {
                ata_ehi_push_desc(ehi, "ST-ATAPI: DRQ=1 with device error, dev_stat 0x%X", status);
                qc->err_mask |= AC_ERR_HSM;
                ap->hsm_task_state = HSM_ST_ERR;
                goto fsm_start;
            }
            atapi_pio_bytes(qc);
            if (unlikely(ap->hsm_task_state == HSM_ST_ERR))
                goto fsm_start;
        } else {
            // Unlike a packet device, an ATA disk has to deliver the agreed number of sectors, so
            // a missing DRQ here is a failure.
            if (unlikely((status & ATA_DRQ) == 0)) {
                if (likely(status & (ATA_ERR | ATA_DF))) {
                    qc->err_mask |= AC_ERR_DEV;
                    if (qc->dev->horkage & ATA_HORKAGE_DIAGNOSTIC)
                        qc->err_mask |= AC_ERR_NODEV_HINT;
                } else {
                    ata_ehi_push_desc(ehi, "ST-ATA: DRQ=0 without device error, dev_stat 0x%X", status);
                    qc->err_mask |= AC_ERR_HSM | AC_ERR_NODEV_HINT;
                }
                ap->hsm_task_state = HSM_ST_ERR;
                goto fsm_start;
            }
            if (unlikely(status & (ATA_ERR | ATA_DF))) {
                qc->err_mask |= AC_ERR_DEV;
                // On a read error the device still offers its block, and reading it lets the
                // device drop DRQ. The command fails all the same, because err_mask is already
                // set.
                if (!(qc->tf.flags & ATA_TFLAG_WRITE)) {
                    ata_pio_sectors(qc);
                    status = ata_wait_idle(ap);
                }
                // The device should be idle by now. If it still holds BUSY or DRQ, the HSM bit is
                // added, which makes ata_hsm_qc_complete freeze the port.
                if (status & (ATA_BUSY | ATA_DRQ)) {
                    ata_ehi_push_desc(ehi, "ST-ATA: BUSY|DRQ persists on ERR|DF, dev_stat 0x%X", status);
                    qc->err_mask |= AC_ERR_HSM;
                }
                // A floating bus after an error: the device is probably gone.
                if (status == 0x7f)
                    qc->err_mask |= AC_ERR_NODEV_HINT;
                // Overrides HSM_ST_LAST, which the transfer above may have set.
                ap->hsm_task_state = HSM_ST_ERR;
                goto fsm_start;
            }
            ata_pio_sectors(qc);
            // No further interrupt follows the last block of a read, so the final status is
            // checked right here. After the last block of a write the device still has work to do
            // and reports the end itself.
            if (ap->hsm_task_state == HSM_ST_LAST && !(qc->tf.flags & ATA_TFLAG_WRITE)) {
                status = ata_wait_idle(ap);
                goto fsm_start;
            }
        }
        poll_next = 1;
        break;

    case HSM_ST_LAST:
        // ata_ok demands DRDY with BUSY, DRQ, DF and ERR clear. A status of 0x50 passes; 0x51 has
        // ERR set and becomes AC_ERR_DEV.
        if (unlikely(!ata_ok(status))) {
            qc->err_mask |= __ac_err_mask(status);
            ap->hsm_task_state = HSM_ST_ERR;
            goto fsm_start;
        }
        WARN_ON_ONCE(qc->err_mask & (AC_ERR_DEV | AC_ERR_HSM));
        // Set before completing, since completion may issue the next command and give the port a
        // new state. Setting it afterwards would overwrite that one.
        ap->hsm_task_state = HSM_ST_IDLE;
        ata_hsm_qc_complete(qc, in_wq);
        poll_next = 0;
        break;

    case HSM_ST_ERR:
        // err_mask was filled in on the way here. As in the last state, the port goes idle before
        // the command is handed back.
        ap->hsm_task_state = HSM_ST_IDLE;
        ata_hsm_qc_complete(qc, in_wq);
        poll_next = 0;
        break;

    default:
        poll_next = 0;
        WARN(true, "ata%u: SFF host state machine in invalid state %d", ap->print_id, ap->hsm_task_state);
    }
    return poll_next;
}

extern "C" void ata_sff_queue_work(work_struct* work) { queue_work(ata_sff_wq, work); }

extern "C" void ata_sff_queue_delayed_work(delayed_work* dwork, unsigned long delay)
{
    queue_delayed_work(ata_sff_wq, dwork, delay);
}

// The delay is in milliseconds. The work item belongs to the port, so the link is stored beside it
// for the task to find. Only one link per port may have a task pending, which the warning checks.
extern "C" void ata_sff_queue_pio_task(ata_link* link, unsigned long delay)
{
    ata_port* ap = link->ap;
    WARN_ON((ap->sff_pio_task_link != nullptr) && (ap->sff_pio_task_link != link));
    ap->sff_pio_task_link = link;
    ata_sff_queue_delayed_work(&ap->sff_pio_task, msecs_to_jiffies(delay));
}

// Waits for a running task to finish, so it may sleep and must not be called from the task itself.
// The state is reset after the cancel, or a task still running could set it again.
extern "C" void ata_sff_flush_pio_task(ata_port* ap)
{
    cancel_delayed_work_sync(&ap->sff_pio_task);
    ap->hsm_task_state = HSM_ST_IDLE;
    ap->sff_pio_task_link = nullptr;
    if (ata_msg_ctl(ap))
        ata_port_dbg(ap, "%s: EXIT\n", __func__);
}

// Drives a command without interrupts: wait for BUSY to clear, take one step with
// ata_sff_hsm_move, and repeat while that asks for more.
static void ata_sff_pio_task(work_struct* work)
{
    ata_port* ap = container_of(work, ata_port, sff_pio_task.work);
    ata_link* link = ap->sff_pio_task_link;
    ata_queued_cmd* qc;
    u8 status;
    int poll_next;

    BUG_ON(ap->sff_pio_task_link == nullptr);
    qc = ata_qc_from_tag(ap, link->active_tag);
    // The command may be finished, or taken over by EH, before the task gets to run. Then there is
    // nothing to move.
    if (!qc) {
        ap->sff_pio_task_link = nullptr;
        return;
    }
fsm_start:
    WARN_ON_ONCE(ap->hsm_task_state == HSM_ST_IDLE);
    // Spins for about 50 us first, sleeps 2 ms, spins for another 100 us, and then queues itself
    // again after ATA_SHORT_PAUSE. A slow device therefore doesn't hold a worker thread.
    status = ata_sff_busy_wait(ap, ATA_BUSY, 5);
    if (status & ATA_BUSY) {
        ata_msleep(ap, 2);
        status = ata_sff_busy_wait(ap, ATA_BUSY, 10);
        if (status & ATA_BUSY) {
            ata_sff_queue_pio_task(link, ATA_SHORT_PAUSE);
            return;
        }
    }
    // The state machine may start another command; forget the link first.
    ap->sff_pio_task_link = nullptr;
    // After a return of 0 the command may already be complete, so qc must not be touched again. A
    // non-zero return comes only from states that have not completed it.
    poll_next = ata_sff_hsm_move(ap, qc, status, 1);
    if (poll_next)
        goto fsm_start;
}

// Issues commands that don't use DMA. The initial state must fit what the device does first:
// finish (HSM_ST_LAST), offer data (HSM_ST), or wait for a block or packet (HSM_ST_FIRST). The
// task is queued wherever no interrupt will announce that step. Other protocols return
// AC_ERR_SYSTEM.
extern "C" unsigned int ata_sff_qc_issue(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    ata_link* link = qc->dev->link;

    if (ap->flags & ATA_FLAG_PIO_POLLING)
        qc->tf.flags |= ATA_TFLAG_POLLING;
    ata_dev_select(ap, qc->dev->devno, 1, 0);

    switch (qc->tf.protocol) {
    case ATA_PROT_NODATA:
        ata_tf_to_host_polled(ap, qc);
        ap->hsm_task_state = HSM_ST_LAST;
        if (qc->tf.flags & ATA_TFLAG_POLLING)
            ata_sff_queue_pio_task(link, 0);
        break;
    case ATA_PROT_PIO:
        ata_tf_to_host_polled(ap, qc);
        if (qc->tf.flags & ATA_TFLAG_WRITE) {
            // The first block always goes from the task.
            ap->hsm_task_state = HSM_ST_FIRST;
            ata_sff_queue_pio_task(link, 0);
        } else {
            // On a read the device interrupts when its first block is ready, so the task is needed
            // only for polling.
            ap->hsm_task_state = HSM_ST;
            if (qc->tf.flags & ATA_TFLAG_POLLING)
                ata_sff_queue_pio_task(link, 0);
        }
        break;
    case ATAPI_PROT_PIO:
    case ATAPI_PROT_NODATA:
        ata_tf_to_host_polled(ap, qc);
        ap->hsm_task_state = HSM_ST_FIRST;
        // A CDB_INTR device interrupts when it is ready for the packet. Others give no signal, and
        // the task has to poll for DRQ.
        if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR) || (qc->tf.flags & ATA_TFLAG_POLLING))
            ata_sff_queue_pio_task(link, 0);
        break;
    default:
        WARN_ON_ONCE(1);
        return AC_ERR_SYSTEM;
    }
    return 0;
}

// ---- Interrupts -----------------------------------------------------------------------

static unsigned int __ata_sff_port_intr(ata_port* ap, ata_queued_cmd* qc, bool hsmv_on_idle)
{
    // The state shows whether an interrupt can belong to this command at all. The line may be
    // shared, and in these cases the status is left unread so that nothing is acknowledged by
    // mistake.
    switch (ap->hsm_task_state) {
    case HSM_ST_FIRST:
        if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR))
            return ata_sff_idle_irq(ap);
        break;
    case HSM_ST_IDLE:
        return ata_sff_idle_irq(ap);
    default:
        break;
    }
    const u8 status = ata_sff_irq_status(ap);
    if (status & ATA_BUSY) {
        // hsmv_on_idle is set after a DMA engine reported its interrupt and was stopped. The
        // interrupt was then really ours, and a device still busy has broken the protocol. Without
        // it, BUSY just means that somebody else interrupted.
        if (hsmv_on_idle) {
            qc->err_mask |= AC_ERR_HSM;
            ap->hsm_task_state = HSM_ST_ERR;
        } else {
            return ata_sff_idle_irq(ap);
        }
    }
    // Cleared before the state machine moves: that step can cause a new interrupt, which clearing
    // afterwards would lose.
    if (ap->ops->sff_irq_clear)
        ap->ops->sff_irq_clear(ap);
    ata_sff_hsm_move(ap, qc, status, 0);
    return 1;
}

extern "C" unsigned int ata_sff_port_intr(ata_port* ap, ata_queued_cmd* qc)
{
    return __ata_sff_port_intr(ap, qc, false);
}

// Shared body of the PIO and DMA handlers; port_intr makes the difference. It runs under the host
// lock and visits every port, because a single line can serve several. Ports with a polled command
// are left to their task.
static irqreturn_t __ata_sff_interrupt(int, void* dev_instance,
                                       unsigned int (*port_intr)(ata_port*, ata_queued_cmd*))
{
    ata_host* host = (ata_host*)dev_instance;
    bool retried = false;
    unsigned int handled, idle, polling;
    unsigned long flags;

    spin_lock_irqsave(&host->lock, flags);
retry:
    // A second pass starts from zero, so its masks describe the ports as they are then.
    handled = idle = polling = 0;
    for (unsigned int i = 0; i < host->n_ports; i++) {
        ata_port* ap = host->ports[i];
        ata_queued_cmd* qc = ata_qc_from_tag(ap, ap->link.active_tag);
        if (qc) {
            if (!(qc->tf.flags & ATA_TFLAG_POLLING))
                handled |= port_intr(ap, qc);
            else
                polling |= 1u << i;
        } else {
            idle |= 1u << i;
        }
    }
    // Nobody claimed it: clear what an idle port raised, retry a busy one.
    if (!handled && !retried) {
        bool retry = false;
        for (unsigned int i = 0; i < host->n_ports; i++) {
            ata_port* ap = host->ports[i];
            if (polling & (1u << i))
                continue;
            if (!ap->ops->sff_irq_check || !ap->ops->sff_irq_check(ap))
                continue;
            if (idle & (1u << i)) {
                // Reading the status quiets the device and sff_irq_clear the controller. Left
                // alone, a level-triggered line would keep firing for a port that has no command
                // to handle it.
                ap->ops->sff_check_status(ap);
                if (ap->ops->sff_irq_clear)
                    ap->ops->sff_irq_clear(ap);
            } else {
                // The device has finished since the first pass looked at it. This read has
                // acknowledged its interrupt, so no new one will come, and the port must be
                // visited again.
                if (!(ap->ops->sff_check_status(ap) & ATA_BUSY))
                    retry |= true;
            }
        }
        if (retry) {
            // Allows a single retry, so the handler can't loop forever with the lock held.
            retried = true;
            goto retry;
        }
    }
    spin_unlock_irqrestore(&host->lock, flags);
    return IRQ_RETVAL(handled);
}

extern "C" irqreturn_t ata_sff_interrupt(int irq, void* dev_instance)
{
    return __ata_sff_interrupt(irq, dev_instance, ata_sff_port_intr);
}

// Called when a command has timed out. If the device is no longer busy, the work is done and only
// the interrupt is missing, so the handler is run by hand. Polled commands expect no interrupt and
// are skipped.
extern "C" void ata_sff_lost_interrupt(ata_port* ap)
{
    ata_queued_cmd* qc = ata_qc_from_tag(ap, ap->link.active_tag);
    if (!qc || (qc->tf.flags & ATA_TFLAG_POLLING))
        return;
    // The alternate status is used so that looking does not acknowledge an interrupt that is still
    // on its way.
    const u8 status = ata_sff_altstatus(ap);
    if (status & ATA_BUSY)
        return;
    ata_port_warn(ap, "lost interrupt (Status 0x%x)\n", status);
    ata_sff_port_intr(ap, qc);
}

// Masks the device interrupt, then removes one already raised by reading the status and clearing
// the controller. ATA_NIEN stays in ap->ctl, so a softreset keeps interrupts masked, until
// ata_sff_irq_on removes it.
extern "C" void ata_sff_freeze(ata_port* ap)
{
    ap->ctl |= ATA_NIEN;
    ap->last_ctl = ap->ctl;
    if (ap->ops->sff_set_devctl || ap->ioaddr.ctl_addr)
        ata_sff_set_devctl(ap, ap->ctl);
    ap->ops->sff_check_status(ap);
    if (ap->ops->sff_irq_clear)
        ap->ops->sff_irq_clear(ap);
}

// Old interrupts are dropped before new ones are let through; in the other order a leftover from
// before the reset would fire at once.
extern "C" void ata_sff_thaw(ata_port* ap)
{
    ap->ops->sff_check_status(ap);
    if (ap->ops->sff_irq_clear)
        ap->ops->sff_irq_clear(ap);
    ata_sff_irq_on(ap);
}

// ---- Resets ---------------------------------------------------------------------------

extern "C" int ata_sff_prereset(ata_link* link, unsigned long deadline)
{
    // Prepares for a reset. A device that isn't ready is no failure here: the function still
    // returns 0 and asks for a hardreset through ehc->i.action.
    ata_eh_context* ehc = &link->eh_context;
    int rc = ata_std_prereset(link, deadline);
    if (rc)
        return rc;
    if (ehc->i.action & ATA_EH_HARDRESET)
        return 0;
    if (!ata_link_offline(link)) {
        rc = ata_sff_wait_ready(link, deadline);
        // -ENODEV means that nobody answers, so there is no reason to ask for a stronger reset.
        if (rc && rc != -ENODEV) {
            ata_link_warn(link, "device not ready (errno=%d), forcing hardreset\n", rc);
            ehc->i.action |= ATA_EH_HARDRESET;
        }
    }
    return 0;
}

// Tests whether a device holds values in two registers. The final pair is 0x55 and 0xaa, which a
// bus returning one value for both reads can't match. A true result means only that something
// answered; ata_sff_dev_classify decides what it is.
static unsigned int ata_devchk(ata_port* ap, unsigned int device)
{
    ata_ioports* ioaddr = &ap->ioaddr;
    ap->ops->sff_dev_select(ap, device);
    iowrite8(0x55, ioaddr->nsect_addr);
    iowrite8(0xaa, ioaddr->lbal_addr);
    iowrite8(0xaa, ioaddr->nsect_addr);
    iowrite8(0x55, ioaddr->lbal_addr);
    iowrite8(0x55, ioaddr->nsect_addr);
    iowrite8(0xaa, ioaddr->lbal_addr);
    const u8 nsect = ioread8(ioaddr->nsect_addr);
    const u8 lbal = ioread8(ioaddr->lbal_addr);
    return nsect == 0x55 && lbal == 0xaa;
}

// Reads the signature left by a reset, so it must run before another command overwrites the
// registers. present is the caller's earlier finding that a device answered, and r_err may be
// null.
extern "C" unsigned int ata_sff_dev_classify(ata_device* dev, int present, u8* r_err)
{
    ata_port* ap = dev->link->ap;
    ata_taskfile tf;
    ap->ops->sff_dev_select(ap, dev->devno);
    memset(&tf, 0, sizeof(tf));
    ap->ops->sff_tf_read(ap, &tf);
    const u8 err = tf.feature;
    if (r_err)
        *r_err = err;
    // After a reset the error register holds the diagnostic result. 1 is a pass. 0x81 on device 0
    // says that device 0 passed and device 1 failed. 0 is no proper result, but the device is kept
    // and marked. With any other value the device is treated as absent.
    if (err == 0)
        dev->horkage |= ATA_HORKAGE_DIAGNOSTIC;
    else if (err == 1)
        ;
    else if (dev->devno == 0 && err == 0x81)
        ;
    else
        return ATA_DEV_NONE;

    unsigned int class_ = ata_dev_classify(&tf);
    if (class_ == ATA_DEV_UNKNOWN) {
        // The signature is unknown and the diagnostic result was no help either, but the device
        // answered the register test, so it is taken for a disk.
        if (present && (dev->horkage & ATA_HORKAGE_DIAGNOSTIC))
            class_ = ATA_DEV_ATA;
        else
            class_ = ATA_DEV_NONE;
    } else if (class_ == ATA_DEV_ATA && ap->ops->sff_check_status(ap) == 0) {
        // The registers look like a disk's, yet a status of 0 lacks even DRDY: no device is really
        // there.
        class_ = ATA_DEV_NONE;
    }
    return class_;
}

extern "C" int ata_sff_wait_after_reset(ata_link* link, unsigned int devmask, unsigned long deadline)
{
    ata_port* ap = link->ap;
    ata_ioports* ioaddr = &ap->ioaddr;
    const unsigned int dev0 = devmask & (1 << 0);
    const unsigned int dev1 = devmask & (1 << 1);
    int rc, ret = 0;

    // A status read too soon after the reset could miss BUSY, because the device may not have
    // raised it yet.
    ata_msleep(ap, ATA_WAIT_AFTER_RESET);
    rc = ata_sff_wait_ready(link, deadline);
    if (rc)
        return rc;
    if (dev1) {
        ap->ops->sff_dev_select(ap, 1);
        // Device 1 shows 1 in both registers once they can be accessed. The loop looks at most
        // twice with 50 ms sleeps, and then the ready wait below decides.
        for (int i = 0; i < 2; i++) {
            const u8 nsect = ioread8(ioaddr->nsect_addr);
            const u8 lbal = ioread8(ioaddr->lbal_addr);
            if (nsect == 1 && lbal == 1)
                break;
            ata_msleep(ap, 50);
        }
        rc = ata_sff_wait_ready(link, deadline);
        if (rc) {
            // A missing device 1 must not cut the sequence short: device 0 still has to be
            // selected again. The error is kept in ret and returned at the end.
            if (rc != -ENODEV)
                return rc;
            ret = rc;
        }
    }
    // Leaves a present device selected, with device 0 preferred. A devmask of 3 selects 0, 1, 0; a
    // devmask of 2 selects 0, 1.
    ap->ops->sff_dev_select(ap, 0);
    if (dev1)
        ap->ops->sff_dev_select(ap, 1);
    if (dev0)
        ap->ops->sff_dev_select(ap, 0);
    return ret;
}

static int ata_bus_softreset(ata_port* ap, unsigned int devmask, unsigned long deadline)
{
    if (ap->ioaddr.ctl_addr) {
        // Pulses ATA_SRST for 20 us, which resets both devices on the cable. The base value is
        // ap->ctl, so interrupts stay masked if the port is frozen. A port without a control
        // register skips the pulse and only waits.
        iowrite8(ap->ctl, ap->ioaddr.ctl_addr);
        __udelay(20);
        iowrite8(ap->ctl | ATA_SRST, ap->ioaddr.ctl_addr);
        __udelay(20);
        iowrite8(ap->ctl, ap->ioaddr.ctl_addr);
        ap->last_ctl = ap->ctl;
    }
    return ata_sff_wait_after_reset(&ap->link, devmask, deadline);
}

extern "C" int ata_sff_softreset(ata_link* link, unsigned int* classes, unsigned long deadline)
{
    ata_port* ap = link->ap;
    const unsigned int slave_possible = ap->flags & ATA_FLAG_SLAVE_POSS;
    unsigned int devmask = 0;
    u8 err;

    if (ata_devchk(ap, 0))
        devmask |= 1 << 0;
    if (slave_possible && ata_devchk(ap, 1))
        devmask |= 1 << 1;
    ap->ops->sff_dev_select(ap, 0);

    const int rc = ata_bus_softreset(ap, devmask, deadline);
    // Without SCR registers -ENODEV may just mean an empty port, and classification settles that.
    // With them the link state can be known, and the same error is a real failure.
    if (rc && (rc != -ENODEV || sata_scr_valid(link))) {
        ata_link_err(link, "SRST failed (errno=%d)\n", rc);
        return rc;
    }
    classes[0] = ata_sff_dev_classify(&link->device[0], devmask & (1 << 0), &err);
    // 0x81 from device 0 already reported that device 1 failed. classes[1] then keeps the value
    // the caller put there.
    if (slave_possible && err != 0x81)
        classes[1] = ata_sff_dev_classify(&link->device[1], devmask & (1 << 1), &err);
    return 0;
}

extern "C" int sata_sff_hardreset(ata_link* link, unsigned int* class_, unsigned long deadline)
{
    ata_eh_context* ehc = &link->eh_context;
    const unsigned long* timing = sata_ehc_deb_timing(ehc);
    bool online;
    const int rc = sata_link_hardreset(link, timing, deadline, &online, ata_sff_check_ready);
    // The class is written only if the link came up, and for the first device alone; otherwise the
    // caller's value stays.
    if (online)
        *class_ = ata_sff_dev_classify(link->device, 1, nullptr);
    return rc;
}

extern "C" void ata_sff_postreset(ata_link* link, unsigned int* classes)
{
    ata_port* ap = link->ap;
    ata_std_postreset(link, classes);
    if (classes[0] != ATA_DEV_NONE)
        ap->ops->sff_dev_select(ap, 1);
    if (classes[1] != ATA_DEV_NONE)
        ap->ops->sff_dev_select(ap, 0);
    // With no device on the port the control register is left as it is.
    if (classes[0] == ATA_DEV_NONE && classes[1] == ATA_DEV_NONE)
        return;
    if (ap->ops->sff_set_devctl || ap->ioaddr.ctl_addr) {
        // The register and last_ctl are updated together, so that ata_sff_tf_load compares against
        // what the device really has.
        ata_sff_set_devctl(ap, ap->ctl);
        ap->last_ctl = ap->ctl;
    }
}

// Reads and drops data that a failed command left behind, since a device holding DRQ can't take
// the next one. Each read removes 2 bytes, and the loop stops at 65536 in case DRQ never clears.
// Commands that send data to the device are skipped, as there is nothing to read.
extern "C" void ata_sff_drain_fifo(ata_queued_cmd* qc)
{
    if (!qc || qc->dma_dir == DMA_TO_DEVICE)
        return;
    ata_port* ap = qc->ap;
    int count;
    for (count = 0; (ap->ops->sff_check_status(ap) & ATA_DRQ) && count < 65536; count += 2)
        ioread16(ap->ioaddr.data_addr);
    if (count)
        ata_port_dbg(ap, "drained %d bytes to clear DRQ\n", count);
}

extern "C" void ata_sff_error_handler(ata_port* ap)
{
    ata_reset_fn_t softreset = ap->ops->softreset;
    ata_reset_fn_t hardreset = ap->ops->hardreset;
    unsigned long flags;

    ata_queued_cmd* qc = __ata_qc_from_tag(ap, ap->link.active_tag);
    // Only a command that EH owns as failed may be drained; with a null qc ata_sff_drain_fifo
    // returns at once.
    if (qc && !(qc->flags & ATA_QCFLAG_FAILED))
        qc = nullptr;
    spin_lock_irqsave(ap->lock, flags);
    if (ap->ops->sff_drain_fifo)
        ap->ops->sff_drain_fifo(qc);
    spin_unlock_irqrestore(ap->lock, flags);

    // The standard softreset works through the control register. The comparison is with that
    // function only, so a driver's own softreset stays in use.
    if (softreset == ata_sff_softreset && !ap->ioaddr.ctl_addr)
        softreset = nullptr;
    // Likewise, the two built-in hardresets need SCR access to the link, while a driver's own
    // method is kept.
    if ((hardreset == sata_std_hardreset || hardreset == sata_sff_hardreset) && !sata_scr_valid(&ap->link))
        hardreset = nullptr;
    ata_do_eh(ap, ap->ops->prereset, softreset, hardreset, ap->ops->postreset);
}

// ---- Work queue and port set-up -------------------------------------------------------

extern "C" void ata_sff_port_init(ata_port* ap)
{
    INIT_DELAYED_WORK(&ap->sff_pio_task, ata_sff_pio_task);
    ap->ctl = ATA_DEVCTL_OBS;
    // Differs from the real control value, which forces the first ata_sff_tf_load to write the
    // register.
    ap->last_ctl = 0xFF;
}

extern "C" int __init ata_sff_init(void)
{
    // WQ_MEM_RECLAIM guarantees a thread even when memory is short. Writing out dirty pages to
    // free memory may itself depend on this queue.
    ata_sff_wq = alloc_workqueue("ata_sff", WQ_MEM_RECLAIM, WQ_MAX_ACTIVE);
    if (!ata_sff_wq)
        return -ENOMEM;
    return 0;
}

extern "C" void ata_sff_exit(void) { destroy_workqueue(ata_sff_wq); }

// ---- Bus-master DMA -------------------------------------------------------------------

static void ata_bmdma_fill_sg(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    ata_bmdma_prd* prd = ap->bmdma_prd;
    unsigned int pi = 0;
    scatterlist* sg = qc->sg;
    for (unsigned int si = 0; si < qc->n_elem; si++, sg = sg_next(sg)) {
        u32 addr = sg_dma_address(sg);
        u32 sg_len = sg_dma_len(sg);
        while (sg_len) {
            // A table entry must not cross a 64 KB boundary, so segments are cut there. For
            // address 0x1f000 and length 0x3000 the offset is 0xf000: the first entry covers
            // 0x1000 bytes, and the second starts at 0x20000 with 0x2000.
            const u32 offset = addr & 0xffff;
            u32 len = sg_len;
            if ((offset + sg_len) > 0x10000)
                len = 0x10000 - offset;
            prd[pi].addr = cpu_to_le32(addr);
            // The length field has 16 bits: a full 0x10000 is stored as 0, which the engine reads
            // as 64 KB.
            prd[pi].flags_len = cpu_to_le32(len & 0xffff);
            pi++;
            sg_len -= len;
            addr += len;
        }
    }
    // The engine stops at the entry with this mark. At least one entry must have been written,
    // since pi - 1 is used as an index.
    prd[pi - 1].flags_len |= cpu_to_le32(ATA_PRD_EOT);
}

// Variant for controllers that take a count of 0 literally. A full 64 KB piece becomes two entries
// of 0x8000 bytes, so it needs more table entries than ata_bmdma_fill_sg for the same data.
static void ata_bmdma_fill_sg_dumb(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    ata_bmdma_prd* prd = ap->bmdma_prd;
    unsigned int pi = 0;
    scatterlist* sg = qc->sg;
    for (unsigned int si = 0; si < qc->n_elem; si++, sg = sg_next(sg)) {
        u32 addr = sg_dma_address(sg);
        u32 sg_len = sg_dma_len(sg);
        while (sg_len) {
            const u32 offset = addr & 0xffff;
            u32 len = sg_len;
            if ((offset + sg_len) > 0x10000)
                len = 0x10000 - offset;
            const u32 blen = len & 0xffff;
            prd[pi].addr = cpu_to_le32(addr);
            if (blen == 0) {
                // A count of 0 is not understood: two halves instead.
                prd[pi].flags_len = cpu_to_le32(0x8000);
                pi++;
                prd[pi].addr = cpu_to_le32(addr + 0x8000);
                prd[pi].flags_len = cpu_to_le32(0x8000);
            } else {
                prd[pi].flags_len = cpu_to_le32(blen);
            }
            pi++;
            sg_len -= len;
            addr += len;
        }
    }
    prd[pi - 1].flags_len |= cpu_to_le32(ATA_PRD_EOT);
}

extern "C" void ata_bmdma_qc_prep(ata_queued_cmd* qc)
{
    // Commands without mapped DMA memory have no addresses to put in the table.
    if (!(qc->flags & ATA_QCFLAG_DMAMAP))
        return;
    ata_bmdma_fill_sg(qc);
}

extern "C" void ata_bmdma_dumb_qc_prep(ata_queued_cmd* qc)
{
    if (!(qc->flags & ATA_QCFLAG_DMAMAP))
        return;
    ata_bmdma_fill_sg_dumb(qc);
}

// Handles the two DMA protocols and passes the rest to ata_sff_qc_issue. Neither may be polled,
// because the end of a transfer is signalled by the engine's interrupt.
extern "C" unsigned int ata_bmdma_qc_issue(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    ata_link* link = qc->dev->link;
    if (!ata_is_dma(qc->tf.protocol))
        return ata_sff_qc_issue(qc);
    ata_dev_select(ap, qc->dev->devno, 1, 0);
    switch (qc->tf.protocol) {
    case ATA_PROT_DMA:
        WARN_ON_ONCE(qc->tf.flags & ATA_TFLAG_POLLING);
        ap->ops->sff_tf_load(ap, &qc->tf);
        // bmdma_setup also issues the command, so the taskfile must be loaded before it and the
        // engine started after it.
        ap->ops->bmdma_setup(qc);
        ap->ops->bmdma_start(qc);
        ap->hsm_task_state = HSM_ST_LAST;
        break;
    case ATAPI_PROT_DMA:
        WARN_ON_ONCE(qc->tf.flags & ATA_TFLAG_POLLING);
        ap->ops->sff_tf_load(ap, &qc->tf);
        ap->ops->bmdma_setup(qc);
        // Setup has issued the packet command, but the packet itself is still to come.
        // atapi_send_cdb sends it and then starts the engine, from the task or, on a CDB_INTR
        // device, from the interrupt.
        ap->hsm_task_state = HSM_ST_FIRST;
        if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR))
            ata_sff_queue_pio_task(link, 0);
        break;
    default:
        WARN_ON(1);
        return AC_ERR_SYSTEM;
    }
    return 0;
}

extern "C" unsigned int ata_bmdma_port_intr(ata_port* ap, ata_queued_cmd* qc)
{
    ata_eh_info* ehi = &ap->link.eh_info;
    u8 host_stat = 0;
    bool bmdma_stopped = false;

    if (ap->hsm_task_state == HSM_ST_LAST && ata_is_dma(qc->tf.protocol)) {
        // The engine's own status tells whether the interrupt is ours. If its interrupt bit is
        // clear, another device on the line raised it, and the transfer must go on undisturbed.
        host_stat = ap->ops->bmdma_status(ap);
        if (!(host_stat & ATA_DMA_INTR))
            return ata_sff_idle_irq(ap);
        // The engine is stopped before the device status is read and the command completed, so no
        // DMA is left running into memory that is handed back.
        ap->ops->bmdma_stop(qc);
        bmdma_stopped = true;
        if (unlikely(host_stat & ATA_DMA_ERR)) {
            qc->err_mask |= AC_ERR_HOST_BUS;
            ap->hsm_task_state = HSM_ST_ERR;
        }
    }
    // bmdma_stopped tells the common code that the interrupt was real, so a device still busy is
    // an error there and not a stray interrupt.
    const unsigned int handled = __ata_sff_port_intr(ap, qc, bmdma_stopped);
    if (unlikely(qc->err_mask) && ata_is_dma(qc->tf.protocol))
        ata_ehi_push_desc(ehi, "BMDMA stat 0x%x", host_stat);
    return handled;
}

extern "C" irqreturn_t ata_bmdma_interrupt(int irq, void* dev_instance)
{
    return __ata_sff_interrupt(irq, dev_instance, ata_bmdma_port_intr);
}

extern "C" void ata_bmdma_error_handler(ata_port* ap)
{
    bool thaw = false;
    unsigned long flags;
    ata_queued_cmd* qc = __ata_qc_from_tag(ap, ap->link.active_tag);
    if (qc && !(qc->flags & ATA_QCFLAG_FAILED))
        qc = nullptr;

    spin_lock_irqsave(ap->lock, flags);
    if (qc && ata_is_dma(qc->tf.protocol)) {
        const u8 host_stat = ap->ops->bmdma_status(ap);
        // A time-out with the engine's error bit is really a bus error.
        if (qc->err_mask == AC_ERR_TIMEOUT && (host_stat & ATA_DMA_ERR)) {
            // Only a plain time-out is rewritten; when other error bits are set too, the mask
            // stays as it is.
            qc->err_mask = AC_ERR_HOST_BUS;
            thaw = true;
        }
        // The engine must stand still before ata_sff_error_handler drains data and resets the
        // device.
        ap->ops->bmdma_stop(qc);
        if (thaw) {
            ap->ops->sff_check_status(ap);
            if (ap->ops->sff_irq_clear)
                ap->ops->sff_irq_clear(ap);
        }
    }
    spin_unlock_irqrestore(ap->lock, flags);
    // Done after the unlock, because thawing takes the port lock itself.
    if (thaw)
        ata_eh_thaw_port(ap);
    ata_sff_error_handler(ap);
}

// An internal command may have ended by a time-out with the engine still running, so it is stopped
// whatever the result was.
extern "C" void ata_bmdma_post_internal_cmd(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    if (ata_is_dma(qc->tf.protocol)) {
        unsigned long flags;
        spin_lock_irqsave(ap->lock, flags);
        ap->ops->bmdma_stop(qc);
        spin_unlock_irqrestore(ap->lock, flags);
    }
}

extern "C" void ata_bmdma_irq_clear(ata_port* ap)
{
    void __iomem* mmio = ap->ioaddr.bmdma_addr;
    if (!mmio)
        return;
    // The interrupt and error bits are cleared by writing 1 to them, so writing back the value
    // just read clears those that were set. One raised in between reads as 0 here and survives.
    iowrite8(ioread8((char __iomem*)mmio + ATA_DMA_STATUS), (char __iomem*)mmio + ATA_DMA_STATUS);
}

extern "C" void ata_bmdma_setup(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    char __iomem* bm = (char __iomem*)ap->ioaddr.bmdma_addr;
    const unsigned int rw = qc->tf.flags & ATA_TFLAG_WRITE;
    // The table entries must be in memory before the engine is given their address, or it could
    // fetch old ones.
    wmb();
    iowrite32(ap->bmdma_prd_dma, bm + ATA_DMA_TABLE_OFS);
    u8 dmactl = ioread8(bm + ATA_DMA_CMD);
    dmactl &= ~(ATA_DMA_WR | ATA_DMA_START);
    // The bit gives the direction as seen from the engine: it is set when the engine writes to
    // memory, that is, when the device is read.
    if (!rw)
        dmactl |= ATA_DMA_WR;
    iowrite8(dmactl, bm + ATA_DMA_CMD);
    // The command goes out last, when table and direction are in place. The engine itself waits
    // for bmdma_start.
    ap->ops->sff_exec_command(ap, &qc->tf);
}

extern "C" void ata_bmdma_start(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    char __iomem* bm = (char __iomem*)ap->ioaddr.bmdma_addr;
    // Reads the register back and adds the start bit, which keeps the direction chosen in
    // ata_bmdma_setup.
    const u8 dmactl = ioread8(bm + ATA_DMA_CMD);
    iowrite8(dmactl | ATA_DMA_START, bm + ATA_DMA_CMD);
}

extern "C" void ata_bmdma_stop(ata_queued_cmd* qc)
{
    ata_port* ap = qc->ap;
    char __iomem* bm = (char __iomem*)ap->ioaddr.bmdma_addr;
    iowrite8(ioread8(bm + ATA_DMA_CMD) & ~ATA_DMA_START, bm + ATA_DMA_CMD);
    // Gives the engine one bus cycle to come to rest before the caller goes on.
    ata_sff_dma_pause(ap);
}

extern "C" u8 ata_bmdma_status(ata_port* ap)
{
    return ioread8((char __iomem*)ap->ioaddr.bmdma_addr + ATA_DMA_STATUS);
}

// A port that supports no DMA mode gets no table and still starts. The memory is managed by the
// device core and is freed with the device.
extern "C" int ata_bmdma_port_start(ata_port* ap)
{
    if (ap->mwdma_mask || ap->udma_mask) {
        ap->bmdma_prd = (ata_bmdma_prd*)dmam_alloc_coherent(ap->host->dev, ATA_PRD_TBL_SZ, &ap->bmdma_prd_dma,
                                                            GFP_KERNEL);
        if (!ap->bmdma_prd)
            return -ENOMEM;
    }
    return 0;
}

extern "C" int ata_bmdma_port_start32(ata_port* ap)
{
    // The first flag turns 32-bit PIO on; the second allows the setting to be changed later.
    ap->pflags |= ATA_PFLAG_PIO32 | ATA_PFLAG_PIO32CHANGE;
    return ata_bmdma_port_start(ap);
}

// ---- PCI set-up of SFF and BMDMA controllers ------------------------------------------

#include <drelm/pci.h>
#include <drelm/export.h>

// Port 0 uses BARs 0 and 1, port 1 uses BARs 2 and 3. A port that can't be set up becomes a dummy,
// and the call fails with -ENODEV only if neither port is usable.
extern "C" int ata_pci_sff_init_host(ata_host* host)
{
    device* gdev = host->dev;
    pci_dev* pdev = to_pci_dev(gdev);
    unsigned int mask = 0;

    for (int i = 0; i < 2; i++) {
        ata_port* ap = host->ports[i];
        if (ata_port_is_dummy(ap))
            continue;
        // Both BARs of a native port must be there, else the port is a dummy.
        const int base = i * 2;
        if (!pci_resource_start(pdev, base) || !pci_resource_len(pdev, base) ||
            !pci_resource_start(pdev, base + 1) || !pci_resource_len(pdev, base + 1)) {
            ap->ops = &ata_dummy_port_ops;
            continue;
        }
        // The mask picks the port's two BARs: 0x3 for port 0, and 0x3 << 2 = 0xc for port 1.
        const int rc = pcim_iomap_regions(pdev, 0x3 << base, dev_driver_string(gdev));
        if (rc) {
            dev_warn(gdev, "failed to request/iomap BARs for port %d (errno=%d)\n", i, rc);
            // Somebody else holds the region and may be using the device, so pinning keeps it
            // enabled when this driver lets go.
            if (rc == -EBUSY)
                pcim_pin_device(pdev);
            ap->ops = &ata_dummy_port_ops;
            continue;
        }
        host->iomap = pcim_iomap_table(pdev);
        ap->ioaddr.cmd_addr = host->iomap[base];
        // One address serves both: a write reaches the control register and a read returns the
        // alternate status.
        ap->ioaddr.altstatus_addr = ap->ioaddr.ctl_addr =
            (void __iomem*)((unsigned long)host->iomap[base + 1] | ATA_PCI_CTL_OFS);
        ata_sff_std_ports(&ap->ioaddr);
        ata_port_desc(ap, "cmd 0x%llx ctl 0x%llx", (unsigned long long)pci_resource_start(pdev, base),
                      (unsigned long long)pci_resource_start(pdev, base + 1));
        mask |= 1u << i;
    }
    if (!mask) {
        dev_err(gdev, "no available native port\n");
        return -ENODEV;
    }
    return 0;
}

extern "C" int ata_pci_sff_prepare_host(pci_dev* pdev, const ata_port_info* const* ppi, ata_host** r_host)
{
    // Everything allocated from here on belongs to the group, so a failure is undone by a single
    // release.
    if (!devres_open_group(&pdev->dev, nullptr, GFP_KERNEL))
        return -ENOMEM;
    int rc = -ENOMEM;
    ata_host* host = ata_host_alloc_pinfo(&pdev->dev, ppi, 2);
    if (!host) {
        dev_err(&pdev->dev, "failed to allocate ATA host\n");
        goto err_out;
    }
    rc = ata_pci_sff_init_host(host);
    if (rc)
        goto err_out;
    // Drops only the group marker. The host and the mappings stay and are now tied to the device.
    devres_remove_group(&pdev->dev, nullptr);
    *r_host = host;
    return 0;
err_out:
    devres_release_group(&pdev->dev, nullptr);
    return rc;
}

extern "C" int ata_pci_sff_activate_host(ata_host* host, irq_handler_t irq_handler, scsi_host_template* sht)
{
    device* dev = host->dev;
    pci_dev* pdev = to_pci_dev(dev);
    const char* drv_name = dev_driver_string(host->dev);
    int legacy_mode = 0, rc;

    // The ports are started before the interrupt is requested, since a shared line can call the
    // handler immediately. Registration, which begins probing, comes last.
    rc = ata_host_start(host);
    if (rc)
        return rc;
    if ((pdev->class_ >> 8) == 0x0101) {
        u8 tmp8;
        pci_read_config_byte(pdev, PCI_CLASS_PROG, &tmp8);
        // Both native-mode bits, or the ports use the legacy interrupts.
        if ((tmp8 & 0x05) != 0x05)
            legacy_mode = 1;
    }
    if (!devres_open_group(dev, nullptr, GFP_KERNEL))
        return -ENOMEM;
    // A native controller uses its one PCI interrupt for both ports. If it has none, neither
    // branch runs and the host is registered without a handler.
    if (!legacy_mode && pdev->irq) {
        rc = devm_request_irq(dev, pdev->irq, irq_handler, IRQ_REQ_SHARED, drv_name, host);
        if (rc)
            goto out;
        for (int i = 0; i < 2; i++) {
            if (ata_port_is_dummy(host->ports[i]))
                continue;
            ata_port_desc(host->ports[i], "irq %d", pdev->irq);
        }
    } else if (legacy_mode) {
        // In legacy mode port 0 uses 14 and port 1 uses 15. Both requests pass the whole host, so
        // the handler visits both ports whichever line fired.
        static const int legacy_irq[2] = {14, 15};
        for (int i = 0; i < 2; i++) {
            if (ata_port_is_dummy(host->ports[i]))
                continue;
            rc = devm_request_irq(dev, legacy_irq[i], irq_handler, IRQ_REQ_SHARED, drv_name, host);
            if (rc)
                goto out;
            ata_port_desc(host->ports[i], "irq %d", legacy_irq[i]);
        }
    }
    rc = ata_host_register(host, sht);
out:
    if (rc == 0)
        devres_remove_group(dev, nullptr);
    else
        devres_release_group(dev, nullptr);
    return rc;
}

extern "C" void ata_pci_bmdma_init(ata_host* host)
{
    device* gdev = host->dev;
    pci_dev* pdev = to_pci_dev(gdev);

    // Without this BAR there are no DMA registers. Clearing both masks leaves the ports with PIO
    // modes, and ata_bmdma_port_start then allocates no table.
    if (pci_resource_start(pdev, 4) == 0) {
        for (unsigned int i = 0; i < 2; i++) {
            host->ports[i]->mwdma_mask = 0;
            host->ports[i]->udma_mask = 0;
        }
        dev_warn(gdev, "BMDMA: %s, falling back to PIO\n", "BAR4 is zero");
        return;
    }
    // The registers are mapped even without DMA: some chips need them to
    // clear interrupts.
    if (dma_set_mask(&pdev->dev, DMA_BIT_MASK(32))) {
        for (unsigned int i = 0; i < 2; i++)
            host->ports[i]->mwdma_mask = host->ports[i]->udma_mask = 0;
        dev_warn(gdev, "BMDMA: %s, falling back to PIO\n", "failed to set dma mask");
    }
    // The coherent mask is separate: it covers the table itself, whose address ata_bmdma_setup
    // writes as 32 bits.
    if (dma_set_coherent_mask(&pdev->dev, DMA_BIT_MASK(32))) {
        for (unsigned int i = 0; i < 2; i++)
            host->ports[i]->mwdma_mask = host->ports[i]->udma_mask = 0;
        dev_warn(gdev, "BMDMA: %s, falling back to PIO\n", "failed to set consistent dma mask");
    }
    if (pcim_iomap_regions(pdev, 1 << 4, dev_driver_string(gdev))) {
        dev_err(gdev, "BMDMA: %s, falling back to PIO\n", "failed to request/iomap BAR4");
        return;
    }
    host->iomap = pcim_iomap_table(pdev);
    for (unsigned int i = 0; i < 2; i++) {
        ata_port* ap = host->ports[i];
        // Each port has 8 bytes of registers in BAR 4, so port 1 starts at offset 8.
        char __iomem* bmdma = (char __iomem*)host->iomap[4] + 8 * i;
        if (ata_port_is_dummy(ap))
            continue;
        ap->ioaddr.bmdma_addr = bmdma;
        // The bit says that the two ports can't do DMA at the same time, and one port reporting it
        // marks the whole host. ATA_FLAG_IGN_SIMPLEX makes the port's bit count for nothing.
        if (!(ap->flags & ATA_FLAG_IGN_SIMPLEX) && (ioread8(bmdma + 2) & 0x80))
            host->flags |= ATA_HOST_SIMPLEX;
        ata_port_desc(ap, "bmdma 0x%llx", (unsigned long long)pci_resource_start(pdev, 4) + 8 * i);
    }
}

extern "C" int ata_pci_bmdma_prepare_host(pci_dev* pdev, const ata_port_info* const* ppi, ata_host** r_host)
{
    const int rc = ata_pci_sff_prepare_host(pdev, ppi, r_host);
    if (rc)
        return rc;
    // Returns no result: trouble with the DMA set-up does not fail the preparation of the host.
    ata_pci_bmdma_init(*r_host);
    return 0;
}

// Common probe routine: enable the device, prepare the host, then activate it with the matching
// interrupt handler. An outer resource group makes a failure at any of these steps undo the
// earlier ones.
static int ata_pci_init_one(pci_dev* pdev, const ata_port_info* const* ppi, scsi_host_template* sht,
                            void* host_priv, int hflag, bool bmdma)
{
    device* dev = &pdev->dev;
    const ata_port_info* pi = nullptr;
    ata_host* host = nullptr;
    int rc;

    for (int i = 0; i < 2; i++) {
        // One real port description is enough; a null or dummy entry for the other port is
        // accepted.
        if (ppi[i] && ppi[i]->port_ops != &ata_dummy_port_ops) {
            pi = ppi[i];
            break;
        }
    }
    if (!pi) {
        dev_err(&pdev->dev, "no valid port_info specified\n");
        return -EINVAL;
    }
    if (!devres_open_group(dev, nullptr, GFP_KERNEL))
        return -ENOMEM;
    rc = pcim_enable_device(pdev);
    if (rc)
        goto out;
    if (bmdma)
        rc = ata_pci_bmdma_prepare_host(pdev, ppi, &host);
    else
        rc = ata_pci_sff_prepare_host(pdev, ppi, &host);
    if (rc)
        goto out;
    // Set before activation, because starting the ports and handling interrupts may already depend
    // on them. The flags are added with OR, which keeps ATA_HOST_SIMPLEX if ata_pci_bmdma_init has
    // set it.
    host->private_data = host_priv;
    host->flags |= hflag;
    if (bmdma) {
        // Without bus mastering the controller can't reach memory, so it is switched on before the
        // first command can be issued.
        pci_set_master(pdev);
        rc = ata_pci_sff_activate_host(host, ata_bmdma_interrupt, sht);
    } else {
        rc = ata_pci_sff_activate_host(host, ata_sff_interrupt, sht);
    }
out:
    if (rc == 0)
        devres_remove_group(&pdev->dev, nullptr);
    else
        devres_release_group(&pdev->dev, nullptr);
    return rc;
}

extern "C" int ata_pci_sff_init_one(pci_dev* pdev, const ata_port_info* const* ppi, scsi_host_template* sht,
                                    void* host_priv, int hflag)
{
    return ata_pci_init_one(pdev, ppi, sht, host_priv, hflag, false);
}

extern "C" int ata_pci_bmdma_init_one(pci_dev* pdev, const ata_port_info* const* ppi, scsi_host_template* sht,
                                      void* host_priv, int hflag)
{
    return ata_pci_init_one(pdev, ppi, sht, host_priv, hflag, true);
}

// Tries to switch the simplex bit off. ata_pci_bmdma_init reads the same bit, so this has to run
// before it to have an effect there.
extern "C" int ata_pci_bmdma_clear_simplex(pci_dev* pdev)
{
    const unsigned long bmdma = pci_resource_start(pdev, 4);
    if (bmdma == 0)
        return -ENOENT;
    void __iomem* base = pci_iomap(pdev, 4, 0);
    if (!base)
        return -ENOENT;
    u8 simplex = ioread8((char __iomem*)base + 2);
    // Writes back bits 5 and 6 only, which puts 0 in the simplex bit. The second read shows
    // whether the chip accepted it: 0xe0 turning into 0x60 is success, and 0xe0 staying as it is
    // gives -EOPNOTSUPP.
    iowrite8(simplex & 0x60, (char __iomem*)base + 2);
    simplex = ioread8((char __iomem*)base + 2);
    pci_iounmap(pdev, base);
    if (simplex & 0x80)
        return -EOPNOTSUPP;
    return 0;
}

EXPORT_SYMBOL(ata_pci_bmdma_clear_simplex);
EXPORT_SYMBOL(ata_pci_bmdma_init);
EXPORT_SYMBOL(ata_pci_bmdma_init_one);
EXPORT_SYMBOL(ata_pci_bmdma_prepare_host);
EXPORT_SYMBOL(ata_pci_sff_activate_host);
EXPORT_SYMBOL(ata_pci_sff_init_host);
EXPORT_SYMBOL(ata_pci_sff_init_one);
EXPORT_SYMBOL(ata_pci_sff_prepare_host);
EXPORT_SYMBOL(ata_sff_hsm_move);
