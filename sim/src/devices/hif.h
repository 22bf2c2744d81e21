// The host-interface interrupt block at 0x10001000: a raw status word that
// devices set bits in (the NAND controller reports its ECC results there),
// a write-one-to-clear word and a mask-set word.  Nothing here drives an
// interrupt line; the kernel polls the status word.
#pragma once

#include "../device.h"

#include <array>
#include <cstdint>

namespace qsim::dev {

class HostInterface final : public Device {
public:
    static constexpr uint32_t kSize = 0x14;
    static constexpr uint32_t kStatus = 0x00, kClear = 0x08, kMaskSet = 0x10;

    const char* name() const override { return "host-if"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    void raise(uint32_t bits) { status_ |= bits; }
    uint32_t status() const { return status_; }

private:
    uint32_t status_ = 0;
    std::array<uint32_t, kSize / 4> words_{};  // the plain words (+0x04, +0x0C, the mask)
};

}  // namespace qsim::dev
