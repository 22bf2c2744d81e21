// Bluetooth controllers on USB: commands go out as class requests on the
// control pipe, events come in on the interrupt endpoint and ACL data on
// the bulk endpoints of interface 0.
#include <net/bluetooth/hci_core.h>

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/usb.h>

#undef MODULE_PARAM_PREFIX
// The prefix gives the parameters names such as btusb.reset on the kernel command line, whatever
// name the build would have given this file.
#define MODULE_PARAM_PREFIX "btusb."

namespace {

// The six switches are read in btusb_probe and nowhere else. Mode 0644 lets root change them at
// run time, but a new value takes effect for controllers probed afterwards, not for those already
// bound.
constinit bool ignore_dga = false;
constinit bool ignore_csr = false;
constinit bool ignore_sniffer = false;
constinit bool disable_scofix = false;
constinit bool force_scofix = false;
constinit bool reset = true;
module_param(ignore_dga, bool, 0644);
module_param(ignore_csr, bool, 0644);
module_param(ignore_sniffer, bool, 0644);
module_param(disable_scofix, bool, 0644);
module_param(force_scofix, bool, 0644);
module_param(reset, bool, 0644);

// Masks kept in the driver_info of the id tables and tested in btusb_probe. They are separate
// values so that an entry could combine several, except that BTUSB_IGNORE is compared for equality
// and therefore has to stand alone in its entry.
constexpr u32 BTUSB_IGNORE = 0x01;
constexpr u32 BTUSB_DIGIANSWER = 0x02;
constexpr u32 BTUSB_CSR = 0x04;
constexpr u32 BTUSB_SNIFFER = 0x08;
constexpr u32 BTUSB_EARLY_INIT_CMD = 0x10;
constexpr u32 BTUSB_BROKEN_ISOC = 0x20;
constexpr u32 BTUSB_WRONG_SCO_MTU = 0x40;
constexpr u32 BTUSB_ATH3012 = 0x80;
// An AMP controller (the USB transport's protocol 0x04 of the Bluetooth
// class): registered with device type AMP.
constexpr u32 BTUSB_AMP = 0x100;

constexpr u16 SOC_VENDOR = 0x3f1a;

// Matches one exact vendor and product pair and leaves driver_info at zero, which makes
// btusb_probe look the device up in blacklist_table as well.
#define DEV(v, p) {.match_flags = USB_DEVICE_ID_MATCH_DEVICE, .idVendor = v, .idProduct = p}
#define DEVF(v, p, f) {.match_flags = USB_DEVICE_ID_MATCH_DEVICE, .idVendor = v, .idProduct = p, .driver_info = f}
// Matches by vendor together with the interface's own class triple, for devices that declare
// Bluetooth on a vendor-specific interface rather than in the device descriptor.
#define VENDOR_IF(v) \
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_INFO, .idVendor = v, \
     .bInterfaceClass = 0xff, .bInterfaceSubClass = 0x01, .bInterfaceProtocol = 0x01}

// Decides which devices are offered to btusb_probe. An entry with a non-zero driver_info, such as
// the AMP one, skips the blacklist_table lookup there. The empty last entry ends the table and
// must stay last, because the matching code walks until it finds it.
const usb_device_id btusb_table[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_DEV_INFO, .bDeviceClass = 0xe0, .bDeviceSubClass = 0x01,
     .bDeviceProtocol = 0x01},
    {.match_flags = USB_DEVICE_ID_MATCH_DEV_INFO, .bDeviceClass = 0xe0, .bDeviceSubClass = 0x01,
     .bDeviceProtocol = 0x04, .driver_info = BTUSB_AMP},
    VENDOR_IF(0x05ac), VENDOR_IF(0x0489), VENDOR_IF(SOC_VENDOR),
    DEV(0x05ac, 0x8213), DEV(0x05ac, 0x8215), DEV(0x05ac, 0x8218), DEV(0x05ac, 0x821b), DEV(0x05ac, 0x821f),
    DEV(0x05ac, 0x821a), DEV(0x05ac, 0x8281), DEV(0x057c, 0x3800), DEV(0x04bf, 0x030a), DEV(0x044e, 0x3001),
    DEV(0x044e, 0x3002), DEV(0x0bdb, 0x1002), DEV(0x0c10, 0x0000), DEV(0x0b05, 0x17b5), DEV(0x04ca, 0x2003),
    DEV(0x0489, 0xe042), DEV(0x413c, 0x8197), DEV(SOC_VENDOR, 0x0b70),
    {},
};

