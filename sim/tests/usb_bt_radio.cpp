// The Bluetooth controller's radio world: emulated peers in range (inquiry,
// paging both ways, pairing, the L2CAP echo service, synchronous links),
// two controllers on one air, and frames lost on the air.
#include "../src/usb/bluetooth.h"
#include "hci_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qsim::usbtest {
namespace {

using Bytes = std::vector<uint8_t>;

// HCI sends addresses least significant byte first, so the array runs backwards against the text
// form: its first byte, 0x02, is the last pair of the text given to BtPeerConfig::parse.
constexpr air::Addr kPeer{0x02, 0x00, 0x00, 0x3f, 0x1a, 0x00};  // 00:1A:3F:00:00:02

// The host side of one controller, as the tests drive it.
struct Host : HciPipes {
    BtController bt;
    // HciPipes is built before the member bt, so its constructor may keep the pointer but must not
    // use it yet. The address is given here most significant byte first; peers and HCI events see
    // it reversed. enumerate gives the controller USB address 3, which the tests with raw bus
    // calls must use.
    explicit Host(BtController::Addr a) : HciPipes(&bt), bt(a) { enumerate(&bt, 3, Speed::Full, 64); }

    // The next event with this code; the ones before it are skipped.
    Bytes expect(uint8_t code) {
        // Skipped events are consumed, so calls to expect must follow the order in which the
        // controller queues them. The bound of 64 keeps an endless run of other events from
        // hanging a test.
        for (int i = 0; i < 64; ++i) {
            Bytes e = event();
            if (e.empty()) break;
            if (e[0] == code) return e;
        }
        // ADD_FAILURE is used because gtest's fatal ASSERT macros return void and cannot stand in
        // a function with a result.
        ADD_FAILURE() << "no event " << int(code);
        return {};
    }
    // Tests that compare event() directly drain first, so that leftovers of the setup are not
    // taken for the answer.
    void drain() {
        while (!event().empty()) {}
    }
    // Create Connection (0x0405): the address, packet types 0xcc18, scan repetition mode, a
    // reserved byte, the clock offset and leave to switch roles. The Command Status that comes
    // first is skipped by expect.
    uint16_t connect(const air::Addr& to) {
        send(0x0405, {to[0], to[1], to[2], to[3], to[4], to[5], 0x18, 0xcc, 1, 0, 0, 0, 1});
        const Bytes e = expect(0x03);
        EXPECT_EQ(e[2], 0) << "connection complete";
        // The event holds its code, its length and the status, then the handle with the low byte
        // first: 0x2a 0x01 would give 0x012a.
        return static_cast<uint16_t>(e[3] | e[4] << 8);
    }
    // Commands that name a peer open with its six address bytes; tail holds whatever parameters
    // follow them.
    Bytes addr_params(const air::Addr& a, Bytes tail = {}) {
        Bytes p(a.begin(), a.end());
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    }
};

// The bytes of a packet from `from` on; none when it is shorter.
Bytes tail(const Bytes& a, size_t from) { return a.size() >= from ? Bytes(a.begin() + static_cast<ptrdiff_t>(from), a.end()) : Bytes{}; }

// The basic L2CAP header is the payload length and then the channel, both low byte first: 300
// bytes for channel 0x0040 start 2c 01 40 00. Channel 1 carries signalling commands.
Bytes l2cap(uint16_t cid, Bytes payload) {
    Bytes f{static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(cid),
            static_cast<uint8_t>(cid >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

struct RadioTest : ::testing::Test {
    Host h{{0x00, 0x1a, 0x3f, 0x12, 0x34, 0x56}};
    void add(const std::string& desc) { h.bt.add_peer(BtPeerConfig::parse(desc)); }
};

// The events are read one by one with event() and not with expect(), which would skip an unwanted
// answer from the hidden peer.
TEST_F(RadioTest, InquiryFindsDiscoverablePeersWithTheirName) {
    add("addr=00:1A:3F:00:00:02,name=remote one,class=0x5a020c");
    add("addr=00:1A:3F:00:00:03,hidden");
    h.send(0x0c45, {2});  // extended inquiry results
    h.drain();
    // Inquiry with the general access code 0x9e8b33, low byte first, a length of 8 units of 1.28 s
    // and no limit on the responses.
    h.send(0x0401, {0x33, 0x8b, 0x9e, 8, 0});
    // Command Status: four parameter bytes, status 0, one command credit and the opcode 0x0401
    // with its low byte first.
    EXPECT_EQ(h.event(), (Bytes{0x0f, 4, 0, 1, 0x01, 0x04}));
    const Bytes r = h.event();
    ASSERT_EQ(r[0], 0x2f);
    // The event has a fixed size: 15 bytes of count, address, scan mode, class, clock offset and
    // signal strength, then a response field padded to 240 bytes.
    ASSERT_EQ(r.size(), 2u + 255);
    EXPECT_EQ(Bytes(r.begin() + 3, r.begin() + 9), Bytes(kPeer.begin(), kPeer.end()));
    EXPECT_EQ(Bytes(r.begin() + 11, r.begin() + 14), (Bytes{0x0c, 0x02, 0x5a}));
    // The response field starts at byte 17 with a length that counts the type byte too: 1 + 10
    // characters = 11. Type 0x09 is the complete local name.
    EXPECT_EQ(r[17], 11);
    EXPECT_EQ(r[18], 0x09);
    EXPECT_EQ(std::string(r.begin() + 19, r.begin() + 29), "remote one");
    EXPECT_EQ(h.event(), (Bytes{0x01, 1, 0})) << "the hidden peer does not answer";
}

TEST_F(RadioTest, ConnectNameFeaturesAndDisconnect) {
    add("addr=00:1A:3F:00:00:02,name=remote one");
    const uint16_t handle = h.connect(kPeer);
    EXPECT_TRUE(h.bt.peer(0)->connected_to({0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00}));
    // The refusal comes in the Command Status itself, with error 0x0b (connection already exists).
    // Reading it with event() also shows that connect() left nothing queued.
    h.send(0x0405, h.addr_params(kPeer, {0x18, 0xcc, 1, 0, 0, 0, 1}));
    EXPECT_EQ(h.event(), (Bytes{0x0f, 4, 0x0b, 1, 0x05, 0x04})) << "one ACL link per peer";
    h.send(0x0419, h.addr_params(kPeer, {1, 0, 0, 0}));
    const Bytes n = h.expect(0x07);
    EXPECT_EQ(n[2], 0);
    // The name follows the code, length, status and six address bytes. It is read as a C string
    // because the field is padded with zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&n[9])), "remote one");
    // Only the low byte of the handle is sent, with 0 above it, so these tests rely on handles
    // below 256. The last parameter asks for feature page 1, the host's features.
    h.send(0x041c, {static_cast<uint8_t>(handle), 0, 1});
    const Bytes f = h.expect(0x23);
    // Byte 5 is the page number, byte 6 the highest page and byte 7 the first feature byte, whose
    // bit 0 is simple pairing support in the host.
    EXPECT_EQ(f[5], 1);
    EXPECT_EQ(f[7] & 1, 1) << "the peer's host pairs with simple pairing";
    h.send(0x0406, {static_cast<uint8_t>(handle), 0, 0x13});
    // The request gives reason 0x13, but the side that asked is told 0x16, connection terminated
    // by the local host.
    EXPECT_EQ(h.expect(0x05), (Bytes{0x05, 4, 0, static_cast<uint8_t>(handle), 0, 0x16}));
    EXPECT_FALSE(h.bt.peer(0)->connected_to({0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00}));
    h.send(0x0406, {static_cast<uint8_t>(handle), 0, 0x13});
    EXPECT_EQ(h.event(), (Bytes{0x0f, 4, 0x02, 1, 0x06, 0x04})) << "no such link any more";
}

TEST_F(RadioTest, PagingNobodyTimesOutAndUnconnectablePeersRefuse) {
    add("addr=00:1A:3F:00:00:02,unconnectable");
    // No peer has this address, so the page ends with status 0x04, page timeout. The peer that
    // refuses gives 0x0d instead, which shows that it was reached.
    h.send(0x0405, {9, 9, 9, 9, 9, 9, 0x18, 0xcc, 1, 0, 0, 0, 1});
    EXPECT_EQ(h.expect(0x03)[2], 0x04);
    h.send(0x0405, h.addr_params(kPeer, {0x18, 0xcc, 1, 0, 0, 0, 1}));
    EXPECT_EQ(h.expect(0x03)[2], 0x0d);
    // A name request without a link has to page first and so fails with the same page timeout.
    h.send(0x0419, {9, 9, 9, 9, 9, 9, 1, 0, 0, 0});
    EXPECT_EQ(h.expect(0x07)[2], 0x04);
}

TEST_F(RadioTest, SimplePairingJustWorksThenTheKeyAuthenticates) {
    add("addr=00:1A:3F:00:00:02");
    h.send(0x0c56, {1});
    const uint16_t handle = h.connect(kPeer);
    // Authentication Requested makes the controller ask the host for a stored key (0x17). The
    // negative reply 0x040c says there is none, and that is what starts pairing.
    h.send(0x0411, {static_cast<uint8_t>(handle), 0});
    EXPECT_EQ(h.expect(0x17)[2], kPeer[0]);
    h.send(0x040c, h.addr_params(kPeer));
    h.expect(0x31);
    // IO capability 3 is no input and no output, 0 means no out-of-band data, and 0x04 asks for
    // bonding without protection against a man in the middle.
    h.send(0x042b, h.addr_params(kPeer, {3, 0, 0x04}));
    const Bytes io = h.expect(0x32);
    EXPECT_EQ(io[8], 3) << "the peer has no input and no output";
    // The controller asks for a confirmation even though neither side can show a number, and the
    // host has to answer it for the pairing to go on.
    h.expect(0x33);
    h.send(0x042c, h.addr_params(kPeer));
    EXPECT_EQ(h.expect(0x36)[2], 0) << "simple pairing complete";
    const Bytes key = h.expect(0x18);
    // After the two header bytes come six address bytes and sixteen key bytes, so the key type is
    // at 2 + 22 = 24.
    EXPECT_EQ(key[2 + 22], 0x04) << "unauthenticated combination key";
    EXPECT_EQ(h.expect(0x06), (Bytes{0x06, 3, 0, static_cast<uint8_t>(handle), 0}));
    EXPECT_TRUE(h.bt.peer(0)->has_key_for({0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00}));

    // Later authentications prove the key, or fail with another.
    for (const bool right : {true, false}) {
        h.send(0x0411, {static_cast<uint8_t>(handle), 0});
        h.expect(0x17);
        Bytes reply = h.addr_params(kPeer);
        // Bytes 8 to 23 of the notification are the key itself; the reply carries them behind the
        // address.
        reply.insert(reply.end(), key.begin() + 8, key.begin() + 24);
        // reply[10] is the fifth key byte, after six address bytes. One flipped bit must be enough
        // for status 0x05, authentication failure.
        if (!right) reply[10] ^= 1;
        h.send(0x040b, reply);
        EXPECT_EQ(h.expect(0x06)[2], right ? 0 : 0x05);
    }
}

TEST_F(RadioTest, PairingOutcomes) {
    struct Case {
        const char* peer;
        uint8_t io;      // the board's IO capability
        bool accept;     // the board's answer
        uint8_t status;  // authentication complete
        uint8_t key;     // key type notified, 0xff none
    };
    // The two IO capabilities choose the method. Yes/no on both sides compares numbers, a keyboard
    // (2) against a display types a passkey, and 3 leaves a bare confirmation. The first two
    // protect against a man in the middle and so give key type 0x05.
    const Case cases[] = {
        {"addr=00:1A:3F:00:00:02,io=yesno", 1, true, 0, 0x05},               // numeric comparison
        {"addr=00:1A:3F:00:00:02,io=yesno,confirm=no", 1, true, 0x05, 0xff},  // the peer says no
        {"addr=00:1A:3F:00:00:02", 3, false, 0x05, 0xff},                     // the board says no
        {"addr=00:1A:3F:00:00:02,io=display", 2, true, 0, 0x05},             // the board types the passkey
        {"addr=00:1A:3F:00:00:02,io=display", 2, false, 0x05, 0xff},          // ... wrongly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        // A new controller for each case keeps the link and the key of one case out of the next.
        Host b{{0x00, 0x1a, 0x3f, 0x12, 0x34, 0x56}};
        b.bt.add_peer(BtPeerConfig::parse(c.peer));
        b.send(0x0c56, {1});  // simple pairing on
        const uint16_t handle = b.connect(kPeer);
        b.send(0x0411, {static_cast<uint8_t>(handle), 0});
        b.expect(0x17);
        b.send(0x040c, b.addr_params(kPeer));
        b.expect(0x31);
        b.send(0x042b, b.addr_params(kPeer, {c.io, 0, 0x05}));
        if (c.io == 2) {
            b.expect(0x34);
            // The passkey would be on the peer's display, so the test works out the same number
            // from the two addresses.
            uint32_t v = air::confirm_value({0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00}, kPeer);
            // The modulus keeps the wrong passkey within six decimal digits: 999999 becomes 0, not
            // 1000000.
            if (!c.accept) v = (v + 1) % 1000000;
            b.send(0x042e, b.addr_params(kPeer, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                                 static_cast<uint8_t>(v >> 16), 0}));
        } else {
            const Bytes cr = b.expect(0x33);
            // The number follows the header and the address, low byte first. Three bytes are
            // enough, as 999999 is 0x0f423f.
            const uint32_t v = static_cast<uint32_t>(cr[8] | cr[9] << 8 | cr[10] << 16);
            EXPECT_EQ(v, air::confirm_value({0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00}, kPeer));
            b.send(c.accept ? 0x042c : 0x042d, b.addr_params(kPeer));
        }
        EXPECT_EQ(b.expect(0x36)[2], c.status);
        // Between the pairing result and Authentication Complete (0x06) only a key notification of
        // the expected type may come, and none where the case says 0xff. The loop also stops on an
        // empty queue, which the assertion after it tells apart.
        Bytes e;
        while ((e = b.event()).size() && e[0] != 0x06) EXPECT_TRUE(c.key != 0xff && e[0] == 0x18 && e[24] == c.key);
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e[2], c.status);
    }
}

TEST_F(RadioTest, LegacyPairingWithAPin) {
    for (const auto& [pin, status] : {std::pair<std::string, uint8_t>{"0000", 0x05}, {"1234", 0}}) {
        Host b{{0x00, 0x1a, 0x3f, 0x12, 0x34, 0x56}};
        b.bt.add_peer(BtPeerConfig::parse("addr=00:1A:3F:00:00:02,pin=1234"));
        b.send(0x0c56, {1});
        const uint16_t handle = b.connect(kPeer);
        b.send(0x0411, {static_cast<uint8_t>(handle), 0});
        b.expect(0x17);
        b.send(0x040c, b.addr_params(kPeer));
        b.expect(0x16);  // the peer has a PIN only: no simple pairing
        Bytes reply = b.addr_params(kPeer, {static_cast<uint8_t>(pin.size())});
        reply.insert(reply.end(), pin.begin(), pin.end());
        // The PIN field has a fixed sixteen bytes behind the address and the length, 23 in all.
        // For "1234" that is 4, the digits and twelve zeros.
        reply.resize(6 + 1 + 16, 0);
        b.send(0x040d, reply);
        if (status == 0) EXPECT_EQ(b.expect(0x18)[24], 0x00) << "combination key";
        EXPECT_EQ(b.expect(0x06)[2], status);
    }
}

TEST_F(RadioTest, EchoServiceOverL2cap) {
    add("addr=00:1A:3F:00:00:02,psm=0x1001");
    const uint16_t handle = h.connect(kPeer);
    h.drain();
    // Information request for the fixed channels, then connection requests
    // for an unknown PSM and for the echo service.
    h.send_acl(handle, l2cap(1, {0x0a, 1, 2, 0, 3, 0}));
    // Number of Completed Packets: one handle, and one packet done on it. It returns the buffer to
    // the host.
    EXPECT_EQ(h.expect(0x13), (Bytes{0x13, 5, 1, static_cast<uint8_t>(handle), 0, 1, 0}));
    Bytes a = h.acl();
    // Twelve bytes cover the ACL header, the L2CAP header and the signalling command's header,
    // four each.
    ASSERT_GE(a.size(), 12u);
    EXPECT_EQ(a[1] >> 4, 2) << "a first, flushable fragment";
    EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 12), (Bytes{0x0b, 1, 12, 0}));
    // A connection request names the PSM and then the sender's own channel: 0x1003 and 0x0040. The
    // refusal gives channel 0 and result 2, PSM not supported.
    h.send_acl(handle, l2cap(1, {0x02, 2, 4, 0, 0x03, 0x10, 0x40, 0x00}));
    a = h.acl();
    EXPECT_EQ(tail(a, 8), (Bytes{0x03, 2, 8, 0, 0, 0, 0x40, 0, 2, 0, 0, 0}));
    h.send_acl(handle, l2cap(1, {0x02, 3, 4, 0, 0x01, 0x10, 0x41, 0x00}));
    a = h.acl();
    // One frame carries two commands behind its headers: the connection response of 12 bytes and a
    // configuration request of 8.
    ASSERT_EQ(a.size(), 4u + 4 + 12 + 8);
    // Each side names its own channel: the service takes 0x0040 and the board has 0x0041. From
    // here on the board sends to 0x0040 and receives on 0x0041.
    EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 20), (Bytes{0x03, 3, 8, 0, 0x40, 0, 0x41, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a[20], 0x04) << "the service's own configuration request";
    h.send_acl(handle, l2cap(1, {0x04, 4, 4, 0, 0x40, 0, 0, 0}));
    a = h.acl();
    // The response names the board's channel, with no flags and result 0. The test leaves the
    // service's own configuration request unanswered, and data is echoed all the same.
    EXPECT_EQ(tail(a, 8), (Bytes{0x05, 4, 6, 0, 0x41, 0, 0, 0, 0, 0}));
    // Data bigger than one bulk packet comes back whole on the board's
    // channel, and a signalling echo request is answered.
    Bytes data(300);
    // Multiplying by the odd number 7 gives a pattern that repeats only after 256 bytes, so a lost
    // or swapped 64-byte packet shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    h.send_acl(handle, l2cap(0x0040, data));
    a = h.acl();
    EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 8), (Bytes{0x2c, 0x01, 0x41, 0x00}));
    EXPECT_EQ(tail(a, 8), data);
    h.send_acl(handle, l2cap(1, {0x08, 5, 3, 0, 'a', 'b', 'c'}));
    a = h.acl();
    EXPECT_EQ(tail(a, 8), (Bytes{0x09, 5, 3, 0, 'a', 'b', 'c'}));
    // Only the data frame on the service's channel is counted; the signalling echo is not.
    EXPECT_EQ(h.bt.peer(0)->echoed(), 1u);
}

