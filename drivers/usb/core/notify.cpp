// The chain that tells interested code (usbfs) about devices and buses
// coming and going.
#include "usb.h"

#include <drelm/notifier.h>

namespace {
BLOCKING_NOTIFIER_HEAD(usb_notifier_list);
}

extern "C" {

void usb_register_notify(notifier_block* nb) { blocking_notifier_chain_register(&usb_notifier_list, nb); }

void usb_unregister_notify(notifier_block* nb) { blocking_notifier_chain_unregister(&usb_notifier_list, nb); }

void usb_notify_add_device(usb_device* udev)
{
    blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_ADD, udev);
}

void usb_notify_remove_device(usb_device* udev)
{
    // The lock keeps a removal from overlapping the lookup of a usbfs open.
    mutex_guard g(&usbfs_mutex);
    blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_REMOVE, udev);
}

void usb_notify_add_bus(usb_bus* ubus) { blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_ADD, ubus); }

void usb_notify_remove_bus(usb_bus* ubus)
{
    blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_REMOVE, ubus);
}

} // extern "C"
