// A PCI serial card for the external bus (--pci-serial): one 16550A UART
// behind BAR 0, its interrupt on INTA.  Two card kinds:
//   quickmanage  the SoC maker's remote-management serial function
//                (1e9b:7c51, class 070002): a 256-byte memory BAR, the
//                registers four bytes apart, a 1024-byte transmit buffer;
//   oxsemi       a one-port card (1522:0100, subsystem 1522:2100, class
//                070002): an 8-byte I/O BAR, the registers byte by byte;
//   modem        a modem card known only by its class (1e9b:7c52, class
//                070300): a 64-byte I/O BAR, as if for eight ports, with
//                the UART in its first eight bytes and nothing behind the
//                rest (reads 0xff);
//   tornado      a PCI Express card that reports its own port count
//                (1415:c15d): a 16 KB memory BAR whose first word reads
//                0x07000200 and whose byte 4 says one port, the UART byte
//                by byte at 0x1000;
//   netmos       a card known by its class (9710:9900, class 070000,
//                subsystem a000:a000) whose port count the subsystem does
//                not give: the kernel must leave it alone.
// The UART is the board's own model, so line rate, FIFOs and interrupts
// behave as they do on the SoC's ports.
#pragma once

#include "pci.h"
#include "uart.h"

#include <string>
#include <string_view>

namespace qsim::dev {

class PciSerialCard final : public PciFunction {
public:
    enum class Kind { QuickManage, OxSemi, Modem, Tornado, NetMos };

    // "quickmanage", "oxsemi", "modem", "tornado" or "netmos".
    static bool parse_kind(const std::string& text, Kind& kind);
    static const char* kind_help();

    // tx may be null: transmitted bytes are then dropped.
    PciSerialCard(Kind kind, const Clock& clock, SerialSink* tx);

    uint32_t bar_read(int bar, uint32_t offset, unsigned size) override;
    void bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) override;
    Cycle next_event() const override { return uart_.next_event(); }
    void advance(Cycle now) override { uart_.advance(now); }
    Cycle read_changes_at(int bar, uint32_t offset) const override;

    void push_input(std::string_view bytes) { uart_.push_input(bytes); }
    Kind kind() const { return kind_; }

private:
    // The UART's interrupt line is the card's INTA.
    struct IntxLine final : IrqSink {
        PciSerialCard* card;
        void set_source(int, bool asserted) override;
    };

    // Offset of a register in the UART model's 4-byte spacing, or none.
    bool uart_offset(int bar, uint32_t offset, uint32_t& reg) const;
    bool byte_wide() const { return kind_ != Kind::QuickManage; }

    Kind kind_;
    IntxLine intx_;
    Uart16550 uart_;
};

}  // namespace qsim::dev
