// Error recovery of a bound PCI serial card (the emulator's card, bound at
// start-up): a frozen channel suspends the ports and asks for a reset, the
// reset enables the card again, resume brings the ports back; a permanent
// failure disconnects.
#include <drelm/ktest.h>
#include <drelm/pci.h>

namespace {

KTEST_STAGE(KTEST_LATE, pci_serial, error_recovery)
{
    pci_dev* dev = pci_get_device(0x1e9b, 0x7c51, nullptr);
    KASSERT_TRUE(dev != nullptr);
    if (!KEXPECT_TRUE(dev->driver != nullptr && dev->driver->err_handler != nullptr)) {
        pci_dev_put(dev);
        return;
    }
    const pci_error_handlers* eh = dev->driver->err_handler;
    KEXPECT_TRUE(pci_is_enabled(dev));

    KEXPECT_EQ(eh->error_detected(dev, pci_channel_io_perm_failure), (pci_ers_result_t)PCI_ERS_RESULT_DISCONNECT);
    KEXPECT_TRUE(pci_is_enabled(dev));  // a lost card is left as it is

    KEXPECT_EQ(eh->error_detected(dev, pci_channel_io_frozen), (pci_ers_result_t)PCI_ERS_RESULT_NEED_RESET);
    KEXPECT_FALSE(pci_is_enabled(dev));
    KEXPECT_EQ(eh->slot_reset(dev), (pci_ers_result_t)PCI_ERS_RESULT_RECOVERED);
    KEXPECT_TRUE(pci_is_enabled(dev));
    eh->resume(dev);
    pci_dev_put(dev);
}

}  // namespace
