// The platform bus: devices described by name, instance number and
// resources, claimed in the resource trees when added; drivers that match
// them by name or by a table of names; and the early platform drivers that
// can probe before the driver model is up.
#include "base.h"

#include <drelm/bootmem.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/idr.h>
#include <drelm/ioport.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/platform_device.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <asm/page.h>

static DEFINE_IDA(platform_devid_ida);

device platform_bus = {};

extern "C" void __weak arch_setup_pdev_archdata(platform_device*) {}

extern "C" resource* platform_get_resource(platform_device* dev, unsigned int type,
                                           unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource* r = &dev->resource[i];
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}

extern "C" int platform_get_irq(platform_device* dev, unsigned int num)
{
    resource* r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    return r ? (int)r->start : -ENXIO;
}

extern "C" resource* platform_get_resource_byname(platform_device* dev, unsigned int type,
                                                  const char* name)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource* r = &dev->resource[i];
        if (type == resource_type(r) && r->name && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

extern "C" int platform_get_irq_byname(platform_device* dev, const char* name)
{
    resource* r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    return r ? (int)r->start : -ENXIO;
}

extern "C" int platform_add_devices(platform_device** devs, int num)
{
    int ret = 0;
    for (int i = 0; i < num; i++) {
        ret = platform_device_register(devs[i]);
        if (ret) {
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            break;
        }
    }
    return ret;
}

// A device from platform_device_alloc: its DMA mask word, when it needs
// one, and its name live in the same allocation.
struct platform_object {
    platform_device pdev;
    u64 dma_mask;
    char name[1];
};

extern "C" void platform_device_put(platform_device* pdev)
{
    if (pdev)
        put_device(&pdev->dev);
}

static void platform_device_release(device* dev)
{
    platform_object* pa = container_of(dev, platform_object, pdev.dev);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.mfd_cell);
    kfree(pa->pdev.resource);
    kfree(pa);
}

extern "C" platform_device* platform_device_alloc(const char* name, int id)
{
    platform_object* pa =
        static_cast<platform_object*>(kzalloc(sizeof(*pa) + strlen(name), GFP_KERNEL));
    if (pa) {
        strcpy(pa->name, name);
        pa->pdev.name = pa->name;
        pa->pdev.id = id;
        device_initialize(&pa->pdev.dev);
        pa->pdev.dev.release = platform_device_release;
        arch_setup_pdev_archdata(&pa->pdev);
    }
    return pa ? &pa->pdev : nullptr;
}

extern "C" int platform_device_add_resources(platform_device* pdev, const resource* res,
                                             unsigned int num)
{
    resource* r = nullptr;
    if (res) {
        r = static_cast<resource*>(kmemdup(res, sizeof(resource) * num, GFP_KERNEL));
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}

extern "C" int platform_device_add_data(platform_device* pdev, const void* data, size_t size)
{
    void* d = nullptr;
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

// The tree a resource is claimed in, or none for types without one.
static resource* resource_tree(resource* r)
{
    if (r->parent)
        return r->parent;
    if (resource_type(r) == IORESOURCE_MEM)
        return &iomem_resource;
    if (resource_type(r) == IORESOURCE_IO)
        return &ioport_resource;
    return nullptr;
}

static void release_claimed(platform_device* pdev, int count)
{
    for (int i = count - 1; i >= 0; i--) {
        resource* r = &pdev->resource[i];
        unsigned long type = resource_type(r);
        if ((type == IORESOURCE_MEM || type == IORESOURCE_IO) && r->parent)
            release_resource(r);
    }
}

extern "C" int platform_device_add(platform_device* pdev)
{
    if (!pdev)
        return -EINVAL;

    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;

    int ret;
    u32 i;
    switch (pdev->id) {
    default:
        dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
        if (ret < 0)
            return ret;
        pdev->id = ret;
        pdev->id_auto = true;
        dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }

    for (i = 0; i < pdev->num_resources; i++) {
        resource* r = &pdev->resource[i];
        if (!r->name)
            r->name = dev_name(&pdev->dev);
        resource* p = resource_tree(r);
        if (p && insert_resource(p, r)) {
            printk(KERN_ERR "%s: failed to claim resource %d\n", dev_name(&pdev->dev), i);
            ret = -EBUSY;
            goto failed;
        }
    }

    ret = device_add(&pdev->dev);
    if (ret == 0)
        return ret;

failed:
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, pdev->id);
        pdev->id_auto = false;
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    release_claimed(pdev, i);
    return ret;
}

extern "C" void platform_device_del(platform_device* pdev)
{
    if (!pdev)
        return;
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_simple_remove(&platform_devid_ida, pdev->id);
        pdev->id_auto = false;
        pdev->id = PLATFORM_DEVID_AUTO;
    }
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource* r = &pdev->resource[i];
        unsigned long type = resource_type(r);
        if ((type == IORESOURCE_MEM || type == IORESOURCE_IO) && r->parent)
            release_resource(r);
    }
}

