// The USB wireless adapter as its driver sees it: firmware load, commands
// and records over the bulk endpoints, joining access points, and frames
// both ways with the uplink.
#include "usb_support.h"

#include "../src/usb/wifi.h"

#include <map>

using namespace qsim;
using namespace qsim::usbtest;

namespace {

// Runs the adapter on a hand-moved microsecond clock with an uplink that records frames, and talks
// to it only as a USB host would, apart from a few direct calls that inject faults, hide access
// points or deliver frames. Firmware goes in by control requests, commands and record pieces go
// out on endpoint 2, and frames go out on endpoint 1. Answers, link status, scan results and
// received frames all come back through in(), so a test must read each expected transfer before it
// looks for the next. Most tests begin with start(), since the adapter answers no record reads
// until its firmware runs.
struct Env final : DeviceEnv {
    Cycle t = 0;
    Cycle now() const override { return t; }
    uint64_t hz() const override { return 1'000'000; }
};

// Stores its own copy of each frame the adapter sends up, because the span need not outlive the
// call.
struct Uplink final : dev::EthernetPort {
    std::vector<std::vector<uint8_t>> frames;
    void transmit(std::span<const uint8_t> f) override { frames.emplace_back(f.begin(), f.end()); }
};

// Builds a 16-byte header, made of the tag and then size, byte sum and mode as little-endian
// 32-bit values, followed by the payload. The defaults give an image the adapter accepts.
std::vector<uint8_t> firmware(uint32_t mode = 0, size_t size = 3000) {
    std::vector<uint8_t> fw = {'Q', 'Z', 'D', '1'};
    std::vector<uint8_t> payload(size);
    uint32_t sum = 0;
    // The sum takes the byte as stored, not the wider product: at i = 20 the value 261 is cut to
    // 5, and 5 is added.
    for (size_t i = 0; i < size; ++i) sum += payload[i] = static_cast<uint8_t>(i * 13 + 1);
    for (uint32_t v : {static_cast<uint32_t>(size), sum, mode})
        for (int b = 0; b < 4; ++b) fw.push_back(static_cast<uint8_t>(v >> (8 * b)));
    fw.insert(fw.end(), payload.begin(), payload.end());
    return fw;
}

constexpr uint8_t kAddr = 3;

class WifiTest : public ::testing::Test {
protected:
    WifiTest() : ad_(aps()) {
        ad_.set_env(&env_);
        ad_.attach(&uplink_);
        // Gives the device its address and configuration, which the transfers below need before
        // they can reach it at kAddr.
        enumerate(&ad_, kAddr, Speed::Full, 64);
    }

    // Position in this list is what joined() reports: 0 for the open network, 1 for the one with a
    // key.
    static std::vector<usb::WifiAdapter::AccessPoint> aps() {
        usb::WifiAdapter::AccessPoint open{"cafe", 1, {}, 60, {}, true};
        usb::WifiAdapter::AccessPoint wep{"home", 11, {1, 2, 3, 4, 5}, 90, {}, true};
        return {open, wep};
    }

    // The status byte after loading an image.
    uint8_t load(const std::vector<uint8_t>& fw) {
        // The pieces carry no offset, so they must go in order. The default image of 3016 bytes
        // goes as 1024, 1024 and 968.
        for (size_t at = 0; at < fw.size(); at += 1024) {
            std::vector<uint8_t> piece(fw.begin() + static_cast<ptrdiff_t>(at),
                                       fw.begin() + static_cast<ptrdiff_t>(std::min(fw.size(), at + 1024)));
            EXPECT_TRUE(control(&ad_, kAddr, Speed::Full, setup_packet(0x40, 0, 0, 0, static_cast<uint16_t>(piece.size())),
                                piece, 64));
        }
        std::vector<uint8_t> none;
        EXPECT_TRUE(control(&ad_, kAddr, Speed::Full, setup_packet(0x40, 2, 0, 0, 0), none, 64));
        std::vector<uint8_t> st;
        EXPECT_TRUE(control(&ad_, kAddr, Speed::Full, setup_packet(0xC0, 4, 0, 0, 1), st, 64));
        return st.empty() ? 0xff : st[0];
    }

