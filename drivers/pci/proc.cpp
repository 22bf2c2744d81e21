// The /proc/bus/pci tree of functions.  The tree itself is not built yet:
// until it is, a function's entry cannot be attached, and detaching
// finds nothing to remove.
#include "pci.h"

#include <drelm/errno.h>

static bool proc_initialized;

extern "C" {
int pci_proc_attach_device(pci_dev*)
{
    if (!proc_initialized)
        return -EACCES;
    return 0;
}

int pci_proc_detach_device(pci_dev* dev)
{
    dev->procent = nullptr;
    return 0;
}

int pci_proc_detach_bus(pci_bus* bus)
{
    bus->procdir = nullptr;
    return 0;
}
}
