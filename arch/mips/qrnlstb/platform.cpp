// The SoC's on-chip peripherals as platform devices: the UARTs, the USB
// hosts, the Ethernet MACs and one flash device per external-bus chip
// select, the primary NAND flash with the board's fixed partitions.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/mtd/partitions.h>
#include <drelm/mtd/physmap.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/serial_8250.h>
#include <drelm/string.h>
#include <asm/addrspace.h>
#include <asm/io.h>
#include <asm/qrnlstb.h>
#include <asm/qrnlstb_platform.h>

extern "C" int qrnl_enet_no_mdio;

namespace {

constexpr unsigned long UART_CLK = 81000000;

constexpr plat_serial8250_port uart(unsigned long base, unsigned int irq)
{
    plat_serial8250_port p{};
    p.mapbase = base;
    p.irq = irq;
    p.uartclk = UART_CLK;
    p.regshift = 2;
    p.iotype = UPIO_MEM32;
    p.flags = UPF_IOREMAP | UPF_BOOT_AUTOCONF;
    return p;
}

plat_serial8250_port serial_ports[] = {
    uart(0x10400B00, 22),
    uart(0x10400B40, 66),
    uart(0x10400B80, 67),
    {},
};

platform_device uart_device = {
    .name = "serial8250",
    .id = 0,
    .dev = {.platform_data = serial_ports},
};

// The MACs are static records that are never removed.
void qrnl_bogus_release(device*) {}

resource enet0_res[] = {
    {.start = 0x10080000, .end = 0x100834F7, .flags = IORESOURCE_MEM},
    {.start = 16, .end = 16, .flags = IORESOURCE_IRQ},
};
resource enet1_res[] = {
    {.start = 0x10090000, .end = 0x100934F7, .flags = IORESOURCE_MEM},
    {.start = 65, .end = 65, .flags = IORESOURCE_IRQ},
};

qnlemac_platform_data enet0_data = {1, QRNL_PHY_PROBE, {}};
qnlemac_platform_data enet1_data = {2, QRNL_PHY_PROBE, {}};

platform_device enet0_device = {
    .name = "qnlemac",
    .id = 0,
    .dev = {.platform_data = &enet0_data, .release = qrnl_bogus_release},
    .num_resources = 2,
    .resource = enet0_res,
};
platform_device enet1_device = {
    .name = "qnlemac",
    .id = 1,
    .dev = {.platform_data = &enet1_data, .release = qrnl_bogus_release},
    .num_resources = 2,
    .resource = enet1_res,
};

mtd_partition fixed_partition_map[] = {
    {.name = "rootfs", .size = 0x7200000, .offset = 0x0},
    {.name = "kernel", .size = 0x400000, .offset = 0x7200000},
    {.name = "boot", .size = 0x400000, .offset = 0x7600000},
    {.name = "splash", .size = 0x200000, .offset = 0x7A00000},
    {.name = "vlb", .size = 0x100000, .offset = 0x7C00000},
    {.name = "mac", .size = 0x80000, .offset = 0x7D00000},
    {.name = "env", .size = 0x80000, .offset = 0x7D80000},
    {.name = "nvm", .size = 0x100000, .offset = 0x7E00000},
};

const char* const type_names[] = {"NONE", "NOR", "NAND", "SPI"};

int nand_id;
int nor_id;

constexpr unsigned long USB_CTRL = 0x10480200;
constexpr unsigned long EBI_CS_BASE = 0x10000800;
constexpr unsigned long NAND_CS_NAND_SELECT = 0x10002814;

volatile u32* uncached(unsigned long phys) { return (volatile u32*)KSEG1ADDR(phys); }
volatile u32* ctrl_reg(unsigned long off) { return uncached(USB_CTRL + off); }

int noflash_setup(char*)
{
    noflash = 1;
    return 0;
}
__setup("noflash", noflash_setup);

// "nandcs=1,3": chip selects forced to NAND; numbers from 6 on are ignored.
int nandcs_setup(char* s)
{
    int ints[6];
    if (*s != '=')
        return 0;
    get_options(s + 1, 6, ints);
    for (int i = 1; i <= ints[0] && i <= 5; i++)
        if (ints[i] >= 0 && ints[i] < QRNL_NR_CS)
            nandcs[ints[i]] = 1;
    return 0;
}
__setup("nandcs", nandcs_setup);

} // namespace

