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

rc_dev* rcdev;
int stored_ok, stored_full;

ssize_t timings_store(device*, device_attribute*, const char* buf, size_t count)
{
    char local[4096];
    size_t n = count < sizeof(local) - 1 ? count : sizeof(local) - 1;
    memcpy(local, buf, n);
    local[n] = 0;
    char* cursor = local;
    char* tok;
    while ((tok = strsep(&cursor, " \n")) != nullptr) {
        if (!*tok)
            continue;
        ir_raw_event ev = {};
        if (*tok == 'r') {
            ev.reset = 1;
        } else {
            if (*tok != '+' && *tok != '-')
                return -EINVAL;
            u32 d;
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
    ir_raw_event_handle(rcdev);
    return count;
}

DEVICE_ATTR(timings, 0200, nullptr, timings_store);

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
    return device_create_file(&pdev->dev, &dev_attr_timings);
}
late_initcall(ir_source_init);

}  // namespace
