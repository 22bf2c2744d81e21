// USB mass storage: probing an interface into a SCSI host, the control
// thread that carries one command at a time, resets from the USB core and
// disconnection.
#define MODULE_PARAM_PREFIX "usb_storage."
#include "usb.h"
#include "protocol.h"
#include "scsiglue.h"
#include "transport.h"

#include <drelm/bitops.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kthread.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/utsname.h>
#include <drelm/ctype.h>
#include <drelm/sprintf.h>
#include <drelm/usb/hcd.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

// Binds a USB storage interface to a SCSI host whose private area holds the us_data. storage_probe
// picks the unusual-device row and runs usb_stor_probe1, which allocates and identifies, then
// usb_stor_probe2, which finds the pipes, starts the control thread, adds the host and queues the
// scan. The thread wakes on cmnd_ready and runs the one command in srb. dev_mutex keeps commands,
// the LUN query and USB resets apart, while host_lock guards srb and the time-out handling.
// Disconnect, and a probe failure once the host exists, end in release_everything.
constinit unsigned int usb_stor_delay_use = 1;
module_param_named(delay_use, usb_stor_delay_use, uint, 0644);

// Entries have the form vid:pid:letters with hexadecimal ids and are separated by commas, such as
// "1234:5678:sl". The buffer is read at probe time, so a later change reaches a device only when
// it is probed again.
constinit char usb_stor_quirks[128];
module_param_string(quirks, usb_stor_quirks, sizeof(usb_stor_quirks), 0644);

// The row of an id added through "new_id".
static constexpr us_unusual_dev for_dynamic_ids = {nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr};

// The us_data sits at the start of the host's hostdata, so the host is found by arithmetic and no
// back pointer is kept. This works only for a us_data inside a Scsi_Host, as usb_stor_probe1 sets
// it up.
Scsi_Host* us_to_host(us_data* us) { return container_of(reinterpret_cast<unsigned long*>(us), Scsi_Host, hostdata[0]); }
us_data* host_to_us(Scsi_Host* host) { return static_cast<us_data*>(shost_priv(host)); }

// ---- The control thread -----------------------------------------------------------------

