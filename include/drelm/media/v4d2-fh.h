// Per-open file handles of video nodes and the events queued to them.
#pragma once

#include <drelm/list.h>
#include <drelm/media/v4d2-dev.h>
#include <drelm/media/videodev2.h>
#include <drelm/wait.h>

extern "C" {

struct v4d2_subscribed_event;
struct v4d2_subdev;

struct v4d2_fh {
    list_head list;
    video_device* vdev;
    v4d2_ctrl_handler* ctrl_handler;
    v4d2_priority prio;
    wait_queue_head_t wait;
    list_head subscribed;
    list_head available;
    unsigned int navailable;
    u32 sequence;
};

struct v4d2_kevent {
    list_head list;
    v4d2_subscribed_event* sev;
    v4d2_event event;
};

struct v4d2_subscribed_event_ops {
    int (*add)(v4d2_subscribed_event* sev, unsigned elems);
    void (*del)(v4d2_subscribed_event* sev);
    void (*replace)(v4d2_event* old, const v4d2_event* new_ev);
    void (*merge)(const v4d2_event* old, v4d2_event* new_ev);
};

struct v4d2_subscribed_event {
    list_head list;
    u32 type;
    u32 id;
    u32 flags;
    v4d2_fh* fh;
    list_head node;
    const v4d2_subscribed_event_ops* ops;
    unsigned elems;
    unsigned first;
    unsigned in_use;
    v4d2_kevent events[];
};

void v4d2_fh_init(v4d2_fh* fh, video_device* vdev);
void v4d2_fh_add(v4d2_fh* fh);
int v4d2_fh_open(file* filp);
void v4d2_fh_del(v4d2_fh* fh);
void v4d2_fh_exit(v4d2_fh* fh);
int v4d2_fh_release(file* filp);
int v4d2_fh_is_singular(v4d2_fh* fh);

int v4d2_event_dequeue(v4d2_fh* fh, v4d2_event* event, int nonblocking);
void v4d2_event_queue(video_device* vdev, const v4d2_event* ev);
void v4d2_event_queue_fh(v4d2_fh* fh, const v4d2_event* ev);
int v4d2_event_pending(v4d2_fh* fh);
int v4d2_event_subscribe(v4d2_fh* fh, const v4d2_event_subscription* sub, unsigned elems,
                         const v4d2_subscribed_event_ops* ops);
int v4d2_event_unsubscribe(v4d2_fh* fh, const v4d2_event_subscription* sub);
void v4d2_event_unsubscribe_all(v4d2_fh* fh);
int v4d2_event_subdev_unsubscribe(v4d2_subdev* sd, v4d2_fh* fh, v4d2_event_subscription* sub);
}