extern "C" int platform_device_register(platform_device* pdev)
{
    device_initialize(&pdev->dev);
    arch_setup_pdev_archdata(pdev);
    return platform_device_add(pdev);
}

extern "C" void platform_device_unregister(platform_device* pdev)
{
    platform_device_del(pdev);
    platform_device_put(pdev);
}

extern "C" platform_device* platform_device_register_full(const platform_device_info* pdevinfo)
{
    platform_device* pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
    if (!pdev)
        return static_cast<platform_device*>(ERR_PTR(-ENOMEM));

    pdev->dev.parent = pdevinfo->parent;
    if (pdevinfo->dma_mask) {
        platform_object* pa = container_of(pdev, platform_object, pdev);
        pa->dma_mask = pdevinfo->dma_mask;
        pdev->dev.dma_mask = &pa->dma_mask;
        pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
    }

    int ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
    if (!ret)
        ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
    if (!ret)
        ret = platform_device_add(pdev);
    if (ret) {
        platform_device_put(pdev);
        return static_cast<platform_device*>(ERR_PTR(ret));
    }
    return pdev;
}

static int platform_drv_probe(device* _dev)
{
    platform_driver* drv = to_platform_driver(_dev->driver);
    return drv->probe(to_platform_device(_dev));
}

// Devices added after a one-shot registration are never bound to it.
static int platform_drv_probe_fail(device*) { return -ENXIO; }

static int platform_drv_remove(device* _dev)
{
    platform_driver* drv = to_platform_driver(_dev->driver);
    return drv->remove(to_platform_device(_dev));
}

static void platform_drv_shutdown(device* _dev)
{
    platform_driver* drv = to_platform_driver(_dev->driver);
    drv->shutdown(to_platform_device(_dev));
}

extern "C" int platform_driver_register(platform_driver* drv)
{
    drv->driver.bus = &platform_bus_type;
    if (drv->probe)
        drv->driver.probe = platform_drv_probe;
    if (drv->remove)
        drv->driver.remove = platform_drv_remove;
    if (drv->shutdown)
        drv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&drv->driver);
}

extern "C" void platform_driver_unregister(platform_driver* drv)
{
    driver_unregister(&drv->driver);
}

extern "C" int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*))
{
    // No bind files: nothing may bind to this driver later.
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    int retval = platform_driver_register(drv);
    int code = retval;

    // Changed under the driver list's lock, so that a concurrent walk never
    // sees the driver half updated.
    spin_lock(&drv->driver.bus->p->klist_drivers.k_lock);
    drv->probe = nullptr;
    if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list))
        retval = -ENODEV;
    drv->driver.probe = platform_drv_probe_fail;
    spin_unlock(&drv->driver.bus->p->klist_drivers.k_lock);

    if (code != retval)
        platform_driver_unregister(drv);
    return retval;
}

extern "C" platform_device* platform_create_bundle(platform_driver* driver,
                                                   int (*probe)(platform_device*), resource* res,
                                                   unsigned int n_res, const void* data,
                                                   size_t size)
{
    int error;
    platform_device* pdev = platform_device_alloc(driver->driver.name, -1);
    if (!pdev) {
        error = -ENOMEM;
        goto err_out;
    }
    error = platform_device_add_resources(pdev, res, n_res);
    if (error)
        goto err_pdev_put;
    error = platform_device_add_data(pdev, data, size);
    if (error)
        goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error)
        goto err_pdev_put;
    error = platform_driver_probe(driver, probe);
    if (error)
        goto err_pdev_del;
    return pdev;

