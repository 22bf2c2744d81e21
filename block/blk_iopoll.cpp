// Completion polling of block drivers: the switch and the budget that the
// drivers and the sysctl table share.
#include <drelm/blk-iopoll.h>
#include <drelm/export.h>

extern "C" {
int blk_iopoll_budget = 256;
int blk_iopoll_enabled = 1;
}

EXPORT_SYMBOL(blk_iopoll_enabled);
