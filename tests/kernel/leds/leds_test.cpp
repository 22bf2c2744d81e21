// LEDs in the class "leds" and power supplies in "power_supply", through
// their sysfs files: brightness limits, trigger selection and listing,
// software blinking and one-shots, default triggers, a battery's and a
// mains supply's triggers, property files and uevent variables.
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kobject.h>
#include <drelm/ktest.h>
#include <drelm/leds.h>
#include <drelm/mount.h>
#include <drelm/power_supply.h>
#include <drelm/slab.h>
#include <drelm/syscalls.h>
#include <drelm/timer.h>
#include "../devmodel/devmodel_fixture.h"
#include "../fs/fs_test_util.h"
#include "../../../drivers/power/power_supply.h"

namespace {

constexpr const char* MNT = "/kt-ledsys";

const char* sys(const char* rest)
{
    static char buf[4][160];
    static int slot;
    char* b = buf[slot++ & 3];
    snprintf(b, 160, "%s/%s", MNT, rest);
    return b;
}

// Whether a captured device event carries the text.
bool event_has(const dmt::uevent_capture& cap, const char* text)
{
    for (int i = 0; i < cap.n; i++)
        if (strstr(cap.text(i), text))
            return true;
    return false;
}

bool mount_sysfs()
{
    static bool mounted;
    if (!mounted) {
        sys_mkdir(MNT, 0755);
        mounted = sys_mount("sysfs", MNT, "sysfs", 0, nullptr) == 0;
    }
    return mounted;
}

long write_file(const char* path, const char* text)
{
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    fs_settle();
    return n;
}

// A test LED that records what reaches the hardware.
struct test_led {
    led_classdev cdev;
    int sets;
    int last;
    int ons;
};

void record_set(led_classdev* led, led_brightness b)
{
    test_led* t = container_of(led, test_led, cdev);
    t->sets++;
    if (b && !t->last)
        t->ons++;
    t->last = b;
}

void init_led(test_led* t, const char* name, int max = 0, const char* def = nullptr)
{
    *t = {};
    t->cdev.name = name;
    t->cdev.max_brightness = max;
    t->cdev.default_trigger = def;
    t->cdev.brightness_set = record_set;
}

KTEST_STAGE(KTEST_LATE, leds, brightness_and_trigger_files)
{
    kernel_ds_guard ds;
    KASSERT_TRUE(mount_sysfs());
    static test_led a;
    init_led(&a, "kt-a");
    KASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    KEXPECT_EQ(a.cdev.max_brightness, 255);

    static char buf[512];
    KEXPECT_EQ(write_file(sys("class/leds/kt-a/brightness"), "300\n"), 4);
    KEXPECT_EQ(a.last, 255);
    fs_read_file(sys("class/leds/kt-a/brightness"), buf, sizeof(buf));
    KEXPECT_STREQ(buf, "255\n");
    fs_read_file(sys("class/leds/kt-a/max_brightness"), buf, sizeof(buf));
    KEXPECT_STREQ(buf, "255\n");
    KEXPECT_EQ(write_file(sys("class/leds/kt-a/brightness"), "12x"), -EINVAL);
    KEXPECT_EQ(a.cdev.brightness, 255);

    // Trigger names: 49 characters are compared, one line feed is dropped.
    static char long_name[50];
    memset(long_name, 'q', 49);
    long_name[49] = '\0';
    led_trigger t1 = {}, t2 = {};
    t1.name = "kt-trig";
    t2.name = long_name;
    KASSERT_EQ(led_trigger_register(&t1), 0);
    KASSERT_EQ(led_trigger_register(&t2), 0);
    led_trigger dup = {};
    dup.name = "kt-trig";
    KEXPECT_EQ(led_trigger_register(&dup), -EEXIST);

    fs_read_file(sys("class/leds/kt-a/trigger"), buf, sizeof(buf));
    KEXPECT_TRUE(!strncmp(buf, "[none] ", 7));
    KEXPECT_TRUE(strstr(buf, " kt-trig ") != nullptr);
    {
        dmt::uevent_capture cap;
        KEXPECT_EQ(write_file(sys("class/leds/kt-a/trigger"), "kt-trig\n"), 8);
        KEXPECT_TRUE(event_has(cap, "change@/devices/virtual/leds/kt-a|"));
        KEXPECT_TRUE(event_has(cap, "|TRIGGER=kt-trig"));
    }
    KEXPECT_EQ(a.cdev.trigger, &t1);
    fs_read_file(sys("class/leds/kt-a/trigger"), buf, sizeof(buf));
    KEXPECT_TRUE(!strncmp(buf, "none ", 5));
    KEXPECT_TRUE(strstr(buf, "[kt-trig] ") != nullptr);
    led_trigger_event(&t1, LED_HALF);
    KEXPECT_EQ(a.last, LED_HALF);

    char sixty[61];
    memset(sixty, 'q', 60);
    sixty[60] = '\0';
    KEXPECT_EQ(write_file(sys("class/leds/kt-a/trigger"), sixty), 60);
    KEXPECT_EQ(a.cdev.trigger, &t2);
    KEXPECT_EQ(write_file(sys("class/leds/kt-a/trigger"), "no-such"), -EINVAL);
    KEXPECT_EQ(a.cdev.trigger, &t2);

    // Brightness 0 unbinds the trigger.
    KEXPECT_EQ(write_file(sys("class/leds/kt-a/brightness"), "0"), 1);
    KEXPECT_EQ(a.cdev.trigger, (led_trigger*)nullptr);
    KEXPECT_EQ(write_file(sys("class/leds/kt-a/trigger"), "kt-trig"), 7);
    {
        dmt::uevent_capture cap;
        KEXPECT_EQ(write_file(sys("class/leds/kt-a/trigger"), "none\n"), 5);
        KEXPECT_TRUE(event_has(cap, "|TRIGGER=none"));
    }
    KEXPECT_EQ(a.cdev.trigger, (led_trigger*)nullptr);

    // Default triggers bind at trigger registration and at LED registration.
    static test_led b, c;
    init_led(&b, "kt-b", 100, "kt-late");
    KASSERT_EQ(led_classdev_register(nullptr, &b.cdev), 0);
    KEXPECT_EQ(b.cdev.trigger, (led_trigger*)nullptr);
    led_trigger late = {};
    late.name = "kt-late";
    KASSERT_EQ(led_trigger_register(&late), 0);
    KEXPECT_EQ(b.cdev.trigger, &late);
    init_led(&c, "kt-c", 0, "kt-late");
    KASSERT_EQ(led_classdev_register(nullptr, &c.cdev), 0);
    KEXPECT_EQ(c.cdev.trigger, &late);
    led_trigger_event(&late, LED_FULL);
    KEXPECT_EQ(b.last, 100);
    KEXPECT_EQ(c.last, 255);
    led_trigger_unregister(&late);
    KEXPECT_EQ(b.cdev.trigger, (led_trigger*)nullptr);
    KEXPECT_EQ(c.last, 0);

    led_trigger_unregister(&t1);
    led_trigger_unregister(&t2);
    led_classdev_unregister(&a.cdev);
    led_classdev_unregister(&b.cdev);
    led_classdev_unregister(&c.cdev);
    long err;
    fs_lstat(sys("class/leds/kt-a"), &err);
    KEXPECT_EQ(err, -ENOENT);
}

KTEST_STAGE(KTEST_LATE, leds, software_blink)
{
    static test_led l;
    init_led(&l, "kt-blink");
    KASSERT_EQ(led_classdev_register(nullptr, &l.cdev), 0);

    unsigned long on = 0, off = 0;
    led_blink_set(&l.cdev, &on, &off);
    KEXPECT_EQ(on, 500ul);
    KEXPECT_EQ(off, 500ul);
    msleep(2100);
    KEXPECT_GE(l.ons, 2);
    KEXPECT_LE(l.ons, 3);

    // A brightness set during a blink ends it from the work item.
    led_set_brightness(&l.cdev, LED_HALF);
    flush_scheduled_work();
    KEXPECT_EQ(l.cdev.blink_delay_on, 0ul);
    KEXPECT_EQ(l.last, LED_HALF);
    int sets = l.sets;
    msleep(1100);
    KEXPECT_EQ(l.sets, sets);

    // No off phase: steady on at the blink brightness.
    on = 100, off = 0;
    led_blink_set(&l.cdev, &on, &off);
    KEXPECT_EQ(l.last, LED_HALF);
    led_stop_software_blink(&l.cdev);

    // A one-shot from off: one on phase, one off phase, then nothing; a
    // second one-shot while the first runs is ignored.
    led_set_brightness(&l.cdev, LED_OFF);
    l.ons = 0;
    on = 50, off = 50;
    led_blink_set_oneshot(&l.cdev, &on, &off, 0);
    unsigned long on2 = 300, off2 = 300;
    led_blink_set_oneshot(&l.cdev, &on2, &off2, 0);
    msleep(600);
    KEXPECT_EQ(l.ons, 1);
    KEXPECT_EQ(l.last, 0);
    KEXPECT_FALSE(timer_pending(&l.cdev.blink_timer));

    // Inverted, from on: one off phase and back on.
    led_stop_software_blink(&l.cdev);
    led_set_brightness(&l.cdev, LED_FULL);
    l.ons = 0;
    led_blink_set_oneshot(&l.cdev, &on, &off, 1);
    msleep(600);
    KEXPECT_EQ(l.ons, 1);
    KEXPECT_EQ(l.last, LED_FULL);
    KEXPECT_FALSE(timer_pending(&l.cdev.blink_timer));

    // Suspended LEDs keep their value away from the hardware.
    led_stop_software_blink(&l.cdev);
    led_classdev_suspend(&l.cdev);
    KEXPECT_EQ(l.last, 0);
    led_set_brightness(&l.cdev, LED_HALF);
    KEXPECT_EQ(l.last, 0);
    led_classdev_resume(&l.cdev);
    KEXPECT_EQ(l.last, LED_HALF);
    led_classdev_unregister(&l.cdev);
}

// ---- Power supplies ----

struct test_psy {
    power_supply psy;
    int status;
    int online;
    int present_err;
    int written;
    int external_changes;
};

test_psy* to_test(power_supply* p) { return container_of(p, test_psy, psy); }

int psy_get(power_supply* p, power_supply_property prop, power_supply_propval* val)
{
    test_psy* t = to_test(p);
    switch (prop) {
    case POWER_SUPPLY_PROP_STATUS: val->intval = t->status; return 0;
    case POWER_SUPPLY_PROP_ONLINE: val->intval = t->online; return 0;
    case POWER_SUPPLY_PROP_PRESENT: return t->present_err ? t->present_err : (val->intval = 1, 0);
    case POWER_SUPPLY_PROP_CAPACITY: val->intval = t->written; return 0;
    case POWER_SUPPLY_PROP_MODEL_NAME: val->strval = "KT-1"; return 0;
    default: return -EINVAL;
    }
}

int psy_set(power_supply* p, power_supply_property prop, const power_supply_propval* val)
{
    if (prop != POWER_SUPPLY_PROP_CAPACITY)
        return -EINVAL;
    to_test(p)->written = val->intval;
    return 0;
}

int psy_writeable(power_supply*, power_supply_property prop) { return prop == POWER_SUPPLY_PROP_CAPACITY; }

void psy_external(power_supply* p) { to_test(p)->external_changes++; }

constexpr power_supply_property battery_props[] = {
    POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_PRESENT, POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_MODEL_NAME};
constexpr power_supply_property mains_props[] = {POWER_SUPPLY_PROP_ONLINE};

char* mains_supplies[] = {(char*)"kt-bat"};

void init_psy(test_psy* t, const char* name, power_supply_type type)
{
    *t = {};
    t->psy.name = name;
    t->psy.type = type;
    t->psy.get_property = psy_get;
    if (type == POWER_SUPPLY_TYPE_BATTERY) {
        t->psy.properties = battery_props;
        t->psy.num_properties = 4;
        t->psy.set_property = psy_set;
        t->psy.property_is_writeable = psy_writeable;
    } else {
        t->psy.properties = mains_props;
        t->psy.num_properties = 1;
        t->psy.supplied_to = mains_supplies;
        t->psy.num_supplicants = 1;
    }
    t->psy.external_power_changed = psy_external;
}

bool env_has(const kobj_uevent_env* env, const char* var)
{
    for (int i = 0; i < env->envp_idx; i++)
        if (!strcmp(env->envp[i], var))
            return true;
    return false;
}

KTEST_STAGE(KTEST_LATE, power_supply, battery_and_mains)
{
    kernel_ds_guard ds;
    KASSERT_TRUE(mount_sysfs());
    KEXPECT_EQ(power_supply_is_system_supplied(), 1);

    static test_psy bat, mains;
    init_psy(&bat, "kt-bat", POWER_SUPPLY_TYPE_BATTERY);
    bat.status = POWER_SUPPLY_STATUS_DISCHARGING;
    KASSERT_EQ(power_supply_register(nullptr, &bat.psy), 0);
    flush_scheduled_work();
    KEXPECT_EQ(power_supply_is_system_supplied(), 0);
    KEXPECT_EQ(power_supply_get_by_name("kt-bat"), &bat.psy);
    KEXPECT_EQ(power_supply_get_by_name("kt-none"), (power_supply*)nullptr);

    static char buf[512];
    struct { const char* file; const char* text; } files[] = {
        {"type", "Battery\n"}, {"status", "Discharging\n"}, {"present", "1\n"}, {"model_name", "KT-1\n"}};
    for (auto& f : files) {
        char path[80];
        snprintf(path, sizeof(path), "class/power_supply/kt-bat/%s", f.file);
        long n = fs_read_file(sys(path), buf, sizeof(buf));
        if (n < 0 || strcmp(buf, f.text))
            ktest_fail(__ktest, __FILE__, __LINE__, "%s: %ld \"%s\"", f.file, n, n < 0 ? "" : buf);
    }
    long err;
    fs_lstat(sys("class/power_supply/kt-bat/online"), &err);
    KEXPECT_EQ(err, -ENOENT);
    stat_result st = fs_lstat(sys("class/power_supply/kt-bat/capacity"), &err);
    KEXPECT_EQ((int)(st.sr_mode & 0777), 0644);
    st = fs_lstat(sys("class/power_supply/kt-bat/status"), &err);
    KEXPECT_EQ((int)(st.sr_mode & 0777), 0444);
    KEXPECT_EQ(write_file(sys("class/power_supply/kt-bat/capacity"), "12abc"), -EINVAL);
    KEXPECT_EQ(write_file(sys("class/power_supply/kt-bat/capacity"), "-5"), 2);
    KEXPECT_EQ(bat.written, -5);

    // The uevent carries every readable property; an absent one is skipped.
    auto* env = (kobj_uevent_env*)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
    KASSERT_TRUE(env);
    bat.present_err = -ENODEV;
    KEXPECT_EQ(power_supply_uevent(bat.psy.dev, env), 0);
    KEXPECT_TRUE(env_has(env, "POWER_SUPPLY_NAME=kt-bat"));
    KEXPECT_TRUE(env_has(env, "POWER_SUPPLY_STATUS=Discharging"));
    KEXPECT_TRUE(env_has(env, "POWER_SUPPLY_CAPACITY=-5"));
    KEXPECT_TRUE(env_has(env, "POWER_SUPPLY_MODEL_NAME=KT-1"));
    KEXPECT_EQ(env->envp_idx, 4);
    // Another driver error ends the uevent with it.
    memset(env, 0, sizeof(*env));
    bat.present_err = -EIO;
    KEXPECT_EQ(power_supply_uevent(bat.psy.dev, env), -EIO);
    bat.present_err = 0;
    kfree(env);

    // The battery's four triggers drive LEDs by its status.
    static test_led blink, full;
    init_led(&blink, "kt-bat-led", 0, "kt-bat-charging-blink-full-solid");
    init_led(&full, "kt-full-led", 0, "kt-bat-full");
    KASSERT_EQ(led_classdev_register(nullptr, &blink.cdev), 0);
    KASSERT_EQ(led_classdev_register(nullptr, &full.cdev), 0);
    KEXPECT_TRUE(blink.cdev.trigger != nullptr);
    fs_read_file(sys("class/leds/kt-bat-led/trigger"), buf, sizeof(buf));
    for (const char* name : {" kt-bat-charging-or-full ", " kt-bat-charging ", " kt-bat-full ",
                             "[kt-bat-charging-blink-full-solid] "})
        if (!strstr(buf, name))
            ktest_fail(__ktest, __FILE__, __LINE__, "no %s in %s", name, buf);

    bat.status = POWER_SUPPLY_STATUS_CHARGING;
    {
        dmt::uevent_capture cap;
        power_supply_changed(&bat.psy);
        flush_scheduled_work();
        KEXPECT_TRUE(event_has(cap, "change@/devices/virtual/power_supply/kt-bat|"));
        KEXPECT_TRUE(event_has(cap, "|POWER_SUPPLY_STATUS=Charging|"));
    }
    KEXPECT_EQ(blink.cdev.blink_delay_on, 500ul);
    KEXPECT_EQ(blink.cdev.blink_delay_off, 500ul);
    KEXPECT_EQ(full.last, 0);
    bat.status = POWER_SUPPLY_STATUS_FULL;
    power_supply_changed(&bat.psy);
    flush_scheduled_work();
    flush_scheduled_work();
    KEXPECT_EQ(blink.cdev.blink_delay_on, 0ul);
    KEXPECT_EQ(blink.last, 255);
    KEXPECT_EQ(full.last, 255);

    // A mains supply: one online trigger, and the battery hears of its changes.
    init_psy(&mains, "kt-ac", POWER_SUPPLY_TYPE_MAINS);
    mains.online = 1;
    KASSERT_EQ(power_supply_register(nullptr, &mains.psy), 0);
    flush_scheduled_work();
    KEXPECT_TRUE(mains.psy.online_trig != nullptr);
    KEXPECT_EQ(mains.psy.charging_trig, (led_trigger*)nullptr);
    KEXPECT_EQ(bat.external_changes, 1);
    KEXPECT_EQ(power_supply_is_system_supplied(), 1);
    KEXPECT_EQ(power_supply_am_i_supplied(&bat.psy), 1);
    mains.online = 0;
    KEXPECT_EQ(power_supply_am_i_supplied(&bat.psy), 0);
    KEXPECT_EQ(power_supply_is_system_supplied(), 0);
    fs_read_file(sys("class/power_supply/kt-ac/type"), buf, sizeof(buf));
    KEXPECT_STREQ(buf, "Mains\n");
    KEXPECT_EQ(power_supply_set_battery_charged(&mains.psy), -EINVAL);

    power_supply_unregister(&mains.psy);
    power_supply_unregister(&bat.psy);
    KEXPECT_EQ(blink.cdev.trigger, (led_trigger*)nullptr);
    led_classdev_unregister(&blink.cdev);
    led_classdev_unregister(&full.cdev);
    KEXPECT_EQ(power_supply_is_system_supplied(), 1);
    fs_lstat(sys("class/power_supply/kt-bat"), &err);
    KEXPECT_EQ(err, -ENOENT);
}

}  // namespace
