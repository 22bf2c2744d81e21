// The input core: devices that produce key, button and axis events, the
// handlers that consume them, the handles that bind the two, multi-touch
// slots and force-feedback effects.
#pragma once

#include <drelm/bitops.h>
#include <drelm/device.h>
#include <drelm/list.h>
#include <drelm/kernel.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/types.h>

// Event types.
#define EV_SYN 0x00
#define EV_KEY 0x01
#define EV_REL 0x02
#define EV_ABS 0x03
#define EV_MSC 0x04
#define EV_SW 0x05
#define EV_LED 0x11
#define EV_SND 0x12
#define EV_REP 0x14
#define EV_FF 0x15
#define EV_PWR 0x16
#define EV_FF_STATUS 0x17
#define EV_MAX 0x1f
#define EV_CNT (EV_MAX + 1)

#define SYN_REPORT 0
#define SYN_CONFIG 1
#define SYN_MT_REPORT 2
#define SYN_DROPPED 3

#define KEY_RESERVED 0
#define KEY_VOLUMEDOWN 114
#define KEY_VOLUMEUP 115
#define KEY_MIN_INTERESTING 113
#define BTN_MISC 0x100
#define BTN_MOUSE 0x110
#define BTN_LEFT 0x110
#define BTN_RIGHT 0x111
#define BTN_MIDDLE 0x112
#define BTN_SIDE 0x113
#define BTN_EXTRA 0x114
#define BTN_JOYSTICK 0x120
#define BTN_GAMEPAD 0x130
#define BTN_DIGI 0x140
#define BTN_TOOL_PEN 0x140
#define BTN_TOOL_RUBBER 0x141
#define BTN_TOOL_FINGER 0x145
#define BTN_TOOL_QUINTTAP 0x148
#define BTN_TOUCH 0x14a
#define BTN_STYLUS 0x14b
#define BTN_STYLUS2 0x14c
#define BTN_TOOL_DOUBLETAP 0x14d
#define BTN_TOOL_TRIPLETAP 0x14e
#define BTN_TOOL_QUADTAP 0x14f
#define BTN_TRIGGER_HAPPY 0x2c0
#define KEY_BLUETOOTH 237
#define KEY_WLAN 238
#define KEY_UWB 239
#define KEY_UNKNOWN 240
#define KEY_WIMAX 246
#define KEY_RFKILL 247
#define KEY_MAX 0x2ff
#define KEY_CNT (KEY_MAX + 1)

#define REL_X 0x00
#define REL_Y 0x01
#define REL_HWHEEL 0x06
#define REL_WHEEL 0x08
#define REL_MISC 0x09
#define REL_MAX 0x0f
#define REL_CNT (REL_MAX + 1)

#define ABS_X 0x00
#define ABS_Y 0x01
#define ABS_Z 0x02
#define ABS_HAT0X 0x10
#define ABS_PRESSURE 0x18
#define ABS_TILT_X 0x1a
#define ABS_TILT_Y 0x1b
#define ABS_VOLUME 0x20
#define ABS_MISC 0x28
#define ABS_MT_SLOT 0x2f
#define ABS_MT_TOUCH_MAJOR 0x30
#define ABS_MT_TOUCH_MINOR 0x31
#define ABS_MT_POSITION_X 0x35
#define ABS_MT_POSITION_Y 0x36
#define ABS_MT_TOOL_TYPE 0x37
#define ABS_MT_TRACKING_ID 0x39
#define ABS_MT_PRESSURE 0x3a
#define ABS_MT_TOOL_X 0x3c
#define ABS_MT_TOOL_Y 0x3d
#define ABS_MT_FIRST ABS_MT_TOUCH_MAJOR
#define ABS_MT_LAST 0x3d
#define ABS_MAX 0x3f
#define ABS_CNT (ABS_MAX + 1)

