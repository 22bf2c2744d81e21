// Exception vectors from the relocation-vector words, the core register
// block, and thread 1 leaving reset.
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

// How the test provokes the exception: a system call, a load from an unmapped address, or a
// pending software interrupt.
enum class Kind { General, Refill, Interrupt };

struct VectorCase {
    const char* name;
    uint32_t word;  // 0: never written
    bool bev, iv;
    Kind kind;
    uint32_t vector;  // 0: the run ends with a fault
};

// Offsets from the base are 0 for refill, 0x180 for general and 0x200 for an interrupt with IV;
// without IV an interrupt uses the general one. With a word written, the base is 0x80000400 for
// BEV=0, cached or not. For BEV=1 it is 0x200 into the word's own segment, so the uncached word
// gives 0xA0000200 + 0x180 = 0xA0000380.
const VectorCase kVectors[] = {
    {"power-on, BEV=0, general", 0, false, false, Kind::General, 0x80000180},
    {"power-on, BEV=0, refill", 0, false, false, Kind::Refill, 0x80000000},
    {"power-on, BEV=0, interrupt with IV", 0, false, true, Kind::Interrupt, 0x80000200},
    {"cached word, BEV=0, general", 0x80080800, false, false, Kind::General, 0x80000580},
    {"cached word, BEV=0, refill", 0x80080800, false, false, Kind::Refill, 0x80000400},
    {"cached word, BEV=0, interrupt with IV", 0x80080800, false, true, Kind::Interrupt, 0x80000600},
    {"cached word, BEV=0, interrupt without IV", 0x80080800, false, false, Kind::Interrupt, 0x80000580},
    {"uncached word, BEV=0, general", 0xA0080800, false, false, Kind::General, 0x80000580},
    {"cached word, BEV=1, general", 0x80080800, true, false, Kind::General, 0x80000380},
    {"cached word, BEV=1, refill", 0x80080800, true, false, Kind::Refill, 0x80000200},
    {"cached word, BEV=1, interrupt with IV", 0x80080800, true, true, Kind::Interrupt, 0x80000400},
    {"uncached word, BEV=1, general", 0xA0080800, true, false, Kind::General, 0xA0000380},
    {"uncached word, BEV=1, refill", 0xA0080800, true, false, Kind::Refill, 0xA0000200},
    {"power-on, BEV=1: exception before vectors", 0, true, false, Kind::General, 0},
};

class VectorTest : public MachineTest, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(VectorTest, Vector) {
    const VectorCase& k = GetParam();
    boot();
    Cpu& c = c0();
    if (k.word) {
        // Through the core register block, as the kernel writes it.
        put(kCode, cat({li(t0, 0xBF030000), li(t1, k.word), {sw(t1, 0, t0), lw(t2, 0, t0)}}));
        // Two steps for each constant, then the store and the load: 2 + 2 + 2 = 6.
        for (int i = 0; i < 6; ++i) m->step(0);
        ASSERT_EQ(c.r[t2], k.word) << "the word reads back";
    }
    // Set only after the setup code has run, and cleared explicitly for BEV=0 so the case does not
    // depend on the state boot() leaves.
    c.write_status(k.bev ? c.status | sr::BEV : c.status & ~sr::BEV);
    c.write_cause(k.iv ? cr::IV : 0);
    // Away from the setup code, so the address of the instruction that traps is known and can be
    // checked in the fault case.
    const uint32_t at = kCode + 0x100;
    c.pc = at;
    switch (k.kind) {
    case Kind::General: put(at, {syscall()}); break;
    case Kind::Refill:
        put(at, {lw(t2, 0, t3)});
        // A user address needs a TLB entry, and none is set up here, so the load raises a refill.
        c.r[t3] = 0x00400000;
        break;
    case Kind::Interrupt:
        put(at, {nop(), nop()});
        // Bit 8 in Status unmasks software interrupt 0 and bit 8 in Cause raises it. IV is passed
        // again with the second Cause value so that the case's choice holds.
        c.write_status(c.status | 0x0100 | sr::IE);
        c.write_cause((k.iv ? cr::IV : 0) | 0x100);
        break;
    }
    if (k.vector == 0) {
        m->step(0);
        ASSERT_TRUE(m->ended()) << k.name;
        EXPECT_EQ(m->ending(), Ending::Fault);
        EXPECT_NE(m->ending_detail().find("exception before vectors"), std::string::npos) << m->ending_detail();
        // For this fault the ending status carries the address of the instruction that trapped,
        // not a vector.
        EXPECT_EQ(static_cast<uint32_t>(m->ending_status()), at);
        return;
    }
    if (k.kind == Kind::Interrupt) {
        // The breakpoint must be in place before run(), which has nothing else here to stop it at
        // the vector. The other kinds trap on the instruction itself, so one step is enough.
        m->add_breakpoint(k.vector);
        m->run();
    } else {
        m->step(0);
    }
    EXPECT_EQ(c.pc, k.vector) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Machine, VectorTest, ::testing::ValuesIn(kVectors));

