// OHCI root hub: hub class requests on the root-hub registers, whose port
// status already has the hub port-status layout, and the change bitmap
// that hands polling back to the status-change interrupt once quiet.
#include <asm/delay.h>
#include <drelm/bitops.h>
#include <drelm/timer.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/byteorder.h>
#include <drelm/unaligned.h>
#include "ohci.h"

namespace {

// index counts from 0, while wIndex in hub requests counts ports from 1, so callers subtract one.
u32 port_off(unsigned index) { return OHCI_RH_PORT0 + 4 * index; }

// Compares 16-bit frame numbers across the wrap by the sign of their difference. Frame 0xfffe
// comes before frame 4, because the difference taken as s16 is -6.
inline bool tick_before(u16 a, u16 b) { return (s16)(a - b) < 0; }

void ohci_hub_descriptor(ohci_hcd* ohci, usb_hub_descriptor* desc)
{
    u32 rh = ohci_readl(ohci, OHCI_RH_A);
    if (rh == ~0u)
        ohci->run_state = OHCI_RH_HALTED;
    int ports = ohci->port_count;
    desc->bDescriptorType = USB_DT_HUB;
    desc->bPwrOn2PwrGood = (rh & RH_A_POTPGT) >> 24;
    desc->bHubContrCurrent = 0;
    desc->bNbrPorts = ports;
    // Seven fixed bytes are followed by two bitmaps of 1 + ports / 8 bytes each. Three ports give
    // 9 bytes and ten ports give 11.
    desc->bDescLength = 7 + 2 * (1 + ports / 8);
    u16 chars = 0;
    if (rh & RH_A_NPS)
        chars |= 0x0002;
    if (rh & RH_A_PSM)
        chars |= 0x0001;
    if (rh & RH_A_NOCP)
        chars |= 0x0010;
    else if (rh & RH_A_OCPM)
        chars |= 0x0008;
    desc->wHubCharacteristics = cpu_to_le16(chars);

    rh = ohci_readl(ohci, OHCI_RH_B);
    memset(desc->u.hs.DeviceRemovable, 0xff, sizeof(desc->u.hs.DeviceRemovable));
    // Bit 0 is reserved and bit n stands for port n, so up to 7 ports fit in one byte. The byte
    // after the removable bitmap starts the power mask, which stays 0xff.
    desc->u.hs.DeviceRemovable[0] = rh & 0xff;
    if (ports > 7) {
        desc->u.hs.DeviceRemovable[1] = (rh >> 8) & 0xff;
        desc->u.hs.DeviceRemovable[2] = 0xff;
    } else {
        desc->u.hs.DeviceRemovable[1] = 0xff;
    }
}

// Returns -ESHUTDOWN if the controller has gone, and 0 otherwise, even when the device was
// unplugged. The hub driver learns the outcome from the port status. It sleeps, so it must not be
// called with the spinlock held.
int root_port_reset(ohci_hcd* ohci, unsigned port)
{
    u32 off = port_off(port);
    // The target lies ten frames, about 10 ms, ahead. A second pulse is given only if the frame
    // counter has not reached it after the first.
    u16 reset_done = (u16)(ohci_readl(ohci, OHCI_FMNUMBER) + 10);
    for (int pulse = 0; pulse < 2; pulse++) {
        u32 temp;
        // 20 polls of 500 microseconds wait up to about 10 ms for a running reset pulse to end.
        int limit = 20;
        for (;;) {
            temp = ohci_readl(ohci, off);
            if (temp == ~0u)
                return -ESHUTDOWN;
            if (!(temp & RH_PS_PRS))
                break;
            udelay(500);
            if (--limit == 0)
                return 0;  // a stuck reset ends without a new pulse
        }
        if (!(temp & RH_PS_CCS))
            break;
        if (temp & RH_PS_PRSC)
            ohci_writel(ohci, RH_PS_PRSC, off);
        ohci_writel(ohci, RH_PS_PRS, off);
        msleep(10);
        if (!tick_before((u16)ohci_readl(ohci, OHCI_FMNUMBER), reset_done))
            break;
    }
    return 0;
}

// Pairs a hub port feature with the bit to write to the port register for it.
struct port_write {
    u16 feature;
    u32 bits;
};

// A port register takes ones as commands and ignores zeros, so writing a single bit leaves the
// rest of the port alone. Some bits mean one thing when read and another when written: RH_PS_CCS
// reads as connected but disables the port when written.
constexpr port_write clear_port_writes[] = {
    {USB_PORT_FEAT_ENABLE, RH_PS_CCS},        // clear port enable
    {USB_PORT_FEAT_SUSPEND, RH_PS_POCI},      // clear suspend (resume)
    {USB_PORT_FEAT_POWER, RH_PS_LSDA},        // clear port power
    {USB_PORT_FEAT_C_CONNECTION, RH_PS_CSC},
    {USB_PORT_FEAT_C_ENABLE, RH_PS_PESC},
    {USB_PORT_FEAT_C_SUSPEND, RH_PS_PSSC},
    {USB_PORT_FEAT_C_OVER_CURRENT, RH_PS_OCIC},
    {USB_PORT_FEAT_C_RESET, RH_PS_PRSC},
};

constexpr port_write set_port_writes[] = {
    {USB_PORT_FEAT_SUSPEND, RH_PS_PSS},
    {USB_PORT_FEAT_POWER, RH_PS_PPS},
};

// A feature that is not in the table gives -EPIPE, which the hub layer sees as a stall, and leaves
// *bits unset. Callers must check the result before using it.
int lookup_write(const port_write* table, size_t n, u16 feature, u32* bits)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].feature == feature) {
            *bits = table[i].bits;
            return 0;
        }
    return -EPIPE;
}

} // namespace

