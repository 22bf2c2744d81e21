// The threaded handlers against the reference operations: the same programs
// run both ways (a breakpoint that is never reached puts the machine in its
// checked loop) end in the same state, and the places where the threaded
// chain must stop exactly (faults, interrupts, delay slots at a page end,
// stores into decoded code) behave as the architecture says.
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

constexpr uint32_t kNever = 0xBFC00FF0;  // a breakpoint that is never reached
constexpr uint32_t kSyscallVec = kGeneral;

uint32_t bnel(unsigned s, unsigned t, int32_t off) { return I(0x15, s, t, static_cast<uint32_t>(off)); }
uint32_t beql(unsigned s, unsigned t, int32_t off) { return I(0x14, s, t, static_cast<uint32_t>(off)); }
uint32_t sltu(unsigned d, unsigned s, unsigned t) { return R(0x2B, s, t, d); }
uint32_t mflo(unsigned d) { return R(0x12, 0, 0, d); }
uint32_t multu(unsigned s, unsigned t) { return R(0x19, s, t, 0); }
uint32_t andi(unsigned t, unsigned s, uint32_t imm) { return I(0x0C, s, t, imm); }

class ThreadedTest : public MachineTest {};

// ---- The same program both ways --------------------------------------------

struct Program {
    const char* name;
    std::vector<uint32_t> code;      // at kCode
    std::vector<uint32_t> handler;   // at the general vector (syscalls, faults)
    uint32_t quantum;
    uint64_t budget;                 // ends the run, in the middle of the loop
};

// A loop over loads, stores, byte and partial accesses, likely branches,
// calls through registers and syscalls whose handler steps over them.
std::vector<uint32_t> mixed_loop() {
    return cat({li(s5, kData), li(s1, 0x1234567), {addiu(s2, zero, 0)},
                // loop:
                {addu(s0, s5, s4), sw(s1, 0, s0), lw(t0, 0, s0), addu(s1, s1, t0), sb(s1, 5, s0), lwl(t1, 7, s0), lwr(t1, 4, s0),
                 swr(s1, 9, s0), swl(s1, 12, s0), multu(s1, t1), mflo(t2), sltu(t3, t2, s1), beql(t3, zero, 2),
                 addiu(s2, s2, 3), addiu(s2, s2, 1), bnel(t3, zero, 1), addiu(s2, s2, 7), syscall(), jal(kCode + 0x200),
                 nop(), addiu(s4, s4, 4), andi(s4, s4, 0xFC), b(-23), nop()}});
}

// The page ends with a branch whose slot opens the next page.
std::vector<uint32_t> page_end_loop() {
    std::vector<uint32_t> code = cat({{addiu(t0, zero, 0), j(kCode + 0xFF8), nop()}});
    code.resize(0x3FE, nop());
    // 0x80001FF8: count, branch back from the page's last word, slot in the next page.
    code.push_back(addiu(t0, t0, 1));
    code.push_back(bne(t0, zero, -2));
    code.push_back(addiu(t1, t1, 2));
    return code;
}

std::vector<uint32_t> leaf() { return {addiu(v0, v0, 1), jr(ra), addiu(v1, v1, 1)}; }

