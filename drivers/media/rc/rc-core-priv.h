// What the remote-control core shares with its raw-event layer and the
// protocol decoders.
#pragma once

#include <drelm/kfifo.h>
#include <drelm/media/rc-core.h>
#include <drelm/sched.h>
#include <drelm/time.h>

extern "C" {

struct ir_raw_handler {
    list_head list;
    u64 protocols;
    int (*decode)(rc_dev* dev, ir_raw_event event);
    int (*raw_register)(rc_dev* dev);
    int (*raw_unregister)(rc_dev* dev);
};

struct ir_raw_state {
    list_head list;
    task_struct* thread;
    spinlock_t lock;
    kfifo kfifo;
    timespec last_event;
    u32 last_type;
    rc_dev* dev;
    u64 enabled_protocols;
    ir_raw_event prev_ev;
    ir_raw_event this_ev;
    struct nec_dec {
        int state;
        unsigned count;
        u32 bits;
        bool is_nec_x;
        bool necx_repeat;
    } nec;
    struct rc5_dec {
        int state;
        u32 bits;
        unsigned count;
        unsigned wanted_bits;
    } rc5;
    struct rc6_dec {
        int state;
        u8 header;
        u32 body;
        bool toggle;
        unsigned count;
        unsigned wanted_bits;
    } rc6;
    struct sony_dec {
        int state;
        u32 bits;
        unsigned count;
    } sony;
    struct jvc_dec {
        int state;
        u16 bits;
        u16 old_bits;
        unsigned count;
        bool first;
        bool toggle;
    } jvc;
    struct rc5_sz_dec {
        int state;
        u32 bits;
        unsigned count;
        unsigned wanted_bits;
    } rc5_sz;
    struct sanyo_dec {
        int state;
        unsigned count;
        u64 bits;
    } sanyo;
    struct mce_kbd_dec {
        input_dev* idev;
        timer_list rx_timeout;
        char name[64];
        char phys[64];
        int state;
        u8 header;
        u32 body;
        unsigned count;
        unsigned wanted_bits;
    } mce_kbd;
};

int ir_raw_event_register(rc_dev* dev);
void ir_raw_event_unregister(rc_dev* dev);
int ir_raw_handler_register(ir_raw_handler* handler);
void ir_raw_handler_unregister(ir_raw_handler* handler);
u64 ir_raw_get_allowed_protocols(void);
void ir_raw_init(void);
}

// Timing helpers of the decoders: windows are strict on both sides.
static inline bool eq_margin(u32 d, u32 d1, u32 d2) { return d > d1 - d2 && d < d1 + d2; }
static inline bool geq_margin(u32 d, u32 d1, u32 d2) { return d > d1 - d2; }
static inline bool is_transition(const ir_raw_event* x, const ir_raw_event* y) { return x->pulse != y->pulse; }
static inline void decrease_duration(ir_raw_event* ev, u32 duration)
{
    ev->duration = ev->duration < duration ? 0 : ev->duration - duration;
}
static inline bool is_timing_event(ir_raw_event ev) { return !ev.carrier_report && !ev.reset; }

#define TO_US(d) ((d) / 1000)
#define TO_STR(b) ((b) ? "pulse" : "space")