// Consulted by btusb_probe for devices that matched with driver_info zero. Adding a device here
// does not bind it by itself: it must also match btusb_table, for instance through the generic
// class entry. Like that table it needs the empty terminator, since usb_match_id gets no length.
const usb_device_id blacklist_table[] = {
    DEVF(0x0cf3, 0x3002, BTUSB_IGNORE), DEVF(0x0cf3, 0xe019, BTUSB_IGNORE), DEVF(0x13d3, 0x3304, BTUSB_IGNORE),
    DEVF(0x0930, 0x0215, BTUSB_IGNORE), DEVF(0x0489, 0xe03d, BTUSB_IGNORE), DEVF(0x0489, 0xe027, BTUSB_IGNORE),
    DEVF(0x03f0, 0x311d, BTUSB_IGNORE), DEVF(0x0489, 0xe02c, BTUSB_IGNORE), DEVF(0x08fd, 0x0002, BTUSB_IGNORE),
    DEVF(SOC_VENDOR, 0x0b7f, BTUSB_IGNORE),
    DEVF(0x0cf3, 0x0036, BTUSB_ATH3012), DEVF(0x0cf3, 0x3004, BTUSB_ATH3012), DEVF(0x0cf3, 0x3008, BTUSB_ATH3012),
    DEVF(0x0cf3, 0x311d, BTUSB_ATH3012), DEVF(0x0cf3, 0x817a, BTUSB_ATH3012), DEVF(0x13d3, 0x3375, BTUSB_ATH3012),
    DEVF(0x04ca, 0x3004, BTUSB_ATH3012), DEVF(0x04ca, 0x3005, BTUSB_ATH3012), DEVF(0x04ca, 0x3006, BTUSB_ATH3012),
    DEVF(0x04ca, 0x3008, BTUSB_ATH3012), DEVF(0x13d3, 0x3362, BTUSB_ATH3012), DEVF(0x0cf3, 0xe004, BTUSB_ATH3012),
    DEVF(0x0930, 0x0219, BTUSB_ATH3012), DEVF(0x0489, 0xe057, BTUSB_ATH3012), DEVF(0x13d3, 0x3393, BTUSB_ATH3012),
    DEVF(0x0489, 0xe04e, BTUSB_ATH3012), DEVF(0x0489, 0xe056, BTUSB_ATH3012), DEVF(0x0489, 0xe03c, BTUSB_ATH3012),
    DEVF(0x0489, 0xe036, BTUSB_ATH3012),
    DEVF(SOC_VENDOR, 0x0b71, BTUSB_EARLY_INIT_CMD),
    DEVF(0x0400, 0x0807, BTUSB_BROKEN_ISOC), DEVF(0x0400, 0x080a, BTUSB_BROKEN_ISOC),
    DEVF(0x0e5e, 0x6622, BTUSB_BROKEN_ISOC),
    DEVF(0x08fd, 0x0001, BTUSB_DIGIANSWER),
    DEVF(0x0a12, 0x0001, BTUSB_CSR),
    DEVF(0x0a12, 0x0002, BTUSB_SNIFFER), DEVF(0x16d3, 0x0002, BTUSB_SNIFFER),
    DEVF(0x03f0, 0x171d, BTUSB_WRONG_SCO_MTU), DEVF(0x413c, 0x8126, BTUSB_WRONG_SCO_MTU),
    DEVF(0x413c, 0x8152, BTUSB_WRONG_SCO_MTU), DEVF(0x413c, 0x8156, BTUSB_WRONG_SCO_MTU),
    DEVF(0x050d, 0x0012, BTUSB_WRONG_SCO_MTU), DEVF(0x050d, 0x0013, BTUSB_WRONG_SCO_MTU),
    DEVF(0x0b05, 0x1715, BTUSB_WRONG_SCO_MTU), DEVF(0x047d, 0x105e, BTUSB_WRONG_SCO_MTU),
    DEVF(SOC_VENDOR, 0x0b72, BTUSB_WRONG_SCO_MTU), DEVF(SOC_VENDOR, 0x0b73, BTUSB_WRONG_SCO_MTU),
    DEVF(SOC_VENDOR, 0x0b74, BTUSB_WRONG_SCO_MTU), DEVF(SOC_VENDOR, 0x0b75, BTUSB_WRONG_SCO_MTU),
    DEVF(SOC_VENDOR, 0x0b76, BTUSB_WRONG_SCO_MTU), DEVF(SOC_VENDOR, 0x0b77, BTUSB_WRONG_SCO_MTU),
    {},
};

// Bit numbers for btusb_data::flags, used with set_bit and test_bit, and not masks like the
// constants above. The RUNNING bits tell a receive handler whether to submit its URB again, so
// they are cleared before a stream is stopped.
enum { BTUSB_INTR_RUNNING, BTUSB_BULK_RUNNING, BTUSB_ISOC_RUNNING, BTUSB_SUSPENDING, BTUSB_DID_ISO_RESUME };

// State of one controller, allocated in btusb_probe and freed in btusb_disconnect. The HCI
// callbacks reach it through hci_get_drvdata, the USB side through the interface data of both
// interfaces.
struct btusb_data {
    hci_dev* hdev;
    usb_device* udev;
    usb_interface* intf;
    // Null when the device has no usable voice interface; btusb_set_isoc_interface then fails with
    // -ENODEV and the voice endpoints stay null.
    usb_interface* isoc;
    spinlock_t lock;
    unsigned long flags;
    work_struct work;
    work_struct waker;
    // Anchors collect the URBs in flight by direction and endpoint, so that one kind of traffic
    // can be cancelled without touching the others: btusb_flush kills this one, btusb_stop_traffic
    // the three receive anchors.
    usb_anchor tx_anchor;
    usb_anchor intr_anchor;
    usb_anchor bulk_anchor;
    usb_anchor isoc_anchor;
    usb_anchor deferred;
    // Commands and ACL packets handed to the USB core and not yet completed, guarded by txlock.
    // Voice packets are left out.
    int tx_in_flight;
    spinlock_t txlock;
    // The endpoint pointers refer to descriptors inside the interfaces' alternate settings and are
    // not owned here. The interrupt and bulk ones are fixed at probe; the two isochronous ones are
    // looked up again on each successful change of interface 1's setting.
    usb_endpoint_descriptor* intr_ep;
    usb_endpoint_descriptor* bulk_tx_ep;
    usb_endpoint_descriptor* bulk_rx_ep;
    usb_endpoint_descriptor* isoc_tx_ep;
    usb_endpoint_descriptor* isoc_rx_ep;
    // The bRequestType of command transfers: the class type, or the vendor type for
    // BTUSB_DIGIANSWER devices.
    u8 cmdreq_type;
    // Link count last seen by btusb_notify, kept to notice changes.
    unsigned int sco_num;
    // Setting last selected on interface 1. Zeroed allocation makes it start at 0, so the first
    // voice link leads to a switch.
    int isoc_altsetting;
};

