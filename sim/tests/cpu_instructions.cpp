// Instruction semantics, one instruction at a time: results, HI/LO, traps.
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

// rs = t0, rt = t1, destination t2 (rd, or rt for immediate forms).
struct AluCase {
    const char* name;
    uint32_t insn;
    uint32_t rs, rt;
    uint32_t expect;
};

// Or-ing 0x1C into the top six bits selects a second function table: 0x20 is add without it and
// clz with it. addiu and sltiu both sign-extend the immediate: 0x8000 takes 0x10000 down to
// 0x8000, and 0xFFFF becomes 0xFFFFFFFF, so 5 is below it as unsigned. sllv with 0x24 shifts by
// 0x24 & 31 = 4, giving 0x10.
const AluCase kAlu[] = {
    {"add", R(0x20, t0, t1, t2), 5, 7, 12},
    {"add negative", R(0x20, t0, t1, t2), 0xFFFFFFFE, 1, 0xFFFFFFFF},
    {"addu wraps", R(0x21, t0, t1, t2), 0xFFFFFFFF, 2, 1},
    {"sub", R(0x22, t0, t1, t2), 5, 7, 0xFFFFFFFE},
    {"subu wraps", R(0x23, t0, t1, t2), 0, 1, 0xFFFFFFFF},
    {"and", R(0x24, t0, t1, t2), 0xF0F0, 0xFF00, 0xF000},
    {"or", R(0x25, t0, t1, t2), 0xF0F0, 0xFF00, 0xFFF0},
    {"xor", R(0x26, t0, t1, t2), 0xF0F0, 0xFF00, 0x0FF0},
    {"nor", R(0x27, t0, t1, t2), 0xF0F0F0F0, 0x0F000000, 0x000F0F0F},
    {"slt signed", R(0x2A, t0, t1, t2), 0xFFFFFFFF, 0, 1},
    {"slt false", R(0x2A, t0, t1, t2), 3, 3, 0},
    {"sltu unsigned", R(0x2B, t0, t1, t2), 0xFFFFFFFF, 0, 0},
    {"sltu true", R(0x2B, t0, t1, t2), 2, 3, 1},
    {"sll", R(0x00, 0, t1, t2, 4), 0, 0x8000000F, 0x000000F0},
    {"srl", R(0x02, 0, t1, t2, 4), 0, 0x800000F0, 0x0800000F},
    {"sra", R(0x03, 0, t1, t2, 4), 0, 0x800000F0, 0xF800000F},
    {"sllv uses low 5 bits", R(0x04, t0, t1, t2), 0x24, 1, 0x10},
    {"srlv", R(0x06, t0, t1, t2), 31, 0x80000000, 1},
    {"srav", R(0x07, t0, t1, t2), 31, 0x80000000, 0xFFFFFFFF},
    {"movz moves on zero", R(0x0A, t0, t1, t2), 0x1234, 0, 0x1234},
    {"movz keeps otherwise", R(0x0A, t0, t1, t2), 0x1234, 1, 0xDEAD},
    {"movn moves on non-zero", R(0x0B, t0, t1, t2), 0x1234, 1, 0x1234},
    {"movn keeps on zero", R(0x0B, t0, t1, t2), 0x1234, 0, 0xDEAD},
    {"addi sign-extends", I(0x08, t0, t2, 0xFFFF), 5, 0, 4},
    {"addiu", I(0x09, t0, t2, 0x8000), 0x10000, 0, 0x8000},
    {"slti", I(0x0A, t0, t2, 0xFFFF), 0xFFFFFFFE, 0, 1},
    {"sltiu compares the extended value unsigned", I(0x0B, t0, t2, 0xFFFF), 5, 0, 1},
    {"andi zero-extends", I(0x0C, t0, t2, 0xFFFF), 0xFFFFFFFF, 0, 0xFFFF},
    {"ori", I(0x0D, t0, t2, 0x8001), 0x10000, 0, 0x18001},
    {"xori", I(0x0E, t0, t2, 0xFFFF), 0x0000F0F0, 0, 0x00000F0F},
    {"lui", I(0x0F, 0, t2, 0x8001), 0, 0, 0x80010000},
    {"mul low word", R(0x02, t0, t1, t2) | (0x1Cu << 26), 0xFFFFFFFF, 3, 0xFFFFFFFD},
    {"clz", R(0x20, t0, t1, t2) | (0x1Cu << 26), 0x00010000, 0, 15},
    {"clz of zero", R(0x20, t0, t1, t2) | (0x1Cu << 26), 0, 0, 32},
    {"clo", R(0x21, t0, t1, t2) | (0x1Cu << 26), 0xFFF00000, 0, 12},
    {"clo of all ones", R(0x21, t0, t1, t2) | (0x1Cu << 26), 0xFFFFFFFF, 0, 32},
};

