// The remote-control core: receivers (rc_dev) that report scancodes or
// raw pulse/space timings, turned into key presses of an input device.
#pragma once

#include <drelm/device.h>
#include <drelm/input.h>
#include <drelm/media/rc-map.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/types.h>

#define IR_DEFAULT_TIMEOUT_MS 125
#define RC_KEYUP_MS 250

extern "C" {

struct ir_raw_state;

enum rc_driver_type : u32 {
    RC_DRIVER_SCANCODE = 0,
    RC_DRIVER_IR_RAW = 1,
};

struct rc_dev {
    device dev;
    const char* input_name;
    const char* input_phys;
    input_id input_id;
    const char* driver_name;
    const char* map_name;
    rc_map rc_map;
    struct mutex lock;
    unsigned long devno;
    ir_raw_state* raw;
    input_dev* input_dev;
    rc_driver_type driver_type;
    bool idle;
    u64 allowed_protos;
    u32 scanmask;
    void* priv;
    spinlock_t keylock;
    bool keypressed;
    unsigned long keyup_jiffies;
    timer_list timer_keyup;
    u32 last_keycode;
    u32 last_scancode;
    u8 last_toggle;
    u32 timeout;
    u32 min_timeout;
    u32 max_timeout;
    u32 rx_resolution;
    u32 tx_resolution;
    int (*change_protocol)(rc_dev* dev, u64* rc_type);
    int (*open)(rc_dev* dev);
    void (*close)(rc_dev* dev);
    int (*s_tx_mask)(rc_dev* dev, u32 mask);
    int (*s_tx_carrier)(rc_dev* dev, u32 carrier);
    int (*s_tx_duty_cycle)(rc_dev* dev, u32 duty_cycle);
    int (*s_rx_carrier_range)(rc_dev* dev, u32 min, u32 max);
    int (*tx_ir)(rc_dev* dev, unsigned* txbuf, unsigned n);
    void (*s_idle)(rc_dev* dev, bool enable);
    int (*s_learning_mode)(rc_dev* dev, int enable);
    int (*s_carrier_report)(rc_dev* dev, int enable);
};

static inline rc_dev* to_rc_dev(device* d) { return container_of(d, rc_dev, dev); }

rc_dev* rc_allocate_device(void);
void rc_free_device(rc_dev* dev);
int rc_register_device(rc_dev* dev);
void rc_unregister_device(rc_dev* dev);

void rc_repeat(rc_dev* dev);
void rc_keydown(rc_dev* dev, u32 scancode, u8 toggle);
void rc_keydown_notimeout(rc_dev* dev, u32 scancode, u8 toggle);
void rc_keyup(rc_dev* dev);
u32 rc_g_keycode_from_table(rc_dev* dev, u32 scancode);

// Raw infra-red timings.
struct ir_raw_event {
    union {
        u32 duration;
        u32 carrier;
    };
    u8 duty_cycle;
    u8 pad[3];
    u32 pulse : 1;
    u32 reset : 1;
    u32 timeout : 1;
    u32 carrier_report : 1;
};
static_assert(sizeof(ir_raw_event) == 12);

enum raw_event_type : u32 {
    IR_SPACE = 1 << 0,
    IR_PULSE = 1 << 1,
    IR_START_EVENT = 1 << 2,
    IR_STOP_EVENT = 1 << 3,
};

int ir_raw_event_store(rc_dev* dev, ir_raw_event* ev);
int ir_raw_event_store_edge(rc_dev* dev, raw_event_type type);
int ir_raw_event_store_with_filter(rc_dev* dev, ir_raw_event* ev);
void ir_raw_event_set_idle(rc_dev* dev, bool idle);
void ir_raw_event_handle(rc_dev* dev);
}

static inline void init_ir_raw_event(ir_raw_event* ev) { *ev = ir_raw_event{}; }
static inline void ir_raw_event_reset(rc_dev* dev)
{
    ir_raw_event ev = {};
    ev.reset = 1;
    ir_raw_event_store(dev, &ev);
    ir_raw_event_handle(dev);
}
