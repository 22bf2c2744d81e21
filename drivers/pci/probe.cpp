// Enumeration: root buses from the host bridges the platform hands over,
// every slot and function of a bus, each function's header (identity,
// class, interrupt, BAR sizes, expansion ROM, configuration-space size),
// registration with the device model, and making functions visible to
// drivers.
#include "pci.h"

#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/timer.h>

// Builds the tree of buses and functions from configuration reads. A root bus is registered first
// and takes over the caller's windows; pci_scan_child_bus then probes its slots, and a function
// that answers is set up, fixed up, listed on its bus and registered with driver matching held
// off. Bridges found there are scanned in turn. Drivers may bind only in pci_bus_add_devices,
// which on a rescan runs after resources are assigned. The is_added flags tell new functions and
// buses from known ones, so first scans and rescans share one path.
#define PCI_CLASS_BRIDGE_HOST 0x0600
#define PCI_CLASS_BRIDGE_PCI 0x0604
#define PCI_CLASS_BRIDGE_CARDBUS 0x0607
#define PCI_CLASS_STORAGE_IDE 0x0101

extern "C" {
LIST_HEAD(pci_root_buses);
DECLARE_RWSEM(pci_bus_sem);
unsigned int pci_flags;

// The default bus-number window of root buses made without a list.
static resource busn_resource = {0, 255, "PCI busn", IORESOURCE_BUS, nullptr, nullptr, nullptr};

device_type pci_dev_type = {};

int pcibios_root_bridge_prepare(pci_host_bridge*) { return 0; }
int pcibios_add_device(pci_dev*) { return 0; }
void pcibios_resource_survey_bus(pci_bus*) {}
}

// ---- Buses and host bridges ------------------------------------------------

static void release_pcibus_dev(device* dev)
{
    // Runs when the last reference to the bus device goes. The put_device pairs with the
    // get_device in pci_create_root_bus, so a host bridge outlives its root bus record.
    pci_bus* bus = to_pci_bus(dev);
    if (bus->bridge)
        put_device(bus->bridge);
    pci_bus_remove_resources(bus);
    kfree(bus);
}

device_class pcibus_class = {
    .name = "pci_bus",
    .dev_release = release_pcibus_dev,
};

static void pci_release_bus_bridge_dev(device* dev)
{
    pci_host_bridge* bridge = to_pci_host_bridge(dev);
    // Called before the windows are freed, so the callback still finds the bridge complete.
    if (bridge->release_fn)
        bridge->release_fn(bridge);
    pci_free_resource_list(&bridge->windows);
    kfree(bridge);
}

static pci_bus* pci_alloc_bus(void)
{
    auto* b = (pci_bus*)kzalloc(sizeof(pci_bus), GFP_KERNEL);
    if (!b)
        return nullptr;
    INIT_LIST_HEAD(&b->node);
    INIT_LIST_HEAD(&b->children);
    INIT_LIST_HEAD(&b->devices);
    INIT_LIST_HEAD(&b->slots);
    INIT_LIST_HEAD(&b->resources);
    b->max_bus_speed = PCI_SPEED_UNKNOWN;
    b->cur_bus_speed = PCI_SPEED_UNKNOWN;
    // Points into the record itself, so the name can be filled in later and lives as long as the
    // resource does.
    b->busn_res.name = b->name;
    return b;
}

