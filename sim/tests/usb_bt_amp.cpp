// The USB AMP controller: what it reports at set-up, its ASSOC read in
// fragments, the remote ASSOC written, and physical links, logical links
// and data between two controllers on one air.
#include "../src/usb/bluetooth.h"
#include "../src/usb/bt_amp.h"
#include "hci_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qsim::usbtest {
namespace {

using Bytes = std::vector<uint8_t>;

struct AmpHost : HciPipes {
    AmpController amp;
    explicit AmpHost(AmpController::Addr a = {0x00, 0x1a, 0x3f, 0x00, 0x01, 0x01}) : HciPipes(&amp), amp(a) {
        enumerate(&amp, 3, Speed::Full, 64);
    }
    // The return parameters of the next event, which must be a command
    // complete for `opcode`.
    Bytes reply(uint16_t opcode) {
        const Bytes e = event();
        EXPECT_GE(e.size(), 5u);
        if (e.size() < 5) return {};
        EXPECT_EQ(e[0], 0x0e);
        EXPECT_EQ(e[3] | e[4] << 8, opcode);
        return Bytes(e.begin() + 5, e.end());
    }
    uint8_t command_status(uint16_t opcode) {
        const Bytes e = event();
        EXPECT_EQ(e.size(), 6u);
        if (e.size() != 6) return 0xff;
        EXPECT_EQ(e[0], 0x0f);
        EXPECT_EQ(e[4] | e[5] << 8, opcode);
        return e[2];
    }
    // The whole local ASSOC as a host reads it, fragment by fragment.
    Bytes read_assoc(uint8_t handle, size_t* fragments = nullptr) {
        Bytes whole;
        size_t n = 0;
        for (;;) {
            const size_t so_far = whole.size();
            send(0x140a, {handle, static_cast<uint8_t>(so_far), static_cast<uint8_t>(so_far >> 8), 0xa0, 0x02});
            const Bytes r = reply(0x140a);
            if (r.size() < 4 || r[0] != 0) return {};
            const size_t rem = static_cast<size_t>(r[2] | r[3] << 8);
            whole.insert(whole.end(), r.begin() + 4, r.end());
            ++n;
            if (r.size() - 4 >= rem) break;
        }
        if (fragments) *fragments = n;
        return whole;
    }
    // Writes a remote ASSOC in fragments of up to 248 bytes; the status of
    // the last write.
    uint8_t write_assoc(uint8_t handle, const Bytes& a) {
        uint8_t st = 0xff;
        for (size_t at = 0; at < a.size();) {
            const size_t rem = a.size() - at, n = std::min<size_t>(rem, 248);
            Bytes p{handle, static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(rem),
                    static_cast<uint8_t>(rem >> 8)};
            p.insert(p.end(), a.begin() + static_cast<ptrdiff_t>(at), a.begin() + static_cast<ptrdiff_t>(at + n));
            send(0x140b, p);
            const Bytes r = reply(0x140b);
            st = r.empty() ? 0xff : r[0];
            if (st) return st;
            at += n;
        }
        return st;
    }
};

Bytes phys_params(uint8_t handle, uint8_t key_byte) {
    Bytes p{handle, 32, 0x05};
    p.resize(35, key_byte);
    return p;
}

Bytes logical_params(uint8_t phy, uint8_t flow_id) {
    Bytes p{phy, flow_id};
    p.resize(33, 0);
    p[17] = flow_id;
    return p;
}

TEST(Amp, DescribesItselfAndAnswersTheSetUpReads) {
    AmpHost h;
    Bytes d;
    ASSERT_TRUE(control(&h.amp, 3, Speed::Full, setup_packet(0x80, 6, 0x0100, 0, 18), d, 64));
    EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 7), (Bytes{0xe0, 0x01, 0x04})) << "an AMP controller";
    ASSERT_TRUE(control(&h.amp, 3, Speed::Full, setup_packet(0x80, 6, 0x0200, 0, 255), d, 64));
    ASSERT_EQ(d.size(), 39u);
    EXPECT_EQ(Bytes(d.begin() + 14, d.begin() + 17), (Bytes{0xe0, 0x01, 0x04}));

    h.send(0x0c03);
    EXPECT_EQ(h.reply(0x0c03), Bytes{0});
    h.send(0x1001);
    EXPECT_EQ(h.reply(0x1001), (Bytes{0, 5, 0, 0, 1, 0x3f, 0, 1, 0}));
    h.send(0x1409);
    const Bytes info = h.reply(0x1409);
    ASSERT_EQ(info.size(), 31u);
    EXPECT_EQ(info[1], 0x01) << "available to Bluetooth";
    EXPECT_EQ(info[18], 0x01) << "an 802.11 controller";
    EXPECT_EQ(info[21] | info[22] << 8, 672) << "largest ASSOC";
    h.send(0x100a);
    EXPECT_EQ(h.reply(0x100a), (Bytes{0, 0xfd, 0x03, 0xfd, 0x03, 8, 0}));
    h.send(0x0405, {1, 2});  // a BR/EDR command: unknown here
    EXPECT_EQ(h.command_status(0x0405), 0x01);
}