// The host is told of the events a controller queued before it gets the
// data that came after them (here the completed-packets count of the frame
// the peer answers).
TEST_F(RadioTest, DataFollowsTheEventsQueuedBeforeIt) {
    add("addr=00:1A:3F:00:00:02,psm=0x1001");
    const uint16_t handle = h.connect(kPeer);
    h.drain();
    h.send_acl(handle, l2cap(1, {0x0a, 1, 2, 0, 3, 0}));
    Bytes buf(64);
    // Endpoint 2 is read with a raw bus call, since the NAK itself is what is being tested here.
    EXPECT_EQ(bus_in(&h.bt, 3, 2, Speed::Full, buf).hs, Handshake::Nak) << "the answer waits for the event";
    EXPECT_EQ(h.event()[0], 0x13);
    const Bytes a = h.acl();
    ASSERT_GE(a.size(), 12u);
    EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 12), (Bytes{0x0b, 1, 12, 0})) << "the information response";
}

TEST_F(RadioTest, LostAclFramesAreCountedAndStillCompleted) {
    add("addr=00:1A:3F:00:00:02");
    // The loss is set before the link is made, and connect() still succeeds: even at 100 percent,
    // paging gets through while data frames are lost.
    h.bt.set_loss(100, 5);
    const uint16_t handle = h.connect(kPeer);
    h.drain();
    h.send_acl(handle, l2cap(1, {0x08, 5, 1, 0, 'a'}));
    // A host spends a credit on each ACL packet it sends. If a lost frame gave none back, the host
    // would in the end stop sending.
    EXPECT_EQ(h.event()[0], 0x13) << "the buffer is free again";
    EXPECT_TRUE(h.acl().empty());
    EXPECT_EQ(h.bt.acl_lost(), 1u);
}

