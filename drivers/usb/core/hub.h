// The hub driver's records: one usb_hub per bound hub interface and one
// usb_port per downstream port, shared by the hub driver, the hub thread,
// enumeration and the port devices.
#pragma once

#include "usb.h"

#include <drelm/kref.h>
#include <drelm/workqueue.h>

enum usb_port_connect_type {
    USB_PORT_CONNECT_TYPE_UNKNOWN = 0,
    USB_PORT_CONNECT_TYPE_HOT_PLUG,
    USB_PORT_CONNECT_TYPE_HARD_WIRED,
    USB_PORT_NOT_USED,
};

struct usb_port {
    usb_device* child;  // changed under device_state_lock
    device dev;
    dev_state* port_owner;
    int connect_type;
    u8 portnum;
    unsigned power_is_on : 1;
    unsigned did_runtime_put : 1;
};

static inline usb_port* to_usb_port(device* d) { return container_of(d, usb_port, dev); }

struct usb_hub {
    device* intfdev;
    usb_device* hdev;
    kref kref;
    urb* urb;
    u8* buffer;  // 8 bytes: the change bitmap
    usb_port_status* status;
    mutex status_mutex;
    int error;
    int nerrors;
    list_head event_list;
    unsigned long event_bits;
    unsigned long change_bits;
    unsigned long busy_bits;
    unsigned long removed_bits;
    unsigned long wakeup_bits;
    usb_hub_descriptor* descriptor;
    usb_tt tt;
    unsigned mA_per_port;
    unsigned limited_power : 1;
    unsigned quiescing : 1;
    unsigned disconnected : 1;
    unsigned quirk_check_port_auto_suspend : 1;
    unsigned has_indicators : 1;
    u8 indicator[USB_MAXCHILDREN];
    delayed_work leds;
    delayed_work init_work;
    usb_port** ports;
};

// Indicator modes of usb_hub.indicator.
enum hub_led_mode {
    INDICATOR_AUTO = 0,
    INDICATOR_CYCLE,
    INDICATOR_GREEN_BLINK,
    INDICATOR_GREEN_BLINK_OFF,
    INDICATOR_AMBER_BLINK,
    INDICATOR_AMBER_BLINK_OFF,
    INDICATOR_ALT_BLINK,
    INDICATOR_ALT_BLINK_OFF,
};

enum hub_activation_type {
    HUB_INIT = 0,
    HUB_INIT2,
    HUB_INIT3,
    HUB_POST_RESET,
};

static inline bool hub_is_superspeed(usb_device* hdev) { return hdev->descriptor.bDeviceProtocol == 3; }

extern "C" {
extern int highspeed_hubs;
extern bool blinkenlights;
extern bool use_both_schemes;
extern bool old_scheme_first;

usb_hub* usb_hub_to_struct_hub(usb_device* hdev);
void kick_khubd(usb_hub* hub);
void hub_quiesce(usb_hub* hub);
void hub_activate(usb_hub* hub, int type);
int hub_port_status(usb_hub* hub, int port1, u16* status, u16* change);
int hub_hub_status(usb_hub* hub, u16* status, u16* change);
int set_port_feature(usb_device* hdev, int port1, int feature);
int clear_hub_feature(usb_device* hdev, int feature);
void set_port_led(usb_hub* hub, int port1, int selector);
unsigned hub_power_on(usb_hub* hub, bool do_delay);
void hub_led_work(work_struct* work);
void hub_release(kref* kref);

// The hub thread and port operations (hub_event.cpp).
int hub_thread_start(void);
void hub_thread_stop(void);
int hub_port_debounce(usb_hub* hub, int port1, bool must_be_connected);
int hub_port_reset(usb_hub* hub, int port1, usb_device* udev, unsigned int delay, bool warm);
int hub_port_disable(usb_hub* hub, int port1, int set_state);
void hub_port_logical_disconnect(usb_hub* hub, int port1);
void hub_port_connect_change(usb_hub* hub, int port1, u16 portstatus, u16 portchange);
void recursively_mark_NOTATTACHED(usb_device* udev);

// Enumeration (enumerate.cpp).
void choose_devnum(usb_device* udev);
void release_devnum(usb_device* udev);
int hub_port_init(usb_hub* hub, usb_device* udev, int port1, int retry_counter);
int usb_enumerate_device(usb_device* udev);

// Port devices (port.cpp).
int usb_hub_create_port_device(usb_hub* hub, int port1);
void usb_hub_remove_port_device(usb_hub* hub, int port1);
}

// Timing of port handling, milliseconds.
constexpr int HUB_DEBOUNCE_TIMEOUT = 2000;
constexpr int HUB_DEBOUNCE_STEP = 25;
constexpr int HUB_DEBOUNCE_STABLE = 100;
constexpr int HUB_ROOT_RESET_TIME = 50;
constexpr int HUB_SHORT_RESET_TIME = 10;
constexpr int HUB_BH_RESET_TIME = 50;
constexpr int HUB_LONG_RESET_TIME = 200;
constexpr int HUB_RESET_TIMEOUT = 800;
constexpr int PORT_RESET_TRIES = 5;
constexpr int SET_ADDRESS_TRIES = 2;
constexpr int GET_DESCRIPTOR_TRIES = 2;
constexpr int SET_CONFIG_TRIES = 2;
constexpr int LED_CYCLE_PERIOD = 666;  // ticks
