// The image tool's operations: imports that the controller reads back
// clean, bad blocks, and the kernel's bad-block table decoded.
#include "nandimg.h"

#include <gtest/gtest.h>

#include <random>

namespace nandimg {
namespace {

using qsim::nand::chip_by_key;

std::string temp_path() {
    return testing::TempDir() + "nandimg_" + testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// A data image of 3 blocks and a half: random pages with blank pages
// between them, imported across a bad block, read back the same.
TEST(NandImg, ImportAndExportRoundTrip) {
    for (const char* kind : {"k9f1g08", "k9f1g08-bch4", "nand512w3a", "mt29f8g08aba"}) {
        SCOPED_TRACE(kind);
        ChipInfo chip = chip_by_key(kind);
        chip.factory_bad = {2};
        auto img = FlashImage::create(temp_path(), chip);
        const auto& g = img->geometry();
        std::vector<uint8_t> data = random_bytes(g.block_size() * 7 / 2, 1);
        std::fill_n(data.begin() + g.page_size * 3, g.page_size * 2, 0xFF);

        const ImportResult r = import_data(*img, data, g.block_size());
        EXPECT_EQ(r.bad_blocks_skipped, std::vector<uint32_t>{2});
        EXPECT_EQ(r.pages_left_erased, 2u);
        EXPECT_EQ(r.pages_programmed, data.size() / g.page_size - 2);
        EXPECT_EQ(r.end, 6 * g.block_size());
        EXPECT_TRUE(img->is_erased(g.pages_per_block + 3, 0, g.page_stride())) << "blank pages stay erased";

        ReadStats stats;
        EXPECT_EQ(export_data(*img, g.block_size(), data.size(), stats), data);
        EXPECT_EQ(stats.corrected + stats.uncorrectable, 0u);

        // The ECC bytes are real: one flipped bit is corrected on the way out.
        img->flip_sector_bits(g.pages_per_block, 0, 1);
        EXPECT_EQ(export_data(*img, g.block_size(), data.size(), stats), data);
        EXPECT_EQ(stats.corrected, 1u);
    }
}

TEST(NandImg, ImportRefusals) {
    auto img = FlashImage::create(temp_path(), chip_by_key("k9f1g08"));
    const std::vector<uint8_t> page = random_bytes(2048, 2);
    EXPECT_THROW(import_data(*img, page, 2048), std::runtime_error) << "not block-aligned";
    EXPECT_THROW(import_data(*img, page, uint64_t{1024} * 128 * 1024), std::runtime_error) << "beyond the chip";
    import_data(*img, page, 0);
    try {
        import_data(*img, page, 0);
        ADD_FAILURE() << "imported over data";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("page 0 is not erased"), std::string::npos) << e.what();
    }
}

TEST(NandImg, BadBlocksByDescriptionOrMarker) {
    auto img = FlashImage::create(temp_path(), chip_by_key("k9f1g08"));
    img->mark_factory_bad(4);
    // The kernel marks a worn-out block with 0x00 at the marker byte of its
    // first two pages.
    const uint8_t zero = 0;
    img->program(9 * 64 + 1, 2048, std::span(&zero, 1));
    for (uint32_t b : {3u, 4u, 9u, 10u}) EXPECT_EQ(block_is_bad(*img, b), b == 4 || b == 9) << b;
}

TEST(NandImg, BbtPlacementFollowsTheKernelsDescriptors) {
    const struct {
        const char* chip;
        std::vector<unsigned> pattern;
        unsigned version, maxblocks;
    } kCases[] = {
        {"k9f1g08", {9, 10, 11, 12}, 13, 8},         {"k9f1g08-bch4", {1, 2, 3, 4}, 6, 8},
        {"nand512w3a", {9, 10, 11, 12}, 13, 64},     {"k9gag08u0d", {1, 2, 3, 4}, 5, 8},
        {"mt29f8g08aba", {1, 2, 3, 4}, 6, 8},        {"k9f1g08,acc=0xb4881010", {1, 2, 16, 17}, 18, 8},
        {"hy27u4g8f2d", {9, 10, 11, 12}, 13, 8},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.chip);
        const BbtPlacement p = bbt_placement(chip_by_key(c.chip));
        EXPECT_EQ(p.pattern_bytes, c.pattern);
        EXPECT_EQ(p.version_byte, c.version);
        EXPECT_EQ(p.maxblocks, c.maxblocks);
    }
    EXPECT_THROW(bbt_placement(chip_by_key("k9f1g08,acc=0xb4551010")), std::runtime_error);
}

// A table laid out as the kernel writes it: 2 bits per block in the data of
// the first page, pattern and version in its OOB.
TEST(NandImg, BbtDecoding) {
    auto img = FlashImage::create(temp_path(), chip_by_key("k9f1g08"));
    std::vector<uint8_t> table(2048, 0xFF);
    table[1] = 0xFC;          // block 4: 00, factory bad
    table[5] = 0xFF & ~0x10;  // block 22: 10, worn out
    for (const auto& [block, pattern, version] : {std::tuple{1023u, "Bbt0", 5}, std::tuple{1022u, "1tbB", 4}}) {
        program_page(*img, uint64_t{block} * 64, table);
        std::vector<uint8_t> oob(64, 0xFF);
        std::copy_n(pattern, 4, oob.begin() + 9);
        oob[13] = static_cast<uint8_t>(version);
        img->program(uint64_t{block} * 64, 2048, oob);
    }
    const BbtReport r = read_bbt(*img);
    EXPECT_TRUE(r.main.found && r.mirror.found && r.readable);
    EXPECT_EQ(r.main.block, 1023u);
    EXPECT_EQ(r.mirror.block, 1022u);
    EXPECT_EQ(r.main.version, 5);
    EXPECT_EQ(r.mirror.version, 4);
    std::ostringstream out;
    print_bbt(r, out);
    EXPECT_EQ(out.str(), "Bbt0: block 1023, version 5\n1tbB: block 1022, version 4\n"
                         "bad block 4: factory\nbad block 22: worn out\n");

    std::ostringstream none;
    print_bbt(read_bbt(*FlashImage::create(temp_path() + "2", chip_by_key("k9f1g08"))), none);
    EXPECT_EQ(none.str(), "Bbt0: not found\n1tbB: not found\n");
}

}  // namespace
}  // namespace nandimg
