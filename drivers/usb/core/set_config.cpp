// Configurations, interfaces and endpoints: installing and removing
// endpoints, choosing a configuration, switching alternate settings,
// resetting a configuration, and the deferred changes and resets that
// drivers request from contexts holding locks.
#include "usb.h"

#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Deferred configuration requests; a value below -1 marks a cancelled one.
struct set_config_request {
    usb_device* udev;
    int config;
    work_struct work;
    list_head node;
};

LIST_HEAD(set_config_list);
DEFINE_SPINLOCK(set_config_lock);

void driver_set_config_work(work_struct* work)
{
    auto* req = container_of(work, set_config_request, work);
    usb_device* udev = req->udev;

    usb_lock_device(udev);
    spin_lock(&set_config_lock);
    list_del(&req->node);
    spin_unlock(&set_config_lock);
    if (req->config >= -1)
        usb_set_configuration(udev, req->config);
    usb_unlock_device(udev);
    usb_put_dev(udev);
    kfree(req);
}

void cancel_async_set_config(usb_device* udev)
{
    spin_lock_guard g(&set_config_lock);
    for (set_config_request* req : list_entries(&set_config_list, &set_config_request::node)) {
        if (req->udev == udev)
            req->config = -999;
    }
}

// Drops the interfaces made for a configuration that is not going to be
// installed.
void free_new_interfaces(usb_interface** new_interfaces, int nintf)
{
    for (int i = 0; i < nintf; ++i)
        kfree(new_interfaces[i]);
    kfree(new_interfaces);
}

usb_interface_assoc_descriptor* find_iad(usb_device* dev, usb_host_config* config, u8 inum)
{
    usb_interface_assoc_descriptor* retval = nullptr;
    for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; i++) {
        usb_interface_assoc_descriptor* intf_assoc = config->intf_assoc[i];
        if (intf_assoc->bInterfaceCount == 0)
            continue;
        unsigned first_intf = intf_assoc->bFirstInterface;
        unsigned last_intf = first_intf + (intf_assoc->bInterfaceCount - 1);
        if (inum >= first_intf && inum <= last_intf) {
            if (!retval)
                retval = intf_assoc;
            else
                dev_err(&dev->dev, "Interface #%d referenced by multiple IADs\n", inum);
        }
    }
    return retval;
}

} // namespace

