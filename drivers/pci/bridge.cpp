// Bridges found while scanning: their bus numbers (kept from firmware or
// assigned in a second pass), the child buses behind them, the bus-number
// ranges of every bus, the windows a bridge already decodes, each child
// bus's speed, and the PCI Express payload settings below a bus.
#include "pci.h"

#include <drelm/errno.h>
#include <drelm/log2.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>

#define CARDBUS_LATENCY_TIMER 176
#define CARDBUS_RESERVE_BUSNR 3

extern "C" {
int pcie_bus_config = PCIE_BUS_TUNE_OFF;
}

namespace {

// One bus-number range per PCI domain, parent of its root buses' ranges.
struct pci_domain_busn_res {
    list_head list;
    resource res;
    int domain_nr;
};
LIST_HEAD(pci_domain_busn_res_list);

resource* get_pci_domain_busn_res(int domain_nr)
{
    for (pci_domain_busn_res* r : list_entries(&pci_domain_busn_res_list, &pci_domain_busn_res::list))
        if (r->domain_nr == domain_nr)
            return &r->res;
    auto* r = (pci_domain_busn_res*)kzalloc(sizeof(pci_domain_busn_res), GFP_KERNEL);
    if (!r)
        return nullptr;
    r->domain_nr = domain_nr;
    r->res.name = "PCI busn";
    r->res.start = 0;
    r->res.end = 0xff;
    r->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
    list_add(&r->list, &pci_domain_busn_res_list);
    return &r->res;
}

constexpr u8 pcix_bus_speed[16] = {
    PCI_SPEED_UNKNOWN,        PCI_SPEED_66MHz_PCIX,      PCI_SPEED_100MHz_PCIX,     PCI_SPEED_133MHz_PCIX,
    PCI_SPEED_UNKNOWN,        PCI_SPEED_66MHz_PCIX_ECC,  PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC,
    PCI_SPEED_UNKNOWN,        PCI_SPEED_66MHz_PCIX_266,  PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266,
    PCI_SPEED_UNKNOWN,        PCI_SPEED_66MHz_PCIX_533,  PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};

constexpr u8 pcie_link_speed[16] = {
    PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT,  PCIE_SPEED_5_0GT,  PCIE_SPEED_8_0GT,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};

constexpr u8 agp_speeds[] = {AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X};

u8 agp_speed(int agp3, u32 agpstat)
{
    int index = 0;
    if (agpstat & 4)
        index = 3;
    else if (agpstat & 2)
        index = 2;
    else if (agpstat & 1)
        index = 1;
    else
        return agp_speeds[0];
    if (agp3) {
        index += 2;
        if (index == 5)
            index = 0;
    }
    return agp_speeds[index];
}

pci_bus* pci_alloc_child_bus(pci_bus* parent, pci_dev* bridge, int busnr)
{
    pci_bus* child = pci_alloc_child_bus_record();
    if (!child)
        return nullptr;
    child->parent = parent;
    child->ops = parent->ops;
    child->sysdata = parent->sysdata;
    child->bus_flags = parent->bus_flags;
    child->dev.dev_class = &pcibus_class;
    dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
    child->number = (u8)busnr;
    child->busn_res.start = busnr;
    child->primary = (u8)parent->busn_res.start;
    child->busn_res.end = 0xff;

    if (!bridge) {
        child->bridge = get_device(parent->bridge);
    } else {
        child->self = bridge;
        child->bridge = get_device(&bridge->dev);
        pci_set_bus_speed(child);
        for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
            child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
            child->resource[i]->name = child->name;
        }
        bridge->subordinate = child;
    }
    child->dev.parent = child->bridge;
    int ret = device_register(&child->dev);
    WARN_ON(ret < 0);
    return child;
}

}  // namespace

extern "C" {
void pcie_update_link_speed(pci_bus* bus, u16 linksta)
{
    bus->cur_bus_speed = pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS];
}