extern "C" {

qrnl_cs_info cs_info[QRNL_NR_CS];
int nandcs[QRNL_NR_CS];
int noflash;

void qchip_usb_init(void)
{
    u32 v = readl(ctrl_reg(0x28));
    v = (v & ~0xfu) | 0x3;
    if (!(v & (1u << 4))) {
        printk(KERN_WARNING "USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
        v |= (1u << 4) | (1u << 5);
    }
    writel(v, ctrl_reg(0x28));
    printk(KERN_INFO "USB%d: power enable is active %s; overcurrent is active %s\n", 0,
           (v & (1u << 5)) ? "low" : "high", (v & (1u << 4)) ? "low" : "high");

    writel(readl(ctrl_reg(0x20)) & ~1u, ctrl_reg(0x20));
    v = readl(ctrl_reg(0x1c)) & ~1u;
    writel((v & ~(0x1fu << 7)) | (1u << 10), ctrl_reg(0x1c));
    writel(readl(ctrl_reg(0x18)) | (1u << 5), ctrl_reg(0x18));
}

platform_device* qrnl_new_usb_host(const char* name, int id, unsigned long offset, int irq)
{
    resource res[2] = {
        {.start = 0x10000000 + offset, .end = 0x10000000 + offset + 255, .flags = IORESOURCE_MEM},
        {.start = (resource_size_t)irq, .end = (resource_size_t)irq, .flags = IORESOURCE_IRQ},
    };
    platform_device* pdev = platform_device_alloc(name, id);
    if (!pdev)
        return nullptr;
    if (platform_device_add_resources(pdev, res, 2)) {
        platform_device_put(pdev);
        return nullptr;
    }
    // The masks live in the device record itself; it is never freed while
    // the device exists.
    pdev->dev.coherent_dma_mask = 0xffffffffull;
    pdev->dev.dma_mask = &pdev->dev.coherent_dma_mask;
    return pdev;
}

static int __init platform_devices_setup(void)
{
    platform_device_register(&uart_device);

    if (qrnl_usb_enabled) {
        static const struct {
            const char* name;
            int id;
            unsigned long offset;
            int irq;
        } hosts[] = {
            {"ehci-qrnl", 0, 0x480300, 62},
            {"ehci-qrnl", 1, 0x480500, 57},
            {"ohci-qrnl", 0, 0x480400, 63},
            {"ohci-qrnl", 1, 0x480600, 64},
        };
        platform_device* pdevs[4];
        qchip_usb_init();
        for (int i = 0; i < 4; i++)
            pdevs[i] = qrnl_new_usb_host(hosts[i].name, hosts[i].id, hosts[i].offset, hosts[i].irq);
        for (platform_device* p : pdevs)
            if (p && platform_device_add(p))
                platform_device_put(p);
    }

    qrnl_alloc_macaddr(enet0_data.macaddr);
    platform_device_register(&enet0_device);

    if (qrnl_enet1_enabled) {
        qrnl_alloc_macaddr(enet1_data.macaddr);
        if (qrnl_enet_no_mdio)
            enet1_data.phy_id = QRNL_PHY_NONE;
        platform_device_register(&enet1_device);
    }
    return 0;
}
arch_initcall(platform_devices_setup);

int board_get_partition_map(mtd_partition** parts)
{
    *parts = fixed_partition_map;
    return ARRAY_SIZE(fixed_partition_map);
}

int qrnl_setup_cs(int cs, int nr_parts, mtd_partition* parts)
{
    platform_device* pdev;

    switch (cs_info[cs].type) {
    case QRNL_CS_NAND: {
        qrnl_nand_platform_data data = {cs, nr_parts, parts};
        pdev = platform_device_alloc("qrnlnand", nand_id++);
        if (!pdev)
            return -ENOMEM;
        if (platform_device_add_data(pdev, &data, sizeof(data)) || platform_device_add(pdev))
            goto drop;
        return 0;
    }
    case QRNL_CS_NOR: {
        resource res = {
            .start = cs_info[cs].base,
            .end = cs_info[cs].base + cs_info[cs].size - 1,
            .flags = IORESOURCE_MEM,
        };
        physmap_flash_data data = {};
        data.width = cs_info[cs].width;
        data.nr_parts = nr_parts;
        data.parts = parts;
        pdev = platform_device_alloc("physmap-flash", nor_id++);
        if (!pdev)
            return -ENOMEM;
        if (platform_device_add_resources(pdev, &res, 1) ||
            platform_device_add_data(pdev, &data, sizeof(data)) || platform_device_add(pdev))
            goto drop;
        return 0;
    }
    default:
        return 0;
    }
drop:
    platform_device_put(pdev);
    return -ENODEV;
}

static int __init qrnlstb_mtd_setup(void)
{
    if (noflash)
        return 0;

    mtd_partition* parts;
    int nr_parts = board_get_partition_map(&parts);
    nandcs[0] = 1;

    u32 nand_select = *uncached(NAND_CS_NAND_SELECT);
    for (int i = 0; i < QRNL_NR_CS; i++) {
        u32 base = uncached(EBI_CS_BASE + 8 * i)[0];
        u32 config = uncached(EBI_CS_BASE + 8 * i)[1];
        unsigned int shift = base & 0xf;
        cs_info[i].size = 8192UL << shift;
        cs_info[i].base = base & ~((1UL << (shift + 13)) - 1);
        cs_info[i].type = (config & 1) ? QRNL_CS_NOR : QRNL_CS_NONE;
        cs_info[i].width = (config & (1u << 4)) ? 2 : 1;
        if ((nand_select & (1u << (8 + i))) || nandcs[i])
            cs_info[i].type = QRNL_CS_NAND;
    }

    printk(KERN_INFO "EBI CS%d: setting up %s flash (primary)\n", 0, type_names[QRNL_CS_NAND]);
    qrnl_setup_cs(0, nr_parts, parts);

    for (int i = 1; i < QRNL_NR_CS; i++) {
        if (cs_info[i].type == QRNL_CS_NONE)
            continue;
        printk(KERN_INFO "EBI CS%d: setting up %s flash\n", i, type_names[cs_info[i].type]);
        qrnl_setup_cs(i, 0, nullptr);
    }
    return 0;
}
late_initcall(qrnlstb_mtd_setup);

} // extern "C"
