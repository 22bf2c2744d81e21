// The kill-switch core on switches registered by the test: allocation
// checks, indexes and names, a driver that reports its state while a block
// change fails, hard blocks, the global states through the emergency
// power-off, and the LED trigger.  The same cases run with
// rfkill.default_state=0, where new switches start blocked.
#include <drelm/cpp.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/ktest.h>
#include <drelm/leds.h>
#include <drelm/rfkill.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>

namespace {

struct fake_radio {
    int calls;
    bool last;
    int fail;          // set_block returns this
    int report_during; // -1: nothing, else the soft state reported from set_block
    rfkill* self;
};

int fake_set_block(void* data, bool blocked)
{
    fake_radio* f = (fake_radio*)data;
    f->calls++;
    f->last = blocked;
    if (f->report_during >= 0)
        rfkill_set_sw_state(f->self, f->report_during);
    return f->fail;
}

constexpr rfkill_ops fake_ops = {.poll = nullptr, .query = nullptr, .set_block = fake_set_block};
constexpr rfkill_ops no_set_block = {.poll = nullptr, .query = nullptr, .set_block = nullptr};

rfkill* make(fake_radio* f, const char* name, rfkill_type type)
{
    *f = {0, false, 0, -1, nullptr};
    f->self = rfkill_alloc(name, nullptr, type, &fake_ops, f);
    return f->self;
}

void gone(rfkill* r)
{
    rfkill_unregister(r);
    rfkill_destroy(r);
}

KTEST_STAGE(KTEST_LATE, rfkill, allocation_refuses_bad_arguments)
{
    fake_radio f = {};
    KEXPECT_EQ(rfkill_alloc("x", nullptr, RFKILL_TYPE_ALL, &fake_ops, &f), (rfkill*)nullptr);
    KEXPECT_EQ(rfkill_alloc("x", nullptr, NUM_RFKILL_TYPES, &fake_ops, &f), (rfkill*)nullptr);
    KEXPECT_EQ(rfkill_alloc("x", nullptr, RFKILL_TYPE_WLAN, nullptr, &f), (rfkill*)nullptr);
    KEXPECT_EQ(rfkill_alloc("x", nullptr, RFKILL_TYPE_WLAN, &no_set_block, &f), (rfkill*)nullptr);
    KEXPECT_EQ(rfkill_alloc(nullptr, nullptr, RFKILL_TYPE_WLAN, &fake_ops, &f), (rfkill*)nullptr);
}

KTEST_STAGE(KTEST_LATE, rfkill, registration_indexes_and_sync)
{
    fake_radio a, b;
    rfkill* ra = make(&a, "kt-a", RFKILL_TYPE_GPS);
    rfkill* rb = make(&b, "kt-b", RFKILL_TYPE_GPS);
    KASSERT_TRUE(ra && rb);
    KASSERT_EQ(rfkill_register(ra), 0);
    KEXPECT_EQ(rfkill_register(ra), -EALREADY);
    KASSERT_EQ(rfkill_register(rb), 0);
    KEXPECT_EQ(rb->idx, ra->idx + 1);
    char want[16];
    snprintf(want, sizeof(want), "rfkill%u", rb->idx);
    KEXPECT_STREQ(dev_name(&rb->dev), want);
    KEXPECT_STREQ(rfkill_get_led_trigger_name(rb), want);

    // A non-persistent switch takes its type's global state through its
    // sync work.
    flush_scheduled_work();
    bool global = rfkill_get_global_sw_state(RFKILL_TYPE_GPS);
    KEXPECT_EQ(a.calls, 1);
    KEXPECT_EQ(a.last, global);
    KEXPECT_EQ(rfkill_blocked(ra), global);
    gone(ra);
    gone(rb);
}

KTEST_STAGE(KTEST_LATE, rfkill, a_failed_block_keeps_what_the_driver_reported)
{
    fake_radio f;
    rfkill* r = make(&f, "kt-fail", RFKILL_TYPE_FM);
    KASSERT_TRUE(r);
    KASSERT_EQ(rfkill_register(r), 0);
    flush_scheduled_work();
    rfkill_switch_all(RFKILL_TYPE_FM, false);
    KEXPECT_FALSE(rfkill_blocked(r));

    // The change fails, but the driver said "blocked" meanwhile.
    f.fail = -EIO;
    f.report_during = 1;
    rfkill_switch_all(RFKILL_TYPE_FM, true);
    KEXPECT_TRUE(r->state & RFKILL_BLOCK_SW);
    KEXPECT_FALSE(r->state & (RFKILL_BLOCK_SW_PREV | RFKILL_BLOCK_SW_SETCALL));

    // Failing with nothing reported: the previous soft state stands.
    f.report_during = -1;
    rfkill_switch_all(RFKILL_TYPE_FM, false);
    KEXPECT_TRUE(r->state & RFKILL_BLOCK_SW);
    f.fail = 0;
    rfkill_switch_all(RFKILL_TYPE_FM, false);
    KEXPECT_FALSE(rfkill_blocked(r));
    gone(r);
}

KTEST_STAGE(KTEST_LATE, rfkill, hard_and_soft_reports)
{
    fake_radio f;
    rfkill* r = make(&f, "kt-hw", RFKILL_TYPE_UWB);
    KASSERT_TRUE(r);
    // Before registration: only bits, and the driver's state persists.
    KEXPECT_TRUE(rfkill_set_sw_state(r, true));
    rfkill_init_sw_state(r, true);
    KEXPECT_TRUE(r->persistent);
    KASSERT_EQ(rfkill_register(r), 0);
    flush_scheduled_work();
    // Its own state became its type's global state instead of the other
    // way round.
    KEXPECT_TRUE(f.last);
    KEXPECT_TRUE(rfkill_blocked(r));
    KEXPECT_TRUE(rfkill_get_global_sw_state(RFKILL_TYPE_UWB));

    KEXPECT_TRUE(rfkill_set_hw_state(r, true));
    KEXPECT_TRUE(rfkill_set_sw_state(r, false));  // still hard blocked
    KEXPECT_FALSE(rfkill_set_hw_state(r, false));
    rfkill_set_states(r, true, true);
    KEXPECT_EQ(r->state & RFKILL_BLOCK_ANY, RFKILL_BLOCK_HW | RFKILL_BLOCK_SW);
    rfkill_set_states(r, false, false);
    KEXPECT_FALSE(rfkill_blocked(r));
    flush_scheduled_work();
    gone(r);
}

KTEST_STAGE(KTEST_LATE, rfkill, emergency_power_off_and_restore)
{
    fake_radio w, b;
    rfkill* rw = make(&w, "kt-epo-w", RFKILL_TYPE_WIMAX);
    rfkill* rb = make(&b, "kt-epo-b", RFKILL_TYPE_WWAN);
    KASSERT_TRUE(rw && rb);
    KASSERT_EQ(rfkill_register(rw), 0);
    KASSERT_EQ(rfkill_register(rb), 0);
    flush_scheduled_work();
    rfkill_switch_all(RFKILL_TYPE_WIMAX, false);
    rfkill_switch_all(RFKILL_TYPE_WWAN, true);

    rfkill_epo();
    KEXPECT_TRUE(rfkill_is_epo_lock_active());
    KEXPECT_TRUE(rfkill_blocked(rw) && rfkill_blocked(rb));
    KEXPECT_TRUE(rfkill_get_global_sw_state(RFKILL_TYPE_WIMAX));
    // Locked: switching does nothing.
    rfkill_switch_all(RFKILL_TYPE_WIMAX, false);
    KEXPECT_TRUE(rfkill_blocked(rw));

    rfkill_restore_states();
    KEXPECT_FALSE(rfkill_is_epo_lock_active());
    KEXPECT_FALSE(rfkill_blocked(rw));
    KEXPECT_TRUE(rfkill_blocked(rb));

    rfkill_epo();
    rfkill_remove_epo_lock();
    KEXPECT_TRUE(rfkill_blocked(rw));
    rfkill_switch_all(RFKILL_TYPE_WIMAX, false);
    KEXPECT_FALSE(rfkill_blocked(rw));
    gone(rw);
    gone(rb);
}

KTEST_STAGE(KTEST_LATE, rfkill, led_follows_the_block)
{
    fake_radio f;
    rfkill* r = make(&f, "kt-led", RFKILL_TYPE_FM);
    KASSERT_TRUE(r);
    rfkill_set_led_trigger_name(r, "kt-radio-led");
    KASSERT_EQ(rfkill_register(r), 0);
    flush_scheduled_work();
    rfkill_switch_all(RFKILL_TYPE_FM, false);

    // An LED whose default trigger is the radio's is bound at registration.
    static led_classdev led;
    led = {};
    led.name = "kt-led";
    led.default_trigger = "kt-radio-led";
    KASSERT_EQ(led_classdev_register(nullptr, &led), 0);
    KEXPECT_EQ(led.brightness, LED_FULL);
    rfkill_switch_all(RFKILL_TYPE_FM, true);
    KEXPECT_EQ(led.brightness, LED_OFF);
    rfkill_switch_all(RFKILL_TYPE_FM, false);
    rfkill_set_hw_state(r, true);
    KEXPECT_EQ(led.brightness, LED_OFF);
    gone(r);
    KEXPECT_EQ(led.trigger, (led_trigger*)nullptr);
    led_classdev_unregister(&led);
}

// An LED registered before the switch that its default trigger names is
// bound when the switch registers, and shows the switch's state at once.
KTEST_STAGE(KTEST_LATE, rfkill, led_registered_before_its_switch)
{
    for (bool hard : {false, true}) {
        static led_classdev led;
        led = {};
        led.name = "kt-early-led";
        led.default_trigger = "kt-early-radio";
        led.brightness = hard ? LED_FULL : LED_OFF;
        KASSERT_EQ(led_classdev_register(nullptr, &led), 0);
        KEXPECT_EQ(led.trigger, (led_trigger*)nullptr);

        fake_radio f;
        rfkill* r = make(&f, "kt-early", RFKILL_TYPE_FM);
        KASSERT_TRUE(r);
        rfkill_set_led_trigger_name(r, "kt-early-radio");
        rfkill_set_hw_state(r, hard);
        KASSERT_EQ(rfkill_register(r), 0);
        KEXPECT_EQ(led.trigger, &r->led_trigger);
        KEXPECT_EQ(led.brightness, hard ? LED_OFF : LED_FULL);
        flush_scheduled_work();
        KEXPECT_EQ(led.brightness, rfkill_blocked(r) ? LED_OFF : LED_FULL);
        gone(r);
        led_classdev_unregister(&led);
    }
}

}  // namespace
