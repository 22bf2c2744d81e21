/*
 * Gathers an outgoing message byte by byte through BAR 0 and hands it to the addressed chip in one
 * call when the command register is written; a reply is fetched whole and then drained through the
 * same data register. The chips live on emulated time: a command first advances them to the
 * present cycle, and their lines, ANDed with the enable mask, drive one interrupt pin. Scripted
 * keys and textual chip descriptions come in by separate functions, which throw on malformed
 * numbers.
 */
#include "i2c_bridge.h"

#include <algorithm>
#include <stdexcept>

namespace qsim::dev {

namespace {
constexpr uint32_t kRegId = 0x00, kRegAddr = 0x04, kRegLen = 0x08, kRegData = 0x0C, kRegCmd = 0x10,
                   kRegStatus = 0x14, kRegLines = 0x18, kRegEnable = 0x1C, kRegChips = 0x40;
constexpr uint32_t kCmdWrite = 1, kCmdRead = 2, kCmdStop = 3;
constexpr uint32_t kStatusNak = 1;
constexpr uint32_t kAddrTen = 0x8000;
// Outgoing bytes beyond this are dropped silently, and a read length is clamped to it.
constexpr size_t kMaxMessage = 4096;

// Gyroscope registers.
constexpr uint8_t kSmplrtDiv = 0x15, kIntCfg = 0x17, kXoutH = 0x1D, kPwrMgm = 0x3E;
}  // namespace

// ---- Gyroscope -----------------------------------------------------------

Mpu3050Chip::Mpu3050Chip(uint16_t addr, uint8_t id, uint64_t hz) : addr_(addr), hz_(hz) {
    regs_[0x00] = id;
    regs_[kPwrMgm] = 0x40;  // asleep after power-up
}

// The first byte sets the register pointer and the rest go to successive registers: {0x15, 9, 1}
// stores 9 at 0x15 and 1 at 0x16. The pointer is 8 bits wide and wraps from 0xFF to 0.
bool Mpu3050Chip::write(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (i == 0) {
            ptr_ = data[0];
            continue;
        }
        uint8_t reg = ptr_++;
        regs_[reg] = data[i];
        // The reset bit does not stay set: the register then reads 0, without the sleep bit it had
        // at power-up.
        if (reg == kPwrMgm && (data[i] & 0x80)) regs_[kPwrMgm] = 0;  // reset
        if (reg == kIntCfg || reg == kSmplrtDiv) schedule();
    }
    return true;
}

bool Mpu3050Chip::read(uint8_t* data, size_t len) {
    bool outputs = false;
    for (size_t i = 0; i < len; i++) {
        // Touching any one of the six output bytes is enough to drop the data-ready line. The test
        // looks at the pointer before the read below moves it on.
        if (ptr_ >= kXoutH && ptr_ < kXoutH + 6) outputs = true;
        data[i] = regs_[ptr_++];
    }
    if (outputs) ready_ = false;
    return true;
}

void Mpu3050Chip::schedule() {
    // Disabling stops further samples but leaves a raised data-ready line up until the outputs are
    // read.
    if (!(regs_[kIntCfg] & 1)) {
        next_sample_ = kNever;
        return;
    }
    // A deadline already pending is kept, so a new divider counts only from the sample after it.
    // With divider 9 and a 1 MHz clock the first sample is due 10 * 1000 cycles after now_.
    if (next_sample_ == kNever) next_sample_ = now_ + (regs_[kSmplrtDiv] + 1u) * (hz_ / 1000);
}

void Mpu3050Chip::advance(Cycle now) {
    now_ = now;
    // Takes one sample for each period that has ended, so a late call still numbers them
    // correctly; the registers keep only the last.
    while (next_sample_ <= now) {
        samples_++;
        const int16_t v[3] = {static_cast<int16_t>(samples_), static_cast<int16_t>(-static_cast<int32_t>(samples_)),
                              static_cast<int16_t>(1000 + samples_)};
        // The high byte goes to the lower register. Sample 1 has Z = 1001 = 0x03E9, stored as 0x03
        // at 0x21 and 0xE9 at 0x22.
        for (int i = 0; i < 3; i++) {
            regs_[kXoutH + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v[i]) >> 8);
            regs_[kXoutH + 2 * i + 1] = static_cast<uint8_t>(v[i]);
        }
        ready_ = true;
        next_sample_ += (regs_[kSmplrtDiv] + 1u) * (hz_ / 1000);
    }
}

