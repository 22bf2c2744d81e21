// The sound timer core: timer sources, the instances clients open on them,
// and the records of the timer node.
#pragma once

#include <sound/core.h>
#include <drelm/softirq.h>
#include <drelm/time.h>

extern "C" {

constexpr int SNDRV_TIMER_CLASS_NONE = -1, SNDRV_TIMER_CLASS_SLAVE = 0, SNDRV_TIMER_CLASS_GLOBAL = 1,
              SNDRV_TIMER_CLASS_CARD = 2, SNDRV_TIMER_CLASS_PCM = 3;
constexpr int SNDRV_TIMER_SCLASS_NONE = 0, SNDRV_TIMER_SCLASS_APPLICATION = 1,
              SNDRV_TIMER_SCLASS_SEQUENCER = 2, SNDRV_TIMER_SCLASS_OSS_SEQUENCER = 3;
constexpr int SNDRV_TIMER_GLOBAL_SYSTEM = 0;

// Notification events.
enum : int {
    SNDRV_TIMER_EVENT_RESOLUTION = 0,
    SNDRV_TIMER_EVENT_TICK = 1,
    SNDRV_TIMER_EVENT_START = 2,
    SNDRV_TIMER_EVENT_STOP = 3,
    SNDRV_TIMER_EVENT_CONTINUE = 4,
    SNDRV_TIMER_EVENT_PAUSE = 5,
    SNDRV_TIMER_EVENT_EARLY = 6,
    SNDRV_TIMER_EVENT_SUSPEND = 7,
    SNDRV_TIMER_EVENT_RESUME = 8,
    SNDRV_TIMER_EVENT_MSTART = 12,
    SNDRV_TIMER_EVENT_MSTOP = 13,
    SNDRV_TIMER_EVENT_MCONTINUE = 14,
    SNDRV_TIMER_EVENT_MPAUSE = 15,
    SNDRV_TIMER_EVENT_MSUSPEND = 17,
    SNDRV_TIMER_EVENT_MRESUME = 18,
};

constexpr unsigned SNDRV_TIMER_HW_AUTO = 0x1, SNDRV_TIMER_HW_STOP = 0x2, SNDRV_TIMER_HW_SLAVE = 0x4,
                   SNDRV_TIMER_HW_FIRST = 0x8, SNDRV_TIMER_HW_TASKLET = 0x10;

constexpr unsigned SNDRV_TIMER_IFLG_SLAVE = 0x1, SNDRV_TIMER_IFLG_RUNNING = 0x2, SNDRV_TIMER_IFLG_START = 0x4,
                   SNDRV_TIMER_IFLG_AUTO = 0x8, SNDRV_TIMER_IFLG_FAST = 0x10, SNDRV_TIMER_IFLG_CALLBACK = 0x20,
                   SNDRV_TIMER_IFLG_EXCLUSIVE = 0x40, SNDRV_TIMER_IFLG_EARLY_EVENT = 0x80;

constexpr unsigned SNDRV_TIMER_FLG_CHANGE = 0x1, SNDRV_TIMER_FLG_RESCHED = 0x2;

struct snd_timer_id {
    int dev_class;
    int dev_sclass;
    int card;
    int device;
    int subdevice;
};
static_assert(sizeof(snd_timer_id) == 20);

struct snd_timer;
struct snd_timer_instance;

struct snd_timer_hardware {
    unsigned int flags;
    unsigned long resolution;
    unsigned long resolution_min;
    unsigned long resolution_max;
    unsigned long ticks;
    int (*open)(snd_timer* timer);
    int (*close)(snd_timer* timer);
    unsigned long (*c_resolution)(snd_timer* timer);
    int (*start)(snd_timer* timer);
    int (*stop)(snd_timer* timer);
    int (*set_period)(snd_timer* timer, unsigned long period_num, unsigned long period_den);
    int (*precise_resolution)(snd_timer* timer, unsigned long* num, unsigned long* den);
};

struct snd_timer {
    int tmr_class;
    snd_card* card;
    module* module;
    int tmr_device;
    int tmr_subdevice;
    char id[64];
    char name[80];
    unsigned int flags;
    int running;
    unsigned long sticks;
    void* private_data;
    void (*private_free)(snd_timer* timer);
    snd_timer_hardware hw;
    spinlock_t lock;
    list_head device_list;
    list_head open_list_head;
    list_head active_list_head;
    list_head ack_list_head;
    list_head sack_list_head;
    tasklet_struct task_queue;
};

struct snd_timer_instance {
    snd_timer* timer;
    char* owner;
    unsigned int flags;
    void* private_data;
    void (*private_free)(snd_timer_instance* ti);
    void (*callback)(snd_timer_instance* timeri, unsigned long ticks, unsigned long resolution);
    void (*ccallback)(snd_timer_instance* timeri, int event, timespec* tstamp, unsigned long resolution);
    void* callback_data;
    unsigned long ticks;
    unsigned long cticks;
    unsigned long pticks;
    unsigned long resolution;
    unsigned long lost;
    int slave_class;
    unsigned int slave_id;
    list_head open_list;
    list_head active_list;
    list_head ack_list;
    list_head slave_list_head;
    list_head slave_active_head;
    snd_timer_instance* master;
};

// Every registered timer, sorted by class, card, device and subdevice;
// guarded by the register mutex.
extern mutex snd_timer_register_mutex;
extern list_head snd_timer_list;

int snd_timer_new(snd_card* card, const char* id, snd_timer_id* tid, snd_timer** rtimer);
void snd_timer_notify(snd_timer* timer, int event, timespec* tstamp);
int snd_timer_global_new(const char* id, int device, snd_timer** rtimer);
int snd_timer_global_free(snd_timer* timer);
int snd_timer_global_register(snd_timer* timer);

int snd_timer_open(snd_timer_instance** ti, const char* owner, snd_timer_id* tid, unsigned int slave_id);
int snd_timer_close(snd_timer_instance* timeri);
unsigned long snd_timer_resolution(snd_timer_instance* timeri);
int snd_timer_start(snd_timer_instance* timeri, unsigned int ticks);
int snd_timer_stop(snd_timer_instance* timeri);
int snd_timer_continue(snd_timer_instance* timeri);
int snd_timer_pause(snd_timer_instance* timeri);

void snd_timer_interrupt(snd_timer* timer, unsigned long ticks_left);

// A notification time stamp from the clock the timer_tstamp_monotonic
// parameter chooses.
void snd_timer_tstamp(timespec* ts);

// Looks a timer up by identity; the register mutex must be held.
snd_timer* snd_timer_find(const snd_timer_id* tid);

// The timer node (sound/core/timer_dev.cpp).
int snd_timer_node_register(void);
int snd_timer_node_unregister(void);

}  // extern "C"
