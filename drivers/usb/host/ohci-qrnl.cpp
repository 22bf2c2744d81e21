// The SoC's OHCI companion controllers as platform devices.
#include <asm/delay.h>
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include "ohci.h"
#include "qrnl-usb.h"

extern "C" {

int ohci_qrnl_reset(usb_hcd* hcd)
{
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    spin_lock_init(&ohci->lock);
    INIT_LIST_HEAD(&ohci->queued_urbs);
    ohci->state_change_after = jiffies;
    ohci_distrust_firmware = false;
    return ohci_init(ohci);
}

void ohci_qrnl_shutdown(usb_hcd* hcd)
{
    if (!HCD_HW_ACCESSIBLE(hcd))
        return;
    ohci_hcd* ohci = hcd_to_ohci(hcd);
    ohci_writel(ohci, ~0u, OHCI_INTRDISABLE);
    ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
    (void)ohci_readl(ohci, OHCI_CMDSTATUS);
    udelay(10);
    ohci_writel(ohci, ohci->frame_interval, OHCI_FMINTERVAL);
}

const hc_driver ohci_qrnl_hc_driver = {
    .description = "ohci_hcd",
    .product_desc = "Quarnell STB OHCI",
    .hcd_priv_size = OHCI_PRIV_SIZE,
    .irq = ohci_irq,
    .flags = HCD_MEMORY | HCD_USB11,
    .reset = ohci_qrnl_reset,
    .start = ohci_qrnl_start,
    .stop = ohci_stop,
    .shutdown = ohci_qrnl_shutdown,
    .get_frame_number = ohci_get_frame,
    .urb_enqueue = ohci_urb_enqueue,
    .urb_dequeue = ohci_urb_dequeue,
    .endpoint_disable = ohci_endpoint_disable,
    .hub_status_data = ohci_hub_status_data,
    .hub_control = ohci_hub_control,
};

} // extern "C"

namespace {

int ohci_hcd_qrnl_probe(platform_device* pdev) { return qrnl_usb_probe(pdev, "ohci_hcd", &ohci_qrnl_hc_driver); }

platform_driver ohci_hcd_qrnl_driver = {
    .probe = ohci_hcd_qrnl_probe,
    .remove = qrnl_usb_remove,
    .shutdown = usb_hcd_platform_shutdown,
    .driver = {.name = "ohci-qrnl"},
};

int __init ohci_hcd_mod_init()
{
    if (usb_disabled())
        return -ENODEV;
    printk(KERN_INFO "%s: USB 1.1 'Open' Host Controller (OHCI) Driver\n", "ohci_hcd");
    set_bit(USB_OHCI_LOADED, &usb_hcds_loaded);
    int retval = platform_driver_register(&ohci_hcd_qrnl_driver);
    if (retval)
        clear_bit(USB_OHCI_LOADED, &usb_hcds_loaded);
    return retval;
}
device_initcall(ohci_hcd_mod_init);

[[maybe_unused]] void ohci_hcd_mod_exit()
{
    platform_driver_unregister(&ohci_hcd_qrnl_driver);
    clear_bit(USB_OHCI_LOADED, &usb_hcds_loaded);
}

} // namespace
