// USB host controllers on PCI: every USB-class function is taken from the
// boot firmware (legacy keyboard emulation through SMIs) and quieted during
// enumeration, before any driver binds; plus the chipset routines that
// host-controller drivers call.
#include <asm/delay.h>
#include <asm/io.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/pci.h>
#include <drelm/pci_regs.h>
#include <drelm/printk.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include "pci-quirks.h"

namespace {

constexpr u32 CLASS_UHCI = 0x0c0300, CLASS_OHCI = 0x0c0310, CLASS_EHCI = 0x0c0320, CLASS_XHCI = 0x0c0330;

// UHCI.
constexpr int UHCI_USBLEGSUP = 0xc0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00, UHCI_USBLEGSUP_RO = 0x5040;
constexpr u16 UHCI_USBCMD_RUN = 0x0001, UHCI_USBCMD_HCRESET = 0x0002, UHCI_USBCMD_EGSM = 0x0008,
              UHCI_USBCMD_CONFIGURE = 0x0040, UHCI_USBINTR_RESUME = 0x0002;

// OHCI.
constexpr u32 OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRENABLE = 0x10, OHCI_INTRDISABLE = 0x14,
              OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_HCR = 1u << 0, OHCI_OCR = 1u << 3, OHCI_CTRL_IR = 1u << 8, OHCI_CTRL_RWC = 1u << 9,
              OHCI_HCFS = 3u << 6, OHCI_INTR_OC = 1u << 30;

// EHCI.
constexpr u32 EHCI_USBCMD = 0, EHCI_USBSTS = 4, EHCI_USBINTR = 8, EHCI_CONFIGFLAG = 0x40;
constexpr u32 EHCI_USBCMD_RUN = 1u << 0, EHCI_USBSTS_HALTED = 1u << 12;
constexpr u32 EHCI_USBLEGSUP_BIOS = 1u << 16;

// xHCI.
constexpr u32 XHCI_HCC_PARAMS = 0x10, XHCI_LEGACY_CONTROL_OFFSET = 4;
constexpr u32 XHCI_HC_BIOS_OWNED = 1u << 16, XHCI_HC_OS_OWNED = 1u << 24;
constexpr u32 XHCI_LEGACY_DISABLE_SMI = 0x000e1fee, XHCI_LEGACY_SMI_EVENTS = 0xe0000000u;
constexpr u32 XHCI_CMD_RUN = 1u << 0, XHCI_CMD_EIE = 1u << 2, XHCI_CMD_HSEIE = 1u << 3, XHCI_CMD_EWE = 1u << 10;
constexpr u32 XHCI_STS_HALT = 1u << 0, XHCI_STS_CNR = 1u << 11;

bool io_type_enabled(pci_dev* pdev, u16 mask)
{
    u16 cmd;
    return !pci_read_config_word(pdev, PCI_COMMAND, &cmd) && (cmd & mask);
}

bool mmio_resource_enabled(pci_dev* pdev, int idx)
{
    return pci_resource_start(pdev, idx) && io_type_enabled(pdev, PCI_COMMAND_MEMORY);
}

u8 __iomem* map_bar0(pci_dev* pdev)
{
    return (u8 __iomem*)ioremap_nocache(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0));
}

// Polls a register every delay_usec, at most usec in all, until
// (value & mask) == done.
int handshake(u8 __iomem* addr, u32 mask, u32 done, int wait_usec, int delay_usec)
{
    do {
        u32 result = readl(addr);
        if ((result & mask) == done)
            return 0;
        udelay(delay_usec);
        wait_usec -= delay_usec;
    } while (wait_usec > 0);
    return -ETIMEDOUT;
}

void quirk_usb_handoff_uhci(pci_dev* pdev)
{
    if (!io_type_enabled(pdev, PCI_COMMAND_IO))
        return;
    unsigned long base = 0;
    for (int i = 0; i < PCI_ROM_RESOURCE; i++)
        if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
            base = pci_resource_start(pdev, i);
            break;
        }
    if (base)
        uhci_check_and_reset_hc(pdev, base);
}

