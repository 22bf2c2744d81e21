// Finding the emulator's devices below the root hubs from a test.
#pragma once

#include <drelm/usb.h>

// Up to `want` configured devices with these ids below every root hub,
// hubs walked into, each referenced; waits up to timeout_ms for `want`
// of them and returns how many it holds (none after the time-out).
int kt_find_usb_devices(u16 vendor, u16 product, usb_device** found, int want, int timeout_ms);
