// The external bus (EBI): the chip-select registers at 0x10000800 and the
// NOR flash banks in the windows they describe.
//
// Chip select i has its base/size word at +8i (size = 8 KiB << bits 3-0,
// base = the word with its low 13 + bits 3-0 bits cleared) and its
// configuration word at +8i+4 (bit 0 enabled, bit 4 a 16-bit bus).  The
// words start as the board's banks need them; the kernel only reads them,
// and a window stays where it started even if the words are rewritten.
//
// A bank is one or two chip sets one after the other, each of one chip or
// of two chips side by side on the bus (interleave), all of one kind.  A
// window larger than the bank shows it repeatedly, as a chip ignores the
// address lines above its size.  Accesses of 8, 16 and 32 bits are split
// into bus words of the bank's width; a write narrower than a bus word
// drives 0xFF on the other byte lanes.
#pragma once

#include "../board.h"
#include "../nor/chip.h"
#include "../nor/image.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsim::dev {

class NorBank final : public Device {
public:
    struct Config {
        nor::ChipKind kind;
        unsigned bus = 16;       // bus width in bits: 8 or 16
        unsigned interleave = 1; // chips side by side
        unsigned sets = 1;       // chip sets one after the other
        uint32_t window = 0;     // bytes; 0: the bank's size
        uint32_t base = 0;       // 0: the chip select's default
    };
    // Parses "KIND[,key=value]..."; throws std::invalid_argument.
    static Config parse(const std::string& spec, int cs);

    NorBank(int cs, Config cfg, std::unique_ptr<nor::Image> cells, const Clock& clock, const nor::Timing& timing);
    ~NorBank() override;

    const char* name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    int chip_select() const { return cs_; }
    uint32_t base() const { return cfg_.base; }
    uint32_t window() const { return cfg_.window; }
    uint32_t bytes() const { return set_bytes_ * cfg_.sets; }
    unsigned bus_bytes() const { return bus_bytes_; }
    uint32_t ebi_base_size() const;
    uint32_t ebi_config() const;
    nor::Image& cells() { return *cells_; }
    nor::Chip& chip(unsigned i) { return *chips_.at(i); }

    // Faults: "stuck", "program-fail", "erase-fail", "vpp" (see fault_help).
    struct Fault;
    void arm(const Fault& f);
    void power_cycle() {
        for (auto& c : chips_) c->power_cycle();
    }
    static Fault parse_fault(const std::string& spec, int* cs);
    static std::string fault_help();

    // Operations whose time has come change the cells now, even if the
    // kernel never looks again.
    void settle() {
        for (auto& c : chips_) c->busy();
    }
    void flush() {
        settle();
        cells_->sync();
    }

private:
    uint16_t word(uint32_t offset);  // offset aligned to the bus width
    void put(uint32_t offset, uint32_t value);
    nor::Outcome check(unsigned chip, nor::OpKind op, uint32_t lo, uint32_t hi);

    int cs_;
    Config cfg_;
    const Clock& clock_;
    std::string name_;
    std::unique_ptr<nor::Image> cells_;
    unsigned bus_bytes_, chip_bytes_;  // bytes per bus word, per chip in a bus word
    uint32_t set_bytes_;
    std::vector<std::unique_ptr<nor::Chip>> chips_;  // set-major
    std::vector<Fault> faults_;
};

struct NorBank::Fault {
    enum class Kind { Stuck, ProgramFail, EraseFail, Vpp, PowerCycle } kind = Kind::Stuck;
    enum class Op { Program, Erase, Any } op = Op::Any;
    std::optional<uint32_t> addr;  // a bank byte the operation must touch
    uint64_t count = 1;            // operations it still hits; 0 = every one
    uint64_t time_us = kNever;     // stuck: how long the operation takes then
    std::string spec;
};

class ExternalBus {
public:
    static constexpr int kChipSelects = 6;
    static constexpr uint32_t kRegsSize = 0x30;

    // Opens the images (or makes blank banks) the options name; throws
    // std::runtime_error or std::invalid_argument with a message for the user.
    ExternalBus(const NorOptions& opts, const Clock& clock);

    Device& registers() { return regs_; }
    std::vector<NorBank*> banks();
    NorBank* bank(int cs) { return banks_[static_cast<size_t>(cs)].get(); }

    void validate_fault(const std::string& spec) const;
    void inject(const std::string& spec);
    void flush();

private:
    class Registers final : public Device {
    public:
        const char* name() const override { return "ebi"; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;
        std::array<uint32_t, kRegsSize / 4> words{};
        bool warned = false;
    };
    Registers regs_;
    std::array<std::unique_ptr<NorBank>, kChipSelects> banks_;
};

}  // namespace qsim::dev
