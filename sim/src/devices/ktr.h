// The KTR timer block: four 30-bit up-counters at 27 MHz with a shared
// status word.  There is no interrupt; the kernel polls the status word and
// reads a free-running counter as its clock source.  State is derived lazily
// from the clock, so the block costs nothing while nobody looks at it.
#pragma once

#include "../device.h"

#include <array>
#include <cstdint>

namespace qsim::dev {

class KtrTimer final : public Device {
public:
    static constexpr uint32_t kSize = 0x28;
    static constexpr uint64_t kHz = 27'000'000;
    static constexpr int kTimers = 4;

    explicit KtrTimer(const Clock& clock) : clock_(clock) {}

    const char* name() const override { return "ktr"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override;
    void advance(Cycle now) override { update(now); }
    // The status word changes only when a period ends on a timer whose bit
    // is clear.  The kernel's clock measurement polls it with interrupts
    // off; its loop is passed over as if it ran, not waited out, so that the
    // runs keep their cycles and instruction counts.
    Cycle read_changes_at(uint32_t offset) const override;
    bool poll_waits(uint32_t) const override { return false; }

private:
    struct Timer {
        uint32_t control = 0;
        Cycle start = 0;       // cycle of the last control write
        uint64_t periods = 0;  // whole periods already reflected in status
        // Cycles from start to the end of the next period (cycle_of_tick),
        // 0 until worked out: every read looks, and most find nothing ended.
        Cycle due = 0;
    };

    uint64_t ticks(Cycle c) const;
    Cycle cycle_of_tick(uint64_t tick) const;
    static uint64_t period(const Timer& t);
    void update(Cycle now);
    uint32_t read_word(uint32_t offset);

    const Clock& clock_;
    uint32_t status_ = 0;
    uint32_t spare_ = 0;  // the word between status and the controls
    std::array<Timer, kTimers> timers_{};
    // next_event() as last worked out, until the state it follows changes.
    mutable Cycle next_ = kNever;
    mutable bool next_known_ = false;
};

}  // namespace qsim::dev