// Shared completion path of the interrupt and bulk receive URBs: it passes the bytes up and puts
// the same URB back in flight, so the stream keeps itself going. The type selects both the running
// bit and the anchor.
void btusb_recv(urb* urb, int type, const char* what)
{
    auto* hdev = static_cast<hci_dev*>(urb->context);
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (!test_bit(HCI_RUNNING, &hdev->flags))
        return;
    if (urb->status == 0) {
        hdev->stat.byte_rx += urb->actual_length;
        // A transfer need not hold a whole packet. hci_recv_fragment gathers the pieces: with a
        // 16-byte interrupt endpoint, a 40-byte event arrives as 16, 16 and 8 bytes. A negative
        // result means the pieces did not form a valid packet.
        if (hci_recv_fragment(hdev, type, urb->transfer_buffer, urb->actual_length) < 0) {
            BT_ERR("%s corrupted %s packet\n", hdev->name, what);
            hdev->stat.err_rx++;
        }
    }
    // A transfer that failed still gets here and is submitted again, so a passing error does not
    // end the stream.
    int bit = type == HCI_EVENT_PKT ? BTUSB_INTR_RUNNING : BTUSB_BULK_RUNNING;
    if (!test_bit(bit, &data->flags))
        return;
    // The USB core takes an URB off its anchor before calling the completion handler, so it has to
    // be anchored anew, or btusb_stop_traffic would miss it. Completion handlers cannot sleep,
    // hence GFP_ATOMIC.
    usb_anchor_urb(urb, type == HCI_EVENT_PKT ? &data->intr_anchor : &data->bulk_anchor);
    int err = usb_submit_urb(urb, GFP_ATOMIC);
    if (err < 0) {
        // -EPERM means the URB is being killed and -ENODEV that the device is gone. Both belong to
        // normal shutdown and are not logged.
        if (err != -EPERM && err != -ENODEV)
            BT_ERR("%s urb %p failed to resubmit (%d)\n", hdev->name, urb, -err);
        usb_unanchor_urb(urb);
    }
}

void btusb_intr_complete(urb* urb) { btusb_recv(urb, HCI_EVENT_PKT, "event"); }

// Voice data: each frame received without error is a piece of the SCO
// stream on its own.
void btusb_isoc_complete(urb* urb)
{
    auto* hdev = static_cast<hci_dev*>(urb->context);
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (!test_bit(HCI_RUNNING, &hdev->flags))
        return;
    if (urb->status == 0) {
        // An isochronous URB has a status per frame besides its own, so a bad frame is skipped
        // while its neighbours are still delivered. Data sits at each frame's offset, and short
        // frames leave gaps in the buffer.
        for (int i = 0; i < urb->number_of_packets; i++) {
            const usb_iso_packet_descriptor& f = urb->iso_frame_desc[i];
            if (f.status)
                continue;
            hdev->stat.byte_rx += f.actual_length;
            if (hci_recv_fragment(hdev, HCI_SCODATA_PKT, static_cast<u8*>(urb->transfer_buffer) + f.offset,
                                  f.actual_length) < 0) {
                BT_ERR("%s corrupted SCO packet\n", hdev->name);
                hdev->stat.err_rx++;
            }
        }
    }
    // btusb_work clears this bit before it changes the alternate setting, which keeps URBs sized
    // for the old setting from going back in flight.
    if (!test_bit(BTUSB_ISOC_RUNNING, &data->flags))
        return;
    usb_anchor_urb(urb, &data->isoc_anchor);
    int err = usb_submit_urb(urb, GFP_ATOMIC);
    if (err < 0) {
        if (err != -EPERM && err != -ENODEV)
            BT_ERR("%s urb %p failed to resubmit (%d)\n", hdev->name, urb, -err);
        usb_unanchor_urb(urb);
    }
}

constexpr int BTUSB_MAX_ISOC_FRAMES = 10;

// Frames of `mtu` bytes over `len`; a shorter last frame carries the rest.
// Isochronous intervals count micro-frames on high-speed devices.
int btusb_isoc_interval(usb_device* udev, const usb_endpoint_descriptor* ep)
{
    // High-speed and faster devices give the interval as an exponent: bInterval 4 yields 1 << 3 =
    // 8 micro-frames, or 1 ms. A bInterval of 0 is returned as it is, since it would make the
    // shift count negative.
    if ((udev->speed == USB_SPEED_HIGH || udev->speed == USB_SPEED_SUPER) && ep->bInterval)
        return 1 << (ep->bInterval - 1);
    return ep->bInterval;
}

