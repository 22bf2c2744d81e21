// The external bus and its NOR banks driven through their windows as the
// kernel's probes and command sets drive them: query and identification
// at every bus layout, programs, buffered programs, erases with
// suspension, the one-time area, the 0001 status register and lock bits,
// injected faults, and the image files behind a bank.
#include "../src/devices/nor.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace qsim::devtest {
namespace {

using dev::ExternalBus;
using dev::NorBank;

std::string temp_path(const std::string& what) {
    return testing::TempDir() + "dev_nor_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           what;
}

// Tests work on the bank of chip select 1. Programs and erases only start an operation; it ends
// when pass_us() has moved the clock far enough.
class NorTest : public ::testing::Test {
protected:
    FakeClock clock;
    NorOptions opts;
    std::unique_ptr<ExternalBus> ebi;
    // The bus owns the bank. This pointer is good until the bus is rebuilt or reset, and build()
    // fetches it again.
    NorBank* bank = nullptr;

    // The argument replaces any chip set in opts before, also when it is left out. If the bus
    // refuses the description, the exception leaves the earlier bus and bank in place.
    void build(const std::string& chip = "") {
        opts.cs[1].chip = chip;
        ebi = std::make_unique<ExternalBus>(opts, clock);
        bank = ebi->bank(1);
    }
    uint32_t rd(uint32_t off, unsigned size = 2) { return bank->read(off, size); }
    void wr(uint32_t off, uint32_t v, unsigned size = 2) { bank->write(off, v, size); }
    // Multiplying before dividing keeps clock rates that are not a whole number of ticks per
    // microsecond from being rounded early.
    void pass_us(uint64_t us) { clock.t += us * clock.f / 1'000'000; }
    // The 0002 unlock cycles on a 16-bit bus with one x16 chip.
    void unlock(uint8_t cmd, uint32_t at = 0xAAA) {
        wr(0xAAA, 0xAA);
        wr(0x554, 0x55);
        wr(at, cmd);
    }
    // This returns while the chip is still busy. The array shows the datum after another 16 us.
    void program(uint32_t off, uint16_t v) {
        unlock(0xA0);
        wr(off, v);
    }
    // Six cycles in all: AA, 55, 80, AA, 55 and then 30 at an address in the block to erase.
    void erase(uint32_t off) {
        unlock(0x80);
        unlock(0x30, off);
    }
    // Two successive reads equal: the chip is done.
    bool ready(uint32_t off) { return rd(off) == rd(off); }
};

TEST_F(NorTest, DefaultBankSitsOnChipSelectOne) {
    build();
    EXPECT_EQ(bank->base(), 0x14000000u);
    EXPECT_EQ(bank->window(), 8u << 20);
    // The low bits give the window size: 8 KiB << 10 is 8 MiB, and a 16 MiB window reads 11 there.
    EXPECT_EQ(ebi->registers().read(0x08, 4), 0x1400000Au);
    EXPECT_EQ(ebi->registers().read(0x0C, 4), 0x11u);
    EXPECT_EQ(ebi->registers().read(0x10, 4), 0u);
    EXPECT_EQ(rd(0x123456, 4), 0xFFFFFFFFu) << "a blank bank is erased";
    EXPECT_EQ(ebi->banks().size(), 1u);

    opts.cs[1].chip = "none";
    EXPECT_TRUE(ExternalBus(opts, clock).banks().empty());
}

TEST_F(NorTest, QueryAndAutoselectOnASixteenBitBus) {
    build();
    wr(0, 0xF0);
    // Query data are numbered in words, so each address in this test is the word number times two.
    wr(0x55 * 2, 0x98);
    EXPECT_EQ(rd(0x10 * 2), uint32_t{'Q'});
    EXPECT_EQ(rd(0x11 * 2), uint32_t{'R'});
    EXPECT_EQ(rd(0x12 * 2), uint32_t{'Y'});
    EXPECT_EQ(rd(0x13 * 2), 0x02u) << "command set 0002";
    // Sizes are powers of two here: 2^23 bytes for the chip and, below, 2^5 for the buffer.
    EXPECT_EQ(rd(0x27 * 2), 23u) << "8 MiB";
    EXPECT_EQ(rd(0x2A * 2), 5u) << "32-byte write buffer";
    EXPECT_EQ(rd(0x2C * 2), 1u);
    // The count is stored less one, so 0x7F means 128 blocks; 128 * 64 KiB makes the 8 MiB.
    EXPECT_EQ(rd(0x2D * 2), 0x7Fu);
    EXPECT_EQ(rd(0x30 * 2), 0x01u) << "blocks of 0x100 x 256 bytes";
    EXPECT_EQ(rd(0x40 * 2), uint32_t{'P'});
    EXPECT_EQ(rd(0x46 * 2), 2u) << "reads and programs during erase suspend";
    wr(0, 0xF0);
    EXPECT_EQ(rd(0x20), 0xFFFFu);

    // The probe's tries with other layouts leave the chip in array mode:
    // 0x98 at word 0xAA is not a query entry.
    wr(0x55 * 4, 0x9898);
    EXPECT_EQ(rd(0x10 * 4), 0xFFFFu);

    // The query is entered with unlock cycles before it too, at word 0x55
    // or at the unlock addresses whose low byte is 0x55.
    for (uint32_t at : {0x55u, 0x555u, 0x5555u}) {
        wr(0xAAA, 0xAA);
        wr(0x554, 0x55);
        wr(at * 2, 0x98);
        EXPECT_EQ(rd(0x10 * 2), uint32_t{'Q'}) << "after unlocking, 0x98 at word " << std::hex << at;
        // The reset ends the query before the next address is tried. Without it the following pass
        // could find the 'Q' of the one before.
        wr(0, 0xF0);
        EXPECT_EQ(rd(0x10 * 2), 0xFFFFu);
    }

    unlock(0x90);
    EXPECT_EQ(rd(0), 0x0001u);
    EXPECT_EQ(rd(2), 0x227Eu);
    EXPECT_EQ(rd(0x0E * 2), 0x2221u);
    EXPECT_EQ(rd(0x0F * 2), 0x2201u);
    wr(0, 0xF0);
    EXPECT_EQ(rd(2), 0xFFFFu);
}

TEST_F(NorTest, ByteModeAndInterleavedChips) {
    // One x16 chip on an 8-bit bus: A-1 selects the byte.
    build("cfi-0002,bus=8");
    EXPECT_EQ(ebi->registers().read(0x0C, 4), 0x01u);
    // On the 8-bit bus word 0x55 is byte 0xAA, and each query word takes two bytes, the low one at
    // the even address.
    wr(0xAA, 0x98, 1);
    EXPECT_EQ(rd(0x20, 1), uint32_t{'Q'});
    EXPECT_EQ(rd(0x21, 1), 0u);
    wr(0, 0xF0, 1);
    wr(0xAAA, 0xAA, 1);
    wr(0x555, 0x55, 1);
    wr(0xAAA, 0x90, 1);
    EXPECT_EQ(rd(0, 1), 0x01u);
    EXPECT_EQ(rd(2, 1), 0x7Eu);
    // 0x1C is word 0x0E times two, so this is the low byte of the 0x2221 seen on the 16-bit bus.
    EXPECT_EQ(rd(0x1C, 1), 0x21u);
    wr(0, 0xF0, 1);

    // Two of them side by side on a 16-bit bus: each byte lane is a chip.
    build("cfi-0002,interleave=2");
    EXPECT_EQ(bank->window(), 16u << 20);
    // Each chip sees a byte address half the bus address: 0x55 * 4 is 0x154, which arrives as
    // 0xAA. Commands are doubled so that both lanes get them.
    wr(0x55 * 4, 0x9898);
    EXPECT_EQ(rd(0x10 * 4), 0x5151u);
    wr(0, 0xF0F0);
    wr(0x555 * 4, 0xAAAA);
    // This is bus address 0xAAA, which each chip sees as 0x555, its second unlock address in byte
    // mode.
    wr(0x2AA * 4 | 2, 0x5555);
    wr(0x555 * 4, 0xA0A0);
    wr(0x100, 0x1234);
    pass_us(100);
    EXPECT_EQ(rd(0x100), 0x1234u);
    EXPECT_EQ(bank->cells().data()[0x100], 0x34) << "lane 0 is the first chip's byte";
}

TEST_F(NorTest, ProgramShowsToggleStatusThenAndsTheCells) {
    build();
    program(0x1000, 0x3C5A);
    const uint32_t s1 = rd(0x1000), s2 = rd(0x7000);
    EXPECT_NE(s1 & 0x40, s2 & 0x40) << "DQ6 toggles on every read, at any address";
    // The low byte 0x5A has bit 7 clear, so the status shows it set.
    EXPECT_EQ(s1 & 0x80, 0x80u) << "DQ7 is the complement of the datum's bit 7";
    pass_us(15);
    // After 15 us the program is still running; the 16th completes it.
    EXPECT_FALSE(ready(0x1000));
    pass_us(1);
    EXPECT_TRUE(ready(0x1000));
    EXPECT_EQ(rd(0x1000), 0x3C5Au);

    // Cells only lose bits: programming a 1 over a 0 leaves the 0.
    program(0x1000, 0xFF0F);
    pass_us(16);
    // 0x3C5A & 0xFF0F = 0x3C0A: the high byte stays and the low byte loses its upper four bits.
    EXPECT_EQ(rd(0x1000), 0x3C0Au);

    // A 32-bit load on the 16-bit bus is two bus cycles in address order.
    program(0x2002, 0x1111);
    pass_us(16);
    // Only the word at 0x2002 was programmed. It is the second cycle and so the upper half of the
    // result.
    EXPECT_EQ(rd(0x2000, 4), 0x1111FFFFu);
    EXPECT_EQ(rd(0x2003, 1), 0x11u);
}

TEST_F(NorTest, BufferedProgramAndItsAbort) {
    build();
    const uint32_t sector = 0x30000;
    // The load is 0x25, the word count less one, the words, and then 0x29, which starts the
    // program. Until that last write nothing reaches the cells.
    unlock(0x25, sector);
    wr(sector, 3);  // four words
    for (uint32_t i = 0; i < 4; ++i) wr(sector + 0x10 + 2 * i, 0x1000 + i);
    wr(sector, 0x29);
    EXPECT_FALSE(ready(sector + 0x16));
    pass_us(64);
    EXPECT_TRUE(ready(sector + 0x16));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rd(sector + 0x10 + 2 * i), 0x1000 + i);

