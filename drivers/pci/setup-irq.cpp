// Interrupt lines: every function's line assigned at start-up through the
// platform's swizzle and map callbacks, pin swizzling across bridges, and
// reports of interrupts a driver believes were lost.
#include "pci.h"

#include <drelm/bug.h>

static bool pci_ari_enabled(pci_bus* bus) { return bus->self && bus->self->ari_enabled; }

extern "C" {
void pcibios_update_irq(pci_dev* dev, int irq)
{
    dev_printk(KERN_DEBUG, &dev->dev, "assigning IRQ %02d\n", irq);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)irq);
}

void pci_fixup_irqs(u8 (*swizzle)(pci_dev*, u8*), int (*map_irq)(const pci_dev*, u8, u8))
{
    pci_dev* dev = nullptr;
    for_each_pci_dev(dev) {
        u8 pin;
        int irq = 0;
        pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
        // Only INTA-D exist; anything else is taken as INTA.
        if (pin > 4)
            pin = 1;
        if (pin) {
            u8 slot = swizzle(dev, &pin);
            irq = map_irq(dev, slot, pin);
            if (irq == -1)
                irq = 0;
        }
        dev->irq = irq;
        pcibios_update_irq(dev, irq);
    }
}

u8 pci_swizzle_interrupt_pin(const pci_dev* dev, u8 pin)
{
    int slot = pci_ari_enabled(dev->bus) ? 0 : PCI_SLOT(dev->devfn);
    return (u8)((((pin - 1) + slot) % 4) + 1);
}

int pci_get_interrupt_pin(pci_dev* dev, pci_dev** bridge)
{
    u8 pin = dev->pin;
    if (!pin)
        return -1;
    while (!pci_is_root_bus(dev->bus)) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    *bridge = dev;
    return pin;
}

u8 pci_common_swizzle(pci_dev* dev, u8* pinp)
{
    u8 pin = *pinp;
    while (!pci_is_root_bus(dev->bus)) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    *pinp = pin;
    return PCI_SLOT(dev->devfn);
}
}

// The bridge the interrupt came through: the function's upstream bridge, or
// for a function on a root bus the host bridge, which has no ids of its own.
static void pci_note_irq_problem(pci_dev* pdev, const char* reason)
{
    pci_dev* bridge = pdev->bus->self;
    const char* name = bridge ? pci_name(bridge) : dev_name(pdev->dev.parent);
    dev_err(&pdev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", name, bridge ? bridge->vendor : 0,
            bridge ? bridge->device : 0);
    dev_err(&pdev->dev, "%s\n", reason);
    dev_err(&pdev->dev, "Please report this problem, with the kernel log, to the kernel's developers.\n");
    WARN_ON(1);
}

extern "C" int pci_lost_interrupt(pci_dev* pdev)
{
    if (pdev->msix_enabled) {
        pci_note_irq_problem(pdev, "MSIX routing failure");
        return PCI_LOST_IRQ_DISABLE_MSIX;
    }
    if (pdev->msi_enabled) {
        pci_note_irq_problem(pdev, "MSI routing failure");
        return PCI_LOST_IRQ_DISABLE_MSI;
    }
    pci_note_irq_problem(pdev, "unknown cause (not MSI or ACPI)");
    return PCI_LOST_IRQ_NO_INFORMATION;
}
