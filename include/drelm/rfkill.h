// Radio kill switches: one record per transmitter that can be blocked by
// software (the user's or the system's choice) or by hardware (a switch
// only the driver can read), the global soft state per radio type, and the
// 8-byte events of /dev/rfkill.
#pragma once

#include <drelm/device.h>
#include <drelm/leds.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/workqueue.h>

extern "C" {

enum rfkill_type {
    RFKILL_TYPE_ALL = 0,
    RFKILL_TYPE_WLAN,
    RFKILL_TYPE_BLUETOOTH,
    RFKILL_TYPE_UWB,
    RFKILL_TYPE_WIMAX,
    RFKILL_TYPE_WWAN,
    RFKILL_TYPE_GPS,
    RFKILL_TYPE_FM,
    NUM_RFKILL_TYPES,
};

enum rfkill_operation {
    RFKILL_OP_ADD = 0,
    RFKILL_OP_DEL,
    RFKILL_OP_CHANGE,
    RFKILL_OP_CHANGE_ALL,
};

// What a reader of /dev/rfkill gets and a writer gives, in host order.
struct rfkill_user_event {
    u32 idx;
    u8 type;
    u8 op;
    u8 soft, hard;
} __attribute__((packed));
static_assert(sizeof(rfkill_user_event) == 8 && offsetof(rfkill_user_event, op) == 5 && offsetof(rfkill_user_event, hard) == 7);

// Writers may leave the hard byte out.
#define RFKILL_EVENT_SIZE_V1 8
#define RFKILL_EVENT_SIZE_MIN 7

#define RFKILL_IOC_MAGIC 'R'
#define RFKILL_IOC_NOINPUT 1

// State word bits.
#define RFKILL_BLOCK_HW (1UL << 0)
#define RFKILL_BLOCK_SW (1UL << 1)
#define RFKILL_BLOCK_SW_PREV (1UL << 2)
#define RFKILL_BLOCK_ANY (RFKILL_BLOCK_HW | RFKILL_BLOCK_SW | RFKILL_BLOCK_SW_PREV)
#define RFKILL_BLOCK_SW_SETCALL (1UL << 31)

// Sysfs "state" values.
#define RFKILL_USER_STATE_SOFT_BLOCKED 0
#define RFKILL_USER_STATE_UNBLOCKED 1
#define RFKILL_USER_STATE_HARD_BLOCKED 2

#define RFKILL_POLL_INTERVAL_MS 5000

struct rfkill;

struct rfkill_ops {
    void (*poll)(rfkill* rfkill, void* data);
    void (*query)(rfkill* rfkill, void* data);
    int (*set_block)(void* data, bool blocked);
};

struct rfkill {
    spinlock_t lock;
    const char* name;
    rfkill_type type;
    unsigned long state;
    u32 idx;
    bool registered;
    bool persistent;
    bool suspended;  // the device's recorded power state is a sleep state
    const rfkill_ops* ops;
    void* data;
    led_trigger led_trigger;
    const char* ledtrigname;
    device dev;
    list_head node;
    delayed_work poll_work;
    work_struct uevent_work;
    work_struct sync_work;
};

rfkill* rfkill_alloc(const char* name, device* parent, rfkill_type type, const rfkill_ops* ops, void* ops_data);
int rfkill_register(rfkill* rfkill);
void rfkill_unregister(rfkill* rfkill);
void rfkill_destroy(rfkill* rfkill);
bool rfkill_blocked(rfkill* rfkill);
bool rfkill_set_hw_state(rfkill* rfkill, bool blocked);
bool rfkill_set_sw_state(rfkill* rfkill, bool blocked);
void rfkill_set_states(rfkill* rfkill, bool sw, bool hw);
void rfkill_init_sw_state(rfkill* rfkill, bool blocked);
void rfkill_pause_polling(rfkill* rfkill);
void rfkill_resume_polling(rfkill* rfkill);
void rfkill_set_led_trigger_name(rfkill* rfkill, const char* name);
const char* rfkill_get_led_trigger_name(rfkill* rfkill);

// For the kill-switch key handler.
void rfkill_switch_all(rfkill_type type, bool blocked);
void rfkill_epo(void);
void rfkill_restore_states(void);
void rfkill_remove_epo_lock(void);
bool rfkill_is_epo_lock_active(void);
bool rfkill_get_global_sw_state(rfkill_type type);

int rfkill_handler_init(void);
void rfkill_handler_exit(void);
}