// GoogleTest builds a new fixture object for each row, so members changed by one case do not reach
// the next.
class AluTest : public MachineTest, public ::testing::WithParamInterface<AluCase> {};

TEST_P(AluTest, Result) {
    const AluCase& k = GetParam();
    boot();
    put(kCode, {k.insn, nop()});
    c0().r[t0] = k.rs;
    c0().r[t1] = k.rt;
    // A marker for the movz and movn rows that must leave the destination alone; they expect this
    // value back.
    c0().r[t2] = 0xDEAD;
    m->step(0);
    EXPECT_EQ(c0().r[t2], k.expect) << k.name;
    EXPECT_EQ(c0().pc, kCode + 4);
}

INSTANTIATE_TEST_SUITE_P(Cpu, AluTest, ::testing::ValuesIn(kAlu));

TEST_F(MachineTest, WritesToZeroAreDiscarded) {
    boot();
    // The first four write non-zero values to $0: 5, 0x10000, 3 + 3 and the loaded 77. The closing
    // move shows that a later instruction also reads 0, which a look at the register array alone
    // would not.
    put(kCode, {addiu(zero, zero, 5), lui(zero, 1), R(0x20, t0, t0, zero), lw(zero, 0, t1), move(t2, zero)});
    c0().r[t0] = 3;
    c0().r[t1] = kData;
    put(kData, {77});
    for (int i = 0; i < 5; ++i) m->step(0);
    EXPECT_EQ(c0().r[zero], 0u);
    EXPECT_EQ(c0().r[t2], 0u);
}

// HI/LO producers: rs = t0, rt = t1, HI and LO start as hi0/lo0.
struct HiLoCase {
    const char* name;
    uint32_t insn;
    uint32_t rs, rt, hi0, lo0;
    uint32_t hi, lo;
};

