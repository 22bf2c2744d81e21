// The emulated peer as a HID keyboard (its control transactions, LED and
// input reports, typing), the echo service's numbered modes, and the
// peer's fuzzing mode, driven on the air as a board's controller would.
#include "../src/usb/bluetooth.h"
#include "../src/usb/bt_peer.h"
#include "../src/usb/bt_peer_l2cap.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qsim::usbtest {
namespace {

using Bytes = std::vector<uint8_t>;
using usb::BtPeer;
using usb::BtPeerConfig;
namespace air = usb::air;

// Least significant byte first, so this reads 00:1A:3F:12:34:56.
constexpr air::Addr kBoard{0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00};

// Least significant byte first: 0x1001 goes out as 01 10.
void put16(Bytes& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// One L2CAP frame sent by the board, and the frames the peer answers with
// as (cid, payload).
struct Board {
    BtPeer peer;
    uint8_t ident = 1;
    // The page brings up the link that the later ACL packets use. at(0) throws if the peer answers
    // nothing, so no test goes on without a reply.
    explicit Board(const std::string& desc) : peer(BtPeerConfig::parse(desc)) {
        std::vector<air::Packet> out;
        peer.receive({air::Kind::Page, kBoard, peer.addr(), {1, 0, 0, 0, 1}}, out);
        EXPECT_EQ(out.at(0).kind, air::Kind::PageAccept);
    }
    // In an ACL body byte 0 is a flag, 1 and 2 the length, 3 and 4 the channel, and the payload
    // starts at 5. Other packets and shorter bodies are left out, so a count of frames covers
    // L2CAP only.
    static std::vector<std::pair<uint16_t, Bytes>> frames(const std::vector<air::Packet>& out) {
        std::vector<std::pair<uint16_t, Bytes>> f;
        for (const air::Packet& p : out) {
            EXPECT_EQ(p.to, kBoard);
            if (p.kind != air::Kind::Acl || p.body.size() < 5) continue;
            f.emplace_back(static_cast<uint16_t>(p.body[3] | p.body[4] << 8), Bytes(p.body.begin() + 5, p.body.end()));
        }
        return f;
    }
    std::vector<std::pair<uint16_t, Bytes>> send(uint16_t cid, const Bytes& payload) {
        // A whole frame travels in one packet, and the peer's replies are in out when receive()
        // returns, so tests need no waiting.
        Bytes body{0x02};
        put16(body, static_cast<uint16_t>(payload.size()));
        put16(body, cid);
        body.insert(body.end(), payload.begin(), payload.end());
        std::vector<air::Packet> out;
        peer.receive({air::Kind::Acl, kBoard, peer.addr(), body}, out);
        return frames(out);
    }
    Bytes signal(uint8_t code, const Bytes& data) {
        // Code, identifier, 16-bit length, then data. With ident at 1, signal(0x08, {7}) gives 08
        // 01 01 00 07, and the next command gets identifier 2.
        Bytes s{code, ident++};
        put16(s, static_cast<uint16_t>(data.size()));
        s.insert(s.end(), data.begin(), data.end());
        return s;
    }
    // Opens a channel from the board's cid to psm and configures it with
    // the options given; returns the peer's cid.
    uint16_t open(uint16_t psm, uint16_t scid, const Bytes& opts = {}) {
        Bytes c;
        put16(c, psm);
        put16(c, scid);
        auto r = send(1, signal(0x02, c));
        EXPECT_FALSE(r.empty());
        // A connection response is four bytes of header and eight of data: the peer's channel at
        // 4, ours at 6, the result at 8. Anything shorter ends in 0, which is no valid channel.
        if (r.empty() || r[0].second.size() < 12) return 0;
        const uint16_t dcid = static_cast<uint16_t>(r[0].second[4] | r[0].second[5] << 8);
        EXPECT_EQ(r[0].second[8], 0) << "connection accepted";
        Bytes conf;
        put16(conf, dcid);
        put16(conf, 0);
        conf.insert(conf.end(), opts.begin(), opts.end());
        last_conf = send(1, signal(0x04, conf));
        return dcid;
    }
    // The peer's answer to the configuration request of the latest open(). The next open()
    // replaces it, so references into it must not be used beyond that.
    std::vector<std::pair<uint16_t, Bytes>> last_conf;
};

TEST(BtPeerConfigTest, KeyboardDefaultsAndNewSettings) {
    const BtPeerConfig k = BtPeerConfig::parse("addr=00:1A:3F:00:00:07,hid-keyboard");
    EXPECT_TRUE(k.hid_keyboard);
    EXPECT_EQ(k.dev_class, 0x002540u) << "a keyboard's class of device";
    EXPECT_EQ(k.name, "qsim keyboard");
    // Settings written out win over the defaults that hid-keyboard brings, here the class and the
    // name.
    const BtPeerConfig n = BtPeerConfig::parse("addr=00:1A:3F:00:00:07,hid-keyboard,class=0x2580,name=kb,ertm,fuzz=9,fuzz-count=12");
    EXPECT_EQ(n.dev_class, 0x2580u);
    EXPECT_EQ(n.name, "kb");
    EXPECT_TRUE(n.ertm);
    EXPECT_EQ(n.fuzz_seed, 9u);
    EXPECT_EQ(n.fuzz_count, 12u);
    // A bare switch given a value is refused just like a number that does not parse or is
    // negative.
    for (const char* bad : {"addr=00:1A:3F:00:00:07,fuzz=x", "addr=00:1A:3F:00:00:07,hid-keyboard=1",
                            "addr=00:1A:3F:00:00:07,ertm=yes", "addr=00:1A:3F:00:00:07,fuzz-count=-1"})
        EXPECT_THROW(BtPeerConfig::parse(bad), std::invalid_argument) << bad;
}

TEST(BtPeerHid, OnlyAKeyboardServesTheHidPsms) {
    Board plain("addr=00:1A:3F:00:00:02");
    Bytes c;
    put16(c, 0x0011);
    put16(c, 0x0040);
    // Sent by hand because open() takes an accepted connection for granted and would report a
    // failure here.
    const auto r = plain.send(1, plain.signal(0x02, c));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second[8], 0x02) << "PSM not supported";
}

// The host's transactions on the control channel and the keyboard's
// answers, in order (the protocol each sets holds for the next rows).
TEST(BtPeerHid, ControlChannelAnswersAsABootKeyboard) {
    Board b("addr=00:1A:3F:00:00:07,hid-keyboard");
    const uint16_t ctrl = b.open(0x0011, 0x0050);
    ASSERT_FALSE(b.last_conf.empty());
    // An empty answer means that the keyboard must stay silent.
    struct Row {
        const char* what;
        Bytes ask, answer;
    };
    // The upper half of the first byte is the transaction and the lower half its parameter. 0x49
    // is get report (0x40) for an input report (1) with a buffer size given (0x08), so size 3
    // returns the 0xa1 header and three bytes. One-byte answers are handshakes: 0 success, 2 bad
    // report id, 3 unsupported, 4 bad parameter. Row order matters, since protocol, LEDs and idle
    // rate carry over.
    const Row rows[] = {
        {"get protocol: report at first", {0x60}, {0xa0, 0x01}},
        {"get input report, report mode", {0x41}, {0xa1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"get input report, buffer of 3", {0x49, 3, 0}, {0xa1, 0, 0, 0}},
        {"set protocol boot", {0x70}, {0x00}},
        {"get protocol: boot", {0x60}, {0xa0, 0x00}},
        {"get input report, boot id 1", {0x41, 1}, {0xa1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"get input report, boot id 2", {0x41, 2}, {0x02}},
        {"get input report, boot without id", {0x41}, {0x04}},
        {"get feature report", {0x43, 1}, {0x02}},
        {"get report of type other", {0x40, 1}, {0x04}},
        {"set output report: caps lock", {0x52, 1, 0x02}, {0x00}},
        {"get output report", {0x42, 1}, {0xa2, 1, 0x02}},
        {"set output report without data", {0x52}, {0x04}},
        {"set feature report", {0x53, 1, 0}, {0x02}},
        {"set idle", {0x90, 0x7d}, {0x00}},
        {"get idle", {0x80}, {0xa0, 0x7d}},
        {"set idle without a rate", {0x90}, {0x04}},
        {"a reserved transaction", {0x20}, {0x03}},
        {"data on the control channel", {0xa2, 1, 0}, {0x03}},
        {"a handshake from the host", {0x00}, {}},
        {"soft reset: back to report protocol", {0x12}, {}},
        {"get protocol after the reset", {0x60}, {0xa0, 0x01}},
        {"an empty frame", {}, {}},
    };
    for (const Row& r : rows) {
        const auto got = b.send(ctrl, r.ask);
        if (r.answer.empty()) {
            EXPECT_TRUE(got.empty()) << r.what;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << r.what;
        // Requests go to the peer's channel number, answers come back to the board's own.
        EXPECT_EQ(got[0].first, 0x0050) << r.what;
        EXPECT_EQ(got[0].second, r.answer) << r.what;
    }
    // The LED state from the caps lock row outlives the soft reset, which only put the protocol
    // back.
    EXPECT_EQ(b.peer.hid_leds(kBoard), 0x02);
}

TEST(BtPeerHid, TypingSendsPressAndReleaseInTheProtocolInUse) {
    Board b("addr=00:1A:3F:00:00:07,hid-keyboard");
    std::vector<air::Packet> out;
    EXPECT_FALSE(b.peer.type(kBoard, "a", out)) << "no interrupt channel yet";
    const uint16_t ctrl = b.open(0x0011, 0x0050);
    const uint16_t intr = b.open(0x0013, 0x0051);
    ASSERT_TRUE(b.peer.type(kBoard, "aB\n", out));
    auto f = Board::frames(out);
    // Every press is followed by an all-zero release, so three characters make six frames. Letters
    // count up from 0x04 for a; the capital B is 0x05 with the shift bit 0x02 in the first report
    // byte, and the newline is 0x28.
    const Bytes want_report[] = {
        {0xa1, 0, 0, 0x04, 0, 0, 0, 0, 0}, {0xa1, 0, 0, 0, 0, 0, 0, 0, 0},
        {0xa1, 0x02, 0, 0x05, 0, 0, 0, 0, 0}, {0xa1, 0, 0, 0, 0, 0, 0, 0, 0},
        {0xa1, 0, 0, 0x28, 0, 0, 0, 0, 0}, {0xa1, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    ASSERT_EQ(f.size(), 6u);
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i].first, 0x0051);
        EXPECT_EQ(f[i].second, want_report[i]) << i;
    }
    // In boot protocol the report id comes first; LED output reports on
    // the interrupt channel take either form.
    b.send(ctrl, {0x70});
    b.send(intr, {0xa2, 0x01, 0x05});
    EXPECT_EQ(b.peer.hid_leds(kBoard), 0x05);
    EXPECT_EQ(b.peer.hid_protocol(kBoard), 0);
    // Cleared so that the count below covers only the new keystroke.
    out.clear();
    ASSERT_TRUE(b.peer.type(kBoard, "z", out));
    f = Board::frames(out);
    ASSERT_EQ(f.size(), 2u);
    // z is 0x04 + 25 = 0x1d. The 0x01 after the header is the report id, which makes the boot form
    // one byte longer.
    EXPECT_EQ(f[0].second, (Bytes{0xa1, 0x01, 0, 0, 0x1d, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(b.send(intr, {0xa1}).empty()) << "the keyboard answers nothing on its interrupt channel";
    // A new connection starts in report protocol again.
    b.open(0x0011, 0x0052);
    EXPECT_EQ(b.peer.hid_protocol(kBoard), 1);
}

TEST(BtPeerHid, UnplugClosesTheHidChannels) {
    Board b("addr=00:1A:3F:00:00:07,hid-keyboard");
    std::vector<air::Packet> out;
    EXPECT_FALSE(b.peer.hid_unplug(kBoard, out));
    const uint16_t ctrl = b.open(0x0011, 0x0050);
    const uint16_t intr = b.open(0x0013, 0x0051);
    ASSERT_TRUE(b.peer.hid_unplug(kBoard, out));
    const auto f = Board::frames(out);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].first, 0x0050);
    EXPECT_EQ(f[0].second, (Bytes{0x15})) << "virtual cable unplug";
    EXPECT_EQ(f[1].first, 0x0001);
    // Two disconnection requests share one signalling frame, each with four bytes of header and
    // four of data: 2 * 8 = 16. The second starts at byte 8 and its data at 12. In each the
    // board's channel comes first, as it is the receiver's end.
    ASSERT_EQ(f[1].second.size(), 16u);
    EXPECT_EQ(f[1].second[0], 0x06);
    EXPECT_EQ(Bytes(f[1].second.begin() + 4, f[1].second.begin() + 8),
              (Bytes{0x51, 0, static_cast<uint8_t>(intr), static_cast<uint8_t>(intr >> 8)})) << "interrupt first";
    EXPECT_EQ(Bytes(f[1].second.begin() + 12, f[1].second.end()),
              (Bytes{0x50, 0, static_cast<uint8_t>(ctrl), static_cast<uint8_t>(ctrl >> 8)}));
    out.clear();
    EXPECT_FALSE(b.peer.type(kBoard, "a", out)) << "no interrupt channel left";
}

TEST(BtPeerErtm, NumberedModesEchoAcknowledgeAndResend) {
    Board b("addr=00:1A:3F:00:00:02,ertm");
    auto info = b.send(1, b.signal(0x0a, {0x02, 0x00}));
    ASSERT_EQ(info.size(), 1u);
    // Header, information type and result fill the first eight bytes, so the feature mask begins
    // at 8: 0x08 + 0x10 + 0x20 = 0x38.
    EXPECT_EQ(info[0].second[8], 0x38) << "enhanced retransmission, streaming, FCS option";
    // The board asks for enhanced retransmission with a PDU size of 500.
    const Bytes rfc{0x04, 9, 3, 63, 3, 0, 0, 0, 0, 0xf4, 0x01};
    const uint16_t dcid = b.open(0x1001, 0x0060, rfc);
    ASSERT_EQ(b.last_conf.size(), 1u);
    // A reference into last_conf, valid only until the open() for the streaming channel further
    // down replaces it.
    const Bytes& both = b.last_conf[0].second;
    ASSERT_GE(both.size(), 10u + 11);
    EXPECT_EQ(both[0], 0x05);
    EXPECT_EQ(Bytes(both.begin() + 10, both.begin() + 13), (Bytes{0x04, 9, 3})) << "the mode accepted";
    // The response and the peer's own request share a frame. The first command's length is at byte
    // 2, so the next one starts after 4 header bytes plus that length: 4 + 17 = 21.
    const size_t req = 4 + both[2];
    ASSERT_GT(both.size(), req);
    EXPECT_EQ(both[req], 0x04) << "then the peer's own request";
    const Bytes own(both.begin() + static_cast<ptrdiff_t>(req + 8), both.end());
    // The peer's options: an MTU of 0x0fa0 = 4000, mode 3 with timeouts of 2000 and 12000 ms and a
    // PDU size of 500, and no frame check. That is why the frames below end without check bytes.
    EXPECT_EQ(own, (Bytes{0x01, 2, 0xa0, 0x0f, 0x04, 9, 3, 63, 3, 0xd0, 0x07, 0xe0, 0x2e, 0xf4, 0x01, 0x05, 1, 0}));

    // I-frame 0 comes back as the peer's I-frame 0 acknowledging it.
    auto r = b.send(dcid, {0x00, 0x00, 'h', 'i'});
    ASSERT_EQ(r.size(), 1u);
    // The first control byte holds the sequence number shifted left by one, with bit 0 clear for
    // an I-frame. The second holds the number expected next, so 1 acknowledges frame 0.
    EXPECT_EQ(r[0].second, (Bytes{0x00, 0x01, 'h', 'i'}));
    // A repeat is acknowledged again, not echoed; a poll gets the final bit.
    r = b.send(dcid, {0x00, 0x00, 'h', 'i'});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second, (Bytes{0x01, 0x01}));
    r = b.send(dcid, {0x11, 0x00});
    ASSERT_EQ(r.size(), 1u);
    // The poll is 0x01 (supervisory) plus 0x10; the reply is 0x01 plus the final bit 0x80.
    EXPECT_EQ(r[0].second, (Bytes{0x81, 0x01}));
    // A reject of frame 0 sends it again; once acknowledged it is gone.
    r = b.send(dcid, {0x05, 0x00});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second, (Bytes{0x00, 0x01, 'h', 'i'}));
    // Expecting frame 1 acknowledges frame 0, so the peer drops its copy and the next reject finds
    // nothing to resend.
    b.send(dcid, {0x01, 0x01});
    EXPECT_TRUE(b.send(dcid, {0x05, 0x00}).empty());
    // Neither the repeated frame nor the resend counts as another echo.
    EXPECT_EQ(b.peer.echoed(), 1u);

    // Streaming: every frame echoed, segmentation kept.
    const uint16_t s = b.open(0x1001, 0x0061, {0x04, 9, 4, 0, 0, 0, 0, 0, 0, 0xf4, 0x01});
    r = b.send(s, {0x02, 0x40, 3, 0, 'a'});  // txseq 1, start of an SDU of 3
    ASSERT_EQ(r.size(), 1u);
    // The peer numbers its own frames from 0, and 0x42 is the start mark 0x40 plus 2, the number
    // after the one received. Frame 0 was never sent, yet frame 1 is echoed: streaming does not
    // wait for missing frames.
    EXPECT_EQ(r[0].second, (Bytes{0x00, 0x42, 3, 0, 'a'}));
}

TEST(BtPeerFuzz, TheFrameCheckIsTheCrcOfTheNumberedModes) {
    const std::string check = "123456789";
    // These nine digits are the customary check input for CRCs; 0xbb3d is the result for
    // polynomial 0x8005, bits reflected, starting from zero.
    EXPECT_EQ(usb::peer_l2cap::fcs16({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xbb3d);
}

TEST(BtPeerFuzz, HostileFramesAreSeededAndCounted) {
    auto run = [](uint64_t seed) {
        // Each run builds its own peer, so two runs with one seed share no state and can match
        // only through the seed.
        Board b("addr=00:1A:3F:00:00:07,hid-keyboard,ertm,fuzz=" + std::to_string(seed) + ",fuzz-count=200");
        b.open(0x0011, 0x0050);
        b.open(0x0013, 0x0051);
        b.open(0x1001, 0x0052, {0x04, 9, 3, 63, 3, 0, 0, 0, 0, 0xf4, 0x01});
        std::vector<Bytes> seen;
        int sent = 0;
        // Each echo request gives the peer an occasion to send. The limit of 2000 ends the loop if
        // the 200 hostile frames never run out, and the check on fuzz_left() then fails.
        for (; sent < 2000 && b.peer.fuzz_left(); ++sent)
            for (auto& [cid, p] : b.send(1, b.signal(0x08, {static_cast<uint8_t>(sent)}))) seen.push_back(p);
        EXPECT_EQ(b.peer.fuzz_left(), 0u);
        EXPECT_EQ(b.peer.fuzzed(), 200u);
        // Every echo request is still answered among the hostile frames.
        EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](const Bytes& p) { return p.size() == 5 && p[0] == 0x09; }), sent);
        return seen;
    };
    const auto a = run(4), again = run(4), other = run(5);
    EXPECT_EQ(a, again) << "one seed, one run";
    EXPECT_NE(a, other);
}

TEST(BtPeerHid, ScriptTypeActionIsChecked) {
    usb::BtController bt({0x00, 0x1a, 0x3f, 0x12, 0x34, 0x56});
    // With true as second argument only the wording is checked, so this passes although no peer
    // has been added. Without it the same action needs a keyboard at that address, as the lines
    // below show.
    EXPECT_NO_THROW(bt.action("type 00:1A:3F:00:00:07 \"ab\\n\"", true));
    EXPECT_THROW(bt.action("type 00:1A:3F:00:00:07 ab", true), std::invalid_argument) << "text in quotes";
    EXPECT_THROW(bt.action("type 00:1A:3F:00:00:07 \"\\x80\"", true), std::invalid_argument) << "no key types it";
    EXPECT_THROW(bt.action("type nobody \"a\"", true), std::invalid_argument);
    EXPECT_THROW(bt.action("type 00:1A:3F:00:00:07 \"a\""), std::invalid_argument) << "nobody in range";
    bt.add_peer(BtPeerConfig::parse("addr=00:1A:3F:00:00:02"));
    EXPECT_THROW(bt.action("type 00:1A:3F:00:00:02 \"a\""), std::invalid_argument) << "no keyboard";
    bt.add_peer(BtPeerConfig::parse("addr=00:1A:3F:00:00:07,hid-keyboard"));
    EXPECT_NO_THROW(bt.action("type 00:1A:3F:00:00:07 \"a\"")) << "no link: the keys go nowhere";
    EXPECT_THROW(bt.action("unplug 00:1A:3F:00:00:02"), std::invalid_argument) << "no keyboard";
    EXPECT_NO_THROW(bt.action("unplug 00:1A:3F:00:00:07"));
}

}  // namespace
}  // namespace qsim::usbtest
