// Translated runs against the interpreter's handlers: random straight-line
// code with loads, stores, faults and branches ends in the same registers,
// memory, cycle and instruction counts with translation on and off, and a
// store into a translated run is seen the next time the run is reached.
#include "cpu_support.h"
#include "jit.h"

#include <random>

namespace qsim::test {
namespace {

using namespace a;

class JitTest : public MachineTest {
protected:
    struct Words {
        uint32_t va;
        std::vector<uint32_t> words;
    };
    // Runs code at kCode (and more elsewhere) with faults skipped, until the
    // budget.
    Snapshot run(const std::vector<uint32_t>& code, bool jit, uint32_t quantum, uint64_t budget,
                 const std::vector<Words>& more = {}) {
        opt.jit = jit;
        opt.quantum = quantum;
        opt.budget = budget;
        boot();
        install_vectors();
        put(kGeneral, {mfc0(k0, 14), addiu(k0, k0, 4), mtc0(k0, 14), eret()});
        put(kCode, code);
        for (const Words& w : more) put(w.va, w.words);
        EXPECT_EQ(run_out(), Ending::Budget);
        return snapshot();
    }
};

constexpr unsigned kRegs[] = {v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
                              t8, t9, s0, s1, s2, s3, s4, s5, s6, zero};

// Where random_loop puts its subroutine: a few instructions and the return.
constexpr uint32_t kSub = kCode + 0x800;

// A loop of about n random instructions over the registers above, with loads
// and stores at s7 + [0, 256) (misaligned ones fault), forward branches and
// jumps, calls of a subroutine (jal, and jalr through gp), counted inner
// loops (fp) and now and then an instruction no run takes (add, which may
// overflow).
std::vector<uint32_t> random_loop(std::mt19937& rng, unsigned n) {
    auto pick = [&](uint32_t k) { return static_cast<uint32_t>(rng() % k); };
    auto reg = [&] { return kRegs[pick(std::size(kRegs))]; };
    std::vector<uint32_t> code = cat({li(s7, kData), li(gp, kSub)});
    for (unsigned r : kRegs)
        if (r != zero) code = cat({code, li(r, static_cast<uint32_t>(rng()))});
    const size_t loop = code.size(), end = loop + n;  // end: the loop's closing branch
    static constexpr unsigned kR3[] = {0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B, 0x04, 0x06, 0x07, 0x0A, 0x0B};
    static constexpr unsigned kImm[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    static constexpr unsigned kLoads[] = {0x20, 0x21, 0x23, 0x24, 0x25};
    static constexpr unsigned kStores[] = {0x28, 0x29, 0x2B};
    // One instruction that neither branches nor traps.
    const auto straight = [&]() -> uint32_t {
        switch (pick(12)) {
        case 0: case 1: case 2: case 3: return R(kR3[pick(std::size(kR3))], reg(), reg(), reg());
        case 4: return R(pick(4) == 0 ? 0x00 : 0x02 + pick(2), 0, reg(), reg(), pick(32));
        case 5: case 6: return I(kImm[pick(std::size(kImm))], reg(), reg(), rng());
        case 7:
            return pick(3) ? R(0x18 + pick(2), reg(), reg(), 0)        // mult, multu
                           : (0x1Cu << 26) | R(0x02, reg(), reg(), reg());  // mul
        case 8: return R(0x10 + pick(4), reg(), 0, reg());  // mfhi, mthi, mflo, mtlo
        case 9: case 10: return I(kLoads[pick(std::size(kLoads))], s7, reg(), pick(256));
        default: return I(kStores[pick(std::size(kStores))], s7, reg(), pick(256));
        }
    };
    size_t no_loop_before = 0;  // a forward branch lands there: no inner loop to jump into
    while (code.size() < end) {
        const size_t left = end - code.size();
        switch (pick(10)) {
        case 0:
            if (left > 3) {
                const uint32_t off = 1 + pick(static_cast<uint32_t>(std::min<size_t>(left - 3, 6)));
                switch (pick(4)) {
                case 0: code.push_back(beq(reg(), reg(), static_cast<int32_t>(off))); break;
                case 1: code.push_back(bne(reg(), reg(), static_cast<int32_t>(off))); break;
                case 2: code.push_back(I(0x06 + pick(2), reg(), 0, off)); break;  // blez, bgtz
                default: code.push_back(I(0x01, reg(), pick(2), off)); break;     // bltz, bgez
                }
                no_loop_before = code.size() + off;
                code.push_back(straight());
                break;
            }
            code.push_back(nop());
            break;
        case 1:
            // A counted inner loop, so that a run branches back into itself.
            if (left > 12 && code.size() > no_loop_before) {
                const unsigned body = 1 + pick(6);
                code.push_back(addiu(fp, zero, static_cast<int32_t>(2 + pick(5))));
                for (unsigned k = 0; k < body; ++k) code.push_back(straight());
                code.push_back(addiu(fp, fp, -1));
                code.push_back(bne(fp, zero, -static_cast<int32_t>(body) - 2));
                code.push_back(straight());
                break;
            }
            [[fallthrough]];
        case 2: code.push_back(R(0x20, reg(), reg(), reg())); break;  // add, which may trap
        case 3:
            if (left > 3) {
                switch (pick(3)) {
                case 0: code.push_back(jal(kSub)); break;
                case 1: code.push_back(jalr(ra, gp)); break;
                default: {
                    const uint32_t off = 2 + pick(static_cast<uint32_t>(std::min<size_t>(left - 3, 6)));
                    code.push_back(j(kCode + 4 * static_cast<uint32_t>(code.size() + off)));
                    no_loop_before = code.size() + off;
                }
                }
                // (A slot sees the link: it stores it.)
                code.push_back(pick(4) ? straight() : I(0x2B, s7, ra, 4 * pick(64)));
                break;
            }
            code.push_back(straight());
            break;
        default: code.push_back(straight()); break;
        }
    }
    code.push_back(b(-static_cast<int32_t>(code.size() - loop) - 1));
    code.push_back(addiu(s6, s6, 1));
    // The subroutine; its return's slot cannot fault (the handler would
    // skip the return with it), and may change the register the return
    // goes through, which it read before.
    code.resize((kSub - kCode) / 4, nop());
    for (unsigned k = pick(4); k > 0; --k) code.push_back(straight());
    code.push_back(jr(ra));
    code.push_back(pick(2) ? addiu(ra, ra, 4) : addiu(reg(), reg(), static_cast<int32_t>(pick(100))));
    return code;
}

class JitRandomTest : public JitTest {
protected:
    void compare(uint32_t first_seed, uint32_t seeds) {
        const uint64_t made = jit::runs_made();
        for (uint32_t seed = first_seed; seed < first_seed + seeds; ++seed) {
            std::mt19937 rng(seed);
            const std::vector<uint32_t> code = random_loop(rng, 40 + seed % 50);
            for (uint32_t quantum : {1u, 7u, 1000u}) {
                const uint64_t budget = 20'000 + seed;
                const Snapshot with = run(code, true, quantum, budget);
                const Snapshot without = run(code, false, quantum, budget);
                EXPECT_TRUE(with == without) << "seed " << seed << " quantum " << quantum << ": pc " << std::hex
                                             << with.pc << "/" << without.pc << std::dec << " cycle "
                                             << with.cycle << "/" << without.cycle;
            }
        }
        EXPECT_GT(jit::runs_made(), made + 2 * seeds);
    }
};

TEST_F(JitRandomTest, RunsAgreeWithTheInterpreter) {
    if (!jit::available()) GTEST_SKIP() << "no translation on this host";
    compare(1, 40);
}

// The same with a buffer so small that it is emptied again and again while
// the code runs.
TEST_F(JitRandomTest, RunsAgreeWhenTheBufferFillsUp) {
    if (!jit::available()) GTEST_SKIP() << "no translation on this host";
    jit::limit_buffer(20 << 10);
    compare(100, 10);
    jit::limit_buffer(~size_t{0});
}

// Calls through jal and jalr whose slots store the link, a return whose
// slot moves the register it returned through, and a jump over a word: the
// same with translation on and off, on every quantum.
TEST_F(JitTest, CallsAndReturnsAgreeWithTheInterpreter) {
    if (!jit::available()) GTEST_SKIP() << "no translation on this host";
    std::vector<uint32_t> code = cat({li(s7, kData), li(gp, kSub)});
    const auto loop = static_cast<int32_t>(code.size());
    code = cat({code,
                {addiu(t0, t0, 1), R(0x21, t1, t0, t1), jal(kSub), I(0x2B, s7, ra, 0), addiu(t2, t2, 3),
                 R(0x26, t3, t1, t3), jalr(ra, gp), I(0x2B, s7, ra, 4), R(0x21, t4, ra, t4)}});
    const auto skip = static_cast<uint32_t>(code.size()) + 4;
    code = cat({code, {j(kCode + 4 * skip), addiu(t5, t5, 1), addiu(t6, t6, 1), I(0x2B, s7, t4, 8)}});
    code.push_back(b(loop - static_cast<int32_t>(code.size()) - 1));
    code.push_back(nop());
    code.resize((kSub - kCode) / 4, nop());
    code = cat({code, {addiu(v0, v0, 1), I(0x2B, s7, v0, 12), jr(ra), addiu(ra, ra, 4)}});
    const uint64_t made = jit::runs_made();
    for (uint32_t quantum : {1u, 7u, 1000u}) {
        const Snapshot with = run(code, true, quantum, 20'000);
        const Snapshot without = run(code, false, quantum, 20'000);
        EXPECT_TRUE(with == without) << "quantum " << quantum << ": pc " << std::hex << with.pc << "/"
                                     << without.pc << std::dec << " t4 " << with.r[t4] << "/" << without.r[t4];
        EXPECT_GT(without.r[v0], 1000u);  // the calls ran
    }
    EXPECT_GT(jit::runs_made(), made);
}

// Jumps out of translated runs to where the fetch cache cannot take them
// straight: a page of code called at its cached and its uncached address
// (its jumps' targets and links follow the address it runs at), a return
// to a page whose cache slot a page 4 MB away holds, a jump that turns
// misaligned once the run is hot, and a jalr through the register it
// links whose slot stores into code (it leaves the run, so the handler
// takes the jalr again).
TEST_F(JitTest, JumpsOutOfRunsAgreeWithTheInterpreter) {
    if (!jit::available()) GTEST_SKIP() << "no translation on this host";
    constexpr uint32_t kPage = kCode + 0x1000, kUncached = 0x20000000, kFar = kCode + 0x400000;
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        std::vector<Words> more;
    };
    // At kPage: records where it ran through j and jal, under s7.
    const std::vector<uint32_t> twice{addu(t9, ra, zero), j(kPage + 16), sw(t9, 0, s7), nop(),
                                      addiu(t2, t2, 1), jal(kPage + 44), sw(ra, 4, s7), sw(ra, 8, s7),
                                      jr(t9), addiu(v1, v1, 1), nop(), addiu(v0, v0, 1), jr(ra),
                                      sw(v0, 12, s7)};
    const Case cases[] = {
        {"two addresses",
         cat({li(gp, kPage), li(fp, kPage | kUncached),
              {addiu(t0, t0, 1)}, li(s7, kData), {jalr(ra, gp), nop()}, li(s7, kData + 16),
              {jalr(ra, fp), nop(), b(-10), nop()}}),
         {{kPage, twice}}},
        {"slot held by another page",
         cat({li(s7, kData), {addiu(t0, t0, 1), jal(kFar), sw(ra, 0, s7), addiu(t1, t1, 1), b(-5), nop()}}),
         {{kFar, {addiu(v0, v0, 1), jr(ra), sw(v0, 4, s7)}}}},
        {"misaligned once hot",  // (sltiu, xori, sll: t1 = t0 < 40 ? 0 : 2)
         cat({li(t5, kCode + 8),
              {addiu(t0, t0, 1), I(0x0B, t0, t1, 40), I(0x0E, t1, t1, 1), R(0x00, 0, t1, t1, 1), addu(t2, t5, t1),
               jr(t2), nop()}}),
         {}},
        {"jalr through its link",
         cat({li(s6, kCode + 0xF00), li(s7, kData),
              {addiu(t0, t0, 1), addiu(t9, zero, static_cast<int32_t>(kPage & 0xFFFF)), lui(t8, kPage >> 16),
               addu(t9, t9, t8), jalr(t9, t9), sw(zero, 0, s6), sw(t9, 0, s7), b(-8), nop()}}),
         {{kPage, {addiu(v0, v0, 1), sw(t9, 4, s7), jr(t9), nop()}}}},
    };
    for (const Case& k : cases) {
        const uint64_t made = jit::runs_made();
        for (uint32_t quantum : {1u, 7u, 1000u}) {
            const Snapshot with = run(k.code, true, quantum, 20'000, k.more);
            const Snapshot without = run(k.code, false, quantum, 20'000, k.more);
            EXPECT_TRUE(with == without) << k.name << ", quantum " << quantum << ": pc " << std::hex << with.pc
                                         << "/" << without.pc << " epc " << with.epc << "/" << without.epc
                                         << std::dec << " cycle " << with.cycle << "/" << without.cycle;
            EXPECT_GE(without.r[t0], 40u) << k.name;  // the runs are hot
        }
        EXPECT_GT(jit::runs_made(), made) << k.name;
    }
}

// Thread 0 stops at a jump to itself over a nop that ends a hot run: at
// the same cycle with translation on and off (the handlers count its passes).
TEST_F(JitTest, SpinThatEndsARunHaltsAtTheSameCycle) {
    if (!jit::available()) GTEST_SKIP() << "no translation on this host";
    const std::vector<uint32_t> code{addiu(t1, zero, 100), addiu(t0, t0, 1), bne(t0, t1, 3), nop(),
                                     j(kCode + 16), nop(), b(-6), nop()};
    uint64_t cycle[2] = {};
    for (bool jit : {true, false}) {
        opt.jit = jit;
        boot();
        put(kCode, code);
        EXPECT_EQ(run_out(), Ending::Halt) << jit;
        EXPECT_EQ(c0().pc, kCode + 16) << jit;
        cycle[jit] = c0().cycle;
    }
    EXPECT_EQ(cycle[true], cycle[false]);
}

// A loop counts by one in a word of its run until, long after the run was
// translated, it rewrites that word to count by a hundred: in the middle of
// a short run, and in the delay slot that ends runs of the longest length.
TEST_F(JitTest, StoreIntoARunIsSeenNextTime) {
    if (!jit::available()) GTEST_SKIP() << "no translation on this host";
    constexpr uint32_t kRounds = 40;  // before the store; the run is warm by then
    struct Case {
        unsigned body;   // words before the loop's own counting and branch
        unsigned patch;  // the counting word's place in the loop (body + 2: the slot)
    };
    for (const Case k : {Case{4, 2}, Case{61, 63}, Case{62, 64}}) {
        std::vector<uint32_t> loop(k.body, addiu(t2, t2, 1));
        loop.push_back(addiu(t1, t1, -1));
        loop.push_back(bne(t1, zero, 2));
        loop.push_back(nop());
        loop.at(k.patch) = addiu(t0, t0, 1);
        loop.push_back(sw(t4, 0, t3));
        loop.push_back(b(-static_cast<int32_t>(loop.size()) - 1));
        loop.push_back(nop());
        const std::vector<uint32_t> code =
            cat({li(t3, kCode + 4 * (5 + k.patch)), li(t4, addiu(t0, t0, 100)),
                 {addiu(t1, zero, static_cast<int32_t>(kRounds))}, loop});
        for (bool jit : {true, false}) {
            opt.jit = jit;
            opt.budget = (kRounds + 5) * loop.size();
            boot();
            put(kCode, code);
            EXPECT_EQ(run_out(), Ending::Budget);
            EXPECT_EQ(c0().r[t0] % 100, kRounds) << k.body << " " << jit;
            EXPECT_GT(c0().r[t0], kRounds + 300) << k.body << " " << jit;
        }
    }
}

}  // namespace
}  // namespace qsim::test
