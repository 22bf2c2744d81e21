// The "topology" directory of each online CPU.  Each hardware thread of
// this core counts as a CPU of its own: its sibling sets hold only itself.
#include <drelm/bitmap.h>
#include <drelm/cpu_device.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/sprintf.h>
#include <asm/page.h>

// Mask or list form into what is left of the page, keeping room for the
// newline and the NUL.
static ssize_t show_cpumap(bool list, const cpumask* mask, char* buf)
{
    long len = (long)(PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1)));
    int n = 0;
    if (len > 1) {
        n = list ? bitmap_scnlistprintf(buf, len - 2, cpumask_bits(mask), nr_cpu_ids)
                 : bitmap_scnprintf(buf, len - 2, cpumask_bits(mask), nr_cpu_ids);
        buf[n++] = '\n';
        buf[n] = '\0';
    }
    return n;
}

static const cpumask* siblings(device* dev) { return cpumask_of(dev->id); }

static ssize_t physical_package_id_show(device*, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", -1);
}

static ssize_t core_id_show(device*, device_attribute*, char* buf) { return sprintf(buf, "%d\n", 0); }

static ssize_t thread_siblings_show(device* dev, device_attribute*, char* buf)
{
    return show_cpumap(false, siblings(dev), buf);
}

static ssize_t thread_siblings_list_show(device* dev, device_attribute*, char* buf)
{
    return show_cpumap(true, siblings(dev), buf);
}

static ssize_t core_siblings_show(device* dev, device_attribute*, char* buf)
{
    return show_cpumap(false, siblings(dev), buf);
}

static ssize_t core_siblings_list_show(device* dev, device_attribute*, char* buf)
{
    return show_cpumap(true, siblings(dev), buf);
}

static device_attribute topology_attrs[] = {
    __ATTR_RO(physical_package_id), __ATTR_RO(core_id),       __ATTR_RO(thread_siblings),
    __ATTR_RO(thread_siblings_list), __ATTR_RO(core_siblings), __ATTR_RO(core_siblings_list),
};

static attribute* default_attrs[] = {
    &topology_attrs[0].attr, &topology_attrs[1].attr, &topology_attrs[2].attr,
    &topology_attrs[3].attr, &topology_attrs[4].attr, &topology_attrs[5].attr, nullptr,
};

static const attribute_group topology_attr_group = {"topology", nullptr, default_attrs};

extern "C" int __init topology_sysfs_init(void)
{
    int cpu;
    for_each_online_cpu(cpu) {
        device* dev = get_cpu_device(cpu);
        // A CPU the architecture never registered has no directory.
        if (!dev)
            continue;
        int rc = sysfs_create_group(&dev->kobj, &topology_attr_group);
        if (rc)
            return rc;
    }
    return 0;
}
device_initcall(topology_sysfs_init);