    void out(uint8_t ep, const std::vector<uint8_t>& data) {
        // A reference, so the toggle carries over to the next transfer on this endpoint. It flips
        // after each acknowledged packet, as host and device must agree on it.
        bool& tog = toggle_[ep];
        size_t at = 0;
        do {
            const size_t n = std::min<size_t>(64, data.size() - at);
            ASSERT_EQ(bus_out(&ad_, kAddr, ep, Speed::Full, {data.data() + at, n}, tog), Handshake::Ack);
            tog = !tog;
            at += n;
            // A short packet ends the transfer. Empty data also ends here, after one empty packet.
            if (n < 64) break;
            // Data that fills its last packet needs an empty one to mark the end: 128 bytes go as
            // 64, 64 and 0.
            if (at == data.size()) {
                ASSERT_EQ(bus_out(&ad_, kAddr, ep, Speed::Full, {}, tog), Handshake::Ack);
                tog = !tog;
                break;
            }
        } while (true);
    }

    // One whole transfer from endpoint 0x81, or empty when it NAKs.
    std::vector<uint8_t> in() {
        std::vector<uint8_t> t, buf(64);
        for (;;) {
            const InResult r = bus_in(&ad_, kAddr, 1, Speed::Full, buf);
            // A NAK is fine only before the first packet, where it means nothing is waiting. In
            // the middle of a transfer it fails the check below.
            if (r.hs == Handshake::Nak && t.empty()) return t;
            EXPECT_EQ(r.hs, Handshake::Ack);
            if (r.hs != Handshake::Ack) return t;
            t.insert(t.end(), buf.begin(), buf.begin() + r.len);
            // Only a packet below 64 bytes ends the transfer, so one that is a multiple of 64 long
            // must be closed by an empty packet.
            if (r.len < 64) return t;
        }
    }

    // Fills a 16-byte block with little-endian fields: the code at 4, p0 at 6 and p2 at 10. Bytes
    // 8 and 9 stay zero.
    void cmd(uint16_t code, uint16_t p0 = 0, uint16_t p2 = 0) {
        std::vector<uint8_t> c(16, 0);
        c[4] = static_cast<uint8_t>(code);
        c[5] = static_cast<uint8_t>(code >> 8);
        c[6] = static_cast<uint8_t>(p0);
        c[7] = static_cast<uint8_t>(p0 >> 8);
        c[10] = static_cast<uint8_t>(p2);
        c[11] = static_cast<uint8_t>(p2 >> 8);
        out(2, c);
    }

