// Completion polling of block drivers: a driver's interrupt handler hands
// its completions to a softirq that reaps at most a budget per run.
#pragma once

extern "C" {
// Completions one softirq run may reap over all drivers.
extern int blk_iopoll_budget;
// Zero makes drivers that can poll complete from their interrupt handler
// instead ("kernel.blk_iopoll").
extern int blk_iopoll_enabled;
}
