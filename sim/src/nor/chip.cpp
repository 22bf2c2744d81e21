#include "chip.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qsim::nor {

namespace {

// Status bits of command set 0002 (read during an operation).
constexpr uint16_t kDq7 = 0x80, kDq6 = 0x40, kDq5 = 0x20, kDq3 = 0x08, kDq2 = 0x04, kDq1 = 0x02;
// Status-register bits of command set 0001.
constexpr uint8_t kSrReady = 0x80, kSrEraseSuspended = 0x40, kSrEraseError = 0x20, kSrProgramError = 0x10,
                  kSrVpp = 0x08, kSrLocked = 0x02;

size_t block_index(const ChipKind& kind, uint32_t addr) {
    size_t index = 0;
    uint32_t start = 0;
    for (const Region& r : kind.layout) {
        if (addr < start + r.blocks * r.size) return index + (addr - start) / r.size;
        start += r.blocks * r.size;
        index += r.blocks;
    }
    return index;
}

size_t block_count(const ChipKind& kind) {
    size_t n = 0;
    for (const Region& r : kind.layout) n += r.blocks;
    return n;
}

// A program or an erase in progress.
struct Op {
    enum class Kind { Program, Erase, ChipErase } kind = Kind::Program;
    Cycle done = 0;         // when it completes (kNever: only a reset ends it)
    Cycle limit = 0;        // when it should have completed (a stuck one shows DQ5 after it)
    Outcome::Kind fault = Outcome::Kind::Normal;
    uint32_t lo = 0, hi = 0;  // the cells it touches
    std::vector<std::pair<uint32_t, uint16_t>> data;
    uint16_t last = 0xFFFF;   // the last datum written
    bool contains(uint32_t addr) const { return addr >= lo && addr < hi; }
};

// Command set 0002.
class StandardChip final : public Chip {
public:
    using Chip::Chip;

    uint16_t read(uint32_t addr) override {
        settle();
        if (op_) return status(addr);
        if (mode_ == Mode::Abort) {
            toggle_ = !toggle_;
            return static_cast<uint16_t>((abort_last_ & kDq7 ? 0 : kDq7) | (toggle_ ? kDq6 : 0) | kDq1);
        }
        if (erase_ && erase_->contains(addr)) {
            // A suspended erase: its block shows status with DQ2 toggling.
            toggle_ = !toggle_;
            return static_cast<uint16_t>(kDq7 | (toggle_ ? kDq2 : 0));
        }
        switch (mode_) {
        case Mode::Autoselect: return narrow(addr, autoselect(word_addr(addr)));
        case Mode::Query: return query_datum(addr);
        case Mode::SecSi:
            if (addr < kSecSiSize) {
                uint16_t v = secsi(addr);
                if (width_ == 2) v = static_cast<uint16_t>(v | secsi(addr + 1) << 8);
                return v;
            }
            return array(addr);
        default: return array(addr);
        }
    }

