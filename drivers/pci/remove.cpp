// Orderly removal: functions are stopped (no longer visible to drivers,
// sysfs and /proc) before they are removed (unlinked, resources released);
// buses go after their functions; a record is freed when its last
// reference goes.
#include "pci.h"

#include <drelm/slab.h>

extern "C" void pci_release_dev(device* dev)
{
    pci_dev* pdev = to_pci_dev(dev);
    if (pdev->vpd)
        pdev->vpd->ops->release(pdev);
    pci_free_cap_save_buffers(pdev);
    kfree(pdev);
}

static void pci_stop_dev(pci_dev* dev)
{
    pci_pme_active(dev, false);
    if (dev->is_added) {
        pci_proc_detach_device(dev);
        pci_remove_sysfs_dev_files(dev);
        device_del(&dev->dev);
        dev->is_added = 0;
    }
}

static void pci_destroy_dev(pci_dev* dev)
{
    down_write(&pci_bus_sem);
    list_del(&dev->bus_list);
    up_write(&pci_bus_sem);
    pci_cleanup_rom(dev);
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource* res = dev->resource + i;
        if (res->parent)
            release_resource(res);
    }
    put_device(&dev->dev);
}

extern "C" {
void pci_remove_bus(pci_bus* bus)
{
    pci_proc_detach_bus(bus);
    down_write(&pci_bus_sem);
    list_del(&bus->node);
    pci_bus_release_busn_res(bus);
    up_write(&pci_bus_sem);
    // The bus device was registered when the bus was made, whether or not
    // the bus was made visible since.
    device_unregister(&bus->dev);
}

void pci_stop_bus_device(pci_dev* dev)
{
    if (pci_bus* bus = dev->subordinate) {
        pci_dev* child;
        pci_dev* tmp;
        list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list) pci_stop_bus_device(child);
    }
    pci_stop_dev(dev);
}

void pci_remove_bus_device(pci_dev* dev)
{
    if (pci_bus* bus = dev->subordinate) {
        pci_dev* child;
        pci_dev* tmp;
        list_for_each_entry_safe(child, tmp, &bus->devices, bus_list) pci_remove_bus_device(child);
        pci_remove_bus(bus);
        dev->subordinate = nullptr;
    }
    pci_destroy_dev(dev);
}

void pci_stop_and_remove_bus_device(pci_dev* dev)
{
    pci_stop_bus_device(dev);
    pci_remove_bus_device(dev);
}

void pci_stop_root_bus(pci_bus* bus)
{
    if (!pci_is_root_bus(bus))
        return;
    pci_host_bridge* host_bridge = to_pci_host_bridge(bus->bridge);
    pci_dev* child;
    pci_dev* tmp;
    list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list) pci_stop_bus_device(child);
    device_del(&host_bridge->dev);
}

void pci_remove_root_bus(pci_bus* bus)
{
    if (!pci_is_root_bus(bus))
        return;
    pci_host_bridge* host_bridge = to_pci_host_bridge(bus->bridge);
    pci_dev* child;
    pci_dev* tmp;
    list_for_each_entry_safe(child, tmp, &bus->devices, bus_list) pci_remove_bus_device(child);
    pci_remove_bus(bus);
    host_bridge->bus = nullptr;
    put_device(&host_bridge->dev);
}
}
