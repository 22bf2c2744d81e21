/*
 * Models a PCI function for exercising a kernel's PCI code: well-formed kinds with registers, RAM,
 * ROM, power management and VPD, and kinds whose configuration space is deliberately odd. The
 * constructor builds the configuration space, applies the identity overrides and then saves the
 * result as the state that soft_reset returns to. Register writes only arm DMA, and configuration
 * writes only arm VPD, by setting a completion time; next_event reports the earlier one and
 * advance does the work when it is due. Whatever changes the status, the enable bits or the
 * command register must end in update_irq, which alone drives the interrupt line.
 */
#include "pci_testdev.h"

#include <algorithm>
#include <cstring>

namespace qsim::dev {

using namespace pcicfg;

namespace {

struct KindName {
    const char* name;
    PciTestFunction::Kind kind;
};
// Kind::Second has no entry, so parse_kind cannot select it by name.
constexpr KindName kKinds[] = {
    {"basic", PciTestFunction::Kind::Basic},         {"multi", PciTestFunction::Kind::Multi},
    {"caploop", PciTestFunction::Kind::CapLoop},     {"badbar", PciTestFunction::Kind::BadBar},
    {"badhdr", PciTestFunction::Kind::BadHeader},    {"bridgeclass", PciTestFunction::Kind::BridgeClass},
};

// These offsets hold in both BAR 0 and BAR 1, which reach the same registers.
constexpr uint32_t kRegId = 0x00, kRegScratch = 0x04, kRegStatus = 0x08, kRegEnable = 0x0C;
constexpr uint32_t kRegDoorbell = 0x10, kRegWake = 0x14;
constexpr uint32_t kRegDmaSrc = 0x20, kRegDmaDst = 0x24, kRegDmaLen = 0x28, kRegDmaCmd = 0x2C;
constexpr uint32_t kRegDmaBusy = 0x30, kRegDmaCount = 0x34, kRegEeprom = 0x38;
constexpr uint32_t kEepromCs = 1, kEepromClk = 2, kEepromDi = 4, kEepromDo = 8;

std::vector<uint16_t> eeprom_words() {
    // 64 words match the 6 address bits given to the EEPROM model in the constructor. Word 0 holds
    // the device id, and each other word tells its own address, so word 5 reads 0x5A05.
    std::vector<uint16_t> w(64);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(0x5A00 + i);
    w[0] = PciTestFunction::kDevice;
    return w;
}
// Bits of both the status and the enable register; the mask 7 in reg_write covers exactly these
// three.
constexpr uint32_t kDoorbell = 1, kDmaDone = 2, kDmaError = 4;
// Bounds the buffer that advance allocates for a transfer.
constexpr uint32_t kMaxDma = 1u << 20;

constexpr uint16_t kPmcsrNoSoftReset = 0x0008, kPmeEnable = 0x0100, kPmeStatus = 0x8000;
constexpr uint32_t kBadBar3Value = 0x12345670;

std::vector<uint8_t> make_rom() {
    std::vector<uint8_t> rom(PciTestFunction::kRomSize);
    // The pattern makes a misplaced byte visible; the header fields below overwrite parts of it.
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 7);
    rom[0] = 0x55;
    rom[1] = 0xAA;
    rom[24] = 0x1C;  // the data structure
    rom[25] = 0;
    std::memcpy(&rom[0x1C], "PCIR", 4);
    rom[0x1C + 4] = static_cast<uint8_t>(PciTestFunction::kVendor);
    rom[0x1C + 5] = static_cast<uint8_t>(PciTestFunction::kVendor >> 8);
    rom[0x1C + 6] = static_cast<uint8_t>(PciTestFunction::kDevice);
    rom[0x1C + 7] = static_cast<uint8_t>(PciTestFunction::kDevice >> 8);
    rom[0x1C + 16] = 32;  // 16 KB in 512-byte units
    rom[0x1C + 17] = 0;
    rom[0x1C + 21] = 0x80;  // the last image
    return rom;
}

// An identifier string, a read-only section with part and serial numbers and
// the checksum, then the end tag.
std::vector<uint8_t> make_vpd() {
    std::vector<uint8_t> v;
    const std::string id = "Drelm PCI test function";
    v.push_back(0x82);
    v.push_back(static_cast<uint8_t>(id.size()));
    v.push_back(0);
    v.insert(v.end(), id.begin(), id.end());
    std::vector<uint8_t> ro;
    // Appends a two-letter keyword, a one-byte length and the data, so data must stay under 256
    // bytes.
    auto field = [&](const char* kw, const std::string& data) {
        ro.push_back(static_cast<uint8_t>(kw[0]));
        ro.push_back(static_cast<uint8_t>(kw[1]));
        ro.push_back(static_cast<uint8_t>(data.size()));
        ro.insert(ro.end(), data.begin(), data.end());
    };
    field("PN", "QT-0001 ");
    field("SN", "00000042");
    // The checksum field declares one byte of data, which is pushed only after the sum is known.
    ro.push_back('R');
    ro.push_back('V');
    ro.push_back(1);
    v.push_back(0x90);
    // The extra 1 counts the checksum byte still to come: two fields of 11 bytes and the 3-byte RV
    // header make 25, so the length is 26.
    v.push_back(static_cast<uint8_t>(ro.size() + 1));
    v.push_back(0);
    v.insert(v.end(), ro.begin(), ro.end());
    uint8_t sum = 0;
    for (uint8_t b : v) sum = static_cast<uint8_t>(sum + b);
    // Makes all bytes from the first tag through this one add up to 0 modulo 256: a sum of 0x37
    // gives 0xC9.
    v.push_back(static_cast<uint8_t>(-sum));
    v.push_back(0x78);
    // Pads with zeros to the full size, since advance wraps addresses at kVpdSize and indexes
    // without a further check.
    v.resize(PciTestFunction::kVpdSize, 0);
    return v;
}

}  // namespace

