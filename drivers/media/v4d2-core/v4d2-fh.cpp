// Per-open file handles of video nodes: priority, own controls, events.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/media/v4d2-fh.h>
#include <drelm/slab.h>

extern "C" {

void v4d2_fh_init(v4d2_fh* fh, video_device* vdev)
{
    fh->vdev = vdev;
    fh->ctrl_handler = vdev->ctrl_handler;
    INIT_LIST_HEAD(&fh->list);
    set_bit(V4D2_FL_USES_V4D2_FH, &vdev->flags);
    fh->prio = V4D2_PRIORITY_UNSET;
    init_waitqueue_head(&fh->wait);
    INIT_LIST_HEAD(&fh->available);
    INIT_LIST_HEAD(&fh->subscribed);
    fh->navailable = 0;
    fh->sequence = -1;
}
EXPORT_SYMBOL_GPL(v4d2_fh_init);

void v4d2_fh_add(v4d2_fh* fh)
{
    if (test_bit(V4D2_FL_USE_FH_PRIO, &fh->vdev->flags))
        v4d2_prio_open(fh->vdev->prio, &fh->prio);
    spin_lock_irqsave_guard g(&fh->vdev->fh_lock);
    list_add(&fh->list, &fh->vdev->fh_list);
}
EXPORT_SYMBOL_GPL(v4d2_fh_add);

int v4d2_fh_open(file* filp)
{
    video_device* vdev = video_devdata(filp);
    auto* fh = (v4d2_fh*)kzalloc(sizeof(v4d2_fh), GFP_KERNEL);
    filp->f_private = fh;
    if (!fh)
        return -ENOMEM;
    v4d2_fh_init(fh, vdev);
    v4d2_fh_add(fh);
    return 0;
}
EXPORT_SYMBOL_GPL(v4d2_fh_open);

void v4d2_fh_del(v4d2_fh* fh)
{
    {
        spin_lock_irqsave_guard g(&fh->vdev->fh_lock);
        list_del_init(&fh->list);
    }
    if (test_bit(V4D2_FL_USE_FH_PRIO, &fh->vdev->flags))
        v4d2_prio_close(fh->vdev->prio, fh->prio);
}
EXPORT_SYMBOL_GPL(v4d2_fh_del);

void v4d2_fh_exit(v4d2_fh* fh)
{
    if (!fh->vdev)
        return;
    v4d2_event_unsubscribe_all(fh);
    fh->vdev = nullptr;
}
EXPORT_SYMBOL_GPL(v4d2_fh_exit);

int v4d2_fh_release(file* filp)
{
    auto* fh = (v4d2_fh*)filp->f_private;
    if (fh) {
        v4d2_fh_del(fh);
        v4d2_fh_exit(fh);
        kfree(fh);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(v4d2_fh_release);

int v4d2_fh_is_singular(v4d2_fh* fh)
{
    if (!fh || !fh->vdev)
        return 0;
    spin_lock_irqsave_guard g(&fh->vdev->fh_lock);
    return list_is_singular(&fh->list);
}
EXPORT_SYMBOL_GPL(v4d2_fh_is_singular);

}  // extern "C"
