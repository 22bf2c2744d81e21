// Software Hamming ECC for raw NAND: 3 code bytes per 256- or 512-byte
// step, correcting one flipped bit in the data and recognising one in the
// code.
#pragma once

#include <drelm/types.h>

struct mtd_info;

extern "C" {

// The code of one step of step_size (256 or 512) bytes; 0.
int __nand_calculate_ecc(const u8* data, unsigned int step_size, u8* code);

// Checks one step against the code read with it: 0 when they agree, 1
// after correcting one bit (in the data, or in the stored code, which
// leaves the data as it is), -1 when the damage is beyond repair.
int __nand_correct_data(u8* data, u8* read_code, u8* calc_code, unsigned int step_size);

// The same for one step of the generic NAND chip's ECC step size.
int nand_calculate_ecc(mtd_info* mtd, const u8* data, u8* code);
int nand_correct_data(mtd_info* mtd, u8* data, u8* read_code, u8* calc_code);

}
