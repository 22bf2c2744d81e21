// The NAND controller's per-sector error correction, shared by the emulator's
// controller model and the host image tool.  A sector is 512 data bytes;
// the controller keeps its check bytes in the sector's slice of the OOB area.
//
// Level 15 is a 3-byte Hamming code that corrects one bit.  Levels 1 to 12
// are binary BCH codes over GF(2^13) correcting that many bits: 13 check
// bits per correctable bit, packed most significant bit first into
// ceil(13 t / 8) bytes with zero padding.  Level 0 (and the unused 13, 14)
// means no ECC.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qsim::nand {

inline constexpr unsigned kSectorSize = 512;

enum class EccStatus { Clean, Corrected, Uncorrectable };

struct EccResult {
    EccStatus status = EccStatus::Clean;
    int bits = 0;  // bits corrected (data and check bytes together)
};

// Check bytes per sector for an ECC level (0 for none).
unsigned ecc_bytes(unsigned level);
// Bits a level corrects per sector (0 for none).
unsigned ecc_strength(unsigned level);

// Computes the check bytes of a sector; ecc must hold ecc_bytes(level) bytes.
void ecc_compute(unsigned level, std::span<const uint8_t, kSectorSize> data, std::span<uint8_t> ecc);

// Checks a sector read back with its stored check bytes and corrects data in
// place.  A sector whose data and check bytes are all 0xFF (erased) is
// uncorrectable, as the controller reports it.
EccResult ecc_correct(unsigned level, std::span<uint8_t, kSectorSize> data, std::span<const uint8_t> ecc);

// The Hamming code itself: 128 little-endian words, ten column parities and
// fourteen row parities.
std::array<uint8_t, 3> hamming_ecc(std::span<const uint8_t, kSectorSize> data);

}  // namespace qsim::nand