    // Words outside the first word's 32-byte page abort the load; only
    // the abort reset brings the chip back.
    unlock(0x25, sector);
    wr(sector, 1);
    // 0x3E is the last word of the page 0x20-0x3F and 0x40 the first of the next, so the second
    // word causes the abort.
    wr(sector + 0x3E, 0x0001);
    wr(sector + 0x40, 0x0002);
    const uint32_t s = rd(sector);
    EXPECT_EQ(s & 0x02, 0x02u) << "DQ1: write-buffer abort";
    EXPECT_FALSE(ready(sector));
    wr(0, 0xF0);
    EXPECT_FALSE(ready(sector)) << "a plain reset does not clear the abort";
    unlock(0xF0);
    EXPECT_TRUE(ready(sector));
    // The word loaded before the abort was not programmed either.
    EXPECT_EQ(rd(sector + 0x3E), 0xFFFFu);

    // A count beyond the buffer aborts too.
    unlock(0x25, sector);
    // 16 stands for 17 words, one more than the 32-byte buffer holds. The count alone aborts the
    // load, with no data written.
    wr(sector, 16);
    EXPECT_EQ(rd(sector) & 0x02, 0x02u);
    unlock(0xF0);
}

TEST_F(NorTest, EraseSuspendsForReadsAndProgramsElsewhere) {
    build();
    // Both blocks get a zero first: one shows later that the erase worked, the other that it
    // stayed within its block.
    program(0x20000, 0x0000);
    pass_us(16);
    program(0x30000, 0x0000);
    pass_us(16);
    erase(0x20000);
    const uint32_t a = rd(0x20000), b = rd(0x20000);
    EXPECT_EQ(a & 0x08, 0x08u) << "DQ3: the erase has begun";
    EXPECT_EQ(a & 0x80, 0u);
    EXPECT_NE(a & 0x04, b & 0x04) << "DQ2 toggles inside the erasing block";
    EXPECT_EQ(rd(0x30000) & 0x04, rd(0x30000) & 0x04) << "and not outside it";

    pass_us(1000);
    wr(0x20000, 0xB0);
    // The suspend is not immediate; the chip goes on showing busy status until the 20 us below
    // have passed.
    EXPECT_FALSE(ready(0x30000)) << "still erasing until the suspend takes effect";
    pass_us(20);
    EXPECT_TRUE(ready(0x30000));
    EXPECT_EQ(rd(0x30000), 0x0000u) << "other blocks read as data";
    EXPECT_NE(rd(0x20000), rd(0x20000)) << "the suspended block shows DQ2 toggling";
    EXPECT_EQ(rd(0x20000) & 0x40, rd(0x20000) & 0x40) << "but no DQ6 toggle";

    program(0x40000, 0x4444);
    pass_us(16);
    EXPECT_EQ(rd(0x40000), 0x4444u) << "a program outside the block while suspended";

    wr(0x20000, 0x30);  // resume
    // An erase takes 16 ms and 1 ms was done before the suspend. Time spent suspended does not
    // count, so 14 ms more are too few and 15 ms finish it.
    pass_us(14'000);
    EXPECT_FALSE(ready(0x20000)) << "the erase still needs its remaining time";
    pass_us(1'000);
    EXPECT_TRUE(ready(0x20000));
    EXPECT_EQ(rd(0x20000), 0xFFFFu);
    EXPECT_EQ(rd(0x30000), 0x0000u);
}

TEST_F(NorTest, ChipEraseAndTheOneTimeArea) {
    build();
    program(0x7FFFFE, 0x0000);
    pass_us(16);
    unlock(0x80);
    // 0x10 at the unlock address, in place of 0x30 at a block, takes the whole chip. The erase
    // ends at 1,024 ms.
    unlock(0x10);
    pass_us(1'000'000);
    EXPECT_FALSE(ready(0));
    pass_us(24'000);
    EXPECT_TRUE(ready(0));
    EXPECT_EQ(rd(0x7FFFFE), 0xFFFFu);

    unlock(0x88);
    // The bytes of the area count up from 0xA0, and the lower address is the low byte of each
    // word.
    EXPECT_EQ(rd(0), 0xA1A0u);
    EXPECT_EQ(rd(6), 0xA7A6u);
    EXPECT_EQ(rd(0x1000), 0xFFFFu) << "the array beyond the area";
    // Inside the one-time area 0x90 is the first half of the exit, and the write of 0x00 completes
    // it.
    unlock(0x90);
    wr(0xAAA, 0x00);
    EXPECT_EQ(rd(0), 0xFFFFu) << "back to the array";
}

TEST_F(NorTest, InjectedFaults) {
    opts.faults = {"stuck,op=program,addr=0x1000", "program-fail,addr=0x2000,count=2", "erase-fail,addr=0x50000"};
    build();
    program(0x1000, 0x0000);
    // A program normally takes 16 us. Without a time the stuck one does not end by itself, however
    // long the wait.
    pass_us(10'000);
    EXPECT_FALSE(ready(0x1000));
    EXPECT_EQ(rd(0x1000) & 0x20, 0x20u) << "DQ5: past the time limit";
    wr(0, 0xF0);
    EXPECT_TRUE(ready(0x1000)) << "a reset ends the stuck program";
    EXPECT_EQ(rd(0x1000), 0xFFFFu);
    program(0x1000, 0x0000);
    pass_us(16);
    EXPECT_EQ(rd(0x1000), 0x0000u) << "the fault hit one program";

    for (int i = 0; i < 3; ++i) {
        program(0x2000, 0x1234);
        pass_us(16);
        // Two attempts fail and leave the cell erased; the third finds the fault used up.
        EXPECT_EQ(rd(0x2000), i < 2 ? 0xFFFFu : 0x1234u) << "attempt " << i;
    }
    erase(0x40000);
    pass_us(16'000);
    EXPECT_TRUE(ready(0x40000)) << "only the named block fails";
    erase(0x50000);
    pass_us(16'000);
    // Nothing was programmed in this block before, so the zeros are the mark of the failed erase
    // itself.
    EXPECT_EQ(rd(0x50000), 0x0000u) << "a failed erase leaves the block unerased";

    EXPECT_THROW(ebi->inject("stuck,cs=2"), std::invalid_argument);
    EXPECT_THROW(ebi->inject("melt"), std::invalid_argument);
    // The given time replaces the usual 16 ms: this erase is still busy at 4,999 us and complete
    // at 5,000.
    ebi->inject("stuck,op=erase,time=5ms");
    erase(0x60000);
    pass_us(4'999);
    EXPECT_FALSE(ready(0x60000));
    pass_us(1);
    EXPECT_TRUE(ready(0x60000));
}

TEST_F(NorTest, ExtendedCommandSetStatusAndLocks) {
    build("cfi-0001");
    wr(0, 0x98);
    EXPECT_EQ(rd(0x13 * 2), 0x01u) << "command set 0001";
    wr(0, 0x90);
    EXPECT_EQ(rd(0), 0x0089u);
    EXPECT_EQ(rd(2), 0x88C0u);
    // The lock state is at word 2 of each block, hence the offset of 4 bytes.
    EXPECT_EQ(rd(0x20000 + 4), 1u) << "blocks are locked at power-up";
    wr(0, 0xFF);

    wr(0x20000, 0x40);
    wr(0x20000, 0x1234);
    // 0x92 is 0x80 for ready, 0x10 for the program error and 0x02 for the locked block. The
    // refusal shows at once, with no time passing.
    EXPECT_EQ(rd(0x20000), 0x92u) << "ready, program error, locked";
    // 0x50 clears the error bits; 0xFF only returns to the array. The exact comparisons that
    // follow need them gone.
    wr(0, 0x50);
    EXPECT_EQ(rd(0), 0x80u);
    // 0x60 followed by 0xD0 unlocks the one block addressed.
    wr(0x20000, 0x60);
    wr(0x20000, 0xD0);
    wr(0x20000, 0x90);
    EXPECT_EQ(rd(0x20000 + 4), 0u);
    EXPECT_EQ(rd(4), 1u) << "other blocks stay locked";

    wr(0x20000, 0x40);
    wr(0x20000, 0x1234);
    EXPECT_EQ(rd(0x20000), 0x00u) << "busy";
    pass_us(16);
    EXPECT_EQ(rd(0x20000), 0x80u);
    // After a program the chip goes on answering with its status, so 0xFF is needed before the
    // data can be read.
    wr(0, 0xFF);
    EXPECT_EQ(rd(0x20000), 0x1234u);

    // Buffered program: the buffer is free at once.
    wr(0x20000, 0xE8);
    EXPECT_EQ(rd(0x20000), 0x80u);
    // The count is less one here too: 1 announces two words. 0xD0 then starts the program.
    wr(0x20000, 1);
    wr(0x20040, 0xAAAA);
    wr(0x20042, 0xBBBB);
    wr(0x20000, 0xD0);
    pass_us(64);
    wr(0, 0xFF);
    EXPECT_EQ(rd(0x20040, 4), 0xBBBBAAAAu);

    // A bad second cycle is a command-sequence error.
    wr(0x20000, 0x20);
    wr(0x20000, 0xFF);
    // 0xB0 is ready with the erase and the program error bits both set, 0x80 + 0x20 + 0x10, which
    // marks a broken sequence.
    EXPECT_EQ(rd(0x20000), 0xB0u);
    wr(0, 0x50);

    // Erase with suspension and resumption.
    wr(0x20000, 0x20);
    wr(0x20000, 0xD0);
    pass_us(1000);
    wr(0x20000, 0xB0);
    EXPECT_EQ(rd(0x20000) & 0x80, 0u);
    pass_us(20);
    // 0xC0 is 0x80 for ready and 0x40 for the suspended erase.
    EXPECT_EQ(rd(0x20000), 0xC0u) << "ready, erase suspended";
    wr(0, 0xFF);
    EXPECT_EQ(rd(0x20040), 0xAAAAu);
    wr(0x20000, 0xD0);
    EXPECT_EQ(rd(0x20000), 0x00u);
    // 1 ms was done before the suspend, so 15 ms complete the 16.
    pass_us(15'000);
    EXPECT_EQ(rd(0x20000), 0x80u);
    wr(0, 0xFF);
    EXPECT_EQ(rd(0x20040), 0xFFFFu);
}

TEST_F(NorTest, InterleavedExtendedChips) {
    // x8=1: 0001 chips that also run 8 bits wide, two side by side.
    build("cfi-0001,interleave=2,x8=1");
    EXPECT_EQ(bank->window(), 16u << 20);
    wr(0, 0x9898);
    EXPECT_EQ(rd(0x10 * 4), 0x5151u) << "'Q' on both lanes";
    EXPECT_EQ(rd(0x13 * 4), 0x0101u) << "command set 0001";
    EXPECT_EQ(rd(0x28 * 4), 0x0202u) << "x8/x16 interface";
    wr(0, 0x9090);
    EXPECT_EQ(rd(0), 0x8989u);
    EXPECT_EQ(rd(4), 0xC0C0u) << "each chip's identifier byte on its lane";
    // Word 2 lies at byte 8 and the 128 KiB block at 0x40000, because two chips side by side
    // double every address.
    EXPECT_EQ(rd(0x40000 + 8), 0x0101u) << "the block is locked in both chips";
    wr(0, 0xFFFF);

    // Each lane's chip unlocks, programs and reports on its own byte.
    wr(0x40000, 0x6060);
    wr(0x40000, 0xD0D0);
    wr(0x40000, 0x4040);
    wr(0x40000, 0x1234);
    EXPECT_EQ(rd(0x40000), 0x0000u) << "both busy";
    pass_us(16);
    EXPECT_EQ(rd(0x40000), 0x8080u);
    wr(0, 0xFFFF);
    EXPECT_EQ(rd(0x40000), 0x1234u);
    EXPECT_EQ(bank->cells().data()[0x40000], 0x34) << "lane 0 is the first chip's byte";

    for (const char* spec : {"cfi-0002,x8=1", "cfi-0001,x8=2"}) {
        SCOPED_TRACE(spec);
        opts.cs[1].chip = spec;
        EXPECT_THROW(ExternalBus(opts, clock), std::invalid_argument);
    }
}

TEST_F(NorTest, ExtendedTableOptions) {
    // The 0001 table at query word 0x40: signature and version, features,
    // the protection fields, burst bytes, partition regions and, from
    // version 1.4 on, the programming region.
    auto table = [&](const std::string& chip) {
        build(chip);
        wr(0, 0x98);
        std::vector<uint8_t> t;
        for (unsigned k = 0; k < 200; ++k) t.push_back(static_cast<uint8_t>(rd((0x40 + k) * 2)));
        wr(0, 0xFF);
        return t;
    };
    std::vector<uint8_t> t = table("cfi-0001,pri=1.4,parts=4,burst=3,protfields=2,mfr=0x1f,timeouts=0");
    EXPECT_EQ(std::string(t.begin(), t.begin() + 5), "PRI14");
    // The feature word starts at t[5] with its low byte, so bit 9 is bit 1 of t[6].
    EXPECT_EQ(t[6] & 0x02, 0x02) << "simultaneous operations (feature bit 9)";
    EXPECT_EQ(t[14], 2) << "protection fields";
    // A second protection field takes 10 bytes and moves the burst part from index 19 to 29.
    const unsigned burst = 19 + 10;
    EXPECT_EQ(t[burst + 1], 3);
    // Three burst bytes follow the two leading ones, so the regions start at 29 + 2 + 3 = 34.
    const unsigned regions = burst + 2 + 3;
    EXPECT_EQ(t[regions], 1);
    EXPECT_EQ(t[regions + 1], 0x0E) << "descriptor size of version 1.4";
    EXPECT_EQ(t[regions + 3], 4) << "identical partitions";
    // The programming region comes 14 bytes after this index, the descriptor size read above: 34 +
    // 3 + 14 = 51.
    EXPECT_EQ(t[regions + 3 + 14], 10) << "programming region shift";
    build("cfi-0001,mfr=0x1f,timeouts=0");
    wr(0, 0x90);
    EXPECT_EQ(rd(0), 0x001Fu);
    wr(0, 0x98);
    for (unsigned w = 0x1F; w <= 0x22; ++w) EXPECT_EQ(rd(w * 2), 0u) << "typical time exponent " << w;

    // Versions before 1.1 have no burst bytes, before 1.3 no regions.
    t = table("cfi-0001,pri=1.0");
    EXPECT_EQ(t[4], '0');
    t = table("cfi-0001,pri=1.6,regions=3");
    EXPECT_EQ(t[4], '6');
    // With one protection field and no burst bytes the region count is at 19 + 2 = 21.
    EXPECT_EQ(t[19 + 2], 3) << "three partition regions";
    for (const char* spec : {"cfi-0001,pri=16", "cfi-0002,parts=2", "cfi-0001,parts=3", "cfi-0001,timeouts=1"}) {
        SCOPED_TRACE(spec);
        opts.cs[1].chip = spec;
        EXPECT_THROW(ExternalBus(opts, clock), std::invalid_argument);
    }
}

TEST_F(NorTest, ExtendedCommandSetFaults) {
    // None of these names an address, so each hits the next operation of its kind. The first
    // program meets the vpp fault and the second program-fail; the first erase fails and the
    // second is stuck for 1 ms.
    opts.faults = {"vpp,op=program,count=1", "program-fail,count=1", "erase-fail,count=1",
                   "stuck,op=erase,time=1ms,count=1"};
    build("cfi-0001");
    // The block has to be unlocked first, or the locked-block error would answer in place of the
    // faults.
    wr(0, 0x60);
    wr(0, 0xD0);
    wr(0, 0x40);
    wr(0, 0x0000);
    // 0x98 is ready, 0x10 for the program error and 0x08 for the voltage. It appears without
    // waiting, while the failure below takes the full 16 us.
    EXPECT_EQ(rd(0), 0x98u) << "ready, program error, VPP low";
    wr(0, 0x50);
    wr(0, 0x40);
    wr(0, 0x0000);
    pass_us(16);
    EXPECT_EQ(rd(0), 0x90u) << "program error";
    wr(0, 0x50);
    wr(0, 0x20);
    wr(0, 0xD0);
    pass_us(16'000);
    EXPECT_EQ(rd(0), 0xA0u) << "erase error";
    wr(0, 0x50);
    wr(0, 0x20);
    wr(0, 0xD0);
    pass_us(999);
    EXPECT_EQ(rd(0), 0x00u);
    pass_us(1);
    EXPECT_EQ(rd(0), 0x80u);
}

TEST_F(NorTest, PowerCycleAbortsAndRelocks) {
    build("cfi-0001");
    wr(0x20000, 0x60);
    wr(0x20000, 0xD0);
    wr(0x20000, 0x40);
    wr(0x20000, 0x0000);
    pass_us(16);
    wr(0x20000, 0x20);
    wr(0x20000, 0xD0);
    pass_us(1000);
    // The erase is 1 ms into its 16. The block's zero is still there afterwards, and no 0xFF is
    // needed to read it.
    ebi->inject("power-cycle,cs=1");
    EXPECT_EQ(rd(0x20000), 0x0000u) << "the erase ended unfinished; the chip reads the array";
    wr(0x20000, 0x90);
    EXPECT_EQ(rd(0x20004), 1u) << "locked again";
    EXPECT_THROW(ebi->inject("power-cycle,cs=3"), std::invalid_argument);
}

TEST_F(NorTest, JedecOnlyChipAndReadOnlyWindow) {
    build("jedec");
    EXPECT_EQ(bank->window(), 2u << 20);
    wr(0x55 * 2, 0x98);
    EXPECT_EQ(rd(0x10 * 2), 0xFFFFu) << "no query mode";
    unlock(0x90);
    EXPECT_EQ(rd(0), 0x0001u);
    EXPECT_EQ(rd(2), 0x2249u);
    wr(0, 0xF0);
    // Bottom boot: a 16 KiB block, then 8 KiB ones.
    program(0x4000, 0);
    pass_us(16);
    erase(0x4000);
    pass_us(16'000);
    EXPECT_EQ(rd(0x4000), 0xFFFFu);

    build("rom");
    // A read-only bank ignores both writes, the command as well as the datum.
    wr(0, 0x98);
    wr(0x100, 0);
    EXPECT_EQ(rd(0x100), 0xFFFFu);
}

TEST_F(NorTest, WindowLargerThanTheBankRepeatsIt) {
    build("cfi-0002,window=16M");
    EXPECT_EQ(ebi->registers().read(0x08, 4), 0x1400000Bu);
    // The bank repeats every 8 MiB, so 0x800000 + 0xAA reaches the chip as 0xAA, and a reset at 0
    // ends the query in both halves.
    wr(0x800000 + 0xAA, 0x98);
    EXPECT_EQ(rd(0x20), uint32_t{'Q'}) << "the same chip answers at both places";
    wr(0, 0xF0);
    EXPECT_EQ(rd(0x800020), 0xFFFFu);

    // Two chip sets one after the other are two chips.
    build("cfi-0002,sets=2");
    wr(0x800000 + 0xAA, 0x98);
    EXPECT_EQ(rd(0x800020), uint32_t{'Q'});
    // The first chip did not see the command and still reads as array.
    EXPECT_EQ(rd(0x20), 0xFFFFu);
}

TEST_F(NorTest, BootBlocks) {
    build("cfi-0002,boot=top");
    wr(0xAA, 0x98);
    EXPECT_EQ(rd(0x2C * 2), 2u);
    // 7 means eight blocks. At 8 KiB each they fill the last 64 KiB of the chip, although the
    // query lists them first.
    EXPECT_EQ(rd(0x2D * 2), 7u) << "the small blocks listed first";
    EXPECT_EQ(rd(0x4F * 2), 3u) << "top boot";
    wr(0, 0xF0);
    program(0x7FE000, 0);
    pass_us(16);
    // 0x7FC000 is in the block just below 0x7FE000. Its zero must survive; with uniform 64 KiB
    // blocks one erase would clear both.
    program(0x7FC000, 0);
    pass_us(16);
    erase(0x7FE000);
    pass_us(16'000);
    EXPECT_EQ(rd(0x7FE000), 0xFFFFu);
    EXPECT_EQ(rd(0x7FC000), 0x0000u) << "an 8 KiB block";
}

TEST_F(NorTest, OneBlockChip) {
    build("cfi-0002,blocks=1");
    wr(0xAA, 0x98);
    EXPECT_EQ(rd(0x2D * 2), 0u) << "one block";
    // This is the high byte of 0x8000, and 0x8000 * 256 bytes is 8 MiB.
    EXPECT_EQ(rd(0x30 * 2), 0x80u) << "of 8 MiB";
    wr(0, 0xF0);
    program(0x400000, 0);
    pass_us(16);
    // An erase addressed at 0 clears the word programmed in the middle of the chip, as there is
    // only one block.
    erase(0);
    pass_us(16'000);
    EXPECT_EQ(rd(0x400000), 0xFFFFu);
}

TEST_F(NorTest, BadDescriptionsAreRefused) {
    for (const char* spec : {"cfi-0002,bus=12", "cfi-0002,bus=8,interleave=2", "cfi-0001,bus=8", "cfi-0002,window=4M",
                             "cfi-0002,window=12M", "cfi-0002,base=0x14100000", "cfi-0002,window=32M", "flashy",
                             "cfi-0002,sets=9", "cfi-0002,colour=red", "rom,boot=top", "cfi-0002,bus", "cfi-0002,blocks=3",
                             "jedec,blocks=2"}) {
        SCOPED_TRACE(spec);
        opts.cs[1].chip = spec;
        // The description is checked while the bus is constructed. A window of 4M is smaller than
        // the 8 MiB chip, 12M is no power of two, and 0x14100000 is no multiple of 8 MiB.
        EXPECT_THROW(ExternalBus(opts, clock), std::invalid_argument);
    }
    // The empty string brings back the default bank at 0x14000000, which the second window then
    // covers.
    opts.cs[1].chip = "";
    opts.cs[2].chip = "cfi-0002,window=16M,base=0x14000000";
    EXPECT_THROW(ExternalBus(opts, clock), std::invalid_argument) << "overlapping windows";
}

TEST_F(NorTest, ImageFiles) {
    const std::string path = temp_path("bank.img");
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << "AB";
    }
    opts.cs[1].image = path;
    opts.snapshot = true;
    build();
    EXPECT_EQ(rd(0), 0x4241u);
    EXPECT_EQ(rd(2), 0xFFFFu) << "beyond the file the bank is erased";
    program(0, 0x0000);
    pass_us(16);
    // The bus is destroyed before the file is inspected. bank points nowhere until the next
    // build().
    ebi.reset();
    {
        std::ifstream f(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "AB") << "a snapshot leaves the file";
    }

    opts.snapshot = false;
    build();
    // The snapshot left "AB" in the file, so these two bytes follow it: 0x43 at offset 2 and 0x44
    // at 3.
    program(2, 0x4443);
    pass_us(16);
    ebi.reset();
    {
        std::ifstream f(path, std::ios::binary);
        const std::string s(std::istreambuf_iterator<char>(f), {});
        ASSERT_EQ(s.size(), 8u << 20) << "extended to the bank";
        EXPECT_EQ(s.substr(0, 5), std::string("ABCD\xFF"));
    }

    // One byte more than the bank's 8 MiB is enough for a refusal, whereas a shorter file was
    // accepted and filled up.
    EXPECT_EQ(truncate(path.c_str(), (8 << 20) + 1), 0);
    EXPECT_THROW(build(), std::runtime_error) << "longer than the bank";
    opts.cs[1].image = temp_path("missing.img");
    // An image that does not exist is an error too; it is not created on the way.
    EXPECT_THROW(build(), std::runtime_error);
    unlink(path.c_str());
}

}  // namespace
}  // namespace qsim::devtest