    void write(uint32_t addr, uint16_t value) override {
        settle();
        const uint8_t cmd = static_cast<uint8_t>(value);
        const uint32_t wa = word_addr(addr);
        if (op_) {
            if (cmd == 0xB0 && op_->kind == Op::Kind::Erase && suspend_at_ == kNever && kind_.erase_suspend)
                suspend_at_ = after_us(timing_.suspend_us);
            else if (cmd == 0xF0 && clock_.now() >= op_->limit && op_->fault == Outcome::Kind::Stuck)
                op_.reset();  // a chip past its time limit takes a reset
            return;
        }
        switch (expect_) {
        case Expect::ProgramData:
            expect_ = Expect::Command;
            start_program({{addr, value}}, timing_.program_us);
            return;
        case Expect::BufferCount:
            if (kind_.block_of(addr).start != buf_block_ || uint32_t{value} + 1 > kind_.buffer / width_)
                return abort(value);
            buf_left_ = value + 1u;
            buf_.clear();
            expect_ = Expect::BufferData;
            return;
        case Expect::BufferData:
            if (kind_.block_of(addr).start != buf_block_ ||
                (!buf_.empty() && addr / kind_.buffer != buf_.front().first / kind_.buffer))
                return abort(value);
            buf_.emplace_back(addr, value);
            if (--buf_left_ == 0) expect_ = Expect::BufferConfirm;
            return;
        case Expect::BufferConfirm:
            expect_ = Expect::Command;
            if (cmd != 0x29 || kind_.block_of(addr).start != buf_block_) return abort(value);
            start_program(std::move(buf_), timing_.buffer_us);
            buf_.clear();
            return;
        case Expect::SecSiExit:
            expect_ = Expect::Command;
            if (cmd == 0x00) mode_ = Mode::Array;
            return;
        case Expect::Command: break;
        }

        if (unlock_ == 0) {
            if (cmd == 0xAA && (wa & 0x7FF) == 0x555) {
                unlock_ = 1;
            } else if (cmd == 0xF0 || cmd == 0xFF) {
                erase_setup_ = false;
                if (mode_ != Mode::Abort && mode_ != Mode::SecSi) mode_ = Mode::Array;
            } else if (query_entry(cmd, wa)) {
                mode_ = Mode::Query;
            } else if (cmd == 0x30 && erase_) {
                resume();
            }
            return;
        }
        if (unlock_ == 1) {
            unlock_ = cmd == 0x55 && (wa & 0x7FF) == 0x2AA ? 2 : 0;
            return;
        }
        unlock_ = 0;
        if (mode_ == Mode::Abort) {
            if (cmd == 0xF0) mode_ = Mode::Array;
            return;
        }
        if (erase_setup_) {
            erase_setup_ = false;
            if (erase_) return;  // no erase while one is suspended
            if (cmd == 0x30) {
                const ChipKind::Block b = kind_.block_of(addr);
                start_erase(Op::Kind::Erase, b.start, b.start + b.size, timing_.erase_us);
            } else if (cmd == 0x10 && (wa & 0x7FF) == 0x555 && timing_.chip_erase_us) {
                start_erase(Op::Kind::ChipErase, 0, kind_.size(), timing_.chip_erase_us);
            }
            return;
        }
        // The query command is taken after the unlock cycles as well.
        if (query_entry(cmd, wa)) {
            mode_ = Mode::Query;
            return;
        }
        if (cmd == 0x25 && kind_.buffer) {
            buf_block_ = kind_.block_of(addr).start;
            expect_ = Expect::BufferCount;
            return;
        }
        if ((wa & 0x7FF) != 0x555) return;
        switch (cmd) {
        case 0x90:
            if (mode_ == Mode::SecSi) expect_ = Expect::SecSiExit;
            else mode_ = Mode::Autoselect;
            break;
        case 0xA0: expect_ = Expect::ProgramData; break;
        case 0x80: erase_setup_ = true; break;
        case 0x88: mode_ = Mode::SecSi; break;
        case 0xF0: mode_ = Mode::Array; break;
        default: break;
        }
    }

    bool busy() override {
        settle();
        return op_.has_value() || erase_.has_value();
    }

    void power_cycle() override {
        Chip::power_cycle();
        mode_ = Mode::Array;
        expect_ = Expect::Command;
        unlock_ = 0;
        erase_setup_ = false;
        op_.reset();
        erase_.reset();
        suspend_at_ = kNever;
    }

private:
    enum class Mode { Array, Autoselect, Query, SecSi, Abort };
    enum class Expect { Command, ProgramData, BufferCount, BufferData, BufferConfirm, SecSiExit };
    static constexpr uint32_t kSecSiSize = 256;

    bool query_entry(uint8_t cmd, uint32_t wa) const {
        return cmd == 0x98 && (wa & 0xFF) == 0x55 && kind_.cfi && (mode_ == Mode::Array || mode_ == Mode::Autoselect);
    }

    static uint8_t secsi(uint32_t addr) { return addr < 16 ? static_cast<uint8_t>(0xA0 + addr) : 0xFF; }

    uint16_t autoselect(uint32_t wa) const {
        const std::vector<uint16_t>& ids = kind_.ids;
        switch (wa & 0xFF) {
        case 0x00: return kind_.mfr;
        case 0x01: return ids.empty() ? 0 : ids[0];
        case 0x0E: return ids.size() > 1 ? ids[1] : 0;
        case 0x0F: return ids.size() > 2 ? ids[2] : 0;
        default: return 0;
        }
    }

    uint16_t status(uint32_t addr) {
        toggle_ = !toggle_;
        uint16_t s = toggle_ ? kDq6 : 0;
        if (op_->kind == Op::Kind::Program) {
            if (!(op_->last & kDq7)) s |= kDq7;
        } else {
            s |= kDq3;
            if (toggle_ && (op_->kind == Op::Kind::ChipErase || op_->contains(addr))) s |= kDq2;
        }
        if (op_->fault == Outcome::Kind::Stuck && clock_.now() >= op_->limit) s |= kDq5;
        return s;
    }

