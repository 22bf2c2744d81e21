// The platform settings taken from the firmware's environment.  The image
// boots with variables that exercise the parsing rules: a MAC address with
// dashes, a RAM size with a suffix (refused, so the straps decide), a board
// name that marks a cable-modem board without MDIO, hexadecimal flash
// offsets, an unparsable value and a command line with "memc1=".
#include <asm/qrnlstb.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/string.h>

extern "C" {
extern unsigned long qrnl_dram0_size_mb, qrnl_dram1_size_mb, qrnl_dram1_drelm_mb;
extern char qrnl_vlb_boardname[64], qrnl_mtd_flash_type[64], arcs_cmdline[];
extern int qrnl_docsis_platform, qrnl_enet_no_mdio;
extern unsigned long qrnl_mtd_rootfs_start, qrnl_mtd_rootfs_len, qrnl_mtd_ocap_start, qrnl_mtd_ocap_len;
extern unsigned long qrnl_mtd_flash_size_mb;
}

KTEST(firmware, variables_as_parsed)
{
    // Any separator between the pairs; both letter cases.
    static const u8 mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0x5f};
    KEXPECT_EQ(memcmp(qrnl_primary_macaddr, mac, 6), 0);

    // "256M" leaves characters unparsed: the straps gave 512 MB.
    KEXPECT_EQ(qrnl_dram0_size_mb, 512UL);
    KEXPECT_EQ(qrnl_dram1_size_mb, 0UL);

    KEXPECT_EQ(strcmp(qrnl_vlb_boardname, "QNL93620_MSG_A"), 0);
    KEXPECT_EQ(qrnl_docsis_platform, 1);
    KEXPECT_EQ(qrnl_enet_no_mdio, 1);

    KEXPECT_EQ(qrnl_mtd_rootfs_start, 0x1f00000UL);
    KEXPECT_EQ(qrnl_mtd_rootfs_len, 0x100000UL);
    // "12zz" counts as present but changes nothing.
    KEXPECT_EQ(qrnl_mtd_ocap_len, 0UL);
    KEXPECT_EQ(qrnl_mtd_ocap_start, 0UL);
    // Automatic base.
    KEXPECT_EQ(qrnl_mtd_flash_size_mb, 64UL);
    KEXPECT_EQ(strcmp(qrnl_mtd_flash_type, "NAND"), 0);

    KEXPECT_EQ(strcmp(arcs_cmdline, "console=ttyS3,115200 memc1=64M"), 0);
    KEXPECT_EQ(qrnl_dram1_drelm_mb, 64UL);
}

KTEST(firmware, mac_addresses_handed_out_in_turn)
{
    u8 first[6], second[6];
    KEXPECT_EQ(qrnl_alloc_macaddr(first), 0);
    KEXPECT_EQ(qrnl_alloc_macaddr(second), 0);
    KEXPECT_EQ(first[4], 0xbb);
    KEXPECT_EQ(second[4], 0xbc);
    KEXPECT_EQ(memcmp(first, second, 4), 0);
    KEXPECT_EQ(second[5], 0x5f);
    // The fifth byte wraps within itself.
    qrnl_primary_macaddr[4] = 0xff;
    KEXPECT_EQ(qrnl_alloc_macaddr(first), 0);
    KEXPECT_EQ(qrnl_primary_macaddr[4], 0x00);
    KEXPECT_EQ(qrnl_primary_macaddr[3], 0xaa);
}

KTEST(firmware, hex_digits)
{
    const struct {
        char ch;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                 {'g', -1}, {'G', -1}, {'-', -1}, {'\0', -1}, {' ', -1}};
    for (const auto& c : cases)
        KEXPECT_EQ(hex(c.ch), c.value);
}

// Drivers learn the OCAP partition and the cable-modem flag through one
// exported call.
KTEST(firmware, ocap_info)
{
    qrnl_ocap_info info = {1, 1, 0};
    KEXPECT_EQ(qrnl_get_ocap_info(&info), 0);
    KEXPECT_EQ(info.ocap_part_start, 0UL);
    KEXPECT_EQ(info.ocap_part_len, 0UL);
    KEXPECT_EQ(info.docsis_platform, 1);
    // Exported for drivers in modules.
    module* owner = nullptr;
    const kernel_symbol* sym = find_symbol("qrnl_get_ocap_info", &owner, nullptr);
    KEXPECT_NE(sym, (const kernel_symbol*)nullptr);
}
