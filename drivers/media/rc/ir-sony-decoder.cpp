// Sony infra-red protocol: pulse-width code, 600 us units, 12, 15 or 20
// bits told apart by their count.
#include <drelm/bitrev.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>

#include "rc-core-priv.h"

namespace {

enum sony_state { STATE_INACTIVE, STATE_HEADER_SPACE, STATE_BIT_PULSE, STATE_BIT_SPACE, STATE_FINISHED };

constexpr u32 SONY_UNIT = 600000;

int ir_sony_decode(rc_dev* dev, ir_raw_event ev)
{
    ir_raw_state::sony_dec* data = &dev->raw->sony;
    u64 enabled = dev->raw->enabled_protocols;
    if (!(enabled & RC_BIT_SONY_ALL))
        return 0;
    if (!is_timing_event(ev)) {
        if (ev.reset)
            data->state = STATE_INACTIVE;
        return 0;
    }
    if (!geq_margin(ev.duration, SONY_UNIT, SONY_UNIT / 2))
        goto out;

    switch (data->state) {
    case STATE_INACTIVE:
        if (!ev.pulse || !eq_margin(ev.duration, SONY_UNIT * 4, SONY_UNIT / 2))
            break;
        data->count = 0;
        data->state = STATE_HEADER_SPACE;
        return 0;

    case STATE_HEADER_SPACE:
        if (ev.pulse || !eq_margin(ev.duration, SONY_UNIT, SONY_UNIT / 2))
            break;
        data->state = STATE_BIT_PULSE;
        return 0;

    case STATE_BIT_PULSE:
        if (!ev.pulse)
            break;
        data->bits <<= 1;
        if (eq_margin(ev.duration, SONY_UNIT * 2, SONY_UNIT / 2))
            data->bits |= 1;
        else if (!eq_margin(ev.duration, SONY_UNIT, SONY_UNIT / 2))
            break;
        data->count++;
        data->state = STATE_BIT_SPACE;
        return 0;

    case STATE_BIT_SPACE:
        if (ev.pulse)
            break;
        decrease_duration(&ev, SONY_UNIT);
        if (!geq_margin(ev.duration, SONY_UNIT, SONY_UNIT / 2)) {
            data->state = STATE_BIT_PULSE;
            return 0;
        }
        data->state = STATE_FINISHED;
        [[fallthrough]];

    case STATE_FINISHED: {
        if (ev.pulse || !geq_margin(ev.duration, SONY_UNIT * 10, SONY_UNIT / 2))
            break;
        u8 device, subdevice, function;
        switch (data->count) {
        case 12:
            if (!(enabled & RC_BIT(RC_TYPE_SONY12))) {
                data->state = STATE_INACTIVE;
                return 0;
            }
            device = bitrev8((data->bits << 3) & 0xf8);
            subdevice = 0;
            function = bitrev8((data->bits >> 4) & 0xfe);
            break;
        case 15:
            if (!(enabled & RC_BIT(RC_TYPE_SONY15))) {
                data->state = STATE_INACTIVE;
                return 0;
            }
            device = bitrev8((data->bits >> 0) & 0xff);
            subdevice = 0;
            function = bitrev8((data->bits >> 7) & 0xfe);
            break;
        case 20:
            if (!(enabled & RC_BIT(RC_TYPE_SONY20))) {
                data->state = STATE_INACTIVE;
                return 0;
            }
            device = bitrev8((data->bits >> 5) & 0xf8);
            subdevice = bitrev8((data->bits >> 0) & 0xff);
            function = bitrev8((data->bits >> 12) & 0xfe);
            break;
        default:
            goto out;
        }
        rc_keydown(dev, device << 16 | subdevice << 8 | function, 0);
        data->state = STATE_INACTIVE;
        return 0;
    }
    }
out:
    data->state = STATE_INACTIVE;
    return -EINVAL;
}

ir_raw_handler sony_handler = {
    .protocols = RC_BIT_SONY_ALL,
    .decode = ir_sony_decode,
};

int __init ir_sony_decode_init(void)
{
    ir_raw_handler_register(&sony_handler);
    printk(KERN_INFO "IR Sony protocol handler initialized\n");
    return 0;
}
device_initcall(ir_sony_decode_init);

}  // namespace
