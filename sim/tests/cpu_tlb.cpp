// Address translation: TLB refill, invalid and modified exceptions, ASIDs and
// global entries, the 256 MB upper-memory pair, and the translation caches
// staying coherent with TLB writes.
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

constexpr uint32_t kEvenPa = 0x00100000, kOddPa = 0x00101000;
constexpr uint32_t kUserVa = 0x00400000;

uint32_t lo(uint32_t pa, uint32_t flags) { return (pa >> 12 << 6) | flags; }
constexpr uint32_t V = 2, D = 4, G = 1;

class TlbTest : public MachineTest {
protected:
    void SetUp() override {
        cfg.dram0_mb = 512;
        boot();
        install_vectors();
        put(0x80000000 | kEvenPa, {0x11111111});
        put(0x80000000 | kOddPa, {0x22222222});
        put_pa(0x20001234, 0x33333333);
        put_pa(0x20000010, 0x44444444);
    }
    void write_entry(unsigned index, uint32_t hi, uint32_t lo0, uint32_t lo1, uint32_t mask = 0) {
        Cpu& c = c0();
        c.entryhi = hi;
        c.entrylo0 = lo0;
        c.entrylo1 = lo1;
        c.pagemask = mask;
        c.index = index;
        c.tlbwi();
    }
    // One access by thread 0 through t0; the loaded value lands in t2.
    void access(uint32_t va, bool store) {
        put(kCode, {store ? sw(t1, 0, t0) : lw(t2, 0, t0)});
        c0().pc = kCode;
        c0().r[t0] = va;
        c0().r[t1] = 0x5A5A5A5A;
        m->step(0);
    }
};

struct XlatCase {
    const char* name;
    uint32_t lo0, lo1;  // flags of the even and odd page
    uint32_t entry_asid, asid;
    uint32_t va;
    bool store;
    bool exl;
    int exc;           // -1: the access happens
    uint32_t vector;
    uint32_t value;    // loaded value
};

const XlatCase kXlat[] = {
    {"even page", V | D, V, 5, 5, kUserVa, false, false, -1, 0, 0},
    {"odd page", V | D, V, 5, 5, kUserVa + 0x1000, false, false, -1, 0, 0x22222222},
    {"store to a clean page", V | D, V, 5, 5, kUserVa + 0x1004, true, false, 1, kGeneral, 0},
    {"store to a dirty page", V | D, V, 5, 5, kUserVa + 4, true, false, -1, 0, 0},
    {"other ASID misses", V | D, V, 5, 6, kUserVa, false, false, 2, kRefill, 0},
    {"global entry matches any ASID", V | D | G, V | G, 5, 6, kUserVa, false, false, -1, 0, 0x11111111},
    {"one G bit is not global", V | D | G, V, 5, 6, kUserVa, false, false, 2, kRefill, 0},
    {"invalid page", D, V, 5, 5, kUserVa, false, false, 2, kGeneral, 0},
    {"invalid page on store", D, V, 5, 5, kUserVa, true, false, 3, kGeneral, 0},
    {"miss on load", V, V, 5, 5, 0x00800000, false, false, 2, kRefill, 0},
    {"miss on store", V, V, 5, 5, 0x00800000, true, false, 3, kRefill, 0},
    {"miss with EXL set uses the general vector", V, V, 5, 5, 0x00800000, false, true, 2, kGeneral, 0},
    {"kseg2 is mapped", V, V, 5, 5, 0xE0000000, false, false, 2, kRefill, 0},
};

class XlatTest : public TlbTest, public ::testing::WithParamInterface<XlatCase> {};

TEST_P(XlatTest, Access) {
    const XlatCase& k = GetParam();
    write_entry(1, kUserVa | k.entry_asid, lo(kEvenPa, k.lo0), lo(kOddPa, k.lo1));
    Cpu& c = c0();
    c.mtc0(10, 0, k.asid);
    c.context = 0x80000000;
    if (k.exl) c.write_status(c.status | sr::EXL);
    access(k.va, k.store);
    if (k.exc < 0) {
        EXPECT_EQ(c.pc, kCode + 4) << k.name;
        if (!k.store) EXPECT_EQ(c.r[t2], k.value ? k.value : 0x11111111u) << k.name;
        return;
    }
    EXPECT_EQ(c.pc, k.vector) << k.name;
    EXPECT_EQ(exc_code(c), static_cast<unsigned>(k.exc)) << k.name;
    EXPECT_EQ(c.badvaddr, k.va) << k.name;
    EXPECT_EQ(c.entryhi, (k.va & 0xFFFFE000) | k.asid) << "VPN2 from the address, ASID kept: " << k.name;
    EXPECT_EQ(c.context, 0x80000000 | ((k.va >> 13) << 4)) << "BadVPN2: " << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, XlatTest, ::testing::ValuesIn(kXlat));

