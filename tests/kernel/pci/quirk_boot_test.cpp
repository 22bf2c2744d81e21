// Fixups on the emulator's test functions booted with other makers' ids:
// what they wrote to the functions' configuration space, the class sysfs
// shows, and the flags they left for drivers.
#include "../devmodel/devmodel_fixture.h"

#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/pci.h>

namespace {

// A byte of the configuration space of the function in a slot of bus 0.
int config_byte(int slot, int off)
{
    pci_dev* d = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(slot, 0));
    if (!d)
        return -ENODEV;
    u8 b = 0;
    const int rc = pci_read_config_byte(d, off, &b);
    pci_dev_put(d);
    return rc ? -EIO : b;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, pci_quirk_boot, fixups_of_booted_functions)
{
    // Slot 5: a serial card with a parallel port is no longer a serial one.
    pci_dev* netmos = pci_get_device(0x9710, 0x9845, nullptr);
    KASSERT_TRUE(netmos);
    KEXPECT_GT(dmt::attr_read(&netmos->dev.kobj, "class", dmt::page), 0);
    KEXPECT_STREQ(dmt::page, "0x078002\n");
    pci_dev_put(netmos);

    // Slot 6: a Triton host bridge limits peer-to-peer transfers.
    KEXPECT_TRUE(pci_pci_problems & PCIPCI_TRITON);

    // Slot 7: the SiS SMBus enabled by clearing bit 4 of register 0x77.
    KEXPECT_EQ(config_byte(7, 0x77), 0x03);

    // Slot 9: a board's AC97 functions unhidden; the south bridge sets the
    // V-Link range.
    KEXPECT_EQ(config_byte(9, 0x50), 0x01);
    KEXPECT_EQ(via_vlink_dev_lo, 15);
}
