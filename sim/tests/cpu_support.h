// Helpers for the core and machine tests: an instruction encoder, a fake SoC
// and a fixture that loads small programs and runs them to a stop address.
#pragma once

#include "board.h"
#include "cpu.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qsim::test {

// ---- Encoder ---------------------------------------------------------------

namespace a {

// The order is the encoding: each name's position is its MIPS register number, from zero = 0
// through s0 = 16 to ra = 31.
enum Reg : unsigned {
    zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
    s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra,
};

// Builds a register-form word with major opcode 0. The parameters follow the field order, not
// assembler order, and are not masked, so each must fit its field (5 bits for registers and sa, 6
// for fn). For example, addu(t0, t1, t2) becomes R(0x21, 9, 10, 8) = 0x012A4021.
constexpr uint32_t R(unsigned fn, unsigned rs, unsigned rt, unsigned rd, unsigned sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
// The mask keeps a negative immediate from spilling into the register fields: addiu(t0, t0, -1)
// gives 0x2508FFFF. Only the low 16 bits of a larger value survive, so wide constants go through
// li.
constexpr uint32_t I(unsigned op, unsigned rs, unsigned rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t nop() { return 0; }
// From here on the helpers take operands in assembler order, destination first, and rearrange them
// into fields.
constexpr uint32_t addu(unsigned d, unsigned s, unsigned t) { return R(0x21, s, t, d); }
constexpr uint32_t move(unsigned d, unsigned s) { return addu(d, s, zero); }
constexpr uint32_t addiu(unsigned t, unsigned s, int32_t imm) { return I(0x09, s, t, static_cast<uint32_t>(imm)); }
constexpr uint32_t ori(unsigned t, unsigned s, uint32_t imm) { return I(0x0D, s, t, imm); }
constexpr uint32_t lui(unsigned t, uint32_t imm) { return I(0x0F, 0, t, imm); }
// Loads and stores read like "lw t, off(base)": the data register, then the signed offset, then
// the base.
constexpr uint32_t lw(unsigned t, int32_t off, unsigned base) { return I(0x23, base, t, static_cast<uint32_t>(off)); }
constexpr uint32_t sw(unsigned t, int32_t off, unsigned base) { return I(0x2B, base, t, static_cast<uint32_t>(off)); }
constexpr uint32_t sb(unsigned t, int32_t off, unsigned base) { return I(0x28, base, t, static_cast<uint32_t>(off)); }
constexpr uint32_t lwl(unsigned t, int32_t off, unsigned base) { return I(0x22, base, t, static_cast<uint32_t>(off)); }
constexpr uint32_t lwr(unsigned t, int32_t off, unsigned base) { return I(0x26, base, t, static_cast<uint32_t>(off)); }
constexpr uint32_t swl(unsigned t, int32_t off, unsigned base) { return I(0x2A, base, t, static_cast<uint32_t>(off)); }
constexpr uint32_t swr(unsigned t, int32_t off, unsigned base) { return I(0x2E, base, t, static_cast<uint32_t>(off)); }
constexpr uint32_t ll(unsigned t, int32_t off, unsigned base) { return I(0x30, base, t, static_cast<uint32_t>(off)); }
constexpr uint32_t sc(unsigned t, int32_t off, unsigned base) { return I(0x38, base, t, static_cast<uint32_t>(off)); }
// Branch offsets count instructions from the delay slot.
constexpr uint32_t beq(unsigned s, unsigned t, int32_t off) { return I(0x04, s, t, static_cast<uint32_t>(off)); }
constexpr uint32_t bne(unsigned s, unsigned t, int32_t off) { return I(0x05, s, t, static_cast<uint32_t>(off)); }
// b(-1) branches to itself, the usual way to park a thread at the end of a test program. It still
// needs a delay slot after it.
constexpr uint32_t b(int32_t off) { return beq(zero, zero, off); }
// Only bits 27 to 2 of the target are encoded; the top four come from the address of the delay
// slot. j(kCode) is 0x08000400 and reaches 0x80001000 only when run from the same 256 MB region.
constexpr uint32_t j(uint32_t target) { return (0x02u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (0x03u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jr(unsigned s) { return R(0x08, s, 0, 0); }
constexpr uint32_t jalr(unsigned d, unsigned s) { return R(0x09, s, 0, d); }
constexpr uint32_t mfc0(unsigned t, unsigned reg, unsigned sel = 0) { return (0x10u << 26) | (t << 16) | (reg << 11) | sel; }
// The 4 in the rs field is what turns mfc0 into mtc0; t is the source here.
constexpr uint32_t mtc0(unsigned t, unsigned reg, unsigned sel = 0) {
    return (0x10u << 26) | (4u << 21) | (t << 16) | (reg << 11) | sel;
}
// This and the next five are coprocessor 0 operations without operands, told apart by their low
// six bits.
constexpr uint32_t eret() { return 0x42000018; }
constexpr uint32_t wait() { return 0x42000020; }
constexpr uint32_t tlbwi() { return 0x42000002; }
constexpr uint32_t tlbwr() { return 0x42000006; }
constexpr uint32_t tlbp() { return 0x42000008; }
constexpr uint32_t tlbr() { return 0x42000001; }
constexpr uint32_t syscall() { return 0x0000000C; }
constexpr uint32_t brk() { return 0x0000000D; }

}  // namespace a

// ---- A fake SoC ------------------------------------------------------------

class FakeIrq final : public InterruptOutputs {
public:
    // A level, not a pulse: it stays raised until the test lowers it.
    bool out[2] = {};
    bool output(int block) const override { return out[block]; }
};

class FakeFirmware final : public FirmwareHandler {
public:
    uint32_t result = 0;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    // The arguments are recorded before the preset result is returned, so tests can check both
    // order and values.
    uint32_t call(uint32_t a0, uint32_t a1) override {
        calls.emplace_back(a0, a1);
        return result;
    }
};

// A register block that records accesses and can ask for attention at a time.
class FakeDevice final : public Device {
public:
    uint32_t value = 0;
    // Tests set this to the cycle at which they want advance() called; kNever asks for nothing.
    Cycle event = kNever;
    std::vector<Cycle> advanced;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::function<void(Cycle)> on_advance;
    std::function<uint32_t()> on_read;   // when set, answers reads
    std::function<void()> on_write;
    Cycle changes_at = kNever;           // what read_changes_at reports
    const char* name() const override { return "fake"; }
    // The offset and size are ignored, so the whole page reads as one register.
    uint32_t read(uint32_t, unsigned) override { return on_read ? on_read() : value; }
    Cycle read_changes_at(uint32_t) const override { return changes_at; }
    // A write is only logged and never changes value, so later reads still return what the test
    // preset.
    void write(uint32_t offset, uint32_t v, unsigned) override {
        writes.emplace_back(offset, v);
        if (on_write) on_write();
    }
    Cycle next_event() const override { return event; }
    void advance(Cycle now) override {
        advanced.push_back(now);
        // Cleared before the callback runs, so that on_advance can schedule a further event. If it
        // kept its old value, next_event() would go on reporting a time already reached.
        event = kNever;
        if (on_advance) on_advance(now);
    }
};

class FakeSoc final : public Soc {
public:
    // A physical address, which programs reach through an unmapped segment or a TLB entry.
    static constexpr uint32_t kDeviceBase = 0x10400000;  // one page of FakeDevice
    FakeIrq irq;
    FakeFirmware fw;
    FakeDevice dev;
    std::string console_line;
    void map_on(Bus& bus) override { bus.map(kDeviceBase, 0x1000, dev); }
    InterruptOutputs& interrupts() override { return irq; }
    FirmwareHandler& firmware() override { return fw; }
    // The pointer refers to a member, so it is valid only as long as this SoC lives.
    std::vector<Device*> devices() override { return {&dev}; }
    std::string last_console_line() const override { return console_line; }
    void add_console_tap(dev::SerialSink&) override {}
    void flush() override {}
};

// ---- Fixture ---------------------------------------------------------------

inline constexpr uint32_t kCode = 0x80001000;      // where programs go
inline constexpr uint32_t kData = 0x80100000;      // scratch data
// The vectors lie at offsets 0, 0x180 and 0x200 from the base 0x80000400, below kCode, so handlers
// and program do not overlap as long as the handlers stay short.
inline constexpr uint32_t kRefill = 0x80000400;    // vectors once installed
inline constexpr uint32_t kGeneral = 0x80000580;
inline constexpr uint32_t kIntVec = 0x80000600;

// Thread 0's registers, the exception state, the counts and the first 256
// bytes at kData: what two ways of running the same program must agree on.
struct Snapshot {
    uint32_t r[32], pc, hi, lo, epc, cause, badvaddr, status;
    uint64_t cycle, instructions;
    std::vector<uint32_t> data;
    // Compares every field, so anything added to the struct is checked by the translation tests
    // too, provided snapshot() fills it in.
    bool operator==(const Snapshot&) const = default;
};

// A test adjusts cfg and opt, calls boot(), writes its program with put() and then steps or runs
// the machine. There is no machine before boot(), so every other helper depends on it.
class MachineTest : public ::testing::Test {
protected:
    BoardConfig cfg;
    // Handed over when boot() constructs the machine, so later changes need another boot().
    MachineOptions opt;
    std::unique_ptr<Machine> m;
    // Not owned: the machine holds the SoC. Each boot() replaces it, so a pointer or reference
    // kept from before must not be used afterwards.
    FakeSoc* soc = nullptr;

    // A limit that makes a program which never stops end with Ending::Budget instead of hanging.
    MachineTest() { opt.budget = 5'000'000; }

    // Builds the machine with a fake SoC and thread 0 at kernel entry on pc.
    void boot(uint32_t pc = kCode) {
        m = std::make_unique<Machine>(cfg, opt);
        auto s = std::make_unique<FakeSoc>();
        // Taken before the move, which leaves s empty.
        soc = s.get();
        m->attach(std::move(s));
        m->cpu(0).enter_kernel_image(pc, cfg);
    }
    Cpu& c0() { return m->cpu(0); }
    Cpu& c1() { return m->cpu(1); }

    void put(uint32_t va, std::initializer_list<uint32_t> words) { put(va, std::vector<uint32_t>(words)); }
    void put(uint32_t va, const std::vector<uint32_t>& words) {
        // The mask turns a KSEG0 or KSEG1 address into a physical one: 0x80001000 becomes 0x1000.
        // A failed ASSERT leaves only this helper, so the test goes on with the failure recorded.
        ASSERT_TRUE(m->write(va & 0x1FFFFFFF, words.data(), static_cast<uint32_t>(words.size() * 4)));
    }
    uint32_t peek(uint32_t va) { return peek_pa(va & 0x1FFFFFFF); }
    uint32_t peek_pa(uint32_t pa) {
        uint32_t v = 0;
        // EXPECT rather than ASSERT, because gtest's ASSERT can be used only in functions
        // returning void.
        EXPECT_TRUE(m->read(pa, &v, 4));
        return v;
    }
    void put_pa(uint32_t pa, uint32_t v) { ASSERT_TRUE(m->write(pa, &v, 4)); }
    // Thread 0 takes exceptions at 0x80000400 as the kernel sets it up
    // (relocation word written, BEV clear, Cause.IV set).
    void install_vectors() {
        // Both threads get the relocation, but only thread 0's Status and Cause are changed below;
        // a test that interrupts thread 1 sets those itself.
        m->core().reloc[0] = m->core().reloc[1] = CoreState::kRelocCached;
        m->core().reloc_set[0] = m->core().reloc_set[1] = true;
        c0().write_status(c0().status & ~sr::BEV);
        // Replaces the software-writable bits of Cause instead of adding to them, so a test that
        // wants other bits writes Cause after this call.
        c0().write_cause(cr::IV);
    }
    // Runs until thread 0 reaches pc (a breakpoint); false if it never does.
    bool run_to(uint32_t pc) {
        m->add_breakpoint(pc);
        RunStop s = m->run();
        m->remove_breakpoint(pc);
        // Another kind of stop, or thread 1 hitting the breakpoint while thread 0 is elsewhere,
        // counts as not reached. There is no second attempt.
        return s.kind == RunStop::Kind::Breakpoint && c0().pc == pc;
    }
    // Runs until the run ends (halt, fault, budget ...).
    Ending run_out() {
        while (!m->ended()) m->run();
        // A stop that does not end the machine, such as a breakpoint, just leads to another run().
        return m->ending();
    }
    // ExcCode is bits 6 to 2 of Cause; 0 means an interrupt.
    unsigned exc_code(const Cpu& c) const { return (c.cause >> 2) & 31; }
    Snapshot snapshot() {
        Snapshot s{};
        const Cpu& c = c0();
        std::copy(c.r, c.r + 32, s.r);
        s.pc = c.pc;
        s.hi = c.hi;
        s.lo = c.lo;
        s.epc = c.epc;
        s.cause = c.read_cause();
        s.badvaddr = c.badvaddr;
        s.status = c.status;
        s.cycle = c.cycle;
        s.instructions = m->instructions();
        // 64 words. A store beyond kData + 255 goes unnoticed in a comparison, so programs to be
        // compared should keep their results within this window.
        for (uint32_t at = kData; at < kData + 256; at += 4) s.data.push_back(peek(at));
        return s;
    }
};

// "a0 := v" as two instructions.
inline std::vector<uint32_t> li(unsigned r, uint32_t v) { return {a::lui(r, v >> 16), a::ori(r, r, v & 0xFFFF)}; }

// Concatenates instruction lists.
inline std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    // Parts are joined in order with nothing between them, so branch offsets can be counted across
    // them, with each li as two words.
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qsim::test