TEST_F(TlbTest, UpperMemoryPairMapsBothViews) {
    // The wired entry the kernel writes on both threads: 0xC0000000 cached
    // and 0xD0000000 uncached, both onto physical 0x20000000.
    write_entry(0, 0xC0000000, 0x0080001F, 0x00800017, 0x1FFFE000);
    c0().mtc0(6, 0, 1);
    access(0xC0001234, false);
    EXPECT_EQ(c0().r[t2], 0x33333333u);
    access(0xD0000010, false);
    EXPECT_EQ(c0().r[t2], 0x44444444u);
    access(0xD0000010, true);
    EXPECT_EQ(peek_pa(0x20000010), 0x5A5A5A5Au);
    // tlbr gives the entry back, G in both halves.
    c0().index = 0;
    c0().tlbr();
    EXPECT_EQ(c0().entryhi, 0xC0000000u);
    EXPECT_EQ(c0().pagemask, 0x1FFFE000u);
    EXPECT_EQ(c0().entrylo0, 0x0080001Fu);
    EXPECT_EQ(c0().entrylo1, 0x00800017u);
}

TEST_F(TlbTest, InstructionsWriteProbeAndRead) {
    // mtc0/tlbwi/tlbp/tlbr as the guest runs them.
    const std::vector<uint32_t> code = cat({
        li(t0, kUserVa | 7), {mtc0(t0, 10)},
        li(t0, lo(kEvenPa, V | D | G)), {mtc0(t0, 2)},
        li(t0, lo(kOddPa, V | G)), {mtc0(t0, 3)},
        {mtc0(zero, 5), addiu(t0, zero, 9), mtc0(t0, 0), tlbwi()},
        li(t0, 0x00800000), {mtc0(t0, 10), tlbp(), mfc0(t3, 0)},      // miss
        li(t0, kUserVa | 7), {mtc0(t0, 10), tlbp(), mfc0(t4, 0)},     // hit at 9
        {mtc0(zero, 2), mtc0(zero, 10), tlbr(), mfc0(t5, 10), mfc0(t6, 2), mfc0(t7, 3)},
        {b(-1), nop()},
    });
    put(kCode, code);
    ASSERT_TRUE(run_to(kCode + 4 * static_cast<uint32_t>(code.size() - 2)));
    EXPECT_EQ(c0().r[t3], 0x80000000u);
    EXPECT_EQ(c0().r[t4], 9u);
    EXPECT_EQ(c0().r[t5], kUserVa | 7);
    EXPECT_EQ(c0().r[t6], lo(kEvenPa, V | D | G));
    EXPECT_EQ(c0().r[t7], lo(kOddPa, V | G));
}

TEST_F(TlbTest, RewrittenEntryIsSeenAtOnce) {
    // The translation caches must follow TLB writes and ASID changes.
    write_entry(2, kUserVa | 5, lo(kEvenPa, V | D), lo(kOddPa, V | D));
    c0().mtc0(10, 0, 5);
    access(kUserVa, false);
    EXPECT_EQ(c0().r[t2], 0x11111111u);
    write_entry(2, kUserVa | 5, lo(kOddPa, V | D), lo(kEvenPa, V | D));
    c0().mtc0(10, 0, 5);
    access(kUserVa, false);
    EXPECT_EQ(c0().r[t2], 0x22222222u);
    c0().mtc0(10, 0, 6);
    access(kUserVa, false);
    EXPECT_EQ(c0().pc, kRefill) << "another address space";
    c0().write_status(c0().status & ~sr::EXL);
    c0().mtc0(10, 0, 5);
    write_entry(2, kUserVa | 5, lo(kOddPa, V), lo(kEvenPa, V));
    c0().mtc0(10, 0, 5);
    access(kUserVa, true);
    EXPECT_EQ(exc_code(c0()), 1u) << "a cleared D bit is seen by the next store";
}

