// Bridge windows and bus-wide assignment: a depth-first sweep sizes each
// bridge's I/O, memory and prefetchable windows from what lies behind it
// (with optional extra sizes for hot-plug and re-allocation), then a sweep
// places every bus's resources in order of decreasing alignment and
// programs the bridges; when placements fail, bridge windows are released
// and the sweeps tried again.
#include "pci.h"

#include <asm/pci.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <drelm/string.h>

// Sizing and placing communicate through the resources themselves and two lists. Sizing works from
// the deepest buses upwards and leaves each unplaced window with its alignment in start and its
// size in end; placing works downwards, because a child window needs an address before anything
// can go inside it. A resource counts as placed once it has a parent, and flags of 0 take it out
// of consideration. One list carries optional extra sizes from sizing to placing, the other
// carries snapshots of failed resources back to the retry loops, which release windows, restore
// the snapshots and size again.
#define PCI_CLASS_NOT_DEFINED 0x0000
#define PCI_CLASS_BRIDGE_HOST 0x0600
#define PCI_CLASS_BRIDGE_PCI 0x0604
#define PCI_CLASS_BRIDGE_CARDBUS 0x0607
#define PCI_CLASS_SYSTEM_PIC 0x0800
#define PCI_VENDOR_ID_DEC 0x1011

extern "C" {
// Fixed sizes for CardBus windows and extra room for hot-plug bridges, in bytes. The CardBus
// values also serve as alignments.
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 64 * 1024 * 1024;
unsigned long pci_hotplug_io_size = 256;
unsigned long pci_hotplug_mem_size = 2 * 1024 * 1024;
int pci_realloc_enable = -1;  // -1 undefined, 0 off, 2 on

// Adds no constraint of its own: window_alignment takes the larger of this and the bridge's
// granularity.
resource_size_t pcibios_window_alignment(pci_bus*, unsigned long) { return 1; }

// Compares prefixes only, so trailing text is accepted. Any other string leaves the setting as it
// was.
void pci_realloc_get_opt(char* str)
{
    if (!strncmp(str, "off", 3))
        pci_realloc_enable = 0;
    else if (!strncmp(str, "on", 2))
        pci_realloc_enable = 2;
}
}

// How far a release reaches: leaf_only frees windows of a bridge with no further bridge behind it,
// whole_subtree also frees those of the bridges below.
enum release_type { leaf_only = 0, whole_subtree = 1 };

namespace {

// Frees the records only; the resources they point to are left as they are.
void free_list(list_head* head)
{
    pci_dev_resource* dev_res;
    pci_dev_resource* tmp;
    list_for_each_entry_safe(dev_res, tmp, head, list)
    {
        list_del(&dev_res->list);
        kfree(dev_res);
    }
}

// Records a pointer to the live resource together with a snapshot of its range and flags. The
// snapshot is what lets callers undo a placement or retry after reset_resource has wiped the
// original. Returns -ENOMEM with the list unchanged if no record can be allocated.
int add_to_list(list_head* head, pci_dev* dev, resource* res, resource_size_t add_size, resource_size_t min_align)
{
    auto* tmp = (pci_dev_resource*)kzalloc(sizeof(pci_dev_resource), GFP_KERNEL);
    if (!tmp) {
        printk(KERN_WARNING "%s: kmalloc() failed!\n", __func__);
        return -ENOMEM;
    }
    tmp->res = res;
    tmp->dev = dev;
    tmp->start = res->start;
    tmp->end = res->end;
    tmp->flags = res->flags;
    tmp->add_size = add_size;
    tmp->min_align = min_align;
    list_add(&tmp->list, head);
    return 0;
}

void remove_from_list(list_head* head, resource* res)
{
    pci_dev_resource* dev_res;
    pci_dev_resource* tmp;
    list_for_each_entry_safe(dev_res, tmp, head, list)
    {
        if (dev_res->res == res) {
            list_del(&dev_res->list);
            kfree(dev_res);
            break;
        }
    }
}

// Works by pointer distance, so res must be an element of dev's own resource array. Bridge windows
// meet this because they are recorded with the bridge, bus->self, as their device.
int resno_of(pci_dev_resource* dev_res) { return (int)(dev_res->res - &dev_res->dev->resource[0]); }

// Returns 0 for a resource without a record, so callers can add the result unconditionally.
resource_size_t get_res_add_size(list_head* head, resource* res)
{
    for (pci_dev_resource* dev_res : list_entries(head, &pci_dev_resource::list)) {
        if (dev_res->res == res) {
            dev_printk(KERN_DEBUG, &dev_res->dev->dev, "res[%d]=%pR %s add_size %llx\n", resno_of(dev_res),
                       dev_res->res, __func__, (unsigned long long)dev_res->add_size);
            return dev_res->add_size;
        }
    }
    return 0;
}

resource_size_t resource_align(pci_dev* dev, resource* r)
{
    resource_size_t align;
    pci_dev_resource_alignment(dev, r, &align);
    return align;
}

// Adds the function's unplaced resources to `head`, which stays ordered by
// decreasing alignment (equal alignments in their order of arrival).
void pdev_sort_resources(pci_dev* dev, list_head* head)
{
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource* r = &dev->resource[i];
        // Fixed resources must not move, those without flags are unused, and those with a parent
        // already have their place.
        if (r->flags & IORESOURCE_PCI_FIXED)
            continue;
        if (!r->flags || r->parent)
            continue;
        resource_size_t r_align = resource_align(dev, r);
        if (!r_align) {
            dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
            continue;
        }
        auto* tmp = (pci_dev_resource*)kzalloc(sizeof(pci_dev_resource), GFP_KERNEL);
        if (!tmp)
            panic("%s(): kmalloc() failed!\n", __func__);
        tmp->res = r;
        tmp->dev = dev;
        // Insertion before the first entry of smaller alignment: 64 KB put into a list of 1 MB and
        // 4 KB lands between them. If no entry is smaller, n stays at the list head and
        // list_add_tail appends.
        list_head* n = head;
        for (pci_dev_resource* dev_res : list_entries(head, &pci_dev_resource::list)) {
            if (r_align > resource_align(dev_res->dev, dev_res->res)) {
                n = &dev_res->list;
                break;
            }
        }
        list_add_tail(&tmp->list, n);
    }
}

