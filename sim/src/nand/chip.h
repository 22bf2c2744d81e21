// What a NAND chip is: its identification bytes, its geometry and the
// controller straps the boot firmware leaves for it, plus the catalogue of
// chips the emulator and the image tool know by name.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qsim::nand {

struct Geometry {
    uint32_t page_size = 2048;     // data bytes per page
    uint32_t oob_size = 64;        // out-of-band bytes per page
    uint32_t pages_per_block = 64;
    uint32_t blocks = 1024;

    uint64_t pages() const { return uint64_t{pages_per_block} * blocks; }
    uint32_t page_stride() const { return page_size + oob_size; }
    uint64_t block_size() const { return uint64_t{page_size} * pages_per_block; }
    uint64_t chip_size() const { return uint64_t{page_size} * pages(); }
    uint64_t file_size() const { return uint64_t{page_stride()} * pages(); }
};

struct ChipInfo {
    std::string name;                    // printable, for messages
    std::array<uint8_t, 5> id{};         // maker, device, ID bytes 3 to 5
    Geometry geometry;
    uint32_t acc = 0xB4FF1010;           // REG_ACC_CONTROL strap (Hamming)
    uint32_t config = 0x15142200;        // REG_CONFIG strap
    bool boot_xor = true;                // the chip select uses the boot-window address
    uint32_t nop = 8;                    // partial programs allowed per page
    bool mlc = false;                    // factory markers sit in the last pages
    std::vector<uint32_t> factory_bad;   // blocks that fail to erase and program

    // The ECC level and OOB slice of one 512-byte sector for a block, as the
    // straps in ACC select them.
    static unsigned ecc_level(uint32_t acc, uint64_t block) { return (acc >> (block ? 20 : 16)) & 0xF; }
    static unsigned slice(uint32_t acc, uint64_t block) { return (acc >> (block ? 8 : 0)) & 0x3F; }
    // Pages whose OOB carries the factory bad-block marker.
    std::vector<uint32_t> marker_pages() const;
};

// Where the controller keeps a sector's spare bytes and check bytes for the
// straps in ACC: the sector's slice of the OOB area, and inside it the
// Hamming bytes 6-8 or the BCH bytes at the slice's end.
struct SectorLayout {
    unsigned level = 0;       // ECC level (15 Hamming, 1-12 BCH-n, 0 none)
    unsigned slice = 16;      // OOB bytes per sector
    unsigned ecc_offset = 0;  // within the slice
    unsigned ecc_len = 0;     // 0: the sector carries no ECC
};
SectorLayout sector_layout(uint32_t acc, uint64_t block);

struct ChipKind {
    const char* key;     // the name on the command line
    const char* about;   // one line for --help
    ChipInfo (*make)();
};

std::span<const ChipKind> chip_kinds();
// Throws std::invalid_argument naming the known chips.
ChipInfo chip_by_key(const std::string& key);
std::string chip_keys_help();

}  // namespace qsim::nand
