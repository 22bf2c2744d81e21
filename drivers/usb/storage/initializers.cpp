// USB mass storage: initialisers run by probe before the control thread
// starts.  A non-zero result ends the probe, which is how the modem sticks
// leave their installer mode: they re-enumerate as something else.
#define MODULE_PARAM_PREFIX "usb_storage."
#include "initializers.h"
#include "transport.h"

#include <drelm/byteorder.h>
#include <drelm/device.h>
#include <drelm/mm.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <scsi/scsi_host.h>

constinit unsigned int swi_tru_install = 1;
module_param(swi_tru_install, uint, 0644);
constinit unsigned int option_zero_cd = 1;
module_param(option_zero_cd, uint, 0644);

int usb_stor_euscsi_init(us_data* us)
{
    us->iobuf[0] = 0x1;
    usb_stor_control_msg(us, us->send_ctrl_pipe, 0x0c, USB_RECIP_INTERFACE | USB_TYPE_VENDOR, 0x01, 0x0, us->iobuf,
                         0x1, 5 * HZ);
    return 0;
}

int usb_stor_ucr61s2b_init(us_data* us)
{
    bulk_cb_wrap* bcb = reinterpret_cast<bulk_cb_wrap*>(us->iobuf);
    static constexpr u8 init_string[12] = {0xec, 0x0a, 0x06, 0x00, '$', 'P', 'C', 'C', 'H', 'I', 'P', 'S'};
    memset(bcb, 0, sizeof(*bcb));
    bcb->Signature = cpu_to_le32(US_BULK_CB_SIGN);
    bcb->Length = sizeof(init_string);
    memcpy(bcb->CDB, init_string, sizeof(init_string));

    unsigned int partial;
    if (usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, us->iobuf, US_BULK_CB_WRAP_LEN, &partial) !=
        USB_STOR_XFER_GOOD)
        return -EIO;
    if (usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->iobuf, US_BULK_CS_WRAP_LEN, &partial) !=
        USB_STOR_XFER_GOOD)
        return -EIO;
    return 0;
}

int usb_stor_huawei_e220_init(us_data* us)
{
    usb_stor_control_msg(us, us->send_ctrl_pipe, USB_REQ_SET_FEATURE, USB_TYPE_STANDARD | USB_RECIP_DEVICE, 0x01,
                         0x0, nullptr, 0x0, 1 * HZ);
    return 0;
}

// ---- Sierra -----------------------------------------------------------------------------

enum { TRU_NORMAL = 1, TRU_FORCE_MS = 2, TRU_FORCE_MODEM = 3 };

static int sierra_set_ms_mode(usb_device* udev, u16 mode)
{
    return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x0b, USB_TYPE_VENDOR, mode, 0, nullptr, 0,
                           USB_CTRL_SET_TIMEOUT);
}

static int sierra_get_swoc_info(usb_device* udev, swoc_info* info)
{
    int result = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), 0x0a, USB_TYPE_VENDOR | USB_DIR_IN, 0, 0, info,
                                 sizeof(*info), USB_CTRL_GET_TIMEOUT);
    info->sku = le16_to_cpu(info->sku);
    info->version = le16_to_cpu(info->version);
    return result;
}

static ssize_t truinst_show(device* dev, device_attribute*, char* buf)
{
    if (swi_tru_install == TRU_FORCE_MS)
        return snprintf(buf, PAGE_SIZE, "Forced Mass Storage\n");
    swoc_info* info = static_cast<swoc_info*>(kmalloc(sizeof(*info), GFP_KERNEL));
    if (!info) {
        snprintf(buf, PAGE_SIZE, "Error\n");
        return -ENOMEM;
    }
    usb_device* udev = interface_to_usbdev(to_usb_interface(dev));
    int result = sierra_get_swoc_info(udev, info);
    if (result < 0) {
        kfree(info);
        snprintf(buf, PAGE_SIZE, "Error\n");
        return -EIO;
    }
    result = snprintf(buf, PAGE_SIZE, "REV=%02d SKU=%04X VER=%04X\n", info->rev, info->sku, info->version);
    kfree(info);
    return result;
}
static DEVICE_ATTR(truinst, 0444, truinst_show, nullptr);

int sierra_ms_init(us_data* us)
{
    usb_device* udev = us->pusb_dev;
    scsi_get_host_dev(us_to_host(us));

    if (swi_tru_install == TRU_FORCE_MODEM) {
        sierra_set_ms_mode(udev, 1);
        return -EIO;
    }
    if (swi_tru_install == TRU_FORCE_MS) {
        device_create_file(&us->pusb_intf->dev, &dev_attr_truinst);
        return 0;
    }

    swoc_info* info = static_cast<swoc_info*>(kmalloc(sizeof(*info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    int result = -EIO;
    for (int retries = 0; retries < 3; retries++) {
        result = sierra_get_swoc_info(udev, info);
        if (result >= 0)
            break;
        msleep(2000);
    }
    if (result < 0) {
        kfree(info);
        return -EIO;
    }

    // Devices that carry their full driver package stay storage devices.
    const u16 sku = info->sku;
    kfree(info);
    if ((sku >= 0x2100 && sku <= 0x2fff) || (sku >= 0x7100 && sku <= 0x7fff)) {
        device_create_file(&us->pusb_intf->dev, &dev_attr_truinst);
        return 0;
    }
    sierra_set_ms_mode(udev, 1);
    return -EIO;
}

// ---- Option -----------------------------------------------------------------------------

static constexpr u8 option_inquiry_msg[31] = {
    0x55, 0x53, 0x42, 0x43, 0x12, 0x34, 0x56, 0x78, 0x24, 0x00, 0x00, 0x00, 0x80, 0x00, 0x06, 0x12,
    0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
static constexpr u8 option_rezero_msg[31] = {
    0x55, 0x53, 0x42, 0x43, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x06, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// INQUIRY by hand: true when the vendor text names the modem maker.
static bool option_inquiry(us_data* us)
{
    u8* buffer = static_cast<u8*>(kzalloc(0x24, GFP_KERNEL));
    if (!buffer)
        return false;
    memcpy(us->iobuf, option_inquiry_msg, sizeof(option_inquiry_msg));
    int result = usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, us->iobuf, sizeof(option_inquiry_msg), nullptr);
    if (result == USB_STOR_XFER_GOOD)
        result = usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buffer, 0x24, nullptr);
    if (result != USB_STOR_XFER_GOOD) {
        kfree(buffer);
        return false;
    }
    bool ours = memcmp(buffer + 8, "Option", 6) == 0 || memcmp(buffer + 8, "ZCOPTION", 8) == 0;
    usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->iobuf, US_BULK_CS_WRAP_LEN, nullptr);
    kfree(buffer);
    return ours;
}

static void option_rezero(us_data* us)
{
    u8* buffer = static_cast<u8*>(kzalloc(1024, GFP_KERNEL));
    if (!buffer)
        return;
    memcpy(us->iobuf, option_rezero_msg, sizeof(option_rezero_msg));
    if (usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, us->iobuf, sizeof(option_rezero_msg), nullptr) ==
        USB_STOR_XFER_GOOD) {
        // The answer and the status block are not used.
        usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buffer, 1024, nullptr);
        usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->iobuf, US_BULK_CS_WRAP_LEN, nullptr);
    }
    kfree(buffer);
}

int option_ms_init(us_data* us)
{
    if (!option_inquiry(us))
        return 0;
    if (option_zero_cd != 1)
        return 0;
    option_rezero(us);
    return -EIO;
}
