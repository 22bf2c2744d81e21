// Sanyo infra-red protocol: pulse-distance code, 562.5 us units, 42 bits
// (13 address bits, their inverse, 8 command bits and their inverse).
#include <drelm/bitrev.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>

#include "rc-core-priv.h"

namespace {

enum sanyo_state { STATE_INACTIVE, STATE_HEADER_SPACE, STATE_BIT_PULSE, STATE_BIT_SPACE, STATE_TRAILER_PULSE, STATE_TRAILER_SPACE };

constexpr unsigned SANYO_NBITS = 42;

int ir_sanyo_decode(rc_dev* dev, ir_raw_event ev)
{
    ir_raw_state::sanyo_dec* data = &dev->raw->sanyo;
    if (!(dev->raw->enabled_protocols & RC_BIT_SANYO))
        return 0;
    if (!is_timing_event(ev)) {
        if (ev.reset)
            data->state = STATE_INACTIVE;
        return 0;
    }
    u32 d = ev.duration;

    switch (data->state) {
    case STATE_INACTIVE:
        if (!ev.pulse || !(d > 8718750 && d < 9281250))
            break;
        data->count = 0;
        data->state = STATE_HEADER_SPACE;
        return 0;

    case STATE_HEADER_SPACE:
        if (ev.pulse || !(d > 4218750 && d < 4781250))
            break;
        data->state = STATE_BIT_PULSE;
        return 0;

    case STATE_BIT_PULSE:
        if (!ev.pulse || !(d > 281250 && d < 843750))
            break;
        data->state = STATE_BIT_SPACE;
        return 0;

    case STATE_BIT_SPACE:
        if (ev.pulse)
            break;
        if (!data->count && d > 84093750) {
            if (!dev->keypressed)
                return 0;
            rc_repeat(dev);
            data->state = STATE_INACTIVE;
            return 0;
        }
        data->bits <<= 1;
        if (d > 1406250 && d < 1968750)
            data->bits |= 1;
        else if (!(d > 281250 && d < 843750))
            break;
        data->count++;
        data->state = data->count == SANYO_NBITS ? STATE_TRAILER_PULSE : STATE_BIT_PULSE;
        return 0;

    case STATE_TRAILER_PULSE:
        if (!ev.pulse || !(d > 281250 && d < 843750))
            break;
        data->state = STATE_TRAILER_SPACE;
        return 0;

    case STATE_TRAILER_SPACE: {
        if (ev.pulse || d <= 5343750)
            break;
        u16 address = bitrev16((data->bits >> 29) & 0x1fff) >> 3;
        u8 command = bitrev8((data->bits >> 8) & 0xff);
        u8 not_command = bitrev8(data->bits & 0xff);
        data->state = STATE_INACTIVE;
        if ((command ^ not_command) != 0xff)
            return 0;
        rc_keydown(dev, (address & 0xff) << 8 | command, 0);
        return 0;
    }
    }
    data->state = STATE_INACTIVE;
    return -EINVAL;
}

ir_raw_handler sanyo_handler = {
    .protocols = RC_BIT_SANYO,
    .decode = ir_sanyo_decode,
};

int __init ir_sanyo_decode_init(void)
{
    ir_raw_handler_register(&sanyo_handler);
    printk(KERN_INFO "IR SANYO protocol handler initialized\n");
    return 0;
}
device_initcall(ir_sanyo_decode_init);

}  // namespace
