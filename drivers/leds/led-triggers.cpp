// The registry of LED triggers, the binding of LEDs to them (by default
// trigger name or through the "trigger" file) and the firing of triggers.
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kobject.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/rwsem.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include "leds.h"

namespace {

DECLARE_RWSEM(triggers_list_lock);
LIST_HEAD(trigger_list);

}  // namespace

extern "C" {

ssize_t led_trigger_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    auto* led = (led_classdev*)dev_get_drvdata(dev);
    char name[TRIG_NAME_MAX];
    size_t len = count < TRIG_NAME_MAX - 1 ? count : TRIG_NAME_MAX - 1;
    memcpy(name, buf, len);
    name[len] = '\0';
    len = strlen(name);
    if (len && name[len - 1] == '\n')
        name[len - 1] = '\0';

    if (!strcmp(name, "none")) {
        led_trigger_remove(led);
        return count;
    }
    rwsem_read_guard list(&triggers_list_lock);
    for (led_trigger* t : list_entries(&trigger_list, &led_trigger::next_trig)) {
        if (!strcmp(name, t->name)) {
            rwsem_write_guard g(&led->trigger_lock);
            led_trigger_set(led, t);
            return count;
        }
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(led_trigger_store);

ssize_t led_trigger_show(device* dev, device_attribute*, char* buf)
{
    auto* led = (led_classdev*)dev_get_drvdata(dev);
    rwsem_read_guard list(&triggers_list_lock);
    rwsem_read_guard g(&led->trigger_lock);
    int len = scnprintf(buf, PAGE_SIZE, led->trigger ? "none " : "[none] ");
    for (led_trigger* t : list_entries(&trigger_list, &led_trigger::next_trig)) {
        bool bound = led->trigger && !strcmp(led->trigger->name, t->name);
        len += scnprintf(buf + len, PAGE_SIZE - len, bound ? "[%s] " : "%s ", t->name);
    }
    len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
    return len;
}
EXPORT_SYMBOL_GPL(led_trigger_show);

void led_trigger_set(led_classdev* led, led_trigger* trigger)
{
    char* event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trigger ? trigger->name : "none");

    if (led->trigger) {
        led_trigger* old = led->trigger;
        write_lock_irq(&old->leddev_list_lock);
        list_del(&led->trig_list);
        write_unlock_irq(&old->leddev_list_lock);
        cancel_work_sync(&led->set_brightness_work);
        led_stop_software_blink(led);
        if (old->deactivate)
            old->deactivate(led);
        led->trigger = nullptr;
        led_set_brightness(led, LED_OFF);
    }
    if (trigger) {
        write_lock_irq(&trigger->leddev_list_lock);
        list_add_tail(&led->trig_list, &trigger->led_cdevs);
        write_unlock_irq(&trigger->leddev_list_lock);
        led->trigger = trigger;
        if (trigger->activate)
            trigger->activate(led);
    }

    if (event) {
        char* envp[2] = {event, nullptr};
        if (led->dev)
            kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp);
        kfree(event);
    }
}
EXPORT_SYMBOL_GPL(led_trigger_set);

void led_trigger_remove(led_classdev* led)
{
    rwsem_write_guard g(&led->trigger_lock);
    led_trigger_set(led, nullptr);
}
EXPORT_SYMBOL_GPL(led_trigger_remove);

void led_trigger_set_default(led_classdev* led)
{
    if (!led->default_trigger)
        return;
    rwsem_read_guard list(&triggers_list_lock);
    rwsem_write_guard g(&led->trigger_lock);
    for (led_trigger* t : list_entries(&trigger_list, &led_trigger::next_trig))
        if (!strcmp(led->default_trigger, t->name))
            led_trigger_set(led, t);
}
EXPORT_SYMBOL_GPL(led_trigger_set_default);

