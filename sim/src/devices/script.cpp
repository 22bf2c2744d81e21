/*
 * Turns script text into a list of steps and plays that list against a running UART.
 * parse_script() hands each line to a Parser, which consumes it from the front, and the finished
 * steps own copies of their strings. ScriptFeeder walks the list with a single index: timed steps
 * are fed from advance(), awaited ones from put(), and both go through feed(), which moves the
 * index on. Only the current step is ever looked at, so a text that has not appeared yet holds
 * back the steps behind it, timed ones included.
 */
#include "script.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace qsim::dev {

namespace {

using u128 = unsigned __int128;

struct Parser {
    // A view into the caller's line buffer, shortened as text is consumed; it is valid only while
    // that buffer stays unchanged.
    std::string_view rest;
    int line;

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("script line " + std::to_string(line) + ": " + what);
    }

    void skip_blanks() {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    }

    bool at_end() {
        skip_blanks();
        return rest.empty() || rest.front() == '#';
    }

    std::string_view word() {
        skip_blanks();
        size_t n = 0;
        // A quote ends a word too, so the result is empty when the next character is a quote. The
        // cast matters because isspace() is undefined for negative values, which bytes above 0x7F
        // would give.
        while (n < rest.size() && !std::isspace(static_cast<unsigned char>(rest[n])) && rest[n] != '"')
            ++n;
        const std::string_view w = rest.substr(0, n);
        rest.remove_prefix(n);
        return w;
    }

    static int digit(char c, int base) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        // A digit too large for the base counts as no digit: digit('8', 8) is -1, which ends an
        // octal escape.
        return v < base ? v : -1;
    }

    std::string quoted() {
        skip_blanks();
        if (rest.empty() || rest.front() != '"') fail("expected a text in double quotes");
        rest.remove_prefix(1);
        std::string out;
        for (;;) {
            if (rest.empty()) fail("text has no closing quote");
            char c = rest.front();
            rest.remove_prefix(1);
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (rest.empty()) fail("text has no closing quote");
            c = rest.front();
            rest.remove_prefix(1);
            switch (c) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'v': out.push_back('\v'); break;
            case 'e': out.push_back('\x1b'); break;
            case '\\': case '"': case '\'': out.push_back(c); break;
            case 'x': {
                int v = 0, n = 0;
                // Takes two digits at most, so \x414 is the byte 0x41 followed by the character 4.
                for (; n < 2 && !rest.empty() && digit(rest.front(), 16) >= 0; ++n) {
                    v = v * 16 + digit(rest.front(), 16);
                    rest.remove_prefix(1);
                }
                if (n == 0) fail("\\x needs a hexadecimal digit");
                out.push_back(static_cast<char>(v));
                break;
            }
            default: {
                if (digit(c, 8) < 0) fail(std::string("unknown escape \\") + c);
                int v = digit(c, 8);
                // The first digit is already in v, so up to two more follow: \101 gives 1, 8, then
                // 65. Three digits can reach 511, hence the range check below.
                for (int n = 1; n < 3 && !rest.empty() && digit(rest.front(), 8) >= 0; ++n) {
                    v = v * 8 + digit(rest.front(), 8);
                    rest.remove_prefix(1);
                }
                if (v > 0xFF) fail("octal escape above \\377");
                out.push_back(static_cast<char>(v));
            }
            }
        }
    }

    Cycle time(uint64_t cpu_hz) {
        const std::string_view w = word();
        size_t n = 0;
        u128 value = 0;
        while (n < w.size() && std::isdigit(static_cast<unsigned char>(w[n]))) {
            value = value * 10 + static_cast<unsigned>(w[n] - '0');
            // Checked at each digit, so value never passes 2^64 by more than one step. That leaves
            // room in 128 bits for the product with a 64-bit cpu_hz below.
            if (value > (u128{1} << 64)) fail("time too large");
            ++n;
        }
        if (n == 0) fail("expected a time such as 250ms");
        const std::string_view unit = w.substr(n);
        uint64_t per_second;
        if (unit == "s") per_second = 1;
        else if (unit == "ms") per_second = 1000;
        else if (unit == "us") per_second = 1000000;
        else fail("time needs the unit s, ms or us");
        // Multiplying first keeps the fraction until the final rounding down: 250ms at 81 MHz is
        // 250 * 81000000 / 1000 = 20250000 cycles.
        const u128 cycles = value * cpu_hz / per_second;
        // kNever is what next_event() answers for "nothing pending", so no step may carry it as
        // its time.
        if (cycles >= kNever) fail("time too large");
        return static_cast<Cycle>(cycles);
    }
};

}  // namespace

