// Small character devices on major 10: each driver registers one record
// with a fixed minor or asks for a dynamic one.
#pragma once

#include <drelm/list.h>
#include <drelm/types.h>

#define MISC_DYNAMIC_MINOR 255

extern "C" {
struct device;
struct file_operations;

struct miscdevice {
    int minor;
    const char* name;
    const file_operations* fops;
    list_head list;
    device* parent;
    device* this_device;
    const char* nodename;
    umode_t mode;
};

int misc_register(miscdevice* misc);
int misc_deregister(miscdevice* misc);
}