// ---- Infra-red receiver --------------------------------------------------

bool IrReceiverChip::read(uint8_t* data, size_t len) {
    uint8_t reply[3] = {0, 0, 0};
    if (!keys_.empty()) {
        uint16_t key = keys_.front();
        keys_.pop_front();
        // The toggle flips once per key, which lets a reader tell a second press of the same key
        // from a repeat. The first key 0x0d11 has device 13 and code 17 and gives 0xED, 0x44.
        toggle_ = !toggle_;
        unsigned dev = (key >> 8) & 0x1f, code = key & 0x7f;
        bool range = code < 64;  // codes 64-127 are sent with the range bit clear
        reply[0] = static_cast<uint8_t>(0x80 | (range ? 0x40 : 0) | (toggle_ ? 0x20 : 0) | dev);
        reply[1] = static_cast<uint8_t>((code & 0x3f) << 2);
    }
    for (size_t i = 0; i < len; i++) data[i] = i < 3 ? reply[i] : 0;
    return true;
}

bool IrReceiverChip::action(const std::string& what) {
    // Returning false lets the bridge offer the text to its next chip; a bad number after the
    // prefix throws instead.
    if (what.rfind("key=", 0) != 0) return false;
    size_t used = 0;
    unsigned long key = std::stoul(what.substr(4), &used, 0);
    if (used != what.size() - 4 || key > 0x1f7f) throw std::invalid_argument("i2c: bad key \"" + what + "\"");
    keys_.push_back(static_cast<uint16_t>(key));
    return true;
}

// ---- Bridge --------------------------------------------------------------

PciI2cBridge::PciI2cBridge() : PciFunction("i2c-bridge") {
    cfg_.set_ids(kVendor, kDevice, 0x0C0500);  // serial bus, SMBus
    cfg_.add_bar(0, BarKind::Mem32, 0x1000);
    cfg_.set_interrupt_pin(1);
    cfg_.save_defaults();
}

void PciI2cBridge::add_chip(std::unique_ptr<I2cChip> chip) {
    if (chips_.size() >= kLines) throw std::invalid_argument("--i2c-chip: at most 8 chips");
    // chip_at() returns the first match, so a second chip at the same address could not be
    // reached.
    for (const auto& c : chips_)
        if (c->address() == chip->address()) throw std::invalid_argument("--i2c-chip: two chips at one address");
    chips_.push_back(std::move(chip));
}

bool PciI2cBridge::action(const std::string& what) {
    for (const auto& c : chips_)
        if (c->action(what)) return true;
    return false;
}

I2cChip* PciI2cBridge::chip_at(uint16_t addr) const {
    for (const auto& c : chips_)
        if (c->address() == addr) return c.get();
    return nullptr;
}

uint32_t PciI2cBridge::lines() const {
    uint32_t l = 0;
    for (size_t i = 0; i < chips_.size(); i++)
        if (chips_[i]->irq()) l |= 1u << i;
    return l;
}

// Tells the port only about changes of level, so it can be called freely after anything that may
// move a chip's line or the enable mask.
void PciI2cBridge::update_irq() {
    bool level = (lines() & enable_) != 0;
    if (level != irq_ && port_) port_->set_intx(1, level);
    irq_ = level;
}

uint32_t PciI2cBridge::bar_read(int bar, uint32_t offset, unsigned size) {
    (void)size;
    if (bar != 0) return 0xFFFFFFFF;
    switch (offset) {
    case kRegId: return kIdValue;
    case kRegAddr: return addr_;
    case kRegLen: return read_len_;
    // Each read takes one byte, whatever the access size; past the end the position stays put.
    case kRegData: return in_pos_ < in_.size() ? in_[in_pos_++] : 0xFF;
    case kRegStatus: return status_;
    case kRegLines: return lines();
    case kRegEnable: return enable_;
    default: break;
    }
    if (offset >= kRegChips && offset < kRegChips + 4 * kLines) {
        // Lines without a chip read 0. A gyroscope at address 0x68 reads 0x00018068.
        size_t n = (offset - kRegChips) / 4;
        if (n >= chips_.size()) return 0;
        return chips_[n]->address() | 0x8000u | static_cast<uint32_t>(chips_[n]->kind()) << 16;
    }
    return 0;
}

