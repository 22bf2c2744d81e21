// The SoC's two-port SATA host controller, a function on the internal SATA
// bridge (bus 1), with a disk or CD-ROM drive on each port.
//
// Not an AHCI controller: each port has a window of 0x100 bytes in BAR 5
// (port p at 0x100 * p) holding an SFF taskfile block of 32-bit spaced
// shadow registers, an SFF-8038i bus-master DMA engine with a PRD table,
// the SATA status and control registers, and PHY/power control words:
//
//   0x00 data (16-bit PIO)          0x30 BMDMA command (bit 0 start, bit 3 to memory)
//   0x04 error / feature            0x32 BMDMA status (0 active, 1 ERR, 2 INTR; w1c)
//   0x08 count   0x0C LBA low       0x34 PRD table address
//   0x10 LBA mid 0x14 LBA high      0x40 SStatus, 0x44 SError (w1c), 0x48 SControl
//   0x18 device                     0x80 0x84 0x88 0xE0 0xF0 PHY/power words
//   0x1C status / command           0x8C PHY command register (window 0)
//   0x20 alternate status / control 0xB0 0xB8 command queue (unused: read 0)
//
// The count, LBA and feature registers keep the current and the previous
// byte: a 16-bit write sets both (previous in the high byte), a byte write
// shifts the current byte into the previous one; reads give the current
// byte low and the previous one high.  Reading status clears the device's
// interrupt request, reading the alternate status does not.
//
// The PHY command register starts one access of a PHY's 16-bit registers
// (bits 15-0: 0x2000 + reg writes bits 31-16, 0x4000 + reg reads them into
// bits 31-16) and reads back with bit 15 set when done; PHY register 7
// selects the port's PHY (1 << port) and reads back with bit 15 = PLL
// locked.  A PHY brought up with bit 4 of its register 8 set runs its link
// at 1.5 Gbps, else at 3.0 Gbps.
//
// The link follows SControl: DET 1 (COMRESET) or 4 (offline) drop it; DET
// going back to 0 brings it up a little later when a drive is attached and
// the PHY is powered (bit 25 of word 0x80 clear), and the drive then sends
// its signature.  Hot-plug events set SError bits 16 and 26 and raise the
// interrupt until they are cleared.  The interrupt line (both ports OR-ed)
// is: the device's interrupt request with nIEN clear, or a hot-plug SError.
#pragma once

#include "../board.h"
#include "../sata/disk.h"
#include "pci.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsim::dev {

// What the controller sees of the bus it sits on.
class SataHostBus {
public:
    virtual ~SataHostBus() = default;
    virtual Cycle now() const = 0;
    virtual uint64_t hz() const = 0;
    virtual void set_irq(bool asserted) = 0;
    virtual bool dma_read(uint32_t addr, void* buf, uint32_t len) = 0;
    virtual bool dma_write(uint32_t addr, const void* buf, uint32_t len) = 0;
};

class SataController {
public:
    static constexpr uint32_t kBarSize = 0x1000;
    static constexpr int kPorts = 2;

    // Opens the images the options name; throws std::runtime_error or
    // std::invalid_argument with a message for the user.
    SataController(const SataOptions& opts, SataHostBus& bus, RunControl& run);
    ~SataController();

    uint32_t read(uint32_t offset, unsigned size);
    void write(uint32_t offset, uint32_t value, unsigned size);
    Cycle next_event() const;
    void advance(Cycle now);
    Cycle read_changes_at(uint32_t offset) const;

    void validate_fault(const std::string& text) const;
    void inject(const std::string& text);
    static std::string fault_help();
    void flush();

    bool has_drives() const;
    sata::Drive* drive(int port);
    bool irq() const { return irq_; }

    struct Fault;
    struct Port;

private:
    Port& port(int p) { return *ports_[static_cast<size_t>(p)]; }
    Fault parse_fault(const std::string& text) const;
    void update_irq();
    void catch_up();
    bool pll_unlocked() const;

    SataHostBus& bus_;
    RunControl& run_;
    std::array<std::unique_ptr<Port>, kPorts> ports_;
    uint16_t phy_select_ = 0;
    uint32_t phy_cmd_ = 0x8000;
    std::vector<Fault> faults_;
    uint64_t writes_ = 0;  // write commands seen, for power cuts
    bool irq_ = false;
    bool dead_ = false;    // the power was cut
};

// The controller as the function behind the internal SATA bridge: BAR 5
// (4 KB) holds the two port windows, INTA is its interrupt.  Its
// configuration space as the kernel's PCI core sees it is the kernel's own
// (the platform code emulates it); this one only places BAR 5 and gates
// memory decoding and bus mastering.
class SataFunction final : public PciFunction, private SataHostBus {
public:
    SataFunction(const SataOptions& opts, RunControl& run);

    uint32_t bar_read(int bar, uint32_t offset, unsigned size) override;
    void bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override { return ctl_->next_event(); }
    void advance(Cycle now) override { ctl_->advance(now); }
    Cycle read_changes_at(int bar, uint32_t offset) const override {
        return bar == 5 ? ctl_->read_changes_at(offset) : kNever;
    }

    SataController& controller() { return *ctl_; }

private:
    Cycle now() const override { return port_ ? port_->now() : 0; }
    uint64_t hz() const override { return port_ ? port_->hz() : 270'000'000; }
    void set_irq(bool asserted) override {
        if (port_) port_->set_intx(1, asserted);
    }
    bool dma_read(uint32_t addr, void* buf, uint32_t len) override { return port_ && port_->dma_read(addr, buf, len); }
    bool dma_write(uint32_t addr, const void* buf, uint32_t len) override {
        return port_ && port_->dma_write(addr, buf, len);
    }

    std::unique_ptr<SataController> ctl_;
};

}  // namespace qsim::dev
