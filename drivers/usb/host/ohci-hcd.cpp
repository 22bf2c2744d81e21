// OHCI controller: taking it over from firmware, initialisation, the start
// sequence (reset, frame timing, root-hub power), stop and the interrupt
// handler.
#define MODULE_PARAM_PREFIX "ohci_qrnl."
#include <asm/delay.h>
#include <drelm/bitops.h>
#include <drelm/timer.h>
#include <drelm/device.h>
#include <drelm/dma-mapping.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include "ohci.h"

extern "C" {
// When true, ohci_init does not ask the firmware for the controller, even if OHCI_CTRL_IR shows
// that the firmware is using it. It is set through the no_handshake parameter, whose permission
// value of 0 means it gets no sysfs entry and cannot be changed there at run time.
bool ohci_no_handshake = false;
bool ohci_distrust_firmware = true;
}
module_param_named(no_handshake, ohci_no_handshake, bool, 0);
module_param_named(distrust_firmware, ohci_distrust_firmware, bool, 0);

extern "C" {

// May be called again on a prepared controller: the port count is read while it is still 0, and
// the DMA memory is allocated while hcca_area is still null. It returns -EBUSY when the firmware
// does not let go and -ENOMEM when an allocation fails. ohci_run clears the HCCA and passes its
// bus address to the controller, so it relies on the memory set up here.
int ohci_init(ohci_hcd* ohci)
{
    usb_hcd* hcd = ohci_to_hcd(ohci);
    if (ohci_distrust_firmware)
        ohci->flags |= OHCI_QUIRK_HUB_POWER;
    ohci->run_state = OHCI_RH_HALTED;
    ohci->regs = (u8 __iomem*)hcd->regs;

    if (!ohci_no_handshake && (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_IR)) {
        // The firmware owns the controller: ask for it.
        ohci_writel(ohci, OHCI_INTR_OC, OHCI_INTRENABLE);
        // The ownership-change source was enabled just before, so this request can reach the
        // firmware as an interrupt. The firmware answers by clearing OHCI_CTRL_IR.
        ohci_writel(ohci, OHCI_OCR, OHCI_CMDSTATUS);
        // 500 polls with a sleep of at least 10 ms each give the firmware about 5 seconds.
        int temp = 500;
        while (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_IR) {
            msleep(10);
            if (--temp == 0) {
                dev_err(hcd->self.controller, "USB HC takeover failed!  (BIOS/SMM bug)\n");
                return -EBUSY;
            }
        }
        // Keeping just the remote-wakeup bit also writes zeros to the functional state and the
        // list enables, which puts the bus in reset with no list running.
        ohci->control_copy = ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC;
        ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
        ohci->run_state = OHCI_RH_HALTED;
    }

    ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    if (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC)
        ohci->control_copy |= OHCI_CTRL_RWC;

    if (ohci->port_count == 0) {
        u32 a = ohci_readl(ohci, OHCI_RH_A);
        // All ones is what a read returns when the controller no longer answers on the bus.
        if (a == ~0u)
            ohci->run_state = OHCI_RH_HALTED;
        ohci->port_count = a & RH_A_NDP;
    }

    if (ohci->hcca_area)
        return 0;
    ohci->hcca_area = (ohci_hcca*)dma_alloc_coherent(hcd->self.controller, sizeof(*ohci->hcca_area), &ohci->hcca_bus,
                                                GFP_KERNEL);
    if (!ohci->hcca_area)
        return -ENOMEM;
    // TDs are aligned to 32 bytes and EDs to 16, so the low four bits of their bus addresses are
    // zero. The schedule code depends on that, because hwHeadP keeps ED_H and ED_C in those bits.
    ohci->td_dma_pool = dma_pool_create("ohci_td", hcd->self.controller, 64, 32, 0);
    ohci->ed_dma_pool = ohci->td_dma_pool ? dma_pool_create("ohci_ed", hcd->self.controller, 64, 16, 0) : nullptr;
    // Failure of either pool ends here, since the second is not tried without the first. ohci_stop
    // can undo this partial setup because dma_pool_destroy accepts a null pool.
    if (!ohci->ed_dma_pool) {
        ohci_stop(hcd);
        return -ENOMEM;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ohci_init);

// Resets the controller and takes it to the operational state.
int ohci_run(ohci_hcd* ohci)
{
    usb_hcd* hcd = ohci_to_hcd(ohci);
    device* dev = hcd->self.controller;
    u32 val;
    // Zero means that the frame interval has not been saved yet. Later runs reuse the saved value,
    // because the reset below puts the register back to its default.
    bool first = ohci->frame_interval == 0;

    ohci->run_state = OHCI_RH_HALTED;
    if (first) {
        val = ohci_readl(ohci, OHCI_FMINTERVAL);
        u32 fi = val & 0x3fff;
        // The upper half is the largest full-speed data budget in bit times: the frame less 210
        // for overhead, times 6/7 for bit stuffing. With fi = 11999 this is 6 * 11789 / 7 = 10104,
        // or 0x2778.
        ohci->frame_interval = fi | (((6 * (fi - 210)) / 7) << 16);
    }
    if (ohci->control_copy & OHCI_CTRL_RWC)
        device_set_wakeup_capable(dev, true);

    // Picks how long the bus must stay in its state, in milliseconds: no wait if already
    // operational, 10 for resume signalling, and 50 for a bus reset, where the functional-state
    // bits are zero.
    switch (ohci->control_copy & OHCI_CTRL_HCFS) {
    case OHCI_USB_OPER:
        val = 0;
        break;
    case OHCI_USB_SUSPEND:
    case OHCI_USB_RESUME:
        ohci->control_copy &= OHCI_CTRL_RWC;
        ohci->control_copy |= OHCI_USB_RESUME;
        val = 10;
        break;
    default:
        ohci->control_copy &= OHCI_CTRL_RWC;
        val = 50;
        break;
    }
    ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
    (void)ohci_readl(ohci, OHCI_CONTROL);
    msleep(val);

    memset(ohci->hcca_area, 0, sizeof(*ohci->hcca_area));

    spin_lock_irq(&ohci->lock);
// This point is reached a second time at most once, because the quirk flag is set before the jump
// and a failure with the flag set returns -EOVERFLOW. Interrupts stay off from here until the
// controller runs, so nothing can stretch the short time allowed in suspend.
retry:
    ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
    // The controller clears OHCI_HCR itself when the reset is finished. The loop gives it about 30
    // microseconds.
    for (int temp = 30; ohci_readl(ohci, OHCI_CMDSTATUS) & OHCI_HCR;) {
        if (--temp == 0) {
            spin_unlock_irq(&ohci->lock);
            dev_err(dev, "USB HC reset timed out!\n");
            return -1;
        }
        udelay(1);
    }
    // The controller is now in the suspend state; it must become
    // operational within 2 ms.
    if (ohci->flags & OHCI_QUIRK_INITRESET) {
        ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
        (void)ohci_readl(ohci, OHCI_CONTROL);
    }
    ohci_writel(ohci, 0, OHCI_ED_CONTROLHEAD);
    ohci_writel(ohci, 0, OHCI_ED_BULKHEAD);
    ohci_writel(ohci, (u32)ohci->hcca_bus, OHCI_HCCA);

    {
        u32 fit = ohci_readl(ohci, OHCI_FMINTERVAL) & (1u << 31);
        u32 fi = ohci->frame_interval & 0x3fff;
        // The top bit is written back inverted, which tells the controller that a new frame
        // interval has been loaded.
        ohci_writel(ohci, ohci->frame_interval | (fit ^ (1u << 31)), OHCI_FMINTERVAL);
        // Periodic transfers get priority once 90% of the frame remains. An interval of 11999
        // gives 10799, so the first tenth is left to control and bulk.
        ohci_writel(ohci, ((9 * fi) / 10) & 0x3fff, OHCI_PERIODICSTART);
    }
    if ((ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3fff0000) == 0 || !ohci_readl(ohci, OHCI_PERIODICSTART)) {
        if (!(ohci->flags & OHCI_QUIRK_INITRESET)) {
            ohci->flags |= OHCI_QUIRK_INITRESET;
            goto retry;
        }
        spin_unlock_irq(&ohci->lock);
        dev_err(dev, "init err (%08x %04x)\n", ohci_readl(ohci, OHCI_FMINTERVAL),
                ohci_readl(ohci, OHCI_PERIODICSTART));
        return -EOVERFLOW;
    }

    set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    hcd->uses_new_polling = 1;

    ohci->control_copy &= OHCI_CTRL_RWC;
    ohci->control_copy |= OHCI_CTRL_CBSR | OHCI_USB_OPER;
    // The bus starts with the list enables off. ed_schedule, finish_unlinks and td_submit_urb turn
    // them on when there is work.
    ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
    ohci->run_state = OHCI_RH_RUNNING;

    ohci_writel(ohci, RH_HS_DRWE, OHCI_RH_STATUS);
    // Writing ones clears old status bits, so enabling the sources next does not raise an
    // interrupt for a stale event.
    ohci_writel(ohci, ~0u, OHCI_INTRSTATUS);
    ohci_writel(ohci, OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH,
                OHCI_INTRENABLE);

    // val serves the NPS test and the wait after unlocking. Its top byte counts units of 2 ms: a
    // value of 5 makes (val >> 23) & 0x1fe equal 10, which is a wait of 10 ms.
    val = ohci_readl(ohci, OHCI_RH_A) & ~(RH_A_PSM | RH_A_OCPM);
    ohci_writel(ohci, RH_HS_LPSC, OHCI_RH_STATUS);
    ohci_writel(ohci, (val & RH_A_NPS) ? 0 : 0xffff0000u, OHCI_RH_B);
    (void)ohci_readl(ohci, OHCI_CONTROL);
    ohci->state_change_after = jiffies + msecs_to_jiffies(300);
    spin_unlock_irq(&ohci->lock);

    // Power-on to power-good time, in units of 2 ms.
    __udelay(((val >> 23) & 0x1fe) * 1000);
    return 0;
}

int ohci_qrnl_start(usb_hcd* hcd)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    ohci->regs = (u8 __iomem*)hcd->regs;
    ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
    (void)ohci_readl(ohci, OHCI_CMDSTATUS);
    for (int i = 0; i < 10; i++)
        udelay(1000);

    // ohci_run takes this lock and ohci_urb_enqueue adds to this list, so both must be ready
    // before the controller is started.
    spin_lock_init(&ohci->lock);
    INIT_LIST_HEAD(&ohci->queued_urbs);
    ohci->state_change_after = jiffies;
    (void)ohci_init(ohci);
    (void)ohci_run(ohci);
    hcd->state = HC_STATE_RUNNING;
    return 0;
}
EXPORT_SYMBOL_GPL(ohci_qrnl_start);

// The order matters: the controller is halted and its interrupt released before the memory that
// both of them use is freed. Pointers are cleared afterwards, so a later ohci_init allocates
// again.
void ohci_stop(usb_hcd* hcd)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    ohci->control_copy = ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC;
    ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
    ohci->run_state = OHCI_RH_HALTED;
    ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
    if (hcd->irq) {
        free_irq(hcd->irq, hcd);
        hcd->irq = 0;
    }
    dma_pool_destroy(ohci->td_dma_pool);
    dma_pool_destroy(ohci->ed_dma_pool);
    ohci->td_dma_pool = ohci->ed_dma_pool = nullptr;
    if (ohci->hcca_area)
        dma_free_coherent(hcd->self.controller, sizeof(*ohci->hcca_area), ohci->hcca_area, ohci->hcca_bus);
    ohci->hcca_area = nullptr;
    ohci->hcca_bus = 0;
}
EXPORT_SYMBOL_GPL(ohci_stop);

