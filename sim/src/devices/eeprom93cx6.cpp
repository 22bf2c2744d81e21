/*
 * Turns pin levels into serial commands. set_pins() finds the rising clock edges, rising_edge()
 * moves the state machine by one bit for each, and command() decodes opcode and address once both
 * are in. bits_ and count_ serve the command and data phases alike, so command() clears them in
 * between.
 */
#include "eeprom93cx6.h"

#include <cstddef>
#include <utility>

namespace qsim::dev {

Eeprom93cx6::Eeprom93cx6(int addr_bits, std::vector<uint16_t> words)
    : addr_bits_(addr_bits), words_(std::move(words)) {
    words_.resize(std::size_t{1} << addr_bits);
}

void Eeprom93cx6::set_pins(bool cs, bool clk, bool di) {
    if (!cs) {
        // Deselected: whatever was going on ends, data out floats low.
        state_ = State::Idle;
        do_ = false;
        bits_ = 0;
        count_ = 0;
    } else if (clk && !clk_ && cs_) {
        // cs_ still holds the previous level here, so a clock edge that comes together with chip
        // select rising is not sampled.
        rising_edge(di);
    }
    cs_ = cs;
    clk_ = clk;
}

void Eeprom93cx6::rising_edge(bool di) {
    switch (state_) {
    case State::Idle:
        // Zeros before the start bit are idle clocks.
        if (di) {
            state_ = State::Command;
            bits_ = 0;
            count_ = 0;
        }
        break;
    case State::Command:
        bits_ = bits_ << 1 | di;
        if (++count_ == 2 + addr_bits_) command();
        break;
    case State::Reading:
        if (count_ == 0) {
            // The next word follows without a new command.
            addr_ = (addr_ + 1) & ((1u << addr_bits_) - 1);
            out_ = words_[addr_];
            count_ = 16;
        }
        do_ = (out_ >> --count_) & 1;
        break;
    case State::Writing:
        bits_ = bits_ << 1 | di;
        if (++count_ == 16) {
            if (write_enabled_) words_[addr_] = static_cast<uint16_t>(bits_);
            state_ = State::Done;
            do_ = true;  // ready
        }
        break;
    case State::Done:
        break;
    }
}

void Eeprom93cx6::command() {
    // With 6 address bits, the bits 10 000101 make 0x85: 0x85 >> 6 is 2, a read, and 0x85 & 63 is
    // word 5.
    const unsigned op = bits_ >> addr_bits_;
    addr_ = bits_ & ((1u << addr_bits_) - 1);
    bits_ = 0;
    count_ = 0;
    switch (op) {
    case 2:  // read: a dummy zero first
        state_ = State::Reading;
        out_ = words_[addr_];
        count_ = 16;
        do_ = false;
        break;
    case 1:
        state_ = State::Writing;
        break;
    default: {
        const unsigned sub = addr_ >> (addr_bits_ - 2);
        if (op == 0 && sub == 3) write_enabled_ = true;
        if (op == 0 && sub == 0) write_enabled_ = false;
        state_ = State::Done;
        break;
    }
    }
}

}  // namespace qsim::dev