void quirk_usb_handoff_ohci(pci_dev* pdev)
{
    if (!mmio_resource_enabled(pdev, 0))
        return;
    u8 __iomem* base = map_bar0(pdev);
    if (!base)
        return;
    u32 control = readl(base + OHCI_CONTROL);
    if (control & OHCI_CTRL_IR) {
        int wait_time = 500;
        writel(OHCI_INTR_OC, base + OHCI_INTRENABLE);
        writel(OHCI_OCR, base + OHCI_CMDSTATUS);
        while (wait_time > 0 && (readl(base + OHCI_CONTROL) & OHCI_CTRL_IR)) {
            wait_time -= 10;
            msleep(10);
        }
        if (wait_time <= 0)
            dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", readl(base + OHCI_CONTROL));
    }
    writel(~0u, base + OHCI_INTRDISABLE);
    // Reset the bus unless the controller is in reset already.
    if (control & OHCI_HCFS) {
        writel(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
        (void)readl(base + OHCI_CONTROL);
        msleep(50);
    }
    u32 fminterval = readl(base + OHCI_FMINTERVAL);
    writel(OHCI_HCR, base + OHCI_CMDSTATUS);
    for (int cnt = 30; cnt > 0; cnt--) {
        if (!(readl(base + OHCI_CMDSTATUS) & OHCI_HCR))
            break;
        udelay(1);
    }
    writel(fminterval, base + OHCI_FMINTERVAL);
    iounmap(base);
}

void ehci_bios_handoff(pci_dev* pdev, u8 __iomem* op_reg_base, u32 cap, int offset)
{
    bool tried_handoff = false;
    if (cap & EHCI_USBLEGSUP_BIOS) {
        tried_handoff = true;
        pci_write_config_byte(pdev, offset + 3, 1);
    }
    int msec = 1000;
    while ((cap & EHCI_USBLEGSUP_BIOS) && tried_handoff && msec > 0) {
        msleep(10);
        msec -= 10;
        pci_read_config_dword(pdev, offset, &cap);
    }
    if (cap & EHCI_USBLEGSUP_BIOS) {
        dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
        pci_write_config_byte(pdev, offset + 2, 0);
    }
    // Firmware SMIs off.
    pci_write_config_dword(pdev, offset + 4, 0);
    // Ports go to the companions until the driver takes them.
    if (tried_handoff)
        writel(0, op_reg_base + EHCI_CONFIGFLAG);
}

void quirk_usb_disable_ehci(pci_dev* pdev)
{
    if (!mmio_resource_enabled(pdev, 0))
        return;
    u8 __iomem* base = map_bar0(pdev);
    if (!base)
        return;
    u8 __iomem* op_reg_base = base + readb(base);
    u32 hcc_params = readl(base + 8);
    int offset = (hcc_params >> 8) & 0xff;
    int count = 64;
    while (offset && --count) {
        u32 cap;
        pci_read_config_dword(pdev, offset, &cap);
        switch (cap & 0xff) {
        case 1:
            ehci_bios_handoff(pdev, op_reg_base, cap, offset);
            break;
        case 0:
            // Reserved: treat as the end of the chain.
            cap = 0;
            [[fallthrough]];
        default:
            dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
        }
        offset = (cap >> 8) & 0xff;
    }
    if (!count)
        dev_dbg(&pdev->dev, "EHCI: capability loop?\n");

    u32 val = readl(op_reg_base + EHCI_USBSTS);
    if (!(val & EHCI_USBSTS_HALTED)) {
        val = readl(op_reg_base + EHCI_USBCMD);
        writel(val & ~EHCI_USBCMD_RUN, op_reg_base + EHCI_USBCMD);
        for (int tries = 20; tries > 0; tries--) {
            writel(0x3f, op_reg_base + EHCI_USBSTS);
            udelay(100);
            val = readl(op_reg_base + EHCI_USBSTS);
            if (val == ~0u || (val & EHCI_USBSTS_HALTED))
                break;
        }
    }
    writel(0, op_reg_base + EHCI_USBINTR);
    writel(0x3f, op_reg_base + EHCI_USBSTS);
    iounmap(base);
}

void quirk_usb_handoff_xhci(pci_dev* pdev)
{
    if (!mmio_resource_enabled(pdev, 0))
        return;
    u32 len = pci_resource_len(pdev, 0);
    u8 __iomem* base = map_bar0(pdev);
    if (!base)
        return;

    u32 ext_cap_offset = (readl(base + XHCI_HCC_PARAMS) >> 16) << 2;
    for (;;) {
        if (ext_cap_offset + 4 > len) {
            dev_warn(&pdev->dev, "xHCI controller failing to respond");
            iounmap(base);
            return;
        }
        if (!ext_cap_offset)
            break;
        u32 val = readl(base + ext_cap_offset);
        if ((val & 0xff) == 1) {
            if (val & XHCI_HC_BIOS_OWNED) {
                writel(val | XHCI_HC_OS_OWNED, base + ext_cap_offset);
                if (handshake(base + ext_cap_offset, XHCI_HC_BIOS_OWNED, 0, 5000, 10)) {
                    dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
                    writel(val & ~XHCI_HC_BIOS_OWNED, base + ext_cap_offset);
                }
            }
            u32 ctl = readl(base + ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET);
            ctl &= XHCI_LEGACY_DISABLE_SMI;
            ctl |= XHCI_LEGACY_SMI_EVENTS;
            writel(ctl, base + ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET);
        }
        u32 next = (readl(base + ext_cap_offset) >> 8) & 0xff;
        ext_cap_offset = next ? ext_cap_offset + (next << 2) : 0;
    }

    if (usb_is_intel_switchable_xhci(pdev))
        usb_enable_xhci_ports(pdev);

    u8 __iomem* op_reg_base = base + (readl(base) & 0xff);
    if (handshake(op_reg_base + 4, XHCI_STS_CNR, 0, 5000, 10))
        dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n",
                 readl(op_reg_base + 4));
    u32 val = readl(op_reg_base);
    val &= ~(XHCI_CMD_RUN | XHCI_CMD_EIE | XHCI_CMD_HSEIE | XHCI_CMD_EWE);
    writel(val, op_reg_base);
    if (handshake(op_reg_base + 4, XHCI_STS_HALT, 1, 128 * 125, 125))
        dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n", 16000,
                 readl(op_reg_base + 4));
    iounmap(base);
}

