// Sysfs views of functions: identification and state as text, the
// configuration space as a binary file, and the enable, remove and rescan
// controls.  The BAR, ROM, VPD and reset files are not built yet.
#include "pci.h"

#include <asm/page.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kstrtox.h>
#include <drelm/module.h>
#include <asm/bitops.h>
#include <drelm/sprintf.h>
#include <drelm/sysfs.h>

extern "C" {
int sysfs_initialized;
}

// Serialises every remove and rescan started from sysfs.
static DEFINE_MUTEX(pci_remove_rescan_mutex);

template <typename Fn>
static ssize_t show_field(device* dev, char* buf, Fn field)
{
    return field(to_pci_dev(dev), buf);
}

#define PCI_ID_ATTR(name, fmt, expr)                                                   \
    static ssize_t name##_show(device* dev, device_attribute*, char* buf)              \
    {                                                                                  \
        return show_field(dev, buf, [](pci_dev* pdev, char* b) { return (ssize_t)sprintf(b, fmt "\n", expr); }); \
    }

PCI_ID_ATTR(vendor, "0x%04x", pdev->vendor)
PCI_ID_ATTR(device, "0x%04x", pdev->device)
PCI_ID_ATTR(subsystem_vendor, "0x%04x", pdev->subsystem_vendor)
PCI_ID_ATTR(subsystem_device, "0x%04x", pdev->subsystem_device)
PCI_ID_ATTR(class, "0x%06x", pdev->class_)
PCI_ID_ATTR(irq, "%u", pdev->irq)

static ssize_t dma_mask_bits_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", fls64(to_pci_dev(dev)->dma_mask));
}

static ssize_t consistent_dma_mask_bits_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", fls64(dev->coherent_dma_mask));
}

static ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    pci_dev* pdev = to_pci_dev(dev);
    return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x\n", pdev->vendor, pdev->device,
                   pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_ >> 16),
                   (u8)(pdev->class_ >> 8), (u8)pdev->class_);
}

static ssize_t resource_show(device* dev, device_attribute*, char* buf)
{
    pci_dev* pdev = to_pci_dev(dev);
    int max = pdev->subordinate ? PCI_BRIDGE_RESOURCE_END : PCI_ROM_RESOURCE;
    char* str = buf;
    for (int i = 0; i <= max; i++) {
        resource* res = &pdev->resource[i];
        str += sprintf(str, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)res->start,
                       (unsigned long long)res->end, (unsigned long long)res->flags);
    }
    return str - buf;
}

static ssize_t enable_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u\n", atomic_read(&to_pci_dev(dev)->enable_cnt));
}

static ssize_t enable_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    pci_dev* pdev = to_pci_dev(dev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long val;
    int result = kstrtoul(buf, 0, &val);
    if (result < 0)
        return result;
    if (val)
        result = pci_enable_device(pdev);
    else if (pci_is_enabled(pdev))
        pci_disable_device(pdev);
    else
        result = -EIO;
    return result < 0 ? result : (ssize_t)count;
}

static void remove_callback(device* dev)
{
    mutex_guard g(&pci_remove_rescan_mutex);
    pci_stop_and_remove_bus_device(to_pci_dev(dev));
}

static ssize_t remove_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // Later: the file being written goes away with the function.
    if (val) {
        int ret = device_schedule_callback_owner(dev, remove_callback, THIS_MODULE);
        if (ret)
            return ret;
    }
    return count;
}

static ssize_t dev_rescan_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        mutex_guard g(&pci_remove_rescan_mutex);
        pci_rescan_bus(to_pci_dev(dev)->bus);
    }
    return count;
}

extern "C" {
device_attribute pci_dev_attrs[] = {
    __ATTR_RO(resource),
    __ATTR_RO(vendor),
    __ATTR_RO(device),
    __ATTR_RO(subsystem_vendor),
    __ATTR_RO(subsystem_device),
    __ATTR_RO(class),
    __ATTR_RO(irq),
    __ATTR_RO(modalias),
    __ATTR_RO(dma_mask_bits),
    __ATTR_RO(consistent_dma_mask_bits),
    __ATTR(enable, 0600, enable_show, enable_store),
    __ATTR(remove, 0220, nullptr, remove_store),
    __ATTR(rescan, 0220, nullptr, dev_rescan_store),
    __ATTR_NULL,
};
}

static ssize_t bus_rescan_store(bus_type*, const char* buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        mutex_guard g(&pci_remove_rescan_mutex);
        pci_bus* b = nullptr;
        while ((b = pci_find_next_bus(b)) != nullptr)
            pci_rescan_bus(b);
    }
    return count;
}

extern "C" {
bus_attribute pci_bus_attrs[] = {
    __ATTR(rescan, 0220, nullptr, bus_rescan_store),
    __ATTR_NULL,
};
}

// ---- The configuration space file ------------------------------------------------

