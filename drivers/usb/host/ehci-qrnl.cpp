// The SoC's USB block: one EHCI controller with an OHCI companion per
// port, bound here as platform devices; the probe and remove routines are
// shared by both controller kinds.
#include <asm/delay.h>
#include <asm/io.h>
#include <drelm/bitops.h>
#include <drelm/clk.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/irqflags.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include "ehci.h"
#include "qrnl-usb.h"

namespace {

// One clock for the whole block; the clock code counts the enables.
clk* usb_clk;

} // namespace

extern "C" {

int qrnl_usb_probe(platform_device* pdev, const char* bus_name, const hc_driver* driver)
{
    if (usb_disabled())
        return -ENODEV;
    // The first probe looks the clock up and later ones reuse the pointer, but each probe adds an
    // enable of its own.
    if (!usb_clk)
        usb_clk = clk_get(nullptr, "usb");
    // Must come before usb_add_hcd, which calls the reset hook and so touches registers. Each
    // failure below leaves through err_clk, which takes this enable back.
    clk_enable(usb_clk);

    int retval;
    resource* res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!res) {
        printk(KERN_ERR "platform_get_resource error.\n");
        retval = -ENODEV;
        goto err_clk;
    }
    {
        // The inner block ends the scope of irq, hcd and len before err_clk, since C++ forbids a
        // goto that jumps over an initialisation into its scope.
        int irq = platform_get_irq(pdev, 0);
        if (irq < 0) {
            printk(KERN_ERR "platform_get_irq error.\n");
            retval = -ENODEV;
            goto err_clk;
        }
        usb_hcd* hcd = usb_create_hcd(driver, &pdev->dev, bus_name);
        if (!hcd) {
            printk(KERN_ERR "Failed to create hcd");
            retval = -ENOMEM;
            goto err_clk;
        }
        // The resource's end is inclusive: 0x1000 to 0x10ff is 0x100 bytes.
        u32 len = res->end - res->start + 1;
        hcd->regs = ioremap_nocache(res->start, len);
        hcd->rsrc_start = res->start;
        hcd->rsrc_len = len;
        retval = usb_add_hcd(hcd, irq, IRQ_REQ_DISABLED);
        if (retval) {
            printk(KERN_ERR "Failed to add hcd");
            iounmap(hcd->regs);
            usb_put_hcd(hcd);
            goto err_clk;
        }
    }
    return 0;
err_clk:
    clk_disable(usb_clk);
    return retval;
}
EXPORT_SYMBOL(qrnl_usb_probe);

int qrnl_usb_remove(platform_device* pdev)
{
    usb_hcd* hcd = (usb_hcd*)platform_get_drvdata(pdev);
    clk_disable(usb_clk);
    usb_remove_hcd(hcd);
    // The mapping goes first because usb_put_hcd may free the hcd that holds regs.
    iounmap(hcd->regs);
    usb_put_hcd(hcd);
    return 0;
}
EXPORT_SYMBOL(qrnl_usb_remove);

// disable_irq also waits for a running handler, so none is reading registers when the clock stops.
// The cleared flag then turns away paths that test it, such as intr_submit and ehci_qrnl_shutdown.
void qrnl_usb_suspend(usb_hcd* hcd)
{
    disable_irq(hcd->irq);
    clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    clk_disable(usb_clk);
}
EXPORT_SYMBOL(qrnl_usb_suspend);

// Reverses the order of qrnl_usb_suspend: the clock runs before the flag admits register users,
// and the interrupt comes back last.
void qrnl_usb_resume(usb_hcd* hcd)
{
    clk_enable(usb_clk);
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
    enable_irq(hcd->irq);
}
EXPORT_SYMBOL(qrnl_usb_resume);

int ehci_qrnl_reset(usb_hcd* hcd)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    ehci->cap_regs = (u8 __iomem*)hcd->regs;
    // The low byte of the first capability word is the length of that bank; a word of 0x01000020
    // puts op_regs 0x20 bytes above cap_regs.
    ehci->op_regs = ehci->cap_regs + (ehci_cap_readl(ehci, EHCI_CAP_LENGTH) & 0xff);
    ehci->hcsparams_copy = ehci_cap_readl(ehci, EHCI_CAP_HCSPARAMS);

    ehci_writel(ehci, CMD_RESET, EHCI_USBCMD);
    for (int i = 0; i < 10; i++)
        udelay(1000);
    // Vendor set-up values of the block.
    ehci_writel(ehci, 0x00800040, 0x84);
    ehci_writel(ehci, 0x00000001, 0x8c);

    ehci->release_number = 0x20;
    (void)ehci_halt(ehci);
    return ehci_init(hcd);
}

void ehci_qrnl_shutdown(usb_hcd* hcd)
{
    if (HCD_HW_ACCESSIBLE(hcd))
        ehci_shutdown(hcd);
}

