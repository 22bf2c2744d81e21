// The generic body of PCI host-controller drivers: a PCI function becomes
// a usb_hcd whose operations are the id's driver data.
#pragma once

struct pci_dev;
struct pci_device_id;

extern "C" {
int usb_hcd_pci_probe(pci_dev* dev, const pci_device_id* id);
void usb_hcd_pci_remove(pci_dev* dev);
void usb_hcd_pci_shutdown(pci_dev* dev);
}