extern "C" {
pci_host_bridge* pci_find_host_bridge(pci_bus* bus)
{
    // Only at the root is `bridge` the device embedded in a pci_host_bridge, so the conversion
    // below is valid only after climbing there.
    while (bus->parent)
        bus = bus->parent;
    return to_pci_host_bridge(bus->bridge);
}

// Used by the bridge code to make child buses.
pci_bus* pci_alloc_child_bus_record(void) { return pci_alloc_bus(); }

// On success the windows on `resources` belong to the host bridge and the caller's list is empty.
// On failure none has been moved and the caller still has to free them. A bus number already in
// use in the domain also gives null.
pci_bus* pci_create_root_bus(device* parent, int bus, pci_ops* ops, void* sysdata, list_head* resources)
{
    pci_bus* b = pci_alloc_bus();
    if (!b)
        return nullptr;
    b->sysdata = sysdata;
    b->ops = ops;
    b->number = (u8)bus;
    b->busn_res.start = bus;
    if (pci_find_bus(pci_domain_nr(b), bus)) {
        kfree(b);
        return nullptr;
    }

    auto* bridge = (pci_host_bridge*)kzalloc(sizeof(pci_host_bridge), GFP_KERNEL);
    if (!bridge) {
        kfree(b);
        return nullptr;
    }
    INIT_LIST_HEAD(&bridge->windows);
    bridge->bus = b;
    bridge->dev.parent = parent;
    bridge->dev.release = pci_release_bus_bridge_dev;
    dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bus);
    if (pcibios_root_bridge_prepare(bridge)) {
        kfree(bridge);
        kfree(b);
        return nullptr;
    }
    if (device_register(&bridge->dev)) {
        // Once registration was tried, the bridge has to go through its reference count and
        // release method. The bus device has not been initialized yet, so its record is simply
        // freed.
        put_device(&bridge->dev);
        kfree(b);
        return nullptr;
    }
    // The bus holds its own reference on the host bridge, dropped in release_pcibus_dev.
    b->bridge = get_device(&bridge->dev);

    b->dev.dev_class = &pcibus_class;
    b->dev.parent = b->bridge;
    dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bus);
    if (device_register(&b->dev)) {
        // The bus record goes with its device; its release drops the
        // reference on the host bridge, which then goes too.
        put_device(&b->dev);
        device_unregister(&bridge->dev);
        return nullptr;
    }

    if (parent)
        dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
    else
        printk(KERN_INFO "PCI host bridge to bus %s\n", dev_name(&b->dev));

    pci_host_bridge_window* window;
    pci_host_bridge_window* n;
    list_for_each_entry_safe(window, n, resources, list)
    {
        // Moved rather than copied, which is why the walk uses the safe iterator.
        list_move_tail(&window->list, &bridge->windows);
        resource* res = window->res;
        resource_size_t offset = window->offset;
        // A bus-number window supplies only the upper end; the lower end is the root bus itself. A
        // window of 0 to 255 with root bus 0x40 gives 0x40 to 0xff.
        if (res->flags & IORESOURCE_BUS)
            pci_bus_insert_busn_res(b, bus, (int)res->end);
        else
            pci_bus_add_resource(b, res, 0);
        char bus_addr[64];
        // The offset is what the CPU address exceeds the bus address by: a window starting at
        // 0xe0000000 with offset 0x60000000 is printed with bus address 0x80000000.
        if (offset) {
            const char* fmt = resource_type(res) == IORESOURCE_IO ? " (bus address [%#06llx-%#06llx])"
                                                                   : " (bus address [%#010llx-%#010llx])";
            snprintf(bus_addr, sizeof(bus_addr), fmt, (unsigned long long)(res->start - offset),
                     (unsigned long long)(res->end - offset));
        } else {
            bus_addr[0] = '\0';
        }
        dev_info(&b->dev, "root bus resource %pR%s\n", res, bus_addr);
    }

    // Listed only when its devices are registered and its windows in place, so a walk of the root
    // buses does not meet a half-made one.
    down_write(&pci_bus_sem);
    list_add_tail(&b->node, &pci_root_buses);
    up_write(&pci_bus_sem);
    return b;
}

pci_bus* pci_scan_root_bus(device* parent, int bus, pci_ops* ops, void* sysdata, list_head* resources)
{
    // Looked up before the root bus is made, because pci_create_root_bus empties the list.
    bool found = false;
    pci_host_bridge_window* window;
    list_for_each_entry(window, resources, list)
    {
        if (window->res->flags & IORESOURCE_BUS) {
            found = true;
            break;
        }
    }
    pci_bus* b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
    if (!b)
        return nullptr;
    if (!found) {
        dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
        pci_bus_insert_busn_res(b, bus, 255);
    }
    unsigned int max = pci_scan_child_bus(b);
    // Without a window the scan had every number up to 255 to use; now the range shrinks to what
    // was needed. A scan from bus 0 that reached bus 3 leaves 00 to 03.
    if (!found)
        pci_bus_update_busn_res_end(b, (int)max);
    pci_bus_add_devices(b);
    return b;
}

