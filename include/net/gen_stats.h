// Counters of network objects (queueing disciplines and their classes):
// appending them to netlink messages, and estimating their rates.
#pragma once

#include <drelm/types.h>
#include <drelm/spinlock.h>

extern "C" {
struct sk_buff;
struct nlattr;

struct gnet_stats_basic_packed {
    u64 bytes;
    u32 packets;
} __attribute__((packed));

struct gnet_stats_rate_est {
    u32 bps;
    u32 pps;
};

struct gnet_stats_queue {
    u32 qlen;
    u32 backlog;
    u32 drops;
    u32 requeues;
    u32 overlimits;
};

// The old flat statistics record.
struct tc_stats {
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 overlimits;
    u32 bps;
    u32 pps;
    u32 qlen;
    u32 backlog;
};
static_assert(sizeof(tc_stats) == 40);

// Attribute types of the nested statistics.
enum { TCA_STATS_UNSPEC, TCA_STATS_BASIC, TCA_STATS_RATE_EST, TCA_STATS_QUEUE, TCA_STATS_APP };

struct gnet_dump {
    spinlock_t* lock;
    sk_buff* skb;
    nlattr* tail;
    int compat_tc_stats;
    int compat_xstats;
    void* xstats;
    int xstats_len;
    tc_stats tc_stats;
};

int gnet_stats_start_copy_compat(sk_buff* skb, int type, int tc_stats_type, int xstats_type, spinlock_t* lock,
                                 gnet_dump* d);
int gnet_stats_start_copy(sk_buff* skb, int type, spinlock_t* lock, gnet_dump* d);
int gnet_stats_copy_basic(gnet_dump* d, const gnet_stats_basic_packed* b);
int gnet_stats_copy_rate_est(gnet_dump* d, const gnet_stats_basic_packed* b, const gnet_stats_rate_est* r);
int gnet_stats_copy_queue(gnet_dump* d, const gnet_stats_queue* q);
int gnet_stats_copy_app(gnet_dump* d, void* st, int len);
int gnet_stats_finish_copy(gnet_dump* d);

int gen_new_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est, spinlock_t* stats_lock,
                      const nlattr* opt);
void gen_kill_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est);
int gen_replace_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est, spinlock_t* stats_lock,
                          const nlattr* opt);
bool gen_estimator_active(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est* rate_est);
}