TEST_F(ThreadedTest, ThreadedAndCheckedRunsAgree) {
    const std::vector<uint32_t> skip_syscall = {mfc0(k0, 14), addiu(k0, k0, 4), mtc0(k0, 14), eret()};
    const Program programs[] = {
        {"mixed loop", mixed_loop(), skip_syscall, 1000, 100'003},
        {"mixed loop, quantum 3", mixed_loop(), skip_syscall, 3, 20'001},
        {"branch back from a page's last word", page_end_loop(), skip_syscall, 1000, 50'000},
        {"branch back from a page's last word, odd budget", page_end_loop(), skip_syscall, 1000, 50'001},
    };
    for (const Program& p : programs) {
        Snapshot runs[2];
        for (int checked = 0; checked < 2; ++checked) {
            opt.quantum = p.quantum;
            opt.budget = p.budget;
            boot();
            install_vectors();
            put(kCode, p.code);
            put(kCode + 0x200, leaf());
            put(kSyscallVec, p.handler);
            if (checked) m->add_breakpoint(kNever);
            EXPECT_EQ(run_out(), Ending::Budget) << p.name;
            runs[checked] = snapshot();
        }
        EXPECT_GE(runs[0].instructions, p.budget) << p.name;
        EXPECT_LE(runs[0].instructions, p.budget + 1) << p.name;  // a branch and its slot go together
        EXPECT_TRUE(runs[0] == runs[1]) << p.name << ": pc " << std::hex << runs[0].pc << "/" << runs[1].pc
                                        << " cycle " << std::dec << runs[0].cycle << "/" << runs[1].cycle;
    }
}

// ---- Stops in the middle of straight-line code -----------------------------

std::vector<uint32_t> counting(unsigned n) { return std::vector<uint32_t>(n, addiu(t0, t0, 1)); }

TEST_F(ThreadedTest, FaultInTheMiddleOfABlockIsPrecise) {
    struct Case {
        const char* name;
        bool in_slot;
    };
    for (const Case& k : {Case{"plain", false}, Case{"in a delay slot", true}}) {
        boot();
        install_vectors();
        put(kRefill, {b(-1), nop()});
        // Five increments, then a load from unmapped user space, then more.
        std::vector<uint32_t> code = counting(5);
        if (k.in_slot) code.push_back(beq(zero, zero, 4));
        code.push_back(lw(t1, 0x100, zero));
        code = cat({code, counting(8)});
        put(kCode, code);
        EXPECT_EQ(run_out(), Ending::Halt) << k.name;
        const uint32_t at = kCode + 20;
        EXPECT_EQ(exc_code(c0()), static_cast<unsigned>(Exc::TLBL)) << k.name;
        EXPECT_EQ(c0().epc, at) << k.name;
        EXPECT_EQ(c0().badvaddr, 0x100u) << k.name;
        EXPECT_EQ((c0().cause & cr::BD) != 0, k.in_slot) << k.name;
        EXPECT_EQ(c0().r[t0], 5u) << k.name;
    }
}

// An interrupt raised by a device at cycle 123 is taken before the 124th
// instruction, whatever the quantum.
TEST_F(ThreadedTest, InterruptRaisedMidBlockIsTakenAtItsCycle) {
    for (uint32_t quantum : {1u, 7u, 100u, 1000u}) {
        opt.quantum = quantum;
        boot();
        install_vectors();
        c0().write_status(c0().status | sr::IE | 0x400u);
        put(kIntVec, {b(-1), nop()});
        put(kCode, cat({counting(300), {b(-1), nop()}}));
        soc->dev.event = 123;
        soc->dev.on_advance = [this](Cycle) { soc->irq.out[0] = true; };
        EXPECT_EQ(run_out(), Ending::Halt) << quantum;
        EXPECT_EQ(exc_code(c0()), static_cast<unsigned>(Exc::Int)) << quantum;
        EXPECT_EQ(c0().epc, kCode + 4 * 123) << quantum;
        EXPECT_EQ(c0().r[t0], 123u) << quantum;
    }
}

// ---- Delay slots at a page end ---------------------------------------------

TEST_F(ThreadedTest, DelaySlotInTheNextPageRunsBeforeTheTarget) {
    opt.budget = 12;
    boot();
    std::vector<uint32_t> code = {j(kCode + 0xFFC), nop()};
    code.resize(0x3FF, nop());
    code.push_back(jal(kCode + 0x400));  // the page's last word
    code.push_back(addiu(t1, t1, 2));    // its slot, first word of the next page
    put(kCode, code);
    put(kCode + 0x400, {addiu(t2, t1, 1)});
    EXPECT_EQ(run_out(), Ending::Budget);
    EXPECT_EQ(c0().r[t1], 2u);
    EXPECT_EQ(c0().r[t2], 3u);
    EXPECT_EQ(c0().r[ra], kCode + 0x1004);
}

// A slot that cannot be fetched faults against the branch, with BD set.
TEST_F(ThreadedTest, UnfetchableDelaySlotFaultsAgainstTheBranch) {
    constexpr uint32_t kMapped = 0xC0000000, kPhys = 0x00200000;
    boot();
    install_vectors();
    put(kGeneral, {b(-1), nop()});
    // An entry mapping the even page only; the odd one is invalid.
    c0().tlb[0] = TlbEntry{kMapped, 0, ((kPhys >> 12) << 6) | (3u << 3) | 7u, 1u};
    std::vector<uint32_t> page(0x3FF, addiu(t0, t0, 1));
    page.push_back(beq(zero, zero, -3));
    ASSERT_TRUE(m->write(kPhys, page.data(), static_cast<uint32_t>(page.size() * 4)));
    put(kCode, cat({li(t1, kMapped), {jr(t1), nop()}}));
    EXPECT_EQ(run_out(), Ending::Halt);
    EXPECT_EQ(exc_code(c0()), static_cast<unsigned>(Exc::TLBL));
    EXPECT_EQ(c0().epc, kMapped + 0xFFC);
    EXPECT_EQ(c0().badvaddr, kMapped + 0x1000);
    EXPECT_NE(c0().cause & cr::BD, 0u);
    EXPECT_EQ(c0().r[t0], 0x3FFu);
}

// ---- Stores into decoded code ----------------------------------------------

// A loop rewrites an instruction it has already run (the decoded form must
// be dropped) and the instruction right after the store (in flight).
TEST_F(ThreadedTest, StoresIntoDecodedCodeTakeEffect) {
    opt.budget = 200;
    boot();
    const uint32_t patched = kCode + 0x40;
    put(kCode, cat({li(t0, patched), li(t1, addiu(s1, s1, 10)), li(t2, kCode + 0x5C), li(t3, addiu(s2, zero, 7)),
                    {j(patched), nop()}}));
    // patched: add 1 to s1 (10 once rewritten); rewrite it; count the rounds;
    // store the next word's replacement just before it.
    put(patched, {addiu(s1, s1, 1), sw(t1, 0, t0), addiu(s0, s0, 1), addiu(t9, s0, -2), beq(t9, zero, 5), nop(),
                  sw(t3, 0, t2), addiu(s2, zero, 99), b(-9), nop(), b(-1), nop()});
    EXPECT_EQ(run_out(), Ending::Budget);
    EXPECT_EQ(c0().r[s0], 2u);
    EXPECT_EQ(c0().r[s1], 11u);  // 1 on the first round, 10 on the second
    EXPECT_EQ(c0().r[s2], 7u);
}

// A device writing memory (DMA) under running code is seen too.
TEST_F(ThreadedTest, DeviceWriteIntoDecodedCodeTakesEffect) {
    opt.budget = 60;  // 15 rounds of the loop
    boot();
    put(kCode, {addiu(s0, s0, 1), lw(t0, 0, s7), beq(zero, zero, -3), nop()});
    c0().r[s7] = 0xA0000000u | FakeSoc::kDeviceBase;
    int reads = 0;
    soc->dev.on_read = [&] {
        if (++reads == 3) {
            const uint32_t w = addiu(s0, s0, 100);
            m->write(kCode & 0x1FFFFFFF, &w, 4);
        }
        return 0u;
    };
    EXPECT_EQ(run_out(), Ending::Budget);
    EXPECT_EQ(reads, 15);
    EXPECT_EQ(c0().r[s0], 3u + 12u * 100u);
}

// A call into another page is followed without the run loop; rewriting the
// callee afterwards must still be seen by the next call.
TEST_F(ThreadedTest, CodeWriteIsSeenThroughACallIntoAnotherPage) {
    opt.budget = 71;  // the setup and six rounds
    boot();
    const uint32_t callee = kCode + 0x1000;
    // Each round calls the callee; the third also rewrites its first word.
    put(kCode, cat({li(t0, callee), li(t1, addiu(s1, s1, 100)),
                    {jal(callee), nop(), addiu(s0, s0, 1), addiu(t9, s0, -3), bne(t9, zero, 2), nop(),
                     sw(t1, 0, t0), b(-8), nop()}}));
    put(callee, {addiu(s1, s1, 1), jr(ra), nop()});
    EXPECT_EQ(run_out(), Ending::Budget);
    EXPECT_EQ(c0().r[s0], 6u);
    EXPECT_EQ(c0().r[s1], 3u + 3u * 100u);
}

// A page of code that is overwritten whole becomes data: once no decoded
// word is left, stores to it stop taking the path that forgets decoded code
// (a buffer in a page that once held code paid for it at every store).  Code
// written there again is decoded afresh and a store into it is still seen.
TEST_F(ThreadedTest, PageOfOverwrittenCodeBecomesData) {
    const uint32_t callee = kCode + 0x1000;
    // 40 calls of a three-word callee (warm enough to be translated), the
    // callee's page zeroed, a new one-word callee called, rewritten and
    // called again, its words zeroed, then a loop that touches neither.
    const std::vector<uint32_t> code = cat(
        {li(t0, callee), li(t1, callee + 0x1000),
         {addiu(s0, zero, 40), jal(callee), nop(), addiu(s0, s0, -1), bne(s0, zero, -4), nop()},
         {sw(zero, 0, t0), addiu(t0, t0, 4), bne(t0, t1, -3), nop()},
         li(t0, callee), li(t2, addiu(s4, s4, 1)), li(t3, jr(ra)),
         {sw(t2, 0, t0), sw(t3, 4, t0), sw(zero, 8, t0), jal(callee), nop()},
         li(t2, addiu(s4, s4, 100)),
         {sw(t2, 0, t0), jal(callee), nop(), sw(zero, 0, t0), sw(zero, 4, t0), sw(zero, 8, t0)},
         {addiu(s6, s6, 1), b(-2), nop()}});
    for (bool jit : {true, false}) {
        opt.jit = jit;
        opt.budget = 8000;
        boot();
        put(kCode, code);
        put(callee, {addiu(s1, s1, 1), addiu(s2, s2, 2), addiu(s3, s3, 3), jr(ra), nop()});
        EXPECT_EQ(run_out(), Ending::Budget);
        EXPECT_EQ(c0().r[s1] + c0().r[s2] + c0().r[s3], 40u * 6) << jit;
        EXPECT_EQ(c0().r[s4], 101u) << jit;
        EXPECT_GT(c0().r[s6], 100u) << jit;
        Ram& ram = m->ram();
        EXPECT_EQ(ram.flags(ram.page_index(ram.host(callee & 0x1FFFFFFF))) & Ram::kCode, 0) << jit;
    }
}

}  // namespace
}  // namespace qsim::test
