// Events of video file handles: per-subscription rings whose oldest event
// is dropped (or merged into the next) when full, queued from any context.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/media/v4d2-fh.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>

namespace {

unsigned sev_pos(const v4d2_subscribed_event* sev, unsigned idx) { return (sev->first + idx) % sev->elems; }

int __v4d2_event_dequeue(v4d2_fh* fh, v4d2_event* event)
{
    spin_lock_irqsave_guard g(&fh->vdev->fh_lock);
    if (list_empty(&fh->available))
        return -ENOENT;
    WARN_ON(fh->navailable == 0);
    v4d2_kevent* kev = list_first_entry(&fh->available, v4d2_kevent, list);
    list_del(&kev->list);
    fh->navailable--;
    kev->event.pending = fh->navailable;
    *event = kev->event;
    kev->sev->first = sev_pos(kev->sev, 1);
    kev->sev->in_use--;
    return 0;
}

v4d2_subscribed_event* v4d2_event_subscribed(v4d2_fh* fh, u32 type, u32 id)
{
    for (v4d2_subscribed_event* sev : list_entries(&fh->subscribed, &v4d2_subscribed_event::list))
        if (sev->type == type && sev->id == id)
            return sev;
    return nullptr;
}

void __v4d2_event_queue_fh(v4d2_fh* fh, const v4d2_event* ev, const timespec* ts)
{
    v4d2_subscribed_event* sev = v4d2_event_subscribed(fh, ev->type, ev->id);
    if (!sev || !sev->elems)
        return;
    fh->sequence++;
    bool copy_payload = true;
    if (sev->in_use == sev->elems) {
        v4d2_kevent* kev = &sev->events[sev_pos(sev, 0)];
        list_del(&kev->list);
        sev->in_use--;
        sev->first = sev_pos(sev, 1);
        fh->navailable--;
        if (sev->elems == 1) {
            if (sev->ops && sev->ops->replace) {
                sev->ops->replace(&kev->event, ev);
                copy_payload = false;
            }
        } else if (sev->ops && sev->ops->merge) {
            v4d2_kevent* second = &sev->events[sev_pos(sev, 0)];
            sev->ops->merge(&kev->event, &second->event);
        }
    }
    v4d2_kevent* kev = &sev->events[sev_pos(sev, sev->in_use)];
    kev->event.type = ev->type;
    if (copy_payload)
        kev->event.u = ev->u;
    kev->event.id = ev->id;
    kev->event.timestamp.tv_sec = ts->tv_sec;
    kev->event.timestamp.tv_nsec = ts->tv_nsec;
    kev->event.sequence = fh->sequence;
    sev->in_use++;
    list_add_tail(&kev->list, &fh->available);
    fh->navailable++;
    wake_up_all(&fh->wait);
}

}  // namespace

