// The host-controller framework: creating, adding, removing and burying
// controllers, the bus list and bus numbers, the interrupt entry and the
// "authorized_default" file of root hubs.
#define MODULE_PARAM_PREFIX "usbcore."
#include "usb.h"

#include <drelm/bitops.h>
#include <drelm/kernel.h>
#include <drelm/moduleparam.h>
#include <drelm/platform_device.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <drelm/irqflags.h>
#include <asm/page.h>

extern "C" {
LIST_HEAD(usb_bus_list);
DEFINE_MUTEX(usb_bus_list_lock);
DECLARE_RWSEM(ehci_cf_port_reset_rwsem);
unsigned long usb_hcds_loaded;
DEFINE_SPINLOCK(hcd_root_hub_lock);
}

namespace {

unsigned long busmap[USB_MAXBUS / BITS_PER_LONG];

// -1: wired controllers authorise new devices, wireless ones do not.
int authorized_default = -1;
module_param(authorized_default, int, 0644);

void hcd_release(kref* kref)
{
    usb_hcd* hcd = container_of(kref, usb_hcd, kref);
    if (usb_hcd_is_primary_hcd(hcd))
        kfree(hcd->bandwidth_mutex);
    else
        hcd->shared_hcd->shared_hcd = nullptr;
    kfree(hcd);
}

ssize_t usb_host_authorized_default_show(device* dev, device_attribute*, char* buf)
{
    usb_device* rh_usb_dev = to_usb_device(dev);
    usb_bus* usb_bus = rh_usb_dev->bus;
    if (!usb_bus)
        return -ENODEV;
    return snprintf(buf, PAGE_SIZE, "%u\n", bus_to_hcd(usb_bus)->authorized_default);
}

ssize_t usb_host_authorized_default_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    usb_device* rh_usb_dev = to_usb_device(dev);
    usb_bus* usb_bus = rh_usb_dev->bus;
    unsigned val;
    if (!usb_bus)
        return -ENODEV;
    if (sscanf(buf, "%u\n", &val) != 1)
        return -EINVAL;
    bus_to_hcd(usb_bus)->authorized_default = val ? 1 : 0;
    return size;
}

device_attribute dev_attr_authorized_default = {
    {"authorized_default", 0644}, usb_host_authorized_default_show, usb_host_authorized_default_store};

attribute* usb_bus_attrs[] = {&dev_attr_authorized_default.attr, nullptr};
const attribute_group usb_bus_attr_group = {.name = nullptr, .attrs = usb_bus_attrs};

int usb_register_bus(usb_bus* bus)
{
    mutex_lock(&usb_bus_list_lock);
    unsigned long busnum = find_next_zero_bit(busmap, USB_MAXBUS, 1);
    if (busnum >= USB_MAXBUS) {
        printk(KERN_ERR "%s: too many buses\n", usbcore_name);
        mutex_unlock(&usb_bus_list_lock);
        return -E2BIG;
    }
    set_bit(busnum, busmap);
    bus->busnum = busnum;
    list_add(&bus->bus_list, &usb_bus_list);
    mutex_unlock(&usb_bus_list_lock);

    usb_notify_add_bus(bus);
    dev_info(bus->controller, "new USB bus registered, assigned bus number %d\n", bus->busnum);
    return 0;
}

void usb_deregister_bus(usb_bus* bus)
{
    dev_info(bus->controller, "USB bus %d deregistered\n", bus->busnum);
    mutex_lock(&usb_bus_list_lock);
    list_del(&bus->bus_list);
    mutex_unlock(&usb_bus_list_lock);
    usb_notify_remove_bus(bus);
    clear_bit(bus->busnum, busmap);
}

