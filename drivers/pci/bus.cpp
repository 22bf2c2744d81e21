// Bus-level services: the window lists of buses and host bridges,
// allocation inside a bus's windows, translation between CPU and bus
// addresses through the host bridge's offsets, depth-first walks, and the
// order of the device list.
#include "pci.h"

#include <asm/pci.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/slab.h>

extern "C" {
// The entry keeps the pointer to res, so res must outlive it. The offset is the CPU address minus
// the bus address, which is how both translation functions below apply it. An allocation failure
// is only logged: the caller gets no error and the list lacks that window.
void pci_add_resource_offset(list_head* resources, resource* res, resource_size_t offset)
{
    auto* window = (pci_host_bridge_window*)kzalloc(sizeof(pci_host_bridge_window), GFP_KERNEL);
    if (!window) {
        printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
        return;
    }
    window->res = res;
    window->offset = offset;
    list_add_tail(&window->list, resources);
}

void pci_add_resource(list_head* resources, resource* res) { pci_add_resource_offset(resources, res, 0); }

// Frees the wrapper entries alone; the resources they point to are left untouched. The safe
// iterator fetches the next entry ahead, because kfree takes the current one together with its
// links.
void pci_free_resource_list(list_head* resources)
{
    pci_host_bridge_window* window;
    pci_host_bridge_window* tmp;
    list_for_each_entry_safe(window, tmp, resources, list)
    {
        list_del(&window->list);
        kfree(window);
    }
}

void pci_bus_add_resource(pci_bus* bus, resource* res, unsigned int flags)
{
    auto* bus_res = (pci_bus_resource*)kzalloc(sizeof(pci_bus_resource), GFP_KERNEL);
    if (!bus_res) {
        dev_err(&bus->dev, "can't add %pR resource\n", res);
        return;
    }
    bus_res->res = res;
    bus_res->flags = flags;
    list_add_tail(&bus_res->list, &bus->resources);
}

// Indexes run through the fixed array first, then through the added list in insertion order. For n
// = PCI_BRIDGE_RESOURCE_NUM + 1 the subtraction leaves 1, the first list entry counts it down to 0
// and the second is returned. Null can mean an empty array slot as well as an index past the end.
resource* pci_bus_resource_n(const pci_bus* bus, int n)
{
    if (n < PCI_BRIDGE_RESOURCE_NUM)
        return bus->resource[n];
    n -= PCI_BRIDGE_RESOURCE_NUM;
    for (pci_bus_resource* bus_res : list_entries((list_head*)&bus->resources, &pci_bus_resource::list))
        if (n-- == 0)
            return bus_res->res;
    return nullptr;
}

void pci_bus_remove_resources(pci_bus* bus)
{
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
        bus->resource[i] = nullptr;
    pci_bus_resource* bus_res;
    pci_bus_resource* tmp;
    list_for_each_entry_safe(bus_res, tmp, &bus->resources, list)
    {
        list_del(&bus_res->list);
        kfree(bus_res);
    }
}

int pci_bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned int type_mask,
                           resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t),
                           void* alignf_data)
{
    int ret = -ENOMEM;
    // The I/O and memory bits are compared whatever mask the caller passes, so an I/O request
    // can't land in a memory window. If no window passes the filters, the initial -ENOMEM is
    // returned; otherwise the result of the last attempt.
    type_mask |= IORESOURCE_IO | IORESOURCE_MEM;
    pci_for_each_bus_resource(bus, [&](resource* r, int) {
        if ((res->flags ^ r->flags) & type_mask)
            return false;
        // A prefetchable window holds only prefetchable resources.
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            return false;
        // A window that starts at 0 uses the caller's min as its lower bound; otherwise its own
        // start is the bound and min is ignored. Returning true ends the iteration at the first
        // window with room.
        ret = allocate_resource(r, res, size, r->start ? r->start : min, ~(resource_size_t)0, align, alignf,
                                alignf_data);
        return ret == 0;
    });
    return ret;
}