TEST_F(MachineTest, CoreBlockStorageAndReadAheadStrobe) {
    boot();
    put(kCode, cat({li(t0, 0xBF000000), li(t1, 0x00000103),
                    {sw(t1, 0, t0), lw(t2, 0, t0), sw(t1, 0xC, t0), lw(t3, 0xC, t0), mfc0(t4, 22, 6), mfc0(t5, 22, 0)}}));
    // Two constants of two instructions each and the six accesses make ten steps.
    for (int i = 0; i < 10; ++i) m->step(0);
    // The same value 0x103 goes to both registers. Offset 0 drops bit 8 and reads 0x003, while
    // offset 0xC is plain storage and keeps it.
    EXPECT_EQ(c0().r[t2], 0x003u) << "bit 8 clears itself";
    EXPECT_EQ(c0().r[t3], 0x103u);
    // The physical base of the core block: 0xBF000000 without its top three bits.
    EXPECT_EQ(c0().r[t4], 0x1F000000u);
    EXPECT_EQ(c0().r[t5], 0x40u) << "Count does not depend on the clock divider";
}

struct ReleaseCase {
    const char* name;
    uint32_t word;
    uint32_t start;  // 0: the first fetch faults
};

// The word chooses the segment thread 1 starts in. Both start addresses reach physical address 0,
// so one copy of its code at 0x80000000 serves both rows.
const ReleaseCase kRelease[] = {
    {"uncached relocation word", 0xA0080800, 0xA0000000},
    {"cached relocation word", 0x80080800, 0x80000000},
    {"no relocation word", 0, 0},
};

class ReleaseTest : public MachineTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, Thread1LeavesResetWhenTheKernelSetsTheBit) {
    const ReleaseCase& k = GetParam();
    boot();
    // Thread 1 stores its Status and PRId, then sets a flag thread 0 waits for.
    put(0x80000000, cat({li(t0, kData), {mfc0(t1, 12), sw(t1, 4, t0), mfc0(t1, 15), sw(t1, 8, t0),
                                         addiu(t1, zero, 1), sw(t1, 0, t0), b(-1), nop()}}));
    std::vector<uint32_t> code;
    // Thread 1 has its own relocation word, 0x8000 above the one the vector test writes for thread
    // 0. It must be stored before the release bit is set.
    if (k.word) code = cat({li(t0, 0xBF038000), li(t1, k.word), {sw(t1, 0, t0)}});
    // Sets bit 0 of CP0 register 22, select 2, then polls the flag. Branch offsets count from the
    // delay slot, so -2 returns to the load and -1 is a branch to itself.
    code = cat({code, li(t0, kData),
                {mfc0(t1, 22, 2), ori(t1, t1, 1), mtc0(t1, 22, 2), lw(t2, 0, t0), beq(t2, zero, -2), nop(), b(-1), nop()}});
    put(kCode, code);
    EXPECT_FALSE(c1().running);
    if (!k.start) {
        EXPECT_EQ(run_out(), Ending::Fault);
        // Without a word thread 1 fetches from the architectural reset vector, and that fetch is
        // the fault reported.
        EXPECT_EQ(static_cast<uint32_t>(m->ending_status()), 0xBFC00000u) << m->ending_detail();
        return;
    }
    // size() - 2 is the index of the final branch to itself, reached only once the flag is
    // nonzero. Thread 1 stores the flag last, so its Status and PRId are already in memory.
    ASSERT_TRUE(run_to(kCode + 4 * static_cast<uint32_t>(code.size() - 2))) << k.name;
    EXPECT_TRUE(c1().running);
    EXPECT_EQ(peek(kData + 4), sr::BEV | sr::ERL) << "architectural reset state";
    EXPECT_EQ(peek(kData + 8), cfg.prid);
}

INSTANTIATE_TEST_SUITE_P(Machine, ReleaseTest, ::testing::ValuesIn(kRelease));

}  // namespace
}  // namespace qsim::test
