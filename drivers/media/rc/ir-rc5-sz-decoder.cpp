// The 15-bit RC-5 variant of one PC receiver maker: Manchester code as
// RC-5, with an extra bit.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>

#include "rc-core-priv.h"

namespace {

enum rc5_sz_state { STATE_INACTIVE, STATE_BIT_START, STATE_BIT_END, STATE_FINISHED };

constexpr u32 RC5_UNIT = 888888;
constexpr unsigned RC5_SZ_NBITS = 15;

int ir_rc5_sz_decode(rc_dev* dev, ir_raw_event ev)
{
    ir_raw_state::rc5_sz_dec* data = &dev->raw->rc5_sz;
    if (!(dev->raw->enabled_protocols & RC_BIT_RC5_SZ))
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
        data->wanted_bits = RC5_SZ_NBITS;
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
        data->state = data->count == data->wanted_bits ? STATE_FINISHED : STATE_BIT_START;
        decrease_duration(&ev, RC5_UNIT);
        goto again;

    case STATE_FINISHED: {
        if (ev.pulse)
            break;
        u32 scancode = data->bits & 0x2fff;
        u8 toggle = (data->bits >> 12) & 1;
        rc_keydown(dev, scancode, toggle);
        data->state = STATE_INACTIVE;
        return 0;
    }
    }
out:
    data->state = STATE_INACTIVE;
    return -EINVAL;
}

ir_raw_handler rc5_sz_handler = {
    .protocols = RC_BIT_RC5_SZ,
    .decode = ir_rc5_sz_decode,
};

int __init ir_rc5_sz_decode_init(void)
{
    ir_raw_handler_register(&rc5_sz_handler);
    printk(KERN_INFO "IR RC5 (streamzap) protocol handler initialized\n");
    return 0;
}
device_initcall(ir_rc5_sz_decode_init);

}  // namespace
