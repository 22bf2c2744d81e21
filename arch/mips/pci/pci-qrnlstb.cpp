// The SoC's two PCI hierarchies: the external PCI 2.3 bus (bus 0) behind
// the SoC's bridge, reached through an indirect configuration address and
// data register pair, and the internal SATA controller (bus 1), which is
// no real PCI function: its configuration space is kept in memory so that
// the PCI core and the SATA driver can treat it as one.  Also the
// interrupt map of the external slots, the early fixup that reports and
// clears every new function, and the DMA address translation of external
// bus masters.
#include <asm/addrspace.h>
#include <asm/dma-mapping.h>
#include <asm/io.h>
#include <asm/pci.h>
#include <asm/pgtable-bits.h>
#include <asm/qrnlstb.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/pci.h>

namespace {

// Bridge registers, physical.
constexpr unsigned long PCI23_BRIDGE = 0x10000200;
constexpr unsigned long PCI23_IO_WINDOW = 0xf0000000;
constexpr unsigned long PCI23_IO_WINDOW_SIZE = 0x00600000;
constexpr unsigned long PCI23_IO_MAP_SIZE = 0x8000;
constexpr unsigned long PCI23_CFG_REGS = 0xf0600000;
constexpr unsigned long PCI23_CFG_REGS_SIZE = 12;
constexpr unsigned long SATA_BRIDGE = 0x10500200;
constexpr u32 SATA_REGS_BASE = 0x10510000;
constexpr int SATA_IRQ = 42;

volatile u32* reg(unsigned long phys) { return (volatile u32*)KSEG1ADDR(phys); }

resource pci23_mem_resource = {0xd0000000, 0xefffffff, "External PCI2.3 MEM", IORESOURCE_MEM,
                               nullptr, nullptr, nullptr};
resource pci23_io_resource = {0x400, 0x83ff, "External PCI2.3 IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource sata_mem_resource = {0x10510000, 0x1051ffff, "Internal SATA PCI-X MEM", IORESOURCE_MEM,
                              nullptr, nullptr, nullptr};
resource sata_io_resource = {0x8400, 0x87ff, "Internal SATA PCI-X IO (unavailable)", IORESOURCE_IO,
                             nullptr, nullptr, nullptr};
resource pcie_mem_resource = {0xa0000000, 0xbfffffff, "External PCIe MEM", IORESOURCE_MEM,
                              nullptr, nullptr, nullptr};
resource pcie_io_resource = {0x8800, 0x8bff, "External PCIe IO (unavailable)", IORESOURCE_IO,
                             nullptr, nullptr, nullptr};

// The configuration space of the SATA function: one entry per byte offset
// 0..61, each holding the whole value a read at that offset returns.
constexpr int SATA_CFG_ENTRIES = 62;
struct sata_cfg_space {
    u32 reg[SATA_CFG_ENTRIES];
    constexpr sata_cfg_space() : reg() { reg[PCI_INTERRUPT_PIN] = 1; }  // INTA
};
constinit sata_cfg_space sata_cfg;
u32* const sata_pci_reg = sata_cfg.reg;

}  // namespace

