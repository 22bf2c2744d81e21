// A configuration of two interfaces whose second cannot be added: its name
// is already taken in the device's directory (which the device core
// reports with a warning, so this image is not run clean).  The first is
// added and bound, the second stays in the configuration unregistered, and
// the configuration can still be torn down and set again.
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

#include "../klog.h"
#include "softhcd.h"

namespace {

// Vendor 1234, product 5679: one configuration of two vendor interfaces
// without endpoints.
const u8 dev_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x79, 0x56, 0x00, 0x01, 0, 0, 0, 1};
const u8 config[27] = {9, 2, 27, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xff, 0, 0, 0, 9, 4, 1, 0, 0, 0xff, 0, 0, 0};

int probe(usb_interface*, const usb_device_id*) { return 0; }
void disconnect(usb_interface*) {}

bool bound(usb_device* udev, int ifnum)
{
    usb_interface* intf = usb_ifnum_to_if(udev, ifnum);
    return intf && device_is_registered(&intf->dev) && intf->condition == USB_INTERFACE_BOUND;
}

} // namespace

KTEST_STAGE(KTEST_LATE, usb_config, interface_that_cannot_be_added)
{
    static const usb_device_id ids[] = {{USB_DEVICE(0x1234, 0x5679)}, {}};
    static usb_driver drv;
    drv.name = "kt-two-intf";
    drv.probe = probe;
    drv.disconnect = disconnect;
    drv.id_table = ids;
    KASSERT_EQ(usb_register(&drv), 0);
    usb_hcd* hcd = kt_hcd_create();
    KASSERT_TRUE(hcd != nullptr);
    static kt_model m;
    m.device_desc = dev_desc;
    m.configs[0] = config, m.config_len[0] = sizeof(config), m.nconfigs = 1;
    kt_plug(hcd, &m);
    usb_device* udev = kt_wait_child(hcd, true, 5000);
    KASSERT_TRUE(udev != nullptr);
    KEXPECT_TRUE(bound(udev, 0));
    KEXPECT_TRUE(bound(udev, 1));

    usb_lock_device(udev);
    KEXPECT_EQ(usb_set_configuration(udev, -1), 0);
    static char name[32];
    snprintf(name, sizeof(name), "%s:1.1", dev_name(&udev->dev));
    static device_attribute squatter;
    squatter.attr.name = name;
    squatter.attr.mode = 0444;
    KEXPECT_EQ(device_create_file(&udev->dev, &squatter), 0);

    u64 mark = klog_mark();
    KEXPECT_EQ(usb_set_configuration(udev, 1), 0);
    char line[64];
    snprintf(line, sizeof(line), "device_add(%s) --> %d", name, -EEXIST);
    KEXPECT_TRUE(klog_has(mark, line));
    KEXPECT_TRUE(bound(udev, 0));
    usb_interface* second = usb_ifnum_to_if(udev, 1);
    KEXPECT_TRUE(second != nullptr);
    if (second)
        KEXPECT_FALSE(device_is_registered(&second->dev));
    KEXPECT_EQ(udev->state, USB_STATE_CONFIGURED);

    // Torn down with the unregistered interface in it, then set again.
    KEXPECT_EQ(usb_set_configuration(udev, -1), 0);
    KEXPECT_TRUE(usb_ifnum_to_if(udev, 0) == nullptr);
    device_remove_file(&udev->dev, &squatter);
    KEXPECT_EQ(usb_set_configuration(udev, 1), 0);
    KEXPECT_TRUE(bound(udev, 0));
    KEXPECT_TRUE(bound(udev, 1));
    usb_unlock_device(udev);

    kt_unplug(hcd);
    kt_wait_child(hcd, false, 5000);
    kt_hcd_destroy(hcd);
    usb_deregister(&drv);
}
