// A raw infra-red receiver for the user program: the platform device
// "ir-test-source" carries the receiver rc0 (keymap "rc-rc6-mce") and a
// write-only file "timings" that takes pulse and space lengths in
// nanoseconds ("+9000000 -4500000 ...", "r" for a reset) and queues them
// to the receiver's decoder thread as a receiver interrupt would.
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kstrtox.h>
#include <drelm/media/rc-core.h>
#include <drelm/platform_device.h>
#include <drelm/string.h>

namespace {

// Two receivers hang off one platform device, each fed from its own write-only sysfs file. Text
// written to "timings" becomes raw events for rcdev, which the rc core has to decode, while
// "scancode" hands hwdev a finished key code, as hardware with its own decoder would. The init
// function sets both pointers before it creates the files, so the store handlers use them
// unchecked.
rc_dev* rcdev;
rc_dev* hwdev;
int stored_ok, stored_full;

// Refuses a protocol mask with any Sony bit in it and accepts every other mask without changing
// it.
int hw_change_protocol(rc_dev*, u64* mask) { return *mask & RC_BIT_SONY_ALL ? -EINVAL : 0; }

ssize_t scancode_store(device*, device_attribute*, const char* buf, size_t count)
{
    char local[32];
    size_t n = count < sizeof(local) - 1 ? count : sizeof(local) - 1;
    memcpy(local, buf, n);
    local[n] = 0;
    char* cursor = local;
    char* code = strsep(&cursor, " ");
    u32 scancode, toggle;
    // strsep leaves cursor null when there is no space, so both numbers are required. Base 0 takes
    // decimal or 0x hex: "0x1e01 1" gives scancode 0x1e01 with toggle 1.
    if (!code || !cursor || kstrtou32(code, 0, &scancode) || kstrtou32(cursor, 0, &toggle))
        return -EINVAL;
    rc_keydown(hwdev, scancode, toggle);
    return count;
}

ssize_t timings_store(device*, device_attribute*, const char* buf, size_t count)
{
    char local[4096];
    size_t n = count < sizeof(local) - 1 ? count : sizeof(local) - 1;
    memcpy(local, buf, n);
    local[n] = 0;
    char* cursor = local;
    char* tok;
    while ((tok = strsep(&cursor, " \n")) != nullptr) {
        // Adjacent separators and a trailing newline yield empty tokens, which carry no event.
        if (!*tok)
            continue;
        ir_raw_event ev = {};
        if (*tok == 'r') {
            ev.reset = 1;
        } else {
            if (*tok != '+' && *tok != '-')
                return -EINVAL;
            u32 d;
            // The sign only selects pulse or space and is skipped for the unsigned parse:
            // "-4500000" becomes a space of 4500000.
            if (kstrtou32(tok + 1, 10, &d))
                return -EINVAL;
            ev.pulse = *tok == '+';
            ev.duration = d;
        }
        if (ir_raw_event_store(rcdev, &ev))
            stored_full++;
        else
            stored_ok++;
    }
    // Events are only queued in the loop; this one call then wakes the decoder for the whole
    // batch.
    ir_raw_event_handle(rcdev);
    return count;
}

DEVICE_ATTR(timings, 0200, nullptr, timings_store);
DEVICE_ATTR(scancode, 0200, nullptr, scancode_store);

int __init ir_source_init(void)
{
    platform_device* pdev = platform_device_register_simple("ir-test-source", -1, nullptr, 0);
    if (IS_ERR(pdev))
        return PTR_ERR(pdev);
    rcdev = rc_allocate_device();
    if (!rcdev)
        return -ENOMEM;
    rcdev->driver_type = RC_DRIVER_IR_RAW;
    rcdev->input_name = "IR test source";
    rcdev->input_phys = "ir-test-source/input0";
    rcdev->input_id = {BUS_VIRTUAL, 0x1234, 0x0001, 0x0100};
    rcdev->driver_name = "ir-test-source";
    rcdev->map_name = "rc-rc6-mce";
    rcdev->dev.parent = &pdev->dev;
    int err = rc_register_device(rcdev);
    if (err) {
        rc_free_device(rcdev);
        return err;
    }
    hwdev = rc_allocate_device();
    if (!hwdev)
        return -ENOMEM;
    hwdev->driver_type = RC_DRIVER_SCANCODE;
    hwdev->input_name = "IR hardware decoder";
    hwdev->driver_name = "ir-test-hw";
    hwdev->map_name = "rc-hauppauge";
    hwdev->allowed_protos = RC_BIT_RC5 | RC_BIT_NEC | RC_BIT_RC6_MCE;
    hwdev->change_protocol = hw_change_protocol;
    hwdev->dev.parent = &pdev->dev;
    err = rc_register_device(hwdev);
    if (err) {
        rc_free_device(hwdev);
        return err;
    }
    // Created last, since a write may arrive as soon as a file exists.
    err = device_create_file(&pdev->dev, &dev_attr_timings);
    return err ? err : device_create_file(&pdev->dev, &dev_attr_scancode);
}
late_initcall(ir_source_init);

}  // namespace