// Works on pending sources that are also enabled, and returns IRQ_NONE otherwise so that a shared
// line can be offered to other handlers. Completed TDs are retired before finish_unlinks runs,
// because that function passes over an ED whose finished TDs are still queued.
irqreturn_t ohci_irq(usb_hcd* hcd)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    u32 ints = ohci_readl(ohci, OHCI_INTRSTATUS);

    if (ints == ~0u) {
        ohci->run_state = OHCI_RH_HALTED;
        usb_hc_died(hcd);
        return IRQ_HANDLED;
    }
    ints &= ohci_readl(ohci, OHCI_INTRENABLE);
    if (ints == 0 || ohci->run_state == OHCI_RH_HALTED)
        return IRQ_NONE;

    if (ints & OHCI_INTR_UE) {
        dev_err(hcd->self.controller, "OHCI Unrecoverable Error, disabled\n");
        ohci->run_state = OHCI_RH_HALTED;
        usb_hc_died(hcd);
        ohci->control_copy = ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC;
        ohci_writel(ohci, ohci->control_copy, OHCI_CONTROL);
    }

    // Both status bits are cleared here, since a port change can come together with resume
    // detection and one poll covers the two.
    if (ints & OHCI_INTR_RHSC) {
        ohci->state_change_after = jiffies + msecs_to_jiffies(300);
        ohci_writel(ohci, OHCI_INTR_RD | OHCI_INTR_RHSC, OHCI_INTRSTATUS);
        // The hub-status poll turns it on again once nothing changes.
        ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRDISABLE);
        usb_hcd_poll_rh_status(hcd);
    } else if (ints & OHCI_INTR_RD) {
        ohci_writel(ohci, OHCI_INTR_RD, OHCI_INTRSTATUS);
        set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    }

    if (ints & OHCI_INTR_WDH) {
        spin_lock(&ohci->lock);
        ohci_work_done(ohci);
        spin_unlock(&ohci->lock);
    }

    spin_lock(&ohci->lock);
    if (ohci->retiring_eds)
        finish_unlinks(ohci, ohci_frame_no(ohci));
    if ((ints & OHCI_INTR_SF) && !ohci->retiring_eds && ohci->run_state == OHCI_RH_RUNNING)
        ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRDISABLE);
    spin_unlock(&ohci->lock);

    if (ohci->run_state == OHCI_RH_RUNNING) {
        // This must follow ohci_work_done: the controller writes no new done list to the HCCA
        // until the WDH bit is cleared, so done_head has to be emptied first.
        ohci_writel(ohci, ints, OHCI_INTRSTATUS);
        ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRENABLE);
        (void)ohci_readl(ohci, OHCI_CONTROL);
    }
    return IRQ_HANDLED;
}
EXPORT_SYMBOL_GPL(ohci_irq);

int ohci_get_frame(usb_hcd* hcd) { return ohci_frame_no(hcd_to_ohci(hcd)); }

} // extern "C"
