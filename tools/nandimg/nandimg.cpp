/*
 * Moves data between plain byte buffers and a NAND image, and decodes the bad-block table kept in
 * the image. Import and export walk the blocks in the same way, passing over those block_is_bad
 * reports, so data imported at an offset comes back from the same offset as long as the set of bad
 * blocks is unchanged. program_page and read_page must agree on where the ECC bytes lie in the OOB
 * area; both take this from sector_layout for the page's block. The table is found by raw OOB
 * patterns, but its contents are read through the ECC.
 */
#include "nandimg.h"

#include <algorithm>
#include <stdexcept>

namespace nandimg {

using qsim::nand::EccStatus;
using qsim::nand::Geometry;
using qsim::nand::kSectorSize;
using qsim::nand::sector_layout;
using qsim::nand::SectorLayout;

namespace {

// An empty span counts as all 0xFF.
bool all_ff(std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
}

}  // namespace

bool block_is_bad(const FlashImage& img, uint32_t block) {
    // The description's list is asked first; the markers in the OOB also catch blocks it does not
    // name.
    if (img.factory_bad(block)) return true;
    const Geometry& g = img.geometry();
    std::vector<uint8_t> oob(g.oob_size);
    for (uint32_t p : img.info().marker_pages()) {
        if (p >= g.pages_per_block) continue;
        img.read(uint64_t{block} * g.pages_per_block + p, g.page_size, oob);
        // The marker is OOB byte 5 on chips with pages of up to 512 bytes, and either of the first
        // two bytes on larger ones.
        if (g.page_size <= 512 ? oob[5] != 0xFF : (oob[0] != 0xFF || oob[1] != 0xFF)) return true;
    }
    return false;
}

void program_page(FlashImage& img, uint64_t page, std::span<const uint8_t> data) {
    const Geometry& g = img.geometry();
    const uint64_t block = page / g.pages_per_block;
    // The layout depends on the block, so a page must be read back with the layout of the block it
    // was written in.
    const SectorLayout l = sector_layout(img.info().acc, block);
    std::vector<uint8_t> oob(g.oob_size, 0xFF);
    if (l.ecc_len) {
        for (unsigned k = 0; k < g.page_size / kSectorSize; ++k) {
            // With a slice of 16 and an ecc_offset of 6, for example, the ECC of sector 2 starts
            // at OOB byte 38.
            const unsigned at = k * l.slice + l.ecc_offset;
            // Sectors whose ECC would run past the OOB area get none; read_page stops at the same
            // sector.
            if (at + l.ecc_len > oob.size()) break;
            qsim::nand::ecc_compute(l.level, data.subspan(k * kSectorSize).first<kSectorSize>(),
                                    std::span(oob).subspan(at, l.ecc_len));
        }
    }
    img.program(page, 0, data.first(g.page_size));
    img.program(page, g.page_size, oob);
}

// Corrects sectors in the returned copy, never in the image, and adds to stats without resetting
// it. An uncorrectable sector is counted rather than thrown, so callers must look at stats.
std::vector<uint8_t> read_page(const FlashImage& img, uint64_t page, ReadStats& stats) {
    const Geometry& g = img.geometry();
    std::vector<uint8_t> raw(g.page_stride());
    img.read(page, 0, raw);
    std::vector<uint8_t> data(raw.begin(), raw.begin() + g.page_size);
    // A wholly erased page holds no ECC to check, so it is returned before any decoding.
    if (all_ff(raw)) return data;
    const SectorLayout l = sector_layout(img.info().acc, page / g.pages_per_block);
    if (!l.ecc_len) return data;
    const std::span<const uint8_t> oob = std::span(raw).subspan(g.page_size);
    for (unsigned k = 0; k < g.page_size / kSectorSize; ++k) {
        const unsigned at = k * l.slice + l.ecc_offset;
        if (at + l.ecc_len > oob.size()) break;
        const std::span<uint8_t, kSectorSize> sector = std::span(data).subspan(k * kSectorSize).first<kSectorSize>();
        const std::span<const uint8_t> ecc = oob.subspan(at, l.ecc_len);
        if (all_ff(sector) && all_ff(ecc)) continue;  // an erased sector in a written page
        const qsim::nand::EccResult r = qsim::nand::ecc_correct(l.level, sector, ecc);
        if (r.status == EccStatus::Corrected) ++stats.corrected;
        if (r.status == EccStatus::Uncorrectable) ++stats.uncorrectable;
    }
    return data;
}

// A skipped block uses up no data: if block 1 is bad, what would have gone there lands in block 2
// and all later data moves up by one block. An exception leaves the pages programmed so far in the
// image.
ImportResult import_data(FlashImage& img, std::span<const uint8_t> data, uint64_t offset) {
    const Geometry& g = img.geometry();
    if (offset % g.block_size())
        throw std::runtime_error("the import offset " + std::to_string(offset) + " is not a multiple of the block size " +
                                 std::to_string(g.block_size()));
    ImportResult r;
    uint32_t block = static_cast<uint32_t>(offset / g.block_size());
    std::vector<uint8_t> page(g.page_size);
    for (uint64_t done = 0; done < data.size(); ++block) {
        if (block >= g.blocks)
            throw std::runtime_error("the data (" + std::to_string(data.size()) + " bytes) do not fit between offset " +
                                     std::to_string(offset) + " and the end of the chip");
        if (block_is_bad(img, block)) {
            r.bad_blocks_skipped.push_back(block);
            continue;
        }
        for (uint32_t p = 0; p < g.pages_per_block && done < data.size(); ++p, done += g.page_size) {
            // A short last page is filled up with 0xFF. With 2048-byte pages, 5000 bytes of data
            // leave 904 for the third page and 1144 of filling; done then steps to 6144, which
            // ends both loops.
            const uint64_t n = std::min<uint64_t>(g.page_size, data.size() - done);
            std::fill(page.begin(), page.end(), 0xFF);
            std::copy_n(data.begin() + static_cast<ptrdiff_t>(done), n, page.begin());
            const uint64_t at = uint64_t{block} * g.pages_per_block + p;
            // Checked before the all-0xFF test below, because a page that is to stay erased must
            // already be so, or old contents would show through.
            if (!img.is_erased(at, 0, g.page_stride()))
                throw std::runtime_error("page " + std::to_string(at) + " is not erased; import writes into erased "
                                         "pages (nandimg create makes a blank image)");
            if (all_ff(page)) {
                ++r.pages_left_erased;
                continue;
            }
            program_page(img, at, page);
            ++r.pages_programmed;
        }
        // The end is that of the whole block, even when the data stop partway through it.
        r.end = uint64_t{block + 1} * g.block_size();
    }
    return r;
}

// The offset is a place on the chip, while length counts data bytes only, so skipped blocks extend
// the range read. The result is shorter than length when the chip ends first.
std::vector<uint8_t> export_data(const FlashImage& img, uint64_t offset, uint64_t length, ReadStats& stats) {
    const Geometry& g = img.geometry();
    if (offset % g.block_size()) throw std::runtime_error("the export offset is not a multiple of the block size");
    std::vector<uint8_t> out;
    for (uint32_t block = static_cast<uint32_t>(offset / g.block_size()); block < g.blocks && out.size() < length;
         ++block) {
        if (block_is_bad(img, block)) continue;
        for (uint32_t p = 0; p < g.pages_per_block && out.size() < length; ++p) {
            const std::vector<uint8_t> page = read_page(img, uint64_t{block} * g.pages_per_block + p, stats);
            // The last page is cut to what is still wanted: for a length of 3000 and 2048-byte
            // pages, the second gives 952 bytes.
            out.insert(out.end(), page.begin(),
                       page.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(page.size(), length - out.size())));
        }
    }
    return out;
}