TEST(Amp, TheAssocIsReadInFragments) {
    AmpHost h;
    h.amp.set_assoc_len(600);
    h.send(0x140a, {0, 0, 0, 0xa0, 0x02});
    Bytes r = h.reply(0x140a);
    ASSERT_EQ(r.size(), 4u + 248);
    EXPECT_EQ(r[2] | r[3] << 8, 600);
    // It begins with the controller's address.
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 13), (Bytes{0x01, 6, 0, 0x00, 0x1a, 0x3f, 0x00, 0x01, 0x01}));
    size_t n = 0;
    const Bytes whole = h.read_assoc(0, &n);
    EXPECT_EQ(whole.size(), 600u);
    EXPECT_EQ(n, 3u) << "248, 248 and 104 bytes";
    EXPECT_EQ(whole, h.amp.local_assoc(false));

    struct Case {
        Bytes params;
        Bytes want;
    };
    const Case bad[] = {
        {{0, 0x59, 0x02, 0xa0, 0x02}, {0x12, 0}},  // past the end
        {{0, 0, 0, 0x00, 0x01}, {0x12, 0}},        // longer than the host takes
        {{7, 0, 0, 0xa0, 0x02}, {0x02, 7}},        // no such physical link
        {{0, 0, 0}, {0x12}},                       // cut short
    };
    for (const Case& c : bad) {
        h.send(0x140a, c.params);
        EXPECT_EQ(h.reply(0x140a), c.want);
    }
    EXPECT_THROW(h.amp.set_assoc_len(673), std::invalid_argument);
    EXPECT_THROW(h.amp.set_assoc_len(10), std::invalid_argument);
}

TEST(Amp, RemoteAssocWritesAreChecked) {
    AmpHost h;
    const Bytes other = AmpController({0x00, 0x1a, 0x3f, 0x00, 0x01, 0x02}).local_assoc(false);
    EXPECT_EQ(h.write_assoc(1, other), 0x02) << "no physical link 1 yet";
    h.send(0x0435, phys_params(1, 0x11));
    EXPECT_EQ(h.command_status(0x0435), 0);
    h.send(0x0435, phys_params(1, 0x11));
    EXPECT_EQ(h.command_status(0x0435), 0x0b) << "handle in use";
    h.send(0x0436, Bytes{2, 40, 5});
    EXPECT_EQ(h.command_status(0x0436), 0x12) << "short parameters";

    // A fragment that does not continue where the last one ended, and an
    // ASSOC without an address, are refused; a good one then goes in.
    h.send(0x140b, {1, 5, 0, 10, 0, 1, 2, 3});
    EXPECT_EQ(h.reply(0x140b), (Bytes{0x12, 1}));
    EXPECT_EQ(h.write_assoc(1, {0x05, 2, 0, 1, 2}), 0x12);
    EXPECT_EQ(h.write_assoc(1, h.amp.local_assoc(false)), 0x12) << "its own address";
    EXPECT_EQ(h.write_assoc(1, other), 0);
    EXPECT_EQ(h.event(), (Bytes{0x41, 1, 1})) << "channel selected";
    // Nobody on the air calls back.
    EXPECT_EQ(h.event(), (Bytes{0x40, 2, 0x10, 1}));
    EXPECT_EQ(h.amp.physical_links(), 0u);

    h.send(0x0436, phys_params(3, 0x11));
    EXPECT_EQ(h.command_status(0x0436), 0);
    EXPECT_EQ(h.write_assoc(3, other), 0);
    EXPECT_EQ(h.event(), (Bytes{0x40, 2, 0x04, 3})) << "the responder's call goes unanswered";
}

