// The keyboard handler as an input handler named "kbd": it attaches to
// every device that reports keys or sounds, feeds their events to the
// keyboard code and carries the LED, tone and repeat settings back.
#include "vt_internal.h"
#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/input.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Binds input devices to the keyboard code. kbd_match picks the devices, kbd_connect wraps each
// one in a kbd_handle, and kbd_disconnect undoes that. Events come in through kbd_input_event,
// which finds the kbd_handle through the handle's private_ pointer. Requests go back out through
// the function pointers that kbd_connect stores in the kbd_dev, and to_kbd leads from there to the
// same kbd_handle.
constexpr unsigned int SND_BELL = 1, SND_TONE = 2, MSC_RAW = 3, BUS_I8042 = 0x11;
constexpr unsigned int KEY_BRL_DOT1 = 0x1f1, KEY_BRL_DOT10 = 0x1fa;

// One allocation holds both sides of a device. dev must stay embedded here, since to_kbd computes
// the outer address from it.
struct kbd_handle {
    input_handle handle;
    kbd_dev dev;
};

kbd_handle* to_kbd(kbd_dev* d) { return container_of(d, kbd_handle, dev); }

// With 64-bit longs, nr 70 tests bit 6 of bits[1].
bool has(const unsigned long* bits, unsigned int nr)
{
    return bits[nr / BITS_PER_LONG] & (1ul << (nr % BITS_PER_LONG));
}

void dev_event(kbd_dev* d, unsigned int type, unsigned int code, int value)
{
    input_inject_event(&to_kbd(d)->handle, type, code, value);
}

int dev_get_keycode(kbd_dev* d, unsigned int scancode, unsigned int* keycode)
{
    // The zeroed flags ask for a lookup by scancode, not by index; len says how many bytes of
    // ke.scancode count.
    input_keymap_entry ke = {};
    ke.len = sizeof(scancode);
    memcpy(ke.scancode, &scancode, sizeof(scancode));
    int error = input_get_keycode(to_kbd(d)->handle.dev, &ke);
    // On failure the caller's keycode is left untouched.
    if (!error)
        *keycode = ke.keycode;
    return error;
}

int dev_set_keycode(kbd_dev* d, unsigned int scancode, unsigned int keycode)
{
    input_keymap_entry ke = {};
    ke.len = sizeof(scancode);
    memcpy(ke.scancode, &scancode, sizeof(scancode));
    ke.keycode = keycode;
    return input_set_keycode(to_kbd(d)->handle.dev, &ke);
}

void dev_get_rep(kbd_dev* d, int* delay, int* period)
{
    input_dev* dev = to_kbd(d)->handle.dev;
    *delay = dev->rep[REP_DELAY];
    *period = dev->rep[REP_PERIOD];
}

void kbd_input_event(input_handle* handle, unsigned int type, unsigned int code, int value)
{
    kbd_event(&static_cast<kbd_handle*>(handle->private_)->dev, type, code, value);
}

bool kbd_match(input_handler*, input_dev* dev)
{
    // A device that only makes sounds is wanted too, as an outlet for bell and tone.
    if (has(dev->evbit, EV_SND))
        return true;
    if (has(dev->evbit, EV_KEY)) {
        for (unsigned int i = KEY_RESERVED; i < BTN_MISC; i++)
            if (has(dev->keybit, i))
                return true;
        // These codes lie above BTN_MISC, so the loop before does not reach them.
        for (unsigned int i = KEY_BRL_DOT1; i <= KEY_BRL_DOT10; i++)
            if (has(dev->keybit, i))
                return true;
    }
    return false;
}

int kbd_connect(input_handler* handler, input_dev* dev, const input_device_id*)
{
    auto* h = static_cast<kbd_handle*>(kzalloc(sizeof(kbd_handle), GFP_KERNEL));
    if (!h)
        return -ENOMEM;
    h->handle.dev = dev;
    h->handle.handler = handler;
    h->handle.name = "kbd";
    h->handle.private_ = h;
    h->dev.hw_raw = has(dev->evbit, EV_MSC) && has(dev->mscbit, MSC_RAW) &&
                    dev->id.bustype == BUS_I8042 && dev->id.vendor == 1 && dev->id.product == 1;
    h->dev.leds = has(dev->evbit, EV_LED);
    h->dev.tone = has(dev->evbit, EV_SND) && has(dev->sndbit, SND_TONE);
    h->dev.bell = has(dev->evbit, EV_SND) && has(dev->sndbit, SND_BELL);
    h->dev.repeat = has(dev->evbit, EV_REP);
    h->dev.event = dev_event;
    h->dev.get_keycode = dev_get_keycode;
    h->dev.set_keycode = dev_set_keycode;
    h->dev.get_rep = dev_get_rep;
    // private_ and the callbacks are filled in before this, because the core can call back once
    // the handle is registered and opened.
    int error = input_register_handle(&h->handle);
    if (error)
        goto err_free;
    error = input_open_device(&h->handle);
    if (error)
        goto err_unregister;
    kbd_attach(&h->dev);
    return 0;
// The labels undo the finished steps in reverse order, falling through to the free.
err_unregister:
    input_unregister_handle(&h->handle);
err_free:
    kfree(h);
    return error;
}

void kbd_disconnect(input_handle* handle)
{
    auto* h = static_cast<kbd_handle*>(handle->private_);
    // The keyboard code must let go of the kbd_dev before the memory around it is freed below.
    kbd_detach(&h->dev);
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(h);
}

void kbd_start(input_handle* handle)
{
    kbd_dev_start(&static_cast<kbd_handle*>(handle->private_)->dev);
}

input_device_id kbd_ids[3];

input_handler kbd_handler = {
    .event = kbd_input_event,
    .match = kbd_match,
    .connect = kbd_connect,
    .disconnect = kbd_disconnect,
    .start = kbd_start,
    .name = "kbd",
    .id_table = kbd_ids,
};

}  // namespace

extern "C" int kbd_register_input_handler(void)
{
    // The core compares the event-type bits of every row; driver_info
    // marks a row as used.
    kbd_ids[0].evbit[0] = 1ul << EV_KEY;
    // The third row stays all zero and so ends the table.
    kbd_ids[0].driver_info = 1;
    kbd_ids[1].evbit[0] = 1ul << EV_SND;
    kbd_ids[1].driver_info = 1;
    return input_register_handler(&kbd_handler);
}
