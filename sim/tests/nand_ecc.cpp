// The controller's ECC codes: the 3-byte Hamming code and BCH-n over
// GF(2^13), checked by the errors they must and must not correct.
#include "../src/nand/ecc.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace qsim::nand {
namespace {

using Sector = std::array<uint8_t, kSectorSize>;

Sector random_sector(uint32_t seed) {
    std::mt19937 rng(seed);
    Sector s;
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    return s;
}

std::vector<uint8_t> encode(unsigned level, const Sector& data) {
    std::vector<uint8_t> ecc(ecc_bytes(level));
    ecc_compute(level, data, ecc);
    return ecc;
}

TEST(NandEcc, BytesPerLevel) {
    const unsigned expected[16] = {0, 2, 4, 5, 7, 9, 10, 12, 13, 15, 17, 18, 20, 0, 0, 3};
    for (unsigned level = 0; level < 16; ++level) EXPECT_EQ(ecc_bytes(level), expected[level]) << level;
}

TEST(NandEcc, HammingOfUniformSectorsIsZero) {
    Sector s;
    s.fill(0xFF);
    EXPECT_EQ(hamming_ecc(s), (std::array<uint8_t, 3>{0, 0, 0}));
    s.fill(0);
    EXPECT_EQ(hamming_ecc(s), (std::array<uint8_t, 3>{0, 0, 0}));
    // One set bit names its place: bit 5 (0b00101) of word 3 (0b0000011)
    // sets the odd column parities of bits 0 and 2 and the even ones of
    // bits 1, 3 and 4, and the same for the row parities of the word index.
    s[12] = 0x20;
    const auto e = hamming_ecc(s);
    const uint32_t code = e[0] | e[1] << 8 | e[2] << 16;
    EXPECT_EQ(code & 0x3FF, (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 8));
    EXPECT_EQ(code >> 10, (1u << 1) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 8) | (1u << 10) | (1u << 12));
}

TEST(NandEcc, HammingCorrectsEverySingleBit) {
    const Sector good = random_sector(1);
    const auto ecc = encode(15, good);
    for (unsigned bit = 0; bit < kSectorSize * 8; ++bit) {
        Sector s = good;
        s[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const EccResult r = ecc_correct(15, s, ecc);
        ASSERT_EQ(r.status, EccStatus::Corrected) << bit;
        ASSERT_EQ(s, good) << bit;
    }
    for (unsigned bit = 0; bit < 24; ++bit) {
        auto bad = ecc;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        Sector s = good;
        EXPECT_EQ(ecc_correct(15, s, bad).status, EccStatus::Corrected) << "check bit " << bit;
        EXPECT_EQ(s, good);
    }
}

TEST(NandEcc, HammingRefusesTwoBitsAndErasedSectors) {
    const Sector good = random_sector(2);
    const auto ecc = encode(15, good);
    Sector s = good;
    s[0] ^= 1;
    s[300] ^= 0x40;
    EXPECT_EQ(ecc_correct(15, s, ecc).status, EccStatus::Uncorrectable);

    Sector erased;
    erased.fill(0xFF);
    const std::vector<uint8_t> ff(3, 0xFF);
    EXPECT_EQ(ecc_correct(15, erased, ff).status, EccStatus::Uncorrectable);
    EXPECT_EQ(ecc_correct(15, erased, encode(15, erased)).status, EccStatus::Clean);
}

class Bch : public ::testing::TestWithParam<unsigned> {};

// Up to t errors anywhere in the data and check bytes are corrected; one
// more is reported uncorrectable.
TEST_P(Bch, CorrectsUpToItsStrength) {
    const unsigned t = GetParam();
    const unsigned data_bits = kSectorSize * 8, check_bits = 13 * t;
    for (uint32_t seed = 0; seed < 40; ++seed) {
        const Sector good = random_sector(seed);
        const auto ecc = encode(t, good);
        std::mt19937 rng(seed * 7919 + t);
        const unsigned errors = seed % (t + 2);  // 0 .. t+1
        std::set<unsigned> where;
        while (where.size() < errors) where.insert(rng() % (data_bits + check_bits));
        Sector s = good;
        auto e = ecc;
        for (unsigned w : where) {
            if (w < data_bits) s[w / 8] ^= static_cast<uint8_t>(0x80 >> (w % 8));
            else e[(w - data_bits) / 8] ^= static_cast<uint8_t>(0x80 >> ((w - data_bits) % 8));
        }
        const EccResult r = ecc_correct(t, s, e);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << errors << " errors");
        if (errors == 0) {
            EXPECT_EQ(r.status, EccStatus::Clean);
        } else if (errors <= t) {
            EXPECT_EQ(r.status, EccStatus::Corrected);
            EXPECT_EQ(r.bits, static_cast<int>(errors));
            EXPECT_EQ(s, good);
        } else {
            EXPECT_EQ(r.status, EccStatus::Uncorrectable);
        }
    }
}

TEST_P(Bch, ErasedSectorIsUncorrectableAndDataNeverEncodesAsErased) {
    const unsigned t = GetParam();
    Sector s;
    s.fill(0xFF);
    const std::vector<uint8_t> ff(ecc_bytes(t), 0xFF);
    EXPECT_EQ(ecc_correct(t, s, ff).status, EccStatus::Uncorrectable);
    const auto ecc = encode(t, s);
    EXPECT_NE(ecc, ff);
    EXPECT_EQ(ecc_correct(t, s, ecc).status, EccStatus::Clean);
}

INSTANTIATE_TEST_SUITE_P(Levels, Bch, ::testing::Values(4u, 8u, 12u));

}  // namespace
}  // namespace qsim::nand
