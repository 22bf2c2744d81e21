// The NAND controller model driven through its registers as the kernel's
// driver drives it: identification, sector programs and reads with ECC,
// the flash-array rules, injected faults, and the image files behind it.
#include "../src/devices/nand.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

namespace qsim::devtest {
namespace {

using dev::HostInterface;
using dev::NandController;
using nand::FlashImage;
using Sector = std::array<uint8_t, nand::kSectorSize>;
using Spare = std::array<uint8_t, 16>;
using N = NandController;

// These are the two ECC result bits of the host interface status word. The tests compare the whole
// word with them, so a stray bit in it fails a test too.
constexpr uint32_t kHifUnc = 1u << 26, kHifCorr = 1u << 27;

// The same seed gives the same sector on every run, because the standard fixes the output sequence
// of mt19937. Each byte is the low byte of one draw.
Sector random_sector(uint32_t seed) {
    std::mt19937 rng(seed);
    Sector s;
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    return s;
}

Spare all_ff() {
    Spare s;
    s.fill(0xFF);
    return s;
}

// The running test's name is part of the path, so two tests of this fixture do not share a file.
// current_test_info() is null outside a test, so call this only from a test body.
std::string temp_path(const std::string& what) {
    return testing::TempDir() + "dev_nand_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           what;
}

// Options are set first, then build() makes the controller from them. The clock, the run and the
// host interface are declared before nand and so are destroyed after it. Tests steer the
// controller by changing clock.t and watch it through run and hif.
class NandTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeRun run;
    HostInterface hif;
    NandOptions opts;
    std::unique_ptr<NandController> nand;

