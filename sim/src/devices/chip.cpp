/*
 * Keeps the registers as an array of words, where the identification and strap words come from the
 * board configuration and refuse guest writes, while other words store what is written.
 */
#include "chip.h"

#include "regs.h"

namespace qsim::dev {

ChipControl::ChipControl(const BoardConfig& cfg, RunControl& run) : run_(run) {
    words_[kChipId / 4] = cfg.chip_id;
    words_[kMemoryStraps / 4] = cfg.memory_straps;
    words_[kProductStraps / 4] = cfg.product_straps;
}

bool ChipControl::read_only(uint32_t word) {
    return word == kChipId || word == kMemoryStraps || word == kProductStraps;
}

uint32_t ChipControl::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    // Also bounds the index: the last word, 0x2C, is entry 11 of 12.
    if (l.word >= kSize) return 0;
    return lane_read(l, words_[l.word / 4]);
}

void ChipControl::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kSize || read_only(l.word)) return;
    uint32_t& w = words_[l.word / 4];
    w = lane_merge(l, w, value);
    // Tests the value being written, not the merged word, so a bit 31 stored earlier does not
    // count again.
    if (l.word == kSoftwareReset && (lane_value(l, value) & (1u << 31)))
        run_.stop(Ending::Restart, 0, "software reset");
}

}  // namespace qsim::dev