// A nonzero return from cb ends the whole walk. The callback runs with pci_bus_sem held for
// reading, so it must not take that semaphore for writing.
void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev*, void*), void* userdata)
{
    pci_bus* bus = top;
    down_read(&pci_bus_sem);
    list_head* next = top->devices.next;
    for (;;) {
        if (next == &bus->devices) {
            // The end of this bus: back up to the bridge's next sibling.
            if (bus == top)
                break;
            next = bus->self->bus_list.next;
            bus = bus->self->bus;
            continue;
        }
        pci_dev* dev = list_entry(next, pci_dev, bus_list);
        // The successor is picked before cb runs. A bridge is reported first and the devices below
        // it follow; an empty subordinate bus leads straight back up through the end-of-bus
        // branch.
        if (dev->subordinate) {
            next = dev->subordinate->devices.next;
            bus = dev->subordinate;
        } else {
            next = dev->bus_list.next;
        }
        if (cb(dev, userdata))
            break;
    }
    up_read(&pci_bus_sem);
}

// Subtracts the offset of the first window of the same type that holds the whole resource. With a
// window at 0x80000000 and offset 0x70000000, CPU address 0x80001000 becomes bus address
// 0x10001000. Without a match the offset stays 0 and the addresses pass unchanged.
void pcibios_resource_to_bus(pci_dev* dev, pci_bus_region* region, resource* res)
{
    pci_host_bridge* bridge = pci_find_host_bridge(dev->bus);
    resource_size_t offset = 0;
    for (pci_host_bridge_window* window : list_entries(&bridge->windows, &pci_host_bridge_window::list)) {
        if (resource_type(res) != resource_type(window->res))
            continue;
        if (window->res->start <= res->start && window->res->end >= res->end) {
            offset = window->offset;
            break;
        }
    }
    region->start = res->start - offset;
    region->end = res->end - offset;
}

// The reverse translation. The caller must set the type in res->flags beforehand, since it selects
// the windows; only start and end are written here.
void pcibios_bus_to_resource(pci_dev* dev, resource* res, pci_bus_region* region)
{
    pci_host_bridge* bridge = pci_find_host_bridge(dev->bus);
    resource_size_t offset = 0;
    for (pci_host_bridge_window* window : list_entries(&bridge->windows, &pci_host_bridge_window::list)) {
        if (resource_type(res) != resource_type(window->res))
            continue;
        // The window is stored in CPU addresses, so it is shifted into bus addresses before the
        // comparison with region.
        resource_size_t start = window->res->start - window->offset;
        resource_size_t end = window->res->end - window->offset;
        if (start <= region->start && end >= region->end) {
            offset = window->offset;
            break;
        }
    }
    res->start = region->start + offset;
    res->end = region->end + offset;
}

void pci_set_host_bridge_release(pci_host_bridge* bridge, void (*release_fn)(pci_host_bridge*), void* release_data)
{
    bridge->release_fn = release_fn;
    bridge->release_data = release_data;
}

static int find_anything(device*, void*) { return 1; }

bool no_pci_devices(void)
{
    // The search takes a reference on the device it finds, so the pointer is tested first and the
    // reference dropped after. put_device accepts null.
    device* dev = bus_find_device(&pci_bus_type, nullptr, nullptr, find_anything);
    bool no_devices = dev == nullptr;
    put_device(dev);
    return no_devices;
}

// Orders by domain, then bus number, then devfn, so devices on lower-numbered buses come first
// within a domain.
static int pci_sort_bf_cmp(const device* d_a, const device* d_b)
{
    const pci_dev* a = to_pci_dev(d_a);
    const pci_dev* b = to_pci_dev(d_b);
    int da = pci_domain_nr(a->bus), db = pci_domain_nr(b->bus);
    if (da != db)
        return da < db ? -1 : 1;
    if (a->bus->number != b->bus->number)
        return a->bus->number < b->bus->number ? -1 : 1;
    if (a->devfn != b->devfn)
        return a->devfn < b->devfn ? -1 : 1;
    return 0;
}

void pci_sort_breadthfirst(void) { bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp); }

static int __init pcibus_class_init(void) { return class_register(&pcibus_class); }
postcore_initcall(pcibus_class_init);
}