    // A second call constructs the new controller before the assignment destroys the old one. A
    // test that reopens an image file therefore calls nand.reset() first.
    void build() { nand = std::make_unique<NandController>(opts, clock, run, hif); }
    uint32_t rd(uint32_t off) { return nand->read(off, 4); }
    void wr(uint32_t off, uint32_t v) { nand->write(off, v, 4); }
    // The low 32 bits of the offset go to one register. The rest shares the other with the chip
    // select, which starts at bit 16: offset 0 on chip select 1 writes 0 and then 0x00010000.
    void address(uint64_t offset, int cs = 0) {
        wr(N::kCmdAddr, static_cast<uint32_t>(offset));
        wr(N::kCmdExtAddr, static_cast<uint32_t>(cs) << 16 | static_cast<uint32_t>(offset >> 32));
    }
    // The opcode sits in bits 31-24 of the start register. The status is read back at once, so the
    // result is final without a latency option and 0 while a command is still running.
    uint32_t command(uint8_t code) {
        wr(N::kCmdStart, uint32_t{code} << 24);
        return rd(N::kStatus);
    }
    // Address, cache and spare registers are loaded before the command, which works on what they
    // hold. The 128 cache words are little-endian, data[0] in bits 7-0, unlike the spare words.
    // The result is 0xC0000000 on success and 0xC0000001 on failure.
    uint32_t program(uint64_t offset, const Sector& data, const Spare& spare = all_ff(), int cs = 0) {
        address(offset, cs);
        for (unsigned i = 0; i < 128; ++i)
            wr(N::kCache + 4 * i, uint32_t{data[4 * i]} | uint32_t{data[4 * i + 1]} << 8 |
                                      uint32_t{data[4 * i + 2]} << 16 | uint32_t{data[4 * i + 3]} << 24);
        write_spare(spare);
        return command(N::kProgramSector);
    }
    // Spare words run the other way round from the cache: bytes 0, 1, 2, 3 are written as
    // 0x00010203.
    void write_spare(const Spare& spare) {
        for (unsigned k = 0; k < 4; ++k)
            wr(N::kSpareWrite + 4 * k, uint32_t{spare[4 * k]} << 24 | uint32_t{spare[4 * k + 1]} << 16 |
                                           uint32_t{spare[4 * k + 2]} << 8 | spare[4 * k + 3]);
    }
    Spare read_spare_regs() {
        Spare s;
        for (unsigned k = 0; k < 4; ++k) {
            const uint32_t w = rd(N::kSpareRead + 4 * k);
            // The shifts run 24, 16, 8, 0, which undoes the byte order of write_spare().
            for (unsigned i = 0; i < 4; ++i) s[4 * k + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
        }
        return s;
    }
    // A sector read as the driver does it: ECC status cleared first.
    Sector read(uint64_t offset, uint32_t* ecc_status = nullptr, Spare* spare = nullptr, int cs = 0) {
        // The mask covers bits 24, 26 and 27, so both ECC flags are down before the command and
        // ecc_status describes this read alone.
        hif.write(HostInterface::kClear, 0x0D000000, 4);
        address(offset, cs);
        // An uncorrectable sector still ends with 0xF0000000; the ECC verdict shows in the host
        // interface only. With a latency or a stuck read this expectation fails, so such tests
        // issue the command themselves.
        EXPECT_EQ(command(N::kReadSector), 0xF0000000u);
        Sector s;
        for (unsigned i = 0; i < 128; ++i) {
            const uint32_t w = rd(N::kCache + 4 * i);
            for (unsigned b = 0; b < 4; ++b) s[4 * i + b] = static_cast<uint8_t>(w >> (8 * b));
        }
        if (ecc_status) *ecc_status = hif.read(HostInterface::kStatus, 4);
        if (spare) *spare = read_spare_regs();
        return s;
    }
};

TEST_F(NandTest, ResetValuesAndIdentification) {
    // Chip select 0 keeps its default chip, 1 gets a second one and 2 stays empty.
    opts.cs[1].chip = "nand512w3a";
    build();
    const struct {
        uint32_t off, value;
    } kResets[] = {
        {N::kRevision, 0x302},        {N::kCsSelect, 0x40000100},   {N::kCsXor, 0x1},
        {N::kAccControl, 0xB4FF1010}, {N::kNandConfig, 0x15142200}, {N::kStatus, 0xC0000000},
        {N::kSpareWrite, 0xFFFFFFFF}, {N::kCorrThreshold, 1},       {N::kCmdStart, 0},
    };
    // This loop runs before any address or command is written, as those change some of the
    // registers it reads.
    for (const auto& r : kResets) EXPECT_EQ(rd(r.off), r.value) << std::hex << r.off;

    const struct {
        int cs;
        uint32_t id, ext;
    } kIds[] = {{0, 0xECF10095, 0x40000000}, {1, 0x20760000, 0}, {2, 0, 0}};
    // The last row is a chip select without a chip: the command completes there as well, and both
    // identifier registers read 0.
    for (const auto& c : kIds) {
        address(0, c.cs);
        EXPECT_EQ(command(N::kReadId), 0xC0000000u);
        EXPECT_EQ(rd(N::kDeviceId), c.id) << c.cs;
        EXPECT_EQ(rd(N::kDeviceIdExt), c.ext) << c.cs;
    }
    wr(N::kDeviceId, 0);
    EXPECT_EQ(rd(N::kDeviceId), 0u) << "read-only";
}

TEST_F(NandTest, HammingSectorRoundTrip) {
    build();
    const Sector data = random_sector(1);
    Spare spare;
    // Each byte holds its own index, so a swapped or shifted byte shows in the comparison.
    for (unsigned i = 0; i < 16; ++i) spare[i] = static_cast<uint8_t>(i);
    const uint64_t off = 5 * 2048 + 2 * 512;  // page 5, sector 2
    EXPECT_EQ(program(off, data, spare), 0xC0000000u);

    uint32_t ecc = 0;
    Spare back;
    EXPECT_EQ(read(off, &ecc, &back), data);
    EXPECT_EQ(ecc, 0u);
    // The controller puts its three code bytes over spare bytes 6-8. The 6, 7 and 8 written there
    // do not come back, while the other 13 bytes do.
    const auto code = nand::hamming_ecc(data);
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(back[i], i >= 6 && i <= 8 ? code[i - 6] : i) << "spare byte " << i;
    EXPECT_EQ(rd(N::kSpareRead), 0x00010203u) << "byte 4k in bits 31-24";

    uint8_t oob[16];
    // This looks at the cells directly, past the registers. Each sector owns 16 OOB bytes, so
    // sector 2 starts at column 2048 + 2 * 16 = 2080.
    nand->chip(0)->read(5, 2048 + 32, oob);
    EXPECT_EQ(oob[6], code[0]) << "sector 2 owns OOB bytes 32-47";
    // The second spare word holds bytes 4-7: two bytes of the test's pattern, then the first two
    // bytes of the code.
    EXPECT_EQ(rd(N::kSpareRead + 4), uint32_t{back[4]} << 24 | uint32_t{back[5]} << 16 | uint32_t{code[0]} << 8 | code[1]);

    address(off);
    // A spare read ends with 0xD0000000 and a sector read with 0xF0000000; the two differ in bit
    // 29.
    EXPECT_EQ(command(N::kReadSpare), 0xD0000000u);
    EXPECT_EQ(read_spare_regs(), back);
}

// The erased page is the main path of every scan: the controller calls it
// uncorrectable, and a raw read sees it as it is.
TEST_F(NandTest, ErasedSectorsAreUncorrectableWithEccOn) {
    build();
    uint32_t ecc = 0;
    Spare spare;
    Sector s = read(4096, &ecc, &spare);
    EXPECT_EQ(ecc, kHifUnc);
    EXPECT_EQ(spare, all_ff());
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0xFF; }));

    // The mask clears bits 31 and 29 and leaves the rest: 0xB4FF1010 becomes 0x14FF1010, and reads
    // are no longer checked.
    wr(N::kAccControl, rd(N::kAccControl) & 0x5FFFFFFF);
    read(4096, &ecc);
    EXPECT_EQ(ecc, 0u) << "raw read";
}

