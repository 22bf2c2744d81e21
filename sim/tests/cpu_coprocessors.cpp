// Coprocessor access rules: CP0 from user mode, COP1 on a core without an
// FPU, the release 2 option, wait in user mode, and unmodelled CP0 registers.
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

// In the user half of the address space and clear in its low 13 bits, so it can go straight into
// EntryHi as the even page of a TLB pair.
constexpr uint32_t kUserCode = 0x00400000;

// ce is compared only when exc is not -1. Rows that expect code 10 carry 0 and do check that the
// Cause field reads 0.
struct CopCase {
    const char* name;
    uint32_t insn;
    bool user;
    uint32_t status_extra;  // CU0/CU1
    bool r2;
    int exc;      // -1: runs
    unsigned ce;  // coprocessor number for CpU
};

constexpr uint32_t mtc1(unsigned t, unsigned fs) { return (0x11u << 26) | (4u << 21) | (t << 16) | (fs << 11); }
constexpr uint32_t add_s() { return (0x11u << 26) | (0x10u << 21) | (2 << 16) | (1 << 11) | (0 << 6); }
constexpr uint32_t lwc1(unsigned ft, unsigned base) { return I(0x31, base, ft, 0); }
constexpr uint32_t seb(unsigned d, unsigned t) { return 0x7C000420 | (t << 16) | (d << 11); }
constexpr uint32_t rdhwr_tls() { return 0x7C03E83B; }

// User mode needs CU0 for CP0, kernel mode does not. COP1 moves and loads run only in kernel mode
// with CU1, and arithmetic traps even then. seb runs only in user mode with the option, while
// rdhwr traps either way. movf does not use the COP1 opcode but still reports unit 1.
const CopCase kCops[] = {
    {"user mfc0 PRId", mfc0(t2, 15), true, 0, false, 11, 0},
    {"user mtc0", mtc0(t2, 12), true, 0, false, 11, 0},
    {"user tlbwi", tlbwi(), true, 0, false, 11, 0},
    {"user eret", eret(), true, 0, false, 11, 0},
    {"user wait", wait(), true, 0, false, 11, 0},
    {"user cache", 0xBC000000 | (t0 << 21) | (0x11 << 16), true, 0, false, 11, 0},
    {"user mfc0 with CU0", mfc0(t2, 15), true, sr::CU0, false, -1, 0},
    {"kernel mfc0 without CU0", mfc0(t2, 15), false, 0, false, -1, 0},
    {"user mtc1", mtc1(t2, 1), true, 0, false, 11, 1},
    {"user mtc1 even with CU1", mtc1(t2, 1), true, sr::CU1, false, 11, 1},
    {"kernel mtc1 without CU1", mtc1(t2, 1), false, 0, false, 11, 1},
    {"kernel mtc1 with CU1", mtc1(t2, 1), false, sr::CU1, false, -1, 0},
    {"kernel lwc1 with CU1", lwc1(4, t0), false, sr::CU1, false, -1, 0},
    {"FP arithmetic always traps", add_s(), false, sr::CU1, false, 11, 1},
    {"COP1X", 0x4C000000, true, 0, false, 11, 1},
    {"movf", 0x00000001, true, 0, false, 11, 1},
    {"COP2", 0x48000000, true, 0, false, 11, 2},
    {"lwc2", 0xC8000000, false, 0, false, 11, 2},
    {"rdhwr in user mode", rdhwr_tls(), true, 0, false, 10, 0},
    {"rdhwr with the release 2 option", rdhwr_tls(), true, 0, true, 10, 0},
    {"seb in user mode without the option", seb(t2, t1), true, 0, false, 10, 0},
    {"seb in user mode with the option", seb(t2, t1), true, 0, true, -1, 0},
    {"seb in kernel mode with the option", seb(t2, t1), false, 0, true, 10, 0},
};

class CopTest : public MachineTest, public ::testing::WithParamInterface<CopCase> {};