void __dev_sort_resources(pci_dev* dev, list_head* head)
{
    // Drops the programming interface byte: 0x060400 becomes 0x0604, the form of the class
    // constants above.
    u16 class_ = dev->class_ >> 8;
    // Classless functions and host bridges are never moved; nor are
    // interrupt controllers that already decode.
    if (class_ == PCI_CLASS_NOT_DEFINED || class_ == PCI_CLASS_BRIDGE_HOST)
        return;
    if (class_ == PCI_CLASS_SYSTEM_PIC) {
        u16 command;
        pci_read_config_word(dev, PCI_COMMAND, &command);
        if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
            return;
    }
    pdev_sort_resources(dev, head);
}

// Clearing flags is what makes later sorting and sizing skip the resource. Callers that want to
// retry must save its values first.
void reset_resource(resource* res)
{
    res->start = 0;
    res->end = 0;
    res->flags = 0;
}

// Grows the placed resources of `head` by their additional sizes.
void reassign_resources_sorted(list_head* realloc_head, list_head* head)
{
    pci_dev_resource* add_res;
    pci_dev_resource* tmp;
    list_for_each_entry_safe(add_res, tmp, realloc_head, list)
    {
        resource* res = add_res->res;
        if (res->flags) {
            bool found = false;
            for (pci_dev_resource* dev_res : list_entries(head, &pci_dev_resource::list))
                if (dev_res->res == res) {
                    found = true;
                    break;
                }
            if (!found)
                continue;
            int idx = resno_of(add_res);
            resource_size_t add_size = add_res->add_size;
            // A window with only optional size has end just below start and was skipped by the
            // required pass, so it is placed here for the first time. With a saved start of 0x1000
            // and an extra of 0x1000, it asks for 0x1000-0x1fff, start again being the alignment.
            if (!resource_size(res)) {
                res->start = add_res->start;
                res->end = res->start + add_size - 1;
                if (pci_assign_resource(add_res->dev, idx))
                    reset_resource(res);
            } else {
                // Brings back the alignment kind recorded at sizing time before the placed
                // resource is moved or grown. If growing fails, only a debug message follows and
                // the failure is not put on any list.
                res->flags |= add_res->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
                if (pci_reassign_resource(add_res->dev, idx, add_size, add_res->min_align))
                    dev_printk(KERN_DEBUG, &add_res->dev->dev, "failed to add %llx res[%d]=%pR\n",
                               (unsigned long long)add_size, idx, res);
            }
        }
        list_del(&add_res->list);
        kfree(add_res);
    }
}