// Two controllers on one air, each with its host.
struct Air final : dev::EthernetPort {
    dev::FrameSink* to = nullptr;
    bool cut = false;
    void transmit(std::span<const uint8_t> frame) override {
        if (!cut) to->receive(frame);
    }
};

struct AmpPair : ::testing::Test {
    AmpHost a{{0x00, 0x1a, 0x3f, 0x00, 0x01, 0x0a}}, b{{0x00, 0x1a, 0x3f, 0x00, 0x01, 0x0b}};
    Air to_b, to_a;
    void SetUp() override {
        to_b.to = &b.amp;
        to_a.to = &a.amp;
        a.amp.attach(&to_b);
        b.amp.attach(&to_a);
        b.amp.set_assoc_len(400);
    }
    // The exchange the two hosts run through their AMP managers; the
    // statuses of the two physical link completions.
    std::pair<uint8_t, uint8_t> physical_link(uint8_t ha, uint8_t hb, uint8_t key_a, uint8_t key_b) {
        a.send(0x0435, phys_params(ha, key_a));
        EXPECT_EQ(a.command_status(0x0435), 0);
        EXPECT_EQ(a.write_assoc(ha, b.read_assoc(0)), 0);
        EXPECT_EQ(a.event(), (Bytes{0x41, 1, ha}));
        const Bytes final_a = a.read_assoc(ha);
        b.send(0x0436, phys_params(hb, key_b));
        EXPECT_EQ(b.command_status(0x0436), 0);
        EXPECT_EQ(b.write_assoc(hb, final_a), 0);
        const Bytes ea = a.event(), eb = b.event();
        EXPECT_EQ(ea.size(), 4u);
        EXPECT_EQ(eb.size(), 4u);
        if (ea.size() != 4 || eb.size() != 4) return {0xff, 0xff};
        EXPECT_EQ(ea[0], 0x40);
        EXPECT_EQ(ea[3], ha);
        EXPECT_EQ(eb[3], hb);
        return {ea[2], eb[2]};
    }
    uint16_t logical_link(AmpHost& h, uint16_t opcode, uint8_t phy, uint8_t flow) {
        h.send(opcode, logical_params(phy, flow));
        EXPECT_EQ(h.command_status(opcode), 0);
        const Bytes e = h.event();
        EXPECT_EQ(e.size(), 7u);
        if (e.size() != 7) return 0;
        EXPECT_EQ(e[0], 0x45);
        EXPECT_EQ(e[2], 0);
        EXPECT_EQ(e[5], phy);
        EXPECT_EQ(e[6], flow);
        return static_cast<uint16_t>(e[3] | e[4] << 8);
    }
};

