/*
 * Keeps a function's 256 configuration bytes beside two masks that say what the bus may do to each
 * bit. The model's own setters go past the masks, while write() obeys them. The setup calls fill
 * in bytes, masks and BAR sizes together, and decode() later combines the sizes with the addresses
 * the kernel has programmed. Setup has to be finished before save_defaults(), because reset()
 * restores just the bytes copied there and leaves masks and sizes alone.
 */
#include "pci.h"

#include <stdexcept>

namespace qsim::dev {

using namespace pcicfg;

// Built from bytes, low byte first, so the layout doesn't depend on the host; the offset wraps at
// 256.
uint16_t PciConfigSpace::get16(uint32_t off) const {
    return static_cast<uint16_t>(get8(off) | get8(off + 1) << 8);
}

uint32_t PciConfigSpace::get32(uint32_t off) const {
    return uint32_t{get16(off)} | uint32_t{get16(off + 2)} << 16;
}

void PciConfigSpace::set16(uint32_t off, uint16_t v) {
    set8(off, static_cast<uint8_t>(v));
    set8(off + 1, static_cast<uint8_t>(v >> 8));
}

void PciConfigSpace::set32(uint32_t off, uint32_t v) {
    set16(off, static_cast<uint16_t>(v));
    set16(off + 2, static_cast<uint16_t>(v >> 16));
}

void PciConfigSpace::set_writable(uint32_t off, uint32_t bits, unsigned width) {
    // Replaces the mask bytes rather than adding to them, so a second call for the same register
    // discards the first.
    for (unsigned i = 0; i < width; ++i) wmask_[(off + i) & 0xFF] = static_cast<uint8_t>(bits >> (8 * i));
}

void PciConfigSpace::set_w1c(uint32_t off, uint32_t bits, unsigned width) {
    for (unsigned i = 0; i < width; ++i) w1c_[(off + i) & 0xFF] = static_cast<uint8_t>(bits >> (8 * i));
}

uint32_t PciConfigSpace::read(uint32_t where) const { return get32(where & 0xFC); }

void PciConfigSpace::write(uint32_t where, uint32_t value, uint32_t mask) {
    where &= 0xFC;
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t o = where + i;
        const auto m = static_cast<uint8_t>(mask >> (8 * i));
        const auto v = static_cast<uint8_t>(value >> (8 * i));
        uint8_t b = bytes_[o];
        // Plain bits change where both the cycle's mask and the write mask allow it; all others
        // keep their old value.
        b = static_cast<uint8_t>((b & ~(m & wmask_[o])) | (v & m & wmask_[o]));
        // A written one clears the bit and a written zero leaves it. Command and status share a
        // dword, so writing the command with zeros above it loses no status.
        b = static_cast<uint8_t>(b & ~(v & m & w1c_[o]));
        bytes_[o] = b;
    }
}

void PciConfigSpace::set_ids(uint16_t vendor, uint16_t device, uint32_t class_code, uint8_t revision) {
    set16(kVendor, vendor);
    set16(kVendor + 2, device);
    // The class takes the upper three bytes: class 0x010601 with revision 1 is stored as
    // 0x01060101.
    set32(kClassRev, class_code << 8 | revision);
    // Command: I/O, memory, bus master, MWI, parity, SERR, INTx disable.
    set_writable(kCommand, 0x0557, 2);
    set_w1c(kStatus, 0xF900, 2);
    set_writable(kCacheLine, 0xFFFF, 2);  // cache line size and latency timer
    set_writable(kIntLine, 0xFF, 1);
}

void PciConfigSpace::set_subsystem(uint16_t vendor, uint16_t device) {
    set16(kSubsystem, vendor);
    set16(kSubsystem + 2, device);
}

void PciConfigSpace::set_interrupt_pin(uint8_t pin) { set8(kIntPin, pin); }

