// The sound major: the table of 256 minors, the open routine that hands a
// file to its node's operations, the "devices" text and start-up.
#define MODULE_PARAM_PREFIX "snd."
#include <sound/core.h>
#include <sound/info.h>
#include <sound/oss.h>
#include <drelm/cdev.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/kdev_t.h>


namespace {

// Routes opens on one character major to the drivers that registered minors under it. Registration
// works out a minor from type, card and device, stores an entry in snd_minors and creates the
// node; snd_open later finds the entry and swaps the file's operations for the registered ones,
// asking for a module first if the slot is empty. The table is shared under sound_mutex, which
// must not be held while a module loads. adsa_sound_init has to run first, because registration
// builds device numbers from snd_major.
int major = 116;
module_param(major, int, 0444);

int cards_limit = 1;
module_param(cards_limit, int, 0444);

char* slots[SNDRV_CARDS];
module_param_array(slots, charp, nullptr, 0444);

// Indexed by minor, with null for a free slot. An entry belongs to the table until
// snd_unregister_device frees it.
snd_minor* snd_minors[SNDRV_OS_MINORS];
DEFINE_MUTEX(sound_mutex);

struct minor_base {
    int type;
    // An offset inside the card's block of minors, or the final minor itself when global is true.
    int base;
    bool global;
};

// The fixed layout: a card owns 32 minors, the sequencer and the timer one
// global minor each.
constexpr minor_base minor_layout[] = {
    {SNDRV_DEVICE_TYPE_CONTROL, 0, false},
    {SNDRV_DEVICE_TYPE_SEQUENCER, SNDRV_MINOR_SEQUENCER, true},
    {2, 2, false},
    {SNDRV_DEVICE_TYPE_HWDEP, 4, false},
    {SNDRV_DEVICE_TYPE_RAWMIDI, 8, false},
    {SNDRV_DEVICE_TYPE_PCM_PLAYBACK, 16, false},
    {SNDRV_DEVICE_TYPE_PCM_CAPTURE, 24, false},
    {SNDRV_DEVICE_TYPE_TIMER, SNDRV_MINOR_TIMER, true},
};

// Every registering Part keeps its device number inside its type's range;
// the table refuses a number that would reach another type's minors.
constexpr int type_range(int type)
{
    switch (type) {
    // Type 2 starts at offset 2 and hwdep at 4, so two numbers fit between them; hwdep has 4 to 7
    // before raw midi starts at 8.
    case 2: return 2;
    case SNDRV_DEVICE_TYPE_HWDEP: return 4;
    default: return 8;
    }
}

// Card 1 with playback device 3 gives 1 * 32 + 16 + 3 = 51. Global rows ignore card and dev, and
// control ignores dev, so a second control device on one card meets a taken slot.
int snd_kernel_minor(int type, snd_card* card, int dev)
{
    for (const minor_base& m : minor_layout) {
        if (m.type != type)
            continue;
        if (m.global)
            return m.base;
        if (!card)
            return -EINVAL;
        if (type == SNDRV_DEVICE_TYPE_CONTROL)
            return card->number * SNDRV_MINOR_DEVICES;
        if (dev < 0 || dev >= type_range(type))
            return -EINVAL;
        return card->number * SNDRV_MINOR_DEVICES + m.base + dev;
    }
    return -EINVAL;
}

// Matches the stored values instead of recomputing the minor, so callers must pass the dev they
// registered with, even where the minor ignores it. Caller holds sound_mutex; -1 means no match
// and is not an errno.
int find_snd_minor(int type, snd_card* card, int dev)
{
    int cardnum = card ? card->number : -1;
    for (int cnt = 0; cnt < SNDRV_OS_MINORS; ++cnt) {
        snd_minor* mptr = snd_minors[cnt];
        if (mptr && mptr->type == type && mptr->card == cardnum && mptr->device == dev)
            return cnt;
    }
    return -1;
}

// Null stands for a null table as well as for a module that is going away; snd_open turns either
// into -ENODEV. A non-null result holds a module reference that snd_fops_put must drop.
const file_operations* snd_fops_get(const file_operations* fops)
{
    if (fops && !try_module_get(fops->owner))
        return nullptr;
    return fops;
}

void snd_fops_put(const file_operations* fops)
{
    if (fops)
        module_put(fops->owner);
}

int snd_open(inode* ino, file* f)
{
    unsigned int minor = iminor(ino);
    if (minor >= SNDRV_OS_MINORS)
        return -ENODEV;
    mutex_lock(&sound_mutex);
    snd_minor* mptr = snd_minors[minor];
    if (!mptr) {
        // A module being loaded can call snd_register_device_for_dev, which takes this same mutex,
        // so holding it across the request would deadlock.
        mutex_unlock(&sound_mutex);
        int dev = minor % SNDRV_MINOR_DEVICES;
        if (dev == 0) {
            // A control minor asks for its card's module.
            int card = minor / SNDRV_MINOR_DEVICES;
            if (!snd_cards[card])
                snd_request_card(card);
        } else if (minor == SNDRV_MINOR_SEQUENCER) {
            request_module("snd-seq");
        } else if (minor == SNDRV_MINOR_TIMER) {
            request_module("snd-timer");
        }
        mutex_lock(&sound_mutex);
        mptr = snd_minors[minor];
        if (!mptr) {
            mutex_unlock(&sound_mutex);
            return -ENODEV;
        }
    }
    // The module reference is taken before the unlock; after it the entry could be unregistered
    // and freed.
    const file_operations* new_fops = snd_fops_get(mptr->f_ops);
    mutex_unlock(&sound_mutex);
    if (!new_fops)
        return -ENODEV;
    const file_operations* old_fops = f->f_op;
    f->f_op = new_fops;
    int err = 0;
    if (f->f_op->open) {
        err = f->f_op->open(ino, f);
        if (err) {
            snd_fops_put(f->f_op);
            // The put of old_fops below runs on both paths. Taking a fresh reference here leaves
            // the file with one on its original operations after a failed open, while a successful
            // open keeps the one on new_fops.
            f->f_op = snd_fops_get(old_fops);
        }
    }
    snd_fops_put(old_fops);
    return err;
}

const file_operations snd_fops = {
    .owner = THIS_MODULE,
    .llseek = noop_llseek,
    .open = snd_open,
};

const char* snd_device_type_name(int type)
{
    switch (type) {
    case SNDRV_DEVICE_TYPE_CONTROL: return "control";
    case SNDRV_DEVICE_TYPE_HWDEP: return "hardware dependent";
    case SNDRV_DEVICE_TYPE_RAWMIDI: return "raw midi";
    case SNDRV_DEVICE_TYPE_PCM_PLAYBACK: return "digital audio playback";
    case SNDRV_DEVICE_TYPE_PCM_CAPTURE: return "digital audio capture";
    case SNDRV_DEVICE_TYPE_SEQUENCER: return "sequencer";
    case SNDRV_DEVICE_TYPE_TIMER: return "timer";
    default: return "?";
    }
}

void snd_minor_info_read(snd_info_entry*, snd_info_buffer* buffer)
{
    mutex_lock(&sound_mutex);
    for (int minor = 0; minor < SNDRV_OS_MINORS; ++minor) {
        snd_minor* mptr = snd_minors[minor];
        if (!mptr)
            continue;
        if (mptr->card >= 0) {
            if (mptr->device >= 0)
                snd_iprintf(buffer, "%3i: [%2i-%2i]: %s\n", minor, mptr->card, mptr->device,
                            snd_device_type_name(mptr->type));
            else
                snd_iprintf(buffer, "%3i: [%2i]   : %s\n", minor, mptr->card,
                            snd_device_type_name(mptr->type));
        } else {
            snd_iprintf(buffer, "%3i:        : %s\n", minor, snd_device_type_name(mptr->type));
        }
    }
    mutex_unlock(&sound_mutex);
}

snd_info_entry* snd_minor_info_entry;

}  // namespace