int register_root_hub(usb_hcd* hcd)
{
    device* parent_dev = hcd->self.controller;
    usb_device* usb_dev = hcd->self.root_hub;
    const int devnum = 1;

    usb_dev->devnum = devnum;
    usb_dev->bus->devnum_next = devnum + 1;
    memset(&usb_dev->bus->devmap, 0, sizeof(usb_dev->bus->devmap));
    set_bit(devnum, (unsigned long*)usb_dev->bus->devmap);
    usb_set_device_state(usb_dev, USB_STATE_ADDRESS);

    mutex_guard g(&usb_bus_list_lock);
    usb_dev->ep0.desc.wMaxPacketSize = 64;
    int retval = usb_get_device_descriptor(usb_dev, USB_DT_DEVICE_SIZE);
    if (retval != (int)sizeof(usb_dev->descriptor))
        return retval < 0 ? retval : -EMSGSIZE;
    if (usb_dev->speed == USB_SPEED_SUPER) {
        retval = usb_get_bos_descriptor(usb_dev);
        if (retval < 0)
            return retval;
    }
    retval = usb_new_device(usb_dev);
    if (retval) {
        dev_err(parent_dev, "can't register root hub for %s, %d\n", dev_name(&usb_dev->dev), retval);
    } else {
        {
            spin_lock_irqsave_guard rh(&hcd_root_hub_lock);
            hcd->rh_registered = 1;
        }
        if (HCD_DEAD(hcd))
            usb_hc_died(hcd);
    }
    return retval;
}

// Takes the root hub down after it was registered.
void unregister_root_hub(usb_hcd* hcd)
{
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    if (HC_IS_RUNNING(hcd->state))
        hcd->state = HC_STATE_QUIESCING;
    spin_lock_irq(&hcd_root_hub_lock);
    hcd->rh_registered = 0;
    spin_unlock_irq(&hcd_root_hub_lock);
    mutex_lock(&usb_bus_list_lock);
    usb_disconnect(&hcd->self.root_hub);
    mutex_unlock(&usb_bus_list_lock);
}

void stop_controller(usb_hcd* hcd)
{
    hcd->rh_pollable = 0;
    clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    del_timer_sync(&hcd->rh_timer);
    hcd->driver->stop(hcd);
    hcd->state = HC_STATE_HALT;
    // The driver may have re-armed polling from its stop routine.
    clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    del_timer_sync(&hcd->rh_timer);
}

} // namespace

