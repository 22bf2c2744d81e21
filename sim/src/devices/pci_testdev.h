// A PCI test function for the external bus (--pci-test-device): a type-0
// header with BARs that size correctly, an interrupt pin, a capability list
// (power management with a soft reset on the way back from D3hot, and VPD
// with its flag handshake), a register block with a doorbell interrupt and
// a copying DMA engine, a RAM window and an expansion ROM.  Other kinds
// carry the faults that enumeration must survive.
//
// Registers (BAR 0, 4 KB of memory; BAR 1, 256 ports, shows the same):
//   0x00 id (0x7E570001)      0x04 scratch
//   0x08 status, write 1s to clear: bit 0 doorbell, 1 DMA done, 2 DMA error
//   0x0C interrupt enable (bits as status); INTA = status & enable
//   0x10 doorbell: any write sets status bit 0
//   0x14 wake: any write sets PME_Status in the power-management registers
//   0x20 DMA source, 0x24 DMA destination (bus addresses), 0x28 length
//   0x2C DMA command: 1 copies length bytes from source to destination by
//        bus-master cycles (bus mastering must be on); done after a delay
//   0x30 DMA busy          0x34 completed transfers
//   0x38 a 93C46 serial EEPROM's pins: bit 0 chip select, 1 clock, 2 data
//        in (written); bit 3 data out (read).  Word n holds 0x5A00 + n,
//        word 0 the device id.
// BAR 2 (64-bit, prefetchable): 64 KB of RAM.  ROM: 32 KB holding one 16 KB
// image.
#pragma once

#include "eeprom93cx6.h"
#include "pci.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qsim::dev {

class PciTestFunction final : public PciFunction {
public:
    enum class Kind {
        Basic,        // the function described above
        Multi,        // function 0 of a multi-function device (Basic otherwise)
        Second,       // the other function of a Multi device: INTB, device 0x7E58
        CapLoop,      // a capability list whose entry points to itself
        BadBar,       // BARs that size to nonsense, too large and 64-bit beyond 4 GB
        BadHeader,    // header type 0x7F
        BridgeClass,  // a type-0 header with the PCI bridge class
    };
    static constexpr uint16_t kVendor = 0x1E9B, kDevice = 0x7E57;
    static constexpr uint32_t kClass = 0x0B4000;
    static constexpr uint32_t kIdValue = 0x7E570001;
    static constexpr uint32_t kRamSize = 0x10000, kRomSize = 0x8000, kVpdSize = 256;
    static constexpr uint8_t kPmCap = 0x40, kVpdCap = 0x48;

    // "basic", "multi", "caploop", "badbar", "badhdr", "bridgeclass".
    static bool parse_kind(const std::string& text, Kind& kind);
    static const char* kind_help();

    // Another identity the function presents, for exercising the kernel's
    // per-device fixups: "id=VVVV:DDDD", "class=CCCCCC", "rev=N",
    // "subsys=VVVV:DDDD" and "cfg=OFF:BYTE" (a byte of the device-specific
    // registers, also made writable), separated by commas.
    struct Identity {
        std::optional<uint16_t> vendor, device;
        std::optional<uint32_t> class_code;
        std::optional<uint8_t> revision;
        std::optional<uint16_t> ss_vendor, ss_device;
        std::vector<std::pair<uint8_t, uint8_t>> bytes;
    };
    // Empty text gives an empty identity; on an error, `error` says what.
    static bool parse_identity(const std::string& text, Identity& id, std::string& error);

    explicit PciTestFunction(Kind kind, const Identity& identity = {});

    uint32_t config_read(uint32_t where) override;
    void config_write(uint32_t where, uint32_t value, uint32_t mask) override;
    bool decodes(PciSpace space, uint32_t addr, int& bar, uint32_t& offset) const override;
    uint32_t bar_read(int bar, uint32_t offset, unsigned size) override;
    void bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override;
    void advance(Cycle now) override;

    Kind kind() const { return kind_; }
    uint32_t power_state() const;

private:
    uint32_t reg_read(uint32_t offset) const;
    void reg_write(uint32_t offset, uint32_t value);
    void update_irq();
    void soft_reset();

    Kind kind_;
    // Registers.
    uint32_t scratch_ = 0, status_ = 0, enable_ = 0;
    uint32_t dma_src_ = 0, dma_dst_ = 0, dma_len_ = 0, dma_count_ = 0;
    Cycle dma_done_at_ = kNever;
    bool irq_ = false;
    std::vector<uint8_t> ram_, rom_, vpd_;
    Eeprom93cx6 eeprom_;
    uint32_t eeprom_pins_ = 0;
    // VPD: the flag value an operation in flight will leave, and when.
    Cycle vpd_done_at_ = kNever;
    uint16_t vpd_addr_ = 0;
};

}  // namespace qsim::dev
