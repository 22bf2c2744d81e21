// EHCI root hub: hub class requests mapped onto the PORTSC registers, port
// reset and resume timing, remote wakeup, and handing ports whose device
// is not high speed to the companion controller.
#include <asm/delay.h>
#include <drelm/bitops.h>
#include <drelm/timer.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/byteorder.h>
#include <drelm/timer.h>
#include <drelm/unaligned.h>
#include "ehci.h"

namespace {

// Presents the controller's own ports as a USB hub, so that the USB core can drive them with
// ordinary hub requests. ehci_hub_status_data tells which ports need attention, and
// ehci_hub_control then reads or changes them through PORTSC. Resets and resumes span several
// calls: a request or an interrupt starts one and notes port_deadline, and a later GetPortStatus
// ends it when that time has passed. The deadlines and the suspend and resume bitmaps are shared
// with ehci_irq under ehci->lock. set_owner moves a port between this controller and its
// companion.
unsigned n_ports(ehci_hcd* ehci) { return HCS_N_PORTS(ehci->hcsparams_copy); }

void ehci_hub_descriptor(ehci_hcd* ehci, usb_hub_descriptor* desc)
{
    unsigned ports = n_ports(ehci);
    // Bytes in one port bitmap, whose bit 0 is reserved. 7 ports fit in one byte; 8 ports need
    // two, which makes the descriptor 7 + 4 = 11 bytes long.
    unsigned temp = 1 + ports / 8;
    desc->bDescriptorType = USB_DT_HUB;
    // Counted in units of 2 ms, so the hub driver is told to allow 20 ms.
    desc->bPwrOn2PwrGood = 10;
    desc->bHubContrCurrent = 0;
    desc->bNbrPorts = ports;
    desc->bDescLength = 7 + 2 * temp;
    memset(&desc->u.hs.DeviceRemovable[0], 0, temp);
    // The second bitmap, all ones, follows directly after the first in the same array.
    memset(&desc->u.hs.DeviceRemovable[temp], 0xff, temp);
    u16 chars = 0x0008;  // per-port over-current
    chars |= HCS_PPC(ehci->hcsparams_copy) ? 0x0001 : 0x0002;
    desc->wHubCharacteristics = cpu_to_le16(chars);
}

} // namespace

extern "C" {

int ehci_hub_status_data(usb_hcd* hcd, char* buf)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    unsigned ports = n_ports(ehci);
    int retval = ports > 7 ? 2 : 1;
    u32 mask = PORT_CSC | PORT_PEC;
    if (!ehci_ignore_oc)
        mask |= PORT_OCC;
    buf[0] = 0;
    if (retval > 1)
        buf[1] = 0;
    bool status = false;

    spin_lock_irqsave_guard g(&ehci->lock);
    u32 ppcd = ~0u;
    if (ehci->per_port_change)
        ppcd = ehci_readl(ehci, EHCI_USBSTS) >> 16;
    for (unsigned i = 0; i < ports; i++) {
        if (!(ppcd & (1u << i)))
            continue;
        u32 temp = ehci_readl(ehci, ehci_portsc_off(i));
        // A port is reported for a hardware change bit, a finished resume or an expired deadline.
        // The last one matters because it brings the hub driver to GetPortStatus, which completes
        // resets and resumes.
        if ((temp & mask) || test_bit(i, &ehci->suspend_change_ports) ||
            (ehci->port_deadline[i] && time_after_eq(jiffies, ehci->port_deadline[i]))) {
            // Bit 0 of the reply stands for the hub itself, so index 0 goes to bit 1 and index 7,
            // the eighth port, to bit 0 of the second byte.
            if (i < 7)
                buf[0] |= 1 << (i + 1);
            else
                buf[1] |= 1 << (i - 7);
            status = true;
        }
    }
    // Keeps the polling going while a resume is in progress, as no interrupt announces that its
    // time is up.
    if (ehci->resuming_port_bits)
        mod_timer(&hcd->rh_timer, jiffies + msecs_to_jiffies(25));
    return status ? retval : 0;
}

