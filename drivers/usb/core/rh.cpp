// Root hubs are no devices on the wire: their control endpoint is answered
// here from fixed descriptors and the controller's hub_control, and their
// status endpoint is fed by polling the controller's hub_status_data.
#include "usb.h"

#include <drelm/bitops.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timer.h>

namespace {

constexpr u8 bcd_lo = KERNEL_VERSION_BCD_FOR_USB & 0xff;
constexpr u8 bcd_hi = KERNEL_VERSION_BCD_FOR_USB >> 8;
constexpr u8 vendor_lo = USB_ROOT_HUB_VENDOR & 0xff;
constexpr u8 vendor_hi = USB_ROOT_HUB_VENDOR >> 8;

constexpr u8 usb3_rh_dev_descriptor[18] = {
    0x12, 0x01, 0x00, 0x03, 0x09, 0x00, 0x03, 0x09,
    vendor_lo, vendor_hi, 0x03, 0x00, bcd_lo, bcd_hi, 0x03, 0x02, 0x01, 0x01,
};
constexpr u8 usb2_rh_dev_descriptor[18] = {
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40,
    vendor_lo, vendor_hi, 0x02, 0x00, bcd_lo, bcd_hi, 0x03, 0x02, 0x01, 0x01,
};
constexpr u8 usb11_rh_dev_descriptor[18] = {
    0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x40,
    vendor_lo, vendor_hi, 0x01, 0x00, bcd_lo, bcd_hi, 0x03, 0x02, 0x01, 0x01,
};

constexpr u8 fs_rh_config_descriptor[25] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff,
};
constexpr u8 hs_rh_config_descriptor[25] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
};
constexpr u8 ss_rh_config_descriptor[31] = {
    0x09, 0x02, 0x1f, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
    0x06, 0x30, 0x00, 0x00, 0x02, 0x00,
};

constexpr u8 langids[4] = {4, USB_DT_STRING, 0x09, 0x04};

// The next 250 ms boundary, the same for every root hub.
unsigned long rh_poll_deadline(void) { return (jiffies / msecs_to_jiffies(250) + 1) * msecs_to_jiffies(250); }

