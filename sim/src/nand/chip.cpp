/*
 * Builds chip descriptions by name and works out where a sector's check bytes lie. Each builder
 * starts from the ChipInfo defaults and overwrites what differs, so a change to a default reaches
 * every chip that does not set that field. chip_by_key picks a builder from the table and then
 * applies the strap overrides in the text; sector_layout needs just the resulting ACC word and a
 * block number.
 */
#include "chip.h"

#include "ecc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace qsim::nand {

namespace {

ChipInfo k9f1g08() {
    ChipInfo c;
    c.name = "Samsung K9F1G08U0A";
    c.id = {0xEC, 0xF1, 0x00, 0x95, 0x40};
    return c;  // the defaults are this chip
}

ChipInfo k9f1g08_bch4() {
    ChipInfo c = k9f1g08();
    // Both level fields, bits 16-19 for block 0 and bits 20-23 for the other blocks, go from 15 to
    // 4; the slices stay at 16 bytes.
    c.acc = 0xB4441010;
    return c;
}

ChipInfo nand512w3a() {
    ChipInfo c;
    c.name = "ST NAND512W3A";
    c.id = {0x20, 0x76, 0, 0, 0};
    c.geometry = {512, 16, 32, 4096};
    c.config = 0x04052300;  // 16 KB blocks, 64 MB, 512-byte pages
    return c;
}

// Decoded from its ID: 2 KB pages, 128 KB blocks, two planes of 256 MB.
// The firmware's straps still describe a 128 MB chip.
ChipInfo hy27u4g8f2d() {
    ChipInfo c;
    c.name = "Hynix HY27U4G8F2D";
    c.id = {0xAD, 0xDC, 0x10, 0x95, 0x54};
    c.geometry = {2048, 64, 64, 4096};
    c.nop = 4;
    return c;
}

// A multi-level-cell chip decoded from its ID: 4 KB pages with 218 OOB
// bytes, 512 KB blocks, 2 GB, strapped for BCH-8 with 27 spare bytes.
ChipInfo k9gag08u0d() {
    ChipInfo c;
    c.name = "Samsung K9GAG08U0D";
    c.id = {0xEC, 0xD5, 0x94, 0x29, 0x34};
    c.geometry = {4096, 218, 128, 4096};
    // Level 8 and a slice of 0x1B, which is 27 bytes, for all blocks: the eight sectors of a page
    // use 216 of its 218 OOB bytes.
    c.acc = 0xB4881B1B;
    c.nop = 1;
    c.mlc = true;
    return c;
}

ChipInfo mt29f8g08aba() {
    ChipInfo c;
    c.name = "Micron MT29F8G08ABA";
    c.id = {0x2C, 0x38, 0x00, 0x22, 0x04};
    c.geometry = {4096, 224, 128, 2048};
    c.acc = 0xB4881B1B;
    c.nop = 4;
    return c;
}

// The driver forces 512 KB blocks for this maker; the straps say 16 KB.
ChipInfo s30ml512p() {
    ChipInfo c;
    c.name = "Spansion S30ML512P";
    c.id = {0x01, 0x76, 0, 0, 0};
    c.geometry = {2048, 64, 256, 128};
    c.config = 0x04142200;
    return c;
}

// An ID no table row knows: the kernel runs it on the straps.
ChipInfo unlisted() {
    ChipInfo c;
    c.name = "unlisted chip";
    c.id = {0xEC, 0xD7, 0x94, 0x00, 0x00};
    return c;
}

// A key must not contain a comma, because chip_by_key cuts the name at the first one. Listings
// follow the order of the rows.
constexpr ChipKind kKinds[] = {
    {"k9f1g08", "Samsung K9F1G08U0A, 128 MiB, 2 KiB pages, Hamming (the default)", k9f1g08},
    {"k9f1g08-bch4", "the same chip strapped for BCH-4", k9f1g08_bch4},
    {"nand512w3a", "ST NAND512W3A, 64 MiB, 512-byte pages, Hamming", nand512w3a},
    {"hy27u4g8f2d", "Hynix HY27U4G8F2D, 512 MiB, geometry from the ID bytes", hy27u4g8f2d},
    {"k9gag08u0d", "Samsung K9GAG08U0D, 2 GiB MLC, 4 KiB pages, BCH-8 with 27 spare bytes", k9gag08u0d},
    {"mt29f8g08aba", "Micron MT29F8G08ABA, 1 GiB, 4 KiB pages, BCH-8 with 27 spare bytes", mt29f8g08aba},
    {"s30ml512p", "Spansion S30ML512P, 64 MiB, 512 KiB blocks", s30ml512p},
    {"unlisted", "an unknown ID (EC D7 94 00 00) on the default straps", unlisted},
};

uint32_t hex_word(const std::string& what, const std::string& v) {
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    // An empty string would otherwise pass as 0, since end then points at the terminator.
    if (v.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull)
        throw std::invalid_argument(what + " needs a 32-bit number, not \"" + v + "\"");
    return static_cast<uint32_t>(n);
}

}  // namespace

std::vector<uint32_t> ChipInfo::marker_pages() const {
    const uint32_t n = geometry.pages_per_block;
    // With 128 pages per block these are pages 127, 126 and 125.
    if (mlc) return {n - 1, n - 2, n - 3};
    return {0, 1};
}

SectorLayout sector_layout(uint32_t acc, uint64_t block) {
    SectorLayout l;
    l.level = ChipInfo::ecc_level(acc, block);
    l.slice = ChipInfo::slice(acc, block);
    const unsigned n = ecc_bytes(l.level);
    // BCH bytes end the slice: level 4 has 7 bytes, so they start at 9 in a slice of 16; level 8
    // has 13, so they start at 14 in a slice of 27. If the slice is shorter than n the subtraction
    // wraps, but the test below then rejects the layout and ecc_len stays 0.
    const unsigned first = l.level == 15 ? 6 : l.slice - n;
    if (n && l.slice >= n && first + n <= std::max(l.slice, 16u)) {
        l.ecc_offset = first;
        l.ecc_len = n;
    }
    return l;
}

std::span<const ChipKind> chip_kinds() { return kKinds; }

ChipInfo chip_by_key(const std::string& text) {
    // Without a comma this is npos: the key is the whole text and the override loop does not run.
    const size_t comma = text.find(',');
    const std::string key = text.substr(0, comma);
    for (const ChipKind& k : kKinds) {
        if (key != k.key) continue;
        ChipInfo c = k.make();
        // Strap overrides: "k9f1g08,acc=0xb4cc1010,config=0x15342200".
        size_t at = comma;
        while (at != std::string::npos) {
            const size_t next = text.find(',', at + 1);
            const std::string item = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
            const size_t eq = item.find('=');
            // A known name without "=" gets an empty value, which hex_word refuses. A trailing
            // comma makes an empty item, refused as an unknown setting. When a setting is
            // repeated, the last one wins.
            const std::string name = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
            if (name == "acc") c.acc = hex_word("acc", value);
            else if (name == "config") c.config = hex_word("config", value);
            else if (name == "xor") c.boot_xor = hex_word("xor", value) != 0;
            else throw std::invalid_argument("unknown chip setting \"" + item + "\" (acc=, config=, xor=)");
            at = next;
        }
        return c;
    }
    throw std::invalid_argument("unknown NAND chip \"" + key + "\"; known: " + chip_keys_help());
}

std::string chip_keys_help() {
    std::string s;
    for (const ChipKind& k : kKinds) s += (s.empty() ? "" : ", ") + std::string(k.key);
    return s;
}

}  // namespace qsim::nand