// Scans but does not let drivers bind; the caller has to follow with pci_bus_add_devices, as
// pci_scan_bus does.
pci_bus* pci_scan_bus_parented(device* parent, int bus, pci_ops* ops, void* sysdata)
{
    // May live on the stack: either the entries move to the host bridge or they are freed below,
    // so nothing stays linked to this head.
    LIST_HEAD(resources);
    pci_add_resource(&resources, &ioport_resource);
    pci_add_resource(&resources, &iomem_resource);
    pci_add_resource(&resources, &busn_resource);
    pci_bus* b = pci_create_root_bus(parent, bus, ops, sysdata, &resources);
    if (b)
        pci_scan_child_bus(b);
    else
        pci_free_resource_list(&resources);
    return b;
}

pci_bus* pci_scan_bus(int bus, pci_ops* ops, void* sysdata)
{
    pci_bus* b = pci_scan_bus_parented(nullptr, bus, ops, sysdata);
    if (b)
        pci_bus_add_devices(b);
    return b;
}
}

// ---- Functions ----------------------------------------------------------------

extern "C" pci_dev* pci_alloc_dev(pci_bus* bus)
{
    auto* dev = (pci_dev*)kzalloc(sizeof(pci_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    INIT_LIST_HEAD(&dev->bus_list);
    INIT_LIST_HEAD(&dev->saved_cap_space);
    dev->dev.type = &pci_dev_type;
    dev->bus = bus;
    return dev;
}

// Reads vendor and device id in one access and reports whether a function answers, leaving the ids
// in *l with the vendor in the low half. With crs_timeout 0 a function that asks for a retry
// counts as absent at once.
extern "C" bool pci_bus_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int crs_timeout)
{
    if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
        return false;
    // Empty slots and broken bridges answer with one of these.
    if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
        return false;
    // Configuration Request Retry: the function is still starting up.
    int delay = 1;
    while (*l == 0xffff0001) {
        if (!crs_timeout)
            return false;
        // Sleeps of 1, 2, 4 ms and so on. With the 60000 ms that pci_scan_device passes, the last
        // sleep is 32768 ms; the delay is then 65536, over the limit, and the slot is given up
        // after about 65 seconds in all.
        msleep(delay);
        delay *= 2;
        if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
            return false;
        if (delay > crs_timeout) {
            printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
                   PCI_SLOT(devfn), PCI_FUNC(devfn));
            return false;
        }
    }
    return true;
}

static void set_pcie_port_type(pci_dev* pdev)
{
    int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
    if (!pos)
        return;
    pdev->is_pcie = 1;
    pdev->pcie_cap = (u8)pos;
    u16 reg16;
    pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
    pdev->pcie_flags_reg = reg16;
    pci_read_config_word(pdev, pos + PCI_EXP_DEVCAP, &reg16);
    // An encoded size, 128 bytes shifted left by the value: 0 means 128 bytes and 2 means 512.
    pdev->pcie_mpss = reg16 & PCI_EXP_DEVCAP_PAYLOAD;
}

static void set_pcie_hotplug_bridge(pci_dev* pdev)
{
    u32 reg32;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
    if (reg32 & PCI_EXP_SLTCAP_HPC)
        pdev->is_hotplug_bridge = 1;
}

static void pci_read_irq(pci_dev* dev)
{
    u8 irq;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
    dev->pin = irq;
    // Pin 0 means the function uses no interrupt. The line register is then not read, and irq ends
    // up 0.
    if (irq)
        pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
    dev->irq = irq;
}

// Size of a BAR from the value read back after the sizing write; 0 when
// the register holds no BAR.
static u64 pci_size(u64 base, u64 maxbase, u64 mask)
{
    u64 size = mask & maxbase;
    if (!size)
        return 0;
    // The lowest writable bit gives the size, and the result is the size less one, ready to be
    // added to a base. A read-back of 0xffff0000 gives 0x10000 and so 0xffff. A memory register
    // stuck at 0xd0000000 gives 0x0fffffff, which with the base leaves bit 29 clear, so it is
    // rejected below.
    size = (size & ~(size - 1)) - 1;
    // A register that ignored the sizing write, or one whose bits beyond
    // the size are not writable, is no BAR.
    if (base == maxbase && ((base | size) & mask) != mask)
        return 0;
    return size;
}

