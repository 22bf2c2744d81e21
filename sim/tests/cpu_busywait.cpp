// Busy-waits passed over at once (the calibrated delay loop, a device word
// polled with interrupts on): every program runs with and without the
// fast-forward and must end in the same state, registers, counts and
// memory; the loops it must not take are left to run.
#include "../src/busywait.h"
#include "../src/devices/ktr.h"
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

uint32_t andi(unsigned t, unsigned s, uint32_t imm) { return I(0x0C, s, t, imm); }
uint32_t and_(unsigned d, unsigned s, unsigned t) { return R(0x24, s, t, d); }
uint32_t bnel(unsigned s, unsigned t, int32_t off) { return I(0x15, s, t, static_cast<uint32_t>(off)); }

constexpr uint32_t kDevice = 0xB0400000;  // FakeSoc's device, uncached
constexpr uint32_t kLeaf = kCode + 0x400;
constexpr Cycle kReady = 300'000;        // when the polled word turns 1

// The interrupt handler records EPC and the loop's registers and stops.
std::vector<uint32_t> recorder() {
    return cat({li(k1, kData), {mfc0(k0, 14), sw(k0, 0, k1), sw(a0, 4, k1), sw(t0, 8, k1), mfc0(k0, 13),
                                sw(k0, 12, k1), b(-1), nop()}});
}

struct Case {
    const char* name;
    std::vector<uint32_t> code;  // at kCode, after s0 := kData and s1 := kDevice
    bool taken;                  // the fast-forward must have passed over something
    uint32_t status = 0;         // Status bits set (IE, IM)
    uint32_t compare_in = 0;     // Compare written this many Count ticks ahead
    Cycle irq_at = kNever;       // the device raises its line (IP2) then
    uint64_t budget = 5'000'000;
    uint32_t quantum = 1000;
    Ending ending = Ending::Halt;
};

class BusyWaitTest : public MachineTest {
protected:
    struct Result {
        Snapshot s;
        uint64_t passed;
        Ending ending;
    };

    Result run(const Case& k, bool fast_forward) {
        opt.fast_forward = fast_forward;
        opt.budget = k.budget;
        opt.quantum = k.quantum;
        boot();
        install_vectors();
        put(kIntVec, recorder());
        put(kLeaf, {jr(ra), nop(), sw(t0, 0, s0), jr(ra), nop()});
        put(kCode, cat({li(s0, kData), li(s1, kDevice), k.code}));
        soc->dev.changes_at = kReady;
        soc->dev.on_read = [this] { return c0().cycle >= kReady ? 1u : 0u; };
        if (k.irq_at != kNever) {
            soc->dev.event = k.irq_at;
            soc->dev.on_advance = [this](Cycle) { soc->irq.out[0] = true; };
        }
        if (k.compare_in) c0().mtc0(11, 0, c0().count() + k.compare_in);
        c0().write_status(c0().status | k.status);
        const Ending e = run_out();
        return {snapshot(), c0().passed_over, e};
    }

    void check(const Case& k) {
        SCOPED_TRACE(k.name);
        const Result slow = run(k, false);
        const Result fast = run(k, true);
        EXPECT_EQ(slow.ending, k.ending);
        EXPECT_EQ(fast.ending, slow.ending);
        EXPECT_EQ(slow.passed, 0u);
        if (k.taken)
            EXPECT_GT(fast.passed, 0u) << "not fast-forwarded";
        else
            EXPECT_EQ(fast.passed, 0u) << "fast-forwarded";
        EXPECT_EQ(fast.s.cycle, slow.s.cycle);
        EXPECT_EQ(fast.s.instructions, slow.s.instructions);
        EXPECT_EQ(fast.s.pc, slow.s.pc);
        EXPECT_EQ(fast.s.epc, slow.s.epc);
        for (int r = 0; r < 32; ++r) EXPECT_EQ(fast.s.r[r], slow.s.r[r]) << "register " << r;
        EXPECT_TRUE(fast.s == slow.s) << "the rest of the state differs";
    }
};

// ---- The delay loop --------------------------------------------------------

// The kernel's form: "1: bnez a0, 1b; subu a0, 1" counts a0 down to -1.
std::vector<uint32_t> delay(uint32_t loops) {
    return cat({li(a0, loops), {bne(a0, zero, -1), addiu(a0, a0, -1), addiu(t5, zero, 5), b(-1), nop()}});
}
constexpr uint32_t kLoopAt = kCode + 4 * 6;  // the bne of delay() after the set-up

