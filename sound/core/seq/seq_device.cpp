// The sequencer-device registry: a card announces devices by driver id, a
// back-end driver registers for an id, and each device is handed to its
// driver once both exist and the card is registered.
#include <sound/info.h>
#include <sound/seq_kernel.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr unsigned DRIVER_LOADED = 1u << 0, DRIVER_REQUESTED = 1u << 1, DRIVER_LOCKED = 1u << 2;

struct snd_seq_driver_entry {
    char id[ID_LEN];
    unsigned int driver;
    int used;
    int argsize;
    snd_seq_dev_ops ops;
    list_head dev_list;
    int num_devices;
    int num_init_devices;
    mutex reg_mutex;
    list_head list;
};

DEFINE_MUTEX(ops_mutex);
LIST_HEAD(opslist);
int num_ops;
int snd_seq_in_init;
snd_info_entry* info_entry;

void copy_id(char* dst, const char* id)
{
    size_t len = strnlen(id, ID_LEN - 1);
    memcpy(dst, id, len);
    dst[len] = 0;
}

snd_seq_driver_entry* find_driver(const char* id, bool create_if_empty)
{
    mutex_guard g(&ops_mutex);
    for (snd_seq_driver_entry* ops : list_entries(&opslist, &snd_seq_driver_entry::list)) {
        if (strcmp(ops->id, id) == 0) {
            ops->used++;
            return ops;
        }
    }
    if (!create_if_empty)
        return nullptr;
    auto* ops = (snd_seq_driver_entry*)kzalloc(sizeof(snd_seq_driver_entry), GFP_KERNEL);
    if (!ops)
        return nullptr;
    mutex_init(&ops->reg_mutex);
    INIT_LIST_HEAD(&ops->dev_list);
    copy_id(ops->id, id);
    ops->used = 1;
    list_add_tail(&ops->list, &opslist);
    num_ops++;
    return ops;
}

void unlock_driver(snd_seq_driver_entry* ops)
{
    mutex_guard g(&ops_mutex);
    ops->used--;
}

void remove_drivers()
{
    mutex_guard g(&ops_mutex);
    list_head* head;
    list_head* next;
    list_for_each_safe(head, next, &opslist)
    {
        snd_seq_driver_entry* ops = list_entry(head, snd_seq_driver_entry, list);
        if (!(ops->driver & DRIVER_LOADED) && !ops->used && !ops->num_devices) {
            list_del(&ops->list);
            kfree(ops);
            num_ops--;
        }
    }
}

int init_device(snd_seq_device* dev, snd_seq_driver_entry* ops)
{
    if (!(ops->driver & DRIVER_LOADED))
        return 0;
    if (dev->status != SNDRV_SEQ_DEVICE_FREE)
        return 0;
    if (ops->argsize != dev->argsize) {
        printk(KERN_ERR "incompatible device '%s' for plug-in '%s' (%d %d)\n", dev->name, ops->id, ops->argsize,
               dev->argsize);
        return -EINVAL;
    }
    if (ops->ops.init_device(dev) >= 0) {
        dev->status = SNDRV_SEQ_DEVICE_REGISTERED;
        ops->num_init_devices++;
    } else {
        printk(KERN_ERR "%s failed: %s: %s\n", __func__, dev->name, dev->id);
    }
    return 0;
}

int free_device(snd_seq_device* dev, snd_seq_driver_entry* ops)
{
    if (!(ops->driver & DRIVER_LOADED))
        return 0;
    if (dev->status != SNDRV_SEQ_DEVICE_REGISTERED)
        return 0;
    if (ops->argsize != dev->argsize) {
        printk(KERN_ERR "incompatible device '%s' for plug-in '%s' (%d %d)\n", dev->name, ops->id, ops->argsize,
               dev->argsize);
        return -EINVAL;
    }
    int result = ops->ops.free_device(dev);
    if (result >= 0 || result == -ENXIO) {
        dev->status = SNDRV_SEQ_DEVICE_FREE;
        dev->driver_data = nullptr;
        ops->num_init_devices--;
    } else {
        printk(KERN_ERR "%s failed: %s: %s\n", __func__, dev->name, dev->id);
    }
    return 0;
}