// LO gets the quotient or low product, HI the remainder or high product. -7 / 2 truncates toward
// zero: -3, remainder -1. 0x80000000 / -1 does not fit and must give the dividend back with
// remainder 0. The accumulating rows treat HI:LO as one 64-bit number: maddu adds 0x1FFFFFFFE to 2
// and gets 0x200000000, so HI is 2, and msubu takes 1 from 0x100000000 and borrows from HI.
const HiLoCase kHiLo[] = {
    {"mult", R(0x18, t0, t1, 0), 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 1},
    {"mult large", R(0x18, t0, t1, 0), 0x40000000, 4, 0, 0, 1, 0},
    {"multu", R(0x19, t0, t1, 0), 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0xFFFFFFFE, 1},
    {"div", R(0x1A, t0, t1, 0), static_cast<uint32_t>(-7), 2, 0, 0, static_cast<uint32_t>(-1), static_cast<uint32_t>(-3)},
    {"div overflow", R(0x1A, t0, t1, 0), 0x80000000, 0xFFFFFFFF, 9, 9, 0, 0x80000000},
    {"div by zero keeps HI and LO", R(0x1A, t0, t1, 0), 5, 0, 9, 8, 9, 8},
    {"divu", R(0x1B, t0, t1, 0), 0xFFFFFFFF, 0x10, 0, 0, 0xF, 0x0FFFFFFF},
    {"madd", R(0x00, t0, t1, 0) | (0x1Cu << 26), 0xFFFFFFFF, 2, 0, 5, 0, 3},
    {"maddu carries", R(0x01, t0, t1, 0) | (0x1Cu << 26), 0xFFFFFFFF, 2, 0, 2, 2, 0},
    {"msub", R(0x04, t0, t1, 0) | (0x1Cu << 26), 3, 2, 0, 5, 0xFFFFFFFF, 0xFFFFFFFF},
    {"msubu", R(0x05, t0, t1, 0) | (0x1Cu << 26), 1, 1, 1, 0, 0, 0xFFFFFFFF},
    {"mthi", R(0x11, t0, 0, 0), 0x1234, 0, 0, 7, 0x1234, 7},
    {"mtlo", R(0x13, t0, 0, 0), 0x1234, 0, 7, 0, 7, 0x1234},
};

class HiLoTest : public MachineTest, public ::testing::WithParamInterface<HiLoCase> {};

TEST_P(HiLoTest, Result) {
    const HiLoCase& k = GetParam();
    boot();
    put(kCode, {k.insn, R(0x10, 0, 0, t2), R(0x12, 0, 0, t3)});  // then mfhi t2, mflo t3
    c0().r[t0] = k.rs;
    c0().r[t1] = k.rt;
    // Set directly so that div by zero, mthi and mtlo have old values to preserve, and the madd
    // and msub rows have a sum to start from.
    c0().hi = k.hi0;
    c0().lo = k.lo0;
    for (int i = 0; i < 3; ++i) m->step(0);
    EXPECT_EQ(c0().r[t2], k.hi) << k.name;
    EXPECT_EQ(c0().r[t3], k.lo) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, HiLoTest, ::testing::ValuesIn(kHiLo));

// Instructions that may raise an exception: overflow, traps, system calls.
struct TrapCase {
    const char* name;
    uint32_t insn;
    uint32_t rs, rt;
    int exc;  // -1: no exception
};