// With an mtu of 17, a len of 40 gives frames of 17, 17 and 6 bytes at offsets 0, 17 and 34, and
// number_of_packets becomes 3. The count never passes BTUSB_MAX_ISOC_FRAMES, which is the number
// of descriptors the callers allocate with the URB.
void btusb_fill_isoc_frames(urb* u, int len, int mtu)
{
    int i = 0, offset = 0;
    for (; i < BTUSB_MAX_ISOC_FRAMES && len >= mtu; i++, offset += mtu, len -= mtu) {
        u->iso_frame_desc[i].offset = offset;
        u->iso_frame_desc[i].length = mtu;
    }
    if (len && i < BTUSB_MAX_ISOC_FRAMES) {
        u->iso_frame_desc[i].offset = offset;
        u->iso_frame_desc[i].length = len;
        i++;
    }
    u->number_of_packets = i;
}

// Does by hand what btusb_submit_rx_urb does for the other endpoints, because an isochronous URB
// needs frame descriptors and has no usb_fill helper here. It needs the endpoint that
// btusb_set_isoc_interface found.
int btusb_submit_isoc_urb(hci_dev* hdev, gfp_t mem_flags)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (!data->isoc_rx_ep)
        return -ENODEV;
    urb* u = usb_alloc_urb(BTUSB_MAX_ISOC_FRAMES, mem_flags);
    if (!u)
        return -ENOMEM;
    int mtu = usb_endpoint_maxp(data->isoc_rx_ep);
    // Room for ten full frames, so btusb_fill_isoc_frames yields exactly ten equal frames with no
    // remainder.
    int size = mtu * BTUSB_MAX_ISOC_FRAMES;
    void* buf = kmalloc(size, mem_flags);
    if (!buf) {
        usb_free_urb(u);
        return -ENOMEM;
    }
    unsigned int pipe = usb_rcvisocpipe(data->udev, data->isoc_rx_ep->bEndpointAddress);
    u->dev = data->udev;
    u->pipe = pipe;
    u->context = hdev;
    u->complete = btusb_isoc_complete;
    u->interval = btusb_isoc_interval(data->udev, data->isoc_rx_ep);
    // URB_FREE_BUFFER ties the buffer's life to the URB's, so later error paths free the URB
    // alone. URB_ISO_ASAP lets the host controller choose the starting frame.
    u->transfer_flags = URB_FREE_BUFFER | URB_ISO_ASAP;
    u->transfer_buffer = buf;
    u->transfer_buffer_length = size;
    btusb_fill_isoc_frames(u, size, mtu);
    usb_anchor_urb(u, &data->isoc_anchor);
    int err = usb_submit_urb(u, mem_flags);
    if (err < 0) {
        if (err != -EPERM && err != -ENODEV)
            BT_ERR("%s urb %p submission failed (%d)\n", hdev->name, u, -err);
        usb_unanchor_urb(u);
    }
    // Drops this function's own reference. After a successful submission the USB core and the
    // anchor hold theirs; after a failure this was the last one, and URB and buffer go together.
    usb_free_urb(u);
    return err;
}
void btusb_bulk_complete(urb* urb) { btusb_recv(urb, HCI_ACLDATA_PKT, "ACL"); }

// Fills the new URB with its buffer; the URB owns the buffer from here on.
using btusb_fill_fn = void (*)(urb* u, btusb_data* data, hci_dev* hdev, void* buf, int size);

// Allocates, fills, anchors and submits one receive URB. The caller supplies what differs between
// endpoints: buffer size, anchor and a fill function. GFP_KERNEL may be passed from process
// context only.
int btusb_submit_rx_urb(hci_dev* hdev, gfp_t mem_flags, int size, usb_anchor* anchor, btusb_fill_fn fill)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    urb* u = usb_alloc_urb(0, mem_flags);
    if (!u)
        return -ENOMEM;
    void* buf = kmalloc(size, mem_flags);
    if (!buf) {
        usb_free_urb(u);
        return -ENOMEM;
    }
    fill(u, data, hdev, buf, size);
    // Set after fill has stored the buffer in the URB. Until then the buffer is a separate
    // allocation that would need its own kfree.
    u->transfer_flags |= URB_FREE_BUFFER;
    usb_anchor_urb(u, anchor);
    int err = usb_submit_urb(u, mem_flags);
    if (err < 0) {
        if (err != -EPERM && err != -ENODEV)
            BT_ERR("%s urb %p submission failed (%d)\n", hdev->name, u, -err);
        usb_unanchor_urb(u);
    }
    usb_free_urb(u);
    return err;
}

int btusb_submit_intr_urb(hci_dev* hdev, gfp_t mem_flags)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (!data->intr_ep)
        return -ENODEV;
    // The buffer holds one maximum-size packet of the endpoint; longer events are put together in
    // btusb_recv. The lambda captures nothing, which is what lets it convert to the plain function
    // pointer btusb_fill_fn.
    return btusb_submit_rx_urb(hdev, mem_flags, usb_endpoint_maxp(data->intr_ep), &data->intr_anchor,
                               [](urb* u, btusb_data* d, hci_dev* h, void* buf, int size) {
                                   unsigned int pipe = usb_rcvintpipe(d->udev, d->intr_ep->bEndpointAddress);
                                   usb_fill_int_urb(u, d->udev, pipe, buf, size, btusb_intr_complete, h,
                                                    d->intr_ep->bInterval);
                               });
}

