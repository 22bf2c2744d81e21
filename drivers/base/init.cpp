// Driver-model start-up: the top of the /sys tree in a fixed order.
#include "base.h"

#include <drelm/init.h>

extern "C" void __init driver_init(void)
{
    // Later steps hang their directories below the earlier ones.
    devtmpfs_init();
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    platform_bus_init();
    cpu_dev_init();
}
