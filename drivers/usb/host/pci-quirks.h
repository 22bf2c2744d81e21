// USB host controllers on a PCI bus: taking them from the boot firmware
// during enumeration, and the chipset routines their drivers call.
#pragma once

#include <drelm/types.h>

struct pci_dev;

extern "C" {
void quirk_usb_early_handoff(pci_dev* pdev);
void uhci_reset_hc(pci_dev* pdev, unsigned long base);
int uhci_check_and_reset_hc(pci_dev* pdev, unsigned long base);
int usb_amd_find_chipset_info(void);
void usb_amd_dev_put(void);
void usb_amd_quirk_pll_disable(void);
void usb_amd_quirk_pll_enable(void);
bool usb_is_intel_switchable_xhci(pci_dev* pdev);
bool usb_is_intel_ppt_switchable_xhci(pci_dev* pdev);
bool usb_is_intel_lpt_switchable_xhci(pci_dev* pdev);
void usb_enable_xhci_ports(pci_dev* xhci_pdev);
void usb_disable_xhci_ports(pci_dev* xhci_pdev);
}