    void start_program(std::vector<std::pair<uint32_t, uint16_t>> data, uint64_t us) {
        if (data.empty()) return;
        uint32_t lo = data.front().first, hi = lo;
        for (const auto& [a, v] : data) {
            // A suspended erase allows programs outside its block only.
            if (erase_ && (kind_.erase_suspend < 2 || erase_->contains(a))) return;
            lo = std::min(lo, a);
            hi = std::max(hi, a + width_);
        }
        Op op;
        op.kind = Op::Kind::Program;
        op.lo = lo;
        op.hi = hi;
        op.last = data.back().second;
        op.data = std::move(data);
        begin(op, OpKind::Program, us);
    }

    void start_erase(Op::Kind kind, uint32_t lo, uint32_t hi, uint64_t us) {
        Op op;
        op.kind = kind;
        op.lo = lo;
        op.hi = hi;
        begin(op, OpKind::Erase, us);
    }

    void begin(Op& op, OpKind what, uint64_t us) {
        const Outcome o = check(what, op.lo, op.hi);
        op.fault = o.kind;
        op.limit = after_us(us);
        op.done = o.kind == Outcome::Kind::Stuck
                      ? (o.stuck_for == kNever ? kNever : clock_.now() + o.stuck_for)
                      : op.limit;
        op_ = std::move(op);
        suspend_at_ = kNever;
    }

    void abort(uint16_t value) {
        expect_ = Expect::Command;
        mode_ = Mode::Abort;
        abort_last_ = value;
    }

    void resume() {
        Op op = std::move(*erase_);
        erase_.reset();
        op.done = op.done == kNever ? kNever : clock_.now() + op.done;  // done held the time left
        op.limit = std::max(op.limit, clock_.now());
        op_ = std::move(op);
    }

    void settle() {
        const Cycle now = clock_.now();
        if (!op_) return;
        if (op_->done <= std::min(now, suspend_at_)) {
            complete();
        } else if (suspend_at_ <= now) {
            // The erase stops; it keeps the time it still needs.
            Op op = std::move(*op_);
            op_.reset();
            op.done = op.done == kNever ? kNever : op.done - suspend_at_;
            erase_ = std::move(op);
            suspend_at_ = kNever;
        }
    }

    void complete() {
        Op op = std::move(*op_);
        op_.reset();
        suspend_at_ = kNever;
        const bool fails = op.fault == Outcome::Kind::Fail || op.fault == Outcome::Kind::Vpp;
        if (op.kind == Op::Kind::Program) {
            if (!fails)
                for (const auto& [a, v] : op.data) program_cells(a, v);
        } else {
            erase_cells(op.lo, op.hi - op.lo);
            if (fails) program_cells(op.lo, 0);  // a block left not quite erased
        }
    }

    Mode mode_ = Mode::Array;
    Expect expect_ = Expect::Command;
    int unlock_ = 0;
    bool erase_setup_ = false;
    bool toggle_ = false;
    std::optional<Op> op_;     // the running program or erase
    std::optional<Op> erase_;  // a suspended erase (done: the time it still needs)
    Cycle suspend_at_ = kNever;
    uint32_t buf_block_ = 0;
    unsigned buf_left_ = 0;
    std::vector<std::pair<uint32_t, uint16_t>> buf_;
    uint16_t abort_last_ = 0;
};

// Command set 0001.
class ExtendedChip final : public Chip {
public:
    using Chip::Chip;

    uint16_t read(uint32_t addr) override {
        settle();
        if (op_) return sr_;
        switch (read_) {
        case Read::Status: return sr_;
        case Read::Id: {
            const ChipKind::Block b = kind_.block_of(addr);
            switch (word_addr(addr - b.start)) {
            case 0: return narrow(addr, kind_.mfr);
            case 1: return narrow(addr, kind_.ids.empty() ? 0 : kind_.ids[0]);
            case 2: return narrow(addr, locked(addr) ? 1 : 0);
            default: return 0;
            }
        }
        case Read::Query: return query_datum(addr);
        case Read::Array: break;
        }
        return array(addr);
    }

