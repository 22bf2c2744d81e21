// The registry of LED triggers and the attachment of LEDs to them.
#include <drelm/errno.h>
#include <drelm/leds.h>
#include <drelm/rwsem.h>
#include <drelm/string.h>

namespace {

DECLARE_RWSEM(triggers_list_lock);
LIST_HEAD(trigger_list);

}  // namespace

extern "C" {

void led_set_brightness(led_classdev* led, led_brightness value)
{
    int v = value;
    if (led->max_brightness && v > led->max_brightness)
        v = led->max_brightness;
    led->brightness = v;
    if (led->brightness_set)
        led->brightness_set(led, (led_brightness)v);
}

void led_trigger_set(led_classdev* led, led_trigger* trigger)
{
    if (led->trigger) {
        led_trigger* old = led->trigger;
        write_lock_irq(&old->leddev_list_lock);
        list_del(&led->trig_list);
        write_unlock_irq(&old->leddev_list_lock);
        if (old->deactivate)
            old->deactivate(led);
        led->trigger = nullptr;
        led_set_brightness(led, LED_OFF);
    }
    if (!trigger)
        return;
    write_lock_irq(&trigger->leddev_list_lock);
    list_add_tail(&led->trig_list, &trigger->led_cdevs);
    write_unlock_irq(&trigger->leddev_list_lock);
    led->trigger = trigger;
    if (trigger->activate)
        trigger->activate(led);
}

int led_trigger_register(led_trigger* trigger)
{
    rwlock_init(&trigger->leddev_list_lock);
    INIT_LIST_HEAD(&trigger->led_cdevs);

    down_write(&triggers_list_lock);
    for (led_trigger* t : list_entries(&trigger_list, &led_trigger::next_trig)) {
        if (!strcmp(t->name, trigger->name)) {
            up_write(&triggers_list_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&trigger->next_trig, &trigger_list);
    up_write(&triggers_list_lock);
    return 0;
}

void led_trigger_unregister(led_trigger* trigger)
{
    down_write(&triggers_list_lock);
    list_del_init(&trigger->next_trig);
    up_write(&triggers_list_lock);

    for (;;) {
        read_lock(&trigger->leddev_list_lock);
        led_classdev* led = list_empty(&trigger->led_cdevs)
                                ? nullptr
                                : list_first_entry(&trigger->led_cdevs, led_classdev, trig_list);
        read_unlock(&trigger->leddev_list_lock);
        if (!led)
            break;
        led_trigger_set(led, nullptr);
    }
}

void led_trigger_event(led_trigger* trigger, led_brightness event)
{
    if (!trigger)
        return;
    read_lock(&trigger->leddev_list_lock);
    for (led_classdev* led : list_entries(&trigger->led_cdevs, &led_classdev::trig_list))
        led_set_brightness(led, event);
    read_unlock(&trigger->leddev_list_lock);
}

led_trigger* led_trigger_find(const char* name)
{
    down_read(&triggers_list_lock);
    led_trigger* found = nullptr;
    for (led_trigger* t : list_entries(&trigger_list, &led_trigger::next_trig))
        if (!strcmp(t->name, name))
            found = t;
    up_read(&triggers_list_lock);
    return found;
}
}
