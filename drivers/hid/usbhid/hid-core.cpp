// The USB transport of HID devices: every interface of class 3 becomes a
// device on the bus "hid", its report descriptor read from the device and
// its input reports taken from the interrupt IN endpoint while the input
// side is open.  Output reports (keyboard LEDs) go out as SET_REPORT
// requests from a work item, since input events arrive in atomic context.
#include <drelm/hid.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>
#include <drelm/workqueue.h>

namespace {

// Binds USB interfaces to the HID layer and moves reports between the two. The probe pairs a
// usbhid_device with a hid_device and registers it; the HID layer then calls back through
// usb_hid_driver, where parse must precede start, which sizes the buffer from the parsed reports,
// and open submits the single IN URB. From then on the completion hands over a report and
// resubmits, leaving stalls and transfer errors to a delayed work item that may sleep. The flags
// opened, halted and gone, shared under one spinlock, steer resubmission and the queueing of work.
constexpr u8 HID_DT_HID = 0x21;
constexpr u8 HID_DT_REPORT = 0x22;
constexpr u8 HID_REQ_SET_REPORT = 0x09;
constexpr u8 HID_REQ_SET_IDLE = 0x0a;
constexpr unsigned HID_MAX_DESCRIPTOR_SIZE = 4096;
constexpr unsigned IO_RETRY_MS = 100;

struct hid_class_descriptor {
    u8 bDescriptorType;
    u8 wDescriptorLength[2];
} __attribute__((packed));

// Laid over raw bytes from the device, hence packed and built from bytes only. The array is
// declared with one entry but runs on for bNumDescriptors entries, so bLength has to be checked
// before indexing past the first.
struct hid_descriptor {
    u8 bLength;
    u8 bDescriptorType;
    u8 bcdHID[2];
    u8 bCountryCode;
    u8 bNumDescriptors;
    hid_class_descriptor desc[1];
} __attribute__((packed));
static_assert(sizeof(hid_descriptor) == 9);

// State of one bound interface, allocated by usbhid_probe and freed by usbhid_disconnect.
// hid->driver_data and the interface data both point here. The URB and its buffer exist only
// between usbhid_start and usbhid_stop.
struct usbhid_device {
    hid_device* hid;
    usb_interface* intf;
    int ifnum;
    urb* urbin;
    u8* inbuf;
    unsigned insize;
    spinlock_t lock;  // guards the flags below against the completion
    bool opened;      // the input side is open: reports are wanted
    bool halted;      // the IN endpoint stalled; a clear is queued
    bool gone;        // the interface is being taken away
    delayed_work io_work;  // clears a halt or retries after an I/O error
    work_struct led_work;
    u8* outbuf;
};

usbhid_device* to_usbhid(hid_device* hid) { return (usbhid_device*)hid->driver_data; }

// Joins two little-endian bytes without needing alignment: 0x11 0x01 becomes 0x0111.
u16 le16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

// Hands the IN URB to the controller. -ENODEV and -EPERM stay out of the log: they are normal
// results when the device has left or the URB is being killed.
int submit_in(usbhid_device* uh, gfp_t flags)
{
    int rc = usb_submit_urb(uh->urbin, flags);
    if (rc && rc != -ENODEV && rc != -EPERM)
        hid_err(uh->hid, "can't resubmit intr, %s-%s, status %d\n", uh->hid->phys,
                interface_to_usbdev(uh->intf)->devpath, rc);
    return rc;
}

// Completion of the IN URB, run in atomic context. One submission delivers one transfer, so
// polling goes on only if this handler or hid_io_work submits the URB again.
void hid_irq_in(urb* u)
{
    auto* uh = (usbhid_device*)u->context;
    unsigned long flags;

    switch (u->status) {
    case 0:
        hid_input_report(uh->hid, HID_INPUT_REPORT, (u8*)u->transfer_buffer, u->actual_length, 1);
        break;
    case -ECONNRESET:  // unlinked
    case -ENOENT:      // killed
    case -ESHUTDOWN:   // the controller or the device went away
        return;
    case -EPIPE:
        // A stalled interrupt endpoint needs a clear-halt request, which
        // may sleep: the work item sends it and resubmits.
        spin_lock_irqsave(&uh->lock, flags);
        uh->halted = true;
        // Tested under the lock that usbhid_disconnect takes to set gone, so no work is queued
        // after that point.
        if (!uh->gone)
            schedule_delayed_work(&uh->io_work, 0);
        spin_unlock_irqrestore(&uh->lock, flags);
        return;
    case -EPROTO:
    case -EILSEQ:
    case -ETIME:
    case -ETIMEDOUT:
    case -EOVERFLOW:
        // Retried after a pause so that a device being pulled out does not
        // keep the controller busy with failing transactions.
        spin_lock_irqsave(&uh->lock, flags);
        if (!uh->gone)
            schedule_delayed_work(&uh->io_work, msecs_to_jiffies(IO_RETRY_MS));
        spin_unlock_irqrestore(&uh->lock, flags);
        return;
    default:
        break;
    }

    // Reached after a good report and for statuses not listed above. The input side may have been
    // closed meanwhile, so the flags are read before resubmitting.
    spin_lock_irqsave(&uh->lock, flags);
    bool again = uh->opened && !uh->gone;
    spin_unlock_irqrestore(&uh->lock, flags);
    if (again)
        submit_in(uh, GFP_ATOMIC);
}

void hid_io_work(work_struct* work)
{
    usbhid_device* uh = container_of(to_delayed_work(work), usbhid_device, io_work);
    usb_device* udev = interface_to_usbdev(uh->intf);
    unsigned long flags;

    // The flags are copied and halted is consumed in one locked step; the lock must be released
    // before usb_clear_halt, which sleeps.
    spin_lock_irqsave(&uh->lock, flags);
    bool halted = uh->halted;
    uh->halted = false;
    bool again = uh->opened && !uh->gone;
    spin_unlock_irqrestore(&uh->lock, flags);

    if (halted) {
        int rc = usb_clear_halt(udev, uh->urbin->pipe);
        if (rc) {
            hid_err(uh->hid, "clear-halt failed: %d\n", rc);
            return;
        }
        hid_info(uh->hid, "clear-halt done\n");
    }
    if (again)
        submit_in(uh, GFP_KERNEL);
}

int usbhid_parse(hid_device* hid)
{
    usbhid_device* uh = to_usbhid(hid);
    usb_interface* intf = uh->intf;
    usb_host_interface* interface = intf->cur_altsetting;
    usb_device* udev = interface_to_usbdev(intf);
    hid_descriptor* hdesc = nullptr;

    // usb_get_extra_descriptor returns nonzero when it finds nothing. The descriptor is sought
    // behind the interface descriptor first, then behind the first endpoint; the endpoint count is
    // tested so that endpoint[0] exists.
    if (usb_get_extra_descriptor(interface, HID_DT_HID, &hdesc) &&
        (!interface->desc.bNumEndpoints || usb_get_extra_descriptor(&interface->endpoint[0], HID_DT_HID, &hdesc))) {
        dev_dbg(&intf->dev, "class descriptor not present\n");
        return -ENODEV;
    }
    // The class descriptor comes from the device: its list of descriptors
    // must lie within its own length.
    if (hdesc->bLength < sizeof(hid_descriptor) ||
        hdesc->bLength < 6 + hdesc->bNumDescriptors * sizeof(hid_class_descriptor)) {
        // One entry needs 6 + 1 * 3 = 9 bytes and two need 12, so a descriptor of 9 bytes claiming
        // two entries ends up here.
        dev_dbg(&intf->dev, "class descriptor too short\n");
        return -EINVAL;
    }
    hid->version = le16(hdesc->bcdHID);
    hid->country = hdesc->bCountryCode;

    // If several report descriptors are listed, the last one's length wins; with none, rsize stays
    // 0 and is refused below.
    unsigned rsize = 0;
    for (unsigned n = 0; n < hdesc->bNumDescriptors; n++)
        if (hdesc->desc[n].bDescriptorType == HID_DT_REPORT)
            rsize = le16(hdesc->desc[n].wDescriptorLength);
    if (!rsize || rsize > HID_MAX_DESCRIPTOR_SIZE) {
        dev_dbg(&intf->dev, "weird size of report descriptor (%u)\n", rsize);
        return -EINVAL;
    }

    u8* rdesc = (u8*)kmalloc(rsize, GFP_KERNEL);
    if (!rdesc)
        return -ENOMEM;

    // Idle rate 0: reports only when something changes.
    usb_control_msg(udev, usb_sndctrlpipe(udev, 0), HID_REQ_SET_IDLE, USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0,
                    uh->ifnum, nullptr, 0, USB_CTRL_SET_TIMEOUT);

    // Starts as a mismatch so that the loop runs. A short read counts as a failure too; up to four
    // attempts are made, but a vanished device ends them at once.
    int ret = -EIO;
    for (int tries = 0; tries < 4 && ret != (int)rsize; tries++) {
        ret = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_DESCRIPTOR,
                              USB_DIR_IN | USB_RECIP_INTERFACE, HID_DT_REPORT << 8, uh->ifnum, rdesc, rsize,
                              USB_CTRL_GET_TIMEOUT);
        if (ret == -ENODEV)
            break;
    }
    if (ret != (int)rsize) {
        dev_err(&intf->dev, "reading report descriptor failed\n");
        kfree(rdesc);
        // A short read leaves a positive count in ret, which must not pass for a result: 40 bytes
        // out of 63 become -EIO.
        return ret < 0 ? ret : -EIO;
    }
    ret = hid_parse_report(hid, rdesc, rsize);
    kfree(rdesc);
    return ret;
}