    void write(uint32_t addr, uint16_t value) override {
        settle();
        const uint8_t cmd = static_cast<uint8_t>(value);
        if (op_) {
            if (cmd == 0xB0 && op_->kind == Op::Kind::Erase && suspend_at_ == kNever)
                suspend_at_ = after_us(timing_.suspend_us);
            return;  // reads show the status until the operation ends
        }
        const Expect expect = std::exchange(expect_, Expect::Command);
        switch (expect) {
        case Expect::ProgramData:
            return start_program({{addr, value}}, timing_.program_us);
        case Expect::EraseConfirm:
            read_ = Read::Status;
            if (cmd != 0xD0) {
                sr_ |= kSrEraseError | kSrProgramError;
                return;
            }
            if (locked(addr)) {
                sr_ |= kSrEraseError | kSrLocked;
                return;
            }
            return start_erase(addr);
        case Expect::LockConfirm:
            read_ = Read::Status;
            if (cmd == 0x01 || cmd == 0x2F) lock_bits_[block_index(kind_, addr)] = true;
            else if (cmd == 0xD0) lock_bits_[block_index(kind_, addr)] = false;
            else sr_ |= kSrEraseError | kSrProgramError;
            return;
        case Expect::BufferCount:
            if (kind_.block_of(addr).start != buf_block_ || (value & 0xFF) + 1u > kind_.buffer / width_) {
                sr_ |= kSrEraseError | kSrProgramError;
                return;
            }
            buf_left_ = (value & 0xFF) + 1u;
            buf_.clear();
            buf_bad_ = false;
            expect_ = Expect::BufferData;
            return;
        case Expect::BufferData:
            if (kind_.block_of(addr).start != buf_block_ ||
                (!buf_.empty() && addr / kind_.buffer != buf_.front().first / kind_.buffer))
                buf_bad_ = true;
            buf_.emplace_back(addr, value);
            expect_ = --buf_left_ ? Expect::BufferData : Expect::BufferConfirm;
            return;
        case Expect::BufferConfirm:
            read_ = Read::Status;
            if (cmd != 0xD0 || buf_bad_ || kind_.block_of(addr).start != buf_block_) {
                sr_ |= kSrEraseError | kSrProgramError;
                return;
            }
            return start_program(std::move(buf_), timing_.buffer_us);
        case Expect::Command: break;
        }
        switch (cmd) {
        case 0xFF: read_ = Read::Array; break;
        case 0x70: read_ = Read::Status; break;
        case 0x50: sr_ &= static_cast<uint8_t>(~(kSrEraseError | kSrProgramError | kSrVpp | kSrLocked)); break;
        case 0x90: read_ = Read::Id; break;
        case 0x98: read_ = Read::Query; break;
        case 0x40:
        case 0x10: expect_ = Expect::ProgramData; break;
        case 0x20: expect_ = Expect::EraseConfirm; break;
        case 0x60: expect_ = Expect::LockConfirm; break;
        case 0xE8:
            buf_block_ = kind_.block_of(addr).start;
            read_ = Read::Status;  // the extended status: the buffer is free at once
            expect_ = Expect::BufferCount;
            break;
        case 0xD0:
            if (erase_) resume();
            break;
        default:
            read_ = Read::Array;  // unassigned commands read the array
            break;
        }
    }

    bool busy() override {
        settle();
        return op_.has_value() || erase_.has_value();
    }

    void power_cycle() override {
        Chip::power_cycle();
        read_ = Read::Array;
        expect_ = Expect::Command;
        sr_ = kSrReady;
        op_.reset();
        erase_.reset();
        suspend_at_ = kNever;
    }

private:
    enum class Read { Array, Status, Id, Query };
    enum class Expect { Command, ProgramData, EraseConfirm, LockConfirm, BufferCount, BufferData, BufferConfirm };

    void start_program(std::vector<std::pair<uint32_t, uint16_t>> data, uint64_t us) {
        read_ = Read::Status;
        uint32_t lo = data.front().first, hi = lo;
        for (const auto& [a, v] : data) {
            if (locked(a)) {
                sr_ |= kSrProgramError | kSrLocked;
                return;
            }
            if (erase_ && erase_->contains(a)) {
                sr_ |= kSrProgramError;
                return;
            }
            lo = std::min(lo, a);
            hi = std::max(hi, a + width_);
        }
        Op op;
        op.kind = Op::Kind::Program;
        op.lo = lo;
        op.hi = hi;
        op.data = std::move(data);
        begin(op, OpKind::Program, us);
    }

    void start_erase(uint32_t addr) {
        const ChipKind::Block b = kind_.block_of(addr);
        Op op;
        op.kind = Op::Kind::Erase;
        op.lo = b.start;
        op.hi = b.start + b.size;
        begin(op, OpKind::Erase, timing_.erase_us);
    }

    void begin(Op& op, OpKind what, uint64_t us) {
        const Outcome o = check(what, op.lo, op.hi);
        read_ = Read::Status;
        if (o.kind == Outcome::Kind::Vpp) {
            sr_ |= kSrVpp | (what == OpKind::Program ? kSrProgramError : kSrEraseError);
            return;
        }
        op.fault = o.kind;
        op.limit = after_us(us);
        op.done = o.kind == Outcome::Kind::Stuck
                      ? (o.stuck_for == kNever ? kNever : clock_.now() + o.stuck_for)
                      : op.limit;
        sr_ &= static_cast<uint8_t>(~kSrReady);
        op_ = std::move(op);
        suspend_at_ = kNever;
    }

