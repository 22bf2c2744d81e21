// The 32-bit three-word mixing hash used by hash tables throughout the
// kernel (futex buckets, network lookups): three state words seeded with
// 0xdeadbeef, a reversible mix per three words of input and a final mix
// whose third word is the result.
#pragma once

#include <drelm/types.h>
#include <drelm/bitops.h>

#define JHASH_INITVAL 0xdeadbeefu

// Mixes three words of input into the state; every input bit affects
// every state bit.
static inline void __jhash_mix(u32& a, u32& b, u32& c)
{
    a -= c; a ^= rol32(c, 4);  c += b;
    b -= a; b ^= rol32(a, 6);  a += c;
    c -= b; c ^= rol32(b, 8);  b += a;
    a -= c; a ^= rol32(c, 16); c += b;
    b -= a; b ^= rol32(a, 19); a += c;
    c -= b; c ^= rol32(b, 4);  b += a;
}

// The final mix: c depends on every bit of a, b and c.
static inline void __jhash_final(u32& a, u32& b, u32& c)
{
    c ^= b; c -= rol32(b, 14);
    a ^= c; a -= rol32(c, 11);
    b ^= a; b -= rol32(a, 25);
    c ^= b; c -= rol32(b, 16);
    a ^= c; a -= rol32(c, 4);
    b ^= a; b -= rol32(a, 14);
    c ^= b; c -= rol32(b, 24);
}

// Hash of an array of 32-bit words; the length (in words) goes into the
// seed, so arrays that differ only in trailing zero words differ.
static inline u32 jhash2(const u32* k, u32 length, u32 initval)
{
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + (length << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        __jhash_mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0];
        __jhash_final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}

// Hashes of one to three words: the initialisation and the final mix only.
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
    a += JHASH_INITVAL;
    b += JHASH_INITVAL;
    c += initval;
    __jhash_final(a, b, c);
    return c;
}

static inline u32 jhash_2words(u32 a, u32 b, u32 initval) { return jhash_3words(a, b, 0, initval); }
static inline u32 jhash_1word(u32 a, u32 initval) { return jhash_3words(a, 0, 0, initval); }
