// The stick pulled out while a bulk read waits on it: the read ends with an
// error instead of its time-out, and later submissions to the gone device
// fail.
#include "find_devices.h"

#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/timer.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

KTEST_STAGE(KTEST_LATE, usb_unplug, during_a_bulk_read)
{
    usb_device* udev = nullptr;
    kt_find_usb_devices(0x3f1a, 0x0201, &udev, 1, 8000);
    KASSERT_TRUE(udev);
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    if (intf && intf->dev.driver)
        device_release_driver(&intf->dev);

    u8* buf = (u8*)kzalloc(512, GFP_KERNEL);
    KASSERT_TRUE(buf);
    // Without a command the stick has nothing to send: it NAKs until it
    // is pulled out, which the script does on this line.
    printk(KERN_INFO "usb-kt: reading from the stick\n");
    int act = 0;
    int rc = usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 512, &act, 8000);
    KEXPECT_LT(rc, 0);
    KEXPECT_NE(rc, -ETIMEDOUT);
    KEXPECT_EQ(act, 0);

    for (int waited = 0; udev->state != USB_STATE_NOTATTACHED && waited < 3000; waited += 50)
        msleep(50);
    KEXPECT_EQ(udev->state, USB_STATE_NOTATTACHED);
    KEXPECT_LT(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 512, &act, 1000), 0);
    kfree(buf);
    usb_put_dev(udev);
}
