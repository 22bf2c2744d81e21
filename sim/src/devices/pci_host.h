// The SoC's two PCI host bridges.
//
// ExternalPciBridge: the PCI 2.3 bridge of bus 0.  Its control block at
// 0x10000200 holds plain words except 0x214, which sizes and places the
// window through which bus masters reach SDRAM; configuration cycles go
// through the address (+4) and data (+8) registers at 0xF0600000
// (address = slot << 11 | function << 8 | register); the CPU reaches PCI
// memory 1:1 through 0xD0000000-0xEFFFFFFF and PCI I/O port x + 0x400
// through 0xF0000000 + x.  An empty slot reads all ones and ignores writes.
// INTA-D of each slot are wired to level-2 sources 33-35 as the board has
// them (a DOCSIS board, VLB_BOARDNAME "QNL9362...", is wired differently).
// Bus masters see memory through the SDRAM window with the bus translation:
// bus addresses below 0x10000000 are physical, 0x10000000-0x3FFFFFFF are
// physical - 0x10000000, from 0x40000000 physical - 0x20000000.
//
// SataPciBridge: the internal "PCI-X" bridge of bus 1 with one function,
// the SATA controller.  Its control block at 0x10500200 holds plain words
// and the configuration address (+8) and data (+0xC) registers of that
// function; the function's BARs decode in 0x10510000-0x1051FFFF; its
// interrupt is source 42 and its bus-master addresses are physical.  Without
// a function the configuration registers are a plain store.
#pragma once

#include "../board.h"
#include "pci.h"

#include <array>
#include <memory>
#include <vector>

namespace qsim::dev {

class ExternalPciBridge final {
public:
    static constexpr uint32_t kControl = 0x10000200, kControlSize = 0x70;
    static constexpr uint32_t kCfgWindow = 0xF0600000, kCfgWindowSize = 0x0C;
    static constexpr uint32_t kMemWindow = 0xD0000000, kMemWindowSize = 0x20000000;
    static constexpr uint32_t kIoWindow = 0xF0000000, kIoWindowSize = 0x00600000;
    static constexpr uint32_t kIoPortBase = 0x400;  // the port at kIoWindow
    static constexpr uint32_t kSdramWindowReg = 0x14;

    // `window_mb` is the size of the SDRAM window, a power of two.
    ExternalPciBridge(uint32_t window_mb, bool docsis_wiring, Clock& clock, IrqSink& irqs, PhysicalMemory& mem);
    ~ExternalPciBridge();

    void attach(PciFunction& fn, int slot, int function = 0);

    Device& control() { return control_; }
    Device& config_regs() { return config_; }
    Device& mem_window() { return mem_; }
    Device& io_window() { return io_; }

    // The level-2 source INT<pin> of a slot is wired to, or 0.
    int irq_of(int slot, int pin) const;
    // Bus address to physical; false when a master cycle there would abort.
    bool bus_to_phys(uint32_t bus, uint32_t len, uint32_t& phys) const;

private:
    class Port;
    struct Attached {
        PciFunction* fn;
        int slot, function;
        std::unique_ptr<Port> port;
        unsigned pins = 0;  // asserted pins, bit 0 = INTA
    };

    class Control final : public Device {
    public:
        explicit Control(ExternalPciBridge& b) : b_(b) {}
        const char* name() const override { return "pci23-bridge"; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;
        Cycle next_event() const override;
        void advance(Cycle now) override;

    private:
        ExternalPciBridge& b_;
    };
    class Config final : public Device {
    public:
        explicit Config(ExternalPciBridge& b) : b_(b) {}
        const char* name() const override { return "pci23-config"; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;

    private:
        ExternalPciBridge& b_;
    };
    class Window final : public Device {
    public:
        Window(ExternalPciBridge& b, PciSpace space) : b_(b), space_(space) {}
        const char* name() const override { return space_ == PciSpace::Io ? "pci23-io" : "pci23-mem"; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;
        Cycle read_changes_at(uint32_t offset) const override;

    private:
        uint32_t bus_address(uint32_t offset) const;
        ExternalPciBridge& b_;
        PciSpace space_;
    };

    PciFunction* function_at(int slot, int function) const;
    const Attached* claim(PciSpace space, uint32_t addr, int& bar, uint32_t& offset) const;
    void set_pin(Attached& a, int pin, bool asserted);
    void update_lines();

    uint32_t window_size_;
    bool docsis_;
    Clock& clock_;
    IrqSink& irqs_;
    PhysicalMemory& mem_phys_;
    std::array<uint32_t, kControlSize / 4> words_{};
    uint32_t window_base_ = 0;
    uint32_t config_address_ = 0;
    std::vector<Attached> functions_;
    Control control_{*this};
    Config config_{*this};
    Window mem_{*this, PciSpace::Memory};
    Window io_{*this, PciSpace::Io};
};

class SataPciBridge final {
public:
    static constexpr uint32_t kControl = 0x10500200, kControlSize = 0x20;
    static constexpr uint32_t kConfigAddress = 0x08, kConfigData = 0x0C;
    static constexpr uint32_t kWindow = 0x10510000, kWindowSize = 0x10000;
    static constexpr int kIrq = 42;

    SataPciBridge(Clock& clock, IrqSink& irqs, PhysicalMemory& mem);
    ~SataPciBridge();

    // The one function of bus 1.  Its BAR 5 starts out at 0x10510000 with
    // memory decoding on, as the boot firmware leaves it.
    void attach(PciFunction& fn);

    Device& control() { return control_; }
    Device& window() { return window_; }

private:
    class Port;
    class Control final : public Device {
    public:
        explicit Control(SataPciBridge& b) : b_(b) {}
        const char* name() const override { return "sata-bridge"; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;
        Cycle next_event() const override;
        void advance(Cycle now) override;

    private:
        SataPciBridge& b_;
    };
    class Window final : public Device {
    public:
        explicit Window(SataPciBridge& b) : b_(b) {}
        const char* name() const override { return "sata-window"; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;
        Cycle read_changes_at(uint32_t offset) const override;

    private:
        SataPciBridge& b_;
    };

    Clock& clock_;
    IrqSink& irqs_;
    PhysicalMemory& mem_phys_;
    std::array<uint32_t, kControlSize / 4> words_{};
    std::array<uint32_t, 64> store_{};  // configuration space while no function is attached
    PciFunction* fn_ = nullptr;
    std::unique_ptr<Port> port_;
    Control control_{*this};
    Window window_{*this};
};

}  // namespace qsim::dev
