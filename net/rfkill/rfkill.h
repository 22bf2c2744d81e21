// What the kill-switch core, its event device and its key handler share.
#pragma once

#include <asm/atomic.h>
#include <drelm/mutex.h>
#include <drelm/rfkill.h>

extern "C" {

extern mutex rfkill_global_mutex;
extern list_head rfkill_list;
extern atomic_t rfkill_input_disabled;

// Both need rfkill_global_mutex held.
void rfkill_set_block(rfkill* rfkill, bool blocked);
void __rfkill_switch_all(rfkill_type type, bool blocked);
void rfkill_global_set_sw(rfkill_type type, bool blocked);

// /dev/rfkill.
void rfkill_send_events(rfkill* rfkill, rfkill_operation op);
void rfkill_fill_event(rfkill_user_event* ev, rfkill* rfkill, rfkill_operation op);
int rfkill_dev_init(void);
void rfkill_dev_exit(void);
}
