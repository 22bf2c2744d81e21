// A host controller made of software for the USB core's tests: a USB 2.0
// root hub with one port, and one device model behind it whose
// descriptors, strings and failures a test sets.  Requests are answered
// from a work item, as a controller's interrupt would, so completions
// never run inside a submission.
#pragma once

#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

struct kt_model {
    const u8* device_desc;       // 18 bytes
    const u8* configs[8];        // raw configuration sets, by index
    unsigned config_len[8];      // bytes each set really has
    unsigned nconfigs;           // indexes answered; later ones stall
    const char* strings[8];      // ASCII texts by index (0: language table)
    const u8* string0;           // raw string descriptor 0, or null for 0x0409
    unsigned string0_len;
    bool zero_header_strings;    // answer strings with a zeroed header
    bool stall_strings;
    bool hold_control;           // never answer control requests (timeouts)
    int speed;                   // USB_SPEED_HIGH unless set
    // What the device saw.
    int address;
    int configuration;
    int set_interface_count;
    int clear_halt_count;
    int string_requests_255;     // string requests asking for 255 bytes
    int control_requests;
    u8 bulk_data[512];           // bulk OUT data, returned by bulk IN
    unsigned bulk_len;
    // Bulk and interrupt URBs: how many were answered, which one (counted
    // from 1) stalls after moving stall_actual bytes, and whether they
    // wait unanswered in the queue.
    int bulk_urbs;
    int stall_bulk_at;
    unsigned stall_actual;
    bool hold_bulk;
};

// What the controller's start and stop operations do and saw.
struct kt_hcd_hooks {
    bool die_in_start;           // report the controller dead from start
    bool die_at_hub_descriptor;  // ... or when the hub driver first asks
    usb_device* watch;           // a device whose state stop records
    int watch_state_at_stop;
    int stops;
};

struct kt_hcd_state {
    kt_model* model;
    u16 port_status;
    u16 port_change;
};

extern "C" {
extern kt_hcd_hooks kt_hooks;
usb_hcd* kt_hcd_create(void);
// A controller made but not yet added (usb_add_hcd is the caller's).
usb_hcd* kt_hcd_new(void);
// The same with an interrupt operation (which never claims an interrupt).
usb_hcd* kt_hcd_new_irq(void);
// Answers the bulk URBs held back while hold_bulk was set.
void kt_release_bulk(usb_hcd* hcd);
void kt_hcd_destroy(usb_hcd* hcd);
kt_hcd_state* kt_state(usb_hcd* hcd);
void kt_plug(usb_hcd* hcd, kt_model* model);
void kt_unplug(usb_hcd* hcd);
// Waits up to ms milliseconds for the root port's child to appear (want
// true) or go; returns it, or null.
usb_device* kt_wait_child(usb_hcd* hcd, bool want, unsigned ms);
// A device on the root port, addressed but not registered, for calling
// the core's descriptor and message routines directly.
usb_device* kt_bare_device(usb_hcd* hcd, kt_model* model);
void kt_drop_bare_device(usb_device* udev);
}