struct amd_chipset_info {
    pci_dev* nb_dev;
    pci_dev* smbus_dev;
    int nb_type;
    int sb_type;
    int isoc_reqs;
    int probe_count;
    int probe_result;
};

amd_chipset_info amd_chipset;
DEFINE_SPINLOCK(amd_lock);

void usb_amd_quirk_pll(bool disable)
{
    spin_lock_irqsave_guard g(&amd_lock);
    if (disable) {
        if (++amd_chipset.isoc_reqs > 1)
            return;
    } else {
        if (--amd_chipset.isoc_reqs > 0)
            return;
    }

    u32 addr, val;
    if (amd_chipset.sb_type == 1 || amd_chipset.sb_type == 2) {
        outb(0xe0, 0xcd6);
        u8 addr_low = inb(0xcd7);
        outb(0xe1, 0xcd6);
        u8 addr_high = inb(0xcd7);
        addr = addr_high << 8 | addr_low;
    } else if (amd_chipset.sb_type == 3) {
        pci_read_config_dword(amd_chipset.smbus_dev, 0xf0, &addr);
    } else {
        return;
    }
    outl(0x30, addr + 0x00);
    outl(0x40, addr + 0x04);
    outl(0x34, addr + 0x00);
    val = inl(addr + 0x04);
    if (disable) {
        val &= ~0x08u;
        val |= (1u << 4) | (1u << 9);
    } else {
        val |= 0x08;
        val &= ~((1u << 4) | (1u << 9));
    }
    outl(val, addr + 0x04);

    pci_dev* nb = amd_chipset.nb_dev;
    if (nb && (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3)) {
        pci_write_config_dword(nb, 0xe0, 0x10040);
        pci_read_config_dword(nb, 0xe4, &val);
        val &= ~(1u | (1u << 3) | (1u << 4) | (1u << 9) | (1u << 12));
        val |= disable ? (1u << 4) | (1u << 9) : 1u | (1u << 3) | (1u << 12);
        pci_write_config_dword(nb, 0xe4, val);
        pci_write_config_dword(nb, 0xe0, 0x10002);
        pci_read_config_dword(nb, 0xe4, &val);
        val &= ~(1u << 8);
        if (!disable)
            val |= 1u << 8;
        pci_write_config_dword(nb, 0xe4, val);
    } else if (nb && amd_chipset.nb_type == 2) {
        for (u32 reg : {0x1100012u, 0x1100013u}) {
            pci_write_config_dword(nb, 0xe0, reg);
            pci_read_config_dword(nb, 0xe4, &val);
            if (disable)
                val &= ~(0x3fu << 7);
            else
                val |= 0x3fu << 7;
            pci_write_config_dword(nb, 0xe4, val);
        }
    }
}

} // namespace

