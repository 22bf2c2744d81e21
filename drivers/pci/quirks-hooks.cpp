// Fixups for chipsets, bridges and devices of other makers: the hooks the
// fixup table runs and the rows that name them, phase by phase.  Most change
// a field of the function's record or a configuration register; some claim
// I/O ranges a chipset decodes, or leave flags for drivers loaded later.
#include "pci.h"

#include <asm/io.h>
#include <asm/pci.h>
#include <drelm/bug.h>
#include <asm/delay.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/list.h>
#include <drelm/mm.h>
#include <drelm/printk.h>

extern "C" {
int pci_pci_problems;
int isa_dma_bridge_buggy;
int asus_hides_smbus;
void __iomem* asus_rcba_base;
int via_vlink_dev_lo = -1;
int via_vlink_dev_hi = 18;
}

namespace {

// Vendor ids.
constexpr u16 kAl = 0x10b9, kAmd = 0x1022, kAti = 0x1002, kChelsio = 0x1425, kCyrix = 0x1078;
constexpr u16 kDunord = 0x5544, kHint = 0x3388, kIbm = 0x1014, kIntel = 0x8086, kJmicron = 0x197b;
constexpr u16 kMellanox = 0x15b3, kNcr = 0x1000, kNec = 0x1033, kNetmos = 0x9710, kNvidia = 0x10de;
constexpr u16 kPlx = 0x10b5, kS3 = 0x5333, kServerworks = 0x1166, kSi = 0x1039, kSolarflare = 0x1924;
constexpr u16 kTi = 0x104c, kToshiba = 0x1179, kToshiba2 = 0x102f, kVia = 0x1106;
// The SoC maker's own functions.
constexpr u16 kQrnl = 0x1e9b;

constexpr u16 kAny = (u16)PCI_ANY_ID;

// Class codes: base class and sub-class (16 bits), or with the programming
// interface (24 bits).
constexpr u32 kClassNotDefined = 0x000000;
constexpr u32 kClassStorageScsi = 0x0100, kClassStorageIde = 0x0101, kClassStorageSataAhci = 0x010601;
constexpr u32 kClassNetworkEthernet = 0x0200, kClassMultimediaVideo = 0x0400;
constexpr u32 kClassBridgeHost = 0x0600, kClassBridgeEisa = 0x0602, kClassBridgeCardbus = 0x0607;
constexpr u32 kClassCommSerial = 0x0700, kClassCommOther = 0x0780;

// Claims `size` bytes of I/O at `region` (rounded down to the size) as
// resource `nr` of the function; a claim that fails is left silently.
void quirk_io_region(pci_dev* dev, unsigned int region, unsigned int size, int nr, const char* name)
{
    region &= ~(size - 1);
    if (!region)
        return;
    resource* res = &dev->resource[nr];
    res->name = pci_name(dev);
    res->start = region;
    res->end = region + size - 1;
    res->flags = IORESOURCE_IO;
    pci_bus_region bus_region = {region, region + size - 1};
    pcibios_bus_to_resource(dev, res, &bus_region);
    if (!pci_claim_resource(dev, nr))
        dev_info(&dev->dev, "quirk: %pR claimed by %s\n", res, name);
}

enum class reg_width { word, dword };

// Claims the I/O range whose base a configuration register holds.
void quirk_io_region_at(pci_dev* dev, int reg, reg_width width, unsigned int size, int nr, const char* name)
{
    u32 region = 0;
    if (width == reg_width::word) {
        u16 w;
        pci_read_config_word(dev, reg, &w);
        region = w;
    } else {
        pci_read_config_dword(dev, reg, &region);
    }
    quirk_io_region(dev, region, size, nr, name);
}

// The size of a decode window whose mask says which address bits are
// ignored: halved from `size` while the bit of half the size is clear.
constexpr u32 masked_window_size(u32 size, u32 mask)
{
    while (size > 1 && !(mask & (size >> 1)))
        size >>= 1;
    return size;
}
static_assert(masked_window_size(16, 0) == 1 && masked_window_size(16, 0xf) == 16 &&
              masked_window_size(16, 0x3) == 4 && masked_window_size(16, 0x4) == 8);
static_assert(masked_window_size(0x400000, 0x3f0000) == 0x400000 && masked_window_size(0x400000, 0x10000) == 0x20000);

void piix4_io_quirk(pci_dev* dev, const char* name, unsigned int port, unsigned int enable)
{
    u32 res;
    pci_read_config_dword(dev, port, &res);
    if ((res & enable) != enable)
        return;
    const u32 size = masked_window_size(16, (res >> 16) & 0xf);
    const u32 base = (res & 0xffff) & ~(size - 1);
    dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void piix4_mem_quirk(pci_dev* dev, const char* name, unsigned int port, unsigned int enable)
{
    u32 res;
    pci_read_config_dword(dev, port, &res);
    if ((res & enable) != enable)
        return;
    const u32 size = masked_window_size(0x400000, (res & 0x3f) << 16);
    const u32 base = (res & 0xffff0000) & ~(size - 1);
    dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

void ich6_lpc_generic_decode(pci_dev* dev, unsigned int reg, const char* name, bool dynsize)
{
    u32 val;
    pci_read_config_dword(dev, reg, &val);
    if (!(val & 1))
        return;
    const u32 size = dynsize ? 16 : 128;
    const u32 base = (val & 0xffff) & ~(size - 1);
    dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void ich7_lpc_generic_decode(pci_dev* dev, unsigned int reg, const char* name)
{
    u32 val;
    pci_read_config_dword(dev, reg, &val);
    if (!(val & 1))
        return;
    const u32 base = val & 0xfffc;
    const u32 mask = ((val >> 16) & 0xfc) | 3;
    dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

// Claims an ACPI-style base register's window when its enable bit is set
// and it lies above the platform's lowest I/O address.
void lpc_claim_base(pci_dev* dev, int en_reg, u8 en_bit, int base_reg, unsigned int size, int nr,
                    const char* name)
{
    u8 en;
    pci_read_config_byte(dev, en_reg, &en);
    if (!(en & en_bit))
        return;
    u32 region;
    pci_read_config_dword(dev, base_reg, &region);
    region &= ~3u;
    if (region >= PCIBIOS_MIN_IO)
        quirk_io_region(dev, region, size, nr, name);
}

void ich6_lpc_acpi_gpio(pci_dev* dev)
{
    lpc_claim_base(dev, 0x44, 0x80, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
    lpc_claim_base(dev, 0x4c, 0x10, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

// Sets a bit of pci_pci_problems once, with its message.
void set_pci_problem(pci_dev* dev, int bits, const char* msg)
{
    if (pci_pci_problems & bits)
        return;
    dev_info(&dev->dev, "%s\n", msg);
    pci_pci_problems |= bits;
}

// A BAR made to cover [0, end], for chips whose BARs read back wrong.
void set_bar_range(pci_dev* dev, int bar, resource_size_t end)
{
    dev->resource[bar].start = 0;
    dev->resource[bar].end = end;
}

// ---- Field and flag fixups.

void quirk_mmio_always_on(pci_dev* dev) { dev->mmio_always_on = 1; }
void quirk_mellanox_tavor(pci_dev* dev) { dev->broken_parity_status = 1; }
void quirk_citrine(pci_dev* dev) { dev->cfg_size = 0xa0; }
void quirk_transparent_bridge(pci_dev* dev) { dev->transparent = 1; }
void quirk_no_ata_d3(pci_dev* dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_D3; }
void quirk_eisa_bridge(pci_dev* dev) { dev->class_ = kClassBridgeEisa << 8; }
void quirk_hotplug_bridge(pci_dev* dev) { dev->is_hotplug_bridge = 1; }
void fixup_mpss_256(pci_dev* dev) { dev->pcie_mpss = 1; }
void quirk_broken_intx_masking(pci_dev* dev) { dev->broken_intx_masking = 1; }
void quirk_disable_aspm_l0s(pci_dev* dev) { dev_info(&dev->dev, "Disabling L0s\n"); }

void quirk_intel_pcie_pm(pci_dev* dev)
{
    pci_pm_d3_delay = 120;
    dev->no_d1d2 = 1;
}

void quirk_s3_64M(pci_dev* dev)
{
    resource* r = &dev->resource[0];
    if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff)
        set_bar_range(dev, 0, 0x3ffffff);
}

void quirk_dunord(pci_dev* dev) { set_bar_range(dev, 1, 0xffffff); }

void quirk_tc86c001_ide(pci_dev* dev)
{
    if (dev->resource[0].start & 0x8)
        set_bar_range(dev, 0, 0xf);
}

void quirk_cs5536_vsa(pci_dev* dev)
{
    if (pci_resource_len(dev, 0) != 8) {
        resource* r = &dev->resource[0];
        r->end = r->start + 8 - 1;
        dev_info(&dev->dev, "CS5536 ISA bridge bug detected (incorrect header); workaround applied.\n");
    }
}

void quirk_amd_8131_mmrbc(pci_dev* dev)
{
    if (dev->subordinate && dev->revision <= 0x12) {
        dev_info(&dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
    }
}

void quirk_netmos(pci_dev* dev)
{
    const unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
    const unsigned int num_serial = dev->subsystem_device & 0xf;
    switch (dev->device) {
    case 0x9835:
        // This board's ports really are serial ones only.
        if (dev->subsystem_vendor == kIbm && dev->subsystem_device == 0x0299)
            return;
        [[fallthrough]];
    case 0x9735:
    case 0x9745:
    case 0x9845:
    case 0x9855:
        if (num_parallel) {
            dev_info(&dev->dev,
                     "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
                     dev->device, num_parallel, num_serial);
            dev->class_ = (kClassCommOther << 8) | (dev->class_ & 0xff);
        }
        break;
    default:
        break;
    }
}

// The record's class holds base class, sub-class and programming
// interface: a bare base/sub-class pair goes above the interface byte.
void fixup_ti816x_class(pci_dev* dev)
{
    dev_info(&dev->dev, "Setting PCI class for 816x PCIe device\n");
    dev->class_ = kClassMultimediaVideo << 8;
}

void quirk_plx_pci9050(pci_dev* dev)
{
    if (dev->revision >= 2)
        return;
    for (unsigned int bar = 0; bar <= 1; bar++)
        if (pci_resource_len(dev, bar) == 0x80 && (pci_resource_start(dev, bar) & 0x80)) {
            dev_info(&dev->dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", bar);
            set_bar_range(dev, bar, 0xff);
        }
}

void fixup_rev1_53c810(pci_dev* dev)
{
    if (dev->class_ == kClassNotDefined) {
        dev_info(&dev->dev, "NCR 53c810 rev 1 detected; setting PCI class\n");
        dev->class_ = kClassStorageScsi << 8;
    }
}

void quirk_p64h2_1k_io(pci_dev* dev)
{
    u16 en1k;
    pci_read_config_word(dev, 0x40, &en1k);
    if (en1k & 0x200) {
        dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
        dev->io_window_1k = 1;
    }
}

void quirk_pcie_mch(pci_dev* dev)
{
    pci_msi_off(dev);
    dev->no_msi = 1;
}

void quirk_pcie_pxh(pci_dev* dev)
{
    pci_msi_off(dev);
    dev->no_msi = 1;
    dev_warn(&dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

// ---- VIA bridges and their interrupt lines.

void quirk_via_bridge(pci_dev* dev)
{
    switch (dev->device) {
    case 0x0686:
        via_vlink_dev_lo = via_vlink_dev_hi = PCI_SLOT(dev->devfn);
        break;
    case 0x3074:
    case 0x3109:
    case 0x3147:
    case 0x8231:
        via_vlink_dev_lo = 17;
        break;
    case 0x3177:
        via_vlink_dev_lo = 16;
        break;
    case 0x3227:
    case 0x3337:
        via_vlink_dev_lo = 15;
        break;
    default:
        break;
    }
}

void quirk_via_vlink(pci_dev* dev)
{
    if (via_vlink_dev_lo == -1)
        return;
    const unsigned int irq = dev->irq;
    if (!irq || irq > 15)
        return;
    if (dev->bus->number != 0 || (int)PCI_SLOT(dev->devfn) > via_vlink_dev_hi ||
        (int)PCI_SLOT(dev->devfn) < via_vlink_dev_lo)
        return;
    u8 line;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
    if (line != irq) {
        dev_info(&dev->dev, "VIA VLink IRQ fixup, from %d to %d\n", line, irq);
        udelay(15);
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, irq);
    }
}

void quirk_via_acpi(pci_dev* dev)
{
    u8 irq;
    pci_read_config_byte(dev, 0x42, &irq);
    irq &= 0xf;
    if (irq && irq != 2)
        dev->irq = irq;
}

void quirk_vt82c598_id(pci_dev* dev)
{
    pci_write_config_byte(dev, 0xfc, 0);
    pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

// The south bridge at a revision with the latency erratum, if present.
bool via_southbridge_needs_latency_fix()
{
    struct candidate {
        u16 device;
        u8 rev_lo, rev_hi;
    };
    constexpr candidate candidates[] = {{0x0686, 0x40, 0x42}, {0x8231, 0x10, 0x12}};
    for (const candidate& c : candidates) {
        pci_dev* p = pci_get_device(kVia, c.device, nullptr);
        if (!p)
            continue;
        const bool hit = p->revision >= c.rev_lo && p->revision <= c.rev_hi;
        pci_dev_put(p);
        return hit;
    }
    return false;
}

void quirk_vialatency(pci_dev* dev)
{
    if (!via_southbridge_needs_latency_fix())
        return;
    u8 busarb;
    pci_read_config_byte(dev, 0x76, &busarb);
    busarb &= ~(1 << 5);
    busarb |= (1 << 4);
    pci_write_config_byte(dev, 0x76, busarb);
    dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
}

void quirk_via_cx700_pci_parking_caching(pci_dev* dev)
{
    pci_dev* p = pci_get_device(kVia, 0x3104, nullptr);
    if (!p)
        return;
    pci_dev_put(p);
    u8 b;
    if (pci_read_config_byte(dev, 0x76, &b) == 0 && (b & 0x40)) {
        pci_write_config_byte(dev, 0x76, b & ~0x40);
        dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
    }
    if (pci_read_config_byte(dev, 0x72, &b) == 0 && b != 0) {
        pci_write_config_byte(dev, 0x72, 0x0);
        pci_write_config_byte(dev, 0x75, 0x1);
        pci_write_config_byte(dev, 0x77, 0x0);
        dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
    }
}

// The low two bits of these bases are flags, which the rounding to the
// window's size drops.
void quirk_vt8235_acpi(pci_dev* dev)
{
    quirk_io_region_at(dev, 0x88, reg_width::word, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
    quirk_io_region_at(dev, 0xd0, reg_width::word, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

void quirk_vt82c586_acpi(pci_dev* dev)
{
    if (dev->revision & 0x10)
        quirk_io_region_at(dev, 0x48, reg_width::dword, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

void quirk_vt82c686_acpi(pci_dev* dev)
{
    quirk_vt82c586_acpi(dev);
    quirk_io_region_at(dev, 0x70, reg_width::word, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
    quirk_io_region_at(dev, 0x90, reg_width::dword, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

// ---- ACPI and LPC decode ranges of south bridges.

void quirk_ali7101_acpi(pci_dev* dev)
{
    quirk_io_region_at(dev, 0xe0, reg_width::word, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
    quirk_io_region_at(dev, 0xe2, reg_width::word, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

void quirk_piix4_acpi(pci_dev* dev)
{
    quirk_io_region_at(dev, 0x40, reg_width::dword, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
    quirk_io_region_at(dev, 0x90, reg_width::dword, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");

    u32 res_a;
    pci_read_config_dword(dev, 0x5c, &res_a);
    piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
    piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
    if (res_a & (1 << 29)) {
        piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
        piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
    }
    if (res_a & (1 << 30)) {
        piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
        piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
    }
    piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
    piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

void quirk_ich4_lpc_acpi(pci_dev* dev)
{
    lpc_claim_base(dev, 0x44, 0x10, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
    lpc_claim_base(dev, 0x5c, 0x10, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

void quirk_ich6_lpc(pci_dev* dev)
{
    ich6_lpc_acpi_gpio(dev);
    ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", false);
    ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", true);
}

void quirk_ich7_lpc(pci_dev* dev)
{
    ich6_lpc_acpi_gpio(dev);
    ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
    ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
    ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
    ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

void quirk_tigerpoint_bm_sts(pci_dev* dev)
{
    u32 pmbase;
    pci_read_config_dword(dev, 0x40, &pmbase);
    pmbase &= 0xff80;
    const u16 pm1a = inw(pmbase);
    if (pm1a & 0x10) {
        dev_info(&dev->dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
        outw(0x10, pmbase);
    }
}

// ---- IDE and SATA controllers.

void quirk_amd_ide_mode(pci_dev* pdev)
{
    u8 tmp;
    pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &tmp);
    if (tmp != 0x01)
        return;
    pci_read_config_byte(pdev, 0x40, &tmp);
    pci_write_config_byte(pdev, 0x40, tmp | 1);
    pci_write_config_byte(pdev, 0x9, 1);
    pci_write_config_byte(pdev, 0xa, 6);
    pci_write_config_byte(pdev, 0x40, tmp);
    pdev->class_ = kClassStorageSataAhci;
    dev_info(&pdev->dev, "set SATA to AHCI mode\n");
}

void quirk_svwks_csb5ide(pci_dev* pdev)
{
    u8 prog;
    pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
    if (prog & 5) {
        prog &= ~5;
        pdev->class_ &= ~5;
        pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
    }
}

void quirk_ide_samemode(pci_dev* pdev)
{
    u8 prog;
    pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
    if (((prog & 1) && !(prog & 4)) || ((prog & 4) && !(prog & 1))) {
        dev_info(&pdev->dev, "IDE mode mismatch; forcing legacy mode\n");
        prog &= ~5;
        pdev->class_ &= ~5;
        pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
    }
}

void quirk_jmicron_ata(pci_dev* pdev)
{
    // Only function 0 holds the configuration of both functions.
    if (PCI_FUNC(pdev->devfn))
        return;
    u32 conf1, conf5;
    pci_read_config_dword(pdev, 0x40, &conf1);
    pci_read_config_dword(pdev, 0x80, &conf5);
    conf1 &= ~0x00cff302;
    conf5 &= ~(1 << 24);
    switch (pdev->device) {
    case 0x2360:
    case 0x2362:
    case 0x2364:
        conf1 |= 0x0002a100;  // SATA on function 0, PATA on function 1, AHCI
        break;
    case 0x2365:
    case 0x2366:
        conf5 |= (1 << 24);
        conf1 |= 0x00c2a1b3;
        break;
    case 0x2361:
    case 0x2363:
    case 0x2369:
        conf1 |= 0x00c2a1b3;
        break;
    case 0x2368:
        conf1 |= 0x00c00000;
        break;
    default:
        break;
    }
    pci_write_config_dword(pdev, 0x40, conf1);
    pci_write_config_dword(pdev, 0x80, conf5);

    // The header and class change with the mode.
    u8 hdr;
    pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
    pdev->hdr_type = hdr & 0x7f;
    pdev->multifunction = !!(hdr & 0x80);
    u32 cls;
    pci_read_config_dword(pdev, PCI_CLASS_REVISION, &cls);
    pdev->class_ = cls >> 8;
}

// ---- SiS SMBus and Asus boards that hide devices.

void quirk_sis_96x_smbus(pci_dev* dev)
{
    u8 val = 0;
    pci_read_config_byte(dev, 0x77, &val);
    if (val & 0x10) {
        dev_info(&dev->dev, "Enabling SiS 96x SMBus\n");
        pci_write_config_byte(dev, 0x77, val & ~0x10);
    }
}

void quirk_sis_503(pci_dev* dev)
{
    u8 reg;
    pci_read_config_byte(dev, 0x40, &reg);
    pci_write_config_byte(dev, 0x40, reg | (1 << 6));
    u16 devid;
    pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
    if (((devid & 0xfff0) != 0x0960) && (devid != 0x0018)) {
        pci_write_config_byte(dev, 0x40, reg);
        return;
    }
    dev->device = devid;
    quirk_sis_96x_smbus(dev);
}

struct hidden_smbus_board {
    u16 ss_vendor;
    u16 bridge;
    u16 ss_devices[5];
};

constexpr hidden_smbus_board hidden_smbus_boards[] = {
    {0x1043, 0x1a30, {0x8025, 0x8070, 0x8088, 0x1626}},
    {0x1043, 0x2530, {0x8030}},
    {0x1043, 0x254c, {0x80c9}},
    {0x1043, 0x255d, {0x8070}},
    {0x1043, 0x2560, {0x80b1, 0x80b2, 0x8093}},
    {0x1043, 0x2570, {0x80f2}},
    {0x1043, 0x2590, {0x1882, 0x1977}},
    {0x1043, 0x3340, {0x184b, 0x186a}},
    {0x1043, 0x3580, {0x1751, 0x1821, 0x1897}},
    {0x103c, 0x3340, {0x088c, 0x0890}},
    {0x103c, 0x2570, {0x006a, 0x12bc, 0x12bd}},
    {0x103c, 0x2578, {0x12bf}},
    {0x144d, 0x3340, {0xc00c}},
    {0x0e11, 0x3340, {0x0058}},
    {0x0e11, 0x7123, {0xb16c}},
    {0x0e11, 0x24c2, {0x00b8, 0x00b9, 0x00ba}},
    {0x0e11, 0x1132, {0x001a}},
};

void asus_hides_smbus_hostbridge(pci_dev* dev)
{
    for (const hidden_smbus_board& b : hidden_smbus_boards) {
        if (b.ss_vendor != dev->subsystem_vendor || b.bridge != dev->device)
            continue;
        for (u16 ss : b.ss_devices)
            if (ss && ss == dev->subsystem_device)
                asus_hides_smbus = 1;
    }
}

void asus_hides_smbus_lpc(pci_dev* dev)
{
    if (!asus_hides_smbus)
        return;
    u16 val;
    pci_read_config_word(dev, 0xf2, &val);
    if (val & 0x8) {
        pci_write_config_word(dev, 0xf2, val & ~0x8);
        pci_read_config_word(dev, 0xf2, &val);
        if (val & 0x8)
            dev_info(&dev->dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
        else
            dev_info(&dev->dev, "Enabled i801 SMBus device\n");
    }
}

void asus_hides_smbus_lpc_ich6_suspend(pci_dev* dev)
{
    if (!asus_hides_smbus)
        return;
    WARN_ON(asus_rcba_base);
    u32 rcba;
    pci_read_config_dword(dev, 0xf0, &rcba);
    const u32 base = rcba & 0xffffc000;
    // The chipset's register block, mapped for as long as the device hides.
    // A base in system memory would have the resume hooks write the
    // kernel's own pages.
    for (unsigned long pfn = base >> PAGE_SHIFT; pfn < (base + 0x4000UL) >> PAGE_SHIFT; pfn++) {
        if (page_is_ram(pfn)) {
            dev_warn(&dev->dev, "RCBA at %#x lies in system memory; not mapped\n", base);
            return;
        }
    }
    asus_rcba_base = ioremap_nocache(base, 0x4000);
}

void asus_hides_smbus_lpc_ich6_resume_early(pci_dev*)
{
    if (!asus_hides_smbus || !asus_rcba_base)
        return;
    volatile u8 __iomem* fd = (volatile u8 __iomem*)asus_rcba_base + 0x3418;
    const u32 val = readl(fd);
    writel(val & 0xfffffff7, fd);
}

void asus_hides_smbus_lpc_ich6_resume(pci_dev* dev)
{
    if (!asus_hides_smbus || !asus_rcba_base)
        return;
    iounmap(asus_rcba_base);
    __atomic_store_n(&asus_rcba_base, nullptr, __ATOMIC_SEQ_CST);
    dev_info(&dev->dev, "Enabled ICH6/i801 SMBus device\n");
}

void asus_hides_smbus_lpc_ich6(pci_dev* dev)
{
    asus_hides_smbus_lpc_ich6_suspend(dev);
    asus_hides_smbus_lpc_ich6_resume_early(dev);
    asus_hides_smbus_lpc_ich6_resume(dev);
}

void asus_hides_ac97_lpc(pci_dev* dev)
{
    if (dev->subsystem_vendor != 0x1043 || dev->device != 0x3227)
        return;
    u8 val;
    pci_read_config_byte(dev, 0x50, &val);
    if (val & 0xc0) {
        pci_write_config_byte(dev, 0x50, val & ~0xc0);
        pci_read_config_byte(dev, 0x50, &val);
        if (val & 0xc0)
            dev_info(&dev->dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
        else
            dev_info(&dev->dev, "Enabled onboard AC97/MC97 devices\n");
    }
}

// ---- Host bridges and their chipset errata.

void quirk_passive_release(pci_dev*)
{
    pci_dev* d = nullptr;
    // Every PIIX3 ISA bridge must release the bus passively.
    while ((d = pci_get_device(kIntel, 0x7000, d))) {
        u8 dlc;
        pci_read_config_byte(d, 0x82, &dlc);
        if (!(dlc & 1 << 1)) {
            dev_info(&d->dev, "PIIX3: Enabling Passive Release\n");
            dlc |= 1 << 1;
            pci_write_config_byte(d, 0x82, dlc);
        }
    }
}

void quirk_mediagx_master(pci_dev* dev)
{
    u8 reg;
    pci_read_config_byte(dev, 0x41, &reg);
    if (reg & 2) {
        reg &= ~2;
        dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
        pci_write_config_byte(dev, 0x41, reg);
    }
}

void quirk_nvidia_ck804_pcie_aer_ext_cap(pci_dev* dev)
{
    u8 b;
    if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
        pci_write_config_byte(dev, 0xf41, b | 0x20);
        dev_info(&dev->dev, "Linking AER extended capability\n");
    }
}

void quirk_unhide_mch_dev6(pci_dev* dev)
{
    u8 reg;
    if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
        dev_info(&dev->dev, "Enabling MCH 'Overflow' Device\n");
        pci_write_config_byte(dev, 0xf4, reg | 0x02);
    }
}

void quirk_ati_exploding_mce(pci_dev* dev)
{
    dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
    // These ports hang the machine when probed.
    request_region(0x3b0, 0x0c, "RadeonIGP");
    request_region(0x3d3, 0x01, "RadeonIGP");
}

constexpr u16 kCommandFastBack = 0x200;

void quirk_xio2000a(pci_dev* dev)
{
    dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
    if (!dev->subordinate)
        return;
    for (pci_dev* pdev : list_entries(&dev->subordinate->devices, &pci_dev::bus_list)) {
        u16 command;
        pci_read_config_word(pdev, PCI_COMMAND, &command);
        if (command & kCommandFastBack)
            pci_write_config_word(pdev, PCI_COMMAND, command & ~kCommandFastBack);
    }
}

void quirk_cardbus_legacy(pci_dev* dev) { pci_write_config_dword(dev, 0x44, 0); }

void quirk_amd_ordering(pci_dev* dev)
{
    u32 pcic;
    pci_read_config_dword(dev, 0x4c, &pcic);
    if ((pcic & 6) != 6) {
        pcic |= 6;
        dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
        pci_write_config_dword(dev, 0x4c, pcic);
        pci_read_config_dword(dev, 0x84, &pcic);
        pcic |= (1 << 23);  // the required ordering
        pci_write_config_dword(dev, 0x84, pcic);
    }
}

void quirk_disable_pxb(pci_dev* pdev)
{
    if (pdev->revision != 0x04)
        return;
    u16 config;
    pci_read_config_word(pdev, 0x40, &config);
    if (config & (1 << 6)) {
        config &= ~(1 << 6);
        pci_write_config_word(pdev, 0x40, config);
        dev_info(&pdev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
    }
}

void quirk_intel_mc_errata(pci_dev* dev)
{
    if (pcie_bus_config == PCIE_BUS_TUNE_OFF)
        return;
    u16 rcc;
    // Read completion coalescing breaks 256-byte payloads on these parts.
    if (pci_read_config_word(dev, 0x48, &rcc)) {
        dev_err(&dev->dev, "Error attempting to read the read completion coalescing register.\n");
        return;
    }
    if (!(rcc & (1 << 10)))
        return;
    rcc &= ~(1 << 10);
    if (pci_write_config_word(dev, 0x48, rcc)) {
        dev_err(&dev->dev, "Error attempting to write the read completion coalescing register.\n");
        return;
    }
    static bool reported;
    if (!reported) {
        reported = true;
        printk(KERN_INFO "Read completion coalescing disabled due to hardware errata relating to 256B MPS.\n");
    }
}

// ---- Chipsets that break peer-to-peer and ISA DMA.

void quirk_isa_dma_hangs(pci_dev* dev)
{
    if (!isa_dma_bridge_buggy) {
        isa_dma_bridge_buggy = 1;
        dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
    }
}

void quirk_nopcipci(pci_dev* dev) { set_pci_problem(dev, PCIPCI_FAIL, "Disabling direct PCI/PCI transfers"); }
void quirk_triton(pci_dev* dev) { set_pci_problem(dev, PCIPCI_TRITON, "Limiting direct PCI/PCI transfers"); }
void quirk_natoma(pci_dev* dev) { set_pci_problem(dev, PCIPCI_NATOMA, "Limiting direct PCI/PCI transfers"); }
void quirk_viaetbf(pci_dev* dev) { set_pci_problem(dev, PCIPCI_VIAETBF, "Limiting direct PCI/PCI transfers"); }
void quirk_vsfx(pci_dev* dev) { set_pci_problem(dev, PCIPCI_VSFX, "Limiting direct PCI/PCI transfers"); }

void quirk_alimagik(pci_dev* dev)
{
    if (pci_pci_problems & PCIPCI_ALIMAGIK)
        return;
    dev_info(&dev->dev, "Limiting direct PCI/PCI transfers\n");
    pci_pci_problems |= PCIPCI_ALIMAGIK | PCIPCI_TRITON;
}

void quirk_nopciamd(pci_dev* dev)
{
    u8 rev;
    pci_read_config_byte(dev, PCI_REVISION_ID, &rev);
    if (rev == 0x13) {
        dev_info(&dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
        pci_pci_problems |= PCIAGP_FAIL;
    }
}

// ---- Devices firmware left with interrupts on.

struct e100_id_range {
    u16 lo, hi;
};
constexpr e100_id_range e100_ids[] = {
    {0x1029, 0x1029}, {0x1030, 0x1034}, {0x1038, 0x103e}, {0x1050, 0x1057}, {0x1059, 0x1059},
    {0x1064, 0x106b}, {0x1091, 0x1095}, {0x1209, 0x1209}, {0x1229, 0x1229}, {0x2449, 0x2449},
    {0x2459, 0x2459}, {0x245d, 0x245d}, {0x27dc, 0x27dc},
};

void quirk_e100_interrupt(pci_dev* dev)
{
    bool known = false;
    for (const e100_id_range& r : e100_ids)
        known |= dev->device >= r.lo && dev->device <= r.hi;
    if (!known)
        return;

    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0) ||
        !(pci_resource_flags(dev, 0) & IORESOURCE_MEM))
        return;
    // Registers cannot be read outside D0.
    if (dev->pm_cap) {
        u16 pmcsr;
        pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
        if ((pmcsr & PCI_PM_CTRL_STATE_MASK) != PCI_D0)
            return;
    }
    volatile u8 __iomem* csr = (volatile u8 __iomem*)ioremap(pci_resource_start(dev, 0), 8);
    if (!csr) {
        dev_warn(&dev->dev, "Can't map e100 registers\n");
        return;
    }
    const u8 cmd_hi = readb(csr + 3);
    if (cmd_hi == 0) {
        dev_warn(&dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
        writeb(1, csr + 3);
    }
    iounmap(csr);
}

void disable_igfx_irq(pci_dev* dev)
{
    constexpr unsigned int kImr = 0x4400c;
    // A BAR too short for the register is as good as no mapping: reading
    // past its end would reach whatever lies beyond.
    volatile u8 __iomem* regs = nullptr;
    if (pci_resource_len(dev, 0) >= kImr + 4)
        regs = (volatile u8 __iomem*)pci_iomap(dev, 0, 0);
    if (!regs) {
        dev_warn(&dev->dev, "igfx quirk: Can't iomap PCI device\n");
        return;
    }
    if (readl(regs + kImr)) {
        dev_warn(&dev->dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
        writel(0, regs + kImr);
    }
    pci_iounmap(dev, (void __iomem*)regs);
}

// ---- The SoC maker's own network controllers.

void quirk_qrnl_net_vpd(pci_dev* dev)
{
    // The VPD of these parts ends early; reads past it hang the function.
    // Later revisions of one were mended, and one never had the fault.
    if ((dev->device == 0x5e04 && dev->revision >= 16) || dev->device == 0x5e05)
        return;
    pci_vpd_truncate(dev, 128);
}

void quirk_qrnl_net_readrq(pci_dev* dev)
{
    if (pcie_get_readrq(dev) > 2048)
        pcie_set_readrq(dev, 2048);
}

}  // namespace

// The platform's own row (arch/mips/pci) runs first among the early ones.
DECLARE_PCI_FIXUP_CLASS_EARLY(kTi, 0xb800, kClassNotDefined, 0, fixup_ti816x_class);
DECLARE_PCI_FIXUP_EARLY(kIntel, 0x2578, quirk_unhide_mch_dev6);
DECLARE_PCI_FIXUP_EARLY(kIntel, 0x2570, quirk_unhide_mch_dev6);
DECLARE_PCI_FIXUP_EARLY(kIntel, 0x032c, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(kIntel, 0x032a, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(kIntel, 0x0329, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(kIntel, 0x0321, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(kIntel, 0x0320, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2369, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2368, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2366, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2365, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2364, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2363, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2362, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2361, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(kJmicron, 0x2360, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_CLASS_EARLY(kVia, kAny, kClassStorageIde, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(kAl, kAny, kClassStorageIde, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(kAti, kAny, kClassStorageIde, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(kServerworks, kAny, kClassStorageIde, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_EARLY(kIntel, 0x248a, quirk_ide_samemode);
DECLARE_PCI_FIXUP_EARLY(kServerworks, 0x0212, quirk_svwks_csb5ide);
DECLARE_PCI_FIXUP_CLASS_EARLY(kAny, kAny, kClassBridgeHost, 8, quirk_mmio_always_on);

DECLARE_PCI_FIXUP_HEADER(0x1814, 0x0601, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_HEADER(kChelsio, 0x0030, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65fa, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65f9, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65f8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65f7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65e7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65e6, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65e5, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65e4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65e3, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65e2, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x65c0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25fa, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25f9, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25f8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25f7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25e7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25e6, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25e5, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25e4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25e3, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25e2, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25d8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25d4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25d0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25c0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(kSolarflare, 0x0710, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(kSolarflare, 0x6703, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(kSolarflare, 0x0703, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(kHint, 0x0020, quirk_hotplug_bridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x1460, quirk_p64h2_1k_io);
DECLARE_PCI_FIXUP_HEADER(kNcr, 0x0001, fixup_rev1_53c810);
DECLARE_PCI_FIXUP_CLASS_HEADER(kNetmos, kAny, kClassCommSerial, 8, quirk_netmos);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2600, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2000, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(kPlx, 0x9050, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(kToshiba2, 0x0105, quirk_tc86c001_ide);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3227, asus_hides_ac97_lpc);
DECLARE_PCI_FIXUP_HEADER(kSi, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP_HEADER(kSi, 0x0018, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(kSi, 0x0963, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(kSi, 0x0962, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(kSi, 0x0961, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2641, asus_hides_smbus_lpc_ich6);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x24d0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x24cc, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x248c, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2480, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2440, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x24c0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2410, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x1132, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x24c2, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x7123, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2590, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x3580, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x3340, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x254c, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x255d, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2578, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2570, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2530, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2560, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x1a30, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x0482, quirk_eisa_bridge);
DECLARE_PCI_FIXUP_HEADER(kAmd, 0x7800, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(kAti, 0x4390, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(kAti, 0x4380, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(kToshiba, 0x0605, quirk_transparent_bridge);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x124b, quirk_transparent_bridge);
DECLARE_PCI_FIXUP_HEADER(kDunord, 0x0001, quirk_dunord);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x0597, quirk_vt82c598_id);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3337, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3227, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3177, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3109, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3147, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3074, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x8231, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x0686, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3057, quirk_via_acpi);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3040, quirk_via_acpi);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3177, quirk_vt8235_acpi);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3057, quirk_vt82c686_acpi);
DECLARE_PCI_FIXUP_HEADER(kVia, 0x3040, quirk_vt82c586_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x3a16, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2918, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2916, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2914, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2912, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2815, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2811, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2814, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2812, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2810, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x27bd, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x27b9, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x27b8, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2641, quirk_ich6_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2640, quirk_ich6_lpc);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x25a1, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x24d0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x24cc, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x24c0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x248c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2480, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x244c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2440, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2420, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x2410, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x719b, quirk_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x7113, quirk_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(kAl, 0x7101, quirk_ali7101_acpi);
DECLARE_PCI_FIXUP_HEADER(kAmd, 0x2090, quirk_cs5536_vsa);
DECLARE_PCI_FIXUP_HEADER(kS3, 0x88f0, quirk_s3_64M);
DECLARE_PCI_FIXUP_HEADER(kS3, 0x8880, quirk_s3_64M);
DECLARE_PCI_FIXUP_HEADER(kIbm, 0x028c, quirk_citrine);
DECLARE_PCI_FIXUP_HEADER(kIntel, 0x27bc, quirk_tigerpoint_bm_sts);

DECLARE_PCI_FIXUP_FINAL(kIntel, 0x010a, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x0102, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(kVia, 0x324e, quirk_via_cx700_pci_parking_caching);
DECLARE_PCI_FIXUP_FINAL(kNvidia, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x1508, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10f4, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10f1, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10ec, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10e1, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10dd, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10db, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10d6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10c8, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10c7, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10c6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10b6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10a9, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x10a7, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_CLASS_FINAL(kIntel, kAny, kClassNetworkEthernet, 8, quirk_e100_interrupt);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x260b, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x260a, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2609, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2608, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2607, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2606, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2605, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2604, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2603, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2602, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x2601, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25fa, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25f9, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25f8, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25f7, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25e7, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25e6, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25e5, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25e4, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25e3, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x25e2, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x359e, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x3592, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x3590, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP_FINAL(kCyrix, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP_FINAL(kAmd, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP_CLASS_FINAL(kAny, kAny, kClassBridgeCardbus, 8, quirk_cardbus_legacy);
DECLARE_PCI_FIXUP_FINAL(kAmd, 0x7450, quirk_amd_8131_mmrbc);
DECLARE_PCI_FIXUP_FINAL(kTi, 0x8231, quirk_xio2000a);
DECLARE_PCI_FIXUP_FINAL(kAti, 0xcab0, quirk_ati_exploding_mce);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x7192, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x7191, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x7190, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x7181, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x7180, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x1237, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(kAl, 0x1651, quirk_alimagik);
DECLARE_PCI_FIXUP_FINAL(kAl, 0x1647, quirk_alimagik);
DECLARE_PCI_FIXUP_FINAL(kVia, 0x0576, quirk_vsfx);
DECLARE_PCI_FIXUP_FINAL(kVia, 0x0597, quirk_viaetbf);
DECLARE_PCI_FIXUP_FINAL(kVia, 0x3112, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(kVia, 0x8391, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(kVia, 0x0305, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x7100, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x1250, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x7030, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x122d, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(kAmd, 0x7454, quirk_nopciamd);
DECLARE_PCI_FIXUP_FINAL(kSi, 0x0496, quirk_nopcipci);
DECLARE_PCI_FIXUP_FINAL(kSi, 0x5597, quirk_nopcipci);
DECLARE_PCI_FIXUP_FINAL(kNec, 0x003b, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(kNec, 0x0002, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(kNec, 0x0001, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(kAl, 0x1533, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x7000, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(kVia, 0x0596, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(kVia, 0x0586, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(kIntel, 0x1237, quirk_passive_release);
DECLARE_PCI_FIXUP_FINAL(kMellanox, 0x5a46, quirk_mellanox_tavor);
DECLARE_PCI_FIXUP_FINAL(kMellanox, 0x5a44, quirk_mellanox_tavor);
// The USB controllers' hand-off row sits with the USB host code.
DECLARE_PCI_FIXUP_FINAL(kQrnl, 0x5e00, quirk_qrnl_net_vpd);
DECLARE_PCI_FIXUP_FINAL(kQrnl, 0x5e01, quirk_qrnl_net_vpd);
DECLARE_PCI_FIXUP_FINAL(kQrnl, 0x5e02, quirk_qrnl_net_vpd);
DECLARE_PCI_FIXUP_FINAL(kQrnl, 0x5e03, quirk_qrnl_net_vpd);
DECLARE_PCI_FIXUP_FINAL(kQrnl, 0x5e04, quirk_qrnl_net_vpd);
DECLARE_PCI_FIXUP_FINAL(kQrnl, 0x5e05, quirk_qrnl_net_vpd);

DECLARE_PCI_FIXUP_ENABLE(kVia, kAny, quirk_via_vlink);
DECLARE_PCI_FIXUP_ENABLE(kQrnl, 0x5e02, quirk_qrnl_net_readrq);

DECLARE_PCI_FIXUP_RESUME(kIntel, 0x2641, asus_hides_smbus_lpc_ich6_resume);
DECLARE_PCI_FIXUP_RESUME(kCyrix, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP_RESUME(kVia, 0x3112, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(kVia, 0x8391, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(kVia, 0x0305, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(kIntel, 0x1237, quirk_passive_release);

DECLARE_PCI_FIXUP_RESUME_EARLY(kNvidia, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2369, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2368, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2366, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2365, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2364, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2363, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2362, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2361, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kJmicron, 0x2360, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(kVia, 0x3227, asus_hides_ac97_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(kSi, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP_RESUME_EARLY(kSi, 0x0018, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(kSi, 0x0963, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(kSi, 0x0962, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(kSi, 0x0961, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x2641, asus_hides_smbus_lpc_ich6_resume_early);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x24d0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x24cc, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x248c, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x2480, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x2440, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x24c0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x2410, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(kAmd, 0x7800, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(kAti, 0x4390, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(kAti, 0x4380, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(kIntel, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP_RESUME_EARLY(kAmd, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(kAny, kAny, kClassBridgeCardbus, 8, quirk_cardbus_legacy);

DECLARE_PCI_FIXUP_SUSPEND(kIntel, 0x2641, asus_hides_smbus_lpc_ich6_suspend);

EXPORT_SYMBOL(pci_pci_problems);
EXPORT_SYMBOL(isa_dma_bridge_buggy);
