// One NOR flash chip as its pins see it: every bus cycle is a read or a
// write of one datum of the chip's current width (8 bits, or 16 for a
// 16-bit chip not in byte mode) at a byte address inside the chip.  The
// command decoders follow the published CFI command sets 0002 and 0001;
// programs, erases and suspensions take emulated time, during which reads
// return status instead of data.
//
// The chip's cells live in the bank's image; a CellView maps the chip's
// byte addresses to the image bytes of its data lanes.
#pragma once

#include "../device.h"
#include "kinds.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qsim::nor {

struct CellView {
    uint8_t* base = nullptr;  // the chip set's first image byte
    uint32_t bank_width = 1;  // bytes per bus word
    uint32_t lane = 0;        // the chip's first byte inside a bus word
    uint32_t width = 1;       // the chip's bytes per bus word
    uint8_t& at(uint32_t addr) const { return base[addr / width * bank_width + lane + addr % width]; }
};

enum class OpKind { Program, Erase };

// What an injected fault does to an operation that starts.
struct Outcome {
    enum class Kind { Normal, Stuck, Fail, Vpp } kind = Kind::Normal;
    Cycle stuck_for = kNever;  // Stuck: how long the operation then takes
};

// Asked as each program or erase starts, with the chip's byte range it
// touches.
using FaultCheck = std::function<Outcome(OpKind, uint32_t lo, uint32_t hi)>;

class Chip {
public:
    virtual ~Chip() = default;
    // addr is a byte address inside the chip, aligned to the width.
    virtual uint16_t read(uint32_t addr) = 0;
    virtual void write(uint32_t addr, uint16_t value) = 0;
    virtual bool busy() = 0;
    // Power lost and back: operations end unfinished, command state is
    // forgotten, and chips that lock at power-up lock every block.
    virtual void power_cycle() { lock_bits_.assign(lock_bits_.size(), kind_.powerup_lock); }

    const ChipKind& kind() const { return kind_; }
    unsigned width() const { return width_; }
    bool locked(uint32_t addr) const;

    // A chip of the kind's command set; width is 1 (byte mode) or 2.
    static std::unique_ptr<Chip> make(const ChipKind& kind, CellView cells, unsigned width, const Clock& clock,
                                      const Timing& timing, FaultCheck check);

protected:
    Chip(const ChipKind& kind, CellView cells, unsigned width, const Clock& clock, const Timing& timing,
         FaultCheck check);

    // The address bits a 16-bit chip decodes commands from: A-1 is the
    // byte select in byte mode.
    uint32_t word_addr(uint32_t addr) const { return kind_.x16 ? addr >> 1 : addr; }
    uint16_t array(uint32_t addr) const;
    void program_cells(uint32_t addr, uint16_t value);
    void erase_cells(uint32_t start, uint32_t size);
    uint16_t query_datum(uint32_t addr) const;
    // One byte in byte mode, the whole word otherwise.
    uint16_t narrow(uint32_t addr, uint16_t word) const {
        if (width_ == 2) return word;
        return (addr & 1) ? 0 : word & 0xFF;
    }
    Cycle after_us(uint64_t us) const;
    Outcome check(OpKind op, uint32_t lo, uint32_t hi) const { return check_ ? check_(op, lo, hi) : Outcome{}; }

    const ChipKind kind_;
    CellView cells_;
    unsigned width_;
    const Clock& clock_;
    Timing timing_;
    FaultCheck check_;
    std::vector<uint8_t> query_;
    std::vector<bool> lock_bits_;  // per block, in layout order
};

}  // namespace qsim::nor
