// Raw HID device nodes: every report of a HID device, undecoded, on
// /dev/hidrawN, and output and feature reports written through it.
#pragma once

#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>
#include <drelm/wait.h>

struct fasync_struct;
struct hid_device;

extern "C" {

#define HIDRAW_MAX_DEVICES 64
#define HIDRAW_BUFFER_SIZE 64
#define HID_MAX_DESCRIPTOR_SIZE 4096

struct hidraw_report_descriptor {
    u32 size;
    u8 value[HID_MAX_DESCRIPTOR_SIZE];
};
static_assert(sizeof(hidraw_report_descriptor) == 4100);

struct hidraw_devinfo {
    u32 bustype;
    s16 vendor;
    s16 product;
};
static_assert(sizeof(hidraw_devinfo) == 8);

#define HIDIOCGRDESCSIZE 0x40044801u
#define HIDIOCGRDESC 0x50044802u
#define HIDIOCGRAWINFO 0x40084803u

struct hidraw {
    unsigned int minor;
    int exist;
    int open;
    wait_queue_head wait;
    hid_device* hid;
    device* dev;
    list_head list;  // of readers
    // Guards the reader list against report events in the receive context.
    spinlock_t list_lock;
};

struct hidraw_report {
    u8* value;
    int len;
};

struct hidraw_list {
    hidraw_report buffer[HIDRAW_BUFFER_SIZE];
    int head;
    int tail;
    fasync_struct* fasync;
    hidraw* hidraw;
    list_head node;
    mutex read_mutex;
};

int hidraw_report_event(hid_device* hid, u8* data, int len);
int hidraw_connect(hid_device* hid);
void hidraw_disconnect(hid_device* hid);
int hidraw_init(void);
void hidraw_exit(void);
}
