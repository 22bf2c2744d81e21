/*
 * Drives the guest's console from both ends without a machine. Guest output enters a monitor byte
 * by byte, which looks for marked lines, remembers the last one and copies everything to its taps
 * and to the real output. Input goes the other way, from a parsed script or a host descriptor into
 * the UART's receive side. The script feeder closes the loop: it listens as a tap and answers
 * through the UART whose output it hears. The clock is a fake, so anything timed moves only when a
 * test or helper changes it or passes a cycle to advance().
 */
#include "../src/devices/console.h"
#include "../src/devices/script.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qsim::devtest {
namespace {

using dev::ConsoleMonitor;
using dev::ScriptFeeder;
using dev::Uart16550;

// One put() per byte, so the sinks have to recognise their markers across calls. The length comes
// from the view, so a std::string full of NULs is sent whole.
void say(dev::SerialSink& s, std::string_view text) {
    for (char c : text) s.put(static_cast<uint8_t>(c));
}

// The monitor is built from the two members before it, so they must stay declared first.
class MonitorTest : public ::testing::Test {
protected:
    CaptureSink out;
    FakeRun run;
    ConsoleMonitor mon{out, run};
};

// The 10000 NULs contain no line end, so what follows is far from a line start: "login:", watched
// at the line start only, must not fire, while the panic text, watched anywhere, must. Only the
// reason is checked here, not the detail.
TEST_F(MonitorTest, PanicAfterAnEndlessLineIsStillSeen) {
    mon.watch("Kernel panic - not syncing", false, Ending::Panic);
    mon.watch("login:", true, Ending::Panic);
    say(mon, std::string(10000, '\0'));
    say(mon, "login:");
    EXPECT_EQ(run.calls, 0) << "a marker at the line start cannot be inside an endless line";
    say(mon, "Kernel panic - not syncing: Attempted to kill init!\r\n");
    EXPECT_EQ(run.why, Ending::Panic);
}

TEST_F(MonitorTest, PanicEndsTheRunOnceItsLineIsComplete) {
    mon.watch("Kernel panic - not syncing", false, Ending::Panic);
    say(mon, "[    1.234] Kernel panic - not syncing: No init found.");
    EXPECT_EQ(run.calls, 0) << "the reason is still being written";
    say(mon, "\r\n");
    EXPECT_EQ(run.why, Ending::Panic);
    // The detail is the whole line from its first character, timestamp included, without the CR LF
    // that the output does receive.
    EXPECT_EQ(run.detail, "[    1.234] Kernel panic - not syncing: No init found.");
    EXPECT_EQ(out.text, "[    1.234] Kernel panic - not syncing: No init found.\r\n") << "passed on whole";
}

// The first line holds the marker at column 3, so the line-start flag rejects it; the second holds
// it at column 0.
TEST_F(MonitorTest, MarkerAtLineStartOnly) {
    mon.watch("PANIC:", true, Ending::FirmwarePanic);
    say(mon, "no PANIC: here\r\n");
    EXPECT_EQ(run.calls, 0);
    say(mon, "PANIC: QNL3620 kernel cannot boot on QNL3548 chip.\r\n");
    EXPECT_EQ(run.why, Ending::FirmwarePanic);
    EXPECT_EQ(run.detail, "PANIC: QNL3620 kernel cannot boot on QNL3548 chip.");
}

// Both texts are ones other tests watch for: without a watch() call they are ordinary output.
TEST_F(MonitorTest, UnwatchedTextNeverEndsTheRun) {
    say(mon, "Kernel panic - not syncing: x\r\nPANIC: y\r\n");
    EXPECT_EQ(run.calls, 0);
}

// An empty current line does not hide the one before it: after the final CR LF the answer is still
// "Power down.", but two characters of a new line replace it.
TEST_F(MonitorTest, LastLine) {
    EXPECT_EQ(mon.last_line(), "");
    say(mon, "System halted.\r\nPower down.\r\n");
    EXPECT_EQ(mon.last_line(), "Power down.");
    say(mon, "# ");
    EXPECT_EQ(mon.last_line(), "# ") << "a prompt without a line end";
}

TEST_F(MonitorTest, TapsSeeEveryByte) {
    CaptureSink tap;
    mon.add_tap(tap);
    say(mon, "a\r\nb");
    EXPECT_EQ(tap.text, "a\r\nb");
}

// ---- script format ------------------------------------------------------------

TEST(ScriptParse, Steps) {
    // Escapes are doubled for C++, so the parser sees a backslash and a letter, not the control
    // character. Seven lines give five steps: the comment and the blank line give none, and the
    // line ending in CR LF must parse like the others.
    std::istringstream in(
        "# log in\n"
        "\n"
        "at 250ms \"root\\n\"   # trailing comment\n"
        "when \"login: \" \"root\\r\"\r\n"
        "at 2s \"\\x03\\e[A\\t\\\\\\\"\\0\\101\"\n"
        "  when \"# \" \"\"\n"
        "at 7us \"x\"\n");
    const auto steps = dev::parse_script(in, 270'000'000);
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].kind, ScriptStep::Kind::AtCycle);
    // 250 ms at 270,000,000 cycles a second is 0.25 * 270,000,000 = 67,500,000.
    EXPECT_EQ(steps[0].at, Cycle{67'500'000});
    EXPECT_EQ(steps[0].bytes, "root\n");
    EXPECT_EQ(steps[1].kind, ScriptStep::Kind::WhenSeen);
    EXPECT_EQ(steps[1].expect, "login: ");
    EXPECT_EQ(steps[1].bytes, "root\r");
    EXPECT_EQ(steps[2].at, Cycle{540'000'000});
    // The explicit length of 9 keeps the embedded NUL from cutting the string short. The last byte
    // is octal 101, which is 65 or "A".
    EXPECT_EQ(steps[2].bytes, std::string("\x03\x1b[A\t\\\"\0A", 9));
    EXPECT_EQ(steps[3].expect, "# ");
    EXPECT_EQ(steps[3].bytes, "");
    // 270 cycles a microsecond, times 7.
    EXPECT_EQ(steps[4].at, Cycle{1890});
}

