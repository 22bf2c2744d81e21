// USB mass storage as a SCSI host adapter: queueing to the control thread,
// aborts and resets, the per-device settings that suit USB devices, and the
// host's proc text.
#include "scsiglue.h"
#include "transport.h"

#include <drelm/bitops.h>
#include <drelm/blkdev.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/usb/hcd.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

static const char* host_info(Scsi_Host* host) { return host_to_us(host)->scsi_name; }

static int slave_alloc(scsi_device* sdev)
{
    // Some devices answer nothing but the standard 36 bytes.
    sdev->inquiry_len = 36;
    blk_queue_dma_alignment(sdev->request_queue, 512 - 1);
    return 0;
}

static int slave_configure(scsi_device* sdev)
{
    us_data* us = host_to_us(sdev->host);

    if (us->fflags & (US_FL_MAX_SECTORS_64 | US_FL_MAX_SECTORS_MIN)) {
        unsigned int max_sectors = us->fflags & US_FL_MAX_SECTORS_MIN ? 8 : 64;
        if (queue_max_hw_sectors(sdev->request_queue) > max_sectors)
            blk_queue_max_hw_sectors(sdev->request_queue, max_sectors);
    } else if (sdev->type == TYPE_TAPE) {
        blk_queue_max_hw_sectors(sdev->request_queue, 0x7fffff);
    }

    // A controller that cannot reach all memory gets bounced pages.
    usb_bus* bus = us->pusb_dev->bus;
    if (!bus->controller || !bus->controller->dma_mask)
        blk_queue_bounce_limit(sdev->request_queue, (u64)blk_max_low_pfn << PAGE_SHIFT);

    if (sdev->type == TYPE_DISK) {
        switch (us->pusb_dev->descriptor.idVendor) {
        case 0x0421:
        case 0x04b0:
        case 0x0a17:
        case 0x22b8:
            // Camera and phone makers whose devices often get the capacity wrong.
            if (!(us->fflags & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK)))
                us->fflags |= US_FL_CAPACITY_HEURISTICS;
            break;
        }
        if (us->subclass != USB_SC_SCSI && us->subclass != USB_SC_CYP_ATACB)
            sdev->use_10_for_ms = 1;
        sdev->use_192_bytes_for_3f = 1;
        sdev->skip_ms_page_8 = 1;
        sdev->skip_vpd = 1;
        sdev->no_report_opcodes = 1;
        sdev->write_same_unsupported = 1;
        sdev->rc10_first = 1;
        sdev->retry_hwerror = 1;
        sdev->allow_restart = 1;
        sdev->last_sectors_buggy = 1;
        if (us->fflags & US_FL_NO_WP_DETECT)
            sdev->skip_ms_page_3f = 1;
        if (us->fflags & US_FL_FIX_CAPACITY)
            sdev->capacity_off_by_one = 1;
        if (us->fflags & US_FL_CAPACITY_HEURISTICS)
            sdev->capacity_maybe_odd = 1;
        if (us->fflags & US_FL_NO_READ_CAPACITY_16)
            sdev->no_rc16 = 1;
        if (us->fflags & US_FL_WRITE_CACHE)
            sdev->write_cache_default_on = 1;
        if (sdev->scsi_level > SCSI_SPC_2)
            us->fflags |= US_FL_SANE_SENSE;
        if (!(us->fflags & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK | US_FL_SCM_MULT_TARG)) &&
            us->protocol == USB_PR_BULK)
            us->use_last_sector_hacks = 1;
    } else {
        sdev->use_10_for_ms = 1;
        if (us->fflags & US_FL_NO_READ_DISC_INFO)
            sdev->no_read_disc_info = 1;
    }

    if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_CBI) && sdev->scsi_level == SCSI_UNKNOWN)
        us->max_lun = 0;
    if (us->fflags & US_FL_NOT_LOCKABLE)
        sdev->lockable = 0;
    return 0;
}

