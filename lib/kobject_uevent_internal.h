// What the device-event code shares with the code that watches it from
// inside the kernel.
#pragma once

#include <drelm/kobject.h>

extern "C" {
// Called, when set, with every datagram as it leaves the kernel, under the
// event-socket mutex, in sequence-number order, whether or not a socket
// listens.
extern void (*uevent_kernel_listener)(const char* datagram, size_t len, kobject* kobj);

// The datagram of one event: the action and the path joined by "@", a NUL,
// then every variable with its NUL.  Returns the length; dst holds at
// least strlen(action) + strlen(devpath) + 2 + env->buflen bytes.
size_t uevent_format_datagram(char* dst, const char* action, const char* devpath,
                              const kobj_uevent_env* env);
}
