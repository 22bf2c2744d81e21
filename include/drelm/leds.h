// LEDs and the triggers that drive them.  An LED driver registers each LED
// in the class "leds"; a trigger is a named event source (a radio's block
// state, disk activity, a battery's charge ...) that sets the brightness
// of, or blinks, every LED attached to it.
#pragma once

#include <drelm/list.h>
#include <drelm/rwsem.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/types.h>
#include <drelm/workqueue.h>

struct device;
struct device_attribute;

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
    int flags;
#define LED_SUSPENDED (1 << 0)
#define LED_CORE_SUSPENDRESUME (1 << 16)
#define LED_BLINK_ONESHOT (1 << 17)
#define LED_BLINK_ONESHOT_STOP (1 << 18)
#define LED_BLINK_INVERT (1 << 19)

    // Sets the hardware; called from timer and work context: must not sleep.
    void (*brightness_set)(led_classdev* led, led_brightness brightness);
    led_brightness (*brightness_get)(led_classdev* led);
    // 0 when the hardware blinks by itself (it may adjust the delays).
    int (*blink_set)(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off);

    device* dev;
    list_head node;  // in leds_list
    const char* default_trigger;

    unsigned long blink_delay_on;
    unsigned long blink_delay_off;
    timer_list blink_timer;
    int blink_brightness;

    work_struct set_brightness_work;
    int delayed_set_value;

    rw_semaphore trigger_lock;  // guards the binding below
    led_trigger* trigger;
    list_head trig_list;  // in the trigger's list of LEDs
    void* trigger_data;
};

#define TRIG_NAME_MAX 50

struct led_trigger {
    const char* name;
    void (*activate)(led_classdev* led);
    void (*deactivate)(led_classdev* led);
    rwlock_t leddev_list_lock;
    list_head led_cdevs;
    list_head next_trig;  // in the list of registered triggers
};

extern rw_semaphore leds_list_lock;
extern list_head leds_list;

int led_classdev_register(device* parent, led_classdev* led);
void led_classdev_unregister(led_classdev* led);
void led_classdev_suspend(led_classdev* led);
void led_classdev_resume(led_classdev* led);

void led_set_brightness(led_classdev* led, led_brightness value);
void led_blink_set(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off);
void led_blink_set_oneshot(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off,
                           int invert);
void led_stop_software_blink(led_classdev* led);

int led_trigger_register(led_trigger* trigger);
void led_trigger_unregister(led_trigger* trigger);
void led_trigger_register_simple(const char* name, led_trigger** trigger);
void led_trigger_unregister_simple(led_trigger* trigger);
void led_trigger_event(led_trigger* trigger, led_brightness event);
void led_trigger_blink(led_trigger* trigger, unsigned long* delay_on, unsigned long* delay_off);
void led_trigger_blink_oneshot(led_trigger* trigger, unsigned long* delay_on,
                               unsigned long* delay_off, int invert);
// Binds an LED to a trigger (none unbinds it); the caller holds the LED's
// trigger lock for writing.
void led_trigger_set(led_classdev* led, led_trigger* trigger);
void led_trigger_remove(led_classdev* led);
void led_trigger_set_default(led_classdev* led);
void led_trigger_rename_static(const char* name, led_trigger* trig);
ssize_t led_trigger_show(device* dev, device_attribute* attr, char* buf);
ssize_t led_trigger_store(device* dev, device_attribute* attr, const char* buf, size_t count);
}
