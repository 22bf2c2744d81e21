// Small stand-ins for the machine around the device models.
#pragma once

#include "../src/board.h"
#include "../src/devices/uart.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qsim::devtest {

struct FakeClock final : Clock {
    Cycle t = 0;
    uint64_t f = 270'000'000;
    Cycle now() const override { return t; }
    uint64_t hz() const override { return f; }
};

struct FakeRun final : RunControl {
    Ending why = Ending::Running;
    int status = 0;
    std::string detail;
    int calls = 0;
    void stop(Ending w, int s, const std::string& d) override {
        if (calls++ == 0) {
            why = w;
            status = s;
            detail = d;
        }
    }
};

struct FakeIrqs final : IrqSink {
    std::array<bool, 97> level{};
    void set_source(int source, bool asserted) override { level.at(static_cast<size_t>(source)) = asserted; }
};

// Reads what the far end sends a listening UART, letting emulated time
// pass at the line rate until the host queue is empty.  reg_read reads a
// register by index.
template <typename ReadReg>
std::string take_input(dev::Uart16550& uart, FakeClock& clock, ReadReg reg_read) {
    std::string got;
    for (;;) {
        while (reg_read(dev::Uart16550::LSR) & 1) got.push_back(static_cast<char>(reg_read(dev::Uart16550::RBR)));
        if (!uart.queued_input()) return got;
        const Cycle next = uart.next_event();
        if (next == kNever) return got;
        clock.t = std::max(clock.t, next);
        uart.advance(clock.t);
    }
}

struct CaptureSink final : dev::SerialSink {
    std::string text;
    void put(uint8_t byte) override { text.push_back(static_cast<char>(byte)); }
};

// RAM at physical 0 of the given size; anything above is not memory.
struct FakeMemory final : PhysicalMemory {
    std::vector<uint8_t> ram;
    explicit FakeMemory(size_t size = 1 << 20) : ram(size) {}
    bool read(uint32_t pa, void* buf, uint32_t len) override {
        if (uint64_t{pa} + len > ram.size()) return false;
        std::memcpy(buf, ram.data() + pa, len);
        return true;
    }
    bool write(uint32_t pa, const void* buf, uint32_t len) override {
        if (uint64_t{pa} + len > ram.size()) return false;
        std::memcpy(ram.data() + pa, buf, len);
        return true;
    }
};

// Records every mapping and routes accesses to the mapped device.
struct FakeBus final : Bus {
    struct Window {
        uint32_t base, size;
        Device* dev;
    };
    std::vector<Window> windows;
    void map(uint32_t base, uint32_t size, Device& dev) override { windows.push_back({base, size, &dev}); }
    const Window* find(uint32_t pa) const {
        for (const Window& w : windows)
            if (pa >= w.base && pa - w.base < w.size) return &w;
        return nullptr;
    }
    uint32_t read(uint32_t pa, unsigned size = 4) {
        const Window* w = find(pa);
        return w ? w->dev->read(pa - w->base, size) : 0xDEADBEEF;
    }
    void write(uint32_t pa, uint32_t value, unsigned size = 4) {
        if (const Window* w = find(pa)) w->dev->write(pa - w->base, value, size);
    }
};

}  // namespace qsim::devtest