// The same, from running code: each load follows the TLB write or ASID change
// just before it, although the page was cached a few instructions earlier.
TEST_F(TlbTest, TlbWritesAndAsidChangesReachRunningCode) {
    constexpr uint32_t kOther = kUserVa + 0x10000;
    write_entry(2, kUserVa | 5, lo(kEvenPa, V | D), lo(kOddPa, V | D));
    write_entry(31, kOther | 5, lo(kEvenPa, V | D), lo(kOddPa, V | D));
    c0().mtc0(10, 0, 5);
    put(kRefill, {b(-1), nop()});
    put(kCode, cat({li(t0, kUserVa), li(t1, kOther), {lw(t2, 0, t0), lw(t3, 0, t1)},
                    // Entry 2 by index: the even page of kUserVa becomes the odd frame.
                    li(t4, lo(kOddPa, V | D)), li(t5, kUserVa | 5),
                    {mtc0(t4, 2), mtc0(t5, 10), addiu(t5, zero, 2), mtc0(t5, 0), tlbwi(), lw(t6, 0, t0)},
                    // Entry 31 at random (Wired 31 leaves only it): likewise for kOther.
                    li(t5, kOther | 5), {mtc0(t5, 10), addiu(t5, zero, 31), mtc0(t5, 6), tlbwr(), lw(t7, 0, t1)},
                    // Another address space: entry 2 is not global.
                    {addiu(t5, zero, 6), mtc0(t5, 10), lw(s0, 0, t0), nop()}}));
    c0().r[s0] = 0xDEAD;
    m->run();  // ends at the refill handler's halt spin
    const Cpu& c = c0();
    EXPECT_EQ(c.r[t2], 0x11111111u);
    EXPECT_EQ(c.r[t3], 0x11111111u);
    EXPECT_EQ(c.r[t6], 0x22222222u) << "tlbwi";
    EXPECT_EQ(c.r[t7], 0x22222222u) << "tlbwr";
    EXPECT_EQ(c.r[s0], 0xDEADu) << "ASID change";
    EXPECT_EQ(exc_code(c), 2u);
    EXPECT_EQ(c.badvaddr, kUserVa);
    EXPECT_EQ(c.pc, kRefill);
}

TEST_F(TlbTest, UserModeAccessRules) {
    // User code runs from a mapped copy of the code page.
    write_entry(1, kUserVa | 5, lo(kEvenPa, V | D), lo(kOddPa, V | D));
    write_entry(2, 0x00600000 | 5, lo(kCode & 0x1FFFFFFF, V), 0);
    Cpu& c = c0();
    c.mtc0(10, 0, 5);
    put(kCode, {lw(t2, 0, t0), lw(t3, 0, t1)});
    c.pc = 0x00600000;
    c.r[t0] = kUserVa;
    c.r[t1] = kData;  // kseg0
    c.write_status((c.status & ~sr::KSU) | sr::UM);
    m->step(0);
    EXPECT_EQ(c.r[t2], 0x11111111u);
    m->step(0);
    EXPECT_EQ(c.pc, kGeneral);
    EXPECT_EQ(exc_code(c), 4u);
    EXPECT_EQ(c.badvaddr, kData);
    EXPECT_FALSE(c.user) << "the exception enters kernel mode";
}

TEST_F(TlbTest, RandomStaysAboveWired) {
    Cpu& c = c0();
    c.mtc0(6, 0, 30);
    EXPECT_EQ(c.mfc0(1, 0), 31u) << "writing Wired resets Random";
    for (int i = 0; i < 50; ++i) {
        c.cycle += 7;
        const uint32_t r = c.mfc0(1, 0);
        EXPECT_GE(r, 30u);
        EXPECT_LE(r, 31u);
    }
    c.mtc0(6, 0, 0);
    bool below = false;
    for (int i = 0; i < 200; ++i) {
        c.cycle += 3;
        below |= c.mfc0(1, 0) < 16;
    }
    EXPECT_TRUE(below) << "with Wired 0 the whole range is used";
}

TEST_F(TlbTest, ErlLeavesTheUserSegmentUnmapped) {
    Cpu& c = c0();
    c.write_status(c.status | sr::ERL);
    access(kEvenPa, false);
    EXPECT_EQ(c.r[t2], 0x11111111u);
    c.write_status(c.status & ~sr::ERL);
    access(kEvenPa, false);
    EXPECT_EQ(c.pc, kRefill);
}

}  // namespace
}  // namespace qsim::test