err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
err_out:
    return static_cast<platform_device*>(ERR_PTR(error));
}

static ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    platform_device* pdev = to_platform_device(dev);
    int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", pdev->name);
    return (len >= (int)PAGE_SIZE) ? (PAGE_SIZE - 1) : len;
}

static device_attribute platform_dev_attrs[] = {
    __ATTR_RO(modalias),
    __ATTR_NULL,
};

static int platform_uevent(device* dev, kobj_uevent_env* env)
{
    platform_device* pdev = to_platform_device(dev);
    add_uevent_var(env, "MODALIAS=%s%s", PLATFORM_MODULE_PREFIX, pdev->name);
    return 0;
}

static const platform_device_id* platform_match_id(const platform_device_id* id,
                                                   platform_device* pdev)
{
    while (id->name[0]) {
        if (strcmp(pdev->name, id->name) == 0) {
            pdev->id_entry = id;
            return id;
        }
        id++;
    }
    return nullptr;
}

static int platform_match(device* dev, device_driver* drv)
{
    platform_device* pdev = to_platform_device(dev);
    platform_driver* pdrv = to_platform_driver(drv);

    // With a table only the table counts, not the driver's own name.
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

static int platform_pm_runtime_stub(device*) { return 0; }

static const dev_pm_ops platform_dev_pm_ops = {
    .runtime_suspend = platform_pm_runtime_stub,
    .runtime_resume = platform_pm_runtime_stub,
    .runtime_idle = platform_pm_runtime_stub,
};

bus_type platform_bus_type = {
    .name = "platform",
    .dev_attrs = platform_dev_attrs,
    .match = platform_match,
    .uevent = platform_uevent,
    .pm = &platform_dev_pm_ops,
};

extern "C" int __init platform_bus_init(void)
{
    early_platform_cleanup();

    platform_bus.init_name = "platform";
    int error = device_register(&platform_bus);
    if (error)
        return error;
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

static u64 fls64_mask(u64 x)
{
    if (!x)
        return 0;
    int top = 63 - __builtin_clzll(x);
    return (top == 63) ? ~0ull : ((1ull << (top + 1)) - 1);
}

extern "C" u64 dma_get_required_mask(device*)
{
    u32 low_totalram = ((max_pfn - 1) << PAGE_SHIFT);
    u32 high_totalram = ((max_pfn - 1) >> (32 - PAGE_SHIFT));
    if (!high_totalram)
        return fls64_mask(low_totalram);
    return 0xffffffffull | (fls64_mask(high_totalram) << 32);
}

// Early platform drivers and devices.
static LIST_HEAD(early_platform_driver_list);
static LIST_HEAD(early_platform_device_list);

extern "C" int __init early_platform_driver_register(early_platform_driver* epdrv, char* buf)
{
    // Seen for the first time: the tail of the list.
    if (!epdrv->list.next) {
        INIT_LIST_HEAD(&epdrv->list);
        list_add_tail(&epdrv->list, &early_platform_driver_list);
    }

    // A driver named on the command line goes first, so that the driver of
    // the last device named there is tried first.
    size_t n = strlen(epdrv->pdrv->driver.name);
    if (buf && !strncmp(buf, epdrv->pdrv->driver.name, n)) {
        list_move(&epdrv->list, &early_platform_driver_list);

        char* tmp;
        if (buf[n] == '\0' || buf[n] == ',') {
            epdrv->requested_id = -1;
        } else {
            epdrv->requested_id = simple_strtoul(&buf[n + 1], &tmp, 10);
            if (buf[n] != '.' || tmp == &buf[n + 1]) {
                // Unparsable: the options start at the name.
                epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
                n = 0;
            } else {
                n = tmp - buf;
            }
        }
        if (buf[n] == ',')
            n++;
        if (epdrv->bufsize) {
            memcpy(epdrv->buffer, &buf[n], min_t(int, epdrv->bufsize, strlen(&buf[n]) + 1));
            epdrv->buffer[epdrv->bufsize - 1] = '\0';
        }
    }
    return 0;
}

extern "C" void __init early_platform_add_devices(platform_device** devs, int num)
{
    for (int i = 0; i < num; i++) {
        device* dev = &devs[i]->dev;
        // Chained through the managed-resource list head until the device
        // core initialises the device.
        if (!dev->devres_head.next) {
            if (!dev->power.early_init) {
                spin_lock_init(&dev->power.lock);
                dev->power.early_init = 1;
            }
            INIT_LIST_HEAD(&dev->devres_head);
            list_add_tail(&dev->devres_head, &early_platform_device_list);
        }
    }
}

extern "C" void __init early_platform_driver_register_all(char* class_str)
{
    // Each driver's option handler runs at least once, even when the
    // option is absent from the command line.
    parse_early_options(class_str);
}

static platform_device* __init early_platform_match(early_platform_driver* epdrv, int id)
{
    for (list_head* l = early_platform_device_list.next; l != &early_platform_device_list;
         l = l->next) {
        platform_device* pd = container_of(container_of(l, device, devres_head), platform_device, dev);
        if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id)
            return pd;
    }
    return nullptr;
}

static int __init early_platform_left(early_platform_driver* epdrv, int id)
{
    for (list_head* l = early_platform_device_list.next; l != &early_platform_device_list;
         l = l->next) {
        platform_device* pd = container_of(container_of(l, device, devres_head), platform_device, dev);
        if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id)
            return 1;
    }
    return 0;
}

