// The emulated USB devices, driven transaction by transaction: the device
// core's control pipe, the mass-storage stick's transport and SCSI
// commands, the boot keyboard, the isochronous loopback device and the hub.
#include "../src/sata/image.h"
#include "../src/usb/hid.h"
#include "../src/usb/hub.h"
#include "../src/usb/iso_test.h"
#include "../src/usb/storage.h"
#include "usb_support.h"

#include <gtest/gtest.h>

namespace qsim::usbtest {
namespace {

// The sector number is added to the offset because the offset alone repeats every 256 bytes and
// would make all sectors alike. With it, sector 0 starts with 0 and sector 1 with 1.
std::unique_ptr<MassStorage> stick(uint64_t sectors = 64) {
    auto img = sata::DiskImage::memory(sectors * 512);
    for (uint64_t i = 0; i < sectors * 512; ++i) img->data()[i] = static_cast<uint8_t>(i / 512 + i);
    return std::make_unique<MassStorage>(std::move(img), Speed::High);
}

TEST(UsbDeviceCore, DescriptorReadShorterThanAskedEndsWithAShortPacket) {
    auto d = stick();
    std::vector<uint8_t> data;
    // The first read of a new device asks for 64 bytes of an 18-byte descriptor.
    ASSERT_TRUE(control(d.get(), 0, Speed::High, setup_packet(0x80, 6, 0x0100, 0, 64), data, 64));
    // All 18 bytes fit into one packet shorter than 64, and that ends the data stage although the
    // host asked for more.
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(data[0], 18);
    EXPECT_EQ(data[1], 1);
    // Byte 7 is the packet size of the control pipe, which a host needs before it can read longer
    // descriptors.
    EXPECT_EQ(data[7], 64);
    // Configuration read in 8-byte packets, cut at wLength.
    ASSERT_TRUE(control(d.get(), 0, Speed::High, setup_packet(0x80, 6, 0x0200, 0, 9), data, 8));
    ASSERT_EQ(data.size(), 9u);
    // The total length is that of the whole configuration, not of the nine bytes read: 9 for the
    // configuration, 9 for the interface and 7 for each of two endpoints.
    EXPECT_EQ(data[2] | data[3] << 8, 32);
    ASSERT_TRUE(control(d.get(), 0, Speed::High, setup_packet(0x80, 6, 0x0300, 0, 255), data, 64));
    // String 0 is the list of languages. It holds 0x0409, the language the next request asks for.
    EXPECT_EQ(data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    ASSERT_TRUE(control(d.get(), 0, Speed::High, setup_packet(0x80, 6, 0x0302, 0x0409, 255), data, 64));
    // Two header bytes and two bytes for each UTF-16 character: 2 + 2 * 14 = 30.
    EXPECT_EQ(data.size(), 2 + 2 * std::string("USB Flash Disk").size());
}

TEST(UsbDeviceCore, AddressTakesEffectAfterTheStatusStage) {
    auto d = stick();
    // The SETUP is sent by hand, so that the address can be looked at before the status stage. The
    // temporary vector lives until the end of the full expression, long enough for the span.
    ASSERT_EQ(bus_setup(d.get(), 0, Speed::High, std::span<const uint8_t, 8>(setup_packet(0, 5, 9, 0, 0).data(), 8)),
              Handshake::Ack);
    EXPECT_EQ(d->address(), 0);
    // The status stage of a request without data is an empty IN packet. It still goes to address
    // 0, or the host could not finish the request.
    EXPECT_EQ(bus_in(d.get(), 0, 0, Speed::High, {}).hs, Handshake::Ack);
    EXPECT_EQ(d->address(), 9);
    EXPECT_EQ(bus_in(d.get(), 0, 0, Speed::High, {}).hs, Handshake::Timeout) << "address 0 no longer answers";
    std::vector<uint8_t> data;
    EXPECT_TRUE(control(d.get(), 9, Speed::High, setup_packet(0x80, 8, 0, 0, 1), data, 64));
    // Configuration 0 means that the device has an address but is not configured yet.
    EXPECT_EQ(data, std::vector<uint8_t>{0});
    // A device asked at the wrong speed does not answer.
    EXPECT_FALSE(control(d.get(), 9, Speed::Full, setup_packet(0x80, 8, 0, 0, 1), data, 64));
}

TEST(UsbDeviceCore, BadRequestsStallAndTheNextSetupClearsIt) {
    auto d = stick();
    enumerate(d.get(), 3, Speed::High, 64);
    std::vector<uint8_t> data;
    // Each request is well formed but names something the stick does not have, so the stall comes
    // from the device's own checks.
    struct Case {
        const char* what;
        std::vector<uint8_t> setup;
    } cases[] = {
        {"configuration 2 does not exist", setup_packet(0x00, 9, 2, 0, 0)},
        {"no such string", setup_packet(0x80, 6, 0x0309, 0x0409, 255)},
        {"no such descriptor type", setup_packet(0x80, 6, 0x0900, 0, 255)},
        {"no such endpoint", setup_packet(0x02, 1, 0, 0x85, 0)},
        {"interface 0 has no alternate setting 1", setup_packet(0x01, 11, 1, 0, 0)},
        {"unknown class request", setup_packet(0x21, 0x42, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(control(d.get(), 3, Speed::High, c.setup, data, 64)) << c.what;
        // A stalled control pipe recovers with the next SETUP and needs no CLEAR_FEATURE. The
        // answer 1 also shows that the refused request left the configuration as it was.
        EXPECT_TRUE(control(d.get(), 3, Speed::High, setup_packet(0x80, 8, 0, 0, 1), data, 64)) << c.what;
        EXPECT_EQ(data, std::vector<uint8_t>{1}) << c.what;
    }
}

TEST(UsbDeviceCore, ClearHaltResetsTheToggleAndRepeatsAreDropped) {
    auto d = stick();
    enumerate(d.get(), 2, Speed::High, 64);
    std::vector<uint8_t> data;
    ASSERT_TRUE(control(d.get(), 2, Speed::High, setup_packet(0x02, 3, 0, 0x81, 0), data, 64));  // SET_FEATURE(HALT)
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(bus_in(d.get(), 2, 1, Speed::High, buf).hs, Handshake::Stall);
    // GET_STATUS on an endpoint returns two bytes; bit 0 of the first is the halt.
    ASSERT_TRUE(control(d.get(), 2, Speed::High, setup_packet(0x82, 0, 0, 0x81, 2), data, 64));
    EXPECT_EQ(data[0], 1) << "GET_STATUS reports the halt";
    // CLEAR_FEATURE(HALT) on endpoint 0x81. The NAK that follows shows that the pipe works again
    // and has nothing to send.
    ASSERT_TRUE(control(d.get(), 2, Speed::High, setup_packet(0x02, 1, 0, 0x81, 0), data, 64));
    EXPECT_EQ(bus_in(d.get(), 2, 1, Speed::High, buf).hs, Handshake::Nak) << "no command yet";
    // An OUT packet with the wrong toggle is a repeat: acknowledged, not taken.
    std::vector<uint8_t> junk(31, 0);
    // After enumeration the endpoint expects DATA0. A DATA1 packet looks like one sent again
    // because its ACK was lost, so it is acknowledged to let the host go on.
    EXPECT_EQ(bus_out(d.get(), 2, 2, Speed::High, junk, true), Handshake::Ack);
    EXPECT_FALSE(d->halted(0x02)) << "the bad command block was never seen";
    // The same bytes with the right toggle are taken: 31 bytes is the length of a command block,
    // but the signature is missing.
    EXPECT_EQ(bus_out(d.get(), 2, 2, Speed::High, junk, false), Handshake::Stall);
    EXPECT_TRUE(d->halted(0x02));
    EXPECT_TRUE(d->halted(0x81)) << "an invalid command block halts both pipes";
}

// Bulk-only transport against the stick, as the host's storage driver does it.
class StickTest : public ::testing::Test {
protected:
    // Each test gets a new stick at address 1, with both bulk toggles back at DATA0 like the
    // fixture's own.
    void SetUp() override {
        dev = stick(64);
        enumerate(dev.get(), 1, Speed::High, 64);
    }

    // A status of -1 means that no status block of the right length arrived. The residue is what
    // the device says it did not transfer of the length asked.
    struct Result {
        std::vector<uint8_t> data;
        uint32_t residue = 0;
        int status = -1;
        bool stalled = false;  // the data phase ended with a stall
        std::vector<uint8_t> csw;
    };

    // The host's half of the toggle protocol. Each value must change exactly when a packet is
    // acknowledged; out of step, the stick would drop the next OUT packet as a repeat.
    bool toggle_in = false, toggle_out = false;

    Handshake out(std::span<const uint8_t> p) {
        const Handshake h = bus_out(dev.get(), 1, 2, Speed::High, p, toggle_out);
        if (h == Handshake::Ack) toggle_out = !toggle_out;
        return h;
    }
    InResult in(std::span<uint8_t> buf) {
        InResult r = bus_in(dev.get(), 1, 1, Speed::High, buf);
        // A NAK, a stall or babble moves no data, so the expected toggle stays where it is.
        if (r.hs == Handshake::Ack) {
            EXPECT_EQ(r.toggle, toggle_in);
            toggle_in = !toggle_in;
        }
        return r;
    }
    // Clearing the halt sets the device's toggle back to DATA0. The host's copy has to follow, or
    // the next packet would be out of step.
    void clear_halt(uint8_t ep) {
        std::vector<uint8_t> none;
        ASSERT_TRUE(control(dev.get(), 1, Speed::High, setup_packet(0x02, 1, 0, ep, 0), none, 64));
        (ep & 0x80 ? toggle_in : toggle_out) = false;
    }

    // Runs one whole command: a 31-byte command block, the data phase if len is not 0, then the
    // status block. Stalls are cleared on the way, as the transport asks, so a test sees them only
    // in Result::stalled.
    Result run(const std::vector<uint8_t>& cdb, uint32_t len, bool to_host, const std::vector<uint8_t>& data_out = {}) {
        // The signature and the tag 0x12345678, low byte first. The stick has to return the same
        // tag in its status block.
        std::vector<uint8_t> cbw = {'U', 'S', 'B', 'C', 0x78, 0x56, 0x34, 0x12};
        // The transfer length goes low byte first: 1024 becomes 00 04 00 00. The command bytes
        // themselves carry their numbers high byte first.
        for (int i = 0; i < 4; ++i) cbw.push_back(static_cast<uint8_t>(len >> (8 * i)));
        cbw.push_back(to_host ? 0x80 : 0);
        cbw.push_back(0);
        cbw.push_back(static_cast<uint8_t>(cdb.size()));
        cbw.insert(cbw.end(), cdb.begin(), cdb.end());
        // The block has a fixed size, 15 bytes of header and room for a 16-byte command, so
        // shorter commands are padded with zeros.
        cbw.resize(31);
        Result r;
        EXPECT_EQ(out(cbw), Handshake::Ack);
        std::vector<uint8_t> buf(512);
        if (len && to_host) {
            // The phase ends when all bytes asked for are in, on a packet shorter than 512, or on
            // a stall. Any other handshake is recorded as a failure and also ends it.
            while (r.data.size() < len) {
                const InResult got = in(buf);
                if (got.hs == Handshake::Stall) {
                    r.stalled = true;
                    // The status block comes over this same pipe, so the halt has to go before it
                    // can be read.
                    clear_halt(0x81);
                    break;
                }
                EXPECT_EQ(got.hs, Handshake::Ack);
                if (got.hs != Handshake::Ack) break;
                r.data.insert(r.data.end(), buf.begin(), buf.begin() + got.len);
                if (got.len < 512) break;
            }
        } else if (len) {
            // Data goes out in packets of up to 512 bytes. A stall means that the stick wants no
            // more, and the rest is not sent.
            for (size_t at = 0; at < data_out.size(); at += 512) {
                const Handshake h = out({data_out.data() + at, std::min<size_t>(512, data_out.size() - at)});
                if (h == Handshake::Stall) {
                    r.stalled = true;
                    clear_halt(0x02);
                    break;
                }
            }
        }
        InResult c = in(buf);
        // A stall in place of the status is allowed once: the host clears it and reads again. A
        // second one fails the test.
        if (c.hs == Handshake::Stall) {
            r.stalled = true;
            clear_halt(0x81);
            c = in(buf);
        }
        EXPECT_EQ(c.hs, Handshake::Ack);
        EXPECT_EQ(c.len, 13u);
        r.csw.assign(buf.begin(), buf.begin() + c.len);
        if (c.len == 13) {
            // The status block is the signature, the tag, the residue and the status, of 4, 4, 4
            // and 1 bytes. The top residue byte is widened first so that the shift cannot reach
            // the sign bit of an int.
            r.residue = r.csw[8] | r.csw[9] << 8 | r.csw[10] << 16 | uint32_t{r.csw[11]} << 24;
            r.status = r.csw[12];
        }
        return r;
    }

    // REQUEST SENSE for 18 bytes. Returned are the sense key, the additional code and its
    // qualifier from bytes 2, 12 and 13; reading them clears them in the stick.
    std::vector<uint8_t> sense() {
        const Result r = run({0x03, 0, 0, 0, 18, 0}, 18, true);
        return {r.data[2], r.data[12], r.data[13]};
    }

    std::unique_ptr<MassStorage> dev;
};

TEST_F(StickTest, IdentifiesItselfAndItsSize) {
    std::vector<uint8_t> max_lun;
    ASSERT_TRUE(control(dev.get(), 1, Speed::High, setup_packet(0xA1, 0xFE, 0, 0, 1), max_lun, 64));
    // GET MAX LUN returns the highest unit number, not a count, so 0 means one unit.
    EXPECT_EQ(max_lun, std::vector<uint8_t>{0});
    Result r = run({0x12, 0, 0, 0, 36, 0}, 36, true);
    EXPECT_EQ(std::string(r.csw.begin(), r.csw.begin() + 4), "USBS");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[1], 0x80) << "removable";
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 16), "QSIM    ");
    r = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
    // READ CAPACITY gives the last sector and not the number of them, 63 for 64 sectors, and then
    // the sector size 0x200. Both are high byte first.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 63, 0, 0, 2, 0}));
    // The 16-byte form has an eight-byte sector number, so the low byte of 63 is at 7 and the
    // sector size fills bytes 8 to 11.
    r = run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true);
    ASSERT_EQ(r.data.size(), 32u);
    EXPECT_EQ(r.data[7], 63);
    EXPECT_EQ(r.data[10], 2);
    // MODE SENSE for all pages (0x3F). The stick has less than 192 bytes to give, so the residue
    // must make up the difference.
    r = run({0x1A, 0, 0x3F, 0, 192, 0}, 192, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.residue, 192u - r.data.size());
    EXPECT_EQ(r.data[2] & 0x80, 0) << "not write-protected";
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, false).status, 0);
}

