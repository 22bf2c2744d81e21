// Video device nodes on major 81: the node record, the driver's file
// operations, and the priority bookkeeping of the nodes' open files.
#pragma once

#include <asm/atomic.h>
#include <drelm/cdev.h>
#include <drelm/device.h>
#include <drelm/fs.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/types.h>

#define VFL_TYPE_GRABBER 0
#define VFL_TYPE_VBI 1
#define VFL_TYPE_RADIO 2
#define VFL_TYPE_SUBDEV 3
#define VFL_TYPE_MAX 4

#define VFL_DIR_RX 0
#define VFL_DIR_TX 1
#define VFL_DIR_M2M 2

#define V4D2_FL_REGISTERED 0
#define V4D2_FL_USES_V4D2_FH 1
#define V4D2_FL_USE_FH_PRIO 2

#define BASE_VIDIOC_PRIVATE 192

enum v4d2_priority : u32 {
    V4D2_PRIORITY_UNSET = 0,
    V4D2_PRIORITY_BACKGROUND = 1,
    V4D2_PRIORITY_INTERACTIVE = 2,
    V4D2_PRIORITY_RECORD = 3,
    V4D2_PRIORITY_DEFAULT = V4D2_PRIORITY_INTERACTIVE,
};

extern "C" {

struct v4d2_device;
struct v4d2_ctrl_handler;
struct v4d2_ioctl_ops;
struct poll_table_struct;
struct vm_area_struct;
struct module;

struct v4d2_prio_state {
    atomic_t prios[4];
};

struct v4d2_file_operations {
    module* owner;
    ssize_t (*read)(file* f, char* buf, size_t count, loff_t* ppos);
    ssize_t (*write)(file* f, const char* buf, size_t count, loff_t* ppos);
    unsigned int (*poll)(file* f, poll_table_struct* wait);
    long (*ioctl)(file* f, unsigned int cmd, unsigned long arg);
    long (*unlocked_ioctl)(file* f, unsigned int cmd, unsigned long arg);
    unsigned long (*get_unmapped_area)(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                       unsigned long flags);
    int (*mmap)(file* f, vm_area_struct* vma);
    int (*open)(file* f);
    int (*release)(file* f);
};

// Only the serialising lock of a buffer queue is used by the node layer.
struct vb2_queue {
    struct mutex* lock;
};

struct video_device {
    const v4d2_file_operations* fops;
    device dev;
    cdev* cdev;
    device* parent;
    v4d2_device* v4d2_dev;
    v4d2_ctrl_handler* ctrl_handler;
    vb2_queue* queue;
    v4d2_prio_state* prio;
    char name[32];
    int vfl_type;
    int vfl_dir;
    int minor;
    u16 num;
    unsigned long flags;
    int index;
    spinlock_t fh_lock;
    list_head fh_list;
    int debug;
    u64 tvnorms;
    u64 current_norm;
    void (*release)(video_device* vdev);
    const v4d2_ioctl_ops* ioctl_ops;
    unsigned long valid_ioctls[BASE_VIDIOC_PRIVATE / 32];
    unsigned long disable_locking[BASE_VIDIOC_PRIVATE / 32];
    struct mutex* lock;
};

static inline video_device* to_video_device(device* d) { return container_of(d, video_device, dev); }

video_device* video_device_alloc(void);
void video_device_release(video_device* vdev);
void video_device_release_empty(video_device* vdev);
video_device* video_devdata(file* f);
int __video_register_device(video_device* vdev, int type, int nr, int warn_if_nr_in_use, module* owner);
void video_unregister_device(video_device* vdev);

void v4d2_prio_init(v4d2_prio_state* global);
int v4d2_prio_change(v4d2_prio_state* global, v4d2_priority* local, v4d2_priority new_prio);
void v4d2_prio_open(v4d2_prio_state* global, v4d2_priority* local);
void v4d2_prio_close(v4d2_prio_state* global, v4d2_priority local);
v4d2_priority v4d2_prio_max(v4d2_prio_state* global);
int v4d2_prio_check(v4d2_prio_state* global, v4d2_priority local);
}

static inline int video_register_device(video_device* vdev, int type, int nr)
{
    return __video_register_device(vdev, type, nr, 1, nullptr);
}
static inline int video_is_registered(video_device* vdev) { return test_bit(V4D2_FL_REGISTERED, &vdev->flags); }
static inline void* video_get_drvdata(video_device* vdev) { return dev_get_drvdata(&vdev->dev); }
static inline void video_set_drvdata(video_device* vdev, void* data) { dev_set_drvdata(&vdev->dev, data); }
static inline void* video_drvdata(file* f) { return video_get_drvdata(video_devdata(f)); }
