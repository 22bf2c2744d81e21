// Disabling and re-enabling softirq processing on the local CPU.
#pragma once

#include <drelm/holder.h>

extern "C" {
void local_bh_disable(void);
void local_bh_enable(void);
void local_bh_enable_ip(unsigned long ip);
void _local_bh_enable(void);
}

// Keeps softirq processing off on this CPU for the life of a scope.
using bh_disable_guard = scope_guard<local_bh_disable, local_bh_enable>;
static_assert(is_scope_holder_v<bh_disable_guard>);