static int __init early_platform_driver_probe_id(char* class_str, int id, int nr_probe)
{
    int left = 0, match_id = -1, n = 0;

    for (early_platform_driver* epdrv :
         list_entries(&early_platform_driver_list, &early_platform_driver::list)) {
        // Only drivers of this class.
        if (strcmp(class_str, epdrv->class_str))
            continue;

        if (id == -2) {
            match_id = epdrv->requested_id;
            left = 1;
        } else {
            match_id = id;
            left += early_platform_left(epdrv, id);
            // The requested id was tried in the first pass.
            switch (epdrv->requested_id) {
            case EARLY_PLATFORM_ID_ERROR:
            case EARLY_PLATFORM_ID_UNSET:
                break;
            default:
                if (epdrv->requested_id == id)
                    match_id = EARLY_PLATFORM_ID_UNSET;
            }
        }

        switch (match_id) {
        case EARLY_PLATFORM_ID_ERROR:
            printk(KERN_WARNING "%s: unable to parse %s parameter\n", class_str,
                   epdrv->pdrv->driver.name);
            [[fallthrough]];
        case EARLY_PLATFORM_ID_UNSET:
            continue;
        default:
            break;
        }

        platform_device* match = early_platform_match(epdrv, match_id);
        if (match) {
            // Name it now when memory can be allocated; devices probed this
            // early may need their name.
            if (!match->dev.init_name && slab_is_available()) {
                if (match->id != -1)
                    match->dev.init_name = kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id);
                else
                    match->dev.init_name = kasprintf(GFP_KERNEL, "%s", match->name);
                if (!match->dev.init_name)
                    return -ENOMEM;
            }
            if (epdrv->pdrv->probe(match))
                printk(KERN_WARNING "%s: unable to probe %s early.\n", class_str, match->name);
            else
                n++;
        }
        if (n >= nr_probe)
            break;
    }
    return left ? n : -ENODEV;
}

extern "C" int __init early_platform_driver_probe(char* class_str, int nr_probe, int user_only)
{
    int n = 0;
    for (int i = -2; n < nr_probe; i++) {
        int k = early_platform_driver_probe_id(class_str, i, nr_probe - n);
        if (k < 0)
            break;
        n += k;
        if (user_only)
            break;
    }
    return n;
}

extern "C" void __init early_platform_cleanup(void)
{
    list_head* l = early_platform_device_list.next;
    while (l != &early_platform_device_list) {
        list_head* next = l->next;
        list_del(l);
        // The device core initialises it from scratch.
        memset(l, 0, sizeof(*l));
        l = next;
    }
    INIT_LIST_HEAD(&early_platform_device_list);
}