// The largest input report, its number byte included where reports are
// numbered.
unsigned max_input_size(hid_device* hid)
{
    hid_report_enum* re = &hid->report_enum[HID_INPUT_REPORT];
    unsigned max = 0;
    for (hid_report* r : list_entries(&re->report_list, &hid_report::list)) {
        // Report sizes are in bits and round up: 12 bits take (12 + 7) >> 3 = 2 bytes, or 3 with
        // the number byte.
        unsigned size = ((r->size + 7) >> 3) + (re->numbered ? 1 : 0);
        if (size > max)
            max = size;
    }
    return max;
}

// Prepares the IN URB and its buffer but submits nothing; that waits for usbhid_open. Without
// input reports max_input_size returns 0 and the start fails with -EINVAL.
int usbhid_start(hid_device* hid)
{
    usbhid_device* uh = to_usbhid(hid);
    usb_host_interface* interface = uh->intf->cur_altsetting;
    usb_device* udev = interface_to_usbdev(uh->intf);
    usb_endpoint_descriptor* in = nullptr;

    for (unsigned n = 0; n < interface->desc.bNumEndpoints; n++) {
        usb_endpoint_descriptor* d = &interface->endpoint[n].desc;
        if (usb_endpoint_is_int_in(d)) {
            in = d;
            break;
        }
    }
    if (!in) {
        hid_err(hid, "no interrupt IN endpoint\n");
        return -ENODEV;
    }
    unsigned maxp = usb_endpoint_maxp(in);
    unsigned want = max_input_size(hid);
    if (!maxp || !want || want > HID_MAX_BUFFER_SIZE)
        return -EINVAL;
    // One packet at most per URB: a full packet would otherwise keep the
    // transfer open until the device sends a short one.
    uh->insize = want < maxp ? want : maxp;
    uh->inbuf = (u8*)kzalloc(want, GFP_KERNEL);
    uh->urbin = usb_alloc_urb(0, GFP_KERNEL);
    // Either allocation may have failed, and both frees accept null. Clearing the pointers lets a
    // later usbhid_stop run without touching freed memory.
    if (!uh->inbuf || !uh->urbin) {
        kfree(uh->inbuf);
        uh->inbuf = nullptr;
        usb_free_urb(uh->urbin);
        uh->urbin = nullptr;
        return -ENOMEM;
    }
    usb_fill_int_urb(uh->urbin, udev, usb_rcvintpipe(udev, usb_endpoint_num(in)), uh->inbuf, uh->insize,
                     hid_irq_in, uh, in->bInterval);
    return 0;
}