#define MSC_SCAN 0x04
#define MSC_MAX 0x07
#define MSC_CNT (MSC_MAX + 1)
#define SW_RFKILL_ALL 0x03
#define SW_MAX 0x0f
#define SW_CNT (SW_MAX + 1)
#define LED_NUML 0x00
#define LED_CAPSL 0x01
#define LED_SCROLLL 0x02
#define LED_COMPOSE 0x03
#define LED_KANA 0x04
#define LED_MAX 0x0f
#define LED_CNT (LED_MAX + 1)
#define SND_MAX 0x07
#define SND_CNT (SND_MAX + 1)
#define REP_DELAY 0x00
#define REP_PERIOD 0x01
#define REP_MAX 0x01
#define REP_CNT (REP_MAX + 1)

#define FF_RUMBLE 0x50
#define FF_PERIODIC 0x51
#define FF_CONSTANT 0x52
#define FF_SPRING 0x53
#define FF_FRICTION 0x54
#define FF_DAMPER 0x55
#define FF_INERTIA 0x56
#define FF_RAMP 0x57
#define FF_EFFECT_MIN FF_RUMBLE
#define FF_EFFECT_MAX FF_RAMP
#define FF_SQUARE 0x58
#define FF_TRIANGLE 0x59
#define FF_SINE 0x5a
#define FF_SAW_UP 0x5b
#define FF_SAW_DOWN 0x5c
#define FF_CUSTOM 0x5d
#define FF_WAVEFORM_MIN FF_SQUARE
#define FF_WAVEFORM_MAX FF_CUSTOM
#define FF_GAIN 0x60
#define FF_AUTOCENTER 0x61
#define FF_MAX 0x7f
#define FF_CNT (FF_MAX + 1)

#define INPUT_PROP_POINTER 0x00
#define INPUT_PROP_DIRECT 0x01
#define INPUT_PROP_MAX 0x1f
#define INPUT_PROP_CNT (INPUT_PROP_MAX + 1)

#define BUS_USB 0x03
#define BUS_HIL 0x04
#define BUS_BLUETOOTH 0x05
#define BUS_VIRTUAL 0x06
#define BUS_I2C 0x18
#define BUS_HOST 0x19

#define INPUT_MT_POINTER 0x0001
#define INPUT_MT_DIRECT 0x0002
#define INPUT_MT_DROP_UNUSED 0x0004
#define INPUT_MT_TRACK 0x0008

#define INPUT_KEYMAP_BY_INDEX (1 << 0)

#define INPUT_MAJOR 13
#define INPUT_MINORS 1024
#define INPUT_FIRST_DYNAMIC_DEV 256
#define INPUT_MAX_CHAR_DEVICES 1024

// Requests of the event devices ('E').
#define EVIOCGVERSION 0x40044501u
#define EVIOCGID 0x40084502u
#define EVIOCGREP 0x40084503u
#define EVIOCSREP 0x80084503u
#define EVIOCGKEYCODE 0x40084504u
#define EVIOCGKEYCODE_V2 0x40284504u
#define EVIOCSKEYCODE 0x80084504u
#define EVIOCSKEYCODE_V2 0x80284504u
#define EVIOCSFF 0x802c4580u
#define EVIOCRMFF 0x80044581u
#define EVIOCGEFFECTS 0x40044584u
#define EVIOCGRAB 0x80044590u
#define EVIOCSCLOCKID 0x800445a0u
#define EV_VERSION 0x010001

