/*
 * Holds the table of NOR chip kinds and turns a kind's fields into the geometry and CFI query
 * bytes that a chip of that kind answers with. make_kinds runs once, on the first chip_kinds call,
 * and chip_by_key hands out a copy that the caller may alter. Size, block lookup and query data
 * are computed from the fields at each call, so a copy with another layout, buffer or timing
 * answers to match, with no second table to keep in step.
 */
#include "kinds.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace qsim::nor {

namespace {

constexpr uint32_t KiB = 1024, MiB = 1024 * KiB;

// Query and extended tables start here (word offsets).
constexpr unsigned kPrimaryTable = 0x40;

// Rounds up to a power of two and returns its exponent: 16 gives bit_width(15) = 4, 17 gives 5.
// Zero and one both give 0, which also keeps v - 1 from wrapping.
uint8_t log2_ceil(uint64_t v) { return v <= 1 ? 0 : static_cast<uint8_t>(std::bit_width(v - 1)); }

void put16(std::vector<uint8_t>& q, unsigned at, uint16_t v) {
    q[at] = static_cast<uint8_t>(v);
    q[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Each kind sets just what differs from the member initialisers of ChipKind, so a default changed
// there reaches these kinds too. New kinds go after the first, which is the board's default.
std::vector<ChipKind> make_kinds() {
    std::vector<ChipKind> kinds;

    ChipKind std_chip;
    std_chip.key = "cfi-0002";
    std_chip.about = "command set 0002, x8/x16, 8 MiB of 64 KiB blocks, 32-byte write buffer";
    std_chip.layout = {{128, 64 * KiB}};
    std_chip.ids = {0x227E, 0x2221, 0x2201};
    kinds.push_back(std_chip);

    ChipKind ext;
    ext.key = "cfi-0001";
    ext.about = "command set 0001, x16, 8 MiB of 128 KiB blocks locked at power-up, 32-byte write buffer";
    ext.set = CommandSet::Extended;
    ext.byte_mode = false;
    ext.layout = {{64, 128 * KiB}};
    ext.mfr = 0x0089;
    ext.ids = {0x88C0};
    ext.powerup_lock = true;
    ext.timing.chip_erase_us = 0;
    kinds.push_back(ext);

    // Starts as a copy of ext: the 64 blocks of 128 KiB, the 16-bit-only mode and the chip erase
    // time of 0 carry over, and so will later changes to ext.
    ChipKind set20 = ext;
    set20.key = "cfi-0020";
    set20.about = "command set 0020, x16, 8 MiB of 128 KiB blocks with lock bits, 32-byte write buffer";
    set20.set = CommandSet::Set0020;
    set20.mfr = 0x0020;
    set20.ids = {0x0017};
    set20.powerup_lock = false;
    kinds.push_back(set20);

    ChipKind jedec;
    jedec.key = "jedec";
    jedec.about = "command set 0002 without CFI, x8/x16, 2 MiB bottom boot, JEDEC id 0001/2249";
    jedec.cfi = false;
    jedec.layout = {{1, 16 * KiB}, {2, 8 * KiB}, {1, 32 * KiB}, {31, 64 * KiB}};
    jedec.ids = {0x2249};
    jedec.buffer = 0;
    jedec.erase_suspend = 0;
    kinds.push_back(jedec);

    ChipKind rom;
    rom.key = "rom";
    rom.about = "8 MiB x16 read-only memory that answers no command";
    rom.set = CommandSet::None;
    rom.cfi = false;
    rom.layout = {{1, 8 * MiB}};
    rom.buffer = 0;
    kinds.push_back(rom);
    return kinds;
}

}  // namespace

uint32_t ChipKind::size() const {
    uint32_t s = 0;
    for (const Region& r : layout) s += r.blocks * r.size;
    return s;
}

// start is the address of the region being tried, and addr is rounded down to a block within it.
// In the jedec layout 0x7000 lies past the first 16 KiB, so start is 0x4000 and 0x3000 / 0x2000 *
// 0x2000 leads to the block at 0x6000.
ChipKind::Block ChipKind::block_of(uint32_t addr) const {
    uint32_t start = 0;
    for (const Region& r : layout) {
        if (addr < start + r.blocks * r.size) return {start + (addr - start) / r.size * r.size, r.size};
        start += r.blocks * r.size;
    }
    // Past the last block the size is 0, which a caller has to test before dividing by it or
    // stepping with it.
    return {start, 0};
}

std::vector<uint8_t> ChipKind::query() const {
    std::vector<uint8_t> q(0x80, 0);
    if (!cfi) return q;
    q[0x10] = 'Q';
    q[0x11] = 'R';
    q[0x12] = 'Y';
    put16(q, 0x13, set == CommandSet::Extended ? 0x0001 : set == CommandSet::Set0020 ? 0x0020 : 0x0002);
    put16(q, 0x15, kPrimaryTable);
    q[0x1B] = 0x27;  // supply 2.7-3.6 V
    q[0x1C] = 0x36;
    // Times are given as exponents of two, in microseconds for programming and milliseconds for
    // erasing: the defaults of 16, 64, 16,000 and 1,024,000 us become 4, 6, 4 and 10.
    if (!zero_timeouts) {
        q[0x1F] = log2_ceil(timing.program_us);
        q[0x20] = buffer ? log2_ceil(timing.buffer_us) : 0;
        q[0x21] = log2_ceil(timing.erase_us / 1000);
        q[0x22] = timing.chip_erase_us ? log2_ceil(timing.chip_erase_us / 1000) : 0;
    }
    q[0x23] = 3;
    q[0x24] = buffer ? 3 : 0;
    q[0x25] = 3;
    q[0x26] = timing.chip_erase_us ? 3 : 0;
    q[0x27] = log2_ceil(size());
    put16(q, 0x28, byte_mode ? 0x0002 : 0x0001);
    put16(q, 0x2A, buffer ? log2_ceil(buffer) : 0);

    // A top-boot chip lists its regions from the small blocks up.
    std::vector<Region> listed = layout;
    if (top_boot) listed.assign(layout.rbegin(), layout.rend());
    q[0x2C] = static_cast<uint8_t>(listed.size());
    // A region takes four bytes: block count less one, then block size in units of 256 bytes, so
    // 128 blocks of 64 KiB become 0x007F and 0x0100. Four regions end at 0x3C; a fifth would run
    // into kPrimaryTable.
    for (size_t i = 0; i < listed.size(); ++i) {
        put16(q, static_cast<unsigned>(0x2D + 4 * i), static_cast<uint16_t>(listed[i].blocks - 1));
        put16(q, static_cast<unsigned>(0x2F + 4 * i), static_cast<uint16_t>(listed[i].size / 256));
    }

    std::vector<uint8_t> pri = {'P', 'R', 'I', '1', '3'};
    if (set == CommandSet::Extended || set == CommandSet::Set0020) {
        pri[3] = static_cast<uint8_t>(pri_major);
        pri[4] = static_cast<uint8_t>(pri_minor);
    }
    if (set == CommandSet::Standard) {
        const uint8_t boot = top_boot ? 3 : layout.size() > 1 ? 2 : 4;
        pri.insert(pri.end(), {0x00, erase_suspend, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0xB5, 0xC5, boot});
    } else {
        // Features: chip erase, erase and program suspend, protection bits,
        // instant individual block locking for chips locked at power-up,
        // and simultaneous operations for chips with hardware partitions.
        const uint8_t features = 0x47 | (powerup_lock ? 0x20 : 0x00);
        const uint8_t features_high = hw_parts ? 0x02 : 0x00;
        pri.insert(pri.end(), {features, features_high, 0x00, 0x00, 0x01 /* program after erase suspend */,
                               0x01, 0x00, 0x33, 0x00, static_cast<uint8_t>(protection_fields), 0x80, 0x00, 0x03,
                               0x03});
        // Further protection fields of 10 bytes each.
        for (unsigned f = 1; f < protection_fields; ++f)
            pri.insert(pri.end(), {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x03});
        // The tail grows with the minor version, an ASCII digit: burst bytes from 1, partition
        // regions from 3, descriptor size and programming regions from 4. A reader finds each part
        // by the lengths before it, so the order of the inserts must stay.
        const unsigned minor = static_cast<unsigned>(pri_minor - '0');
        if (minor >= 1) {
            pri.insert(pri.end(), {0x00, static_cast<uint8_t>(burst_bytes)});
            pri.insert(pri.end(), burst_bytes, 0x00);
        }
        if (minor >= 3) {
            pri.push_back(static_cast<uint8_t>(part_regions));
            if (minor >= 4) pri.insert(pri.end(), {0x0E, 0x00});  // the size of a region descriptor
            // Every region describes one partition's blocks.
            const Region& r = layout.back();
            // With 64 blocks, 8 hardware partitions and 2 regions, a region has 4 partitions of 64
            // / 8 = 8 blocks, stored as 7. Without hardware partitions one partition takes all the
            // blocks.
            const uint32_t parts_per_region = hw_parts ? std::max(1u, hw_parts / part_regions) : 1;
            const uint32_t blocks = std::max<uint32_t>(1, r.blocks / std::max(1u, hw_parts));
            for (unsigned g = 0; g < part_regions; ++g)
                pri.insert(pri.end(), {static_cast<uint8_t>(parts_per_region),
                                       static_cast<uint8_t>(parts_per_region >> 8), 0x11, 0x00, 0x00,
                                       0x01 /* one block type */, static_cast<uint8_t>(blocks - 1),
                                       static_cast<uint8_t>((blocks - 1) >> 8), static_cast<uint8_t>(r.size >> 8),
                                       static_cast<uint8_t>(r.size >> 16), 0x64, 0x00, 0x01, 0x03});
            // Programming regions of 1 KiB, 8 control-valid and -invalid bytes.
            if (minor >= 4) pri.insert(pri.end(), {10, 0x00, 8, 0x00, 8, 0x00});
        }
    }
    // The default 0001 table is 36 bytes and fits. Three further protection fields make it 66, two
    // more than the 64 left after 0x40, so the area grows.
    if (kPrimaryTable + pri.size() > q.size()) q.resize(kPrimaryTable + pri.size(), 0);
    for (size_t i = 0; i < pri.size(); ++i) q[kPrimaryTable + i] = pri[i];
    return q;
}

const std::vector<ChipKind>& chip_kinds() {
    static const std::vector<ChipKind> kinds = make_kinds();
    return kinds;
}

// The message offers none, but no kind has that key: passing it here throws, so a caller that
// accepts none must deal with it first.
ChipKind chip_by_key(const std::string& key) {
    std::string known;
    for (const ChipKind& k : chip_kinds()) {
        if (k.key == key) return k;
        known += (known.empty() ? "" : ", ") + k.key;
    }
    throw std::invalid_argument("no NOR chip kind \"" + key + "\" (" + known + ", none)");
}

}  // namespace qsim::nor
