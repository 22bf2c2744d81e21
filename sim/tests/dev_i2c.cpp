// The test I2C bus: messages to and from chips through the registers, a
// missing chip not acknowledged, the gyroscope's samples and data-ready
// line through the interrupt enable, and the receiver's queued keys.
#include "../src/devices/i2c_bridge.h"

#include <gtest/gtest.h>

namespace qsim::devtest {
namespace {

using dev::PciI2cBridge;

constexpr uint64_t kHz = 270'000'000;

struct Port final : dev::PciPort {
    Cycle t = 0;
    bool intx = false;
    Cycle now() const override { return t; }
    uint64_t hz() const override { return kHz; }
    void set_intx(int, bool asserted) override { intx = asserted; }
    bool dma_read(uint32_t, void*, uint32_t) override { return false; }
    bool dma_write(uint32_t, const void*, uint32_t) override { return false; }
};

class I2cBridgeTest : public ::testing::Test {
protected:
    Port port;
    PciI2cBridge bridge;
    void SetUp() override {
        bridge.connect(port);
        bridge.add_chip(dev::make_i2c_chip("mpu3050", kHz));
        bridge.add_chip(dev::make_i2c_chip("ir,addr=0x1a", kHz));
    }
    uint32_t rd(uint32_t off) { return bridge.bar_read(0, off, 4); }
    void wr(uint32_t off, uint32_t v) { bridge.bar_write(0, off, v, 4); }
    bool send(uint16_t addr, std::initializer_list<uint8_t> bytes) {
        wr(0x04, addr);
        for (uint8_t b : bytes) bridge.bar_write(0, 0x0C, b, 1);
        wr(0x10, 1);
        return !(rd(0x14) & 1);
    }
    std::vector<uint8_t> receive(uint16_t addr, uint32_t len) {
        wr(0x04, addr);
        wr(0x08, len);
        wr(0x10, 2);
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < len; i++) v.push_back(static_cast<uint8_t>(rd(0x0C)));
        return v;
    }
};

TEST_F(I2cBridgeTest, RegistersAndChipTable) {
    EXPECT_EQ(rd(0x00), PciI2cBridge::kIdValue);
    EXPECT_EQ(rd(0x40), 0x68u | 0x8000u | 1u << 16);
    EXPECT_EQ(rd(0x44), 0x1Au | 0x8000u | 2u << 16);
    EXPECT_EQ(rd(0x48), 0u);
    EXPECT_EQ(bridge.config().get16(0), PciI2cBridge::kVendor);
    EXPECT_EQ(bridge.config().get8(0x3D), 1);
}

TEST_F(I2cBridgeTest, MessagesAndMissingChips) {
    EXPECT_TRUE(send(0x68, {0x00}));
    EXPECT_EQ(receive(0x68, 1), std::vector<uint8_t>{0x69});
    EXPECT_FALSE(send(0x50, {0x00}));
    receive(0x50, 2);
    EXPECT_EQ(rd(0x14) & 1, 1u);
    // Ten-bit targets find no chip here.
    EXPECT_FALSE(send(0x8000 | 0x68, {0x00}));
    // Past the end of a read message the data register answers 0xFF.
    receive(0x68, 1);
    EXPECT_EQ(rd(0x0C), 0xFFu);
}

TEST_F(I2cBridgeTest, GyroscopeSamplesRaiseTheLine) {
    EXPECT_TRUE(send(0x68, {0x15, 9}));     // a sample every 10 ms
    EXPECT_TRUE(send(0x68, {0x17, 0x07}));  // interrupts on
    wr(0x1C, 1);
    EXPECT_FALSE(port.intx);
    const Cycle ms = kHz / 1000;
    EXPECT_EQ(bridge.next_event(), 10 * ms);
    port.t = 10 * ms;
    bridge.advance(port.t);
    EXPECT_TRUE(port.intx);
    EXPECT_EQ(rd(0x18), 1u);
    // Reading the outputs lowers the line.
    EXPECT_TRUE(send(0x68, {0x1D}));
    EXPECT_EQ(receive(0x68, 6), (std::vector<uint8_t>{0x00, 0x01, 0xFF, 0xFF, 0x03, 0xE9}));
    EXPECT_FALSE(port.intx);
    // Masked, the line does not reach INTA.
    wr(0x1C, 0);
    port.t = 20 * ms;
    bridge.advance(port.t);
    EXPECT_EQ(rd(0x18), 1u);
    EXPECT_FALSE(port.intx);
}

TEST_F(I2cBridgeTest, ReceiverAnswersQueuedKeys) {
    EXPECT_EQ(receive(0x1A, 3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_TRUE(bridge.action("key=0x0d11"));
    EXPECT_TRUE(bridge.action("key=0x054d"));
    // Device 13, code 17 (range bit set), toggle 1.
    EXPECT_EQ(receive(0x1A, 3), (std::vector<uint8_t>{0x80 | 0x40 | 0x20 | 13, 17 << 2, 0}));
    // Code 77 goes out as 13 with the range bit clear.
    EXPECT_EQ(receive(0x1A, 3), (std::vector<uint8_t>{0x80 | 5, 13 << 2, 0}));
    EXPECT_EQ(receive(0x1A, 3)[0], 0);
    EXPECT_FALSE(bridge.action("bogus"));
    EXPECT_THROW(bridge.action("key=zz"), std::invalid_argument);
}

TEST(I2cChipDescriptions, Refused) {
    for (const char* bad : {"eeprom", "mpu3050,addr=0x80", "ir,id=3", "mpu3050,addr", "mpu3050,id=0x100",
                            "ir,addr=0x18x"})
        EXPECT_THROW(dev::make_i2c_chip(bad, kHz), std::invalid_argument) << bad;
    PciI2cBridge b;
    b.add_chip(dev::make_i2c_chip("ir", kHz));
    EXPECT_THROW(b.add_chip(dev::make_i2c_chip("ir", kHz)), std::invalid_argument);
}

}  // namespace
}  // namespace qsim::devtest