int rh_call_control(usb_hcd* hcd, urb* u)
{
    u8 tbuf[USB_DT_BOS_SIZE + 10];  // room for a BOS with its SuperSpeed capability
    const u8* bufp = tbuf;
    unsigned len = 0;
    int status;
    u8 patch_wakeup = 0;
    u8 patch_protocol = 0;

    might_sleep();
    spin_lock_irq(&hcd_root_hub_lock);
    status = usb_hcd_link_urb_to_ep(hcd, u);
    spin_unlock_irq(&hcd_root_hub_lock);
    if (status)
        return status;
    u->hcpriv = hcd;

    auto* cmd = (usb_ctrlrequest*)u->setup_packet;
    u16 typeReq = (cmd->bRequestType << 8) | cmd->bRequest;
    u16 wValue = cmd->wValue;
    u16 wIndex = cmd->wIndex;
    u16 wLength = cmd->wLength;

    if (wLength > u->transfer_buffer_length)
        goto error;

    u->actual_length = 0;
    switch (typeReq) {
    case DeviceRequest | USB_REQ_GET_STATUS:
        tbuf[0] = (device_may_wakeup(&hcd->self.root_hub->dev) << USB_DEVICE_REMOTE_WAKEUP) |
                  (1 << USB_DEVICE_SELF_POWERED);
        tbuf[1] = 0;
        len = 2;
        break;
    case DeviceOutRequest | USB_REQ_CLEAR_FEATURE:
        if (wValue == USB_DEVICE_REMOTE_WAKEUP)
            device_set_wakeup_enable(&hcd->self.root_hub->dev, false);
        else
            goto error;
        break;
    case DeviceOutRequest | USB_REQ_SET_FEATURE:
        if (device_can_wakeup(&hcd->self.root_hub->dev) && wValue == USB_DEVICE_REMOTE_WAKEUP)
            device_set_wakeup_enable(&hcd->self.root_hub->dev, true);
        else
            goto error;
        break;
    case DeviceRequest | USB_REQ_GET_CONFIGURATION:
        tbuf[0] = 1;
        len = 1;
        break;
    case DeviceOutRequest | USB_REQ_SET_CONFIGURATION:
        break;
    case DeviceRequest | USB_REQ_GET_DESCRIPTOR:
        switch (wValue & 0xff00) {
        case USB_DT_DEVICE << 8:
            switch (hcd->speed) {
            case HCD_USB3:
                bufp = usb3_rh_dev_descriptor;
                break;
            case HCD_USB2:
                bufp = usb2_rh_dev_descriptor;
                break;
            case HCD_USB11:
                bufp = usb11_rh_dev_descriptor;
                break;
            default:
                goto error;
            }
            len = 18;
            if (hcd->has_tt)
                patch_protocol = 1;
            break;
        case USB_DT_CONFIG << 8:
            switch (hcd->speed) {
            case HCD_USB3:
                bufp = ss_rh_config_descriptor;
                len = sizeof(ss_rh_config_descriptor);
                break;
            case HCD_USB2:
                bufp = hs_rh_config_descriptor;
                len = sizeof(hs_rh_config_descriptor);
                break;
            case HCD_USB11:
                bufp = fs_rh_config_descriptor;
                len = sizeof(fs_rh_config_descriptor);
                break;
            default:
                goto error;
            }
            if (device_can_wakeup(&hcd->self.root_hub->dev))
                patch_wakeup = 1;
            break;
        case USB_DT_STRING << 8:
            if ((wValue & 0xff) < 4)
                u->actual_length = rh_string(wValue & 0xff, hcd, (u8*)u->transfer_buffer, wLength);
            else
                goto error;
            break;
        case USB_DT_BOS << 8:
            goto nongeneric;
        default:
            goto error;
        }
        break;
    case DeviceRequest | USB_REQ_GET_INTERFACE:
        tbuf[0] = 0;
        len = 1;
        break;
    case DeviceOutRequest | USB_REQ_SET_INTERFACE:
        break;
    case DeviceOutRequest | USB_REQ_SET_ADDRESS:
        break;
    case InterfaceRequest | USB_REQ_GET_STATUS:
        tbuf[0] = 0;
        tbuf[1] = 0;
        len = 2;
        break;
    case InterfaceOutRequest | USB_REQ_CLEAR_FEATURE:
    case InterfaceOutRequest | USB_REQ_SET_FEATURE:
        break;
    default:
    nongeneric:
        switch (typeReq) {
        case GetHubStatus:
        case GetPortStatus:
            len = 4;
            break;
        case GetHubDescriptor:
            len = sizeof(usb_hub_descriptor);
            break;
        }
        status = hcd->driver->hub_control(hcd, typeReq, wValue, wIndex, (char*)tbuf, wLength);
        if (typeReq == GetHubDescriptor)
            usb_hub_adjust_deviceremovable(hcd->self.root_hub, (usb_hub_descriptor*)tbuf);
        break;
    error:
        status = -EPIPE;
    }

    if (status < 0) {
        len = 0;
    } else if (status > 0) {
        len = status;
        status = 0;
    }
    if (len) {
        if (u->transfer_buffer_length < len)
            len = u->transfer_buffer_length;
        u->actual_length = len;
        memcpy(u->transfer_buffer, bufp, len);
        if (patch_wakeup && len > offsetof(usb_config_descriptor, bmAttributes))
            ((usb_config_descriptor*)u->transfer_buffer)->bmAttributes |= USB_CONFIG_ATT_WAKEUP;
        if (patch_protocol && len > offsetof(usb_device_descriptor, bDeviceProtocol))
            ((usb_device_descriptor*)u->transfer_buffer)->bDeviceProtocol = 1;
    }

    spin_lock_irq(&hcd_root_hub_lock);
    usb_hcd_unlink_urb_from_ep(hcd, u);
    spin_unlock_irq(&hcd_root_hub_lock);
    usb_hcd_giveback_urb(hcd, u, status);
    return 0;
}