// Places the entries in list order, largest alignment first. Entries of size 0 are passed over,
// since they hold nothing but optional space. Failures go to fail_head if there is one.
void assign_requested_resources_sorted(list_head* head, list_head* fail_head)
{
    for (pci_dev_resource* dev_res : list_entries(head, &pci_dev_resource::list)) {
        resource* res = dev_res->res;
        int idx = resno_of(dev_res);
        if (resource_size(res) && pci_assign_resource(dev_res->dev, idx)) {
            // A ROM that is not to be enabled is no failure.
            if (fail_head && !(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
                add_to_list(fail_head, dev_res->dev, res, 0, 0);
            // Must come after add_to_list, whose snapshot would otherwise hold only zeros.
            reset_resource(res);
        }
    }
}

// Places everything on head and empties it in each case. With optional sizes present it first
// tries required plus optional in one go; if any placement fails it rolls all of them back, places
// the required sizes alone and then grows what it can. Only failures of the required sizes reach
// fail_head.
void __assign_resources_sorted(list_head* head, list_head* realloc_head, list_head* fail_head)
{
    LIST_HEAD(save_head);
    LIST_HEAD(local_fail_head);

    // First the required sizes with the additional ones; placing the
    // required ones first could leave no room to grow them one by one.
    if (realloc_head && !list_empty(realloc_head)) {
        // The combined attempt changes the resources in place, so it is made only when every one
        // of them has been saved. If memory runs out, the code goes straight to the required
        // sizes.
        bool saved = true;
        for (pci_dev_resource* dev_res : list_entries(head, &pci_dev_resource::list)) {
            if (add_to_list(&save_head, dev_res->dev, dev_res->res, 0, 0)) {
                free_list(&save_head);
                saved = false;
                break;
            }
        }
        if (saved) {
            // Extending end enlarges the request while start still holds the alignment for a
            // window not yet placed.
            for (pci_dev_resource* dev_res : list_entries(head, &pci_dev_resource::list))
                dev_res->res->end += get_res_add_size(realloc_head, dev_res->res);
            assign_requested_resources_sorted(head, &local_fail_head);
            if (list_empty(&local_fail_head)) {
                // The extra sizes are now part of the placements. Records left behind would be
                // reported as leftovers by drop_leftovers.
                for (pci_dev_resource* dev_res : list_entries(head, &pci_dev_resource::list))
                    remove_from_list(realloc_head, dev_res->res);
                free_list(&save_head);
                free_list(head);
                return;
            }
            free_list(&local_fail_head);
            // Placed resources leave the resource tree while they still hold the range they were
            // inserted with; only then may the saved values overwrite start and end. The loop
            // after this also revives the resources that reset_resource cleared.
            for (pci_dev_resource* dev_res : list_entries(head, &pci_dev_resource::list))
                if (dev_res->res->parent)
                    release_resource(dev_res->res);
            for (pci_dev_resource* save_res : list_entries(&save_head, &pci_dev_resource::list)) {
                resource* res = save_res->res;
                res->start = save_res->start;
                res->end = save_res->end;
                res->flags = save_res->flags;
            }
            free_list(&save_head);
        }
    }

    assign_requested_resources_sorted(head, fail_head);
    if (realloc_head)
        reassign_resources_sorted(realloc_head, head);
    free_list(head);
}

// Sorts and places the resources of a single function, for the case where a bridge's own windows
// must be placed apart from the rest of its bus.
void pdev_assign_resources_sorted(pci_dev* dev, list_head* add_head, list_head* fail_head)
{
    LIST_HEAD(head);
    __dev_sort_resources(dev, &head);
    __assign_resources_sorted(&head, add_head, fail_head);
}

// Sorts the resources of all functions on the bus into one list before placing any, so that large
// alignments from any function go first and small ones can fill what remains.
void pbus_assign_resources_sorted(const pci_bus* bus, list_head* realloc_head, list_head* fail_head)
{
    LIST_HEAD(head);
    for (pci_dev* dev : list_entries((list_head*)&bus->devices, &pci_dev::bus_list))
        __dev_sort_resources(dev, &head);
    __assign_resources_sorted(&head, realloc_head, fail_head);
}

void pci_setup_bridge_io(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    resource* res = bus->resource[0];
    pci_bus_region region;
    pcibios_resource_to_bus(bridge, &region, res);
    // Granularity is normally 4 KB; bridges with io_window_1k keep two more address bits in the
    // low registers.
    unsigned long io_mask = bridge->io_window_1k ? PCI_IO_1K_RANGE_MASK : PCI_IO_RANGE_MASK;
    u32 l, io_upper16;
    if (res->flags & IORESOURCE_IO) {
        pci_read_config_dword(bridge, PCI_IO_BASE, &l);
        l &= 0xffff0000;  // the secondary status
        // The low registers hold address bits 15 to 8, masked to the granularity, and the upper
        // ones bits 31 to 16. For 0x12000-0x13fff, base is 0x20 and limit 0x30, giving 0x3020 in
        // the low half of l, while io_upper16 becomes 0x00010001. The bridge takes the address
        // bits below the limit as ones.
        u8 io_base_lo = (region.start >> 8) & io_mask;
        u8 io_limit_lo = (region.end >> 8) & io_mask;
        l |= ((u32)io_limit_lo << 8) | io_base_lo;
        io_upper16 = (region.end & 0xffff0000) | (region.start >> 16);
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        io_upper16 = 0;
        // A base of 0xf0 above a limit of 0x00 is how a bridge window is marked closed.
        l = 0x00f0;
    }
    // The window is closed while its lower half changes.
    pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
    pci_write_config_dword(bridge, PCI_IO_BASE, l);
    pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

void pci_setup_bridge_mmio(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    resource* res = bus->resource[1];
    pci_bus_region region;
    pcibios_resource_to_bus(bridge, &region, res);
    u32 l;
    if (res->flags & IORESOURCE_MEM) {
        // Base goes into the low half and limit into the high half, both in 1 MB steps:
        // 0xe0000000-0xe01fffff gives 0xe010e000. The closed value below works as for I/O, with
        // base 0xfff0 above limit 0.
        l = (region.start >> 16) & 0xfff0;
        l |= region.end & 0xfff00000;
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        l = 0x0000fff0;
    }
    pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    resource* res = bus->resource[2];
    pci_bus_region region;
    pcibios_resource_to_bus(bridge, &region, res);
    // Clearing the upper limit first may close the window meanwhile.
    pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
    u32 l;
    if (res->flags & IORESOURCE_PREFETCH) {
        l = (region.start >> 16) & 0xfff0;
        l |= region.end & 0xfff00000;
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
    } else {
        l = 0x0000fff0;
    }
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
    // Bus addresses are 32 bits wide here.
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0);
    pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
}

// Rewrites only the windows named in type. A window whose flags were cleared is written as closed,
// which is how released or unused windows are shut in hardware.
void __pci_setup_bridge(pci_bus* bus, unsigned long type)
{
    pci_dev* bridge = bus->self;
    dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
    if (type & IORESOURCE_IO)
        pci_setup_bridge_io(bus);
    if (type & IORESOURCE_MEM)
        pci_setup_bridge_mmio(bus);
    if (type & IORESOURCE_PREFETCH)
        pci_setup_bridge_mmio_pref(bus);
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

// Which windows the bridge has: memory always, I/O and prefetchable
// memory when their registers hold or take a value.
void pci_bridge_check_ranges(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    resource* b_res = bridge->resource + PCI_BRIDGE_RESOURCES;
    b_res[1].flags |= IORESOURCE_MEM;

    u16 io;
    pci_read_config_word(bridge, PCI_IO_BASE, &io);
    // A value other than 0 already proves that the register exists, so the write test is made only
    // on 0. An absent register still reads 0 after the write; a present one keeps some bits and is
    // set back to 0.
    if (!io) {
        pci_write_config_word(bridge, PCI_IO_BASE, 0xf0f0);
        pci_read_config_word(bridge, PCI_IO_BASE, &io);
        pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
    }
    if (io)
        b_res[0].flags |= IORESOURCE_IO;

    // This bridge may miss a disconnect boundary: no prefetching behind it.
    if (bridge->vendor == PCI_VENDOR_ID_DEC && bridge->device == 0x0001)
        return;

    u32 pmem;
    pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
    if (!pmem) {
        pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xfff0fff0);
        pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
        pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
    }
    if (pmem) {
        b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
            b_res[2].flags |= IORESOURCE_MEM_64;
            b_res[2].flags |= PCI_PREF_RANGE_TYPE_64;
        }
    }
    // The type bits alone are not enough: the upper half of the base must also hold a value. If
    // all ones read back as 0, the window is treated as 32-bit. The old upper half is then written
    // back.
    if (b_res[2].flags & IORESOURCE_MEM_64) {
        u32 mem_base_hi, tmp;
        pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
        pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
        pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
        if (!tmp)
            b_res[2].flags &= ~IORESOURCE_MEM_64;
        pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
    }
}

// The first unplaced window of the bus of this type (I/O, memory and
// prefetchable bits), other than the root resources.
resource* find_free_bus_resource(pci_bus* bus, unsigned long type)
{
    resource* found = nullptr;
    pci_for_each_bus_resource(bus, [&](resource* r, int) {
        if (r == &ioport_resource || r == &iomem_resource)
            return false;
        // The type must match exactly, so a search for plain memory does not return the
        // prefetchable window. A placed window is not returned either, which keeps sizing from
        // changing a window already in use.
        if ((r->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH)) == type && !r->parent) {
            found = r;
            return true;
        }
        return false;
    });
    return found;
}

