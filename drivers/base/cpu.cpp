// The "cpu" system subsystem: /sys/devices/system/cpu with the lists of
// online, possible, present and offline CPUs, and one device per CPU.
#include "base.h"

#include <drelm/bitmap.h>
#include <drelm/cpu_device.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <asm/page.h>

bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
};

static device* cpu_sys_devices[NR_CPUS];

// The list form, with room left for the newline and the NUL.
static ssize_t print_cpus_list(char* buf, const cpumask* mask)
{
    int n = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, cpumask_bits(mask), nr_cpu_ids);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

static ssize_t online_show(device*, device_attribute*, char* buf)
{
    return print_cpus_list(buf, cpu_online_mask);
}

static ssize_t possible_show(device*, device_attribute*, char* buf)
{
    return print_cpus_list(buf, cpu_possible_mask);
}

static ssize_t present_show(device*, device_attribute*, char* buf)
{
    return print_cpus_list(buf, cpu_present_mask);
}

static ssize_t kernel_max_show(device*, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", NR_CPUS - 1);
}

static ssize_t offline_show(device*, device_attribute*, char* buf)
{
    cpumask offline;
    cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
    return print_cpus_list(buf, &offline);
}

static device_attribute cpu_attrs[] = {
    __ATTR_RO(online), __ATTR_RO(possible), __ATTR_RO(present), __ATTR_RO(kernel_max),
    __ATTR_RO(offline),
};

static attribute* cpu_root_attrs[] = {
    &cpu_attrs[0].attr, &cpu_attrs[1].attr, &cpu_attrs[2].attr, &cpu_attrs[3].attr,
    &cpu_attrs[4].attr, nullptr,
};

static const attribute_group cpu_root_attr_group = {nullptr, nullptr, cpu_root_attrs};

static const attribute_group* cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// The records are static: nothing to free.
static void cpu_device_release(device*) {}

extern "C" int register_cpu(cpu* c, int num)
{
    c->node_id = 0;
    memset(&c->dev, 0, sizeof(c->dev));
    c->dev.id = num;
    c->dev.bus = &cpu_subsys;
    c->dev.release = cpu_device_release;
    int error = device_register(&c->dev);
    if (!error)
        cpu_sys_devices[num] = &c->dev;
    return error;
}

extern "C" device* get_cpu_device(unsigned int cpu)
{
    if (cpu < (unsigned)nr_cpu_ids && cpu_possible(cpu))
        return cpu_sys_devices[cpu];
    return nullptr;
}

extern "C" bool cpu_is_hotpluggable(unsigned int num)
{
    device* dev = get_cpu_device(num);
    return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

extern "C" void __init cpu_dev_init(void)
{
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
}