extern "C" {

void usb_enable_endpoint(usb_device* dev, usb_host_endpoint* ep, bool reset_ep)
{
    int epnum = usb_endpoint_num(&ep->desc);
    int is_out = usb_endpoint_dir_out(&ep->desc);
    int is_control = usb_endpoint_xfer_control(&ep->desc);

    if (reset_ep)
        usb_hcd_reset_endpoint(dev, ep);
    if (is_out || is_control)
        dev->ep_out[epnum] = ep;
    if (!is_out || is_control)
        dev->ep_in[epnum] = ep;
    ep->enabled = 1;
}

void usb_enable_interface(usb_device* dev, usb_interface* intf, bool reset_eps)
{
    usb_host_interface* alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        usb_enable_endpoint(dev, &alt->endpoint[i], reset_eps);
}

void usb_disable_endpoint(usb_device* dev, unsigned int epaddr, bool reset_hardware)
{
    unsigned int epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
    usb_host_endpoint* ep;

    if (!dev)
        return;
    if (!(epaddr & USB_DIR_IN)) {
        ep = dev->ep_out[epnum];
        if (reset_hardware)
            dev->ep_out[epnum] = nullptr;
    } else {
        ep = dev->ep_in[epnum];
        if (reset_hardware)
            dev->ep_in[epnum] = nullptr;
    }
    if (ep) {
        ep->enabled = 0;
        usb_hcd_flush_endpoint(dev, ep);
        if (reset_hardware)
            usb_hcd_disable_endpoint(dev, ep);
    }
}

void usb_reset_endpoint(usb_device* dev, unsigned int epaddr)
{
    unsigned int epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
    usb_host_endpoint* ep = (epaddr & USB_DIR_IN) ? dev->ep_in[epnum] : dev->ep_out[epnum];
    if (ep)
        usb_hcd_reset_endpoint(dev, ep);
}

void usb_disable_interface(usb_device* dev, usb_interface* intf, bool reset_hardware)
{
    usb_host_interface* alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        usb_disable_endpoint(dev, alt->endpoint[i].desc.bEndpointAddress, reset_hardware);
}

void usb_disable_device(usb_device* dev, int skip_ep0)
{
    int i;
    usb_hcd* hcd = bus_to_hcd(dev->bus);

    if (dev->actconfig) {
        for (i = 0; i < dev->actconfig->desc.bNumInterfaces; i++)
            dev->actconfig->interface[i]->unregistering = 1;
        for (i = 0; i < dev->actconfig->desc.bNumInterfaces; i++) {
            usb_interface* interface = dev->actconfig->interface[i];
            if (!device_is_registered(&interface->dev))
                continue;
            for (int j = 0; j < interface->cur_altsetting->desc.bNumEndpoints; j++)
                usb_remove_ep_devs(&interface->cur_altsetting->endpoint[j]);
            device_del(&interface->dev);
        }
        for (i = 0; i < dev->actconfig->desc.bNumInterfaces; i++) {
            put_device(&dev->actconfig->interface[i]->dev);
            dev->actconfig->interface[i] = nullptr;
        }
        usb_unlocked_disable_lpm(dev);
        usb_disable_ltm(dev);
        dev->actconfig = nullptr;
        if (dev->state == USB_STATE_CONFIGURED)
            usb_set_device_state(dev, USB_STATE_ADDRESS);
    }

    if (hcd->driver->check_bandwidth) {
        for (i = skip_ep0; i < 16; ++i) {
            usb_disable_endpoint(dev, i, false);
            usb_disable_endpoint(dev, i + USB_DIR_IN, false);
        }
        mutex_lock(hcd->bandwidth_mutex);
        usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
        mutex_unlock(hcd->bandwidth_mutex);
    }
    for (i = skip_ep0; i < 16; ++i) {
        usb_disable_endpoint(dev, i, true);
        usb_disable_endpoint(dev, i + USB_DIR_IN, true);
    }
}

int usb_set_configuration(usb_device* dev, int configuration)
{
    int i, ret;
    usb_host_config* cp = nullptr;
    usb_interface** new_interfaces = nullptr;
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    int n, nintf;

    if (dev->authorized == 0 || configuration == -1) {
        configuration = 0;
    } else {
        for (i = 0; i < dev->descriptor.bNumConfigurations; i++) {
            if (dev->config[i].desc.bConfigurationValue == configuration) {
                cp = &dev->config[i];
                break;
            }
        }
    }
    if ((!cp && configuration != 0))
        return -EINVAL;
    if (cp && configuration == 0)
        dev_warn(&dev->dev, "config 0 descriptor??\n");

    n = nintf = 0;
    if (cp) {
        nintf = cp->desc.bNumInterfaces;
        new_interfaces = (usb_interface**)kmalloc(nintf * sizeof(*new_interfaces), GFP_NOIO);
        if (!new_interfaces) {
            dev_err(&dev->dev, "Out of memory\n");
            return -ENOMEM;
        }
        for (; n < nintf; ++n) {
            new_interfaces[n] = (usb_interface*)kzalloc(sizeof(usb_interface), GFP_NOIO);
            if (!new_interfaces[n]) {
                dev_err(&dev->dev, "Out of memory\n");
                free_new_interfaces(new_interfaces, n);
                return -ENOMEM;
            }
        }
        i = dev->bus_mA - cp->desc.bMaxPower * (dev->speed == USB_SPEED_SUPER ? 8 : 2);
        if (i < 0)
            dev_warn(&dev->dev, "new config #%d exceeds power limit by %dmA\n", configuration, -i);
    }

    if (dev->state != USB_STATE_ADDRESS)
        usb_disable_device(dev, 1);

    cancel_async_set_config(dev);

    mutex_lock(hcd->bandwidth_mutex);
    if (dev->actconfig && usb_disable_lpm(dev)) {
        dev_err(&dev->dev, "%s Failed to disable LPM\n.", __func__);
        mutex_unlock(hcd->bandwidth_mutex);
        if (new_interfaces)
            free_new_interfaces(new_interfaces, nintf);
        return -ENOMEM;
    }
    ret = usb_hcd_alloc_bandwidth(dev, cp, nullptr, nullptr);
    if (ret < 0) {
        if (dev->actconfig)
            usb_enable_lpm(dev);
        mutex_unlock(hcd->bandwidth_mutex);
        if (new_interfaces)
            free_new_interfaces(new_interfaces, nintf);
        return ret;
    }

    for (i = 0; i < nintf; ++i) {
        usb_interface_cache* intfc;
        usb_interface* intf;
        usb_host_interface* alt;

        cp->interface[i] = intf = new_interfaces[i];
        intfc = cp->intf_cache[i];
        intf->altsetting = intfc->altsetting;
        intf->num_altsetting = intfc->num_altsetting;
        kref_get(&intfc->ref);

        alt = usb_altnum_to_altsetting(intf, 0);
        if (!alt)
            alt = &intf->altsetting[0];

        intf->intf_assoc = find_iad(dev, cp, alt->desc.bInterfaceNumber);
        intf->cur_altsetting = alt;
        usb_enable_interface(dev, intf, true);
        intf->dev.parent = &dev->dev;
        intf->dev.bus = &usb_bus_type;
        intf->dev.type = &usb_if_device_type;
        intf->dev.groups = usb_interface_groups;
        intf->dev.dma_mask = dev->dev.dma_mask;
        INIT_WORK(&intf->reset_ws, usb_queue_reset_work);
        intf->minor = -1;
        device_initialize(&intf->dev);
        dev_set_name(&intf->dev, "%d-%s:%d.%d", dev->bus->busnum, dev->devpath, configuration,
                     alt->desc.bInterfaceNumber);
    }
    kfree(new_interfaces);

    ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0, configuration, 0, nullptr,
                          0, USB_CTRL_SET_TIMEOUT);
    if (ret < 0 && cp) {
        usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
        for (i = 0; i < nintf; ++i) {
            usb_disable_interface(dev, cp->interface[i], true);
            put_device(&cp->interface[i]->dev);
            cp->interface[i] = nullptr;
        }
        cp = nullptr;
    }

    dev->actconfig = cp;
    mutex_unlock(hcd->bandwidth_mutex);

    if (!cp) {
        usb_set_device_state(dev, USB_STATE_ADDRESS);
        return ret;
    }
    usb_set_device_state(dev, USB_STATE_CONFIGURED);

    if (cp->string == nullptr && !(dev->quirks & USB_QUIRK_CONFIG_INTF_STRINGS))
        cp->string = usb_cache_string(dev, cp->desc.iConfiguration);

    usb_unlocked_enable_lpm(dev);
    usb_enable_ltm(dev);

    for (i = 0; i < nintf; ++i) {
        usb_interface* intf = cp->interface[i];
        ret = device_add(&intf->dev);
        if (ret != 0) {
            dev_err(&dev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), ret);
            continue;
        }
        if (!intf->ep_devs_created && !intf->unregistering) {
            usb_host_interface* alt = intf->cur_altsetting;
            for (int j = 0; j < alt->desc.bNumEndpoints; j++)
                usb_create_ep_devs(&intf->dev, &alt->endpoint[j], dev);
            intf->ep_devs_created = 1;
        }
    }
    return 0;
}

