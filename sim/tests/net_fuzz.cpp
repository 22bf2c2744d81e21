#include "../src/devices/emac.h"
#include "../src/net/backend.h"
#include "../src/net/fuzz.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

#include <string>

namespace qsim::devtest {
namespace {

using net::FrameFuzzer;

constexpr net::MacAddr kPeer = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};

bool ip_header_sums_to_zero(const std::vector<uint8_t>& f) {
    const size_t hlen = static_cast<size_t>(f[14] & 0x0F) * 4;
    return f.size() >= 14 + hlen && FrameFuzzer::checksum({f.data() + 14, hlen}) == 0;
}

// The templates are well formed before mutation: a header checksum that
// holds, a total length that matches, and the peer's and board's addresses.
TEST(NetFuzz, TemplatesAreWellFormed) {
    FrameFuzzer fz(3, kPeer, 0x0A000202, 0x0A00020F);
    for (int k = 0; k < static_cast<int>(FrameFuzzer::Kind::count); ++k) {
        const auto kind = static_cast<FrameFuzzer::Kind>(k);
        for (int i = 0; i < 20; ++i) {
            const std::vector<uint8_t> f = fz.build(kind);
            ASSERT_GE(f.size(), 42u) << "kind " << k;
            EXPECT_EQ(std::vector<uint8_t>(f.begin() + 6, f.begin() + 12), std::vector<uint8_t>(kPeer.begin(), kPeer.end()));
            if (kind == FrameFuzzer::Kind::arp) {
                EXPECT_EQ(f[12], 0x08);
                EXPECT_EQ(f[13], 0x06);
                continue;
            }
            EXPECT_TRUE(ip_header_sums_to_zero(f)) << "kind " << k;
            EXPECT_EQ(static_cast<size_t>(f[16] << 8 | f[17]), f.size() - 14) << "kind " << k;
        }
    }
    // The UDP datagram's checksum covers the pseudo header.
    const uint8_t text[] = {'h', 'i', '!'};
    const std::vector<uint8_t> u = fz.udp(9999, 9999, text);
    std::vector<uint8_t> pseudo = {10, 0, 2, 2, 10, 0, 2, 15, 0, 17, 0, 11};
    pseudo.insert(pseudo.end(), u.begin() + 34, u.end());
    EXPECT_EQ(FrameFuzzer::checksum(pseudo), 0);
}

// One seed, one storm: a run repeats exactly, another seed differs.
TEST(NetFuzz, SeedRepeatsTheStorm) {
    FrameFuzzer a(7, kPeer, 1, 2), b(7, kPeer, 1, 2), c(8, kPeer, 1, 2);
    bool differs = false;
    for (int i = 0; i < 500; ++i) {
        const std::vector<uint8_t> fa = a.next(), fb = b.next(), fc = c.next();
        ASSERT_EQ(fa, fb) << "frame " << i;
        EXPECT_GE(fa.size(), 14u);
        EXPECT_LE(fa.size(), 1600u);
        differs |= fa != fc;
    }
    EXPECT_TRUE(differs);
}

// The back-end waits for the board, answers its ARP request, sends the
// frames one gap apart and closes with the "fuzz done" datagram.
TEST(NetFuzz, BackendSendsCountFramesThenTheMarker) {
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem;
    clock.t = clock.f;  // link negotiated
    dev::EthernetMac mac{"emac0", 0x10080000, 16, false, clock, irqs, mem};
    struct Recorder final : dev::FrameRecorder {
        std::vector<std::vector<uint8_t>> seen;
        void record(Cycle, std::span<const uint8_t> f) override { seen.emplace_back(f.begin(), f.end()); }
    } rec;
    mac.set_recorder(&rec);
    auto fuzz = net::make_backend("fuzz,seed=5,count=40,gap=100", mac, clock);
    EXPECT_EQ(fuzz->next_event(), kNever) << "silent until the board speaks";

    std::vector<uint8_t> arp = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06,
                                0, 1, 0x08, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 1, 10, 0, 2, 15,
                                0, 0, 0, 0, 0, 0, 10, 0, 2, 2};
    fuzz->transmit(arp);
    fuzz->advance(clock.t);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0][21], 2) << "an ARP reply first";
    EXPECT_EQ(std::vector<uint8_t>(rec.seen[0].begin(), rec.seen[0].begin() + 6),
              (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 1}));

    const Cycle gap = clock.f / 1'000'000 * 100;
    for (int i = 0; i < 60; ++i) {
        clock.t += gap;
        fuzz->advance(clock.t);
        mac.advance(clock.t);
    }
    EXPECT_EQ(fuzz->next_event(), kNever);
    ASSERT_EQ(rec.seen.size(), 42u);
    const std::vector<uint8_t>& last = rec.seen.back();
    const std::string text(last.begin() + 42, last.end());
    EXPECT_EQ(text, "fuzz done 40");
    EXPECT_THROW(net::check_backend("fuzz,gap=0"), std::invalid_argument);
    EXPECT_THROW(net::check_backend("fuzz,rate=3"), std::invalid_argument);
}

}  // namespace
}  // namespace qsim::devtest
