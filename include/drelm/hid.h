// HID devices: the bus "hid", its devices and drivers, report descriptors
// parsed into reports, fields and usages, report processing and the
// mapping of usages to input events.
#pragma once

#include <drelm/device.h>
#include <drelm/input.h>
#include <drelm/list.h>
#include <drelm/semaphore.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>

#define HID_INPUT_REPORT 0
#define HID_OUTPUT_REPORT 1
#define HID_FEATURE_REPORT 2
#define HID_REPORT_TYPES 3

#define HID_MAX_IDS 256
#define HID_MAX_FIELDS 256
#define HID_MAX_USAGES 12288
#define HID_MAX_BUFFER_SIZE 4096
#define HID_DEFAULT_NUM_COLLECTIONS 16
#define HID_GLOBAL_STACK_SIZE 4
#define HID_COLLECTION_STACK_SIZE 4

#define HID_MAIN_ITEM_CONSTANT 0x001
#define HID_MAIN_ITEM_VARIABLE 0x002
#define HID_MAIN_ITEM_RELATIVE 0x004

#define HID_COLLECTION_PHYSICAL 0
#define HID_COLLECTION_APPLICATION 1
#define HID_COLLECTION_LOGICAL 2

#define HID_UP_GENDESK 0x00010000
#define HID_UP_KEYBOARD 0x00070000
#define HID_UP_LED 0x00080000
#define HID_UP_BUTTON 0x00090000
#define HID_UP_CONSUMER 0x000c0000
#define HID_UP_DIGITIZER 0x000d0000
#define HID_UP_PID 0x000f0000
#define HID_USAGE_PAGE 0xffff0000
#define HID_USAGE 0x0000ffff

#define HID_GD_POINTER 0x00010001
#define HID_GD_MOUSE 0x00010002
#define HID_GD_JOYSTICK 0x00010004
#define HID_GD_GAMEPAD 0x00010005
#define HID_GD_KEYBOARD 0x00010006

#define HID_STAT_ADDED 0x1
#define HID_STAT_PARSED 0x2

#define HID_CLAIMED_INPUT 0x1
#define HID_CLAIMED_HIDDEV 0x2
#define HID_CLAIMED_HIDRAW 0x4

#define HID_CONNECT_HIDINPUT 0x01
#define HID_CONNECT_HIDINPUT_FORCE 0x02
#define HID_CONNECT_HIDRAW 0x04
#define HID_CONNECT_HIDDEV 0x08
#define HID_CONNECT_HIDDEV_FORCE 0x10
#define HID_CONNECT_FF 0x20
#define HID_CONNECT_DEFAULT (HID_CONNECT_HIDINPUT | HID_CONNECT_HIDRAW | HID_CONNECT_HIDDEV | HID_CONNECT_FF)

#define HID_QUIRK_INVERT 0x00000001
#define HID_QUIRK_NOTOUCH 0x00000002
#define HID_QUIRK_IGNORE 0x00000004
#define HID_QUIRK_HIDDEV_FORCE 0x00000010
#define HID_QUIRK_BADPAD 0x00000020
#define HID_QUIRK_MULTI_INPUT 0x00000040
#define HID_QUIRK_HIDINPUT_FORCE 0x00000080
#define HID_QUIRK_SKIP_OUTPUT_REPORTS 0x00010000
#define HID_QUIRK_NO_IGNORE 0x40000000
#define HID_QUIRK_NO_INPUT_SYNC 0x80000000

#define HID_GROUP_ANY 0
#define HID_GROUP_GENERIC 1
#define HID_GROUP_MULTITOUCH 2
#define HID_GROUP_SENSOR_HUB 3

#define HID_BUS_ANY 0xffff
#define HID_ANY_ID 0xffffffffu
#define HID_REPORT_ID_ANY 0xffffffffu
#define HID_REPORT_ID_TERMINATOR 0xfffffffeu
#define HID_USAGE_ID_ANY 0xffffffffu
#define HID_TERMINATOR 0xfffffffeu

#define HID_TYPE_OTHER 0
#define HID_TYPE_USBMOUSE 1
#define HID_TYPE_USBNONE 2