extern "C" {
struct file;
struct input_handle;
struct input_handler;
struct input_value;
struct ff_effect;

struct input_id {
    u16 bustype;
    u16 vendor;
    u16 product;
    u16 version;
};
static_assert(sizeof(input_id) == 8);

struct input_absinfo {
    s32 value;
    s32 minimum;
    s32 maximum;
    s32 fuzz;
    s32 flat;
    s32 resolution;
};
static_assert(sizeof(input_absinfo) == 24);

struct input_keymap_entry {
    u8 flags;
    u8 len;
    u16 index;
    u32 keycode;
    u8 scancode[32];
};
static_assert(sizeof(input_keymap_entry) == 40);

// The event record of the event devices.
struct input_event {
    s32 sec;
    s32 usec;
    u16 type;
    u16 code;
    s32 value;
};
static_assert(sizeof(struct input_event) == 16);

struct input_value {
    u16 type;
    u16 code;
    s32 value;
};

// Force-feedback effects as user programs upload them.
struct ff_envelope {
    u16 attack_length;
    u16 attack_level;
    u16 fade_length;
    u16 fade_level;
};

struct ff_trigger {
    u16 button;
    u16 interval;
};

struct ff_replay {
    u16 length;
    u16 delay;
};

struct ff_periodic_effect {
    u16 waveform;
    u16 period;
    s16 magnitude;
    s16 offset;
    u16 phase;
    ff_envelope envelope;
    u32 custom_len;
    s16* custom_data;
};

struct ff_rumble_effect {
    u16 strong_magnitude;
    u16 weak_magnitude;
};

struct ff_effect {
    u16 type;
    s16 id;
    u16 direction;
    ff_trigger trigger;
    ff_replay replay;
    u16 pad;
    union {
        ff_periodic_effect periodic;
        ff_rumble_effect rumble;
        u8 raw[28];
    } u;
};
static_assert(sizeof(ff_effect) == 44 && offsetof(ff_effect, u) == 16);

struct ff_device {
    int (*upload)(struct input_dev* dev, ff_effect* effect, ff_effect* old);
    int (*erase)(struct input_dev* dev, int effect_id);
    int (*playback)(struct input_dev* dev, int effect_id, int value);
    void (*set_gain)(struct input_dev* dev, u16 gain);
    void (*set_autocenter)(struct input_dev* dev, u16 magnitude);
    void (*destroy)(ff_device* ff);
    void* priv;
    unsigned long ffbit[BITS_TO_LONGS(FF_CNT)];
    mutex mutex;
    int max_effects;
    ff_effect* effects;
    file** effect_owners;
};

struct input_mt_slot {
    int abs[ABS_MT_LAST - ABS_MT_FIRST + 1];
    unsigned int frame;
    unsigned int key;
};

struct input_mt {
    int trkid;
    int num_slots;
    int slot;
    unsigned int flags;
    unsigned int frame;
    int* red;
    struct input_mt_slot slots[];
};

struct input_mt_pos {
    s16 x, y;
};

struct input_dev {
    const char* name;
    const char* phys;
    const char* uniq;
    input_id id;

    unsigned long propbit[BITS_TO_LONGS(INPUT_PROP_CNT)];
    unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
    unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
    unsigned long relbit[BITS_TO_LONGS(REL_CNT)];
    unsigned long absbit[BITS_TO_LONGS(ABS_CNT)];
    unsigned long mscbit[BITS_TO_LONGS(MSC_CNT)];
    unsigned long ledbit[BITS_TO_LONGS(LED_CNT)];
    unsigned long sndbit[BITS_TO_LONGS(SND_CNT)];
    unsigned long ffbit[BITS_TO_LONGS(FF_CNT)];
    unsigned long swbit[BITS_TO_LONGS(SW_CNT)];

    unsigned int hint_events_per_packet;

    unsigned int keycodemax;
    unsigned int keycodesize;
    void* keycode;
    int (*setkeycode)(input_dev* dev, const input_keymap_entry* ke, unsigned int* old_keycode);
    int (*getkeycode)(input_dev* dev, input_keymap_entry* ke);

    ff_device* ff;

    unsigned int repeat_key;
    timer_list timer;
    int rep[REP_CNT];

    input_mt* mt;
    input_absinfo* absinfo;

    unsigned long key[BITS_TO_LONGS(KEY_CNT)];
    unsigned long led[BITS_TO_LONGS(LED_CNT)];
    unsigned long snd[BITS_TO_LONGS(SND_CNT)];
    unsigned long sw[BITS_TO_LONGS(SW_CNT)];

    int (*open)(input_dev* dev);
    void (*close)(input_dev* dev);
    int (*flush)(input_dev* dev, file* f);
    int (*event)(input_dev* dev, unsigned int type, unsigned int code, int value);

    input_handle* grab;

    spinlock_t event_lock;
    struct mutex mutex;

    unsigned int users;
    bool going_away;

    device dev;

    list_head h_list;
    list_head node;

    unsigned int num_vals;
    unsigned int max_vals;
    input_value* vals;

    bool devres_managed;
};

struct input_device_id {
    unsigned long flags;
    u16 bustype;
    u16 vendor;
    u16 product;
    u16 version;
    unsigned long evbit[BITS_TO_LONGS(EV_CNT)];
    unsigned long keybit[BITS_TO_LONGS(KEY_CNT)];
    unsigned long relbit[BITS_TO_LONGS(REL_CNT)];
    unsigned long absbit[BITS_TO_LONGS(ABS_CNT)];
    unsigned long mscbit[BITS_TO_LONGS(MSC_CNT)];
    unsigned long ledbit[BITS_TO_LONGS(LED_CNT)];
    unsigned long sndbit[BITS_TO_LONGS(SND_CNT)];
    unsigned long ffbit[BITS_TO_LONGS(FF_CNT)];
    unsigned long swbit[BITS_TO_LONGS(SW_CNT)];
    unsigned long driver_info;
};

#define INPUT_DEVICE_ID_MATCH_BUS 1
#define INPUT_DEVICE_ID_MATCH_VENDOR 2
#define INPUT_DEVICE_ID_MATCH_PRODUCT 4
#define INPUT_DEVICE_ID_MATCH_VERSION 8
#define INPUT_DEVICE_ID_MATCH_EVBIT 0x0010
#define INPUT_DEVICE_ID_MATCH_KEYBIT 0x0020
#define INPUT_DEVICE_ID_MATCH_SWBIT 0x0800

struct input_handler {
    void* private_;
    void (*event)(input_handle* handle, unsigned int type, unsigned int code, int value);
    void (*events)(input_handle* handle, const input_value* vals, unsigned int count);
    bool (*filter)(input_handle* handle, unsigned int type, unsigned int code, int value);
    bool (*match)(input_handler* handler, input_dev* dev);
    int (*connect)(input_handler* handler, input_dev* dev, const input_device_id* id);
    void (*disconnect)(input_handle* handle);
    void (*start)(input_handle* handle);
    bool legacy_minors;
    int minor;
    const char* name;
    const input_device_id* id_table;
    list_head h_list;
    list_head node;
};

struct input_handle {
    void* private_;
    int open;
    const char* name;
    input_dev* dev;
    input_handler* handler;
    list_head d_node;
    list_head h_node;
};

extern device_class input_class;

static inline input_dev* to_input_dev(device* d) { return container_of(d, input_dev, dev); }

// Devices.
input_dev* input_allocate_device(void);
input_dev* devm_input_allocate_device(device* owner);
void input_free_device(input_dev* dev);
int input_register_device(input_dev* dev);
void input_unregister_device(input_dev* dev);
void input_reset_device(input_dev* dev);
void input_set_capability(input_dev* dev, unsigned int type, unsigned int code);
void input_set_abs_params(input_dev* dev, unsigned int axis, int min, int max, int fuzz, int flat);
void input_alloc_absinfo(input_dev* dev);
void input_event(input_dev* dev, unsigned int type, unsigned int code, int value);
void input_inject_event(input_handle* handle, unsigned int type, unsigned int code, int value);
int input_scancode_to_scalar(const input_keymap_entry* ke, unsigned int* scancode);
int input_get_keycode(input_dev* dev, input_keymap_entry* ke);
int input_set_keycode(input_dev* dev, const input_keymap_entry* ke);

// Handlers and handles.
int input_register_handler(input_handler* handler);
void input_unregister_handler(input_handler* handler);
int input_handler_for_each_handle(input_handler* handler, void* data,
                                  int (*fn)(input_handle* handle, void* data));
int input_register_handle(input_handle* handle);
void input_unregister_handle(input_handle* handle);
int input_grab_device(input_handle* handle);
void input_release_device(input_handle* handle);
int input_open_device(input_handle* handle);
void input_close_device(input_handle* handle);
int input_flush_device(input_handle* handle, file* f);
int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic);
void input_free_minor(unsigned int minor);

