// Identification tables that drivers match devices against.
#pragma once

#include <drelm/types.h>

#define PLATFORM_NAME_SIZE 20
#define PLATFORM_MODULE_PREFIX "platform:"

// An entry of a platform driver's table; a table ends at the first entry
// whose name begins with a NUL.
struct platform_device_id {
    char name[PLATFORM_NAME_SIZE];
    u32 driver_data;
};
static_assert(sizeof(platform_device_id) == 24);
