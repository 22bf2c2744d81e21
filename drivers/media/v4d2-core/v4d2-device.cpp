// Media-device records: a driver's nodes and helper chips under one
// reference-counted record with shared controls and priorities.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/i2c.h>
#include <drelm/media/v4d2-ctrls.h>
#include <drelm/media/v4d2-device.h>
#include <drelm/media/v4d2-subdev.h>
#include <drelm/module.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

extern "C" {

int v4d2_device_register(device* dev, v4d2_device* v4d2_dev)
{
    if (!v4d2_dev)
        return -EINVAL;
    INIT_LIST_HEAD(&v4d2_dev->subdevs);
    spin_lock_init(&v4d2_dev->lock);
    mutex_init(&v4d2_dev->ioctl_lock);
    v4d2_prio_init(&v4d2_dev->prio);
    kref_init(&v4d2_dev->ref);
    if (dev)
        get_device(dev);
    v4d2_dev->dev = dev;
    if (!dev) {
        WARN_ON(!v4d2_dev->name[0]);
        return 0;
    }
    if (!v4d2_dev->name[0])
        snprintf(v4d2_dev->name, sizeof(v4d2_dev->name), "%s %s",
                 dev->driver && dev->driver->name ? dev->driver->name : "", dev_name(dev));
    if (!dev_get_drvdata(dev))
        dev_set_drvdata(dev, v4d2_dev);
    return 0;
}
EXPORT_SYMBOL_GPL(v4d2_device_register);

int v4d2_device_set_name(v4d2_device* v4d2_dev, const char* basename, atomic_t* instance)
{
    int num = atomic_inc_return(instance) - 1;
    int len = strlen(basename);
    if (len && basename[len - 1] >= '0' && basename[len - 1] <= '9')
        snprintf(v4d2_dev->name, sizeof(v4d2_dev->name), "%s-%d", basename, num);
    else
        snprintf(v4d2_dev->name, sizeof(v4d2_dev->name), "%s%d", basename, num);
    return num;
}
EXPORT_SYMBOL_GPL(v4d2_device_set_name);

void v4d2_device_disconnect(v4d2_device* v4d2_dev)
{
    if (!v4d2_dev->dev)
        return;
    if (dev_get_drvdata(v4d2_dev->dev) == v4d2_dev)
        dev_set_drvdata(v4d2_dev->dev, nullptr);
    put_device(v4d2_dev->dev);
    v4d2_dev->dev = nullptr;
}
EXPORT_SYMBOL_GPL(v4d2_device_disconnect);

void v4d2_device_unregister(v4d2_device* v4d2_dev)
{
    if (!v4d2_dev)
        return;
    v4d2_device_disconnect(v4d2_dev);
    while (!list_empty(&v4d2_dev->subdevs)) {
        auto* sd = list_first_entry(&v4d2_dev->subdevs, v4d2_subdev, list);
        v4d2_device_unregister_subdev(sd);
        if ((sd->flags & V4D2_SUBDEV_FL_IS_I2C) && sd->dev_priv)
            i2c_unregister_device((i2c_client*)sd->dev_priv);
    }
}
EXPORT_SYMBOL_GPL(v4d2_device_unregister);

namespace {
void v4d2_device_release(kref* ref)
{
    v4d2_device* v4d2_dev = container_of(ref, v4d2_device, ref);
    if (v4d2_dev->release)
        v4d2_dev->release(v4d2_dev);
}
}  // namespace

int v4d2_device_put(v4d2_device* v4d2_dev) { return kref_put(&v4d2_dev->ref, v4d2_device_release); }
EXPORT_SYMBOL_GPL(v4d2_device_put);

int v4d2_device_register_subdev(v4d2_device* v4d2_dev, v4d2_subdev* sd)
{
    if (!v4d2_dev || !sd || !sd->name[0])
        return -EINVAL;
    WARN_ON(sd->v4d2_dev);
    if (!try_module_get(sd->owner))
        return -ENODEV;
    sd->v4d2_dev = v4d2_dev;
    if (sd->internal_ops && sd->internal_ops->registered) {
        int err = sd->internal_ops->registered(sd);
        if (err) {
            module_put(sd->owner);
            sd->v4d2_dev = nullptr;
            return err;
        }
    }
    int err = v4d2_ctrl_add_handler(v4d2_dev->ctrl_handler, sd->ctrl_handler, nullptr);
    if (err) {
        if (sd->internal_ops && sd->internal_ops->unregistered)
            sd->internal_ops->unregistered(sd);
        module_put(sd->owner);
        sd->v4d2_dev = nullptr;
        return err;
    }
    spin_lock(&v4d2_dev->lock);
    list_add_tail(&sd->list, &v4d2_dev->subdevs);
    spin_unlock(&v4d2_dev->lock);
    return 0;
}
EXPORT_SYMBOL_GPL(v4d2_device_register_subdev);

void v4d2_device_unregister_subdev(v4d2_subdev* sd)
{
    if (!sd || !sd->v4d2_dev)
        return;
    v4d2_device* v4d2_dev = sd->v4d2_dev;
    spin_lock(&v4d2_dev->lock);
    list_del(&sd->list);
    spin_unlock(&v4d2_dev->lock);
    if (sd->internal_ops && sd->internal_ops->unregistered)
        sd->internal_ops->unregistered(sd);
    sd->v4d2_dev = nullptr;
    video_unregister_device(sd->subdev_node);
    module_put(sd->owner);
}
EXPORT_SYMBOL_GPL(v4d2_device_unregister_subdev);

namespace {
void subdev_node_release(video_device* vdev)
{
    auto* sd = (v4d2_subdev*)video_get_drvdata(vdev);
    sd->subdev_node = nullptr;
    kfree(vdev);
}
}  // namespace

int v4d2_device_register_subdev_nodes(v4d2_device* v4d2_dev)
{
    int err = 0;
    for (v4d2_subdev* sd : list_entries(&v4d2_dev->subdevs, &v4d2_subdev::list)) {
        if (!(sd->flags & V4D2_SUBDEV_FL_HAS_DEVNODE))
            continue;
        auto* vdev = (video_device*)kzalloc(sizeof(video_device), GFP_KERNEL);
        if (!vdev) {
            err = -ENOMEM;
            break;
        }
        video_set_drvdata(vdev, sd);
        strlcpy(vdev->name, sd->name, sizeof(vdev->name));
        vdev->v4d2_dev = v4d2_dev;
        vdev->fops = &v4d2_subdev_fops;
        vdev->release = subdev_node_release;
        vdev->ctrl_handler = sd->ctrl_handler;
        err = __video_register_device(vdev, VFL_TYPE_SUBDEV, -1, 1, sd->owner);
        if (err < 0) {
            kfree(vdev);
            break;
        }
        sd->subdev_node = vdev;
    }
    if (!err)
        return 0;
    for (v4d2_subdev* sd : list_entries(&v4d2_dev->subdevs, &v4d2_subdev::list)) {
        if (!sd->subdev_node)
            break;
        video_unregister_device(sd->subdev_node);
    }
    return err;
}
EXPORT_SYMBOL_GPL(v4d2_device_register_subdev_nodes);

}  // extern "C"
