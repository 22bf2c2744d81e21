// Clock event devices: programmable timers that interrupt once after a
// programmed delay or periodically.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/ktime.h>
#include <drelm/cpumask.h>

extern "C" {
struct module;
struct notifier_block;

enum clock_event_mode {
    CLOCK_EVT_MODE_UNUSED = 0,
    CLOCK_EVT_MODE_SHUTDOWN,
    CLOCK_EVT_MODE_PERIODIC,
    CLOCK_EVT_MODE_ONESHOT,
    CLOCK_EVT_MODE_RESUME,
};

// Reasons of the clock-event notifications.
enum clock_event_notify_reason {
    CLOCK_EVT_NOTIFY_ADD = 0,
    CLOCK_EVT_NOTIFY_BROADCAST_ON,
    CLOCK_EVT_NOTIFY_BROADCAST_OFF,
    CLOCK_EVT_NOTIFY_BROADCAST_FORCE,
    CLOCK_EVT_NOTIFY_BROADCAST_ENTER,
    CLOCK_EVT_NOTIFY_BROADCAST_EXIT,
    CLOCK_EVT_NOTIFY_SUSPEND,
    CLOCK_EVT_NOTIFY_RESUME,
    CLOCK_EVT_NOTIFY_CPU_DYING,
    CLOCK_EVT_NOTIFY_CPU_DEAD,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT 0x000002
#define CLOCK_EVT_FEAT_KTIME 0x000004
#define CLOCK_EVT_FEAT_DUMMY 0x000010

struct clock_event_device {
    void (*event_handler)(clock_event_device* dev);
    int (*set_next_event)(unsigned long evt, clock_event_device* dev);
    int (*set_next_ktime)(ktime_t expires, clock_event_device* dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    enum clock_event_mode mode;
    unsigned int features;
    unsigned long retries;
    void (*broadcast)(const cpumask* mask);
    void (*set_mode)(enum clock_event_mode mode, clock_event_device* dev);
    void (*suspend)(clock_event_device* dev);
    void (*resume)(clock_event_device* dev);
    unsigned long min_delta_ticks;
    unsigned long max_delta_ticks;
    const char* name;
    int rating;
    int irq;
    const struct cpumask* cpumask;
    list_head list;
    module* owner;
};

u64 clockevent_delta2ns(unsigned long latch, clock_event_device* evt);
void clockevents_register_device(clock_event_device* dev);
void clockevents_config(clock_event_device* dev, u32 freq);
void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
int clockevents_update_freq(clock_event_device* dev, u32 freq);
void clockevents_exchange_device(clock_event_device* old, clock_event_device* new_);
void clockevents_set_mode(clock_event_device* dev, enum clock_event_mode mode);
void clockevents_shutdown(clock_event_device* dev);
int clockevents_program_event(clock_event_device* dev, ktime_t expires, bool force);
int clockevents_register_notifier(notifier_block* nb);
void clockevents_notify(unsigned long reason, void* arg);
void clockevents_suspend(void);
void clockevents_resume(void);
void clockevents_handle_noop(clock_event_device* dev);
}

// Conversion factor from a frequency (with the given shift) for devices that
// set their shift first.
static inline unsigned long div_sc(unsigned long ticks, unsigned long nsec, int shift)
{
    u64 tmp = ((u64)ticks) << shift;
    return (unsigned long)(tmp / nsec);
}