// Codes: 8 syscall, 9 break, 10 reserved instruction, 12 overflow, 13 trap. Trap immediates are
// sign-extended before signed and unsigned compares alike: with 0xFFFF, tgei tests 0 >= -1 and
// traps, while tgeiu tests 0 >= 0xFFFFFFFF and does not. The extra bits in the first teq row and
// in break are a software code that must not change the outcome. The pref and cache rows point at
// 0x1000, for which the test writes no TLB entry.
const TrapCase kTraps[] = {
    {"add overflows", R(0x20, t0, t1, t2), 0x7FFFFFFF, 1, 12},
    {"add negative overflow", R(0x20, t0, t1, t2), 0x80000000, 0xFFFFFFFF, 12},
    {"sub overflows", R(0x22, t0, t1, t2), 0x80000000, 1, 12},
    {"addi overflows", I(0x08, t0, t2, 1), 0x7FFFFFFF, 0, 12},
    {"addi into $0 still traps", I(0x08, t0, zero, 1), 0x7FFFFFFF, 0, 12},
    {"addu never traps", R(0x21, t0, t1, t2), 0x7FFFFFFF, 1, -1},
    {"addiu never traps", I(0x09, t0, t2, 1), 0x7FFFFFFF, 0, -1},
    {"teq taken", R(0x34, t0, t1, 0, 0) | (0x123 << 6), 4, 4, 13},
    {"teq not taken", R(0x34, t0, t1, 0), 4, 5, -1},
    {"tne", R(0x36, t0, t1, 0), 4, 5, 13},
    {"tge signed", R(0x30, t0, t1, 0), 0, 0xFFFFFFFF, 13},
    {"tgeu unsigned", R(0x31, t0, t1, 0), 0, 0xFFFFFFFF, -1},
    {"tlt", R(0x32, t0, t1, 0), 0xFFFFFFFF, 0, 13},
    {"tltu", R(0x33, t0, t1, 0), 0xFFFFFFFF, 0, -1},
    {"teqi", I(0x01, t0, 0x0C, 0xFFFF), 0xFFFFFFFF, 0, 13},
    {"tnei", I(0x01, t0, 0x0E, 5), 5, 0, -1},
    {"tgei", I(0x01, t0, 0x08, 0xFFFF), 0, 0, 13},
    {"tgeiu compares unsigned", I(0x01, t0, 0x09, 0xFFFF), 0, 0, -1},
    {"tlti", I(0x01, t0, 0x0A, 0), 0x80000000, 0, 13},
    {"tltiu", I(0x01, t0, 0x0B, 0xFFFF), 0x80000000, 0, 13},
    {"syscall", syscall(), 0, 0, 8},
    {"break", brk() | (7 << 16), 0, 0, 9},
    {"reserved opcode", 0xEC000000, 0, 0, 10},
    {"rdhwr is reserved", 0x7C03E83B, 0, 0, 10},
    {"ext without the release 2 option", 0x7C0A4800 | (t0 << 21) | (t2 << 16), 0, 0, 10},
    {"seb without the release 2 option", 0x7C000420 | (t0 << 16) | (t2 << 11), 0, 0, 10},
    {"rotr without the release 2 option", R(0x02, 1, t1, t2, 4), 0, 0, 10},
    {"di is reserved", 0x41606000, 0, 0, 10},
    {"sync", 0x0000000F, 0, 0, -1},
    {"pref never faults", 0xCC000000 | (t0 << 21) | (30 << 16), 0x00001000, 0, -1},
    {"cache in kernel mode", 0xBC000000 | (t0 << 21) | (0x15 << 16), 0x00001000, 0, -1},
    {"ssnop", 0x00000040, 0, 0, -1},
    {"ehb", 0x000000C0, 0, 0, -1},
};

class TrapTest : public MachineTest, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(TrapTest, RaisesOrNot) {
    const TrapCase& k = GetParam();
    boot();
    install_vectors();
    put(kCode, {k.insn, nop()});
    c0().r[t0] = k.rs;
    c0().r[t1] = k.rt;
    c0().r[t2] = 0xDEAD;
    // Gives the last check a known start, since the addi row that targets $0 must leave it at 0.
    c0().r[zero] = 0;
    m->step(0);
    if (k.exc < 0) {
        EXPECT_EQ(c0().pc, kCode + 4) << k.name;
        return;
    }
    EXPECT_EQ(c0().pc, kGeneral) << k.name;
    EXPECT_EQ(exc_code(c0()), static_cast<unsigned>(k.exc)) << k.name;
    // EPC is the instruction itself, also for syscall and break, so a handler that wants to
    // continue has to step over it.
    EXPECT_EQ(c0().epc, kCode) << k.name;
    EXPECT_TRUE(c0().status & sr::EXL);
    EXPECT_EQ(c0().r[t2], 0xDEADu) << "a trapping instruction writes no result";
    EXPECT_EQ(c0().r[zero], 0u);
}

INSTANTIATE_TEST_SUITE_P(Cpu, TrapTest, ::testing::ValuesIn(kTraps));

