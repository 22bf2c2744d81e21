// RC-6 infra-red protocol, modes 0 and 6A: Manchester code with 444.4 us
// half-bits, a four-bit header, a double-length trailer (toggle) bit and
// a body of 16 bits (mode 0) or up to 32 bits (mode 6A).
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>

#include "rc-core-priv.h"

namespace {

enum rc6_state {
    STATE_INACTIVE,
    STATE_PREFIX_SPACE,
    STATE_HEADER_BIT_START,
    STATE_HEADER_BIT_END,
    STATE_TOGGLE_START,
    STATE_TOGGLE_END,
    STATE_BODY_BIT_START,
    STATE_BODY_BIT_END,
    STATE_FINISHED,
};

enum rc6_mode { RC6_MODE_0, RC6_MODE_6A, RC6_MODE_UNKNOWN };

constexpr u32 RC6_UNIT = 444444;
constexpr u32 RC6_HEADER_NBITS = 4;
constexpr u32 RC6_0_NBITS = 16;
constexpr u32 RC6_6A_32_NBITS = 32;
constexpr u32 RC6_6A_NBITS = 128;
constexpr u32 RC6_PREFIX_PULSE = RC6_UNIT * 6;
constexpr u32 RC6_PREFIX_SPACE = RC6_UNIT * 2;
constexpr u32 RC6_BIT_START = RC6_UNIT;
constexpr u32 RC6_BIT_END = RC6_UNIT;
constexpr u32 RC6_TOGGLE_START = RC6_UNIT * 2;
constexpr u32 RC6_TOGGLE_END = RC6_UNIT * 2;
constexpr u32 RC6_SUFFIX_SPACE = RC6_UNIT * 6;
constexpr u8 RC6_MODE_MASK = 0x07;
constexpr u8 RC6_STARTBIT_MASK = 0x08;
constexpr u32 RC6_6A_MCE_TOGGLE_MASK = 0x8000;
constexpr u32 RC6_6A_MCE_CC = 0x800f0000;

rc6_mode rc6_mode_of(const ir_raw_state::rc6_dec* data)
{
    switch (data->header & RC6_MODE_MASK) {
    case 0:
        return RC6_MODE_0;
    case 6:
        if (!data->toggle)
            return RC6_MODE_6A;
        [[fallthrough]];
    default:
        return RC6_MODE_UNKNOWN;
    }
}

int ir_rc6_decode(rc_dev* dev, ir_raw_event ev)
{
    ir_raw_state::rc6_dec* data = &dev->raw->rc6;
    if (!(dev->raw->enabled_protocols & RC_BIT_RC6_ALL))
        return 0;
    if (!is_timing_event(ev)) {
        if (ev.reset)
            data->state = STATE_INACTIVE;
        return 0;
    }
    if (!geq_margin(ev.duration, RC6_UNIT, RC6_UNIT / 2))
        goto out;

again:
    if (!geq_margin(ev.duration, RC6_UNIT, RC6_UNIT / 2))
        return 0;

    switch (data->state) {
    case STATE_INACTIVE:
        if (!ev.pulse || !eq_margin(ev.duration, RC6_PREFIX_PULSE, RC6_UNIT))
            break;
        data->state = STATE_PREFIX_SPACE;
        data->count = 0;
        return 0;

    case STATE_PREFIX_SPACE:
        if (ev.pulse || !eq_margin(ev.duration, RC6_PREFIX_SPACE, RC6_UNIT / 2))
            break;
        data->state = STATE_HEADER_BIT_START;
        data->header = 0;
        return 0;

    case STATE_HEADER_BIT_START:
        if (!eq_margin(ev.duration, RC6_BIT_START, RC6_UNIT / 2))
            break;
        data->header <<= 1;
        if (ev.pulse)
            data->header |= 1;
        data->count++;
        data->state = STATE_HEADER_BIT_END;
        return 0;

    case STATE_HEADER_BIT_END:
        if (!is_transition(&ev, &dev->raw->prev_ev))
            break;
        data->state = data->count == RC6_HEADER_NBITS ? STATE_TOGGLE_START : STATE_HEADER_BIT_START;
        decrease_duration(&ev, RC6_BIT_END);
        goto again;

    case STATE_TOGGLE_START:
        if (!eq_margin(ev.duration, RC6_TOGGLE_START, RC6_UNIT / 2))
            break;
        data->toggle = ev.pulse;
        data->state = STATE_TOGGLE_END;
        return 0;

    case STATE_TOGGLE_END:
        if (!is_transition(&ev, &dev->raw->prev_ev) || !geq_margin(ev.duration, RC6_TOGGLE_END, RC6_UNIT / 2))
            break;
        if (!(data->header & RC6_STARTBIT_MASK))
            break;
        data->state = STATE_BODY_BIT_START;
        decrease_duration(&ev, RC6_TOGGLE_END);
        data->count = 0;
        data->body = 0;
        switch (rc6_mode_of(data)) {
        case RC6_MODE_0:
            data->wanted_bits = RC6_0_NBITS;
            break;
        case RC6_MODE_6A:
            data->wanted_bits = RC6_6A_NBITS;
            break;
        default:
            goto out;
        }
        goto again;

    case STATE_BODY_BIT_START:
        if (eq_margin(ev.duration, RC6_BIT_START, RC6_UNIT / 2)) {
            // Bits past 32 are counted, not stored: such frames are refused.
            if (data->count++ < RC6_6A_32_NBITS) {
                data->body <<= 1;
                if (ev.pulse)
                    data->body |= 1;
            }
            data->state = STATE_BODY_BIT_END;
            return 0;
        }
        if (rc6_mode_of(data) == RC6_MODE_6A && !ev.pulse &&
            geq_margin(ev.duration, RC6_SUFFIX_SPACE, RC6_UNIT / 2)) {
            data->state = STATE_FINISHED;
            goto again;
        }
        break;

    case STATE_BODY_BIT_END:
        if (!is_transition(&ev, &dev->raw->prev_ev))
            break;
        data->state = data->count == data->wanted_bits ? STATE_FINISHED : STATE_BODY_BIT_START;
        decrease_duration(&ev, RC6_BIT_END);
        goto again;

    case STATE_FINISHED: {
        if (ev.pulse)
            break;
        u32 scancode;
        u8 toggle;
        if (rc6_mode_of(data) == RC6_MODE_0) {
            scancode = data->body;
            toggle = data->toggle;
        } else {
            if (data->count > RC6_6A_32_NBITS)
                goto out;
            scancode = data->body;
            toggle = 0;
            if (data->count == RC6_6A_32_NBITS && (scancode & 0xffff0000) == RC6_6A_MCE_CC) {
                toggle = (scancode & RC6_6A_MCE_TOGGLE_MASK) ? 1 : 0;
                scancode &= ~RC6_6A_MCE_TOGGLE_MASK;
            }
        }
        rc_keydown(dev, scancode, toggle);
        data->state = STATE_INACTIVE;
        return 0;
    }
    }
out:
    data->state = STATE_INACTIVE;
    return -EINVAL;
}

ir_raw_handler rc6_handler = {
    .protocols = RC_BIT_RC6_ALL,
    .decode = ir_rc6_decode,
};

int __init ir_rc6_decode_init(void)
{
    ir_raw_handler_register(&rc6_handler);
    printk(KERN_INFO "IR RC6 protocol handler initialized\n");
    return 0;
}
device_initcall(ir_rc6_decode_init);

}  // namespace
