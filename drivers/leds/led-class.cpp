// The class "leds": registration of LEDs, their "brightness",
// "max_brightness" and "trigger" files, and suspend and resume.
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/kstrtox.h>
#include <drelm/module.h>
#include <drelm/sprintf.h>
#include <drelm/sysfs.h>
#include "leds.h"

namespace {

device_class* leds_class;

led_classdev* to_led(device* dev) { return (led_classdev*)dev_get_drvdata(dev); }

void led_update_brightness(led_classdev* led)
{
    if (led->brightness_get)
        led->brightness = led->brightness_get(led);
}

ssize_t brightness_show(device* dev, device_attribute*, char* buf)
{
    led_classdev* led = to_led(dev);
    led_update_brightness(led);
    return sprintf(buf, "%u\n", led->brightness);
}

ssize_t brightness_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    led_classdev* led = to_led(dev);
    unsigned long state;
    int ret = kstrtoul(buf, 10, &state);
    if (ret)
        return ret;
    if (state == LED_OFF)
        led_trigger_remove(led);
    if (state > (unsigned long)led->max_brightness)
        state = led->max_brightness;
    led_set_brightness(led, (led_brightness)state);
    return size;
}

ssize_t max_brightness_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u\n", to_led(dev)->max_brightness);
}

device_attribute led_class_attrs[] = {
    __ATTR(brightness, 0644, brightness_show, brightness_store),
    __ATTR(max_brightness, 0444, max_brightness_show, nullptr),
    __ATTR(trigger, 0644, led_trigger_show, led_trigger_store),
    __ATTR_NULL,
};

int led_suspend(device* dev, pm_message_t)
{
    led_classdev* led = to_led(dev);
    if (led->flags & LED_CORE_SUSPENDRESUME)
        led_classdev_suspend(led);
    return 0;
}

int led_resume(device* dev)
{
    led_classdev* led = to_led(dev);
    if (led->flags & LED_CORE_SUSPENDRESUME)
        led_classdev_resume(led);
    return 0;
}

int leds_init(void)
{
    leds_class = class_create(nullptr, "leds");
    if (IS_ERR(leds_class))
        return PTR_ERR(leds_class);
    leds_class->suspend = led_suspend;
    leds_class->resume = led_resume;
    leds_class->dev_attrs = led_class_attrs;
    return 0;
}
subsys_initcall(leds_init);

void leds_exit(void) { class_destroy(leds_class); }
module_exit(leds_exit);

}  // namespace

extern "C" {

void led_classdev_suspend(led_classdev* led)
{
    led->flags |= LED_SUSPENDED;
    if (led->brightness_set)
        led->brightness_set(led, LED_OFF);
}
EXPORT_SYMBOL_GPL(led_classdev_suspend);

void led_classdev_resume(led_classdev* led)
{
    if (led->brightness_set)
        led->brightness_set(led, (led_brightness)led->brightness);
    led->flags &= ~LED_SUSPENDED;
}
EXPORT_SYMBOL_GPL(led_classdev_resume);

int led_classdev_register(device* parent, led_classdev* led)
{
    // Ready before its files can be opened.
    if (!led->max_brightness)
        led->max_brightness = LED_FULL;
    init_rwsem(&led->trigger_lock);
    led_init_core(led);
    led->dev = device_create(leds_class, parent, 0, led, "%s", led->name);
    if (IS_ERR(led->dev))
        return PTR_ERR(led->dev);

    down_write(&leds_list_lock);
    list_add_tail(&led->node, &leds_list);
    up_write(&leds_list_lock);

    led_update_brightness(led);
    led_trigger_set_default(led);
    return 0;
}
EXPORT_SYMBOL_GPL(led_classdev_register);

void led_classdev_unregister(led_classdev* led)
{
    down_write(&led->trigger_lock);
    if (led->trigger)
        led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);

    cancel_work_sync(&led->set_brightness_work);
    led_stop_software_blink(led);
    led_set_brightness(led, LED_OFF);
    device_unregister(led->dev);

    down_write(&leds_list_lock);
    list_del(&led->node);
    up_write(&leds_list_lock);
}
EXPORT_SYMBOL_GPL(led_classdev_unregister);

}