// Multi-touch slots.
int input_mt_init_slots(input_dev* dev, unsigned int num_slots, unsigned int flags);
void input_mt_destroy_slots(input_dev* dev);
void input_mt_report_slot_state(input_dev* dev, unsigned int tool_type, bool active);
void input_mt_report_finger_count(input_dev* dev, int count);
void input_mt_report_pointer_emulation(input_dev* dev, bool use_count);
void input_mt_sync_frame(input_dev* dev);
int input_mt_assign_slots(input_dev* dev, int* slots, const input_mt_pos* pos, int num_pos);
int input_mt_get_slot_by_key(input_dev* dev, int key);

// Force feedback.
int input_ff_create(input_dev* dev, unsigned int max_effects);
void input_ff_destroy(input_dev* dev);
int input_ff_upload(input_dev* dev, ff_effect* effect, file* f);
int input_ff_erase(input_dev* dev, int effect_id, file* f);
int input_ff_event(input_dev* dev, unsigned int type, unsigned int code, int value);
int flush_effects(input_dev* dev, file* f);

// Copying records between user memory and the kernel.
int input_event_from_user(const char* buffer, struct input_event* event);
int input_event_to_user(char* buffer, const struct input_event* event);
int input_ff_effect_from_user(const char* buffer, size_t size, ff_effect* effect);
}