// A port-status read that ends a resume is done just after a microframe
// boundary.
int ehci_qrnl_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength)
{
    ehci_hcd* ehci = hcd_to_ehci(hcd);
    unsigned ports = HCS_N_PORTS(ehci->hcsparams_copy);
    // wIndex counts ports from 1. Refusing 0 and values above the port count keeps the
    // port_deadline index in range: with 2 ports only indexes 0 and 1 are reached.
    if (typeReq != GetPortStatus || wIndex < 1 || wIndex > ports)
        return ehci_hub_control(hcd, typeReq, wValue, wIndex, buf, wLength);
    unsigned long deadline = ehci->port_deadline[wIndex - 1];
    // The timed path is for a port whose deadline is set and has passed while PORT_RESUME is still
    // on; all else goes straight to the common handler.
    if (!deadline || time_before(jiffies, deadline) ||
        !(ehci_readl(ehci, ehci_portsc_off(wIndex - 1)) & PORT_RESUME))
        return ehci_hub_control(hcd, typeReq, wValue, wIndex, buf, wLength);

    // Interrupts stay off until the function returns, so no handler on this CPU can delay the port
    // access after the boundary has been found.
    irq_save_guard irq;
    // A halted or vanished controller never moves FRINDEX: give up after
    // two microframes.
    u32 frame = ehci_readl(ehci, EHCI_FRINDEX);
    // A microframe lasts 125 microseconds, so 250 turns of about 1 microsecond span two; a change
    // of FRINDEX ends the wait earlier.
    for (int limit = 250; limit > 0; limit--) {
        u32 now = ehci_readl(ehci, EHCI_FRINDEX);
        if (now != frame)
            break;
        udelay(1);
    }
    udelay(5);
    return ehci_hub_control(hcd, typeReq, wValue, wIndex, buf, wLength);
}

// hcd_priv_size reserves the space behind usb_hcd that hcd_to_ehci uses as the ehci_hcd. Reset,
// shutdown and hub_control are this block's own hooks; the rest are the common EHCI routines.
const hc_driver ehci_qrnl_hc_driver = {
    .description = "ehci_hcd",
    .product_desc = "Quarnell STB EHCI",
    .hcd_priv_size = EHCI_PRIV_SIZE,
    .irq = ehci_irq,
    .flags = HCD_MEMORY | HCD_USB2,
    .reset = ehci_qrnl_reset,
    .start = ehci_run,
    .stop = ehci_stop,
    .shutdown = ehci_qrnl_shutdown,
    .get_frame_number = ehci_get_frame,
    .urb_enqueue = ehci_urb_enqueue,
    .urb_dequeue = ehci_urb_dequeue,
    .endpoint_disable = ehci_endpoint_disable,
    .endpoint_reset = ehci_endpoint_reset,
    .hub_status_data = ehci_hub_status_data,
    .hub_control = ehci_qrnl_hub_control,
    .relinquish_port = ehci_relinquish_port,
    .port_handed_over = ehci_port_handed_over,
    .clear_tt_buffer_complete = ehci_clear_tt_buffer_complete,
};

} // extern "C"

namespace {

int ehci_hcd_qrnl_probe(platform_device* pdev) { return qrnl_usb_probe(pdev, "ehci_hcd", &ehci_qrnl_hc_driver); }

platform_driver ehci_hcd_qrnl_driver = {
    .probe = ehci_hcd_qrnl_probe,
    .remove = qrnl_usb_remove,
    .shutdown = usb_hcd_platform_shutdown,
    .driver = {.name = "ehci-qrnl"},
};

int __init ehci_hcd_init()
{
    if (usb_disabled())
        return -ENODEV;
    printk(KERN_INFO "%s: USB 2.0 'Enhanced' Host Controller (EHCI) Driver\n", "ehci_hcd");
    // Set before registration, which may probe a device at once, and cleared again if registration
    // fails.
    set_bit(USB_EHCI_LOADED, &usb_hcds_loaded);
    if (test_bit(USB_UHCI_LOADED, &usb_hcds_loaded) || test_bit(USB_OHCI_LOADED, &usb_hcds_loaded))
        printk(KERN_WARNING "Warning! ehci_hcd should always be loaded before uhci_hcd and ohci_hcd, not "
                            "after\n");
    int retval = platform_driver_register(&ehci_hcd_qrnl_driver);
    if (retval)
        clear_bit(USB_EHCI_LOADED, &usb_hcds_loaded);
    return retval;
}
// The companions start after their EHCI controllers: this file is linked
// before the OHCI glue.
device_initcall(ehci_hcd_init);

[[maybe_unused]] void ehci_hcd_cleanup()
{
    platform_driver_unregister(&ehci_hcd_qrnl_driver);
    clear_bit(USB_EHCI_LOADED, &usb_hcds_loaded);
}

} // namespace