// Both parts are added before rounding up: 0x120 and 0x1000 at 4 KB alignment give 0x2000.
// min_size is a floor for the first part only, and the result does not fall below the window's old
// size.
resource_size_t calculate_iosize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
                                 resource_size_t old_size, resource_size_t align)
{
    if (size < min_size)
        size = min_size;
    // A resource with start and end both 0 has a computed size of 1; that means an empty window,
    // not one byte.
    if (old_size == 1)
        old_size = 0;
    size = ALIGN(size + size1, align);
    if (size < old_size)
        size = old_size;
    return size;
}

// Unlike the I/O version, the old size is a floor before the extra is added, so the extra comes on
// top of it.
resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size, resource_size_t size1,
                                  resource_size_t old_size, resource_size_t align)
{
    if (size < min_size)
        size = min_size;
    if (old_size == 1)
        old_size = 0;
    if (size < old_size)
        size = old_size;
    return ALIGN(size + size1, align);
}

// The smallest step the bridge registers can express: 1 MB for memory, and 4 KB or 1 KB for I/O.
resource_size_t window_alignment(pci_bus* bus, unsigned long type)
{
    resource_size_t align = 1;
    if (type & IORESOURCE_MEM)
        align = 1024 * 1024;
    else if (type & IORESOURCE_IO)
        align = bus->self->io_window_1k ? 1024 : 4096;
    resource_size_t arch_align = pcibios_window_alignment(bus, type);
    return align > arch_align ? align : arch_align;
}

// With its flags cleared the window is ignored when placing, and the setup functions write it as
// closed.
void disable_unused_window(pci_bus* bus, resource* b_res)
{
    if (b_res->start || b_res->end)
        dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
    b_res->flags = 0;
}

