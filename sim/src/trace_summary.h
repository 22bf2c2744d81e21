// The by-function summary of a trace: the cycles each thread spent at each
// function of the image (user mode counted as one), printed at the end of
// the run, largest first.
#pragma once

#include "symbols.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace qsim {

class TraceSummary {
public:
    explicit TraceSummary(const Symbols& symbols) : symbols_(symbols) {}

    // One executed instruction (not a delay slot) of a thread, seen at its
    // time `cycle`.  The cycles since the thread's previous sample go to the
    // previous instruction's function: its delay slot and any exception it
    // took.  A longer gap is time the thread waited and is not counted.
    void sample(int thread, uint32_t pc, bool user, uint64_t cycle);
    // The window closed or the thread stopped being sampled: its next
    // sample starts afresh.
    void pause();

    void write(std::FILE* out) const;

private:
    struct Last {
        bool valid = false;
        uint32_t pc = 0;
        bool user = false;
        uint64_t cycle = 0;
    };
    struct Range {  // the function the previous lookup found, to spare the next
        uint32_t start = 1, end = 0;
        std::string name;
    };

    void add(int thread, uint32_t pc, bool user, uint64_t cycles);

    const Symbols& symbols_;
    Last last_[2];
    Range range_[2];
    std::map<std::string, uint64_t> by_function_;
    uint64_t per_thread_[2] = {};
    uint64_t user_[2] = {};
};

}  // namespace qsim