int snd_seq_device_dev_free(snd_device* device) { return snd_seq_device_free((snd_seq_device*)device->device_data); }

int snd_seq_device_dev_register(snd_device* device)
{
    auto* dev = (snd_seq_device*)device->device_data;
    snd_seq_driver_entry* ops = find_driver(dev->id, false);
    if (!ops)
        return -ENOENT;
    {
        mutex_guard g(&ops->reg_mutex);
        init_device(dev, ops);
    }
    unlock_driver(ops);
    return 0;
}

int snd_seq_device_dev_disconnect(snd_device* device)
{
    auto* dev = (snd_seq_device*)device->device_data;
    snd_seq_driver_entry* ops = find_driver(dev->id, false);
    if (!ops)
        return -ENOENT;
    {
        mutex_guard g(&ops->reg_mutex);
        free_device(dev, ops);
    }
    unlock_driver(ops);
    return 0;
}

snd_device_ops seq_device_ops = {
    .dev_free = snd_seq_device_dev_free,
    .dev_register = snd_seq_device_dev_register,
    .dev_disconnect = snd_seq_device_dev_disconnect,
};

void snd_seq_device_info(snd_info_entry*, snd_info_buffer* buffer)
{
    mutex_guard g(&ops_mutex);
    for (snd_seq_driver_entry* ops : list_entries(&opslist, &snd_seq_driver_entry::list)) {
        snd_iprintf(buffer, "snd-%s%s%s%s,%d\n", ops->id,
                    (ops->driver & DRIVER_LOADED) ? ",loaded" : (ops->driver == 0 ? ",empty" : ""),
                    (ops->driver & DRIVER_REQUESTED) ? ",requested" : "",
                    (ops->driver & DRIVER_LOCKED) ? ",locked" : "", ops->num_devices);
    }
}

int adsa_seq_device_init(void)
{
    info_entry = snd_info_create_module_entry(THIS_MODULE, "drivers", snd_seq_root);
    if (!info_entry)
        return -ENOMEM;
    info_entry->content = SNDRV_INFO_CONTENT_TEXT;
    info_entry->c.text.read = snd_seq_device_info;
    if (snd_info_register(info_entry) < 0) {
        snd_info_free_entry(info_entry);
        info_entry = nullptr;
        return -ENOMEM;
    }
    return 0;
}
device_initcall(adsa_seq_device_init);

void adsa_seq_device_exit(void)
{
    remove_drivers();
    snd_info_free_entry(info_entry);
    info_entry = nullptr;
    if (num_ops)
        printk(KERN_ERR "drivers not released (%d)\n", num_ops);
}
module_exit(adsa_seq_device_exit);

}  // namespace