TEST_F(AmpPair, PhysicalLinkLogicalLinksDataAndDisconnect) {
    EXPECT_EQ(physical_link(1, 7, 0x5a, 0x5a), std::make_pair(uint8_t{0}, uint8_t{0}));
    const uint16_t la = logical_link(a, 0x0438, 1, 1), lb = logical_link(b, 0x0439, 7, 1);

    // A payload of 700 bytes crosses in one block with its credit back.
    Bytes payload(700);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    a.send_acl(la, payload);
    EXPECT_EQ(a.event(), (Bytes{0x48, 9, 8, 0, 1, static_cast<uint8_t>(la), static_cast<uint8_t>(la >> 8), 1, 0, 1, 0}));
    const Bytes got = b.acl();
    ASSERT_EQ(got.size(), 4u + 700);
    EXPECT_EQ(got[0] | (got[1] & 0x0f) << 8, lb) << "on the receiver's own logical link";
    EXPECT_EQ((got[1] >> 4) & 3, 2) << "packet boundary flags kept";
    EXPECT_EQ(Bytes(got.begin() + 4, got.end()), payload);
    b.send_acl(lb, {9, 8, 7});
    EXPECT_EQ(a.acl(), (Bytes{static_cast<uint8_t>(la), static_cast<uint8_t>(la >> 8 | 0x20), 3, 0, 9, 8, 7}));
    b.event();

    // Data for no logical link is dropped without a credit.
    a.send_acl(0x0777, {1});
    EXPECT_TRUE(a.event().empty());

    a.send(0x043a, {static_cast<uint8_t>(la), static_cast<uint8_t>(la >> 8)});
    EXPECT_EQ(a.command_status(0x043a), 0);
    EXPECT_EQ(a.event(), (Bytes{0x46, 4, 0, static_cast<uint8_t>(la), static_cast<uint8_t>(la >> 8), 0x16}));
    EXPECT_EQ(a.amp.logical_links(), 0u);

    // The initiator ends the physical link: the responder loses its
    // logical link and the physical link with the reason given.
    a.send(0x0437, {1, 0x13});
    EXPECT_EQ(a.command_status(0x0437), 0);
    EXPECT_EQ(a.event(), (Bytes{0x42, 3, 0, 1, 0x16}));
    EXPECT_EQ(b.event(), (Bytes{0x46, 4, 0, static_cast<uint8_t>(lb), static_cast<uint8_t>(lb >> 8), 0x13}));
    EXPECT_EQ(b.event(), (Bytes{0x42, 3, 0, 7, 0x13}));
    EXPECT_EQ(b.amp.physical_links(), 0u);
    a.send(0x0437, {1, 0x13});
    EXPECT_EQ(a.command_status(0x0437), 0x02) << "gone";
}

// On a board with both controllers the radio socket feeds the Bluetooth
// controller, which passes every frame on to the AMP controller and takes
// no notice of the AMP's own.
TEST_F(AmpPair, AmpFramesPassThroughTheBluetoothController) {
    BtController bt{{0x00, 0x1a, 0x3f, 0x00, 0x00, 0x0a}};
    bt.share_air(&a.amp);
    to_a.to = &bt;
    EXPECT_EQ(physical_link(1, 1, 0x5a, 0x5a), std::make_pair(uint8_t{0}, uint8_t{0}));
    EXPECT_EQ(bt.events_pending(), 0u);
    EXPECT_EQ(bt.links(), 0u);
}

TEST_F(AmpPair, KeysThatDifferFailAuthentication) {
    EXPECT_EQ(physical_link(2, 2, 0x11, 0x22), std::make_pair(uint8_t{0x05}, uint8_t{0x05}));
    EXPECT_EQ(a.amp.physical_links(), 0u);
    EXPECT_EQ(b.amp.physical_links(), 0u);
    a.send(0x0438, logical_params(2, 1));
    EXPECT_EQ(a.command_status(0x0438), 0x02) << "no physical link for a logical one";
}

TEST_F(AmpPair, DataIsLostWhenTheAirIsCutOrNobodyListens) {
    ASSERT_EQ(physical_link(1, 1, 0x5a, 0x5a), std::make_pair(uint8_t{0}, uint8_t{0}));
    const uint16_t la = logical_link(a, 0x0438, 1, 1);
    a.send_acl(la, {1, 2, 3});
    a.event();
    EXPECT_TRUE(b.acl().empty()) << "the receiver has no logical link yet";
    EXPECT_EQ(b.amp.data_lost(), 1u);
    to_b.cut = true;
    logical_link(b, 0x0439, 1, 1);
    a.send_acl(la, {4});
    EXPECT_EQ(a.event()[0], 0x48) << "the credit comes back all the same";
    EXPECT_TRUE(b.acl().empty());
    // A bus reset drops the controller's links; the other side hears of it.
    to_b.cut = false;
    b.amp.bus_reset();
    EXPECT_EQ(a.event(), (Bytes{0x46, 4, 0, static_cast<uint8_t>(la), static_cast<uint8_t>(la >> 8), 0x08}));
    EXPECT_EQ(a.event(), (Bytes{0x42, 3, 0, 1, 0x08}));
}

}  // namespace
}  // namespace qsim::usbtest
