// Transfers through the SoC's controllers to the emulator's devices: a
// stick on the first port (high speed on EHCI, or full speed handed to
// OHCI: control and bulk, a written pattern read back across qTD, TD and
// page boundaries) and a low-speed keyboard on the second (handed to the
// OHCI companion: control and interrupt transfers).
#include "find_devices.h"

#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/unaligned.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

namespace {

constexpr u16 VENDOR = 0x3f1a, STICK = 0x0201, KEYBOARD = 0x0301;

// The device with these ids below a root hub, referenced, once it has a
// configuration; null after the time-out.
usb_device* wait_for_device(u16 product, int timeout_ms)
{
    usb_device* found = nullptr;
    kt_find_usb_devices(VENDOR, product, &found, 1, timeout_ms);
    return found;
}

const char* controller_of(usb_device* udev) { return bus_to_hcd(udev->bus)->driver->description; }

// Keeps interface drivers off the endpoints the test drives itself.
void release_interface(usb_device* udev)
{
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    if (intf && intf->dev.driver)
        device_release_driver(&intf->dev);
}

// One bulk-only command: CBW, data in either direction, CSW; the CSW
// status, or a negative transfer error.
int bot_command(usb_device* udev, const u8* cdb, int cdb_len, void* data, int len, bool in, u32 tag,
                int* got = nullptr, u32* residue = nullptr)
{
    u8* cbw = (u8*)kzalloc(64, GFP_KERNEL);
    if (!cbw)
        return -ENOMEM;
    put_unaligned_le32(0x43425355, cbw);
    put_unaligned_le32(tag, cbw + 4);
    put_unaligned_le32(len, cbw + 8);
    cbw[12] = in ? 0x80 : 0;
    cbw[14] = cdb_len;
    memcpy(cbw + 15, cdb, cdb_len);
    int act = 0;
    int rc = usb_bulk_msg(udev, usb_sndbulkpipe(udev, 2), cbw, 31, &act, 2000);
    if (rc == 0 && act != 31)
        rc = -EIO;
    if (rc == 0 && len) {
        unsigned pipe = in ? usb_rcvbulkpipe(udev, 1) : usb_sndbulkpipe(udev, 2);
        rc = usb_bulk_msg(udev, pipe, data, len, &act, 5000);
        if (got)
            *got = act;
        else if (rc == 0 && act != len)
            rc = -EIO;
    }
    if (rc == 0) {
        u8* csw = cbw + 32;
        rc = usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), csw, 13, &act, 2000);
        if (rc == 0 && residue)
            *residue = get_unaligned_le32(csw + 8);
        if (rc == 0)
            rc = (act == 13 && get_unaligned_le32(csw) == 0x53425355 && get_unaligned_le32(csw + 4) == tag)
                     ? csw[12]
                     : -EIO;
    }
    kfree(cbw);
    return rc;
}

} // namespace

KTEST_STAGE(KTEST_LATE, usb_transfer, stick_control_and_bulk)
{
    usb_device* udev = wait_for_device(STICK, 8000);
    KASSERT_TRUE(udev);
    // A full-speed stick is handed to the companion: the same transfers
    // then run on the OHCI schedule.
    KEXPECT_STREQ(controller_of(udev), udev->speed == USB_SPEED_HIGH ? "ehci_hcd" : "ohci_hcd");
    release_interface(udev);

    u8* buf = (u8*)kzalloc(64, GFP_KERNEL);
    KASSERT_TRUE(buf);
    KEXPECT_EQ(usb_get_descriptor(udev, USB_DT_DEVICE, 0, buf, 18), 18);
    KEXPECT_EQ(buf[0], 18);
    KEXPECT_EQ(get_unaligned_le16(buf + 8), VENDOR);
    KEXPECT_EQ(get_unaligned_le16(buf + 10), STICK);
    KEXPECT_EQ(usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, buf, 2,
                               1000),
               2);

    static const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    KEXPECT_EQ(bot_command(udev, inquiry, 6, buf, 36, true, 0x1001), 0);
    KEXPECT_EQ(buf[0] & 0x1f, 0);  // direct-access block device

    // 96 KiB written from one byte past a page start, then read back into
    // another buffer at a different offset: several qTDs, each cut to
    // whole packets, and every page boundary.
    constexpr int LEN = 96 * 1024;
    u8* out = (u8*)kmalloc(LEN + 4096, GFP_KERNEL);
    u8* back = (u8*)kmalloc(LEN + 4096, GFP_KERNEL);
    KASSERT_TRUE(out && back);
    u8* wp = out + 1;
    u8* rp = back + 513;
    for (int i = 0; i < LEN; i++)
        wp[i] = (u8)(i * 7 + (i >> 9));
    memset(rp, 0, LEN);
    const u8 write10[10] = {0x2a, 0, 0, 0, 0, 16, 0, 0, LEN / 512, 0};
    const u8 read10[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, LEN / 512, 0};
    KEXPECT_EQ(bot_command(udev, write10, 10, wp, LEN, false, 0x1002), 0);
    KEXPECT_EQ(bot_command(udev, read10, 10, rp, LEN, true, 0x1003), 0);
    KEXPECT_MEMEQ(rp, wp, LEN);

    // A short read: 64 bytes asked, 36 sent; the transfer ends with what
    // came and the queue goes on to the status.
    int got = 0;
    u32 residue = 0;
    KEXPECT_EQ(bot_command(udev, inquiry, 6, back, 64, true, 0x1004, &got, &residue), 0);
    KEXPECT_EQ(got, 36);
    KEXPECT_EQ(residue, 28u);
    kfree(out);
    kfree(back);
    kfree(buf);
    usb_put_dev(udev);
}

KTEST_STAGE(KTEST_LATE, usb_transfer, keyboard_on_the_companion)
{
    usb_device* udev = wait_for_device(KEYBOARD, 8000);
    KASSERT_TRUE(udev);
    KEXPECT_EQ(udev->speed, USB_SPEED_LOW);
    KEXPECT_STREQ(controller_of(udev), "ohci_hcd");
    release_interface(udev);

    u8* buf = (u8*)kzalloc(64, GFP_KERNEL);
    KASSERT_TRUE(buf);
    KEXPECT_EQ(usb_get_descriptor(udev, USB_DT_DEVICE, 0, buf, 18), 18);
    KEXPECT_EQ(get_unaligned_le16(buf + 10), KEYBOARD);
    KEXPECT_EQ(buf[7], 8);  // endpoint 0 of a low-speed device

    // The script types "a": a report with usage 0x04 arrives on the
    // interrupt endpoint (the key's release follows it).
    bool seen = false;
    for (int tries = 0; tries < 20 && !seen; tries++) {
        int act = 0;
        int rc = usb_interrupt_msg(udev, usb_rcvintpipe(udev, 1), buf, 8, &act, 1000);
        if (rc == -ETIMEDOUT)
            continue;
        KASSERT_EQ(rc, 0);
        KEXPECT_EQ(act, 8);
        if (buf[2] == 0x04)
            seen = true;
    }
    KEXPECT_TRUE(seen);
    kfree(buf);
    usb_put_dev(udev);
}
