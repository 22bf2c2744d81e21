// Attribute containers: sets of attribute files that one subsystem hangs
// on devices another subsystem owns.  Every container whose match rule
// accepts a device gets a class device of its own, a child of the device
// named after it, which carries the files.
#pragma once

#include <drelm/device.h>
#include <drelm/klist.h>
#include <drelm/list.h>

extern "C" {

struct attribute_container {
    list_head node;
    klist containers;  // class devices made for matching devices
    device_class* cls;
    const attribute_group* grp;
    device_attribute** attrs;
    int (*match)(attribute_container* cont, device* dev);
    unsigned long flags;
};

// The container only runs its triggers and never makes class devices.
constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x1;

static inline int attribute_container_no_classdevs(attribute_container* cont)
{
    return (cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS) != 0;
}
static inline void attribute_container_set_no_classdevs(attribute_container* cont)
{
    cont->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

int attribute_container_register(attribute_container* cont);
int attribute_container_unregister(attribute_container* cont);
void attribute_container_add_device(device* dev,
                                    int (*fn)(attribute_container*, device*, device*));
void attribute_container_remove_device(device* dev,
                                       void (*fn)(attribute_container*, device*, device*));
void attribute_container_device_trigger(device* dev,
                                        int (*fn)(attribute_container*, device*, device*));
void attribute_container_trigger(device* dev, int (*fn)(attribute_container*, device*));
int attribute_container_add_attrs(device* classdev);
int attribute_container_add_class_device(device* classdev);
int attribute_container_add_class_device_adapter(attribute_container* cont, device* dev,
                                                 device* classdev);
void attribute_container_remove_attrs(device* classdev);
void attribute_container_class_device_del(device* classdev);
attribute_container* attribute_container_classdev_to_container(device* classdev);
device* attribute_container_find_class_device(attribute_container* cont, device* dev);
}
