// "pci=off" leaves both host bridges alone: no bus, no function.
#include <drelm/ktest.h>
#include <drelm/pci.h>

KTEST_STAGE(KTEST_LATE, pci_off, no_buses_no_functions)
{
    KEXPECT_EQ(pci_find_next_bus(nullptr), (pci_bus*)nullptr);
    KEXPECT_TRUE(no_pci_devices());
    KEXPECT_EQ(pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr), (pci_dev*)nullptr);
}
