/*
 * Simulates PCI functions as byte arrays and answers the PCI core's configuration cycles from
 * them. A test builds functions, attaches them under bridges and adds the roots to a host; scan()
 * then hands the core fake_ops, whose reads and writes go through host::find(). Routing uses the
 * bridges' live bus-number registers, so what is reachable changes as the core programs them.
 */
#include "fakebus.h"

#include <drelm/slab.h>
#include <drelm/string.h>

namespace fakepci {

namespace {

// Looks for a function behind `br`. With secondary 1 and subordinate 3, bus 1 is searched among
// the direct children, buses 2 and 3 go down to child bridges, and bus 4 gives null.
fn* route(fn* br, int busnr, unsigned int devfn)
{
    int sec = br->get8(PCI_SECONDARY_BUS), sub = br->get8(PCI_SUBORDINATE_BUS);
    if (!sec)
        return nullptr;  // not forwarding
    if (busnr == sec) {
        for (int i = 0; i < br->nchildren; i++)
            if (br->children[i]->devfn == devfn)
                return br->children[i];
        return nullptr;
    }
    if (busnr < sec || busnr > sub)
        return nullptr;
    for (int i = 0; i < br->nchildren; i++)
        if (br->children[i]->nchildren || (br->children[i]->get8(PCI_HEADER_TYPE) & 0x7f))
            if (fn* f = route(br->children[i], busnr, devfn))
                return f;
    return nullptr;
}

int fake_read(pci_bus* bus, unsigned int devfn, int where, int size, u32* val)
{
    // sysdata points at the `hose` member, so stepping back by its offset yields the enclosing
    // host.
    host* h = (host*)((char*)bus->sysdata - offsetof(host, hose));
    if ((int)devfn == h->failing_devfn)
        return PCIBIOS_DEVICE_NOT_FOUND;
    fn* f = h->find(bus->number, devfn);
    // An absent function reads as all ones with success, as on a real bus: 0xff, 0xffff or ~0u.
    // Size 4 is separate because shifting a 32-bit value by 32 is undefined.
    if (!f) {
        *val = size == 4 ? ~0u : (1u << (size * 8)) - 1;
        return 0;
    }
    f->reads++;
    // While retries remain, a read at offset 0 uses one up and still counts in `reads`.
    if (where == 0 && f->crs_left > 0) {
        f->crs_left--;
        *val = 0xffff0001;
        return 0;
    }
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)f->cfg[where + i] << (8 * i);
    *val = v;
    return 0;
}

int fake_write(pci_bus* bus, unsigned int devfn, int where, int size, u32 val)
{
    host* h = (host*)((char*)bus->sysdata - offsetof(host, hose));
    fn* f = h->find(bus->number, devfn);
    if (!f)
        return 0;
    f->writes++;
    for (int i = 0; i < size; i++) {
        u8 b = val >> (8 * i), m = f->wmask[where + i];
        f->cfg[where + i] = (f->cfg[where + i] & ~m) | (b & m);
        // Runs after the masked store, so a one written to a w1c bit leaves it clear; writing zero
        // there changes nothing.
        f->cfg[where + i] &= ~(b & f->w1c[where + i]);
    }
    return 0;
}

pci_ops fake_ops = {fake_read, fake_write};

}  // namespace

// kzalloc leaves every register zero and read-only until a mask is set. Once the function is in a
// host's tree, ~host() frees it.
fn* make_fn(int slot, int func, u16 vendor, u16 device, u32 class_code, u8 hdr_type)
{
    auto* f = (fn*)kzalloc(sizeof(fn), GFP_KERNEL);
    f->devfn = PCI_DEVFN(slot, func);
    f->set16(PCI_VENDOR_ID, vendor);
    f->set16(PCI_DEVICE_ID, device);
    f->set32(PCI_CLASS_REVISION, class_code << 8 | 1);
    f->set8(PCI_HEADER_TYPE, hdr_type);
    f->writable(PCI_COMMAND, 0x0557, 2);
    f->w1c[PCI_STATUS + 1] = 0xf9;
    f->writable(PCI_CACHE_LINE_SIZE, 0xffff, 2);
    f->writable(PCI_INTERRUPT_LINE, 0xff, 1);
    return f;
}