TEST_F(NandTest, InjectedFlipsAreCorrectedUpToTheCodeStrength) {
    // The status depends on the threshold as well as on the code. With 4-bit correction and a
    // threshold of 3, two flips are repaired silently, three and four are repaired and reported,
    // and five are beyond the code. The Hamming chip keeps the threshold of 1, so a single flip is
    // reported.
    const struct {
        const char* chip;
        unsigned bits;
        uint32_t status;
        bool corrected;
    } kCases[] = {
        {"k9f1g08", 1, kHifCorr, true},       {"k9f1g08", 2, kHifUnc, false},
        {"k9f1g08-bch4", 2, 0, true},         {"k9f1g08-bch4", 3, kHifCorr, true},
        {"k9f1g08-bch4", 4, kHifCorr, true},  {"k9f1g08-bch4", 5, kHifUnc, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.chip << ", " << c.bits << " bits");
        // Each case builds a new controller on a blank chip in memory, so neither flips nor data
        // carry over from the case before.
        opts.cs[0].chip = c.chip;
        // Armed before the program: the flips land right after it.
        opts.faults = {"flip,page=70,sector=3,bits=" + std::to_string(c.bits)};
        build();
        // The threshold is written after build(), since a new controller starts with it at 1.
        if (std::string(c.chip).ends_with("bch4")) wr(N::kCorrThreshold, 3);
        const Sector data = random_sector(c.bits);
        program(70 * 2048 + 3 * 512, data);
        uint32_t ecc = 0;
        const Sector got = read(70 * 2048 + 3 * 512, &ecc);
        EXPECT_EQ(ecc, c.status);
        EXPECT_EQ(got == data, c.corrected);
        if (!c.corrected) {
            unsigned diff = 0;
            // XOR leaves a 1 for each bit that differs and popcount adds them up. A total equal to
            // the injected count shows that no failed repair touched other bits.
            for (unsigned i = 0; i < got.size(); ++i) diff += static_cast<unsigned>(std::popcount(static_cast<unsigned>(got[i] ^ data[i])));
            EXPECT_EQ(diff, c.bits) << "the raw data come back";
        }
    }
}

// Flips injected into a sector that already holds data land at once.
TEST_F(NandTest, FlipIntoWrittenSector) {
    build();
    const Sector data = random_sector(9);
    program(0, data);
    // No sector is named here, and the flip lands in sector 0, the one read back.
    nand->inject("flip,page=0,bits=1");
    uint32_t ecc = 0;
    EXPECT_EQ(read(0, &ecc), data);
    EXPECT_EQ(ecc, kHifCorr);
}

