// Busy-waits that a thread cannot leave before a known time, recognised so
// that the run passes over them at once: the registers, the memory and the
// cycle and instruction counts come out as if every pass had run.  The
// calibrated delay loop is the branch handler's (exec_int.cpp); a loop
// polling a device word is checked here and passed over by the machine
// (Machine::device_read).
#pragma once

#include <cstdint>

namespace qsim {

class Cpu;

// The longest pass poll_pass follows, in instructions.
inline constexpr unsigned kMaxPollPass = 256;

// The last pass poll_pass accepted, with everything it was worked out from:
// a loop polled with interrupts on is asked about at every round of the
// threads, and finds the same registers and the same words each time.
struct PollMemo {
    static constexpr unsigned kWords = 32;  // instructions and RAM words a remembered pass may read
    struct Word {
        const uint8_t* host;
        uint32_t value;
    };
    uint32_t pc = 1, pa = 0, value = 0, size = 0;
    uint32_t r[32] = {}, hi = 0, lo = 0;
    unsigned cycles = 0;  // 0: nothing remembered
    unsigned words = 0;
    Word word[kWords] = {};
};

// The cycles of one pass round a polling loop, or 0 when the code is no
// such loop.  The thread is at the load at its pc, which has just read value
// (size bytes) from the device word at pa.  The pass is followed from that
// load until the thread is back at it, without executing anything: it may
// hold only register operations, loads from RAM, branches and jumps (no
// store, no other device access, nothing that may raise an exception, no
// coprocessor), must come back to the load outside a delay slot within
// kMaxPollPass instructions, and must find every register as it is now.
// Each further pass then does exactly the same for as long as the device
// word reads the same and nothing else runs.  An accepted pass is
// remembered in the thread's poll_memo and given again while the registers
// and every word it read are as they were; only passes confined to the
// unmapped segments are remembered, so no mapping can have moved a word.
unsigned poll_pass(Cpu& c, uint32_t pa, unsigned size, uint32_t value);

}  // namespace qsim
