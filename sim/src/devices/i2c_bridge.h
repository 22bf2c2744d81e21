// A test I2C bus for the external PCI bus (--i2c-chip): a PCI function
// whose registers carry messages to chips on the bus behind it, and the
// chips themselves: an MPU3050 gyroscope with its data-ready line and a
// Hauppauge-style infra-red receiver answering queued key codes.
//
// Registers (BAR 0, 4 KB of memory):
//   0x00 id (0x7E590001)
//   0x04 target address (bits 0-9; bit 15 marks a ten-bit address)
//   0x08 read length (1-4096)
//   0x0C data: a write appends a byte to the outgoing message; a read
//        takes the next byte of the last read message (0xFF past its end)
//   0x10 command: 1 sends the outgoing bytes as one write message (and
//        empties them), 2 reads a message of the read length, 3 ends the
//        transfer (a stop condition)
//   0x14 status: bit 0 the last command was not acknowledged
//   0x18 interrupt lines (bit n: chip line n asserted), read only
//   0x1C interrupt enable; INTA = lines & enable
//   0x40 + 4n: chip on line n: bits 0-9 address, bit 15 present, bits
//        16-23 kind (1 gyroscope, 2 infra-red receiver)
#pragma once

#include "pci.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qsim::dev {

class I2cChip {
public:
    virtual ~I2cChip() = default;
    virtual uint16_t address() const = 0;
    virtual uint8_t kind() const = 0;
    // A message to or from the chip; false when it does not acknowledge.
    virtual bool write(const uint8_t* data, size_t len) = 0;
    virtual bool read(uint8_t* data, size_t len) = 0;
    virtual bool irq() const { return false; }
    virtual Cycle next_event() const { return kNever; }
    virtual void advance(Cycle /*now*/) {}
    // A script action ("key=0x0d11" for a receiver).
    virtual bool action(const std::string& /*what*/) { return false; }
};

// The gyroscope: 256 registers, a register pointer set by the first byte
// of a write; identity at 0x00; once interrupts are enabled (register 0x17
// bit 0) a sample is taken every divider + 1 ms (register 0x15) and the
// data-ready line rises until the output registers 0x1D-0x22 are read.
// Sample n reads X = n, Y = -n, Z = 1000 + n.
class Mpu3050Chip final : public I2cChip {
public:
    Mpu3050Chip(uint16_t addr, uint8_t id, uint64_t hz);
    uint16_t address() const override { return addr_; }
    uint8_t kind() const override { return 1; }
    bool write(const uint8_t* data, size_t len) override;
    bool read(uint8_t* data, size_t len) override;
    bool irq() const override { return ready_; }
    Cycle next_event() const override { return next_sample_; }
    void advance(Cycle now) override;
    uint32_t samples() const { return samples_; }

private:
    void schedule();
    uint16_t addr_;
    uint64_t hz_;
    uint8_t regs_[256] = {};
    uint8_t ptr_ = 0;
    bool ready_ = false;
    uint32_t samples_ = 0;
    Cycle now_ = 0;
    Cycle next_sample_ = kNever;
};

// The infra-red receiver: each read of three bytes takes the next queued
// key (device << 8 | code, RC-5 style) as start, range, toggle and device
// bits and the code, or answers no key (start bit clear).
class IrReceiverChip final : public I2cChip {
public:
    explicit IrReceiverChip(uint16_t addr) : addr_(addr) {}
    uint16_t address() const override { return addr_; }
    uint8_t kind() const override { return 2; }
    bool write(const uint8_t*, size_t) override { return true; }
    bool read(uint8_t* data, size_t len) override;
    bool action(const std::string& what) override;
    size_t queued() const { return keys_.size(); }

private:
    uint16_t addr_;
    std::deque<uint16_t> keys_;
    bool toggle_ = false;
};

class PciI2cBridge final : public PciFunction {
public:
    static constexpr uint16_t kVendor = 0x1E9B, kDevice = 0x7E59;
    static constexpr uint32_t kIdValue = 0x7E590001;
    static constexpr int kLines = 8;

    PciI2cBridge();
    // The chips in line order; at most kLines.
    void add_chip(std::unique_ptr<I2cChip> chip);
    // "key=..." goes to the first receiver; false when none takes it.
    bool action(const std::string& what);

    uint32_t bar_read(int bar, uint32_t offset, unsigned size) override;
    void bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override;
    void advance(Cycle now) override;

private:
    I2cChip* chip_at(uint16_t addr) const;
    uint32_t lines() const;
    void update_irq();

    std::vector<std::unique_ptr<I2cChip>> chips_;
    uint32_t addr_ = 0, read_len_ = 1, status_ = 0, enable_ = 0;
    std::vector<uint8_t> out_, in_;
    size_t in_pos_ = 0;
    bool irq_ = false;
};

// "mpu3050[,addr=A][,id=N]" or "ir[,addr=A]"; throws on a bad description.
std::unique_ptr<I2cChip> make_i2c_chip(const std::string& desc, uint64_t hz);

}  // namespace qsim::dev