static unsigned long decode_bar(u32 bar)
{
    // The low bits of the register stay in the flags beside the IORESOURCE bits. A value of
    // 0xe000000c has bit 0 clear for memory, type bits 0x4 for 64-bit and bit 3 for prefetchable,
    // so it gets all three of IORESOURCE_MEM, IORESOURCE_MEM_64 and IORESOURCE_PREFETCH.
    if ((bar & PCI_BASE_ADDRESS_SPACE) == PCI_BASE_ADDRESS_SPACE_IO)
        return (bar & ~PCI_BASE_ADDRESS_IO_MASK) | IORESOURCE_IO;
    unsigned long flags = (bar & ~PCI_BASE_ADDRESS_MEM_MASK) | IORESOURCE_MEM;
    if (flags & PCI_BASE_ADDRESS_MEM_PREFETCH)
        flags |= IORESOURCE_PREFETCH;
    if ((bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
        flags |= IORESOURCE_MEM_64;
    return flags;
}

// Unknown means the kind is decoded from the register. The other value is used for the expansion
// ROM, where the caller has already set the resource type.
enum { pci_bar_unknown = 0, pci_bar_mem32 = 1 };

// Finds a BAR's size by writing ones and seeing which bits stick, then puts the old value back.
// The result is the number of extra registers used, which pci_read_bases adds to its index.
extern "C" int __pci_read_base(pci_dev* dev, int type, resource* res, unsigned int pos)
{
    u32 l, sz, mask;
    u16 orig_cmd = 0;
    pci_bus_region region;
    bool bar_too_big = false, bar_disabled = false, is64 = false;

    mask = type ? (u32)PCI_ROM_ADDRESS_MASK : ~0u;
    // While the BAR holds the sizing pattern the function would answer at an address that is not
    // its own, so decoding is off until the end. For functions marked mmio_always_on the command
    // register is left alone.
    if (!dev->mmio_always_on) {
        pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
        pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~(PCI_COMMAND_MEMORY | PCI_COMMAND_IO));
    }
    res->name = pci_name(dev);

    pci_read_config_dword(dev, pos, &l);
    pci_write_config_dword(dev, pos, l | mask);
    pci_read_config_dword(dev, pos, &sz);
    pci_write_config_dword(dev, pos, l);

    // Zero means no bit can be written, and all ones is what a read without an answer gives;
    // neither describes a BAR.
    if (!sz || sz == 0xffffffff)
        goto fail;
    if (l == 0xffffffff)
        l = 0;

    if (type == pci_bar_unknown) {
        res->flags = decode_bar(l) | IORESOURCE_SIZEALIGN;
        if (res->flags & IORESOURCE_IO) {
            l &= PCI_BASE_ADDRESS_IO_MASK;
            // The upper 16 bits are left out since an I/O BAR need not implement them. Read-backs
            // of 0xffffffe1 and 0x0000ffe1 both reduce to 0xffe0, a range of 32 ports.
            mask = PCI_BASE_ADDRESS_IO_MASK & 0xffff;
        } else {
            l &= PCI_BASE_ADDRESS_MEM_MASK;
            mask = (u32)PCI_BASE_ADDRESS_MEM_MASK;
        }
    } else {
        // Only the enable bit is taken from the register; the rest of the flags come from
        // pci_read_bases.
        res->flags |= (l & IORESOURCE_ROM_ENABLE);
        l &= PCI_ROM_ADDRESS_MASK;
        mask = (u32)PCI_ROM_ADDRESS_MASK;
    }

    if (res->flags & IORESOURCE_MEM_64) {
        is64 = true;
        // Holds the low halves already read while l and sz are reused for the upper register. The
        // halves are then joined, since the lowest writable bit may lie in either.
        u64 l64 = l, sz64 = sz, mask64 = mask | (u64)~0u << 32;
        pci_read_config_dword(dev, pos + 4, &l);
        pci_write_config_dword(dev, pos + 4, ~0u);
        pci_read_config_dword(dev, pos + 4, &sz);
        pci_write_config_dword(dev, pos + 4, l);
        l64 |= (u64)l << 32;
        sz64 |= (u64)sz << 32;
        sz64 = pci_size(l64, sz64, mask64);
        if (!sz64)
            goto fail;
        // sz64 is the size less one: a 4 GB BAR gives 0xffffffff and passes, an 8 GB one gives
        // 0x1ffffffff and is refused.
        if (sz64 > 0x100000000ULL) {
            bar_too_big = true;
            goto fail;
        }
        if (l) {
            // Placed above 4 GB, out of reach: move it down to 0 to be
            // assigned anew.
            pci_write_config_dword(dev, pos, 0);
            pci_write_config_dword(dev, pos + 4, 0);
            region.start = 0;
            // Starting from 0, the end alone carries the size, which is what a later assignment
            // needs.
            region.end = (resource_size_t)sz64;
            bar_disabled = true;
        } else {
            region.start = (resource_size_t)l64;
            region.end = (resource_size_t)(l64 + sz64);
        }
        pcibios_bus_to_resource(dev, res, &region);
    } else {
        sz = (u32)pci_size(l, sz, mask);
        if (!sz)
            goto fail;
        region.start = l;
        region.end = l + sz;
        pcibios_bus_to_resource(dev, res, &region);
    }
    goto out;

fail:
    // Zero flags mark the resource slot as unused. The jump here comes after the registers were
    // written back, so the command register can be restored next.
    res->flags = 0;
out:
    if (!dev->mmio_always_on)
        pci_write_config_word(dev, PCI_COMMAND, orig_cmd);
    if (bar_too_big)
        dev_err(&dev->dev, "reg %x: can't handle 64-bit BAR\n", pos);
    if (res->flags && !bar_disabled)
        dev_printk(KERN_DEBUG, &dev->dev, "reg %x: %pR\n", pos, res);
    // The upper register of a 64-bit BAR is never read as a BAR of its own,
    // even when the BAR itself is unusable.
    return is64 ? 1 : 0;
}

static void pci_read_bases(pci_dev* dev, unsigned int howmany, int rom)
{
    for (unsigned int pos = 0; pos < howmany; pos++) {
        resource* res = &dev->resource[pos];
        unsigned int reg = PCI_BASE_ADDRESS_0 + (pos << 2);
        // Steps over the upper half of a 64-bit BAR: one at index 0 (register 0x10) returns 1, and
        // the loop goes on at index 2 (register 0x18), leaving resource 1 empty.
        pos += __pci_read_base(dev, pci_bar_unknown, res, reg);
    }
    if (rom) {
        resource* res = &dev->resource[PCI_ROM_RESOURCE];
        dev->rom_base_reg = (u8)rom;
        // Set beforehand because the ROM register does not say what kind of resource it is.
        res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_CACHEABLE |
                     IORESOURCE_SIZEALIGN;
        __pci_read_base(dev, pci_bar_mem32, res, rom);
    }
}

// A fixed legacy range of an IDE channel in compatibility mode.
static void legacy_ide_range(pci_dev* dev, int resno, resource_size_t start, resource_size_t end)
{
    pci_bus_region region = {start, end};
    resource* res = &dev->resource[resno];
    // Replaces whatever pci_read_bases found for this slot; the fixed flag marks a range that must
    // stay where it is.
    res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
    pcibios_bus_to_resource(dev, res, &region);
}

extern "C" int pci_cfg_space_size_ext(pci_dev* dev)
{
    u32 status;
    // Reads the first dword beyond the conventional 256 bytes. A failed access or all ones means
    // that nothing lies there.
    if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffff)
        return PCI_CFG_SPACE_SIZE;
    return PCI_CFG_SPACE_EXP_SIZE;
}