extern "C" {

usb_hcd* usb_create_shared_hcd(const hc_driver* driver, device* dev, const char* bus_name,
                               usb_hcd* primary_hcd)
{
    usb_hcd* hcd = (usb_hcd*)kzalloc(sizeof(*hcd) + driver->hcd_priv_size, GFP_KERNEL);
    if (!hcd)
        return nullptr;
    if (!primary_hcd) {
        hcd->bandwidth_mutex = (mutex*)kmalloc(sizeof(*hcd->bandwidth_mutex), GFP_KERNEL);
        if (!hcd->bandwidth_mutex) {
            kfree(hcd);
            return nullptr;
        }
        mutex_init(hcd->bandwidth_mutex);
        dev_set_drvdata(dev, hcd);
    } else {
        hcd->bandwidth_mutex = primary_hcd->bandwidth_mutex;
        hcd->primary_hcd = primary_hcd;
        primary_hcd->primary_hcd = primary_hcd;
        hcd->shared_hcd = primary_hcd;
        primary_hcd->shared_hcd = hcd;
    }

    kref_init(&hcd->kref);
    usb_bus* bus = &hcd->self;
    memset(bus->devmap, 0, sizeof(bus->devmap));
    bus->devnum_next = 1;
    bus->root_hub = nullptr;
    bus->busnum = -1;
    bus->bandwidth_allocated = 0;
    bus->bandwidth_int_reqs = 0;
    bus->bandwidth_isoc_reqs = 0;
    INIT_LIST_HEAD(&bus->bus_list);
    bus->controller = dev;
    bus->bus_name = bus_name;
    bus->uses_dma = dev->dma_mask != nullptr;

    init_timer(&hcd->rh_timer);
    hcd->rh_timer.function = rh_timer_func;
    hcd->rh_timer.data = (unsigned long)hcd;
    hcd->driver = driver;
    hcd->speed = driver->flags & HCD_MASK;
    hcd->product_desc = driver->product_desc ? driver->product_desc : "USB Host Controller";
    return hcd;
}

usb_hcd* usb_create_hcd(const hc_driver* driver, device* dev, const char* bus_name)
{
    return usb_create_shared_hcd(driver, dev, bus_name, nullptr);
}

usb_hcd* usb_get_hcd(usb_hcd* hcd)
{
    if (hcd)
        kref_get(&hcd->kref);
    return hcd;
}

void usb_put_hcd(usb_hcd* hcd)
{
    if (hcd)
        kref_put(&hcd->kref, hcd_release);
}

int usb_hcd_is_primary_hcd(usb_hcd* hcd)
{
    if (!hcd->primary_hcd)
        return 1;
    return hcd == hcd->primary_hcd;
}

int usb_add_hcd(usb_hcd* hcd, unsigned int irqnum, unsigned long irqflags)
{
    int retval;
    usb_device* rhdev;

    dev_info(hcd->self.controller, "%s\n", hcd->product_desc);

    if (authorized_default < 0 || authorized_default > 1)
        hcd->authorized_default = hcd->wireless ? 0 : 1;
    else
        hcd->authorized_default = authorized_default;
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);

    retval = hcd_buffer_create(hcd);
    if (retval)
        return retval;

    retval = usb_register_bus(&hcd->self);
    if (retval < 0)
        goto err_register_bus;

    rhdev = usb_alloc_dev(nullptr, &hcd->self, 0);
    if (!rhdev) {
        dev_err(hcd->self.controller, "unable to allocate root hub\n");
        retval = -ENOMEM;
        goto err_allocate_root_hub;
    }
    hcd->self.root_hub = rhdev;

    switch (hcd->speed) {
    case HCD_USB11:
        rhdev->speed = USB_SPEED_FULL;
        break;
    case HCD_USB2:
        rhdev->speed = USB_SPEED_HIGH;
        break;
    case HCD_USB3:
        rhdev->speed = USB_SPEED_SUPER;
        break;
    default:
        retval = -EINVAL;
        goto err_set_rh_speed;
    }

    device_set_wakeup_capable(&rhdev->dev, true);
    set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);

    if (hcd->driver->reset) {
        retval = hcd->driver->reset(hcd);
        if (retval < 0) {
            dev_err(hcd->self.controller, "can't setup\n");
            goto err_hcd_driver_setup;
        }
    }
    hcd->rh_pollable = 1;

    if (usb_hcd_is_primary_hcd(hcd) && irqnum) {
        if (hcd->driver->irq) {
            if (irqflags & IRQ_REQ_SHARED)
                irqflags &= ~IRQ_REQ_DISABLED;
            snprintf(hcd->irq_descr, sizeof(hcd->irq_descr), "%s:usb%d", hcd->driver->description,
                     hcd->self.busnum);
            retval = request_irq(irqnum, usb_hcd_irq, irqflags, hcd->irq_descr, hcd);
            if (retval != 0) {
                dev_err(hcd->self.controller, "request interrupt %d failed\n", irqnum);
                goto err_request_irq;
            }
            hcd->irq = irqnum;
            dev_info(hcd->self.controller, "irq %d, %s 0x%08llx\n", irqnum,
                     (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base",
                     (unsigned long long)hcd->rsrc_start);
        } else {
            hcd->irq = 0;
            if (hcd->rsrc_start)
                dev_info(hcd->self.controller, "%s 0x%08llx\n",
                         (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base",
                         (unsigned long long)hcd->rsrc_start);
        }
    }

    hcd->state = HC_STATE_RUNNING;
    retval = hcd->driver->start(hcd);
    if (retval < 0) {
        dev_err(hcd->self.controller, "startup error %d\n", retval);
        goto err_hcd_driver_start;
    }

    retval = register_root_hub(hcd);
    if (retval != 0)
        goto err_register_root_hub;

    retval = sysfs_create_group(&rhdev->dev.kobj, &usb_bus_attr_group);
    if (retval < 0) {
        printk(KERN_ERR "Cannot register USB bus sysfs attributes: %d\n", retval);
        goto error_create_attr_group;
    }
    if (hcd->uses_new_polling && HCD_POLL_RH(hcd))
        usb_hcd_poll_rh_status(hcd);

    device_set_wakeup_enable(hcd->self.controller, true);
    return retval;

error_create_attr_group:
    unregister_root_hub(hcd);
err_register_root_hub:
    stop_controller(hcd);
err_hcd_driver_start:
    if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0)
        free_irq(irqnum, hcd);
err_request_irq:
err_hcd_driver_setup:
err_set_rh_speed:
    usb_put_dev(hcd->self.root_hub);
err_allocate_root_hub:
    usb_deregister_bus(&hcd->self);
err_register_bus:
    hcd_buffer_destroy(hcd);
    return retval;
}

