// The NAND image tool's operations, on the same cells and ECC code as the
// emulator's controller model: images made from data-only files (such as
// ubinize's output), data read back through the ECC, bad blocks, and the
// kernel's on-flash bad-block table decoded for tests.
#pragma once

#include "nand/ecc.h"
#include "nand/image.h"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace nandimg {

using qsim::nand::ChipInfo;
using qsim::nand::FlashImage;

// A block is bad when the description lists it or when a marker page
// carries a marker byte other than 0xFF (byte 5 of the OOB for 512-byte
// pages, bytes 0 and 1 otherwise), as the kernel leaves it.
bool block_is_bad(const FlashImage& img, uint32_t block);

// Programs one page: its data, and an OOB area of 0xFF with the check bytes
// of every sector where the chip's straps put them.
void program_page(FlashImage& img, uint64_t page, std::span<const uint8_t> data);

struct ReadStats {
    uint64_t corrected = 0;      // sectors
    uint64_t uncorrectable = 0;  // sectors, returned raw
};
// The data of one page as the controller returns it with ECC on; an erased
// page reads as 0xFF.
std::vector<uint8_t> read_page(const FlashImage& img, uint64_t page, ReadStats& stats);

struct ImportResult {
    uint64_t pages_programmed = 0;
    uint64_t pages_left_erased = 0;  // all-0xFF pages of the data
    std::vector<uint32_t> bad_blocks_skipped;
    uint64_t end = 0;                // flash offset after the last block used
};
// Writes a data-only image into erased pages from a block-aligned offset,
// skipping bad blocks.  Throws std::runtime_error when the data do not fit
// or a target page is not erased.
ImportResult import_data(FlashImage& img, std::span<const uint8_t> data, uint64_t offset);

// The reverse: `length` bytes of data from `offset`, bad blocks skipped.
std::vector<uint8_t> export_data(const FlashImage& img, uint64_t offset, uint64_t length, ReadStats& stats);

// Where the kernel keeps its bad-block table on this chip.
struct BbtPlacement {
    std::vector<unsigned> pattern_bytes;  // OOB offsets of the 4 pattern bytes
    unsigned version_byte = 0;            // OOB offset of the version
    uint32_t maxblocks = 0;               // candidate blocks at the chip's end
};
// Throws std::runtime_error for straps the kernel does not support.
BbtPlacement bbt_placement(const ChipInfo& chip);

struct BbtCopy {
    bool found = false;
    uint32_t block = 0;
    uint8_t version = 0;
};
struct BbtReport {
    BbtCopy main, mirror;        // "Bbt0" and "1tbB"
    std::vector<uint8_t> codes;  // per block from the table read: 3 good, 2 worn out, 1 or 0 bad
    bool readable = false;       // the table's data came back through the ECC
};
BbtReport read_bbt(const FlashImage& img);
// "Bbt0: block 1023, version 1", "1tbB: ...", then "bad block N: factory"
// or "bad block N: worn out" for every block the table does not call good.
void print_bbt(const BbtReport& r, std::ostream& out);

}  // namespace nandimg