extern "C" {

int snd_major;
int snd_ecards_limit;

void snd_request_card(int card)
{
    if (snd_card_locked(card))
        return;
    // With the default cards_limit of 1, a module is requested for card 0 alone.
    if (card < 0 || card >= cards_limit)
        return;
    request_module("snd-card-%i", card);
}

void* snd_lookup_minor_data(unsigned int minor, int type)
{
    if (minor >= SNDRV_OS_MINORS)
        return nullptr;
    void* private_data = nullptr;
    mutex_lock(&sound_mutex);
    snd_minor* mreg = snd_minors[minor];
    if (mreg && mreg->type == type) {
        private_data = mreg->private_data;
        // The card reference is taken under the mutex, before the entry can be removed. A caller
        // that gets data for a card device owns that reference and must drop it; a null result
        // carries none.
        if (private_data && mreg->card_ptr)
            atomic_inc(&mreg->card_ptr->refcount);
    }
    mutex_unlock(&sound_mutex);
    return private_data;
}

int snd_register_device_for_dev(int type, snd_card* card, int dev, const file_operations* f_ops,
                                void* private_data, const char* name, device* device)
{
    snd_minor* preg = (snd_minor*)kmalloc(sizeof(*preg), GFP_KERNEL);
    if (!preg)
        return -ENOMEM;
    preg->type = type;
    preg->card = card ? card->number : -1;
    preg->device = dev;
    preg->f_ops = f_ops;
    preg->private_data = private_data;
    preg->card_ptr = card;
    preg->dev = nullptr;
    mutex_lock(&sound_mutex);
    int minor = snd_kernel_minor(type, card, dev);
    if (minor >= 0 && snd_minors[minor])
        minor = -EBUSY;
    // An invalid device number and a taken slot share this exit, and both leave the table
    // untouched.
    if (minor < 0) {
        mutex_unlock(&sound_mutex);
        kfree(preg);
        return minor;
    }
    snd_minors[minor] = preg;
    preg->dev = device_create(sound_class, device, MKDEV(snd_major, minor), private_data, "%s", name);
    if (IS_ERR(preg->dev)) {
        snd_minors[minor] = nullptr;
        mutex_unlock(&sound_mutex);
        // The error code is held in preg->dev, so it is read before preg is freed.
        int err = PTR_ERR(preg->dev);
        kfree(preg);
        return err;
    }
    mutex_unlock(&sound_mutex);
    return 0;
}

int snd_unregister_device(int type, snd_card* card, int dev)
{
    mutex_lock(&sound_mutex);
    int minor = find_snd_minor(type, card, dev);
    if (minor < 0) {
        mutex_unlock(&sound_mutex);
        return -EINVAL;
    }
    // Node and entry go under one hold of the mutex, so snd_open finds either a whole entry or an
    // empty slot.
    device_destroy(sound_class, MKDEV(snd_major, minor));
    kfree(snd_minors[minor]);
    snd_minors[minor] = nullptr;
    mutex_unlock(&sound_mutex);
    return 0;
}

int snd_add_device_sysfs_file(int type, snd_card* card, int dev, const device_attribute* attr)
{
    int ret = -EINVAL;
    mutex_lock(&sound_mutex);
    int minor = find_snd_minor(type, card, dev);
    if (minor >= 0 && snd_minors[minor]->dev)
        ret = device_create_file(snd_minors[minor]->dev, attr);
    mutex_unlock(&sound_mutex);
    return ret;
}

int snd_minor_info_init(void)
{
    snd_info_entry* entry = snd_info_create_module_entry(THIS_MODULE, "devices", nullptr);
    if (entry) {
        entry->c.text.read = snd_minor_info_read;
        if (snd_info_register(entry) < 0) {
            snd_info_free_entry(entry);
            entry = nullptr;
        }
    }
    snd_minor_info_entry = entry;
    return 0;
}

int snd_minor_info_done(void)
{
    snd_info_free_entry(snd_minor_info_entry);
    return 0;
}

}  // extern "C"

namespace {

int adsa_sound_init(void)
{
    snd_major = major;
    snd_ecards_limit = cards_limit;
    if (register_chrdev(major, "adsa", &snd_fops)) {
        printk(KERN_ERR "unable to register native major device number %d\n", major);
        return -EIO;
    }
    if (snd_info_init() < 0) {
        unregister_chrdev(major, "adsa");
        return -ENOMEM;
    }
    snd_info_minor_register();
    printk(KERN_INFO "Advanced Drelm Sound Architecture Driver Initialized.\n");
    return 0;
}
// In a built-in kernel this level runs ahead of device_initcall, which the timer core uses; that
// code relies on the card limit set here and on the sndstat strings being cleared already.
subsys_initcall(adsa_sound_init);

}  // namespace
