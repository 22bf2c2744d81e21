#include "ktr.h"

#include "regs.h"

namespace qsim::dev {

namespace {

constexpr uint32_t kStatus = 0x00;
constexpr uint32_t kSpare = 0x04;
constexpr uint32_t kControl0 = 0x08;
constexpr uint32_t kCount0 = 0x18;
constexpr uint32_t kEnable = 1u << 31;
constexpr uint32_t kField = 0x3FFFFFFF;

}  // namespace

uint64_t KtrTimer::ticks(Cycle c) const {
    // 64 bits hold the product for the first 2,500 emulated seconds.
    uint64_t narrow;
    if (!__builtin_mul_overflow(c, kHz, &narrow)) return narrow / clock_.hz();
    return static_cast<uint64_t>(static_cast<unsigned __int128>(c) * kHz / clock_.hz());
}

// The first cycle at which ticks() reaches the given tick.
Cycle KtrTimer::cycle_of_tick(uint64_t tick) const {
    // The machine asks for the next event every round: stay in 64 bits
    // while the product fits, which is always but for far-off ticks (the
    // 128-bit division showed in every profile).
    uint64_t narrow;
    if (!__builtin_mul_overflow(tick, clock_.hz(), &narrow) && narrow <= ~uint64_t{0} - (kHz - 1))
        return (narrow + kHz - 1) / kHz;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(tick) * clock_.hz();
    const unsigned __int128 c = (scaled + kHz - 1) / kHz;
    return c >= kNever ? kNever : static_cast<Cycle>(c);
}

// A period of zero would never complete; the counter then simply runs
// through the whole 30-bit range.
uint64_t KtrTimer::period(const Timer& t) {
    const uint32_t p = t.control & kField;
    return p == 0 ? uint64_t{kField} + 1 : p;
}

void KtrTimer::update(Cycle now) {
    for (int n = 0; n < kTimers; ++n) {
        Timer& t = timers_[static_cast<size_t>(n)];
        if (!(t.control & kEnable) || (t.control & kField) == 0) continue;
        if (t.due && now - t.start < t.due) continue;  // no period has ended since
        const uint64_t done = ticks(now - t.start) / period(t);
        if (done > t.periods) {
            t.periods = done;
            status_ |= 1u << n;
        }
        t.due = cycle_of_tick((t.periods + 1) * period(t));
        next_known_ = false;
    }
}

uint32_t KtrTimer::read_word(uint32_t offset) {
    update(clock_.now());
    if (offset == kStatus) return status_;
    if (offset == kSpare) return spare_;
    if (offset >= kControl0 && offset < kCount0)
        return timers_[(offset - kControl0) / 4].control;
    if (offset >= kCount0 && offset < kSize) {
        const Timer& t = timers_[(offset - kCount0) / 4];
        if (!(t.control & kEnable)) return 0;
        return static_cast<uint32_t>(ticks(clock_.now() - t.start) % period(t));
    }
    return 0;
}

uint32_t KtrTimer::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    return lane_read(l, read_word(l.word));
}

void KtrTimer::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    const Cycle now = clock_.now();
    update(now);
    next_known_ = false;
    if (l.word == kStatus) {
        status_ &= ~lane_value(l, value);
    } else if (l.word == kSpare) {
        spare_ = lane_merge(l, spare_, value);
    } else if (l.word >= kControl0 && l.word < kCount0) {
        // Any write to a control word restarts its count at that very cycle,
        // so that a period lasts exactly its number of ticks.
        Timer& t = timers_[(l.word - kControl0) / 4];
        t.control = lane_merge(l, t.control, value);
        t.start = now;
        t.periods = 0;
        t.due = 0;
    }
    // The count words are read-only.
}

Cycle KtrTimer::next_event() const {
    // Only a status bit that can still change is worth waking the machine
    // for; a set bit stays set until the kernel clears it.
    if (next_known_) return next_;
    Cycle next = kNever;
    for (int n = 0; n < kTimers; ++n) {
        const Timer& t = timers_[static_cast<size_t>(n)];
        if (!(t.control & kEnable) || (t.control & kField) == 0 || (status_ & (1u << n))) continue;
        const Cycle c = t.start + (t.due ? t.due : cycle_of_tick((t.periods + 1) * period(t)));
        if (c < next) next = c;
    }
    next_ = next;
    next_known_ = true;
    return next;
}

Cycle KtrTimer::read_changes_at(uint32_t offset) const {
    // The counts move every tick: a loop on one is not worth passing over.
    return (offset & ~3u) == kStatus ? next_event() : kNever;
}

}  // namespace qsim::dev
