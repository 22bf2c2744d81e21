// A bus notifier for devices without run-time power management: their
// clocks are forced on before a driver binds and off once it is gone.
#include "base.h"

#include <drelm/clk.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/kernel.h>

namespace {

void pm_clk_switch(device* dev, const char* con_id, bool on)
{
    clk* c = clk_get(dev, con_id);
    if (IS_ERR(c))
        return;
    if (on) {
        clk_enable(c);
        clk_put(c);
        dev_info(dev, "Runtime PM disabled, clock forced on.\n");
    } else {
        clk_disable(c);
        clk_put(c);
        dev_info(dev, "Runtime PM disabled, clock forced off.\n");
    }
}

} // namespace

extern "C" {

int pm_clk_notify(notifier_block* nb, unsigned long action, void* data)
{
    pm_clk_notifier_block* clknb = container_of(nb, pm_clk_notifier_block, nb);
    device* dev = (device*)data;
    bool on;

    if (action == BUS_NOTIFY_BIND_DRIVER)
        on = true;
    else if (action == BUS_NOTIFY_UNBOUND_DRIVER)
        on = false;
    else
        return 0;

    if (!clknb->con_ids[0]) {
        pm_clk_switch(dev, nullptr, on);
        return 0;
    }
    for (size_t i = 0; i < ARRAY_SIZE(clknb->con_ids) && clknb->con_ids[i]; i++)
        pm_clk_switch(dev, clknb->con_ids[i], on);
    return 0;
}

void pm_clk_add_notifier(bus_type* bus, pm_clk_notifier_block* clknb)
{
    if (!bus || !clknb)
        return;
    clknb->nb.notifier_call = pm_clk_notify;
    bus_register_notifier(bus, &clknb->nb);
}

} // extern "C"
