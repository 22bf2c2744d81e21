/*
 * Keeps one array of raw source levels shared by both blocks and a mask for each. output() is
 * worked out from the two on every call and nothing is latched, so a source that falls before it
 * is looked at leaves no trace. Register offsets are split into a group and a word within it.
 */
#include "intc.h"

#include "regs.h"

#include <cassert>

namespace qsim::dev {

namespace {

// Register groups, each three words wide (sources 1-32, 33-64, 65-96).
constexpr uint32_t kStatus = 0x00;
constexpr uint32_t kMaskStatus = 0x0C;
constexpr uint32_t kMaskSet = 0x18;
constexpr uint32_t kMaskClear = 0x24;
constexpr uint32_t kGroupSize = 0x0C;

}  // namespace

Level2Intc::Level2Intc() : blocks_{Block(*this, 0), Block(*this, 1)} {
    // Nothing is delivered until the kernel unmasks it; thread 1's block is
    // written only once that thread runs.
    for (auto& m : mask_) m.fill(0xFFFFFFFFu);
}

void Level2Intc::set_source(int source, bool asserted) {
    assert(source >= 1 && source <= kSources);
    if (source < 1 || source > kSources) return;
    // Sources count from 1: source 33 is bit 0 of word 1.
    const auto word = static_cast<size_t>((source - 1) / 32);
    const uint32_t bit = 1u << ((source - 1) % 32);
    if (asserted)
        level_[word] |= bit;
    else
        level_[word] &= ~bit;
}

bool Level2Intc::output(int block) const {
    if (block < 0 || block >= kBlocks) return false;
    // A set mask bit blocks its source, so one unmasked asserted source is enough.
    const auto& mask = mask_[static_cast<size_t>(block)];
    for (size_t w = 0; w < kWords; ++w)
        if (level_[w] & ~mask[w]) return true;
    return false;
}

const char* Level2Intc::Block::name() const {
    return index_ == 0 ? "l2intc0" : "l2intc1";
}

uint32_t Level2Intc::Block::read_word(uint32_t offset) const {
    // Rounds down to the start of the group: 0x1C falls in the group at 0x18, word 1, which holds
    // sources 33-64.
    const uint32_t group = offset / kGroupSize * kGroupSize;
    const auto word = static_cast<size_t>((offset - group) / 4);
    switch (group) {
    case kStatus:
        return owner_.level_[word];
    case kMaskStatus:
    case kMaskSet:
    case kMaskClear:
        // The set and clear groups read back the same mask as the mask status.
        return owner_.mask_[static_cast<size_t>(index_)][word];
    default:
        return 0;
    }
}

uint32_t Level2Intc::Block::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    return lane_read(l, read_word(l.word));
}

void Level2Intc::Block::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kBlockSize) return;
    const uint32_t group = l.word / kGroupSize * kGroupSize;
    const auto word = static_cast<size_t>((l.word - group) / 4);
    uint32_t& mask = owner_.mask_[static_cast<size_t>(index_)][word];
    // Byte lanes outside the access contribute no bits, so a narrow write leaves their sources
    // alone.
    const uint32_t bits = lane_value(l, value);
    if (group == kMaskSet)
        mask |= bits;
    else if (group == kMaskClear)
        mask &= ~bits;
    // Status and mask status are read-only.
}

}  // namespace qsim::dev