// Sums the unplaced I/O resources on the bus, which include the windows of bridges one level down,
// so those must have been sized already. size0 is the required size and size1 the size with
// optional space; the difference goes on realloc_head. Without that list the two are equal, and
// any extra must come in through min_size.
void pbus_size_io(pci_bus* bus, resource_size_t min_size, resource_size_t add_size, list_head* realloc_head)
{
    resource* b_res = find_free_bus_resource(bus, IORESOURCE_IO);
    if (!b_res)
        return;
    resource_size_t size = 0, size1 = 0, children_add_size = 0;
    resource_size_t io_align = window_alignment(bus, IORESOURCE_IO);
    resource_size_t min_align = io_align;
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_list)) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            resource* r = &dev->resource[i];
            if (r->parent || !(r->flags & IORESOURCE_IO))
                continue;
            resource_size_t r_size = resource_size(r);
            if (r_size < 0x400)
                size += r_size;
            else
                size1 += r_size;
            resource_size_t align = resource_align(dev, r);
            if (align > min_align)
                min_align = align;
            if (realloc_head)
                children_add_size += get_res_add_size(realloc_head, r);
        }
    }
    // The window's own granularity bounds the alignment.
    if (min_align > io_align)
        min_align = io_align;
    resource_size_t size0 = calculate_iosize(size, min_size, size1, resource_size(b_res), min_align);
    // The window's own reserve and the extras of its children are not added together; the larger
    // one is used.
    if (children_add_size > add_size)
        add_size = children_add_size;
    size1 = (!realloc_head || !add_size) ? size0
                                          : calculate_iosize(size, min_size, add_size + size1, resource_size(b_res),
                                                             min_align);
    // Optional space alone keeps the window alive. An empty hot-plug bridge with 256 extra bytes
    // gets size0 of 0 and size1 of 4096; its range becomes 0x1000-0xfff, which has size 0, and
    // 4096 goes on the list.
    if (!size0 && !size1) {
        disable_unused_window(bus, b_res);
        return;
    }
    b_res->start = min_align;
    b_res->end = b_res->start + size0 - 1;
    // Says that start holds the required alignment rather than an address, until the window is
    // placed.
    b_res->flags |= IORESOURCE_STARTALIGN;
    if (size1 > size0 && realloc_head) {
        add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
        dev_printk(KERN_DEBUG, &bus->self->dev, "bridge window %pR to %pR add_size %lx\n", b_res,
                   &bus->busn_res, (unsigned long)(size1 - size0));
    }
}

// Sizes the free window of the given type for all unplaced resources whose flags under mask equal
// type. Returns 0 only if there is no such free window, and 1 otherwise, even when the window
// turned out to be unused; __pci_bus_size_bridges uses this to decide where prefetchable resources
// go.
int pbus_size_mem(pci_bus* bus, unsigned long mask, unsigned long type, resource_size_t min_size,
                  resource_size_t add_size, list_head* realloc_head)
{
    resource* b_res = find_free_bus_resource(bus, type);
    if (!b_res)
        return 0;
    resource_size_t aligns[12] = {};  // 1 MB .. 2 GB
    int max_order = 0;
    resource_size_t size = 0, children_add_size = 0;
    // Starts from the window's own 64-bit ability and survives only if every counted resource has
    // it too. One 32-bit resource is enough to make the whole window 32-bit.
    unsigned long mem64_mask = b_res->flags & IORESOURCE_MEM_64;
    b_res->flags &= ~IORESOURCE_MEM_64;

    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_list)) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            resource* r = &dev->resource[i];
            if (r->parent || (r->flags & mask) != type)
                continue;
            resource_size_t r_size = resource_size(r);
            resource_size_t align = resource_align(dev, r);
            // The order is the power of two above 1 MB: 1 MB gives 0 and 2 GB gives 11, the last
            // slot of aligns. Smaller or zero alignments come out negative and are raised to 0
            // below.
            int order = align ? __builtin_ctzl(align) - 20 : -20;
            if (order > 11) {
                dev_warn(&dev->dev, "disabling BAR %d: %pR (bad alignment %#llx)\n", i, r,
                         (unsigned long long)align);
                // Clearing the flags takes the resource out of later sorting as well, so it is
                // neither counted nor placed.
                r->flags = 0;
                continue;
            }
            size += r_size;
            if (order < 0)
                order = 0;
            // Ranges larger than their alignment do not count towards it.
            if (r_size == align)
                aligns[order] += align;
            if (order > max_order)
                max_order = order;
            mem64_mask &= r->flags & IORESOURCE_MEM_64;
            if (realloc_head)
                children_add_size += get_res_add_size(realloc_head, r);
        }
    }

    // Finds an alignment that may be smaller than the largest resource needs, because small ones
    // can fill the space in front of it. With one resource of 1 MB and one of 8 MB, min_align goes
    // 1, 1, 2 and 4 MB over the four orders. The 9 MB are then rounded to 12 MB, and a window at 4
    // MB fits: the small one at 4 MB, the large one from 8 to 16 MB.
    resource_size_t align = 0, min_align = 0;
    for (int order = 0; order <= max_order; order++) {
        resource_size_t align1 = (resource_size_t)1 << (order + 20);
        if (!align)
            min_align = align1;
        else if (ALIGN(align + min_align, min_align) < align1)
            min_align = align1 >> 1;
        align += aligns[order];
    }
    resource_size_t walign = window_alignment(bus, b_res->flags & mask);
    if (walign > min_align)
        min_align = walign;
    resource_size_t size0 = calculate_memsize(size, min_size, 0, resource_size(b_res), min_align);
    if (children_add_size > add_size)
        add_size = children_add_size;
    resource_size_t size1 = (!realloc_head || !add_size)
                                ? size0
                                : calculate_memsize(size, min_size, add_size, resource_size(b_res), min_align);
    if (!size0 && !size1) {
        disable_unused_window(bus, b_res);
        return 1;
    }
    b_res->start = min_align;
    // With size0 of 0 this puts end one below start, the form in which reassign_resources_sorted
    // recognises a purely optional window.
    b_res->end = size0 + min_align - 1;
    b_res->flags |= IORESOURCE_STARTALIGN | mem64_mask;
    if (size1 > size0 && realloc_head) {
        add_to_list(realloc_head, bus->self, b_res, size1 - size0, min_align);
        dev_printk(KERN_DEBUG, &bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res,
                   &bus->busn_res, (unsigned long long)(size1 - size0));
    }
    return 1;
}

