// Count/Compare, wait, interrupt entry and the software-interrupt routing
// between the two threads.
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

TEST_F(MachineTest, CountRunsAtHalfTheCycleRate) {
    boot();
    // li takes two words, so the loop is words 3 to 5, the second mfc0 is word 6 and the final
    // self-branch is word 7, where run_to stops. The bne offset of -2 counts back from its slot,
    // word 5, to the addiu.
    const std::vector<uint32_t> code = cat({{mfc0(t2, 9)}, li(t0, 1000),
                                            {addiu(t0, t0, -1), bne(t0, zero, -2), nop(), mfc0(t3, 9), b(-1), nop()}});
    put(kCode, code);
    ASSERT_TRUE(run_to(kCode + 4 * 7));
    // 3 instructions per iteration, 1000 iterations, plus the set-up.
    const uint32_t ticks = c0().r[t3] - c0().r[t2];
    // The two Count reads lie 3003 instructions apart (1 + 2 + 3000). At one cycle each and two
    // cycles per tick that gives 1501 or 1502, and the bounds leave one tick of slack on either
    // side.
    EXPECT_GE(ticks, 1500u);
    EXPECT_LE(ticks, 1503u);
}

TEST_F(MachineTest, CompareMatchLatchesIp7AndACompareWriteClearsIt) {
    boot();
    put(kCode, std::vector<uint32_t>(64, nop()));
    Cpu& c = c0();
    c.mtc0(11, 0, c.count() + 10);
    EXPECT_FALSE(c.read_cause() & 0x8000);
    // 30 nops take 30 cycles, which is 15 ticks and so past the 10 set above.
    for (int i = 0; i < 30; ++i) m->step(0);
    c.update_timer();
    EXPECT_TRUE(c.read_cause() & 0x8000) << "pending even with interrupts off";
    // Compare gets the value it already holds: the write itself clears IP7 (0x8000), whether or
    // not the value changes.
    c.mtc0(11, 0, c.compare);
    EXPECT_FALSE(c.read_cause() & 0x8000);
}

TEST_F(MachineTest, CountWritesAndWrapAround) {
    boot();
    put(kCode, {wait()});
    Cpu& c = c0();
    c.mtc0(9, 0, 0xFFFFFFF0);
    c.mtc0(11, 0, 0x10);
    // The mask bit lets the timer end the wait, while IE clear keeps the thread from entering a
    // handler.
    c.write_status((c.status & ~sr::IE) | 0x8000);  // IM7, interrupts off
    const uint64_t start = c.cycle;
    m->add_breakpoint(kCode + 4);
    m->run();
    EXPECT_EQ(c.pc, kCode + 4) << "the wait ends without taking the masked interrupt";
    // From 0xFFFFFFF0 up to 0x10 is 0x20 ticks modulo 2^32, so the wait must last exactly 64
    // cycles. A plain "Count >= Compare" test would match at once.
    EXPECT_EQ(c.cycle - start, 0x20u * 2 + 0) << "Count passed Compare across the wrap";
}

// Cause.IV picks the entry point: the interrupt vector at offset 0x200 from the base when set, the
// general one at 0x180 when clear.
struct IrqEntryCase {
    const char* name;
    bool iv;
    uint32_t vector;
};

const IrqEntryCase kIrqEntry[] = {
    {"Cause.IV set", true, kIntVec},
    {"Cause.IV clear", false, kGeneral},
};

class IrqEntryTest : public MachineTest, public ::testing::WithParamInterface<IrqEntryCase> {};

TEST_P(IrqEntryTest, TimerInterrupt) {
    const IrqEntryCase& k = GetParam();
    boot();
    install_vectors();
    Cpu& c = c0();
    // This has to follow install_vectors, which sets IV itself.
    c.write_cause(k.iv ? cr::IV : 0);
    // Each word adds one to t3, so t3 tells how many instructions ran before the interrupt. 200
    // words are enough for the 80 or so cycles until the match.
    put(kCode, cat({std::vector<uint32_t>(200, addiu(t3, t3, 1))}));
    c.mtc0(11, 0, c.count() + 40);
    c.write_status(c.status | 0x8000 | sr::IE);
    m->add_breakpoint(k.vector);
    m->run();
    EXPECT_EQ(c.pc, k.vector) << k.name;
    EXPECT_EQ(exc_code(c), 0u);
    // With t3 at 80, for example, EPC must be kCode + 0x140: the instruction that was due next has
    // not run and is not skipped on return.
    EXPECT_EQ(c.epc, kCode + 4 * c.r[t3]) << "EPC is the next instruction to run";
    EXPECT_GE(c.r[t3], 79u);
    EXPECT_LE(c.r[t3], 81u);
}

INSTANTIATE_TEST_SUITE_P(Cpu, IrqEntryTest, ::testing::ValuesIn(kIrqEntry));

TEST_F(MachineTest, WaitSleepsUntilTheTimerAndResumesAfterTheWait) {
    boot();
    install_vectors();
    Cpu& c = c0();
    put(kCode, {wait(), nop()});
    // That is 100 million cycles, twenty times opt.budget, so cycles slept through must not use up
    // the budget.
    const uint32_t ticks = 50'000'000;  // far enough that only idle skipping gets there
    c.mtc0(11, 0, c.count() + ticks);
    c.write_status(c.status | 0x8000 | sr::IE);
    const uint64_t start = c.cycle;
    m->add_breakpoint(kIntVec);
    m->run();
    EXPECT_EQ(c.pc, kIntVec);
    EXPECT_EQ(c.epc, kCode + 4);
    EXPECT_GE(c.cycle - start, uint64_t{ticks} * 2 - 2);
    EXPECT_LE(c.cycle - start, uint64_t{ticks} * 2 + 4);
    EXPECT_LT(m->instructions(), 10u) << "waiting executes nothing";
}

