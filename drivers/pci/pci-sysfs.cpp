// Sysfs views of functions: identification and state as text; the
// configuration space, BARs, expansion ROM and VPD as binary files that
// can be read, written or mapped; and the enable, reset, remove and
// rescan controls.
#include "pci.h"

#include <asm/page.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kstrtox.h>
#include <drelm/module.h>
#include <asm/bitops.h>
#include <drelm/sprintf.h>
#include <drelm/cpp.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include <asm/io.h>
#include <asm/pci.h>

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

// The CPUs near a function: on this system all of them.
static ssize_t local_cpus_show(device*, device_attribute*, char* buf)
{
    return sprintf(buf, "%lx\n", cpu_possible_mask->bits[0]);
}

static ssize_t local_cpulist_show(device*, device_attribute*, char* buf)
{
    unsigned long bits = cpu_possible_mask->bits[0];
    int last = fls(bits) - 1;
    return last > 0 ? sprintf(buf, "0-%d\n", last) : sprintf(buf, "0\n");
}

static ssize_t broken_parity_status_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u\n", to_pci_dev(dev)->broken_parity_status);
}

static ssize_t broken_parity_status_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    to_pci_dev(dev)->broken_parity_status = val ? 1 : 0;
    return count;
}

static ssize_t msi_bus_show(device* dev, device_attribute*, char* buf)
{
    pci_dev* pdev = to_pci_dev(dev);
    if (!pdev->subordinate)
        return 0;
    return sprintf(buf, "%u\n", !(pdev->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI));
}

static ssize_t msi_bus_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    pci_dev* pdev = to_pci_dev(dev);
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // Forbidding MSI below a bridge is the administrator's call: drivers
    // further down are not told.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!pdev->subordinate)
        return count;
    bool allowed = !(pdev->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI);
    if (allowed == !!val)
        return count;
    pdev->subordinate->bus_flags ^= PCI_BUS_FLAGS_NO_MSI;
    dev_warn(&pdev->dev, "forced subordinate bus to%s support MSI, bad things could happen\n", val ? "" : " not");
    return count;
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
    __ATTR_RO(local_cpus),
    __ATTR_RO(local_cpulist),
    __ATTR(enable, 0600, enable_show, enable_store),
    __ATTR(broken_parity_status, 0644, broken_parity_status_show, broken_parity_status_store),
    __ATTR(msi_bus, 0644, msi_bus_show, msi_bus_store),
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

// The readable part of the configuration space: reading undefined
// registers locks up some functions, so unprivileged readers see only
// the standard header.
static unsigned int config_readable_size(pci_dev* dev)
{
    if (capable(CAP_SYS_ADMIN))
        return dev->cfg_size;
    return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

extern "C" {

// Naturally aligned accesses: a byte to reach an even offset, a word to
// reach a dword boundary, dwords, then a word and a byte for the tail.
// Values are in configuration-space (little-endian) order.
void pci_config_read_span(pci_dev* dev, loff_t off, unsigned int size, u8* data)
{
    pci_config_pm_runtime_get(dev);
    if ((off & 1) && size) {
        u8 val;
        pci_user_read_config_byte(dev, off, &val);
        *data++ = val;
        off++;
        size--;
    }
    if ((off & 3) && size > 2) {
        u16 val;
        pci_user_read_config_word(dev, off, &val);
        *data++ = val & 0xff;
        *data++ = val >> 8;
        off += 2;
        size -= 2;
    }
    while (size > 3) {
        u32 val;
        pci_user_read_config_dword(dev, off, &val);
        for (int i = 0; i < 4; i++)
            *data++ = (val >> (8 * i)) & 0xff;
        off += 4;
        size -= 4;
    }
    if (size >= 2) {
        u16 val;
        pci_user_read_config_word(dev, off, &val);
        *data++ = val & 0xff;
        *data++ = val >> 8;
        off += 2;
        size -= 2;
    }
    if (size > 0) {
        u8 val;
        pci_user_read_config_byte(dev, off, &val);
        *data = val;
    }
    pci_config_pm_runtime_put(dev);
}

void pci_config_write_span(pci_dev* dev, loff_t off, unsigned int size, const u8* data)
{
    pci_config_pm_runtime_get(dev);
    if ((off & 1) && size) {
        pci_user_write_config_byte(dev, off, *data++);
        off++;
        size--;
    }
    if ((off & 3) && size > 2) {
        u16 val = data[0] | (u16)data[1] << 8;
        pci_user_write_config_word(dev, off, val);
        data += 2;
        off += 2;
        size -= 2;
    }
    while (size > 3) {
        u32 val = 0;
        for (int i = 0; i < 4; i++)
            val |= (u32)data[i] << (8 * i);
        pci_user_write_config_dword(dev, off, val);
        data += 4;
        off += 4;
        size -= 4;
    }
    if (size >= 2) {
        u16 val = data[0] | (u16)data[1] << 8;
        pci_user_write_config_word(dev, off, val);
        data += 2;
        off += 2;
        size -= 2;
    }
    if (size)
        pci_user_write_config_byte(dev, off, *data);
    pci_config_pm_runtime_put(dev);
}

unsigned int pci_config_user_size(pci_dev* dev) { return config_readable_size(dev); }

}  // extern "C"

static ssize_t pci_read_config(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* dev = kobj_to_pci_dev(kobj);
    unsigned int size = config_readable_size(dev);
    if (off > size)
        return 0;
    if (off + count > size)
        count = size - off;
    pci_config_read_span(dev, off, count, (u8*)buf);
    return count;
}

static ssize_t pci_write_config(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* dev = kobj_to_pci_dev(kobj);
    if (off > dev->cfg_size)
        return 0;
    if (off + count > (size_t)dev->cfg_size)
        count = dev->cfg_size - off;
    pci_config_write_span(dev, off, count, (const u8*)buf);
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

// ---- BARs as files ------------------------------------------------------------------

// The BAR a resource file stands for; -1 when the file is none of them.
static int resource_file_bar(pci_dev* pdev, bin_attribute* attr)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++)
        if (attr->priv == &pdev->resource[i])
            return i;
    return -1;
}

