// The fast, non-cryptographic pseudo-random numbers (a combined Tausworthe
// generator per CPU) and the entropy pool's byte source.
#pragma once

#include <drelm/types.h>

extern "C" {
struct prandom_state {
    u32 s1, s2, s3;
};

u32 prandom_u32_state(prandom_state* state);
void prandom_bytes_state(prandom_state* state, void* buf, int nbytes);
u32 prandom_u32(void);
void prandom_bytes(void* buf, int nbytes);
void prandom_seed(u32 entropy);

void get_random_bytes(void* buf, int nbytes);
}
