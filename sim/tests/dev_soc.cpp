// The assembled SoC: what sits where on the bus, and the paths that run
// through more than one block (console to host, device to interrupt line,
// firmware to its console, chip reset to the run's end).
#include "../src/board.h"
#include "dev_fakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qsim::devtest {
namespace {

// Binary mode keeps every \r\n as written. A file that cannot be opened comes back as an empty
// string and shows up as a mismatch.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// build() uses cfg as it stands at the call, so a case fills it in first and builds again after a
// change. soc is declared last of the parts it works with and is therefore destroyed before them.
class SocTest : public ::testing::Test {
protected:
    BoardConfig cfg;
    FakeClock clock;
    FakeRun run;
    FakeMemory mem;
    FakeBus bus;
    std::unique_ptr<Soc> soc;
    std::string uart0_path;
    std::string fwcon_path;

    // ctest runs every case in a process of its own, in parallel: each case
    // needs files of its own.
    void SetUp() override {
        const std::string stem = testing::TempDir() + "dev_soc_" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name();
        uart0_path = stem + "_uart0.txt";
        fwcon_path = stem + "_fwcon.txt";
        cfg.uart0_out = uart0_path;
        cfg.fwcon_out = fwcon_path;
    }
    void build() {
        // A case may build more than once, and the old windows refer to devices that go away with
        // the old Soc. If make_soc throws, the bus stays empty and soc keeps what it held.
        bus.windows.clear();
        soc = make_soc(cfg, clock, run, mem);
        soc->map_on(bus);
    }
    // Lets emulated time run to the devices' next event.
    bool step_time() {
        Cycle next = kNever;
        for (Device* d : soc->devices()) next = std::min(next, d->next_event());
        if (next == kNever) return false;
        // An event may already be overdue, because uart0_send moves the clock without advancing
        // the devices; taking the larger value keeps time from running backwards.
        clock.t = std::max(clock.t, next);
        for (Device* d : soc->devices())
            if (d->next_event() <= clock.t) d->advance(clock.t);
        return true;
    }
    // Reads UART 0's input as it comes in at the line rate, for at most
    // `window` cycles of emulated time.
    std::string uart0_take(Cycle window = kNever) {
        std::string got;
        // Without a window the loop ends only when no device has an event left. An ended input
        // file keeps typing Ctrl-D, so the cases that have one pass a window. The step that
        // crosses the window's end is still drained once.
        const Cycle until = window == kNever ? kNever : clock.t + window;
        do {
            while (bus.read(0x10400B14) & 1) got.push_back(static_cast<char>(bus.read(0x10400B00)));
        } while (clock.t < until && step_time());
        return got;
    }
    // An ended input's bytes: what it held and its end, then the Ctrl-Ds
    // typed again for every read after it.
    static std::string before_the_repeats(std::string got, std::string_view head) {
        // Cuts only when nothing but Ctrl-D follows head. Anything else is returned whole, so the
        // failed comparison prints all that came in.
        if (got.size() >= head.size() && got.compare(0, head.size(), head) == 0 &&
            got.find_first_not_of('\x04', head.size()) == std::string::npos)
            got.resize(head.size());
        return got;
    }
    // Writes as a polling driver does: each byte once the holding register
    // is empty, letting emulated time pass meanwhile.
    void uart0_send(std::string_view text) {
        // Bit 0x20 of the line status is the empty holding register. The wait moves only the
        // clock, in steps of 1000 cycles, and calls no advance(), so the UART has to catch up when
        // its status is read.
        for (char c : text) {
            while (!(bus.read(0x10400B14) & 0x20)) clock.t += 1000;
            bus.write(0x10400B00, static_cast<uint8_t>(c));
        }
    }
};

TEST_F(SocTest, BlocksSitAtTheirAddresses) {
    build();
    // The entries test edges: a block's first word, its last one and the first address behind it,
    // as 0x10000800, 0x1000082C and 0x10000830 do for ebi.
    const struct {
        uint32_t pa;
        const char* name;  // nullptr: nothing there
    } kMap[] = {
        {0x10000800, "ebi"},      {0x1000082C, "ebi"},       {0x10000830, nullptr},
        {0x10001000, "host-if"},  {0x10001010, "host-if"},   {0x10001014, nullptr},
        {0x10001400, "l2intc0"},  {0x1000142C, "l2intc0"},   {0x10001430, nullptr},
        {0x10001600, "l2intc1"},  {0x1000162C, "l2intc1"},   {0x10001630, nullptr},
        {0x10002800, "nand"},     {0x10002BFC, "nand"},      {0x10002C00, nullptr},
        {0x10400780, "boot-setup"}, {0x104007C0, "ktr"},     {0x104007E4, "ktr"},
        {0x104007E8, nullptr},    {0x10400B00, "uart0"},     {0x10400B3C, "uart0"},
        {0x10400B40, "uart1"},    {0x10400B80, "uart2"},     {0x10400BC0, nullptr},
        {0x10404000, "chip"},     {0x1040402C, "chip"},      {0x10404030, nullptr},
        {0x10480200, "usb-ctrl"}, {0x104802FC, "usb-ctrl"},  {0x10480300, "ehci0"},
        {0x10480400, "ohci0"},    {0x10480500, "ehci1"},     {0x10480600, "ohci1"},
        {0x104806FC, "ohci1"},    {0x10480700, nullptr},
        {0x10080000, "emac0"},    {0x100834F4, "emac0"},     {0x100834F8, nullptr},
        {0x10090000, "emac1"},    {0x100934F4, "emac1"},     {0x100934F8, nullptr},
        {0x10000200, "pci23-bridge"}, {0x1000026C, "pci23-bridge"},
        {0x10000270, nullptr},    {0x10500200, "sata-bridge"}, {0x1050021C, "sata-bridge"},
        {0x10500220, nullptr},    {0x10510000, "sata-window"}, {0x1051FFFC, "sata-window"},
        {0x10520000, nullptr},    {0xD0000000, "pci23-mem"}, {0xEFFFFFFC, "pci23-mem"},
        {0xF0000000, "pci23-io"}, {0xF05FFFFC, "pci23-io"},  {0xF0600000, "pci23-config"},
        {0xF0600008, "pci23-config"}, {0xF060000C, nullptr},
        {0x14000000, "nor-cs1"},  {0x147FFFFE, "nor-cs1"},   {0x14800000, nullptr},
    };
    for (const auto& m : kMap) {
        SCOPED_TRACE(testing::Message() << std::hex << m.pa);
        const FakeBus::Window* w = bus.find(m.pa);
        // EXPECT_STREQ takes two null pointers as equal and a null against a name as different, so
        // holes and blocks go through the same check.
        EXPECT_STREQ(w ? w->dev->name() : nullptr, m.name);
    }
    // find() gives one window for an address, so another lying over it could go unnoticed above.
    // Windows that only touch, as uart0 ending at 0x10400B40 where uart1 begins, pass.
    for (size_t i = 0; i < bus.windows.size(); ++i)
        for (size_t j = i + 1; j < bus.windows.size(); ++j) {
            const auto &a = bus.windows[i], &b = bus.windows[j];
            EXPECT_TRUE(a.base + a.size <= b.base || b.base + b.size <= a.base)
                << a.dev->name() << " overlaps " << b.dev->name();
        }
}

TEST_F(SocTest, BootTimeRegisterValues) {
    cfg.chip_id = 0x36280020;
    cfg.memory_straps = 0x00402000;
    build();
    EXPECT_EQ(bus.read(0x10404000), 0x36280020u);
    EXPECT_EQ(bus.read(0x1040401C), 0x00402000u);
    EXPECT_EQ(bus.read(0x1040402C), 0x00004001u);
    bus.write(0x10404000, 0);
    bus.write(0x1040402C, 0);
    EXPECT_EQ(bus.read(0x10404000), 0x36280020u) << "identification is read-only";
    EXPECT_EQ(bus.read(0x1040402C), 0x00004001u) << "straps are read-only";

    EXPECT_EQ(bus.read(0x10480228) & 0x10, 0x10u) << "USB set up by the boot loader";
    // An 8 MiB NOR bank on a 16-bit bus at chip select 1; the others are off.
    for (uint32_t i = 0; i < 6; ++i) {
        // Each chip select has two words, and the pairs are eight bytes apart: i = 1 reads
        // 0x10000808 and 0x1000080C. Six pairs reach the last ebi word at 0x1000082C.
        EXPECT_EQ(bus.read(0x10000800 + 8 * i), i == 1 ? 0x1400000Au : 0u);
        EXPECT_EQ(bus.read(0x10000804 + 8 * i), i == 1 ? 0x11u : 0u);
    }
    EXPECT_EQ(bus.read(0x10002814), 0x40000100u) << "chip select 0 carries NAND";

    // Written at boot and read back.
    bus.write(0x10001010, 0xFFFFFFFF);
    bus.write(0x10001008, 0xFFFFFFFF);
    bus.write(0x10400780, 0x00070000);
    EXPECT_EQ(bus.read(0x10001010), 0xFFFFFFFFu);
    EXPECT_EQ(bus.read(0x10001008), 0u) << "the clear word reads the status";
    EXPECT_EQ(bus.read(0x10400780), 0x00070000u);
    // The value includes bit 26, the one the NAND controller raises for an uncorrectable sector; a
    // plain store must not be able to set it.
    bus.write(0x10001000, 0x0C000000);
    EXPECT_EQ(bus.read(0x10001000), 0u) << "the status word reads 0";
    bus.write(0x10480228, 0x33);
    EXPECT_EQ(bus.read(0x10480228), 0x33u);
    EXPECT_EQ(run.calls, 0);
}

// The NAND controller reports its ECC verdicts in the host-interface
// status word, and the script can inject its faults.
TEST_F(SocTest, NandEccStatusReachesTheHostInterface) {
    build();
    bus.write(0x1000280C, 0x800);
    bus.write(0x10002808, 0);
    bus.write(0x10002804, 0x01000000);
    EXPECT_EQ(bus.read(0x1000286C), 0xF0000000u);
    EXPECT_EQ(bus.read(0x10001000), 1u << 26) << "an erased sector is uncorrectable";
    // A 1 written to the clear word takes down the same bit of the status word. 0x0D000000 covers
    // bits 24, 26 and 27, so bit 26 from the read above goes.
    bus.write(0x10001008, 0x0D000000);
    EXPECT_EQ(bus.read(0x10001000), 0u);
}

// A bad step throws out of build(), not when its trigger comes: the first one is set for cycle 10
// and the clock has not moved.
TEST_F(SocTest, ScriptActionsAreCheckedAtStart) {
    ScriptStep step{ScriptStep::Kind::AtCycle, 10, "", ""};
    step.device = "nand";
    step.action = "erase-fail,block=5000";
    cfg.script = {step};
    EXPECT_THROW(build(), std::invalid_argument);
    cfg.script[0].device = "toaster";
    EXPECT_THROW(build(), std::invalid_argument);
    // Replaces the whole step, so device and action have to be set again. WhenSeen waits for text
    // on UART 0's output, which is why each part sends "go" after building.
    cfg.script[0] = {ScriptStep::Kind::WhenSeen, 0, "go", ""};
    cfg.script[0].device = "nand";
    cfg.script[0].action = "erase-fail,block=5";
    build();
    uart0_send("go");
    bus.write(0x1000280C, 5 * 0x20000);
    bus.write(0x10002804, 0x08000000);
    EXPECT_EQ(bus.read(0x1000286C), 0xC0000001u) << "the fault armed by the script";

    // NOR faults go to the bank on their chip select.
    cfg.script[0].device = "nor";
    cfg.script[0].action = "stuck,cs=3";
    EXPECT_THROW(build(), std::invalid_argument) << "no bank there";
    cfg.script[0].action = "stuck,op=program";
    build();
    uart0_send("go");
    // The program command of AMD-style NOR flash: 0xAA to word 0x555, 0x55 to word 0x2AA, 0xA0 to
    // word 0x555. On a 16-bit bus the byte offsets are twice that, 0xAAA and 0x554. The next store
    // carries the data.
    for (uint32_t v : {0xAAu, 0x55u, 0xA0u}) bus.write(0x14000000 + (v == 0x55 ? 0x554 : 0xAAA), v, 2);
    bus.write(0x14000000, 0, 2);
    clock.t += 270'000'000;
    // While a program runs, such a chip toggles a status bit on each read, so two reads that
    // differ mean it is still busy after a second. A finished one would give the same data twice.
    EXPECT_NE(bus.read(0x14000000, 2), bus.read(0x14000000, 2)) << "the program never ends";

    // Raw NAND faults need the chip, which sits on its latches only when asked for.
    cfg.script[0].device = "raw-nand";
    cfg.script[0].action = "erase-fail,block=3";
    EXPECT_THROW(build(), std::invalid_argument) << "no raw NAND chip";
    cfg.raw_nand.present = true;
    cfg.raw_nand.image = "-";
    build();
    uart0_send("go");
    // Erase takes row bytes only, low byte first: 0xC0, 0x00 is page 192, and with 64 pages to a
    // block that is block 3. Commands go to offset 4, addresses to 8, and data comes from 0. The
    // clock moves on so that the erase has ended before 0x70 asks for the status.
    auto erase = [&] {
        bus.write(0x10600004, 0x60, 1);
        bus.write(0x10600008, 0xC0, 1);  // page 192: block 3
        bus.write(0x10600008, 0x00, 1);
        bus.write(0x10600004, 0xD0, 1);
        clock.t += 270'000'000;
        bus.write(0x10600004, 0x70, 1);
        return bus.read(0x10600000, 1);
    };
    EXPECT_EQ(erase(), 0xC1u) << "the fault armed by the script";
    // The armed fault is used up by one erase, so the same block then succeeds.
    EXPECT_EQ(erase(), 0xC0u);
}

// The script's emac0 and emac1 actions pull the cable of their own MAC: the
// PHY's latched link bit drops there and only there.
TEST_F(SocTest, EthernetScriptActionsReachTheirMac) {
    for (const char* device : {"emac0", "emac1"}) {
        cfg.script = {{ScriptStep::Kind::WhenSeen, 0, "go", ""}};
        cfg.script[0].device = device;
        cfg.script[0].action = "down";
        build();
        clock.t = 270'000'000;  // both links negotiated
        auto link = [&](uint32_t base) {
            // The frame is laid out as in IEEE 802.3 clause 22: start 01 and read 10 in the top
            // four bits, PHY address from bit 23, register from bit 18, turnaround in bits 17 and
            // 16.
            bus.write(base + 0x14, 0x60020000u | 1u << 23 | 1u << 18);  // read PHY 1, register 1
            while (!(bus.read(base + 0x1C) & 1) && step_time()) {}
            // Acknowledges the finished transfer, so the next call waits for its own completion
            // bit and not for this one.
            bus.write(base + 0x1C, 1);
            return (bus.read(base + 0x14) & 4) != 0;
        };
        EXPECT_TRUE(link(0x10080000) && link(0x10090000)) << device;
        uart0_send("go");
        const bool emac1 = device[4] == '1';
        EXPECT_EQ(link(0x10080000), emac1) << device;
        EXPECT_EQ(link(0x10090000), !emac1) << device;
    }
}

TEST_F(SocTest, SoftwareResetEndsTheRunAsRestart) {
    build();
    bus.write(0x10404008, bus.read(0x10404008) | 8);
    EXPECT_EQ(bus.read(0x10404008), 8u);
    bus.write(0x10404014, 0x7FFFFFFF);
    EXPECT_EQ(run.calls, 0) << "only bit 31 resets";
    bus.write(0x10404014, bus.read(0x10404014) | 0x80000000u);
    EXPECT_EQ(run.why, Ending::Restart);

    // The first run has already recorded Restart and could not show whether the byte store did
    // anything, so the second Soc gets a run and a bus of its own.
    FakeRun byte_run;
    FakeBus byte_bus;
    auto other = make_soc(cfg, clock, byte_run, mem);
    other->map_on(byte_bus);
    // Offset 3 of the little-endian word holds bits 24 to 31, so 0x80 there is bit 31.
    byte_bus.write(0x10404017, 0x80, 1);
    EXPECT_EQ(byte_run.why, Ending::Restart) << "a byte store to the top lane";
}

TEST_F(SocTest, ConsoleReachesTheHostAndItsWatchers) {
    cfg.stop_at_panic = true;
    build();
    bus.write(0x10400B0C, 0x03);
    uart0_send("Drelm version 3.9.6\r\nPower down.\r\n");
    EXPECT_EQ(soc->last_console_line(), "Power down.");
    uart0_send("Kernel panic - not syncing: Attempted to kill init!\r\n");
    EXPECT_EQ(run.why, Ending::Panic);
    soc->flush();
    EXPECT_EQ(slurp(uart0_path),
              "Drelm version 3.9.6\r\nPower down.\r\nKernel panic - not syncing: Attempted to kill init!\r\n");

    bus.write(0x10400B40, 'x');
    bus.write(0x10400B80, 'y');  // UARTs 1 and 2 lead nowhere by default
}

TEST_F(SocTest, PanicTextIsOnlyWatchedWhenAsked) {
    build();
    uart0_send("Kernel panic - not syncing: x\r\n");
    EXPECT_EQ(run.calls, 0);
}

TEST_F(SocTest, UartInterruptReachesThreadZerosLine) {
    build();
    InterruptOutputs& out = soc->interrupts();
    bus.write(0x10400B04, 0x02);  // THRE pending, source 22 asserted
    // Source 22 shows as bit 21: source n sits at bit n - 1.
    EXPECT_EQ(bus.read(0x10001400), 1u << 21);
    EXPECT_FALSE(out.output(0)) << "masked at reset";
    // The interrupt was pending before it is unmasked here, so the output must rise from the
    // standing status with no new edge from the UART.
    bus.write(0x10001424, 1u << 21);
    EXPECT_TRUE(out.output(0));
    EXPECT_FALSE(out.output(1));
    // Nothing is written to the interrupt controller: the output falls because the UART drops its
    // level.
    bus.read(0x10400B08);  // IIR read acknowledges THRE
    EXPECT_FALSE(out.output(0));
}

TEST_F(SocTest, FirmwareConsoleAndPanic) {
    cfg.stop_at_fw_panic = true;
    build();
    const std::string msg = "PANIC: QNL3620 kernel cannot boot on QNL3548 chip.\r\n";
    std::copy(msg.begin(), msg.end(), mem.ram.begin() + 0x3000);
    auto put64 = [&](uint32_t pa, int64_t v) {
        for (int i = 0; i < 8; ++i) mem.ram[pa + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    };
    put64(0x1000, 14);
    put64(0x1010, 1);
    // The text lies at 0x3000 in RAM and is passed by its kernel-segment address. The cast through
    // int32_t sign-extends it, so the stored word is 0xFFFFFFFF80003000.
    put64(0x1030, static_cast<int32_t>(0x80003000u));
    put64(0x1038, static_cast<int64_t>(msg.size()));
    EXPECT_EQ(soc->firmware().call(cfg.fw_handle, 0x80001000), msg.size());
    EXPECT_EQ(run.why, Ending::FirmwarePanic);
    soc->flush();
    EXPECT_EQ(slurp(fwcon_path), msg);
}

TEST_F(SocTest, ScriptAndInputFileFeedUartZero) {
    const std::string in_path = testing::TempDir() + "dev_soc_in.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // build() opens it.
    std::ofstream(in_path) << "typed ahead\n";
    cfg.uart0_in = in_path;
    cfg.script = {{ScriptStep::Kind::WhenSeen, 0, "login: ", "root\r"}};
    build();
    bus.write(0x10400B08, 0x07);  // FIFOs on, trigger 1
    bus.write(0x10400B10, 0x03);  // DTR and RTS: the far end may send
    bus.write(0x10400B04, 0x01);  // the driver listens
    EXPECT_EQ(before_the_repeats(uart0_take(clock.hz()), "typed ahead\n\x04"), "typed ahead\n\x04")
        << "the file's end is typed as Ctrl-D, as a pipe's is";
    uart0_send("login: ");
    std::string after = uart0_take(clock.hz());
    // The repeats may fall before, inside or after the typed text, so all of them are taken out
    // before comparing.
    std::erase(after, '\x04');
    EXPECT_EQ(after, "root\r") << "the script types beside the ended input's repeated Ctrl-Ds";
}

TEST_F(SocTest, InputFileWithoutAFinalNewLineEndsAfterIt) {
    const std::string in_path = testing::TempDir() + "dev_soc_unended.txt";
    std::ofstream(in_path) << "echo x";
    cfg.uart0_in = in_path;
    build();
    bus.write(0x10400B08, 0x07);
    bus.write(0x10400B10, 0x03);
    bus.write(0x10400B04, 0x01);
    const std::string got = uart0_take(clock.hz());
    EXPECT_EQ(before_the_repeats(got, "echo x\x04\x04"), "echo x\x04\x04")
        << "the first Ctrl-D hands the line over, the second ends the input";
    // Eight is the six characters of the line plus two Ctrl-Ds; anything longer holds repeats.
    EXPECT_GT(got.size(), 8u) << "and the end is typed again for the reads after it";
}

TEST_F(SocTest, InputThatCannotBeReadIsRefusedWithItsCause) {
    const std::string dir = testing::TempDir();
    // On Linux a directory can be opened for reading and only the read fails, so the first path
    // needs the read checked as well as the opening.
    for (const auto& [path, cause] : {std::pair{dir, "Is a directory"},
                                      std::pair{dir + "no-such-input.txt", "No such file or directory"}}) {
        cfg.uart0_in = path;
        try {
            build();
            ADD_FAILURE() << path << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read " + path + ": " + cause);
        }
    }
}

TEST_F(SocTest, TimedScriptStepsWakeTheMachine) {
    cfg.script = {{ScriptStep::Kind::AtCycle, 5000, "", "go"}};
    build();
    bus.write(0x10400B08, 0x07);
    bus.write(0x10400B10, 0x03);
    bus.write(0x10400B04, 0x01);
    Cycle next = kNever;
    for (Device* d : soc->devices()) next = std::min(next, d->next_event());
    // A step that no device reported as its next event would be slept through.
    EXPECT_EQ(next, Cycle{5000});
    EXPECT_EQ(uart0_take(), "go");
}

TEST_F(SocTest, UnwritableOutputIsReported) {
    cfg.uart1_out = "/nonexistent-dir/uart1.txt";
    EXPECT_THROW(make_soc(cfg, clock, run, mem), std::runtime_error);
}

}  // namespace
}  // namespace qsim::devtest
