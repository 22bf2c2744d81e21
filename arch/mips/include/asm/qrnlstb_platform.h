// The SoC's platform devices: the platform data handed to their drivers and
// the board's flash layout.
#pragma once

#include <drelm/types.h>

extern "C" {
struct mtd_partition;
struct platform_device;

// Platform data of an Ethernet MAC ("qnlemac").
struct qnlemac_platform_data {
    u32 phy_type;  // 1 the SoC's internal PHY, otherwise an external one
    int phy_id;    // QRNL_PHY_PROBE or QRNL_PHY_NONE, else an address
    u8 macaddr[6];
};
#define QRNL_PHY_PROBE (-1)
#define QRNL_PHY_NONE (-2)

// Platform data of a NAND chip select ("qrnlnand").
struct qrnl_nand_platform_data {
    int chip_select;
    int nr_parts;
    mtd_partition* parts;
};
static_assert(sizeof(qrnl_nand_platform_data) == 12);

// External-bus chip selects.
enum { QRNL_CS_NONE, QRNL_CS_NOR, QRNL_CS_NAND, QRNL_CS_SPI };
#define QRNL_NR_CS 6

struct qrnl_cs_info {
    int type;
    unsigned long base;
    unsigned long size;
    int width;
};

extern qrnl_cs_info cs_info[QRNL_NR_CS];
extern int nandcs[QRNL_NR_CS];
extern int noflash;

int board_get_partition_map(mtd_partition** parts);
platform_device* qrnl_new_usb_host(const char* name, int id, unsigned long offset, int irq);
void qchip_usb_init(void);
int qrnl_setup_cs(int cs, int nr_parts, mtd_partition* parts);
}
