// The devices listing: a text file describing every USB device, bus by
// bus from the root hub down, rebuilt at every read; a poll reports
// connects and disconnects since the file last looked.
#include "usb.h"

#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/poll.h>
#include <drelm/proc_fs.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/page.h>

namespace {

constexpr unsigned DUMP_BUFFER = 2 * 4096;
// The last 256 bytes are a reserve. The dump functions stop starting new lines once the text
// passes 7936 bytes, which normally leaves room for the line in progress and the truncation note.
constexpr unsigned END_MARK = DUMP_BUFFER - 256;

// count starts at 1 and grows by 2, so it is always odd, even after wrapping. A file whose
// f_version is 0 therefore always sees a difference at its first poll.
struct {
    atomic_t count;
    wait_queue_head_t wait;
} device_event = {ATOMIC_INIT(1), __WAIT_QUEUE_HEAD_INITIALIZER(device_event.wait)};

struct class_info {
    int class_code;
    const char* class_name;
};

// The entry with -1 must stay last. It ends the search in class_decode and also supplies the name
// for unknown codes; descriptor class codes are bytes, so none can equal it.
constexpr class_info clas_info[] = {
    {USB_CLASS_PER_INTERFACE, ">ifc"}, {USB_CLASS_AUDIO, "audio"},     {USB_CLASS_COMM, "comm."},
    {USB_CLASS_HID, "HID"},            {USB_CLASS_PHYSICAL, "PID"},    {USB_CLASS_STILL_IMAGE, "still"},
    {USB_CLASS_PRINTER, "print"},      {USB_CLASS_MASS_STORAGE, "stor."}, {USB_CLASS_HUB, "hub"},
    {USB_CLASS_CDC_DATA, "data"},      {USB_CLASS_CSCID, "scard"},     {USB_CLASS_CONTENT_SEC, "c-sec"},
    {USB_CLASS_VIDEO, "video"},        {USB_CLASS_WIRELESS_CONTROLLER, "wlcon"}, {USB_CLASS_MISC, "misc"},
    {USB_CLASS_APP_SPEC, "app."},      {USB_CLASS_VENDOR_SPEC, "vend."}, {-1, "unk."},
};

const char* class_decode(int class_code)
{
    int ix;
    for (ix = 0; clas_info[ix].class_code != -1; ix++)
        if (clas_info[ix].class_code == class_code)
            break;
    return clas_info[ix].class_name;
}

// A bounded appender: text past the buffer is dropped, never overruns.
struct text {
    char* buf;
    unsigned len;
    __printf(2, 3) void add(const char* fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(buf + len, DUMP_BUFFER - len, fmt, args);
        va_end(args);
        // vsnprintf returns the length the text would have had, which can exceed the space left.
        // With len at 8000, a 300-byte line stores 191 characters and len becomes 8191, not 8300,
        // so the next call still gets a size of 1 and not a wrapped one.
        if (n > 0)
            len = min(DUMP_BUFFER - 1, len + (unsigned)n);
    }
    bool full() const { return len > END_MARK; }
};

void usb_dump_endpoint_descriptor(text& t, int speed, const usb_endpoint_descriptor* desc)
{
    char dir, unit;
    const char* type;
    unsigned interval, bandwidth = 1;

    if (t.full())
        return;
    dir = usb_endpoint_dir_in(desc) ? 'I' : 'O';
    if (speed == USB_SPEED_HIGH) {
        // High-speed periodic endpoints use bits 11 and 12 for extra transactions per microframe.
        // For 0x1400 these bits select 3 and the low bits give 1024, so the line shows MxPS=3072.
        switch (desc->wMaxPacketSize & (0x03 << 11)) {
        case 1 << 11:
            bandwidth = 2;
            break;
        case 2 << 11:
            bandwidth = 3;
            break;
        }
    }
    // interval is worked out in microseconds below, and 0 stands for no meaningful interval.
    interval = desc->bInterval;
    switch (usb_endpoint_type(desc)) {
    case USB_ENDPOINT_XFER_CONTROL:
        type = "Ctrl";
        if (speed == USB_SPEED_HIGH)
            interval *= 125;
        else
            interval = 0;
        dir = 'B';
        break;
    case USB_ENDPOINT_XFER_ISOC:
        type = "Isoc";
        // The shift needs bInterval to be at least 1, which usb_parse_endpoint ensures by
        // replacing values outside 1 to 16. The unit is a microframe of 125 us or a frame of 1000
        // us: a value of 4 at high speed gives 8 * 125 = 1000 us.
        interval = 1 << (interval - 1);
        if (speed == USB_SPEED_HIGH || speed == USB_SPEED_SUPER)
            interval *= 125;
        else
            interval *= 1000;
        break;
    case USB_ENDPOINT_XFER_BULK:
        type = "Bulk";
        if (speed == USB_SPEED_HIGH && dir == 'O')
            interval *= 125;
        else
            interval = 0;
        break;
    default:
        type = "Int.";
        // At these speeds bInterval is an exponent, as for isochronous endpoints; at the others it
        // is already a number of milliseconds.
        if (speed == USB_SPEED_HIGH || speed == USB_SPEED_SUPER)
            interval = (1 << (interval - 1)) * 125;
        else
            interval *= 1000;
        break;
    }
    // Microseconds are shown only when the value is not a whole number of milliseconds: 125 prints
    // as 125us and 4000 as 4ms.
    if (interval % 1000) {
        unit = 'u';
    } else {
        unit = 'm';
        interval /= 1000;
    }
    t.add("E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4d Ivl=%d%cs\n", desc->bEndpointAddress, dir, desc->bmAttributes,
          type, (desc->wMaxPacketSize & 0x07ff) * bandwidth, interval, unit);
}

// setno is an index into the altsetting array, which need not equal bAlternateSetting. iface may
// be null, in which case the driver name stays empty and no altsetting is marked active.
void usb_dump_interface(text& t, int speed, const usb_interface_cache* intfc, const usb_interface* iface,
                        int setno)
{
    const usb_host_interface* intfdesc = &intfc->altsetting[setno];
    const usb_interface_descriptor* desc = &intfdesc->desc;
    const char* driver_name = "";
    int active = 0;

    if (t.full())
        return;
    if (iface) {
        driver_name = (iface->dev.driver ? iface->dev.driver->name : "(none)");
        // Comparing addresses works because cur_altsetting points at an entry of this same array
        // when the altsetting is the selected one.
        active = (desc == &iface->cur_altsetting->desc);
    }
    t.add("I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n", active ? '*' : ' ',
          desc->bInterfaceNumber, desc->bAlternateSetting, desc->bNumEndpoints, desc->bInterfaceClass,
          class_decode(desc->bInterfaceClass), desc->bInterfaceSubClass, desc->bInterfaceProtocol, driver_name);
    // After parsing, bNumEndpoints counts the endpoints actually stored, so it is a valid bound
    // for the array.
    for (int i = 0; i < desc->bNumEndpoints; i++) {
        if (t.full())
            return;
        usb_dump_endpoint_descriptor(t, speed, &intfdesc->endpoint[i].desc);
    }
}

void usb_dump_config(text& t, int speed, const usb_host_config* config, int active)
{
    if (t.full())
        return;
    if (!config) {
        t.add("(null Cfg. desc.)\n");
        return;
    }
    const usb_config_descriptor* desc = &config->desc;
    // bMaxPower is in units of 2 mA, or 8 mA at SuperSpeed, so a value of 50 shows as 100 mA or
    // 400 mA.
    t.add("C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3dmA\n", active ? '*' : ' ', desc->bNumInterfaces,
          desc->bConfigurationValue, desc->bmAttributes, desc->bMaxPower * (speed == USB_SPEED_SUPER ? 8 : 2));
    // The associations are filled from the front, so the first null entry ends the list.
    for (int i = 0; i < USB_MAXIADS; i++) {
        if (config->intf_assoc[i] == nullptr)
            break;
        const usb_interface_assoc_descriptor* iad = config->intf_assoc[i];
        t.add("A:  FirstIf#=%2d IfCount=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x\n", iad->bFirstInterface,
              iad->bInterfaceCount, iad->bFunctionClass, class_decode(iad->bFunctionClass),
              iad->bFunctionSubClass, iad->bFunctionProtocol);
    }
    for (int i = 0; i < config->desc.bNumInterfaces; i++) {
        const usb_interface_cache* intfc = config->intf_cache[i];
        const usb_interface* interface = config->interface[i];
        for (unsigned j = 0; j < intfc->num_altsetting; j++) {
            if (t.full())
                return;
            usb_dump_interface(t, speed, intfc, interface, j);
        }
    }
}

void usb_dump_desc(text& t, usb_device* dev)
{
    if (t.full())
        return;
    const usb_device_descriptor* desc = &dev->descriptor;
    unsigned bcdUSB = desc->bcdUSB;
    unsigned bcdDevice = desc->bcdDevice;
    t.add("D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n", bcdUSB >> 8, bcdUSB & 0xff,
          desc->bDeviceClass, class_decode(desc->bDeviceClass), desc->bDeviceSubClass, desc->bDeviceProtocol,
          desc->bMaxPacketSize0, desc->bNumConfigurations);
    if (t.full())
        return;
    t.add("P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", desc->idVendor, desc->idProduct, bcdDevice >> 8,
          bcdDevice & 0xff);
    if (t.full())
        return;
    // The strings come from the device, and the precision of 100 keeps each of them from using up
    // the buffer.
    if (dev->manufacturer)
        t.add("S:  Manufacturer=%.100s\n", dev->manufacturer);
    if (dev->product)
        t.add("S:  Product=%.100s\n", dev->product);
    if (dev->serial)
        t.add("S:  SerialNumber=%.100s\n", dev->serial);

    if (!dev->config) {
        usb_dump_config(t, dev->speed, nullptr, 0);
        return;
    }
    for (int i = 0; i < desc->bNumConfigurations; i++) {
        if (t.full())
            return;
        usb_host_config* config = &dev->config[i];
        usb_dump_config(t, dev->speed, config, (config == dev->actconfig));
    }
}

// Builds the text of one device, copies out the part the reader still wants, then recurses into
// its children. The buffer, the space left, the bytes to skip and the file position are passed by
// pointer, so the whole walk shares them and the output reads as one continuous text. The caller
// must hold the lock of usbdev.
ssize_t usb_device_dump(char** buffer, size_t* nbytes, loff_t* skip_bytes, loff_t* file_offset,
                        usb_device* usbdev, usb_bus* bus, int level, int index, int count)
{
    int chix;
    ssize_t ret = 0;
    int cnt = 0;
    int parent_devnum = 0;
    const char* speed;

    if (*nbytes <= 0)
        return 0;
    // The root hub is level 0. USB allows at most seven tiers, so this also bounds the recursion.
    if (level > 6)
        return 0;

    text t = {(char*)kmalloc(DUMP_BUFFER, GFP_NOIO), 0};
    if (!t.buf)
        return -ENOMEM;

    if (usbdev->parent && usbdev->parent->devnum != -1)
        parent_devnum = usbdev->parent->devnum;

    switch (usbdev->speed) {
    case USB_SPEED_LOW:
        speed = "1.5";
        break;
    case USB_SPEED_UNKNOWN:
    case USB_SPEED_FULL:
        speed = "12";
        break;
    case USB_SPEED_WIRELESS:
    case USB_SPEED_HIGH:
        speed = "480";
        break;
    case USB_SPEED_SUPER:
        speed = "5000";
        break;
    default:
        speed = "??";
    }
    t.add("\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d\n", bus->busnum,
          level, parent_devnum, index, count, usbdev->devnum, speed, usbdev->maxchild);

    // Only a root hub shows its bus's bandwidth. Adding max / 2 rounds the percentage to the
    // nearest whole number: 123 of 900 gives 12750 / 900 = 14, where plain division would give 13.
    if (level == 0) {
        int max;
        if (usbdev->speed == USB_SPEED_HIGH || usbdev->speed == USB_SPEED_SUPER)
            max = 800;
        else
            max = 900;
        t.add("B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n", bus->bandwidth_allocated, max,
              (100 * bus->bandwidth_allocated + max / 2) / max, bus->bandwidth_int_reqs,
              bus->bandwidth_isoc_reqs);
    }
    usb_dump_desc(t, usbdev);
    if (t.full())
        t.add("(truncated)\n");

    // skip_bytes counts down through the devices until the start of the read is reached. With 1500
    // to skip and a first text of 600, 900 remain; a next text of 1000 then yields its last 100
    // bytes, and later devices are copied from their start.
    if (*skip_bytes < t.len) {
        size_t length = t.len - *skip_bytes;
        if (length > *nbytes)
            length = *nbytes;
        if (copy_to_user(*buffer, t.buf + *skip_bytes, length)) {
            kfree(t.buf);
            return -EFAULT;
        }
        *nbytes -= length;
        *file_offset += length;
        *buffer += length;
        ret += length;
        *skip_bytes = 0;
    } else {
        *skip_bytes -= t.len;
    }
    // The text is freed before the recursion, so only one such buffer exists at a time however
    // deep the tree is.
    kfree(t.buf);

    // Ports are numbered from 1 but listed from 0, hence chix - 1 below, while cnt numbers only
    // the ports that have a device. Each child is locked while its parent's lock is held, so locks
    // are taken from the root downwards. Once the reader's space is used up, the calls return
    // without building any text.
    for (chix = 1; chix <= usbdev->maxchild; chix++) {
        usb_device* childdev = usb_hub_find_child(usbdev, chix);
        if (!childdev)
            continue;
        cnt++;
        usb_lock_device(childdev);
        ssize_t r = usb_device_dump(buffer, nbytes, skip_bytes, file_offset, childdev, bus, level + 1, chix - 1,
                                    cnt);
        usb_unlock_device(childdev);
        if (r == -EFAULT)
            return ret;
        ret += r;
    }
    return ret;
}

ssize_t usb_device_read(file*, char* buf, size_t nbytes, loff_t* ppos)
{
    ssize_t ret, total_written = 0;
    // This is a private copy that the dump consumes, while ppos itself moves forward by the bytes
    // delivered. The text is rebuilt for each read, so the position is an offset into the current
    // listing, not a saved one.
    loff_t skip_bytes = *ppos;

    if (*ppos < 0)
        return -EINVAL;
    if (nbytes <= 0)
        return 0;
    if (!access_ok(VERIFY_WRITE, buf, nbytes))
        return -EFAULT;

    // Held for the whole walk so that the bus list cannot change under it; the guard releases it
    // on each return path. Device locks are taken inside it.
    mutex_guard g(&usb_bus_list_lock);
    for (usb_bus* bus : list_entries(&usb_bus_list, &usb_bus::bus_list)) {
        // A bus that is still being set up or already being taken down has no registered root hub
        // to list.
        if (!bus->root_hub || !bus_to_hcd(bus)->rh_registered)
            continue;
        usb_lock_device(bus->root_hub);
        ret = usb_device_dump(&buf, &nbytes, &skip_bytes, ppos, bus->root_hub, bus, 0, 0, 0);
        usb_unlock_device(bus->root_hub);
        if (ret < 0)
            return ret;
        total_written += ret;
    }
    return total_written;
}

unsigned int usb_device_poll(file* f, poll_table* wait)
{
    unsigned int event_count;
    // Joining the wait queue before reading the count means that an event arriving between the two
    // steps still wakes the poller.
    poll_wait(f, &device_event.wait, wait);
    event_count = atomic_read(&device_event.count);
    // Each open file remembers the count it last saw, so a change is reported once per file, and
    // several events between two polls show up as one.
    if (f->f_version != event_count) {
        f->f_version = event_count;
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

loff_t usb_device_lseek(file* f, loff_t offset, int orig)
{
    loff_t ret;
    inode* ino = file_inode(f);
    // Guards f_pos against another seek on the same file, since the relative case reads and writes
    // it.
    mutex_guard g(&ino->i_mutex);
    switch (orig) {
    case 0:
        f->f_pos = offset;
        ret = f->f_pos;
        break;
    case 1:
        f->f_pos += offset;
        ret = f->f_pos;
        break;
    // Seeking from the end is refused, as the length is not known before the text is built. A
    // negative position is accepted here but rejected by usb_device_read.
    default:
        ret = -EINVAL;
    }
    return ret;
}

int __init usb_devices_listing_init(void)
{
    if (usb_disabled())
        return 0;
    // The directory has to exist before the file can be created inside it.
    proc_mkdir("bus/usb", nullptr);
    proc_create("bus/usb/devices", 0444, nullptr, &usbfs_devices_fops);
    return 0;
}
device_initcall(usb_devices_listing_init);

} // namespace

extern "C" {

const file_operations usbfs_devices_fops = {
    .llseek = usb_device_lseek,
    .read = usb_device_read,
    .poll = usb_device_poll,
};

void usbfs_conn_disc_event(void)
{
    // The count changes before the wake-up so that a woken poller finds the new value; in the
    // other order it could see no change and go back to sleep.
    atomic_add(2, &device_event.count);
    wake_up(&device_event.wait);
}

} // extern "C"