    // Writes a record the way the driver does: pieces, then the commit.
    void set(uint16_t rid, const std::vector<uint8_t>& data) {
        // Counts the record's own 4-byte header, its length and id, along with the data.
        int len = static_cast<int>(data.size()) + 4;
        size_t at = 0;
        for (int seq = 0; len > 0; ++seq) {
            std::vector<uint8_t> r(16, 0);
            r[0] = 1;
            r[1] = static_cast<uint8_t>(seq);
            int n = std::min(len, 12);
            if (seq == 0) {
                // The length in 16-bit words, rounded up and without the length word itself. Five
                // data bytes make 9 with the header, which rounds to 5 words, so 4 is sent.
                const int words = (len - 1) / 2;
                r[4] = static_cast<uint8_t>(words);
                r[6] = static_cast<uint8_t>(rid);
                r[7] = static_cast<uint8_t>(rid >> 8);
                // The record header takes 4 of the first block's 12 bytes, leaving 8 for data;
                // later blocks carry 12. Twenty data bytes go as 8 and 12.
                n -= 4;
                len -= 4;
                std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), std::min<size_t>(static_cast<size_t>(n), data.size() - at), r.begin() + 8);
            } else {
                std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), std::min<size_t>(static_cast<size_t>(n), data.size() - at), r.begin() + 4);
            }
            len -= n;
            at += static_cast<size_t>(n);
            out(2, r);
        }
        // The access command 0x21 with bit 8 set, which makes it a write.
        cmd(0x121, rid);
        const std::vector<uint8_t> st = in();
        ASSERT_GE(st.size(), 10u);
        EXPECT_EQ(st[6] | st[7] << 8, rid);
        last_write_ok_ = st[2] == 0;
    }
    void set16(uint16_t rid, uint16_t v) { set(rid, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }

    // Reads a record: the access status, then its pieces.
    std::vector<uint8_t> get(uint16_t rid) {
        cmd(0x21, rid);
        const std::vector<uint8_t> st = in();
        if (st.size() < 10 || !(st[5] & 1) || (st[6] | st[7] << 8) != rid) return {};
        // The reported length includes the 4-byte record header, which the read command below
        // wants added again.
        const size_t len = static_cast<size_t>(st[8] | st[9] << 8) - 4;
        cmd(0x17, rid, static_cast<uint16_t>(len + 4));
        const std::vector<uint8_t> t = in();
        EXPECT_EQ(t.back(), 3) << "a record ends in 3";
        EXPECT_LT(t.size() % 64, 64u);
        std::vector<uint8_t> data;
        for (size_t at = 0; at < t.size() && data.size() < len; at += 64) {
            EXPECT_EQ(t[at], 3);
            // Each 64-byte packet has its own 4-byte header, and the first also holds the record
            // header. An 80-byte record thus has 56 bytes in the first packet and 24 in the
            // second.
            const size_t skip = at == 0 ? 8 : 4;
            const size_t end = std::min(t.size(), at + 64);
            // Stopping at len keeps the closing type byte out of the data.
            for (size_t i = at + skip; i < end && data.size() < len; ++i) data.push_back(t[i]);
        }
        EXPECT_EQ(data.size(), len);
        return data;
    }
    // Gives 0xffff unless the record is exactly two bytes long, so a failed read shows up as that
    // value.
    uint16_t get16(uint16_t rid) {
        const std::vector<uint8_t> v = get(rid);
        return v.size() == 2 ? static_cast<uint16_t>(v[0] | v[1] << 8) : 0xffff;
    }

    // The status of the next link-status frame.
    int link() {
        const std::vector<uint8_t> t = in();
        if (t.size() < 10 || t[0] != 2 || (t[6] | t[7] << 8) != 0xf200) return -1;
        return t[8] | t[9] << 8;
    }

    void start() {
        ASSERT_EQ(load(firmware()), 0);
        cmd(0x00);
    }

    void join(const std::string& ssid) {
        // A two-byte length and then up to 32 bytes of name, so a longer ssid would not fit.
        std::vector<uint8_t> r(34, 0);
        r[0] = static_cast<uint8_t>(ssid.size());
        std::copy(ssid.begin(), ssid.end(), r.begin() + 2);
        set(0xfc02, r);
        cmd(0x01);
        // The clock stands still unless a test moves it, so the 10 ms the join is given must be
        // added here. The link status is left unread for the caller.
        env_.t += 10'000;
    }

    Env env_;
    Uplink uplink_;
    // Declared after env_ and uplink_, whose addresses the constructor passes to it, so it is
    // destroyed before them.
    usb::WifiAdapter ad_;
    // A missing entry starts as false, which is DATA0, the right toggle for a freshly configured
    // endpoint.
    std::map<uint8_t, bool> toggle_;
    bool last_write_ok_ = false;
};