static inline void input_report_key(input_dev* dev, unsigned int code, int value)
{
    input_event(dev, EV_KEY, code, !!value);
}
static inline void input_report_rel(input_dev* dev, unsigned int code, int value)
{
    input_event(dev, EV_REL, code, value);
}
static inline void input_report_abs(input_dev* dev, unsigned int code, int value)
{
    input_event(dev, EV_ABS, code, value);
}
static inline void input_sync(input_dev* dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }
static inline void input_mt_slot(input_dev* dev, int slot) { input_event(dev, EV_ABS, ABS_MT_SLOT, slot); }
static inline void* input_get_drvdata(input_dev* dev) { return dev_get_drvdata(&dev->dev); }
static inline void input_set_drvdata(input_dev* dev, void* data) { dev_set_drvdata(&dev->dev, data); }
static inline bool input_is_mt_value(int axis) { return axis >= ABS_MT_FIRST && axis <= ABS_MT_LAST; }
static inline bool input_is_mt_axis(int axis) { return axis == ABS_MT_SLOT || input_is_mt_value(axis); }
static inline int input_abs_get_val(input_dev* dev, unsigned int axis)
{
    return dev->absinfo ? dev->absinfo[axis].value : 0;
}
static inline void input_abs_set_val(input_dev* dev, unsigned int axis, int val)
{
    input_alloc_absinfo(dev);
    if (dev->absinfo)
        dev->absinfo[axis].value = val;
}
static inline int input_abs_get_max(input_dev* dev, unsigned int axis)
{
    return dev->absinfo ? dev->absinfo[axis].maximum : 0;
}
static inline int input_abs_get_min(input_dev* dev, unsigned int axis)
{
    return dev->absinfo ? dev->absinfo[axis].minimum : 0;
}
static inline void input_abs_set_res(input_dev* dev, unsigned int axis, int val)
{
    input_alloc_absinfo(dev);
    if (dev->absinfo)
        dev->absinfo[axis].resolution = val;
}
#define INPUT_ABS_SETTER(field)                                               \
    static inline void input_abs_set_##field(input_dev* dev, unsigned int axis, int val) \
    {                                                                         \
        input_alloc_absinfo(dev);                                             \
        if (dev->absinfo)                                                     \
            dev->absinfo[axis].field = val;                                   \
    }
INPUT_ABS_SETTER(maximum)
INPUT_ABS_SETTER(minimum)
INPUT_ABS_SETTER(fuzz)
INPUT_ABS_SETTER(flat)
#undef INPUT_ABS_SETTER
static inline void input_abs_set_max(input_dev* dev, unsigned int axis, int val) { input_abs_set_maximum(dev, axis, val); }
static inline void input_abs_set_min(input_dev* dev, unsigned int axis, int val) { input_abs_set_minimum(dev, axis, val); }