extern "C" int pci_cfg_space_size(pci_dev* dev)
{
    // Host bridges are probed directly, without first looking for a capability that promises
    // extended space.
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST)
        return pci_cfg_space_size_ext(dev);
    if (!pci_is_pcie(dev)) {
        int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
        if (!pos)
            return PCI_CFG_SPACE_SIZE;
        u32 status;
        pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
        // Of the PCI-X functions, only those capable of 266 or 533 MHz are probed for extended
        // space; the others keep the conventional size.
        if (!(status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ)))
            return PCI_CFG_SPACE_SIZE;
    }
    return pci_cfg_space_size_ext(dev);
}

// Fills the record from the function's header. -EIO makes the caller discard it. A class that
// contradicts the header type is milder: the function is kept with class 0, and its interrupt and
// BARs are not read.
extern "C" int pci_setup_device(pci_dev* dev)
{
    u8 hdr_type;
    if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
        return -EIO;

    dev->sysdata = dev->bus->sysdata;
    dev->dev.parent = dev->bus->bridge;
    dev->dev.bus = &pci_bus_type;
    // Bit 7 is the multi-function flag and the rest selects the layout: 0x81 is a bridge header on
    // a multi-function device.
    dev->hdr_type = hdr_type & 0x7f;
    dev->multifunction = !!(hdr_type & 0x80);
    dev->error_state = pci_channel_io_normal;
    // Comes before pci_cfg_space_size, which treats PCI Express functions differently from others.
    set_pcie_port_type(dev);

    pci_slot* slot;
    list_for_each_entry(slot, &dev->bus->slots, list)
    {
        if ((int)PCI_SLOT(dev->devfn) == slot->number)
            dev->slot = slot;
    }
    dev->dma_mask = 0xffffffffull;

    dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
                 PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));

    u32 class_;
    pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_);
    // The low byte is the revision and the upper three are the class: 0x01018a02 gives revision
    // 0x02 and class 0x01018a, whose upper 16 bits, 0x0101, mean IDE.
    dev->revision = class_ & 0xff;
    dev->class_ = class_ >> 8;
    dev_printk(KERN_DEBUG, &dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device,
               dev->hdr_type, dev->class_);

    dev->cfg_size = pci_cfg_space_size(dev);
    // Not read from the function yet. An unknown state equals no real one, so a first request for
    // D0 is not mistaken for one already met.
    dev->current_state = PCI_UNKNOWN;

    // Early fixups may change the class and the registers read below.
    pci_fixup_device(pci_fixup_early, dev);
    class_ = dev->class_ >> 8;

    switch (dev->hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
        if (class_ == PCI_CLASS_BRIDGE_PCI)
            goto bad;
        pci_read_irq(dev);
        pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
        pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
        if (class_ == PCI_CLASS_STORAGE_IDE) {
            // Channels in compatibility mode decode the legacy ports.
            u8 progif;
            pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
            // Bit 0 speaks for the primary channel and bit 2 for the secondary. A value of 0x8a
            // has both clear, so resources 0 to 3 all become legacy ranges.
            if ((progif & 1) == 0) {
                legacy_ide_range(dev, 0, 0x1f0, 0x1f7);
                legacy_ide_range(dev, 1, 0x3f6, 0x3f6);
            }
            if ((progif & 4) == 0) {
                legacy_ide_range(dev, 2, 0x170, 0x177);
                legacy_ide_range(dev, 3, 0x376, 0x376);
            }
        }
        break;

    case PCI_HEADER_TYPE_BRIDGE: {
        if (class_ != PCI_CLASS_BRIDGE_PCI)
            goto bad;
        pci_read_irq(dev);
        // Programming interface 1, as in class 0x060401, marks a bridge that also forwards
        // addresses nobody else claims.
        dev->transparent = ((dev->class_ & 0xff) == 1);
        // This header has room for two BARs where the normal one has six, and its ROM register
        // sits at another offset.
        pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
        set_pcie_hotplug_bridge(dev);
        // A bridge header has no subsystem fields of its own; without this capability both ids
        // stay zero.
        int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
        if (pos) {
            pci_read_config_word(dev, pos + PCI_SSVID_VENDOR_ID, &dev->subsystem_vendor);
            pci_read_config_word(dev, pos + PCI_SSVID_DEVICE_ID, &dev->subsystem_device);
        }
        break;
    }

    case PCI_HEADER_TYPE_CARDBUS:
        if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
            goto bad;
        pci_read_irq(dev);
        pci_read_bases(dev, 1, 0);
        pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
        break;

    default:
        dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
        return -EIO;

    bad:
        dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_,
                dev->hdr_type);
        dev->class_ = 0;
    }
    return 0;
}

