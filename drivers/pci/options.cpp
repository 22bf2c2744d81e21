// The "pci=" boot words, and the forced alignment of memory BARs requested
// there or through the bus type's "resource_alignment" file.
#include "pci.h"

#include <asm/page.h>
#include <drelm/init.h>
#include <drelm/kstrtox.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

#define PCI_CLASS_BRIDGE_HOST 0x0600
#define PCI_CLASS_BRIDGE_PCI 0x0604

extern "C" {
int pci_domains_supported = 1;
}

static char resource_alignment_param[COMMAND_LINE_SIZE];
static DEFINE_SPINLOCK(resource_alignment_lock);

extern "C" {
resource_size_t pci_specified_resource_alignment(pci_dev* dev)
{
    resource_size_t align = 0;
    spin_lock(&resource_alignment_lock);
    const char* p = resource_alignment_param;
    while (*p) {
        int align_order, count = 0;
        // "[order@][domain:]bus:slot.function", separated by ';' or ','.
        if (sscanf(p, "%d%n", &align_order, &count) == 1 && p[count] == '@')
            p += count + 1;
        else
            align_order = -1;
        unsigned int seg, bus, slot, func;
        if (sscanf(p, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) != 4) {
            seg = 0;
            if (sscanf(p, "%x:%x.%x%n", &bus, &slot, &func, &count) != 3) {
                printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", p);
                break;
            }
        }
        p += count;
        if ((int)seg == pci_domain_nr(dev->bus) && bus == dev->bus->number && slot == PCI_SLOT(dev->devfn) &&
            func == PCI_FUNC(dev->devfn)) {
            align = align_order == -1 ? PAGE_SIZE : (resource_size_t)1 << align_order;
            break;
        }
        if (*p != ';' && *p != ',')
            break;
        p++;
    }
    spin_unlock(&resource_alignment_lock);
    return align;
}

void pci_reassigndev_resource_alignment(pci_dev* dev)
{
    resource_size_t align = pci_specified_resource_alignment(dev);
    if (!align)
        return;
    if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
        dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
        return;
    }
    dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    command &= ~PCI_COMMAND_MEMORY;
    pci_write_config_word(dev, PCI_COMMAND, command);
    for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
        resource* r = &dev->resource[i];
        if (!(r->flags & IORESOURCE_MEM))
            continue;
        resource_size_t size = resource_size(r);
        if (size < align) {
            size = align;
            dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i, (unsigned long long)size);
        }
        // Placed anew by the bus-wide assignment.
        r->start = 0;
        r->end = size - 1;
    }
    if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
        for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
            resource* r = &dev->resource[i];
            if (!(r->flags & IORESOURCE_MEM))
                continue;
            r->end = resource_size(r) - 1;
            r->start = 0;
        }
        pci_disable_bridge_window(dev);
    }
}

ssize_t pci_set_resource_alignment_param(const char* buf, size_t count)
{
    if (count > COMMAND_LINE_SIZE - 1)
        count = COMMAND_LINE_SIZE - 1;
    spin_lock(&resource_alignment_lock);
    strncpy(resource_alignment_param, buf, count);
    resource_alignment_param[count] = '\0';
    spin_unlock(&resource_alignment_lock);
    return count;
}

ssize_t pci_get_resource_alignment_param(char* buf, size_t size)
{
    spin_lock(&resource_alignment_lock);
    ssize_t count = snprintf(buf, size, "%s", resource_alignment_param);
    spin_unlock(&resource_alignment_lock);
    return count;
}
}

static ssize_t pci_resource_alignment_show(bus_type*, char* buf)
{
    return pci_get_resource_alignment_param(buf, PAGE_SIZE);
}

static ssize_t pci_resource_alignment_store(bus_type*, const char* buf, size_t count)
{
    return pci_set_resource_alignment_param(buf, count);
}

static BUS_ATTR(resource_alignment, 0644, pci_resource_alignment_show, pci_resource_alignment_store);

static int __init pci_resource_alignment_sysfs_init(void)
{
    return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);
}
late_initcall(pci_resource_alignment_sysfs_init);

extern "C" int __init pci_setup(char* str)
{
    while (str) {
        char* k = strchr(str, ',');
        if (k)
            *k++ = '\0';
        if (*str && (str = pcibios_setup(str)) && *str) {
            if (!strcmp(str, "nomsi") || !strcmp(str, "noaer")) {
                // MSI and error reporting are not built: nothing to turn off.
            } else if (!strncmp(str, "realloc=", 8)) {
                pci_realloc_get_opt(str + 8);
            } else if (!strncmp(str, "realloc", 7)) {
                static char on[] = "on";
                pci_realloc_get_opt(on);
            } else if (!strcmp(str, "nodomains")) {
                pci_domains_supported = 0;
            } else if (!strncmp(str, "noari", 5)) {
                pcie_ari_disabled = true;
            } else if (!strncmp(str, "cbiosize=", 9)) {
                pci_cardbus_io_size = (unsigned long)memparse(str + 9, &str);
            } else if (!strncmp(str, "cbmemsize=", 10)) {
                pci_cardbus_mem_size = (unsigned long)memparse(str + 10, &str);
            } else if (!strncmp(str, "resource_alignment=", 19)) {
                pci_set_resource_alignment_param(str + 19, strlen(str + 19));
            } else if (!strncmp(str, "ecrc=", 5)) {
                // End-to-end CRC policy is not built.
            } else if (!strncmp(str, "hpiosize=", 9)) {
                pci_hotplug_io_size = (unsigned long)memparse(str + 9, &str);
            } else if (!strncmp(str, "hpmemsize=", 10)) {
                pci_hotplug_mem_size = (unsigned long)memparse(str + 10, &str);
            } else if (!strncmp(str, "pcie_bus_tune_off", 17)) {
                pcie_bus_config = PCIE_BUS_TUNE_OFF;
            } else if (!strncmp(str, "pcie_bus_safe", 13)) {
                pcie_bus_config = PCIE_BUS_SAFE;
            } else if (!strncmp(str, "pcie_bus_perf", 13)) {
                pcie_bus_config = PCIE_BUS_PERFORMANCE;
            } else if (!strncmp(str, "pcie_bus_peer2peer", 18)) {
                pcie_bus_config = PCIE_BUS_PEER2PEER;
            } else if (!strncmp(str, "pcie_scan_all", 13)) {
                pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
            } else {
                printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
            }
        }
        str = k;
    }
    return 0;
}
early_param("pci", pci_setup);
