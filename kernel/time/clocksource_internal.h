// What the clock-source files share with each other and with the sysfs
// glue: the override name's size and the bodies of the sysfs files.
#pragma once

#include <drelm/types.h>

constexpr size_t CS_NAME_LEN = 32;
// The sysfs files fill one page.
constexpr size_t PAGE_SIZE_BYTES = 4096;

ssize_t clocksource_current_show(char* buf);
ssize_t clocksource_current_store(const char* buf, size_t count);
ssize_t clocksource_available_show(char* buf);
const char* clocksource_override_name(void);
