// Scripted console input.  A script is a text file of steps, run in order:
//
//   # a comment
//   at 1500ms "root\n"          feed the text at 1.5 s of emulated time
//   when "login: " "root\r"     feed the text once "login: " has appeared on
//                               UART 0 since the previous step was fed
//
//   when "written" nand flip,page=640,bits=2
//                               in place of a text: an action for a device,
//                               the rest of the line (a NAND fault)
//
// Times take the units s, ms or us and count from the start of the run.
// Texts are in double quotes with C escapes: \n \r \t \a \b \f \v \e (ESC)
// \\ \" \' \xHH and octal \NNN.
#pragma once

#include "../board.h"
#include "uart.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace qsim::dev {

// Throws std::runtime_error naming the line of the first mistake.
std::vector<ScriptStep> parse_script(std::istream& in, uint64_t cpu_hz);

// Feeds the steps into a UART's host queue.  It watches UART 0's output as a
// tap of the console monitor, and wakes the machine for timed steps.
class ScriptFeeder final : public Device, public SerialSink {
public:
    // Runs a step's device action (device, action); the owner checked them.
    using ActionRunner = std::function<void(const std::string&, const std::string&)>;

    ScriptFeeder(std::vector<ScriptStep> steps, Uart16550& uart, ActionRunner actions = {});

    const char* name() const override { return "script"; }
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t, uint32_t, unsigned) override {}
    Cycle next_event() const override;
    void advance(Cycle now) override;

    void put(uint8_t byte) override;  // a byte UART 0 sent to the host
    bool done() const { return next_ == steps_.size(); }

private:
    void feed();

    std::vector<ScriptStep> steps_;
    Uart16550& uart_;
    ActionRunner actions_;
    size_t next_ = 0;
    std::string seen_;  // output since the last feed, cut to the longest expectation
    size_t keep_ = 0;
};

}  // namespace qsim::dev

namespace qsim {
using dev::parse_script;
}
