// Placing one resource of a function: the bus window that can hold it, a
// claim of the address it has, a new address with the right alignment, a
// resource grown in place, the BAR written with the result, and the
// decoding a driver's resources need.
#include "pci.h"

#include <asm/pci.h>
#include <drelm/errno.h>

#define PCI_CLASS_BRIDGE_HOST 0x0600
#define PCI_CLASS_BRIDGE_CARDBUS 0x0607

extern "C" {
// No firmware address is known for any BAR on this platform.
resource_size_t pcibios_retrieve_fw_addr(pci_dev*, int) { return 0; }

resource_size_t pci_cardbus_resource_alignment(resource* res)
{
    if (res->flags & IORESOURCE_IO)
        return pci_cardbus_io_size;
    if (res->flags & IORESOURCE_MEM)
        return pci_cardbus_mem_size;
    return 0;
}

resource* pci_find_parent_resource(const pci_dev* dev, resource* res)
{
    resource* best = nullptr;
    pci_for_each_bus_resource(dev->bus, [&](resource* r, int) {
        // A resource at 0 has no address yet and fits anywhere.
        if (res->start && !(res->start >= r->start && res->end <= r->end))
            return false;
        if ((res->flags ^ r->flags) & (IORESOURCE_IO | IORESOURCE_MEM))
            return false;
        if (!((res->flags ^ r->flags) & IORESOURCE_PREFETCH)) {
            best = r;
            return true;
        }
        // A prefetchable resource may go into a non-prefetchable window,
        // never the other way round.
        if (r->flags & IORESOURCE_PREFETCH)
            return false;
        if (!best)
            best = r;
        return false;
    });
    return best;
}

int pci_claim_resource(pci_dev* dev, int resno)
{
    resource* res = &dev->resource[resno];
    resource* root = pci_find_parent_resource(dev, res);
    if (!root) {
        dev_info(&dev->dev, "no compatible bridge window for %pR\n", res);
        return -EINVAL;
    }
    resource* conflict = request_resource_conflict(root, res);
    if (conflict) {
        dev_info(&dev->dev, "address space collision: %pR conflicts with %s %pR\n", res, conflict->name,
                 conflict);
        return -EBUSY;
    }
    return 0;
}

int pci_resource_bar(pci_dev* dev, int resno, int* type)
{
    if (resno < PCI_ROM_RESOURCE) {
        *type = 0;  // a BAR
        return PCI_BASE_ADDRESS_0 + 4 * resno;
    }
    if (resno == PCI_ROM_RESOURCE) {
        *type = 1;  // the ROM
        return dev->rom_base_reg;
    }
    dev_err(&dev->dev, "BAR %d: invalid resource\n", resno);
    return 0;
}

void pci_update_resource(pci_dev* dev, int resno)
{
    resource* res = dev->resource + resno;
    // An unimplemented BAR, the upper half of a 64-bit one, or a fixed range.
    if (!res->flags || (res->flags & IORESOURCE_PCI_FIXED))
        return;

    pci_bus_region region;
    pcibios_resource_to_bus(dev, &region, res);
    u32 newval = region.start | (res->flags & 0xf);
    u32 mask = (res->flags & IORESOURCE_IO) ? (u32)PCI_BASE_ADDRESS_IO_MASK : (u32)PCI_BASE_ADDRESS_MEM_MASK;
    int type;
    int reg = pci_resource_bar(dev, resno, &type);
    if (!reg)
        return;
    if (type) {
        if (!(res->flags & IORESOURCE_ROM_ENABLE))
            return;
        newval |= PCI_ROM_ADDRESS_ENABLE;
    }

    // A 64-bit BAR is written in two halves; it must not decode in between.
    bool disable = (res->flags & IORESOURCE_MEM_64) && !dev->mmio_always_on;
    u16 cmd = 0;
    if (disable) {
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
    }
    u32 check;
    pci_write_config_dword(dev, reg, newval);
    pci_read_config_dword(dev, reg, &check);
    if ((newval ^ check) & mask)
        dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, newval, check);
    if (res->flags & IORESOURCE_MEM_64) {
        u32 high = 0;
        pci_write_config_dword(dev, reg + 4, high);
        pci_read_config_dword(dev, reg + 4, &check);
        if (check != high)
            dev_err(&dev->dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, high, check);
    }
    if (disable)
        pci_write_config_word(dev, PCI_COMMAND, cmd);
}
}

static resource_size_t pci_resource_alignment(pci_dev* dev, resource* res)
{
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
        return pci_cardbus_resource_alignment(res);
    return resource_alignment(res);
}

