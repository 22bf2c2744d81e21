// The device tables of the HID bus, each ended by an empty row.
#pragma once

#include <drelm/hid.h>

extern "C" {
extern const hid_device_id hid_mouse_ignore_list[];
extern const hid_device_id hid_ignore_list[];
extern const hid_device_id hid_have_special_driver[];
extern const hid_device_id hid_hiddev_list[];
}
