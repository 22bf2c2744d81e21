#include "../src/devices/ktr.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

namespace qsim::devtest {
namespace {

using dev::KtrTimer;

constexpr uint32_t kStatus = 0x00, kControl0 = 0x08, kControl3 = 0x14, kCount0 = 0x18,
                   kCount3 = 0x24;

class KtrTest : public ::testing::Test {
protected:
    FakeClock clock;
    KtrTimer ktr{clock};
    uint32_t rd(uint32_t offset) { return ktr.read(offset, 4); }
    void wr(uint32_t offset, uint32_t v) { ktr.write(offset, v, 4); }
};

// The kernel's clock measurement: a 20 ms one-shot on timer 0 polled for
// status bit 0, then timer 3 left free-running as the clock source.
TEST_F(KtrTest, BootMeasurementSequence) {
    clock.t = 12345;
    wr(kControl3, 0);
    EXPECT_EQ(rd(kControl3), 0u);
    wr(kStatus, rd(kStatus) | 8);
    wr(kControl0, 0xC0083D60);
    EXPECT_EQ(rd(kControl0), 0xC0083D60u);
    // A period counts 27 MHz ticks (ten cycles each here) from the write
    // itself, so 540,000 ticks end exactly 5,400,000 cycles later: the
    // kernel's frequency measurement depends on that.
    const Cycle due = 12345 + 540000 * 10;
    EXPECT_EQ(ktr.next_event(), due);
    // The kernel's poll of the status word may be passed over up to then,
    // a byte read of it alike; the counts change every tick.
    EXPECT_EQ(ktr.read_changes_at(kStatus), due);
    EXPECT_EQ(ktr.read_changes_at(kStatus + 1), due);
    EXPECT_EQ(ktr.read_changes_at(kCount0), kNever);
    EXPECT_EQ(ktr.read_changes_at(kControl0), kNever);

    clock.t = due - 1;
    EXPECT_EQ(rd(kStatus) & 1, 0u);
    EXPECT_EQ(rd(kCount0), 539999u);
    clock.t = due;
    EXPECT_EQ(rd(kStatus) & 1, 1u);
    EXPECT_EQ(ktr.next_event(), kNever) << "nothing new until the bit is cleared";
    EXPECT_EQ(ktr.read_changes_at(kStatus), kNever);

    wr(kControl0, 0);
    wr(kControl3, 0);
    wr(kStatus, rd(kStatus) | 8);
    EXPECT_EQ(rd(kStatus), 0u) << "the read-modify-write also clears the stale bit 0";
    wr(kControl3, 0xBFFFFFFF);
    clock.t += 10 * 1000;
    EXPECT_EQ(rd(kCount3), 1000u);
    EXPECT_EQ(rd(kCount0), 0u) << "a stopped timer";
}

TEST_F(KtrTest, StatusIsWriteOneToClearAndSetsEveryPeriod) {
    wr(kControl0, 0x80000000 | 100);
    clock.t = 1000;
    EXPECT_EQ(rd(kStatus), 1u);
    wr(kStatus, 0);
    EXPECT_EQ(rd(kStatus), 1u) << "zeros clear nothing";
    wr(kStatus, 1);
    EXPECT_EQ(rd(kStatus), 0u);
    EXPECT_EQ(ktr.next_event(), Cycle{2000});
    clock.t = 1999;
    EXPECT_EQ(rd(kStatus), 0u);
    EXPECT_EQ(rd(kCount0), 99u);
    clock.t = 2000;
    EXPECT_EQ(rd(kStatus), 1u);
    EXPECT_EQ(rd(kCount0), 0u) << "the count wraps at the period";
}

TEST_F(KtrTest, ControlWriteRestartsTheCount) {
    wr(kControl3, 0xBFFFFFFF);
    clock.t = 5000;
    EXPECT_EQ(rd(kCount3), 500u);
    wr(kControl3, 0xBFFFFFFF);
    clock.t = 5100;
    EXPECT_EQ(rd(kCount3), 10u);
}

// Reads that find no period ended come between ones that do; a new period
// or a cleared bit in between must not leave an old end in force.  At 270
// MHz a tick is 10 cycles: a period of 100 ticks ends every 1000 cycles.
TEST_F(KtrTest, StatusFollowsPeriodEndsAcrossReadsAndRewrites) {
    struct Step {
        Cycle t;
        uint32_t control;  // written to timer 0 at t (0: none)
        bool clear;        // status bit 0 cleared at t, after the read
        uint32_t status;   // bit 0 read at t
        Cycle next;        // next_event() after the step
    };
    const Step steps[] = {
        {0, 0x80000000 | 100, false, 0, 1000},
        {500, 0, false, 0, 1000},
        {999, 0, false, 0, 1000},
        {1000, 0, true, 1, 2000},
        {1999, 0, false, 0, 2000},
        {4500, 0, true, 1, 5000},  // two periods at once
        {4700, 0x80000000 | 50, false, 0, 5200},  // restarted, shorter
        {5199, 0, false, 0, 5200},
        {5200, 0, false, 1, kNever},
        {9000, 0x80000000 | 200, true, 1, 11000},
        {10999, 0, false, 0, 11000},
        {11000, 0, false, 1, kNever},
    };
    for (const Step& s : steps) {
        clock.t = s.t;
        if (s.control) wr(kControl0, s.control);
        EXPECT_EQ(rd(kStatus) & 1, s.status) << "at cycle " << s.t;
        if (s.clear) wr(kStatus, 1);
        EXPECT_EQ(ktr.next_event(), s.next) << "after cycle " << s.t;
    }
}

TEST_F(KtrTest, FreeRunningCounterWrapsAtItsPeriod) {
    wr(kControl3, 0xBFFFFFFF);
    clock.t = Cycle{0x3FFFFFFE} * 10;
    EXPECT_EQ(rd(kCount3), 0x3FFFFFFEu);
    clock.t = Cycle{0x3FFFFFFF} * 10;
    EXPECT_EQ(rd(kCount3), 0u);
    EXPECT_EQ(rd(kStatus), 8u);
}

// At any core clock the counter runs at 27 MHz and next_event() names the
// first cycle at which the status bit is seen.
TEST_F(KtrTest, TicksFollowTheCoreClock) {
    for (uint64_t hz : {270'000'000ull, 27'000'000ull, 100'000'000ull, 333'000'000ull}) {
        SCOPED_TRACE(hz);
        FakeClock c;
        c.f = hz;
        KtrTimer k(c);
        c.t = 7;
        k.write(kControl0, 0x80000000 | 540000, 4);
        const Cycle due = k.next_event();
        c.t = due - 1;
        EXPECT_EQ(k.read(kStatus, 4), 0u);
        c.t = due;
        EXPECT_EQ(k.read(kStatus, 4), 1u);
        const double tick = static_cast<double>(hz) / 27e6;
        EXPECT_NEAR(static_cast<double>(due - 7), 0.02 * static_cast<double>(hz), tick + 1);
        c.t = 7 + hz;
        k.write(kControl3, 0xBFFFFFFF, 4);
        c.t += hz;
        EXPECT_NEAR(k.read(kCount3, 4), 27'000'000.0, 1.0) << "one emulated second";
    }
}

// After about 2,500 emulated seconds the cycle count times 27 MHz no longer
// fits 64 bits; the count goes on without a jump.
TEST_F(KtrTest, CountIsExactOnBothSidesOfThe64BitProduct) {
    wr(kControl3, 0xBFFFFFFF);
    const Cycle edge = ~Cycle{0} / KtrTimer::kHz;
    for (Cycle t : {edge - 25, edge - 1, edge, edge + 1, edge + 25, edge * 3}) {
        SCOPED_TRACE(t);
        clock.t = t;
        EXPECT_EQ(rd(kCount3), static_cast<uint32_t>((t / 10) % 0x3FFFFFFFu));
    }
}

TEST_F(KtrTest, AdvanceCatchesUpWithoutReads) {
    wr(kControl0, 0x80000000 | 10);
    ktr.advance(100);
    clock.t = 100;
    EXPECT_EQ(ktr.next_event(), kNever);
    EXPECT_EQ(rd(kStatus), 1u);
}

}  // namespace
}  // namespace qsim::devtest
