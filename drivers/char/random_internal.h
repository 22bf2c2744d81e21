// The entropy pools' records, shared by the generator and its tests.
#pragma once

#include <drelm/spinlock.h>
#include <drelm/types.h>

// A pool's shape: its size in words and the five feedback taps.
struct poolinfo {
    int poolwords;
    int taps[5];
};

struct entropy_pool {
    const poolinfo* shape;
    u32* words;
    const char* name;
    entropy_pool* source;  // the pool that refills this one
    int limited;           // never hands out more than the estimate
    spinlock_t lock;
    unsigned add_index;
    unsigned rotate;
    int entropy_bits;
    int credited_total;  // counted until the pool is seeded
    unsigned seeded : 1;
};

// The per-CPU pool the interrupt path mixes into.
struct fast_pool {
    u32 pool[4];
    unsigned long last;
    u16 count;
    u8 rotate;
    u8 last_timer_intr;
};

// The last times of one event source, for the credit of its samples.
struct timing_state {
    long last_time;
    long last_delta;
    long last_delta2;
    unsigned dont_count_entropy : 1;
};

extern entropy_pool input_pool;
extern entropy_pool blocking_pool;
extern entropy_pool nonblocking_pool;
extern int random_read_wakeup_thresh;
extern int random_write_wakeup_thresh;

void _mix_pool_bytes(entropy_pool* r, const void* in, int nbytes, u32 out[16]);
void mix_pool_bytes(entropy_pool* r, const void* in, int nbytes, u32 out[16]);
void fast_mix(fast_pool* f, const void* in, int nbytes);
void credit_entropy_bits(entropy_pool* r, int nbits);
void rand_reinit_pools(void);
