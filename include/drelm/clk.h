// Named clocks of the SoC blocks: lookup, counted enable/disable along the
// parent chain, power-management callbacks and the managed lookups.
#pragma once

#include <drelm/list.h>
#include <drelm/notifier.h>
#include <drelm/types.h>

extern "C" {
struct device;
struct bus_type;

struct clk {
    char name[16];
    int refcnt;
    clk* parent;
    int (*cb)(int state, void* cb_arg);
    void* cb_arg;
    void (*disable)(u32 flags);
    void (*enable)(u32 flags);
    u32 flags;
    list_head list;
};

clk* clk_get(device* dev, const char* id);
void clk_put(clk* c);
int clk_enable(clk* c);
void clk_disable(clk* c);
int clk_set_parent(clk* c, clk* parent);
clk* clk_get_parent(clk* c);
clk* devm_clk_get(device* dev, const char* id);
void devm_clk_put(device* dev, clk* c);

// A bus notifier that switches a bound device's clocks on before its driver
// probes and off after the driver is gone.
struct dev_pm_domain;
struct pm_clk_notifier_block {
    notifier_block nb;
    dev_pm_domain* pm_domain;
    const char* con_ids[8];  // ended by null
};

void pm_clk_add_notifier(bus_type* bus, pm_clk_notifier_block* clknb);
int pm_clk_notify(notifier_block* nb, unsigned long action, void* data);
}