static pci_dev* kobj_to_pci_dev(kobject* kobj) { return to_pci_dev(container_of(kobj, device, kobj)); }

// Naturally aligned accesses: a byte to reach an even offset, a word to
// reach a dword boundary, dwords, then a word and a byte for the tail.
// Values are in configuration-space (little-endian) order.
static ssize_t pci_read_config(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* dev = kobj_to_pci_dev(kobj);
    unsigned int size = 64;
    loff_t init_off = off;
    u8* data = (u8*)buf;
    // Reading undefined registers locks up some functions: unprivileged
    // readers see only the standard header.
    if (capable(CAP_SYS_ADMIN))
        size = dev->cfg_size;
    else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
        size = 128;
    if (off > size)
        return 0;
    if (off + count > size) {
        size -= off;
        count = size;
    } else {
        size = count;
    }
    pci_config_pm_runtime_get(dev);
    if ((off & 1) && size) {
        u8 val;
        pci_user_read_config_byte(dev, off, &val);
        data[off - init_off] = val;
        off++;
        size--;
    }
    if ((off & 3) && size > 2) {
        u16 val;
        pci_user_read_config_word(dev, off, &val);
        data[off - init_off] = val & 0xff;
        data[off - init_off + 1] = (val >> 8) & 0xff;
        off += 2;
        size -= 2;
    }
    while (size > 3) {
        u32 val;
        pci_user_read_config_dword(dev, off, &val);
        for (int i = 0; i < 4; i++)
            data[off - init_off + i] = (val >> (8 * i)) & 0xff;
        off += 4;
        size -= 4;
    }
    if (size >= 2) {
        u16 val;
        pci_user_read_config_word(dev, off, &val);
        data[off - init_off] = val & 0xff;
        data[off - init_off + 1] = (val >> 8) & 0xff;
        off += 2;
        size -= 2;
    }
    if (size > 0) {
        u8 val;
        pci_user_read_config_byte(dev, off, &val);
        data[off - init_off] = val;
        off++;
        size--;
    }
    pci_config_pm_runtime_put(dev);
    return count;
}

static ssize_t pci_write_config(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* dev = kobj_to_pci_dev(kobj);
    unsigned int size = count;
    loff_t init_off = off;
    u8* data = (u8*)buf;
    if (off > dev->cfg_size)
        return 0;
    if (off + count > (size_t)dev->cfg_size) {
        size = dev->cfg_size - off;
        count = size;
    }
    pci_config_pm_runtime_get(dev);
    if ((off & 1) && size) {
        pci_user_write_config_byte(dev, off, data[off - init_off]);
        off++;
        size--;
    }
    if ((off & 3) && size > 2) {
        u16 val = data[off - init_off] | (u16)data[off - init_off + 1] << 8;
        pci_user_write_config_word(dev, off, val);
        off += 2;
        size -= 2;
    }
    while (size > 3) {
        u32 val = 0;
        for (int i = 0; i < 4; i++)
            val |= (u32)data[off - init_off + i] << (8 * i);
        pci_user_write_config_dword(dev, off, val);
        off += 4;
        size -= 4;
    }
    if (size >= 2) {
        u16 val = data[off - init_off] | (u16)data[off - init_off + 1] << 8;
        pci_user_write_config_word(dev, off, val);
        off += 2;
        size -= 2;
    }
    if (size) {
        pci_user_write_config_byte(dev, off, data[off - init_off]);
        off++;
        size--;
    }
    pci_config_pm_runtime_put(dev);
    return count;
}

static const bin_attribute pci_config_attr = {
    {"config", 0644}, PCI_CFG_SPACE_SIZE, nullptr, pci_read_config, pci_write_config, nullptr};
static const bin_attribute pcie_config_attr = {
    {"config", 0644}, PCI_CFG_SPACE_EXP_SIZE, nullptr, pci_read_config, pci_write_config, nullptr};

static const bin_attribute* config_attr_of(pci_dev* pdev)
{
    return pdev->cfg_size < PCI_CFG_SPACE_EXP_SIZE ? &pci_config_attr : &pcie_config_attr;
}

extern "C" {
int pci_create_sysfs_dev_files(pci_dev* pdev)
{
    if (!sysfs_initialized)
        return -EACCES;
    return sysfs_create_bin_file(&pdev->dev.kobj, config_attr_of(pdev));
}

void pci_remove_sysfs_dev_files(pci_dev* pdev)
{
    if (!sysfs_initialized)
        return;
    sysfs_remove_bin_file(&pdev->dev.kobj, config_attr_of(pdev));
}
}

static int __init pci_sysfs_init(void)
{
    sysfs_initialized = 1;
    pci_dev* pdev = nullptr;
    for_each_pci_dev(pdev) {
        int retval = pci_create_sysfs_dev_files(pdev);
        if (retval) {
            pci_dev_put(pdev);
            return retval;
        }
    }
    return 0;
}
late_initcall(pci_sysfs_init);
