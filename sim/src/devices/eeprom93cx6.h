// A 93C46/93C56/93C66 three-wire serial EEPROM of 16-bit words, driven pin
// by pin: chip select, clock, data in (sampled on each rising clock edge
// while selected) and data out.  Commands are a start bit, a two-bit
// opcode and the address: read (10) answers a dummy 0 and then 16 bits MSB
// first, one per rising edge; write (01) takes 16 data bits and programs
// the word if writes are enabled, then shows ready (data out high) until
// chip select drops; 00 with the address's top bits 11 enables writes,
// 00 disables them.  Dropping chip select ends any command.
#pragma once

#include <cstdint>
#include <vector>

namespace qsim::dev {

class Eeprom93cx6 {
public:
    // addr_bits: 6 for a 93C46, 8 for a 93C56 or 93C66.
    Eeprom93cx6(int addr_bits, std::vector<uint16_t> words);

    void set_pins(bool cs, bool clk, bool di);
    bool data_out() const { return do_; }
    uint16_t word(unsigned addr) const { return words_.at(addr); }
    bool write_enabled() const { return write_enabled_; }

private:
    enum class State { Idle, Command, Reading, Writing, Done };
    void rising_edge(bool di);
    void command();

    int addr_bits_;
    std::vector<uint16_t> words_;
    bool cs_ = false, clk_ = false, do_ = false;
    bool write_enabled_ = false;
    State state_ = State::Idle;
    uint32_t bits_ = 0;
    int count_ = 0;
    unsigned addr_ = 0;
    uint16_t out_ = 0;
};

}  // namespace qsim::dev