TEST_F(NandTest, ProgramsAndIntoCellsAndSparePrograms) {
    build();
    Sector a, b;
    a.fill(0xF0);
    b.fill(0x3C);
    wr(N::kAccControl, 0x00001010);  // ECC off: a second data program is legal on the cells
    program(0, a);
    program(0, b);
    // 0xF0 & 0x3C = 0x30: programming can only turn ones into zeros, so both programs leave their
    // mark.
    EXPECT_EQ(read(0)[100], 0x30);

    // The bad-block marker rewrite: a spare-only program into a written
    // sector leaves its ECC valid and computes none.
    wr(N::kAccControl, 0xB4FF1010);
    const Sector data = random_sector(3);
    program(2048, data);
    Spare marker = all_ff();
    // Only byte 0 has bits to clear. The 0xFF in the other bytes leaves their cells alone, the
    // code in bytes 6-8 included, which is why the read below still finds the sector correct.
    marker[0] = 0x00;
    address(2048);
    write_spare(marker);
    EXPECT_EQ(command(N::kProgramSpare), 0xC0000000u);
    uint32_t ecc = 0;
    Spare spare;
    EXPECT_EQ(read(2048, &ecc, &spare), data);
    EXPECT_EQ(ecc, 0u);
    EXPECT_EQ(spare[0], 0x00);
    EXPECT_EQ(spare[1], 0xFF);
}

TEST_F(NandTest, PartialProgramsAreCountedAgainstNop) {
    build();
    Sector s;
    s.fill(0xFF);
    // Eight programs, two to each of the four sectors, use up what this page may take between
    // erases. The ninth is counted as a violation. The count belongs to the page, not the sector,
    // and data of all ones counts too.
    for (int i = 0; i < 8; ++i) program(3 * 2048 + (i % 4) * 512, s);
    EXPECT_EQ(nand->nop_violations(), 0u);
    program(3 * 2048, s);
    EXPECT_EQ(nand->nop_violations(), 1u);
    // Offset 0 lies in block 0, which holds pages 0-63 and so page 3 as well.
    address(0);
    EXPECT_EQ(command(N::kErase), 0xC0000000u);
    program(3 * 2048, s);
    EXPECT_EQ(nand->nop_violations(), 1u) << "an erase starts the count again";
}

TEST_F(NandTest, EraseAndFactoryBadBlocks) {
    opts.faults = {"bad,block=3"};
    build();
    program(64 * 2048, random_sector(4));
    // 64 * 2048 + 4096 is page 66, yet the erase starts from page 64: the command takes the whole
    // block around its address.
    address(64 * 2048 + 4096);  // any address inside block 1
    EXPECT_EQ(command(N::kErase), 0xC0000000u);
    EXPECT_TRUE(nand->chip(0)->is_erased(64, 0, 2048 + 64));

    const uint64_t block3 = 3 * 64 * 2048;
    // The markers are in the first two pages of the block, at offsets 0 and 2048, so a scan that
    // looks at either page finds them.
    for (uint64_t page : {uint64_t{0}, uint64_t{2048}}) {
        address(block3 + page);
        command(N::kReadSpare);
        EXPECT_EQ(rd(N::kSpareRead), 0u) << "the factory markers";
    }
    address(block3);
    EXPECT_EQ(command(N::kErase), 0xC0000001u);
    // Bit 0 of the status reports the failure. The page stays erased, so a refused program does
    // not reach the cells.
    EXPECT_EQ(program(block3 + 5 * 2048, random_sector(5)), 0xC0000001u);
    EXPECT_TRUE(nand->chip(0)->is_erased(3 * 64 + 5, 0, 2048));
}

TEST_F(NandTest, InjectedFailuresAndStuckStatus) {
    // Each fault keeps its own count and matches its own operation and place, so the three do not
    // use each other up.
    opts.faults = {"program-fail,page=10", "erase-fail,block=2,count=2", "stuck,op=read,page=11,count=2"};
    build();
    const Sector data = random_sector(6);
    EXPECT_EQ(program(10 * 2048, data), 0xC0000001u);
    EXPECT_TRUE(nand->chip(0)->is_erased(10, 0, 512)) << "a failed program changes nothing";
    EXPECT_EQ(program(10 * 2048, data), 0xC0000000u) << "count 1 by default";

    // With count=2 the first two erases of block 2 fail and the third works.
    for (uint32_t expected : {0xC0000001u, 0xC0000001u, 0xC0000000u}) {
        address(2 * 64 * 2048);
        EXPECT_EQ(command(N::kErase), expected);
    }

    // A stuck read leaves the status at 0 for good, but a new command can still be started. After
    // two of them the fault is used up and the third read completes.
    for (uint32_t expected : {0u, 0u, 0xF0000000u}) {
        address(11 * 2048);
        EXPECT_EQ(command(N::kReadSector), expected);
        clock.t += 1'000'000'000;
        EXPECT_EQ(rd(N::kStatus), expected) << "time does not help";
    }
    address(12 * 2048);
    EXPECT_EQ(command(N::kReadSector), 0xF0000000u) << "other pages read";
}