fn* make_bridge(int slot, int func, bool transparent)
{
    fn* f = make_fn(slot, func, 0x1e9b, 0x7b00, transparent ? 0x060401 : 0x060400, 1);
    // Covers the primary, secondary and subordinate numbers. They start at zero, so route()
    // forwards nothing until the scan writes them.
    f->writable(PCI_PRIMARY_BUS, 0xffffffff);
    f->writable(PCI_IO_BASE, 0xf0f0, 2);
    f->writable(PCI_MEMORY_BASE, 0xfff0fff0);
    f->set16(PCI_PREF_MEMORY_BASE, 0x0001);  // 64-bit
    f->set16(PCI_PREF_MEMORY_LIMIT, 0x0001);
    f->writable(PCI_PREF_MEMORY_BASE, 0xfff0fff0);
    f->writable(PCI_PREF_BASE_UPPER32, 0xffffffff);
    f->writable(PCI_PREF_LIMIT_UPPER32, 0xffffffff);
    f->writable(PCI_IO_BASE_UPPER16, 0xffffffff);
    f->writable(PCI_BRIDGE_CONTROL, 0xffff, 2);
    return f;
}

// `size` must be a power of two. For mem32 and 0x1000 the mask is 0xfffff000, so writing all ones
// reads back the size mask plus the read-only type bits. A 64-bit BAR also takes slot n + 1.
void add_bar(fn* f, int n, bar_kind kind, u32 size)
{
    int off = PCI_BASE_ADDRESS_0 + 4 * n;
    u32 type = kind == bar_kind::io ? 1 : kind == bar_kind::mem32_pref ? 8 : kind == bar_kind::mem64 ? 4
               : kind == bar_kind::mem64_pref ? 0xc : 0;
    f->set32(off, type);
    f->writable(off, ~(size - 1) & (kind == bar_kind::io ? ~3u : ~0xfu));
    if (kind == bar_kind::mem64 || kind == bar_kind::mem64_pref)
        f->writable(off + 4, 0xffffffff);
}

int add_cap(fn* f, u8 id, int length)
{
    int off = f->next_cap ? f->next_cap : 0x40;
    int last = 0;
    // Walks to the tail so the new entry is linked last; the status bit tells whether a list
    // exists yet.
    if (f->get16(PCI_STATUS) & PCI_STATUS_CAP_LIST)
        for (int p = f->get8(PCI_CAPABILITY_LIST); p; p = f->get8(p + 1))
            last = p;
    f->set8(off, id);
    f->set8(off + 1, 0);
    if (last)
        f->set8(last + 1, off);
    else
        f->set8(PCI_CAPABILITY_LIST, off);
    f->set16(PCI_STATUS, f->get16(PCI_STATUS) | PCI_STATUS_CAP_LIST);
    // Rounds up to a dword: 60 bytes at 0x40 put the next capability at 0x7c.
    f->next_cap = (off + length + 3) & ~3;
    return off;
}

// Call this before add_ext_cap() at 0x100, since it zeroes that header. Type 4 with version 2
// gives flags 0x42.
int add_pcie(fn* f, int type, int version, u32 devcap, u32 devcap2)
{
    int pos = add_cap(f, PCI_CAP_ID_EXP, 60);
    f->set16(pos + PCI_EXP_FLAGS, (u16)(type << 4 | version));
    f->set32(pos + PCI_EXP_DEVCAP, devcap);
    f->set32(pos + PCI_EXP_DEVCAP2, devcap2);
    static constexpr int kControls[] = {PCI_EXP_DEVCTL,  PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                                        PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};
    for (int r : kControls)
        f->writable(pos + r, 0xffff, 2);
    // The extended space exists behind a PCI Express capability.
    f->set32(PCI_CFG_SPACE_SIZE, 0);
    return pos;
}