void PciI2cBridge::bar_write(int bar, uint32_t offset, uint32_t value, unsigned size) {
    if (bar != 0) return;
    // The data register takes the low byte of an access of any size; the other registers ignore
    // writes that are not four bytes wide.
    if (offset == kRegData) {
        if (out_.size() < kMaxMessage) out_.push_back(static_cast<uint8_t>(value));
        return;
    }
    if (size != 4) return;
    switch (offset) {
    case kRegAddr: addr_ = value & (0x3FF | kAddrTen); break;
    case kRegLen: read_len_ = value < 1 ? 1 : value > kMaxMessage ? kMaxMessage : value; break;
    case kRegEnable: enable_ = value & ((1u << kLines) - 1); break;
    case kRegCmd: {
        // The chips see the command at the present time.
        if (port_) advance(port_->now());
        // Ten-bit targets are the chips' seven-bit addresses only when the
        // address says so; no chip here answers a ten-bit address.
        I2cChip* chip = (addr_ & kAddrTen) ? nullptr : chip_at(static_cast<uint16_t>(addr_ & 0x3FF));
        if (value == kCmdWrite) {
            // A missing chip and one that refuses look the same in the status. The bytes are
            // discarded either way, so the next message starts empty.
            status_ = chip && chip->write(out_.data(), out_.size()) ? 0 : kStatusNak;
            out_.clear();
        } else if (value == kCmdRead) {
            // Filled beforehand, so that a read nobody answers yields 0xFF bytes of the requested
            // length.
            in_.assign(read_len_, 0xFF);
            in_pos_ = 0;
            status_ = chip && chip->read(in_.data(), in_.size()) ? 0 : kStatusNak;
        } else if (value == kCmdStop) {
            // Drops bytes queued but not sent; the status and the last read message stay.
            out_.clear();
        }
        break;
    }
    default: break;
    }
    update_irq();
}

Cycle PciI2cBridge::next_event() const {
    Cycle next = kNever;
    for (const auto& c : chips_) next = std::min(next, c->next_event());
    return next;
}

void PciI2cBridge::advance(Cycle now) {
    for (const auto& c : chips_) c->advance(now);
    update_irq();
}

// ---- Chip descriptions ---------------------------------------------------

std::unique_ptr<I2cChip> make_i2c_chip(const std::string& desc, uint64_t hz) {
    std::string kind = desc.substr(0, desc.find(','));
    // Address 0 doubles as the mark of an unknown kind.
    unsigned long addr = kind == "mpu3050" ? 0x68 : kind == "ir" ? 0x18 : 0;
    unsigned long id = 0x69;
    if (!addr) throw std::invalid_argument("--i2c-chip: no chip kind \"" + kind + "\" (mpu3050, ir)");
    size_t pos = kind.size();
    // pos rests on the comma before the next item, or at the end when there is none, so a bare
    // "ir" skips the loop.
    while (pos < desc.size()) {
        size_t next = desc.find(',', pos + 1);
        std::string item = desc.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        unsigned long* target = key == "addr" ? &addr : (key == "id" && kind == "mpu3050") ? &id : nullptr;
        if (!target || eq == std::string::npos) throw std::invalid_argument("--i2c-chip: bad setting \"" + item + "\"");
        size_t used = 0;
        *target = std::stoul(item.substr(eq + 1), &used, 0);
        // std::stoul stops at the first character it cannot use, so "0x68z" is caught only by this
        // length check.
        if (used != item.size() - eq - 1) throw std::invalid_argument("--i2c-chip: bad number in \"" + item + "\"");
        pos = next == std::string::npos ? desc.size() : next;
    }
    // Checked before the casts below, which would cut a larger number down to one that looks
    // valid.
    if (addr < 0x08 || addr > 0x77 || id > 0xFF) throw std::invalid_argument("--i2c-chip: address or id out of range");
    if (kind == "mpu3050") return std::make_unique<Mpu3050Chip>(static_cast<uint16_t>(addr), static_cast<uint8_t>(id), hz);
    return std::make_unique<IrReceiverChip>(static_cast<uint16_t>(addr));
}

}  // namespace qsim::dev
