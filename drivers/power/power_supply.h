// What the power-supply class, its files and its LED triggers share.
#pragma once

#include <drelm/power_supply.h>

struct device_type;
struct kobj_uevent_env;

extern "C" {
extern const device_type power_supply_dev_type;
int power_supply_uevent(device* dev, kobj_uevent_env* env);
int power_supply_create_triggers(power_supply* psy);
void power_supply_remove_triggers(power_supply* psy);
void power_supply_update_leds(power_supply* psy);
}