static void pci_init_capabilities(pci_dev* dev)
{
    // Buffers come first, so that the function can be saved as soon as the rest of its setup is
    // done.
    pci_allocate_cap_save_buffers(dev);
    pci_pm_init(dev);
    pci_vpd_pci22_init(dev);
    pci_configure_ari(dev);
    pci_enable_acs(dev);
}

// From here on the record belongs to the device's reference count, started by device_initialize
// and ended through pci_release_dev. Failures of the later steps only warn, so the function stays
// on the bus list and the caller is not told.
extern "C" void pci_device_add(pci_dev* dev, pci_bus* bus)
{
    device_initialize(&dev->dev);
    dev->dev.release = pci_release_dev;
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.dma_parms = &dev->dma_parms;
    // Starting limits for DMA: 32-bit addresses, and segments of at most 64 KB that do not cross a
    // 4 GB boundary.
    dev->dev.coherent_dma_mask = 0xffffffffull;
    pci_set_dma_max_seg_size(dev, 65536);
    pci_set_dma_seg_boundary(dev, 0xffffffff);

    // Runs before the capabilities are set up, so that pci_pm_init and the others work with the
    // corrected function.
    pci_fixup_device(pci_fixup_header, dev);
    pci_reassigndev_resource_alignment(dev);
    dev->state_saved = false;
    pci_init_capabilities(dev);

    down_write(&pci_bus_sem);
    list_add_tail(&dev->bus_list, &bus->devices);
    up_write(&pci_bus_sem);

    int ret = pcibios_add_device(dev);
    WARN_ON(ret < 0);
    // Drivers may bind only once the function is made visible.
    dev->match_driver = false;
    ret = device_add(&dev->dev);
    WARN_ON(ret < 0);
    pci_proc_attach_device(dev);
}