bool PciTestFunction::parse_kind(const std::string& text, Kind& kind) {
    for (const KindName& k : kKinds)
        if (text == k.name) {
            kind = k.kind;
            return true;
        }
    return false;
}

const char* PciTestFunction::kind_help() {
    return "                          basic        ids 1e9b:7e57, class 0b4000, INTA, BARs 0-2, ROM,\n"
           "                                       power management and VPD (the default)\n"
           "                          multi        basic as function 0 of a multi-function device,\n"
           "                                       with function 2 (1e9b:7e58, INTB)\n"
           "                          caploop      a capability list that points to itself\n"
           "                          badbar       a 64-bit BAR of 8 GB, a 1 GB BAR, a BAR that\n"
           "                                       ignores the sizing write\n"
           "                          badhdr       header type 7f\n"
           "                          bridgeclass  a type-0 header with the PCI bridge class\n"
           "                          KIND may be followed by ,id=VVVV:DDDD ,class=CCCCCC ,rev=N\n"
           "                          ,subsys=VVVV:DDDD and ,cfg=OFF:BYTE (hexadecimal; OFF 40-ff,\n"
           "                          made writable): another identity for the kernel's fixups\n";
}

PciTestFunction::PciTestFunction(Kind kind, const Identity& identity)
    : PciFunction(kind == Kind::Second ? "pci-test-fn2" : "pci-test"), kind_(kind), eeprom_(6, eeprom_words()) {
    const bool second = kind == Kind::Second;
    cfg_.set_ids(kVendor, second ? kDevice + 1 : kDevice, kind == Kind::BridgeClass ? 0x060400 : kClass, 1);
    cfg_.set_subsystem(kVendor, 0x0001);
    cfg_.set_interrupt_pin(second ? 2 : 1);
    switch (kind) {
    case Kind::Basic:
    case Kind::Multi:
    case Kind::Second: {
        // Bit 7 of the header type marks a multi-function device; without it a kernel normally
        // stops probing after function 0.
        if (kind == Kind::Multi) cfg_.set_header_type(0x80);
        cfg_.add_bar(0, BarKind::Mem32, 0x1000);
        cfg_.add_bar(1, BarKind::Io, 0x100);
        cfg_.add_bar(2, BarKind::Mem64Pref, kRamSize);
        cfg_.add_rom(kRomSize);
        // power_state and config_write look for the capabilities at the fixed offsets kPmCap and
        // kVpdCap, so adding, resizing or reordering capabilities here must keep these two in
        // place.
        const uint8_t pm = cfg_.add_capability(0x01, 8);
        // Version 3, D1 and D2, PME# from D0 and D3hot.
        cfg_.set16(pm + 2u, 0x4E03);
        cfg_.set_writable(pm + 4u, kPmeEnable | 0x0003, 2);  // PME enable, power state
        // The guest clears PME status by writing a one; the wake register sets it.
        cfg_.set_w1c(pm + 4u, kPmeStatus, 2);
        const uint8_t vpd = cfg_.add_capability(0x03, 8);
        // The address with its flag bit, and the data word below, are plain writable storage;
        // config_write notices a write to the address and starts the operation.
        cfg_.set_writable(vpd + 2u, 0xFFFF, 2);
        cfg_.set_writable(vpd + 4u, 0xFFFFFFFF);
        ram_.resize(kRamSize);
        rom_ = make_rom();
        vpd_ = make_vpd();
        break;
    }
    case Kind::CapLoop:
        cfg_.add_bar(0, BarKind::Mem32, 0x1000);
        cfg_.add_bar(1, BarKind::Io, 0x100);
        cfg_.set8(0x40, 0x09);
        // The next pointer of the capability at 0x40 is 0x40 again, so a walk that does not limit
        // its steps never ends.
        cfg_.set8(0x41, 0x40);
        cfg_.set8(kCapPtr, 0x40);
        // Without the capability-list bit a kernel would not follow the pointer at all.
        cfg_.set16(kStatus, kStatusCapList);
        break;
    case Kind::BadBar:
        // BAR 0/1: a 64-bit BAR whose upper half sizes to 8 GB.
        cfg_.add_bar(0, BarKind::Mem64, 16);
        // No address bit of the lower half can be set, and the upper half keeps all but bit 0.
        // Sizing thus reads back 0xFFFFFFFE00000000 as the address mask, whose two's complement is
        // 0x200000000, or 8 GB.
        cfg_.set_writable(kBar0, 0);
        cfg_.set_writable(kBar0 + 4, 0xFFFFFFFE);
        cfg_.add_bar(2, BarKind::Mem32, 0x40000000);  // larger than the whole window
        cfg_.add_bar(4, BarKind::Mem32, 0x1000);       // BAR 3 is answered in config_read
        break;
    case Kind::BadHeader:
        cfg_.set_header_type(0x7F);
        cfg_.add_bar(0, BarKind::Mem32, 0x1000);
        break;
    case Kind::BridgeClass:
        cfg_.add_bar(0, BarKind::Mem32, 0x1000);
        break;
    }
    // Overrides come after the kind's own setup so that they win, and before save_defaults so that
    // a soft reset keeps them.
    if (identity.vendor) cfg_.set16(pcicfg::kVendor, *identity.vendor);
    if (identity.device) cfg_.set16(pcicfg::kVendor + 2, *identity.device);
    if (identity.class_code) {
        // The 24-bit class code sits above the revision byte: 0x0B4000 stores 0x00 here and 0x0B40
        // in the two bytes above.
        cfg_.set8(kClassRev + 1, static_cast<uint8_t>(*identity.class_code));
        cfg_.set16(kClassRev + 2, static_cast<uint16_t>(*identity.class_code >> 8));
    }
    if (identity.revision) cfg_.set8(kClassRev, *identity.revision);
    // ss_device is read without a check, so whoever fills an Identity must set both halves, as
    // parse_identity does.
    if (identity.ss_vendor) cfg_.set_subsystem(*identity.ss_vendor, *identity.ss_device);
    // Applied in order, so for a repeated offset the last value stays.
    for (const auto& [off, value] : identity.bytes) {
        cfg_.set8(off, value);
        cfg_.set_writable(off, 0xFF, 1);
    }
    cfg_.save_defaults();
}

