/*
 * Keeps an array of 32-bit words that read back what was written, with narrow accesses merged into
 * their word; offsets past the end read 0 and drop writes.
 */
#include "storage.h"

#include "regs.h"

#include <algorithm>
#include <utility>

namespace qsim::dev {

StorageBlock::StorageBlock(std::string name, uint32_t size, std::initializer_list<Word> resets,
                           std::initializer_list<uint32_t> read_zero)
    : name_(std::move(name)), words_((size + 3) / 4), read_zero_(read_zero) {
    // A reset of {0x28, 0x30} lands in words_[10]; one beyond the block is skipped.
    for (const Word& w : resets)
        if (w.offset / 4 < words_.size()) words_[w.offset / 4] = w.value;
}

bool StorageBlock::reads_zero(uint32_t word) const {
    // The list holds byte offsets, not indices, so callers pass l.word undivided.
    return std::find(read_zero_.begin(), read_zero_.end(), word) != read_zero_.end();
}

uint32_t StorageBlock::read(uint32_t offset, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word / 4 >= words_.size() || reads_zero(l.word)) return 0;
    return lane_read(l, words_[l.word / 4]);
}

void StorageBlock::write(uint32_t offset, uint32_t value, unsigned size) {
    const Lane l = lane_of(offset, size);
    if (l.word / 4 >= words_.size() || reads_zero(l.word)) return;
    words_[l.word / 4] = lane_merge(l, words_[l.word / 4], value);
}

}  // namespace qsim::dev
