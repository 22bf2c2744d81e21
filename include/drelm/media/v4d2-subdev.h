// Helper chips of a capture device (tuners, decoders, sensors): their
// operation groups and their optional device nodes.
#pragma once

#include <drelm/media/v4d2-device.h>

struct i2c_client;
struct v4d2_event_subscription;

extern "C" {

// The core group.  Only the slots named here are called by the framework;
// the others are an agreement between host and sub-device drivers.
struct v4d2_subdev_core_ops {
    int (*g_chip_ident)(v4d2_subdev* sd, void* chip);
    int (*log_status)(v4d2_subdev* sd);
    void* driver_slots[14];
    long (*ioctl)(v4d2_subdev* sd, unsigned int cmd, void* arg);
    void* register_slots[2];
    int (*subscribe_event)(v4d2_subdev* sd, v4d2_fh* fh, v4d2_event_subscription* sub);
    int (*unsubscribe_event)(v4d2_subdev* sd, v4d2_fh* fh, v4d2_event_subscription* sub);
};
static_assert(__builtin_offsetof(v4d2_subdev_core_ops, ioctl) == 16 * sizeof(void*) &&
              __builtin_offsetof(v4d2_subdev_core_ops, subscribe_event) == 19 * sizeof(void*));

struct v4d2_subdev_ops {
    const v4d2_subdev_core_ops* core;
    const void* tuner;
    const void* audio;
    const void* video;
    const void* vbi;
    const void* ir;
    const void* sensor;
    const void* pad;
};

extern const v4d2_file_operations v4d2_subdev_fops;

void v4d2_subdev_init(v4d2_subdev* sd, const v4d2_subdev_ops* ops);
int v4d2_device_register_subdev_nodes(v4d2_device* v4d2_dev);
}