// The word after the step's condition names the device and the rest is its action, kept as one
// string with its commas; the trailing comment and the blanks before it are dropped. At 1000
// cycles a second, 1s is cycle 1000.
TEST(ScriptParse, DeviceActionsTakeTheRestOfTheLine) {
    std::istringstream in("when \"written\" nand flip,page=640,bits=2   # two bits\nat 1s nand cut,after=3\n");
    const auto steps = dev::parse_script(in, 1000);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].expect, "written");
    EXPECT_EQ(steps[0].device, "nand");
    EXPECT_EQ(steps[0].action, "flip,page=640,bits=2");
    EXPECT_EQ(steps[0].bytes, "");
    EXPECT_EQ(steps[1].at, Cycle{1000});
    EXPECT_EQ(steps[1].action, "cut,after=3");
}

// Each complaint is a fragment that the exception text must contain, so rewording a parser message
// can break a case. An unquoted x is taken for a device name, hence the complaint about its
// action. The last case shows that comment lines count towards the line number.
TEST(ScriptParse, MistakesNameTheirLine) {
    const struct {
        const char* text;
        const char* complaint;
    } kCases[] = {
        {"after 1ms \"x\"", "line 1"},
        {"at 1 \"x\"", "unit"},
        {"at ms \"x\"", "time"},
        {"at 1ms x", "action for x is missing"},
        {"at 1ms", "quotes"},
        {"at 1ms \"x", "closing quote"},
        {"when \"\" \"x\"", "empty"},
        {"when \"a\"", "quotes"},
        {"at 1ms \"\\q\"", "escape"},
        {"at 1ms \"\\x\"", "hexadecimal"},
        {"at 1ms \"x\" \"y\"", "after the step"},
        {"# fine\nat 1ms \"x\"\nat 2ms", "line 3"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        try {
            dev::parse_script(in, 270'000'000);
            // Reached only if the parser returned normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.complaint), std::string::npos) << e.what();
        }
    }
}

// ---- script feeding -----------------------------------------------------------

class FeederTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeIrqs irqs;
    FakeRun run;
    CaptureSink host;
    ConsoleMonitor mon{host, run};
    // Transmitted bytes go to the monitor, and from there to a feeder added as a tap. The monitor
    // must be declared before the UART that is given its address.
    Uart16550 uart{"uart0", 22, clock, irqs, &mon};

    void SetUp() override {
        // The value also empties both FIFOs, so each test starts with no input waiting.
        uart.write(Uart16550::FCR * 4, 0x07, 4);  // FIFOs on, trigger 1
        uart.write(Uart16550::MCR * 4, 0x02, 4);  // RTS: the far end may send
        uart.write(Uart16550::IER * 4, 0x01, 4);
    }
    // Each byte once the holding register is empty, as a polling driver
    // writes; emulated time passes meanwhile.
    void send(std::string_view text) {
        for (char c : text) {
            while (!(uart.read(Uart16550::LSR * 4, 4) & 0x20)) clock.t += uart.char_time();
            uart.write(Uart16550::THR * 4, static_cast<uint8_t>(c), 4);
        }
    }
    // Drains the UART, so a second call returns only what was fed since the first.
    std::string received() {
        return take_input(uart, clock, [this](uint32_t reg) { return uart.read(reg * 4, 4); });
    }
    // The device and action stay empty, which makes this a step that feeds bytes.
    static ScriptStep at(Cycle c, std::string bytes) {
        return {ScriptStep::Kind::AtCycle, c, "", std::move(bytes)};
    }
    static ScriptStep when(std::string expect, std::string bytes) {
        return {ScriptStep::Kind::WhenSeen, 0, std::move(expect), std::move(bytes)};
    }
};

