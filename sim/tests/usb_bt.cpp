// The USB Bluetooth controller: HCI commands on the control pipe, events
// read back from the interrupt endpoint in 16-byte packets.
#include "../src/usb/bluetooth.h"
#include "usb_support.h"

#include <gtest/gtest.h>

namespace qsim::usbtest {
namespace {

struct BtTest : ::testing::Test {
    BtController bt{{0x00, 0x1a, 0x3f, 0x12, 0x34, 0x56}};
    void SetUp() override { enumerate(&bt, 3, Speed::Full, 64); }

    bool send(std::vector<uint8_t> cmd) {
        return control(&bt, 3, Speed::Full, setup_packet(0x20, 0, 0, 0, static_cast<uint16_t>(cmd.size())), cmd, 64);
    }
    bool send(uint16_t opcode, std::vector<uint8_t> params = {}) {
        std::vector<uint8_t> cmd{static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                                 static_cast<uint8_t>(params.size())};
        cmd.insert(cmd.end(), params.begin(), params.end());
        return send(cmd);
    }
    // One whole event, put together from interrupt packets as the host does.
    std::vector<uint8_t> event() {
        std::vector<uint8_t> e, buf(16);
        while (e.size() < 2 || e.size() < 2u + e[1]) {
            const InResult r = bus_in(&bt, 3, 1, Speed::Full, buf);
            if (r.hs != Handshake::Ack) return e;
            EXPECT_LE(r.len, 16u);
            e.insert(e.end(), buf.begin(), buf.begin() + r.len);
        }
        return e;
    }
};

TEST_F(BtTest, DescribesItselfAsABluetoothController) {
    std::vector<uint8_t> data;
    ASSERT_TRUE(control(&bt, 3, Speed::Full, setup_packet(0x80, 6, 0x0100, 0, 18), data, 64));
    EXPECT_EQ(data[4], 0xe0);
    EXPECT_EQ(data[5], 0x01);
    EXPECT_EQ(data[6], 0x01);
    ASSERT_TRUE(control(&bt, 3, Speed::Full, setup_packet(0x80, 6, 0x0200, 0, 255), data, 64));
    ASSERT_EQ(data.size(), 39u + 6 * 23);
    EXPECT_EQ(data[4], 2) << "interface 1 carries voice data";
    EXPECT_EQ(data[18 + 2], 0x81) << "interrupt IN for events first";
    EXPECT_EQ(data[18 + 3], 3);
}

TEST_F(BtTest, ChoosingTheVoiceSettingLeavesTheEventEndpointsToggleAlone) {
    std::vector<uint8_t> buf(16), none;
    ASSERT_TRUE(send(0x0c03));
    const InResult first = bus_in(&bt, 3, 1, Speed::Full, buf);
    ASSERT_EQ(first.hs, Handshake::Ack);
    ASSERT_TRUE(control(&bt, 3, Speed::Full, setup_packet(0x01, 11, 2, 1, 0), none, 64));  // interface 1, setting 2
    ASSERT_TRUE(send(0x0c03));
    const InResult second = bus_in(&bt, 3, 1, Speed::Full, buf);
    ASSERT_EQ(second.hs, Handshake::Ack);
    EXPECT_NE(second.toggle, first.toggle) << "interface 0's endpoint keeps counting";
}

TEST_F(BtTest, AnswersSetUpReadsWithTheirReturnParameters) {
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(bus_in(&bt, 3, 1, Speed::Full, buf).hs, Handshake::Nak) << "no event yet";
    ASSERT_TRUE(send(0x0c03));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x0e, 4, 1, 0x03, 0x0c, 0}));
    ASSERT_TRUE(send(0x1009));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x0e, 10, 1, 0x09, 0x10, 0, 0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00}));
    // The local name is written and read back whole over 16 packets.
    std::vector<uint8_t> name(248, 0);
    std::memcpy(name.data(), "box", 3);
    ASSERT_TRUE(send(0x0c13, name));
    EXPECT_EQ(event()[5], 0);
    ASSERT_TRUE(send(0x0c14));
    const std::vector<uint8_t> e = event();
    ASSERT_EQ(e.size(), 2u + 252);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e[6])), "box");
    ASSERT_TRUE(send(0x0c1a, {0x03}));
    EXPECT_EQ(event()[5], 0);
    EXPECT_EQ(bt.scan_enable(), 3);
    ASSERT_TRUE(send(0x0c45, {0x02}));
    EXPECT_EQ(event()[5], 0);
    ASSERT_TRUE(send(0x0c44));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x0e, 5, 1, 0x44, 0x0c, 0, 2})) << "the mode written reads back";
    ASSERT_TRUE(send(0x0c56, {0x01}));
    EXPECT_EQ(event()[5], 0);
    ASSERT_TRUE(send(0x0c55));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x0e, 5, 1, 0x55, 0x0c, 0, 1}));
}

