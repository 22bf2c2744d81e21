// Lookup over the tree enumeration built: buses by domain and number, the
// root buses in turn, the function at a devfn, functions by ids or class
// (with references, so that callers can iterate), and the PCI Express to
// PCI bridge above a conventional function.
#include "pci.h"

#include <drelm/bug.h>
#include <drelm/preempt.h>

static pci_bus* pci_do_find_bus(pci_bus* bus, unsigned char busnr)
{
    if (bus->number == busnr)
        return bus;
    for (pci_bus* tmp : list_entries(&bus->children, &pci_bus::node))
        if (pci_bus* child = pci_do_find_bus(tmp, busnr))
            return child;
    return nullptr;
}

static int match_pci_dev_by_id(device* dev, void* data)
{
    return pci_match_one_device((const pci_device_id*)data, to_pci_dev(dev)) != nullptr;
}

// The next function after `from` that matches, with a reference; the
// reference on `from` is dropped.
static pci_dev* pci_get_dev_by_id(const pci_device_id* id, pci_dev* from)
{
    WARN_ON(in_interrupt());
    device* dev = bus_find_device(&pci_bus_type, from ? &from->dev : nullptr, (void*)id, match_pci_dev_by_id);
    pci_dev_put(from);
    return dev ? to_pci_dev(dev) : nullptr;
}

extern "C" {
pci_bus* pci_find_next_bus(const pci_bus* from)
{
    WARN_ON(in_interrupt());
    pci_bus* b = nullptr;
    down_read(&pci_bus_sem);
    list_head* n = from ? from->node.next : pci_root_buses.next;
    if (n != &pci_root_buses)
        b = list_entry(n, pci_bus, node);
    up_read(&pci_bus_sem);
    return b;
}

pci_bus* pci_find_bus(int domain, int busnr)
{
    pci_bus* bus = nullptr;
    while ((bus = pci_find_next_bus(bus)) != nullptr) {
        if (pci_domain_nr(bus) != domain)
            continue;
        if (pci_bus* found = pci_do_find_bus(bus, (unsigned char)busnr))
            return found;
    }
    return nullptr;
}

pci_dev* pci_get_slot(pci_bus* bus, unsigned int devfn)
{
    WARN_ON(in_interrupt());
    pci_dev* found = nullptr;
    down_read(&pci_bus_sem);
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_list)) {
        if (dev->devfn == devfn) {
            found = pci_dev_get(dev);
            break;
        }
    }
    up_read(&pci_bus_sem);
    return found;
}

pci_dev* pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor, unsigned int ss_device,
                        pci_dev* from)
{
    pci_device_id id = {vendor, device, ss_vendor, ss_device, 0, 0, 0};
    return pci_get_dev_by_id(&id, from);
}

pci_dev* pci_get_device(unsigned int vendor, unsigned int device, pci_dev* from)
{
    return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

pci_dev* pci_get_class(unsigned int class_, pci_dev* from)
{
    pci_device_id id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, PCI_ANY_ID, 0};
    return pci_get_dev_by_id(&id, from);
}

pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
    pci_dev* dev = nullptr;
    for_each_pci_dev(dev) {
        if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
            return dev;
    }
    return nullptr;
}

int pci_dev_present(const pci_device_id* ids)
{
    WARN_ON(in_interrupt());
    for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
        if (pci_dev* found = pci_get_dev_by_id(ids, nullptr)) {
            pci_dev_put(found);
            return 1;
        }
    }
    return 0;
}

pci_dev* pci_find_upstream_pcie_bridge(pci_dev* pdev)
{
    if (pci_is_pcie(pdev))
        return nullptr;
    pci_dev* tmp = nullptr;
    while (!pci_is_root_bus(pdev->bus)) {
        pdev = pdev->bus->self;
        if (!pci_is_pcie(pdev)) {
            tmp = pdev;  // a conventional bridge
            continue;
        }
        // Conventional PCI must hang below a PCI Express to PCI bridge.
        if (pci_pcie_type(pdev) != PCI_EXP_TYPE_PCI_BRIDGE) {
            WARN_ON_ONCE(1);
            return nullptr;
        }
        return pdev;
    }
    return tmp;
}
}