int usb_set_interface(usb_device* dev, int interface, int alternate)
{
    usb_interface* iface;
    usb_host_interface* alt;
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    int ret;
    int manual = 0;
    unsigned int epaddr;
    unsigned int pipe;

    if (dev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;

    iface = usb_ifnum_to_if(dev, interface);
    if (!iface)
        return -EINVAL;
    if (iface->unregistering)
        return -ENODEV;

    alt = usb_altnum_to_altsetting(iface, alternate);
    if (!alt) {
        dev_warn(&dev->dev, "selecting invalid altsetting %d\n", alternate);
        return -EINVAL;
    }

    mutex_lock(hcd->bandwidth_mutex);
    if (usb_disable_lpm(dev)) {
        dev_err(&iface->dev, "%s Failed to disable LPM\n.", __func__);
        mutex_unlock(hcd->bandwidth_mutex);
        return -ENOMEM;
    }
    ret = usb_hcd_alloc_bandwidth(dev, nullptr, iface->cur_altsetting, alt);
    if (ret < 0) {
        dev_info(&dev->dev, "Not enough bandwidth for altsetting %d\n", alternate);
        usb_enable_lpm(dev);
        mutex_unlock(hcd->bandwidth_mutex);
        return ret;
    }

    if (dev->quirks & USB_QUIRK_NO_SET_INTF)
        ret = -EPIPE;
    else
        ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_INTERFACE, USB_RECIP_INTERFACE,
                              alternate, interface, nullptr, 0, 5000);

    if (ret == -EPIPE && iface->num_altsetting == 1) {
        manual = 1;
    } else if (ret < 0) {
        usb_hcd_alloc_bandwidth(dev, nullptr, alt, iface->cur_altsetting);
        usb_enable_lpm(dev);
        mutex_unlock(hcd->bandwidth_mutex);
        return ret;
    }
    mutex_unlock(hcd->bandwidth_mutex);

    bool changed = iface->cur_altsetting != alt;
    if (changed) {
        usb_remove_sysfs_intf_files(iface);
        for (int i = 0; i < iface->cur_altsetting->desc.bNumEndpoints; i++)
            usb_remove_ep_devs(&iface->cur_altsetting->endpoint[i]);
        iface->ep_devs_created = 0;
    }
    usb_disable_interface(dev, iface, true);

    iface->cur_altsetting = alt;
    usb_enable_lpm(dev);

    if (manual) {
        for (int i = 0; i < alt->desc.bNumEndpoints; i++) {
            epaddr = alt->endpoint[i].desc.bEndpointAddress;
            pipe = __create_pipe(dev, USB_ENDPOINT_NUMBER_MASK & epaddr) | (epaddr & USB_DIR_IN);
            usb_clear_halt(dev, pipe);
        }
    }

    usb_enable_interface(dev, iface, true);
    if (device_is_registered(&iface->dev) && changed) {
        usb_create_sysfs_intf_files(iface);
        for (int i = 0; i < alt->desc.bNumEndpoints; i++)
            usb_create_ep_devs(&iface->dev, &alt->endpoint[i], dev);
        iface->ep_devs_created = 1;
    }
    return 0;
}

