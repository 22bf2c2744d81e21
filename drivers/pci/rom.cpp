// Expansion ROMs: decoding turned on and off, the ROM mapped into the
// kernel, the true length of its image chain, firmware copies, and the
// release of a kernel copy at removal.
#include "pci.h"

#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/io.h>

namespace {

// Where firmware left the legacy video ROM.
constexpr phys_addr_t kShadowRomStart = 0xC0000;
constexpr size_t kShadowRomSize = 0x20000;

constexpr unsigned long kRomCopies = IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY;

// The fields of one image: signature, data structure pointer, and in the
// data structure its signature, length in 512-byte units and last flag.
constexpr unsigned int kImagePcirOffset = 24;
constexpr unsigned int kPcirLength = 16;
constexpr unsigned int kPcirIndicator = 21;
constexpr u8 kLastImage = 0x80;

}  // namespace

extern "C" {

int pci_enable_rom(pci_dev* pdev)
{
    resource* res = &pdev->resource[PCI_ROM_RESOURCE];
    if (!res->flags)
        return -1;

    pci_bus_region region;
    pcibios_resource_to_bus(pdev, &region, res);
    u32 rom_addr;
    pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
    rom_addr &= ~PCI_ROM_ADDRESS_MASK;
    rom_addr |= region.start | PCI_ROM_ADDRESS_ENABLE;
    pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
    return 0;
}

void pci_disable_rom(pci_dev* pdev)
{
    u32 rom_addr;
    pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
    rom_addr &= ~PCI_ROM_ADDRESS_ENABLE;
    pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}

// The bytes the chain of images really occupies, at most size.  Reads
// stay inside the mapping, and an image of length 0 ends the chain: a ROM
// with a bad chain cannot make the walk run past its end or forever.
size_t pci_get_rom_size(pci_dev* pdev, void __iomem* rom, size_t size)
{
    u8 __iomem* const start = static_cast<u8 __iomem*>(rom);
    u8 __iomem* const end = start + size;
    u8 __iomem* image = start;
    for (;;) {
        if (image + 2 > end)
            break;
        if (readb(image) != 0x55) {
            dev_err(&pdev->dev, "Invalid ROM contents\n");
            break;
        }
        if (readb(image + 1) != 0xAA || image + kImagePcirOffset + 2 > end)
            break;
        u8 __iomem* pds = image + (readb(image + kImagePcirOffset) | readb(image + kImagePcirOffset + 1) << 8);
        if (pds + kPcirIndicator + 1 > end)
            break;
        if (readb(pds) != 'P' || readb(pds + 1) != 'C' || readb(pds + 2) != 'I' || readb(pds + 3) != 'R')
            break;
        bool last = readb(pds + kPcirIndicator) & kLastImage;
        unsigned int length = readb(pds + kPcirLength) | readb(pds + kPcirLength + 1) << 8;
        image += length * 512;
        if (last || length == 0 || image >= end)
            break;
    }
    return min((size_t)(image - start), size);
}

void __iomem* pci_map_rom(pci_dev* pdev, size_t* size)
{
    resource* res = &pdev->resource[PCI_ROM_RESOURCE];
    phys_addr_t start;

    if (res->flags & IORESOURCE_ROM_SHADOW) {
        start = kShadowRomStart;
        *size = kShadowRomSize;
    } else {
        if (res->flags & kRomCopies) {
            *size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
            return (void __iomem*)(unsigned long)pci_resource_start(pdev, PCI_ROM_RESOURCE);
        }
        if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
            return nullptr;
        start = pci_resource_start(pdev, PCI_ROM_RESOURCE);
        *size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
        if (*size == 0)
            return nullptr;
        if (pci_enable_rom(pdev))
            return nullptr;
    }

    void __iomem* rom = ioremap(start, *size);
    if (!rom) {
        if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW | IORESOURCE_ROM_COPY)))
            pci_disable_rom(pdev);
        return nullptr;
    }
    *size = pci_get_rom_size(pdev, rom, *size);
    return rom;
}

void pci_unmap_rom(pci_dev* pdev, void __iomem* rom)
{
    resource* res = &pdev->resource[PCI_ROM_RESOURCE];
    if (res->flags & kRomCopies)
        return;
    iounmap(rom);
    // Decoding someone else asked for stays on.
    if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
        pci_disable_rom(pdev);
}

void __iomem* pci_platform_rom(pci_dev* pdev, size_t* size)
{
    if (pdev->rom && pdev->romlen) {
        *size = pdev->romlen;
        return (void __iomem*)__va(pdev->rom);
    }
    return nullptr;
}

void pci_cleanup_rom(pci_dev* pdev)
{
    resource* res = &pdev->resource[PCI_ROM_RESOURCE];
    if (res->flags & IORESOURCE_ROM_COPY) {
        kfree((void*)(unsigned long)res->start);
        res->flags &= ~IORESOURCE_ROM_COPY;
        res->start = 0;
        res->end = 0;
    }
}

}  // extern "C"

EXPORT_SYMBOL_GPL(pci_enable_rom);
EXPORT_SYMBOL_GPL(pci_disable_rom);
EXPORT_SYMBOL(pci_map_rom);
EXPORT_SYMBOL(pci_unmap_rom);
EXPORT_SYMBOL(pci_platform_rom);
