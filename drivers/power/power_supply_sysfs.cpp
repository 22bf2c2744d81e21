// The files of a power supply (one per offered property, and "type") and
// the POWER_SUPPLY_ variables of its uevents.
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/kobject.h>
#include <drelm/kstrtox.h>
#include <drelm/mm.h>
#include <drelm/sprintf.h>
#include <drelm/ctype.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>
#include "power_supply.h"

namespace {

constexpr const char* type_text[] = {"Unknown", "Battery", "UPS", "Mains", "USB", "USB_DCP", "USB_CDP", "USB_ACA"};
constexpr const char* status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
constexpr const char* charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast"};
constexpr const char* health_text[] = {"Unknown", "Good", "Overheat", "Dead", "Over voltage",
                                       "Unspecified failure", "Cold", "Watchdog timer expire",
                                       "Safety timer expire"};
constexpr const char* technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
constexpr const char* capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
constexpr const char* scope_text[] = {"Unknown", "System", "Device"};

struct text_table {
    const char* const* texts;
    int count;
};
template <size_t N>
constexpr text_table table(const char* const (&t)[N]) { return {t, (int)N}; }

enum class form { number, table, text };

struct prop_row {
    const char* name;
    form how;
    text_table texts;
};

constexpr prop_row props[POWER_SUPPLY_PROP_COUNT] = {
    {"status", form::table, table(status_text)},
    {"charge_type", form::table, table(charge_type_text)},
    {"health", form::table, table(health_text)},
    {"present", form::number, {}},
    {"online", form::number, {}},
    {"authentic", form::number, {}},
    {"technology", form::table, table(technology_text)},
    {"cycle_count", form::number, {}},
    {"voltage_max", form::number, {}},
    {"voltage_min", form::number, {}},
    {"voltage_max_design", form::number, {}},
    {"voltage_min_design", form::number, {}},
    {"voltage_now", form::number, {}},
    {"voltage_avg", form::number, {}},
    {"voltage_ocv", form::number, {}},
    {"current_max", form::number, {}},
    {"current_now", form::number, {}},
    {"current_avg", form::number, {}},
    {"power_now", form::number, {}},
    {"power_avg", form::number, {}},
    {"charge_full_design", form::number, {}},
    {"charge_empty_design", form::number, {}},
    {"charge_full", form::number, {}},
    {"charge_empty", form::number, {}},
    {"charge_now", form::number, {}},
    {"charge_avg", form::number, {}},
    {"charge_counter", form::number, {}},
    {"constant_charge_current", form::number, {}},
    {"constant_charge_current_max", form::number, {}},
    {"constant_charge_voltage", form::number, {}},
    {"constant_charge_voltage_max", form::number, {}},
    {"charge_control_limit", form::number, {}},
    {"charge_control_limit_max", form::number, {}},
    {"energy_full_design", form::number, {}},
    {"energy_empty_design", form::number, {}},
    {"energy_full", form::number, {}},
    {"energy_empty", form::number, {}},
    {"energy_now", form::number, {}},
    {"energy_avg", form::number, {}},
    {"capacity", form::number, {}},
    {"capacity_alert_min", form::number, {}},
    {"capacity_alert_max", form::number, {}},
    {"capacity_level", form::table, table(capacity_level_text)},
    {"temp", form::number, {}},
    {"temp_alert_min", form::number, {}},
    {"temp_alert_max", form::number, {}},
    {"temp_ambient", form::number, {}},
    {"temp_ambient_alert_min", form::number, {}},
    {"temp_ambient_alert_max", form::number, {}},
    {"time_to_empty_now", form::number, {}},
    {"time_to_empty_avg", form::number, {}},
    {"time_to_full_now", form::number, {}},
    {"time_to_full_avg", form::number, {}},
    {"type", form::table, table(type_text)},
    {"scope", form::table, table(scope_text)},
    {"model_name", form::text, {}},
    {"manufacturer", form::text, {}},
    {"serial_number", form::text, {}},
};
static_assert(props[POWER_SUPPLY_PROP_TYPE].how == form::table &&
              props[POWER_SUPPLY_PROP_SERIAL_NUMBER].how == form::text);

power_supply* to_psy(device* dev) { return (power_supply*)dev_get_drvdata(dev); }

extern device_attribute psy_attrs[POWER_SUPPLY_PROP_COUNT];

int prop_of(const device_attribute* attr) { return (int)(attr - psy_attrs); }

// Prints a property as its file shows it; the length or the driver's error.
ssize_t format_property(device* dev, int prop, char* buf)
{
    power_supply* psy = to_psy(dev);
    const prop_row& row = props[prop];
    if (prop == POWER_SUPPLY_PROP_TYPE)
        return scnprintf(buf, PAGE_SIZE, "%s\n", type_text[(unsigned)psy->type < 8 ? psy->type : 0]);

    power_supply_propval value = {};
    int ret = psy->get_property(psy, (power_supply_property)prop, &value);
    if (ret < 0) {
        if (ret != -ENODEV && ret != -ENODATA)
            dev_err(dev, "driver failed to report `%s' property: %d\n", row.name, ret);
        return ret;
    }
    switch (row.how) {
    case form::table:
        // A value outside its table has no text of its own: show the number.
        if (value.intval >= 0 && value.intval < row.texts.count)
            return scnprintf(buf, PAGE_SIZE, "%s\n", row.texts.texts[value.intval]);
        return scnprintf(buf, PAGE_SIZE, "%d\n", value.intval);
    case form::text:
        return scnprintf(buf, PAGE_SIZE, "%s\n", value.strval ? value.strval : "");
    case form::number:
        break;
    }
    return scnprintf(buf, PAGE_SIZE, "%d\n", value.intval);
}

ssize_t show_property(device* dev, device_attribute* attr, char* buf)
{
    return format_property(dev, prop_of(attr), buf);
}

ssize_t store_property(device* dev, device_attribute* attr, const char* buf, size_t count)
{
    power_supply* psy = to_psy(dev);
    long value;
    int ret = kstrtol(buf, 10, &value);
    if (ret < 0)
        return ret;
    power_supply_propval val = {};
    val.intval = (int)value;
    ret = psy->set_property ? psy->set_property(psy, (power_supply_property)prop_of(attr), &val) : -EINVAL;
    if (ret < 0)
        return ret;
    return count;
}

// The mode comes from psy_attr_is_visible alone.
#define PSY_ATTR(_name) {{_name, 0}, show_property, store_property}

// The files in property order: a file's index is its property number.
device_attribute psy_attrs[POWER_SUPPLY_PROP_COUNT] = {
    PSY_ATTR("status"),
    PSY_ATTR("charge_type"),
    PSY_ATTR("health"),
    PSY_ATTR("present"),
    PSY_ATTR("online"),
    PSY_ATTR("authentic"),
    PSY_ATTR("technology"),
    PSY_ATTR("cycle_count"),
    PSY_ATTR("voltage_max"),
    PSY_ATTR("voltage_min"),
    PSY_ATTR("voltage_max_design"),
    PSY_ATTR("voltage_min_design"),
    PSY_ATTR("voltage_now"),
    PSY_ATTR("voltage_avg"),
    PSY_ATTR("voltage_ocv"),
    PSY_ATTR("current_max"),
    PSY_ATTR("current_now"),
    PSY_ATTR("current_avg"),
    PSY_ATTR("power_now"),
    PSY_ATTR("power_avg"),
    PSY_ATTR("charge_full_design"),
    PSY_ATTR("charge_empty_design"),
    PSY_ATTR("charge_full"),
    PSY_ATTR("charge_empty"),
    PSY_ATTR("charge_now"),
    PSY_ATTR("charge_avg"),
    PSY_ATTR("charge_counter"),
    PSY_ATTR("constant_charge_current"),
    PSY_ATTR("constant_charge_current_max"),
    PSY_ATTR("constant_charge_voltage"),
    PSY_ATTR("constant_charge_voltage_max"),
    PSY_ATTR("charge_control_limit"),
    PSY_ATTR("charge_control_limit_max"),
    PSY_ATTR("energy_full_design"),
    PSY_ATTR("energy_empty_design"),
    PSY_ATTR("energy_full"),
    PSY_ATTR("energy_empty"),
    PSY_ATTR("energy_now"),
    PSY_ATTR("energy_avg"),
    PSY_ATTR("capacity"),
    PSY_ATTR("capacity_alert_min"),
    PSY_ATTR("capacity_alert_max"),
    PSY_ATTR("capacity_level"),
    PSY_ATTR("temp"),
    PSY_ATTR("temp_alert_min"),
    PSY_ATTR("temp_alert_max"),
    PSY_ATTR("temp_ambient"),
    PSY_ATTR("temp_ambient_alert_min"),
    PSY_ATTR("temp_ambient_alert_max"),
    PSY_ATTR("time_to_empty_now"),
    PSY_ATTR("time_to_empty_avg"),
    PSY_ATTR("time_to_full_now"),
    PSY_ATTR("time_to_full_avg"),
    PSY_ATTR("type"),
    PSY_ATTR("scope"),
    PSY_ATTR("model_name"),
    PSY_ATTR("manufacturer"),
    PSY_ATTR("serial_number"),
};

attribute* psy_attr_list[POWER_SUPPLY_PROP_COUNT + 1] = {
    &psy_attrs[0].attr,
    &psy_attrs[1].attr,
    &psy_attrs[2].attr,
    &psy_attrs[3].attr,
    &psy_attrs[4].attr,
    &psy_attrs[5].attr,
    &psy_attrs[6].attr,
    &psy_attrs[7].attr,
    &psy_attrs[8].attr,
    &psy_attrs[9].attr,
    &psy_attrs[10].attr,
    &psy_attrs[11].attr,
    &psy_attrs[12].attr,
    &psy_attrs[13].attr,
    &psy_attrs[14].attr,
    &psy_attrs[15].attr,
    &psy_attrs[16].attr,
    &psy_attrs[17].attr,
    &psy_attrs[18].attr,
    &psy_attrs[19].attr,
    &psy_attrs[20].attr,
    &psy_attrs[21].attr,
    &psy_attrs[22].attr,
    &psy_attrs[23].attr,
    &psy_attrs[24].attr,
    &psy_attrs[25].attr,
    &psy_attrs[26].attr,
    &psy_attrs[27].attr,
    &psy_attrs[28].attr,
    &psy_attrs[29].attr,
    &psy_attrs[30].attr,
    &psy_attrs[31].attr,
    &psy_attrs[32].attr,
    &psy_attrs[33].attr,
    &psy_attrs[34].attr,
    &psy_attrs[35].attr,
    &psy_attrs[36].attr,
    &psy_attrs[37].attr,
    &psy_attrs[38].attr,
    &psy_attrs[39].attr,
    &psy_attrs[40].attr,
    &psy_attrs[41].attr,
    &psy_attrs[42].attr,
    &psy_attrs[43].attr,
    &psy_attrs[44].attr,
    &psy_attrs[45].attr,
    &psy_attrs[46].attr,
    &psy_attrs[47].attr,
    &psy_attrs[48].attr,
    &psy_attrs[49].attr,
    &psy_attrs[50].attr,
    &psy_attrs[51].attr,
    &psy_attrs[52].attr,
    &psy_attrs[53].attr,
    &psy_attrs[54].attr,
    &psy_attrs[55].attr,
    &psy_attrs[56].attr,
    &psy_attrs[57].attr,
    nullptr,
};

umode_t psy_attr_is_visible(kobject* kobj, attribute*, int attrno)
{
    device* dev = container_of(kobj, device, kobj);
    power_supply* psy = to_psy(dev);
    if (attrno == POWER_SUPPLY_PROP_TYPE)
        return 0444;
    for (size_t i = 0; i < psy->num_properties; i++) {
        if (psy->properties[i] != attrno)
            continue;
        if (psy->property_is_writeable && psy->property_is_writeable(psy, (power_supply_property)attrno) > 0)
            return 0644;
        return 0444;
    }
    return 0;
}

const attribute_group psy_attr_group = {
    .name = nullptr,
    .is_visible = psy_attr_is_visible,
    .attrs = psy_attr_list,
};

const attribute_group* psy_attr_groups[] = {&psy_attr_group, nullptr};

}  // namespace

