// Glue between the SoC's USB block and the EHCI and OHCI drivers.
#pragma once

#include <drelm/usb/hcd.h>

struct platform_device;

extern "C" {
int qrnl_usb_probe(platform_device* pdev, const char* bus_name, const hc_driver* driver);
int qrnl_usb_remove(platform_device* pdev);
void qrnl_usb_suspend(usb_hcd* hcd);
void qrnl_usb_resume(usb_hcd* hcd);

extern const hc_driver ehci_qrnl_hc_driver;
extern const hc_driver ohci_qrnl_hc_driver;
int ehci_qrnl_reset(usb_hcd* hcd);
void ehci_qrnl_shutdown(usb_hcd* hcd);
int ehci_qrnl_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
int ohci_qrnl_reset(usb_hcd* hcd);
void ohci_qrnl_shutdown(usb_hcd* hcd);
}