void PciConfigSpace::add_bar(int n, BarKind kind, uint32_t size) {
    const bool wide = kind == BarKind::Mem64 || kind == BarKind::Mem64Pref;
    // size & (size - 1) is nonzero unless size is a power of two. A 64-bit BAR can't start at 5,
    // as its upper half would need a sixth register.
    if (n < 0 || n > 5 || (wide && n > 4) || size == 0 || (size & (size - 1)) ||
        size < (kind == BarKind::Io ? 4u : 16u))
        throw std::invalid_argument("bad BAR description");
    const uint32_t off = kBar0 + 4 * static_cast<uint32_t>(n);
    uint32_t type = 0;
    switch (kind) {
    case BarKind::Io: type = 0x1; break;
    case BarKind::Mem32: type = 0x0; break;
    case BarKind::Mem32Pref: type = 0x8; break;
    case BarKind::Mem64: type = 0x4; break;
    case BarKind::Mem64Pref: type = 0xC; break;
    }
    set32(off, type);
    // The size and type bits stay read-only, which is what answers the sizing write: a 4 KB Mem32
    // BAR written with all ones reads back 0xFFFFF000.
    set_writable(off, ~(size - 1) & (kind == BarKind::Io ? ~3u : ~0xFu));
    bars_[static_cast<size_t>(n)] = {kind, size};
    if (wide) {
        set32(off + 4, 0);
        set_writable(off + 4, 0xFFFFFFFF);
    }
}

void PciConfigSpace::add_rom(uint32_t size) {
    if (size < 2048 || (size & (size - 1))) throw std::invalid_argument("bad ROM size");
    set32(kRom, 0);
    // Bit 0 is the ROM's own enable, so it is writable along with the address bits.
    set_writable(kRom, (~(size - 1) & 0xFFFFF800u) | 1u);
    bars_[6] = {BarKind::Mem32, size};
}

uint8_t PciConfigSpace::add_capability(uint8_t id, uint8_t length) {
    const uint8_t off = next_cap_;
    // next_cap_ is one byte: a capability that ends at 0x100 wraps it to 0, and the test against
    // 0x40 then refuses the next one.
    if (off < 0x40 || off + length > 0x100) throw std::invalid_argument("no room for a capability");
    set8(off, id);
    set8(off + 1, 0);
    if (last_cap_)
        set8(last_cap_ + 1u, off);
    else
        set8(kCapPtr, off);
    set16(kStatus, get16(kStatus) | kStatusCapList);
    last_cap_ = off;
    // Rounds up to a dword: 10 bytes at 0x40 put the next capability at 0x4C.
    next_cap_ = static_cast<uint8_t>((off + length + 3) & ~3);
    return off;
}

// The lowest index wins when ranges overlap, so a BAR goes before the ROM. The outputs are set
// only on success.
bool PciConfigSpace::decode(PciSpace space, uint32_t addr, int& bar, uint32_t& offset) const {
    const bool io = space == PciSpace::Io;
    if (io ? !io_enabled() : !mem_enabled()) return false;
    for (int n = 0; n < 7; ++n) {
        const Bar& b = bars_[static_cast<size_t>(n)];
        if (!b.size || (b.kind == BarKind::Io) != io) continue;
        uint32_t base;
        if (n == 6) {
            const uint32_t reg = get32(kRom);
            if (!(reg & 1)) continue;
            base = reg & 0xFFFFF800u;
        } else {
            const uint32_t off = kBar0 + 4 * static_cast<uint32_t>(n);
            base = get32(off) & (io ? ~3u : ~0xFu);
            // A 64-bit BAR placed above 4 GB decodes nothing here.
            if ((b.kind == BarKind::Mem64 || b.kind == BarKind::Mem64Pref) && get32(off + 4)) continue;
        }
        base &= ~(b.size - 1);
        // The unsigned subtraction checks both ends at once: an address below base wraps to a huge
        // value and fails.
        if (addr - base < b.size) {
            bar = n;
            offset = addr - base;
            return true;
        }
    }
    return false;
}

}  // namespace qsim::dev