int usb_reset_configuration(usb_device* dev)
{
    int i, retval;
    usb_host_config* config;
    usb_hcd* hcd = bus_to_hcd(dev->bus);

    if (dev->state == USB_STATE_SUSPENDED)
        return -EHOSTUNREACH;

    for (i = 1; i < 16; ++i) {
        usb_disable_endpoint(dev, i, true);
        usb_disable_endpoint(dev, i + USB_DIR_IN, true);
    }

    config = dev->actconfig;
    retval = 0;
    mutex_lock(hcd->bandwidth_mutex);
    if (usb_disable_lpm(dev)) {
        dev_err(&dev->dev, "%s Failed to disable LPM\n.", __func__);
        mutex_unlock(hcd->bandwidth_mutex);
        return -ENOMEM;
    }
    for (i = 0; i < config->desc.bNumInterfaces; i++) {
        usb_interface* intf = config->interface[i];
        usb_host_interface* alt = usb_altnum_to_altsetting(intf, 0);
        if (!alt)
            alt = &intf->altsetting[0];
        if (alt != intf->cur_altsetting)
            retval = usb_hcd_alloc_bandwidth(dev, nullptr, intf->cur_altsetting, alt);
        if (retval < 0)
            break;
    }
    if (retval >= 0)
        retval = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0,
                                 config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (retval < 0) {
        // Undo the moves made so far, newest first.
        for (int j = (i < config->desc.bNumInterfaces ? i : config->desc.bNumInterfaces) - 1; j >= 0; j--) {
            usb_interface* intf = config->interface[j];
            usb_host_interface* alt = usb_altnum_to_altsetting(intf, 0);
            if (!alt)
                alt = &intf->altsetting[0];
            if (alt != intf->cur_altsetting)
                usb_hcd_alloc_bandwidth(dev, nullptr, alt, intf->cur_altsetting);
        }
        usb_enable_lpm(dev);
        mutex_unlock(hcd->bandwidth_mutex);
        return retval;
    }
    mutex_unlock(hcd->bandwidth_mutex);

    for (i = 0; i < config->desc.bNumInterfaces; i++) {
        usb_interface* intf = config->interface[i];
        usb_host_interface* alt = usb_altnum_to_altsetting(intf, 0);
        if (!alt)
            alt = &intf->altsetting[0];
        bool changed = alt != intf->cur_altsetting;
        if (changed) {
            for (int j = 0; j < intf->cur_altsetting->desc.bNumEndpoints; j++)
                usb_remove_ep_devs(&intf->cur_altsetting->endpoint[j]);
            intf->ep_devs_created = 0;
            usb_remove_sysfs_intf_files(intf);
        }
        intf->cur_altsetting = alt;
        usb_enable_interface(dev, intf, true);
        if (device_is_registered(&intf->dev) && changed) {
            usb_create_sysfs_intf_files(intf);
            for (int j = 0; j < alt->desc.bNumEndpoints; j++)
                usb_create_ep_devs(&intf->dev, &alt->endpoint[j], dev);
            intf->ep_devs_created = 1;
        }
    }
    usb_enable_lpm(dev);
    return 0;
}

int usb_driver_set_configuration(usb_device* udev, int config)
{
    auto* req = (set_config_request*)kmalloc(sizeof(set_config_request), GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    req->udev = udev;
    req->config = config;
    INIT_WORK(&req->work, driver_set_config_work);

    spin_lock(&set_config_lock);
    list_add(&req->node, &set_config_list);
    spin_unlock(&set_config_lock);

    usb_get_dev(udev);
    schedule_work(&req->work);
    return 0;
}

void usb_queue_reset_work(work_struct* ws)
{
    usb_interface* iface = container_of(ws, usb_interface, reset_ws);
    usb_device* udev = interface_to_usbdev(iface);
    int rc = usb_lock_device_for_reset(udev, iface);
    if (rc >= 0) {
        iface->reset_running = 1;
        usb_reset_device(udev);
        iface->reset_running = 0;
        usb_unlock_device(udev);
    }
}

} // extern "C"
