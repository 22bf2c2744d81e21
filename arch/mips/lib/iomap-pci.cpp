// I/O cookies of PCI BARs: ports become addresses in their controller's I/O
// mapping, memory BARs are mapped uncached.
#include <asm/io.h>
#include <asm/pci.h>
#include <asm/pgtable-bits.h>
#include <drelm/kernel.h>
#include <drelm/pci.h>

extern "C" {
void __iomem* __pci_ioport_map(pci_dev* dev, unsigned long port, unsigned int)
{
    pci_controller* ctrl = (pci_controller*)dev->bus->sysdata;
    if (!ctrl->io_map_base) {
        pci_bus* bus = dev->bus;
        while (bus->parent)
            bus = bus->parent;
        ctrl->io_map_base = mips_io_port_base;
        printk(KERN_WARNING "io_map_base of root PCI bus %04x:%02x unset.  Trying to continue, but the "
                            "platform set-up must give every controller its I/O base.\n",
               pci_domain_nr(bus), bus->number);
        // With several domains a guess may address another controller's
        // ports.
        panic("To avoid data corruption io_map_base MUST be set with multiple PCI domains.");
    }
    return (void __iomem*)(ctrl->io_map_base + port);
}

void __iomem* pci_iomap(pci_dev* dev, int bar, unsigned long maxlen)
{
    resource_size_t start = pci_resource_start(dev, bar);
    resource_size_t len = pci_resource_len(dev, bar);
    unsigned long flags = pci_resource_flags(dev, bar);
    if (!len || !start)
        return nullptr;
    if (maxlen && len > maxlen)
        len = maxlen;
    if (flags & IORESOURCE_IO)
        return __pci_ioport_map(dev, start, len);
    if (flags & IORESOURCE_MEM) {
        void __iomem* p = plat_ioremap(start, len, _CACHE_UNCACHED);
        return p ? p : __ioremap(start, len, _CACHE_UNCACHED);
    }
    return nullptr;
}

void pci_iounmap(pci_dev* dev, void __iomem* addr)
{
    if (plat_iounmap(addr))
        return;
    // A port cookie lies inside the controller's I/O mapping, which stays.
    pci_controller* ctrl = (pci_controller*)dev->bus->sysdata;
    unsigned long a = (unsigned long)addr;
    if (ctrl->io_resource && a >= ctrl->io_map_base + ctrl->io_resource->start &&
        a <= ctrl->io_map_base + ctrl->io_resource->end)
        return;
    __iounmap(addr);
}
}