// Loads and stores of each width, sign- and zero-extension.
TEST_F(MachineTest, LoadStoreWidths) {
    boot();
    // Little-endian: the bytes from kData on are 7F, FF, 80, 81. Offset 1 reads 0xFF and the
    // halfword at offset 2 reads 0x8180, both with the top bit set so that signed and unsigned
    // loads differ.
    put(kData, {0x8180FF7F, 0});
    put(kCode, {
                   I(0x20, t0, t2, 1),   // lb   t2, 1(t0)   -> 0xFFFFFFFF
                   I(0x24, t0, t3, 1),   // lbu  t3, 1(t0)   -> 0xFF
                   I(0x21, t0, t4, 2),   // lh   t4, 2(t0)   -> 0xFFFF8180
                   I(0x25, t0, t5, 2),   // lhu  t5, 2(t0)   -> 0x8180
                   lw(t6, 0, t0),        // lw   t6
                   I(0x28, t0, t1, 4),   // sb   t1, 4(t0)
                   I(0x29, t0, t1, 6),   // sh   t1, 6(t0)
               });
    c0().r[t0] = kData;
    c0().r[t1] = 0xAABBCCDD;
    for (int i = 0; i < 7; ++i) m->step(0);
    EXPECT_EQ(c0().r[t2], 0xFFFFFFFFu);
    EXPECT_EQ(c0().r[t3], 0xFFu);
    EXPECT_EQ(c0().r[t4], 0xFFFF8180u);
    EXPECT_EQ(c0().r[t5], 0x8180u);
    EXPECT_EQ(c0().r[t6], 0x8180FF7Fu);
    // sb puts 0xDD at byte 4 and sh puts 0xCCDD at bytes 6 and 7. Byte 5 keeps its 0, which a
    // store that is too wide would overwrite.
    EXPECT_EQ(peek(kData + 4), 0xCCDD00DDu);
}

struct AlignCase {
    const char* name;
    uint32_t insn;
    uint32_t offset;
    unsigned exc;
};

// The offsets break each access's own alignment: 2 would suit a halfword but not a word. Loads
// report code 4 and stores 5, with ll counted as a load and sc as a store. The sc row has no ll
// before it, so the address check must come before the link check.
const AlignCase kAlign[] = {
    {"lw", lw(t2, 0, t0), 2, 4},
    {"lh", I(0x21, t0, t2, 0), 1, 4},
    {"lhu", I(0x25, t0, t2, 0), 3, 4},
    {"sw", sw(t2, 0, t0), 1, 5},
    {"sh", I(0x29, t0, t2, 0), 3, 5},
    {"ll", ll(t2, 0, t0), 2, 4},
    {"sc", sc(t2, 0, t0), 2, 5},
};

class AlignTest : public MachineTest, public ::testing::WithParamInterface<AlignCase> {};

TEST_P(AlignTest, UnalignedAccessRaisesAddressError) {
    const AlignCase& k = GetParam();
    boot();
    install_vectors();
    put(kCode, {k.insn});
    c0().r[t0] = kData + k.offset;
    m->step(0);
    EXPECT_EQ(c0().pc, kGeneral) << k.name;
    EXPECT_EQ(exc_code(c0()), k.exc) << k.name;
    EXPECT_EQ(c0().badvaddr, kData + k.offset) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, AlignTest, ::testing::ValuesIn(kAlign));

TEST_F(MachineTest, JumpToUnalignedAddressFaultsOnFetch) {
    boot();
    install_vectors();
    put(kCode, {jr(t0), nop()});
    // Even but not a multiple of 4. jr itself must accept it: the delay slot still runs, and the
    // fault belongs to the fetch at the target.
    c0().r[t0] = kCode + 0x102;
    m->step(0);  // the jump and its slot
    m->step(0);  // the fetch
    EXPECT_EQ(c0().pc, kGeneral);
    EXPECT_EQ(exc_code(c0()), 4u);
    EXPECT_EQ(c0().epc, kCode + 0x102);
    EXPECT_EQ(c0().badvaddr, kCode + 0x102);
    // The slot has finished, so BD must be clear; if it were set, a handler would take EPC for the
    // address of a branch and look for the cause one instruction later.
    EXPECT_FALSE(c0().cause & cr::BD);
}

}  // namespace
}  // namespace qsim::test