int btusb_submit_bulk_urb(hci_dev* hdev, gfp_t mem_flags)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (!data->bulk_rx_ep)
        return -ENODEV;
    return btusb_submit_rx_urb(hdev, mem_flags, HCI_MAX_FRAME_SIZE, &data->bulk_anchor,
                               [](urb* u, btusb_data* d, hci_dev* h, void* buf, int size) {
                                   unsigned int pipe = usb_rcvbulkpipe(d->udev, d->bulk_rx_ep->bEndpointAddress);
                                   usb_fill_bulk_urb(u, d->udev, pipe, buf, size, btusb_bulk_complete, h);
                               });
}

// Completion of voice packets. It leaves tx_in_flight alone because the SCO branch of
// btusb_send_frame never raised it; sharing btusb_tx_complete would drive the count below zero.
void btusb_isoc_tx_complete(urb* urb)
{
    auto* skb = static_cast<sk_buff*>(urb->context);
    hci_dev* hdev = skb_hci_dev(skb);
    if (test_bit(HCI_RUNNING, &hdev->flags)) {
        if (!urb->status)
            hdev->stat.byte_tx += urb->transfer_buffer_length;
        else
            hdev->stat.err_tx++;
    }
    kfree_skb(skb);
}

// Runs for commands and ACL data, whether sent, failed or cancelled, and releases what
// btusb_send_frame handed over. The skb has to live until now because its data is the transfer
// buffer.
void btusb_tx_complete(urb* urb)
{
    auto* skb = static_cast<sk_buff*>(urb->context);
    hci_dev* hdev = skb_hci_dev(skb);
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (test_bit(HCI_RUNNING, &hdev->flags)) {
        if (!urb->status)
            hdev->stat.byte_tx += urb->transfer_buffer_length;
        else
            hdev->stat.err_tx++;
    }
    spin_lock(&data->txlock);
    data->tx_in_flight--;
    spin_unlock(&data->txlock);
    // Set for commands alone; for bulk URBs it is null, which kfree accepts.
    kfree(urb->setup_packet);
    kfree_skb(skb);
}

// Starts reception of events and ACL data. Voice reception is started later by btusb_work, once a
// link exists. Opening a device that is already running returns 0 and changes nothing.
int btusb_open(hci_dev* hdev)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (test_and_set_bit(HCI_RUNNING, &hdev->flags))
        return 0;
    // Set before the URB is submitted, because its completion may come at once and looks at this
    // bit to decide on resubmission.
    if (test_and_set_bit(BTUSB_INTR_RUNNING, &data->flags))
        return 0;
    int err = btusb_submit_intr_urb(hdev, GFP_KERNEL);
    if (err < 0)
        goto failed;
    err = btusb_submit_bulk_urb(hdev, GFP_KERNEL);
    if (err < 0) {
        // Events are already being received at this point, so the interrupt URB must be cancelled
        // before open reports failure.
        usb_kill_anchored_urbs(&data->intr_anchor);
        goto failed;
    }
    set_bit(BTUSB_BULK_RUNNING, &data->flags);
    // A second bulk URB keeps the endpoint served while the first is being processed. Its result
    // is ignored, as reception works with one.
    btusb_submit_bulk_urb(hdev, GFP_KERNEL);
    return 0;
failed:
    clear_bit(BTUSB_INTR_RUNNING, &data->flags);
    clear_bit(HCI_RUNNING, &hdev->flags);
    return err;
}

// usb_kill_anchored_urbs waits until the completion handlers have returned, so this can sleep and
// must not be called from atomic context.
void btusb_stop_traffic(btusb_data* data)
{
    usb_kill_anchored_urbs(&data->intr_anchor);
    usb_kill_anchored_urbs(&data->bulk_anchor);
    usb_kill_anchored_urbs(&data->isoc_anchor);
}

int btusb_close(hci_dev* hdev)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (!test_and_clear_bit(HCI_RUNNING, &hdev->flags))
        return 0;
    // The work goes first: a btusb_work still running could set BTUSB_ISOC_RUNNING and submit
    // voice URBs after they had been killed below.
    cancel_work_sync(&data->work);
    cancel_work_sync(&data->waker);
    clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
    clear_bit(BTUSB_BULK_RUNNING, &data->flags);
    clear_bit(BTUSB_INTR_RUNNING, &data->flags);
    btusb_stop_traffic(data);
    usb_scuttle_anchored_urbs(&data->deferred);
    return 0;
}

int btusb_flush(hci_dev* hdev)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    // Cancelled URBs still complete, with an error status, so their completion handlers free the
    // skbs and adjust the counters.
    usb_kill_anchored_urbs(&data->tx_anchor);
    return 0;
}