TEST_P(CopTest, Access) {
    const CopCase& k = GetParam();
    cfg.r2_user = k.r2;
    boot();
    install_vectors();
    Cpu& c = c0();
    put(kCode, {k.insn, nop()});
    put(kData, {0x3F800000});
    c.r[t0] = kData;
    c.r[t1] = 0x80;
    c.r[t2] = 0x1234;
    uint32_t at = kCode;
    if (k.user) {
        // Code and data through a user mapping of their pages.
        c.entryhi = kUserCode;
        // Masking with 0x1FFFFFFF turns the kernel address into a physical one, and its page
        // number goes in from bit 6. Physical 0x1000 would give 0x40, and 0x3 adds valid and
        // global: 0x43. The data page below uses 0x7, which also sets the dirty bit so that stores
        // are allowed.
        c.entrylo0 = ((kCode & 0x1FFFFFFF) >> 12 << 6) | 0x3;
        // The odd page is invalid but still global, because an entry ignores the address space id
        // only when both halves have the global bit. The second entry reuses this value.
        c.entrylo1 = 0x1;
        c.index = 0;
        c.tlbwi();
        c.entryhi = 0x00600000;
        c.entrylo0 = ((kData & 0x1FFFFFFF) >> 12 << 6) | 0x7;
        c.index = 1;
        c.tlbwi();
        c.r[t0] = 0x00600000;
        at = kUserCode;
    }
    c.pc = at;
    // Both enables are cleared first so that only the row's own bits can grant access.
    c.write_status((c.status & ~(sr::CU0 | sr::CU1)) | k.status_extra | (k.user ? sr::UM : 0));
    m->step(0);
    if (k.exc < 0) {
        EXPECT_EQ(c.pc, at + 4) << k.name;
        return;
    }
    // For user rows EPC must be the mapped address the instruction ran at, not kCode.
    EXPECT_EQ(c.pc, kGeneral) << k.name;
    EXPECT_EQ(exc_code(c), static_cast<unsigned>(k.exc)) << k.name;
    EXPECT_EQ((c.cause >> 28) & 3, k.ce) << k.name;
    EXPECT_EQ(c.epc, at) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, CopTest, ::testing::ValuesIn(kCops));

TEST_F(MachineTest, ScratchFpRegistersHoldValues) {
    // Thread 1's reset code zeroes the FP registers with CU1 set; the
    // values must read back.
    boot();
    Cpu& c = c0();
    c.write_status(c.status | sr::CU1);
    put(kData, {0x11111111, 0x22222222});
    // In order: mtc1 to f5, mfc1 back to t3, ctc1 to $31, cfc1 back to t4, then a doubleword load
    // into f2 and a doubleword store from it at kData + 8. The doubleword fills f2 and f3, with
    // the word at the lower address in f2.
    put(kCode, {mtc1(t1, 5), (0x11u << 26) | (t3 << 16) | (5 << 11), (0x11u << 26) | (6u << 21) | (t1 << 16) | (31 << 11),
                (0x11u << 26) | (2u << 21) | (t4 << 16) | (31 << 11), I(0x35, t0, 2, 0), I(0x3D, t0, 2, 8)});
    c.r[t0] = kData;
    c.r[t1] = 0x00000F83;
    for (int i = 0; i < 6; ++i) m->step(0);
    EXPECT_EQ(c.r[t3], 0xF83u) << "mfc1 after mtc1";
    EXPECT_EQ(c.r[t4], 0xF83u) << "cfc1 $31 after ctc1";
    EXPECT_EQ(c.fpr[2], 0x11111111u);
    EXPECT_EQ(c.fpr[3], 0x22222222u);
    EXPECT_EQ(peek(kData + 8), 0x11111111u);
    EXPECT_EQ(peek(kData + 12), 0x22222222u);
}

struct R2Case {
    const char* name;
    uint32_t insn;  // t1 in, t2 out
    uint32_t in, old, out;
};

// old matters only for ins, which keeps the bits outside its field: 0xBC, the low byte of 0xABC,
// replaces bits 4 to 11 and 0xFFFFFFFF becomes 0xFFFFFBCF. ext takes 8 bits from bit 4, so
// 0x11223344 gives 0x34. rotr is srl with 1 in the rs field, and 0x46 is srlv's 0x06 with the
// lowest shift-field bit set.
const R2Case kR2[] = {
    {"seb", seb(t2, t1), 0x1280, 0, 0xFFFFFF80},
    {"seh", 0x7C000620 | (t1 << 16) | (t2 << 11), 0x18000, 0, 0xFFFF8000},
    {"wsbh", 0x7C0000A0 | (t1 << 16) | (t2 << 11), 0x11223344, 0, 0x22114433},
    {"rotr", R(0x02, 1, t1, t2, 8), 0x11223344, 0, 0x44112233},
    {"rotrv", R(0x46, t3, t1, t2), 0x11223344, 0, 0x22334411},
    {"ext", 0x7C000000 | (t1 << 21) | (t2 << 16) | (7 << 11) | (4 << 6), 0x11223344, 0, 0x34},
    {"ins", 0x7C000004 | (t1 << 21) | (t2 << 16) | (11 << 11) | (4 << 6), 0xABC, 0xFFFFFFFF, 0xFFFFFBCF},
};

