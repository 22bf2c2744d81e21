// What the tick files share.
#pragma once

#include <drelm/clockchips.h>
#include <drelm/tick.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

// The register frame the interrupt entry saved for the interrupt being
// handled, or null outside one.
static inline pt_regs* get_irq_regs(void) { return current_thread_info()->regs; }

static inline bool tick_device_is_functional(const clock_event_device* dev)
{
    return !(dev->features & CLOCK_EVT_FEAT_DUMMY);
}

extern "C" int sched_skew_tick;
