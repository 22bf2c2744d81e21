// The infra-red keyboard and mouse protocol of media-centre remotes:
// Manchester code, 333.3 us units, a five-bit header, then 32 keyboard or
// 29 mouse bits.  Each raw receiver gets an input device of its own for
// the keys, the pointer motion and the two buttons.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/printk.h>
#include <drelm/sprintf.h>

#include "rc-core-priv.h"

namespace {

enum mce_kbd_state { STATE_INACTIVE, STATE_HEADER_BIT_START, STATE_HEADER_BIT_END, STATE_BODY_BIT_START, STATE_BODY_BIT_END, STATE_FINISHED };

constexpr u32 MCIR2_UNIT = 333333;
constexpr u32 MCIR2_HEADER_NBITS = 5;
constexpr u32 MCIR2_KEYBOARD_NBITS = 32;
constexpr u32 MCIR2_MOUSE_NBITS = 29;
constexpr u32 MCIR2_PREFIX_PULSE = 8 * MCIR2_UNIT;
constexpr u32 MCIR2_MAX_LEN = 833334;
constexpr u8 MCIR2_MODE_MASK = 0xf;
constexpr u8 MCIR2_MODE_KEYBOARD = 4;
constexpr u8 MCIR2_MODE_MOUSE = 1;

constexpr unsigned MCIR2_MASK_KEYS_START = 0xe0;

const unsigned char kbd_keycodes[256] = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,
    50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,
    4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,
    27,  43,  0,   39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,
    65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106,
    105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,
    72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,
    191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,
    115, 114, 0,   0,   0,   121, 0,   89,  93,  124, 92,  94,  95,  0,   0,   0,
    122, 123, 90,  91,  85,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113,
    150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 0,   0,   0,   0,
};

void release_all(input_dev* idev)
{
    for (unsigned i = 0; i < 7; i++)
        input_report_key(idev, kbd_keycodes[MCIR2_MASK_KEYS_START + i], 0);
    for (unsigned i = 0; i < MCIR2_MASK_KEYS_START; i++)
        input_report_key(idev, kbd_keycodes[i], 0);
}

void mce_kbd_rx_timeout(unsigned long data)
{
    auto* mce = (ir_raw_state::mce_kbd_dec*)data;
    release_all(mce->idev);
    input_sync(mce->idev);
}

int sign7(unsigned v) { return v & 0x40 ? (int)v - 0x80 : (int)v; }

void report_keyboard(rc_dev* dev, ir_raw_state::mce_kbd_dec* data)
{
    input_dev* idev = data->idev;
    u8 keydata = (data->body >> 8) & 0xff;
    u8 shiftmask = data->body & 0xff;
    unsigned long delay = dev->timeout ? usecs_to_jiffies(dev->timeout / 1000) : msecs_to_jiffies(100);
    mod_timer(&data->rx_timeout, jiffies + delay);
    for (unsigned i = 0; i < 7; i++)
        input_report_key(idev, kbd_keycodes[MCIR2_MASK_KEYS_START + i], shiftmask & (1 << i));
    if (keydata) {
        input_report_key(idev, kbd_keycodes[keydata], 1);
    } else {
        for (unsigned i = 0; i < MCIR2_MASK_KEYS_START; i++)
            input_report_key(idev, kbd_keycodes[i], 0);
    }
}

void report_mouse(ir_raw_state::mce_kbd_dec* data)
{
    input_dev* idev = data->idev;
    int x = sign7((data->body >> 7) & 0x7f);
    int y = sign7((data->body >> 14) & 0x7f);
    input_report_rel(idev, REL_X, x);
    input_report_rel(idev, REL_Y, y);
    input_report_key(idev, BTN_MOUSE, data->body & (1 << 5));
    input_report_key(idev, BTN_MOUSE + 1, data->body & (1 << 6));
}

