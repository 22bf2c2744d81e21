// Rate limiting of messages: at most `burst` per `interval` jiffies.
#pragma once

#include <drelm/spinlock.h>

extern "C" {
struct ratelimit_state {
    raw_spinlock_t lock;
    int interval;  // jiffies; 0 switches the limit off
    int burst;
    int printed;
    int missed;
    unsigned long begin;  // 0 while no interval runs
};

int ___ratelimit(ratelimit_state* rs, const char* func);
}

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)               \
    ratelimit_state name = {{}, (interval_init), (burst_init), 0, 0, 0}

static inline void ratelimit_state_init(ratelimit_state* rs, int interval, int burst)
{
    raw_spin_lock_init(&rs->lock);
    rs->interval = interval;
    rs->burst = burst;
    rs->printed = 0;
    rs->missed = 0;
    rs->begin = 0;
}

#define __ratelimit(state) ___ratelimit(state, __func__)