// Steps run in list order, not sorted by time: the step for cycle 500 comes third and waits behind
// the one for cycle 1000 and the login prompt.
TEST_F(FeederTest, StepsRunInOrder) {
    ScriptFeeder feeder({at(1000, "a"), when("login: ", "root\r"), at(500, "b"), when("# ", "ls\r")}, uart);
    mon.add_tap(feeder);

    EXPECT_EQ(feeder.next_event(), Cycle{1000});
    clock.t = 999;
    feeder.advance(clock.t);
    EXPECT_EQ(received(), "");
    clock.t = 1000;
    feeder.advance(clock.t);
    EXPECT_EQ(received(), "a");
    EXPECT_EQ(feeder.next_event(), kNever) << "waiting for text";

    send("# login");
    EXPECT_EQ(received(), "") << "a later step's text does not count yet";
    // Completes "login: " across two sends. The answer is fed while the text arrives, with no
    // advance() in between; a timed step needs that call even when already due.
    send(": ");
    EXPECT_EQ(received(), "root\r");
    EXPECT_EQ(feeder.next_event(), Cycle{500}) << "a timed step already due";
    feeder.advance(clock.t);
    EXPECT_EQ(received(), "b");

    // The "# " sent earlier came before this step's turn, so the prompt has to appear again.
    send("\r\n# ");
    EXPECT_EQ(received(), "ls\r");
    EXPECT_TRUE(feeder.done());
    EXPECT_EQ(feeder.next_event(), kNever);
}

TEST_F(FeederTest, ExpectedTextMustFollowThePreviousFeed) {
    ScriptFeeder feeder({when("$ ", "one\r"), when("$ ", "two\r")}, uart);
    mon.add_tap(feeder);
    send("$ ");
    EXPECT_EQ(received(), "one\r");
    send("one\r\n");
    EXPECT_EQ(received(), "") << "the prompt that started step one does not start step two";
    send("$ ");
    EXPECT_EQ(received(), "two\r");
}

// The callback receives the device and the action as separate strings, and the UART gets nothing.
TEST_F(FeederTest, DeviceActionsRunInsteadOfFeeding) {
    std::vector<std::string> ran;
    ScriptStep step = when("ready", "");
    step.device = "nand";
    step.action = "cut,after=1";
    ScriptFeeder feeder({step}, uart, [&](const std::string& d, const std::string& a) { ran.push_back(d + " " + a); });
    mon.add_tap(feeder);
    send("ready");
    EXPECT_EQ(received(), "");
    EXPECT_EQ(ran, std::vector<std::string>{"nand cut,after=1"});
}

// The match begins after 10000 other bytes and is split between two sends, so the feeder must keep
// enough recent text to join the halves.
TEST_F(FeederTest, ExpectationSpanningManyBytesAfterLongOutput) {
    ScriptFeeder feeder({when("Please press Enter", "\r")}, uart);
    mon.add_tap(feeder);
    send(std::string(10000, '.') + "Please press");
    EXPECT_FALSE(feeder.done());
    send(" Enter");
    EXPECT_TRUE(feeder.done());
    EXPECT_EQ(received(), "\r");
}

// ---- host ends ----------------------------------------------------------------