TEST_F(NandTest, CommandLatency) {
    // The fake clock runs at 270 ticks per microsecond here: 10 us are 2700 ticks and 2 ms are
    // 540,000.
    opts.latency = "read=10us,erase=2ms";
    build();
    address(0);
    EXPECT_EQ(command(N::kReadSector), 0u);
    // One tick short of 2700 the read is still busy; the next tick completes it.
    clock.t += 2699;
    EXPECT_EQ(rd(N::kStatus), 0u);
    clock.t += 1;
    EXPECT_EQ(rd(N::kStatus), 0xF0000000u);
    EXPECT_EQ(command(N::kReadSpare), 0xD0000000u) << "spare reads take no time";
    EXPECT_EQ(command(N::kErase), 0u);
    clock.t += 540'000;
    EXPECT_EQ(rd(N::kStatus), 0xC0000000u);
}

TEST_F(NandTest, AddressesInTheBootWindowWrapToTheChip) {
    build();
    const Sector data = random_sector(7);
    // 128 MB is 0x08000000, and 0x18000000 is three times that, so the chip sees offset 2560: page
    // 1, column 512.
    program(0x18000000 + 2048 + 512, data);  // pbase of a 128 MB chip
    EXPECT_EQ(read(2048 + 512), data);
    EXPECT_FALSE(nand->chip(0)->is_erased(1, 512, 512));
}

// 27-byte slices: the controller moves 16 spare bytes, the ECC fills the
// slice's last bytes, 11 of them beyond the spare registers.
TEST_F(NandTest, WideSpareSlicesOfBch8) {
    opts.cs[0].chip = "mt29f8g08aba";
    build();
    // Both low bytes are 0x1B, the 27 bytes of a slice.
    EXPECT_EQ(rd(N::kAccControl), 0xB4881B1Bu);
    const Sector data = random_sector(8);
    Spare spare = all_ff();
    spare[0] = 0x42;
    program(4096 + 512, data, spare);  // page 1, sector 1
    uint8_t oob[224];
    nand->chip(0)->read(1, 4096, oob);
    // Sector 1's slice starts at OOB byte 27, and spare byte 0 goes there.
    EXPECT_EQ(oob[27], 0x42);
    uint8_t code[13];
    nand::ecc_compute(8, data, code);
    // The 13 code bytes fill the end of the slice: 14 + 13 = 27. The first two of them fall on
    // spare bytes 14 and 15.
    EXPECT_TRUE(std::equal(code, code + 13, oob + 27 + 14));
    EXPECT_EQ(oob[54], 0xFF) << "sector 2's slice untouched";
    uint32_t ecc = 0;
    EXPECT_EQ(read(4096 + 512, &ecc), data);
    EXPECT_EQ(ecc, 0u);
}

