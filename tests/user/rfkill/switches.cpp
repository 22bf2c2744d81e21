// Three kill switches for the /dev/rfkill and key tests: a wlan and a
// bluetooth radio that log every block change their driver sees, and a wwan
// radio held off by its hardware switch.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/rfkill.h>
#include <drelm/workqueue.h>

namespace {

int log_set_block(void* data, bool blocked)
{
    printk(KERN_INFO "rfkill-test: %s set_block %d\n", (const char*)data, blocked);
    return 0;
}

constexpr rfkill_ops logging_ops = {.poll = nullptr, .query = nullptr, .set_block = log_set_block};

int __init rfkill_test_switches(void)
{
    static const char* const names[] = {"ktest-wlan", "ktest-bt", "ktest-wwan"};
    static const rfkill_type types[] = {RFKILL_TYPE_WLAN, RFKILL_TYPE_BLUETOOTH, RFKILL_TYPE_WWAN};
    for (int i = 0; i < 3; i++) {
        rfkill* r = rfkill_alloc(names[i], nullptr, types[i], &logging_ops, (void*)names[i]);
        if (!r)
            return -ENOMEM;
        if (types[i] == RFKILL_TYPE_WWAN)
            rfkill_set_hw_state(r, true);
        int err = rfkill_register(r);
        if (err)
            return err;
    }
    // Registering queues each switch's first sync on the system work queue,
    // whose lines would otherwise reach the console whenever a worker runs
    // it, possibly in the middle of a line /init is writing.
    flush_scheduled_work();
    return 0;
}
late_initcall(rfkill_test_switches);

}  // namespace