// Takes ownership of the skb: each failing return frees it, and after a successful submission the
// completion handler does. Commands and ACL data leave the switch with a filled URB for the common
// submission below, while voice packets are submitted inside their own case.
int btusb_send_frame(sk_buff* skb)
{
    hci_dev* hdev = skb_hci_dev(skb);
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (!test_bit(HCI_RUNNING, &hdev->flags)) {
        kfree_skb(skb);
        return -EBUSY;
    }
    urb* u;
    unsigned int pipe;
    switch (bt_cb(skb)->pkt_type) {
    case HCI_COMMAND_PKT: {
        u = usb_alloc_urb(0, GFP_ATOMIC);
        if (!u) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        // The setup packet is a separate allocation because it must outlive this call;
        // btusb_tx_complete frees it, or the error path below.
        auto* dr = static_cast<usb_ctrlrequest*>(kmalloc(sizeof(usb_ctrlrequest), GFP_ATOMIC));
        if (!dr) {
            usb_free_urb(u);
            kfree_skb(skb);
            return -ENOMEM;
        }
        // The whole HCI command travels as the data stage of a control request to endpoint 0. USB
        // wants wLength in little-endian order, hence the conversion.
        dr->bRequestType = data->cmdreq_type;
        dr->bRequest = 0;
        dr->wIndex = 0;
        dr->wValue = 0;
        dr->wLength = cpu_to_le16(skb->len);
        pipe = usb_sndctrlpipe(data->udev, 0x00);
        usb_fill_control_urb(u, data->udev, pipe, (unsigned char*)dr, skb->data, skb->len, btusb_tx_complete, skb);
        hdev->stat.cmd_tx++;
        break;
    }
    case HCI_ACLDATA_PKT:
        if (!data->bulk_tx_ep) {
            kfree_skb(skb);
            return -ENODEV;
        }
        u = usb_alloc_urb(0, GFP_ATOMIC);
        if (!u) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        pipe = usb_sndbulkpipe(data->udev, data->bulk_tx_ep->bEndpointAddress);
        usb_fill_bulk_urb(u, data->udev, pipe, skb->data, skb->len, btusb_tx_complete, skb);
        hdev->stat.acl_tx++;
        break;
    case HCI_SCODATA_PKT: {
        // The endpoint exists after btusb_work has selected an alternate setting, which happens
        // asynchronously, so both it and a live link are checked.
        if (!data->isoc_tx_ep || hci_conn_num(hdev, SCO_LINK) < 1) {
            kfree_skb(skb);
            return -ENODEV;
        }
        u = usb_alloc_urb(BTUSB_MAX_ISOC_FRAMES, GFP_ATOMIC);
        if (!u) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        pipe = usb_sndisocpipe(data->udev, data->isoc_tx_ep->bEndpointAddress);
        u->dev = data->udev;
        u->pipe = pipe;
        u->context = skb;
        u->complete = btusb_isoc_tx_complete;
        u->interval = btusb_isoc_interval(data->udev, data->isoc_tx_ep);
        u->transfer_flags = URB_ISO_ASAP;
        u->transfer_buffer = skb->data;
        u->transfer_buffer_length = skb->len;
        btusb_fill_isoc_frames(u, skb->len, usb_endpoint_maxp(data->isoc_tx_ep));
        hdev->stat.sco_tx++;
        // Voice packets are not counted in flight: nothing waits for them.
        usb_anchor_urb(u, &data->tx_anchor);
        int err = usb_submit_urb(u, GFP_ATOMIC);
        if (err < 0) {
            if (err != -EPERM && err != -ENODEV)
                BT_ERR("%s urb %p submission failed (%d)\n", hdev->name, u, -err);
            usb_unanchor_urb(u);
            kfree_skb(skb);
        }
        usb_free_urb(u);
        return err;
    }
    default:
        kfree_skb(skb);
        return -EILSEQ;
    }

    // Counted before submission, since the completion handler may run before usb_submit_urb
    // returns and would otherwise decrement first.
    spin_lock(&data->txlock);
    data->tx_in_flight++;
    spin_unlock(&data->txlock);
    usb_anchor_urb(u, &data->tx_anchor);
    int err = usb_submit_urb(u, GFP_ATOMIC);
    if (err < 0) {
        if (err != -EPERM && err != -ENODEV)
            BT_ERR("%s urb %p submission failed (%d)\n", hdev->name, u, -err);
        // A failed submission never reaches the completion handler, so its work is undone here:
        // setup packet, anchor, count and skb.
        kfree(u->setup_packet);
        usb_unanchor_urb(u);
        spin_lock(&data->txlock);
        data->tx_in_flight--;
        spin_unlock(&data->txlock);
        kfree_skb(skb);
    }
    usb_free_urb(u);
    return err;
}

void btusb_notify(hci_dev* hdev, unsigned int)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    // Notifications that leave the number of voice links unchanged are dropped. The rest go to
    // btusb_work, because usb_set_interface sleeps and needs process context.
    if (hci_conn_num(hdev, SCO_LINK) != data->sco_num) {
        data->sco_num = hci_conn_num(hdev, SCO_LINK);
        schedule_work(&data->work);
    }
}