TEST_F(RadioTest, SynchronousLinksRideOnTheAclLink) {
    add("addr=00:1A:3F:00:00:02");
    const uint16_t handle = h.connect(kPeer);
    h.drain();
    // The parameters are the ACL handle, 8000 bytes a second (0x1f40) each way, any latency, voice
    // setting 0x0060, any retransmission effort and packet types 0x003f.
    Bytes sync{static_cast<uint8_t>(handle), 0, 0x40, 0x1f, 0, 0, 0x40, 0x1f, 0, 0, 0xff, 0xff, 0x60, 0, 0xff, 0x3f, 0x00};
    h.send(0x0428, sync);
    const Bytes e = h.expect(0x2c);
    EXPECT_EQ(e[2], 0);
    // The link type comes after the status, the handle and the address, at byte 11.
    EXPECT_EQ(e[11], 2) << "eSCO for eSCO packet types";
    const uint16_t sco = static_cast<uint16_t>(e[3] | e[4] << 8);
    EXPECT_NE(sco, handle);
    h.send(0x0406, {static_cast<uint8_t>(handle), 0, 0x13});
    int gone = 0;
    // Reads until the queue is empty and counts each Disconnection Complete: one for the voice
    // link and one for the ACL link under it.
    for (Bytes d; !(d = h.event()).empty();) gone += d[0] == 0x05;
    EXPECT_EQ(gone, 2) << "the voice link goes down with its ACL link";
    sync[0] = static_cast<uint8_t>(handle);
    h.send(0x0428, sync);
    // With the ACL link gone its handle is unknown (0x02), so the setup is refused at once in the
    // Command Status.
    EXPECT_EQ(h.event(), (Bytes{0x0f, 4, 0x02, 1, 0x28, 0x04}));
}