static int target_alloc(scsi_target* starget)
{
    us_data* us = host_to_us(dev_to_shost(starget->dev.parent));
    // LUNs are scanned one by one: REPORT LUNS upsets many devices.
    starget->no_report_luns = 1;
    if (us->subclass == USB_SC_UFI)
        starget->pdt_1f_for_no_lun = 1;
    return 0;
}

static int queuecommand_lck(scsi_cmnd* srb, void (*done)(scsi_cmnd*))
{
    us_data* us = host_to_us(srb->device->host);

    scsi_cmd_get_serial(us_to_host(us), srb);
    if (us->srb) {
        printk(KERN_ERR "usb-storage: Error in %s: us->srb = %p\n", __func__, us->srb);
        return SCSI_MLQUEUE_HOST_BUSY;
    }
    if (us_flag(us, US_FLIDX_DISCONNECTING)) {
        srb->result = DID_NO_CONNECT << 16;
        done(srb);
        return 0;
    }
    srb->scsi_done = done;
    us->srb = srb;
    complete(&us->cmnd_ready);
    return 0;
}

static int queuecommand(Scsi_Host* host, scsi_cmnd* srb)
{
    spin_lock_irqsave_guard g(host->host_lock);
    return queuecommand_lck(srb, srb->scsi_done);
}

static int command_abort(scsi_cmnd* srb)
{
    us_data* us = host_to_us(srb->device->host);
    Scsi_Host* host = us_to_host(us);

    spin_lock_irq(host->host_lock);
    if (us->srb != srb) {
        spin_unlock_irq(host->host_lock);
        return FAILED;
    }
    set_bit(US_FLIDX_TIMED_OUT, &us->dflags);
    if (!us_flag(us, US_FLIDX_RESETTING)) {
        set_bit(US_FLIDX_ABORTING, &us->dflags);
        usb_stor_stop_transport(us);
    }
    spin_unlock_irq(host->host_lock);
    wait_for_completion(&us->notify);
    return SUCCESS;
}

static int device_reset(scsi_cmnd* srb)
{
    us_data* us = host_to_us(srb->device->host);
    mutex_guard g(&us->dev_mutex);
    return us->transport_reset(us) < 0 ? FAILED : SUCCESS;
}

static int bus_reset(scsi_cmnd* srb)
{
    us_data* us = host_to_us(srb->device->host);
    return usb_stor_port_reset(us) < 0 ? FAILED : SUCCESS;
}

// The caller holds the host lock.
void usb_stor_report_device_reset(us_data* us)
{
    Scsi_Host* host = us_to_host(us);
    scsi_report_device_reset(host, 0, 0);
    if (us->fflags & US_FL_SCM_MULT_TARG)
        for (unsigned int i = 1; i < host->max_id; i++)
            scsi_report_device_reset(host, 0, i);
}

void usb_stor_report_bus_reset(us_data* us)
{
    Scsi_Host* host = us_to_host(us);
    spin_lock_irq_guard g(host->host_lock);
    scsi_report_bus_reset(host, 0);
}

// ---- Proc text and the max_sectors attribute -----------------------------------------

static constexpr const char* quirk_names[] = {
    "SINGLE_LUN",          "NEED_OVERRIDE",   "SCM_MULT_TARG",  "FIX_INQUIRY",       "FIX_CAPACITY",
    "IGNORE_RESIDUE",      "BULK32",          "NOT_LOCKABLE",   "GO_SLOW",           "NO_WP_DETECT",
    "MAX_SECTORS_64",      "IGNORE_DEVICE",   "CAPACITY_HEURISTICS", "MAX_SECTORS_MIN", "BULK_IGNORE_TAG",
    "SANE_SENSE",          "CAPACITY_OK",     "BAD_SENSE",      "NO_READ_DISC_INFO", "NO_READ_CAPACITY_16",
    "INITIAL_READ10",      "WRITE_CACHE",
};