std::vector<ScriptStep> parse_script(std::istream& in, uint64_t cpu_hz) {
    std::vector<ScriptStep> steps;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        // getline() leaves the carriage return of a CRLF file in place, and it would otherwise
        // count as text after the step.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        Parser p{text, line};
        if (p.at_end()) continue;
        const std::string_view verb = p.word();
        ScriptStep step;
        if (verb == "at") {
            step.kind = ScriptStep::Kind::AtCycle;
            step.at = p.time(cpu_hz);
        } else if (verb == "when") {
            step.kind = ScriptStep::Kind::WhenSeen;
            step.expect = p.quoted();
            if (step.expect.empty()) p.fail("the expected text is empty");
        } else {
            p.fail("a step starts with \"at\" or \"when\"");
        }
        p.skip_blanks();
        if (!p.rest.empty() && p.rest.front() != '"') {
            step.device = std::string(p.word());
            p.skip_blanks();
            // Without a '#' find() gives npos and the whole rest is taken. If nothing but blanks
            // is left, find_last_not_of() gives npos, npos + 1 wraps to 0 and the action comes out
            // empty.
            const std::string_view action = p.rest.substr(0, p.rest.find('#'));
            step.action = std::string(action.substr(0, action.find_last_not_of(" \t") + 1));
            if (step.action.empty()) p.fail("the action for " + step.device + " is missing");
            p.rest = {};
        } else {
            step.bytes = p.quoted();
        }
        if (!p.at_end()) p.fail("unexpected text after the step");
        steps.push_back(std::move(step));
    }
    return steps;
}

ScriptFeeder::ScriptFeeder(std::vector<ScriptStep> steps, Uart16550& uart, ActionRunner actions)
    : steps_(std::move(steps)), uart_(uart), actions_(std::move(actions)) {
    // Reads steps_, as the parameter has been moved from. keep_ stays 0 when no step waits for
    // output, and put() then does nothing.
    for (const ScriptStep& s : steps_) keep_ = std::max(keep_, s.expect.size());
}

Cycle ScriptFeeder::next_event() const {
    if (done() || steps_[next_].kind != ScriptStep::Kind::AtCycle) return kNever;
    return steps_[next_].at;
}

void ScriptFeeder::advance(Cycle now) {
    // Several due steps are fed in one call. A timed step whose moment passed while an earlier one
    // was still waiting is fed on the next call.
    while (!done() && steps_[next_].kind == ScriptStep::Kind::AtCycle && steps_[next_].at <= now)
        feed();
}

void ScriptFeeder::put(uint8_t byte) {
    if (done() || keep_ == 0) return;
    seen_.push_back(static_cast<char>(byte));
    const ScriptStep& step = steps_[next_];
    if (step.kind == ScriptStep::Kind::WhenSeen && seen_.ends_with(step.expect)) {
        feed();
        return;
    }
    // A match needs at most the last keep_ bytes. Cutting only beyond twice that avoids moving the
    // string for every byte: with keep_ at 7, the 15th byte cuts it back to 7.
    if (seen_.size() > 2 * keep_) seen_.erase(0, seen_.size() - keep_);
}

void ScriptFeeder::feed() {
    // The index moves on first, so anything that asks during the call below already sees the next
    // step. Clearing seen_ means output that came before this step cannot satisfy a later one.
    const ScriptStep& step = steps_[next_++];
    seen_.clear();
    if (step.device.empty()) uart_.push_input(step.bytes);
    else if (actions_) actions_(step.device, step.action);
}

}  // namespace qsim::dev