extern "C" {

void uhci_reset_hc(pci_dev* pdev, unsigned long base)
{
    // Legacy routing and SMIs off, status bits cleared.
    pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
    outw(UHCI_USBCMD_HCRESET, base);
    mb();
    udelay(5);
    if (inw(base) & UHCI_USBCMD_HCRESET)
        dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
    outw(0, base + 4);
    outw(0, base);
}
EXPORT_SYMBOL_GPL(uhci_reset_hc);

int uhci_check_and_reset_hc(pci_dev* pdev, unsigned long base)
{
    u16 legsup;
    pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
    if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC))
        goto reset_needed;
    {
        u16 cmd = inw(base);
        if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM))
            goto reset_needed;
        u16 intr = inw(base + 4);
        if (intr & ~UHCI_USBINTR_RESUME)
            goto reset_needed;
    }
    return 0;
reset_needed:
    uhci_reset_hc(pdev, base);
    return 1;
}
EXPORT_SYMBOL_GPL(uhci_check_and_reset_hc);

void quirk_usb_early_handoff(pci_dev* pdev)
{
    if (pdev->vendor == 0x184e)
        return;
    if ((pdev->class_ & ~0x30u) != CLASS_UHCI)
        return;
    if (pci_enable_device(pdev) < 0) {
        dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
        return;
    }
    switch (pdev->class_) {
    case CLASS_UHCI:
        quirk_usb_handoff_uhci(pdev);
        break;
    case CLASS_OHCI:
        quirk_usb_handoff_ohci(pdev);
        break;
    case CLASS_EHCI:
        quirk_usb_disable_ehci(pdev);
        break;
    case CLASS_XHCI:
        quirk_usb_handoff_xhci(pdev);
        break;
    }
    pci_disable_device(pdev);
}