class R2Test : public MachineTest, public ::testing::WithParamInterface<R2Case> {};

TEST_P(R2Test, UserInstruction) {
    const R2Case& k = GetParam();
    cfg.r2_user = true;
    boot();
    Cpu& c = c0();
    c.entryhi = kUserCode;
    c.entrylo0 = ((kCode & 0x1FFFFFFF) >> 12 << 6) | 0x3;
    c.entrylo1 = 0x1;
    c.index = 0;
    c.tlbwi();
    put(kCode, {k.insn});
    c.pc = kUserCode;
    c.write_status((c.status & ~sr::BEV) | sr::UM);
    c.r[t1] = k.in;
    c.r[t2] = k.old;
    // Shift amount for rotrv: right by 24 equals left by 8, so 0x11223344 becomes 0x22334411.
    c.r[t3] = 24;
    m->step(0);
    EXPECT_EQ(c.pc, kUserCode + 4) << k.name;
    EXPECT_EQ(c.r[t2], k.out) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, R2Test, ::testing::ValuesIn(kR2));

TEST_F(MachineTest, IdentificationAndUnmodelledRegisters) {
    boot();
    Cpu& c = c0();
    EXPECT_EQ(c.mfc0(15, 0), 0x0002A044u);
    EXPECT_EQ(c.mfc0(16, 0), 0x80000083u);
    EXPECT_EQ(c.mfc0(16, 1), 0xBEA95480u);
    EXPECT_EQ(c.mfc0(16, 2), 0x80000000u);
    EXPECT_EQ(c.mfc0(16, 3), 0u);
    EXPECT_EQ(c.mfc0(18, 0), 0u) << "no watch registers on the default board";
    c.mtc0(16, 0, 0xFFFFFFF2);
    EXPECT_EQ(c.mfc0(16, 0), 0x80000082u) << "only K0 is writable";
    c.mtc0(12, 0, 0xFFFFFFFF);
    EXPECT_EQ(c.mfc0(12, 0), 0x3040FF1Fu);
    c.mtc0(7, 0, 5);  // HWREna: ignored, reads 0
    EXPECT_EQ(c.mfc0(7, 0), 0u);
    EXPECT_EQ(c.mfc0(4, 2), 0u);
}

TEST_F(MachineTest, WatchRegistersWhenConfigured) {
    // The default 0xBEA95480 with bit 3 added, which announces the watch registers.
    cfg.config1 = 0xBEA95488;
    boot();
    install_vectors();
    Cpu& c = c0();
    // The kernel's probe: enables read back, mask bits read back, hit bits W1C.
    c.mtc0(18, 0, 7);
    EXPECT_EQ(c.mfc0(18, 0), 7u);
    c.mtc0(18, 0, 0);
    c.mtc0(19, 0, 0x40000FF8);
    EXPECT_EQ(c.mfc0(19, 0), 0x40000FF8u);
    // Watch stores to kData.
    c.mtc0(18, 0, kData | 1);
    put(kCode, {lw(t2, 0, t0), sw(t2, 0, t0)});
    c.r[t0] = kData;
    m->step(0);
    EXPECT_EQ(c.pc, kCode + 4) << "loads are not watched";
    m->step(0);
    EXPECT_EQ(c.pc, kGeneral);
    EXPECT_EQ(exc_code(c), 23u);
    EXPECT_EQ(c.mfc0(19, 0) & 7, 1u);
    c.mtc0(19, 0, 0x40000FF8 | 7);
    EXPECT_EQ(c.mfc0(19, 0) & 7, 0u) << "hit bits clear when written with 1";
}

}  // namespace
}  // namespace qsim::test
