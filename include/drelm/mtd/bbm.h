// Bad-block tables of NAND flash: the descriptor of an on-flash table or of
// the factory bad-block markers, shared by the SoC NAND driver and the
// generic NAND layer.
#pragma once

#include <drelm/types.h>

extern "C" {

// Options of nand_bbt_descr.
enum : u32 {
    BBT_BITS_MASK = 0xf,            // bits per block in the table: 1, 2, 4 or 8
    BBT_FROM_LAST_BLOCK = 0x10,     // search and place from the last block down
    BBT_FIXED_PAGE = 0x20,          // pages[] gives the table's page
    BBT_PER_CHIP = 0x80,            // one table per chip
    BBT_HAS_VERSION = 0x100,        // a version byte at veroffs
    BBT_MAY_CREATE = 0x200,         // build the table when none is found
    BBT_EMPTY_ON_CREATE = 0x400,    // generic layer: create it empty
    BBT_SCAN_ALL_PAGES = 0x800,     // markers checked in every page
    BBT_SCAN_EMPTY = 0x1000,        // OOB bytes around the pattern all 0xff
    BBT_MAY_WRITE = 0x2000,         // write the table when created or changed
    BBT_KEEP_CONTENT = 0x4000,      // keep the other pages of the table's block
    BBT_SCAN_TWO_PAGES = 0x8000,    // markers in two pages of each block
    BBT_SCAN_LAST_PAGE = 0x10000,   // generic layer: markers in the last page
    BBT_IN_DATA = 0x40000,          // generic layer: table marks in the page data
    BBT_IN_FREE_BYTES = 0x80000000, // pattern and version in the free OOB bytes
};

struct nand_bbt_descr {
    u32 options;
    s32 pages[8];        // per chip the table's page; -1 not found
    s32 offs;            // OOB offset of the pattern
    s32 veroffs;         // OOB offset of the version byte
    u8 version[8];
    s32 len;             // pattern length
    s32 maxblocks;       // candidate blocks for the table
    s32 reserved_block_code;
    const u8* pattern;
};

}  // extern "C"