int usb_amd_find_chipset_info(void)
{
    unsigned long flags;
    amd_chipset_info info;
    int ret;

    spin_lock_irqsave(&amd_lock, flags);
    if (amd_chipset.probe_count > 0) {
        amd_chipset.probe_count++;
        ret = amd_chipset.probe_result;
        spin_unlock_irqrestore(&amd_lock, flags);
        return ret;
    }
    spin_unlock_irqrestore(&amd_lock, flags);

    memset(&info, 0, sizeof(info));
    info.smbus_dev = pci_get_device(0x1002, 0x4385, nullptr);
    if (info.smbus_dev) {
        u8 rev = info.smbus_dev->revision;
        if (rev >= 0x40)
            info.sb_type = 1;
        else if (rev >= 0x30 && rev <= 0x3b)
            info.sb_type = 3;
    } else {
        info.smbus_dev = pci_get_device(0x1022, 0x780b, nullptr);
        if (info.smbus_dev) {
            u8 rev = info.smbus_dev->revision;
            if (rev >= 0x11 && rev <= 0x18)
                info.sb_type = 2;
        }
    }
    if (info.sb_type == 0) {
        if (info.smbus_dev) {
            pci_dev_put(info.smbus_dev);
            info.smbus_dev = nullptr;
        }
        ret = 0;
    } else {
        info.nb_dev = pci_get_device(0x1022, 0x9601, nullptr);
        if (info.nb_dev) {
            info.nb_type = 1;
        } else {
            info.nb_dev = pci_get_device(0x1022, 0x1510, nullptr);
            if (info.nb_dev) {
                info.nb_type = 2;
            } else {
                info.nb_dev = pci_get_device(0x1022, 0x9600, nullptr);
                if (info.nb_dev)
                    info.nb_type = 3;
            }
        }
        ret = info.probe_result = 1;
        printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");
    }

    spin_lock_irqsave(&amd_lock, flags);
    if (amd_chipset.probe_count > 0) {
        // Another caller committed first: use its record.
        amd_chipset.probe_count++;
        ret = amd_chipset.probe_result;
        spin_unlock_irqrestore(&amd_lock, flags);
        if (info.nb_dev)
            pci_dev_put(info.nb_dev);
        if (info.smbus_dev)
            pci_dev_put(info.smbus_dev);
    } else {
        info.probe_count = 1;
        amd_chipset = info;
        spin_unlock_irqrestore(&amd_lock, flags);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(usb_amd_find_chipset_info);

void usb_amd_dev_put(void)
{
    unsigned long flags;
    spin_lock_irqsave(&amd_lock, flags);
    if (amd_chipset.probe_count <= 0 || --amd_chipset.probe_count > 0) {
        spin_unlock_irqrestore(&amd_lock, flags);
        return;
    }
    pci_dev* nb = amd_chipset.nb_dev;
    pci_dev* smbus = amd_chipset.smbus_dev;
    memset(&amd_chipset, 0, sizeof(amd_chipset));
    spin_unlock_irqrestore(&amd_lock, flags);
    if (nb)
        pci_dev_put(nb);
    if (smbus)
        pci_dev_put(smbus);
}
EXPORT_SYMBOL_GPL(usb_amd_dev_put);

void usb_amd_quirk_pll_disable(void) { usb_amd_quirk_pll(true); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_disable);

void usb_amd_quirk_pll_enable(void) { usb_amd_quirk_pll(false); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_enable);

bool usb_is_intel_ppt_switchable_xhci(pci_dev* pdev)
{
    return pdev->class_ == CLASS_XHCI && pdev->vendor == 0x8086 && pdev->device == 0x1e31;
}

bool usb_is_intel_lpt_switchable_xhci(pci_dev* pdev)
{
    return pdev->class_ == CLASS_XHCI && pdev->vendor == 0x8086 && (pdev->device & 0xefff) == 0x8c31;
}

bool usb_is_intel_switchable_xhci(pci_dev* pdev)
{
    return usb_is_intel_ppt_switchable_xhci(pdev) || usb_is_intel_lpt_switchable_xhci(pdev);
}
EXPORT_SYMBOL_GPL(usb_is_intel_switchable_xhci);

void usb_disable_xhci_ports(pci_dev* xhci_pdev)
{
    pci_write_config_dword(xhci_pdev, 0xd8, 0);
    pci_write_config_dword(xhci_pdev, 0xd0, 0);
}
EXPORT_SYMBOL_GPL(usb_disable_xhci_ports);

// This system has no xHCI driver: the ports stay with the EHCI controllers.
void usb_enable_xhci_ports(pci_dev* xhci_pdev)
{
    dev_warn(&xhci_pdev->dev, "CONFIG_USB_XHCI_HCD is turned off, defaulting to EHCI.\n");
    dev_warn(&xhci_pdev->dev, "USB 3.0 devices will work at USB 2.0 speeds.\n");
    usb_disable_xhci_ports(xhci_pdev);
}
EXPORT_SYMBOL_GPL(usb_enable_xhci_ports);

} // extern "C"

DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_ANY_ID, PCI_ANY_ID, 0x0c03, 8, quirk_usb_early_handoff);