TEST(HostEnds, OutputFileAndNothing) {
    const std::string path = testing::TempDir() + "dev_console_out.txt";
    {
        // The scope destroys both outputs before the file is read back, so the check does not
        // depend on when they flush.
        auto out = dev::HostOutput::open(path, stdout, dev::HostOutput::Flush::PerLine);
        say(*out, "line\r\n");
        auto none = dev::HostOutput::open("-", stdout, dev::HostOutput::Flush::PerLine);
        say(*none, "dropped");
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "line\r\n");
    EXPECT_THROW(dev::HostOutput::open("/nonexistent-dir/x", stdout, dev::HostOutput::Flush::PerLine),
                 std::runtime_error);
}

TEST(HostEnds, InputFromADescriptorWithEscapes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FakeClock clock;
    FakeIrqs irqs;
    Uart16550 uart{"uart0", 22, clock, irqs, nullptr};
    uart.write(Uart16550::FCR * 4, 0x07, 4);
    uart.write(Uart16550::MCR * 4, 0x02, 4);
    uart.write(Uart16550::IER * 4, 0x01, 4);
    FakeRun run;
    dev::HostInput input(fds[0], true, uart, clock, run);

    // The literals are split because "\x01b" would be read as one longer hexadecimal escape.
    // Ctrl-A followed by c is no command, so both keys pass.
    ASSERT_EQ(write(fds[1], "a\x01\x01" "b\x01" "c\x03", 7), 7);
    input.advance(0);
    EXPECT_GT(input.next_event(), Cycle{0}) << "polls again later, not at once";
    const std::string got = take_input(uart, clock, [&](uint32_t reg) { return uart.read(reg * 4, 4); });
    EXPECT_EQ(got, "a\x01" "b\x01" "c\x03") << "Ctrl-A Ctrl-A types one Ctrl-A; Ctrl-C passes";
    EXPECT_EQ(run.why, Ending::Running);

    // Ctrl-A x is the user quitting, not an error: the keys before it still arrive.
    ASSERT_EQ(write(fds[1], "d\x01x", 3), 3);
    // Passing the poll's own cycle makes it due without moving the clock.
    input.advance(input.next_event());
    EXPECT_EQ(run.why, Ending::Quit);
    EXPECT_EQ(run.detail, "quit from the console");
    EXPECT_EQ(take_input(uart, clock, [&](uint32_t reg) { return uart.read(reg * 4, 4); }), "d");

    close(fds[1]);
    input.advance(input.next_event());
    EXPECT_EQ(input.next_event(), kNever) << "end of input stops the polling";
    close(fds[0]);
}

// A file or a pipe is no terminal: no escapes, and its end is typed as
// Ctrl-D, the key that ends a shell's input.
TEST(HostEnds, InputFromAFileEndsWithCtrlD) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FakeClock clock;
    FakeIrqs irqs;
    Uart16550 uart{"uart0", 22, clock, irqs, nullptr};
    uart.write(Uart16550::FCR * 4, 0x07, 4);
    uart.write(Uart16550::MCR * 4, 0x02, 4);
    uart.write(Uart16550::IER * 4, 0x01, 4);
    FakeRun run;
    dev::HostInput input(fds[0], false, uart, clock, run);

    ASSERT_EQ(write(fds[1], "ls\n\x01x\n", 6), 6);
    input.advance(0);
    EXPECT_EQ(take_input(uart, clock, [&](uint32_t reg) { return uart.read(reg * 4, 4); }), "ls\n\x01x\n");
    EXPECT_EQ(run.why, Ending::Running) << "Ctrl-A x is no quit here";

    // With the write end closed, read() reports the end of file. The text ended with a new line,
    // so a single Ctrl-D is enough.
    close(fds[1]);
    input.advance(input.next_event());
    EXPECT_EQ(take_input(uart, clock, [&](uint32_t reg) { return uart.read(reg * 4, 4); }), "\x04");
    input.take_input();
    EXPECT_EQ(take_input(uart, clock, [&](uint32_t reg) { return uart.read(reg * 4, 4); }), "")
        << "nothing more is read from an input that ended";
    // Every read after the end ends too, as a pipe's: once the guest has
    // taken the last Ctrl-D another follows, but never two waiting at once.
    input.advance(input.next_event());
    input.advance(input.next_event());
    EXPECT_EQ(take_input(uart, clock, [&](uint32_t reg) { return uart.read(reg * 4, 4); }), "\x04");
    close(fds[0]);

    // A last line without its new line: one Ctrl-D hands it over, as on a
    // terminal, and a second one ends the input.
    ASSERT_EQ(pipe(fds), 0);
    // The earlier input still holds its old descriptor number, which this pipe may reuse, so it
    // must not be advanced again.
    dev::HostInput unended(fds[0], false, uart, clock, run);
    ASSERT_EQ(write(fds[1], "ls\necho x", 9), 9);
    // Closed before the first poll, so one advance() meets both the text and its end.
    close(fds[1]);
    unended.advance(0);
    EXPECT_EQ(take_input(uart, clock, [&](uint32_t reg) { return uart.read(reg * 4, 4); }), "ls\necho x\x04\x04");
    close(fds[0]);

    // Windows line ends: each "\r\n" is one Enter, also split between two
    // reads; a lone CR or LF stays as it is.
    ASSERT_EQ(pipe(fds), 0);
    dev::HostInput crlf(fds[0], false, uart, clock, run);
    ASSERT_EQ(write(fds[1], "ls\r\necho x\r", 11), 11);
    crlf.advance(0);
    // The leading LF belongs to the CR that ended the previous read and is dropped, so that CR
    // must be remembered between polls. In "\r\r\n" the first CR stands alone and the second
    // absorbs the LF.
    ASSERT_EQ(write(fds[1], "\nwc\n\n\r\r\n", 8), 8);
    crlf.advance(crlf.next_event());
    EXPECT_EQ(take_input(uart, clock, [&](uint32_t reg) { return uart.read(reg * 4, 4); }), "ls\recho x\rwc\n\n\r\r");
    close(fds[1]);
    close(fds[0]);
}

