// Low energy in the radio world: the pairing functions against published
// sample values, the controller's LE commands, and an emulated LE device
// that advertises, accepts a connection, pairs as responder, hands out a
// long-term key and proves it later; two LE controllers on one air.
#include "../src/usb/bluetooth.h"
#include "hci_host.h"

#include <gtest/gtest.h>

namespace qsim::usbtest {
namespace {

using Bytes = std::vector<uint8_t>;
using le::Block;

// Addresses here run least significant byte first, so these six bytes are 00:1A:3F:12:34:56. That
// is the address LeTest gives its controller in printed order; the two must agree, because pair()
// feeds this one into the confirm value.
constexpr air::Addr kBoard{0x56, 0x34, 0x12, 0x3f, 0x1a, 0x00};
constexpr air::Addr kPeer{0x07, 0x00, 0x00, 0x3f, 0x1a, 0x00};  // 00:1A:3F:00:00:07

// A value written most significant byte first, as wire order.
Block wire(const char* hex) {
    // The first hex pair lands in b[15] and the last in b[0]. Sixteen pairs are read without
    // looking for the end of the string, so hex must hold at least 32 digits.
    Block b{};
    for (size_t i = 0; i < 16; ++i) b[15 - i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return b;
}

TEST(LeCrypto, AesAndPairingFunctionsGiveTheSampleValues) {
    Block key{}, plain{};
    for (uint8_t i = 0; i < 16; ++i) {
        key[i] = i;
        plain[i] = static_cast<uint8_t>(i * 0x11);
    }
    // aes128() takes and gives its blocks first byte first, so the reversal made by wire() is
    // undone here and want[0] is 0x69 again.
    Block want = wire("69c4e0d86a7b0430d8cdb78070b4c55a");
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(le::aes128(key, plain), want);

    // The confirm sample: k 0, r, a request 07 07 10 00 00 01 01 and a
    // response 05 00 08 00 00 03 02, the initiator random (type 1) and
    // the responder public.
    const le::Command preq{0x01, 0x01, 0x00, 0x00, 0x10, 0x07, 0x07}, pres{0x02, 0x03, 0x00, 0x00, 0x08, 0x00, 0x05};
    const air::Addr ia{0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1}, ra{0xb6, 0xb5, 0xb4, 0xb3, 0xb2, 0xb1};
    EXPECT_EQ(le::c1({}, wire("5783d52156ad6f0e6388274ec6702ee0"), preq, pres, 1, ia, 0, ra),
              wire("1e1e3fef878988ead2a74dc5bef13b86"));
    // The responder's random goes before the initiator's, the same order in which pair() passes
    // srand and mrand.
    EXPECT_EQ(le::s1({}, wire("000f0e0d0c0b0a091122334455667788"), wire("010203040506070899aabbccddeeff00")),
              wire("9a1fe1f0e8b0f49b5b4216ae796da062"));
}

TEST(LeCrypto, MethodFollowsTheCapabilities) {
    using le::Method;
    // The wanted method is seen from the local side: Enter means the local user types, Display
    // that the local side shows. So {0, 2} and {2, 0} are mirror images, and only the 4/4 rows
    // need the master flag to break the tie.
    struct Case {
        uint8_t remote, local;
        bool mitm, master;
        Method want;
    } cases[] = {
        {3, 4, true, true, Method::JustWorks},   // the other side has no input or output
        {0, 2, true, true, Method::Enter},       // it shows, we type
        {2, 0, true, true, Method::Display},     // it types, we show
        {1, 1, true, false, Method::JustWorks},  // yes/no on both: just works with confirmation
        {4, 4, true, true, Method::Display},     // both keyboard and display: the master shows
        {4, 4, true, false, Method::Enter},
        {0, 2, false, true, Method::JustWorks},  // no MITM asked for
    };
    for (const Case& c : cases)
        EXPECT_EQ(le::method(c.remote, c.local, c.mitm, c.master), c.want) << int(c.remote) << "/" << int(c.local);
}

// The base is built before the member, so HciPipes gets the address of a controller not yet
// constructed and its constructor may only keep it. LE is set before enumerate(), so the host
// never sees the controller with the other setting.
struct Host : HciPipes {
    BtController bt;
    explicit Host(BtController::Addr a, bool le = true) : HciPipes(&bt), bt(a) {
        bt.set_le(le);
        enumerate(&bt, 3, Speed::Full, 64);
    }
    // The next event with this code (and LE subevent); earlier ones skipped.
    Bytes expect(uint8_t code, int sub = -1) {
        // The search stops at the first empty read or after 64 events, so a missing event fails
        // the test instead of hanging it. Events passed over are lost, hence callers must ask in
        // the order of arrival. For LE events e[2] is the subevent code.
        for (int i = 0; i < 64; ++i) {
            Bytes e = event();
            if (e.empty()) break;
            if (e[0] == code && (sub < 0 || (e.size() > 2 && e[2] == sub))) return e;
        }
        ADD_FAILURE() << "no event " << int(code) << "/" << sub;
        return {};
    }
    void drain() {
        while (!event().empty()) {}
    }
    // For commands answered by Command Complete. The opcode sits in bytes 3 and 4 of the event and
    // the return values from byte 5, so at(0) of the result is normally the status. Commands
    // answered by a status event, such as 0x200d, go through send() and expect().
    Bytes complete(uint16_t opcode, Bytes params = {}) {
        send(opcode, std::move(params));
        const Bytes e = expect(0x0e);
        EXPECT_EQ(e.size() >= 5 ? (e[3] | e[4] << 8) : 0, opcode);
        return e.size() > 5 ? Bytes(e.begin() + 5, e.end()) : Bytes{};
    }
    // A Security Manager PDU out, and the next one in.
    void smp_out(uint16_t h, Bytes pdu) {
        // The length is written as one byte with a zero above it, so a PDU must stay below 256
        // bytes. 0x0006 is the Security Manager channel.
        Bytes f{static_cast<uint8_t>(pdu.size()), 0, 0x06, 0x00};
        f.insert(f.end(), pdu.begin(), pdu.end());
        send_acl(h, f);
    }
    // The next Security Manager frame; signalling frames before it are kept.
    Bytes signalling;
    // The frame starts with four bytes of ACL header and two of L2CAP length, which puts the
    // channel at a[6] and the payload at a[8]. Each signalling frame replaces the one kept before,
    // so only the latest remains.
    Bytes smp_in() {
        Bytes a = acl();
        while (a.size() >= 9 && a[6] == 0x05) {
            signalling.assign(a.begin() + 8, a.end());
            a = acl();
        }
        if (a.size() < 9 || a[6] != 0x06) {
            ADD_FAILURE() << "no SMP frame";
            return {0};
        }
        return Bytes(a.begin() + 8, a.end());
    }
    // Asks for an interval of 0x28 to 0x38 units of 1.25 ms, that is 50 to 70 ms, and a timeout of
    // 0x2a units of 10 ms, 420 ms. The command's status event is skipped by expect(); in the
    // completion event byte 3 is the status, 4 and 5 the handle, 6 the role.
    uint16_t connect(const air::Addr& to) {
        Bytes p{0x60, 0, 0x30, 0, 0, 0};
        p.insert(p.end(), to.begin(), to.end());
        p.insert(p.end(), {0, 0x28, 0, 0x38, 0, 0, 0, 0x2a, 0, 0, 0, 0, 0});
        send(0x200d, p);
        const Bytes e = expect(0x3e, 0x01);
        EXPECT_EQ(e.at(3), 0) << "LE connection complete";
        EXPECT_EQ(e.at(6), 0) << "master";
        return static_cast<uint16_t>(e.at(4) | e.at(5) << 8);
    }
    // rand_ediv must be ten bytes, the eight of the random number first and then the two of the
    // diversifier, so that the command comes to 2 + 10 + 16 = 28 bytes. The status is at byte 2 of
    // the returned event.
    Bytes start_encryption(uint16_t h, const Bytes& rand_ediv, const Block& key) {
        Bytes p{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
        p.insert(p.end(), rand_ediv.begin(), rand_ediv.end());
        p.insert(p.end(), key.begin(), key.end());
        send(0x2019, p);
        return expect(0x08);
    }
};

Block block(const Bytes& b, size_t at) {
    Block v{};
    std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 16, v.begin());
    return v;
}

struct LeTest : ::testing::Test {
    Host h{{0x00, 0x1a, 0x3f, 0x12, 0x34, 0x56}};
    void add(const std::string& desc) { h.bt.add_peer(BtPeerConfig::parse(desc)); }

    // Legacy pairing as initiator with the temporary key tk: the STK.
    Block pair(uint16_t handle, const Block& tk, uint8_t io = 3, uint8_t auth = 0x01) {
        // The last byte asks the responder for its encryption key, which is why two key frames
        // follow once the link is encrypted. With the default io 3 and auth 1 (bonding, no MITM)
        // the method is just works.
        const le::Command preq{0x01, io, 0, auth, 16, 0, 0x01};
        h.smp_out(handle, Bytes(preq.begin(), preq.end()));
        const Bytes rsp = h.smp_in();
        EXPECT_EQ(rsp.at(0), 0x02);
        le::Command pres{};
        // The confirm covers the exact bytes of both commands, so the response is taken as
        // received, not assumed.
        std::copy_n(rsp.begin(), 7, pres.begin());
        Block mrand{};
        mrand.fill(0x5a);
        Bytes confirm{0x03};
        // Confirms are exchanged before the randoms, so each side is bound to its random before it
        // learns the other's. The initiator's address comes first in both c1 calls, whichever
        // side's random is being confirmed.
        const Block mc = le::c1(tk, mrand, preq, pres, 0, kBoard, 0, kPeer);
        confirm.insert(confirm.end(), mc.begin(), mc.end());
        h.smp_out(handle, confirm);
        const Bytes sc = h.smp_in();
        EXPECT_EQ(sc.at(0), 0x03);
        Bytes random{0x04};
        random.insert(random.end(), mrand.begin(), mrand.end());
        h.smp_out(handle, random);
        const Bytes sr = h.smp_in();
        // A peer that rejects our confirm sends Pairing Failed (0x05) instead of its random. The
        // empty block returned then is what PasskeyAndRefusals compares with.
        if (sr.at(0) != 0x04) return {};
        const Block srand = block(sr, 1);
        EXPECT_EQ(le::c1(tk, srand, preq, pres, 0, kBoard, 0, kPeer), block(sc, 1)) << "the peer's confirm";
        return le::s1(tk, srand, mrand);
    }
};

TEST_F(LeTest, WithoutLeTheControllerSaysSoAndRefusesLeCommands) {
    Host plain{{0x00, 0x1a, 0x3f, 0x12, 0x34, 0x57}, false};
    // Byte 0 is the status and the eight feature bytes follow, so at(5) is feature byte 4, where
    // bit 0x40 stands for LE.
    EXPECT_EQ(plain.complete(0x1003).at(5) & 0x40, 0);
    EXPECT_EQ(plain.complete(0x2002).at(0), 0x01);
    EXPECT_EQ(h.complete(0x1003).at(5) & 0x40, 0x40);
    EXPECT_EQ(h.complete(0x2002), (Bytes{0, 27, 0, 8}));
    h.complete(0x0c6d, {1, 1});
    // Here the status, the page and the highest page come first, so at(3) is the page's first
    // byte. The write just before set both its bits: 0x02 + 0x04 = 0x06.
    EXPECT_EQ(h.complete(0x1004, {1}).at(3), 0x06) << "host page: LE and simultaneous";
}

TEST_F(LeTest, ScanFindsTheDeviceWithItsName) {
    add("addr=00:1A:3F:00:00:07,name=le thing,le");
    add("addr=00:1A:3F:00:00:02,name=classic");
    // Parameters must go in before the scan is enabled; while scanning they are refused with 0x0c.
    // Window and interval are both 0x12, so the scan listens without a gap.
    h.complete(0x200b, {1, 0x12, 0, 0x12, 0, 0, 0});
    h.complete(0x200c, {1, 1});
    const Bytes r = h.expect(0x3e, 0x02);
    ASSERT_GE(r.size(), 13u);
    EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), Bytes(kPeer.begin(), kPeer.end()));
    const std::string data(r.begin() + 13, r.begin() + 13 + r[12]);
    EXPECT_NE(data.find("\x09le thing"), std::string::npos);
    h.drain();  // the classic peer is not heard on the advertising channels
    // Enabling again must report the device anew although the duplicate filter is on. The drain
    // above ensures that this is not a leftover report.
    h.complete(0x200c, {1, 1});
    EXPECT_EQ(h.expect(0x3e, 0x02).at(6), kPeer[0]);
}

TEST_F(LeTest, PairsThenProvesTheLongTermKeyOnALaterLink) {
    add("addr=00:1A:3F:00:00:07,le");
    uint16_t handle = h.connect(kPeer);
    const Block stk = pair(handle, {});
    // Once the board had spoken the device asked for its connection
    // parameters.
    EXPECT_EQ(h.signalling, (Bytes{0x12, 1, 8, 0, 0x18, 0, 0x28, 0, 0, 0, 0xf4, 0x01}));
    EXPECT_FALSE(h.bt.peer(0)->le()->params_answer(kBoard));
    // The answer repeats identifier 1 of the device's request and carries result 0. The request
    // had asked for 0x18 to 0x28 units, 30 to 50 ms, and a timeout of 0x01f4 units, 5 s.
    h.send_acl(handle, {6, 0, 0x05, 0, 0x13, 1, 2, 0, 0, 0});
    EXPECT_EQ(h.bt.peer(0)->le()->params_answer(kBoard), 0) << "accepted";
    EXPECT_EQ(h.start_encryption(handle, Bytes(10, 0), stk), (Bytes{0x08, 4, 0, static_cast<uint8_t>(handle), 0, 1}));
    const Bytes info = h.smp_in(), ident = h.smp_in();
    ASSERT_EQ(info.at(0), 0x06);
    ASSERT_EQ(ident.at(0), 0x07);
    ASSERT_EQ(ident.size(), 11u);
    const Block ltk = block(info, 1);
    // The frame holds the diversifier at bytes 1 and 2 and the random number at 3 to 10, but the
    // HCI command wants the random number first, so the two are swapped.
    const Bytes rand_ediv{ident.begin() + 3, ident.end()};
    Bytes ediv_rand = rand_ediv;
    ediv_rand.insert(ediv_rand.end(), ident.begin() + 1, ident.begin() + 3);
    EXPECT_TRUE(h.bt.peer(0)->le()->has_key_for(kBoard));

    h.send(0x0406, {static_cast<uint8_t>(handle), 0, 0x13});
    h.expect(0x05);
    handle = h.connect(kPeer);
    EXPECT_EQ(h.start_encryption(handle, ediv_rand, ltk).at(2), 0) << "the key it handed out";
    EXPECT_TRUE(h.bt.peer(0)->le()->encrypted_with(kBoard));
    h.send(0x0406, {static_cast<uint8_t>(handle), 0, 0x13});
    h.expect(0x05);

    handle = h.connect(kPeer);
    // This refusal leaves the link up, so the wrong key below is tried on the same handle.
    EXPECT_EQ(h.start_encryption(handle, Bytes(10, 1), ltk).at(2), 0x06) << "a diversifier it never gave";
    Block wrong = ltk;
    wrong[0] ^= 1;
    // Random number and diversifier are right, so the device finds its key and only the key bits
    // differ. start_encryption() is not used because it waits for event 0x08 and would drop the
    // disconnection event on the way.
    h.send(0x2019, [&] {
        Bytes p{static_cast<uint8_t>(handle), 0};
        p.insert(p.end(), ediv_rand.begin(), ediv_rand.end());
        p.insert(p.end(), wrong.begin(), wrong.end());
        return p;
    }());
    EXPECT_EQ(h.expect(0x05).at(5), 0x3d) << "different keys end the link";
    EXPECT_EQ(h.bt.links(), 0u);
}

TEST_F(LeTest, PasskeyAndRefusals) {
    add("addr=00:1A:3F:00:00:07,le,io=display,passkey=123456");
    add("addr=00:1A:3F:00:00:08,le,le-pairing=no");
    const uint16_t handle = h.connect(kPeer);
    // The board types what the device shows; a wrong passkey fails the
    // confirm check with reason 4.
    EXPECT_NE(pair(handle, le::tk_of(123456), 2, 0x05), Block{});
    // A second pairing starts afresh on the same link. Capability 2 is a keyboard and auth 0x05 is
    // bonding plus MITM, so against a display the passkey is typed here.
    EXPECT_EQ(pair(handle, le::tk_of(654321), 2, 0x05), Block{});

    struct Refusal {
        air::Addr to;
        Bytes request;
        Bytes answer;
    } cases[] = {
        {kPeer, {0x01, 3, 0, 1, 6, 0, 1}, {0x05, 0x06}},                          // key size below 7
        {kPeer, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x05, 0x08}},  // random without pairing
        {kPeer, {0x0c}, {0x05, 0x07}},                                             // no such command
        {{0x08, 0, 0, 0x3f, 0x1a, 0}, {0x01, 3, 0, 1, 16, 0, 1}, {0x05, 0x05}},    // pairing not supported
    };
    uint16_t other = 0;
    for (const Refusal& c : cases) {
        uint16_t hh = handle;
        // The second device is connected at its first use and the handle kept; 0 means not
        // connected yet.
        if (c.to != kPeer) hh = other ? other : (other = h.connect(c.to));
        h.smp_out(hh, c.request);
        EXPECT_EQ(h.smp_in(), c.answer);
    }
}

