/*
 * Drives the Ethernet MAC model from both sides: as a driver through its registers and descriptor
 * rings, and as a cable through attached ports and socket or user-mode back-ends. Time stands
 * still until a test sets the fake clock's t and calls advance, so the usual step is to jump to
 * next_event and advance to it. The fixture's open prepares the rings and switches the receiver
 * on; post, take and buffer then hand out descriptors, deliver frames and read back what landed in
 * memory. The pacing tests swap the cable for one that notes times. The back-end tests leave the
 * rings unopened and watch frames through a recorder.
 */
#include "../src/devices/emac.h"
#include "../src/net/backend.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

namespace qsim::devtest {
namespace {

using dev::EthernetMac;

// These are offsets into the device window, as rd and wr take them. kBase is added only where a
// register holds a full address, such as the ring bases.
constexpr uint32_t kBase = 0x10080000, kRxConfig = 0x00, kMaxRx = 0x04, kMdio = 0x14, kMacMask = 0x18,
                   kMacStatus = 0x1C, kMacControl = 0x2C, kMatch = 0x58;
constexpr uint32_t kDmaConfig = 0x2400, kDmaStatus = 0x2420, kDmaMask = 0x2424, kDmaSelect = 0x2428,
                   kDmaState = 0x242C;
// The run bit is at +0 of kRx and kTx, the status at +4 and the ring base at +0x10. A descriptor
// takes 8 bytes, so 104 receive descriptors fill 0x340 bytes and end exactly where kTxRing begins.
constexpr uint32_t kRx = 0x2500, kTx = 0x2580, kRxRing = 0x2800, kTxRing = 0x2B40;
// Flags in a descriptor's first word, below the length in the upper half. Setting kOwn hands the
// descriptor to the engine, which clears it when done; kWrap sends the engine back to descriptor
// 0.
constexpr uint32_t kOwn = 0x8000, kEop = 0x4000, kSop = 0x2000, kWrap = 0x1000;
constexpr int kIrq = 16;

// The span is only a view, so the bytes are copied to outlive the call.
struct Sink final : dev::EthernetPort {
    std::vector<std::vector<uint8_t>> frames;
    void transmit(std::span<const uint8_t> f) override { frames.emplace_back(f.begin(), f.end()); }
};

// len must be at least 14, because the header is written without a check. The fill value starts at
// byte 14, which lets tests number their frames with it.
std::vector<uint8_t> frame(const std::array<uint8_t, 6>& dst, size_t len, uint8_t fill = 0xA5) {
    std::vector<uint8_t> f(len, fill);
    std::copy(dst.begin(), dst.end(), f.begin());
    for (int i = 0; i < 6; ++i) f[6 + static_cast<size_t>(i)] = static_cast<uint8_t>(0x10 + i);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

constexpr std::array<uint8_t, 6> kStation = {0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
constexpr std::array<uint8_t, 6> kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The MAC is built from clock, irqs and mem, so they must stay declared ahead of it: members are
// constructed in order of declaration.
class EmacTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem{1 << 20};
    EthernetMac mac{"emac0", kBase, kIrq, false, clock, irqs, mem};
    Sink wire;

    void SetUp() override { mac.attach(&wire); }
    uint32_t rd(uint32_t off) { return mac.read(off, 4); }
    void wr(uint32_t off, uint32_t v) { mac.write(off, v, 4); }

    // Runs a management frame to completion as the driver does.
    uint16_t mdio(bool read, int phy, int reg, uint16_t value = 0) {
        // The PHY address starts at bit 23, the register at bit 18, and the low half carries the
        // value. Reading register 1 of PHY 1 gives 0x60020000 | 0x800000 | 0x40000 = 0x60860000.
        wr(kMdio, (read ? 0x60020000u : 0x50020000u) | unsigned(phy) << 23 | unsigned(reg) << 18 | value);
        EXPECT_NE(mac.next_event(), kNever);
        // Takes the next event to be the end of this frame, so no earlier event may be pending
        // when mdio is called. The clock stays moved on afterwards.
        clock.t = mac.next_event();
        mac.advance(clock.t);
        EXPECT_EQ(rd(kMacStatus) & 1, 1u);
        // Writing 1 clears the completion bit, so the check in the next call sees its own frame
        // and not this one.
        wr(kMacStatus, 1);
        return static_cast<uint16_t>(rd(kMdio));
    }

    // The driver's open: rings at their window addresses, everything on.
    void open(int rx_buffers = 4) {
        wr(kRx + 0x10, kBase + kRxRing);
        wr(kTx + 0x10, kBase + kTxRing);
        // Every descriptor starts out not owned, so the engine can use only those posted below.
        for (int i = 0; i < 104; ++i) {
            const uint32_t w0 = 1538u << 16 | (i == 103 ? kWrap : 0);
            wr(kRxRing + 8 * i, w0);
            wr(kRxRing + 8 * i + 4, 0);
        }
        // Buffers are posted before the channel is switched on, so it finds owned descriptors at
        // once.
        for (int i = 0; i < rx_buffers; ++i) post(i);
        wr(kRx + 8, 2);
        wr(kTx + 8, 2);
        wr(kMacControl, 1);
        wr(kDmaConfig, 1);
        wr(kRxConfig, 0x460);
        // 0x602 is 1538, the same as the buffer length in the descriptors.
        wr(kMaxRx, 0x602);
        wr(kRx, 1);
        wr(kDmaMask, 6);
        // One second is far beyond the 50 ms that negotiation takes.
        clock.t += clock.f;  // negotiation done
    }
    // The address goes in first, since the engine may use the descriptor once kOwn is set. Buffers
    // are 0x800 apart, which leaves room for 1538 bytes, and the last one ends at 0x35000, below
    // the transmit data at 0x40000.
    void post(int i) {
        wr(kRxRing + 8 * i + 4, 0x1000u + 0x800u * unsigned(i));
        wr(kRxRing + 8 * i, 1538u << 16 | kOwn | (i == 103 ? kWrap : 0));
    }
    // The last four address bytes go in the first word, the first two in the second along with bit
    // 16, which makes the entry valid. kStation becomes 0xDEADBEEF and 0x10000.
    void set_match(int i, const std::array<uint8_t, 6>& a) {
        wr(kMatch + 8 * i, uint32_t{a[2]} << 24 | uint32_t{a[3]} << 16 | uint32_t{a[4]} << 8 | a[5]);
        wr(kMatch + 8 * i + 4, 0x10000u | uint32_t{a[0]} << 8 | a[1]);
    }
    // A frame from the cable, and the time the line takes to carry it.
    void take(const std::vector<uint8_t>& f) {
        mac.receive(f);
        // Runs only events due within 1 ms of the current time, a window that moves along with the
        // clock. A full frame needs about 123 us at 100 Mbit/s, so it gets through, while a cable
        // pull set for seconds later is not brought forward.
        while (mac.next_event() != kNever && mac.next_event() <= clock.t + clock.f / 1000) {
            // An event may already be due, and the clock must not run backwards.
            clock.t = std::max(clock.t, mac.next_event());
            mac.advance(clock.t);
        }
    }
    std::vector<uint8_t> buffer(int i, size_t len) {
        auto* p = mem.ram.data() + 0x1000 + 0x800 * i;
        return {p, p + len};
    }
};

TEST_F(EmacTest, ManagementFramesReachThePhyAtAddressOneOnly) {
    // The MAC's own mask and bit 2 of the DMA mask must both be set for a finished management
    // frame to raise the line.
    wr(kMacMask, 1);
    wr(kDmaMask, 4);
    clock.t = clock.f;
    wr(kMdio, 0x60020000u | 1u << 23 | 1u << 18);
    EXPECT_FALSE(irqs.level[kIrq]) << "a frame takes time";
    // A management frame is 64 bits with its preamble, so 25.6 us means a 2.5 MHz management
    // clock; 25.6 us times 270 MHz is 6912 cycles.
    EXPECT_EQ(mac.next_event() - clock.t, 6912u) << "25.6 us at 270 MHz";
    clock.t = mac.next_event();
    mac.advance(clock.t);
    EXPECT_TRUE(irqs.level[kIrq]);
    EXPECT_EQ(rd(kDmaStatus), 4u);
    wr(kMacStatus, 1);
    EXPECT_FALSE(irqs.level[kIrq]);
    EXPECT_EQ(rd(kMdio) & 0xFFFF, 0x7809u | 0x20 | 0x4) << "link up and negotiation complete after 50 ms";

    // With no PHY to drive the data line, a read returns all ones.
    EXPECT_EQ(mdio(true, 2, 1), 0xFFFF) << "nothing at address 2";
    EXPECT_EQ(mdio(true, 1, 4), 0x01E1);
    EXPECT_EQ(mdio(true, 1, 5), 0x45E1);
    mac.inject("phy=absent");
    EXPECT_EQ(mdio(true, 1, 1), 0xFFFF);
    // kMacMask is still set, so only the DMA mask can be holding the line low here.
    wr(kDmaMask, 0);
    wr(kMdio, 0x60020000u | 1u << 23);
    clock.t = mac.next_event();
    mac.advance(clock.t);
    EXPECT_FALSE(irqs.level[kIrq]) << "the DMA mask gates the MAC interrupt";
}

TEST_F(EmacTest, PhyLinkIsLatchedLowAndFollowsNegotiationAndForcedModes) {
    clock.t = clock.f;
    EXPECT_TRUE(mdio(true, 1, 1) & 4);
    mac.inject("down");
    mac.inject("up");
    // The first read returns the latched drop and releases the latch. The second shows the present
    // state, still down because the link is negotiating; after another 100 ms the link is up.
    EXPECT_FALSE(mdio(true, 1, 1) & 4) << "the drop is latched until read";
    EXPECT_FALSE(mdio(true, 1, 1) & 4) << "negotiating again";
    clock.t += clock.f / 10;
    EXPECT_TRUE(mdio(true, 1, 1) & 4);

    // A partner that only does 10 half: forced 100 full has no link,
    // forced 10 half has; negotiation finds 10 half.
    mac.inject("partner=0x21");
    clock.t += clock.f / 10;
    EXPECT_TRUE(mac.phy().link_up());
    EXPECT_FALSE(mac.phy().full_duplex());
    // 0x2100 selects 100 Mbit/s and full duplex with negotiation off, so the PHY cannot fall back
    // to what the partner offers.
    mdio(false, 1, 0, 0x2100);
    EXPECT_FALSE(mac.phy().link_up());
    mdio(false, 1, 0, 0x0000);
    EXPECT_TRUE(mac.phy().link_up());
    // Bit 15 is the reset. It reads back as 0, and the defaults return: 100 Mbit/s, negotiation
    // on, full duplex.
    mdio(false, 1, 0, 0x8000);
    EXPECT_EQ(mdio(true, 1, 0), 0x3100) << "reset clears itself";
}

TEST_F(EmacTest, ReceivedFrameIsPaddedCheckedAndDescribed) {
    open();
    take(frame(kBroadcast, 42));
    const uint32_t w0 = rd(kRxRing);
    EXPECT_EQ(w0 & (kOwn | kSop | kEop | 0x1F), kSop | kEop);
    EXPECT_EQ((w0 >> 16) & 0xFFF, 66u) << "2 pad bytes, 60 frame bytes, 4 FCS bytes";
    const std::vector<uint8_t> got = buffer(0, 66);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);
    // The two pad bytes put the destination address at offset 2, so later checks add 2 to every
    // frame offset.
    EXPECT_EQ(got[2], 0xFF);
    // Byte 45 lies past the 42 bytes sent, so it must be zero and not the 0xA5 fill.
    EXPECT_EQ(got[2 + 45], 0) << "padding to 60 bytes";
    // The check sequence of the 60 bytes, low byte first; a correct FCS
    // makes the CRC over frame and FCS the fixed residue.
    uint32_t crc = 0xFFFFFFFF;
    // Starts after the two pad bytes, which the check sequence does not cover.
    for (size_t i = 2; i < 66; ++i) {
        crc ^= got[i];
        // 0u - (crc & 1) is all ones or zero, so the polynomial is applied only when the bit
        // shifted out is 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    EXPECT_EQ(crc, 0xDEBB20E3u);
    EXPECT_EQ(rd(kRx + 4) & 2, 2u);
    EXPECT_TRUE(irqs.level[kIrq]);
    wr(kDmaSelect, 0x100);
    EXPECT_EQ(rd(kDmaState), 1u << 1) << "receive index 1";
    // The same base is written again, so the state can change only if the write resets the index.
    wr(kRx + 0x10, kBase + kRxRing);
    EXPECT_EQ(rd(kDmaState), 1u << 1) << "writing the ring base keeps the index";
}

TEST_F(EmacTest, FilterTakesBroadcastMatchesAndModes) {
    // Four of the seven frames below are taken, so eight descriptors do not run out.
    open(8);
    constexpr std::array<uint8_t, 6> other = {0x02, 0, 0, 0, 0, 9}, group = {0x01, 0, 0x5E, 0, 0, 1};
    struct Case {
        std::array<uint8_t, 6> dst;
        uint32_t rx_config;
        bool station_entry;
        bool taken;
    } cases[] = {
        {kBroadcast, 0x460, false, true},
        {kStation, 0x460, false, false},
        {kStation, 0x460, true, true},
        {other, 0x460, true, false},
        {other, 0x468, true, true},   // promiscuous
        {group, 0x460, true, false},
        {group, 0x462, true, true},   // all multicast
    };
    // The MAC's counter runs on across the cases, so this keeps the expected total; a refused
    // frame must leave it unchanged.
    uint64_t taken = 0;
    for (const Case& c : cases) {
        wr(kRxConfig, c.rx_config);
        // Clears the valid bit, or the station entry of an earlier case would still match.
        wr(kMatch + 4, 0);
        if (c.station_entry) set_match(0, kStation);
        take(frame(c.dst, 64));
        taken += c.taken;
        EXPECT_EQ(mac.counters().rx_frames, taken) << int(c.dst[0]) << " config " << std::hex << c.rx_config;
    }
}

TEST_F(EmacTest, RingExhaustionStopsTheChannelUntilRefill) {
    // The first frame uses the only posted descriptor. The second finds descriptor 1 not owned,
    // which stops the channel while the frame waits in the FIFO.
    open(1);
    take(frame(kBroadcast, 100, 1));
    take(frame(kBroadcast, 100, 2));
    EXPECT_EQ(rd(kRx) & 1, 0u) << "no owned descriptor: channel stopped";
    EXPECT_EQ(rd(kRx + 4) & 6, 6u);
    post(1);
    // Setting the run bit again delivers the waiting frame within the write itself; the clock does
    // not move before the buffer is read.
    wr(kRx, 1);
    EXPECT_EQ(buffer(1, 20)[2 + 14], 2) << "the waiting frame lands after the refill";
    for (int i = 0; i < 20; ++i) take(frame(kBroadcast, 100));
    // The refill emptied the FIFO, so it can hold kRxFifo of the 20 new frames. The rest are
    // dropped and counted.
    EXPECT_EQ(mac.counters().rx_no_desc, 20u - EthernetMac::kRxFifo);
}

// A back-end hands over the 45 fragments of a largest UDP datagram in one
// go; they come off the line one frame time apart, so a driver that answers
// each interrupt a little later and posts its buffers again loses none of
// them with only 13 descriptors.
TEST_F(EmacTest, BurstFromTheBackEndArrivesWholeAtLineRate) {
    open(0);
    constexpr int kRing = 13, kBurst = 45;
    // kWrap on descriptor 12 cuts the ring to 13 entries; the others from open stay unused.
    for (int i = 0; i < kRing; ++i) {
        wr(kRxRing + 8 * i + 4, 0x1000u + 0x800u * unsigned(i));
        wr(kRxRing + 8 * i, 1538u << 16 | kOwn | (i == kRing - 1 ? kWrap : 0));
    }
    wr(kRx, 1);
    const Cycle start = clock.t;
    // All the frames are handed over at the same clock time, each filled with its own number so
    // that order and loss show.
    for (int k = 0; k < kBurst; ++k) mac.receive(frame(kBroadcast, 1514, static_cast<uint8_t>(k)));
    std::vector<int> got;
    int next = 0;
    // With no interrupt pending, time jumps to the next event. Otherwise the body acts as the
    // driver's poll.
    while (static_cast<int>(got.size()) < kBurst) {
        if (!irqs.level[kIrq]) {
            const Cycle ev = mac.next_event();
            // If frames were lost, this ends the loop, and the size check below reports it.
            if (ev == kNever) break;
            clock.t = std::max(clock.t, ev);
            mac.advance(clock.t);
            continue;
        }
        // A frame takes about 123 us on the line, so one or two land during each delay, far fewer
        // than the 13 descriptors.
        clock.t += clock.f / 5000;  // the driver's poll runs 200 us after the interrupt
        mac.advance(clock.t);
        // Acknowledged before the ring is walked, so that a frame landing afterwards raises the
        // interrupt again.
        wr(kRx + 4, 7);
        // Walks on from the last position until a descriptor the engine still owns. Each one read
        // is handed back at once, so the walk ends after one round at most.
        for (uint32_t w0; !((w0 = rd(kRxRing + 8 * next)) & kOwn); next = (next + 1) % kRing) {
            // 2 pad bytes, 1514 frame bytes and 4 FCS bytes.
            EXPECT_EQ(w0 >> 16 & 0xFFF, 1520u);
            got.push_back(buffer(next, 20)[2 + 14]);
            wr(kRxRing + 8 * next, 1538u << 16 | kOwn | (next == kRing - 1 ? kWrap : 0));
        }
        wr(kRx, 1);
    }
    ASSERT_EQ(got.size(), size_t{kBurst});
    for (int k = 0; k < kBurst; ++k) EXPECT_EQ(got[size_t(k)], k) << "frames in order";
    EXPECT_EQ(mac.counters().rx_no_desc, 0u);
    // 1538 bytes of line time for each frame at 100 Mbit/s.
    EXPECT_GE(clock.t - start, Cycle{kBurst - 1} * 1538 * 8 * clock.f / 100'000'000);
}

TEST_F(EmacTest, ReceiveErrorBits) {
    open(4);
    // The injected error applies to one frame only, as the second descriptor shows.
    mac.inject("rxerr=0x2");
    take(frame(kBroadcast, 64));
    take(frame(kBroadcast, 64));
    take(frame(kBroadcast, 1600));
    EXPECT_EQ(rd(kRxRing) & 0x1F, 0x2u);
    EXPECT_EQ(rd(kRxRing + 8) & 0x1F, 0u) << "the next frame is clean";
    EXPECT_EQ(rd(kRxRing + 16) & 0x1F, 0x10u) << "longer than the maximum receive length";
}

TEST_F(EmacTest, TransmitGathersBuffersAndStalls) {
    open();
    const std::vector<uint8_t> f = frame(kBroadcast, 100);
    std::copy(f.begin(), f.begin() + 30, mem.ram.begin() + 0x40000);
    std::copy(f.begin() + 30, f.end(), mem.ram.begin() + 0x41000);
    // One frame in two buffers.
    wr(kTxRing, 30u << 16 | kOwn | kSop | 0x100);
    wr(kTxRing + 4, 0x40000);
    // The lengths 30 and 70 add up to the 100-byte frame; kSop marks its first buffer and kEop its
    // last.
    wr(kTxRing + 8, 70u << 16 | kOwn | kEop | 0x100);
    wr(kTxRing + 12, 0x41000);
    // open leaves the transmit channel off, so the descriptors can be filled in freely until this
    // write starts it.
    wr(kTx, 1);
    ASSERT_EQ(wire.frames.size(), 1u);
    EXPECT_EQ(wire.frames[0], f);
    EXPECT_EQ(rd(kTxRing) & kOwn, 0u);
    EXPECT_EQ(mac.tx_index(), 2u);
    EXPECT_EQ(rd(kTx + 4) & 2, 2u);

    mac.inject("txstall");
    wr(kTxRing + 16, 60u << 16 | kOwn | kSop | kEop | 0x100);
    wr(kTxRing + 20, 0x40000);
    wr(kTx, 1);
    EXPECT_EQ(rd(kTxRing + 16) & kOwn, kOwn) << "a stalled engine leaves it owned";
    mac.inject("txgo");
    // The second frame may have to wait for the line, so it is sent at an event and not by the
    // inject call.
    clock.t = std::max(clock.t, mac.next_event());
    mac.advance(clock.t);
    EXPECT_EQ(wire.frames.size(), 2u);
}

// Queues `count` frames of `len` bytes on the transmit ring and runs the
// engine; the emulated times at which they reach the cable.
struct TimedSink final : dev::EthernetPort {
    // Held by reference, so transmit reads the time at which each frame leaves.
    const FakeClock& clock;
    std::vector<Cycle> at;
    explicit TimedSink(const FakeClock& c) : clock(c) {}
    void transmit(std::span<const uint8_t>) override { at.push_back(clock.t); }
};

class EmacPacingTest : public EmacTest {
protected:
    TimedSink timed{clock};
    // Replaces the base SetUp, so frames go to timed and wire stays empty.
    void SetUp() override { mac.attach(&timed); }
    // All descriptors share one buffer, since only the times matter. kWrap on the last brings the
    // engine back to descriptor 0, so a later call works only after the earlier frames have all
    // been sent.
    void queue(int count, uint32_t len) {
        for (int i = 0; i < count; ++i)
            wr(kTxRing + 8 * i, len << 16 | kOwn | kSop | kEop | 0x100 | (i == count - 1 ? kWrap : 0));
        for (int i = 0; i < count; ++i) wr(kTxRing + 8 * i + 4, 0x40000);
        wr(kTx, 1);
    }
    void run_until_sent(size_t count) {
        // The guard bounds the loop should events keep coming without a frame being sent.
        for (int guard = 0; timed.at.size() < count && guard < 10000; ++guard) {
            const Cycle ev = mac.next_event();
            if (ev == kNever) break;
            clock.t = std::max(clock.t, ev);
            mac.advance(clock.t);
        }
    }
    // Counts 8 bytes of preamble, the frame, 4 of FCS and 12 of gap. For 1514 bytes at 100 Mbit/s
    // that is 1538 * 8 = 12304 bits, or 33220 cycles at 270 MHz after truncation. Multiplying
    // before dividing keeps the precision.
    Cycle frame_cycles(uint32_t len, uint64_t rate) const { return Cycle{8} * (8 + len + 4 + 12) * clock.f / rate; }
};

TEST_F(EmacPacingTest, TransmitKeepsToTheNegotiatedLineRate) {
    const struct {
        uint16_t bmcr;  // 0: negotiated 100 Mbit/s full duplex
        uint64_t rate;
    } modes[] = {{0, 100'000'000}, {0x2100, 100'000'000}, {0x0100, 10'000'000}};
    // The negotiated mode has to come first, because open writes nothing to the PHY and would
    // leave a forced mode in place.
    for (const auto& m : modes) {
        SCOPED_TRACE(m.bmcr);
        timed.at.clear();
        open();
        if (m.bmcr) mdio(false, 1, 0, m.bmcr);
        // Read after mdio, which moves the clock.
        const Cycle start = clock.t;
        queue(8, 1514);
        EXPECT_EQ(timed.at.size(), 1u) << "one frame at a time";
        EXPECT_EQ(rd(kTxRing + 8) & kOwn, kOwn) << "the next waits for the line";
        run_until_sent(8);
        ASSERT_EQ(timed.at.size(), 8u);
        EXPECT_EQ(timed.at[0], start);
        for (size_t k = 1; k < 8; ++k) EXPECT_EQ(timed.at[k] - timed.at[k - 1], frame_cycles(1514, m.rate));
        // Short frames are padded to the minimum on the line.
        const Cycle last = timed.at.back();
        // Waits until the last long frame has left the line, so that the short pair starts on an
        // idle one.
        clock.t = last + frame_cycles(1514, m.rate);
        mac.advance(clock.t);
        timed.at.clear();
        queue(2, 20);
        run_until_sent(2);
        ASSERT_EQ(timed.at.size(), 2u);
        // The 20-byte frame counts as 60, which makes 84 bytes of line time.
        EXPECT_EQ(timed.at[1] - timed.at[0], frame_cycles(60, m.rate));
    }
}

TEST_F(EmacPacingTest, HalfDuplexSharesTheLineWithReceive) {
    open(8);
    mdio(false, 1, 0, 0x2000);  // 100 Mbit/s, half duplex, no negotiation
    const Cycle start = clock.t;
    // The incoming frame is handed over first and so claims the line; the transmitter finds it
    // busy at the same clock time.
    mac.receive(frame(kBroadcast, 1514));
    queue(1, 1514);
    EXPECT_TRUE(timed.at.empty()) << "the transmitter defers to the frame coming in";
    run_until_sent(1);
    ASSERT_EQ(timed.at.size(), 1u);
    EXPECT_EQ(timed.at[0], start + frame_cycles(1514, 100'000'000));
    // A frame arriving while one leaves waits for the line as well.
    mac.receive(frame(kBroadcast, 64));
    const uint64_t before = mac.counters().rx_frames;
    // One cycle before the sent frame has cleared the line, the receive count must not have moved.
    clock.t = timed.at[0] + frame_cycles(1514, 100'000'000) - 1;
    mac.advance(clock.t);
    EXPECT_EQ(mac.counters().rx_frames, before);
    clock.t = mac.next_event();
    mac.advance(clock.t);
    EXPECT_EQ(mac.counters().rx_frames, before + 1);

    // In full duplex both directions run at once.
    mdio(false, 1, 0, 0x2100);
    timed.at.clear();
    // A second of idle time makes sure nothing from the half-duplex part still holds the line.
    clock.t += clock.f;
    mac.receive(frame(kBroadcast, 1514));
    queue(1, 1514);
    EXPECT_EQ(timed.at.size(), 1u);
}

TEST_F(EmacTest, ControlBitsClearThemselves) {
    wr(kMacControl, 8 | 1);
    wr(kRxConfig, 0x460);
    // Bit 0 enables and bit 1 disables. Neither remains set after this write, while bit 3 is an
    // ordinary bit and stays.
    wr(kMacControl, 8 | 2);
    EXPECT_EQ(rd(kMacControl), 8u) << "disable clears enable and itself";
    wr(kMacControl, 4);
    EXPECT_EQ(rd(kMacControl), 0u);
    EXPECT_EQ(rd(kRxConfig), 0u) << "soft reset reinitialises the MAC registers";
}

TEST_F(EmacTest, WireFaultsAndTimedCablePulls) {
    open(8);
    mac.inject("loss=1");
    take(frame(kBroadcast, 64));
    EXPECT_EQ(mac.counters().rx_frames, 0u);
    mac.inject("loss=0,dup=1");
    take(frame(kBroadcast, 64));
    // The duplicated frame counts twice; the lost one before it did not count at all.
    EXPECT_EQ(mac.counters().rx_frames, 2u);
    // The times are absolute on the emulated clock, not counted from this call. Loss and
    // duplication stay set until changed, so dup is switched off first.
    mac.inject("dup=0,down@3s,up@4s");
    clock.t = 3 * clock.f;
    mac.advance(clock.t);
    take(frame(kBroadcast, 64));
    EXPECT_EQ(mac.counters().rx_link_down, 1u);
    clock.t = 4 * clock.f;
    mac.advance(clock.t);
    // After the cable returns, the link has to negotiate again before it takes frames.
    clock.t += clock.f / 10;
    take(frame(kBroadcast, 64));
    EXPECT_EQ(mac.counters().rx_frames, 3u);
    EXPECT_THROW(mac.inject("loss=2"), std::invalid_argument);
    EXPECT_THROW(mac.inject("melt"), std::invalid_argument);
}

// Two MACs on the socket back-end in one process: the first binds the path
// and relays; frames cross in both directions.
TEST(EmacBackend, SocketJoinsTwoMacs) {
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem;
    char dir[] = "/tmp/qsim-net-XXXXXX";
    // mkdtemp writes the final name into dir, so dir must be a writable array and path is built
    // only afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/seg";
    clock.t = clock.f;  // links negotiated
    EthernetMac a{"a", kBase, kIrq, false, clock, irqs, mem}, b{"b", kBase, kIrq, false, clock, irqs, mem};
    struct Recorder final : dev::FrameRecorder {
        std::vector<std::vector<uint8_t>> seen;
        void record(Cycle, std::span<const uint8_t> f) override { seen.emplace_back(f.begin(), f.end()); }
    } rec_a, rec_b;
    a.set_recorder(&rec_a);
    b.set_recorder(&rec_b);
    {
        // The order matters: the first back-end binds the path and becomes the hub that the second
        // one joins. The scope closes both before the directory is removed.
        auto ba = net::make_backend("socket,path=" + path, a, clock);
        auto bb = net::make_backend("socket,path=" + path, b, clock);
        a.attach(ba.get());
        b.attach(bb.get());
        clock.t += 1000;
        ba->advance(clock.t);  // the hub learns the peer from its greeting
        ba->transmit(frame(kBroadcast, 60, 7));
        bb->transmit(frame(kBroadcast, 80, 8));
        clock.t += 100000;
        bb->advance(clock.t);
        ba->advance(clock.t);
        // A burst longer than the host queues for an unread socket arrives
        // whole and in order once the peer reads.
        for (int k = 0; k < 60; ++k) ba->transmit(frame(kBroadcast, 1514, static_cast<uint8_t>(k)));
        // The rounds give 10 million cycles, about 37 ms, against some 7.4 ms of line time for 60
        // full frames. b itself is advanced too, as it takes frames in at line rate.
        for (int round = 0; round < 100; ++round) {
            clock.t += 100000;
            ba->advance(clock.t);
            bb->advance(clock.t);
            b.advance(clock.t);
        }
    }
    // One short frame and then the burst of 60, which is why the loop below looks at index k + 1.
    ASSERT_EQ(rec_b.seen.size(), 61u);
    EXPECT_EQ(rec_b.seen[0], frame(kBroadcast, 60, 7));
    for (int k = 0; k < 60; ++k) EXPECT_EQ(rec_b.seen[size_t(k) + 1], frame(kBroadcast, 1514, static_cast<uint8_t>(k)));
    ASSERT_EQ(rec_a.seen.size(), 1u);
    EXPECT_EQ(rec_a.seen[0], frame(kBroadcast, 80, 8));
    ::unlink(path.c_str());
    ::rmdir(dir);
}

// A socket path that names a file, such as an image a board runs on, is
// neither joined nor taken over as a hub left from an earlier run: the
// back-end is refused and the file stays.
TEST(EmacBackend, SocketPathOverAFileIsRefused) {
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem;
    EthernetMac mac{"emac0", kBase, kIrq, false, clock, irqs, mem};
    char dir[] = "/tmp/qsim-net-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/disk.img";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // back-end looks at the path.
    std::ofstream(path) << "an image";
    try {
        net::make_backend("socket,path=" + path, mac, clock);
        ADD_FAILURE() << "a file was taken for a socket";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path + " is a file, not a socket"), std::string::npos) << e.what();
    }
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an image");
    ::unlink(path.c_str());
    // rmdir succeeds only on an empty directory, so it fails if anything was left behind.
    EXPECT_EQ(::rmdir(dir), 0) << "no socket file of its own was left";
}

// The user-mode back-end's gateway answers an ARP request for 10.0.2.2.
TEST(EmacBackend, UserModeGatewayAnswersArp) {
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem;
    EthernetMac mac{"emac0", kBase, kIrq, false, clock, irqs, mem};
    struct Recorder final : dev::FrameRecorder {
        std::vector<std::vector<uint8_t>> seen;
        void record(Cycle, std::span<const uint8_t> f) override { seen.emplace_back(f.begin(), f.end()); }
    } rec;
    mac.set_recorder(&rec);
    clock.t = clock.f;
    auto user = net::make_backend("user", mac, clock);
    // The request comes from 10.0.2.15. Its operation code is at bytes 20 and 21, the sender's IP
    // address at 28 and the wanted address at 38.
    std::vector<uint8_t> arp = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06,
                                0, 1, 0x08, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 1, 10, 0, 2, 15,
                                0, 0, 0, 0, 0, 0, 10, 0, 2, 2};
    arp.resize(60);
    user->transmit(arp);
    clock.t += clock.f / 100;
    user->advance(clock.t);
    ASSERT_FALSE(rec.seen.empty());
    const std::vector<uint8_t>& r = rec.seen.back();
    ASSERT_GE(r.size(), 42u);
    EXPECT_EQ(r[12], 0x08);
    EXPECT_EQ(r[13], 0x06);
    EXPECT_EQ(r[21], 2) << "an ARP reply";
    // In the reply the gateway is the sender, so its own address stands at byte 28.
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 28, r.begin() + 32), (std::vector<uint8_t>{10, 0, 2, 2}));
    // Port 99999 is beyond 65535, and a socket back-end needs a path.
    EXPECT_THROW(net::check_backend("user,hostfwd=tcp::99999-:7"), std::invalid_argument);
    EXPECT_THROW(net::check_backend("socket"), std::invalid_argument);
}