// CardBus bridges get fixed windows: cards are inserted later.
void pci_bus_size_cardbus(pci_bus* bus, list_head* realloc_head)
{
    pci_dev* bridge = bus->self;
    resource* b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
    // Memory window 1 gets double the size, 128 MB by default, unless window 0 is set up as
    // prefetchable below; then each gets 64 MB.
    resource_size_t b_res_3_size = pci_cardbus_mem_size * 2;

    for (int w = 0; w < 2; w++) {
        if (b_res[w].parent)
            continue;
        b_res[w].start = pci_cardbus_io_size;
        b_res[w].end = b_res[w].start + pci_cardbus_io_size - 1;
        b_res[w].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            // Turns the whole window into optional space: the required size drops to 0 and the
            // full size goes on the list. The three memory and I/O cases here all follow this
            // pattern.
            b_res[w].end -= pci_cardbus_io_size;
            add_to_list(realloc_head, bridge, b_res + w, pci_cardbus_io_size, pci_cardbus_io_size);
        }
    }

    // Memory window 1 must not be prefetchable; window 0 is, if it can be.
    u16 ctrl;
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
        ctrl &= ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1;
        pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
        pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    }
    // The bit is read back after writing, because only a bridge that keeps it can have a
    // prefetchable window 0.
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
        pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
        pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    }

    if (!b_res[2].parent && (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        b_res[2].start = pci_cardbus_mem_size;
        b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
        b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            b_res[2].end -= pci_cardbus_mem_size;
            add_to_list(realloc_head, bridge, b_res + 2, pci_cardbus_mem_size, pci_cardbus_mem_size);
        }
        b_res_3_size = pci_cardbus_mem_size;
    }
    if (!b_res[3].parent) {
        b_res[3].start = pci_cardbus_mem_size;
        b_res[3].end = b_res[3].start + b_res_3_size - 1;
        b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
        if (realloc_head) {
            b_res[3].end -= b_res_3_size;
            add_to_list(realloc_head, bridge, b_res + 3, b_res_3_size, pci_cardbus_mem_size);
        }
    }
}

// Children first: a bridge's windows are resources of a function on the parent bus, so they need
// their sizes before the parent's sum is taken. CardBus bridges end the descent because their
// sizes are fixed.
void __pci_bus_size_bridges(pci_bus* bus, list_head* realloc_head)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_list)) {
        pci_bus* b = dev->subordinate;
        if (!b)
            continue;
        if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
            pci_bus_size_cardbus(b, realloc_head);
        else
            __pci_bus_size_bridges(b, realloc_head);
    }
    // A root bus has no bridge above it and therefore no window to size.
    if (pci_is_root_bus(bus))
        return;

    resource_size_t additional_mem_size = 0, additional_io_size = 0;
    switch (bus->self->class_ >> 8) {
    case PCI_CLASS_BRIDGE_CARDBUS:
        return;  // sized with its fixed windows above
    case PCI_CLASS_BRIDGE_PCI:
        pci_bridge_check_ranges(bus);
        if (bus->self->is_hotplug_bridge) {
            additional_io_size = pci_hotplug_io_size;
            additional_mem_size = pci_hotplug_mem_size;
        }
        [[fallthrough]];
    default: {
        // With a list the hot-plug reserve is optional and the minimum 0; without one it becomes
        // the minimum, so a failure to place it counts as a real failure.
        pbus_size_io(bus, realloc_head ? 0 : additional_io_size, additional_io_size, realloc_head);
        unsigned long mask = IORESOURCE_MEM;
        unsigned long prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
        // With a prefetchable window the memory window takes only the
        // other resources; without, it takes everything and twice the extra.
        if (pbus_size_mem(bus, prefmask, prefmask, realloc_head ? 0 : additional_mem_size, additional_mem_size,
                          realloc_head))
            mask = prefmask;
        else
            additional_mem_size += additional_mem_size;
        pbus_size_mem(bus, mask, IORESOURCE_MEM, realloc_head ? 0 : additional_mem_size, additional_mem_size,
                      realloc_head);
        break;
    }
    }
}

