// Taking a function into use: counted enabling (optionally undone when the
// driver detaches), BAR regions in the resource tree, BAR mappings, bus
// mastering with a sane latency timer, INTx masking, Memory-Write-and-
// Invalidate, DMA segment limits and VGA routing.
#include "pci.h"

#include <asm/io.h>
#include <drelm/bug.h>
#include <drelm/errno.h>

extern "C" {
// Upper bound that pcibios_set_master applies to the latency timer; it is a plain global, so it
// can be lowered before bus mastering is switched on.
int pcibios_max_latency = 255;
}

// The managed-enable record of a function, released when its driver
// detaches.
struct pci_devres {
    unsigned int enabled : 1;
    // When set, pcim_release leaves the function enabled on detach; claimed regions and the INTx
    // setting are still undone.
    unsigned int pinned : 1;
    // INTx argument that pcim_release passes back to pci_intx; meaningful only while restore_intx
    // is set.
    unsigned int orig_intx : 1;
    unsigned int restore_intx : 1;
    // One bit per claimed resource index: claiming BARs 0 and 2 gives 0x5. pci_release_region
    // clears the bit again, so a BAR the driver freed itself is not released twice.
    u32 region_mask;
};

// Declared early because the address of this function is also the key by which the devres lookups
// below recognise the record.
static void pcim_release(device* gendev, void* res);

// Returns null for a function that was never enabled through pcim_enable_device, so the plain
// calls below skip their bookkeeping for unmanaged drivers.
static pci_devres* find_pci_dr(pci_dev* pdev)
{
    if (pdev->is_managed)
        return (pci_devres*)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
    return nullptr;
}

// Searches without testing is_managed, because that flag is set only after the first managed
// enable has succeeded. devres_get searches again while adding: if a record has appeared
// meanwhile, it frees new_dr and returns the existing one.
static pci_devres* get_pci_dr(pci_dev* pdev)
{
    auto* dr = (pci_devres*)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
    if (dr)
        return dr;
    auto* new_dr = (pci_devres*)devres_alloc(pcim_release, sizeof(pci_devres), GFP_KERNEL);
    if (!new_dr)
        return nullptr;
    return (pci_devres*)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
}

// ---- Enabling -------------------------------------------------------------------------

static int do_pci_enable_device(pci_dev* dev, int bars)
{
    int err = pci_set_power_state(dev, PCI_D0);
    // -EIO alone is tolerated, so a function whose power state could not be set is still handed to
    // pcibios_enable_device.
    if (err < 0 && err != -EIO)
        return err;
    err = pcibios_enable_device(dev, bars);
    if (err < 0)
        return err;
    pci_fixup_device(pci_fixup_enable, dev);
    return 0;
}

static int pci_enable_device_flags(pci_dev* dev, unsigned long flags)
{
    // The cached power state may be stale, for instance after firmware changed it, so it is reread
    // from the PM control register before anything relies on it.
    if (dev->pm_cap) {
        u16 pmcsr;
        pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
        dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
    }
    // Only the call that raises the count from 0 to 1 programs the device. Later calls just add a
    // reference, and their flags do not widen the set of resources chosen by the first one.
    if (atomic_inc_return(&dev->enable_cnt) > 1)
        return 0;  // already enabled

    // Collects a bit for each resource of a wanted type: the standard BARs and the ROM first, then
    // the range from PCI_BRIDGE_RESOURCES on. Indexes between the two ranges are left out.
    int bars = 0;
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    for (int i = PCI_BRIDGE_RESOURCES; i < DEVICE_COUNT_RESOURCE; i++)
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    int err = do_pci_enable_device(dev, bars);
    // A failed enable gives its reference back, so the next attempt starts from 0 and tries the
    // hardware again.
    if (err < 0)
        atomic_dec(&dev->enable_cnt);
    return err;
}

