/*
 * Maps accesses to five words, of which the status and clear offsets both read the raw bits set
 * through raise(); register writes can clear those bits but not set them.
 */
#include "hif.h"

#include "regs.h"

namespace qsim::dev {

uint32_t HostInterface::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kSize) return 0;
    const uint32_t word = l.word == kStatus || l.word == kClear ? status_ : words_[l.word / 4];
    return lane_read(l, word);
}

void HostInterface::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word >= kSize) return;
    switch (l.word) {
    case kStatus: break;  // raw status: only the devices set it
    case kClear: status_ &= ~lane_value(l, value); break;
    // Ones are ORed in, so a write here cannot take a bit out again.
    case kMaskSet: words_[l.word / 4] |= lane_value(l, value); break;
    default: words_[l.word / 4] = lane_merge(l, words_[l.word / 4], value);
    }
}

}  // namespace qsim::dev