TEST_F(StickTest, WritesReachTheImageAndReadBack) {
    std::vector<uint8_t> pattern(3 * 512);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
    // WRITE(10) has the first sector in bytes 2 to 5 and the count in bytes 7 and 8: three sectors
    // from sector 10.
    Result w = run({0x2A, 0, 0, 0, 0, 10, 0, 0, 3, 0}, 3 * 512, false, pattern);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.residue, 0u);
    // The image is compared directly, so that a wrong offset used by both write and read could not
    // go unseen.
    EXPECT_EQ(std::memcmp(dev->image().data() + 10 * 512, pattern.data(), pattern.size()), 0);
    Result r = run({0x28, 0, 0, 0, 0, 10, 0, 0, 3, 0}, 3 * 512, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, pattern);
    // The 16-byte forms reach the same sectors.
    r = run({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0}, 512, true);
    // Sector 11 is the second of the three written, bytes 512 to 1023 of the pattern.
    EXPECT_EQ(r.data, std::vector<uint8_t>(pattern.begin() + 512, pattern.begin() + 1024));
}

TEST_F(StickTest, ErrorsEndInAFailedStatusWithSense) {
    // Sense key 0x05 is an illegal request; the codes 0x20, 0x21 and 0x24 are an unknown
    // operation, an address out of range and a bad field. The read starts at the valid sector 63
    // but is two sectors long, so all of it is refused.
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t len;
        bool in;
        std::vector<uint8_t> sense;
    } cases[] = {
        {"unknown operation", {0xC7, 0, 0, 0, 0, 0}, 0, false, {0x05, 0x20, 0}},
        {"read past the end", {0x28, 0, 0, 0, 0, 63, 0, 0, 2, 0}, 1024, true, {0x05, 0x21, 0}},
        {"write past the end", {0x2A, 0, 0, 0, 0, 64, 0, 0, 1, 0}, 512, false, {0x05, 0x21, 0}},
        {"mode page not there", {0x1A, 0, 0x1C, 0, 64, 0}, 64, true, {0x05, 0x24, 0}},
    };
    for (const Case& c : cases) {
        const Result r = run(c.cdb, c.len, c.in, std::vector<uint8_t>(c.in ? 0 : c.len, 0xEE));
        EXPECT_EQ(r.status, 1) << c.what;
        // Nothing counts as transferred when a command is refused, so the residue is the full
        // length.
        EXPECT_EQ(r.residue, c.len) << c.what;
        EXPECT_EQ(sense(), c.sense) << c.what;
        EXPECT_EQ(sense(), (std::vector<uint8_t>{0, 0, 0})) << c.what << ": REQUEST SENSE clears it";
    }
    // The last sector keeps its first byte from stick(), 63 or 0x3f, so 0xEE here would be data of
    // the refused write.
    EXPECT_NE(dev->image().data()[63 * 512], 0xEE) << "nothing written past the end";
}