BbtPlacement bbt_placement(const ChipInfo& chip) {
    const Geometry& g = chip.geometry;
    unsigned level = ChipInfo::ecc_level(chip.acc, 1);
    const unsigned spare = ChipInfo::slice(chip.acc, 0);
    if (chip.mlc && level == 15) level = 4;  // the kernel refuses Hamming on MLC chips
    BbtPlacement p;
    // Four pattern bytes in a row from offs: raw(9, 13, 4) puts them at 9 to 12 with the version
    // right behind.
    auto raw = [&](unsigned offs, unsigned veroffs, uint32_t maxblocks) {
        p.pattern_bytes = {offs, offs + 1, offs + 2, offs + 3};
        p.version_byte = veroffs;
        p.maxblocks = maxblocks;
    };
    if (level == 15) {
        raw(9, 13, 4);
    } else if (level == 8 && spare == 16) {
        // Pattern and version in the first free bytes of the BCH-8/16 layouts.
        p.pattern_bytes = {1, 2, 16, 17};
        p.version_byte = 18;
        p.maxblocks = 8;
    } else if (chip.mlc) {
        raw(1, 5, 8);
    } else if (level == 4 || (level >= 8 && level <= 14 && spare > 16)) {
        raw(1, 6, 8);
    } else {
        throw std::runtime_error("the kernel keeps no bad-block table for ECC level " + std::to_string(level) +
                                 " with " + std::to_string(spare) + " spare bytes");
    }
    // On chips of up to 512 MiB this replaces the count chosen above with the blocks in 1 MiB, at
    // least one: 8 for 128 KiB blocks.
    if (g.chip_size() <= (uint64_t{512} << 20))
        p.maxblocks = static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{1} << 20) / g.block_size()));
    else if (g.block_size() >= (512u << 10))
        p.maxblocks = std::max(p.maxblocks, 8u);
    return p;
}

