// Brightness and blinking of one LED: direct setting, the software blink
// timer with its one-shot mode, and the deferred setting that ends a
// software blink from contexts that cannot wait for the timer.
#include <drelm/export.h>
#include <drelm/jiffies.h>
#include "leds.h"

DECLARE_RWSEM(leds_list_lock);
EXPORT_SYMBOL_GPL(leds_list_lock);
LIST_HEAD(leds_list);
EXPORT_SYMBOL_GPL(leds_list);

namespace {

void led_timer_function(unsigned long data)
{
    auto* led = (led_classdev*)data;
    if (!led->blink_delay_on || !led->blink_delay_off) {
        __led_set_brightness(led, LED_OFF);
        return;
    }
    if (led->flags & LED_BLINK_ONESHOT_STOP) {
        led->flags &= ~LED_BLINK_ONESHOT_STOP;
        return;
    }

    int level;
    unsigned long delay;
    if (!led->brightness) {
        level = led->blink_brightness;
        delay = led->blink_delay_on;
    } else {
        // The level may have been changed while the LED was on: keep it.
        led->blink_brightness = led->brightness;
        level = LED_OFF;
        delay = led->blink_delay_off;
    }
    __led_set_brightness(led, level);

    // A one-shot ends after one on/off (or, inverted, off/on) pair.
    if (led->flags & LED_BLINK_ONESHOT) {
        bool invert = led->flags & LED_BLINK_INVERT;
        if ((!invert && !level) || (invert && level))
            led->flags |= LED_BLINK_ONESHOT_STOP;
    }
    mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies(delay));
}

void set_brightness_delayed(work_struct* ws)
{
    led_classdev* led = container_of(ws, led_classdev, set_brightness_work);
    led_stop_software_blink(led);
    __led_set_brightness(led, led->delayed_set_value);
}

void led_set_software_blink(led_classdev* led, unsigned long delay_on, unsigned long delay_off)
{
    if (led->brightness)
        led->blink_brightness = led->brightness;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    led->blink_delay_on = delay_on;
    led->blink_delay_off = delay_off;

    if (!delay_on)
        return;
    if (!delay_off) {
        __led_set_brightness(led, led->blink_brightness);
        return;
    }
    mod_timer(&led->blink_timer, jiffies + 1);
}

void led_blink_setup(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off)
{
    if (!(led->flags & LED_BLINK_ONESHOT) && led->blink_set &&
        !led->blink_set(led, delay_on, delay_off))
        return;
    if (!*delay_on && !*delay_off)
        *delay_on = *delay_off = 500;
    led_set_software_blink(led, *delay_on, *delay_off);
}

}  // namespace

extern "C" {

void __led_set_brightness(led_classdev* led, int value)
{
    if (value > led->max_brightness)
        value = led->max_brightness;
    if (value < 0)
        value = 0;
    led->brightness = value;
    if (!(led->flags & LED_SUSPENDED) && led->brightness_set)
        led->brightness_set(led, (led_brightness)value);
}

void led_init_core(led_classdev* led)
{
    INIT_WORK(&led->set_brightness_work, set_brightness_delayed);
    setup_timer(&led->blink_timer, led_timer_function, (unsigned long)led);
}

void led_set_brightness(led_classdev* led, led_brightness value)
{
    // Stopping the blink timer waits for a running timer function, which
    // the caller's context may not allow: the work item does it.
    if (led->blink_delay_on || led->blink_delay_off) {
        led->delayed_set_value = value;
        schedule_work(&led->set_brightness_work);
        return;
    }
    __led_set_brightness(led, value);
}
EXPORT_SYMBOL(led_set_brightness);

void led_blink_set(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off)
{
    del_timer_sync(&led->blink_timer);
    led->flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
    led_blink_setup(led, delay_on, delay_off);
}
EXPORT_SYMBOL(led_blink_set);

void led_blink_set_oneshot(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off,
                           int invert)
{
    if ((led->flags & LED_BLINK_ONESHOT) && timer_pending(&led->blink_timer))
        return;
    led->flags |= LED_BLINK_ONESHOT;
    led->flags &= ~LED_BLINK_ONESHOT_STOP;
    if (invert)
        led->flags |= LED_BLINK_INVERT;
    else
        led->flags &= ~LED_BLINK_INVERT;
    led_blink_setup(led, delay_on, delay_off);
}
EXPORT_SYMBOL(led_blink_set_oneshot);

void led_stop_software_blink(led_classdev* led)
{
    del_timer_sync(&led->blink_timer);
    led->blink_delay_on = 0;
    led->blink_delay_off = 0;
}
EXPORT_SYMBOL_GPL(led_stop_software_blink);

}
