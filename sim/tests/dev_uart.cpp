/*
 * Drives one UART model register by register and checks that a 16550A driver sees what it expects:
 * the port probe, pacing at the line rate in both directions, interrupt causes and their priority,
 * loop-back and modem lines. Time is a fake clock in 270 MHz cycles, moved by hand. Register reads
 * answer for the clock's present value, while cases call advance() when an event such as a
 * time-out has to raise the interrupt line. Transmitted bytes end up in the host sink, and pushed
 * input waits in a queue until the receiver can take it.
 */
#include "../src/devices/uart.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

namespace qsim::devtest {
namespace {

using dev::Uart16550;
using R = Uart16550::Reg;

constexpr uint8_t kLoop = 0x10;

// uart comes last because it is built over the clock, interrupt and host fakes above it. Cases
// start from its reset state unless they call open_port().
class UartTest : public ::testing::Test {
protected:
    FakeClock clock;
    FakeIrqs irqs;
    CaptureSink host;
    Uart16550 uart{"uart0", 22, clock, irqs, &host};

    uint8_t rd(uint32_t reg) { return static_cast<uint8_t>(uart.read(reg * 4, 4)); }
    void wr(uint32_t reg, uint8_t v) { uart.write(reg * 4, v, 4); }
    bool line() const { return irqs.level[22]; }
    // Lets the time of n characters pass.
    void let_in(unsigned n) {
        clock.t += n * uart.char_time();
        uart.advance(clock.t);
    }
    // Reading IIR has an effect: when it reports THRE it also acknowledges it, so two calls in a
    // row can differ. The mask removes the FIFO bits 0xC0.
    uint8_t iir_id() { return rd(R::IIR) & 0x0F; }