void usb_remove_hcd(usb_hcd* hcd)
{
    usb_device* rhdev = hcd->self.root_hub;

    dev_info(hcd->self.controller, "remove, state %x\n", hcd->state);
    usb_get_dev(rhdev);
    sysfs_remove_group(&rhdev->dev.kobj, &usb_bus_attr_group);

    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    if (HC_IS_RUNNING(hcd->state))
        hcd->state = HC_STATE_QUIESCING;

    spin_lock_irq(&hcd_root_hub_lock);
    hcd->rh_registered = 0;
    spin_unlock_irq(&hcd_root_hub_lock);

    mutex_lock(&usb_bus_list_lock);
    usb_disconnect(&rhdev);
    mutex_unlock(&usb_bus_list_lock);

    stop_controller(hcd);

    if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0)
        free_irq(hcd->irq, hcd);

    usb_put_dev(hcd->self.root_hub);
    usb_deregister_bus(&hcd->self);
    hcd_buffer_destroy(hcd);
}

void usb_hc_died(usb_hcd* hcd)
{
    dev_err(hcd->self.controller, "HC died; cleaning up\n");

    spin_lock_irqsave_guard g(&hcd_root_hub_lock);
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    set_bit(HCD_FLAG_DEAD, &hcd->flags);
    if (hcd->rh_registered) {
        clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
        usb_set_device_state(hcd->self.root_hub, USB_STATE_NOTATTACHED);
        usb_kick_khubd(hcd->self.root_hub);
    }
    if (usb_hcd_is_primary_hcd(hcd) && hcd->shared_hcd) {
        usb_hcd* shared = hcd->shared_hcd;
        if (shared->rh_registered) {
            clear_bit(HCD_FLAG_POLL_RH, &shared->flags);
            usb_set_device_state(shared->self.root_hub, USB_STATE_NOTATTACHED);
            usb_kick_khubd(shared->self.root_hub);
        }
    }
}

irqreturn_t usb_hcd_irq(int, void* __hcd)
{
    usb_hcd* hcd = (usb_hcd*)__hcd;
    irq_save_guard irq;
    if (HCD_DEAD(hcd) || !HCD_HW_ACCESSIBLE(hcd))
        return IRQ_NONE;
    if (hcd->driver->irq(hcd) == IRQ_NONE)
        return IRQ_NONE;
    return IRQ_HANDLED;
}

void usb_hcd_platform_shutdown(platform_device* dev)
{
    usb_hcd* hcd = (usb_hcd*)platform_get_drvdata(dev);
    if (hcd->driver->shutdown)
        hcd->driver->shutdown(hcd);
}

void usb_hcd_start_port_resume(usb_bus* bus, int portnum)
{
    unsigned bit = 1u << portnum;
    if (!(bus->resuming_ports & bit))
        bus->resuming_ports |= bit;
}

void usb_hcd_end_port_resume(usb_bus* bus, int portnum)
{
    unsigned bit = 1u << portnum;
    if (bus->resuming_ports & bit)
        bus->resuming_ports &= ~bit;
}

int usb_hcd_find_raw_port_number(usb_hcd* hcd, int port1)
{
    if (!hcd->driver->find_raw_port_number)
        return port1;
    return hcd->driver->find_raw_port_number(hcd, port1);
}

} // extern "C"
