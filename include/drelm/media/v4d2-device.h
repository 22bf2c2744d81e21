// The media-device record that groups a driver's nodes and helper chips.
#pragma once

#include <drelm/kref.h>
#include <drelm/media/v4d2-dev.h>

extern "C" {

struct v4d2_subdev;
struct v4d2_subdev_ops;
struct v4d2_fh;

struct v4d2_subdev_internal_ops {
    int (*registered)(v4d2_subdev* sd);
    void (*unregistered)(v4d2_subdev* sd);
    int (*open)(v4d2_subdev* sd, v4d2_fh* fh);
    int (*close)(v4d2_subdev* sd, v4d2_fh* fh);
};

#define V4D2_SUBDEV_FL_IS_I2C (1U << 0)
#define V4D2_SUBDEV_FL_HAS_DEVNODE (1U << 2)
#define V4D2_SUBDEV_FL_HAS_EVENTS (1U << 3)

struct v4d2_subdev {
    list_head list;
    module* owner;
    u32 flags;
    v4d2_device* v4d2_dev;
    const v4d2_subdev_ops* ops;
    const v4d2_subdev_internal_ops* internal_ops;
    v4d2_ctrl_handler* ctrl_handler;
    char name[32];
    u32 grp_id;
    void* dev_priv;
    void* host_priv;
    video_device* subdev_node;
};

struct v4d2_device {
    device* dev;
    list_head subdevs;
    spinlock_t lock;
    char name[36];
    void (*notify)(v4d2_subdev* sd, unsigned int notification, void* arg);
    v4d2_ctrl_handler* ctrl_handler;
    v4d2_prio_state prio;
    struct mutex ioctl_lock;
    kref ref;
    void (*release)(v4d2_device* v4d2_dev);
};

int v4d2_device_register(device* dev, v4d2_device* v4d2_dev);
int v4d2_device_set_name(v4d2_device* v4d2_dev, const char* basename, atomic_t* instance);
void v4d2_device_disconnect(v4d2_device* v4d2_dev);
void v4d2_device_unregister(v4d2_device* v4d2_dev);
int v4d2_device_put(v4d2_device* v4d2_dev);
int v4d2_device_register_subdev(v4d2_device* v4d2_dev, v4d2_subdev* sd);
void v4d2_device_unregister_subdev(v4d2_subdev* sd);
}

static inline void v4d2_device_get(v4d2_device* v4d2_dev) { kref_get(&v4d2_dev->ref); }
