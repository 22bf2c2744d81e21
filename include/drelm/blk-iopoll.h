// Completion polling of block drivers: a driver's interrupt handler hands
// its completions to a softirq that calls the driver's poll function with
// a weight per instance, under a budget per softirq run.
#pragma once

#include <drelm/list.h>
#include <asm/bitops.h>

extern "C" {
struct blk_iopoll;
typedef int(blk_iopoll_fn)(blk_iopoll* iop, int budget);

struct blk_iopoll {
    list_head list;
    unsigned long state;
    unsigned long data;
    int weight;
    int max;
    blk_iopoll_fn* poll;
};

enum {
    IOPOLL_F_SCHED = 0,
    IOPOLL_F_DISABLE = 1,
};

// Completions one softirq run may reap over all drivers.
extern int blk_iopoll_budget;
// Zero makes drivers that can poll complete from their interrupt handler
// instead ("kernel.blk_iopoll").
extern int blk_iopoll_enabled;

void blk_iopoll_sched(blk_iopoll* iop);
void blk_iopoll_init(blk_iopoll* iop, int weight, blk_iopoll_fn* poll_fn);
void blk_iopoll_enable(blk_iopoll* iop);
void blk_iopoll_disable(blk_iopoll* iop);
void __blk_iopoll_complete(blk_iopoll* iop);
void blk_iopoll_complete(blk_iopoll* iop);
}

// Claims the instance for scheduling; false when it is already scheduled
// or being disabled.
static inline bool blk_iopoll_sched_prep(blk_iopoll* iop)
{
    return !test_bit(IOPOLL_F_DISABLE, &iop->state) && !test_and_set_bit(IOPOLL_F_SCHED, &iop->state);
}

static inline bool blk_iopoll_disable_pending(blk_iopoll* iop) { return test_bit(IOPOLL_F_DISABLE, &iop->state); }
