// Devices of the fuzz image beside the I2C test adapter and the video test
// driver: a HID keyboard on a transport that takes output and feature
// reports, whose raw node is made as /dev/hidraw0 (its major is chosen at
// start-up).
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/hid.h>
#include <drelm/hidraw.h>
#include <drelm/init.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

const u8 keyboard_desc[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};

int t_parse(hid_device* hdev) { return hid_parse_report(hdev, keyboard_desc, sizeof(keyboard_desc)); }
int t_start(hid_device*) { return 0; }
void t_stop(hid_device*) {}
int t_open(hid_device*) { return 0; }
void t_close(hid_device*) {}
int t_power(hid_device*, int) { return 0; }

const hid_ll_driver fuzz_transport = {
    .start = t_start,
    .stop = t_stop,
    .open = t_open,
    .close = t_close,
    .power = t_power,
    .hidinput_input_event = nullptr,
    .parse = t_parse,
};

int t_output(hid_device*, u8*, size_t count, unsigned char) { return (int)count; }
int t_get(hid_device*, unsigned char number, u8* buf, size_t count, unsigned char)
{
    memset(buf, number, count);
    return (int)(count > 8 ? 8 : count);
}

int __init fuzz_hid_keyboard(void)
{
    hid_device* hdev = hid_allocate_device();
    if (IS_ERR(hdev))
        return PTR_ERR(hdev);
    hdev->bus = BUS_USB;
    hdev->vendor = 0x1234;
    hdev->product = 0x4b44;
    hdev->ll_driver = &fuzz_transport;
    hdev->hid_output_raw_report = t_output;
    hdev->hid_get_raw_report = t_get;
    strcpy(hdev->name, "fuzz keyboard");
    strcpy(hdev->phys, "fuzz/input0");
    int err = hid_add_device(hdev);
    if (err) {
        hid_destroy_device(hdev);
        return err;
    }
    if (!(hdev->claimed & HID_CLAIMED_HIDRAW))
        return -ENODEV;
    auto* raw = (hidraw*)hdev->hidraw;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    err = sys_mknod("/dev/hidraw0", S_IFCHR | 0666, new_encode_dev(raw->dev->devt));
    set_fs(old);
    return err;
}
late_initcall(fuzz_hid_keyboard);

}  // namespace