static pci_dev* pci_scan_device(pci_bus* bus, int devfn)
{
    u32 l;
    if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000))
        return nullptr;
    pci_dev* dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->devfn = devfn;
    dev->vendor = l & 0xffff;
    dev->device = (l >> 16) & 0xffff;
    if (pci_setup_device(dev)) {
        // Freed directly because device_initialize has not run yet, so there is no reference count
        // to drop.
        kfree(dev);
        return nullptr;
    }
    return dev;
}

extern "C" pci_dev* pci_scan_single_device(pci_bus* bus, int devfn)
{
    pci_dev* dev = pci_get_slot(bus, devfn);
    if (dev) {
        // The list on the bus keeps the function, and the returned pointer carries no reference in
        // either case. Finding a known function here is what lets a rescan pass over it.
        pci_dev_put(dev);
        return dev;
    }
    dev = pci_scan_device(bus, devfn);
    if (!dev)
        return nullptr;
    pci_device_add(dev, bus);
    return dev;
}

// The next function number to probe after `fn`, or 0 when the walk ends;
// `dev` is the function just scanned (null when absent).
static unsigned int next_fn(pci_bus* bus, pci_dev* dev, unsigned int fn)
{
    if (bus->self && bus->self->ari_enabled) {
        if (!dev)
            return 0;
        int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
        if (!pos)
            return 0;
        u16 cap;
        pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
        unsigned int next = PCI_ARI_CAP_NFN(cap);
        // The chain has to rise: a next number at or below the current one ends the walk, so a
        // looping list cannot keep it going forever.
        return next > fn ? next : 0;
    }
    if (dev && !dev->multifunction)
        return 0;
    // Without ARI all eight numbers are tried and gaps are passed over, since an absent function
    // does not end the walk. After 7 the remainder is 0, which stops it.
    return (fn + 1) % 8;
}

// Below a root port, and a downstream port unless told otherwise, only
// device 0 exists.
static bool only_one_child(pci_bus* bus)
{
    pci_dev* parent = bus->self;
    if (!parent || !pci_is_pcie(parent))
        return false;
    if (pci_pcie_type(parent) == PCI_EXP_TYPE_ROOT_PORT)
        return true;
    if (pci_pcie_type(parent) == PCI_EXP_TYPE_DOWNSTREAM && !(pci_flags & PCI_SCAN_ALL_PCIE_DEVS))
        return true;
    return false;
}

