// What the SoC's USB host controllers share: the machine around them (time,
// interrupt line, memory as a bus master) and the physical root ports, each
// wired to one EHCI controller and its OHCI companion.
#pragma once

#include "../device.h"
#include "device.h"

#include <cstdint>
#include <span>
#include <string>

namespace qsim::usb {

struct HostBus {
    Clock& clock;
    IrqSink& irqs;
    int irq;
    PhysicalMemory& mem;
};

// A physical root port: the device plugged into it, if any.
struct RootPort {
    UsbDevice* device = nullptr;
    bool present = false;
    UsbDevice* connected() const { return present ? device : nullptr; }
};

// Little helpers for descriptor words in guest memory.  A failed access
// sets ok to false (the address is not RAM).
class GuestWords {
public:
    explicit GuestWords(PhysicalMemory& mem) : mem_(mem) {}
    uint32_t get(uint32_t pa) {
        uint8_t b[4];
        if (!mem_.read(pa, b, 4)) {
            ok = false;
            return 0;
        }
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    void put(uint32_t pa, uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
        if (!mem_.write(pa, b, 4)) ok = false;
    }
    void read(uint32_t pa, std::span<uint8_t> buf) {
        if (!buf.empty() && !mem_.read(pa, buf.data(), static_cast<uint32_t>(buf.size()))) ok = false;
    }
    void write(uint32_t pa, std::span<const uint8_t> buf) {
        if (!buf.empty() && !mem_.write(pa, buf.data(), static_cast<uint32_t>(buf.size()))) ok = false;
    }
    bool ok = true;

private:
    PhysicalMemory& mem_;
};

}  // namespace qsim::usb
