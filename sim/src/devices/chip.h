// Chip identification, reset control and strap words.  Writing bit 31 of the
// software-reset word resets the chip, which ends the emulator's run.
#pragma once

#include "../board.h"

#include <array>
#include <cstdint>

namespace qsim::dev {

class ChipControl final : public Device {
public:
    static constexpr uint32_t kSize = 0x30;
    static constexpr uint32_t kChipId = 0x00;
    static constexpr uint32_t kResetControl = 0x08;
    static constexpr uint32_t kSoftwareReset = 0x14;
    static constexpr uint32_t kMemoryStraps = 0x1C;
    static constexpr uint32_t kProductStraps = 0x2C;

    ChipControl(const BoardConfig& cfg, RunControl& run);

    const char* name() const override { return "chip"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

private:
    static bool read_only(uint32_t word);

    RunControl& run_;
    std::array<uint32_t, kSize / 4> words_{};
};

}  // namespace qsim::dev
