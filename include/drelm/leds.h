// LEDs and the triggers that drive them: a trigger is a named event source
// (a radio's block state, disk activity ...) and every LED attached to it
// follows the brightness the trigger's owner sets.
#pragma once

#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>

extern "C" {

enum led_brightness {
    LED_OFF = 0,
    LED_HALF = 127,
    LED_FULL = 255,
};

struct led_trigger;

struct led_classdev {
    const char* name;
    int brightness;
    int max_brightness;
    void (*brightness_set)(led_classdev* led, led_brightness brightness);
    led_trigger* trigger;
    list_head trig_list;  // in the trigger's list of LEDs
    void* trigger_data;
};

struct led_trigger {
    const char* name;
    void (*activate)(led_classdev* led);
    void (*deactivate)(led_classdev* led);
    rwlock_t leddev_list_lock;
    list_head led_cdevs;
    list_head next_trig;  // in the list of registered triggers
};

int led_trigger_register(led_trigger* trigger);
void led_trigger_unregister(led_trigger* trigger);
void led_trigger_event(led_trigger* trigger, led_brightness event);
// Attaches an LED to a trigger (none detaches it); the trigger's activate
// hook sets the LED's state at once.
void led_trigger_set(led_classdev* led, led_trigger* trigger);
led_trigger* led_trigger_find(const char* name);
void led_set_brightness(led_classdev* led, led_brightness value);
}