extern "C" {
struct hid_device;
struct hid_input;
struct hid_report;

struct hid_item {
    unsigned format;
    u8 size;
    u8 type;
    u8 tag;
    union {
        u8 u8_;
        s8 s8_;
        u16 u16_;
        s16 s16_;
        u32 u32_;
        s32 s32_;
        const u8* longdata;
    } data;
};

struct hid_global {
    unsigned usage_page;
    s32 logical_minimum;
    s32 logical_maximum;
    s32 physical_minimum;
    s32 physical_maximum;
    s32 unit_exponent;
    unsigned unit;
    unsigned report_id;
    unsigned report_size;
    unsigned report_count;
};

struct hid_local {
    unsigned usage[HID_MAX_USAGES];
    unsigned collection_index[HID_MAX_USAGES];
    unsigned usage_index;
    unsigned usage_minimum;
    unsigned delimiter_depth;
    unsigned delimiter_branch;
};

struct hid_collection {
    unsigned type;
    unsigned usage;
    unsigned level;
};

struct hid_usage {
    unsigned hid;
    unsigned collection_index;
    unsigned usage_index;
    u16 code;
    u8 type;
    s8 hat_min;
    s8 hat_max;
    s8 hat_dir;
};

struct hid_field {
    unsigned physical;
    unsigned logical;
    unsigned application;
    hid_usage* usage;
    unsigned maxusage;
    unsigned flags;
    unsigned report_offset;
    unsigned report_size;
    unsigned report_count;
    unsigned report_type;
    s32* value;
    s32 logical_minimum;
    s32 logical_maximum;
    s32 physical_minimum;
    s32 physical_maximum;
    s32 unit_exponent;
    unsigned unit;
    hid_report* report;
    unsigned index;
    hid_input* hidinput;
    u16 dpad;
};

struct hid_report {
    list_head list;
    unsigned id;
    unsigned type;
    hid_field* field[HID_MAX_FIELDS];
    unsigned maxfield;
    unsigned size;
    hid_device* device;
};

struct hid_report_enum {
    unsigned numbered;
    list_head report_list;
    hid_report* report_id_hash[HID_MAX_IDS];
};

struct hid_input {
    list_head list;
    hid_report* report;
    input_dev* input;
};

struct hid_device_id {
    u16 bus;
    u16 group;
    u32 vendor;
    u32 product;
    unsigned long driver_data = 0;
};

struct hid_report_id {
    unsigned report_type;
};

struct hid_usage_id {
    unsigned usage_hid;
    unsigned usage_type;
    unsigned usage_code;
};

struct hid_driver;
struct hid_ll_driver;

struct hid_device {
    u8* dev_rdesc;
    unsigned dev_rsize;
    u8* rdesc;
    unsigned rsize;
    hid_collection* collection;
    unsigned collection_size;
    unsigned maxcollection;
    unsigned maxapplication;
    u16 bus;
    u16 group;
    u32 vendor;
    u32 product;
    u32 version;
    unsigned type;
    unsigned country;
    hid_report_enum report_enum[HID_REPORT_TYPES];
    semaphore driver_lock;
    device dev;
    hid_driver* driver;
    const hid_ll_driver* ll_driver;
    unsigned status;
    unsigned claimed;
    unsigned quirks;
    list_head inputs;
    void* hidraw;
    int minor;
    char name[128];
    char phys[64];
    char uniq[64];
    void* driver_data;
    int (*ff_init)(hid_device* hdev);
    int (*hiddev_connect)(hid_device* hdev, unsigned int force);
    void (*hiddev_disconnect)(hid_device* hdev);
    void (*hiddev_hid_event)(hid_device* hdev, hid_field* field, hid_usage* usage, s32 value);
    void (*hiddev_report_event)(hid_device* hdev, hid_report* report);
    int (*hid_get_raw_report)(hid_device* hdev, unsigned char report_number, u8* buf, size_t count,
                              unsigned char report_type);
    int (*hid_output_raw_report)(hid_device* hdev, u8* buf, size_t count, unsigned char report_type);
};

struct hid_dynid {
    list_head list;
    hid_device_id id;
};

struct hid_driver {
    const char* name;
    const hid_device_id* id_table;
    list_head dyn_list;
    spinlock_t dyn_lock;
    int (*probe)(hid_device* dev, const hid_device_id* id);
    void (*remove)(hid_device* dev);
    const hid_report_id* report_table;
    int (*raw_event)(hid_device* hdev, hid_report* report, u8* data, int size);
    const hid_usage_id* usage_table;
    int (*event)(hid_device* hdev, hid_field* field, hid_usage* usage, s32 value);
    void (*report)(hid_device* hdev, hid_report* report);
    u8* (*report_fixup)(hid_device* hdev, u8* buf, unsigned int* size);
    int (*input_mapping)(hid_device* hdev, hid_input* hidinput, hid_field* field, hid_usage* usage,
                         unsigned long** bit, int* max);
    int (*input_mapped)(hid_device* hdev, hid_input* hidinput, hid_field* field, hid_usage* usage,
                        unsigned long** bit, int* max);
    void (*input_configured)(hid_device* hdev, hid_input* hidinput);
    void (*feature_mapping)(hid_device* hdev, hid_field* field, hid_usage* usage);
    device_driver driver;
};

struct hid_ll_driver {
    int (*start)(hid_device* hdev);
    void (*stop)(hid_device* hdev);
    int (*open)(hid_device* hdev);
    void (*close)(hid_device* hdev);
    int (*power)(hid_device* hdev, int level);
    int (*hidinput_input_event)(input_dev* idev, unsigned int type, unsigned int code, int value);
    int (*parse)(hid_device* hdev);
};

extern int hid_debug;
extern int hid_ignore_special_drivers;
extern bus_type hid_bus_type;

static inline hid_device* to_hid_device(device* d) { return container_of(d, hid_device, dev); }
static inline void* hid_get_drvdata(hid_device* hdev) { return dev_get_drvdata(&hdev->dev); }
static inline void hid_set_drvdata(hid_device* hdev, void* data) { dev_set_drvdata(&hdev->dev, data); }

// The bus, devices and drivers.
hid_device* hid_allocate_device(void);
int hid_add_device(hid_device* hdev);
void hid_destroy_device(hid_device* hdev);
bool hid_ignore(hid_device* hdev);
int hid_parse_report(hid_device* hdev, const u8* start, unsigned size);
int hid_open_report(hid_device* device);
void hid_close_report(hid_device* device);
hid_report* hid_register_report(hid_device* device, unsigned type, unsigned id);
int hid_connect(hid_device* hdev, unsigned int connect_mask);
void hid_disconnect(hid_device* hdev);
int __hid_register_driver(hid_driver* hdrv, module* owner, const char* mod_name);
void hid_unregister_driver(hid_driver* hdrv);
const hid_device_id* hid_match_id(const hid_device* hdev, const hid_device_id* id);
// Reads one item of a report descriptor; the position after it, or none.
const u8* fetch_item(const u8* start, const u8* end, hid_item* item);

// Reports.
int hid_input_report(hid_device* hid, int type, u8* data, int size, int interrupt);
int hid_report_raw_event(hid_device* hid, int type, u8* data, int size, int interrupt);
void hid_output_report(hid_report* report, u8* data);
int hid_set_field(hid_field* field, unsigned offset, s32 value);
s32 hid_snto32(u32 value, unsigned n);

// The input mapping.
int hidinput_connect(hid_device* hid, unsigned int force);
void hidinput_disconnect(hid_device* hid);
void hidinput_hid_event(hid_device* hid, hid_field* field, hid_usage* usage, s32 value);
void hidinput_report_event(hid_device* hid, hid_report* report);
int hidinput_find_field(hid_device* hid, unsigned int type, unsigned int code, hid_field** field);
hid_field* hidinput_get_led_field(hid_device* hid);
unsigned int hidinput_count_leds(hid_device* hid);
s32 hidinput_calc_abs_res(const hid_field* field, u16 code);
int hid_check_keys_pressed(hid_device* hid);

// The raw device nodes, provided by their own driver.
}

#define hid_register_driver(driver) __hid_register_driver(driver, nullptr, "hid")
#define hid_err(hid, fmt, ...) dev_err(&(hid)->dev, fmt, ##__VA_ARGS__)
#define hid_warn(hid, fmt, ...) dev_warn(&(hid)->dev, fmt, ##__VA_ARGS__)
#define hid_info(hid, fmt, ...) dev_info(&(hid)->dev, fmt, ##__VA_ARGS__)
#define dbg_hid(fmt, ...)                                                     \
    do {                                                                      \
        if (hid_debug)                                                        \
            printk(KERN_DEBUG "drivers/hid/" __FILE_NAME__ ": " fmt, ##__VA_ARGS__); \
    } while (0)
