// How runs end, the firmware call, strict mode, and decoded code following
// stores to it.
#include "cpu_support.h"
#include "image_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qsim::test {
namespace {

using namespace a;

TEST_F(MachineTest, FirmwareCallIsAnsweredNatively) {
    // The default entry, and another one in the boot ROM (--fw-entry).
    for (uint32_t entry : {0xBFC01000u, 0x9FC02000u}) {
        cfg.fw_entry = entry;
        boot();
        // A value with the top bit set, to show that all 32 bits of the result reach v0.
        soc->fw.result = 0xFFFFFFEA;
        // The kernel calls the entry it got in a2, like an ordinary function.
        put(kCode,
            cat({li(a0, 0x1234), li(a1, 0x80002000), {jalr(ra, a2), addiu(t3, zero, 7), move(t2, v0), b(-1), nop()}}));
        // Each li takes two words, so word 7 is the closing branch and the move of v0 into t2 has
        // already run.
        ASSERT_TRUE(run_to(kCode + 4 * 7)) << std::hex << entry;
        ASSERT_EQ(soc->fw.calls.size(), 1u);
        EXPECT_EQ(soc->fw.calls[0].first, 0x1234u);
        EXPECT_EQ(soc->fw.calls[0].second, 0x80002000u);
        EXPECT_EQ(c0().r[t2], 0xFFFFFFEAu);
        EXPECT_EQ(c0().r[t3], 7u) << "the call's delay slot ran";
    }
    // Refused are an address in DRAM, the ROM's physical address used without a kernel segment,
    // and one just below the ROM's start at 0xBFC00000.
    for (uint32_t outside : {0x80001000u, 0x1FC01000u, 0xBFBFF000u}) {
        cfg.fw_entry = outside;
        EXPECT_THROW(boot(), std::invalid_argument) << std::hex << outside;
    }
}

TEST_F(MachineTest, KernelEntryState) {
    cfg.fw_handle = 0x77;
    cfg.fw_seal = 0x564C4231;
    boot(kCode + 0x40);
    const Cpu& c = c0();
    EXPECT_EQ(c.pc, kCode + 0x40);
    EXPECT_EQ(c.r[a0], 0x77u);
    EXPECT_EQ(c.r[a1], 0u);
    EXPECT_EQ(c.r[a2], 0xBFC01000u);
    EXPECT_EQ(c.r[a3], 0x564C4231u);
    // Coprocessor 0 usable (bit 28) and the bootstrap exception vectors (bit 22), with interrupts
    // off.
    EXPECT_EQ(c.status, 0x10400000u);
    EXPECT_EQ(c.config0 & 7, 3u);
    for (unsigned i = 0; i < 32; ++i) {
        // Each entry gets its own 8 KB pair inside the unmapped kseg0, entry 31 at 0x8003E000, so
        // none can match a mapped address and no two are alike. The valid bits are clear too.
        EXPECT_EQ(c.tlb[i].hi, 0x80000000u + (i << 13));
        EXPECT_EQ(c.tlb[i].lo0 | c.tlb[i].lo1, 0u);
    }
    EXPECT_FALSE(c1().running);
}

// A loop polling a status register that only time changes waits for the
// change without executing, when interrupts are off; with them on it runs.
TEST_F(MachineTest, PollingWithInterruptsOffWaitsWithoutExecuting) {
    for (bool irqs_on : {false, true}) {
        SCOPED_TRACE(irqs_on ? "interrupts on" : "interrupts off");
        boot();
        constexpr Cycle kReady = 400'000;
        // The device gives the time of its next change, and on_read agrees with it: 0 before
        // kReady, 1 from then on.
        soc->dev.changes_at = kReady;
        soc->dev.on_read = [this] { return c0().cycle >= kReady ? 1u : 0u; };
        // IE is set while the eight mask bits 8 to 15 are cleared, so no interrupt is taken and
        // the enable bit alone makes the difference.
        if (irqs_on) c0().write_status((c0().status | sr::IE) & ~0xFF00u);
        put(kCode, cat({li(a0, 0xB0400000), {lw(t0, 0, a0), beq(t0, zero, -2), nop(), b(-1), nop()}}));
        // The poll is the three words from the lw; word 5 is the branch after it, reached only
        // when the register has read nonzero.
        ASSERT_TRUE(run_to(kCode + 4 * 5));
        EXPECT_GE(c0().cycle, kReady);
        if (irqs_on)
            EXPECT_GT(m->instructions(), kReady / 2) << "every poll ran";
        else
            EXPECT_LT(m->instructions(), 100u) << "two polls, then the wait";
    }
}

// ---- Halt and power-off ----------------------------------------------------

struct SpinCase {
    const char* name;
    std::vector<uint32_t> code;  // at kCode
    bool user;
    // What the console last said decides between the two endings: the same spin is a Halt after
    // "System halted." and a PowerOff after "Power down.".
    const char* console;
    Ending ending;
};

// The first three spins must be recognised. The last three go on until the budget, each differing
// from a halt in one respect: the delay slot, the kind of branch or the mode.
const SpinCase kSpins[] = {
    {"b . with nop", {b(-1), nop()}, false, "System halted.", Ending::Halt},
    {"j . with ssnop", {j(kCode), 0x40}, false, "", Ending::Halt},
    {"power down", {b(-1), nop()}, false, "Power down.", Ending::PowerOff},
    {"a busy slot is not a halt", {b(-1), addiu(t0, t0, 1)}, false, "", Ending::Budget},
    {"a conditional branch is not a halt", {beq(t0, zero, -1), nop()}, false, "", Ending::Budget},
    {"user mode is not a halt", {b(-1), nop()}, true, "", Ending::Budget},
};

class SpinTest : public MachineTest, public ::testing::WithParamInterface<SpinCase> {};

TEST_P(SpinTest, Ending) {
    const SpinCase& k = GetParam();
    opt.budget = 4'000'000;  // more than 10 ms (2.7 M cycles)
    boot();
    soc->console_line = k.console;
    put(kCode, k.code);
    if (k.user) {
        // Run the loop from a mapped page in user mode.
        Cpu& c = c0();
        c.entryhi = 0x00400000;
        // Frame number in bits 6 and up, then valid and global: kCode at physical 0x1000 is frame
        // 1, giving 0x43. The odd page is left invalid but also global, because an entry ignores
        // the address space id only when both halves have that bit.
        c.entrylo0 = ((kCode & 0x1FFFFFFF) >> 12 << 6) | 0x3;
        c.entrylo1 = 0x1;
        c.index = 0;
        c.tlbwi();
        c.pc = 0x00400000;
        c.write_status((c.status & ~sr::BEV) | sr::UM);
    }
    EXPECT_EQ(run_out(), k.ending) << k.name;
    if (k.ending != Ending::Budget) {
        // The spin must last 10 ms of emulated time before it counts as a halt, and the end may
        // come up to two quanta later.
        EXPECT_GE(m->global_cycle(), cfg.cpu_hz / 100);
        EXPECT_LE(m->global_cycle(), cfg.cpu_hz / 100 + 2 * opt.quantum);
    }
}

INSTANTIATE_TEST_SUITE_P(Machine, SpinTest, ::testing::ValuesIn(kSpins));

TEST_F(MachineTest, HaltSpinSurvivesInterruptsThatReturnToIt) {
    // A 1 ms timer keeps interrupting the spin; each handler returns to it.
    opt.budget = 10'000'000;
    boot();
    install_vectors();
    // Count advances at half the CPU clock, hence the division by 2 before taking a thousandth of
    // a second.
    const uint32_t period = static_cast<uint32_t>(cfg.cpu_hz / 2 / 1000);
    // Compare moves on by one period from its old value, and writing it also drops the pending
    // timer interrupt; without that the eret would go straight back into the handler.
    put(kIntVec, cat({{mfc0(k0, 11)}, li(k1, period), {addu(k0, k0, k1), mtc0(k0, 11), eret()}}));
    put(kCode, {b(-1), nop()});
    c0().mtc0(11, 0, c0().count() + period);
    c0().write_status(c0().status | 0x8000 | sr::IE);
    EXPECT_EQ(run_out(), Ending::Halt);
}

TEST_F(MachineTest, LeavingTheSpinRestartsTheCount) {
    // An interrupt that does not return to the spin resets the 10 ms.
    opt.budget = 20'000'000;
    boot();
    install_vectors();
    // Half the CPU clock over 200 is 5 ms of Count, so the interrupt lands halfway through the
    // first spin's 10 ms.
    const uint32_t ticks = static_cast<uint32_t>(cfg.cpu_hz / 2 / 200);  // 5 ms
    // The handler moves EPC to the other spin and re-arms the timer once.
    put(kIntVec, cat({li(k0, kCode + 0x10), {mtc0(k0, 14)}, li(k1, 0x7FFFFFFF), {mtc0(k1, 11), eret()}}));
    // Two separate spins, at kCode and at kCode + 0x10; the handler's new EPC is the second one.
    put(kCode, {b(-1), nop(), nop(), nop(), b(-1), nop()});
    c0().mtc0(11, 0, c0().count() + ticks);
    c0().write_status(c0().status | 0x8000 | sr::IE);
    EXPECT_EQ(run_out(), Ending::Halt);
    // 5 ms in the first spin plus a full 10 ms in the second: at 2.7 M cycles for 10 ms, at least
    // 4.05 M. A count carried over from the first spin would end the run after about 2.7 M.
    EXPECT_GE(m->global_cycle(), cfg.cpu_hz / 200 + cfg.cpu_hz / 100);
}

// ---- Strict mode and budget ------------------------------------------------

struct StrayCase {
    const char* name;
    uint32_t insn;
    uint32_t addr;  // virtual
};

// The instructions take their base from t0, which the tests load with addr, and use t2 as the
// register loaded or stored.
const StrayCase kStray[] = {
    {"load", lw(t2, 0, t0), 0xB0000000},
    {"store", sw(t2, 0, t0), 0xB0000004},
    {"byte load past DRAM", I(0x24, t0, t2, 0), 0x9E000000},
    {"partial store", swl(t2, 1, t0), 0xB1000000},
};

class StrayTest : public MachineTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayTest, StrictModeEndsTheRun) {
    const StrayCase& k = GetParam();
    // 256 MB ends at physical 0x10000000, which is exactly where the first case's 0xB0000000
    // points.
    cfg.dram0_mb = 256;
    boot();
    put(kCode, {k.insn, addiu(t3, zero, 1)});
    c0().r[t0] = k.addr;
    EXPECT_EQ(run_out(), Ending::Fault) << k.name;
    // The status carries the physical address. For the swl, which names byte 0xB1000001, it is
    // that of the word, 0x11000000.
    EXPECT_EQ(static_cast<uint32_t>(m->ending_status()), k.addr & 0x1FFFFFFF);
    EXPECT_NE(m->ending_detail().find("unassigned physical address"), std::string::npos) << m->ending_detail();
    EXPECT_EQ(c0().pc, kCode) << "the dump shows the faulting instruction";
    EXPECT_EQ(c0().r[t3], 0u);
}

