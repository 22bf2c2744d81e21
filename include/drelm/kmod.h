// Requests to load a module by name through the user-space loader helper.
#pragma once

#include <drelm/types.h>

extern "C" int __request_module(bool wait, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)

// The kernel.usermodehelper sysctl directory: the capability masks
// ("bset", "inheritable") that bound what a helper program may keep.
struct ctl_table;
extern "C" ctl_table usermodehelper_table[];