static int usb_stor_control_thread(void* arg)
{
    us_data* us = static_cast<us_data*>(arg);
    Scsi_Host* host = us_to_host(us);

    for (;;) {
        if (wait_for_completion_interruptible(&us->cmnd_ready))
            break;

        // dev_mutex is held for the whole command, so a USB reset, whose pre-reset step takes the
        // same mutex, waits until the command is over. It has to come before host_lock, because
        // taking a mutex may sleep and that is not allowed under a spin lock.
        mutex_lock(&us->dev_mutex);
        spin_lock_irq(host->host_lock);
        if (!us->srb) {
            // Release wakes the thread with no command: time to go.
            spin_unlock_irq(host->host_lock);
            mutex_unlock(&us->dev_mutex);
            break;
        }
        scsi_cmnd* srb = us->srb;

        // A command that timed out before the thread got to it is never sent, only marked as
        // aborted.
        if (us_flag(us, US_FLIDX_TIMED_OUT)) {
            srb->result = DID_ABORT << 16;
        } else {
            // The spin lock is dropped while the command runs, so US_FLIDX_TIMED_OUT can be set
            // meanwhile. That is why the flag is tested a second time below, with the lock held
            // again.
            spin_unlock_irq(host->host_lock);
            if (srb->sc_data_direction == DMA_BIDIRECTIONAL) {
                srb->result = DID_ERROR << 16;
            } else if ((srb->device->id && !(us->fflags & US_FL_SCM_MULT_TARG)) || srb->device->lun > us->max_lun) {
                // max_lun is inclusive: with max_lun 0 only LUN 0 passes. A target id other than 0
                // passes only with US_FL_SCM_MULT_TARG.
                srb->result = DID_BAD_TARGET << 16;
            } else if (srb->cmnd[0] == INQUIRY && (us->fflags & US_FL_FIX_INQUIRY)) {
                // The device does not see this INQUIRY; the answer is made up from the table row
                // and the device descriptor. 36 bytes is the least fill_inquiry_response accepts,
                // and the bytes not listed start as zero.
                unsigned char data[36] = {0x00, 0x80, 0x02, 0x02, 0x1f, 0x00, 0x00, 0x00};
                fill_inquiry_response(us, data, sizeof(data));
                srb->result = SAM_STAT_GOOD;
            } else {
                us->proto_handler(srb, us);
            }
            spin_lock_irq(host->host_lock);
        }

        if (srb->result != DID_ABORT << 16)
            srb->scsi_done(srb);

        // An abort waits for the command to leave the thread.
        if (us_flag(us, US_FLIDX_TIMED_OUT)) {
            complete(&us->notify);
            clear_bit(US_FLIDX_ABORTING, &us->dflags);
            clear_bit(US_FLIDX_TIMED_OUT, &us->dflags);
        }
        // A null srb is also the thread's order to leave, so cmnd_ready may be completed only
        // after srb has been set, except at release.
        us->srb = nullptr;
        spin_unlock_irq(host->host_lock);
        mutex_unlock(&us->dev_mutex);
    }

    // Stay until release stops the thread, so kthread_stop finds it.
    for (;;) {
        // The state is set before the test. If kthread_stop comes between the two, it makes the
        // thread runnable again and schedule does not sleep through the wake-up.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// ---- Identity -------------------------------------------------------------------------

void fill_inquiry_response(us_data* us, unsigned char* data, unsigned int data_len)
{
    if (data_len < 36)
        return;
    // Bytes 8 to 35 take the vendor (8), the product (16) and the revision (4), padded with blanks
    // and without a terminator. Longer names are cut. If bit 0x20 of the first byte is set, all of
    // them stay blank.
    memset(data + 8, ' ', 28);
    if (!(data[0] & 0x20)) {
        const us_unusual_dev* row = us->unusual_dev;
        if (row->vendorName)
            memcpy(data + 8, row->vendorName, min<size_t>(strlen(row->vendorName), 8));
        if (row->productName)
            memcpy(data + 16, row->productName, min<size_t>(strlen(row->productName), 16));
        // Each nibble becomes one character, the highest first: 0x0123 is shifted by 12, 8, 4 and
        // 0 and gives "0123".
        const u16 bcd = us->pusb_dev->descriptor.bcdDevice;
        for (int i = 0; i < 4; i++)
            data[32 + i] = '0' + ((bcd >> (12 - 4 * i)) & 0xf);
    }
    // The answer goes to the command in us->srb, so this method may be called only while a command
    // is current.
    usb_stor_set_xfer_buf(data, data_len, us->srb);
}

// Gives 0 to 15 for a digit in either case and -1 for anything else. The terminating NUL gives -1
// as well, which is what stops parse_hex at the end of the string.
static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = _tolower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A hexadecimal number at *p; false when there is no digit.
static bool parse_hex(const char** p, unsigned long* v)
{
    const char* s = *p;
    unsigned long n = 0;
    while (hex_digit(*s) >= 0)
        n = n * 16 + hex_digit(*s++);
    // On failure neither *p nor *v is written, so the caller must not read its value then.
    if (s == *p)
        return false;
    *p = s;
    *v = n;
    return true;
}

// The first entry that matches the device wins; without one, fflags comes back unchanged. For
// example, fflags 0x28 and the letters "sl" give 0x89: 0x20 is in US_FL_PARAM_MASK and is cleared,
// 0x8 is not and stays, and 0x1 and 0x80 are added. An entry with no letters therefore clears
// every flag in the mask.
u32 usb_stor_adjust_quirks_for(const char* quirks, u16 vid, u16 pid, u32 fflags)
{
    const char* p = quirks;
    while (*p) {
        // q runs ahead while p stays at the start of the entry, so a mismatch at any point still
        // skips the whole entry. The && chain reads v and d only after their parse succeeded.
        const char* q = p;
        unsigned long v, d;
        if (parse_hex(&q, &v) && v == vid && *q == ':' && (++q, parse_hex(&q, &d)) && d == pid && *q == ':') {
            p = q + 1;
            u32 f = 0;
            for (; *p && *p != ','; p++) {
                static constexpr struct {
                    char letter;
                    u32 flag;
                } letters[] = {
                    {'a', US_FL_SANE_SENSE},         {'b', US_FL_BAD_SENSE},
                    {'c', US_FL_FIX_CAPACITY},       {'d', US_FL_NO_READ_DISC_INFO},
                    {'e', US_FL_NO_READ_CAPACITY_16}, {'h', US_FL_CAPACITY_HEURISTICS},
                    {'i', US_FL_IGNORE_DEVICE},      {'l', US_FL_NOT_LOCKABLE},
                    {'m', US_FL_MAX_SECTORS_64},     {'n', US_FL_INITIAL_READ10},
                    {'o', US_FL_CAPACITY_OK},        {'p', US_FL_WRITE_CACHE},
                    {'r', US_FL_IGNORE_RESIDUE},     {'s', US_FL_SINGLE_LUN},
                    {'w', US_FL_NO_WP_DETECT},
                };
                // Letters count in either case, and unknown ones are passed over.
                for (const auto& l : letters)
                    if (_tolower(*p) == l.letter)
                        f |= l.flag;
            }
            return (fflags & ~US_FL_PARAM_MASK) | f;
        }
        // Not this device: on to after the next comma.
        while (*p && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
    return fflags;
}

int usb_usual_ignore_device(usb_interface*)
{
    // No device is handed to another storage driver in this system.
    return 0;
}

static int get_device_info(us_data* us, const usb_device_id* id, const us_unusual_dev* unusual_dev)
{
    usb_device* dev = us->pusb_dev;
    usb_interface_descriptor* idesc = &us->pusb_intf->cur_altsetting->desc;
    device* pdev = &us->pusb_intf->dev;

    us->unusual_dev = unusual_dev;
    // A row with USB_SC_DEVICE or USB_PR_DEVICE leaves the choice to the interface descriptor; any
    // other value overrides what the device reports.
    us->subclass = unusual_dev->useProtocol == USB_SC_DEVICE ? idesc->bInterfaceSubClass : unusual_dev->useProtocol;
    us->protocol = unusual_dev->useTransport == USB_PR_DEVICE ? idesc->bInterfaceProtocol : unusual_dev->useTransport;
    us->fflags = id->driver_info;
    // The parameter is applied after the table's flags so that it can override them, and before
    // the ignore test so that it can both set and clear US_FL_IGNORE_DEVICE.
    if (usb_stor_quirks[0])
        us->fflags = usb_stor_adjust_quirks_for(usb_stor_quirks, dev->descriptor.idVendor,
                                                dev->descriptor.idProduct, us->fflags);

    if (us->fflags & US_FL_IGNORE_DEVICE) {
        dev_info(pdev, "device ignored\n");
        return -ENODEV;
    }
    if (dev->speed != USB_SPEED_HIGH)
        us->fflags &= ~US_FL_GO_SLOW;
    if (us->fflags)
        dev_info(pdev, "Quirks match for vid %04x pid %04x: %lx\n", dev->descriptor.idVendor,
                 dev->descriptor.idProduct, (unsigned long)us->fflags);

    // A device row whose override the device no longer needs.
    if (id->idVendor || id->idProduct) {
        static const char* const msgs[3] = {"an unneeded SubClass entry", "an unneeded Protocol entry",
                                            "unneeded SubClass and Protocol entries"};
        // msg becomes the index into msgs: -1 + 1 = 0 for the subclass alone, -1 + 2 = 1 for the
        // protocol alone, and 2 for both. It stays at -1 when no override is redundant.
        int msg = -1;
        if (unusual_dev->useProtocol != USB_SC_DEVICE && us->subclass == idesc->bInterfaceSubClass)
            msg += 1;
        if (unusual_dev->useTransport != USB_PR_DEVICE && us->protocol == idesc->bInterfaceProtocol)
            msg += 2;
        if (msg >= 0 && !(us->fflags & US_FL_NEED_OVERRIDE))
            dev_notice(pdev,
                       "device %04x:%04x bcdDevice %04x (subclass %02x, protocol %02x) has %s "
                       "in the unusual-device table of release %s; please report it\n",
                       dev->descriptor.idVendor, dev->descriptor.idProduct, dev->descriptor.bcdDevice,
                       idesc->bInterfaceSubClass, idesc->bInterfaceProtocol, msgs[msg], init_utsname()->release);
    }
    return 0;
}

static void get_transport(us_data* us)
{
    // A protocol not listed here leaves transport null, which usb_stor_probe2 refuses with -ENXIO.
    // Bulk leaves max_lun at 0 until the scan asks the device.
    switch (us->protocol) {
    case USB_PR_CB:
        us->transport_name = "Control/Bulk";
        us->transport = usb_stor_CB_transport;
        us->transport_reset = usb_stor_CB_reset;
        us->max_lun = 7;
        break;
    case USB_PR_CBI:
        us->transport_name = "Control/Bulk/Interrupt";
        us->transport = usb_stor_CB_transport;
        us->transport_reset = usb_stor_CB_reset;
        us->max_lun = 7;
        break;
    case USB_PR_BULK:
        us->transport_name = "Bulk";
        us->transport = usb_stor_Bulk_transport;
        us->transport_reset = usb_stor_Bulk_reset;
        break;
    }
}

static void get_protocol(us_data* us)
{
    // Has to run after get_transport, because three of the cases lower the max_lun of 7 that CB
    // and CBI set. A subclass not listed leaves proto_handler null, which usb_stor_probe2 refuses
    // too.
    switch (us->subclass) {
    case USB_SC_RBC:
        us->protocol_name = "Reduced Block Commands (RBC)";
        us->proto_handler = usb_stor_transparent_scsi_command;
        break;
    case USB_SC_8020:
        us->protocol_name = "8020i";
        us->proto_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_QIC:
        us->protocol_name = "QIC-157";
        us->proto_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_8070:
        us->protocol_name = "8070i";
        us->proto_handler = usb_stor_pad12_command;
        us->max_lun = 0;
        break;
    case USB_SC_SCSI:
        us->protocol_name = "Transparent SCSI";
        us->proto_handler = usb_stor_transparent_scsi_command;
        break;
    case USB_SC_UFI:
        us->protocol_name = "Uniform Floppy Interface (UFI)";
        us->proto_handler = usb_stor_ufi_command;
        break;
    }
}

static int get_pipes(us_data* us)
{
    usb_host_interface* alt = us->pusb_intf->cur_altsetting;
    usb_endpoint_descriptor *ep_in = nullptr, *ep_out = nullptr, *ep_int = nullptr;
    // The first endpoint of each kind is used and later ones are ignored.
    for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++) {
        usb_endpoint_descriptor* ep = &alt->endpoint[i].desc;
        if (usb_endpoint_xfer_bulk(ep)) {
            if (usb_endpoint_dir_in(ep)) {
                if (!ep_in)
                    ep_in = ep;
            } else if (!ep_out) {
                ep_out = ep;
            }
        } else if (usb_endpoint_is_int_in(ep)) {
            if (!ep_int)
                ep_int = ep;
        }
    }
    // Only CBI requires the interrupt endpoint. For the other protocols it is optional, and
    // recv_intr_pipe stays 0 without it.
    if (!ep_in || !ep_out || (us->protocol == USB_PR_CBI && !ep_int))
        return -EIO;

    usb_device* dev = us->pusb_dev;
    us->send_ctrl_pipe = usb_sndctrlpipe(dev, 0);
    us->recv_ctrl_pipe = usb_rcvctrlpipe(dev, 0);
    us->send_bulk_pipe = usb_sndbulkpipe(dev, usb_endpoint_num(ep_out));
    us->recv_bulk_pipe = usb_rcvbulkpipe(dev, usb_endpoint_num(ep_in));
    if (ep_int) {
        us->recv_intr_pipe = usb_rcvintpipe(dev, usb_endpoint_num(ep_int));
        us->ep_bInterval = ep_int->bInterval;
    }
    return 0;
}

// ---- Probe and release ----------------------------------------------------------------

static void release_everything(us_data* us)
{
    // With no command set, the wake-up ends the thread's loop.
    complete(&us->cmnd_ready);
    // The thread has to be gone before the URB and buffers it works with are freed. ctl_thread is
    // null when the probe failed before creating it.
    if (us->ctl_thread)
        kthread_stop(us->ctl_thread);
    if (us->extra_destructor)
        us->extra_destructor(us->extra);
    // kfree and usb_free_urb accept null and us_data starts out zeroed, so this release works from
    // whatever stage the probe had reached.
    kfree(us->extra);
    usb_free_urb(us->current_urb);
    kfree(us->cr);
    if (us->iobuf)
        usb_free_coherent(us->pusb_dev, 64, us->iobuf, us->iobuf_dma);
    usb_set_intfdata(us->pusb_intf, nullptr);
    // The host reference goes last, since us lies inside the host and may not be touched
    // afterwards.
    scsi_host_put(us_to_host(us));
}

static void usb_stor_scan_dwork(work_struct* work)
{
    us_data* us = container_of(work, us_data, scan_dwork.work);
    // dev_mutex keeps the LUN query from running alongside a command or a reset. The host's limit
    // is exclusive, hence the + 1 below: max_lun 3 becomes 4, and LUNs 0 to 3 are scanned.
    if (us->protocol == USB_PR_BULK && !(us->fflags & US_FL_SINGLE_LUN)) {
        mutex_lock(&us->dev_mutex);
        us->max_lun = usb_stor_Bulk_max_lun(us);
        mutex_unlock(&us->dev_mutex);
    }
    // The scan stops at the highest LUN the device has.
    us_to_host(us)->max_lun = us->max_lun + 1;
    scsi_scan_host(us_to_host(us));
    clear_bit(US_FLIDX_SCAN_PENDING, &us->dflags);
}

// On failure everything has been released already, so the caller must neither use *pus nor clean
// up. On success usb_stor_probe2 has to follow; it is the step that checks transport and
// proto_handler, so a caller can still fill them in between the two.
int usb_stor_probe1(us_data** pus, usb_interface* intf, const usb_device_id* id, const us_unusual_dev* unusual_dev)
{
    Scsi_Host* host = scsi_host_alloc(&usb_stor_host_template, sizeof(us_data));
    if (!host) {
        dev_warn(&intf->dev, "Unable to allocate the scsi host\n");
        return -ENOMEM;
    }
    host->max_cmd_len = 16;
    usb_device* udev = interface_to_usbdev(intf);
    host->sg_tablesize = udev->bus->sg_tablesize ? udev->bus->sg_tablesize : 128;

    us_data* us = host_to_us(host);
    *pus = us;
    // The zeroing has to come before the first jump to bad, because release_everything tells by
    // null pointers which parts exist.
    memset(us, 0, sizeof(*us));
    mutex_init(&us->dev_mutex);
    init_completion(&us->cmnd_ready);
    init_completion(&us->notify);
    init_waitqueue_head(&us->delay_wait);
    INIT_DELAYED_WORK(&us->scan_dwork, usb_stor_scan_dwork);

    us->pusb_intf = intf;
    us->pusb_dev = udev;
    us->ifnum = intf->cur_altsetting->desc.bInterfaceNumber;
    usb_set_intfdata(intf, us);

    int result = -ENOMEM;
    us->cr = static_cast<usb_ctrlrequest*>(kmalloc(sizeof(*us->cr), GFP_KERNEL));
    if (!us->cr)
        goto bad;
    us->iobuf = static_cast<unsigned char*>(usb_alloc_coherent(udev, 64, GFP_KERNEL, &us->iobuf_dma));
    if (!us->iobuf)
        goto bad;

    result = get_device_info(us, id, unusual_dev);
    if (result)
        goto bad;
    get_transport(us);
    get_protocol(us);
    return 0;

bad:
    release_everything(us);
    return result;
}

int usb_stor_probe2(us_data* us)
{
    int result;
    device* dev = &us->pusb_intf->dev;
    Scsi_Host* host = us_to_host(us);

    if (!us->transport || !us->proto_handler) {
        result = -ENXIO;
        goto bad;
    }
    // Comes after get_transport and get_protocol so that it overrides their max_lun. The scan
    // honours the same flag and does not ask the device for its LUNs.
    if (us->fflags & US_FL_SINGLE_LUN)
        us->max_lun = 0;
    if (!(us->fflags & US_FL_SCM_MULT_TARG))
        host->max_id = 1;

    result = get_pipes(us);
    if (result)
        goto bad;
    if (us->fflags & US_FL_INITIAL_READ10)
        set_bit(US_FLIDX_REDO_READ10, &us->dflags);

    us->current_urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!us->current_urb) {
        result = -ENOMEM;
        goto bad;
    }
    if (us->unusual_dev->initFunction) {
        // The control thread does not exist yet and the host is not added, so no SCSI command can
        // run beside the init function.
        result = us->unusual_dev->initFunction(us);
        if (result)
            goto bad;
    }
    {
        // The braces end the scope of th before the bad label, since C++ does not let a goto jump
        // into the scope of an initialised variable.
        task_struct* th = kthread_create(usb_stor_control_thread, us, "usb-storage");
        if (IS_ERR(th)) {
            dev_warn(dev, "Unable to start control thread\n");
            result = PTR_ERR(th);
            goto bad;
        }
        us->ctl_thread = th;
        wake_up_process(th);
    }

    snprintf(us->scsi_name, sizeof(us->scsi_name), "usb-storage %s", dev_name(dev));
    // Commands can arrive as soon as the host is added, so the control thread has to be running by
    // now.
    result = scsi_add_host_with_dma(host, dev, &us->pusb_dev->dev);
    if (result) {
        dev_warn(dev, "Unable to add the scsi host\n");
        goto bad;
    }

    // The flag is set before the work is queued, or the work could clear it first. The delay is in
    // seconds: the default of 1 gives HZ ticks.
    set_bit(US_FLIDX_SCAN_PENDING, &us->dflags);
    queue_delayed_work(system_freezable_wq, &us->scan_dwork, usb_stor_delay_use * HZ);
    return 0;

bad:
    release_everything(us);
    return result;
}

static int storage_probe(usb_interface* intf, const usb_device_id* id)
{
    if (usb_usual_ignore_device(intf))
        return -ENXIO;

    // The id's row in the table names its unusual-device row; an id added
    // at run time gets the generic one.
    const us_unusual_dev* unusual_dev = &for_dynamic_ids;
    // The tables are declared without a size in the header, so the count is written out and has to
    // change together with them.
    const size_t nrows = 299;
    if (id >= usb_storage_usb_ids && id < usb_storage_usb_ids + nrows)
        unusual_dev = &us_unusual_dev_list[id - usb_storage_usb_ids];

    us_data* us;
    int result = usb_stor_probe1(&us, intf, id, unusual_dev);
    if (result)
        return result;
    return usb_stor_probe2(us);
}

// ---- Resets and disconnect ------------------------------------------------------------

int usb_stor_pre_reset(usb_interface* intf)
{
    us_data* us = static_cast<us_data*>(usb_get_intfdata(intf));
    // The mutex stays held until usb_stor_post_reset releases it, so no command runs during the
    // reset. The two calls must come in pairs.
    mutex_lock(&us->dev_mutex);
    return 0;
}

int usb_stor_post_reset(usb_interface* intf)
{
    us_data* us = static_cast<us_data*>(usb_get_intfdata(intf));
    // The reset is reported before the mutex is released, so the control thread starts its next
    // command only after the report.
    usb_stor_report_bus_reset(us);
    mutex_unlock(&us->dev_mutex);
    return 0;
}

void usb_stor_disconnect(usb_interface* intf)
{
    us_data* us = static_cast<us_data*>(usb_get_intfdata(intf));
    Scsi_Host* host = us_to_host(us);

    // When the device is already gone, the flag is set and sleepers are woken before the host is
    // removed, so that removal need not wait for them. A device that is still attached gets the
    // flag only after the removal.
    if (us->pusb_dev->state == USB_STATE_NOTATTACHED) {
        set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
        wake_up(&us->delay_wait);
    }
    // Waits for a scan in progress and stops one not yet started, so none can touch the host once
    // it is removed or us once it is freed.
    cancel_delayed_work_sync(&us->scan_dwork);
    scsi_remove_host(host);

    spin_lock_irq(host->host_lock);
    set_bit(US_FLIDX_DISCONNECTING, &us->dflags);
    spin_unlock_irq(host->host_lock);
    wake_up(&us->delay_wait);

    release_everything(us);
}

// With soft_unbind the USB core leaves the endpoints working until disconnect has run, so commands
// issued while the host is being removed can still reach an attached device.
constinit usb_driver usb_storage_driver = {
    .name = "usb-storage",
    .probe = storage_probe,
    .disconnect = usb_stor_disconnect,
    .pre_reset = usb_stor_pre_reset,
    .post_reset = usb_stor_post_reset,
    .id_table = usb_storage_usb_ids,
    .supports_autosuspend = 1,
    .soft_unbind = 1,
};

static int __init usb_stor_init(void)
{
    pr_info("Initializing USB Mass Storage driver...\n");
    int retval = usb_register_driver(&usb_storage_driver, nullptr, "usb_storage");
    if (retval == 0)
        pr_info("USB Mass Storage support registered.\n");
    return retval;
}
device_initcall(usb_stor_init);

static void __exit usb_stor_exit(void) { usb_deregister(&usb_storage_driver); }
module_exit(usb_stor_exit);
