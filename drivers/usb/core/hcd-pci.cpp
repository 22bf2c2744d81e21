// PCI host-controller glue: probe, remove and shutdown bodies for
// controller drivers whose device is a PCI function.
#include <asm/io.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/interrupt.h>
#include <drelm/ioport.h>
#include <drelm/irqflags.h>
#include <drelm/kernel.h>
#include <drelm/pci.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>
#include "hcd-pci.h"

namespace {

bool is_usb3(const hc_driver* driver) { return (driver->flags & HCD_MASK) == HCD_USB3; }

void release_window(usb_hcd* hcd)
{
    if (hcd->driver->flags & HCD_MEMORY) {
        iounmap(hcd->regs);
        release_mem_region(hcd->rsrc_start, hcd->rsrc_len);
    } else {
        release_region(hcd->rsrc_start, hcd->rsrc_len);
    }
}

} // namespace

extern "C" {

int usb_hcd_pci_probe(pci_dev* dev, const pci_device_id* id)
{
    if (usb_disabled())
        return -ENODEV;
    if (!id)
        return -EINVAL;
    const hc_driver* driver = (const hc_driver*)id->driver_data;
    if (!driver)
        return -EINVAL;
    if (pci_enable_device(dev) < 0)
        return -ENODEV;
    dev->current_state = PCI_D0;

    int retval;
    usb_hcd* hcd = nullptr;
    if (!is_usb3(driver) && !dev->irq) {
        dev_err(&dev->dev, "Found HC with no IRQ. Check BIOS/PCI %s setup!\n", pci_name(dev));
        retval = -ENODEV;
        goto disable_pci;
    }
    hcd = usb_create_hcd(driver, &dev->dev, pci_name(dev));
    if (!hcd) {
        retval = -ENOMEM;
        goto disable_pci;
    }
    if (driver->flags & HCD_MEMORY) {
        hcd->rsrc_start = pci_resource_start(dev, 0);
        hcd->rsrc_len = pci_resource_len(dev, 0);
        if (!request_mem_region(hcd->rsrc_start, hcd->rsrc_len, driver->description)) {
            retval = -EBUSY;
            goto put_hcd;
        }
        hcd->regs = ioremap_nocache(hcd->rsrc_start, hcd->rsrc_len);
        if (!hcd->regs) {
            release_mem_region(hcd->rsrc_start, hcd->rsrc_len);
            retval = -EFAULT;
            goto put_hcd;
        }
    } else {
        int region;
        for (region = 0; region < PCI_ROM_RESOURCE; region++) {
            if (!(pci_resource_flags(dev, region) & IORESOURCE_IO))
                continue;
            hcd->rsrc_start = pci_resource_start(dev, region);
            hcd->rsrc_len = pci_resource_len(dev, region);
            if (request_region(hcd->rsrc_start, hcd->rsrc_len, driver->description))
                break;
        }
        if (region == PCI_ROM_RESOURCE) {
            retval = -EBUSY;
            goto put_hcd;
        }
    }
    pci_set_master(dev);
    retval = usb_add_hcd(hcd, is_usb3(driver) ? 0 : dev->irq, IRQ_REQ_SHARED);
    if (retval == 0)
        return 0;
    release_window(hcd);
put_hcd:
    usb_put_hcd(hcd);
disable_pci:
    pci_disable_device(dev);
    dev_err(&dev->dev, "init %s fail, %d\n", pci_name(dev), retval);
    return retval;
}
EXPORT_SYMBOL_GPL(usb_hcd_pci_probe);

void usb_hcd_pci_remove(pci_dev* dev)
{
    usb_hcd* hcd = (usb_hcd*)pci_get_drvdata(dev);
    if (!hcd)
        return;
    // One pass of the handler lets the driver notice vanished hardware.
    local_irq_disable();
    usb_hcd_irq(0, hcd);
    local_irq_enable();
    usb_remove_hcd(hcd);
    release_window(hcd);
    usb_put_hcd(hcd);
    pci_disable_device(dev);
}
EXPORT_SYMBOL_GPL(usb_hcd_pci_remove);

void usb_hcd_pci_shutdown(pci_dev* dev)
{
    usb_hcd* hcd = (usb_hcd*)pci_get_drvdata(dev);
    if (!hcd)
        return;
    if (HCD_HW_ACCESSIBLE(hcd) && hcd->driver->shutdown) {
        hcd->driver->shutdown(hcd);
        pci_disable_device(dev);
    }
}
EXPORT_SYMBOL_GPL(usb_hcd_pci_shutdown);

} // extern "C"
