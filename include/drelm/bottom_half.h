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
class bh_disable_guard {
public:
    bh_disable_guard() { local_bh_disable(); }
    ~bh_disable_guard() { local_bh_enable(); }
    bh_disable_guard(const bh_disable_guard&) = delete;
    bh_disable_guard& operator=(const bh_disable_guard&) = delete;
};
static_assert(is_scope_holder_v<bh_disable_guard>);