TEST_F(NandTest, MalformedFaultsAreRefused) {
    build();
    // The texts are checked against the chip built above, with 65536 pages of four sectors and
    // 1024 blocks. Numbering starts at 0, so the page, sector and block given here are each the
    // first one past the end.
    const struct {
        const char* text;
        const char* complaint;
    } kCases[] = {
        {"melt", "unknown kind"},         {"flip", "needs page"},
        {"flip,page=65536", "65536 pages"}, {"flip,page=1,sector=4", "fewer sectors"},
        {"flip,page=1,bits=0", "bits"},   {"erase-fail,page=3", "needs block"},
        {"cut", "after"},                 {"cut,after=1,op=read", "programs and erases"},
        {"stuck,op=write", "op is"},      {"bad,block=1024", "1024 blocks"},
        {"flip,page=x", "number"},        {"program-fail,cs=1,page=0", "no chip"},
        {"stuck,speed=3", "unknown key"}, {"program-fail,page=1,block=1", "not both"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        try {
            nand->validate_fault(c.text);
            // This is reached only when nothing was thrown. Another type of exception leaves the
            // handler below and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.complaint), std::string::npos) << e.what();
        }
    }
}

// ---- image files and power cuts -------------------------------------------

TEST_F(NandTest, PowerCutLeavesWhatTheChipHeld) {
    const std::string path = temp_path("img");
    // The returned image is dropped at once, so the file is closed before the controller opens it.
    FlashImage::create(path, nand::chip_by_key("k9f1g08"));
    opts.cs[0].image = path;
    // Programs and erases share one count: the program of page 0 is the first, the erase of block
    // 1 the second, and the program of page 1 the third, which is cut.
    opts.faults = {"cut,after=3"};
    build();
    const Sector data = random_sector(10);
    EXPECT_EQ(program(0, data), 0xC0000000u);
    address(64 * 2048);
    EXPECT_EQ(command(N::kErase), 0xC0000000u);
    EXPECT_EQ(run.why, Ending::Running);
    EXPECT_EQ(program(2048, data), 0u) << "the cut program never completes";
    EXPECT_EQ(run.why, Ending::PowerCut);
    EXPECT_NE(run.detail.find("program of page 1 sector 0"), std::string::npos) << run.detail;
    // The controller goes first, so the file is opened again with nobody else holding it.
    nand.reset();

    auto img = FlashImage::open(path, FlashImage::Mode::ReadOnly);
    uint8_t page[2048 + 64];
    img->read(0, 0, page);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), page));
    img->read(1, 0, page);
    for (unsigned i = 0; i < 512; ++i)
        ASSERT_EQ(page[i], i % 2 ? 0xFF : data[i]) << "every other byte programmed, byte " << i;
    const auto code = nand::hamming_ecc(data);
    // Code bytes 0 and 2 sit at even columns and were programmed; byte 1 sits at an odd one and is
    // still erased.
    EXPECT_EQ(page[2048 + 6], code[0]);
    EXPECT_EQ(page[2048 + 7], 0xFF);
    EXPECT_EQ(page[2048 + 8], code[2]) << "the ECC bytes as well";
    EXPECT_TRUE(img->is_erased(1, 512, 2048 - 512)) << "later sectors never written";
}

TEST_F(NandTest, PowerCutDuringErase) {
    const std::string path = temp_path("img");
    auto img = FlashImage::create(path, nand::chip_by_key("k9f1g08"));
    const std::vector<uint8_t> zeros(2048, 0);
    // Block 1 is filled with zeros, as a half-done erase would not show on a blank block.
    for (uint32_t p = 0; p < 64; ++p) img->program(64 + p, 0, zeros);
    img.reset();
    opts.cs[0].image = path;
    opts.faults = {"cut,after=1,op=erase"};
    build();
    program(0, random_sector(11));  // programs do not count
    address(64 * 2048);
    command(N::kErase);
    EXPECT_EQ(run.why, Ending::PowerCut);
    nand.reset();
    img = FlashImage::open(path, FlashImage::Mode::ReadOnly);
    // The cut erase gets through 32 of 64 pages: 64-95 are blank and 96 onwards still hold zeros.
    EXPECT_TRUE(img->is_erased(64, 0, 2048));
    EXPECT_TRUE(img->is_erased(64 + 31, 0, 2048));
    EXPECT_FALSE(img->is_erased(64 + 32, 0, 2048)) << "the second half of the block kept its data";
}

TEST_F(NandTest, SnapshotLeavesTheImageFileAlone) {
    const std::string path = temp_path("img");
    FlashImage::create(path, nand::chip_by_key("k9f1g08"));
    // The snapshot pass has to come first: the second pass writes the file for good, and it would
    // no longer be blank.
    for (bool snapshot : {true, false}) {
        opts.cs[0].image = path;
        opts.snapshot = snapshot;
        build();
        program(0, random_sector(12));
        nand.reset();
        auto img = FlashImage::open(path, FlashImage::Mode::ReadOnly);
        EXPECT_EQ(img->is_erased(0, 0, 512), snapshot);
    }
}

