// Multiplicative hashing with the 32-bit golden-ratio prime: the top bits
// of value * 0x9e370001 select a bucket.
#pragma once

#include <drelm/types.h>

#define GOLDEN_RATIO_PRIME_32 0x9e370001UL
#define GOLDEN_RATIO_PRIME GOLDEN_RATIO_PRIME_32

// The top `bits` bits (1 to 32) of the 32-bit product.
static inline u32 hash_32(u32 val, unsigned int bits)
{
    u32 hash = val * (u32)GOLDEN_RATIO_PRIME_32;
    return bits ? hash >> (32 - bits) : 0;
}

static inline unsigned long hash_long(unsigned long val, unsigned int bits) { return hash_32(val, bits); }

static inline unsigned long hash_ptr(const void* ptr, unsigned int bits) { return hash_long((unsigned long)ptr, bits); }