namespace {

bool parse_hex(const std::string& text, uint32_t max, uint32_t& value) {
    // Ten characters leave room for a 0x prefix and eight digits.
    if (text.empty() || text.size() > 10) return false;
    size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used, 16);
    } catch (const std::exception&) {
        return false;
    }
    // stoul stops quietly at the first character that is not a hex digit, so "12zz" is caught by
    // the length it used. value is written only on success.
    if (used != text.size() || v > max) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// "A:B" with both halves hexadecimal.
bool parse_pair(const std::string& text, uint32_t max_a, uint32_t max_b, uint32_t& a, uint32_t& b) {
    const size_t colon = text.find(':');
    // An empty half fails in parse_hex. If only the second half is bad, a has already been set.
    return colon != std::string::npos && parse_hex(text.substr(0, colon), max_a, a) &&
           parse_hex(text.substr(colon + 1), max_b, b);
}

}  // namespace

// Handles the comma-separated items in order, and an empty text succeeds without changing id. On
// false, id may already hold settings from this and earlier items, so it should not be used.
bool PciTestFunction::parse_identity(const std::string& text, Identity& id, std::string& error) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        // Steps over the comma, or past the end after the last item, which ends the loop. A
        // trailing comma is accepted, while a doubled one yields an empty item and fails.
        pos = end + 1;
        const size_t eq = item.find('=');
        // Without an equals sign the whole item becomes the key and the value is empty, which the
        // hex parsers refuse.
        const std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        uint32_t a = 0, b = 0;
        // Stays false for an unknown key, so that ends in the same error as a bad value.
        bool ok = false;
        if (key == "id") {
            ok = parse_pair(val, 0xFFFF, 0xFFFF, a, b);
            id.vendor = static_cast<uint16_t>(a);
            id.device = static_cast<uint16_t>(b);
        } else if (key == "subsys") {
            ok = parse_pair(val, 0xFFFF, 0xFFFF, a, b);
            id.ss_vendor = static_cast<uint16_t>(a);
            id.ss_device = static_cast<uint16_t>(b);
        } else if (key == "class") {
            ok = parse_hex(val, 0xFFFFFF, a);
            id.class_code = a;
        } else if (key == "rev") {
            ok = parse_hex(val, 0xFF, a);
            id.revision = static_cast<uint8_t>(a);
        } else if (key == "cfg") {
            // Only the device-specific registers: the header stays consistent.
            ok = parse_pair(val, 0xFF, 0xFF, a, b) && a >= 0x40;
            id.bytes.emplace_back(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
        }
        if (!ok) {
            error = "bad setting \"" + item + "\" (id=VVVV:DDDD, class=CCCCCC, rev=N, subsys=VVVV:DDDD, cfg=OFF:BYTE "
                    "with OFF 40-ff, all hexadecimal)";
            return false;
        }
    }
    return true;
}