TEST_F(WifiTest, FirmwareImagesAreCheckedBeforeTheyRun) {
    std::vector<uint8_t> bad = firmware();
    // Changes the payload but not the header, so the stored sum no longer matches.
    bad.back() ^= 1;
    EXPECT_EQ(load(bad), 0x80) << "a wrong byte sum";
    EXPECT_EQ(load(firmware(2)), 0x80) << "an unknown mode";
    EXPECT_EQ(load({'Q', 'Z', 'D'}), 0x80) << "no header";
    cmd(0x21, 0xfc01);
    EXPECT_TRUE(in().empty()) << "no firmware, no answers";
    EXPECT_EQ(load(firmware()), 0x00);
    EXPECT_TRUE(ad_.firmware_running());
    EXPECT_EQ(get(0xfc01), (std::vector<uint8_t>{0x02, 0x5a, 0x44, 0, 0, 1}));

    ad_.bus_reset();
    enumerate(&ad_, kAddr, Speed::Full, 64);
    // Configuring the device again restarts its endpoints at DATA0, so the test's toggles must
    // start over too.
    toggle_.clear();
    EXPECT_FALSE(ad_.firmware_running()) << "power lost with the unplug";
    ad_.inject("fw-refuse", 1);
    EXPECT_EQ(load(firmware()), 0x80);
    EXPECT_EQ(load(firmware()), 0x00) << "only one image is refused";
}

TEST_F(WifiTest, RecordsWriteInPiecesAndReadBackChecked) {
    start();
    std::vector<uint8_t> ssid(34, 0);
    ssid[0] = 20;
    for (int i = 0; i < 20; ++i) ssid[2 + static_cast<size_t>(i)] = static_cast<uint8_t>('a' + i);
    set(0xfc02, ssid);
    EXPECT_TRUE(last_write_ok_);
    EXPECT_EQ(get(0xfc02), ssid) << "a record of three pieces each way";

    set16(0xfc03, 3);
    EXPECT_EQ(get16(0xfc03), 3);
    struct Bad {
        uint16_t rid, value;
    };
    for (const Bad& b : {Bad{0xfc03, 15}, Bad{0xfc03, 0}, Bad{0xfc82, 257}, Bad{0xfc82, 100}, Bad{0xfc83, 3000},
                         Bad{0xfc23, 4}, Bad{0xfc84, 0}, Bad{0xfd44, 2}}) {
        // Read afresh for each case, since the check is that the refused write left this very
        // value in place.
        const uint16_t before = get16(b.rid);
        set16(b.rid, b.value);
        EXPECT_FALSE(last_write_ok_) << std::hex << b.rid << " = " << std::dec << b.value;
        EXPECT_EQ(get16(b.rid), before) << "a refused value leaves the record alone";
    }
    set(0xfc24, {1, 2, 3, 4, 5});
    EXPECT_EQ(get(0xfc24), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0})) << "keys travel in whole words";

    cmd(0x21, 0xfc77);
    // Read raw because get() returns an empty vector both for an unknown record and for no answer;
    // here the answer must come, with the access bit clear.
    const std::vector<uint8_t> st = in();
    ASSERT_GE(st.size(), 10u);
    EXPECT_FALSE(st[5] & 1) << "no such record: no access bit";
    EXPECT_EQ(get16(0xfda0), 2) << "transmit buffers";
}

