// The I2C infra-red receiver chips of TV cards, polled for key codes, and
// the description a card's bridge driver may attach to such a chip.
#pragma once

#include <drelm/types.h>
#include <drelm/workqueue.h>

struct i2c_client;
struct rc_dev;

extern "C" {

struct IR_i2c {
    const char* ir_codes;
    i2c_client* c;
    rc_dev* rc;
    u32 polling_interval;  // ms
    delayed_work work;
    char name[32];
    char phys[32];
    int (*get_key)(IR_i2c* ir, u32* ir_key, u32* ir_raw);
    // The last key read from this chip, repeated while it reports the key
    // as held.
    u32 ir_key;
    u32 ir_raw;
};

enum ir_kbd_get_key_fn {
    IR_KBD_GET_KEY_CUSTOM = 0,
    IR_KBD_GET_KEY_PIXELVIEW,
    IR_KBD_GET_KEY_HAUP,
    IR_KBD_GET_KEY_KNC1,
    IR_KBD_GET_KEY_FUSIONHDTV,
    IR_KBD_GET_KEY_HAUP_XVR,
    IR_KBD_GET_KEY_AVERMEDIA_CARDBUS,
};

// Attached by a bridge driver as the I2C device's platform data.
struct IR_i2c_init_data {
    const char* ir_codes;
    const char* name;
    u64 type;  // protocol mask; 0 keeps the default
    u32 polling_interval;  // 0 keeps 100 ms
    int (*get_key)(IR_i2c* ir, u32* ir_key, u32* ir_raw);
    ir_kbd_get_key_fn internal_get_key_func;
    rc_dev* rc_dev;
};
}
