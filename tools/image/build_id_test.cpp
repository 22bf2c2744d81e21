// SHA-1 by the processor's SHA instructions must give what the plain code
// gives, on every length that ends a block differently.
#include "build_id.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kimage {
namespace {

std::string hex(const Digest& d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : d) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

std::vector<Sha1Path> paths()
{
    std::vector<Sha1Path> p = {Sha1Path::kScalar};
    if (sha1_extensions_available())
        p.push_back(Sha1Path::kExtensions);
    return p;
}

TEST(BuildIdSha1, KnownDigests)
{
    const struct {
        std::string text, digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits the block of the last byte.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (Sha1Path path : paths())
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            const auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
            EXPECT_EQ(hex(sha1({p, c.text.size()}, path)), c.digest);
        }
}

TEST(BuildIdSha1, ExtensionsMatchPlainCode)
{
    if (!sha1_extensions_available())
        GTEST_SKIP() << "this processor has no SHA instructions";
    std::mt19937 rng(5);
    std::vector<uint8_t> data((1 << 20) + 1);
    for (uint8_t& b : data)
        b = uint8_t(rng());
    std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, (1 << 20) - 1, 1 << 20, (1 << 20) + 1};
    for (int i = 0; i < 6; i++)
        lengths.push_back(rng() % data.size());
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        const std::span<const uint8_t> s(data.data(), len);
        EXPECT_EQ(hex(sha1(s, Sha1Path::kExtensions)), hex(sha1(s, Sha1Path::kScalar)));
    }
}

}  // namespace
}  // namespace kimage