TEST_F(StickTest, ShortDataEndsWithAStallAndTheResidue) {
    // 36 bytes of inquiry data against 512 asked: a short packet ends it.
    Result r = run({0x12, 0, 0, 0, 36, 0}, 512, true);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.residue, 512u - 36);
    // Exactly one full packet short of what was asked: the stick stalls.
    r = run({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 1024, true);
    // The one sector fills its packet, so no short packet marks the end and the host asks again.
    // The stall is what tells it that no more will come.
    EXPECT_TRUE(r.stalled);
    EXPECT_EQ(r.data.size(), 512u);
    EXPECT_EQ(r.residue, 512u);
    // The command itself succeeded; only the residue says that less was sent than the host asked
    // for.
    EXPECT_EQ(r.status, 0);
}

TEST_F(StickTest, InjectedFaults) {
    // Sector 5 is made unreadable. The read covers sectors 4 and 5, so one good packet goes out
    // before the failure.
    dev->inject("medium", 5);
    Result r = run({0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0}, 1024, true);
    EXPECT_TRUE(r.stalled);
    EXPECT_EQ(r.data.size(), 512u) << "the good sector before the bad one";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.residue, 512u);
    // Sense key 0x03 is a medium error and code 0x11 an unrecovered read error.
    EXPECT_EQ(sense(), (std::vector<uint8_t>{0x03, 0x11, 0}));

    dev->inject("phase", 1);
    // Status 2 is a phase error: host and device disagree about the state of the transfer.
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, false).status, 2);
    dev->inject("bad-tag", 1);
    r = run({0x00, 0, 0, 0, 0, 0}, 0, false);
    // Byte 4 is the low byte of the tag that run() sends, 0x78 of 0x12345678.
    EXPECT_NE(r.csw[4], 0x78);
    // The number is a countdown: the first command after this ends normally and the second has the
    // broken signature.
    dev->inject("bad-csw", 2);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, false).status, 0);
    r = run({0x00, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_NE(std::string(r.csw.begin(), r.csw.begin() + 4), "USBS") << "signature broken on the second command";

    // A large REQUEST SENSE fails and leaves the sense for an 18-byte one.
    dev->inject("sense-limit", 0);
    EXPECT_EQ(run({0xC7, 0, 0, 0, 0, 0}, 0, false).status, 1);
    // The failed 96-byte request must not replace the sense of the unknown operation, which the
    // 18-byte request then still finds.
    EXPECT_EQ(run({0x03, 0, 0, 0, 96, 0}, 96, true).status, 1);
    EXPECT_EQ(sense(), (std::vector<uint8_t>{0x05, 0x20, 0}));

    // Bulk-only reset puts the transport back to waiting for a command.
    std::vector<uint8_t> cbw = {'U', 'S', 'B', 'C', 1, 0, 0, 0, 0, 2, 0, 0, 0x80, 0, 10, 0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    cbw.resize(31);
    // The block announces a read of one sector, 0x200 bytes. It is taken and then left with its
    // data phase still to come.
    ASSERT_EQ(out(cbw), Handshake::Ack);
    std::vector<uint8_t> none;
    ASSERT_TRUE(control(dev.get(), 1, Speed::High, setup_packet(0x21, 0xFF, 0, 0, 0), none, 64));
    std::vector<uint8_t> buf(512);
    // Without the reset, this read would return the sector. The NAK shows that the pending command
    // was dropped.
    EXPECT_EQ(in(buf).hs, Handshake::Nak);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, false).status, 0);
}

