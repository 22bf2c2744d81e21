/*
 * Charges the cycles between two samples of a thread to the function of the earlier one, so an
 * instruction is counted only once the thread's next sample arrives. sample() measures and clips
 * the gap, add() books it by thread and by function name, and write() sorts and prints the sums.
 * pause() breaks the chain, so a gap that spans it is counted nowhere.
 */
#include "trace_summary.h"

#include <algorithm>
#include <vector>

namespace qsim {

namespace {

// Longest gap that is still the previous instruction's own time: itself,
// its delay slot and the exception entries either of them took.
constexpr uint64_t kMaxStep = 4;

}  // namespace

void TraceSummary::sample(int thread, uint32_t pc, bool user, uint64_t cycle) {
    Last& l = last_[thread];
    // Cycles 10 then 12 charge 2 to the earlier pc; 10 then 50 charge 4 of the 40. The comparison
    // also keeps the unsigned difference from wrapping.
    if (l.valid && cycle > l.cycle) add(thread, l.pc, l.user, std::min(cycle - l.cycle, kMaxStep));
    l = {true, pc, user, cycle};
}

void TraceSummary::pause() {
    for (Last& l : last_) l.valid = false;
}

void TraceSummary::add(int thread, uint32_t pc, bool user, uint64_t cycles) {
    per_thread_[thread] += cycles;
    if (user) {
        user_[thread] += cycles;
        return;
    }
    Range& r = range_[thread];
    if (pc < r.start || pc >= r.end) {
        uint32_t start, size;
        std::string name;
        if (symbols_.lookup(pc, start, size, name)) {
            // A label has no size, so its range ends just past this pc: a higher pc is looked up
            // again, as another symbol may start before it.
            r = {start, size ? start + size : pc + 1, std::move(name)};
        } else {
            char unknown[32];
            std::snprintf(unknown, sizeof unknown, "[kernel %08x]", pc & ~0xFFFu);
            // Without a symbol the cycles are grouped by 4 KB page: pc 80001234 counts under
            // [kernel 80001000].
            r = {pc & ~0xFFFu, (pc & ~0xFFFu) + 0x1000, unknown};
        }
    }
    by_function_[r.name] += cycles;
}

void TraceSummary::write(std::FILE* out) const {
    const uint64_t total = per_thread_[0] + per_thread_[1];
    std::fprintf(out, "qsim trace summary: %llu cycles (thread 0 %llu, thread 1 %llu), %llu of them in user mode\n",
                 static_cast<unsigned long long>(total), static_cast<unsigned long long>(per_thread_[0]),
                 static_cast<unsigned long long>(per_thread_[1]),
                 static_cast<unsigned long long>(user_[0] + user_[1]));
    std::vector<std::pair<uint64_t, std::string>> rows;
    for (const auto& [name, cycles] : by_function_) rows.emplace_back(cycles, name);
    if (user_[0] + user_[1]) rows.emplace_back(user_[0] + user_[1], "[user]");
    // Rows with equal cycles stay in name order, which the map supplied.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::fprintf(out, "%12s %6s  %s\n", "cycles", "%", "function");
    for (const auto& [cycles, name] : rows)
        std::fprintf(out, "%12llu %5.1f%%  %s\n", static_cast<unsigned long long>(cycles),
                     total ? 100.0 * static_cast<double>(cycles) / static_cast<double>(total) : 0.0, name.c_str());
}

}  // namespace qsim