// Packs the id, version 1 and next offset: id 1 with next 0x140 gives 0x14010001. A next of 0 ends
// the list.
void add_ext_cap(fn* f, int off, u16 id, int next) { f->set32(off, id | 1u << 16 | (u32)next << 20); }

// `children` holds eight entries and the count is not checked here.
void attach(fn* bridge, fn* child) { bridge->children[bridge->nchildren++] = child; }

host::host(int domain)
    : hose{}, mem{}, pref{}, io{}, busn{}, roots{}, nroots(0), bus(nullptr)
{
    mem = {0x60000000, 0x6fffffff, "fake mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
    pref = {0x70000000, 0x7fffffff, "fake pref", IORESOURCE_MEM | IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
    io = {0x1000, 0xffff, "fake io", IORESOURCE_IO, nullptr, nullptr, nullptr};
    busn = {0, 0xff, "fake busn", IORESOURCE_BUS, nullptr, nullptr, nullptr};
    hose.pci_ops = &fake_ops;
    hose.mem_resource = &mem;
    hose.io_resource = &io;
    hose.io_map_base = 0x1;
    hose.index = domain;
    // Buses of other domains are told apart by their domain in /proc/bus/pci.
    hose.need_domain_info = 1;
}

host::~host()
{
    // The bus goes first, because its configuration accesses look up the functions freed below.
    if (bus)
        remove();
    for (int i = 0; i < nroots; i++) {
        for (int j = 0; j < roots[i]->nchildren; j++) {
            fn* c = roots[i]->children[j];
            for (int k = 0; k < c->nchildren; k++)
                kfree(c->children[k]);
            kfree(c);
        }
        kfree(roots[i]);
    }
}

// Bus 0 is the root bus that scan() creates. The 0x7f mask drops the multifunction bit, leaving
// the header layout.
fn* host::find(int busnr, unsigned int devfn)
{
    if (busnr == 0) {
        for (int i = 0; i < nroots; i++)
            if (roots[i]->devfn == devfn)
                return roots[i];
        return nullptr;
    }
    for (int i = 0; i < nroots; i++)
        if (roots[i]->get8(PCI_HEADER_TYPE) & 0x7f)
            if (fn* f = route(roots[i], busnr, devfn))
                return f;
    return nullptr;
}

pci_bus* host::scan(bool assign, bool with_busn, resource_size_t mem_offset)
{
    LIST_HEAD(resources);
    // The offset is the CPU address minus the bus address: with 0x10000000, the window at
    // 0x60000000 appears on the bus at 0x50000000.
    pci_add_resource_offset(&resources, &mem, mem_offset);
    pci_add_resource(&resources, &pref);
    pci_add_resource(&resources, &io);
    if (with_busn)
        pci_add_resource(&resources, &busn);
    bus = pci_scan_root_bus(nullptr, 0, &fake_ops, &hose, &resources);
    if (!bus) {
        // On failure the list entries still belong to this function.
        pci_free_resource_list(&resources);
        return nullptr;
    }
    if (assign) {
        // Bridge windows must be sized from what lies behind them before addresses are assigned.
        pci_bus_size_bridges(bus);
        pci_bus_assign_resources(bus);
        pci_enable_bridges(bus);
    }
    return bus;
}

void host::remove()
{
    pci_stop_root_bus(bus);
    pci_remove_root_bus(bus);
    bus = nullptr;
}

pci_dev* host::dev(int busnr, int slot, int func)
{
    pci_bus* b = pci_find_bus(hose.index, busnr);
    if (!b)
        return nullptr;
    pci_dev* d = pci_get_slot(b, PCI_DEVFN(slot, func));
    // Drops the reference pci_get_slot() took, so the pointer is good only while the device stays
    // on its bus.
    pci_dev_put(d);
    return d;
}

}  // namespace fakepci
