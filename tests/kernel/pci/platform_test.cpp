// The board's PCI glue with both host bridges on: the SATA function's
// configuration space kept in memory, the bus records' refusals, the
// interrupt map of both boards, placement of port ranges, enabling a
// function whose resources collide, and host controllers registered after
// start-up.
#include "fakebus.h"

#include <asm/qrnlstb.h>
#include <drelm/cpp.h>
#include <drelm/errno.h>
#include <drelm/mm.h>
#include <drelm/slab.h>

namespace {

constexpr u16 VENDOR = 0x1e9b;

pci_dev* dev_at(int busnr, int slot)
{
    pci_bus* bus = pci_find_bus(0, busnr);
    if (!bus)
        return nullptr;
    pci_dev* d = pci_get_slot(bus, PCI_DEVFN(slot, 0));
    pci_dev_put(d);
    return d;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, pci_platform, sata_configuration_space)
{
    pci_bus* sata = pci_find_bus(0, 1);
    KASSERT_TRUE(sata);
    pci_dev* d = dev_at(1, 0);
    KASSERT_TRUE(d);
    KEXPECT_EQ(d->vendor, VENDOR);
    KEXPECT_EQ(d->device, 0x7c3e);
    KEXPECT_EQ(d->class_, 0x01010fu);
    KEXPECT_EQ(d->irq, 42u);
    KEXPECT_EQ(d->resource[5].start, 0x10510000u);
    KEXPECT_EQ(resource_size(&d->resource[5]), 0x1000u);

    // One entry per byte offset, each the whole value a read there returns.
    u32 l;
    u16 w = 0xffff;
    KEXPECT_EQ(pci_bus_read_config_dword(sata, 0, PCI_VENDOR_ID, &l), 0);
    KEXPECT_EQ(l, 0x7c3e1e9bu);
    KEXPECT_EQ(pci_bus_read_config_word(sata, 0, PCI_DEVICE_ID, &w), 0);
    KEXPECT_EQ(w, 0);
    u8 pin;
    KEXPECT_EQ(pci_bus_read_config_byte(sata, 0, PCI_INTERRUPT_PIN, &pin), 0);
    KEXPECT_EQ(pin, 1);

    // BAR 5 sizes as 4 KB of memory; the other BARs keep what is written.
    u32 saved, size;
    pci_bus_read_config_dword(sata, 0, PCI_BASE_ADDRESS_5, &saved);
    pci_bus_write_config_dword(sata, 0, PCI_BASE_ADDRESS_5, ~0u);
    pci_bus_read_config_dword(sata, 0, PCI_BASE_ADDRESS_5, &size);
    pci_bus_write_config_dword(sata, 0, PCI_BASE_ADDRESS_5, saved);
    KEXPECT_EQ(size, 0xfffff000u);
    KEXPECT_EQ(saved, 0x10510000u);
    pci_bus_write_config_dword(sata, 0, PCI_BASE_ADDRESS_0, ~0u);
    pci_bus_read_config_dword(sata, 0, PCI_BASE_ADDRESS_0, &size);
    pci_bus_write_config_dword(sata, 0, PCI_BASE_ADDRESS_0, 0);
    KEXPECT_EQ(size, ~0u);

    // Past the emulated bytes: zeros, writes dropped.
    KEXPECT_EQ(pci_bus_write_config_dword(sata, 0, 0x40, 0x12345678), 0);
    l = 1;
    KEXPECT_EQ(pci_bus_read_config_dword(sata, 0, 0x40, &l), 0);
    KEXPECT_EQ(l, 0u);

    // A second function on the SATA bus, and bus 2 or a bus behind a
    // bridge of the external bus, answer "function not supported".
    KEXPECT_EQ(pci_bus_read_config_dword(sata, PCI_DEVFN(0, 1), PCI_VENDOR_ID, &l), PCIBIOS_FUNC_NOT_SUPPORTED);
    KEXPECT_EQ(pci_bus_read_config_dword(sata, PCI_DEVFN(1, 0), PCI_VENDOR_ID, &l), PCIBIOS_FUNC_NOT_SUPPORTED);
    pci_bus* ext = pci_find_bus(0, 0);
    KASSERT_TRUE(ext);
    for (int number : {2, 5}) {
        for (pci_ops* ops : {ext->ops, sata->ops}) {
            pci_bus other = {};
            other.number = (u8)number;
            other.ops = ops;
            other.sysdata = ext->sysdata;
            KEXPECT_EQ(pci_bus_read_config_dword(&other, 0, PCI_VENDOR_ID, &l), PCIBIOS_FUNC_NOT_SUPPORTED);
            KEXPECT_EQ(pci_bus_write_config_dword(&other, 0, PCI_COMMAND, 0), PCIBIOS_FUNC_NOT_SUPPORTED);
        }
    }
}

KTEST_STAGE(KTEST_LATE, pci_platform, interrupt_map_and_port_alignment)
{
    pci_dev* ext = dev_at(0, 13);
    pci_dev* sata = dev_at(1, 0);
    KASSERT_TRUE(ext && sata);
    struct {
        int slot, pin, docsis, irq;
    } kMap[] = {
        {4, 1, 0, 35},  {4, 2, 0, 33},  {4, 2, 1, 33},  {7, 1, 0, 0},  {7, 1, 1, 34}, {13, 1, 0, 33},
        {13, 2, 1, 34}, {14, 1, 0, 34}, {14, 1, 1, 35}, {14, 2, 0, 0}, {4, 3, 0, 0},  {4, 0, 0, 0},
        {4, 5, 0, 0},   {16, 1, 0, 0},  {3, 1, 1, 0},
    };
    int docsis = qrnl_docsis_platform;
    for (auto& m : kMap) {
        qrnl_docsis_platform = m.docsis;
        KEXPECT_EQ(pcibios_map_irq(ext, (u8)m.slot, (u8)m.pin), m.irq);
    }
    qrnl_docsis_platform = docsis;
    KEXPECT_EQ(pcibios_map_irq(sata, 0, 1), 42);
    KEXPECT_EQ(pcibios_map_irq(sata, 20, 9), 42);

    // Ports whose bits 8 or 9 are set move to the next 1 KB; nothing goes
    // below a window's start.
    struct {
        pci_dev* dev;
        unsigned long type;
        resource_size_t start, placed;
    } kAlign[] = {
        {ext, IORESOURCE_IO, 0x1100, 0x1400},         {ext, IORESOURCE_IO, 0x1200, 0x1400},
        {ext, IORESOURCE_IO, 0x1000, 0x1000},         {ext, IORESOURCE_IO, 0x0010, 0x0400},
        {ext, IORESOURCE_IO, 0x10c0, 0x10c0},         {ext, IORESOURCE_MEM, 0x1000, 0xd0000000},
        {ext, IORESOURCE_MEM, 0xd0001230, 0xd0001230}, {sata, IORESOURCE_MEM, 0, 0x10510000},
        {ext, IORESOURCE_BUS, 0x1100, 0x1100},
    };
    for (auto& a : kAlign) {
        resource r = {a.start, a.start + 0xff, "align", a.type, nullptr, nullptr, nullptr};
        KEXPECT_EQ(pcibios_align_resource(a.dev, &r, 0x100, 0x100), a.placed);
    }

    // Ports are not mapped into user space.
    vm_area_struct vma = {};
    KEXPECT_EQ(pci_mmap_page_range(ext, &vma, pci_mmap_io, 0), -EINVAL);
}

// The test function has no driver on this image: its decoding is off.
KTEST_STAGE(KTEST_LATE, pci_platform, enabling_refuses_colliding_resources)
{
    pci_dev* d = dev_at(0, 13);
    KASSERT_TRUE(d);
    KEXPECT_EQ(pci_dev_driver(d), (pci_driver*)nullptr);
    u16 cmd;
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_EQ(cmd & 3, 0);

    // A resource with a size but no address was not placed.
    d->resource[4] = {0, 0xfff, "ghost", IORESOURCE_MEM, nullptr, nullptr, nullptr};
    KEXPECT_EQ(pcibios_enable_device(d, 1 << 4 | 1 << 0), -EINVAL);
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_EQ(cmd & 3, 0);
    d->resource[4] = {};

    KEXPECT_EQ(pcibios_enable_device(d, 1 << 0 | 1 << 1), 0);
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_EQ(cmd & 3, 3);
    // Nothing more to turn on: no change, no message.
    KEXPECT_EQ(pcibios_enable_device(d, 1 << 0), 0);
    pci_write_config_word(d, PCI_COMMAND, cmd & ~3);
}

KTEST_STAGE(KTEST_LATE, pci_platform, controllers_registered_after_start_up)
{
    static pci_ops none = {};
    // A memory window that overlaps the external bus's: nothing is claimed
    // or scanned.
    static resource mem1 = {0xd0000000, 0xd00fffff, "clash mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
    static resource io1 = {0x9000, 0x90ff, "clash io", IORESOURCE_IO, nullptr, nullptr, nullptr};
    static pci_controller clash1 = {.pci_ops = &none, .mem_resource = &mem1, .io_resource = &io1, .io_map_base = 1};
    register_pci_controller(&clash1);
    KEXPECT_EQ(clash1.bus, (pci_bus*)nullptr);
    KEXPECT_EQ(mem1.parent, (resource*)nullptr);
    KEXPECT_EQ(io1.parent, (resource*)nullptr);
    // Ports that overlap: the memory window claimed first is given back.
    static resource mem2 = {0xa0000000, 0xa00fffff, "clash mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
    static resource io2 = {0x0400, 0x04ff, "clash io", IORESOURCE_IO, nullptr, nullptr, nullptr};
    static pci_controller clash2 = {.pci_ops = &none, .mem_resource = &mem2, .io_resource = &io2, .io_map_base = 1};
    register_pci_controller(&clash2);
    KEXPECT_EQ(clash2.bus, (pci_bus*)nullptr);
    KEXPECT_EQ(mem2.parent, (resource*)nullptr);

    // A controller that fits is scanned and its functions placed at once.
    // It stays on the controller list, so it is never freed.
    auto* h = new (kzalloc(sizeof(fakepci::host), GFP_KERNEL)) fakepci::host(12);
    h->mem.start = 0xa0000000;
    h->mem.end = 0xa0ffffff;
    h->io.start = 0x9000;
    h->io.end = 0x9fff;
    h->hose.get_busno = [] { return 0; };
    fakepci::fn* f = fakepci::make_fn(3, 0, 0x1e9c, 0x0300, 0x0b4000);
    fakepci::add_bar(f, 0, fakepci::bar_kind::mem32, 0x1000);
    h->add(f);
    register_pci_controller(&h->hose);
    KASSERT_TRUE(h->hose.bus);
    KEXPECT_EQ(pci_domain_nr(h->hose.bus), 12);
    KEXPECT_EQ(h->mem.parent, &iomem_resource);
    pci_dev* d = h->dev(0, 3);
    KASSERT_TRUE(d);
    KEXPECT_EQ(d->resource[0].start, 0xa0000000u);
    KEXPECT_EQ(f->get32(PCI_BASE_ADDRESS_0), 0xa0000000u);
    pci_stop_root_bus(h->hose.bus);
    pci_remove_root_bus(h->hose.bus);
    h->hose.bus = nullptr;
    release_resource(&h->mem);
    release_resource(&h->io);
}
