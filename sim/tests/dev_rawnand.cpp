// The raw NAND chip on latches, driven byte by byte as a board driver
// does: identification and the ONFI parameter page, large- and small-page
// reads with random data output, programs with random data input, erases,
// the busy line, features, injected faults and the image file behind it.
#include "../src/devices/rawnand.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace qsim::devtest {
namespace {

using dev::RawNand;
using R = RawNand;

// The small helpers touch one latch each, and the larger ones string them into whole operations.
// The clock moves only in wait(), so the chip is still busy right after a confirm command.
class RawNandTest : public ::testing::Test {
protected:
    FakeClock clock;
    RawNandOptions opts{true, "-", "", false, {}};
    std::unique_ptr<RawNand> chip;

    // Replaces only the settings; faults, image and snapshot stay as the test left them in opts.
    // The new chip is built before the assignment destroys the old one, so a test that reopens an
    // image calls chip.reset() first.
    void build(const std::string& settings = "") {
        opts.settings = settings;
        chip = std::make_unique<RawNand>(opts, clock);
    }
    void cmd(uint8_t c) { chip->write(R::kCmd, c, 1); }
    void addr(uint8_t a) { chip->write(R::kAddr, a, 1); }
    uint8_t data() { return static_cast<uint8_t>(chip->read(R::kData, 1)); }
    void put(uint8_t b) { chip->write(R::kData, b, 1); }
    bool ready() { return chip->read(R::kStatus, 4) & 1; }
    // Jumps to the time at which the chip says its status changes. A failed assertion leaves only
    // this helper, not the calling test.
    void wait() {
        if (!ready()) clock.t = chip->read_changes_at(R::kStatus);
        ASSERT_TRUE(ready());
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = data();
        return v;
    }
    // 0xC0 means ready and not write-protected; a failure adds bit 0, hence 0xC1. Data reads
    // return the status until another command is given.
    uint8_t status() {
        cmd(0x70);
        return data();
    }
    // Large-page address: two column and two row cycles (128 MiB chip).
    void lp_address(uint32_t col, uint32_t row) {
        // Column 2048 goes out as 00 08 and row 70 as 46 00. The chip's 65536 pages just fit two
        // row cycles.
        addr(col & 0xFF);
        addr(col >> 8);
        addr(row & 0xFF);
        addr((row >> 8) & 0xFF);
    }
    std::vector<uint8_t> read_lp(uint32_t row, uint32_t col, size_t n) {
        cmd(0x00);
        lp_address(col, row);
        cmd(0x30);
        EXPECT_FALSE(ready());
        wait();
        return bytes(n);
    }
    uint8_t program_lp(uint32_t row, uint32_t col, const std::vector<uint8_t>& v) {
        cmd(0x80);
        lp_address(col, row);
        for (uint8_t b : v) put(b);
        cmd(0x10);
        wait();
        return status();
    }
    uint8_t erase_lp(uint32_t block) {
        cmd(0x60);
        // An erase takes row cycles only, with the first page of the block: block 1 is row 64,
        // sent as 40 00.
        addr(static_cast<uint8_t>(block * 64));
        addr(static_cast<uint8_t>((block * 64) >> 8));
        cmd(0xD0);
        EXPECT_FALSE(ready());
        wait();
        return status();
    }
};

TEST_F(RawNandTest, IdentificationAndOnfi) {
    build();
    cmd(0xFF);
    wait();
    cmd(0x90);
    addr(0x00);
    EXPECT_EQ(bytes(8), (std::vector<uint8_t>{0xEC, 0xF1, 0x00, 0x95, 0x40, 0, 0, 0}));
    cmd(0x90);
    addr(0x20);
    EXPECT_EQ(bytes(4), (std::vector<uint8_t>(4, 0)));

    build("id=2c:48:00:26:89,onfi=1,onfi-bad=1");
    cmd(0x90);
    addr(0x00);
    EXPECT_EQ(bytes(3), (std::vector<uint8_t>{0x2C, 0x48, 0x00}));
    cmd(0x90);
    addr(0x20);
    EXPECT_EQ(bytes(4), (std::vector<uint8_t>{'O', 'N', 'F', 'I'}));
    cmd(0xEC);
    addr(0x00);
    wait();
    const auto good = chip->onfi_page();
    // The copies of the parameter page follow one another, 256 bytes each. The initializers run
    // left to right, so their order here matters.
    const auto first = bytes(256), second = bytes(256), third = bytes(256);
    // Bytes 254 and 255 hold the page's CRC, so a reader that checks it rejects the first copy and
    // goes on to the next.
    EXPECT_NE(first[254], good[254]);
    EXPECT_EQ(std::vector<uint8_t>(good.begin(), good.end()), second);
    EXPECT_EQ(second, third);
    // Geometry fields: page 2048, spare 64, 64 pages a block, 1024 blocks, one unit.
    EXPECT_EQ(good[80] | good[81] << 8, 2048);
    EXPECT_EQ(good[84], 64);
    EXPECT_EQ(good[92], 64);
    EXPECT_EQ(good[96] | good[97] << 8, 1024);
    EXPECT_EQ(good[100], 1);

    build("unstable-id=1");
    cmd(0x90);
    addr(0x00);
    const auto a = bytes(2);
    cmd(0x90);
    addr(0x00);
    EXPECT_NE(bytes(2), a);
}

TEST_F(RawNandTest, ProgramReadEraseLargePage) {
    build();
    std::vector<uint8_t> v(2112);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(program_lp(70, 0, v), 0xC0);
    EXPECT_EQ(read_lp(70, 0, 2112), v);
    // Random data output: the OOB alone, then a column inside the page.
    EXPECT_EQ(read_lp(70, 2048, 64), std::vector<uint8_t>(v.begin() + 2048, v.end()));
    // Moves the column to 0x0010 within the page already loaded, so no wait is needed.
    cmd(0x05);
    addr(0x10);
    addr(0x00);
    cmd(0xE0);
    EXPECT_EQ(bytes(4), std::vector<uint8_t>(v.begin() + 16, v.begin() + 20));

    // Random data input into a second page; programs only clear bits.
    cmd(0x80);
    lp_address(0, 71);
    put(0x0F);
    // Moves on to column 0x0800, the first spare byte. The row stands from the first address, and
    // one confirm programs both pieces.
    cmd(0x85);
    addr(0x00);
    addr(0x08);
    put(0xA5);
    cmd(0x10);
    wait();
    EXPECT_EQ(status(), 0xC0);
    const auto p = read_lp(71, 0, 2049);
    EXPECT_EQ(p[0], 0x0F);
    EXPECT_EQ(p[1], 0xFF);
    EXPECT_EQ(p[2048], 0xA5);
    // 0x0F and 0xF0 have no set bit in common, so the byte ends at zero, and the chip still
    // reports success.
    EXPECT_EQ(program_lp(71, 0, {0xF0}), 0xC0);
    EXPECT_EQ(read_lp(71, 0, 1)[0], 0x00);

    // Block 1 covers rows 64 to 127, and so both pages programmed above.
    EXPECT_EQ(erase_lp(1), 0xC0);
    EXPECT_EQ(read_lp(70, 0, 2112), std::vector<uint8_t>(2112, 0xFF));
}

TEST_F(RawNandTest, SmallPagePointers) {
    build("chip=nand512w3a");
    // 64 MiB: one column cycle and three row cycles.
    auto program = [&](uint8_t pointer, uint8_t col, uint32_t row, std::vector<uint8_t> v) {
        // The pointer command picks where the single column cycle counts from: 0x00 is the start,
        // 0x01 byte 256 and 0x50 the spare bytes. Column 44 after 0x01 is thus byte 300.
        cmd(pointer);
        cmd(0x80);
        addr(col);
        addr(row & 0xFF);
        addr((row >> 8) & 0xFF);
        addr(row >> 16);
        for (uint8_t b : v) put(b);
        cmd(0x10);
        wait();
        return status();
    };
    auto read = [&](uint8_t pointer, uint8_t col, uint32_t row, size_t n) {
        // There is no confirm command here: the last row cycle starts the read.
        cmd(pointer);
        addr(col);
        addr(row & 0xFF);
        addr((row >> 8) & 0xFF);
        addr(row >> 16);
        wait();
        return bytes(n);
    };
    EXPECT_EQ(program(0x50, 5, 40, {0x00}), 0xC0);
    EXPECT_EQ(program(0x01, 44, 40, {0x12, 0x34}), 0xC0);
    EXPECT_EQ(read(0x50, 0, 40, 16)[5], 0x00);
    EXPECT_EQ(read(0x00, 0, 40, 512)[300], 0x12);
    EXPECT_EQ(read(0x01, 45, 40, 1)[0], 0x34);
}

TEST_F(RawNandTest, FaultsAndFeatures) {
    opts.faults = {"program-fail,page=64", "erase-fail,block=2", "flip,page=65,byte=3,bits=2", "bad,block=3"};
    build();
    EXPECT_EQ(program_lp(64, 0, {0x00}), 0xC1);
    EXPECT_EQ(read_lp(64, 0, 1)[0], 0xFF);
    // The injected failure fires once and left the page erased, so the same program now succeeds.
    EXPECT_EQ(program_lp(64, 0, {0x00}), 0xC0);
    EXPECT_EQ(erase_lp(2), 0xC1);
    EXPECT_EQ(erase_lp(2), 0xC0);
    EXPECT_EQ(erase_lp(3), 0xC1);
    EXPECT_EQ(read_lp(3 * 64, 2048, 1)[0], 0x00);  // factory marker
    EXPECT_EQ(program_lp(65, 0, std::vector<uint8_t>(8, 0x00)), 0xC0);
    // The two flips hit bit 0 of bytes 3 and 4, one bit in each, rather than two bits of one byte.
    EXPECT_EQ(read_lp(65, 0, 6), (std::vector<uint8_t>{0, 0, 0, 1, 1, 0}));

    cmd(0xEF);
    addr(0x01);
    for (uint8_t b : {1, 2, 3, 4}) put(b);
    wait();
    cmd(0xEE);
    addr(0x01);
    wait();
    EXPECT_EQ(bytes(4), (std::vector<uint8_t>{1, 2, 3, 4}));

    // In order: no place given, a page beyond the chip's 65536, a page where a block is needed, an
    // unknown kind and a value that is not a number.
    for (const char* bad : {"flip", "flip,page=99999999", "erase-fail,page=1", "melt,block=1", "bad,block=x"})
        EXPECT_THROW(chip->validate_fault(bad), std::invalid_argument) << bad;
    EXPECT_THROW(build("colour=blue"), std::invalid_argument);
    EXPECT_THROW(build("chip=none"), std::invalid_argument);
}

TEST_F(RawNandTest, ImageFileKeepsPages) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "dev_rawnand_image";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    opts.image = (dir / "raw.img").string();
    build();
    EXPECT_EQ(program_lp(5, 0, {0x42}), 0xC0);
    chip.reset();
    build();
    EXPECT_EQ(read_lp(5, 0, 1)[0], 0x42);
    chip.reset();
    opts.snapshot = true;
    build();
    // Block 0 holds page 5. The erase reports success, yet the last check still finds 0x42 in the
    // file, because a snapshot keeps its changes out of it.
    EXPECT_EQ(erase_lp(0), 0xC0);
    chip.reset();
    opts.snapshot = false;
    build();
    EXPECT_EQ(read_lp(5, 0, 1)[0], 0x42);
}

}  // namespace
}  // namespace qsim::devtest