TEST_P(StrayTest, NonStrictModeReadsZeroAndGoesOn) {
    const StrayCase& k = GetParam();
    cfg.dram0_mb = 256;
    cfg.strict = false;
    boot();
    put(kCode, {k.insn, addiu(t3, zero, 1), b(-1), nop()});
    c0().r[t0] = k.addr;
    // A nonzero start value, so that a zero in t2 afterwards must have come from the load.
    c0().r[t2] = 0xFFFF;
    ASSERT_TRUE(run_to(kCode + 8)) << k.name;
    EXPECT_EQ(c0().r[t3], 1u);
    // The two stores are left out, since t2 is their source and keeps 0xFFFF.
    if (k.insn != sw(t2, 0, t0) && k.insn != swl(t2, 1, t0)) EXPECT_EQ(c0().r[t2], 0u);
}

INSTANTIATE_TEST_SUITE_P(Machine, StrayTest, ::testing::ValuesIn(kStray));

// A medium whose file refuses a write (a full disk) ends the run at that
// access, from a load, a store or a device's own event alike, as an error
// whose line is the medium's: the next instruction never runs.
TEST_F(MachineTest, AnImageThatCannotGrowEndsTheRunWithItsLine) {
    const std::string line = "NAND image /tmp/nand.img could not grow: No space left on device";
    // Stands in for the medium: it throws what an image does when its file cannot grow, from
    // whichever device callback the case installs.
    auto full = [&] { throw ImageFailed(line); };
    const struct {
        const char* name;
        uint32_t insn;
        std::function<void(FakeDevice&)> arm;
    } cases[] = {
        {"load", lw(t2, 0, t0), [&](FakeDevice& d) { d.on_read = [&]() -> uint32_t { full(); return 0; }; }},
        {"store", sw(t2, 0, t0), [&](FakeDevice& d) { d.on_write = full; }},
        {"event", nop(), [&](FakeDevice& d) {
             // The device's own event falls due at cycle 10, so the throw comes from advancing the
             // device and not from an access by the program.
             d.event = 10;
             d.on_advance = [&](Cycle) { full(); };
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        m.reset();  // one machine at a time
        boot();
        k.arm(soc->dev);
        put(kCode, {k.insn, addiu(t3, zero, 1), b(-1), nop()});
        c0().r[t0] = 0xB0000000 | FakeSoc::kDeviceBase;
        EXPECT_EQ(run_out(), Ending::Error);
        EXPECT_EQ(m->ending_detail(), line);
        // The event is not tied to the first instruction, so the addiu may already have run by
        // then; only the load and the store promise that it has not.
        if (std::string(k.name) != "event") EXPECT_EQ(c0().r[t3], 0u);
    }
}

TEST_F(MachineTest, FetchOutsideDramIsAFault) {
    boot(0xBF000000);  // the core register block
    EXPECT_EQ(run_out(), Ending::Fault);
    EXPECT_NE(m->ending_detail().find("instruction fetch"), std::string::npos);
}

TEST_F(MachineTest, BudgetEndsTheRunWithADump) {
    // The loop never halts, as its branch goes back to the addiu and not to itself, so only the
    // budget can stop it.
    opt.budget = 1000;
    boot();
    put(kCode, {addiu(t0, t0, 1), b(-2), nop()});
    EXPECT_EQ(run_out(), Ending::Budget);
    EXPECT_GE(m->instructions(), 1000u);
    // The run may pass the budget by up to two instructions, less than one turn of the three-word
    // loop.
    EXPECT_LE(m->instructions(), 1002u);
    char buf[4096] = {};
    std::FILE* f = fmemopen(buf, sizeof buf, "w");
    // The symbol covers the loop's three words, so wherever the budget stops the pc, the dump can
    // name it as an offset into spin_loop.
    m->symbols().add(kCode, 12, "spin_loop");
    m->symbols().finish();
    m->dump(f);
    // Closing flushes the stream into buf, which must happen before the text is searched.
    std::fclose(f);
    EXPECT_NE(std::string(buf).find("<spin_loop+0x"), std::string::npos) << buf;
    EXPECT_NE(std::string(buf).find("thread 1: held in reset"), std::string::npos) << buf;
}

// ---- Decoded code follows stores -------------------------------------------

constexpr uint32_t kFunc = kCode + 0x800;

enum class Writer { Kseg0Store, Kseg1Store, ByteStores, PartialStore, Dma, OtherThread };

struct PatchCase {
    const char* name;
    Writer writer;
};

const PatchCase kPatches[] = {
    {"word store through kseg0", Writer::Kseg0Store},
    {"word store through the uncached alias", Writer::Kseg1Store},
    {"byte stores", Writer::ByteStores},
    {"swl/swr pair", Writer::PartialStore},
    {"a device writing memory", Writer::Dma},
    {"the other thread", Writer::OtherThread},
};

class PatchTest : public MachineTest, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(PatchTest, RewrittenFunctionRunsTheNewCode) {
    const PatchCase& k = GetParam();
    boot();
    m->core().reloc[1] = CoreState::kRelocCached;
    m->core().reloc_set[1] = true;
    // The two words differ only in the lowest byte, 1 against 2, so the single-byte store is
    // enough to turn one into the other.
    const uint32_t old_insn = addiu(v0, zero, 1), new_insn = addiu(v0, zero, 2);
    // The instruction to be patched sits in the return's delay slot, at kFunc + 4.
    put(kFunc, {jr(ra), old_insn});
    // call; save v0 in s0; patch the slot; call again; v0 in s1.
    std::vector<uint32_t> patch;
    switch (k.writer) {
    case Writer::Kseg0Store: patch = cat({li(t0, kFunc + 4), li(t1, new_insn), {sw(t1, 0, t0)}}); break;
    // Setting bit 29 turns a kseg0 address into its uncached kseg1 alias: 0x80001804 becomes
    // 0xA0001804, the same physical word.
    case Writer::Kseg1Store: patch = cat({li(t0, (kFunc + 4) | 0x20000000), li(t1, new_insn), {sw(t1, 0, t0)}}); break;
    case Writer::ByteStores:
        patch = cat({li(t0, kFunc + 4), {addiu(t1, zero, 2), sb(t1, 0, t0)}});  // only the immediate's low byte
        break;
    case Writer::PartialStore: patch = cat({li(t0, kFunc + 4), li(t1, new_insn), {swr(t1, 0, t0), swl(t1, 3, t0)}}); break;
    case Writer::Dma:
    // These two cases write from outside the program, between the two run_to() calls, so the patch
    // is only a filler instruction.
    case Writer::OtherThread: patch = {addiu(t1, zero, 0)}; break;
    }
    const std::vector<uint32_t> code = cat({{jal(kFunc), nop(), move(s0, v0)}, patch,
                                            {jal(kFunc), nop(), move(s1, v0), b(-1), nop()}});
    put(kCode, code);
    // The first stop is the patch's first word, after the move to s0. The second is the closing
    // branch, two words from the end: with a five-word patch the code has 13 words, so it is word
    // 11.
    const uint32_t after_first = kCode + 12, end = kCode + 4 * static_cast<uint32_t>(code.size() - 2);
    // The function has to run once before the patch, so that its old code is already decoded;
    // otherwise the second call would prove nothing.
    ASSERT_TRUE(run_to(after_first));
    if (k.writer == Writer::Dma) {
        put(kFunc + 4, {new_insn});
    } else if (k.writer == Writer::OtherThread) {
        put(0x80000000, cat({li(t0, kFunc + 4), li(t1, new_insn), {sw(t1, 0, t0), b(-1), nop()}}));
        m->release_thread1(c0().cycle);
        // Five steps are the two words of each li and the store; the second call may not start
        // before that store is done.
        for (int i = 0; i < 5; ++i) m->step(1);
    }
    ASSERT_TRUE(run_to(end));
    EXPECT_EQ(c0().r[s0], 1u) << k.name;
    EXPECT_EQ(c0().r[s1], 2u) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Machine, PatchTest, ::testing::ValuesIn(kPatches));

TEST_F(MachineTest, StoreToTheNextInstructionTakesEffect) {
    // Code that patches the very next word in the same page.
    boot();
    // The four li words put the sw at kCode + 16, and it overwrites the word at kCode + 20. Had
    // the old word run, t2 would be 9 and not 5.
    put(kCode, cat({li(t0, kCode + 20), li(t1, addiu(t2, zero, 5)), {sw(t1, 0, t0), addiu(t2, zero, 9), b(-1), nop()}}));
    ASSERT_TRUE(run_to(kCode + 24));
    EXPECT_EQ(c0().r[t2], 5u);
}

// ---- Trace -----------------------------------------------------------------

TEST_F(MachineTest, TraceRecordsInstructionsAndExceptions) {
    const std::string path = ::testing::TempDir() + "qsim_trace.txt";
    opt.trace_path = path;
    boot();
    install_vectors();
    put(kCode, {addiu(t0, zero, 3), syscall()});
    // One step for each instruction: the addiu, then the syscall with its exception.
    m->step(0);
    m->step(0);
    // The machine goes first, so that its trace file is complete when it is read.
    m.reset();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("80001000: 24080003  li t0,3"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("exception Sys epc 80001004"), std::string::npos) << text.str();
    std::remove(path.c_str());
}


TEST_F(MachineTest, TraceSummaryGivesEachFunctionItsCyclesAndDelaySlots) {
    const std::string path = ::testing::TempDir() + "qsim_summary.txt";
    opt.trace_summary_path = path;
    boot();
    m->symbols().add(kCode, 16, "caller");
    m->symbols().add(kCode + 0x100, 8, "callee");
    m->symbols().finish();
    // The call's delay slot is the caller's, the return's the callee's.
    put(kCode, {jal(kCode + 0x100), addiu(t0, zero, 1), addiu(t1, zero, 2), nop()});
    put(kCode + 0x100, {jr(ra), addiu(t2, zero, 3)});
    // Five instructions have run by here: the jal, its slot and the addiu of t1 in the caller, the
    // jr and its slot in the callee. That is the 3 to 2, or 60% to 40%, expected below.
    ASSERT_TRUE(run_to(kCode + 12));
    // A closed window counts nothing.
    m->set_tracing(false);
    // Runs the nop at kCode + 12 with tracing off; if it were counted, the caller would have 4
    // cycles.
    m->step(0);
    m->write_trace_summary();
    m.reset();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "qsim trace summary: 5 cycles (thread 0 5, thread 1 0), 0 of them in user mode\n"
              "      cycles      %  function\n"
              "           3  60.0%  caller\n"
              "           2  40.0%  callee\n");
    std::remove(path.c_str());
}

// ---- Probes ----------------------------------------------------------------

TEST_F(MachineTest, ProbesLogRegistersAndWordsWithoutStopping) {
    const std::string path = ::testing::TempDir() + "qsim_probes.txt";
    opt.probe_log = path;
    // At the loop's store: t0 counts 1..4, the word at kData is the previous
    // count; the second probe keeps only the hit where t0 is 3.
    opt.probes = {parse_probe("0x80001010:t0,t1+0,zero-4"), parse_probe(std::to_string(kCode + 0x10) + ":t0=3,s8")};
    // The loop is done after 23 instructions: three to set up and four turns of five. The budget
    // then cuts the final spin short.
    opt.budget = 200;
    boot();
    // The first hit logs the word before any store, so it has to start as 0.
    put_pa(kData & 0x1FFFFFFF, 0);
    put(kCode, cat({li(t1, kData), {addiu(t0, zero, 0), addiu(t0, t0, 1), sw(t0, 0, t1), I(0x0A, t0, t2, 4) /* slti */,
                                    bne(t2, zero, -4), nop(), b(-1), nop()}}));
    run_out();
    EXPECT_EQ(peek(kData), 4u) << "the probes did not stop the program";
    m.reset();
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(13));  // past the cycle
    std::vector<std::string> want;
    for (unsigned n = 1; n <= 4; ++n) {
        char buf[96];
        // A probe logs the state before its instruction runs, so at the nth store the word still
        // holds n - 1. The word at zero-4 cannot be read and shows as a question mark.
        std::snprintf(buf, sizeof buf, "t0 80001010 t0=%x t1+0=%x zero-4=?", n, n - 1);
        want.push_back(buf);
        // Both probes share the address; on the third turn both log, in the order they were given.
        if (n == 3) want.push_back("t0 80001010 t0=3 s8=0");
    }
    EXPECT_EQ(lines, want);
    std::remove(path.c_str());
    // In order: no address, one not on a word boundary, an unknown register, an offset without a
    // number, a condition without one, and empty items.
    for (const char* bad : {"", "0x80001002", "0x80001000:q9", "0x80001000:a0+", "0x80001000:a0=x", "0x80001000:,"})
        EXPECT_THROW(parse_probe(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace qsim::test