extern "C" {

void snd_seq_autoload_lock(void) { snd_seq_in_init++; }
EXPORT_SYMBOL(snd_seq_autoload_lock);

void snd_seq_autoload_unlock(void) { snd_seq_in_init--; }
EXPORT_SYMBOL(snd_seq_autoload_unlock);

// The walk goes on from the entry it holds (used): the entry after it may
// be freed while the request runs unlocked.
void snd_seq_device_load_drivers(void)
{
    if (snd_seq_in_init)
        return;
    snd_seq_driver_entry* ops;
    mutex_lock(&ops_mutex);
    list_for_each_entry(ops, &opslist, list) {
        if (!(ops->driver & DRIVER_LOADED) && !(ops->driver & DRIVER_REQUESTED)) {
            ops->used++;
            mutex_unlock(&ops_mutex);
            {
                // A driver registering meanwhile sets its own bit.
                mutex_guard g(&ops->reg_mutex);
                ops->driver |= DRIVER_REQUESTED;
            }
            request_module("snd-%s", ops->id);
            mutex_lock(&ops_mutex);
            ops->used--;
        }
    }
    mutex_unlock(&ops_mutex);
}
EXPORT_SYMBOL(snd_seq_device_load_drivers);

int snd_seq_device_new(snd_card* card, int device, const char* id, int argsize, snd_seq_device** result)
{
    if (result)
        *result = nullptr;
    if (!card || !id)
        return -EINVAL;
    snd_seq_driver_entry* ops = find_driver(id, true);
    if (!ops)
        return -ENOMEM;
    auto* dev = (snd_seq_device*)kzalloc(sizeof(snd_seq_device) + (size_t)argsize, GFP_KERNEL);
    if (!dev) {
        unlock_driver(ops);
        return -ENOMEM;
    }
    dev->card = card;
    dev->device = device;
    copy_id(dev->id, id);
    dev->argsize = argsize;
    dev->status = SNDRV_SEQ_DEVICE_FREE;
    {
        mutex_guard g(&ops->reg_mutex);
        list_add_tail(&dev->list, &ops->dev_list);
        ops->num_devices++;
    }
    unlock_driver(ops);
    int err = snd_device_new(card, SNDRV_DEV_SEQUENCER, dev, &seq_device_ops);
    if (err < 0) {
        snd_seq_device_free(dev);
        return err;
    }
    if (result)
        *result = dev;
    return 0;
}
EXPORT_SYMBOL(snd_seq_device_new);

int snd_seq_device_free(snd_seq_device* dev)
{
    if (!dev)
        return -EINVAL;
    snd_seq_driver_entry* ops = find_driver(dev->id, false);
    if (!ops)
        return -ENXIO;
    {
        mutex_guard g(&ops->reg_mutex);
        list_del(&dev->list);
        ops->num_devices--;
        free_device(dev, ops);
    }
    if (dev->private_free)
        dev->private_free(dev);
    kfree(dev);
    unlock_driver(ops);
    return 0;
}
EXPORT_SYMBOL(snd_seq_device_free);

int snd_seq_device_register_driver(const char* id, snd_seq_dev_ops* entry, int argsize)
{
    if (!id || !entry || !entry->init_device || !entry->free_device)
        return -EINVAL;
    snd_seq_autoload_lock();
    snd_seq_driver_entry* ops = find_driver(id, true);
    if (!ops) {
        snd_seq_autoload_unlock();
        return -ENOMEM;
    }
    if (ops->driver & DRIVER_LOADED) {
        printk(KERN_WARNING "driver_register: driver '%s' already exists\n", id);
        unlock_driver(ops);
        snd_seq_autoload_unlock();
        return -EBUSY;
    }
    {
        mutex_guard g(&ops->reg_mutex);
        ops->ops = *entry;
        ops->driver |= DRIVER_LOADED;
        ops->argsize = argsize;
        for (snd_seq_device* dev : list_entries(&ops->dev_list, &snd_seq_device::list))
            init_device(dev, ops);
    }
    unlock_driver(ops);
    snd_seq_autoload_unlock();
    return 0;
}
EXPORT_SYMBOL(snd_seq_device_register_driver);

int snd_seq_device_unregister_driver(const char* id)
{
    snd_seq_driver_entry* ops = find_driver(id, false);
    if (!ops)
        return -ENXIO;
    if (!(ops->driver & DRIVER_LOADED) || (ops->driver & DRIVER_LOCKED)) {
        printk(KERN_ERR "driver_unregister: cannot unload driver '%s': status=%x\n", id, ops->driver);
        unlock_driver(ops);
        return -EBUSY;
    }
    {
        mutex_guard g(&ops->reg_mutex);
        ops->driver |= DRIVER_LOCKED;
        for (snd_seq_device* dev : list_entries(&ops->dev_list, &snd_seq_device::list))
            free_device(dev, ops);
        ops->driver = 0;
        if (ops->num_init_devices > 0)
            printk(KERN_ERR "free_driver: init_devices > 0!! (%d)\n", ops->num_init_devices);
    }
    unlock_driver(ops);
    remove_drivers();
    return 0;
}
EXPORT_SYMBOL(snd_seq_device_unregister_driver);

}  // extern "C"