TEST(HostEnds, RawTerminalIsPutBack) {
    // A pseudo-terminal lets the test run without a real one, and O_NOCTTY keeps it from becoming
    // the process's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Without canonical mode at the start, finding it off later would prove nothing.
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        dev::RawTerminal raw(slave);
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG)) << "keys reach the guest unprocessed";
        EXPECT_FALSE(t.c_iflag & ICRNL);
        EXPECT_FALSE(t.c_oflag & OPOST) << "the guest's own \\r\\n pass as they are";
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(slave);
    close(master);
}

TEST(LineMarksTest, CountsAtTheFirstByteOfMarkedLinesOnly) {
    FakeClock clock;
    uint64_t count = 0;
    char* buf = nullptr;
    size_t len = 0;
    // The buffer pointer and length are dependable only after a flush or close, so they are read
    // after fclose(), which itself must wait until the marks object writing to the stream is gone.
    std::FILE* f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    {
        dev::LineMarks marks({"bulk: ", "go"}, clock, [&count] { return count; }, f);
        clock.t = 100, count = 40;
        say(marks, "bulk: start");
        clock.t = 900, count = 700;  // the rest of the line comes later
        say(marks, " reno\r\n");
        clock.t = 1000, count = 800;
        say(marks, "other bulk: line\r\n\n");
        clock.t = 1200, count = 950;
        // One letter does not yet match "go", but the cycle and count must be taken now: the mark
        // reports 1200 and 950, not the 1300 and 990 at which the marker is complete.
        say(marks, "g");
        clock.t = 1300, count = 990;
        say(marks, "o on\n");
        // A marked line without its end is not reported, not even when the object is destroyed.
        say(marks, "bulk: not finished");
    }
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len),
              "qsim: mark cycle=100 instructions=40: bulk: start reno\n"
              "qsim: mark cycle=1200 instructions=950: go on\n");
    std::free(buf);
}


// The callback runs once per change of state, and only when a line is complete, whether it ends in
// CR LF or LF alone.
TEST(LineWindowTest, OpensAfterTheFromLineAndClosesAfterTheToLine) {
    std::vector<bool> seen;
    dev::LineWindow window("kpath begin: null", "kpath:", [&seen](bool open) { seen.push_back(open); });
    say(window, "kpath: table\r\n");             // a "to" line while closed: nothing
    say(window, "kpath begin: null\r\n");        // opens at its end
    say(window, "kpath begin: nullx\n");          // a "from" line while open: nothing
    say(window, "other\nkpath: null call 1\n");  // closes
    say(window, "kpath begin: null");             // unfinished: nothing yet
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    say(window, "\n");
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace qsim::devtest