TEST_F(WifiTest, JoinsOnlyAMatchingNetworkWithItsKey) {
    start();
    join("home");
    EXPECT_EQ(link(), 6) << "WEP network without the key";
    EXPECT_EQ(ad_.joined(), -1);
    // Leaving without having joined queues no status frame: the next link() already reads the
    // result of the second try.
    cmd(0x02);
    set(0xfc24, {1, 2, 3, 4, 6});
    // Turns encryption on. It stays on for the third try, where only the key changes.
    set16(0xfc28, 1);
    cmd(0x01);
    env_.t += 10'000;
    EXPECT_EQ(link(), 6) << "a wrong key";
    cmd(0x02);
    set(0xfc24, {1, 2, 3, 4, 5});
    cmd(0x01);
    env_.t += 10'000;
    EXPECT_EQ(link(), 1);
    EXPECT_EQ(get(0xfd42), (std::vector<uint8_t>{0x02, 0x51, 0, 0, 0, 2}));
    EXPECT_EQ(get16(0xfc03), 11) << "the network's channel";
    EXPECT_EQ(get(0xfd43)[0], 90) << "its quality";

    ad_.set_present("home", false);
    EXPECT_EQ(link(), 2) << "the access point went away";
    ad_.set_present("home", true);
    env_.t += 1;
    EXPECT_EQ(link(), 1) << "and came back";

    cmd(0x02);
    EXPECT_EQ(link(), 2);
    // Encryption goes off again before the open network is tried.
    set16(0xfc28, 0);
    join("");
    EXPECT_EQ(link(), 1) << "any open network";
    EXPECT_EQ(ad_.joined(), 0);
}

TEST_F(WifiTest, ScanListsTheAccessPointsHeard) {
    start();
    cmd(0x01);
    ad_.set_present("cafe", false);
    cmd(0x11, 0xf101);
    std::vector<uint8_t> t = in();
    // Reassemble the pieces as the driver does.
    std::vector<uint8_t> f;
    // A packet holds at most 60 bytes after its 4-byte header, so the 70-byte frame needs more
    // than one, and each gives its own byte count at offset 2.
    for (size_t at = 0; at < t.size(); at += 64) {
        ASSERT_EQ(t[at], 2);
        const size_t n = t[at + 2] | t[at + 3] << 8;
        ASSERT_LE(at + 4 + n, t.size());
        f.insert(f.end(), t.begin() + static_cast<ptrdiff_t>(at + 4), t.begin() + static_cast<ptrdiff_t>(at + 4 + n));
    }
    // An 8-byte frame header and a single 62-byte entry: the hidden network is not listed.
    ASSERT_EQ(f.size(), 8u + 62u);
    EXPECT_EQ(f[2] | f[3] << 8, 0xf101);
    const uint8_t* r = f.data() + 8;
    EXPECT_EQ(r[0], 11);
    EXPECT_EQ(r[4], 90);
    EXPECT_EQ(r[14], 0x11) << "infrastructure, privacy";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 18), r[16]), "home");
    EXPECT_EQ(r[53], 0x96);
}