// Chooses interface 1's alternate setting and takes its endpoints.
int btusb_set_isoc_interface(hci_dev* hdev, int altsetting)
{
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (!data->isoc)
        return -ENODEV;
    int err = usb_set_interface(data->udev, 1, altsetting);
    if (err < 0) {
        BT_ERR("%s setting interface failed (%d)\n", hdev->name, -err);
        return err;
    }
    // Recorded after the switch has succeeded, so that after a failure btusb_work still sees a
    // difference and tries again on its next run.
    data->isoc_altsetting = altsetting;
    // The old pointers belong to the previous setting. cur_altsetting is read after
    // usb_set_interface because that call moves it to the new one.
    data->isoc_tx_ep = nullptr;
    data->isoc_rx_ep = nullptr;
    usb_host_interface* alt = data->isoc->cur_altsetting;
    for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++) {
        usb_endpoint_descriptor* ep = &alt->endpoint[i].desc;
        if (!usb_endpoint_xfer_isoc(ep))
            continue;
        if (!data->isoc_tx_ep && !usb_endpoint_dir_in(ep))
            data->isoc_tx_ep = ep;
        if (!data->isoc_rx_ep && usb_endpoint_dir_in(ep))
            data->isoc_rx_ep = ep;
    }
    // An endpoint that was not found stays null, and btusb_submit_isoc_urb and the SCO branch of
    // btusb_send_frame refuse to work without theirs.
    if (!data->isoc_tx_ep || !data->isoc_rx_ep) {
        BT_ERR("%s invalid SCO descriptors\n", hdev->name);
        return -ENODEV;
    }
    return 0;
}

// Interface 1's bandwidth follows the number of voice links: more links
// and 16-bit samples need larger frames.
void btusb_work(work_struct* work)
{
    btusb_data* data = container_of(work, btusb_data, work);
    hci_dev* hdev = data->hdev;
    if (hci_conn_num(hdev, SCO_LINK)) {
        set_bit(BTUSB_DID_ISO_RESUME, &data->flags);
        int links = int(hci_conn_num(hdev, SCO_LINK));
        int new_alts = links;
        // With 8-bit samples the setting equals the number of links, so two links use setting 2.
        // With 16-bit samples the table applies: one link gives 2, two give 4, and three or more
        // are clamped to the last entry, 5.
        if (hdev->voice_setting & 0x0020) {
            static constexpr int alts[3] = {2, 4, 5};
            new_alts = alts[(links > 3 ? 3 : links) - 1];
        }
        if (data->isoc_altsetting != new_alts) {
            // Voice URBs in flight were built for the old setting's endpoint and frame size, so
            // they are stopped before the switch. If it fails, the bit stays clear and a later run
            // can start the stream.
            clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
            usb_kill_anchored_urbs(&data->isoc_anchor);
            if (btusb_set_isoc_interface(hdev, new_alts) < 0)
                return;
        }
        // When the setting did not change and the stream is already running, the bit is found set
        // and no further URBs are added.
        if (!test_and_set_bit(BTUSB_ISOC_RUNNING, &data->flags)) {
            // Two URBs keep reception continuous while one is handled. If the first fails the bit
            // is cleared so a later run can retry; the second is optional and its result is
            // ignored.
            if (btusb_submit_isoc_urb(hdev, GFP_KERNEL) < 0)
                clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
            else
                btusb_submit_isoc_urb(hdev, GFP_KERNEL);
        }
    } else {
        // Without voice links the stream stops and interface 1 returns to setting 0, which gives
        // its reserved bus bandwidth back.
        clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
        usb_kill_anchored_urbs(&data->isoc_anchor);
        btusb_set_isoc_interface(hdev, 0);
        clear_bit(BTUSB_DID_ISO_RESUME, &data->flags);
    }
}
void btusb_waker(work_struct*) {}