// Places this bus before descending, since the bridge windows on it must have addresses before the
// resources behind them can be placed inside. Bridges are programmed on the way back up.
void __pci_bus_assign_resources(const pci_bus* bus, list_head* realloc_head, list_head* fail_head)
{
    pbus_assign_resources_sorted(bus, realloc_head, fail_head);
    for (pci_dev* dev : list_entries((list_head*)&bus->devices, &pci_dev::bus_list)) {
        pci_bus* b = dev->subordinate;
        if (!b)
            continue;
        __pci_bus_assign_resources(b, realloc_head, fail_head);
        switch (dev->class_ >> 8) {
        // An enabled bridge may be passing traffic, so its registers are left alone here.
        case PCI_CLASS_BRIDGE_PCI:
            if (!pci_is_enabled(dev))
                pci_setup_bridge(b);
            break;
        case PCI_CLASS_BRIDGE_CARDBUS:
            pci_setup_cardbus(b);
            break;
        default:
            dev_info(&dev->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
            break;
        }
    }
}

// The same work for one bridge, starting with the bridge's own resources, which the bus version
// would place as part of the bus above. Here a PCI bridge is programmed even if it is already
// enabled.
void __pci_bridge_assign_resources(pci_dev* bridge, list_head* add_head, list_head* fail_head)
{
    pdev_assign_resources_sorted(bridge, add_head, fail_head);
    pci_bus* b = bridge->subordinate;
    if (!b)
        return;
    __pci_bus_assign_resources(b, add_head, fail_head);
    switch (bridge->class_ >> 8) {
    case PCI_CLASS_BRIDGE_PCI:
        pci_setup_bridge(b);
        break;
    case PCI_CLASS_BRIDGE_CARDBUS:
        pci_setup_cardbus(b);
        break;
    default:
        dev_info(&bridge->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
        break;
    }
}

// Releases the placed windows of exactly this type and writes them as closed. What was placed
// inside goes first, as release_child_resources detaches it before the window itself is released.
void pci_bridge_release_resources(pci_bus* bus, unsigned long type)
{
    pci_dev* dev = bus->self;
    bool changed = false;
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    for (int idx = PCI_BRIDGE_RESOURCES; idx <= PCI_BRIDGE_RESOURCE_END; idx++) {
        resource* r = &dev->resource[idx];
        if ((r->flags & type_mask) != type || !r->parent)
            continue;
        release_child_resources(r);
        if (!release_resource(r)) {
            dev_printk(KERN_DEBUG, &dev->dev, "resource %d %pR released\n", idx, r);
            // Keep the old size for the next try.
            r->end = resource_size(r) - 1;
            r->start = 0;
            r->flags = 0;
            changed = true;
        }
    }
    if (changed) {
        // Leave the non-prefetchable window alone when only the
        // prefetchable one went.
        if (type & IORESOURCE_PREFETCH)
            type = IORESOURCE_PREFETCH;
        __pci_setup_bridge(bus, type);
    }
}

int pci_get_max_depth(void)
{
    int depth = 0;
    for (pci_bus* bus : list_entries(&pci_root_buses, &pci_bus::node)) {
        int ret = pci_bus_get_depth(bus);
        if (ret > depth)
            depth = ret;
    }
    return depth;
}

// Resources that failed go back to their sizes; those of bridges lose
// their flags, to be sized again.
void restore_failed(list_head* fail_head)
{
    for (pci_dev_resource* fail_res : list_entries(fail_head, &pci_dev_resource::list)) {
        resource* res = fail_res->res;
        res->start = fail_res->start;
        res->end = fail_res->end;
        res->flags = fail_res->flags;
        if (fail_res->dev->subordinate)
            res->flags = 0;
    }
    free_list(fail_head);
}

// Entries left on the additional-size list belong to resources that were
// not among those placed; they are dropped.
void drop_leftovers(list_head* add_list)
{
    if (add_list && !list_empty(add_list)) {
        WARN_ON(1);
        free_list(add_list);
    }
}

}  // namespace

extern "C" {
// Without a list, hot-plug reserves count as required sizes.
void pci_bus_size_bridges(pci_bus* bus) { __pci_bus_size_bridges(bus, nullptr); }
void pci_bus_assign_resources(const pci_bus* bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }
void pci_setup_bridge(pci_bus* bus) { __pci_setup_bridge(bus, IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH); }

// Writes the placed ranges into the four base and limit pairs, two for I/O and then two for
// memory. A window without the expected type keeps its register values.
void pci_setup_cardbus(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
    static constexpr int base_reg[4] = {PCI_CB_IO_BASE_0, PCI_CB_IO_BASE_1, PCI_CB_MEMORY_BASE_0,
                                        PCI_CB_MEMORY_BASE_1};
    static constexpr int limit_reg[4] = {PCI_CB_IO_LIMIT_0, PCI_CB_IO_LIMIT_1, PCI_CB_MEMORY_LIMIT_0,
                                         PCI_CB_MEMORY_LIMIT_1};
    for (int w = 0; w < 4; w++) {
        resource* res = bus->resource[w];
        unsigned long want = w < 2 ? IORESOURCE_IO : IORESOURCE_MEM;
        if (!(res->flags & want))
            continue;
        pci_bus_region region;
        pcibios_resource_to_bus(bridge, &region, res);
        dev_info(&bridge->dev, "  bridge window %pR\n", res);
        pci_write_config_dword(bridge, base_reg[w], region.start);
        pci_write_config_dword(bridge, limit_reg[w], region.end);
    }
}

// Works bottom up, so lower windows go before the ones that contain them. With leaf_only there is
// no descent, and a bus that has another bridge on it is left alone entirely.
void pci_bus_release_bridge_resources(pci_bus* bus, unsigned long type, int rel_type)
{
    bool is_leaf_bridge = true;
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_list)) {
        pci_bus* b = dev->subordinate;
        if (!b)
            continue;
        is_leaf_bridge = false;
        if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (rel_type == whole_subtree)
            pci_bus_release_bridge_resources(b, type, whole_subtree);
    }
    // The root test must come first, because a root bus has no bridge in self to read a class
    // from.
    if (pci_is_root_bus(bus) || (bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
        return;
    if (rel_type == whole_subtree || is_leaf_bridge)
        pci_bridge_release_resources(bus, type);
}

void pci_bus_dump_resources(pci_bus* bus)
{
    pci_for_each_bus_resource(bus, [&](resource* res, int i) {
        if (res->end && res->flags)
            dev_printk(KERN_DEBUG, &bus->dev, "resource %d %pR\n", i, res);
        return false;
    });
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_list))
        if (dev->subordinate)
            pci_bus_dump_resources(dev->subordinate);
}

