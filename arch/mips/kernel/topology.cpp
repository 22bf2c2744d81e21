// One processor device per present CPU under /sys/devices/system/cpu.
#include <drelm/cpu_device.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/percpu.h>

static DEFINE_PER_CPU(cpu, cpu_devices);

static int __init topology_init(void)
{
    int i;
    for_each_present_cpu(i) {
        cpu* c = &per_cpu(cpu_devices, i);
        c->hotpluggable = 1;
        int ret = register_cpu(c, i);
        if (ret)
            printk(KERN_WARNING "%s: register_cpu %d failed (%d)\n", __func__, i, ret);
    }
    return 0;
}
subsys_initcall(topology_init);