TEST_F(RadioTest, VoiceDataTravelsOnTheIsochronousEndpoints) {
    add("addr=00:1A:3F:00:00:02");
    const uint16_t handle = h.connect(kPeer);
    h.drain();
    h.send(0x0428, {static_cast<uint8_t>(handle), 0, 0x40, 0x1f, 0, 0, 0x40, 0x1f, 0, 0, 0xff, 0xff, 0x60, 0, 0xff,
                    0x3f, 0x00});
    const Bytes e = h.expect(0x2c);
    const uint16_t sco = static_cast<uint16_t>(e[3] | e[4] << 8);
    Bytes none;
    ASSERT_TRUE(control(&h.bt, 3, Speed::Full, setup_packet(0x01, 11, 2, 1, 0), none, 64));  // 17 bytes a frame
    // A voice packet starts with the handle and a one-byte length. With 48 bytes of data that
    // makes 51, exactly three isochronous packets of 17.
    Bytes pkt{static_cast<uint8_t>(sco), static_cast<uint8_t>(sco >> 8), 48};
    for (uint8_t i = 0; i < 48; ++i) pkt.push_back(i);
    for (size_t at = 0; at < pkt.size(); at += 17)
        ASSERT_EQ(bus_out(&h.bt, 3, 3, Speed::Full, {pkt.data() + at, std::min<size_t>(17, pkt.size() - at)}, false),
                  Handshake::Ack);
    EXPECT_EQ(h.bt.peer(0)->echoed(), 1u);
    Bytes back, buf(64);
    // Three frames would carry the 51 bytes; the others may come back empty, but they are
    // acknowledged and not refused.
    for (int frame = 0; frame < 8; ++frame) {
        const InResult r = bus_in(&h.bt, 3, 3, Speed::Full, buf);
        ASSERT_EQ(r.hs, Handshake::Ack);
        EXPECT_LE(r.len, 17u);
        back.insert(back.end(), buf.begin(), buf.begin() + r.len);
    }
    EXPECT_EQ(back, pkt) << "the peer sends the voice data back on the same link";
}