static void do_pci_disable_device(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    // Bus mastering is stopped before the decoders are turned off, so the device can no longer
    // start DMA of its own.
    if (cmd & PCI_COMMAND_MASTER) {
        cmd &= ~PCI_COMMAND_MASTER;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    pcibios_disable_device(dev);
}

extern "C" {
int pci_enable_device_io(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM); }
int pci_enable_device(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO); }

// Programs the device again without touching the count, for a function that lost its settings
// while in use. A function with a count of 0 is left alone and reports success.
int pci_reenable_device(pci_dev* dev)
{
    if (pci_is_enabled(dev))
        return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
    return 0;
}

// Counterpart of pci_reenable_device: switches the hardware off but keeps enable_cnt and
// is_busmaster, so the users' references survive.
void pci_disable_enabled_device(pci_dev* dev)
{
    if (pci_is_enabled(dev))
        do_pci_disable_device(dev);
}

// Drops one reference; the hardware is switched off only when the last one goes. With a count of 2
// the first call merely leaves 1, the second disables. Clearing dr->enabled first keeps
// pcim_release from disabling the function again on detach.
void pci_disable_device(pci_dev* dev)
{
    pci_devres* dr = find_pci_dr(dev);
    if (dr)
        dr->enabled = 0;
    WARN_ONCE(atomic_read(&dev->enable_cnt) <= 0, "Device %s\ndisabling already-disabled device",
              dev_driver_string(&dev->dev));
    if (atomic_dec_return(&dev->enable_cnt) != 0)
        return;
    do_pci_disable_device(dev);
    dev->is_busmaster = 0;
}

int pcim_enable_device(pci_dev* pdev)
{
    pci_devres* dr = get_pci_dr(pdev);
    if (!dr)
        return -ENOMEM;
    // Repeated managed enables take a single reference, matching the single disable done by
    // pcim_release.
    if (dr->enabled)
        return 0;
    int rc = pci_enable_device(pdev);
    if (!rc) {
        pdev->is_managed = 1;
        dr->enabled = 1;
    }
    return rc;
}

void pcim_pin_device(pci_dev* pdev)
{
    pci_devres* dr = find_pci_dr(pdev);
    WARN_ON(!dr || !dr->enabled);
    if (dr)
        dr->pinned = 1;
}

// Walks the tree from the top down, so a bridge is enabled before those behind it. A failure is
// logged and the walk goes on. Bridges need bus mastering to forward DMA from devices below them.
// One that is already enabled is not changed, but its subordinate bus is still visited.
void pci_enable_bridges(pci_bus* bus)
{
    pci_dev* dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        if (!dev->subordinate)
            continue;
        if (!pci_is_enabled(dev)) {
            int retval = pci_enable_device(dev);
            if (retval)
                dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", retval);
            pci_set_master(dev);
        }
        pci_enable_bridges(dev->subordinate);
    }
}
}

static void pcim_release(device* gendev, void* res)
{
    pci_dev* dev = to_pci_dev(gendev);
    auto* self = (pci_devres*)res;
    // Regions and INTx are put back before the function is disabled. The mask is read from the
    // record passed in, not looked up again.
    for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
        if (self->region_mask & (1u << i))
            pci_release_region(dev, i);
    if (self->restore_intx)
        pci_intx(dev, self->orig_intx);
    if (self->enabled && !self->pinned)
        pci_disable_device(dev);
}

// ---- Bus mastering, INTx, MWI ---------------------------------------------------------

static void __pci_set_master(pci_dev* dev, bool enable)
{
    u16 old_cmd, cmd;
    pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
    cmd = enable ? (old_cmd | PCI_COMMAND_MASTER) : (old_cmd & ~PCI_COMMAND_MASTER);
    if (cmd != old_cmd)
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    // Set even when the register already held the wanted value, so the flag follows the last
    // request.
    dev->is_busmaster = enable;
}