extern "C" {

const device_type power_supply_dev_type = {
    .name = nullptr,
    .groups = psy_attr_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = nullptr,
    .pm = nullptr,
};

int power_supply_uevent(device* dev, kobj_uevent_env* env)
{
    power_supply* psy = to_psy(dev);
    if (!psy || !psy->dev)
        return 0;
    int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->name);
    if (ret)
        return ret;

    auto* prop_buf = (char*)get_zeroed_page(GFP_KERNEL);
    if (!prop_buf)
        return -ENOMEM;
    for (size_t i = 0; i < psy->num_properties && !ret; i++) {
        int prop = psy->properties[i];
        if (prop < 0 || prop >= POWER_SUPPLY_PROP_COUNT)
            continue;
        ssize_t n = format_property(dev, prop, prop_buf);
        if (n == -ENODEV || n == -ENODATA)
            continue;
        if (n < 0) {
            ret = (int)n;
            break;
        }
        if (char* line_end = strchr(prop_buf, '\n'))
            *line_end = '\0';
        char upper[40];
        size_t k = 0;
        for (const char* c = props[prop].name; *c && k < sizeof(upper) - 1; c++)
            upper[k++] = toupper(*c);
        upper[k] = '\0';
        ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", upper, prop_buf);
    }
    free_page((unsigned long)prop_buf);
    return ret;
}

}
