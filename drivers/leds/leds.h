// What the LED class, the blink code and the trigger code share.
#pragma once

#include <drelm/leds.h>

extern "C" {
// Sets the brightness at once (limited to the maximum), sending it to the
// hardware unless the LED is suspended.
void __led_set_brightness(led_classdev* led, int value);
void led_set_brightness_async(led_classdev* led, int value);
void led_init_core(led_classdev* led);
}
