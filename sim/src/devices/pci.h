// PCI functions and what they see of the bus they sit on.
//
// A function model derives from PciFunction.  Its configuration space is a
// PciConfigSpace: 256 bytes with a write mask per bit, base address
// registers that answer the all-ones sizing write with their size, and the
// standard command and status behaviour.  A host bridge calls config_read
// and config_write for configuration cycles and routes every memory or I/O
// cycle that one of the function's BARs decodes to bar_read or bar_write,
// with the offset into that BAR.
//
// Putting a function behind a bridge (the SATA controller behind the
// internal SATA bridge, a test function on the external bus):
//   1. derive from PciFunction and set the header up in the constructor:
//      config().set_ids(...), add_bar(...), set_interrupt_pin(1) and any
//      capabilities (add_capability returns the offset to fill in);
//   2. implement bar_read/bar_write; override config_write (calling the
//      base first) for registers whose writes have side effects;
//   3. the SoC model calls the bridge's attach(function[, slot]); the bridge
//      hands the function its PciPort: the interrupt pin, bus-master (DMA)
//      access to memory through the bridge's address translation, and the
//      clock;
//   4. a model whose state changes with time overrides next_event/advance
//      (and read_changes_at for registers polled with interrupts off)
//      exactly as a Device does; the bridge passes them on.
#pragma once

#include "../device.h"

#include <array>
#include <cstdint>
#include <string>

namespace qsim::dev {

// Standard header offsets.
namespace pcicfg {
inline constexpr uint32_t kVendor = 0x00, kCommand = 0x04, kStatus = 0x06, kClassRev = 0x08;
inline constexpr uint32_t kCacheLine = 0x0C, kHeaderType = 0x0E, kBar0 = 0x10;
inline constexpr uint32_t kSubsystem = 0x2C, kRom = 0x30, kCapPtr = 0x34, kIntLine = 0x3C, kIntPin = 0x3D;
inline constexpr uint16_t kCmdIo = 0x1, kCmdMem = 0x2, kCmdMaster = 0x4, kCmdIntxDisable = 0x400;
inline constexpr uint16_t kStatusIntx = 0x08, kStatusCapList = 0x10;
}  // namespace pcicfg

enum class BarKind { Io, Mem32, Mem32Pref, Mem64, Mem64Pref };
enum class PciSpace { Memory, Io };

class PciConfigSpace {
public:
    PciConfigSpace() = default;

    // Configuration cycles: a dword at an aligned offset, written under a
    // mask of the bits the cycle's byte enables cover.
    uint32_t read(uint32_t where) const;
    void write(uint32_t where, uint32_t value, uint32_t mask);

    uint8_t get8(uint32_t off) const { return bytes_[off & 0xFF]; }
    uint16_t get16(uint32_t off) const;
    uint32_t get32(uint32_t off) const;
    void set8(uint32_t off, uint8_t v) { bytes_[off & 0xFF] = v; }
    void set16(uint32_t off, uint16_t v);
    void set32(uint32_t off, uint32_t v);
    // Which bits a configuration write may change, and which are
    // write-one-to-clear (status bits).
    void set_writable(uint32_t off, uint32_t bits, unsigned width = 4);
    void set_w1c(uint32_t off, uint32_t bits, unsigned width = 4);

    void set_ids(uint16_t vendor, uint16_t device, uint32_t class_code, uint8_t revision = 0);
    void set_header_type(uint8_t type) { set8(pcicfg::kHeaderType, type); }
    void set_subsystem(uint16_t vendor, uint16_t device);
    void set_interrupt_pin(uint8_t pin);  // 1 = INTA .. 4 = INTD, 0 = none
    // A BAR of a power-of-two size (at least 16 bytes of memory or 4 of
    // I/O); a 64-bit kind also takes register n + 1.
    void add_bar(int n, BarKind kind, uint32_t size);
    void add_rom(uint32_t size);
    // Appends a capability of `length` bytes to the list and returns its
    // offset; the id and next-pointer bytes are filled in.
    uint8_t add_capability(uint8_t id, uint8_t length);

    // The values every register had when the function was made.
    void save_defaults() { defaults_ = bytes_; }
    void reset() { bytes_ = defaults_; }

    uint16_t command() const { return get16(pcicfg::kCommand); }
    bool io_enabled() const { return command() & pcicfg::kCmdIo; }
    bool mem_enabled() const { return command() & pcicfg::kCmdMem; }
    bool master_enabled() const { return command() & pcicfg::kCmdMaster; }
    BarKind bar_kind(int n) const { return bars_[static_cast<size_t>(n)].kind; }
    uint32_t bar_size(int n) const { return bars_[static_cast<size_t>(n)].size; }
    // Decoding of a bus address by the BARs and the ROM (index 6), honouring
    // the command register; false when none claims it.
    bool decode(PciSpace space, uint32_t addr, int& bar, uint32_t& offset) const;

private:
    struct Bar {
        BarKind kind = BarKind::Mem32;
        uint32_t size = 0;  // 0: no BAR (or the upper half of a 64-bit one)
    };
    std::array<uint8_t, 256> bytes_{};
    std::array<uint8_t, 256> wmask_{};
    std::array<uint8_t, 256> w1c_{};
    std::array<uint8_t, 256> defaults_{};
    std::array<Bar, 7> bars_{};
    uint8_t last_cap_ = 0;
    uint8_t next_cap_ = 0x40;
};

// What a function sees of its bus.
class PciPort {
public:
    virtual ~PciPort() = default;
    virtual Cycle now() const = 0;
    virtual uint64_t hz() const = 0;
    // The level of one of the function's interrupt pins (1 = INTA).
    virtual void set_intx(int pin, bool asserted) = 0;
    // Bus-master cycles to bus addresses; false on a master abort (the
    // address is outside the bridge's window to memory, or not memory).
    virtual bool dma_read(uint32_t bus_addr, void* buf, uint32_t len) = 0;
    virtual bool dma_write(uint32_t bus_addr, const void* buf, uint32_t len) = 0;
};

class PciFunction {
public:
    explicit PciFunction(std::string name) : name_(std::move(name)) {}
    virtual ~PciFunction() = default;
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    const char* name() const { return name_.c_str(); }
    PciConfigSpace& config() { return cfg_; }
    const PciConfigSpace& config() const { return cfg_; }
    void connect(PciPort& port) { port_ = &port; }

    virtual uint32_t config_read(uint32_t where) { return cfg_.read(where); }
    virtual void config_write(uint32_t where, uint32_t value, uint32_t mask) { cfg_.write(where, value, mask); }
    virtual bool decodes(PciSpace space, uint32_t addr, int& bar, uint32_t& offset) const {
        return cfg_.decode(space, addr, bar, offset);
    }
    // Cycles a BAR decoded: offset into BAR `bar` (6 = expansion ROM), size
    // 1, 2 or 4, value in the low bits.
    virtual uint32_t bar_read(int bar, uint32_t offset, unsigned size) = 0;
    virtual void bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) = 0;

    virtual Cycle next_event() const { return kNever; }
    virtual void advance(Cycle /*now*/) {}
    virtual Cycle read_changes_at(int /*bar*/, uint32_t /*offset*/) const { return kNever; }

protected:
    PciConfigSpace cfg_;
    PciPort* port_ = nullptr;

private:
    std::string name_;
};

}  // namespace qsim::dev