int usb_stor_show_quirks(char* buf, int size, u32 fflags)
{
    int n = scnprintf(buf, size, "       Quirks:");
    for (unsigned i = 0; i < sizeof(quirk_names) / sizeof(quirk_names[0]); i++)
        if (fflags & (1u << i))
            n += scnprintf(buf + n, size - n, " %s", quirk_names[i]);
    n += scnprintf(buf + n, size - n, "\n");
    return n;
}

// Lines are added while they fit whole; the first that does not ends the
// text, so a short buffer holds a prefix of it and never a line out of place.
struct proc_text {
    char* buf;
    int size;
    int n;
    bool full;
};

__printf(2, 3) static void proc_line(proc_text* t, const char* fmt, ...)
{
    if (t->full)
        return;
    va_list args;
    va_start(args, fmt);
    int m = vsnprintf(t->buf + t->n, t->size - t->n, fmt, args);
    va_end(args);
    if (m < t->size - t->n) {
        t->n += m;
    } else {
        t->buf[t->n] = 0;
        t->full = true;
    }
}

static int proc_info(Scsi_Host* host, char* buffer, char** start, off_t offset, int length, int inout)
{
    if (inout)
        return length;

    us_data* us = host_to_us(host);
    const us_unusual_dev* row = us->unusual_dev;
    usb_device* udev = us->pusb_dev;
    const char* vendor = udev->manufacturer ? udev->manufacturer : row->vendorName ? row->vendorName : "Unknown";
    const char* product = udev->product ? udev->product : row->productName ? row->productName : "Unknown";
    const char* serial = udev->serial ? udev->serial : "None";

    proc_text t = {buffer, length, 0, length <= 0};
    proc_line(&t, "   Host scsi%d: usb-storage\n", host->host_no);
    proc_line(&t, "       Vendor: %s\n", vendor);
    proc_line(&t, "      Product: %s\n", product);
    proc_line(&t, "Serial Number: %s\n", serial);
    proc_line(&t, "     Protocol: %s\n", us->protocol_name);
    proc_line(&t, "    Transport: %s\n", us->transport_name);
    char quirks[512];
    usb_stor_show_quirks(quirks, sizeof(quirks), us->fflags);
    proc_line(&t, "%s", quirks);

    const int n = t.n;
    *start = buffer + offset;
    if (n < offset)
        return 0;
    return min<int>(n - offset, length);
}

static ssize_t max_sectors_show(device* dev, device_attribute*, char* buf)
{
    scsi_device* sdev = to_scsi_device(dev);
    return sprintf(buf, "%u\n", queue_max_hw_sectors(sdev->request_queue));
}

static ssize_t max_sectors_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    scsi_device* sdev = to_scsi_device(dev);
    unsigned short ms;
    if (sscanf(buf, "%hu", &ms) <= 0)
        return -EINVAL;
    blk_queue_max_hw_sectors(sdev->request_queue, ms);
    return count;
}

static DEVICE_ATTR(max_sectors, 0644, max_sectors_show, max_sectors_store);
static device_attribute* sysfs_device_attr_list[] = {&dev_attr_max_sectors, nullptr};

constinit scsi_host_template usb_stor_host_template = {
    .name = "usb-storage",
    .info = host_info,
    .queuecommand = queuecommand,
    .eh_abort = command_abort,
    .eh_device_reset = device_reset,
    .eh_bus_reset = bus_reset,
    .slave_alloc = slave_alloc,
    .slave_configure = slave_configure,
    .target_alloc = target_alloc,
    .proc_info = proc_info,
    .proc_name = "usb-storage",
    .can_queue = 1,
    .this_id = -1,
    .sg_tablesize = 128,
    .max_sectors = 240,
    .dma_boundary = 0,
    .cmd_per_lun = 1,
    .use_clustering = 1,
    .emulated = 1,
    .skip_settle_delay = 1,
    .sdev_attrs = sysfs_device_attr_list,
};