TEST_F(WifiTest, FramesGoBothWaysOnlyWhileJoined) {
    start();
    std::vector<uint8_t> eth = {0x52, 0x55, 10, 0, 2, 2, 0x02, 0x5a, 0x44, 0, 0, 1, 0x08, 0x00};
    for (int i = 0; i < 40; ++i) eth.push_back(static_cast<uint8_t>(i));
    auto framed = [](const std::vector<uint8_t>& e) {
        // The driver's framing, with the pad byte when it would be a
        // multiple of 64 bytes.
        std::vector<uint8_t> t = {0xAA, 0xAA, 3, 0, 0, 0};
        t.insert(t.end(), e.begin() + 12, e.end());
        // The framing adds 9 bytes, so a 119-byte frame would make 128 and gets a pad, for 129.
        // The pad sits before the addresses and is not counted in the length.
        if ((e.size() + 9) % 64 == 0) t.push_back(0);
        t.insert(t.end(), e.begin(), e.begin() + 12);
        // High byte first. The length covers the 6 bytes put in front and the frame without its
        // two addresses: 48 for the 54-byte frame.
        t.push_back(static_cast<uint8_t>((e.size() - 6) >> 8));
        t.push_back(static_cast<uint8_t>(e.size() - 6));
        t.push_back(0);
        return t;
    };
    out(1, framed(eth));
    EXPECT_TRUE(uplink_.frames.empty()) << "not joined";
    join("cafe");
    // Besides checking the join, this takes the status frame off the endpoint, so that in() below
    // finds received frames first.
    ASSERT_EQ(link(), 1);
    out(1, framed(eth));
    std::vector<uint8_t> padded = eth;
    padded.resize(119, 0x33);  // 119 + 9 = 128
    out(1, framed(padded));
    ASSERT_EQ(uplink_.frames.size(), 2u);
    EXPECT_EQ(uplink_.frames[0], eth);
    EXPECT_EQ(uplink_.frames[1], padded);

    // Down: one frame for the adapter, one for someone else, one broadcast.
    std::vector<uint8_t> down = {0x02, 0x5a, 0x44, 0, 0, 1, 0x52, 0x55, 10, 0, 2, 2, 0x08, 0x06, 9, 8, 7};
    ad_.receive(down);
    std::vector<uint8_t> other = down;
    other[5] = 9;
    ad_.receive(other);
    std::vector<uint8_t> bcast = down;
    std::fill_n(bcast.begin(), 6, 0xff);
    ad_.receive(bcast);
    for (const auto& want : {down, bcast}) {
        const std::vector<uint8_t> t = in();
        // Eight bytes of link header with the frame type, 3 of payload, a 24-byte trailer and a
        // closing type byte.
        ASSERT_EQ(t.size(), 8u + 3u + 24u + 1u);
        EXPECT_EQ(t.back(), 1);
        // Leaves out the closing type byte, so trailer fields can be found by counting back from
        // n: the addresses at n - 14 and the length at n - 2.
        const size_t n = t.size() - 1;
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + 12, t.begin() + static_cast<ptrdiff_t>(n - 14)));
        EXPECT_EQ(t[6], 0x08);
        EXPECT_EQ(t[7], 0x06);
        EXPECT_EQ(t[8], 9);
        EXPECT_EQ(t[n - 1], 3) << "payload length";
    }
    EXPECT_TRUE(in().empty()) << "the frame for another station is not passed on";

    // At a fragmentation threshold of 256, 1000 bytes come in 5 fragments.
    set16(0xfc82, 256);
    down.resize(14 + 1000, 0x44);
    ad_.receive(down);
    size_t total = 0;
    for (int frag = 0; frag < 5; ++frag) {
        const std::vector<uint8_t> t = in();
        ASSERT_GT(t.size(), 33u);
        const size_t n = t.size() - 1;
        EXPECT_EQ(t[n - 24] & 15, frag);
        EXPECT_EQ((t[n - 15] & 0x04) != 0, frag < 4) << "more fragments";
        // The lengths count payload only, without the link header, so the five must add up to
        // exactly 1000.
        total += static_cast<size_t>(t[n - 2] << 8 | t[n - 1]);
    }
    EXPECT_EQ(total, 1000u);
    EXPECT_TRUE(in().empty());
}

TEST_F(WifiTest, FaultyRecordAnswers) {
    start();
    // The count picks which read goes wrong, here the second. The faulty answers are read with
    // cmd() and in(), as get() would return an empty vector for each of them.
    ad_.inject("rid-short", 2);
    EXPECT_EQ(get16(0xfc03), 6) << "the first read is fine";
    cmd(0x21, 0xfc03);
    EXPECT_EQ(in().size(), 6u) << "the second is short";
    ad_.inject("rid-wrong", 1);
    cmd(0x21, 0xfc03);
    const std::vector<uint8_t> st = in();
    ASSERT_GE(st.size(), 10u);
    EXPECT_EQ(st[6] | st[7] << 8, 0xfc04);
    ad_.inject("rid-silent", 1);
    cmd(0x21, 0xfc03);
    EXPECT_TRUE(in().empty());
    EXPECT_EQ(get16(0xfc03), 6) << "and then it answers again";
    ad_.inject("junk", 1);
    int transfers = 0;
    while (!in().empty()) ++transfers;
    // The loop stops at the first NAK, so this counts every junk transfer queued.
    EXPECT_EQ(transfers, 6);
}

}  // namespace
