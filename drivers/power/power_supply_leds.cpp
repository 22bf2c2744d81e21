// LED triggers of a power supply: a battery's charging and full states,
// any other supply's online state.
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include "power_supply.h"

namespace {

struct trig_slot {
    led_trigger* power_supply::*trig;
    char* power_supply::*name;
    const char* format;
};

// Battery triggers in the order they are made.
constexpr trig_slot battery_trigs[] = {
    {&power_supply::charging_full_trig, &power_supply::charging_full_trig_name, "%s-charging-or-full"},
    {&power_supply::charging_trig, &power_supply::charging_trig_name, "%s-charging"},
    {&power_supply::full_trig, &power_supply::full_trig_name, "%s-full"},
    {&power_supply::charging_blink_full_solid_trig, &power_supply::charging_blink_full_solid_trig_name,
     "%s-charging-blink-full-solid"},
};
constexpr trig_slot online_trigs[] = {
    {&power_supply::online_trig, &power_supply::online_trig_name, "%s-online"},
};

template <size_t N>
int create(power_supply* psy, const trig_slot (&slots)[N])
{
    for (size_t i = 0; i < N; i++) {
        psy->*slots[i].name = kasprintf(GFP_KERNEL, slots[i].format, psy->name);
        if (!(psy->*slots[i].name)) {
            for (size_t j = 0; j < i; j++) {
                kfree(psy->*slots[j].name);
                psy->*slots[j].name = nullptr;
            }
            return -ENOMEM;
        }
    }
    for (const trig_slot& s : slots)
        led_trigger_register_simple(psy->*s.name, &(psy->*s.trig));
    return 0;
}

template <size_t N>
void remove(power_supply* psy, const trig_slot (&slots)[N])
{
    for (const trig_slot& s : slots) {
        led_trigger_unregister_simple(psy->*s.trig);
        psy->*s.trig = nullptr;
        kfree(psy->*s.name);
        psy->*s.name = nullptr;
    }
}

bool is_battery(const power_supply* psy) { return psy->type == POWER_SUPPLY_TYPE_BATTERY; }

}  // namespace

extern "C" {

int power_supply_create_triggers(power_supply* psy)
{
    return is_battery(psy) ? create(psy, battery_trigs) : create(psy, online_trigs);
}

void power_supply_remove_triggers(power_supply* psy)
{
    if (is_battery(psy))
        remove(psy, battery_trigs);
    else
        remove(psy, online_trigs);
}

void power_supply_update_leds(power_supply* psy)
{
    power_supply_propval value = {};
    if (!is_battery(psy)) {
        if (psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &value))
            return;
        led_trigger_event(psy->online_trig, value.intval ? LED_FULL : LED_OFF);
        return;
    }
    if (psy->get_property(psy, POWER_SUPPLY_PROP_STATUS, &value))
        return;
    switch (value.intval) {
    case POWER_SUPPLY_STATUS_FULL:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_FULL);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
        break;
    case POWER_SUPPLY_STATUS_CHARGING: {
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_FULL);
        led_trigger_event(psy->full_trig, LED_OFF);
        unsigned long delay_on = 0, delay_off = 0;
        led_trigger_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
        break;
    }
    default:
        led_trigger_event(psy->charging_full_trig, LED_OFF);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
        break;
    }
}

}
