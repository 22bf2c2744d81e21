// Branches, jumps, delay slots and branch-likely.
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

// A branch offset counts words from the delay slot, so the offset of 3 used in the tables gives
// kCode + 4 + 12 = kCode + 16. The jumps are aimed at the same address, so one expectation serves
// every taken case.
constexpr uint32_t kTarget = kCode + 16;
// The word after the slot: where an untaken branch continues, and also the return address a
// linking branch writes.
constexpr uint32_t kFall = kCode + 8;

struct BranchCase {
    const char* name;
    uint32_t insn;  // at kCode; a taken branch goes to kTarget
    uint32_t rs, rt;
    bool taken;
    // False just for the branch-likely cases that are not taken, which annul the slot; an ordinary
    // untaken branch still runs it.
    bool slot_runs;
    uint32_t link;  // expected ra/t7, 0 for none
};

const BranchCase kBranches[] = {
    {"beq taken", beq(t0, t1, 3), 4, 4, true, true, 0},
    {"beq not taken", beq(t0, t1, 3), 4, 5, false, true, 0},
    {"bne taken", bne(t0, t1, 3), 4, 5, true, true, 0},
    {"blez on zero", I(0x06, t0, 0, 3), 0, 0, true, true, 0},
    {"blez on positive", I(0x06, t0, 0, 3), 1, 0, false, true, 0},
    {"bgtz", I(0x07, t0, 0, 3), 1, 0, true, true, 0},
    {"bltz", I(0x01, t0, 0x00, 3), 0x80000000, 0, true, true, 0},
    {"bgez on negative", I(0x01, t0, 0x01, 3), 0x80000000, 0, false, true, 0},
    {"bltzal links when not taken", I(0x01, t0, 0x10, 3), 1, 0, false, true, kFall},
    {"bgezal", I(0x01, t0, 0x11, 3), 1, 0, true, true, kFall},
    {"beql taken runs the slot", I(0x14, t0, t1, 3), 4, 4, true, true, 0},
    {"beql not taken skips the slot", I(0x14, t0, t1, 3), 4, 5, false, false, 0},
    {"bnel not taken", I(0x15, t0, t1, 3), 4, 4, false, false, 0},
    {"blezl taken", I(0x16, t0, 0, 3), 0xFFFFFFFF, 0, true, true, 0},
    {"bgtzl not taken", I(0x17, t0, 0, 3), 0, 0, false, false, 0},
    {"bltzl not taken", I(0x01, t0, 0x02, 3), 0, 0, false, false, 0},
    {"bgezl taken", I(0x01, t0, 0x03, 3), 0, 0, true, true, 0},
    {"bltzall not taken still links", I(0x01, t0, 0x12, 3), 0, 0, false, false, kFall},
    {"bgezall taken", I(0x01, t0, 0x13, 3), 0, 0, true, true, kFall},
    {"j", j(kTarget), 0, 0, true, true, 0},
    {"jal", jal(kTarget), 0, 0, true, true, kFall},
    {"jr", jr(t6), 0, 0, true, true, 0},
    {"jalr", jalr(t7, t6), 0, 0, true, true, kFall},
};

class BranchTest : public MachineTest, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(BranchTest, TargetSlotAndLink) {
    const BranchCase& k = GetParam();
    boot();
    // The slot at +4 counts in t3 and the fall-through word at +8 in t4, so the registers show
    // which of them ran.
    put(kCode, {k.insn, addiu(t3, t3, 1), addiu(t4, t4, 1), nop(), addiu(t5, t5, 1)});
    c0().r[t0] = k.rs;
    c0().r[t1] = k.rt;
    c0().r[t6] = kTarget;
    // One step covers the branch together with its slot, so pc is already at the target or at
    // kFall, and the word at kFall has not run yet.
    m->step(0);
    EXPECT_EQ(c0().pc, k.taken ? kTarget : kFall) << k.name;
    EXPECT_EQ(c0().r[t3], k.slot_runs ? 1u : 0u) << k.name;
    EXPECT_EQ(c0().r[t4], 0u) << k.name;
    // The jalr case names t7 as its link register; the other linking cases write ra.
    if (k.link) EXPECT_EQ(k.insn == jalr(t7, t6) ? c0().r[t7] : c0().r[ra], k.link) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, BranchTest, ::testing::ValuesIn(kBranches));

TEST_F(MachineTest, DelaySlotSeesRegistersBeforeTheJumpTargetIsTaken) {
    // jr reads its register before the slot changes it; jal's link is
    // visible to the slot.
    boot();
    // The slot adds 64 to t6, so a jump that read it too late would land at kCode + 80 instead of
    // kCode + 16.
    put(kCode, {jr(t6), addiu(t6, t6, 64)});
    put(kTarget, {jal(kCode + 0x40), move(t2, ra)});
    c0().r[t6] = kTarget;
    m->step(0);
    EXPECT_EQ(c0().pc, kTarget);
    m->step(0);
    EXPECT_EQ(c0().pc, kCode + 0x40u);
    // The link skips jal's own slot: kCode + 16 + 8 = kCode + 24.
    EXPECT_EQ(c0().r[t2], kTarget + 8);
}

// A faulting instruction in a delay slot: EPC is the branch, Cause.BD set.
struct SlotFaultCase {
    const char* name;
    uint32_t branch;
    uint32_t slot;
    unsigned exc;
};