void pci_set_bus_speed(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
    if (!pos)
        pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
    if (pos) {
        u32 agpstat, agpcmd;
        pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
        bus->max_bus_speed = agp_speed(agpstat & 8, agpstat);
        pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
        bus->cur_bus_speed = agp_speed(agpstat & 8, agpcmd);
    }

    pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
    if (pos) {
        u16 status;
        pci_read_config_word(bridge, pos + PCI_X_SSTATUS, &status);
        u8 max;
        if (status & PCI_X_SSTATUS_533MHZ)
            max = PCI_SPEED_133MHz_PCIX_533;
        else if (status & PCI_X_SSTATUS_266MHZ)
            max = PCI_SPEED_133MHz_PCIX_266;
        else if (status & PCI_X_SSTATUS_133MHZ)
            max = (status & PCI_X_SSTATUS_VERS) == PCI_X_SSTATUS_V2 ? PCI_SPEED_133MHz_PCIX_ECC
                                                                    : PCI_SPEED_133MHz_PCIX;
        else
            max = PCI_SPEED_66MHz_PCIX;
        bus->max_bus_speed = max;
        bus->cur_bus_speed = pcix_bus_speed[(status & PCI_X_SSTATUS_FREQ) >> 6];
        return;
    }

    if (pci_find_capability(bridge, PCI_CAP_ID_EXP)) {
        u32 linkcap;
        u16 linksta;
        pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
        bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
        pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
        pcie_update_link_speed(bus, linksta);
    }
}

pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* dev, int busnr)
{
    pci_bus* child = pci_alloc_child_bus(parent, dev, busnr);
    if (child) {
        down_write(&pci_bus_sem);
        list_add_tail(&child->node, &parent->children);
        up_write(&pci_bus_sem);
    }
    return child;
}

bool pci_bus_insert_busn_res(pci_bus* b, int bus, int bus_max)
{
    resource* res = &b->busn_res;
    res->start = bus;
    res->end = bus_max;
    res->flags = IORESOURCE_BUS;
    resource* parent_res;
    if (!pci_is_root_bus(b)) {
        parent_res = &b->parent->busn_res;
    } else {
        parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
        res->flags |= IORESOURCE_PCI_FIXED;
    }
    // Without the domain's record the range stays without a parent.
    if (!parent_res)
        return false;
    resource* conflict = insert_resource_conflict(parent_res, res);
    if (conflict)
        dev_printk(KERN_DEBUG, &b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
                   pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
    return conflict == nullptr;
}

int pci_bus_update_busn_res_end(pci_bus* b, int bus_max)
{
    resource* res = &b->busn_res;
    resource old_res = *res;
    if ((int)res->start > bus_max)
        return -EINVAL;
    resource_size_t size = bus_max - res->start + 1;
    int ret = adjust_resource(res, res->start, size);
    dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res,
               ret ? "can not be" : "is", bus_max);
    if (!ret && !res->parent)
        pci_bus_insert_busn_res(b, (int)res->start, (int)res->end);
    return ret;
}