TEST_F(RadioTest, APeerPagesTheBoardOnceItScans) {
    // At 1'000'000 cycles a second one cycle is a microsecond, so page-after=50 falls due at t =
    // 50'000.
    struct FixedClock final : Clock {
        Cycle t = 0;
        Cycle now() const override { return t; }
        uint64_t hz() const override { return 1'000'000; }
    } clock;
    ClockEnv env(clock);
    h.bt.set_env(&env);
    add("addr=00:1A:3F:00:00:02,page-after=50,class=0x000540");
    h.send(0x0c1a, {0x02});
    h.drain();
    clock.t = 49'000;
    EXPECT_TRUE(h.event().empty());
    clock.t = 50'000;
    // Connection Request: the peer's address, its class 0x000540 with the low byte first, and link
    // type 1 for ACL.
    EXPECT_EQ(h.event(), (Bytes{0x04, 10, 0x02, 0, 0, 0x3f, 0x1a, 0, 0x40, 0x05, 0x00, 0x01}));
    h.send(0x0409, h.addr_params(kPeer, {0x01}));
    const Bytes c = h.expect(0x03);
    EXPECT_EQ(c[2], 0);
    EXPECT_TRUE(h.bt.peer(0)->connected_to({0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00}));
}

TEST_F(RadioTest, FuzzingNamesLiveLinksAndPeers) {
    add("addr=00:1A:3F:00:00:02");
    const uint16_t handle = h.connect(kPeer);
    h.drain();
    h.bt.set_fuzz(11, 400);
    int naming = 0;
    Bytes buf(16);
    // Runs until the fuzzer has nothing left and the queue is empty. The bound ends the test if
    // that never happens.
    for (int polls = 0; polls < 200000 && (h.bt.fuzz_left() || h.bt.events_pending()); ++polls) {
        const Bytes e = h.event();
        // Counts events with the live handle in bytes 3 and 4 or the peer's address anywhere.
        // Command Complete and Command Status are left out because those bytes hold credits and
        // opcodes there, which could match by chance.
        if (e.size() >= 5 && e[0] != 0x0e && e[0] != 0x0f &&
            ((e[3] == static_cast<uint8_t>(handle) && e[4] == 0) || std::search(e.begin(), e.end(), kPeer.begin(), kPeer.end()) != e.end()))
            ++naming;
    }
    EXPECT_EQ(h.bt.fuzz_left(), 0u);
    EXPECT_GT(naming, 10) << "hostile events about the link that is up";
}