extern "C" {

// Returns the bitmap length if something changed and 0 if not. It also decides whether the hub
// goes on being polled or waits for the status-change interrupt.
int ohci_hub_status_data(usb_hcd* hcd, char* buf)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    int length = ohci->port_count > 7 ? 2 : 1;
    bool changed = false;

    spin_lock_irqsave_guard g(&ohci->lock);
    if (!HCD_HW_ACCESSIBLE(hcd))
        return 0;
    buf[0] = (ohci_readl(ohci, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) ? 1 : 0;
    if (length > 1)
        buf[1] = 0;
    if (buf[0])
        changed = true;

    // Cleared before the ports are read, so a change that comes during the scan sets the bit again
    // instead of being lost.
    ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRSTATUS);
    bool rhsc_status = ohci_readl(ohci, OHCI_INTRSTATUS) & OHCI_INTR_RHSC;

    for (int i = 0; i < ohci->port_count; i++) {
        u32 status = ohci_readl(ohci, port_off(i));
        if (status & (RH_PS_CSC | RH_PS_PESC | RH_PS_PSSC | RH_PS_OCIC | RH_PS_PRSC)) {
            changed = true;
            // Bit 0 of the bitmap is the hub itself, so port index 0 uses bit 1 of buf[0] and
            // index 7 uses bit 0 of buf[1].
            if (i < 7)
                buf[0] |= 1 << (i + 1);
            else
                buf[1] |= 1 << (i - 7);
        }
    }

    // With the interrupt already enabled, polling can stop. With a change outstanding, or a status
    // bit that did not clear, polling goes on, because enabling the interrupt then would fire it
    // again at once.
    if (ohci_readl(ohci, OHCI_INTRENABLE) & OHCI_INTR_RHSC) {
        clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    } else if (changed || rhsc_status) {
        set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    } else {
        ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE);
        clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    }
    return changed ? length : 0;
}

// An unsupported request, feature or port number returns -EPIPE. Port numbers are checked before
// port_off is used, since a wIndex of 0 would otherwise wrap to a huge offset.
int ohci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    u32 temp;
    int retval = 0;

    if (!HCD_HW_ACCESSIBLE(hcd))
        return -ESHUTDOWN;

    switch (typeReq) {
    case ClearHubFeature:
        if (wValue == C_HUB_OVER_CURRENT)
            ohci_writel(ohci, RH_HS_OCIC, OHCI_RH_STATUS);
        else if (wValue != C_HUB_LOCAL_POWER)
            return -EPIPE;
        break;
    case SetHubFeature:
        if (wValue != C_HUB_OVER_CURRENT && wValue != C_HUB_LOCAL_POWER)
            return -EPIPE;
        break;
    case GetHubStatus:
        // The two remote-wakeup bits belong to the controller and are not part of the USB hub
        // status, so they are masked out.
        temp = ohci_readl(ohci, OHCI_RH_STATUS) & ~(RH_HS_CRWE | RH_HS_DRWE);
        put_unaligned_le32(temp, buf);
        break;
    case GetHubDescriptor:
        ohci_hub_descriptor(ohci, (usb_hub_descriptor*)buf);
        break;
    case GetPortStatus:
        if (!wIndex || wIndex > ohci->port_count)
            return -EPIPE;
        temp = ohci_readl(ohci, port_off(wIndex - 1));
        if (temp == ~0u)
            ohci->run_state = OHCI_RH_HALTED;
        put_unaligned_le32(temp, buf);
        break;
    case ClearPortFeature:
        if (!wIndex || wIndex > ohci->port_count)
            return -EPIPE;
        retval = lookup_write(clear_port_writes, ARRAY_SIZE(clear_port_writes), wValue, &temp);
        if (retval == 0)
            ohci_writel(ohci, temp, port_off(wIndex - 1));
        break;
    case SetPortFeature:
        if (!wIndex || wIndex > ohci->port_count)
            return -EPIPE;
        // Reset goes its own way because it needs waiting and perhaps a repeated pulse, which a
        // single table write cannot do.
        if (wValue == USB_PORT_FEAT_RESET)
            return root_port_reset(ohci, wIndex - 1);
        retval = lookup_write(set_port_writes, ARRAY_SIZE(set_port_writes), wValue, &temp);
        if (retval == 0)
            ohci_writel(ohci, temp, port_off(wIndex - 1));
        break;
    default:
        return -EPIPE;
    }
    return retval;
}

} // extern "C"