void usbhid_stop(hid_device* hid)
{
    usbhid_device* uh = to_usbhid(hid);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->opened = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    if (uh->urbin)
        usb_kill_urb(uh->urbin);
    cancel_delayed_work_sync(&uh->io_work);
    cancel_work_sync(&uh->led_work);
    usb_free_urb(uh->urbin);
    uh->urbin = nullptr;
    kfree(uh->inbuf);
    uh->inbuf = nullptr;
}

int usbhid_open(hid_device* hid)
{
    usbhid_device* uh = to_usbhid(hid);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    bool first = !uh->opened;
    // Set ahead of the submit: the completion may run before usb_submit_urb returns, and it
    // resubmits only if opened is true.
    uh->opened = true;
    spin_unlock_irqrestore(&uh->lock, flags);
    if (!first)
        return 0;
    int rc = usb_submit_urb(uh->urbin, GFP_KERNEL);
    if (rc) {
        spin_lock_irqsave(&uh->lock, flags);
        uh->opened = false;
        spin_unlock_irqrestore(&uh->lock, flags);
        return -EIO;
    }
    return 0;
}

void usbhid_close(hid_device* hid)
{
    usbhid_device* uh = to_usbhid(hid);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->opened = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    // Called without the lock: usb_kill_urb waits for the completion handler, which takes the same
    // lock.
    usb_kill_urb(uh->urbin);
    cancel_delayed_work_sync(&uh->io_work);
}