TEST_F(RadioTest, ScriptActionsBringPeersAndTakeThemAway) {
    EXPECT_THROW(h.bt.action("gone 00:1A:3F:00:00:02"), std::invalid_argument) << "nobody in range yet";
    EXPECT_THROW(h.bt.action("wave"), std::invalid_argument);
    EXPECT_THROW(h.bt.action("loss 101", true), std::invalid_argument);
    h.bt.action("peer addr=00:1A:3F:00:00:02,name=late");
    // Page scan has to be on before the peer is told to page, or the board would not be listening.
    h.send(0x0c1a, {0x02});
    h.drain();
    h.bt.action("page 00:1A:3F:00:00:02");
    EXPECT_EQ(h.event()[0], 0x04) << "the new peer pages the board";
    h.send(0x0409, h.addr_params(kPeer, {0x01}));
    EXPECT_EQ(h.expect(0x03)[2], 0);
    h.bt.action("sco 00:1A:3F:00:00:02");
    EXPECT_EQ(h.event(), (Bytes{0x04, 10, 0x02, 0, 0, 0x3f, 0x1a, 0, 0x04, 0x04, 0x24, 0x02})) << "an eSCO request";
    // Behind the address go fifteen parameter bytes: two bandwidths of four, latency, voice
    // setting, retransmission effort and packet types.
    h.send(0x0429, h.addr_params(kPeer, Bytes(15, 0)));
    EXPECT_EQ(h.expect(0x2c)[2], 0);
    h.bt.action("gone 00:1A:3F:00:00:02");
    int gone = 0;
    // The reason is at byte 5, after the status and the handle. 0x08 is a connection timeout,
    // unlike the 0x13 or 0x16 of an orderly disconnect.
    for (Bytes d; !(d = h.event()).empty();) gone += d[0] == 0x05 && d[5] == 0x08;
    EXPECT_EQ(gone, 2) << "both links end with a connection timeout";
    EXPECT_EQ(h.bt.links(), 0u);
    h.send(0x0405, h.addr_params(kPeer, {0x18, 0xcc, 1, 0, 0, 0, 1}));
    EXPECT_EQ(h.expect(0x03)[2], 0x04) << "out of range";
}