extern "C" int pci_mmap_fits(pci_dev* pdev, int resno, vm_area_struct* vma, enum pci_mmap_api mmap_api)
{
    if (pci_resource_len(pdev, resno) == 0)
        return 0;
    unsigned long nr = (vma->end - vma->start) >> PAGE_SHIFT;
    unsigned long start = vma->pgoff;
    unsigned long size = ((pci_resource_len(pdev, resno) - 1) >> PAGE_SHIFT) + 1;
    unsigned long pci_start = mmap_api == PCI_MMAP_PROCFS ? pci_resource_start(pdev, resno) >> PAGE_SHIFT : 0;
    return start >= pci_start && start < pci_start + size && start + nr <= pci_start + size;
}

static int pci_mmap_resource(kobject* kobj, bin_attribute* attr, vm_area_struct* vma, int write_combine)
{
    pci_dev* pdev = kobj_to_pci_dev(kobj);
    int i = resource_file_bar(pdev, attr);
    if (i < 0)
        return -ENODEV;
    resource* res = &pdev->resource[i];
    if (!pci_mmap_fits(pdev, i, vma, PCI_MMAP_SYSFS)) {
        printk(KERN_WARNING "process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d "
                            "(start 0x%16llx, size 0x%16llx)\n",
               current->exe_name, vma->end - vma->start, vma->pgoff, pci_name(pdev), i,
               (unsigned long long)pci_resource_start(pdev, i), (unsigned long long)pci_resource_len(pdev, i));
        return -EINVAL;
    }
    vma->pgoff += res->start >> PAGE_SHIFT;
    if ((res->flags & IORESOURCE_MEM) && iomem_is_exclusive(res->start))
        return -EINVAL;
    enum pci_mmap_state mmap_type = (res->flags & IORESOURCE_MEM) ? pci_mmap_mem : pci_mmap_io;
    return pci_mmap_page_range(pdev, vma, mmap_type, write_combine);
}

static int pci_mmap_resource_uc(file*, kobject* kobj, bin_attribute* attr, vm_area_struct* vma)
{
    return pci_mmap_resource(kobj, attr, vma, 0);
}

static int pci_mmap_resource_wc(file*, kobject* kobj, bin_attribute* attr, vm_area_struct* vma)
{
    return pci_mmap_resource(kobj, attr, vma, 1);
}

// One port access of exactly 1, 2 or 4 bytes.
static ssize_t pci_resource_io(kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count, bool write)
{
    pci_dev* pdev = kobj_to_pci_dev(kobj);
    int i = resource_file_bar(pdev, attr);
    if (i < 0)
        return -ENODEV;
    unsigned long port = off;
    port += pci_resource_start(pdev, i);
    if (port > pci_resource_end(pdev, i))
        return 0;
    if (port + count - 1 > pci_resource_end(pdev, i))
        return -EINVAL;

    switch (count) {
    case 1:
        if (write)
            outb(*(u8*)buf, port);
        else
            *(u8*)buf = inb(port);
        return 1;
    case 2:
        if (write)
            outw(*(u16*)buf, port);
        else
            *(u16*)buf = inw(port);
        return 2;
    case 4:
        if (write)
            outl(*(u32*)buf, port);
        else
            *(u32*)buf = inl(port);
        return 4;
    }
    return -EINVAL;
}

