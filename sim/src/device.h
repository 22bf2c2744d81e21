// Interfaces between the machine (processor threads, physical bus, clock,
// run control) and the SoC device models.  Everything the device models need
// from the rest of the emulator goes through these classes, so that a device
// can be unit-tested with small fakes.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace qsim {

// Emulated time is counted in CPU cycles of the 270 MHz core; one cycle is
// one instruction of a running thread.  Nothing reads the host clock.
using Cycle = uint64_t;
inline constexpr Cycle kNever = std::numeric_limits<Cycle>::max();

class Clock {
public:
    virtual ~Clock() = default;
    virtual Cycle now() const = 0;
    virtual uint64_t hz() const = 0;  // CPU cycles per emulated second
};

// The level-2 interrupt sources 1..96 of the SoC.  Devices drive their line
// level; the level-2 controller model owns the state.
class IrqSink {
public:
    virtual ~IrqSink() = default;
    virtual void set_source(int source, bool asserted) = 0;
};

// How an emulator run ends.  Each kind has its own process exit code.
enum class Ending {
    Running = 0,
    Restart,       // software reset bit written
    FirmwareExit,  // VLB exit call; status carries the firmware exit status
    Panic,         // "Kernel panic - not syncing" seen on UART 0 (option)
    FirmwarePanic, // "PANIC:" seen on the firmware console (option)
    Halt,          // thread 0 spinning on a branch-to-self in kernel mode
    PowerOff,      // as Halt, with "Power down." as the last console line
    Budget,        // instruction budget used up
    Fault,         // host-side fault: unassigned physical address (strict mode)
    PowerCut,      // an injected power cut during a flash program or erase
    Quit,          // the user quit: Ctrl-A x on the console, or the debugger's kill
    Error,         // emulator could not run (bad image, bad option)
};

class RunControl {
public:
    virtual ~RunControl() = default;
    // Ends the run after the current instruction.  The first call wins.
    virtual void stop(Ending why, int status, const std::string& detail) = 0;
};

// A memory-mapped register block on the physical bus.  Offsets are relative
// to the block's base; size is 1, 2 or 4 bytes and values are little-endian in
// the low bits.  Devices whose state changes with time update themselves
// lazily from the clock in read/write, and tell the machine through
// next_event() when they must be looked at even if nobody touches them (an
// interrupt line changing, input arriving).  The machine never runs the
// processor past a device's next event without calling advance().
class Device {
public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    virtual Cycle next_event() const { return kNever; }
    virtual void advance(Cycle /*now*/) {}
    // When a read of this register may next return something else by the
    // passing of time alone (a transmitter running empty), or kNever.  A
    // thread that polls the register with interrupts off waits until then
    // without executing the loop: the same time passes, and no interrupt
    // could have come in between.
    virtual Cycle read_changes_at(uint32_t /*offset*/) const { return kNever; }
    // False for a register whose polling loop runs with interrupts off as
    // with them on: its passes are only counted at once by the fast-forward,
    // as if they ran.  Waiting would make the loop's instructions idle cycles
    // and end it at the change rather than at the first read after it.
    virtual bool poll_waits(uint32_t /*offset*/) const { return true; }
};

// Physical memory as seen by bus masters other than the processor (the
// firmware's native call handler, DMA engines).  Returns false when any byte of
// the range is not RAM.
class PhysicalMemory {
public:
    virtual ~PhysicalMemory() = default;
    virtual bool read(uint32_t pa, void* buf, uint32_t len) = 0;
    virtual bool write(uint32_t pa, const void* buf, uint32_t len) = 0;
};

// The boot firmware's call entry.  When thread 0 reaches the entry address the
// machine calls this with a0 and a1 (the handle and the kseg0 address of the
// I/O control block) and returns to ra with v0 set to the result.
class FirmwareHandler {
public:
    virtual ~FirmwareHandler() = default;
    virtual uint32_t call(uint32_t a0, uint32_t a1) = 0;
};

}  // namespace qsim