TEST_F(StickTest, BrokenStatusStagesAndBabble) {
    // A residue beyond the transfer length.
    dev->inject("bad-residue", 1);
    Result r = run({0x12, 0, 0, 0, 36, 0}, 36, true);
    EXPECT_EQ(r.status, 0);
    // The residue claimed is the whole length plus 65536, more than the command could have left
    // over.
    EXPECT_EQ(r.residue, 36u + 0x10000u);
    EXPECT_EQ(run({0x12, 0, 0, 0, 36, 0}, 36, true).residue, 0u) << "only the one command";

    // A TEST UNIT READY without data, sent by hand because run() expects the first packet after
    // the command to be the 13-byte status.
    std::vector<uint8_t> cbw = {'U', 'S', 'B', 'C', 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0x00};
    cbw.resize(31);
    std::vector<uint8_t> buf(512);
    // A zero-length packet comes ahead of the status block.
    dev->inject("zlp-csw", 1);
    ASSERT_EQ(out(cbw), Handshake::Ack);
    InResult c = in(buf);
    EXPECT_EQ(c.hs, Handshake::Ack);
    // The empty packet is acknowledged like any other and so moves the toggle on; in() checks that
    // the status block then has the next one.
    EXPECT_EQ(c.len, 0u);
    c = in(buf);
    EXPECT_EQ(c.len, 13u);
    EXPECT_EQ(buf[12], 0);

    // Babble in the data stage; the status block follows.
    dev->inject("babble", 1);
    std::vector<uint8_t> inq = {'U', 'S', 'B', 'C', 10, 0, 0, 0, 36, 0, 0, 0, 0x80, 0, 6, 0x12, 0, 0, 0, 36, 0};
    inq.resize(31);
    ASSERT_EQ(out(inq), Handshake::Ack);
    // Babble is not an acknowledged packet, so toggle_in stays as it is. The status block read
    // next has to carry that same toggle.
    EXPECT_EQ(bus_in(dev.get(), 1, 1, Speed::High, buf).hs, Handshake::Babble);
    c = in(buf);
    EXPECT_EQ(c.hs, Handshake::Ack);
    EXPECT_EQ(c.len, 13u);
    // The status block belongs to this command: byte 4 is the low byte of its tag, 10.
    EXPECT_EQ(buf[4], 10);
}