// Sends the report holding the LEDs, built from the field values current when the work runs.
// Several changes made before that therefore go out as one request.
void hid_led_work(work_struct* work)
{
    usbhid_device* uh = container_of(work, usbhid_device, led_work);
    hid_field* field = hidinput_get_led_field(uh->hid);
    if (!field)
        return;
    hid_report* report = field->report;
    unsigned len = ((report->size + 7) >> 3) + (report->id > 0 ? 1 : 0);
    if (!len || len > HID_MAX_BUFFER_SIZE)
        return;
    u8* buf = (u8*)kzalloc(len, GFP_KERNEL);
    if (!buf)
        return;
    hid_output_report(report, buf);
    usb_device* udev = interface_to_usbdev(uh->intf);
    // The request value carries the report type in its high byte, counted from 1 where the kernel
    // counts from 0, and the report number in its low byte.
    usb_control_msg(udev, usb_sndctrlpipe(udev, 0), HID_REQ_SET_REPORT, USB_TYPE_CLASS | USB_RECIP_INTERFACE,
                    (HID_OUTPUT_REPORT + 1) << 8 | report->id, uh->ifnum, buf, len, USB_CTRL_SET_TIMEOUT);
    kfree(buf);
}

// Called by the input layer for events going to the device. The new LED value is stored in the
// field and hid_led_work is queued to send it; other event types return -1.
int usbhid_input_event(input_dev* dev, unsigned int type, unsigned int code, int value)
{
    auto* hid = (hid_device*)input_get_drvdata(dev);
    hid_field* field;
    if (type != EV_LED)
        return -1;
    int offset = hidinput_find_field(hid, type, code, &field);
    if (offset == -1) {
        hid_warn(hid, "event field not found\n");
        return -1;
    }
    hid_set_field(field, offset, value);
    usbhid_device* uh = to_usbhid(hid);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    if (!uh->gone)
        schedule_work(&uh->led_work);
    spin_unlock_irqrestore(&uh->lock, flags);
    return 0;
}

const hid_ll_driver usb_hid_driver = {
    .start = usbhid_start,
    .stop = usbhid_stop,
    .open = usbhid_open,
    .close = usbhid_close,
    .hidinput_input_event = usbhid_input_event,
    .parse = usbhid_parse,
};

