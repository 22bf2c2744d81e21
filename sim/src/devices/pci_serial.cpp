/*
 * Implements a PCI card with one 16550A UART behind BAR 0, in five guises that differ in ids,
 * class, BAR type and register layout. The constructor fixes the configuration space for the
 * chosen kind, and from then on BAR accesses go through uart_offset, which turns a BAR offset into
 * the UART model's 4-byte spacing or says that no register is there. The UART's interrupt comes
 * back through IntxLine, which passes it to the card's port as INTA. Accesses that hit no register
 * are answered here and never reach the UART.
 */
#include "pci_serial.h"

namespace qsim::dev {

namespace {
struct KindName {
    const char* name;
    PciSerialCard::Kind kind;
};
constexpr KindName kKinds[] = {
    {"quickmanage", PciSerialCard::Kind::QuickManage},
    {"oxsemi", PciSerialCard::Kind::OxSemi},
    {"modem", PciSerialCard::Kind::Modem},
    {"tornado", PciSerialCard::Kind::Tornado},
    {"netmos", PciSerialCard::Kind::NetMos},
};
constexpr uint32_t kTornadoUart = 0x1000, kTornadoSignature = 0x07000200;
constexpr uint32_t kSerial16550Class = 0x070002, kModemClass = 0x070300;
}  // namespace

bool PciSerialCard::parse_kind(const std::string& text, Kind& kind) {
    for (const KindName& k : kKinds)
        if (text == k.name) {
            // kind is written only on an exact, case-sensitive match, so a caller's default
            // survives a failed parse.
            kind = k.kind;
            return true;
        }
    return false;
}

const char* PciSerialCard::kind_help() {
    return "                          quickmanage  ids 1e9b:7c51, a 16550A in a 256-byte memory BAR,\n"
           "                                       registers 4 bytes apart (the default)\n"
           "                          oxsemi       ids 1522:0100 (subsystem 1522:2100), a 16550A\n"
           "                                       in an 8-byte I/O BAR\n"
           "                          modem        ids 1e9b:7c52, class 070300 only, a 64-byte I/O\n"
           "                                       BAR with one 16550A at its start\n"
           "                          tornado      ids 1415:c15d, a 16 KB memory BAR reporting one\n"
           "                                       port, a 16550A at 0x1000\n"
           "                          netmos       ids 9710:9900, class 070000, subsystem a000:a000:\n"
           "                                       an ambiguous port count, refused by the kernel\n";
}

PciSerialCard::PciSerialCard(Kind kind, const Clock& clock, SerialSink* tx)
    : PciFunction("pci-serial"), kind_(kind), intx_(), uart_("pci-serial", 0, clock, intx_, tx) {
    // set_source follows this pointer, which has no initialiser, so it must be set before the UART
    // first moves its line.
    intx_.card = this;
    if (kind == Kind::QuickManage) {
        cfg_.set_ids(0x1E9B, 0x7C51, kSerial16550Class, 1);
        cfg_.set_subsystem(0x1E9B, 0x0001);
        cfg_.add_bar(0, BarKind::Mem32, 0x100);
        // The remote-management part takes up to 1024 bytes at a time.
        uart_.set_tx_buffer(1024);
    } else if (kind == Kind::OxSemi) {
        cfg_.set_ids(0x1522, 0x0100, kSerial16550Class, 1);
        cfg_.set_subsystem(0x1522, 0x2100);
        cfg_.add_bar(0, BarKind::Io, 8);
    } else if (kind == Kind::Modem) {
        cfg_.set_ids(0x1E9B, 0x7C52, kModemClass, 1);
        cfg_.set_subsystem(0x1E9B, 0x0001);
        cfg_.add_bar(0, BarKind::Io, 64);
    } else if (kind == Kind::Tornado) {
        cfg_.set_ids(0x1415, 0xC15D, kSerial16550Class, 1);
        cfg_.set_subsystem(0x1415, 0xC15D);
        cfg_.add_bar(0, BarKind::Mem32, 0x4000);
    } else {
        cfg_.set_ids(0x9710, 0x9900, 0x070000, 1);
        cfg_.set_subsystem(0xA000, 0xA000);
        cfg_.add_bar(0, BarKind::Io, 8);
    }
    cfg_.set_interrupt_pin(1);
    // Comes last, once ids, BAR and interrupt pin are all in place.
    cfg_.save_defaults();
}

void PciSerialCard::IntxLine::set_source(int, bool asserted) {
    // Line changes are dropped while the card has no port. The UART's source number is ignored
    // because the card has one interrupt, pin 1.
    if (card->port_) card->port_->set_intx(1, asserted);
}

// The line status register, number 5, sits at 0x14 for quickmanage, 0x1005 for tornado and 5 for
// the others; all three give reg = 0x14. On false reg stays unset and must not be used.
bool PciSerialCard::uart_offset(int bar, uint32_t offset, uint32_t& reg) const {
    if (bar != 0) return false;
    if (kind_ == Kind::Tornado) {
        if (offset < kTornadoUart || offset >= kTornadoUart + 8) return false;
        reg = (offset - kTornadoUart) * 4;
        return true;
    }
    if (kind_ == Kind::QuickManage) {
        if (offset >= 0x20) return false;
        reg = offset;
    } else {
        if (offset >= 8) return false;
        reg = offset * 4;
    }
    return true;
}

uint32_t PciSerialCard::bar_read(int bar, uint32_t offset, unsigned size) {
    uint32_t reg;
    if (!uart_offset(bar, offset, reg)) {
        // The tornado card's identification: the signature word, then the
        // number of ports in byte 4.
        if (kind_ == Kind::Tornado && bar == 0 && offset < 8) {
            // Both words form one 64-bit value, so a read may start at any of the eight bytes: a
            // 4-byte read at 4 gives 1, a byte read at 1 gives 0x02.
            const uint64_t words = kTornadoSignature | uint64_t{1} << 32;
            // Four-byte reads get their own branch because shifting a 32-bit value by 32 is
            // undefined.
            const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
            return static_cast<uint32_t>(words >> (offset * 8)) & mask;
        }
        // Nothing answers in the rest of the modem card's window.
        return kind_ == Kind::Modem && bar == 0 ? (size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1) : 0;
    }
    // A byte-wide port: wider reads see the one register only.
    if (byte_wide()) return uart_.read(reg, 1);
    return uart_.read(reg, size);
}

void PciSerialCard::bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) {
    uint32_t reg;
    if (!uart_offset(bar, offset, reg)) return;
    if (byte_wide())
        uart_.write(reg, value & 0xFF, 1);
    else
        uart_.write(reg, value, size);
}

Cycle PciSerialCard::read_changes_at(int bar, uint32_t offset) const {
    uint32_t reg;
    // Outside the registers bar_read returns constants, so a read there can never change.
    if (!uart_offset(bar, offset, reg)) return kNever;
    return uart_.read_changes_at(reg);
}

}  // namespace qsim::dev