uint32_t PciTestFunction::power_state() const {
    // A function without the power management capability counts as always in D0 and so keeps
    // decoding its BARs.
    return cfg_.get8(kPmCap) == 0x01 ? cfg_.get16(kPmCap + 4) & 3u : 0;
}

uint32_t PciTestFunction::config_read(uint32_t where) {
    // BAR 3 gives this constant whatever was written, so a sizing write seems to have no effect.
    if (kind_ == Kind::BadBar && (where & 0xFC) == kBar0 + 12) return kBadBar3Value;
    return cfg_.read(where);
}

void PciTestFunction::config_write(uint32_t where, uint32_t value, uint32_t mask) {
    where &= 0xFC;
    const bool has_pm = cfg_.get8(kPmCap) == 0x01;
    const bool has_vpd = cfg_.get8(kVpdCap) == 0x03;
    // Taken before the write, because the reset below depends on the change from state 3 to 0 and
    // not on the new value alone.
    const uint32_t old_state = power_state();
    cfg_.write(where, value, mask);
    if (has_pm && where == kPmCap + 4u && old_state == 3 && power_state() == 0 &&
        !(cfg_.get16(kPmCap + 4) & kPmcsrNoSoftReset)) {
        soft_reset();  // D3hot to D0 without No_Soft_Reset: back to power-on state
        // The reset has already cancelled the timers and updated the interrupt, so nothing below
        // is needed.
        return;
    }
    // The VPD address and flag are the upper half of this dword; a write that touches only the id
    // and next pointer starts nothing.
    if (has_vpd && where == kVpdCap && (mask & 0xFFFF0000u)) {
        // A new VPD operation: the flag says which; it completes a little later.
        vpd_addr_ = static_cast<uint16_t>(cfg_.get16(kVpdCap + 2) & 0x7FFF);
        // The delay of 500 cycles lets the guest see the operation unfinished, so it has to poll
        // the flag. Starting another one before that replaces the address and restarts the delay.
        vpd_done_at_ = port_ ? port_->now() + 500 : 0;
        // Without a port there is no clock to wait for, so the operation completes at once.
        if (!port_) advance(0);
    }
    // The command register holds the INTx disable bit, which can raise or drop the line while the
    // status stays the same.
    if (where == kCommand) update_irq();
}

