// Exponentially weighted moving average.  The average is kept scaled by
// 2^factor; a new sample weighs 1/2^weight.
#pragma once

extern "C" {
struct ewma {
    unsigned long internal;
    unsigned long factor;
    unsigned long weight;
};

void ewma_init(ewma* avg, unsigned long factor, unsigned long weight);
ewma* ewma_add(ewma* avg, unsigned long val);
}

static inline unsigned long ewma_read(const ewma* avg) { return avg->internal >> avg->factor; }
