#include "../src/devices/eeprom93cx6.h"

#include <gtest/gtest.h>

#include <vector>

namespace qsim::devtest {
namespace {

using dev::Eeprom93cx6;

// The host side of the three wires, one clock pulse per bit.
struct Wires {
    Eeprom93cx6& e;
    void pulse(bool di) {
        e.set_pins(true, false, di);
        e.set_pins(true, true, di);
        e.set_pins(true, false, di);
    }
    void send(uint32_t bits, int n) {
        e.set_pins(true, false, false);
        for (int i = n - 1; i >= 0; --i) pulse((bits >> i) & 1);
    }
    uint16_t receive() {
        uint16_t v = 0;
        for (int i = 15; i >= 0; --i) {
            e.set_pins(true, true, false);
            if (e.data_out()) v |= uint16_t(1u << i);
            e.set_pins(true, false, false);
        }
        return v;
    }
    void deselect() { e.set_pins(false, false, false); }
};

TEST(Eeprom93cx6, ReadsWordsMsbFirst) {
    std::vector<uint16_t> w(64);
    w[0x3F] = 0xBEEF;
    w[0] = 0x1234;
    Eeprom93cx6 e(6, w);
    Wires h{e};
    h.send(0x6u << 6 | 0x3F, 9);  // 1 1 0 1 1 1 1 1 1
    EXPECT_EQ(h.receive(), 0xBEEF);
    // Clocking on reads the next word, wrapping at the end.
    EXPECT_EQ(h.receive(), 0x1234);
    h.deselect();
    EXPECT_FALSE(e.data_out());
}

TEST(Eeprom93cx6, WritesOnlyWhenEnabled) {
    Eeprom93cx6 e(6, std::vector<uint16_t>(64));
    Wires h{e};
    h.send(0x5u << 6 | 7, 9);
    h.send(0xCAFE, 16);
    EXPECT_TRUE(e.data_out());  // ready
    h.deselect();
    EXPECT_EQ(e.word(7), 0u);

    h.send(0x13u << 4, 9);  // write enable: 1 0 0 1 1 0 0 0 0
    h.deselect();
    EXPECT_TRUE(e.write_enabled());
    h.send(0x5u << 6 | 7, 9);
    h.send(0xCAFE, 16);
    h.deselect();
    EXPECT_EQ(e.word(7), 0xCAFEu);
    h.send(0x10u << 4, 9);
    h.deselect();
    EXPECT_FALSE(e.write_enabled());
}

// Zeros before the start bit are idle clocks; an 8-bit part takes longer
// addresses.
TEST(Eeprom93cx6, LeadingZerosAndWideAddresses) {
    std::vector<uint16_t> w(256);
    w[0xA5] = 0x0F0F;
    Eeprom93cx6 e(8, w);
    Wires h{e};
    h.send(0x6u << 8 | 0xA5, 14);  // three idle zeros first
    EXPECT_EQ(h.receive(), 0x0F0F);
}

}  // namespace
}  // namespace qsim::devtest
