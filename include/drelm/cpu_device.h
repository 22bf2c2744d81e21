// Processor devices: /sys/devices/system/cpu and one device per CPU.
#pragma once

#include <drelm/device.h>

extern "C" {
// Supplied by the architecture for each present CPU.
struct cpu {
    int node_id;
    int hotpluggable;
    device dev;
};

extern bus_type cpu_subsys;

int register_cpu(cpu* c, int num);
device* get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
int topology_sysfs_init(void);
}