extern "C" {

int v4d2_event_dequeue(v4d2_fh* fh, v4d2_event* event, int nonblocking)
{
    if (nonblocking)
        return __v4d2_event_dequeue(fh, event);
    // The node's lock is given up while waiting, or nothing could queue.
    if (fh->vdev->lock)
        mutex_unlock(fh->vdev->lock);
    int ret;
    do {
        ret = wait_event_interruptible(fh->wait, fh->navailable != 0);
        if (ret < 0)
            break;
        ret = __v4d2_event_dequeue(fh, event);
    } while (ret == -ENOENT);
    if (fh->vdev->lock)
        mutex_lock(fh->vdev->lock);
    return ret;
}
EXPORT_SYMBOL_GPL(v4d2_event_dequeue);

void v4d2_event_queue(video_device* vdev, const v4d2_event* ev)
{
    if (!ev)
        return;
    timespec ts;
    ktime_get_ts(&ts);
    spin_lock_irqsave_guard g(&vdev->fh_lock);
    for (v4d2_fh* fh : list_entries(&vdev->fh_list, &v4d2_fh::list))
        __v4d2_event_queue_fh(fh, ev, &ts);
}
EXPORT_SYMBOL_GPL(v4d2_event_queue);

void v4d2_event_queue_fh(v4d2_fh* fh, const v4d2_event* ev)
{
    timespec ts;
    ktime_get_ts(&ts);
    spin_lock_irqsave_guard g(&fh->vdev->fh_lock);
    __v4d2_event_queue_fh(fh, ev, &ts);
}
EXPORT_SYMBOL_GPL(v4d2_event_queue_fh);

int v4d2_event_pending(v4d2_fh* fh) { return fh->navailable; }
EXPORT_SYMBOL_GPL(v4d2_event_pending);

int v4d2_event_subscribe(v4d2_fh* fh, const v4d2_event_subscription* sub, unsigned elems,
                         const v4d2_subscribed_event_ops* ops)
{
    if (sub->type == V4D2_EVENT_ALL)
        return -EINVAL;
    if (elems < 1)
        elems = 1;
    auto* sev = (v4d2_subscribed_event*)kzalloc(sizeof(v4d2_subscribed_event) + sizeof(v4d2_kevent) * elems, GFP_KERNEL);
    if (!sev)
        return -ENOMEM;
    for (unsigned i = 0; i < elems; i++)
        sev->events[i].sev = sev;
    sev->type = sub->type;
    sev->id = sub->id;
    sev->flags = sub->flags;
    sev->fh = fh;
    sev->ops = ops;
    INIT_LIST_HEAD(&sev->node);
    {
        spin_lock_irqsave_guard g(&fh->vdev->fh_lock);
        if (v4d2_event_subscribed(fh, sub->type, sub->id)) {
            kfree(sev);
            return 0;
        }
        list_add(&sev->list, &fh->subscribed);
    }
    if (sev->ops && sev->ops->add) {
        int ret = sev->ops->add(sev, elems);
        if (ret) {
            sev->ops = nullptr;
            v4d2_event_unsubscribe(fh, sub);
            return ret;
        }
    }
    // Events are queued from here on.
    sev->elems = elems;
    return 0;
}
EXPORT_SYMBOL_GPL(v4d2_event_subscribe);

void v4d2_event_unsubscribe_all(v4d2_fh* fh)
{
    for (;;) {
        v4d2_event_subscription sub = {};
        {
            spin_lock_irqsave_guard g(&fh->vdev->fh_lock);
            if (list_empty(&fh->subscribed))
                return;
            auto* sev = list_first_entry(&fh->subscribed, v4d2_subscribed_event, list);
            sub.type = sev->type;
            sub.id = sev->id;
        }
        v4d2_event_unsubscribe(fh, &sub);
    }
}
EXPORT_SYMBOL_GPL(v4d2_event_unsubscribe_all);

int v4d2_event_unsubscribe(v4d2_fh* fh, const v4d2_event_subscription* sub)
{
    if (sub->type == V4D2_EVENT_ALL) {
        v4d2_event_unsubscribe_all(fh);
        return 0;
    }
    v4d2_subscribed_event* sev;
    {
        spin_lock_irqsave_guard g(&fh->vdev->fh_lock);
        sev = v4d2_event_subscribed(fh, sub->type, sub->id);
        if (sev) {
            for (unsigned i = 0; i < sev->in_use; i++) {
                list_del(&sev->events[sev_pos(sev, i)].list);
                fh->navailable--;
            }
            list_del(&sev->list);
        }
    }
    if (sev && sev->ops && sev->ops->del)
        sev->ops->del(sev);
    kfree(sev);
    return 0;
}
EXPORT_SYMBOL_GPL(v4d2_event_unsubscribe);

int v4d2_event_subdev_unsubscribe(v4d2_subdev*, v4d2_fh* fh, v4d2_event_subscription* sub)
{
    return v4d2_event_unsubscribe(fh, sub);
}
EXPORT_SYMBOL_GPL(v4d2_event_subdev_unsubscribe);

}  // extern "C"