extern "C" {
void pcibios_set_master(pci_dev* dev)
{
    // PCI Express has no latency timer.
    if (pci_is_pcie(dev))
        return;
    u8 lat;
    pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
    // Values below 16 are raised to 64, or to the cap if that is smaller; values above the cap are
    // lowered to it. With a cap of 255, 0 becomes 64 and 40 stays; with a cap of 32, 0 becomes 32
    // and 200 becomes 32.
    if (lat < 16)
        lat = (64 <= pcibios_max_latency) ? 64 : (u8)pcibios_max_latency;
    else if (lat > pcibios_max_latency)
        lat = (u8)pcibios_max_latency;
    else
        return;
    dev_printk(KERN_DEBUG, &dev->dev, "setting latency timer to %d\n", lat);
    pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

void pci_set_master(pci_dev* dev)
{
    __pci_set_master(dev, true);
    pcibios_set_master(dev);
}

void pci_clear_master(pci_dev* dev) { __pci_set_master(dev, false); }

void pci_intx(pci_dev* pdev, int enable)
{
    u16 cmd, newcmd;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    newcmd = enable ? (cmd & ~PCI_COMMAND_INTX_DISABLE) : (cmd | PCI_COMMAND_INTX_DISABLE);
    if (newcmd != cmd)
        pci_write_config_word(pdev, PCI_COMMAND, newcmd);
    // Detaching the driver undoes the first change.
    pci_devres* dr = find_pci_dr(pdev);
    // Only the first call is recorded; later ones must not overwrite it. If a driver first calls
    // pci_intx(pdev, 0), orig_intx becomes 1 and pcim_release turns INTx on again.
    if (dr && !dr->restore_intx) {
        dr->restore_intx = 1;
        dr->orig_intx = !enable;
    }
}

// Probes by flipping the INTx disable bit and reading it back. Starting from 0x0006 it writes
// 0x0406: reading 0x0406 means the bit works and 0x0006 is restored, while reading 0x0006 means it
// is hardwired. A change in any other bit counts as unsupported. The access lock keeps other
// configuration accesses from mixing into the test.
bool pci_intx_mask_supported(pci_dev* dev)
{
    if (dev->broken_intx_masking)
        return false;
    bool mask_supported = false;
    u16 orig, newval;
    pci_cfg_access_lock(dev);
    pci_read_config_word(dev, PCI_COMMAND, &orig);
    pci_write_config_word(dev, PCI_COMMAND, orig ^ PCI_COMMAND_INTX_DISABLE);
    pci_read_config_word(dev, PCI_COMMAND, &newval);
    if ((newval ^ orig) & ~PCI_COMMAND_INTX_DISABLE) {
        dev_err(&dev->dev, "Command register changed from 0x%x to 0x%x: driver or hardware bug?\n", orig,
                newval);
    } else if ((newval ^ orig) & PCI_COMMAND_INTX_DISABLE) {
        mask_supported = true;
        pci_write_config_word(dev, PCI_COMMAND, orig);
    }
    pci_cfg_access_unlock(dev);
    return mask_supported;
}
}

// Safe from an interrupt handler: the whole read-modify-write runs under
// the configuration lock.
static bool pci_check_and_set_intx_mask(pci_dev* dev, bool mask)
{
    pci_bus* bus = dev->bus;
    bool mask_updated = true;
    u32 cmd_status_dword;
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    // One 4-byte read fetches command (low half) and status (high half) together, so the pending
    // bit and the mask bit belong to the same moment.
    bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
    bool irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
    // Masking requires a pending interrupt and unmasking requires none; otherwise nothing is
    // written and the result is false. On a shared line, false from pci_check_and_mask_intx tells
    // the handler the interrupt came from elsewhere; false from the unmask call means another
    // interrupt is already waiting.
    if (mask != irq_pending) {
        mask_updated = false;
    } else {
        u16 origcmd = (u16)cmd_status_dword;
        u16 newcmd = origcmd & ~PCI_COMMAND_INTX_DISABLE;
        if (mask)
            newcmd |= PCI_COMMAND_INTX_DISABLE;
        // Only the 2 command bytes are written. Status bits are cleared by writing ones, so
        // writing back the full dword would wipe recorded errors.
        if (newcmd != origcmd)
            bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
    }
    spin_unlock_irqrestore(&pci_lock, flags);
    return mask_updated;
}

extern "C" {
bool pci_check_and_mask_intx(pci_dev* dev) { return pci_check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(pci_dev* dev) { return pci_check_and_set_intx_mask(dev, false); }

int pci_set_cacheline_size(pci_dev* dev)
{
    if (!pci_cache_line_size)
        return -EINVAL;
    u8 cacheline_size;
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
    // Sizes are in 4-byte units, and a whole multiple of the system's line is acceptable. With a
    // system value of 16 (64 bytes), 32 is kept, while 8 and 24 are overwritten with 16.
    if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
        return 0;
    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
    // A device may ignore the write or keep only some bits, so the value is read back before
    // success is reported.
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
    if (cacheline_size == pci_cache_line_size)
        return 0;
    dev_printk(KERN_DEBUG, &dev->dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
    return -EINVAL;
}

int pci_set_mwi(pci_dev* dev)
{
    // The cache line size has to be valid first, since Memory-Write-and-Invalidate transfers whole
    // lines. If it cannot be set, the command bit stays as it was.
    int rc = pci_set_cacheline_size(dev);
    if (rc)
        return rc;
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_INVALIDATE)) {
        cmd |= PCI_COMMAND_INVALIDATE;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return 0;
}

int pci_try_set_mwi(pci_dev* dev) { return pci_set_mwi(dev); }

void pci_clear_mwi(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_INVALIDATE) {
        cmd &= ~PCI_COMMAND_INVALIDATE;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
}
}

// ---- Regions -----------------------------------------------------------------------------

static int __pci_request_region(pci_dev* pdev, int bar, const char* res_name, int exclusive)
{
    pci_devres* dr = find_pci_dr(pdev);
    // An empty BAR counts as success and claims nothing, so callers may pass a mask that covers
    // unimplemented BARs.
    if (pci_resource_len(pdev, bar) == 0)
        return 0;
    resource_size_t start = pci_resource_start(pdev, bar), len = pci_resource_len(pdev, bar);
    if (pci_resource_flags(pdev, bar) & IORESOURCE_IO) {
        if (!request_region(start, len, res_name))
            goto err_out;
    } else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM) {
        // The exclusive flag takes effect only here; I/O port regions are requested without it.
        if (!__request_region(&iomem_resource, start, len, res_name, exclusive))
            goto err_out;
    }
    if (dr)
        dr->region_mask |= 1u << bar;
    return 0;
err_out:
    dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
    return -EBUSY;
}

// All or nothing over the six standard BARs; higher bits in the mask are ignored.
static int __pci_request_selected_regions(pci_dev* pdev, int bars, const char* res_name, int excl)
{
    int i;
    for (i = 0; i < 6; i++) {
        if ((bars & (1 << i)) && __pci_request_region(pdev, i, res_name, excl))
            goto err_out;
    }
    return 0;
err_out:
    // Starts just below the BAR that failed, as that one was never claimed. With bars 0xB (0, 1
    // and 3) and a failure on 3, BAR 2 is skipped because its bit is clear, then 1 and 0 are
    // released.
    while (--i >= 0)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
    return -EBUSY;
}

extern "C" {
void pci_release_region(pci_dev* pdev, int bar)
{
    if (pci_resource_len(pdev, bar) == 0)
        return;
    if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
        release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
    else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
        release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
    pci_devres* dr = find_pci_dr(pdev);
    if (dr)
        dr->region_mask &= ~(1u << bar);
}

int pci_request_region(pci_dev* pdev, int bar, const char* res_name)
{
    return __pci_request_region(pdev, bar, res_name, 0);
}

int pci_request_region_exclusive(pci_dev* pdev, int bar, const char* res_name)
{
    return __pci_request_region(pdev, bar, res_name, IORESOURCE_EXCLUSIVE);
}

void pci_release_selected_regions(pci_dev* pdev, int bars)
{
    for (int i = 0; i < 6; i++)
        if (bars & (1 << i))
            pci_release_region(pdev, i);
}

int pci_request_selected_regions(pci_dev* pdev, int bars, const char* res_name)
{
    return __pci_request_selected_regions(pdev, bars, res_name, 0);
}

int pci_request_selected_regions_exclusive(pci_dev* pdev, int bars, const char* res_name)
{
    return __pci_request_selected_regions(pdev, bars, res_name, IORESOURCE_EXCLUSIVE);
}

void pci_release_regions(pci_dev* pdev) { pci_release_selected_regions(pdev, (1 << 6) - 1); }

int pci_request_regions(pci_dev* pdev, const char* res_name)
{
    return pci_request_selected_regions(pdev, (1 << 6) - 1, res_name);
}

int pci_request_regions_exclusive(pci_dev* pdev, const char* res_name)
{
    return pci_request_selected_regions_exclusive(pdev, (1 << 6) - 1, res_name);
}

// Builds a mask for the selected-regions calls from the resource types wanted. It covers
// PCI_NUM_RESOURCES entries, whereas those calls act on bits 0 to 5 only.
int pci_select_bars(pci_dev* dev, unsigned long flags)
{
    int bars = 0;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++)
        if (pci_resource_flags(dev, i) & flags)
            bars |= 1 << i;
    return bars;
}

// Maps the whole BAR uncached. It does not claim the region, so that is a separate request, and
// the caller has to iounmap the result. An I/O port BAR gives a warning and null.
void __iomem* pci_ioremap_bar(pci_dev* pdev, int bar)
{
    if (!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM)) {
        WARN_ON(1);
        return nullptr;
    }
    return ioremap_nocache(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
}

int pci_set_dma_max_seg_size(pci_dev* dev, unsigned int size) { return dma_set_max_seg_size(&dev->dev, size); }
int pci_set_dma_seg_boundary(pci_dev* dev, unsigned long mask) { return dma_set_seg_boundary(&dev->dev, mask); }
}