static ssize_t pci_read_resource_io(file*, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count)
{
    return pci_resource_io(kobj, attr, buf, off, count, false);
}

static ssize_t pci_write_resource_io(file*, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count)
{
    return pci_resource_io(kobj, attr, buf, off, count, true);
}

// A file record with its name inside it, made without sleeping.
static bin_attribute* alloc_named_bin_attr(const char* fmt, int n)
{
    constexpr size_t name_len = 16;
    auto* attr = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute) + name_len, GFP_ATOMIC));
    if (!attr)
        return nullptr;
    char* name = reinterpret_cast<char*>(attr + 1);
    snprintf(name, name_len, fmt, n);
    attr->attr.name = name;
    return attr;
}

static int pci_create_attr(pci_dev* pdev, int num, bool write_combine)
{
    bin_attribute* res_attr = alloc_named_bin_attr(write_combine ? "resource%d_wc" : "resource%d", num);
    if (!res_attr)
        return -ENOMEM;
    if (write_combine) {
        pdev->res_attr_wc[num] = res_attr;
        res_attr->mmap = pci_mmap_resource_wc;
    } else {
        pdev->res_attr[num] = res_attr;
        res_attr->mmap = pci_mmap_resource_uc;
    }
    if (pci_resource_flags(pdev, num) & IORESOURCE_IO) {
        res_attr->read = pci_read_resource_io;
        res_attr->write = pci_write_resource_io;
    }
    res_attr->attr.mode = 0600;
    res_attr->size = pci_resource_len(pdev, num);
    res_attr->priv = &pdev->resource[num];
    int retval = sysfs_create_bin_file(&pdev->dev.kobj, res_attr);
    if (retval) {
        if (write_combine)
            pdev->res_attr_wc[num] = nullptr;
        else
            pdev->res_attr[num] = nullptr;
        kfree(res_attr);
    }
    return retval;
}

static void pci_remove_resource_files(pci_dev* pdev)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        for (bin_attribute** slot : {&pdev->res_attr[i], &pdev->res_attr_wc[i]}) {
            if (*slot) {
                sysfs_remove_bin_file(&pdev->dev.kobj, *slot);
                kfree(*slot);
                *slot = nullptr;
            }
        }
    }
}

static int pci_create_resource_files(pci_dev* pdev)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        if (!pci_resource_len(pdev, i))
            continue;
        int retval = pci_create_attr(pdev, i, false);
        if (!retval && (pci_resource_flags(pdev, i) & IORESOURCE_PREFETCH))
            retval = pci_create_attr(pdev, i, true);
        if (retval) {
            pci_remove_resource_files(pdev);
            return retval;
        }
    }
    return 0;
}

// ---- The expansion ROM, VPD and reset files ----------------------------------------------

// Writing "0" (with its newline) turns reading off, anything else on.
static ssize_t pci_write_rom(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* pdev = kobj_to_pci_dev(kobj);
    if ((off == 0) && (*buf == '0') && (count == 2))
        pdev->rom_attr_enabled = 0;
    else
        pdev->rom_attr_enabled = 1;
    return count;
}

static ssize_t pci_read_rom(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* pdev = kobj_to_pci_dev(kobj);
    if (!pdev->rom_attr_enabled)
        return -EINVAL;

    size_t size;
    void __iomem* rom = pci_map_rom(pdev, &size);
    if (!rom || !size) {
        if (rom)
            pci_unmap_rom(pdev, rom);
        return -EIO;
    }
    if (off >= (loff_t)size) {
        count = 0;
    } else {
        if (off + count > size)
            count = size - off;
        for (size_t i = 0; i < count; i++)
            buf[i] = readb(static_cast<u8 __iomem*>(rom) + off + i);
    }
    pci_unmap_rom(pdev, rom);
    return count;
}

// The part of a VPD transfer that lies inside the file.
static size_t vpd_count(bin_attribute* bin_attr, loff_t off, size_t count)
{
    if (off > (loff_t)bin_attr->size)
        return 0;
    return count > bin_attr->size - off ? bin_attr->size - off : count;
}

static ssize_t read_vpd_attr(file*, kobject* kobj, bin_attribute* bin_attr, char* buf, loff_t off, size_t count)
{
    return pci_read_vpd(kobj_to_pci_dev(kobj), off, vpd_count(bin_attr, off, count), buf);
}