void pci_bus_release_busn_res(pci_bus* b)
{
    resource* res = &b->busn_res;
    if (!res->flags || !res->parent)
        return;
    int ret = release_resource(res);
    dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

void pci_fixup_parent_subordinate_busnr(pci_bus* child, int max)
{
    if (!pcibios_assign_all_busses())
        return;
    pci_bus* parent = child->parent;
    while (parent->parent && (int)parent->busn_res.end < max) {
        parent->busn_res.end = max;
        pci_write_config_byte(parent->self, PCI_SUBORDINATE_BUS, (u8)max);
        parent = parent->parent;
    }
}

int pci_scan_bridge(pci_bus* bus, pci_dev* dev, int max, int pass)
{
    bool is_cardbus = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
    bool broken = false;
    pci_bus* child = nullptr;
    u32 buses;
    u16 bctl;

    pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
    u8 primary = buses & 0xff;
    u8 secondary = (buses >> 8) & 0xff;
    u8 subordinate = (buses >> 16) & 0xff;

    if (!primary && primary != bus->number && secondary && subordinate) {
        dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
        primary = bus->number;
    }

    if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
        dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary,
                 subordinate);
        broken = true;
    }

    // No master aborts reported while buses behind are probed.
    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);

    if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
        // Numbered by firmware: scanned in pass 0, noted in pass 1.
        if (pass)
            goto out;
        child = pci_find_bus(pci_domain_nr(bus), secondary);
        if (!child) {
            child = pci_add_new_bus(bus, dev, secondary);
            if (!child)
                goto out;
            child->primary = primary;
            pci_bus_insert_busn_res(child, secondary, subordinate);
            child->bridge_ctl = bctl;
        }
        int cmax = (int)pci_scan_child_bus(child);
        if (cmax > max)
            max = cmax;
        if ((int)child->busn_res.end > max)
            max = (int)child->busn_res.end;
    } else {
        if (!pass) {
            // Forwarding stays off until pass 1 numbers the bridge, so
            // that no two bridges forward overlapping ranges meanwhile.
            if (pcibios_assign_all_busses() || broken)
                pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffff);
            goto out;
        }

        pci_write_config_word(dev, PCI_STATUS, 0xffff);
        // A rescan finds the bus this bridge was given before; the number
        // is taken all the same, or what follows would be numbered short.
        child = pci_find_bus(pci_domain_nr(bus), max + 1);
        if (!child) {
            child = pci_add_new_bus(bus, dev, max + 1);
            if (!child) {
                max++;
                goto out;
            }
            pci_bus_insert_busn_res(child, max + 1, 0xff);
        }
        max++;
        buses = (buses & 0xff000000) | ((u32)child->primary << 0) | ((u32)child->busn_res.start << 8) |
                ((u32)child->busn_res.end << 16);
        if (is_cardbus) {
            buses &= ~0xff000000;
            buses |= (u32)CARDBUS_LATENCY_TIMER << 24;
        }
        // All three numbers in one write.
        pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);

        if (!is_cardbus) {
            child->bridge_ctl = bctl;
            // Ancestors must forward the new numbers before the child is
            // scanned, then again with what the scan found.
            pci_fixup_parent_subordinate_busnr(child, max);
            max = (int)pci_scan_child_bus(child);
            pci_fixup_parent_subordinate_busnr(child, max);
        } else {
            // Room for cards with bridges of their own.
            int i;
            bool limited = false;
            for (i = 0; i < CARDBUS_RESERVE_BUSNR; i++) {
                if (pci_find_bus(pci_domain_nr(bus), max + i + 1))
                    break;
                for (pci_bus* parent = bus; parent->parent; parent = parent->parent)
                    if (!pcibios_assign_all_busses() && (int)parent->busn_res.end > max &&
                        (int)parent->busn_res.end <= max + i)
                        limited = true;
                if (limited) {
                    // Leave one number for each of two CardBus bridges.
                    i /= 2;
                    break;
                }
            }
            max += i;
            pci_fixup_parent_subordinate_busnr(child, max);
        }
        pci_bus_update_busn_res_end(child, max);
        pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
    }

    snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
             pci_domain_nr(bus), child->number);

    for (pci_bus* b = bus; b->parent; b = b->parent) {
        resource* r = &child->busn_res;
        if (r->end > b->busn_res.end || child->number > b->busn_res.end || child->number < b->number ||
            r->end < b->number)
            dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n", r,
                     (b->number > r->end && b->busn_res.end < child->number) ? "wholly" : "partially",
                     b->self->transparent ? " transparent" : "", dev_name(&b->dev), &b->busn_res);
    }

out:
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
    return max;
}

void pci_read_bridge_io(pci_bus* child)
{
    pci_dev* dev = child->self;
    resource* res = child->resource[0];
    unsigned long io_mask = PCI_IO_RANGE_MASK, io_granularity = 0x1000;
    if (dev->io_window_1k) {
        io_mask = PCI_IO_1K_RANGE_MASK;
        io_granularity = 0x400;
    }
    u8 io_base_lo, io_limit_lo;
    pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
    pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
    unsigned long base = (io_base_lo & io_mask) << 8;
    unsigned long limit = (io_limit_lo & io_mask) << 8;
    if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
        u16 io_base_hi, io_limit_hi;
        pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
        pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
        base |= (unsigned long)io_base_hi << 16;
        limit |= (unsigned long)io_limit_hi << 16;
    }
    if (base <= limit) {
        res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
        pci_bus_region region = {base, limit + io_granularity - 1};
        pcibios_bus_to_resource(dev, res, &region);
        dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
    }
}

void pci_read_bridge_mmio(pci_bus* child)
{
    pci_dev* dev = child->self;
    resource* res = child->resource[1];
    u16 mem_base_lo, mem_limit_lo;
    pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
    pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
    unsigned long base = ((unsigned long)mem_base_lo & PCI_MEMORY_RANGE_MASK) << 16;
    unsigned long limit = ((unsigned long)mem_limit_lo & PCI_MEMORY_RANGE_MASK) << 16;
    if (base <= limit) {
        res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM;
        pci_bus_region region = {base, limit + 0xfffff};
        pcibios_bus_to_resource(dev, res, &region);
        dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
    }
}