int ir_mce_kbd_decode(rc_dev* dev, ir_raw_event ev)
{
    ir_raw_state::mce_kbd_dec* data = &dev->raw->mce_kbd;
    if (!data->idev)
        return 0;
    if (!(dev->raw->enabled_protocols & RC_BIT_MCE_KBD))
        return 0;
    if (!is_timing_event(ev)) {
        if (ev.reset)
            data->state = STATE_INACTIVE;
        return 0;
    }
    if (!geq_margin(ev.duration, MCIR2_UNIT, MCIR2_UNIT / 2))
        goto out;

again:
    if (!geq_margin(ev.duration, MCIR2_UNIT, MCIR2_UNIT / 2))
        return 0;

    switch (data->state) {
    case STATE_INACTIVE:
        if (!ev.pulse || !eq_margin(ev.duration, MCIR2_PREFIX_PULSE, MCIR2_UNIT))
            break;
        data->count = 0;
        data->header = 0;
        data->state = STATE_HEADER_BIT_START;
        return 0;

    case STATE_HEADER_BIT_START:
        if (ev.duration >= MCIR2_MAX_LEN)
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
        decrease_duration(&ev, MCIR2_UNIT);
        if (data->count != MCIR2_HEADER_NBITS) {
            data->state = STATE_HEADER_BIT_START;
            goto again;
        }
        switch (data->header & MCIR2_MODE_MASK) {
        case MCIR2_MODE_KEYBOARD:
            data->wanted_bits = MCIR2_KEYBOARD_NBITS;
            break;
        case MCIR2_MODE_MOUSE:
            data->wanted_bits = MCIR2_MOUSE_NBITS;
            break;
        default:
            goto out;
        }
        data->count = 0;
        data->body = 0;
        data->state = STATE_BODY_BIT_START;
        goto again;

    case STATE_BODY_BIT_START:
        if (ev.duration >= MCIR2_MAX_LEN)
            break;
        data->body <<= 1;
        if (ev.pulse)
            data->body |= 1;
        data->count++;
        data->state = STATE_BODY_BIT_END;
        return 0;

    case STATE_BODY_BIT_END:
        if (!is_transition(&ev, &dev->raw->prev_ev))
            break;
        data->state = data->count == data->wanted_bits ? STATE_FINISHED : STATE_BODY_BIT_START;
        decrease_duration(&ev, MCIR2_UNIT);
        goto again;

    case STATE_FINISHED:
        if (ev.pulse)
            break;
        if (data->wanted_bits == MCIR2_KEYBOARD_NBITS)
            report_keyboard(dev, data);
        else
            report_mouse(data);
        data->state = STATE_INACTIVE;
        input_sync(data->idev);
        return 0;
    }
out:
    data->state = STATE_INACTIVE;
    input_sync(data->idev);
    return -EINVAL;
}

int ir_mce_kbd_register(rc_dev* dev)
{
    ir_raw_state::mce_kbd_dec* mce = &dev->raw->mce_kbd;
    input_dev* idev = input_allocate_device();
    if (!idev)
        return -ENOMEM;
    snprintf(mce->name, sizeof(mce->name), "MCE IR Keyboard/Mouse (%s)", dev->driver_name);
    snprintf(mce->phys, sizeof(mce->phys), "/input0");
    idev->name = mce->name;
    idev->phys = mce->phys;
    set_bit(EV_KEY, idev->evbit);
    set_bit(EV_REP, idev->evbit);
    for (unsigned i = 0; i < sizeof(kbd_keycodes); i++)
        set_bit(kbd_keycodes[i], idev->keybit);
    set_bit(EV_REL, idev->evbit);
    set_bit(REL_X, idev->relbit);
    set_bit(REL_Y, idev->relbit);
    set_bit(BTN_MOUSE, idev->keybit);
    set_bit(BTN_MOUSE + 1, idev->keybit);
    set_bit(EV_MSC, idev->evbit);
    set_bit(MSC_SCAN, idev->mscbit);
    setup_timer(&mce->rx_timeout, mce_kbd_rx_timeout, (unsigned long)mce);
    input_set_drvdata(idev, mce);
    if (input_register_device(idev) < 0) {
        input_free_device(idev);
        return -EIO;
    }
    mce->idev = idev;
    return 0;
}

int ir_mce_kbd_unregister(rc_dev* dev)
{
    ir_raw_state::mce_kbd_dec* mce = &dev->raw->mce_kbd;
    if (!mce->idev)
        return 0;
    del_timer_sync(&mce->rx_timeout);
    input_unregister_device(mce->idev);
    mce->idev = nullptr;
    return 0;
}

ir_raw_handler mce_kbd_handler = {
    .protocols = RC_BIT_MCE_KBD,
    .decode = ir_mce_kbd_decode,
    .raw_register = ir_mce_kbd_register,
    .raw_unregister = ir_mce_kbd_unregister,
};

int __init ir_mce_kbd_decode_init(void)
{
    ir_raw_handler_register(&mce_kbd_handler);
    printk(KERN_INFO "IR MCE Keyboard/mouse protocol handler initialized\n");
    return 0;
}
device_initcall(ir_mce_kbd_decode_init);

}  // namespace
