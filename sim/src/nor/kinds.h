// The kinds of NOR flash chip the board can carry: command set, widths,
// block layout, identification and typical operation times, and the query
// data each kind answers with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qsim::nor {

enum class CommandSet {
    Standard,  // CFI command set 0002: unlock cycles, toggle-bit status
    Extended,  // CFI command set 0001: status register, block lock bits
    Set0020,   // CFI command set 0020: as 0001, but one unlock command clears every block's lock bit
    None,      // a window that answers no command (read-only memory)
};

struct Region {
    uint32_t blocks;
    uint32_t size;  // bytes per block
};

// Operation times in emulated microseconds.
struct Timing {
    uint64_t program_us = 16;
    uint64_t buffer_us = 64;
    uint64_t erase_us = 16'000;
    uint64_t chip_erase_us = 1'024'000;
    uint64_t suspend_us = 20;
};

struct ChipKind {
    std::string key;
    std::string about;
    CommandSet set = CommandSet::Standard;
    bool x16 = true;                  // a 16-bit chip (x8 chips do not exist here)
    bool byte_mode = true;            // a 16-bit chip that also runs 8 bits wide
    std::vector<Region> layout;       // blocks in address order
    bool cfi = true;                  // answers the CFI query
    bool top_boot = false;            // small blocks on top, listed bottom first in the query
    uint16_t mfr = 0x0001;
    std::vector<uint16_t> ids;        // autoselect words 1 (and 0x0E, 0x0F when three)
    uint32_t buffer = 32;             // write-buffer bytes (0: none)
    uint8_t erase_suspend = 2;        // 0002 extended table: 0 none, 1 reads, 2 reads and programs
    bool powerup_lock = false;        // 0001: every block is locked at power-up
    Timing timing;
    bool zero_timeouts = false;       // the query gives every typical time exponent as 0
    // The 0001 extended table: its version, hardware partitions (the
    // simultaneous-operation feature and that many identical partitions,
    // 0: none), burst-read bytes, protection fields and partition regions
    // listed in its tail.
    char pri_major = '1', pri_minor = '3';
    unsigned hw_parts = 0;
    unsigned burst_bytes = 0;
    unsigned protection_fields = 1;
    unsigned part_regions = 1;

    uint32_t size() const;
    // The block holding a byte address: its start and size.
    struct Block {
        uint32_t start, size;
    };
    Block block_of(uint32_t addr) const;
    // The query area: byte i is what the chip returns at query word i.
    std::vector<uint8_t> query() const;
};

// The built-in kinds; the first is the board's default.
const std::vector<ChipKind>& chip_kinds();
// A kind by key; throws std::invalid_argument naming the known keys.
ChipKind chip_by_key(const std::string& key);

}  // namespace qsim::nor
