// Expansion ROMs.  Only the release of a kernel copy at removal is built;
// mapping and reading ROMs come with the ROM access functions.
#include "pci.h"

#include <drelm/slab.h>

extern "C" void pci_cleanup_rom(pci_dev* pdev)
{
    resource* res = &pdev->resource[PCI_ROM_RESOURCE];
    if (res->flags & IORESOURCE_ROM_COPY) {
        kfree((void*)(unsigned long)res->start);
        res->flags &= ~IORESOURCE_ROM_COPY;
        res->start = 0;
        res->end = 0;
    }
}
