// Helpers for register blocks made of 32-bit words that also accept byte and
// halfword accesses.  A narrow access touches only its byte lanes of the
// aligned word; the processor has already rejected misaligned accesses.
#pragma once

#include <cstdint>

namespace qsim::dev {

struct Lane {
    uint32_t word;   // offset of the aligned word
    unsigned shift;  // bit position of the access inside the word
    uint32_t mask;   // bits of the word the access covers
};

inline Lane lane_of(uint32_t offset, unsigned size) {
    const unsigned shift = (offset & 3u) * 8u;
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u) << shift;
    return {offset & ~3u, shift, mask};
}

// The part of a word a read of this lane returns.
inline uint32_t lane_read(const Lane& l, uint32_t word) {
    return (word & l.mask) >> l.shift;
}

// The written value placed in its lane; bits outside the lane are zero.
inline uint32_t lane_value(const Lane& l, uint32_t value) {
    return (value << l.shift) & l.mask;
}

// A storage word after a write of this lane.
inline uint32_t lane_merge(const Lane& l, uint32_t old, uint32_t value) {
    return (old & ~l.mask) | lane_value(l, value);
}

}  // namespace qsim::dev