// A chip in memory, blank or a snapshot of an image, erases half a block
// and then all of it: the pages a host page shares with the half kept stay
// as they were, and pages programmed after the erase read back.
TEST(NandImage, ChipsInMemoryEraseExactlyTheirPages) {
    const std::string path = testing::TempDir() + "nand_image_in_memory";
    FlashImage::create(path, nand::chip_by_key("k9f1g08"));
    for (bool snapshot : {false, true}) {
        SCOPED_TRACE(snapshot ? "snapshot" : "blank");
        auto img = snapshot ? FlashImage::open(path, FlashImage::Mode::Snapshot)
                            : FlashImage::blank(nand::chip_by_key("k9f1g08"));
        const uint32_t stride = img->geometry().page_stride();
        const std::vector<uint8_t> zeros(stride, 0);
        // Pages 63 and 128 are the neighbours of block 1, which spans 64-127. They are written
        // too, so an erase that reaches too far is seen.
        for (uint64_t p = 63; p <= 128; ++p) img->program(p, 0, zeros);
        // Only pages 64-95 are erased. With 2112 bytes a page, page 96 starts at byte 202,752,
        // which is 49.5 times 4096: a 4 KiB host page holds cells from both sides of that edge.
        img->erase(1, 0, 32);
        for (uint64_t p = 63; p <= 128; ++p)
            EXPECT_EQ(img->is_erased(p, 0, stride), p >= 64 && p < 96) << "page " << p;
        img->erase(1);
        for (uint64_t p = 63; p <= 128; ++p) EXPECT_EQ(img->is_erased(p, 0, stride), p >= 64 && p < 128) << "page " << p;
        img->program(100, 0, zeros);
        EXPECT_FALSE(img->is_erased(100, 0, stride));
        std::vector<uint8_t> back(stride);
        img->read(100, 0, back);
        EXPECT_EQ(back, std::vector<uint8_t>(stride, 0));
    }
}

TEST(NandImage, BlankImagesAreSparseAndDescribeTheirChip) {
    const std::string path = testing::TempDir() + "nand_image_sparse";
    nand::ChipInfo info = nand::chip_by_key("k9f1g08-bch4");
    // The list must be set before create(), which writes the markers into the cells.
    info.factory_bad = {7, 900};
    auto img = FlashImage::create(path, info);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 65,536 pages of 2048 + 64 bytes make 138,412,032.
    EXPECT_EQ(st.st_size, 138'412'032);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "a blank chip takes no space";

    // Erasing a written block gives its space back.
    const std::vector<uint8_t> zeros(2048, 0);
    // Page 640 is the first of block 10. sync() comes before each stat() so that the allocation
    // read is up to date.
    for (uint32_t p = 0; p < 64; ++p) img->program(640 + p, 0, zeros);
    img->sync();
    stat(path.c_str(), &st);
    const auto written = st.st_blocks;
    img->erase(10);
    img->sync();
    stat(path.c_str(), &st);
    EXPECT_LT(st.st_blocks, written);
    img.reset();

    img = FlashImage::open(path, FlashImage::Mode::ReadOnly);
    EXPECT_EQ(img->info().acc, 0xB4441010u);
    EXPECT_EQ(img->info().factory_bad, (std::vector<uint32_t>{7, 900}));
    EXPECT_EQ(img->info().name, "Samsung K9F1G08U0A");
    EXPECT_FALSE(img->is_erased(7 * 64 + 1, 2048, 64)) << "markers in page 1";
    EXPECT_TRUE(img->is_erased(7 * 64 + 2, 2048, 64));
}

TEST(NandImage, BrokenImagesAreRefusedWithTheirName) {
    const std::string path = testing::TempDir() + "nand_image_broken";
    FlashImage::create(path, nand::chip_by_key("k9f1g08"));
    truncate(path.c_str(), 4096);
    try {
        FlashImage::open(path, FlashImage::Mode::ReadOnly);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("holds 4096 bytes"), std::string::npos) << e.what();
    }
    std::ofstream(FlashImage::description_path(path)) << "page-size 2048\nblocks 12\nfrobnicate 1\n";
    try {
        FlashImage::open(path, FlashImage::Mode::ReadOnly);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
    try {
        FlashImage::open(path + "-missing", FlashImage::Mode::ReadOnly);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("-missing is missing (make nand-image"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace qsim::devtest