// Counts ports from 0, takes ehci->lock itself and sleeps between tries, so it must not be called
// with that lock held.
void set_owner(ehci_hcd* ehci, int portnum, int new_owner)
{
    u32 off = ehci_portsc_off(portnum);
    for (int try_no = 4; try_no > 0; --try_no) {
        spin_lock_irq(&ehci->lock);
        u32 port_status = ehci_readl(ehci, off);
        // Nothing to do when the owner is already right, or when the port is ours and has no
        // device on it. Setting try_no to 0 ends the loop; otherwise the next round checks whether
        // the write took effect, up to four tries.
        if ((port_status & PORT_OWNER) == (u32)new_owner || (port_status & (PORT_OWNER | PORT_CONNECT)) == 0)
            try_no = 0;
        else {
            port_status ^= PORT_OWNER;
            // Change bits written back as 1 would be cleared, losing events that the hub driver
            // has not seen.
            port_status &= ~(PORT_PE | PORT_RWC_BITS);
            ehci_writel(ehci, port_status, off);
        }
        spin_unlock_irq(&ehci->lock);
        if (try_no > 1)
            msleep(5);
    }
}

void ehci_relinquish_port(usb_hcd* hcd, int portnum)
{
    // Hub port numbers start at 1, indexes at 0.
    set_owner(hcd_to_ehci(hcd), portnum - 1, PORT_OWNER);
}

int ehci_port_handed_over(usb_hcd* hcd, int portnum)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    if (portnum < 1 || portnum > (int)n_ports(ehci))
        return 0;
    return !!(ehci_readl(ehci, ehci_portsc_off(portnum - 1)) & PORT_OWNER);
}

