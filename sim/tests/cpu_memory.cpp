// Unaligned word pairs, LL/SC and the rules that break a link.
#include "cpu_support.h"

namespace qsim::test {
namespace {

using namespace a;

// Memory word 0x44332211 (bytes 11 22 33 44), register 0xAABBCCDD.
struct PartialCase {
    const char* name;
    uint32_t insn;   // t2 with base t0 = kData + offset
    uint32_t offset;
    // For the store rows this is simply the initial 0xAABBCCDD, as a store must leave its source
    // register alone.
    uint32_t reg;    // expected t2 (loads)
    // For the load rows this is the initial word, unchanged.
    uint32_t mem;    // expected word (stores)
};

// Memory is little-endian. The "l" forms cover the bytes from the address down to the start of the
// word and use the top of the register; the "r" forms cover those up to the end of the word and
// use the bottom. So lwl 1 puts bytes 11 22 on top as 0x2211 and keeps CCDD, while swr 1 stores
// BBCCDD in bytes 1 to 3 and keeps byte 0, giving 0xBBCCDD11.
const PartialCase kPartial[] = {
    {"lwl 0", lwl(t2, 0, t0), 0, 0x11BBCCDD, 0x44332211},
    {"lwl 1", lwl(t2, 0, t0), 1, 0x2211CCDD, 0x44332211},
    {"lwl 2", lwl(t2, 0, t0), 2, 0x332211DD, 0x44332211},
    {"lwl 3", lwl(t2, 0, t0), 3, 0x44332211, 0x44332211},
    {"lwr 0", lwr(t2, 0, t0), 0, 0x44332211, 0x44332211},
    {"lwr 1", lwr(t2, 0, t0), 1, 0xAA443322, 0x44332211},
    {"lwr 2", lwr(t2, 0, t0), 2, 0xAABB4433, 0x44332211},
    {"lwr 3", lwr(t2, 0, t0), 3, 0xAABBCC44, 0x44332211},
    {"swl 0", swl(t2, 0, t0), 0, 0xAABBCCDD, 0x443322AA},
    {"swl 1", swl(t2, 0, t0), 1, 0xAABBCCDD, 0x4433AABB},
    {"swl 2", swl(t2, 0, t0), 2, 0xAABBCCDD, 0x44AABBCC},
    {"swl 3", swl(t2, 0, t0), 3, 0xAABBCCDD, 0xAABBCCDD},
    {"swr 0", swr(t2, 0, t0), 0, 0xAABBCCDD, 0xAABBCCDD},
    {"swr 1", swr(t2, 0, t0), 1, 0xAABBCCDD, 0xBBCCDD11},
    {"swr 2", swr(t2, 0, t0), 2, 0xAABBCCDD, 0xCCDD2211},
    {"swr 3", swr(t2, 0, t0), 3, 0xAABBCCDD, 0xDD332211},
};

class PartialTest : public MachineTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialTest, Bytes) {
    const PartialCase& k = GetParam();
    boot();
    put(kData, {0x44332211});
    put(kCode, {k.insn});
    c0().r[t0] = kData + k.offset;
    c0().r[t2] = 0xAABBCCDD;
    m->step(0);
    // Reaching the next instruction shows that the misaligned address raised no exception.
    EXPECT_EQ(c0().pc, kCode + 4) << k.name;
    EXPECT_EQ(c0().r[t2], k.reg) << k.name;
    EXPECT_EQ(peek(kData), k.mem) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, PartialTest, ::testing::ValuesIn(kPartial));

TEST_F(MachineTest, UnalignedWordCopyWithPairs) {
    // The copy routines' idiom: lwr/lwl read, swr/swl write a word at any offset.
    boot();
    put(kData, {0x44332211, 0x88776655});
    // Each pair names the first and the last byte of the word, three apart: 1 and 4, then 0x13 and
    // 0x16. The lwr brings in 22 33 44 and the lwl puts 55 on top. The swr then stores the single
    // byte 22 at 0x13 and the swl the other three at 0x14 to 0x16.
    put(kCode, {lwr(t2, 1, t0), lwl(t2, 4, t0), swr(t2, 0x13, t0), swl(t2, 0x16, t0)});
    c0().r[t0] = kData;
    for (int i = 0; i < 4; ++i) m->step(0);
    EXPECT_EQ(c0().r[t2], 0x55443322u);
    // The bytes around the copy are expected to be zero, since nothing has written there since
    // boot.
    EXPECT_EQ(peek(kData + 0x10), 0x22000000u);
    EXPECT_EQ(peek(kData + 0x14), 0x00554433u);
}

// ---- LL/SC -----------------------------------------------------------------

// Thread 1 runs from 0x80000000 once released (its relocation word says so).
constexpr uint32_t kT1Code = 0x80000000;

class LinkTest : public MachineTest {
protected:
    // The two words differ from each other and from the 42 in t1, so the final memory value shows
    // which store took effect.
    void SetUp() override {
        boot();
        m->core().reloc[1] = CoreState::kRelocCached;
        m->core().reloc_set[1] = true;
        put(kData, {5, 6});
        c0().r[t0] = kData;
        c0().r[t1] = 42;
    }
    // Thread 0: ll t2; (between); sc t1 -> t1 says whether it stored.
    void run_ll_between_sc(const std::vector<uint32_t>& between) {
        std::vector<uint32_t> code = {ll(t2, 0, t0)};
        code.insert(code.end(), between.begin(), between.end());
        code.push_back(sc(t1, 0, t0));
        put(kCode, code);
        // One step per word suits only code that runs straight through. The eret test keeps to
        // this by returning to the very next word.
        for (size_t i = 0; i < code.size(); ++i) m->step(0);
    }
    // Called between thread 0's ll and sc. The put is itself a write from outside the core, but it
    // goes to kT1Code, away from the linked word, so it does not disturb the link.
    void thread1_runs(std::initializer_list<uint32_t> code) {
        put(kT1Code, code);
        m->release_thread1(c0().cycle);
        c1().r[t0] = kData;
        // Differs from thread 0's 42 and from the initial 5.
        c1().r[t1] = 99;
        for (size_t i = 0; i < code.size(); ++i) m->step(1);
    }
};

TEST_F(LinkTest, ScStoresWhenTheLinkHolds) {
    // t1 becomes 5 + 10 = 15, which the sc stores before replacing t1 with its success flag of 1.
    run_ll_between_sc({addiu(t1, t2, 10)});
    EXPECT_EQ(c0().r[t1], 1u);
    EXPECT_EQ(peek(kData), 15u);
}

TEST_F(LinkTest, OwnStoreToTheWordKeepsTheLink) {
    // The first store hits the linked word and the second its neighbour. The sc still succeeds and
    // writes 42 over the 5.
    run_ll_between_sc({sw(t2, 0, t0), sw(t2, 4, t0)});
    EXPECT_EQ(c0().r[t1], 1u);
    EXPECT_EQ(peek(kData), 42u);
}

TEST_F(LinkTest, EretBreaksTheLink) {
    // EPC is the address of the sc, the third word of the program, so the eret carries on with it
    // and the link is the only thing that changes.
    c0().epc = kCode + 8;
    c0().write_status(c0().status | sr::EXL);
    run_ll_between_sc({eret()});
    EXPECT_EQ(c0().r[t1], 0u);
    EXPECT_EQ(peek(kData), 5u);
}

TEST_F(LinkTest, ScWithoutLlFails) {
    put(kCode, {sc(t1, 0, t0)});
    m->step(0);
    EXPECT_EQ(c0().r[t1], 0u);
    EXPECT_EQ(peek(kData), 5u);
}

struct OtherStore {
    const char* name;
    uint32_t insn;  // run by thread 1 between thread 0's ll and sc
    bool breaks;
};

// The link covers one word: any store that touches its bytes breaks it, even a partial one, while
// a store four bytes further on or a plain load does not.
const OtherStore kOtherStores[] = {
    {"word store to the linked word", sw(t1, 0, t0), true},
    {"byte store into the linked word", sb(t1, 3, t0), true},
    {"partial store into the linked word", swr(t1, 2, t0), true},
    {"store to the next word", sw(t1, 4, t0), false},
    {"load of the linked word", lw(t2, 0, t0), false},
};

class OtherThreadTest : public LinkTest, public ::testing::WithParamInterface<OtherStore> {};

TEST_P(OtherThreadTest, StoreByTheOtherThread) {
    const OtherStore& k = GetParam();
    put(kCode, {ll(t2, 0, t0), sc(t1, 0, t0)});
    m->step(0);
    thread1_runs({k.insn});
    m->step(0);
    // Only the flag is checked, because the word left in memory differs from row to row.
    EXPECT_EQ(c0().r[t1], k.breaks ? 0u : 1u) << k.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, OtherThreadTest, ::testing::ValuesIn(kOtherStores));

TEST_F(LinkTest, DeviceWriteToTheWordBreaksTheLink) {
    put(kCode, {ll(t2, 0, t0), sc(t1, 0, t0)});
    m->step(0);
    const uint32_t v = 7;
    // Machine::write takes a physical address, hence the mask. put() goes the same way, so a put
    // to the linked word between ll and sc would break the link too.
    ASSERT_TRUE(m->write(kData & 0x1FFFFFFF, &v, 4));
    m->step(0);
    EXPECT_EQ(c0().r[t1], 0u);
    EXPECT_EQ(peek(kData), 7u);
}

TEST_F(LinkTest, ContendedCounterIsExact) {
    // Both threads increment one word with ll/sc loops, interleaved one
    // instruction at a time; no increment may be lost.
    opt.quantum = 1;
    // SetUp has already booted with the old options. The new quantum needs a new machine, and with
    // it the relocation and the data have to be set again.
    boot();
    m->core().reloc[1] = CoreState::kRelocCached;
    m->core().reloc_set[1] = true;
    put(kData, {0});
    // A failed sc leaves 0 in t2, so the beq goes back to the ll at word 4 without counting t3
    // down. Only successful stores use up the 1000 rounds.
    const std::vector<uint32_t> loop = cat({li(t0, kData), li(t3, 1000),
                                            {ll(t2, 0, t0), addiu(t2, t2, 1), sc(t2, 0, t0), beq(t2, zero, -4), nop(),
                                             addiu(t3, t3, -1), bne(t3, zero, -7), nop(), b(-1), nop()}});
    put(kCode, loop);
    put(kT1Code, loop);
    m->release_thread1(0);
    const uint32_t done = kCode + 4 * 12;  // the final self-branch
    m->add_breakpoint(done);
    m->add_breakpoint(kT1Code + 4 * 12);
    int stops = 0;
    bool t0done = false, t1done = false;
    // The limit on stops keeps a thread that never finishes from hanging the test.
    while (!(t0done && t1done) && stops++ < 10) {
        const RunStop s = m->run();
        ASSERT_EQ(s.kind, RunStop::Kind::Breakpoint);
        (s.thread == 0 ? t0done : t1done) = true;
        // The finished thread goes on spinning at this address, so its breakpoint must go or it
        // would stop every further run.
        if (s.thread == 0) m->remove_breakpoint(done);
        else m->remove_breakpoint(kT1Code + 4 * 12);
    }
    EXPECT_EQ(peek(kData), 2000u);
}

}  // namespace
}  // namespace qsim::test
