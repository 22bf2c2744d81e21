/*
 * Drives a PCI serial card's UART through BAR 0 with no bridge in between. Card wires it to a fake
 * port that records INTA and to a sink that collects sent bytes, and its at() turns a UART
 * register index into the BAR offset of that kind. A sent byte can reach the sink with the clock
 * standing still; loop-back and host input need time, and the host input loop also calls
 * advance().
 */
#include "../src/devices/pci_serial.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

#include <string>

namespace qsim::devtest {
namespace {

using dev::BarKind;
using dev::PciSerialCard;

struct FakePort final : dev::PciPort {
    // Has no default: the owner sets it before connect(), since now() and hz() read through it.
    FakeClock* clock;
    bool inta = false;
    Cycle now() const override { return clock->now(); }
    uint64_t hz() const override { return clock->hz(); }
    void set_intx(int pin, bool asserted) override {
        // Only pin 1 is recorded, so a card that used another pin would leave inta false.
        if (pin == 1) inta = asserted;
    }
    bool dma_read(uint32_t, void*, uint32_t) override { return false; }
    bool dma_write(uint32_t, const void*, uint32_t) override { return false; }
};

struct Collect final : dev::SerialSink {
    std::string bytes;
    void put(uint8_t b) override { bytes.push_back(static_cast<char>(b)); }
};

// UART register indices and the bits the tests use.
constexpr uint32_t kThr = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kScr = 7;
constexpr uint32_t kLsrThre = 0x20, kMcrLoop = 0x10, kIerThre = 0x02;

// The clock and the sink are constructor arguments of the card, so they must stay declared before
// it.
struct Card {
    FakeClock clock;
    Collect out;
    FakePort port;
    PciSerialCard card;
    explicit Card(PciSerialCard::Kind kind) : card(kind, clock, &out) {
        port.clock = &clock;
        card.connect(port);
    }
    // The card's register spacing: four bytes on the memory BAR, one on the
    // I/O BARs.
    uint32_t at(uint32_t reg) const {
        // The line status register, index 5, is at 20 on QuickManage, at 0x1005 on Tornado and at
        // 5 on the rest.
        switch (card.kind()) {
        case PciSerialCard::Kind::QuickManage: return reg * 4;
        case PciSerialCard::Kind::Tornado: return 0x1000 + reg;
        default: return reg;
        }
    }
    // Calls the BAR handler directly, so no address or command register has to be set up.
    uint32_t rd(uint32_t reg) { return card.bar_read(0, at(reg), 1); }
    void wr(uint32_t reg, uint32_t v) { card.bar_write(0, at(reg), v, 1); }
};

TEST(PciSerialCard, KindsParse) {
    PciSerialCard::Kind k;
    EXPECT_TRUE(PciSerialCard::parse_kind("quickmanage", k));
    EXPECT_EQ(k, PciSerialCard::Kind::QuickManage);
    EXPECT_TRUE(PciSerialCard::parse_kind("modem", k));
    EXPECT_EQ(k, PciSerialCard::Kind::Modem);
    EXPECT_FALSE(PciSerialCard::parse_kind("sixteen-port", k));
}

TEST(PciSerialCard, HeadersOfEachKind) {
    struct Row {
        PciSerialCard::Kind kind;
        uint32_t ids, cls, subsystem;
        BarKind bar;
        uint32_t size;
    } rows[] = {
        {PciSerialCard::Kind::QuickManage, 0x7C511E9B, 0x070002, 0x00011E9B, BarKind::Mem32, 0x100},
        {PciSerialCard::Kind::OxSemi, 0x01001522, 0x070002, 0x21001522, BarKind::Io, 8},
        {PciSerialCard::Kind::Modem, 0x7C521E9B, 0x070300, 0x00011E9B, BarKind::Io, 64},
        {PciSerialCard::Kind::Tornado, 0xC15D1415, 0x070002, 0xC15D1415, BarKind::Mem32, 0x4000},
        {PciSerialCard::Kind::NetMos, 0x99009710, 0x070000, 0xA000A000, BarKind::Io, 8},
    };
    for (const Row& r : rows) {
        Card c(r.kind);
        const auto& cfg = c.card.config();
        EXPECT_EQ(cfg.get32(0), r.ids);
        EXPECT_EQ(cfg.get32(8) >> 8, r.cls);
        EXPECT_EQ(cfg.get32(0x2C), r.subsystem);
        EXPECT_EQ(cfg.get8(0x3D), 1);  // INTA
        EXPECT_EQ(cfg.bar_kind(0), r.bar);
        EXPECT_EQ(cfg.bar_size(0), r.size);
    }
}

// Each kind reaches the same UART through its own register spacing.
TEST(PciSerialCard, RegistersThroughTheBar) {
    for (auto kind : {PciSerialCard::Kind::QuickManage, PciSerialCard::Kind::OxSemi, PciSerialCard::Kind::Modem,
                      PciSerialCard::Kind::Tornado}) {
        Card c(kind);
        // The scratch register only stores its value, so a match shows that the offset is right.
        c.wr(kScr, 0x5A);
        EXPECT_EQ(c.rd(kScr), 0x5Au);
        EXPECT_TRUE(c.rd(kLsr) & kLsrThre);
        // Eight data bits, and bit 7 clear: with it set, index 0 would be the divisor latch and
        // the byte below would not be sent.
        c.wr(kLcr, 0x03);
        c.wr(kThr, 'x');
        EXPECT_EQ(c.out.bytes, "x");
        // Past the UART: nothing on the memory card, an empty bus on the
        // modem card's wide window.
        if (kind == PciSerialCard::Kind::Modem)
            EXPECT_EQ(c.card.bar_read(0, 8, 1), 0xFFu);
        // 0x40 is past the eight registers, which at four bytes each end at 0x20.
        if (kind == PciSerialCard::Kind::QuickManage)
            EXPECT_EQ(c.card.bar_read(0, 0x40, 4), 0u);
    }
}

// The tornado card tells its port count behind a signature word.
TEST(PciSerialCard, TornadoReportsItsPorts) {
    Card c(PciSerialCard::Kind::Tornado);
    EXPECT_EQ(c.card.bar_read(0, 0, 4), 0x07000200u);
    EXPECT_EQ(c.card.bar_read(0, 4, 1), 1u);
    EXPECT_EQ(c.card.bar_read(0, 0x800, 4), 0u);
}

TEST(PciSerialCard, InterruptIsInta) {
    Card c(PciSerialCard::Kind::OxSemi);
    EXPECT_FALSE(c.port.inta);
    // The transmitter is already empty, so enabling its interrupt raises the line at once, before
    // any byte is sent.
    c.wr(kIer, kIerThre);
    EXPECT_TRUE(c.port.inta);
    EXPECT_EQ(c.rd(kIir) & 0x0F, 0x02u);  // THRE
    c.wr(kIer, 0);
    EXPECT_FALSE(c.port.inta);
}

TEST(PciSerialCard, LoopBackAndHostInput) {
    Card c(PciSerialCard::Kind::QuickManage);
    c.wr(kLcr, 0x03);
    c.wr(kMcr, kMcrLoop);
    c.wr(kThr, 'q');
    EXPECT_TRUE(c.out.bytes.empty());
    c.clock.t += c.clock.f;  // long enough for the byte to go round
    EXPECT_EQ(c.rd(kLsr) & 1, 1u);
    // Index 0 sends when written and returns the received byte when read.
    EXPECT_EQ(c.rd(kThr), static_cast<uint32_t>('q'));

    // Host input waits for a listening receiver: RTS up, receive
    // interrupt on, out of loop-back.
    c.card.push_input("hi");
    // Sets RTS and, by leaving bit 4 clear, ends loop-back.
    c.wr(kMcr, 0x02);
    c.wr(kIer, 0x01);
    std::string got;
    // Bounded, so lost input fails the comparison below instead of hanging the test. Each pass
    // takes at most one byte.
    for (int i = 0; i < 100 && got.size() < 2; i++) {
        c.clock.t += c.clock.f / 100;
        c.card.advance(c.clock.t);
        if (c.rd(kLsr) & 1) got.push_back(static_cast<char>(c.rd(kThr)));
    }
    EXPECT_EQ(got, "hi");
}

// The remote-management part takes a long burst without losing bytes.
TEST(PciSerialCard, LargeTransmitBuffer) {
    Card c(PciSerialCard::Kind::QuickManage);
    c.wr(kLcr, 0x03);
    // The clock stands still, so the card has to accept all 600 bytes at once. Only the count is
    // checked.
    for (int i = 0; i < 600; i++) c.wr(kThr, 'a' + i % 26);
    EXPECT_EQ(c.out.bytes.size(), 600u);
    Card o(PciSerialCard::Kind::OxSemi);
    o.wr(kLcr, 0x03);
    for (int i = 0; i < 600; i++) o.wr(kThr, 'a');
    // The same burst is too much for this card; how many bytes get through is left open.
    EXPECT_LT(o.out.bytes.size(), 600u);
}

}  // namespace
}  // namespace qsim::devtest