void pci_read_bridge_mmio_pref(pci_bus* child)
{
    pci_dev* dev = child->self;
    resource* res = child->resource[2];
    u16 mem_base_lo, mem_limit_lo;
    pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
    pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
    unsigned long base = ((unsigned long)mem_base_lo & PCI_PREF_RANGE_MASK) << 16;
    unsigned long limit = ((unsigned long)mem_limit_lo & PCI_PREF_RANGE_MASK) << 16;
    if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
        u32 mem_base_hi, mem_limit_hi;
        pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
        pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
        // Addresses are 32 bits wide here.
        if (mem_base_hi <= mem_limit_hi && (mem_base_hi || mem_limit_hi)) {
            dev_err(&dev->dev, "can't handle 64-bit address space for bridge\n");
            return;
        }
    }
    if (base <= limit) {
        res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if (res->flags & PCI_PREF_RANGE_TYPE_64)
            res->flags |= IORESOURCE_MEM_64;
        pci_bus_region region = {base, limit + 0xfffff};
        pcibios_bus_to_resource(dev, res, &region);
        dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
    }
}

void pci_read_bridge_bases(pci_bus* child)
{
    if (pci_is_root_bus(child))
        return;
    pci_dev* dev = child->self;
    dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
    pci_bus_remove_resources(child);
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
        child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
    pci_read_bridge_io(child);
    pci_read_bridge_mmio(child);
    pci_read_bridge_mmio_pref(child);
    if (dev->transparent) {
        pci_for_each_bus_resource(child->parent, [&](resource* res, int) {
            if (res->flags) {
                pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
                dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR (subtractive decode)\n", res);
            }
            return false;
        });
    }
}

// ---- PCI Express payload settings -----------------------------------------------

int pcie_get_mps(pci_dev* dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(pci_dev* dev, int mps)
{
    if (mps < 128 || mps > 4096 || !is_power_of_2(mps))
        return -EINVAL;
    int v = ilog2(mps) - 7;
    if (v > dev->pcie_mpss)
        return -EINVAL;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, (u16)(v << 5));
}

int pcie_get_readrq(pci_dev* dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_readrq(pci_dev* dev, int rq)
{
    if (rq < 128 || rq > 4096 || !is_power_of_2(rq))
        return -EINVAL;
    // A read request larger than the payload would split every completion.
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        int mps = pcie_get_mps(dev);
        if (mps < rq)
            rq = mps;
    }
    int v = (ilog2(rq) - 7) << 12;
    return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, (u16)v);
}
}

namespace {

void pcie_write_mps(pci_dev* dev, int mps)
{
    if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
        mps = 128 << dev->pcie_mpss;
        if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self) {
            int up = pcie_get_mps(dev->bus->self);
            if (up < mps)
                mps = up;
        }
    }
    if (pcie_set_mps(dev, mps))
        dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

void pcie_write_mrrs(pci_dev* dev)
{
    if (pcie_bus_config != PCIE_BUS_PERFORMANCE)
        return;
    int mrrs = pcie_get_mps(dev);
    while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
        if (!pcie_set_readrq(dev, mrrs))
            break;
        dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
        mrrs /= 2;
    }
    if (mrrs < 128)
        dev_err(&dev->dev,
                "MRRS was unable to be configured with a safe value.  If problems are experienced, try running "
                "with pci=pcie_bus_safe.\n");
}

int pcie_bus_configure_set(pci_dev* dev, void* data)
{
    if (!pci_is_pcie(dev))
        return 0;
    int mps = 128 << *(u8*)data;
    int orig_mps = pcie_get_mps(dev);
    pcie_write_mps(dev, mps);
    pcie_write_mrrs(dev);
    dev_info(&dev->dev, "PCI-E Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
             128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
    return 0;
}

int pcie_find_smpss(pci_dev* dev, void* data)
{
    u8* smpss = (u8*)data;
    if (!pci_is_pcie(dev))
        return 0;
    // A hot-plug slot may take a device that supports only the smallest
    // payload, unless it is the only device below a root port.
    if (dev->is_hotplug_bridge &&
        (!list_is_singular(&dev->bus->devices) ||
         (dev->bus->self && pci_pcie_type(dev->bus->self) != PCI_EXP_TYPE_ROOT_PORT)))
        *smpss = 0;
    if (*smpss > dev->pcie_mpss)
        *smpss = dev->pcie_mpss;
    return 0;
}

}  // namespace

extern "C" void pcie_bus_configure_settings(pci_bus* bus, u8 mpss)
{
    if (!bus->self || !pci_is_pcie(bus->self) || pcie_bus_config == PCIE_BUS_TUNE_OFF)
        return;
    u8 smpss = mpss;
    if (pcie_bus_config == PCIE_BUS_PEER2PEER)
        smpss = 0;
    if (pcie_bus_config == PCIE_BUS_SAFE) {
        pcie_find_smpss(bus->self, &smpss);
        pci_walk_bus(bus, pcie_find_smpss, &smpss);
    }
    pcie_bus_configure_set(bus->self, &smpss);
    pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}