extern "C" {
static int qrnl_pci_read_config(pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
static int qrnl_pci_write_config(pci_bus* bus, unsigned int devfn, int where, int size, u32 val);
static int qrnl_sata_read_config(pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
static int qrnl_sata_write_config(pci_bus* bus, unsigned int devfn, int where, int size, u32 val);
static int get_busno_pci23(void) { return 0; }
static int get_busno_sata(void) { return 1; }
static int get_busno_pcie(void) { return 2; }
}

namespace {

pci_ops qrnlstb_pci_ops = {qrnl_pci_read_config, qrnl_pci_write_config};
pci_ops qrnlstb_sata_ops = {qrnl_sata_read_config, qrnl_sata_write_config};

pci_controller qrnlstb_pci_controller = {
    .pci_ops = &qrnlstb_pci_ops,
    .mem_resource = &pci23_mem_resource,
    .io_resource = &pci23_io_resource,
    .get_busno = get_busno_pci23,
};

pci_controller qrnlstb_sata_controller = {
    .pci_ops = &qrnlstb_sata_ops,
    .mem_resource = &sata_mem_resource,
    .io_resource = &sata_io_resource,
    .io_map_base = 1,  // no I/O space; set so that registration does not warn
    .get_busno = get_busno_sata,
};

// The PCI Express bus of this chip family is never registered.
[[maybe_unused]] pci_controller qrnlstb_pcie_controller = {
    .pci_ops = &qrnlstb_pci_ops,
    .mem_resource = &pcie_mem_resource,
    .io_resource = &pcie_io_resource,
    .get_busno = get_busno_pcie,
};

struct qrnl_bus_info {
    pci_controller* hose;
    const char* name;
    u32 busno;       // bus number value in the configuration address
    u32 bus_shift;
    u32 slot_shift;
    u32 func_shift;
    int direct_dma;  // bus masters use physical addresses
    volatile u32* cfg_addr;
    volatile u32* cfg_data;
};

qrnl_bus_info qrnl_buses[] = {
    {&qrnlstb_pci_controller, "PCI2.3", 0, 0, 11, 8, 0, nullptr, nullptr},
    {&qrnlstb_sata_controller, "SATA", 0, 0, 15, 12, 1, nullptr, nullptr},
    {&qrnlstb_pcie_controller, "PCIe", 1, 20, 15, 12, 0, nullptr, nullptr},
};

// Interrupt numbers by slot and pin (A-D), 0 = not wired.
struct irq_tab {
    s8 irq[16][4];
    template <size_t N>
    constexpr irq_tab(const s8 (&rows)[N][5]) : irq()
    {
        for (size_t i = 0; i < N; i++)
            for (int pin = 0; pin < 4; pin++)
                irq[rows[i][0]][pin] = rows[i][pin + 1];
    }
};
constexpr s8 qrnlstb_rows[][5] = {{4, 35, 33, 0, 0}, {13, 33, 34, 0, 0}, {14, 34, 0, 0, 0}};
constexpr s8 qrnlstb_docsis_rows[][5] = {{4, 35, 33, 0, 0}, {7, 34, 0, 0, 0}, {13, 33, 34, 0, 0}, {14, 35, 0, 0, 0}};
constexpr irq_tab irq_tab_qrnlstb(qrnlstb_rows);
constexpr irq_tab irq_tab_qrnlstb_docsis(qrnlstb_docsis_rows);

// Bus numbers behind a bridge of the external bus have no record, and
// records without registers cannot carry cycles: both are refused like a
// missing function.
qrnl_bus_info* cfg_bus(pci_bus* bus, unsigned int devfn)
{
    if (bus->number >= ARRAY_SIZE(qrnl_buses) || bus->number == 2)
        return nullptr;
    if (bus->number == 1 && devfn != 0)
        return nullptr;
    return &qrnl_buses[bus->number];
}

// The external bus has no extended configuration space: the register
// field of a cycle is 8 bits wide, and a larger offset would spill into the
// function number and reach another function.
bool cfg_offset_ok(int where) { return where >= 0 && where < PCI_CFG_SPACE_SIZE; }

u32 cfg_address(const qrnl_bus_info* r, unsigned int devfn, int where)
{
    return (PCI_SLOT(devfn) << r->slot_shift) | (PCI_FUNC(devfn) << r->func_shift) | (where & ~3) |
           (r->busno << r->bus_shift);
}

u32 cfg_cycle_read(qrnl_bus_info* r, u32 addr)
{
    __raw_writel(addr, r->cfg_addr);
    (void)__raw_readl(r->cfg_addr);
    return __raw_readl(r->cfg_data);
}

}  // namespace

extern "C" {
static int qrnl_pci_read_config(pci_bus* bus, unsigned int devfn, int where, int size, u32* val)
{
    qrnl_bus_info* r = cfg_bus(bus, devfn);
    if (!r || !r->cfg_addr)
        return PCIBIOS_FUNC_NOT_SUPPORTED;
    if (!cfg_offset_ok(where))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    BUG_ON((where & 3) + size > 4);
    u32 data = cfg_cycle_read(r, cfg_address(r, devfn, where));
    data >>= (where & 3) * 8;
    *val = size == 4 ? data : data & ((1u << (size * 8)) - 1);
    return PCIBIOS_SUCCESSFUL;
}

static int qrnl_pci_write_config(pci_bus* bus, unsigned int devfn, int where, int size, u32 val)
{
    qrnl_bus_info* r = cfg_bus(bus, devfn);
    if (!r || !r->cfg_addr)
        return PCIBIOS_FUNC_NOT_SUPPORTED;
    if (!cfg_offset_ok(where))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    BUG_ON((where & 3) + size > 4);
    u32 addr = cfg_address(r, devfn, where);
    u32 data = val;
    if (size != 4) {
        // Bytes and words are merged into the dword they belong to.
        u32 old = cfg_cycle_read(r, addr);
        int shift = (where & 3) * 8;
        u32 mask = ((1u << (size * 8)) - 1) << shift;
        data = (old & ~mask) | ((val << shift) & mask);
    }
    __raw_writel(addr, r->cfg_addr);
    (void)__raw_readl(r->cfg_addr);
    __raw_writel(data, r->cfg_data);
    (void)__raw_readl(r->cfg_data);
    return PCIBIOS_SUCCESSFUL;
}

static int qrnl_sata_read_config(pci_bus* bus, unsigned int devfn, int where, int, u32* val)
{
    if (!cfg_bus(bus, devfn))
        return PCIBIOS_FUNC_NOT_SUPPORTED;
    *val = where < SATA_CFG_ENTRIES ? sata_pci_reg[where] : 0;
    return PCIBIOS_SUCCESSFUL;
}

static int qrnl_sata_write_config(pci_bus* bus, unsigned int devfn, int where, int, u32 val)
{
    if (!cfg_bus(bus, devfn))
        return PCIBIOS_FUNC_NOT_SUPPORTED;
    if (where == PCI_BASE_ADDRESS_5)
        val &= 0xfffff000;  // a 4 KB memory BAR
    if (where < SATA_CFG_ENTRIES)
        sata_pci_reg[where] = val;
    return PCIBIOS_SUCCESSFUL;
}

int pcibios_map_irq(const pci_dev* dev, u8 slot, u8 pin)
{
    if (dev->bus->number == 1)
        return SATA_IRQ;
    if (slot >= 16 || pin < 1 || pin > 4)
        return 0;
    const irq_tab& tab = qrnl_docsis_platform ? irq_tab_qrnlstb_docsis : irq_tab_qrnlstb;
    return tab.irq[slot][pin - 1];
}

// A function found after start-up (by a rescan) missed the interrupt
// assignment of pcibios_init; it gets its line the same way when enabled.
int pcibios_plat_dev_init(pci_dev* dev)
{
    if (!dev->irq && dev->pin) {
        u8 pin = dev->pin > 4 ? 1 : dev->pin;
        u8 slot = pci_common_swizzle(dev, &pin);
        int irq = pcibios_map_irq(dev, slot, pin);
        if (irq > 0) {
            dev->irq = irq;
            pcibios_update_irq(dev, irq);
        }
    }
    return 0;
}

// Hooks of the chip's early set-up: the PCI Express bus is never used.
void qrnl_early_pcie_setup(void) {}
void qrnl_setup_pcie_bridge(void) {}
}

// Every new function is reported and left with decoding off and its BARs
// and interrupt line cleared, so that the core assigns them afresh.
static void qrnl_pcibios_fixup(pci_dev* dev)
{
    int slot = PCI_SLOT(dev->devfn);
    const char* name = dev->bus->number < ARRAY_SIZE(qrnl_buses) ? qrnl_buses[dev->bus->number].name : "?";
    printk(KERN_INFO "PCI: found device %04x:%04x on %s bus, slot %d (irq %d)\n", dev->vendor, dev->device, name,
           slot, pcibios_map_irq(dev, slot, 1));
    pci_write_config_dword(dev, PCI_COMMAND, 0);
    for (int bar = PCI_BASE_ADDRESS_0; bar <= PCI_BASE_ADDRESS_5; bar += 4)
        pci_write_config_dword(dev, bar, 0);
    pci_write_config_dword(dev, PCI_INTERRUPT_LINE, 0);
}
DECLARE_PCI_FIXUP_EARLY(PCI_ANY_ID, PCI_ANY_ID, qrnl_pcibios_fixup);

static void __iomem* map_uncached(unsigned long phys, unsigned long size)
{
    void __iomem* p = plat_ioremap(phys, size, _CACHE_UNCACHED);
    return p ? p : __ioremap(phys, size, _CACHE_UNCACHED);
}

// SATA-core configuration registers behind the internal bridge; every
// write is read back.
static void sata_core_cfg_write(u32 where, u32 val)
{
    *reg(SATA_BRIDGE + 0x08) = where;
    (void)*reg(SATA_BRIDGE + 0x08);
    *reg(SATA_BRIDGE + 0x0c) = val;
    (void)*reg(SATA_BRIDGE + 0x0c);
}

static int __init qrnlstb_pci_init(void)
{
    if (qrnl_pci_enabled) {
        request_mem_region(PCI23_IO_WINDOW, PCI23_IO_WINDOW_SIZE, "External PCI2.3 IO");
        request_mem_region(PCI23_CFG_REGS, PCI23_CFG_REGS_SIZE, "External PCI2.3 registers");
        auto* regs = (u8 __iomem*)map_uncached(PCI23_CFG_REGS, PCI23_CFG_REGS_SIZE);
        qrnl_buses[0].cfg_addr = (volatile u32*)(regs + 4);
        qrnl_buses[0].cfg_data = (volatile u32*)(regs + 8);

        *reg(PCI23_BRIDGE + 0x04) = *reg(PCI23_BRIDGE + 0x04) | 7;
        *reg(PCI23_BRIDGE + 0x50) = 0xd0000000;  // memory windows
        *reg(PCI23_BRIDGE + 0x54) = 0xd8000000;
        *reg(PCI23_BRIDGE + 0x58) = 0xe0000000;
        *reg(PCI23_BRIDGE + 0x5c) = 0xe8000000;
        *reg(PCI23_BRIDGE + 0x60) = 0x00000000;  // I/O windows
        *reg(PCI23_BRIDGE + 0x64) = 0x00200000;
        *reg(PCI23_BRIDGE + 0x68) = 0x00400000;

        // The window through which bus masters reach SDRAM sizes like a BAR.
        *reg(PCI23_BRIDGE + 0x14) = 0xfffffff0;
        u32 v = *reg(PCI23_BRIDGE + 0x14);
        unsigned long size_mb = (0u - (v & 0xfffffff0)) >> 20;
        printk(KERN_INFO "PCI2.3->SDRAM window: %lu MB\n", size_mb);
        if (size_mb < qrnl_dram0_size_mb)
            printk(KERN_WARNING "WARNING: PCI2.3 window size is smaller than system memory\n");
        *reg(PCI23_BRIDGE + 0x14) = 0;
        *reg(PCI23_BRIDGE + 0x18) = 0x80000000;
        *reg(PCI23_BRIDGE + 0x1c) = 0x80000000;
        *reg(PCI23_BRIDGE + 0x10) = 0x80000000;
        *reg(PCI23_BRIDGE + 0x6c) = *reg(PCI23_BRIDGE + 0x6c) & ~3u;
        v = *reg(PCI23_BRIDGE + 0x6c);
        *reg(PCI23_BRIDGE + 0x6c) = v;

        // Port 0x400, the start of the I/O window, is the window's first
        // byte; both bases are the address port 0 would have.
        unsigned long io = (unsigned long)map_uncached(PCI23_IO_WINDOW, PCI23_IO_MAP_SIZE);
        qrnlstb_pci_controller.io_map_base = io - 0x400;
        mips_io_port_base = io - 0x400;
        register_pci_controller(&qrnlstb_pci_controller);
    }

    if (qrnl_sata_enabled) {
        *reg(SATA_BRIDGE + 0x04) = 0x33;
        *reg(SATA_BRIDGE + 0x10) = 1;
        *reg(SATA_BRIDGE + 0x14) = 0;
        *reg(SATA_BRIDGE + 0x18) = SATA_REGS_BASE;
        *reg(SATA_BRIDGE + 0x1c) = 0;
        sata_core_cfg_write(PCI_BASE_ADDRESS_5, SATA_REGS_BASE);
        sata_core_cfg_write(PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
        sata_core_cfg_write(PCI_INTERRUPT_LINE, 0x000f0100);
        sata_core_cfg_write(PCI_CACHE_LINE_SIZE, 0x0080ff00);

        sata_pci_reg[PCI_VENDOR_ID] = 0x7c3e << 16 | 0x1e9b;
        sata_pci_reg[PCI_CLASS_REVISION] = 0x01010f00;  // IDE storage, interface 0x0f
        register_pci_controller(&qrnlstb_sata_controller);
    }
    return 0;
}
arch_initcall(qrnlstb_pci_init);

// ---- DMA address translation -------------------------------------------------------

// External bus masters see memory through the bridge's SDRAM window: the
// upper memory at physical 0x20000000 appears right after the first
// 256 MB.  Everything else uses physical addresses.
static bool translated(device* dev)
{
    if (!dev || dev->bus != &pci_bus_type)
        return false;
    pci_dev* pdev = to_pci_dev(dev);
    return pdev->bus->number < ARRAY_SIZE(qrnl_buses) && !qrnl_buses[pdev->bus->number].direct_dma;
}

static dma_addr_t qrnl_phys_to_bus(device* dev, unsigned long phys)
{
    if (!translated(dev) || phys < 0x20000000)
        return phys;
    if (phys < 0x60000000)
        return phys - 0x10000000;
    return phys - 0x20000000;
}

extern "C" {
dma_addr_t plat_map_dma_mem(device* dev, void* vaddr, size_t)
{
    unsigned long addr = (unsigned long)vaddr;
    unsigned long phys = addr < 0xc0000000 ? addr - 0x80000000 : addr - 0xa0000000;
    return qrnl_phys_to_bus(dev, phys);
}

dma_addr_t plat_map_dma_mem_page(device* dev, page* page) { return qrnl_phys_to_bus(dev, page_to_phys(page)); }

unsigned long plat_dma_addr_to_phys(device* dev, dma_addr_t dma_addr)
{
    if (!translated(dev) || dma_addr < 0x10000000)
        return dma_addr;
    if (dma_addr < 0x40000000)
        return dma_addr + 0x10000000;
    return dma_addr + 0x20000000;
}
}
