// Isochronous transfers through the SoC's controllers to the emulator's
// loopback devices: a high-speed one behind a hub (EHCI iTDs), a
// full-speed one behind the same hub (EHCI siTDs through the hub's
// transaction translator) and a full-speed one on the second root port
// (handed to the OHCI companion: isochronous TDs).  Each gets packets of
// several sizes and must give back the same packets in order.
#include "find_devices.h"

#include <drelm/completion.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

namespace {

constexpr u16 VENDOR = 0x3f1a, ISO_LOOPBACK = 0x0401;
constexpr unsigned MAX_PACKET = 256, PACKETS = 8;

void iso_done(urb* u) { complete((completion*)u->context); }

// Packet i is i * 24 + 40 bytes long (up to 208 of the 256 allowed), each
// byte naming the device and the packet.
unsigned packet_len(unsigned i) { return i * 24 + 40; }
u8 packet_byte(int dev, unsigned i, unsigned at) { return (u8)(dev * 64 + i * 8 + at % 7); }

// One isochronous URB of PACKETS packets from or into buf; the URB's status,
// with the URB kept for the caller to read its packets and free.
int iso_transfer(usb_device* udev, bool in, u8* buf, urb** out)
{
    urb* u = usb_alloc_urb(PACKETS, GFP_KERNEL);
    if (!u)
        return -ENOMEM;
    completion done;
    init_completion(&done);
    u->dev = udev;
    u->pipe = in ? usb_rcvisocpipe(udev, 2) : usb_sndisocpipe(udev, 1);
    u->transfer_flags = URB_ISO_ASAP;
    u->transfer_buffer = buf;
    u->number_of_packets = PACKETS;
    u->interval = 1;
    u->complete = iso_done;
    u->context = &done;
    unsigned offset = 0;
    for (unsigned i = 0; i < PACKETS; i++) {
        u->iso_frame_desc[i].offset = offset;
        u->iso_frame_desc[i].length = in ? MAX_PACKET : packet_len(i);
        offset += u->iso_frame_desc[i].length;
    }
    u->transfer_buffer_length = offset;
    *out = u;
    int rc = usb_submit_urb(u, GFP_KERNEL);
    if (rc)
        return rc;
    if (!wait_for_completion_timeout(&done, msecs_to_jiffies(2000))) {
        usb_kill_urb(u);
        return -ETIMEDOUT;
    }
    return u->status;
}

const char* controller_of(usb_device* udev) { return bus_to_hcd(udev->bus)->driver->description; }

} // namespace

KTEST_STAGE(KTEST_LATE, usb_iso, packets_go_out_and_come_back)
{
    usb_device* devs[3];
    KASSERT_EQ(kt_find_usb_devices(VENDOR, ISO_LOOPBACK, devs, 3, 10000), 3);
    int ehci_hs = 0, ehci_fs = 0, ohci = 0;
    for (int d = 0; d < 3; d++) {
        usb_device* udev = devs[d];
        const bool on_ohci = !strcmp(controller_of(udev), "ohci_hcd");
        ehci_hs += !on_ohci && udev->speed == USB_SPEED_HIGH;
        ehci_fs += !on_ohci && udev->speed == USB_SPEED_FULL;
        ohci += on_ohci;

        usb_lock_device(udev);
        int rc = usb_set_interface(udev, 0, 1);
        usb_unlock_device(udev);
        KEXPECT_EQ(rc, 0);

        u8* buf = (u8*)kzalloc(PACKETS * MAX_PACKET, GFP_KERNEL);
        KASSERT_TRUE(buf != nullptr);
        unsigned offset = 0;
        for (unsigned i = 0; i < PACKETS; i++) {
            for (unsigned b = 0; b < packet_len(i); b++)
                buf[offset + b] = packet_byte(d, i, b);
            offset += packet_len(i);
        }
        urb* u = nullptr;
        bool ok = KEXPECT_EQ(iso_transfer(udev, false, buf, &u), 0);
        for (unsigned i = 0; i < PACKETS && ok; i++) {
            ok &= KEXPECT_EQ(u->iso_frame_desc[i].status, 0);
            ok &= KEXPECT_EQ(u->iso_frame_desc[i].actual_length, packet_len(i));
        }
        KEXPECT_EQ(u->error_count, 0);
        usb_free_urb(u);

        memset(buf, 0xee, PACKETS * MAX_PACKET);
        ok &= KEXPECT_EQ(iso_transfer(udev, true, buf, &u), 0);
        for (unsigned i = 0; i < PACKETS && ok; i++) {
            const usb_iso_packet_descriptor& p = u->iso_frame_desc[i];
            ok &= KEXPECT_EQ(p.status, 0);
            ok &= KEXPECT_EQ(p.actual_length, packet_len(i));
            for (unsigned b = 0; b < p.actual_length && ok; b++)
                ok &= KEXPECT_EQ(buf[p.offset + b], packet_byte(d, i, b));
        }
        KEXPECT_EQ(u->actual_length, offset);
        usb_free_urb(u);

        // Nothing left: the next packets are empty and still succeed.
        ok &= KEXPECT_EQ(iso_transfer(udev, true, buf, &u), 0);
        for (unsigned i = 0; i < PACKETS && ok; i++)
            ok &= KEXPECT_EQ(u->iso_frame_desc[i].actual_length, 0u);
        usb_free_urb(u);
        if (!ok)
            printk("  device %d: %s, speed %d\n", d, controller_of(udev), udev->speed);

        usb_lock_device(udev);
        KEXPECT_EQ(usb_set_interface(udev, 0, 0), 0);
        usb_unlock_device(udev);
        kfree(buf);
        usb_put_dev(udev);
    }
    KEXPECT_EQ(ehci_hs, 1);
    KEXPECT_EQ(ehci_fs, 1);
    KEXPECT_EQ(ohci, 1);
}