// Two controllers on one air, each with its own host: inquiry, page and
// simple pairing.
struct Air final : dev::EthernetPort {
    BtController* to = nullptr;
    // The other controller handles the frame inside the sender's call, so a test can send on one
    // host and read the event on the other at once. The target must be set before the first frame.
    void transmit(std::span<const uint8_t> frame) override { to->receive(frame); }
};

struct RadioPair : ::testing::Test {
    Host a{{0x00, 0x1a, 0x3f, 0x00, 0x00, 0x0a}}, b{{0x00, 0x1a, 0x3f, 0x00, 0x00, 0x0b}};
    // The same two addresses in HCI byte order, as each host has to name the other.
    const air::Addr aa{0x0a, 0, 0, 0x3f, 0x1a, 0}, ba{0x0b, 0, 0, 0x3f, 0x1a, 0};
    Air ab, ba_air;
    RadioPair() {
        ab.to = &b.bt;
        ba_air.to = &a.bt;
        a.bt.attach(&ab);
        b.bt.attach(&ba_air);
        for (Host* h : {&a, &b}) {
            h->send(0x0c56, {1});
            // Scan enable 0x03 turns on both inquiry scan and page scan, so that each side can be
            // found and connected to.
            h->send(0x0c1a, {0x03});
            h->drain();
        }
    }
    // A pages B, which accepts; the handles on A and on B.
    std::pair<uint16_t, uint16_t> connect() {
        a.send(0x0405, a.addr_params(ba, {0x18, 0xcc, 1, 0, 0, 0, 1}));
        const Bytes req = b.expect(0x04);
        EXPECT_EQ(Bytes(req.begin() + 2, req.begin() + 8), Bytes(aa.begin(), aa.end()));
        b.send(0x0409, b.addr_params(aa, {0x01}));
        // Each controller has its own event queue, so reading B first says nothing about which
        // completion came first.
        const Bytes cb = b.expect(0x03), ca = a.expect(0x03);
        EXPECT_EQ(cb[2], 0);
        EXPECT_EQ(ca[2], 0);
        // The two handles are local to their controllers and need not be equal, so each must be
        // used with its own host.
        return {static_cast<uint16_t>(ca[3] | ca[4] << 8), static_cast<uint16_t>(cb[3] | cb[4] << 8)};
    }
    // A authenticates without a key: both hosts answer the IO capability
    // request with io and no out-of-band data.
    void start_pairing(uint16_t ha, uint8_t io) {
        a.send(0x0411, {static_cast<uint8_t>(ha), 0});
        a.expect(0x17);
        a.send(0x040c, a.addr_params(ba));
        a.expect(0x31);
        a.send(0x042b, a.addr_params(ba, {io, 0, 0x05}));
        // A's answer crosses the air and reaches B as the peer's capability (0x32). Only then is
        // B's own host asked, and its reply completes the exchange.
        EXPECT_EQ(b.expect(0x32)[8], io);
        b.expect(0x31);
        b.send(0x042b, b.addr_params(aa, {io, 0, 0x05}));
    }
};

