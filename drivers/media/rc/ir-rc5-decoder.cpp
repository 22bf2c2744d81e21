// RC-5 and RC-5X infra-red protocols: Manchester code, 888.9 us half-bits,
// 14 or 20 bits; the extended form shows itself by a long space after the
// eighth bit.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>

#include "rc-core-priv.h"

namespace {

enum rc5_state { STATE_INACTIVE, STATE_BIT_START, STATE_BIT_END, STATE_CHECK_RC5X, STATE_FINISHED };

constexpr u32 RC5_UNIT = 888888;
constexpr unsigned RC5_NBITS = 14, RC5X_NBITS = 20, CHECK_RC5X_NBITS = 8;

int ir_rc5_decode(rc_dev* dev, ir_raw_event ev)
{
    ir_raw_state::rc5_dec* data = &dev->raw->rc5;
    u64 enabled = dev->raw->enabled_protocols;
    if (!(enabled & (RC_BIT_RC5 | RC_BIT_RC5X)))
        return 0;
    if (!is_timing_event(ev)) {
        if (ev.reset)
            data->state = STATE_INACTIVE;
        return 0;
    }
    if (!geq_margin(ev.duration, RC5_UNIT, RC5_UNIT / 2))
        goto out;

again:
    if (!geq_margin(ev.duration, RC5_UNIT, RC5_UNIT / 2))
        return 0;

    switch (data->state) {
    case STATE_INACTIVE:
        if (!ev.pulse)
            break;
        data->state = STATE_BIT_START;
        data->count = 1;
        data->wanted_bits = RC5X_NBITS;
        decrease_duration(&ev, RC5_UNIT);
        goto again;

    case STATE_BIT_START:
        if (!eq_margin(ev.duration, RC5_UNIT, RC5_UNIT / 2))
            break;
        data->bits <<= 1;
        if (!ev.pulse)
            data->bits |= 1;
        data->count++;
        data->state = STATE_BIT_END;
        return 0;

    case STATE_BIT_END:
        if (!is_transition(&ev, &dev->raw->prev_ev))
            break;
        if (data->count == data->wanted_bits)
            data->state = STATE_FINISHED;
        else if (data->count == CHECK_RC5X_NBITS)
            data->state = STATE_CHECK_RC5X;
        else
            data->state = STATE_BIT_START;
        decrease_duration(&ev, RC5_UNIT);
        goto again;

    case STATE_CHECK_RC5X:
        if (!ev.pulse && geq_margin(ev.duration, RC5_UNIT * 4, RC5_UNIT / 2)) {
            data->wanted_bits = RC5X_NBITS;
            decrease_duration(&ev, RC5_UNIT * 4);
        } else {
            data->wanted_bits = RC5_NBITS;
        }
        data->state = STATE_BIT_START;
        goto again;

    case STATE_FINISHED: {
        if (ev.pulse)
            break;
        u32 scancode;
        u8 toggle;
        if (data->wanted_bits == RC5X_NBITS) {
            if (!(enabled & RC_BIT_RC5X)) {
                data->state = STATE_INACTIVE;
                return 0;
            }
            u8 xdata = data->bits & 0x3f;
            u8 command = (data->bits >> 6) & 0x3f;
            u8 system = (data->bits >> 12) & 0x1f;
            toggle = (data->bits >> 17) & 1;
            if (!(data->bits & (1 << 18)))
                command += 0x40;
            scancode = system << 16 | command << 8 | xdata;
        } else {
            if (!(enabled & RC_BIT_RC5)) {
                data->state = STATE_INACTIVE;
                return 0;
            }
            u8 command = data->bits & 0x3f;
            u8 system = (data->bits >> 6) & 0x1f;
            toggle = (data->bits >> 11) & 1;
            if (!(data->bits & (1 << 12)))
                command += 0x40;
            scancode = system << 8 | command;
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

ir_raw_handler rc5_handler = {
    .protocols = RC_BIT_RC5 | RC_BIT_RC5X,
    .decode = ir_rc5_decode,
};

int __init ir_rc5_decode_init(void)
{
    ir_raw_handler_register(&rc5_handler);
    printk(KERN_INFO "IR RC5(x) protocol handler initialized\n");
    return 0;
}
device_initcall(ir_rc5_decode_init);

}  // namespace
