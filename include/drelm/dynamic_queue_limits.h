// Dynamic queue limits: how many bytes a transmit queue may hand to the
// hardware, adjusted on every completion so the queue neither starves nor
// holds more than it needs.
#pragma once

#include <drelm/compiler.h>

#define DQL_MAX_LIMIT 0x70000000u

extern "C" {
struct dql {
    // Written when enqueuing.
    unsigned int num_queued;   // total bytes ever queued (wraps)
    unsigned int adj_limit;    // limit + num_completed
    unsigned int last_obj_cnt;

    // Written on completion, on a cache line of their own.
    unsigned int limit __aligned(32);
    unsigned int num_completed;
    unsigned int prev_ovlimit;
    unsigned int prev_num_queued;
    unsigned int prev_last_obj_cnt;
    unsigned int lowest_slack;  // 0xFFFFFFFF: none seen
    unsigned long slack_start_time;

    unsigned int max_limit;
    unsigned int min_limit;
    unsigned int slack_hold_time;  // jiffies
};

int dql_init(dql* dql, unsigned hold_time);
void dql_reset(dql* dql);
void dql_completed(dql* dql, unsigned int count);
}

static inline void dql_queued(dql* dql, unsigned int count)
{
    dql->last_obj_cnt = count;
    dql->num_queued += count;
}

// Negative means the queue must stop.
static inline int dql_avail(const dql* dql) { return dql->adj_limit - dql->num_queued; }
