// Devices that need special treatment, by vendor and product (and, for one
// family of cameras, by an interface they carry).
#include "usb.h"

namespace {

constexpr usb_device_id Q(u16 vendor, u16 product, u32 quirks)
{
    usb_device_id id = {};
    id.match_flags = USB_DEVICE_ID_MATCH_DEVICE;
    id.idVendor = vendor;
    id.idProduct = product;
    id.driver_info = quirks;
    return id;
}

// A row whose interface tests also need some interface of the device
// (in any configuration) to match.
bool usb_match_any_interface(usb_device* udev, const usb_device_id* id)
{
    for (unsigned i = 0; i < udev->descriptor.bNumConfigurations; ++i) {
        usb_host_config* cfg = &udev->config[i];
        for (unsigned j = 0; j < cfg->desc.bNumInterfaces; ++j) {
            usb_interface_cache* cache = cfg->intf_cache[j];
            if (cache && cache->num_altsetting && usb_match_one_id_intf(udev, &cache->altsetting[0], id))
                return true;
        }
    }
    return false;
}

u32 __usb_detect_quirks(usb_device* udev, const usb_device_id* id)
{
    u32 quirks = 0;
    for (; id->match_flags; id++) {
        if (!usb_match_device(udev, id))
            continue;
        if ((id->match_flags & (USB_DEVICE_ID_MATCH_INT_INFO)) && !usb_match_any_interface(udev, id))
            continue;
        quirks |= id->driver_info;
    }
    return quirks;
}

} // namespace

extern "C" {

const usb_device_id usb_quirk_list[] = {
    Q(0x0204, 0x6025, USB_QUIRK_RESET_RESUME),
    Q(0x03f0, 0x0701, USB_QUIRK_STRING_FETCH_255),
    Q(0x041e, 0x3020, USB_QUIRK_RESET_RESUME),
    Q(0x045e, 0x0770, USB_QUIRK_RESET_RESUME),
    Q(0x046d, 0x08c1, USB_QUIRK_RESET_RESUME),
    Q(0x046d, 0x08c2, USB_QUIRK_RESET_RESUME),
    Q(0x046d, 0x08c3, USB_QUIRK_RESET_RESUME),
    Q(0x046d, 0x08c5, USB_QUIRK_RESET_RESUME),
    Q(0x046d, 0x08c6, USB_QUIRK_RESET_RESUME),
    Q(0x046d, 0x08c7, USB_QUIRK_RESET_RESUME),
    Q(0x046d, 0xc122, USB_QUIRK_DELAY_INIT),
    Q(0x0471, 0x0155, USB_QUIRK_RESET_RESUME),
    Q(0x04b4, 0x0526, USB_QUIRK_CONFIG_INTF_STRINGS),
    Q(0x04d8, 0x000c, USB_QUIRK_CONFIG_INTF_STRINGS),
    Q(0x04e8, 0x6601, USB_QUIRK_CONFIG_INTF_STRINGS),
    Q(0x0582, 0x0007, USB_QUIRK_RESET_RESUME),
    Q(0x0582, 0x0027, USB_QUIRK_RESET_RESUME),
    Q(0x058f, 0x9254, USB_QUIRK_RESET_RESUME),
    Q(0x05ac, 0x021a, USB_QUIRK_RESET_RESUME),
    Q(0x0638, 0x0a13, USB_QUIRK_STRING_FETCH_255),
    Q(0x06a3, 0x0006, USB_QUIRK_CONFIG_INTF_STRINGS),
    Q(0x06f8, 0x0804, USB_QUIRK_RESET_RESUME),
    Q(0x06f8, 0x3005, USB_QUIRK_RESET_RESUME),
    Q(0x0763, 0x0192, USB_QUIRK_RESET_RESUME),
    Q(0x08ec, 0x1000, USB_QUIRK_RESET_RESUME),
    Q(0x0926, 0x3333, USB_QUIRK_CONFIG_INTF_STRINGS),
    Q(0x0971, 0x2000, USB_QUIRK_NO_SET_INTF),
    Q(0x7e51, 0x2021, USB_QUIRK_RESET_RESUME),
    Q(0x10d6, 0x2200, USB_QUIRK_STRING_FETCH_255),
    Q(0x1516, 0x8628, USB_QUIRK_RESET_RESUME),
    Q(0x1908, 0x1315, USB_QUIRK_HONOR_BNUMINTERFACES),
    Q(0x8086, 0xf1a5, USB_QUIRK_RESET_RESUME),
    {},
};

const usb_device_id usb_interface_quirk_list[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_INFO,
     .idVendor = 0x046d,
     .bInterfaceClass = USB_CLASS_VIDEO,
     .bInterfaceSubClass = 1,
     .bInterfaceProtocol = 0,
     .driver_info = USB_QUIRK_RESET_RESUME},
    {},
};

void usb_detect_quirks(usb_device* udev)
{
    udev->quirks = __usb_detect_quirks(udev, usb_quirk_list);
    if (!(udev->quirks & USB_QUIRK_RESET))
        udev->persist_enabled = 1;
}

void usb_detect_interface_quirks(usb_device* udev)
{
    u32 quirks = __usb_detect_quirks(udev, usb_interface_quirk_list);
    if (quirks)
        udev->quirks |= quirks;
}

} // extern "C"