// A transfer in progress is dropped without a done or error bit. RAM, VPD contents, EEPROM state
// and the DMA count are kept. update_irq must follow the clearing so that an asserted line is
// released.
void PciTestFunction::soft_reset() {
    cfg_.reset();
    scratch_ = status_ = enable_ = 0;
    dma_src_ = dma_dst_ = dma_len_ = 0;
    dma_done_at_ = vpd_done_at_ = kNever;
    update_irq();
}

bool PciTestFunction::decodes(PciSpace space, uint32_t addr, int& bar, uint32_t& offset) const {
    // Only configuration cycles reach a function outside D0.
    return power_state() == 0 && PciFunction::decodes(space, addr, bar, offset);
}

// Reading has no side effects, which bar_write relies on when it fetches the old value for a
// narrow write. Write-only registers such as the doorbell read 0.
uint32_t PciTestFunction::reg_read(uint32_t offset) const {
    switch (offset) {
    case kRegId: return kIdValue;
    case kRegScratch: return scratch_;
    case kRegStatus: return status_;
    case kRegEnable: return enable_;
    case kRegDmaSrc: return dma_src_;
    case kRegDmaDst: return dma_dst_;
    case kRegDmaLen: return dma_len_;
    case kRegDmaBusy: return dma_done_at_ != kNever;
    case kRegDmaCount: return dma_count_;
    case kRegEeprom: return eeprom_pins_ | (eeprom_.data_out() ? kEepromDo : 0);
    default: return 0;
    }
}

void PciTestFunction::reg_write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case kRegScratch: scratch_ = value; break;
    // Writing a one clears that bit; zeros leave bits alone.
    case kRegStatus: status_ &= ~value; break;
    case kRegEnable: enable_ = value & 7; break;
    // Any value rings it, zero included.
    case kRegDoorbell: status_ |= kDoorbell; break;
    case kRegWake: {
        const uint32_t pmcsr = kPmCap + 4;
        if (cfg_.get8(kPmCap) == 0x01) cfg_.set16(pmcsr, cfg_.get16(pmcsr) | kPmeStatus);
        break;
    }
    case kRegDmaSrc: dma_src_ = value; break;
    case kRegDmaDst: dma_dst_ = value; break;
    // An over-long request is cut, not refused: 0x200000 reads back as 0x100000.
    case kRegDmaLen: dma_len_ = std::min(value, kMaxDma); break;
    case kRegEeprom:
        eeprom_pins_ = value & (kEepromCs | kEepromClk | kEepromDi);
        eeprom_.set_pins(value & kEepromCs, value & kEepromClk, value & kEepromDi);
        break;
    case kRegDmaCmd:
        // Any other value, a command during a running transfer, or one without a port is ignored.
        // A 4096-byte transfer takes 2000 + 1024 = 3024 cycles. Source, destination and length are
        // not latched here: advance uses what the registers hold at completion.
        if (value == 1 && dma_done_at_ == kNever && port_)
            dma_done_at_ = port_->now() + 2000 + dma_len_ / 4;
        break;
    default: break;
    }
    update_irq();
}