// Binds to interface 0, picks the device's special handling, finds the endpoints and registers an
// HCI device. Interface 1 is refused when offered by itself, since the probe of interface 0 claims
// it.
int btusb_probe(usb_interface* intf, const usb_device_id* id)
{
    if (intf->cur_altsetting->desc.bInterfaceNumber != 0)
        return -ENODEV;
    usb_device* udev = interface_to_usbdev(intf);
    // An entry found here replaces the original id, so the flags tested below come from whichever
    // table matched last.
    if (!id->driver_info) {
        if (const usb_device_id* match = usb_match_id(intf, blacklist_table))
            id = match;
    }
    u32 info = id->driver_info;
    u16 bcd = le16_to_cpu(udev->descriptor.bcdDevice);
    if (info == BTUSB_IGNORE)
        return -ENODEV;
    if (ignore_dga && (info & BTUSB_DIGIANSWER))
        return -ENODEV;
    if (ignore_csr && (info & BTUSB_CSR))
        return -ENODEV;
    if (ignore_sniffer && (info & BTUSB_SNIFFER))
        return -ENODEV;
    // For these devices, releases 0x0000 and 0x0001 are declined, while 0x0002 and up are driven
    // normally.
    if ((info & BTUSB_ATH3012) && bcd <= 0x0001)
        return -ENODEV;

    // The zeroed memory matters: the endpoint search below takes the first match by testing for
    // null, and isoc, flags and the link count must start out empty.
    auto* data = static_cast<btusb_data*>(kzalloc(sizeof(btusb_data), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    usb_host_interface* alt = intf->cur_altsetting;
    for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++) {
        usb_endpoint_descriptor* ep = &alt->endpoint[i].desc;
        if (!data->intr_ep && usb_endpoint_is_int_in(ep))
            data->intr_ep = ep;
        if (!data->bulk_tx_ep && usb_endpoint_is_bulk_out(ep))
            data->bulk_tx_ep = ep;
        if (!data->bulk_rx_ep && usb_endpoint_is_bulk_in(ep))
            data->bulk_rx_ep = ep;
    }
    // Commands use endpoint 0, which always exists, but events and both ACL directions need these
    // three, so a device lacking one is refused.
    if (!data->intr_ep || !data->bulk_tx_ep || !data->bulk_rx_ep) {
        kfree(data);
        return -ENODEV;
    }
    // Interface 1 carries the voice data, unless the device is known to
    // get it wrong.
    if (!(info & BTUSB_BROKEN_ISOC) && !((info & BTUSB_SNIFFER) && bcd > 0x997))
        data->isoc = usb_ifnum_to_if(udev, 1);
    data->cmdreq_type = USB_TYPE_CLASS;
    data->udev = udev;
    data->intf = intf;
    spin_lock_init(&data->lock);
    spin_lock_init(&data->txlock);
    INIT_WORK(&data->work, btusb_work);
    INIT_WORK(&data->waker, btusb_waker);
    init_usb_anchor(&data->tx_anchor);
    init_usb_anchor(&data->intr_anchor);
    init_usb_anchor(&data->bulk_anchor);
    init_usb_anchor(&data->isoc_anchor);
    init_usb_anchor(&data->deferred);

    hci_dev* hdev = hci_alloc_dev();
    if (!hdev) {
        kfree(data);
        return -ENOMEM;
    }
    hdev->bus = HCI_USB;
    if (info & BTUSB_AMP)
        hdev->dev_type = HCI_AMP;
    hci_set_drvdata(hdev, data);
    data->hdev = hdev;
    SET_HCIDEV_DEV(hdev, &intf->dev);
    hdev->open = btusb_open;
    hdev->close = btusb_close;
    hdev->flush = btusb_flush;
    hdev->send = btusb_send_frame;
    hdev->notify = btusb_notify;

    // The reset parameter works inversely: turning it off asks the HCI core to reset the
    // controller on close.
    if (!reset)
        set_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks);
    // disable_scofix wins over both force_scofix and the table, so setting the two parameters
    // together leaves the quirk off.
    if ((force_scofix || (info & BTUSB_WRONG_SCO_MTU)) && !disable_scofix)
        set_bit(HCI_QUIRK_FIXUP_BUFFER_SIZE, &hdev->quirks);
    if (info & BTUSB_DIGIANSWER) {
        data->cmdreq_type = USB_TYPE_VENDOR;
        set_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks);
    }
    if ((info & BTUSB_CSR) && bcd < 0x117)
        set_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks);
    // The same condition kept interface 1 unused above, so such a device, for example release
    // 0x0998, runs raw and without voice.
    if ((info & BTUSB_SNIFFER) && bcd > 0x997)
        set_bit(HCI_QUIRK_RAW_DEVICE, &hdev->quirks);
    if (info & BTUSB_EARLY_INIT_CMD) {
        // Queued rather than sent, as the device is not registered yet. If the allocation fails,
        // probing carries on without the command.
        if (sk_buff* skb = bt_skb_alloc(4, GFP_KERNEL)) {
            static constexpr u8 cmd[4] = {0x3b, 0xfc, 0x01, 0x00};
            memcpy(skb_put(skb, 4), cmd, 4);
            skb_queue_tail(&hdev->driver_init, skb);
        }
    }

    // Claiming stores data as interface 1's driver data too, so btusb_disconnect finds it from
    // either interface. The driver is taken from the interface because btusb_driver is defined
    // further down.
    if (data->isoc) {
        int err = usb_driver_claim_interface(to_usb_driver(intf->dev.driver), data->isoc, data);
        if (err < 0) {
            hci_free_dev(hdev);
            kfree(data);
            return err;
        }
    }

    // The HCI core may call the callbacks from here on, so the works, locks, anchors and callbacks
    // are set up before this.
    int err = hci_register_dev(hdev);
    if (err < 0) {
        if (data->isoc) {
            // Releasing an interface calls btusb_disconnect for it. With its data cleared that
            // call returns at once and does not free what is freed below.
            usb_set_intfdata(data->isoc, nullptr);
            usb_driver_release_interface(to_usb_driver(intf->dev.driver), data->isoc);
        }
        hci_free_dev(hdev);
        kfree(data);
        return err;
    }
    usb_set_intfdata(intf, data);
    return 0;
}

// Can be entered for either interface, and a second time for the partner when that one is
// released. The first call does the teardown; the nested one finds null data and returns.
void btusb_disconnect(usb_interface* intf)
{
    auto* data = static_cast<btusb_data*>(usb_get_intfdata(intf));
    if (!data)
        return;
    hci_dev* hdev = data->hdev;
    usb_driver* driver = to_usb_driver(intf->dev.driver);
    // Both pointers are cleared before the partner interface is released, otherwise the nested
    // call would unregister and free the same controller twice.
    usb_set_intfdata(data->intf, nullptr);
    if (data->isoc)
        usb_set_intfdata(data->isoc, nullptr);
    // Closes the device if it is still open, which runs btusb_close, so data and its anchors have
    // to remain valid until this returns.
    hci_unregister_dev(hdev);
    // The other interface of the pair goes with this one.
    if (intf == data->isoc)
        usb_driver_release_interface(driver, data->intf);
    else if (data->isoc)
        usb_driver_release_interface(driver, data->isoc);
    hci_free_dev(hdev);
    kfree(data);
}

usb_driver btusb_driver = {
    .name = "btusb",
    .probe = btusb_probe,
    .disconnect = btusb_disconnect,
    .id_table = btusb_table,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 1,
};

int __init btusb_driver_init(void) { return usb_register(&btusb_driver); }

} // namespace

device_initcall(btusb_driver_init);