TEST_F(BusyWaitTest, DelayLoopEndsAsIfRun) {
    const Case cases[] = {
        {"to the end", delay(1'000'000), true},
        {"one pass", delay(0), false},
        {"two passes", delay(1), false},  // the first decodes the slot, the second is the last
        {"three passes", delay(2), true},
        {"counting up to another register",
         cat({li(a0, 10), li(a1, 900'000), {bne(a0, a1, -1), addiu(a0, a0, 1), b(-1), nop()}}), true},
        {"counting up past the wrap to zero", cat({li(a0, 0xFFF00000), {bne(a0, zero, -1), addiu(a0, a0, 1), b(-1), nop()}}),
         true},
        // The run ends inside the loop, after an even or an odd count of
        // instructions: the stop falls on the branch or on its slot.
        {"budget ends it, even", delay(0xFFFFFFF0), true, 0, 0, kNever, 1'000'000, 1000, Ending::Budget},
        {"budget ends it, odd", delay(0xFFFFFFF0), true, 0, 0, kNever, 1'000'001, 1000, Ending::Budget},
        {"counting up to below the start: 2^32 passes", cat({li(a0, 5), li(a1, 3), {bne(a0, a1, -1), addiu(a0, a0, 1)}}),
         true, 0, 0, kNever, 700'001, 1000, Ending::Budget},
        {"quantum 1: no room for a pass", delay(100'000), false, 0, 0, kNever, 5'000'000, 1},
        {"quantum 7", delay(100'000), true, 0, 0, kNever, 5'000'000, 7},
    };
    for (const Case& k : cases) check(k);
}

// An interrupt due while the loop runs is taken at the instruction it would
// be taken at: the timer's Compare, the device's line, at either parity.
TEST_F(BusyWaitTest, InterruptInsideTheDelayLoopStopsItAtTheSameInstruction) {
    const Case cases[] = {
        {"timer", delay(2'000'000), true, sr::IE | 0x8000u, 100'000},
        {"timer, a tick later", delay(2'000'000), true, sr::IE | 0x8000u, 100'001},
        {"device line", delay(2'000'000), true, sr::IE | 0x400u, 0, 200'000},
        {"device line, a cycle later", delay(2'000'000), true, sr::IE | 0x400u, 0, 200'001},
        {"device line, quantum 3", delay(2'000'000), true, sr::IE | 0x400u, 0, 200'001, 5'000'000, 3},
    };
    for (const Case& k : cases) {
        check(k);
        const Result r = run(k, true);
        EXPECT_EQ((r.s.cause >> 2) & 31, static_cast<unsigned>(Exc::Int)) << k.name;
        EXPECT_TRUE(r.s.epc == kLoopAt || r.s.epc == kLoopAt + 4) << k.name << ": epc " << std::hex << r.s.epc;
        EXPECT_NE(r.s.data[1], 0u) << k.name << ": the loop had not run out";
    }
}

// A user program's endless loop, "b ." or "j ." over a nop, passes at once
// up to the timer interrupt that takes the thread away, which lands on the
// same instruction as when every pass runs; a slot that does something
// keeps the loop running pass by pass.
TEST_F(BusyWaitTest, UserSpinEndsAsIfRunAtTheInterrupt) {
    constexpr uint32_t kUser = 0x00400000;
    struct Spin {
        const char* name;
        std::vector<uint32_t> code;
        uint32_t compare_in;
        bool taken;
    };
    const Spin spins[] = {
        {"b .", {b(-1), nop()}, 100'000, true},
        {"b ., a tick later", {b(-1), nop()}, 100'001, true},
        {"j .", {j(kUser), nop()}, 100'000, true},
        {"a busy slot", {b(-1), addiu(t0, t0, 1)}, 100'000, false},
    };
    for (const Spin& k : spins) {
        SCOPED_TRACE(k.name);
        Snapshot s[2];
        uint64_t passed[2];
        for (int fast = 0; fast < 2; ++fast) {
            opt.fast_forward = fast;
            opt.budget = 5'000'000;
            boot();
            install_vectors();
            put(kIntVec, recorder());
            put(kCode, k.code);
            Cpu& c = c0();
            c.entryhi = kUser;
            c.entrylo0 = ((kCode & 0x1FFFFFFF) >> 12 << 6) | 0x3;
            c.entrylo1 = 0x1;
            c.index = 0;
            c.tlbwi();
            c.pc = kUser;
            c.mtc0(11, 0, c.count() + k.compare_in);
            c.write_status((c.status & ~sr::KSU) | sr::UM | sr::IE | 0x8000u);
            EXPECT_EQ(run_out(), Ending::Halt);
            s[fast] = snapshot();
            passed[fast] = c.passed_over;
        }
        EXPECT_EQ(passed[0], 0u);
        if (k.taken)
            EXPECT_GT(passed[1], 100'000u) << "not fast-forwarded";
        else
            EXPECT_EQ(passed[1], 0u) << "fast-forwarded";
        EXPECT_TRUE(s[0].data[0] == kUser || s[0].data[0] == kUser + 4) << std::hex << s[0].data[0];
        EXPECT_EQ(s[1].cycle, s[0].cycle);
        EXPECT_EQ(s[1].instructions, s[0].instructions);
        EXPECT_EQ(s[1].data[0], s[0].data[0]) << "EPC";
        EXPECT_TRUE(s[1] == s[0]) << "the rest of the state differs";
    }
}

// Loops one instruction away from the delay loop are run, every pass.
TEST_F(BusyWaitTest, NearDelayLoopsAreNotTaken) {
    const std::vector<uint32_t> count = li(a0, 200'000);
    const Case cases[] = {
        {"a store in the slot", cat({count, {bne(a0, zero, -1), sw(a0, 0, s0)}}), false, 0, 0, kNever, 300'000, 1000,
         Ending::Budget},
        {"a step of two", cat({count, {bne(a0, zero, -1), addiu(a0, a0, -2), b(-1), nop()}}), false},
        {"the slot steps another register", cat({count, {bne(a0, zero, -1), addiu(a1, a0, -1)}}), false, 0, 0, kNever,
         300'000, 1000, Ending::Budget},
        {"the slot steps from another register", cat({count, {bne(a0, zero, -1), addiu(a0, a1, -1)}}), false, 0, 0,
         kNever, 300'000, 1000, Ending::Budget},
        {"a likely branch", cat({count, {bnel(a0, zero, -1), addiu(a0, a0, -1), b(-1), nop()}}), false},
        {"a three-instruction loop", cat({count, {addiu(a0, a0, -1), bne(a0, zero, -2), nop(), b(-1), nop()}}), false},
        {"a branch to the word before", cat({count, {nop(), bne(a0, zero, -2), addiu(a0, a0, -1), b(-1), nop()}}),
         false},
    };
    for (const Case& k : cases) check(k);
}

// ---- A device word polled with interrupts on -------------------------------

// "1: lw t0, 0(s1); <body>; beq t0, zero, 1b; nop": waits for the word to
// turn 1 (at kReady) with interrupts on but masked, so nothing else ends it.
std::vector<uint32_t> poll(std::vector<uint32_t> body) {
    const int32_t back = -static_cast<int32_t>(body.size()) - 2;
    return cat({{lw(t0, 0, s1)}, body, {beq(t0, zero, back), nop(), addiu(t5, zero, 5), b(-1), nop()}});
}
constexpr uint32_t kPollAt = kCode + 4 * 4;

TEST_F(BusyWaitTest, PolledWordEndsAsIfRun) {
    const Case cases[] = {
        {"the load and its branch", poll({}), true, sr::IE},
        {"a mask, a RAM word and a call", poll({andi(t0, t0, 1), lw(t1, 16, s0), addiu(t1, t1, 1), and_(t0, t0, t1),
                                                 jal(kLeaf), nop()}),
         true, sr::IE},
        {"quantum 1: no room for a pass", poll({andi(t0, t0, 1)}), false, sr::IE, 0, kNever, 5'000'000, 1},
        {"quantum 9", poll({andi(t0, t0, 1)}), true, sr::IE, 0, kNever, 5'000'000, 9},
        {"the budget ends it", poll({andi(t0, t0, 1)}), true, sr::IE, 0, kNever, 200'001, 1000, Ending::Budget},
        {"a timer interrupt in the wait", poll({andi(t0, t0, 1)}), true, sr::IE | 0x8000u, 70'001},
        {"a device interrupt in the wait", poll({andi(t0, t0, 1)}), true, sr::IE | 0x400u, 0, 150'003},
        {"a device interrupt in the wait, quantum 9", poll({andi(t0, t0, 1)}), true, sr::IE | 0x400u, 0, 150'003,
         5'000'000, 9},
    };
    for (const Case& k : cases) check(k);
    // Where the interrupts came: inside the wait, not after it.
    for (const Case* k : {&cases[5], &cases[6]}) {
        const Result r = run(*k, true);
        EXPECT_EQ((r.s.cause >> 2) & 31, static_cast<unsigned>(Exc::Int)) << k->name;
        EXPECT_GE(r.s.epc, kPollAt) << k->name;
        EXPECT_LT(r.s.epc, kPollAt + 4 * 5) << k->name;
        EXPECT_EQ(r.s.r[t5], 0u) << k->name << ": the wait had ended";
    }
}

// A pass that stores, counts, reads another device word or the clock, or
// holds an instruction the pass cannot follow, is run every time.
TEST_F(BusyWaitTest, PollsThatChangeSomethingAreNotTaken) {
    const Case cases[] = {
        {"a store to RAM", poll({sw(t0, 0, s0)}), false, sr::IE},
        {"a counter", poll({addiu(t2, t2, 1)}), false, sr::IE},
        {"a second device word", poll({lw(t2, 4, s1)}), false, sr::IE},
        {"Count read", poll({mfc0(t2, 9)}), false, sr::IE},
        {"a likely branch", poll({bnel(t0, zero, 1), nop()}), false, sr::IE},
        {"a call that stores", poll({jal(kLeaf + 8), nop()}), false, sr::IE},
    };
    for (const Case& k : cases) check(k);
}

// ---- The KTR status word polled with interrupts off ------------------------

// The block alone on a board.
class KtrSoc final : public Soc {
public:
    static constexpr uint32_t kBase = 0x104007C0;
    explicit KtrSoc(const Clock& clock) : ktr(clock) {}
    dev::KtrTimer ktr;
    FakeIrq irq;
    FakeFirmware fw;
    void map_on(Bus& bus) override { bus.map(kBase, dev::KtrTimer::kSize, ktr); }
    InterruptOutputs& interrupts() override { return irq; }
    FirmwareHandler& firmware() override { return fw; }
    std::vector<Device*> devices() override { return {&ktr}; }
    std::string last_console_line() const override { return {}; }
    void add_console_tap(dev::SerialSink&) override {}
    void flush() override {}
};

// The kernel's measurement of the CPU clock: timer 0 started, Count zeroed,
// status bit 0 polled with interrupts off until the period ends, Count read.
// The loop runs as written, its passes counted as instructions and its last
// read the first after the period's end, not waited out to the end itself;
// the fast-forward passes over it with the same state.
TEST_F(BusyWaitTest, KtrMeasurementLoopRunsWithInterruptsOff) {
    constexpr uint32_t kStatus = 0xA0000000 | KtrSoc::kBase;
    for (const uint32_t ticks : {27'000u, 27'001u, 27'003u}) {
        SCOPED_TRACE(ticks);
        Snapshot s[2];
        uint64_t passed[2], idle[2];
        for (int fast = 0; fast < 2; ++fast) {
            opt.fast_forward = fast;
            m = std::make_unique<Machine>(cfg, opt);
            m->attach(std::make_unique<KtrSoc>(*m));
            c0().enter_kernel_image(kCode, cfg);
            put(kCode, cat({li(s0, kData),
                            li(s1, kStatus),
                            li(t1, 0x80000000u | ticks),
                            {sw(t1, 8, s1), mtc0(zero, 9), lw(t0, 0, s1), andi(t0, t0, 1), beq(t0, zero, -3), nop(),
                             mfc0(t2, 9), sw(t2, 0, s0), b(-1), nop()}}));
            EXPECT_EQ(run_out(), Ending::Halt);
            s[fast] = snapshot();
            passed[fast] = c0().passed_over;
            idle[fast] = c0().idle_cycles;
        }
        EXPECT_EQ(idle[0], 0u) << "the loop was waited out";
        EXPECT_EQ(idle[1], 0u) << "the loop was waited out";
        EXPECT_EQ(passed[0], 0u);
        EXPECT_GT(passed[1], 200'000u) << "not fast-forwarded";
        EXPECT_NEAR(s[0].data[0], ticks * 5, 3) << "Count after the period";
        EXPECT_EQ(s[1].cycle, s[0].cycle);
        EXPECT_EQ(s[1].instructions, s[0].instructions);
        EXPECT_TRUE(s[1] == s[0]) << "the rest of the state differs";
    }
}

// A pass is worked out once and given again while its registers, its
// instructions and the RAM words it reads are unchanged; any of them
// changing makes it be followed anew.
TEST_F(BusyWaitTest, RememberedPassIsFollowedAnewWhenAnythingItReadChanges) {
    boot();
    constexpr uint32_t kFlag = kData + 16;
    // 1: lw t0, 0(s1); lw t1, 16(s0); bne t1, zero, out; nop; beq t0, zero, 1b; nop
    const uint32_t kNop = kCode + 12;
    put(kCode, {lw(t0, 0, s1), lw(t1, 16, s0), bne(t1, zero, 4), nop(), beq(t0, zero, -5), nop()});
    put(kFlag, {0});
    Cpu& c = c0();
    c.r[s0] = kData;
    c.r[s1] = kDevice;
    c.pc = kCode;
    const uint32_t pa = kDevice & 0x1FFFFFFF;
    const unsigned pass = poll_pass(c, pa, 4, 0);
    ASSERT_EQ(pass, 6u);
    EXPECT_EQ(c.poll_memo.cycles, pass);
    EXPECT_EQ(poll_pass(c, pa, 4, 0), pass) << "remembered";
    EXPECT_EQ(poll_pass(c, pa, 4, 1), 0u) << "another device value is worked out, not taken from the memo";
    EXPECT_EQ(poll_pass(c, pa, 4, 0), pass);

    put(kFlag, {1});
    EXPECT_EQ(poll_pass(c, pa, 4, 0), 0u) << "the RAM word changed: the pass now leaves the loop";
    put(kFlag, {0});
    EXPECT_EQ(poll_pass(c, pa, 4, 0), pass);

    put(kNop, {addiu(t2, t2, 1)});
    EXPECT_EQ(poll_pass(c, pa, 4, 0), 0u) << "an instruction changed: the pass now counts";
    put(kNop, {nop()});
    EXPECT_EQ(poll_pass(c, pa, 4, 0), pass);

    put(kData + 32, {1});
    c.r[s0] = kData + 16;
    EXPECT_EQ(poll_pass(c, pa, 4, 0), 0u) << "a register changed: the load reads another word";
    c.r[s0] = kData;
    EXPECT_EQ(poll_pass(c, pa, 4, 0), pass);
    EXPECT_EQ(c.r[t1], 0u) << "the registers are put back";
}

// A pass whose words the memo could not all look at again is followed anew
// every time: one reading a RAM word through the TLB (a new mapping gives
// another word while the old one stays as it was), one reading more words
// than the memo keeps (the word that changes is past them).
TEST_F(BusyWaitTest, PassesTheMemoCannotCheckAreFollowedEveryTime) {
    constexpr uint32_t kMapped = 0xC0000000;  // kseg2: entry 0 maps it onto one of two pages
    constexpr uint32_t kPage = kData & 0x1FFFFFFF, kOther = kPage + 0x2000;
    const auto map = [this](uint32_t page) {
        Cpu& c = c0();
        c.index = 0;
        c.pagemask = 0;
        c.entryhi = kMapped;
        c.entrylo0 = (page >> 12 << 6) | 0x3;  // valid, global
        c.entrylo1 = 0x1;
        c.tlbwi();
    };
    struct Case {
        const char* name;
        uint32_t base;  // s0: where the loop's RAM word is read from
        unsigned nops;  // between the device load and the RAM load
        bool mapped;
    };
    const Case cases[] = {
        {"through the TLB", kMapped, 0, true},
        {"more words than kept", kData, PollMemo::kWords, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        boot();
        // 1: lw t0, 0(s1); nop...; lw t1, 16(s0); bne t1, zero, out; nop; beq t0, zero, 1b; nop
        const auto n = static_cast<int32_t>(k.nops);
        std::vector<uint32_t> code{lw(t0, 0, s1)};
        code.insert(code.end(), k.nops, nop());
        code.insert(code.end(), {lw(t1, 16, s0), bne(t1, zero, 4), nop(), beq(t0, zero, -n - 5), nop()});
        put(kCode, code);
        put_pa(kPage + 16, 0);
        put_pa(kOther + 16, 1);
        map(kPage);
        Cpu& c = c0();
        c.r[s0] = k.base;
        c.r[s1] = kDevice;
        c.pc = kCode;
        const uint32_t pa = kDevice & 0x1FFFFFFF;
        const unsigned pass = poll_pass(c, pa, 4, 0);
        ASSERT_EQ(pass, k.nops + 6);
        EXPECT_EQ(c.poll_memo.cycles, 0u) << "remembered";
        if (k.mapped) {
            map(kOther);
        } else {
            put_pa(kPage + 16, 1);
        }
        EXPECT_EQ(poll_pass(c, pa, 4, 0), 0u) << "the word the pass reads is now 1: it leaves the loop";
    }
}

}  // namespace
}  // namespace qsim::test