void led_trigger_rename_static(const char* name, led_trigger* trig)
{
    // The caller's buffer is large enough and is not the trigger's own.
    rwsem_write_guard list(&triggers_list_lock);
    strcpy((char*)trig->name, name);
}
EXPORT_SYMBOL_GPL(led_trigger_rename_static);

int led_trigger_register(led_trigger* trigger)
{
    rwlock_init(&trigger->leddev_list_lock);
    INIT_LIST_HEAD(&trigger->led_cdevs);

    {
        rwsem_write_guard list(&triggers_list_lock);
        for (led_trigger* t : list_entries(&trigger_list, &led_trigger::next_trig))
            if (!strcmp(t->name, trigger->name))
                return -EEXIST;
        list_add_tail(&trigger->next_trig, &trigger_list);
    }

    rwsem_read_guard leds(&leds_list_lock);
    for (led_classdev* led : list_entries(&leds_list, &led_classdev::node)) {
        rwsem_write_guard g(&led->trigger_lock);
        if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trigger->name))
            led_trigger_set(led, trigger);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(led_trigger_register);

void led_trigger_unregister(led_trigger* trigger)
{
    {
        rwsem_write_guard list(&triggers_list_lock);
        list_del_init(&trigger->next_trig);
    }

    rwsem_read_guard leds(&leds_list_lock);
    for (led_classdev* led : list_entries(&leds_list, &led_classdev::node)) {
        rwsem_write_guard g(&led->trigger_lock);
        if (led->trigger == trigger)
            led_trigger_set(led, nullptr);
    }
}
EXPORT_SYMBOL_GPL(led_trigger_unregister);

void led_trigger_event(led_trigger* trigger, led_brightness brightness)
{
    if (!trigger)
        return;
    read_lock(&trigger->leddev_list_lock);
    for (led_classdev* led : list_entries(&trigger->led_cdevs, &led_classdev::trig_list))
        led_set_brightness(led, brightness);
    read_unlock(&trigger->leddev_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_event);

static void led_trigger_blink_setup(led_trigger* trigger, unsigned long* delay_on,
                                    unsigned long* delay_off, bool oneshot, int invert)
{
    if (!trigger)
        return;
    read_lock(&trigger->leddev_list_lock);
    for (led_classdev* led : list_entries(&trigger->led_cdevs, &led_classdev::trig_list)) {
        if (oneshot)
            led_blink_set_oneshot(led, delay_on, delay_off, invert);
        else
            led_blink_set(led, delay_on, delay_off);
    }
    read_unlock(&trigger->leddev_list_lock);
}

void led_trigger_blink(led_trigger* trigger, unsigned long* delay_on, unsigned long* delay_off)
{
    led_trigger_blink_setup(trigger, delay_on, delay_off, false, 0);
}
EXPORT_SYMBOL_GPL(led_trigger_blink);

void led_trigger_blink_oneshot(led_trigger* trigger, unsigned long* delay_on,
                               unsigned long* delay_off, int invert)
{
    led_trigger_blink_setup(trigger, delay_on, delay_off, true, invert);
}
EXPORT_SYMBOL_GPL(led_trigger_blink_oneshot);

void led_trigger_register_simple(const char* name, led_trigger** tp)
{
    auto* trigger = (led_trigger*)kzalloc(sizeof(led_trigger), GFP_KERNEL);
    if (!trigger) {
        printk(KERN_WARNING "LED trigger %s failed to register (no memory)\n", name);
        *tp = nullptr;
        return;
    }
    trigger->name = name;
    int err = led_trigger_register(trigger);
    if (err < 0) {
        kfree(trigger);
        trigger = nullptr;
        printk(KERN_WARNING "LED trigger %s failed to register (%d)\n", name, err);
    }
    *tp = trigger;
}
EXPORT_SYMBOL_GPL(led_trigger_register_simple);

void led_trigger_unregister_simple(led_trigger* trigger)
{
    if (!trigger)
        return;
    led_trigger_unregister(trigger);
    kfree(trigger);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister_simple);

}