TEST_F(MachineTest, DeviceEventsAreServedOnTimeAndWakeAWaitingThread) {
    boot();
    install_vectors();
    Cpu& c = c0();
    soc->dev.event = 123'456;
    // The line goes up only from within advance(), so the thread can wake only if the machine
    // calls the device at its event time.
    soc->dev.on_advance = [this](Cycle) { soc->irq.out[0] = true; };
    put(kCode, {wait(), nop()});
    c.write_status(c.status | 0x0400 | sr::IE);  // IM2
    m->add_breakpoint(kIntVec);
    m->run();
    // FakeDevice::advance resets the event to kNever, so one event must give one call.
    ASSERT_EQ(soc->dev.advanced.size(), 1u);
    EXPECT_EQ(soc->dev.advanced[0], 123'456u);
    EXPECT_EQ(c.pc, kIntVec);
    EXPECT_TRUE(c.read_cause() & 0x400);
    EXPECT_FALSE(c.read_cause() & 0x800) << "block 0 drives only thread 0's IP2";
}

TEST_F(MachineTest, EveryThreadWaitingWithNothingToComeEndsTheRun) {
    // Interrupts enabled but every line masked: the timer keeps matching,
    // yet nothing can ever wake the thread.
    boot();
    put(kCode, {wait(), nop()});
    c0().write_status((c0().status & ~sr::IM) | sr::IE);
    // The machine has to recognise the deadlock itself, instead of idling from one timer match to
    // the next.
    EXPECT_EQ(run_out(), Ending::Halt);
    EXPECT_NE(m->ending_detail().find("every thread waits"), std::string::npos);
}

// ---- Software interrupts ---------------------------------------------------

class SoftIrqTest : public MachineTest {
protected:
    // Thread 1 must have code to run before its release, so the self-branch is written first.
    // Tests then set Cause directly on either thread without stepping it.
    void SetUp() override {
        boot();
        m->core().reloc[1] = CoreState::kRelocCached;
        m->core().reloc_set[1] = true;
        put(0x80000000, {b(-1), nop()});
        m->release_thread1(0);
    }
    // IP1 and IP0 are Cause bits 9 and 8, so 0x200 reads as 2 and 0x100 as 1.
    uint32_t sw_bits(int t) { return (m->cpu(t).read_cause() >> 8) & 3; }
};

TEST_F(SoftIrqTest, PrivateBitsBeforeRouting) {
    // Until routing is switched on, a write to Cause raises only the writer's own bits.
    c0().write_cause(0x100);
    EXPECT_EQ(sw_bits(0), 1u);
    EXPECT_EQ(sw_bits(1), 0u);
    c1().write_cause(0x200);
    EXPECT_EQ(sw_bits(1), 2u);
    EXPECT_EQ(sw_bits(0), 1u);
}

// The rows form one sequence, since each starts from the latches the row before left. Reordering
// or dropping a row changes what the later ones should read.
struct RouteStep {
    int writer;
    uint32_t ip;        // IP1..0 written to the writer's Cause
    uint32_t t0, t1;    // what each thread reads afterwards
};

// Line 0 goes to thread 0 and line 1 to thread 1, whoever raises it; only the
// destination clears its line.
const RouteStep kRoute[] = {
    {0, 2, 0, 2},  // thread 0 raises thread 1's line
    {0, 0, 0, 2},  // thread 0 writing 0 does not cancel it
    {1, 0, 0, 0},  // thread 1 acknowledges
    {1, 1, 1, 0},  // thread 1 raises thread 0's line
    {1, 2, 1, 2},  // and its own
    {1, 0, 1, 0},  // clears only its own
    {0, 1, 1, 0},  // writing 1 again keeps it
    {0, 0, 0, 0},  // thread 0 acknowledges
};

TEST_F(SoftIrqTest, RoutedLatches) {
    c0().mtc0(22, 1, 0x10018000);
    ASSERT_TRUE(m->core().routing());
    int n = 0;
    for (const RouteStep& s : kRoute) {
        m->cpu(s.writer).write_cause(s.ip << 8);
        EXPECT_EQ(sw_bits(0), s.t0) << "step " << n;
        EXPECT_EQ(sw_bits(1), s.t1) << "step " << n;
        ++n;
    }
}

TEST_F(SoftIrqTest, RaisedLineInterruptsOnlyItsDestination) {
    install_vectors();
    put(0x80000000, {b(-1), nop()});
    // Both threads enable both software lines in the same way, so only the routing can decide
    // which one is interrupted.
    for (int t = 0; t < 2; ++t) {
        Cpu& c = m->cpu(t);
        c.write_status(sr::CU0 | 0x0300 | sr::IE);  // IM0, IM1, BEV clear
        c.write_cause(cr::IV);
    }
    put(kCode, cat({li(t0, 0x10018000), {mtc0(t0, 22, 1), addiu(t1, zero, 0x200), mtc0(t1, 13), b(-1), nop()}}));
    c0().write_cause(cr::IV);
    // Both threads share this vector address, so the stop's thread number is what tells them
    // apart.
    m->add_breakpoint(kIntVec);
    const RunStop s = m->run();
    ASSERT_EQ(s.kind, RunStop::Kind::Breakpoint);
    EXPECT_EQ(s.thread, 1);
    EXPECT_EQ(c1().pc, kIntVec);
    // Entering the handler does not acknowledge the line. It stays pending until thread 1 writes
    // its Cause.
    EXPECT_EQ(sw_bits(1), 2u);
    EXPECT_NE(c0().pc, kIntVec);
}

}  // namespace
}  // namespace qsim::test
