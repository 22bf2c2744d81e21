/*
 * Checks an interrupt controller that takes 96 level inputs and shows them through two register
 * blocks, each with its own mask and output. Source s appears at bit (s - 1) % 32 of word (s - 1)
 * / 32 in both blocks' status. A set mask bit holds a source back from that block's output only.
 */
#include "../src/devices/intc.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

namespace qsim::devtest {
namespace {

using dev::Level2Intc;

// Offsets of word 0 in each register group; words 1 and 2 follow at +4 and +8.
constexpr uint32_t kStatus = 0x00, kMaskStatus = 0x0C, kMaskSet = 0x18, kMaskClear = 0x24;

class IntcTest : public ::testing::Test {
protected:
    Level2Intc intc;
    uint32_t rd(int block, uint32_t offset) { return intc.block(block).read(offset, 4); }
    void wr(int block, uint32_t offset, uint32_t v) { intc.block(block).write(offset, v, 4); }
};

TEST_F(IntcTest, EverythingMaskedAtReset) {
    for (int b = 0; b < 2; ++b)
        for (uint32_t w = 0; w < 3; ++w) {
            EXPECT_EQ(rd(b, kMaskStatus + 4 * w), 0xFFFFFFFFu);
            EXPECT_EQ(rd(b, kMaskSet + 4 * w), 0xFFFFFFFFu);
            EXPECT_EQ(rd(b, kMaskClear + 4 * w), 0xFFFFFFFFu);
        }
    for (int s = 1; s <= 96; ++s) intc.set_source(s, true);
    EXPECT_FALSE(intc.output(0));
    EXPECT_FALSE(intc.output(1));
}

struct SourceCase {
    int source;
    uint32_t word;
    uint32_t bit;
};

// Every source lands in its word and bit, is seen by both blocks, and
// reaches only the thread whose block has it unmasked.
TEST_F(IntcTest, SourcesMapToTheirWordAndBitPerBlock) {
    // The cases include both ends of each word: source 33 gives 32 / 32 = word 1, bit 0, and
    // source 96 gives word 2, bit 31.
    constexpr SourceCase kCases[] = {
        {1, 0, 0}, {16, 0, 15}, {22, 0, 21}, {32, 0, 31}, {33, 1, 0},
        {62, 1, 29}, {64, 1, 31}, {65, 2, 0}, {66, 2, 1}, {67, 2, 2}, {96, 2, 31},
    };
    for (const SourceCase& c : kCases) {
        for (int block = 0; block < 2; ++block) {
            SCOPED_TRACE(testing::Message() << "source " << c.source << " block " << block);
            // A new controller per pass keeps an earlier unmasking from reaching the other block's
            // checks.
            Level2Intc fresh;
            fresh.set_source(c.source, true);
            for (uint32_t w = 0; w < 3; ++w) {
                const uint32_t want = w == c.word ? 1u << c.bit : 0;
                // Status shows the source while both blocks still mask it.
                EXPECT_EQ(fresh.block(0).read(kStatus + 4 * w, 4), want);
                EXPECT_EQ(fresh.block(1).read(kStatus + 4 * w, 4), want);
            }
            fresh.block(block).write(kMaskClear + 4 * c.word, 1u << c.bit, 4);
            EXPECT_EQ(fresh.block(block).read(kMaskStatus + 4 * c.word, 4), ~(1u << c.bit));
            EXPECT_EQ(fresh.block(1 - block).read(kMaskStatus + 4 * c.word, 4), 0xFFFFFFFFu);
            EXPECT_TRUE(fresh.output(block));
            EXPECT_FALSE(fresh.output(1 - block));
            fresh.set_source(c.source, false);
            EXPECT_FALSE(fresh.output(block)) << "level-sensitive: gone when the device lets go";
        }
    }
}

TEST_F(IntcTest, MaskSetAndClearWriteOnlyTheirOnes) {
    wr(0, kMaskClear, 0x00200000);
    wr(0, kMaskClear, 0x00008000);
    // Bits 21 and 15 are now clear. Setting bit 21 again gives 0xFFFF7FFF, which leaves only
    // source 16 (bit 15) unmasked.
    EXPECT_EQ(rd(0, kMaskClear), 0xFFDF7FFFu) << "zeros leave the mask alone";
    wr(0, kMaskSet, 0x00200000);
    EXPECT_EQ(rd(0, kMaskSet), 0xFFFF7FFFu);
    intc.set_source(16, true);
    EXPECT_TRUE(intc.output(0));
    wr(0, kMaskSet, 0x00008000);
    EXPECT_FALSE(intc.output(0));
}

TEST_F(IntcTest, StatusAndMaskStatusAreReadOnly) {
    intc.set_source(22, true);
    wr(0, kStatus, 0);
    wr(0, kMaskStatus, 0);
    EXPECT_EQ(rd(0, kStatus), 1u << 21);
    EXPECT_EQ(rd(0, kMaskStatus), 0xFFFFFFFFu);
    EXPECT_FALSE(intc.output(0));
}

TEST_F(IntcTest, ByteWritesTouchTheirLaneOnly) {
    intc.block(1).write(kMaskClear + 8 + 0, 0x06, 1);  // sources 66 and 67
    EXPECT_EQ(rd(1, kMaskStatus + 8), 0xFFFFFFF9u);
    // Lane 1 covers bits 8 to 15, which are already set, so the word stays the same; ones landing
    // in lane 0 would turn F9 into FF.
    intc.block(1).write(kMaskSet + 8 + 1, 0xFF, 1);
    EXPECT_EQ(rd(1, kMaskStatus + 8), 0xFFFFFFF9u);
    EXPECT_EQ(intc.block(1).read(kMaskStatus + 8, 1), 0xF9u);
}

}  // namespace
}  // namespace qsim::devtest