TEST_F(LeTest, CommandsOutOfTurnAreRefused) {
    // The command is one length byte and 31 data bytes. Its size is right here, but the length
    // byte claims 32.
    Bytes long_data(32, 0);
    long_data[0] = 32;
    h.complete(0x200c, {1, 0});
    Bytes create{0x60, 0, 0x30, 0, 0, 0, 0x0f, 0x0f, 0x0f, 0x3f, 0x1a, 0x00};
    create.resize(25, 0);
    struct Case {
        uint16_t opcode;
        Bytes params;
        uint8_t status;
    } cases[] = {
        {0x2008, long_data, 0x12},                   // more advertising data than fits
        {0x200b, {1, 0x12, 0, 0x12, 0, 0, 0}, 0x0c},  // scan parameters while scanning
        {0x200e, {}, 0x0c},                           // cancel with nothing to cancel
        {0x201a, Bytes(18, 0), 0x02},                 // a key for no link
        {0x2099, {}, 0x01},                           // no such LE command
    };
    // The rows depend on the state around them: the scan was enabled above, and no connection
    // attempt may be pending yet for the cancel to be refused.
    for (const Case& c : cases) EXPECT_EQ(h.complete(c.opcode, c.params).at(0), c.status) << std::hex << c.opcode;
    // Nobody at that address: the attempt waits, a second is refused,
    // and the cancel ends the first with "unknown connection".
    h.send(0x200d, create);
    EXPECT_EQ(h.expect(0x0f).at(2), 0);
    h.send(0x200d, create);
    EXPECT_EQ(h.expect(0x0f).at(2), 0x0c);
    EXPECT_EQ(h.complete(0x200e).at(0), 0);
    EXPECT_EQ(h.expect(0x3e, 0x01).at(3), 0x02);
}