TEST_F(BtTest, BadCommandsGetAnErrorStatus) {
    struct Case {
        std::vector<uint8_t> cmd;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {{0x1a, 0x0c, 2, 1}, {0x0e, 4, 1, 0x1a, 0x0c, 0x12}},        // length past the packet
        {{0x1a, 0x0c, 1, 9}, {0x0e, 4, 1, 0x1a, 0x0c, 0x12}},        // scan enable out of range
        {{0x13, 0x0c, 1, 'x'}, {0x0e, 4, 1, 0x13, 0x0c, 0x12}},      // name too short
        {{0x77, 0xfc, 0}, {0x0e, 4, 1, 0x77, 0xfc, 0x01}},           // unknown vendor command
        {{0x3f, 0x04, 0}, {0x0f, 4, 0x01, 1, 0x3f, 0x04}},           // unknown link command: status event
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(send(c.cmd));
        EXPECT_EQ(event(), c.want);
    }
    ASSERT_TRUE(send(std::vector<uint8_t>{0x03}));
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(bus_in(&bt, 3, 1, Speed::Full, buf).hs, Handshake::Nak) << "no opcode: nothing to answer";
}

TEST_F(BtTest, NobodyInRange) {
    ASSERT_TRUE(send(0x0401, {0x33, 0x8b, 0x9e, 4, 0}));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x0f, 4, 0, 1, 0x01, 0x04}));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x01, 1, 0}));
    ASSERT_TRUE(send(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xcc, 1, 0, 0, 0, 1}));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x0f, 4, 0, 1, 0x05, 0x04}));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x03, 11, 0x04, 0, 0, 1, 2, 3, 4, 5, 6, 1, 0}));
    bt.mute_after(1);
    ASSERT_TRUE(send(0x0c03));
    EXPECT_EQ(event(), (std::vector<uint8_t>{0x0e, 4, 1, 0x03, 0x0c, 0}));
    ASSERT_TRUE(send(0x0c03));
    ASSERT_TRUE(send(0x1009));
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(bus_in(&bt, 3, 1, Speed::Full, buf).hs, Handshake::Nak) << "a muted controller never answers";
}

TEST_F(BtTest, FuzzingSendsTheCountedHostileEventsAndRepeats) {
    auto run = [this](uint64_t seed) {
        bt.set_fuzz(seed, 40);
        std::vector<uint8_t> all, buf(16);
        EXPECT_TRUE(send(0x1009));
        for (int polls = 0; polls < 100000 && (bt.fuzz_left() || bt.events_pending()); ++polls) {
            const InResult r = bus_in(&bt, 3, 1, Speed::Full, buf);
            EXPECT_NE(r.hs, Handshake::Stall);
            if (r.hs == Handshake::Ack) all.insert(all.end(), buf.begin(), buf.begin() + r.len);
        }
        EXPECT_EQ(bt.fuzz_left(), 0u);
        EXPECT_EQ(bt.events_pending(), 0u);
        return all;
    };
    const auto a = run(7);
    EXPECT_GT(a.size(), 40u);
    EXPECT_EQ(run(7), a) << "one seed, one run";
    EXPECT_NE(run(8), a);
}

}  // namespace
}  // namespace qsim::usbtest