// A DHCP discover from the board's address, 02:00:00:00:00:01.
std::vector<uint8_t> dhcp_discover() {
    // Ethernet, IPv4, UDP and BOOTP headers, then the 4-byte cookie and 4 bytes of options: 286
    // bytes in all. That makes the IP length 272, stored as 0x01 0x10, and the UDP length 252. The
    // UDP checksum stays zero, which in IPv4 means none is given.
    std::vector<uint8_t> f(14 + 20 + 8 + 236 + 4 + 4, 0);
    std::fill(f.begin(), f.begin() + 6, 0xFF);
    f[6] = 0x02;
    f[11] = 0x01;
    f[12] = 0x08;
    const size_t ip = 14, udp = 34, bootp = 42;
    const size_t ip_len = f.size() - ip;
    f[ip] = 0x45;
    f[ip + 2] = static_cast<uint8_t>(ip_len >> 8);
    f[ip + 3] = static_cast<uint8_t>(ip_len);
    f[ip + 8] = 64;
    f[ip + 9] = 17;
    std::fill(f.begin() + ip + 16, f.begin() + ip + 20, 0xFF);
    f[udp + 1] = 68;
    f[udp + 3] = 67;
    f[udp + 4] = static_cast<uint8_t>((ip_len - 20) >> 8);
    f[udp + 5] = static_cast<uint8_t>(ip_len - 20);
    f[bootp] = 1;
    f[bootp + 1] = 1;
    f[bootp + 2] = 6;
    f[bootp + 4] = 0x12;
    // The client hardware address in the BOOTP part must agree with the Ethernet source address
    // above.
    f[bootp + 28] = 0x02;
    f[bootp + 33] = 0x01;
    // The DHCP cookie, option 53 of length 1 with value 1 for a discover, and the end option.
    const uint8_t tail[] = {99, 130, 83, 99, 53, 1, 1, 255};
    std::copy(std::begin(tail), std::end(tail), f.begin() + bootp + 236);
    // Runs last, since the checksum covers the finished header with its own field still zero. The
    // words fold to 0x8621, so 0x79DE is stored.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(f[ip + i] << 8 | f[ip + i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    f[ip + 10] = static_cast<uint8_t>(~sum >> 8);
    f[ip + 11] = static_cast<uint8_t>(~sum);
    return f;
}