// Control/Bulk/Interrupt: the command block on the control pipe, data on
// the bulk pipes, two status bytes on the interrupt pipe.
TEST(UsbStickCbi, CommandsOnTheControlPipeAndStatusOnTheInterruptPipe) {
    // The image is filled as in stick(), which is not used because it builds the stick with the
    // default transport.
    auto img = sata::DiskImage::memory(64 * 512);
    for (uint64_t i = 0; i < 64 * 512; ++i) img->data()[i] = static_cast<uint8_t>(i / 512 + i);
    MassStorage dev(std::move(img), Speed::High, MassStorage::Transport::CBI);
    enumerate(&dev, 1, Speed::High, 64);
    std::vector<uint8_t> cfg;
    ASSERT_TRUE(control(&dev, 1, Speed::High, setup_packet(0x80, 6, 0x0200, 0, 64), cfg, 64));
    // One endpoint descriptor of 7 bytes more than the 32 of the bulk-only stick.
    ASSERT_EQ(cfg.size(), 39u);
    // The interface descriptor starts at byte 9, so its endpoint count is at 13 and its protocol
    // at 16. The third endpoint descriptor starts at 32, with its address at 34.
    EXPECT_EQ(cfg[13], 3) << "three endpoints";
    EXPECT_EQ(cfg[16], 0x00) << "interface protocol CBI";
    EXPECT_EQ(cfg[34], 0x83) << "interrupt IN endpoint";

    std::vector<uint8_t> buf(512);
    // The command goes in the data stage of a class request, padded to 12 bytes. A false result
    // would mean that the stick stalled the request itself; commands that fail are still accepted
    // here.
    auto command = [&](std::vector<uint8_t> cdb) {
        cdb.resize(12);
        return control(&dev, 1, Speed::High, setup_packet(0x21, 0, 0, 0, 12), cdb, 64);
    };
    // Anything but an ACK gives an empty vector, so a missing status cannot pass for {0, 0}.
    auto status = [&]() {
        const InResult r = bus_in(&dev, 1, 3, Speed::High, buf);
        return r.hs == Handshake::Ack ? std::vector<uint8_t>(buf.begin(), buf.begin() + r.len) : std::vector<uint8_t>{};
    };
    EXPECT_EQ(bus_in(&dev, 1, 3, Speed::High, buf).hs, Handshake::Nak) << "no status before a command";

    ASSERT_TRUE(command({0x12, 0, 0, 0, 36, 0}));
    InResult r = bus_in(&dev, 1, 1, Speed::High, buf);
    ASSERT_EQ(r.hs, Handshake::Ack);
    EXPECT_EQ(r.len, 36u);
    EXPECT_EQ(buf[2], 0) << "ANSI version 0";
    EXPECT_EQ(status(), (std::vector<uint8_t>{0, 0}));

    ASSERT_TRUE(command({0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0}));
    r = bus_in(&dev, 1, 1, Speed::High, buf);
    ASSERT_EQ(r.len, 512u);
    EXPECT_EQ(std::memcmp(buf.data(), dev.image().data() + 2 * 512, 512), 0);
    EXPECT_EQ(status(), (std::vector<uint8_t>{0, 0}));

    // A command that fails sends no data: the data pipe stalls.
    ASSERT_TRUE(command({0x28, 0, 0, 0, 0, 64, 0, 0, 1, 0}));
    EXPECT_EQ(bus_in(&dev, 1, 1, Speed::High, buf).hs, Handshake::Stall);
    // The second byte is the result, 0 for success and 1 for failure. The first marks the block as
    // the completion of a command.
    EXPECT_EQ(status(), (std::vector<uint8_t>{0, 1}));
    ASSERT_TRUE(command({0xC7}));
    // A command without data has its status ready at once; the bulk pipes play no part.
    EXPECT_EQ(status(), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(dev.sense_key(), 0x05);
    EXPECT_EQ(dev.asc(), 0x20);

    // A status stage cut short: one byte of the two.
    dev.inject("short-status", 1);
    ASSERT_TRUE(command({0xC7}));
    // One byte arrives where two are due, so a host has to check the length before it reads the
    // result.
    EXPECT_EQ(status(), (std::vector<uint8_t>{0}));
    ASSERT_TRUE(command({0xC7}));
    EXPECT_EQ(status(), (std::vector<uint8_t>{0, 1})) << "only the one command";

    // SEND DIAGNOSTIC padded with 0xff is the reset.
    ASSERT_TRUE(command({0x1D, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The reset is accepted but reports no completion, so the interrupt pipe has nothing to send.
    EXPECT_EQ(bus_in(&dev, 1, 3, Speed::High, buf).hs, Handshake::Nak);
}

TEST(UsbStickCbi, StatusEndpointOfOneByteSendsTheStatusInTwoPackets) {
    MassStorage dev(sata::DiskImage::memory(64 * 512), Speed::High, MassStorage::Transport::CBI);
    // Set before enumeration, so that the endpoint descriptor the host reads already shows the
    // size.
    dev.set_status_packet(1);
    enumerate(&dev, 1, Speed::High, 64);
    std::vector<uint8_t> cfg;
    ASSERT_TRUE(control(&dev, 1, Speed::High, setup_packet(0x80, 6, 0x0200, 0, 64), cfg, 64));
    ASSERT_EQ(cfg.size(), 39u);
    EXPECT_EQ(cfg[34], 0x83);
    EXPECT_EQ(cfg[36] | cfg[37] << 8, 1) << "wMaxPacketSize";
    std::vector<uint8_t> cdb = {0xC7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(control(&dev, 1, Speed::High, setup_packet(0x21, 0, 0, 0, 12), cdb, 64));
    std::vector<uint8_t> buf(64);
    // The two bytes of a failed status, 0 and then 1, come in packets of their own. After the
    // second the pipe is empty again.
    for (uint8_t want : {0, 1}) {
        const InResult r = bus_in(&dev, 1, 3, Speed::High, buf);
        ASSERT_EQ(r.hs, Handshake::Ack);
        ASSERT_EQ(r.len, 1u);
        EXPECT_EQ(buf[0], want);
    }
    EXPECT_EQ(bus_in(&dev, 1, 3, Speed::High, buf).hs, Handshake::Nak);
    MassStorage bulk(sata::DiskImage::memory(64 * 512), Speed::High);
    // A bulk-only stick has no status endpoint to size, and three bytes would be more than the two
    // of a status; both are refused with an exception.
    EXPECT_THROW(bulk.set_status_packet(1), std::invalid_argument);
    EXPECT_THROW(dev.set_status_packet(3), std::invalid_argument);
}

TEST(UsbStickCbi, FloppyStatusIsTheSenseCode) {
    // The last argument selects the floppy form, where the status bytes are the additional sense
    // code and its qualifier. The unknown operation gives {0x20, 0} where the other form gives {0,
    // 1}.
    MassStorage dev(sata::DiskImage::memory(64 * 512), Speed::Full, MassStorage::Transport::CBI, true);
    enumerate(&dev, 1, Speed::Full, 64);
    std::vector<uint8_t> cdb = {0xC7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(control(&dev, 1, Speed::Full, setup_packet(0x21, 0, 0, 0, 12), cdb, 64));
    std::vector<uint8_t> buf(64);
    const InResult r = bus_in(&dev, 1, 3, Speed::Full, buf);
    ASSERT_EQ(r.hs, Handshake::Ack);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.len), (std::vector<uint8_t>{0x20, 0}));
    // Control/Bulk alone has no status stage: the command pipe is all.
    MassStorage cb(sata::DiskImage::memory(64 * 512), Speed::Full, MassStorage::Transport::CB);
    enumerate(&cb, 1, Speed::Full, 64);
    EXPECT_FALSE(control(&cb, 1, Speed::Full, setup_packet(0xA1, 0xFE, 0, 0, 1), buf, 64)) << "no GET MAX LUN";
    // With this transport endpoint 3 does not exist, so it stalls; a NAK would mean a status still
    // to come.
    EXPECT_EQ(bus_in(&cb, 1, 3, Speed::Full, buf).hs, Handshake::Stall);
}

TEST(UsbStick, StandsInForAnotherDevice) {
    MassStorage dev(sata::DiskImage::memory(64 * 512), Speed::High);
    dev.set_ids(0x12d1, 0x1001, 0x0000);
    std::vector<uint8_t> d;
    // The descriptor is read at address 0, before enumeration, since a host chooses its driver by
    // these numbers. They are stored low byte first.
    ASSERT_TRUE(control(&dev, 0, Speed::High, setup_packet(0x80, 6, 0x0100, 0, 18), d, 64));
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 8, d.begin() + 14), (std::vector<uint8_t>{0xd1, 0x12, 0x01, 0x10, 0, 0}));
}

TEST(UsbStick, WriteProtectedStickRefusesWrites) {
    TempImage file(8);
    MassStorage ro(sata::DiskImage::open(file.path, false, true), Speed::High);
    enumerate(&ro, 1, Speed::High, 64);
    // A smaller host than StickTest's, for one data packet per command. It clears no stalls, so it
    // fits commands whose phases all complete.
    struct Host {
        MassStorage& d;
        bool tin = false, tout = false;
        std::vector<uint8_t> command(std::vector<uint8_t> cdb, uint32_t len, bool in, std::vector<uint8_t> out = {}) {
            std::vector<uint8_t> cbw = {'U', 'S', 'B', 'C', 1, 0, 0, 0, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                        0, 0, static_cast<uint8_t>(in ? 0x80 : 0), 0, static_cast<uint8_t>(cdb.size())};
            cbw.insert(cbw.end(), cdb.begin(), cdb.end());
            cbw.resize(31);
            EXPECT_EQ(bus_out(&d, 1, 2, Speed::High, cbw, tout), Handshake::Ack);
            tout = !tout;
            std::vector<uint8_t> buf(512), data;
            if (in && len) {
                const InResult r = bus_in(&d, 1, 1, Speed::High, buf);
                if (r.hs == Handshake::Ack) {
                    data.assign(buf.begin(), buf.begin() + r.len);
                    tin = !tin;
                }
            } else if (len) {
                // The data is accepted even though the write will be refused; the failure shows
                // only in the status block.
                EXPECT_EQ(bus_out(&d, 1, 2, Speed::High, out, tout), Handshake::Ack);
                tout = !tout;
            }
            const InResult c = bus_in(&d, 1, 1, Speed::High, buf);
            EXPECT_EQ(c.hs, Handshake::Ack);
            tin = !tin;
            data.push_back(buf[12]);  // the status comes last
            return data;
        }
    } host{ro};
    std::vector<uint8_t> mode = host.command({0x1A, 0, 0x3F, 0, 64, 0}, 64, true);
    EXPECT_EQ(mode[2], 0x80) << "write-protect bit";
    EXPECT_EQ(host.command({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, false, std::vector<uint8_t>(512, 0xEE)).back(), 1);
    // Sense key 0x07 is data protect and code 0x27 is write protected.
    EXPECT_EQ(ro.sense_key(), 0x07);
    EXPECT_EQ(ro.asc(), 0x27);
    uint8_t kept = 0;
    // Byte 512 is the first of sector 1, where the refused write would have gone.
    ro.image().read(512, &kept, 1);
    EXPECT_NE(kept, 0xEE);
}

TEST(UsbLinkFaults, CountTransactionsPerEndpoint) {
    auto d = stick();
    enumerate(d.get(), 1, Speed::High, 64);
    std::vector<uint8_t> data;
    // The second control transaction from now gets no answer, twice.
    d->add_link_fault({UsbDevice::LinkFault::Kind::Timeout, 0, 2, 2});
    // Kept in a variable because the span given to bus_setup points into it, and because the later
    // control calls send it again.
    const auto get_config = setup_packet(0x80, 8, 0, 0, 1);
    // The SETUP is the first transaction counted. The fault begins with the second, the IN that
    // follows.
    EXPECT_EQ(bus_setup(d.get(), 1, Speed::High, std::span<const uint8_t, 8>(get_config.data(), 8)), Handshake::Ack);
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(bus_in(d.get(), 1, 0, Speed::High, buf).hs, Handshake::Timeout);
    EXPECT_EQ(bus_in(d.get(), 1, 0, Speed::High, buf).hs, Handshake::Timeout);
    // A host repeats an IN that got no answer, so the device must hold the packet until it has
    // been acknowledged.
    EXPECT_EQ(bus_in(d.get(), 1, 0, Speed::High, buf).hs, Handshake::Ack) << "the data was not lost";
    // The status stage of a read is an empty OUT packet, sent as DATA1.
    EXPECT_EQ(bus_out(d.get(), 1, 0, Speed::High, {}, true), Handshake::Ack);
    // A stall on the control pipe waits for the data stage, not the SETUP.
    d->add_link_fault({UsbDevice::LinkFault::Kind::Stall, 0, 1, 1});
    // The SETUP is let through and the stall comes after it, so the request fails as a whole. The
    // next one works because the fault was for one transaction.
    EXPECT_FALSE(control(d.get(), 1, Speed::High, get_config, data, 64));
    EXPECT_TRUE(control(d.get(), 1, Speed::High, get_config, data, 64));
    // Faults on one endpoint leave the others alone; a NAK storm ends.
    d->add_link_fault({UsbDevice::LinkFault::Kind::Nak, 0x02, 1, 3});
    EXPECT_TRUE(control(d.get(), 1, Speed::High, get_config, data, 64));
    const std::vector<uint8_t> junk(31, 0);
    // Each try uses DATA0 again, since a refused packet was not taken and the toggle did not move.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bus_out(d.get(), 1, 2, Speed::High, junk, false), Handshake::Nak);
    EXPECT_EQ(bus_out(d.get(), 1, 2, Speed::High, junk, false), Handshake::Stall) << "then the device itself answers";
}

TEST(UsbKeyboard, TypedTextBecomesPressAndReleaseReports) {
    Keyboard k;
    enumerate(&k, 4, Speed::Low, 8);
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(bus_in(&k, 4, 1, Speed::Low, buf).hs, Handshake::Nak) << "nothing pressed";
    // The last character, 0x03, is Ctrl-C, so the text covers a plain key, a shifted one, Enter
    // and a control key.
    ASSERT_TRUE(k.type("aZ\n\x03"));
    EXPECT_FALSE(k.type("\xc3\xa9")) << "no key for a non-ASCII byte";
    // Pairs of modifier byte and key code: a is 4; Z is left shift (0x02) with 29; Enter is 40;
    // Ctrl-C is left control (0x01) with 6, the code of c.
    const std::array<std::array<uint8_t, 2>, 4> want = {{{0, 4}, {0x02, 29}, {0, 40}, {0x01, 6}}};
    for (const auto& w : want) {
        ASSERT_EQ(bus_in(&k, 4, 1, Speed::Low, buf).hs, Handshake::Ack);
        EXPECT_EQ(buf[0], w[0]);
        EXPECT_EQ(buf[2], w[1]);
        ASSERT_EQ(bus_in(&k, 4, 1, Speed::Low, buf).hs, Handshake::Ack);
        // A host sees keys by comparing reports. Without an empty one in between, a letter typed
        // twice would look like one key held down.
        EXPECT_EQ(buf, std::vector<uint8_t>(8, 0)) << "release";
    }
    std::vector<uint8_t> data;
    // The report descriptor belongs to the interface and not to the device, hence request type
    // 0x81. It arrives in packets of 8 bytes.
    ASSERT_TRUE(control(&k, 4, Speed::Low, setup_packet(0x81, 6, 0x2200, 0, 63), data, 8));
    EXPECT_EQ(data.size(), 63u);
    EXPECT_EQ(data[0], 0x05);
    data = {0x02};
    ASSERT_TRUE(control(&k, 4, Speed::Low, setup_packet(0x21, 9, 0x0200, 0, 1), data, 8));
    EXPECT_EQ(k.leds(), 0x02) << "SET_REPORT carries the LEDs";
}

// A clock that moves only when a test changes t. One cycle is a microsecond.
struct FakeEnv final : DeviceEnv {
    Cycle t = 0;
    Cycle now() const override { return t; }
    uint64_t hz() const override { return 1'000'000; }
};

// The isochronous loopback device in setting 1: OUT packets come back on IN
// in order, whatever toggle they were sent with.
TEST(UsbIsoLoopback, OutPacketsComeBackInOrder) {
    for (Speed speed : {Speed::High, Speed::Full}) {
        IsoLoopback d(speed);
        enumerate(&d, 5, speed, 64);
        std::vector<uint8_t> none;
        ASSERT_TRUE(control(&d, 5, speed, setup_packet(0x01, 11, 1, 0, 0), none, 64));  // SET_INTERFACE 1
        std::vector<uint8_t> buf(IsoLoopback::kMaxPacket);
        // Nothing kept: a zero-length packet, never a NAK.
        InResult r = bus_in(&d, 5, 2, speed, buf);
        EXPECT_EQ(r.hs, Handshake::Ack);
        EXPECT_EQ(r.len, 0u);
        for (uint8_t i = 0; i < 3; ++i) {
            // Length and fill byte differ for each packet, 100 bytes of 0x40, then 101 of 0x41 and
            // 102 of 0x42, so a wrong order or a cut shows up.
            const std::vector<uint8_t> p(100u + i, static_cast<uint8_t>(0x40 + i));
            // Isochronous packets are all DATA0: none is a repeat.
            EXPECT_EQ(bus_out(&d, 5, 1, speed, p, false), Handshake::Ack);
        }
        EXPECT_EQ(d.kept(), 3u);
        for (uint8_t i = 0; i < 3; ++i) {
            r = bus_in(&d, 5, 2, speed, buf);
            ASSERT_EQ(r.hs, Handshake::Ack);
            EXPECT_EQ(r.len, 100u + i);
            EXPECT_EQ(buf[0], 0x40 + i);
            EXPECT_EQ(buf[r.len - 1], 0x40 + i);
        }
        EXPECT_EQ(bus_in(&d, 5, 2, speed, buf).len, 0u);
        EXPECT_EQ(d.packets_out(), 3u);
        // Three packets with data and the two empty ones, before and after them: an empty answer
        // counts as a packet too.
        EXPECT_EQ(d.packets_in(), 5u);
        // The wrong directions and endpoints stall.
        EXPECT_EQ(bus_out(&d, 5, 2, speed, buf, false), Handshake::Stall);
    }
}

TEST(UsbIsoLoopback, LimitsOverrunsAndResets) {
    IsoLoopback d(Speed::High);
    std::vector<uint8_t> buf(IsoLoopback::kMaxPacket);
    EXPECT_EQ(bus_out(&d, 0, 1, Speed::High, buf, false), Handshake::Stall) << "not configured";
    enumerate(&d, 2, Speed::High, 64);
    // Three packets more than the device keeps. Each is still acknowledged, because isochronous
    // transfers have no way to refuse data; the loss shows only in dropped().
    for (size_t i = 0; i < IsoLoopback::kKeep + 3; ++i)
        EXPECT_EQ(bus_out(&d, 2, 1, Speed::High, buf, false), Handshake::Ack);
    EXPECT_EQ(d.kept(), IsoLoopback::kKeep);
    EXPECT_EQ(d.dropped(), 3u);
    // A host buffer smaller than the packet: babble, and the packet is gone.
    std::vector<uint8_t> small(10);
    EXPECT_EQ(bus_in(&d, 2, 2, Speed::High, small).hs, Handshake::Babble);
    // There is no retry on an isochronous pipe, so the packet that did not fit is used up and the
    // next read would get the one after it.
    EXPECT_EQ(d.kept(), IsoLoopback::kKeep - 1);
    // The device descriptor names it, and a bus reset empties it.
    std::vector<uint8_t> desc;
    ASSERT_TRUE(control(&d, 2, Speed::High, setup_packet(0x80, 6, 0x0100, 0, 18), desc, 64));
    EXPECT_EQ(desc[8] | desc[9] << 8, IsoLoopback::kVendor);
    EXPECT_EQ(desc[10] | desc[11] << 8, IsoLoopback::kProduct);
    d.bus_reset();
    EXPECT_EQ(d.kept(), 0u);
}

TEST(UsbHub, PortsPowerResetAndRouteToTheirDevices) {
    FakeEnv env;
    Hub hub(4);
    hub.set_env(&env);
    Keyboard kbd;
    // Attaching only wires the keyboard to port 3; set_present is what plugs it in, and later
    // pulls it out.
    hub.attach(3, &kbd);
    hub.set_present(3, true);
    enumerate(&hub, 1, Speed::High, 64);
    std::vector<uint8_t> data;
    ASSERT_TRUE(control(&hub, 1, Speed::High, setup_packet(0xA0, 6, 0x2900, 0, 9), data, 64));
    // Nine bytes, type 0x29, four ports, characteristics 0x0009 for power and overcurrent per
    // port, 50 units of 2 ms until power is good, 100 mA, no fixed devices and a mask of ones.
    EXPECT_EQ(data, (std::vector<uint8_t>{9, 0x29, 4, 0x09, 0, 50, 100, 0, 0xFF}));
    // The lower 16 bits are the state of the port; the upper 16 are changes, which stay set until
    // the host clears each one.
    auto port_status = [&](int p) {
        EXPECT_TRUE(control(&hub, 1, Speed::High, setup_packet(0xA3, 0, 0, static_cast<uint16_t>(p), 4), data, 64));
        return uint32_t{data[0]} | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
    };
    EXPECT_EQ(port_status(3), 0u) << "unpowered ports show nothing";
    std::vector<uint8_t> none;
    // Feature 8 is port power. The keyboard was plugged in before, but the hub reports it only
    // once the port has power.
    for (uint16_t p = 1; p <= 4; ++p) ASSERT_TRUE(control(&hub, 1, Speed::High, setup_packet(0x23, 3, 8, p, 0), none, 64));
    EXPECT_EQ(port_status(3), 0x00010301u) << "connected, powered, low speed, connect change";
    std::vector<uint8_t> bitmap(1);
    ASSERT_EQ(bus_in(&hub, 1, 1, Speed::High, bitmap).hs, Handshake::Ack);
    // Bit 0 of the bitmap stands for the hub itself, so port 3 is bit 3.
    EXPECT_EQ(bitmap[0], 1u << 3);
    // Clears feature 16, the connect change. With no change left the interrupt pipe has nothing to
    // report and sends a NAK.
    ASSERT_TRUE(control(&hub, 1, Speed::High, setup_packet(0x23, 1, 16, 3, 0), none, 64));
    EXPECT_EQ(bus_in(&hub, 1, 1, Speed::High, bitmap).hs, Handshake::Nak);
    // The keyboard would answer at address 0, but a port that is not enabled passes nothing on.
    EXPECT_EQ(bus_in(&hub, 0, 0, Speed::Low, {}).hs, Handshake::Timeout) << "not enabled yet";

    ASSERT_TRUE(control(&hub, 1, Speed::High, setup_packet(0x23, 3, 4, 3, 0), none, 64));
    EXPECT_EQ(port_status(3) & 0x10, 0x10u) << "in reset";
    // 10'000 cycles are 10 ms, after which the reset has ended and the port is enabled.
    env.t += 10'000;
    // The state gains bit 1, enabled, and the change half has bit 4, reset finished. The connect
    // change is gone because it was cleared above.
    EXPECT_EQ(port_status(3), 0x00100303u) << "enabled, reset change";
    // The keyboard gets address 5 through the hub, which keeps address 1; the hub has to pass on
    // what is not meant for itself.
    enumerate(&hub, 5, Speed::Low, 8);
    ASSERT_TRUE(control(&hub, 5, Speed::Low, setup_packet(0x80, 6, 0x0100, 0, 18), data, 8));
    EXPECT_EQ(data[7], 8) << "the keyboard answers through the hub";

    hub.set_present(3, false);
    // Only the power bit is left in the state. The changes are connect (bit 0), enable (bit 1) and
    // the reset change (bit 4), which the test has not cleared.
    EXPECT_EQ(port_status(3), 0x00130100u) << "gone: connect and enable change";
    EXPECT_EQ(bus_in(&hub, 5, 0, Speed::Low, {}).hs, Handshake::Timeout);
}

}  // namespace
}  // namespace qsim::usbtest