// ---- VGA routing ----------------------------------------------------------------------

static int (*arch_set_vga_state)(pci_dev* pdev, bool decode, unsigned int command_bits, u32 flags);

extern "C" {
void pci_register_set_vga_state(int (*func)(pci_dev* pdev, bool decode, unsigned int command_bits, u32 flags))
{
    arch_set_vga_state = func;
}

int pci_set_vga_state(pci_dev* dev, bool decode, unsigned int command_bits, u32 flags)
{
    // The platform hook runs first and can veto: a nonzero result is returned before any register
    // is written. A result of 0 carries on with the generic steps.
    if (arch_set_vga_state) {
        int rc = arch_set_vga_state(dev, decode, command_bits, flags);
        if (rc)
            return rc;
    }
    if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
        u16 cmd;
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (decode)
            cmd |= command_bits;
        else
            cmd &= ~command_bits;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
        return 0;
    // VGA cycles reach the device only if each bridge on the way forwards them, so the bit is
    // changed from the device's own bus up to the root. A bus without a bridge device, such as a
    // root bus, is passed over.
    for (pci_bus* bus = dev->bus; bus; bus = bus->parent) {
        pci_dev* bridge = bus->self;
        if (!bridge)
            continue;
        u16 ctl;
        pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
        if (decode)
            ctl |= PCI_BRIDGE_CTL_VGA;
        else
            ctl &= ~PCI_BRIDGE_CTL_VGA;
        pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl);
    }
    return 0;
}
}
