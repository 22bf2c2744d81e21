// The SATA controller driven through its port windows as the SoC driver
// and libata drive it: PHY access, link bring-up and resets, signatures,
// IDENTIFY and PIO transfers, bus-master DMA through PRD tables, ATAPI
// packets, the write cache and power cuts, injected faults and hot-plug.
#include "../src/devices/sata.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qsim::devtest {
namespace {

using dev::SataController;

constexpr uint32_t kData = 0x00, kError = 0x04, kCount = 0x08, kLbal = 0x0C, kLbam = 0x10, kLbah = 0x14,
                   kDevice = 0x18, kStatus = 0x1C, kAlt = 0x20, kBmCmd = 0x30, kBmStatus = 0x32, kPrd = 0x34,
                   kSStatus = 0x40, kSError = 0x44, kSControl = 0x48, kPhy = 0x8C;

std::string temp_path(const std::string& what) {
    return testing::TempDir() + "dev_sata_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           what;
}

std::string make_image(const std::string& what, size_t sectors, uint8_t fill = 0) {
    const std::string path = temp_path(what);
    std::ofstream(path, std::ios::binary) << std::string(sectors * 512, static_cast<char>(fill));
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Host final : dev::SataHostBus {
    FakeClock clock;
    FakeMemory mem{1 << 20};
    bool irq = false;
    int irq_edges = 0;
    Cycle now() const override { return clock.t; }
    uint64_t hz() const override { return clock.f; }
    void set_irq(bool a) override {
        if (a && !irq) ++irq_edges;
        irq = a;
    }
    bool dma_read(uint32_t addr, void* buf, uint32_t len) override { return mem.read(addr, buf, len); }
    bool dma_write(uint32_t addr, const void* buf, uint32_t len) override { return mem.write(addr, buf, len); }
};

class SataTest : public ::testing::Test {
protected:
    Host host;
    FakeRun run;
    SataOptions opts;
    std::unique_ptr<SataController> ctl;

    void build() { ctl = std::make_unique<SataController>(opts, host, run); }
    void disk(int port, size_t sectors, const std::string& settings = "") {
        opts.port[port].image = make_image("disk" + std::to_string(port), sectors);
        opts.port[port].settings = settings;
    }
    uint32_t rd(int port, uint32_t off, unsigned size = 4) { return ctl->read(0x100 * port + off, size); }
    void wr(int port, uint32_t off, uint32_t v, unsigned size = 4) { ctl->write(0x100 * port + off, v, size); }
    void pass_us(uint64_t us) {
        const Cycle end = host.clock.t + us * host.clock.f / 1'000'000;
        while (ctl->next_event() <= end) {
            host.clock.t = std::max(host.clock.t, ctl->next_event());
            ctl->advance(host.clock.t);
        }
        host.clock.t = end;
        ctl->advance(end);
    }
    // Runs until the port's status has BSY clear (or 1 s passed).
    uint8_t wait_ready(int port) {
        for (int i = 0; i < 100000; ++i) {
            const uint8_t s = static_cast<uint8_t>(rd(port, kAlt, 1));
            if (!(s & 0x80)) return s;
            pass_us(10);
        }
        return static_cast<uint8_t>(rd(port, kAlt, 1));
    }
    void comreset(int port) {
        wr(port, kSControl, 0x301);
        pass_us(1000);
        wr(port, kSControl, 0x300);
        pass_us(5000);
    }
    void phy_write(int port, uint32_t reg, uint16_t v) {
        wr(0, kPhy, uint32_t{static_cast<uint16_t>(1u << port)} << 16 | 0x2007);
        wr(0, kPhy, uint32_t{v} << 16 | 0x2000 | reg);
    }
    uint16_t phy_read(int port, uint32_t reg) {
        wr(0, kPhy, uint32_t{static_cast<uint16_t>(1u << port)} << 16 | 0x2007);
        wr(0, kPhy, 0x4000 | reg);
        EXPECT_TRUE(rd(0, kPhy) & 0x8000);
        return static_cast<uint16_t>(rd(0, kPhy) >> 16);
    }
    void load_lba48(int port, uint64_t lba, uint32_t count) {
        wr(port, kCount, (count >> 8 & 0xFF) << 8 | (count & 0xFF), 2);
        wr(port, kLbal, static_cast<uint32_t>((lba >> 24 & 0xFF) << 8 | (lba & 0xFF)), 2);
        wr(port, kLbam, static_cast<uint32_t>((lba >> 32 & 0xFF) << 8 | (lba >> 8 & 0xFF)), 2);
        wr(port, kLbah, static_cast<uint32_t>((lba >> 40 & 0xFF) << 8 | (lba >> 16 & 0xFF)), 2);
        wr(port, kDevice, 0x40, 1);
    }
    // PRD table at 0x1000 describing the given (address, length) pieces.
    void prd(int port, std::vector<std::pair<uint32_t, uint32_t>> pieces, bool end = true) {
        uint32_t at = 0x1000;
        for (size_t i = 0; i < pieces.size(); ++i) {
            uint32_t e[2] = {pieces[i].first, (pieces[i].second & 0xFFFF) | (end && i + 1 == pieces.size() ? 0x80000000u : 0)};
            host.mem.write(at, e, 8);
            at += 8;
        }
        wr(port, kPrd, 0x1000);
    }
    void dma(int port, uint8_t cmd, uint64_t lba, uint32_t count, bool to_memory) {
        load_lba48(port, lba, count);
        wr(port, kBmCmd, to_memory ? 0x08 : 0x00, 1);
        wr(port, kBmCmd, to_memory ? 0x09 : 0x01, 1);
        wr(port, kStatus, cmd, 1);
    }
    std::array<uint16_t, 256> identify(int port, uint8_t cmd = 0xEC) {
        wr(port, kStatus, cmd, 1);
        wait_ready(port);
        std::array<uint16_t, 256> id{};
        for (auto& w : id) w = static_cast<uint16_t>(rd(port, kData, 2));
        return id;
    }
};

TEST_F(SataTest, PhyRegistersAndPortSelect) {
    build();
    phy_write(0, 0x0D, 0x4800);
    phy_write(1, 0x0D, 0x0800);
    EXPECT_EQ(phy_read(0, 0x0D), 0x4800);
    EXPECT_EQ(phy_read(1, 0x0D), 0x0800);
    // Register 7 reads back the selection with the PLL lock bit.
    EXPECT_EQ(phy_read(1, 7), 0x8002);
    // The queue block never runs; the power words store what they get.
    EXPECT_EQ(rd(0, 0xB0), 0u);
    EXPECT_EQ(rd(1, 0xB8), 0u);
    wr(1, 0x84, 0x20009400);
    wr(1, 0xF0, 0x10500);
    EXPECT_EQ(rd(1, 0x84), 0x20009400u);
    EXPECT_EQ(rd(1, 0xF0), 0x10500u);
}

TEST_F(SataTest, UnlockedPllStillBringsTheLinkUp) {
    disk(0, 64);
    opts.faults.push_back("pll-unlocked");
    build();
    EXPECT_EQ(phy_read(0, 7), 0x0001);
    EXPECT_EQ(phy_read(1, 7), 0x0002);
    comreset(0);
    EXPECT_EQ(rd(0, kSStatus), 0x123u);
}

TEST_F(SataTest, EmptyPortHasNoLink) {
    build();
    comreset(0);
    EXPECT_EQ(rd(0, kSStatus), 0u);
    EXPECT_EQ(rd(0, kStatus, 1), 0x7Fu);
}

TEST_F(SataTest, LinkComesUpWithSignatureAtPhySpeed) {
    disk(0, 64);
    disk(1, 64);
    build();
    comreset(0);
    EXPECT_EQ(rd(0, kSStatus), 0x123u);
    EXPECT_EQ(wait_ready(0), 0x50);
    EXPECT_EQ(rd(0, kError, 1), 0x01u);
    EXPECT_EQ(rd(0, kCount, 1), 1u);
    EXPECT_EQ(rd(0, kLbal, 1), 1u);
    EXPECT_EQ(rd(0, kLbam, 1), 0u);
    EXPECT_EQ(rd(0, kLbah, 1), 0u);
    // COMRESET held: the link is down until DET goes back to 0.
    wr(0, kSControl, 0x301);
    pass_us(5000);
    EXPECT_EQ(rd(0, kSStatus) & 0xF, 1u);
    wr(0, kSControl, 0x300);
    pass_us(5000);
    EXPECT_EQ(rd(0, kSStatus), 0x123u);
    // Writing SControl with DET 0 again (a link resume) changes nothing.
    wr(0, kSControl, 0x300);
    EXPECT_EQ(rd(0, kSStatus), 0x123u);
    // A PHY brought up for 1.5 Gbps, or an SPD limit, gives a Gen1 link.
    phy_write(1, 8, 0x10);
    comreset(1);
    EXPECT_EQ(rd(1, kSStatus), 0x113u);
    phy_write(1, 8, 0);
    wr(1, kSControl, 0x311);
    pass_us(1000);
    wr(1, kSControl, 0x310);
    pass_us(5000);
    EXPECT_EQ(rd(1, kSStatus), 0x113u);
    // A powered-down PHY drops the link; powering up brings it back.
    wr(0, 0x80, 1u << 25);
    EXPECT_EQ(rd(0, kSStatus), 0x4u);
    wr(0, 0x80, 0);
    pass_us(5000);
    EXPECT_EQ(rd(0, kSStatus), 0x123u);
    // Host-initiated resets never touch SError or the interrupt.
    EXPECT_EQ(rd(0, kSError), 0u);
    EXPECT_EQ(host.irq_edges, 0);
}

TEST_F(SataTest, ShadowRegistersKeepThePreviousByte) {
    disk(0, 64);
    build();
    comreset(0);
    // Byte writes shift (the ATA device check writes 0x55/0xAA pairs).
    wr(0, kCount, 0x55, 1);
    wr(0, kCount, 0xAA, 1);
    EXPECT_EQ(rd(0, kCount, 1), 0xAAu);
    EXPECT_EQ(rd(0, kCount, 2), 0x55AAu);
    wr(0, kLbal, 0x1234, 2);
    EXPECT_EQ(rd(0, kLbal, 2), 0x1234u);
}

TEST_F(SataTest, IdentifyByPioWithInterrupt) {
    disk(0, 100000);
    build();
    comreset(0);
    wait_ready(0);
    wr(0, kAlt, 0x08, 1);  // nIEN clear
    wr(0, kStatus, 0xEC, 1);
    EXPECT_TRUE(rd(0, kAlt, 1) & 0x80);
    EXPECT_EQ(wait_ready(0), 0x58);
    EXPECT_TRUE(host.irq);
    EXPECT_TRUE(rd(0, kBmStatus, 1) & 0x04);  // the device interrupt sets INTR
    EXPECT_EQ(rd(0, kStatus, 1), 0x58u);       // reading status clears it
    EXPECT_FALSE(host.irq);
    std::array<uint16_t, 256> id{};
    for (auto& w : id) w = static_cast<uint16_t>(rd(0, kData, 2));
    EXPECT_EQ(rd(0, kStatus, 1), 0x50u);
    EXPECT_EQ(id[0], 0x0040);
    EXPECT_EQ(id[2], 0xC837);
    EXPECT_EQ(id[49], 0x0300);
    EXPECT_EQ(id[80], 0x01F0);
    EXPECT_EQ(id[83], 0x7400);
    EXPECT_EQ(id[85], 0x0020);
    EXPECT_EQ(id[93], 0);
    EXPECT_EQ(id[60] | id[61] << 16, 100000);
    EXPECT_EQ(id[100] | id[101] << 16, 100000);
    // The model reads in byte-swapped pairs.
    EXPECT_EQ(id[27], ('Q' << 8) | 'S');
    // nIEN masks the interrupt line.
    wr(0, kAlt, 0x0A, 1);
    wr(0, kStatus, 0xEC, 1);
    wait_ready(0);
    EXPECT_FALSE(host.irq);
}

TEST_F(SataTest, PioWriteAndReadSectors) {
    disk(0, 64);
    build();
    comreset(0);
    wait_ready(0);
    // WRITE SECTORS, 2 sectors at LBA 5: the first block without an interrupt.
    wr(0, kCount, 2, 1);
    wr(0, kLbal, 5, 1);
    wr(0, kLbam, 0, 1);
    wr(0, kLbah, 0, 1);
    wr(0, kDevice, 0x40, 1);
    wr(0, kStatus, 0x30, 1);
    pass_us(10);
    EXPECT_EQ(rd(0, kAlt, 1), 0x58u);
    EXPECT_FALSE(host.irq);
    for (int i = 0; i < 256; ++i) wr(0, kData, 0x0101 * (i & 0xFF), 2);
    EXPECT_EQ(wait_ready(0), 0x58);
    EXPECT_TRUE(host.irq);
    rd(0, kStatus, 1);
    for (int i = 0; i < 256; ++i) wr(0, kData, 0xA5A5, 2);
    EXPECT_EQ(wait_ready(0), 0x50);
    // READ SECTORS gives them back, one interrupt per block.
    wr(0, kCount, 2, 1);
    wr(0, kLbal, 5, 1);
    wr(0, kStatus, 0x20, 1);
    EXPECT_EQ(wait_ready(0), 0x58);
    EXPECT_EQ(rd(0, kData, 2), 0u);
    EXPECT_EQ(rd(0, kData, 2), 0x0101u);
    for (int i = 2; i < 256; ++i) rd(0, kData, 2);
    EXPECT_EQ(wait_ready(0), 0x58);
    EXPECT_EQ(rd(0, kData, 2), 0xA5A5u);
    for (int i = 1; i < 256; ++i) rd(0, kData, 2);
    EXPECT_EQ(rd(0, kStatus, 1), 0x50u);
    const std::string file = read_file(opts.port[0].image);
    EXPECT_EQ(static_cast<uint8_t>(file[6 * 512]), 0xA5);
}

TEST_F(SataTest, DmaThroughPrdTables) {
    disk(0, 1024);
    build();
    comreset(0);
    wait_ready(0);
    wr(0, kAlt, 0x08, 1);
    // WRITE DMA EXT of 3 sectors from two pieces, the engine started first.
    for (uint32_t i = 0; i < 1536; ++i) host.mem.ram[0x10000 + i] = static_cast<uint8_t>(i * 7);
    prd(0, {{0x10000, 1000}, {0x10000 + 1000, 536}});
    dma(0, 0x35, 0x200, 3, false);
    EXPECT_TRUE(rd(0, kBmStatus, 1) & 0x01);
    EXPECT_EQ(wait_ready(0), 0x50);
    EXPECT_TRUE(host.irq);
    EXPECT_EQ(rd(0, kBmStatus, 1), 0x04u);  // INTR, not active
    wr(0, kBmCmd, 0x00, 1);
    rd(0, kStatus, 1);
    wr(0, kBmStatus, 0x06, 1);
    EXPECT_EQ(rd(0, kBmStatus, 1), 0u);
    // READ DMA of the same sectors into a 64 KiB entry (count 0).
    prd(0, {{0x20000, 0x10000}});
    dma(0, 0x25, 0x200, 3, true);
    EXPECT_EQ(wait_ready(0), 0x50);
    for (uint32_t i = 0; i < 1536; ++i) ASSERT_EQ(host.mem.ram[0x20000 + i], static_cast<uint8_t>(i * 7)) << i;
    // A table shorter than the transfer ends with the engine's error bit.
    wr(0, kBmCmd, 0x00, 1);
    wr(0, kBmStatus, 0x06, 1);
    prd(0, {{0x20000, 512}});
    dma(0, 0x25, 0x200, 3, true);
    wait_ready(0);
    EXPECT_EQ(rd(0, kBmStatus, 1) & 0x07, 0x06u);
}

TEST_F(SataTest, TrimZeroesRangesThroughDataSetManagement) {
    opts.port[0].image = make_image("trim", 1024, 0xAB);
    build();
    comreset(0);
    wait_ready(0);
    wr(0, kAlt, 0x08, 1);
    const auto id = identify(0);
    EXPECT_EQ(id[169] & 1, 1);          // TRIM
    EXPECT_EQ(id[69] & 0x4020, 0x4020);  // deterministic zeros after it

    // Two ranges and an empty entry in one block: sectors 10-12 and 100.
    auto trim = [&](std::vector<std::pair<uint64_t, uint16_t>> ranges) {
        std::array<uint8_t, 512> block{};
        for (size_t i = 0; i < ranges.size(); ++i) {
            const uint64_t v = ranges[i].first | uint64_t{ranges[i].second} << 48;
            for (int b = 0; b < 8; ++b) block[i * 8 + b] = static_cast<uint8_t>(v >> (8 * b));
        }
        host.mem.write(0x10000, block.data(), 512);
        prd(0, {{0x10000, 512}});
        wr(0, kError, 0x01, 1);
        dma(0, 0x06, 0, 1, false);
        const uint8_t status = wait_ready(0);
        wr(0, kBmCmd, 0x00, 1);
        wr(0, kBmStatus, 0x06, 1);
        return status;
    };
    EXPECT_EQ(trim({{10, 3}, {0, 0}, {100, 1}}), 0x50);
    prd(0, {{0x20000, 0x10000}});
    dma(0, 0x25, 9, 5, true);
    EXPECT_EQ(wait_ready(0), 0x50);
    for (uint32_t i = 0; i < 5 * 512; ++i) {
        const bool trimmed = i >= 512 && i < 4 * 512;
        ASSERT_EQ(host.mem.ram[0x20000 + i], trimmed ? 0 : 0xAB) << i;
    }
    wr(0, kBmCmd, 0x00, 1);
    wr(0, kBmStatus, 0x06, 1);

    // A range past the end refuses the command and trims nothing.
    EXPECT_EQ(trim({{200, 1}, {1020, 8}}), 0x51);
    EXPECT_EQ(rd(0, kError, 1), 0x04u);
    prd(0, {{0x20000, 512}});
    dma(0, 0x25, 200, 1, true);
    wait_ready(0);
    EXPECT_EQ(host.mem.ram[0x20000], 0xAB);
}

TEST_F(SataTest, CommandErrors) {
    disk(0, 64, "model=QSIM TEST DISK");
    build();
    comreset(0);
    wait_ready(0);
    // Unknown opcodes and IDENTIFY PACKET DEVICE abort.
    for (uint8_t cmd : {0xA1, 0xB0, 0x2F, 0xC6, 0x06}) {
        wr(0, kStatus, cmd, 1);
        EXPECT_EQ(wait_ready(0), 0x51) << int(cmd);
        EXPECT_EQ(rd(0, kError, 1), 0x04u) << int(cmd);
    }
    // Beyond the last sector: IDNF.
    load_lba48(0, 60, 5);
    wr(0, kStatus, 0x24, 1);
    EXPECT_EQ(wait_ready(0), 0x51);
    EXPECT_EQ(rd(0, kError, 1), 0x10u);
    // SET FEATURES: write cache off and on, transfer mode; others abort.
    for (auto [feature, count, ok] : {std::tuple{0x82, 0, true}, {0x02, 0, true}, {0x03, 0x46, true},
                                      {0x03, 0x47, false}, {0x55, 0, false}}) {
        wr(0, kError, feature, 1);
        wr(0, kCount, count, 1);
        wr(0, kStatus, 0xEF, 1);
        EXPECT_EQ(wait_ready(0), ok ? 0x50 : 0x51) << feature << " " << count;
    }
    std::array<uint16_t, 256> id = identify(0);
    EXPECT_EQ(id[88], 0x407F);  // UDMA 6 selected
    EXPECT_EQ(id[27], ('Q' << 8) | 'S');
    EXPECT_EQ(id[30], ('E' << 8) | 'S');
}

TEST_F(SataTest, InjectedFaults) {
    disk(0, 256);
    opts.faults = {"unc,lba=100", "icrc,cmd=0xc8", "timeout,cmd=0xe7", "lost-irq,cmd=0xea", "error,cmd=0xec,err=0x04"};
    build();
    comreset(0);
    wait_ready(0);
    wr(0, kAlt, 0x08, 1);
    // UNC: the failing sector in the LBA registers, until it is written.
    prd(0, {{0x20000, 0x10000}});
    dma(0, 0x25, 96, 8, true);
    EXPECT_EQ(wait_ready(0), 0x51);
    EXPECT_EQ(rd(0, kError, 1), 0x40u);
    EXPECT_EQ(rd(0, kLbal, 1), 100u);
    wr(0, kBmCmd, 0, 1);
    wr(0, kBmStatus, 6, 1);
    dma(0, 0x35, 100, 1, false);
    EXPECT_EQ(wait_ready(0), 0x50);
    wr(0, kBmCmd, 0, 1);
    dma(0, 0x25, 96, 8, true);
    EXPECT_EQ(wait_ready(0), 0x50);
    // ICRC on READ DMA (28-bit).
    wr(0, kBmCmd, 0, 1);
    wr(0, kCount, 8, 1);
    wr(0, kLbal, 0, 1);
    wr(0, kDevice, 0x40, 1);
    wr(0, kBmCmd, 0x09, 1);
    wr(0, kStatus, 0xC8, 1);
    EXPECT_EQ(wait_ready(0), 0x51);
    EXPECT_EQ(rd(0, kError, 1), 0x84u);
    // IDENTIFY fails once with the injected error, then works.
    identify(0);
    EXPECT_EQ(rd(0, kStatus, 1), 0x51u);
    EXPECT_EQ(identify(0)[0], 0x0040);
    // FLUSH CACHE never completes; SRST brings the drive back.
    wr(0, kStatus, 0xE7, 1);
    pass_us(100000);
    EXPECT_TRUE(rd(0, kAlt, 1) & 0x80);
    wr(0, kAlt, 0x0C, 1);
    pass_us(20);
    wr(0, kAlt, 0x08, 1);
    EXPECT_EQ(wait_ready(0), 0x50);
    EXPECT_EQ(rd(0, kError, 1), 0x01u);
    // FLUSH CACHE EXT completes without its interrupt.
    rd(0, kStatus, 1);
    wr(0, kStatus, 0xEA, 1);
    EXPECT_EQ(wait_ready(0), 0x50);
    EXPECT_FALSE(host.irq);
}

// An error fault with after=N lets N-1 of its commands through first; the
// other commands do not count.
TEST_F(SataTest, ErrorFaultAfterSkipsCommands) {
    disk(0, 64);
    opts.faults = {"error,cmd=0xe7,after=3,count=2", "error,cmd=0xec,after=2,count=0"};
    build();
    comreset(0);
    wait_ready(0);
    int n = 0;
    for (uint8_t flush : {0x50, 0x50, 0x51, 0x51, 0x50, 0x50}) {
        identify(0);
        EXPECT_EQ(rd(0, kStatus, 1), n++ ? 0x51u : 0x50u) << n;
        wr(0, kStatus, 0xE7, 1);
        EXPECT_EQ(wait_ready(0), flush) << n;
    }
    EXPECT_THROW(ctl->inject("error,cmd=0xe7,after=0"), std::invalid_argument);
    EXPECT_THROW(ctl->inject("timeout,after=2"), std::invalid_argument);
}

// An error fault given lba= hits only the reads and writes that cover
// that sector; the others do not count.
TEST_F(SataTest, ErrorFaultAtSectorHitsOnlyCommandsCoveringIt) {
    disk(0, 256);
    opts.faults = {"error,cmd=0x35,lba=100,count=2"};
    build();
    comreset(0);
    wait_ready(0);
    prd(0, {{0x20000, 0x10000}});
    for (auto [lba, count, status] : {std::tuple{96u, 4u, 0x50}, {101u, 8u, 0x50}, {96u, 8u, 0x51}, {100u, 1u, 0x51},
                                      {100u, 1u, 0x50}}) {
        wr(0, kBmCmd, 0, 1);
        wr(0, kBmStatus, 6, 1);
        dma(0, 0x35, lba, count, false);
        EXPECT_EQ(wait_ready(0), status) << lba << "+" << count;
    }
    // A read fault the same way.
    wr(0, kBmCmd, 0, 1);
    ctl->inject("error,cmd=0x25,lba=7");
    dma(0, 0x25, 0, 8, true);
    EXPECT_EQ(wait_ready(0), 0x51);
    EXPECT_THROW(ctl->inject("timeout,lba=3"), std::invalid_argument);
}

TEST_F(SataTest, LinkFaults) {
    disk(0, 64);
    disk(1, 64);
    opts.faults = {"link-down,count=2", "link-flap,port=1", "gen2-fail,port=1"};
    build();
    comreset(0);
    EXPECT_EQ(rd(0, kSStatus), 1u);
    comreset(0);
    EXPECT_EQ(rd(0, kSStatus), 1u);
    comreset(0);
    EXPECT_EQ(rd(0, kSStatus), 0x123u);
    // At 3.0 Gbps the PHY of port 1 fails; at 1.5 Gbps its DET flaps for a
    // while, then settles.
    comreset(1);
    EXPECT_EQ(rd(1, kSStatus), 0x5u);
    phy_write(1, 8, 0x10);
    comreset(1);
    int changes = 0;
    uint32_t last = rd(1, kSStatus) & 0xF;
    for (int i = 0; i < 500; ++i) {
        pass_us(5000);
        const uint32_t det = rd(1, kSStatus) & 0xF;
        changes += det != last;
        last = det;
    }
    EXPECT_GT(changes, 100);
    pass_us(1'000'000);
    EXPECT_EQ(rd(1, kSStatus), 0x113u);
    EXPECT_EQ(wait_ready(1), 0x50);
}

TEST_F(SataTest, HotPlugRaisesSErrorAndInterrupt) {
    disk(0, 64);
    build();
    comreset(0);
    wait_ready(0);
    ctl->inject("unplug");
    EXPECT_EQ(rd(0, kSStatus), 0u);
    EXPECT_EQ(rd(0, kStatus, 1), 0x7Fu);
    EXPECT_EQ(rd(0, kSError), 0x04010000u);
    EXPECT_TRUE(host.irq);  // even with nIEN set: it is not the device's interrupt
    wr(0, kSError, 0xFFFFFFFF);
    EXPECT_EQ(rd(0, kSError), 0u);
    EXPECT_FALSE(host.irq);
    ctl->inject("plug");
    pass_us(5000);
    EXPECT_EQ(rd(0, kSStatus), 0x123u);
    EXPECT_EQ(rd(0, kSError), 0x04010000u);
    EXPECT_TRUE(host.irq);
    EXPECT_EQ(wait_ready(0), 0x50);
    EXPECT_THROW(ctl->inject("unplug,port=1"), std::invalid_argument);
    EXPECT_THROW(ctl->inject("bogus"), std::invalid_argument);
    EXPECT_THROW(ctl->inject("unc"), std::invalid_argument);
}

TEST_F(SataTest, WriteCacheAndPowerCut) {
    disk(0, 64);
    opts.faults = {"cut,after=3"};
    build();
    comreset(0);
    wait_ready(0);
    auto write_one = [&](uint64_t lba, uint8_t cmd, uint8_t fill) {
        std::memset(&host.mem.ram[0x20000], fill, 512);
        prd(0, {{0x20000, 512}});
        wr(0, kBmCmd, 0, 1);
        dma(0, cmd, lba, 1, false);
        wait_ready(0);
    };
    write_one(1, 0x35, 0x11);  // cached
    wr(0, kStatus, 0xEA, 1);   // FLUSH CACHE EXT
    wait_ready(0);
    write_one(2, 0x35, 0x22);  // cached, lost at the cut
    EXPECT_EQ(run.why, Ending::Running);
    write_one(3, 0x3D, 0x33);  // the third write: the power fails
    EXPECT_EQ(run.why, Ending::PowerCut);
    EXPECT_NE(run.detail.find("write command 3"), std::string::npos);
    const std::string file = read_file(opts.port[0].image);
    EXPECT_EQ(file[1 * 512], 0x11);
    EXPECT_EQ(file[2 * 512], 0x00);
    EXPECT_EQ(file[3 * 512], 0x00);
    // The controller is dead from then on.
    EXPECT_EQ(rd(0, kStatus, 1), 0xFFu);
}

// A disk announcing FUA: its FUA writes reach the medium past the cache,
// whether or not a FLUSH CACHE would be refused; an ordinary write does not.
TEST_F(SataTest, FuaWritesBypassTheCache) {
    disk(0, 64, "fua=1");
    disk(1, 64);
    opts.faults = {"error,cmd=0xea,count=0,port=0", "cut,after=3"};
    build();
    for (int port : {0, 1}) {
        comreset(port);
        wait_ready(port);
    }
    EXPECT_EQ(identify(0)[84] & 0x40, 0x40);
    EXPECT_EQ(identify(0)[87] & 0x40, 0x40);
    EXPECT_EQ(identify(1)[84] & 0x40, 0);
    auto write_one = [&](uint64_t lba, uint8_t cmd, uint8_t fill) {
        std::memset(&host.mem.ram[0x20000], fill, 512);
        prd(0, {{0x20000, 512}});
        wr(0, kBmCmd, 0, 1);
        dma(0, cmd, lba, 1, false);
        return wait_ready(0);
    };
    write_one(1, 0x3D, 0x11);                 // FUA: on the medium
    write_one(2, 0x35, 0x22);                 // cached
    wr(0, kStatus, 0xEA, 1);                  // FLUSH CACHE EXT, refused
    EXPECT_EQ(wait_ready(0) & 0x01, 0x01);
    write_one(3, 0x35, 0x33);                 // the third write: the power fails
    EXPECT_EQ(run.why, Ending::PowerCut);
    const std::string file = read_file(opts.port[0].image);
    EXPECT_EQ(file[1 * 512], 0x11);
    EXPECT_EQ(file[2 * 512], 0x00);
}

TEST_F(SataTest, DiskImageCacheModes) {
    auto img = sata::DiskImage::memory(64 * 512);
    std::vector<uint8_t> a(512, 0xAA), b(512, 0xBB);
    img->write(0, a.data(), 512, false);
    img->write(512, a.data(), 512, true);  // forced unit access
    img->write(1024, a.data(), 512, false);
    img->flush_cache();
    img->write(1024, b.data(), 512, false);
    img->set_cache(false);
    img->write(1536, b.data(), 512, false);  // write-through
    img->set_cache(true);
    img->write(2048, b.data(), 512, false);
    EXPECT_EQ(img->power_cut(sata::DiskImage::CutMode::LoseAll, 1), 1u);
    EXPECT_EQ(img->data()[0], 0xAA);
    EXPECT_EQ(img->data()[512], 0xAA);
    EXPECT_EQ(img->data()[1024], 0xBB);
    EXPECT_EQ(img->data()[1536], 0xBB);
    EXPECT_EQ(img->data()[2048], 0x00);
    // A full cache writes its oldest sectors; a random cut keeps some.
    img->set_cache_limit(2);
    for (int s = 10; s < 20; ++s) img->write(s * 512, a.data(), 512, false);
    EXPECT_EQ(img->cached_sectors(), 2u);
    img->set_cache_limit(1000);
    for (int s = 20; s < 60; ++s) img->write(s * 512, b.data(), 512, false);
    const size_t lost = img->power_cut(sata::DiskImage::CutMode::Random, 7);
    EXPECT_GT(lost, 5u);
    EXPECT_LT(lost, 35u);
}

// Writes of several sectors through the cache, on a disk in memory and on
// an image file: a power cut puts back what each sector held when it was
// last durable, and a full cache makes the oldest sectors of a long write
// durable first.
TEST_F(SataTest, DiskImageCutRestoresMultiSectorWrites) {
    struct Write {
        uint64_t offset;
        size_t len;
        uint8_t fill;
        bool durable;
    };
    const struct {
        const char* name;
        size_t limit;
        std::vector<Write> writes;
        std::string after_cut;  // the first byte of sectors 0-7
        size_t lost;
    } cases[] = {
        {"a rewritten sector keeps its durable contents", 1000,
         {{2 * 512, 512, 0x11, true}, {1 * 512, 3 * 512, 0x22, false}, {2 * 512, 3 * 512, 0x33, false}},
         std::string("\x00\x00\x11\x00\x00\x00\x00\x00", 8), 4},
        {"the oldest sectors of a long write leave a full cache", 2,
         {{0, 5 * 512, 0x44, false}},
         std::string("\x44\x44\x44\x00\x00\x00\x00\x00", 8), 2},
        {"a write from the middle of a sector restores whole sectors", 1000,
         {{1 * 512, 512, 0x55, true}, {2 * 512, 512, 0x66, true}, {512 + 100, 700, 0x77, false}},
         std::string("\x00\x55\x66\x00\x00\x00\x00\x00", 8), 2},
    };
    for (bool in_file : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (in_file ? " (image file)" : " (in memory)"));
            const std::string path = in_file ? make_image("cut.img", 8) : "";
            auto img = in_file ? sata::DiskImage::open(path, false) : sata::DiskImage::memory(8 * 512);
            img->set_cache_limit(c.limit);
            for (const Write& w : c.writes) {
                const std::vector<uint8_t> buf(w.len, w.fill);
                img->write(w.offset, buf.data(), w.len, w.durable);
            }
            EXPECT_EQ(img->power_cut(sata::DiskImage::CutMode::LoseAll, 1), c.lost);
            std::vector<uint8_t> all(8 * 512);
            img->read(0, all.data(), all.size());
            for (size_t s = 0; s < 8; s++) {
                SCOPED_TRACE(s);
                EXPECT_EQ(std::count(all.begin() + long(s * 512), all.begin() + long(s * 512 + 512),
                                     uint8_t(c.after_cut[s])),
                          512);
            }
        }
}

TEST_F(SataTest, SnapshotLeavesTheFile) {
    disk(0, 64);
    opts.snapshot = true;
    build();
    comreset(0);
    wait_ready(0);
    std::memset(&host.mem.ram[0x20000], 0x5A, 512);
    prd(0, {{0x20000, 512}});
    dma(0, 0x35, 0, 1, false);
    wait_ready(0);
    ctl.reset();
    EXPECT_EQ(read_file(opts.port[0].image)[0], 0);
}

TEST_F(SataTest, AtapiCdromPackets) {
    const std::string iso = temp_path("cd.iso");
    {
        std::string data(16 * 2048, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i / 2048);
        std::ofstream(iso, std::ios::binary) << data;
    }
    opts.port[1].image = iso;
    opts.port[1].cdrom = true;
    build();
    comreset(1);
    EXPECT_EQ(wait_ready(1), 0x00);
    EXPECT_EQ(rd(1, kLbam, 1), 0x14u);
    EXPECT_EQ(rd(1, kLbah, 1), 0xEBu);
    // IDENTIFY DEVICE aborts, leaving the signature; IDENTIFY PACKET works.
    wr(1, kStatus, 0xEC, 1);
    EXPECT_EQ(wait_ready(1), 0x51);
    EXPECT_EQ(rd(1, kLbah, 1), 0xEBu);
    EXPECT_EQ(identify(1, 0xA1)[0], 0x85C0);
    wr(1, kAlt, 0x08, 1);
    auto packet = [&](std::vector<uint8_t> cdb, uint8_t feature, uint16_t limit) {
        cdb.resize(12);
        wr(1, kError, feature, 1);
        wr(1, kLbam, limit & 0xFF, 1);
        wr(1, kLbah, limit >> 8, 1);
        wr(1, kStatus, 0xA0, 1);
        pass_us(10);
        EXPECT_EQ(rd(1, kAlt, 1), 0x58u);
        EXPECT_EQ(rd(1, kCount, 1), 0x01u);  // C/D: send the command bytes
        for (int i = 0; i < 12; i += 2) wr(1, kData, cdb[i] | cdb[i + 1] << 8, 2);
    };
    // The first command after reset reports UNIT ATTENTION.
    packet({0x00}, 0, 0);
    EXPECT_EQ(wait_ready(1), 0x51);
    EXPECT_EQ(rd(1, kError, 1), 0x64u);
    EXPECT_EQ(rd(1, kCount, 1), 0x03u);
    packet({0x00}, 0, 0);
    EXPECT_EQ(wait_ready(1), 0x50);
    // INQUIRY by PIO, in chunks of the byte-count limit.
    packet({0x12, 0, 0, 0, 36}, 0, 20);
    EXPECT_EQ(wait_ready(1), 0x58);
    EXPECT_EQ(rd(1, kCount, 1), 0x02u);
    EXPECT_EQ(rd(1, kLbam, 1), 20u);
    EXPECT_EQ(rd(1, kData, 2) & 0xFF, 0x05u);
    for (int i = 2; i < 20; i += 2) rd(1, kData, 2);
    EXPECT_EQ(wait_ready(1), 0x58);
    EXPECT_EQ(rd(1, kLbam, 1), 16u);
    for (int i = 0; i < 16; i += 2) rd(1, kData, 2);
    EXPECT_EQ(wait_ready(1), 0x50);
    EXPECT_EQ(rd(1, kCount, 1), 0x03u);
    // READ(10) of blocks 3 and 4 by DMA, the engine started after the CDB.
    packet({0x28, 0, 0, 0, 0, 3, 0, 0, 2}, 0x01, 0);
    prd(1, {{0x40000, 4096}});
    wr(1, kBmCmd, 0x09, 1);
    EXPECT_EQ(wait_ready(1), 0x50);
    EXPECT_EQ(host.mem.ram[0x40000], 3);
    EXPECT_EQ(host.mem.ram[0x40000 + 2048], 4);
    // Out of range.
    wr(1, kBmCmd, 0, 1);
    packet({0x28, 0, 0, 0, 0, 15, 0, 0, 2}, 0, 0);
    EXPECT_EQ(wait_ready(1), 0x51);
    EXPECT_EQ(rd(1, kError, 1) >> 4, 0x05u);
}

}  // namespace
}  // namespace qsim::devtest