uint32_t PciTestFunction::bar_read(int bar, uint32_t offset, unsigned size) {
    const uint32_t lanes = size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
    auto bytes = [&](const std::vector<uint8_t>& mem) {
        uint32_t v = 0;
        // Bytes past the end read as zero, as does the whole BAR in a kind that left the vector
        // empty.
        for (unsigned i = 0; i < size && offset + i < mem.size(); ++i) v |= uint32_t{mem[offset + i]} << (8 * i);
        return v;
    };
    switch (bar) {
    case 0:
    // The register is shifted so that the addressed byte comes first; a read running past the end
    // of its dword gets zeros there and not the next register.
    case 1: return (reg_read(offset & ~3u) >> (8 * (offset & 3))) & lanes;
    case 2: return bytes(ram_);
    case 6: return bytes(rom_);
    default: return lanes;
    }
}

void PciTestFunction::bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) {
    if (bar == 0 || bar == 1) {
        // Narrow writes merge into the register.
        const uint32_t at = offset & ~3u;
        const unsigned shift = 8 * (offset & 3);
        const uint32_t mask = (size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1) << shift;
        // Writing 0xAB as one byte at 0x06 has mask 0x00FF0000, so a scratch value of 0x11223344
        // becomes 0x11AB3344. The status register merges with 0 instead, because its old ones
        // would be written back and clear bits the guest did not address.
        const uint32_t old = at == kRegStatus ? 0 : reg_read(at);
        reg_write(at, (old & ~mask) | ((value << shift) & mask));
    } else if (bar == 2) {
        // Bytes past the end of the RAM are dropped, and writes to the ROM match no branch at all.
        for (unsigned i = 0; i < size && offset + i < ram_.size(); ++i)
            ram_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

Cycle PciTestFunction::next_event() const { return std::min(dma_done_at_, vpd_done_at_); }

void PciTestFunction::advance(Cycle now) {
    if (dma_done_at_ <= now) {
        // Disarmed first, so the transfer runs once and the busy register reads 0 again.
        dma_done_at_ = kNever;
        std::vector<uint8_t> buf(dma_len_);
        // The whole source is read before anything is written, so overlapping ranges copy
        // correctly. If the read fails the write is not tried.
        const bool ok = port_ && port_->dma_read(dma_src_, buf.data(), dma_len_) &&
                        port_->dma_write(dma_dst_, buf.data(), dma_len_);
        status_ |= ok ? kDmaDone : kDmaError;
        // Counts failed transfers as well as good ones.
        ++dma_count_;
        update_irq();
    }
    if (vpd_done_at_ <= now) {
        vpd_done_at_ = kNever;
        const uint16_t areg = cfg_.get16(kVpdCap + 2);
        // Rounds down to a dword and wraps at the VPD size: address 6 uses bytes 4 to 7. Staying
        // inside vpd_ needs kVpdSize to be a multiple of 4.
        const uint32_t at = (vpd_addr_ & ~3u) % kVpdSize;
        if (areg & 0x8000) {  // a write: store the data, then clear the flag
            const uint32_t d = cfg_.get32(kVpdCap + 4);
            for (unsigned i = 0; i < 4; ++i) vpd_[at + i] = static_cast<uint8_t>(d >> (8 * i));
            cfg_.set16(kVpdCap + 2, areg & 0x7FFF);
        } else {  // a read: fetch the data, then set the flag
            uint32_t d = 0;
            // The byte at the lowest address goes into the lowest bits, the same order the write
            // branch uses.
            for (unsigned i = 0; i < 4; ++i) d |= uint32_t{vpd_[at + i]} << (8 * i);
            cfg_.set32(kVpdCap + 4, d);
            cfg_.set16(kVpdCap + 2, areg | 0x8000);
        }
    }
}

// Recomputes everything from the current state, so calling it again without a change does nothing.
void PciTestFunction::update_irq() {
    const bool pending = (status_ & enable_) != 0;
    uint16_t st = cfg_.get16(kStatus);
    // The status bit shows a pending interrupt even while INTx is disabled; the disable bit holds
    // back only the line.
    st = pending ? st | kStatusIntx : st & ~kStatusIntx;
    cfg_.set16(kStatus, st);
    const bool level = pending && !(cfg_.command() & kCmdIntxDisable);
    // The port hears only of changes in level. irq_ follows even without a port.
    if (level != irq_) {
        irq_ = level;
        if (port_) port_->set_intx(cfg_.get8(kIntPin), level);
    }
}

}  // namespace qsim::dev
