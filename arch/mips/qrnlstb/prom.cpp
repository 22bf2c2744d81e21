// Platform start-up from the firmware: environment variables, the firmware's
// command line and the early serial console.
#include <asm/bootinfo.h>
#include <asm/smp-ops.h>
#include <asm/vlb.h>
#include <drelm/root_dev.h>
#include <drelm/console.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/serial_8250.h>
#include <asm/qrnlstb.h>

extern "C" {
u8 qrnl_primary_macaddr[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
unsigned long qrnl_dram0_size_mb;
unsigned long qrnl_dram1_size_mb;
char qrnl_vlb_boardname[64];
int qrnl_docsis_platform;
int qrnl_enet_no_mdio;
char arcs_cmdline[COMMAND_LINE_SIZE];
unsigned long qrnl_mtd_rootfs_start;
unsigned long qrnl_mtd_rootfs_len;
unsigned long qrnl_mtd_kernel_start;
unsigned long qrnl_mtd_kernel_len;
unsigned long qrnl_mtd_ocap_start;
unsigned long qrnl_mtd_ocap_len;
unsigned long qrnl_mtd_flash_size_mb;
char qrnl_mtd_flash_type[64];
unsigned long qrnl_dram1_drelm_mb;

extern int qrnl_enet_enabled, qrnl_sata_enabled, qrnl_pci_enabled, qrnl_smp_enabled;
extern int qrnl_enet1_enabled, qrnl_usb_enabled, qrnl_moca_enabled;
}

#define MS_RDONLY 1

static char vlb_buf[COMMAND_LINE_SIZE] __initdata;

extern "C" int hex(char ch)
{
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

static void __init parse_macaddr(const char* text)
{
    // The last pair ends at character 17; a shorter value would have the
    // pairs read beyond its end.
    if (strnlen(text, 17) < 17)
        return;
    u8 mac[6];
    for (int i = 0; i < 6; i++) {
        int hi = hex(text[i * 3]);
        int lo = hi < 0 ? -1 : hex(text[i * 3 + 1]);
        if (lo < 0)
            return;
        mac[i] = (u8)(hi << 4 | lo);
    }
    memcpy(qrnl_primary_macaddr, mac, sizeof(mac));
}

static void __init parse_number(const char* text, unsigned long* target, unsigned int base)
{
    unsigned long val;
    if (kstrtoul(text, base, &val) == 0)
        *target = val;
}

static void __init parse_boardname(const char* text)
{
    strlcpy(qrnl_vlb_boardname, text, sizeof(qrnl_vlb_boardname));
    if (!strncmp(qrnl_vlb_boardname, "QNL9362", 7))
        qrnl_docsis_platform = 1;
    if (strstr(qrnl_vlb_boardname, "_MSG"))
        qrnl_enet_no_mdio = 1;
}

struct vlb_variable {
    const char* name;
    enum class kind { mac, number, hex, boardname, text } how;
    unsigned long* number_target;
    char* text_target;
    size_t text_size;
};

static const vlb_variable vlb_variables[] __initconst = {
    {"ETH0_HWADDR", vlb_variable::kind::mac, nullptr, nullptr, 0},
    {"DRAM0_SIZE", vlb_variable::kind::number, &qrnl_dram0_size_mb, nullptr, 0},
    {"DRAM1_SIZE", vlb_variable::kind::number, &qrnl_dram1_size_mb, nullptr, 0},
    {"VLB_BOARDNAME", vlb_variable::kind::boardname, nullptr, nullptr, 0},
    {"BOOT_FLAGS", vlb_variable::kind::text, nullptr, arcs_cmdline, sizeof(arcs_cmdline)},
    {"DRELM_FFS_STARTAD", vlb_variable::kind::hex, &qrnl_mtd_rootfs_start, nullptr, 0},
    {"DRELM_FFS_SIZE", vlb_variable::kind::hex, &qrnl_mtd_rootfs_len, nullptr, 0},
    {"DRELM_PART_STARTAD", vlb_variable::kind::hex, &qrnl_mtd_kernel_start, nullptr, 0},
    {"DRELM_PART_SIZE", vlb_variable::kind::hex, &qrnl_mtd_kernel_len, nullptr, 0},
    {"OCAP_PART_STARTAD", vlb_variable::kind::hex, &qrnl_mtd_ocap_start, nullptr, 0},
    {"OCAP_PART_SIZE", vlb_variable::kind::hex, &qrnl_mtd_ocap_len, nullptr, 0},
    {"FLASH_SIZE", vlb_variable::kind::number, &qrnl_mtd_flash_size_mb, nullptr, 0},
    {"FLASH_TYPE", vlb_variable::kind::text, nullptr, qrnl_mtd_flash_type, sizeof(qrnl_mtd_flash_type)},
};

static int __init read_vlb_variables(void)
{
    int found = 0;
    for (const vlb_variable& v : vlb_variables) {
        if (vlb_getenv(v.name, vlb_buf, sizeof(vlb_buf)) != 0)
            continue;
        found++;
        switch (v.how) {
        case vlb_variable::kind::mac:
            parse_macaddr(vlb_buf);
            break;
        case vlb_variable::kind::number:
            parse_number(vlb_buf, v.number_target, 0);
            break;
        case vlb_variable::kind::hex:
            parse_number(vlb_buf, v.number_target, 16);
            break;
        case vlb_variable::kind::boardname:
            parse_boardname(vlb_buf);
            break;
        case vlb_variable::kind::text:
            strlcpy(v.text_target, vlb_buf, v.text_size);
            break;
        }
    }
    return found;
}

// The early console goes to the UART named after "console=" in the firmware's
// command line; UART 0 when none (or the fourth) is named.
static void __init start_early_console(void)
{
    static const unsigned long uart_offsets[] = {0x400b00, 0x400b40, 0x400b80};
    int index = 0;
    const char* p = strstr(arcs_cmdline, "console=");
    if (p) {
        for (; *p && *p != ' '; p++) {
            if (*p >= '0' && *p <= '3') {
                index = *p - '0';
                break;
            }
        }
    }
    if (index == 3)
        index = 0;
    static char desc[64] __initdata;
    snprintf(desc, sizeof(desc), "uart,mmio32,0x%08lx,115200n8", 0x10000000 + uart_offsets[index]);
    setup_early_serial8250_console(desc);
}

// The second memory controller's share for the kernel, from "memc1=".
static void __init parse_memc1(void)
{
    const char* p = strstr(arcs_cmdline, "memc1=");
    if (!p)
        return;
    qrnl_dram1_drelm_mb = (unsigned long)(memparse(p + 6, nullptr) >> 20);
}

static void __init add_ram_ranges(void)
{
    unsigned long low_mb = min(qrnl_dram0_size_mb, 256UL);
    add_memory_region(0, low_mb << 20, BOOT_MEM_RAM);
    if (qrnl_dram0_size_mb <= 256)
        return;
    qrnl_upper_tlb_setup();
    unsigned long upper_mb = min(qrnl_dram0_size_mb - 256, 256UL);
    add_memory_region(0x20000000, upper_mb << 20, BOOT_MEM_RAM);
    if (qrnl_dram0_size_mb - 256 > 256)
        printk(KERN_WARNING "Reducing DRAM0 to %lu MB; consider using QRNL_UPPER_MEMORY or HIGHMEM\n", 512UL);
}

extern "C" void __init prom_init(void)
{
    vlb_init((s32)vlb_handle, (s32)vlb_entry);

    qchip_check_compat();
    board_pinmux_setup();
    qchip_mips_setup();

    root_mountflags &= ~MS_RDONLY;
    ROOT_DEV = (8u << 20) | 1;

    qchip_set_features();

    printk(KERN_INFO "Fetching vars from bootloader... ");
    if (vlb_seal != VLB_SEAL)
        printk(KERN_CONT "none present, using defaults.\n");
    else
        printk(KERN_CONT "found %d vars.\n", read_vlb_variables());

    start_early_console();
    parse_memc1();

    printk(KERN_INFO "Options: sata=%d enet=%d emac_1=%d no_mdio=%d docsis=%d pci=%d smp=%d moca=%d usb=%d\n",
           qrnl_sata_enabled, qrnl_enet_enabled, qrnl_enet1_enabled, qrnl_enet_no_mdio, qrnl_docsis_platform,
           qrnl_pci_enabled, qrnl_smp_enabled, qrnl_moca_enabled, qrnl_usb_enabled);

    qchip_early_setup();
    board_get_ram_size(&qrnl_dram0_size_mb, &qrnl_dram1_size_mb);
    add_ram_ranges();

    register_smp_ops(&qrnlstb_smp_ops);
}

// The boot console "early": the platform has no character output of its
// own beside the 8250 early console, so its output routine does nothing.
static void prom_putchar(char) {}

static void early_console_write(console*, const char* s, unsigned n)
{
    for (unsigned i = 0; i < n && s[i]; i++) {
        if (s[i] == '\n')
            prom_putchar('\r');
        prom_putchar(s[i]);
    }
}

static console early_console_prom = {
    .name = "early",
    .write = early_console_write,
    .flags = CON_PRINTBUFFER | CON_BOOT,
    .index = -1,
};

extern "C" void __init setup_early_printk(void)
{
    static bool registered;
    if (registered)
        return;
    registered = true;
    register_console(&early_console_prom);
}

extern "C" void prom_free_prom_memory(void) {}

extern "C" void vlb_die(const char* fmt, ...)
{
    char msg[128];
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(msg, sizeof(msg) - 2, fmt, args);
    va_end(args);
    msg[len++] = '\r';
    msg[len++] = '\n';
    msg[len] = '\0';

    int handle;
    if (vlb_seal == VLB_SEAL && (handle = vlb_getstdhandle(0)) >= 0) {
        vlb_write(handle, msg, len);
        for (unsigned long i = 0; i < 0x7fffffff; i++)
            __asm__ __volatile__("sync" ::: "memory");
        vlb_exit(0, 1);
        for (;;)
            ;
    }
    printk(KERN_ERR "%s", msg);
    for (;;)
        BUG();
}