// The options of a BOOTP reply in a frame, code to value, walked up to the
// end option, which must be there; its IPv4 header must sum to zero.
std::map<int, std::vector<uint8_t>> dhcp_options(const std::vector<uint8_t>& f) {
    std::map<int, std::vector<uint8_t>> opts;
    uint32_t sum = 0;
    // The stored checksum is included, so an intact header folds to 0xffff. at throws on a frame
    // that is too short.
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(f.at(14 + i) << 8 | f.at(15 + i));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << "IPv4 header checksum";
    // The end comes from the IP length and not from the frame size, which may include Ethernet
    // padding.
    const size_t end = 14 + static_cast<size_t>(f.at(16) << 8 | f.at(17));
    EXPECT_LE(end, f.size());
    for (size_t i = 14 + 20 + 8 + 236 + 4; i < end;) {
        if (f[i] == 255) {
            // Recorded as an entry, so that the caller can tell an end option from options that
            // merely ran out.
            opts[255] = {};
            break;
        }
        // Option 0 is padding, a single byte with no length.
        if (f[i] == 0) {
            ++i;
            continue;
        }
        opts[f[i]] = std::vector<uint8_t>(f.begin() + static_cast<long>(i) + 2,
                                          f.begin() + static_cast<long>(i) + 2 + f.at(i + 1));
        // Steps over the code, the length byte and the value.
        i += 2u + f[i + 1];
    }
    return opts;
}

