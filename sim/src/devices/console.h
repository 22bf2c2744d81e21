// Host ends of the consoles: output streams, the watcher that follows a
// console line by line, and the terminal that types into UART 0.
#pragma once

#include "../board.h"
#include "uart.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qsim::dev {

// A byte stream on the host: a standard stream, a file, or nothing.  A
// stream that fails (a pipe or FIFO whose reader went away, a full disk) is
// named once on standard error and written no more; the run goes on.
class HostOutput final : public SerialSink {
public:
    enum class Flush { AtExit, PerLine, PerByte };

    // path "" selects fallback (which may be null: nothing), "-" nothing,
    // anything else a file created or truncated.  Throws std::runtime_error
    // when the file cannot be created.
    static std::unique_ptr<HostOutput> open(const std::string& path, std::FILE* fallback, Flush flush);

    ~HostOutput() override;
    HostOutput(const HostOutput&) = delete;
    HostOutput& operator=(const HostOutput&) = delete;

    void put(uint8_t byte) override;
    void flush();

private:
    struct Key {
        explicit Key() = default;
    };

public:
    HostOutput(Key, std::FILE* f, bool owned, Flush flush, std::string name)
        : file_(f), owned_(owned), flush_(flush), name_(std::move(name)) {}

private:
    void check();

    std::FILE* file_;
    bool owned_;
    Flush flush_;
    std::string name_;  // for the message when it fails
};

// Passes a console's bytes on and follows its lines: it remembers the last
// line and ends the run once a line holding a watched marker is complete, so
// that the whole message reaches the output first.
class ConsoleMonitor final : public SerialSink {
public:
    ConsoleMonitor(SerialSink& out, RunControl& run) : out_(out), run_(run) {}

    // at_line_start: the marker must begin the line, else it may be anywhere.
    void watch(std::string marker, bool at_line_start, Ending ending);
    // Another reader of the text, such as the script feeder.
    void add_tap(SerialSink& tap) { taps_.push_back(&tap); }

    void put(uint8_t byte) override;
    // The line being written, or the last complete one when it is empty.
    std::string last_line() const { return current_.empty() ? last_ : current_; }

private:
    struct Watch {
        std::string marker;
        bool at_line_start;
        Ending ending;
    };

    SerialSink& out_;
    RunControl& run_;
    std::vector<Watch> watches_;
    std::vector<SerialSink*> taps_;
    std::string current_;
    std::string last_;
    bool overlong_ = false;
    size_t hit_ = kNoHit;
    static constexpr size_t kNoHit = static_cast<size_t>(-1);
};

// Follows a console for lines that begin with one of the prefixes and
// prints, once such a line is complete, the emulated cycle and the
// instruction count as they were at its first byte:
//   qsim: mark cycle=C instructions=N: LINE
// Two lines a program prints around a piece of work bound what the work
// cost in emulated time and instructions, without the rest of the run.
class LineMarks final : public SerialSink {
public:
    using Counter = std::function<uint64_t()>;
    LineMarks(std::vector<std::string> prefixes, const Clock& clock, Counter instructions, std::FILE* out)
        : prefixes_(std::move(prefixes)), clock_(clock), instructions_(std::move(instructions)), out_(out) {}

    void put(uint8_t byte) override;

private:
    std::vector<std::string> prefixes_;
    const Clock& clock_;
    Counter instructions_;
    std::FILE* out_;
    std::string line_;
    Cycle at_ = 0;
    uint64_t count_ = 0;
};

// Follows a console for a window between two kinds of lines: it opens at
// the end of a line that begins with `from` (or at the start when `from` is
// empty) and closes at the end of the next line that begins with `to`.
class LineWindow final : public SerialSink {
public:
    LineWindow(std::string from, std::string to, std::function<void(bool)> set)
        : from_(std::move(from)), to_(std::move(to)), set_(std::move(set)), open_(from_.empty()) {}

    void put(uint8_t byte) override;

private:
    std::string from_, to_;
    std::function<void(bool)> set_;
    bool open_;
    std::string line_;
};

// Puts the controlling terminal in raw mode for the life of the object and
// puts it back on destruction, at exit and when a fatal signal arrives.
class RawTerminal {
public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    static void restore();
};

// Reads the host's standard input (or another descriptor) without blocking,
// a few times per emulated millisecond, and types it into a UART.  With
// escapes on (a terminal), Ctrl-A x quits the emulator (the run ends as a
// quit) and Ctrl-A Ctrl-A types Ctrl-A; Ctrl-C and the other control keys
// go to the guest.  Without (a file or a pipe), its end is typed as Ctrl-D
// (input_end).
class HostInput final : public Device {
public:
    HostInput(int fd, bool escapes, Uart16550& uart, const Clock& clock, RunControl& run);
    // An input already typed whole (a file's bytes and their end): only
    // its end goes on being typed.
    HostInput(Uart16550& uart, const Clock& clock, RunControl& run);

    const char* name() const override { return "host-input"; }
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t, uint32_t, unsigned) override {}
    Cycle next_event() const override { return eof_ && escapes_ ? kNever : next_poll_; }
    void advance(Cycle now) override;

    // For a wait outside the run (for gdb): the descriptor to poll, -1 once
    // it has ended, and the reading of what it holds now.
    int fd() const { return eof_ ? -1 : fd_; }
    void take_input();

private:
    void type(std::string_view bytes);
    int fd_;
    bool escapes_;
    Uart16550& uart_;
    RunControl& run_;
    Cycle interval_;
    Cycle end_interval_;  // between the Ctrl-Ds typed once the input has ended
    Cycle next_poll_ = 0;
    bool eof_ = false;
    bool escape_pending_ = false;
    bool mid_line_ = false;  // the last byte typed ended no line
    bool after_cr_ = false;  // the last byte read was a carriage return
};

// The end of an input that is no terminal, typed as a terminal's user types
// it: Ctrl-D.  After a last line without its new line, one Ctrl-D only hands
// that line over, as on any terminal, so a second one follows.
std::string input_end(bool mid_line);
// A file's or a pipe's bytes as a terminal's user types them: a line end
// written "\r\n" is one Enter, the carriage return (a terminal turns it
// into a new line; typed as it is, it would end two lines).  `after_cr`
// says whether the byte before `bytes` was a carriage return, and is set
// for the next ones.
std::string typed_line_ends(std::string_view bytes, bool& after_cr);
// Whether `bytes`, typed last, leave a line open.
bool ends_mid_line(std::string_view bytes, bool before);

// The whole content of a file for a UART's host queue; a file that cannot
// be read (missing, a directory) is refused with the cause.
std::string read_input_file(const std::string& path);

}  // namespace qsim::dev