int rh_queue_status(usb_hcd* hcd, urb* u)
{
    unsigned long flags;
    unsigned len = 1 + (u->dev->maxchild / 8);
    int retval;

    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    if (hcd->status_urb || u->transfer_buffer_length < len) {
        retval = -EINVAL;
        goto done;
    }
    retval = usb_hcd_link_urb_to_ep(hcd, u);
    if (retval)
        goto done;
    hcd->status_urb = u;
    u->hcpriv = hcd;
    if (!hcd->uses_new_polling)
        mod_timer(&hcd->rh_timer, rh_poll_deadline());
    else if (HCD_POLL_PENDING(hcd))
        mod_timer(&hcd->rh_timer, jiffies);
    retval = 0;
done:
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    return retval;
}

} // namespace

extern "C" {

unsigned rh_string(int id, usb_hcd* hcd, u8* data, unsigned len)
{
    char buf[100];
    const char* s;

    if (id == 0) {
        if (len > 4)
            len = 4;
        memcpy(data, langids, len);
        return len;
    }
    switch (id) {
    case 1:
        s = hcd->self.bus_name;
        break;
    case 2:
        s = hcd->product_desc;
        break;
    case 3:
        snprintf(buf, sizeof(buf), "%s %s %s", KERNEL_NAME_FOR_USB, KERNEL_RELEASE_FOR_USB,
                 hcd->driver->description);
        s = buf;
        break;
    default:
        return 0;
    }

    unsigned n = strlen(s);
    unsigned desc_len = 2 * (n + 1);
    if (desc_len > 254)
        desc_len = 254;
    if (len > desc_len)
        len = desc_len;
    unsigned i = 0;
    if (i < len)
        data[i++] = desc_len;
    if (i < len)
        data[i++] = USB_DT_STRING;
    for (; i < len; i++)
        data[i] = (i & 1) ? 0 : s[(i - 2) / 2];
    return len;
}

int rh_urb_enqueue(usb_hcd* hcd, urb* u)
{
    if (usb_endpoint_xfer_int(&u->ep->desc))
        return rh_queue_status(hcd, u);
    if (usb_endpoint_xfer_control(&u->ep->desc))
        return rh_call_control(hcd, u);
    return -EINVAL;
}

void usb_hcd_poll_rh_status(usb_hcd* hcd)
{
    char buffer[6];  // the bitmap of up to 47 ports
    unsigned long flags;

    if (unlikely(!hcd->rh_pollable))
        return;
    if (!hcd->uses_new_polling && !hcd->status_urb)
        return;

    int length = hcd->driver->hub_status_data(hcd, buffer);
    if (length > 0) {
        spin_lock_irqsave(&hcd_root_hub_lock, flags);
        urb* u = hcd->status_urb;
        if (u) {
            clear_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
            hcd->status_urb = nullptr;
            u->actual_length = length;
            memcpy(u->transfer_buffer, buffer, length);
            usb_hcd_unlink_urb_from_ep(hcd, u);
            spin_unlock(&hcd_root_hub_lock);
            usb_hcd_giveback_urb(hcd, u, 0);
            spin_lock(&hcd_root_hub_lock);
        } else {
            length = 0;
            set_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
        }
        spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    }

    if (hcd->uses_new_polling ? HCD_POLL_RH(hcd) : (length == 0 && hcd->status_urb != nullptr))
        mod_timer(&hcd->rh_timer, rh_poll_deadline());
}

void rh_timer_func(unsigned long data) { usb_hcd_poll_rh_status((usb_hcd*)data); }

int usb_rh_urb_dequeue(usb_hcd* hcd, urb* u, int status)
{
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    if (rc)
        goto done;
    if (usb_endpoint_num(&u->ep->desc) == 0) {
        // Control requests are answered synchronously; nothing to stop.
    } else {
        if (!hcd->uses_new_polling)
            del_timer(&hcd->rh_timer);
        if (u == hcd->status_urb) {
            hcd->status_urb = nullptr;
            usb_hcd_unlink_urb_from_ep(hcd, u);
            spin_unlock(&hcd_root_hub_lock);
            usb_hcd_giveback_urb(hcd, u, status);
            spin_lock(&hcd_root_hub_lock);
        }
    }
done:
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    return rc;
}

} // extern "C"