extern "C" int pci_scan_slot(pci_bus* bus, int devfn)
{
    // Only the call for device 0 goes on; its other functions are still reached through the loop
    // below.
    if (only_one_child(bus) && devfn > 0)
        return 0;
    pci_dev* dev = pci_scan_single_device(bus, devfn);
    if (!dev)
        return 0;
    int nr = 0;
    // On a rescan known functions come back with is_added set, so the result counts new ones only.
    if (!dev->is_added)
        nr++;
    for (unsigned int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
        dev = pci_scan_single_device(bus, devfn + fn);
        if (dev) {
            if (!dev->is_added)
                nr++;
            // Set by hand because a function above 0 may lack the flag in its own header, and
            // next_fn would then end the walk early.
            dev->multifunction = 1;
        }
    }
    return nr;
}

extern "C" unsigned int pci_scan_child_bus(pci_bus* bus)
{
    // Highest bus number so far. It passes through the pci_scan_bridge calls below, so a bus
    // without bridges returns its own number.
    unsigned int max = bus->busn_res.start;
    // Steps through the 32 device numbers by their function 0: 0x00, 0x08 and so on up to 0xf8.
    // pci_scan_slot finds the other functions.
    for (unsigned int devfn = 0; devfn < 0x100; devfn += 8)
        pci_scan_slot(bus, devfn);

    // Keeps the fixup from running again on a rescan. Root buses are marked here; child buses get
    // the mark in pci_bus_add_devices.
    if (!bus->is_added) {
        pcibios_fixup_bus(bus);
        if (pci_is_root_bus(bus))
            bus->is_added = 1;
    }

    // Bridges whose numbers firmware left are scanned in pass 0, the
    // others are numbered in pass 1.
    for (int pass = 0; pass < 2; pass++) {
        pci_dev* dev;
        list_for_each_entry(dev, &bus->devices, bus_list)
        {
            if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
                max = pci_scan_bridge(bus, dev, max, pass);
        }
    }
    return max;
}

// ---- Making functions visible -----------------------------------------------

extern "C" int pci_bus_add_device(pci_dev* dev)
{
    pci_fixup_device(pci_fixup_final, dev);
    pci_create_sysfs_dev_files(dev);
    // Lifts the hold that pci_device_add placed on matching, so it has to come before
    // device_attach. The final fixups and the sysfs files are in place by then, before a driver
    // can take the function.
    dev->match_driver = true;
    int retval = device_attach(&dev->dev);
    WARN_ON(retval < 0);
    // Set whatever device_attach returned: a function without a driver still counts as added and
    // is not offered again by later walks.
    dev->is_added = 1;
    return 0;
}

extern "C" void pci_bus_add_devices(const pci_bus* bus)
{
    pci_dev* dev;
    // Two walks, so that all functions of this bus are added before any behind its bridges; a
    // bridge is thus ready before its children.
    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        if (dev->is_added)
            continue;
        pci_bus_add_device(dev);
    }
    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        // The first walk has just added whatever was missing, so a function not marked here means
        // the list changed in between.
        BUG_ON(!dev->is_added);
        pci_bus* child = dev->subordinate;
        if (!child)
            continue;
        // Descends even into a bus that was added before, because a rescan may have found new
        // functions further down.
        pci_bus_add_devices(child);
        if (child->is_added)
            continue;
        child->is_added = 1;
    }
}

// The order matters: new functions are found, given resources and have their bridges enabled
// before drivers bind, since a driver expects its BARs to be usable when it starts. Returns the
// highest bus number found.
extern "C" unsigned int pci_rescan_bus(pci_bus* bus)
{
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bus_resources(bus);
    pci_enable_bridges(bus);
    pci_bus_add_devices(bus);
    return max;
}

// Takes a bridge, which must have a subordinate bus, and hands the bridge itself to the resource
// step instead of the bus. As in pci_rescan_bus, drivers bind only after that step.
extern "C" unsigned int pci_rescan_bus_bridge_resize(pci_dev* bridge)
{
    pci_bus* bus = bridge->subordinate;
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bridge_resources(bridge);
    pci_bus_add_devices(bus);
    return max;
}
