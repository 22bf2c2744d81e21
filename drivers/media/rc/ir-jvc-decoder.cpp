// JVC infra-red protocol: pulse-distance code, 525 us units, 16 bits;
// a held key repeats the frame without its header.
#include <drelm/bitrev.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>

#include "rc-core-priv.h"

namespace {

enum jvc_state { STATE_INACTIVE, STATE_HEADER_SPACE, STATE_BIT_PULSE, STATE_BIT_SPACE, STATE_TRAILER_PULSE, STATE_TRAILER_SPACE, STATE_CHECK_REPEAT };

constexpr u32 JVC_UNIT = 525000;
constexpr unsigned JVC_NBITS = 16;

int ir_jvc_decode(rc_dev* dev, ir_raw_event ev)
{
    ir_raw_state::jvc_dec* data = &dev->raw->jvc;
    if (!(dev->raw->enabled_protocols & RC_BIT_JVC))
        return 0;
    if (!is_timing_event(ev)) {
        if (ev.reset)
            data->state = STATE_INACTIVE;
        return 0;
    }
    if (!geq_margin(ev.duration, JVC_UNIT, JVC_UNIT / 2))
        goto out;

again:
    switch (data->state) {
    case STATE_INACTIVE:
        if (!ev.pulse || !eq_margin(ev.duration, JVC_UNIT * 16, JVC_UNIT / 2))
            break;
        data->count = 0;
        data->first = true;
        data->toggle = !data->toggle;
        data->state = STATE_HEADER_SPACE;
        return 0;

    case STATE_HEADER_SPACE:
        if (ev.pulse || !eq_margin(ev.duration, JVC_UNIT * 8, JVC_UNIT / 2))
            break;
        data->state = STATE_BIT_PULSE;
        return 0;

    case STATE_BIT_PULSE:
        if (!ev.pulse || !eq_margin(ev.duration, JVC_UNIT, JVC_UNIT / 2))
            break;
        data->state = STATE_BIT_SPACE;
        return 0;

    case STATE_BIT_SPACE:
        if (ev.pulse)
            break;
        data->bits <<= 1;
        if (eq_margin(ev.duration, JVC_UNIT * 3, JVC_UNIT / 2))
            data->bits |= 1;
        else if (!eq_margin(ev.duration, JVC_UNIT, JVC_UNIT / 2))
            break;
        data->count++;
        data->state = data->count == JVC_NBITS ? STATE_TRAILER_PULSE : STATE_BIT_PULSE;
        return 0;

    case STATE_TRAILER_PULSE:
        if (!ev.pulse || !eq_margin(ev.duration, JVC_UNIT, JVC_UNIT / 2))
            break;
        data->state = STATE_TRAILER_SPACE;
        return 0;

    case STATE_TRAILER_SPACE:
        if (ev.pulse || !geq_margin(ev.duration, JVC_UNIT * 35, JVC_UNIT / 2))
            break;
        if (data->first) {
            u32 scancode = (bitrev8((data->bits >> 8) & 0xff) << 8) | bitrev8(data->bits & 0xff);
            rc_keydown(dev, scancode, data->toggle);
            data->first = false;
            data->old_bits = data->bits;
        } else if (data->bits == data->old_bits) {
            rc_repeat(dev);
        } else {
            break;
        }
        data->count = 0;
        data->state = STATE_CHECK_REPEAT;
        return 0;

    case STATE_CHECK_REPEAT:
        if (!ev.pulse)
            break;
        data->state = eq_margin(ev.duration, JVC_UNIT * 16, JVC_UNIT / 2) ? STATE_INACTIVE : STATE_BIT_PULSE;
        goto again;
    }
out:
    data->state = STATE_INACTIVE;
    return -EINVAL;
}

ir_raw_handler jvc_handler = {
    .protocols = RC_BIT_JVC,
    .decode = ir_jvc_decode,
};

int __init ir_jvc_decode_init(void)
{
    ir_raw_handler_register(&jvc_handler);
    printk(KERN_INFO "IR JVC protocol handler initialized\n");
    return 0;
}
device_initcall(ir_jvc_decode_init);

}  // namespace