static int __pci_assign_resource(pci_bus* bus, pci_dev* dev, int resno, resource_size_t size,
                                 resource_size_t align)
{
    resource* res = dev->resource + resno;
    resource_size_t min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;
    int ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pcibios_align_resource, dev);
    // A prefetchable resource may fall back to a non-prefetchable window.
    if (ret < 0 && (res->flags & IORESOURCE_PREFETCH))
        ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
    return ret;
}

static int _pci_assign_resource(pci_dev* dev, int resno, resource_size_t size, resource_size_t min_align)
{
    pci_bus* bus = dev->bus;
    int ret;
    // Behind a subtractive-decode bridge the bus above decodes too.
    while ((ret = __pci_assign_resource(bus, dev, resno, size, min_align))) {
        if (!bus->parent || !bus->self->transparent)
            break;
        bus = bus->parent;
    }
    if (ret) {
        resource* res = &dev->resource[resno];
        const char* type = "unknown";
        if (res->flags & IORESOURCE_MEM)
            type = (res->flags & IORESOURCE_PREFETCH) ? "mem pref" : "mem";
        else if (res->flags & IORESOURCE_IO)
            type = "io";
        dev_info(&dev->dev, "BAR %d: can't assign %s (size %#llx)\n", resno, type,
                 (unsigned long long)resource_size(res));
    }
    return ret;
}

static int pci_revert_fw_address(resource* res, pci_dev* dev, int resno, resource_size_t size)
{
    resource_size_t start = pcibios_retrieve_fw_addr(dev, resno);
    if (!start)
        return 1;
    resource_size_t old_start = res->start, old_end = res->end;
    res->start = start;
    res->end = start + size - 1;
    dev_info(&dev->dev, "BAR %d: trying firmware assignment %pR\n", resno, res);
    resource* root = pci_find_parent_resource(dev, res);
    if (!root)
        root = (res->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
    resource* conflict = request_resource_conflict(root, res);
    if (conflict) {
        dev_info(&dev->dev, "BAR %d: %pR conflicts with %s %pR\n", resno, res, conflict->name, conflict);
        res->start = old_start;
        res->end = old_end;
        return 1;
    }
    return 0;
}

extern "C" {
int pci_dev_resource_alignment(pci_dev* dev, resource* res, resource_size_t* align)
{
    *align = pci_resource_alignment(dev, res);
    return 0;
}

int pci_assign_resource(pci_dev* dev, int resno)
{
    resource* res = dev->resource + resno;
    resource_size_t align = pci_resource_alignment(dev, res);
    if (!align) {
        dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
        return -EINVAL;
    }
    resource_size_t size = resource_size(res);
    int ret = _pci_assign_resource(dev, resno, size, align);
    if (ret < 0)
        ret = pci_revert_fw_address(res, dev, resno, size);
    if (!ret) {
        res->flags &= ~IORESOURCE_STARTALIGN;
        dev_info(&dev->dev, "BAR %d: assigned %pR\n", resno, res);
        if (resno < PCI_BRIDGE_RESOURCES)
            pci_update_resource(dev, resno);
    }
    return ret;
}

int pci_reassign_resource(pci_dev* dev, int resno, resource_size_t addsize, resource_size_t min_align)
{
    resource* res = dev->resource + resno;
    if (!res->parent) {
        dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR \n", resno, res);
        return -EINVAL;
    }
    resource_size_t new_size = resource_size(res) + addsize;
    int ret = _pci_assign_resource(dev, resno, new_size, min_align);
    if (!ret) {
        res->flags &= ~IORESOURCE_STARTALIGN;
        dev_info(&dev->dev, "BAR %d: reassigned %pR\n", resno, res);
        if (resno < PCI_BRIDGE_RESOURCES)
            pci_update_resource(dev, resno);
    }
    return ret;
}

int pci_enable_resources(pci_dev* dev, int mask)
{
    u16 cmd, old_cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    old_cmd = cmd;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!(mask & (1 << i)))
            continue;
        resource* r = &dev->resource[i];
        if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
            continue;
        if (!r->parent) {
            dev_err(&dev->dev, "device not available (can't reserve %pR)\n", r);
            return -EINVAL;
        }
        if (r->flags & IORESOURCE_IO)
            cmd |= PCI_COMMAND_IO;
        if (r->flags & IORESOURCE_MEM)
            cmd |= PCI_COMMAND_MEMORY;
    }
    if (cmd != old_cmd) {
        dev_info(&dev->dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return 0;
}

// Every base above its limit: the bridge forwards no memory cycles.
void pci_disable_bridge_window(pci_dev* dev)
{
    dev_info(&dev->dev, "disabling bridge mem windows\n");
    pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
    pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}
}