// The untaken bne is here because BD depends on the instruction's place after a branch, not on
// whether the branch jumps.
const SlotFaultCase kSlotFaults[] = {
    {"taken beq, unaligned load", beq(zero, t1, 3), lw(t2, 1, t0), 4},
    {"untaken bne, unaligned store", bne(zero, zero, 3), sw(t2, 2, t0), 5},
    {"taken beql, break", I(0x14, zero, zero, 3), brk(), 9},
    {"j, syscall", j(kTarget), syscall(), 8},
    {"jr, overflow", jr(t6), R(0x20, t5, t5, t2), 12},
    {"jal, reserved instruction", jal(kTarget), 0x7C03E83B, 10},
};

class SlotFaultTest : public MachineTest, public ::testing::WithParamInterface<SlotFaultCase> {};

TEST_P(SlotFaultTest, EpcIsTheBranch) {
    const SlotFaultCase& k = GetParam();
    boot();
    install_vectors();
    put(kCode, {k.branch, k.slot, nop(), nop(), nop()});
    c0().r[t0] = kData;
    // The overflow case adds t5 to itself: 0x40000000 twice is 0x80000000, which does not fit a
    // signed word.
    c0().r[t5] = 0x40000000;
    c0().r[t6] = kTarget;
    // The step ends on arrival at the vector, before the handler can alter Cause or EPC.
    m->step(0);
    EXPECT_EQ(c0().pc, kGeneral) << k.name;
    EXPECT_EQ(exc_code(c0()), k.exc) << k.name;
    EXPECT_EQ(c0().epc, kCode) << k.name;
    EXPECT_TRUE(c0().cause & cr::BD) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, SlotFaultTest, ::testing::ValuesIn(kSlotFaults));

TEST_F(MachineTest, ExceptionOutsideASlotClearsBdAndNestedOnesKeepEpc) {
    boot();
    install_vectors();
    put(kCode, {jr(t6), syscall(), nop(), nop(), syscall()});
    // A break as the handler's first word makes the third step fault inside the handler.
    put(kGeneral, {brk()});
    c0().r[t6] = kTarget;
    m->step(0);
    EXPECT_TRUE(c0().cause & cr::BD);
    c0().pc = kTarget;
    // While EXL is set an exception leaves EPC and BD alone, so it must be cleared for the second
    // syscall to record its own address.
    c0().write_status(c0().status & ~sr::EXL);
    m->step(0);  // syscall outside a slot
    EXPECT_EQ(c0().epc, kTarget);
    EXPECT_FALSE(c0().cause & cr::BD);
    m->step(0);  // break in the handler, with EXL still set
    EXPECT_EQ(exc_code(c0()), 9u);
    EXPECT_EQ(c0().epc, kTarget) << "EPC must not change while EXL is set";
    EXPECT_EQ(c0().pc, kGeneral);
}

TEST_F(MachineTest, EretReturnsToEpcOrErrorEpc) {
    boot();
    put(kCode, {eret(), addiu(t3, t3, 1)});
    c0().epc = kTarget;
    c0().errorepc = kCode + 0x100;
    // With both levels set, two erets are needed: the first goes to ErrorEPC and clears ERL alone,
    // the second goes to EPC and clears EXL.
    c0().write_status(c0().status | sr::EXL | sr::ERL);
    m->step(0);
    EXPECT_EQ(c0().pc, kCode + 0x100u) << "ERL wins";
    EXPECT_FALSE(c0().status & sr::ERL);
    EXPECT_TRUE(c0().status & sr::EXL);
    c0().pc = kCode;
    m->step(0);
    EXPECT_EQ(c0().pc, kTarget);
    EXPECT_FALSE(c0().status & sr::EXL);
    EXPECT_EQ(c0().r[t3], 0u) << "eret has no delay slot";
}

TEST_F(MachineTest, FetchFaultOfADelaySlotOnTheNextPageIsReportedAgainstTheBranch) {
    // A mapped code page whose successor is not valid: the branch in its
    // last word faults when its slot is fetched.
    boot();
    install_vectors();
    const uint32_t va = 0x00400000;
    Cpu& c = c0();
    c.entryhi = va;
    c.entrylo0 = ((kCode & 0x1FFFFFFF) >> 12 << 6) | 0x7;  // V, D, G
    // With a zero page mask one entry maps two 4 KB pages, the even one from entrylo0 and the odd
    // one from entrylo1. The address va + 0x1000 therefore matches the entry but finds it invalid,
    // which goes to the general vector rather than the refill one. G is set in both halves because
    // the ASID is ignored only then.
    c.entrylo1 = 0x1;                                       // G only: invalid
    c.pagemask = 0;
    c.index = 3;
    c.tlbwi();
    // The branch targets itself, so a bad address of va + 0x1000 can come only from fetching the
    // slot.
    put(kCode + 0xFFC, {b(-1)});
    c.pc = va + 0xFFC;
    m->step(0);
    EXPECT_EQ(c.pc, kGeneral);
    EXPECT_EQ(exc_code(c), 2u);
    EXPECT_EQ(c.epc, va + 0xFFC);
    EXPECT_TRUE(c.cause & cr::BD);
    EXPECT_EQ(c.badvaddr, va + 0x1000);
}

}  // namespace
}  // namespace qsim::test
