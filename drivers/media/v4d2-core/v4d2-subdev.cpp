// Device nodes of sub-devices: open and release with a file handle on the
// sub-device's controls, a small ioctl set, and events when the
// sub-device offers them.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/media/v4d2-ctrls.h>
#include <drelm/media/v4d2-fh.h>
#include <drelm/media/v4d2-ioctl.h>
#include <drelm/media/v4d2-subdev.h>
#include <drelm/media/videodev2.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

v4d2_subdev* vdev_to_v4d2_subdev(video_device* vdev) { return (v4d2_subdev*)video_get_drvdata(vdev); }

// A core-group slot: no sub-device, no group or no hook give the errors
// callers expect.
template <typename Fn, typename... Args>
long core_call(v4d2_subdev* sd, Fn v4d2_subdev_core_ops::*slot, Args... args)
{
    if (!sd)
        return -ENODEV;
    if (!sd->ops || !sd->ops->core || !(sd->ops->core->*slot))
        return -ENOIOCTLCMD;
    return (sd->ops->core->*slot)(sd, args...);
}

int subdev_open(file* f)
{
    video_device* vdev = video_devdata(f);
    v4d2_subdev* sd = vdev_to_v4d2_subdev(vdev);
    auto* fh = (v4d2_fh*)kzalloc(sizeof(v4d2_fh), GFP_KERNEL);
    if (!fh)
        return -ENOMEM;
    v4d2_fh_init(fh, vdev);
    v4d2_fh_add(fh);
    f->f_private = fh;
    if (sd->internal_ops && sd->internal_ops->open) {
        int err = sd->internal_ops->open(sd, fh);
        if (err < 0) {
            v4d2_fh_del(fh);
            v4d2_fh_exit(fh);
            kfree(fh);
            f->f_private = nullptr;
            return err;
        }
    }
    return 0;
}

int subdev_close(file* f)
{
    video_device* vdev = video_devdata(f);
    v4d2_subdev* sd = vdev_to_v4d2_subdev(vdev);
    auto* fh = (v4d2_fh*)f->f_private;
    if (sd->internal_ops && sd->internal_ops->close)
        sd->internal_ops->close(sd, fh);
    v4d2_fh_del(fh);
    v4d2_fh_exit(fh);
    kfree(fh);
    f->f_private = nullptr;
    return 0;
}

long subdev_do_ioctl(file* f, unsigned int cmd, void* arg)
{
    video_device* vdev = video_devdata(f);
    v4d2_subdev* sd = vdev_to_v4d2_subdev(vdev);
    auto* vfh = (v4d2_fh*)f->f_private;

    switch (cmd) {
    case VIDIOC_QUERYCTRL:
        return v4d2_queryctrl(vfh->ctrl_handler, (struct v4d2_queryctrl*)arg);
    case VIDIOC_QUERYMENU:
        return v4d2_querymenu(vfh->ctrl_handler, (struct v4d2_querymenu*)arg);
    case VIDIOC_G_CTRL:
        return v4d2_g_ctrl(vfh->ctrl_handler, (v4d2_control*)arg);
    case VIDIOC_S_CTRL:
        return v4d2_s_ctrl(vfh, vfh->ctrl_handler, (v4d2_control*)arg);
    case VIDIOC_G_EXT_CTRLS:
        return v4d2_g_ext_ctrls(vfh->ctrl_handler, (v4d2_ext_controls*)arg);
    case VIDIOC_S_EXT_CTRLS:
        return v4d2_s_ext_ctrls(vfh, vfh->ctrl_handler, (v4d2_ext_controls*)arg);
    case VIDIOC_TRY_EXT_CTRLS:
        return v4d2_try_ext_ctrls(vfh->ctrl_handler, (v4d2_ext_controls*)arg);
    case VIDIOC_DQEVENT:
        if (!(sd->flags & V4D2_SUBDEV_FL_HAS_EVENTS))
            return -ENOIOCTLCMD;
        return v4d2_event_dequeue(vfh, (v4d2_event*)arg, f->f_flags & O_NONBLOCK);
    case VIDIOC_SUBSCRIBE_EVENT:
        return core_call(sd, &v4d2_subdev_core_ops::subscribe_event, vfh, (v4d2_event_subscription*)arg);
    case VIDIOC_UNSUBSCRIBE_EVENT:
        return core_call(sd, &v4d2_subdev_core_ops::unsubscribe_event, vfh, (v4d2_event_subscription*)arg);
    case VIDIOC_LOG_STATUS: {
        printk(KERN_INFO "%s: =================  START STATUS  =================\n", sd->name);
        long ret = core_call(sd, &v4d2_subdev_core_ops::log_status);
        printk(KERN_INFO "%s: ==================  END STATUS  ==================\n", sd->name);
        return ret;
    }
    default:
        return core_call(sd, &v4d2_subdev_core_ops::ioctl, cmd, arg);
    }
}

long subdev_ioctl(file* f, unsigned int cmd, unsigned long arg) { return video_usercopy(f, cmd, arg, subdev_do_ioctl); }

unsigned int subdev_poll(file* f, poll_table_struct* wait)
{
    video_device* vdev = video_devdata(f);
    v4d2_subdev* sd = vdev_to_v4d2_subdev(vdev);
    auto* fh = (v4d2_fh*)f->f_private;
    if (!(sd->flags & V4D2_SUBDEV_FL_HAS_EVENTS))
        return POLLERR;
    poll_wait(f, &fh->wait, wait);
    return v4d2_event_pending(fh) ? POLLPRI : 0;
}

}  // namespace

extern "C" {

const v4d2_file_operations v4d2_subdev_fops = {
    .owner = nullptr,
    .poll = subdev_poll,
    .unlocked_ioctl = subdev_ioctl,
    .open = subdev_open,
    .release = subdev_close,
};

void v4d2_subdev_init(v4d2_subdev* sd, const v4d2_subdev_ops* ops)
{
    INIT_LIST_HEAD(&sd->list);
    sd->ops = ops;
    sd->v4d2_dev = nullptr;
    sd->flags = 0;
    sd->name[0] = '\0';
    sd->grp_id = 0;
    sd->dev_priv = nullptr;
    sd->host_priv = nullptr;
}
EXPORT_SYMBOL(v4d2_subdev_init);

}
