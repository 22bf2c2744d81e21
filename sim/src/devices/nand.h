// The SoC's NAND flash controller at 0x10002800 and the chips on its chip
// selects.  The controller is polled: the kernel programs an address, writes
// a command code to CMD_START and polls STATUS.  Each command moves one
// 512-byte sector through the flash cache window and 16 spare bytes through
// the spare registers; reads with ECC on report corrected and uncorrectable
// sectors in the host-interface status word (bits 27 and 26).
//
// Faults are injected from the command line or the script as texts of the
// form KIND[,key=value]... (see fault_help()).
#pragma once

#include "../board.h"
#include "../nand/ecc.h"
#include "../nand/image.h"
#include "hif.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsim::dev {

class NandController final : public Device {
public:
    static constexpr uint32_t kSize = 0x400;
    static constexpr int kChipSelects = 8;

    // Register offsets within the block (the kernel's 0x28xx offsets less 0x2800).
    static constexpr uint32_t kRevision = 0x00, kCmdStart = 0x04, kCmdExtAddr = 0x08, kCmdAddr = 0x0C,
                              kCmdEndAddr = 0x10, kCsSelect = 0x14, kCsXor = 0x18, kSpareRead = 0x20,
                              kSpareWrite = 0x30, kAccControl = 0x40, kNandConfig = 0x48, kTiming1 = 0x50,
                              kTiming2 = 0x54, kDeviceId = 0x60, kDeviceIdExt = 0x64, kStatus = 0x6C,
                              kCorrThreshold = 0x84, kCache = 0x200;
    static constexpr uint32_t kHifUncorrectable = 1u << 26, kHifCorrected = 1u << 27;

    enum Command : uint8_t {
        kReadSector = 1, kReadSpare = 2, kProgramSector = 4, kProgramSpare = 5, kReadId = 7, kErase = 8, kReset = 9,
    };

    // Opens the images (or makes blank chips) the options name; throws
    // std::runtime_error or std::invalid_argument with a message for the user.
    NandController(const NandOptions& opts, const Clock& clock, RunControl& run, HostInterface& hif);
    ~NandController() override;

    const char* name() const override { return "nand"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    // Checks a fault against the chips without arming it.
    void validate_fault(const std::string& text) const;
    // Arms a fault (or, for "bad" and an already programmed sector's "flip",
    // applies it at once).  Throws std::invalid_argument.
    void inject(const std::string& text);
    static std::string fault_help();

    void flush();

    nand::FlashImage* chip(int cs) { return chips_[static_cast<size_t>(cs)].cells.get(); }
    uint64_t nop_violations() const { return nop_violations_; }

private:
    struct Fault;
    struct Chip {
        std::unique_ptr<nand::FlashImage> cells;
        std::vector<uint8_t> programs;  // program operations per page since its erase
    };
    struct Target {
        int cs;
        Chip* chip;
        uint64_t page, block;
        unsigned sector;
    };

    Fault parse_fault(const std::string& text) const;
    void start(uint8_t code);
    std::optional<Target> target();
    void read_sector(const Target& t, bool spare_only);
    void program(const Target& t, bool spare_only);
    void store(const Target& t, bool spare_only, bool half);
    void erase(const Target& t);
    void read_id();
    bool fails(uint8_t code, const Target& t);  // program/erase failure or a stuck status
    bool power_cut(uint8_t code, const Target& t);
    void apply_flips(const Target& t, bool programmed_now);
    void count_program(const Target& t);
    std::vector<uint8_t> slice_bytes(const Target& t) const;  // the sector's OOB slice, read raw
    unsigned slice_size(uint64_t block) const;
    uint32_t spare_word(const std::array<uint8_t, 16>& b, unsigned k) const;

    const Clock& clock_;
    RunControl& run_;
    HostInterface& hif_;
    std::array<Chip, kChipSelects> chips_;
    std::array<uint32_t, 0xC4 / 4> regs_{};
    std::array<uint8_t, nand::kSectorSize> cache_{};
    std::array<uint8_t, 16> spare_read_{};
    uint32_t done_status_ = 0xC0000000;  // STATUS once the running command completes
    Cycle ready_at_ = 0;
    bool stuck_ = false;
    std::array<Cycle, 10> latency_{};     // per command code
    std::vector<Fault> faults_;
    uint64_t nop_violations_ = 0;
    bool warned_slice_ = false;
};

}  // namespace qsim::dev