int usbhid_probe(usb_interface* intf, const usb_device_id*)
{
    usb_host_interface* interface = intf->cur_altsetting;
    usb_device* udev = interface_to_usbdev(intf);

    bool has_in = false;
    for (unsigned n = 0; n < interface->desc.bNumEndpoints; n++)
        has_in |= usb_endpoint_is_int_in(&interface->endpoint[n].desc);
    if (!has_in) {
        dev_err(&intf->dev, "couldn't find an input interrupt endpoint\n");
        return -ENODEV;
    }

    hid_device* hid = hid_allocate_device();
    if (IS_ERR(hid))
        return PTR_ERR(hid);
    auto* uh = (usbhid_device*)kzalloc(sizeof(usbhid_device), GFP_KERNEL);
    if (!uh) {
        hid_destroy_device(hid);
        return -ENOMEM;
    }
    uh->hid = hid;
    uh->intf = intf;
    uh->ifnum = interface->desc.bInterfaceNumber;
    spin_lock_init(&uh->lock);
    INIT_DELAYED_WORK(&uh->io_work, hid_io_work);
    INIT_WORK(&uh->led_work, hid_led_work);
    hid->driver_data = uh;
    hid->ll_driver = &usb_hid_driver;
    hid->dev.parent = &intf->dev;
    hid->bus = BUS_USB;
    hid->vendor = udev->descriptor.idVendor;
    hid->product = udev->descriptor.idProduct;
    if (interface->desc.bInterfaceProtocol == 2)
        hid->type = HID_TYPE_USBMOUSE;

    if (udev->manufacturer)
        strlcpy(hid->name, udev->manufacturer, sizeof(hid->name));
    if (udev->product) {
        if (udev->manufacturer)
            strlcat(hid->name, " ", sizeof(hid->name));
        strlcat(hid->name, udev->product, sizeof(hid->name));
    }
    if (!hid->name[0])
        snprintf(hid->name, sizeof(hid->name), "HID %04x:%04x", hid->vendor, hid->product);
    snprintf(hid->phys, sizeof(hid->phys), "usb-%s-%s/input%d", udev->bus->bus_name, udev->devpath, uh->ifnum);
    if (udev->serial)
        strlcpy(hid->uniq, udev->serial, sizeof(hid->uniq));

    // Everything must be in place before hid_add_device, which can bind a driver at once and so
    // call parse, start and open.
    usb_set_intfdata(intf, uh);
    int ret = hid_add_device(hid);
    if (ret) {
        if (ret != -ENODEV)
            dev_err(&intf->dev, "can't add hid device: %d\n", ret);
        usb_set_intfdata(intf, nullptr);
        hid_destroy_device(hid);
        kfree(uh);
        return ret;
    }
    return 0;
}

// gone is set first to stop new work. hid_destroy_device then runs while uh is still valid,
// because the teardown can call usbhid_close and usbhid_stop; only after that is uh freed.
void usbhid_disconnect(usb_interface* intf)
{
    auto* uh = (usbhid_device*)usb_get_intfdata(intf);
    if (!uh)
        return;
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->gone = true;
    spin_unlock_irqrestore(&uh->lock, flags);
    hid_destroy_device(uh->hid);
    usb_set_intfdata(intf, nullptr);
    kfree(uh);
}

const usb_device_id hid_usb_ids[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HID},
    {},
};

usb_driver hid_usb_driver = {
    .name = "usbhid",
    .probe = usbhid_probe,
    .disconnect = usbhid_disconnect,
    .id_table = hid_usb_ids,
};

// Devices with no driver of their own are bound here: the bus then parses
// their descriptor and connects them to the input layer.
const hid_device_id hid_generic_ids[] = {
    {HID_BUS_ANY, HID_GROUP_ANY, HID_ANY_ID, HID_ANY_ID, 0},
    {},
};

hid_driver hid_generic = {
    .name = "hid-generic",
    .id_table = hid_generic_ids,
};

int __init hid_usb_init(void)
{
    // The generic driver goes first because usb_register may probe interfaces already present,
    // whose hid_devices then find a driver waiting. If usb_register fails, it is withdrawn.
    int ret = hid_register_driver(&hid_generic);
    if (ret)
        return ret;
    ret = usb_register(&hid_usb_driver);
    if (ret) {
        hid_unregister_driver(&hid_generic);
        return ret;
    }
    printk(KERN_INFO "usbhid: USB HID core driver\n");
    return 0;
}

} // namespace

late_initcall(hid_usb_init);
