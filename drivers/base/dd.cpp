// Binding devices to drivers: the probe sequence, unbinding, and deferred
// probing.  A probe that asks to be tried later (-EPROBE_DEFER) parks its
// device on a pending list; every successful binding moves the pending
// devices to the active list and lets the "deferwq" work item retry them.
#include "base.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <drelm/async.h>

static DEFINE_MUTEX(deferred_probe_mutex);
static LIST_HEAD(deferred_probe_pending_list);
static LIST_HEAD(deferred_probe_active_list);
static workqueue_struct* deferred_wq;
static bool driver_deferred_probe_enable;

static void deferred_probe_work_func(work_struct*)
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        device_private* priv =
            container_of(deferred_probe_active_list.next, device_private, deferred_probe);
        device* dev = priv->device;
        list_del_init(&priv->deferred_probe);
        get_device(dev);

        // Never held across a probe: the probe's own deferral takes it.
        mutex_unlock(&deferred_probe_mutex);
        bus_probe_device(dev);
        mutex_lock(&deferred_probe_mutex);

        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

static void driver_deferred_probe_add(device* dev)
{
    mutex_lock(&deferred_probe_mutex);
    if (list_empty(&dev->p->deferred_probe))
        list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
    mutex_unlock(&deferred_probe_mutex);
}

extern "C" void driver_deferred_probe_del(device* dev)
{
    mutex_lock(&deferred_probe_mutex);
    if (!list_empty(&dev->p->deferred_probe))
        list_del_init(&dev->p->deferred_probe);
    mutex_unlock(&deferred_probe_mutex);
}

// After a successful binding another deferred device may find what it was
// waiting for: all pending devices get another try.
static void driver_deferred_probe_trigger(void)
{
    if (!driver_deferred_probe_enable)
        return;
    mutex_lock(&deferred_probe_mutex);
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    mutex_unlock(&deferred_probe_mutex);
    queue_work(deferred_wq, &deferred_probe_work);
}

// Retries collect only from here on; before, deferred devices wait on the
// pending list.  Idempotent, so that a second call changes nothing.
extern "C" int deferred_probe_initcall(void)
{
    if (deferred_wq)
        return 0;
    deferred_wq = __alloc_workqueue_key("deferwq", WQ_UNBOUND | WQ_MEM_RECLAIM, 1, nullptr,
                                        nullptr);
    if (WARN_ON(!deferred_wq))
        return -ENOMEM;
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    // Bind as much as possible before start-up goes on.
    flush_workqueue(deferred_wq);
    return 0;
}
late_initcall(deferred_probe_initcall);

static void driver_bound(device* dev)
{
    if (klist_node_attached(&dev->p->knode_driver)) {
        printk(KERN_WARNING "%s: device %s already bound\n", __func__, kobject_name(&dev->kobj));
        return;
    }

    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

static int driver_sysfs_add(device* dev)
{
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);

    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret == 0) {
        ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
        if (ret)
            sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    }
    return ret;
}

static void driver_sysfs_remove(device* dev)
{
    device_driver* drv = dev->driver;
    if (drv) {
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

extern "C" int device_bind_driver(device* dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret)
        driver_bound(dev);
    return ret;
}

static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

static int really_probe(device* dev, device_driver* drv)
{
    int ret = 0;

    atomic_inc(&probe_count);
    // A device enters a probe owning no managed resources.
    WARN_ON(!list_empty(&dev->devres_head));

    dev->driver = drv;
    if (driver_sysfs_add(dev)) {
        printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
        goto probe_failed;
    }

    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (ret)
        goto probe_failed;

    driver_bound(dev);
    ret = 1;
    goto done;

probe_failed:
    devres_release_all(dev);
    driver_sysfs_remove(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);

    if (ret == -EPROBE_DEFER) {
        dev_info(dev, "Driver %s requests probe deferral\n", drv->name);
        driver_deferred_probe_add(dev);
    } else if (ret != -ENODEV && ret != -ENXIO) {
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev),
               ret);
    }
    // The next driver is tried whatever happened here.
    ret = 0;
done:
    atomic_dec(&probe_count);
    wake_up(&probe_waitqueue);
    return ret;
}

extern "C" int driver_probe_done(void) { return atomic_read(&probe_count) ? -EBUSY : 0; }

extern "C" void wait_for_device_probe(void)
{
    wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
    async_synchronize_full();
}

extern "C" int driver_probe_device(device_driver* drv, device* dev)
{
    if (!device_is_registered(dev))
        return -ENODEV;
    return really_probe(dev, drv);
}

static int __device_attach(device_driver* drv, void* data)
{
    device* dev = static_cast<device*>(data);
    if (!driver_match_device(drv, dev))
        return 0;
    return driver_probe_device(drv, dev);
}

extern "C" int device_attach(device* dev)
{
    int ret = 0;

    device_lock(dev);
    if (dev->driver) {
        // Its creator chose the driver: bind without a probe.
        if (klist_node_attached(&dev->p->knode_driver)) {
            ret = 1;
            goto out_unlock;
        }
        ret = device_bind_driver(dev);
        if (ret == 0) {
            ret = 1;
        } else {
            dev->driver = nullptr;
            ret = 0;
        }
    } else {
        ret = bus_for_each_drv(dev->bus, nullptr, dev, __device_attach);
    }
out_unlock:
    device_unlock(dev);
    return ret;
}

static int __driver_attach(device* dev, void* data)
{
    device_driver* drv = static_cast<device_driver*>(data);
    if (!driver_match_device(drv, dev))
        return 0;

    if (dev->parent)
        device_lock(dev->parent);
    device_lock(dev);
    if (!dev->driver)
        driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent)
        device_unlock(dev->parent);
    return 0;
}

extern "C" int driver_attach(device_driver* drv)
{
    return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach);
}

// Called with the device's mutex held.
static void __device_release_driver(device* dev)
{
    device_driver* drv = dev->driver;
    if (!drv)
        return;

    driver_sysfs_remove(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);

    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    klist_remove(&dev->p->knode_driver);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
}

extern "C" void device_release_driver(device* dev)
{
    device_lock(dev);
    __device_release_driver(dev);
    device_unlock(dev);
}

extern "C" void driver_detach(device_driver* drv)
{
    for (;;) {
        spin_lock(&drv->p->klist_devices.k_lock);
        if (list_empty(&drv->p->klist_devices.k_list)) {
            spin_unlock(&drv->p->klist_devices.k_lock);
            break;
        }
        // The most recently bound device first.
        device_private* dev_prv =
            container_of(drv->p->klist_devices.k_list.prev, device_private, knode_driver.n_node);
        device* dev = dev_prv->device;
        get_device(dev);
        spin_unlock(&drv->p->klist_devices.k_lock);

        if (dev->parent)
            device_lock(dev->parent);
        device_lock(dev);
        if (dev->driver == drv)
            __device_release_driver(dev);
        device_unlock(dev);
        if (dev->parent)
            device_unlock(dev->parent);
        put_device(dev);
    }
}

extern "C" int dev_set_drvdata(device* dev, void* data)
{
    if (!dev->p) {
        int error = device_private_init(dev);
        if (error)
            return error;
    }
    dev->p->driver_data = data;
    return 0;
}

extern "C" void* dev_get_drvdata(const device* dev)
{
    if (dev && dev->p)
        return dev->p->driver_data;
    return nullptr;
}