static ssize_t write_vpd_attr(file*, kobject* kobj, bin_attribute* bin_attr, char* buf, loff_t off, size_t count)
{
    return pci_write_vpd(kobj_to_pci_dev(kobj), off, vpd_count(bin_attr, off, count), buf);
}

static ssize_t reset_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    pci_dev* pdev = to_pci_dev(dev);
    unsigned long val;
    ssize_t result = kstrtoul(buf, 0, &val);
    if (result < 0)
        return result;
    if (val != 1)
        return -EINVAL;
    result = pci_reset_function(pdev);
    return result < 0 ? result : (ssize_t)count;
}

static const device_attribute reset_attr = __ATTR(reset, 0200, nullptr, reset_store);

static ssize_t boot_vga_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u\n", !!(to_pci_dev(dev)->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW));
}

static const device_attribute vga_attr = __ATTR_RO(boot_vga);

static constexpr u32 kClassVga = 0x0300;
static constexpr size_t kShadowRomSize = 0x20000;

static void remove_rom_file(pci_dev* pdev)
{
    if (pdev->rom_attr) {
        sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
        kfree(pdev->rom_attr);
        pdev->rom_attr = nullptr;
    }
}

static void remove_vpd_and_reset(pci_dev* pdev)
{
    if (pdev->vpd && pdev->vpd->attr) {
        sysfs_remove_bin_file(&pdev->dev.kobj, pdev->vpd->attr);
        kfree(pdev->vpd->attr);
        pdev->vpd->attr = nullptr;
    }
    if (pdev->reset_fn) {
        device_remove_file(&pdev->dev, &reset_attr);
        pdev->reset_fn = 0;
    }
}

static int create_vpd_and_reset(pci_dev* pdev)
{
    if (pdev->vpd) {
        auto* attr = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute), GFP_ATOMIC));
        if (!attr)
            return -ENOMEM;
        attr->size = pdev->vpd->len;
        attr->attr.name = "vpd";
        attr->attr.mode = 0600;
        attr->read = read_vpd_attr;
        attr->write = write_vpd_attr;
        int retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
        if (retval) {
            kfree(attr);
            return retval;
        }
        pdev->vpd->attr = attr;
    }
    if (!pci_probe_reset_function(pdev)) {
        int retval = device_create_file(&pdev->dev, &reset_attr);
        if (retval) {
            remove_vpd_and_reset(pdev);
            return retval;
        }
        pdev->reset_fn = 1;
    }
    return 0;
}

extern "C" {
int pci_create_sysfs_dev_files(pci_dev* pdev)
{
    if (!sysfs_initialized)
        return -EACCES;

    int retval = sysfs_create_bin_file(&pdev->dev.kobj, config_attr_of(pdev));
    if (retval)
        return retval;

    retval = pci_create_resource_files(pdev);
    if (retval)
        goto err_config_file;

    // A ROM firmware copied to memory has no BAR length of its own.
    {
        size_t rom_size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
        if (pci_resource_flags(pdev, PCI_ROM_RESOURCE) & IORESOURCE_ROM_SHADOW)
            rom_size = kShadowRomSize;
        if (rom_size) {
            auto* attr = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute), GFP_ATOMIC));
            if (!attr) {
                retval = -ENOMEM;
                goto err_resource_files;
            }
            attr->size = rom_size;
            attr->attr.name = "rom";
            attr->attr.mode = 0600;
            attr->read = pci_read_rom;
            attr->write = pci_write_rom;
            retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
            if (retval) {
                kfree(attr);
                goto err_resource_files;
            }
            pdev->rom_attr = attr;
        }
    }

    if ((pdev->class_ >> 8) == kClassVga) {
        retval = device_create_file(&pdev->dev, &vga_attr);
        if (retval)
            goto err_rom_file;
    }

    retval = create_vpd_and_reset(pdev);
    if (retval)
        goto err_vga_file;
    return 0;

err_vga_file:
    if ((pdev->class_ >> 8) == kClassVga)
        device_remove_file(&pdev->dev, &vga_attr);
err_rom_file:
    remove_rom_file(pdev);
err_resource_files:
    pci_remove_resource_files(pdev);
err_config_file:
    sysfs_remove_bin_file(&pdev->dev.kobj, config_attr_of(pdev));
    return retval;
}

void pci_remove_sysfs_dev_files(pci_dev* pdev)
{
    if (!sysfs_initialized)
        return;
    remove_vpd_and_reset(pdev);
    sysfs_remove_bin_file(&pdev->dev.kobj, config_attr_of(pdev));
    pci_remove_resource_files(pdev);
    if ((pdev->class_ >> 8) == kClassVga)
        device_remove_file(&pdev->dev, &vga_attr);
    remove_rom_file(pdev);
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