TEST(EmacBackend, UserModeDhcpRepliesCarryTheGivenOptions) {
    FakeClock clock;
    FakeIrqs irqs;
    FakeMemory mem;
    EthernetMac mac{"emac0", kBase, kIrq, false, clock, irqs, mem};
    struct Recorder final : dev::FrameRecorder {
        std::vector<std::vector<uint8_t>> seen;
        void record(Cycle, std::span<const uint8_t> f) override { seen.emplace_back(f.begin(), f.end()); }
    };
    // 63 characters is the longest label DNS allows.
    const std::string name(63, 'h');
    for (const std::string& spec : {std::string("user"), "user,dhcp-mtu=65535,dhcp-hostname=" + name}) {
        Recorder rec;
        mac.set_recorder(&rec);
        clock.t += clock.f;
        auto user = net::make_backend(spec, mac, clock);
        user->transmit(dhcp_discover());
        clock.t += clock.f / 100;
        user->advance(clock.t);
        ASSERT_FALSE(rec.seen.empty()) << spec;
        const std::map<int, std::vector<uint8_t>> opts = dhcp_options(rec.seen.back());
        EXPECT_EQ(opts.at(53), std::vector<uint8_t>{2}) << "an offer";
        EXPECT_TRUE(opts.count(255)) << "the end option";
        if (spec == "user") {
            EXPECT_FALSE(opts.count(26));
            EXPECT_EQ(opts.at(12), (std::vector<uint8_t>{'q', 's', 'i', 'm'}));
        } else {
            EXPECT_EQ(opts.at(26), (std::vector<uint8_t>{0xff, 0xff}));
            EXPECT_EQ(opts.at(12), std::vector<uint8_t>(name.begin(), name.end()));
            EXPECT_EQ(opts.at(54), (std::vector<uint8_t>{10, 0, 2, 2})) << "libslirp's options stay";
        }
        // rec dies at the end of each round, so the MAC must let go of it first.
        mac.set_recorder(nullptr);
    }
    // The MTU option has 16 bits, so 65536 does not fit.
    EXPECT_THROW(net::check_backend("user,dhcp-mtu=65536"), std::invalid_argument);
    EXPECT_THROW(net::check_backend("user,dhcp-mtu=0"), std::invalid_argument);
    EXPECT_THROW(net::check_backend("user,dhcp-hostname="), std::invalid_argument);
}

TEST(EmacBackend, PcapFileHoldsHeaderAndRecords) {
    FakeClock clock;
    const std::string path = "/tmp/qsim-pcap-" + std::to_string(::getpid()) + ".pcap";
    {
        net::PcapWriter w(path, clock);
        w.record(clock.f * 3 / 2, frame(kBroadcast, 60));
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ::unlink(path.c_str());
    // A 24-byte file header, a 16-byte record header and the frame itself.
    ASSERT_EQ(bytes.size(), 24u + 16u + 60u);
    // The low byte of the pcap magic number 0xA1B2C3D4, so the file is little-endian with times in
    // microseconds.
    EXPECT_EQ(bytes[0], 0xD4);
    EXPECT_EQ(bytes[20], 1) << "Ethernet link type";
    EXPECT_EQ(bytes[24], 1) << "1 s";
    EXPECT_EQ(bytes[28] | bytes[29] << 8 | bytes[30] << 16, 500000) << "and 500000 us";
}

}  // namespace
}  // namespace qsim::devtest