TEST_F(LeTest, ADeviceLeavingEndsItsLinkWithATimeout) {
    add("addr=00:1A:3F:00:00:07,le");
    const uint16_t handle = h.connect(kPeer);
    EXPECT_THROW(h.bt.action("page 00:1A:3F:00:00:07"), std::invalid_argument);
    h.bt.action("gone 00:1A:3F:00:00:07");
    EXPECT_EQ(h.expect(0x05), (Bytes{0x05, 4, 0, static_cast<uint8_t>(handle), 0, 0x08}));
    EXPECT_EQ(h.bt.links(), 0u);
}

TEST(LePair, TwoControllersAdvertiseConnectAndEncrypt) {
    // One port per direction, delivering straight into the other controller's receive(). The
    // target must be set before the port is attached, and as the ports are declared before the
    // hosts they outlive them.
    struct Air final : dev::EthernetPort {
        BtController* to = nullptr;
        void transmit(std::span<const uint8_t> frame) override { to->receive(frame); }
    } ab, ba_air;
    Host a{{0x00, 0x1a, 0x3f, 0x00, 0x00, 0x0a}}, b{{0x00, 0x1a, 0x3f, 0x00, 0x00, 0x0b}};
    const air::Addr ba{0x0b, 0, 0, 0x3f, 0x1a, 0};
    ab.to = &b.bt;
    ba_air.to = &a.bt;
    a.bt.attach(&ab);
    b.bt.attach(&ba_air);
    a.complete(0x200c, {1, 0});
    // Six bytes are in use: a structure of length 5, which counts the type 0x09 (the name) and
    // four letters. The rest is padding up to the fixed 32 bytes.
    Bytes adv{6, 5, 0x09, 'b', 'e', 'e', 'f'};
    adv.resize(32, 0);
    b.complete(0x2008, adv);
    b.complete(0x200a, {1});
    const Bytes r = a.expect(0x3e, 0x02);
    EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), Bytes(ba.begin(), ba.end()));
    // The literal is split because b, e and f are hex digits and would otherwise be read as part
    // of the \x09 escape.
    EXPECT_EQ(std::string(r.begin() + 13, r.begin() + 19), std::string("\x05\x09" "beef"));

    const uint16_t ha = a.connect(ba);
    const Bytes cb = b.expect(0x3e, 0x01);
    EXPECT_EQ(cb.at(6), 1) << "slave";
    const uint16_t hb = static_cast<uint16_t>(cb.at(4) | cb.at(5) << 8);

    a.send_acl(ha, {2, 0, 0x06, 0, 0x0b, 0x01});
    // The frame arrives under b's own handle, not a's. The 0x20 in the upper handle byte marks the
    // first fragment of a frame.
    EXPECT_EQ(b.acl(), (Bytes{static_cast<uint8_t>(hb), 0x20, 6, 0, 2, 0, 0x06, 0, 0x0b, 0x01}));

    Block key{};
    key[3] = 7;
    Bytes p{static_cast<uint8_t>(ha), 0};
    p.insert(p.end(), 10, 0x11);
    p.insert(p.end(), key.begin(), key.end());
    a.send(0x2019, p);
    const Bytes req = b.expect(0x3e, 0x05);
    // The slave's host is told the random number and diversifier but not the key; 13 is 1 + 2 + 8
    // + 2. Encryption waits until that host supplies its key with 0x201a.
    EXPECT_EQ(req, (Bytes{0x3e, 13, 0x05, static_cast<uint8_t>(hb), 0, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                          0x11, 0x11}));
    Bytes rp{static_cast<uint8_t>(hb), 0};
    rp.insert(rp.end(), key.begin(), key.end());
    EXPECT_EQ(b.complete(0x201a, rp).at(0), 0);
    EXPECT_EQ(b.expect(0x08).at(5), 1);
    EXPECT_EQ(a.expect(0x08), (Bytes{0x08, 4, 0, static_cast<uint8_t>(ha), 0, 1}));

    a.send(0x2019, p);
    b.expect(0x3e, 0x05);
    b.complete(0x201b, {static_cast<uint8_t>(hb), 0});
    EXPECT_EQ(a.expect(0x08).at(2), 0x06) << "the negative reply: key missing";

    // Connected, the slave stopped advertising: a new attempt waits until
    // it advertises again.
    a.send(0x0406, {static_cast<uint8_t>(ha), 0, 0x13});
    a.expect(0x05);
    b.expect(0x05);
    // Sent by hand because connect() expects the completion event at once, and this attempt must
    // stay pending until b advertises.
    a.send(0x200d, [&] {
        Bytes c{0x60, 0, 0x30, 0, 0, 0};
        c.insert(c.end(), ba.begin(), ba.end());
        c.resize(25, 0);
        return c;
    }());
    EXPECT_EQ(a.expect(0x0f).at(2), 0);
    a.drain();
    EXPECT_EQ(a.bt.links(), 0u);
    b.complete(0x200a, {1});
    EXPECT_EQ(a.expect(0x3e, 0x01).at(3), 0);
    EXPECT_EQ(b.expect(0x3e, 0x01).at(6), 1);
}

}  // namespace
}  // namespace qsim::usbtest