    // The console set-up at 115200 8N1 from the 81 MHz clock, FIFOs on
    // with an 8-byte trigger, line-status and received-data interrupts.
    void open_port() {
        // LCR bit 7 puts the divisor latch in place of registers 0 and 1. It has to be closed by
        // the 0x03 below before IER is written, or 0x05 would go into DLM. Divisor 44 gives 81 MHz
        // / (16 x 44), about 115057 baud.
        wr(R::LCR, 0x83);
        wr(R::DLL, 44);
        wr(R::DLM, 0);
        wr(R::LCR, 0x03);
        wr(R::FCR, 0x87);
        // DTR, RTS and OUT2. Without RTS the far end holds its bytes back and no input would come
        // in.
        wr(R::MCR, 0x0B);
        wr(R::IER, 0x05);
    }
};

// The answers the driver's port-type probe needs to settle on a 16550A with
// working FIFOs, replayed in the order it asks.
struct ProbeStep {
    enum Op { Write, Read } op;
    uint32_t reg;
    uint8_t value;  // written, or expected after masking
    // Zero for writes, which ignore it. For a read, value must have no bits outside mask, or the
    // step could never pass.
    uint8_t mask;
    const char* why;
};

// One UART goes through the whole table, so the order matters: the LCR value left by one step
// decides which register a number reaches in the next. A chip with an EFR would show it in IIR's
// place under 0xBF; this model must go on answering 0xC1.
constexpr ProbeStep kProbe[] = {
    {ProbeStep::Write, R::IER, 0x00, 0, "IER test: clear"},
    {ProbeStep::Read, R::IER, 0x00, 0x0F, "IER test: reads back clear"},
    {ProbeStep::Write, R::IER, 0x0F, 0, "IER test: set all"},
    {ProbeStep::Read, R::IER, 0x0F, 0x0F, "IER test: reads back all four"},
    {ProbeStep::Write, R::IER, 0x00, 0, "IER test: restore"},
    {ProbeStep::Write, R::MCR, 0x1A, 0, "loop-back with RTS and OUT2"},
    {ProbeStep::Read, R::MSR, 0x90, 0xF0, "loop-back: CTS from RTS, DCD from OUT2 only"},
    {ProbeStep::Write, R::MCR, 0x00, 0, "loop-back off"},
    {ProbeStep::Write, R::LCR, 0xBF, 0, "enhanced-register key"},
    {ProbeStep::Write, R::FCR, 0x00, 0, "no EFR: this is FCR"},
    {ProbeStep::Write, R::LCR, 0x00, 0, ""},
    {ProbeStep::Write, R::FCR, 0x01, 0, "FIFO on"},
    {ProbeStep::Read, R::IIR, 0xC0, 0xC0, "FIFO bits set: a 16550A"},
    {ProbeStep::Write, R::LCR, 0x80, 0, "divisor latch"},
    {ProbeStep::Read, R::IIR, 0xC1, 0xFF, "IIR, not a zero EFR: no 16650"},
    {ProbeStep::Write, R::LCR, 0xBF, 0, "enhanced-register key"},
    {ProbeStep::Read, R::IIR, 0xC1, 0xFF, "still IIR: no EFR"},
    {ProbeStep::Write, R::LCR, 0xE0, 0, "SuperIO probe"},
    {ProbeStep::Write, R::MCR, kLoop, 0, "loop on"},
    {ProbeStep::Read, R::IIR, 0x00, 0x10, "IIR bit 4 does not follow the loop bit"},
    {ProbeStep::Write, R::MCR, 0x00, 0, "loop off"},
    {ProbeStep::Read, R::IIR, 0x00, 0x10, "IIR bit 4 does not follow the loop bit"},
    {ProbeStep::Write, R::LCR, 0x00, 0, ""},
    {ProbeStep::Write, R::FCR, 0x21, 0, "64-byte FIFO request"},
    {ProbeStep::Read, R::IIR, 0xC0, 0xE0, "bit 5 stays clear: no 16750"},
    {ProbeStep::Write, R::LCR, 0x80, 0, ""},
    {ProbeStep::Write, R::FCR, 0x21, 0, "64-byte FIFO request under the divisor latch"},
    {ProbeStep::Read, R::IIR, 0xC0, 0xE0, "bit 5 stays clear: no 16750"},
    {ProbeStep::Write, R::LCR, 0x00, 0, ""},
    {ProbeStep::Write, R::IER, 0x40, 0, "XScale unit-enable bit"},
    {ProbeStep::Read, R::IER, 0x00, 0xFF, "bit 6 does not stick"},
    {ProbeStep::Write, R::IER, 0xFF, 0, "all IER bits"},
    {ProbeStep::Read, R::IER, 0x0F, 0xFF, "only bits 0-3 are stored"},
    {ProbeStep::Write, R::IER, 0x00, 0, ""},
    {ProbeStep::Read, R::LSR, 0x60, 0xFF, "idle line status, never 0xFF"},
};

TEST_F(UartTest, ProbeFindsA16550A) {
    for (const ProbeStep& s : kProbe) {
        SCOPED_TRACE(s.why);
        if (s.op == ProbeStep::Write)
            wr(s.reg, s.value);
        else
            EXPECT_EQ(rd(s.reg) & s.mask, s.value) << "register " << s.reg;
    }
}

TEST_F(UartTest, FifoMeasuresSixteenBytes) {
    wr(R::MCR, kLoop);
    wr(R::FCR, 0x07);
    wr(R::LCR, 0x80);
    // Divisor 1 is the fastest line: 10 x 16 clocks of 81 MHz are 533 cycles a character, so 256
    // of them fit easily into the 5.4 million cycles waited below.
    wr(R::DLL, 1);
    wr(R::DLM, 0);
    wr(R::LCR, 0x03);
    for (int i = 0; i < 256; ++i) wr(R::THR, static_cast<uint8_t>(i));
    clock.t += 270'000'000 / 50;  // the probe's 20 ms wait
    int count = 0;
    // The limit of 300, above the 256 bytes sent, ends the loop if data-ready never clears.
    while ((rd(R::LSR) & 0x01) && count < 300) {
        EXPECT_EQ(rd(R::RBR), count) << "the FIFO keeps the first bytes";
        ++count;
    }
    EXPECT_EQ(count, 16);
    EXPECT_TRUE(host.text.empty()) << "loop-back sends nothing to the host";
}

TEST_F(UartTest, RegistersAreTheLowByteOfEachWord) {
    wr(R::SCR, 0x5A);
    EXPECT_EQ(uart.read(R::SCR * 4, 4), 0x5Au) << "upper bits read 0";
    uart.write(R::SCR * 4, 0xFFFFFFA5u, 4);
    EXPECT_EQ(uart.read(R::SCR * 4, 1), 0xA5u) << "byte access at the word";
    uart.write(R::SCR * 4 + 1, 0x11, 1);
    EXPECT_EQ(rd(R::SCR), 0xA5) << "a byte beside the register is not the register";

    // A narrow read beside RBR must not take a byte from the FIFO.
    open_port();
    uart.push_input("xy");
    let_in(2);
    EXPECT_EQ(uart.read(R::RBR * 4 + 2, 1), 0u);
    EXPECT_EQ(uart.read(R::RBR * 4, 1), static_cast<uint32_t>('x'));
    EXPECT_EQ(uart.read(0x24, 4), 0u) << "beyond the eight registers";
}

TEST_F(UartTest, ResetState) {
    EXPECT_EQ(rd(R::IER), 0x00);
    EXPECT_EQ(rd(R::IIR), 0x01);
    EXPECT_EQ(rd(R::LCR), 0x00);
    EXPECT_EQ(rd(R::MCR), 0x00);
    EXPECT_EQ(rd(R::LSR), 0x60);
    EXPECT_EQ(rd(R::MSR), 0xB0) << "far end holds DCD, DSR and CTS";
    EXPECT_FALSE(line());
}

TEST_F(UartTest, TransmitterKeepsTheLineRate) {
    open_port();
    // 10 bits x 16 x 44 clocks of 81 MHz, in 270 MHz cycles.
    const Cycle ct = uart.char_time();
    // 7040 clocks x 270 / 81 is 23466.67, cut to whole cycles.
    EXPECT_EQ(ct, Cycle{23466});
    clock.t = 1000;
    wr(R::THR, 'h');
    EXPECT_EQ(rd(R::LSR) & 0x60, 0x20) << "into the shift register: holding register empty, line busy";
    wr(R::THR, 'i');
    EXPECT_EQ(rd(R::LSR) & 0x60, 0x00) << "the second byte waits";
    EXPECT_EQ(uart.read_changes_at(R::LSR * 4), 1000 + ct) << "a poller waits for the holding register";
    // open_port() leaves the THRE interrupt off, so the transmitter running empty will not alter
    // IIR and a poller of it has nothing to wait for.
    EXPECT_EQ(uart.read_changes_at(R::IIR * 4), kNever);
    EXPECT_EQ(host.text, "hi") << "the host sees each byte as it is written";
    clock.t = 1000 + ct - 1;
    EXPECT_EQ(rd(R::LSR) & 0x60, 0x00);
    clock.t = 1000 + ct;
    EXPECT_EQ(rd(R::LSR) & 0x60, 0x20) << "the first byte is out, the second shifting";
    EXPECT_EQ(uart.read_changes_at(R::LSR * 4), 1000 + 2 * ct) << "then for the line";
    clock.t = 1000 + 2 * ct;
    EXPECT_EQ(rd(R::LSR) & 0x60, 0x60) << "both out";
}

TEST_F(UartTest, FullHoldingRegisterLosesTheByte) {
    open_port();
    wr(R::FCR, 0x00);
    for (char c : std::string("abc")) wr(R::THR, static_cast<uint8_t>(c));
    EXPECT_EQ(host.text, "ab") << "one byte shifting, one held, the third lost";
    wr(R::FCR, 0x01);
    EXPECT_EQ(rd(R::LSR) & 0x20, 0x20) << "turning the FIFO on drops the held byte";
    // The clock has not moved, so 'a' is still shifting and the FIFO behind it takes 16 of the 20.
    // 'b' counts among the first two because the host had it at the write, before it was dropped.
    for (int i = 0; i < 20; ++i) wr(R::THR, 'x');
    EXPECT_EQ(host.text.size(), 2u + 16u) << "the FIFO holds sixteen behind the shifting byte";
}

// The driver's interrupt handler fills the FIFO when the transmitter runs
// empty; the next interrupt comes only when those bytes have gone, so one
// interrupt carries sixteen bytes.
TEST_F(UartTest, ThreInterruptComesOncePerFifoLoad) {
    open_port();
    // Adds the THRE interrupt to those of open_port(); with an empty transmitter that 0 -> 1 edge
    // makes the first interrupt of the loop.
    wr(R::IER, 0x07);
    const Cycle ct = uart.char_time();
    std::string sent;
    Cycle t = 5000;
    for (int load = 0; load < 3; ++load) {
        clock.t = t;
        uart.advance(t);
        ASSERT_TRUE(line()) << "load " << load;
        ASSERT_EQ(iir_id(), 0x02);
        for (int i = 0; i < 16; ++i) wr(R::THR, static_cast<uint8_t>('a' + load));
        EXPECT_FALSE(line()) << "sixteen bytes wait behind the shift register";
        EXPECT_EQ(iir_id(), 0x01);
        // The FIFO runs empty when the last byte moves into the shift register.
        const Cycle due = uart.next_event();
        // In the first load the line is idle, so one byte goes straight to the shift register and
        // the FIFO is empty after 15 character times. Later loads arrive just as the last byte of
        // the one before starts shifting, so all 16 wait and it takes 16.
        EXPECT_EQ(due, t + (load == 0 ? 15 : 16) * ct);
        clock.t = due - 1;
        uart.advance(clock.t);
        EXPECT_FALSE(line());
        t = due;
    }
    EXPECT_EQ(host.text, std::string(16, 'a') + std::string(16, 'b') + std::string(16, 'c'));
}

TEST_F(UartTest, ThreInterruptFollowsEnableEdgesAndWrites) {
    wr(R::FCR, 0x01);
    wr(R::IER, 0x02);
    EXPECT_TRUE(line()) << "enabling THRE with an empty transmitter";
    EXPECT_EQ(rd(R::IIR), 0xC2);
    EXPECT_FALSE(line()) << "reading IIR that reports THRE clears it";
    EXPECT_EQ(rd(R::IIR), 0xC1);

    wr(R::IER, 0x00);
    wr(R::IER, 0x02);
    EXPECT_EQ(iir_id(), 0x02) << "a second 0 -> 1 edge raises it again";

    wr(R::IER, 0x03);
    EXPECT_EQ(iir_id(), 0x01) << "writing IER with THRE already on is no edge";

    wr(R::THR, 'a');
    EXPECT_TRUE(line()) << "the byte leaves at once and the holding register is empty";
    // This read reports THRE and acknowledges it, so the next one finds nothing.
    EXPECT_EQ(iir_id(), 0x02);
    EXPECT_EQ(iir_id(), 0x01);

    wr(R::IER, 0x00);
    wr(R::THR, 'b');
    EXPECT_EQ(iir_id(), 0x01) << "no THRE interrupt while disabled";
    EXPECT_FALSE(line());
    clock.t += 2 * uart.char_time();
    EXPECT_EQ(iir_id(), 0x01) << "nor when the holding register empties";
}

TEST_F(UartTest, StartupThreChecksSeeAReliableTransmitter) {
    // The driver's checks run with IER toggled and its own interrupts off;
    // both must see the interrupt pending, with TEMT set on the first.
    wr(R::IER, 0x02);
    const uint8_t lsr = rd(R::LSR);
    const uint8_t first = rd(R::IIR);
    // Reading IIR acknowledged the first interrupt, so it takes a fresh 0 -> 1 edge in IER to make
    // the second one pending.
    wr(R::IER, 0x00);
    wr(R::IER, 0x02);
    const uint8_t second = rd(R::IIR);
    wr(R::IER, 0x00);
    EXPECT_TRUE(lsr & 0x40);
    EXPECT_EQ(first & 0x01, 0);
    EXPECT_EQ(second & 0x01, 0);
}

TEST_F(UartTest, FirmwareLeavesItsConsoleAt115200) {
    uart.firmware_setup(44, 0x03);
    EXPECT_EQ(rd(R::LCR), 0x03);
    wr(R::LCR, 0x83);
    EXPECT_EQ(rd(R::DLL), 44);
    EXPECT_EQ(rd(R::DLM), 0);
    EXPECT_EQ(uart.char_time(), Cycle{23466});
}

// The time-out is worked out in one go: 28160 x 270 / 81 is 93866 after cutting, where four
// rounded character times would give 93864.
TEST_F(UartTest, CharacterTimeoutIsFourCharacterTimes) {
    open_port();
    // 4 x 10 bits x 16 x 44 clocks of 81 MHz, in 270 MHz cycles.
    EXPECT_EQ(uart.char_timeout(), Cycle{93866});
    wr(R::LCR, 0x83);
    wr(R::DLL, 88);
    // Bit 7 is clear, which closes the latch again. DLM is still 0 from open_port(), so the
    // divisor is 88.
    wr(R::LCR, 0x1F);  // 8 data bits, parity, 2 stop bits: 12 bits a character
    EXPECT_EQ(uart.char_timeout(), Cycle{4 * 12 * 16 * 88} * 270 / 81);
}

TEST_F(UartTest, InputComesInAtTheLineRate) {
    open_port();
    const Cycle ct = uart.char_time();
    clock.t = 1000;
    uart.push_input("ok");
    EXPECT_EQ(rd(R::LSR) & 0x01, 0) << "the first byte is still on the wire";
    EXPECT_EQ(uart.next_event(), 1000 + ct);
    clock.t = 1000 + ct;
    EXPECT_EQ(rd(R::RBR), 'o');
    EXPECT_EQ(rd(R::LSR) & 0x01, 0);
    clock.t = 1000 + 2 * ct;
    EXPECT_EQ(rd(R::RBR), 'k');
    EXPECT_EQ(uart.queued_input(), 0u);
}

TEST_F(UartTest, SingleByteArrivesThroughTheTimeout) {
    open_port();
    clock.t = 1000;
    uart.push_input("k");
    let_in(1);
    // The time-out counts from the byte's arrival, not from push_input().
    const Cycle arrived = 1000 + uart.char_time();
    EXPECT_EQ(rd(R::LSR) & 0x01, 0x01);
    EXPECT_FALSE(line()) << "one byte is below the trigger level";
    const Cycle due = uart.next_event();
    EXPECT_EQ(due, arrived + uart.char_timeout());

    clock.t = due - 1;
    uart.advance(clock.t);
    EXPECT_FALSE(line());
    clock.t = due;
    uart.advance(clock.t);
    EXPECT_TRUE(line());
    EXPECT_EQ(uart.next_event(), kNever) << "a reported time-out needs no further wake-up";
    EXPECT_EQ(rd(R::IIR), 0xCC);

    EXPECT_EQ(rd(R::RBR), 'k');
    EXPECT_FALSE(line());
    EXPECT_EQ(rd(R::IIR), 0xC1);
    EXPECT_EQ(uart.next_event(), kNever) << "nothing waits";
}

TEST_F(UartTest, TriggerLevelRaisesReceivedData) {
    open_port();
    uart.push_input("1234567");
    let_in(7);
    EXPECT_FALSE(line());
    uart.push_input("8");
    let_in(1);
    EXPECT_TRUE(line()) << "eight bytes reach the trigger";
    EXPECT_EQ(iir_id(), 0x04);
    // Seven bytes stay behind, below the trigger of 8, so from here only the time-out can report
    // them.
    EXPECT_EQ(rd(R::RBR), '1');
    EXPECT_FALSE(line()) << "below the trigger again";
    // Reading restarts the time-out.
    EXPECT_EQ(uart.next_event(), clock.t + uart.char_timeout());
    clock.t += uart.char_timeout();
    uart.advance(clock.t);
    EXPECT_EQ(iir_id(), 0x0C);
}

TEST_F(UartTest, HostQueueNeverOverrunsTheFifo) {
    open_port();
    std::string in;
    for (int i = 0; i < 40; ++i) in.push_back(static_cast<char>('A' + i % 26));
    uart.push_input(in);
    let_in(40);
    EXPECT_EQ(uart.queued_input(), 40u - 16u) << "the far end waits for room";
    EXPECT_EQ(uart.next_event(), kNever) << "nothing comes in until the driver reads";
    // Reading makes room for the bytes still queued, so getting all 40 back in order shows that
    // none was lost or doubled while waiting.
    EXPECT_EQ(take_input(uart, clock, [this](uint32_t reg) { return rd(reg); }), in);
    EXPECT_EQ(rd(R::LSR) & 0x02, 0) << "no overrun";
}

TEST_F(UartTest, InputWaitsUntilTheReceiverListens) {
    uart.push_input("early");
    let_in(10);
    EXPECT_EQ(rd(R::LSR) & 0x01, 0) << "nobody listens yet";
    // The driver's probe enables every interrupt for a moment and then
    // resets the FIFOs; the moment is too short for a byte to come in.
    wr(R::MCR, 0x03);
    wr(R::IER, 0x0F);
    EXPECT_EQ(rd(R::IER), 0x0F);
    // The clock stands still between the two IER writes, so no character time passes while the
    // receiver is listening.
    wr(R::IER, 0x00);
    wr(R::FCR, 0x07);
    rd(R::RBR);
    let_in(10);
    EXPECT_EQ(uart.queued_input(), 5u) << "the probe takes nothing";
    open_port();
    let_in(5);
    EXPECT_EQ(uart.queued_input(), 0u);
    EXPECT_EQ(rd(R::RBR), 'e');

    // Loop-back cuts the line; the bytes already in are dropped with the
    // FIFO, the new ones wait.
    wr(R::MCR, 0x0B | kLoop);
    uart.push_input("late");
    let_in(10);
    // 'e' was read, so "arly" is still in the FIFO and goes with the clear. "late" has not left
    // the host queue and survives.
    wr(R::FCR, 0x87);
    EXPECT_EQ(rd(R::LSR) & 0x01, 0);
    wr(R::MCR, 0x0B);
    let_in(1);
    EXPECT_EQ(rd(R::RBR), 'l');

    // Without RTS the far end holds its bytes (hardware flow control).
    wr(R::MCR, 0x09);
    let_in(10);
    EXPECT_EQ(uart.queued_input(), 3u);
    EXPECT_EQ(rd(R::LSR) & 0x01, 0);
    wr(R::MCR, 0x0B);
    EXPECT_EQ(take_input(uart, clock, [this](uint32_t reg) { return rd(reg); }), "ate");
}

TEST_F(UartTest, WithoutFifosEachByteIsReceivedData) {
    wr(R::MCR, 0x02);
    wr(R::IER, 0x01);
    uart.push_input("ab");
    let_in(2);
    EXPECT_EQ(rd(R::IIR), 0x04) << "no FIFO bits, data at one byte";
    EXPECT_EQ(uart.queued_input(), 1u) << "one holding register";
    EXPECT_EQ(rd(R::RBR), 'a');
    // 'b' could only come in once 'a' was read, so it needs another character time.
    let_in(1);
    EXPECT_EQ(rd(R::RBR), 'b');
    EXPECT_EQ(uart.next_event(), kNever) << "no time-out without FIFOs";
}

TEST_F(UartTest, FifoClearAndModeChangeDropReceivedBytes) {
    open_port();
    wr(R::IER, 0x00);
    wr(R::MCR, kLoop);
    wr(R::THR, 'a');
    // The FIFO stays on, so the mode does not change and bit 1 alone does the clearing. Loop-back
    // had handed 'a' to the receiver at the store, without any time passing.
    wr(R::FCR, 0x83);
    EXPECT_EQ(rd(R::LSR) & 0x01, 0) << "FCR bit 1 clears the receiver";
    wr(R::THR, 'b');
    wr(R::FCR, 0x00);
    EXPECT_EQ(rd(R::LSR) & 0x01, 0) << "turning the FIFOs off empties them";
}

TEST_F(UartTest, LoopBackOverrunIsALineStatusInterrupt) {
    wr(R::FCR, 0x01);
    wr(R::MCR, kLoop);
    wr(R::IER, 0x04);
    // Sixteen bytes fill the receive FIFO and the 17th overruns it. LSR then reads 0x63: data
    // 0x01, overrun 0x02 and the empty transmitter 0x60.
    for (int i = 0; i < 17; ++i) wr(R::THR, static_cast<uint8_t>('a' + i));
    clock.t += 17 * uart.char_time();
    EXPECT_TRUE(line());
    EXPECT_EQ(iir_id(), 0x06);
    EXPECT_EQ(rd(R::LSR), 0x63);
    EXPECT_EQ(rd(R::LSR), 0x61) << "reading LSR clears the overrun";
    EXPECT_FALSE(line());

    wr(R::FCR, 0x00);
    clock.t += 2 * uart.char_time();
    wr(R::THR, 'x');
    clock.t += uart.char_time();
    wr(R::THR, 'y');
    EXPECT_EQ(rd(R::RBR), 'y') << "without FIFOs a new byte replaces the old";
}

struct LoopCase {
    uint8_t mcr;
    uint8_t msr;
};

// In loop-back DTR shows as DSR, RTS as CTS, OUT1 as RI and OUT2 as DCD: 0x1A has RTS and OUT2 and
// gives 0x10 + 0x80. The last case leaves loop-back and shows the far end's 0xB0. The low half is
// masked off because changes between cases leave deltas there.
TEST_F(UartTest, LoopBackMapsModemControlToStatus) {
    constexpr LoopCase kCases[] = {
        {0x10, 0x00}, {0x11, 0x20}, {0x12, 0x10}, {0x14, 0x40},
        {0x18, 0x80}, {0x1A, 0x90}, {0x1F, 0xF0}, {0x00, 0xB0},
    };
    for (const LoopCase& c : kCases) {
        wr(R::MCR, c.mcr);
        EXPECT_EQ(rd(R::MSR) & 0xF0, c.msr) << "MCR " << int{c.mcr};
    }
}

TEST_F(UartTest, ModemStatusDeltasAndInterrupt) {
    wr(R::MCR, kLoop);
    // Entering loop-back drops DCD, DSR and CTS, which leaves deltas. Reading MSR clears them, so
    // enabling the interrupt finds nothing pending.
    rd(R::MSR);
    wr(R::IER, 0x08);
    EXPECT_FALSE(line());
    wr(R::MCR, kLoop | 0x0F);
    EXPECT_TRUE(line());
    EXPECT_EQ(iir_id(), 0x00);
    EXPECT_EQ(rd(R::MSR), 0xF0 | 0x0B) << "CTS, DSR and DCD changed; RI rose, which is no delta";
    EXPECT_FALSE(line()) << "reading MSR clears the deltas";
    // Takes OUT1 away, so RI falls; the ring delta 0x04 is set on that edge only.
    wr(R::MCR, kLoop | 0x0B);
    EXPECT_EQ(rd(R::MSR), 0xB0 | 0x04) << "RI's trailing edge";
    EXPECT_EQ(rd(R::MSR), 0xB0);
}

TEST_F(UartTest, InterruptPriorities) {
    wr(R::FCR, 0x01);   // trigger 1
    wr(R::MCR, kLoop);
    rd(R::MSR);
    wr(R::MCR, kLoop | 0x02);  // CTS delta
    for (int i = 0; i < 17; ++i) wr(R::THR, 'z');  // data and an overrun
    clock.t += 17 * uart.char_time();  // the transmitter runs empty
    // Enabled last, with the other causes already standing, so that IIR has to choose. Each is
    // then taken away in its own manner: LSR read, RBR emptied, IIR itself read, MSR read.
    wr(R::IER, 0x0F);  // THRE edge as well
    EXPECT_EQ(iir_id(), 0x06) << "line status first";
    rd(R::LSR);
    EXPECT_EQ(iir_id(), 0x04) << "then received data";
    while (rd(R::LSR) & 0x01) rd(R::RBR);
    EXPECT_EQ(iir_id(), 0x02) << "then the transmitter";
    EXPECT_EQ(iir_id(), 0x00) << "then modem status";
    rd(R::MSR);
    EXPECT_EQ(iir_id(), 0x01);
    EXPECT_FALSE(line());
}

TEST_F(UartTest, EarlyConsoleSequence) {
    wr(R::LCR, 0x03);
    wr(R::IER, 0x00);
    wr(R::FCR, 0x00);
    wr(R::MCR, 0x03);
    wr(R::LCR, 0x83);
    wr(R::DLL, 44);
    wr(R::DLM, 0);
    wr(R::LCR, 0x03);
    const uint8_t saved = rd(R::IER);
    wr(R::IER, 0);
    int polls = 0;
    for (char c : std::string("Drelm\r\n")) {
        while ((rd(R::LSR) & 0x60) != 0x60) {
            clock.t += 1000;
            ++polls;
        }
        wr(R::THR, static_cast<uint8_t>(c));
    }
    // Of the seven characters the first finds the line idle. A character takes 23466 cycles, so
    // steps of 1000 need 24 polls.
    EXPECT_EQ(polls, 6 * 24) << "each byte waits for the one before";
    wr(R::IER, saved);
    EXPECT_EQ(host.text, "Drelm\r\n");
    EXPECT_FALSE(line());
}

}  // namespace
}  // namespace qsim::devtest
