// The flow cache's per-CPU tables, for the cache itself and its tests.
#pragma once

#include <drelm/list.h>
#include <drelm/percpu.h>
#include <drelm/softirq.h>
#include <drelm/timer.h>

#define FLOW_HASH_RND_PERIOD (10 * 60 * HZ)

struct flow_cache_percpu;

struct flow_cache {
    u32 hash_shift;
    flow_cache_percpu __percpu* percpu;
    int low_watermark;
    int high_watermark;
    timer_list rnd_timer;
};

struct flow_cache_percpu {
    hlist_head* hash_table;
    int hash_count;
    u32 hash_rnd;
    int hash_rnd_recalc;
    tasklet_struct flush_tasklet;
};

extern "C" {
extern flow_cache flow_cache_global;
}