TEST_F(RadioPair, TwoControllersInquirePageAndPair) {
    a.send(0x0401, {0x33, 0x8b, 0x9e, 1, 0});
    // A plain Inquiry Result, since this fixture does not switch on extended results.
    const Bytes r = a.expect(0x02);
    EXPECT_EQ(Bytes(r.begin() + 3, r.begin() + 9), Bytes(ba.begin(), ba.end()));

    const auto [ha, hb] = connect();
    start_pairing(ha, 1);
    const Bytes vb = b.expect(0x33), va = a.expect(0x33);
    // The events differ in bytes 2 to 7, where each names the other side, so the comparison starts
    // at the number behind the address.
    EXPECT_EQ(Bytes(va.begin() + 8, va.end()), Bytes(vb.begin() + 8, vb.end())) << "both show one number";
    a.send(0x042c, a.addr_params(ba));
    b.send(0x042c, b.addr_params(aa));
    EXPECT_EQ(a.expect(0x36)[2], 0);
    EXPECT_EQ(b.expect(0x36)[2], 0);
    const Bytes ka = a.expect(0x18), kb = b.expect(0x18);
    EXPECT_EQ(Bytes(ka.begin() + 8, ka.end()), Bytes(kb.begin() + 8, kb.end())) << "one key, authenticated";
    EXPECT_EQ(ka[24], 0x05);
    EXPECT_EQ(a.expect(0x06)[2], 0);

    // ACL data from one host reaches the other on its own handle.
    a.send_acl(ha, l2cap(0x0040, {1, 2, 3}));
    const Bytes got = b.acl();
    // The handle is 12 bits wide; the upper four bits of the second byte are packet flags and are
    // masked off.
    EXPECT_EQ(got[0] | (got[1] & 0x0f) << 8, hb);
    EXPECT_EQ(tail(got, 8), (Bytes{1, 2, 3}));

    // The peer refuses the next link: it ends the first.
    b.send(0x0406, {static_cast<uint8_t>(hb), 0, 0x13});
    EXPECT_EQ(a.expect(0x05)[5], 0x13) << "the reason the other host gave";
}

// Keyboards on both sides and no display: each host is asked for the
// passkey, and the pairing holds when both typed the same.
TEST_F(RadioPair, KeyboardsOnBothSidesTypeOnePasskey) {
    // The second round pairs again on the same two controllers. A gives a negative key reply, so a
    // key from the first round is not used.
    for (const uint32_t b_types : {123456u, 654321u}) {
        SCOPED_TRACE(b_types);
        const auto [ha, hb] = connect();
        start_pairing(ha, 2);
        for (const auto& [host, peer, passkey] : {std::tuple{&a, ba, 123456u}, std::tuple{&b, aa, b_types}}) {
            host->expect(0x34);
            // The passkey goes out as four bytes, low byte first: 123456 is 0x01e240, so 40 e2 01
            // 00.
            host->send(0x042e, host->addr_params(peer, {static_cast<uint8_t>(passkey), static_cast<uint8_t>(passkey >> 8),
                                                        static_cast<uint8_t>(passkey >> 16), 0}));
        }
        const uint8_t status = b_types == 123456u ? 0 : 0x05;
        EXPECT_EQ(a.expect(0x36)[2], status);
        EXPECT_EQ(b.expect(0x36)[2], status);
        if (status == 0) EXPECT_EQ(a.expect(0x18)[24], 0x05) << "authenticated combination key";
        EXPECT_EQ(a.expect(0x06)[2], status);
        b.send(0x0406, {static_cast<uint8_t>(hb), 0, 0x13});
        a.expect(0x05);
        // B's remaining events belong to this round. Left in the queue, they could be taken for
        // the next round's answers.
        b.drain();
    }
}

}  // namespace
}  // namespace qsim::usbtest