BbtReport read_bbt(const FlashImage& img) {
    const Geometry& g = img.geometry();
    const BbtPlacement place = bbt_placement(img.info());
    BbtReport r;
    std::vector<uint8_t> oob(g.oob_size);
    // The search runs from the last block downwards and looks at the OOB of each block's first
    // page.
    for (uint32_t i = 0; i < place.maxblocks && i < g.blocks; ++i) {
        const uint32_t block = g.blocks - 1 - i;
        img.read(uint64_t{block} * g.pages_per_block, g.page_size, oob);
        std::string pattern;
        // A position outside the OOB area reads as 0, which matches neither pattern.
        for (unsigned b : place.pattern_bytes) pattern.push_back(b < oob.size() ? static_cast<char>(oob[b]) : 0);
        BbtCopy* copy = pattern == "Bbt0" ? &r.main : pattern == "1tbB" ? &r.mirror : nullptr;
        // The copy nearest the end of the chip wins; further ones with the same pattern are
        // ignored.
        if (!copy || copy->found) continue;
        copy->found = true;
        copy->block = block;
        copy->version = place.version_byte < oob.size() ? oob[place.version_byte] : 0;
    }
    // The mirror is used only when no main copy was found; the versions are reported but not
    // compared.
    const BbtCopy& from = r.main.found ? r.main : r.mirror;
    if (!from.found) return r;
    // Two bits per block, rounded up to whole bytes: 1024 blocks take 256.
    const uint64_t bytes = (g.blocks + 3) / 4;
    std::vector<uint8_t> table;
    ReadStats stats;
    for (uint64_t p = 0; table.size() < bytes; ++p) {
        const std::vector<uint8_t> page = read_page(img, uint64_t{from.block} * g.pages_per_block + p, stats);
        table.insert(table.end(), page.begin(), page.end());
    }
    // The codes are decoded even after an uncorrectable sector, so they are to be trusted only
    // while readable is true.
    r.readable = stats.uncorrectable == 0;
    // The lowest bits of a byte belong to its first block: block 5 is in bits 2 and 3 of byte 1.
    for (uint32_t n = 0; n < g.blocks; ++n) r.codes.push_back((table[n / 4] >> (2 * (n % 4))) & 3);
    return r;
}

void print_bbt(const BbtReport& r, std::ostream& out) {
    for (const auto& [name, copy] : {std::pair{"Bbt0", &r.main}, std::pair{"1tbB", &r.mirror}}) {
        if (copy->found) out << name << ": block " << copy->block << ", version " << unsigned{copy->version} << "\n";
        else out << name << ": not found\n";
    }
    if (!r.main.found && !r.mirror.found) return;
    if (!r.readable) out << "table: uncorrectable ECC errors\n";
    // Code 3 is a good block and is not listed; 0 is printed as factory-bad, 1 and 2 as worn out.
    for (size_t n = 0; n < r.codes.size(); ++n)
        if (r.codes[n] != 3) out << "bad block " << n << ": " << (r.codes[n] == 0 ? "factory" : "worn out") << "\n";
}

}  // namespace nandimg
