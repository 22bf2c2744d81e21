// The component devices of a card: registered with the card, disconnected
// with it and freed in three passes by type.
#include <sound/core.h>
#include <drelm/errno.h>
#include <drelm/printk.h>
#include <drelm/slab.h>

namespace {

snd_device* find_device(snd_card* card, void* device_data)
{
    for (snd_device* dev : list_entries(&card->devices, &snd_device::list))
        if (dev->device_data == device_data)
            return dev;
    return nullptr;
}

void disconnect_one(snd_device* dev)
{
    if (dev->state == SNDRV_DEV_REGISTERED && dev->ops->dev_disconnect) {
        if (dev->ops->dev_disconnect(dev))
            printk(KERN_ERR "device disconnect failure\n");
        dev->state = SNDRV_DEV_DISCONNECTED;
    }
}

}  // namespace

extern "C" {

int snd_device_new(snd_card* card, int type, void* device_data, snd_device_ops* ops)
{
    if (!card || !device_data || !ops)
        return -ENXIO;
    snd_device* dev = (snd_device*)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev) {
        printk(KERN_ERR "Cannot allocate device\n");
        return -ENOMEM;
    }
    dev->card = card;
    dev->type = type;
    dev->state = SNDRV_DEV_BUILD;
    dev->device_data = device_data;
    dev->ops = ops;
    list_add(&dev->list, &card->devices);
    return 0;
}

int snd_device_free(snd_card* card, void* device_data)
{
    snd_device* dev = find_device(card, device_data);
    if (!dev)
        return -ENXIO;
    list_del(&dev->list);
    disconnect_one(dev);
    if (dev->ops->dev_free && dev->ops->dev_free(dev))
        printk(KERN_ERR "device free failure\n");
    kfree(dev);
    return 0;
}

int snd_device_disconnect(snd_card* card, void* device_data)
{
    snd_device* dev = find_device(card, device_data);
    if (!dev)
        return -ENXIO;
    disconnect_one(dev);
    return 0;
}

int snd_device_register(snd_card* card, void* device_data)
{
    snd_device* dev = find_device(card, device_data);
    if (!dev)
        return -ENXIO;
    if (dev->state == SNDRV_DEV_BUILD && dev->ops->dev_register) {
        int err = dev->ops->dev_register(dev);
        if (err < 0)
            return err;
        dev->state = SNDRV_DEV_REGISTERED;
        return 0;
    }
    return -EBUSY;
}

int snd_device_register_all(snd_card* card)
{
    if (!card)
        return -ENXIO;
    for (snd_device* dev : list_entries(&card->devices, &snd_device::list)) {
        if (dev->state == SNDRV_DEV_BUILD && dev->ops->dev_register) {
            int err = dev->ops->dev_register(dev);
            if (err < 0)
                return err;
            dev->state = SNDRV_DEV_REGISTERED;
        }
    }
    return 0;
}

int snd_device_disconnect_all(snd_card* card)
{
    if (!card)
        return -ENXIO;
    int err = 0;
    for (snd_device* dev : list_entries(&card->devices, &snd_device::list))
        if (snd_device_disconnect(card, dev->device_data) < 0)
            err = -ENXIO;
    return err;
}

int snd_device_free_all(snd_card* card, int cmd)
{
    if (!card || cmd < 0 || cmd > 2)
        return -ENXIO;
    int range_low = cmd * 0x1000, range_high = range_low + 0x0fff;
    bool again;
    do {
        again = false;
        for (snd_device* dev : list_entries(&card->devices, &snd_device::list)) {
            if (dev->type >= range_low && dev->type <= range_high) {
                if (snd_device_free(card, dev->device_data) < 0)
                    return -ENXIO;
                again = true;
                break;
            }
        }
    } while (again);
    return 0;
}

}  // extern "C"