    void resume() {
        Op op = std::move(*erase_);
        erase_.reset();
        op.done = op.done == kNever ? kNever : clock_.now() + op.done;
        sr_ &= static_cast<uint8_t>(~(kSrReady | kSrEraseSuspended));
        read_ = Read::Status;
        op_ = std::move(op);
    }

    void settle() {
        const Cycle now = clock_.now();
        if (!op_) return;
        if (op_->done <= std::min(now, suspend_at_)) {
            complete();
        } else if (suspend_at_ <= now) {
            Op op = std::move(*op_);
            op_.reset();
            op.done = op.done == kNever ? kNever : op.done - suspend_at_;
            erase_ = std::move(op);
            suspend_at_ = kNever;
            sr_ |= kSrReady | kSrEraseSuspended;
        }
    }

    void complete() {
        Op op = std::move(*op_);
        op_.reset();
        suspend_at_ = kNever;
        sr_ |= kSrReady;
        if (op.kind == Op::Kind::Program) {
            if (op.fault == Outcome::Kind::Fail) sr_ |= kSrProgramError;
            else
                for (const auto& [a, v] : op.data) program_cells(a, v);
        } else {
            if (op.fault == Outcome::Kind::Fail) sr_ |= kSrEraseError;
            else erase_cells(op.lo, op.hi - op.lo);
        }
    }

    Read read_ = Read::Array;
    Expect expect_ = Expect::Command;
    uint8_t sr_ = kSrReady;
    std::optional<Op> op_;
    std::optional<Op> erase_;
    Cycle suspend_at_ = kNever;
    uint32_t buf_block_ = 0;
    unsigned buf_left_ = 0;
    bool buf_bad_ = false;
    std::vector<std::pair<uint32_t, uint16_t>> buf_;
};

// A window that only reads.
class RomChip final : public Chip {
public:
    using Chip::Chip;
    uint16_t read(uint32_t addr) override { return array(addr); }
    void write(uint32_t, uint16_t) override {}
    bool busy() override { return false; }
};

}  // namespace

Chip::Chip(const ChipKind& kind, CellView cells, unsigned width, const Clock& clock, const Timing& timing,
           FaultCheck check)
    : kind_(kind), cells_(cells), width_(width), clock_(clock), timing_(timing), check_(std::move(check)),
      query_(kind.query()), lock_bits_(block_count(kind), kind.powerup_lock) {}

std::unique_ptr<Chip> Chip::make(const ChipKind& kind, CellView cells, unsigned width, const Clock& clock,
                                 const Timing& timing, FaultCheck check) {
    switch (kind.set) {
    case CommandSet::Standard:
        return std::unique_ptr<Chip>(new StandardChip(kind, cells, width, clock, timing, std::move(check)));
    case CommandSet::Extended:
        return std::unique_ptr<Chip>(new ExtendedChip(kind, cells, width, clock, timing, std::move(check)));
    case CommandSet::None: break;
    }
    return std::unique_ptr<Chip>(new RomChip(kind, cells, width, clock, timing, std::move(check)));
}

bool Chip::locked(uint32_t addr) const {
    const size_t i = block_index(kind_, addr);
    return i < lock_bits_.size() && lock_bits_[i];
}

uint16_t Chip::array(uint32_t addr) const {
    uint16_t v = cells_.at(addr);
    if (width_ == 2) v = static_cast<uint16_t>(v | cells_.at(addr + 1) << 8);
    return v;
}

void Chip::program_cells(uint32_t addr, uint16_t value) {
    cells_.at(addr) &= static_cast<uint8_t>(value);
    if (width_ == 2) cells_.at(addr + 1) &= static_cast<uint8_t>(value >> 8);
}

void Chip::erase_cells(uint32_t start, uint32_t size) {
    for (uint32_t a = start; a < start + size; ++a) cells_.at(a) = 0xFF;
}

uint16_t Chip::query_datum(uint32_t addr) const {
    const uint32_t wa = word_addr(addr);
    return narrow(addr, wa < query_.size() ? query_[wa] : 0);
}

Cycle Chip::after_us(uint64_t us) const {
    return clock_.now() + static_cast<Cycle>(static_cast<unsigned __int128>(us) * clock_.hz() / 1'000'000);
}

}  // namespace qsim::nor
