// The level-2 interrupt controller: 96 level-sensitive sources seen by two
// register blocks, one per hardware thread.  Both blocks show the same raw
// levels; each has its own mask and drives its thread's cascade line.
#pragma once

#include "../board.h"

#include <array>
#include <cstdint>

namespace qsim::dev {

class Level2Intc final : public IrqSink, public InterruptOutputs {
public:
    static constexpr int kSources = 96;
    static constexpr int kBlocks = 2;
    static constexpr uint32_t kBlockSize = 0x30;

    Level2Intc();

    void set_source(int source, bool asserted) override;
    bool output(int block) const override;

    // The register block of thread t (0 or 1), to be mapped on the bus.
    Device& block(int t) { return blocks_[static_cast<size_t>(t)]; }

private:
    static constexpr int kWords = kSources / 32;

    class Block final : public Device {
    public:
        Block(Level2Intc& owner, int index) : owner_(owner), index_(index) {}
        const char* name() const override;
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;

    private:
        uint32_t read_word(uint32_t offset) const;
        Level2Intc& owner_;
        int index_;
    };

    std::array<uint32_t, kWords> level_{};
    std::array<std::array<uint32_t, kWords>, kBlocks> mask_{};
    std::array<Block, kBlocks> blocks_;
};

}  // namespace qsim::dev