// Counts bridge levels below the bus: 0 with no bridge on it, 2 for a bridge behind a bridge.
int pci_bus_get_depth(pci_bus* bus)
{
    int depth = 0;
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_list)) {
        if (!dev->subordinate)
            continue;
        int ret = pci_bus_get_depth(dev->subordinate);
        if (ret + 1 > depth)
            depth = ret + 1;
    }
    return depth;
}

// Sizes and places everything below all root buses, repeating with released windows while
// placements fail. By default there is a single try; with reallocation on there is one more than
// the bus depth, so a depth of 2 gives three tries. Bridges are enabled only after the last try,
// when addresses no longer change.
void pci_assign_unassigned_resources(void)
{
    LIST_HEAD(realloc_head);
    LIST_HEAD(fail_head);
    list_head* add_list = nullptr;
    int tried_times = 0;
    int rel_type = leaf_only;
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    int pci_try_num = 1;

    if (pci_realloc_enable == 2) {
        int max_depth = pci_get_max_depth();
        pci_try_num = max_depth + 1;
        printk(KERN_DEBUG "PCI: max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
    }

    for (;;) {
        // Only the last try treats additional sizes as optional; before
        // that they are required, so that parent windows can grow.
        if (tried_times + 1 == pci_try_num)
            add_list = &realloc_head;
        for (pci_bus* bus : list_entries(&pci_root_buses, &pci_bus::node))
            __pci_bus_size_bridges(bus, add_list);
        for (pci_bus* bus : list_entries(&pci_root_buses, &pci_bus::node))
            __pci_bus_assign_resources(bus, add_list, &fail_head);
        drop_leftovers(add_list);
        tried_times++;

        if (list_empty(&fail_head))
            break;
        if (tried_times >= pci_try_num) {
            if (pci_realloc_enable == -1)
                printk(KERN_INFO "Some PCI device resources are unassigned, try booting with pci=realloc\n");
            // No tries are left, so the snapshots are dropped and the failed resources stay
            // cleared.
            free_list(&fail_head);
            break;
        }
        printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);
        // The second try follows a release of leaf bridges only; from the third on, whole subtrees
        // are released.
        if (tried_times + 1 > 2)
            rel_type = whole_subtree;
        // The type comes from the snapshot, because the resource's own flags were cleared when it
        // failed.
        for (pci_dev_resource* fail_res : list_entries(&fail_head, &pci_dev_resource::list))
            pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, rel_type);
        restore_failed(&fail_head);
    }

    for (pci_bus* bus : list_entries(&pci_root_buses, &pci_bus::node))
        pci_enable_bridges(bus);
    for (pci_bus* bus : list_entries(&pci_root_buses, &pci_bus::node))
        pci_bus_dump_resources(bus);
}

// Does the same for what lies behind one bridge, which must have a subordinate bus. There are at
// most two tries, with extra sizes optional in both and whole subtrees released in between.
// Afterwards the bridge is enabled again and made bus master before the bridges below it are
// enabled.
void pci_assign_unassigned_bridge_resources(pci_dev* bridge)
{
    pci_bus* parent = bridge->subordinate;
    LIST_HEAD(add_list);
    LIST_HEAD(fail_head);
    unsigned long type_mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    for (int tried_times = 1;; tried_times++) {
        __pci_bus_size_bridges(parent, &add_list);
        __pci_bridge_assign_resources(bridge, &add_list, &fail_head);
        drop_leftovers(&add_list);
        if (list_empty(&fail_head))
            break;
        if (tried_times >= 2) {
            free_list(&fail_head);
            break;
        }
        printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);
        for (pci_dev_resource* fail_res : list_entries(&fail_head, &pci_dev_resource::list))
            pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & type_mask, whole_subtree);
        restore_failed(&fail_head);
    }
    pci_reenable_device(bridge);
    pci_set_master(bridge);
    pci_enable_bridges(parent);
}

// Sizes only the bridges below this bus and leaves the window leading to the bus as it is, so new
// resources must fit into the space it already has. There is no retry, and with no failure list a
// resource that does not fit is simply cleared.
void pci_assign_unassigned_bus_resources(pci_bus* bus)
{
    LIST_HEAD(add_list);
    down_read(&pci_bus_sem);
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_list))
        if (dev->subordinate &&
            (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS))
            __pci_bus_size_bridges(dev->subordinate, &add_list);
    up_read(&pci_bus_sem);
    __pci_bus_assign_resources(bus, &add_list, nullptr);
    drop_leftovers(&add_list);
}
}
