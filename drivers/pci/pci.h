// What the PCI core's files share among themselves.
#pragma once

#include <drelm/mutex.h>
#include <drelm/pci.h>
#include <drelm/rwsem.h>
#include <drelm/spinlock.h>

struct pci_vpd_ops {
    ssize_t (*read)(pci_dev* dev, loff_t pos, size_t count, void* buf);
    ssize_t (*write)(pci_dev* dev, loff_t pos, size_t count, const void* buf);
    void (*release)(pci_dev* dev);
};

struct pci_vpd {
    unsigned int len;  // bytes that may be addressed
    const pci_vpd_ops* ops;
    bin_attribute* attr;  // the "vpd" file, whose size follows len
};

// One entry of a sorted, failed or additional-size list of resources.
struct pci_dev_resource {
    list_head list;
    resource* res;
    pci_dev* dev;
    resource_size_t start;
    resource_size_t end;
    resource_size_t add_size;
    resource_size_t min_align;
    unsigned long flags;
};

extern "C" {
extern spinlock_t pci_lock;
extern rw_semaphore pci_bus_sem;
extern device_class pcibus_class;
extern bool pci_acs_enable;
extern unsigned long pci_cardbus_resource_alignment_io, pci_cardbus_resource_alignment_mem;

// Alignment of a CardBus bridge's resources.
resource_size_t pci_cardbus_resource_alignment(resource* res);
int pci_dev_resource_alignment(pci_dev* dev, resource* res, resource_size_t* align);
void pci_release_dev(device* dev);
void pci_bus_put(pci_bus* bus);
pci_bus* pci_bus_get(pci_bus* bus);
// A bus record for a bridge's secondary bus, not yet on any list.
pci_bus* pci_alloc_child_bus_record(void);
int pci_create_busn_root(pci_bus* b);
void pci_read_bridge_io(pci_bus* child);
void pci_read_bridge_mmio(pci_bus* child);
void pci_read_bridge_mmio_pref(pci_bus* child);
void pci_set_bus_speed(pci_bus* bus);
void pci_fixup_parent_subordinate_busnr(pci_bus* child, int max);
int pci_raw_set_power_state(pci_dev* dev, pci_power_t state);
void pci_pme_stop_all(void);
bool pci_dev_wakeup_capable(pci_dev* dev);
int __pci_dev_reset(pci_dev* dev, int probe);
int pci_proc_init(void);

// Mapping a BAR: how the caller names page offsets (from the BAR's start
// in sysfs, bus addresses in /proc).
enum pci_mmap_api { PCI_MMAP_SYSFS, PCI_MMAP_PROCFS };
int pci_mmap_fits(pci_dev* pdev, int resno, vm_area_struct* vma, enum pci_mmap_api mmap_api);

// Configuration space through the user accessors, with naturally aligned
// accesses, in configuration-space byte order; the part an unprivileged
// caller may read.
void pci_config_read_span(pci_dev* dev, loff_t off, unsigned int size, u8* data);
void pci_config_write_span(pci_dev* dev, loff_t off, unsigned int size, const u8* data);
unsigned int pci_config_user_size(pci_dev* dev);
extern bool pci_apply_fixup_final_quirks;
extern int sysfs_initialized;
}

static inline const pci_device_id* pci_match_one_device(const pci_device_id* id, const pci_dev* dev)
{
    if ((id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
        (id->device == PCI_ANY_ID || id->device == dev->device) &&
        (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
        (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
        !((id->class_ ^ dev->class_) & id->class_mask))
        return id;
    return nullptr;
}

#define pci_dbg(pdev, fmt, ...) dev_printk(KERN_DEBUG, &(pdev)->dev, fmt, ##__VA_ARGS__)

static inline int pci_no_d1d2(pci_dev* dev)
{
    unsigned int parent_dstates = 0;
    if (dev->bus->self)
        parent_dstates = dev->bus->self->no_d1d2;
    return dev->no_d1d2 || parent_dstates;
}

// The bus's windows, skipping empty slots; `i` is the slot index.
template <typename Fn>
void pci_for_each_bus_resource(const pci_bus* bus, Fn fn)
{
    for (int i = 0;; i++) {
        resource* r = pci_bus_resource_n(bus, i);
        if (!r) {
            if (i < PCI_BRIDGE_RESOURCE_NUM)
                continue;
            break;
        }
        if (fn(r, i))
            break;
    }
}
