// /sys/firmware.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kobject.h>
#include <drelm/device.h>

kobject* firmware_kobj;

extern "C" int __init firmware_init(void)
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    if (!firmware_kobj)
        return -ENOMEM;
    return 0;
}
