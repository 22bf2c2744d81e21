// The test board's raw NAND chip: the emulator's latches and data port at
// 0x10600000 bound to the generic NAND layer as flash device "rawnand".
#pragma once

#include <drelm/mtd/nand.h>

struct rawnand_board {
    mtd_info mtd;
    nand_chip_info chip;
};

// The device registered at start-up, or null when the chip was refused.
rawnand_board* rawnand_registered();
// Scans the chip into a zero-filled board with these bad-block options
// and registers it; 0 or the scan's error.  The hardware ECC modes get an
// "engine" that computes the software Hamming code.
int rawnand_probe(rawnand_board* b, u32 bbt_options, int ecc_mode = NAND_ECC_SOFT);
// Unregisters the device and frees what the scan allocated.
void rawnand_remove(rawnand_board* b);
