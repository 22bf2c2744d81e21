// NEC infra-red protocol (with the NEC-X header and the 24- and 32-bit
// address forms): pulse-distance code, 562.5 us units, 32 bits.
#include <drelm/bitrev.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>

#include "rc-core-priv.h"

namespace {

enum nec_state { STATE_INACTIVE, STATE_HEADER_SPACE, STATE_BIT_PULSE, STATE_BIT_SPACE, STATE_TRAILER_PULSE, STATE_TRAILER_SPACE };

constexpr unsigned NEC_NBITS = 32;

int ir_nec_decode(rc_dev* dev, ir_raw_event ev)
{
    ir_raw_state::nec_dec* data = &dev->raw->nec;
    if (!(dev->raw->enabled_protocols & RC_BIT_NEC))
        return 0;
    if (!is_timing_event(ev)) {
        if (ev.reset)
            data->state = STATE_INACTIVE;
        return 0;
    }
    u32 d = ev.duration;

    switch (data->state) {
    case STATE_INACTIVE:
        if (!ev.pulse)
            break;
        if (d > 7875000 && d < 10125000) {
            data->is_nec_x = false;
            data->necx_repeat = false;
        } else if (d > 4218750 && d < 4781250) {
            data->is_nec_x = true;
        } else {
            break;
        }
        data->count = 0;
        data->state = STATE_HEADER_SPACE;
        return 0;

    case STATE_HEADER_SPACE:
        if (ev.pulse)
            break;
        if (d > 3937500 && d < 5062500) {
            data->state = STATE_BIT_PULSE;
            return 0;
        }
        if (d > 1968750 && d < 2531250) {
            if (!dev->keypressed)
                return 0;
            rc_repeat(dev);
            data->state = STATE_TRAILER_PULSE;
            return 0;
        }
        break;

    case STATE_BIT_PULSE:
        if (!ev.pulse || !(d > 281250 && d < 843750))
            break;
        data->state = STATE_BIT_SPACE;
        return 0;

    case STATE_BIT_SPACE:
        if (ev.pulse)
            break;
        if (data->necx_repeat && data->count == 1 && d > 5343750) {
            rc_repeat(dev);
            data->state = STATE_INACTIVE;
            return 0;
        }
        if (data->count > 1)
            data->necx_repeat = false;
        data->bits <<= 1;
        if (d > 1406250 && d < 1968750)
            data->bits |= 1;
        else if (!(d > 281250 && d < 843750))
            break;
        data->count++;
        data->state = data->count == NEC_NBITS ? STATE_TRAILER_PULSE : STATE_BIT_PULSE;
        return 0;

    case STATE_TRAILER_PULSE:
        if (!ev.pulse || !(d > 281250 && d < 843750))
            break;
        data->state = STATE_TRAILER_SPACE;
        return 0;

    case STATE_TRAILER_SPACE: {
        if (ev.pulse || d <= 5343750)
            break;
        u8 address = bitrev8((data->bits >> 24) & 0xff);
        u8 not_address = bitrev8((data->bits >> 16) & 0xff);
        u8 command = bitrev8((data->bits >> 8) & 0xff);
        u8 not_command = bitrev8(data->bits & 0xff);
        u32 scancode;
        if ((command ^ not_command) != 0xff)
            scancode = data->bits;
        else if ((address ^ not_address) != 0xff)
            scancode = address << 16 | not_address << 8 | command;
        else
            scancode = address << 8 | command;
        if (data->is_nec_x)
            data->necx_repeat = true;
        rc_keydown(dev, scancode, 0);
        data->state = STATE_INACTIVE;
        return 0;
    }
    }
    data->state = STATE_INACTIVE;
    return -EINVAL;
}

ir_raw_handler nec_handler = {
    .protocols = RC_BIT_NEC,
    .decode = ir_nec_decode,
};

int __init ir_nec_decode_init(void)
{
    ir_raw_handler_register(&nec_handler);
    printk(KERN_INFO "IR NEC protocol handler initialized\n");
    return 0;
}
device_initcall(ir_nec_decode_init);

}  // namespace