// For the port requests wIndex arrives counted from 1 and is lowered after the range check, so
// registers, bitmaps and deadlines are indexed from 0. Failures and unknown requests meet at one
// label, which turns any earlier code into -EPIPE, the form of a stalled request, with the lock
// still held.
int ehci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    unsigned ports = n_ports(ehci);
    int retval = 0;
    unsigned long flags;
    u32 temp, temp1, status;
    unsigned selector;
    u32 off = 0;
    (void)wLength;

    spin_lock_irqsave(&ehci->lock, flags);
    switch (typeReq) {
    case ClearHubFeature:
    case SetHubFeature:
        if (wValue != C_HUB_LOCAL_POWER && wValue != C_HUB_OVER_CURRENT)
            goto error;
        break;

    case ClearPortFeature:
        if (!wIndex || wIndex > ports)
            goto error;
        wIndex--;
        off = ehci_portsc_off(wIndex);
        temp = ehci_readl(ehci, off);
        // The change bits clear when written as 1, so they are taken out first and each C_ case
        // below puts back only its own.
        temp &= ~PORT_RWC_BITS;
        switch (wValue) {
        case USB_PORT_FEAT_ENABLE:
            ehci_writel(ehci, temp & ~PORT_PE, off);
            break;
        case USB_PORT_FEAT_C_ENABLE:
            ehci_writel(ehci, temp | PORT_PEC, off);
            break;
        case USB_PORT_FEAT_SUSPEND:
            if (temp & PORT_RESET)
                goto error;
            // A port that is not suspended has nothing to resume, and the request succeeds.
            if (!(temp & PORT_SUSPEND))
                break;
            if (!(temp & PORT_PE))
                goto error;
            temp &= ~(PORT_WKCONN_E | PORT_WKDISC_E | PORT_WKOC_E);
            ehci_writel(ehci, temp | PORT_RESUME, off);
            // Resume signalling goes on until software ends it, which GetPortStatus does once
            // these 20 ms are over.
            ehci->port_deadline[wIndex] = jiffies + msecs_to_jiffies(20);
            break;
        case USB_PORT_FEAT_C_SUSPEND:
            // PORTSC has no change bit for suspend, so this one is kept in software.
            clear_bit(wIndex, &ehci->suspend_change_ports);
            break;
        case USB_PORT_FEAT_POWER:
            if (HCS_PPC(ehci->hcsparams_copy))
                ehci_writel(ehci, temp & ~PORT_POWER, off);
            break;
        case USB_PORT_FEAT_C_CONNECTION:
            ehci_writel(ehci, temp | PORT_CSC, off);
            break;
        case USB_PORT_FEAT_C_OVER_CURRENT:
            ehci_writel(ehci, temp | PORT_OCC, off);
            break;
        case USB_PORT_FEAT_C_RESET:
            // GetPortStatus completes resets.
            break;
        default:
            goto error;
        }
        ehci_flush(ehci);
        break;

    case GetHubDescriptor:
        ehci_hub_descriptor(ehci, (usb_hub_descriptor*)buf);
        break;

    case GetHubStatus:
        memset(buf, 0, 4);
        break;

    case GetPortStatus:
        if (!wIndex || wIndex > ports)
            goto error;
        wIndex--;
        off = ehci_portsc_off(wIndex);
        status = 0;
        temp = ehci_readl(ehci, off);

        // The reply carries changes in its upper 16 bits and the present state in the lower 16.
        if (temp & PORT_CSC)
            status |= USB_PORT_STAT_C_CONNECTION << 16;
        if (temp & PORT_PEC)
            status |= USB_PORT_STAT_C_ENABLE << 16;
        if ((temp & PORT_OCC) && !ehci_ignore_oc) {
            status |= USB_PORT_STAT_C_OVERCURRENT << 16;
            // The hub driver powers the port again after over-current.
            if ((temp & PORT_OC) && HCS_PPC(ehci->hcsparams_copy)) {
                ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_POWER), off);
                // Read again so that the reply shows the port without power.
                temp = ehci_readl(ehci, off);
            }
        }

        if (temp & PORT_RESUME) {
            // No deadline yet means that ehci_irq has not begun to time this resume, so the timing
            // starts here. Later calls take the other branch once the 20 ms have passed.
            if (!ehci->port_deadline[wIndex]) {
                // Remote wakeup signalled by the device.
                ehci->port_deadline[wIndex] = jiffies + msecs_to_jiffies(20);
                usb_hcd_start_port_resume(&hcd->self, wIndex);
                mod_timer(&hcd->rh_timer, ehci->port_deadline[wIndex]);
            } else if (time_after_eq(jiffies, ehci->port_deadline[wIndex])) {
                clear_bit(wIndex, &ehci->suspended_port_bits);
                set_bit(wIndex, &ehci->suspend_change_ports);
                ehci->port_deadline[wIndex] = 0;
                usb_hcd_end_port_resume(&hcd->self, wIndex);
                temp &= ~(PORT_RWC_BITS | PORT_SUSPEND | PORT_RESUME);
                // Writing PORT_RESUME as 0 ends the signalling. The controller gets up to 2 ms to
                // bring the port back to normal operation.
                ehci_writel(ehci, temp, off);
                clear_bit(wIndex, &ehci->resuming_port_bits);
                retval = ehci_handshake(ehci, off, PORT_RESUME, 0, 2000);
                if (retval != 0) {
                    dev_err(hcd->self.controller, "port %d resume error %d\n", wIndex + 1, retval);
                    goto error;
                }
                temp &= ~(PORT_SUSPEND | PORT_RESUME | PORT_LINESTATUS);
            }
        }

        if ((temp & PORT_RESET) && time_after_eq(jiffies, ehci->port_deadline[wIndex])) {
            status |= USB_PORT_STAT_C_RESET << 16;
            ehci->port_deadline[wIndex] = 0;
            clear_bit(wIndex, &ehci->resuming_port_bits);
            // The controller does not end a reset by itself; the bit is cleared here after the 50
            // ms that SetPortFeature noted.
            ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_RESET), off);
            retval = ehci_handshake(ehci, off, PORT_RESET, 0, 1000);
            if (retval != 0) {
                dev_err(hcd->self.controller, "port %d reset error %d\n", wIndex + 1, retval);
                goto error;
            }
            // The enable bit appears only when the reset ends, so the earlier value can't tell
            // whether the device proved to be high speed.
            temp = ehci_readl(ehci, off);
            // A connected port the reset left disabled carries a
            // full-speed device: the companion takes it.
            if ((temp & PORT_CONNECT) && !(temp & PORT_PE)) {
                ehci_writel(ehci, (temp & ~PORT_RWC_BITS) | PORT_OWNER, off);
                temp = ehci_readl(ehci, off);
            }
        }

        if (!(temp & (PORT_RESUME | PORT_RESET))) {
            // Zero has to mean idle: both ehci_irq and the resume branch above recognise a new
            // remote wakeup by it.
            ehci->port_deadline[wIndex] = 0;
            clear_bit(wIndex, &ehci->resuming_port_bits);
        }

        // Ports reserved through the companion file go back to the companion whenever a device is
        // found on them.
        if ((temp & PORT_CONNECT) && test_bit(wIndex, &ehci->companion_port_bits)) {
            ehci_writel(ehci, (temp & ~PORT_RWC_BITS) | PORT_OWNER, off);
            temp = ehci_readl(ehci, off);
        }

        if (temp & PORT_CONNECT)
            status |= USB_PORT_STAT_CONNECTION | USB_PORT_STAT_HIGH_SPEED;
        if (temp & PORT_PE)
            status |= USB_PORT_STAT_ENABLE;
        if (temp & (PORT_SUSPEND | PORT_RESUME)) {
            status |= USB_PORT_STAT_SUSPEND;
        } else if (test_bit(wIndex, &ehci->suspended_port_bits)) {
            // The port left suspend without passing through the resume branch above, so its
            // records are cleared here. The change is reported only if the port is still enabled,
            // not after a disconnect.
            clear_bit(wIndex, &ehci->suspended_port_bits);
            clear_bit(wIndex, &ehci->resuming_port_bits);
            ehci->port_deadline[wIndex] = 0;
            if (temp & PORT_PE)
                set_bit(wIndex, &ehci->suspend_change_ports);
            usb_hcd_end_port_resume(&hcd->self, wIndex);
        }
        if (temp & PORT_OC)
            status |= USB_PORT_STAT_OVERCURRENT;
        if (temp & PORT_RESET)
            status |= USB_PORT_STAT_RESET;
        if (temp & PORT_POWER)
            status |= USB_PORT_STAT_POWER;
        if (test_bit(wIndex, &ehci->suspend_change_ports))
            status |= USB_PORT_STAT_C_SUSPEND << 16;
        // The reply is little-endian on the bus, and buf need not be aligned.
        put_unaligned_le32(status, buf);
        break;

    case SetPortFeature:
        // For test requests the high byte selects the mode: 0x0402 asks for test 4 on port 2.
        selector = wIndex >> 8;
        wIndex &= 0xff;
        if (!wIndex || wIndex > ports)
            goto error;
        wIndex--;
        off = ehci_portsc_off(wIndex);
        temp = ehci_readl(ehci, off);
        // The companion runs this port, so the request succeeds without touching it.
        if (temp & PORT_OWNER)
            break;
        temp &= ~PORT_RWC_BITS;
        switch (wValue) {
        case USB_PORT_FEAT_SUSPEND:
            if ((temp & PORT_PE) == 0 || (temp & PORT_RESET) != 0)
                goto error;
            // With a device attached, a connect can't be the wake event; disconnect and
            // over-current can.
            temp &= ~PORT_WKCONN_E;
            temp |= PORT_WKDISC_E | PORT_WKOC_E;
            ehci_writel(ehci, temp | PORT_SUSPEND, off);
            // ehci_irq relies on this bit to tell a remote wakeup from other port changes.
            set_bit(wIndex, &ehci->suspended_port_bits);
            break;
        case USB_PORT_FEAT_POWER:
            if (HCS_PPC(ehci->hcsparams_copy))
                ehci_writel(ehci, temp | PORT_POWER, off);
            break;
        case USB_PORT_FEAT_RESET:
            if (temp & PORT_RESUME)
                goto error;
            // A low-speed device (K state before reset) goes to the
            // companion at once.
            if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT &&
                ((temp & PORT_LINESTATUS) >> 10) == 1) {
                // Line status 1 is the K state, which an idle low-speed device shows. A reset by
                // this controller could not enable such a device.
                temp |= PORT_OWNER;
            } else {
                temp |= PORT_RESET;
                // EHCI wants the enable bit written as 0 together with the reset bit; the
                // controller sets it again if the device is high speed.
                temp &= ~PORT_PE;
                ehci->port_deadline[wIndex] = jiffies + msecs_to_jiffies(50);
            }
            ehci_writel(ehci, temp, off);
            break;
        case USB_PORT_FEAT_TEST:
            if (!selector || selector > 5)
                goto error;
            // ehci_quiesce and ehci_halt take the lock themselves and wait, so it is released
            // around both. Test mode needs this order: schedules stopped, enabled ports suspended,
            // controller halted, then the selector written.
            spin_unlock_irqrestore(&ehci->lock, flags);
            ehci_quiesce(ehci);
            spin_lock_irqsave(&ehci->lock, flags);
            for (unsigned i = 0; i < ports; i++) {
                temp1 = ehci_readl(ehci, ehci_portsc_off(i));
                if (temp1 & PORT_PE)
                    ehci_writel(ehci, (temp1 & ~PORT_RWC_BITS) | PORT_SUSPEND, ehci_portsc_off(i));
            }
            spin_unlock_irqrestore(&ehci->lock, flags);
            ehci_halt(ehci);
            spin_lock_irqsave(&ehci->lock, flags);
            // The value read at the start is stale by now, since the loop may have suspended this
            // very port.
            temp = ehci_readl(ehci, off) & ~PORT_RWC_BITS;
            temp |= selector << 16;
            ehci_writel(ehci, temp, off);
            break;
        default:
            goto error;
        }
        ehci_flush(ehci);
        break;

    default:
    error:
        retval = -EPIPE;
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    return retval;
}

} // extern "C"
