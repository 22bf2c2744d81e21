// The legacy sound-device registry on major 14: one sorted list of units per
// kind (mixer, dsp, midi ...), the shared "sound" class and the open routine
// of the major.
#define MODULE_PARAM_PREFIX "soundcore."
#include <sound/core.h>
#include <drelm/cdev.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kdev_t.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Hands out minors of the sound major, 16 apart within a kind, and routes an open of one to the
// driver that owns it. Registration links a unit into the chain chosen by the low four bits of its
// minor and creates the device node. An open looks the unit up by minor, swaps the file's
// operations for the driver's and calls the driver's own open. The chains are guarded by
// sound_loader_lock, which is dropped for calls that may sleep, such as loading a module.
// Unregistering takes the minor that registration returned, not the index.
constexpr int SOUND_STEP = 16;

// Non-zero claims the whole major at start-up, so that an open can ask for missing modules; zero
// makes each unit claim just its own minor. Insert and remove must see the same value.
int preclaim_oss = 1;
module_param(preclaim_oss, int, 0444);

struct sound_unit {
    int unit_minor;
    const file_operations* unit_fops;
    sound_unit* next;
    // "sound/" + the longest node name ("sequencer2", or "unknownNN-" with a
    // slot of up to two digits) + NUL.
    char name[32];
};

sound_unit* chains[16];
DEFINE_SPINLOCK(sound_loader_lock);

// Links the unit into the sorted list; index < 0 asks for the first free
// slot from low up to top.  Returns the minor or a negative error.
int __sound_insert_unit(sound_unit* s, sound_unit** list, const file_operations* fops, int index, int low,
                        int top)
{
    int n = low;
    if (index < 0) {
        while (*list && (*list)->unit_minor < n)
            list = &((*list)->next);
        // Unit and candidate advance in step; a larger minor or the end of the list marks a hole.
        // For dsp (low 3) with 3 and 35 taken, n stops at 19.
        while (n < top) {
            if (!*list || (*list)->unit_minor > n)
                break;
            list = &((*list)->next);
            n += SOUND_STEP;
        }
        if (n >= top)
            return -ENOENT;
    } else {
        n = low + (index * 16);
        while (*list) {
            if ((*list)->unit_minor > n)
                break;
            if ((*list)->unit_minor == n)
                return -EBUSY;
            list = &((*list)->next);
        }
    }
    s->unit_minor = n;
    s->unit_fops = fops;
    // By now list is the link to change, either the head or some unit's next field, so the head
    // needs no special case.
    s->next = *list;
    *list = s;
    return n;
}

// Unlinks without freeing: the caller holds the lock and owns the returned unit.
sound_unit* __sound_remove_unit(sound_unit** list, int unit)
{
    while (*list) {
        sound_unit* p = *list;
        if (p->unit_minor == unit) {
            *list = p->next;
            return p;
        }
        list = &(p->next);
    }
    printk(KERN_ERR "Sound device %d went missing!\n", unit);
    return nullptr;
}

// A non-null result holds a reference on the owning module until sc_fops_put; null also covers a
// module that is being unloaded.
const file_operations* sc_fops_get(const file_operations* fops)
{
    if (fops && !try_module_get(fops->owner))
        return nullptr;
    return fops;
}

void sc_fops_put(const file_operations* fops)
{
    if (fops)
        module_put(fops->owner);
}

sound_unit* __look_for_unit(int chain, int unit)
{
    for (sound_unit* s = chains[chain]; s && s->unit_minor <= unit; s = s->next)
        if (s->unit_minor == unit)
            return s;
    return nullptr;
}

int soundcore_open(inode* ino, file* f)
{
    int unit = iminor(ino);
    int chain = unit & 0x0F;
    // Chains 4 and 5 are served by the dsp unit of the same slot: minor 0x24 becomes 0x23.
    if (chain == 4 || chain == 5) {
        unit &= 0xF0;
        unit |= 3;
        chain = 3;
    }
    spin_lock(&sound_loader_lock);
    sound_unit* s = __look_for_unit(chain, unit);
    // The module is pinned while the lock still keeps the unit on its chain.
    const file_operations* new_fops = s ? sc_fops_get(s->unit_fops) : nullptr;
    if (!new_fops && preclaim_oss) {
        // request_module sleeps, so the lock cannot be held across it, and the lookup must be
        // repeated because the chain may have changed.
        spin_unlock(&sound_loader_lock);
        request_module("sound-slot-%i", unit >> 4);
        request_module("sound-service-%i-%i", unit >> 4, chain);
        // A positive result means the helper ran but failed, so the alias for the whole major is
        // tried next.
        if (request_module("char-major-%d-%d", SOUND_MAJOR, unit) > 0)
            request_module("char-major-%d", SOUND_MAJOR);
        spin_lock(&sound_loader_lock);
        s = __look_for_unit(chain, unit);
        new_fops = s ? sc_fops_get(s->unit_fops) : nullptr;
    }
    spin_unlock(&sound_loader_lock);
    if (!new_fops)
        return -ENODEV;
    const file_operations* old_fops = f->f_op;
    f->f_op = new_fops;
    int err = 0;
    if (f->f_op->open) {
        err = f->f_op->open(ino, f);
        if (err) {
            sc_fops_put(f->f_op);
            // The file must leave with one reference on its old operations. This takes a new one
            // because the put below drops the one it came with.
            f->f_op = sc_fops_get(old_fops);
        }
    }
    sc_fops_put(old_fops);
    return err;
}

const file_operations soundcore_fops = {
    .owner = THIS_MODULE,
    .llseek = noop_llseek,
    .open = soundcore_open,
};

int sound_insert_unit(sound_unit** list, const file_operations* fops, int index, int low, int top,
                      const char* name, device* dev)
{
    sound_unit* s = (sound_unit*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    spin_lock(&sound_loader_lock);
    int r;
// Reached with the lock held on both the first pass and a retry.
retry:
    r = __sound_insert_unit(s, list, fops, index, low, top);
    spin_unlock(&sound_loader_lock);
    if (r < 0) {
        kfree(s);
        return r;
    }
    // Slot 0 carries no number: dsp minor 3 is "sound/dsp", minor 19 is "sound/dsp1".
    if (r < SOUND_STEP)
        snprintf(s->name, sizeof(s->name), "sound/%s", name);
    else
        snprintf(s->name, sizeof(s->name), "sound/%s%d", name, r / SOUND_STEP);
    if (!preclaim_oss) {
        // Something else may own this number already: take the next free one
        // in first-free mode, give up for an explicit index.
        r = __register_chrdev(SOUND_MAJOR, s->unit_minor, 1, s->name, &soundcore_fops);
        if (r < 0) {
            spin_lock(&sound_loader_lock);
            __sound_remove_unit(list, s->unit_minor);
            if (index < 0) {
                // The search resumes one slot above the refused minor, so 19 leads to 35. Running
                // out of slots ends in -ENOENT, which frees the unit.
                low = s->unit_minor + SOUND_STEP;
                goto retry;
            }
            spin_unlock(&sound_loader_lock);
            kfree(s);
            return -EBUSY;
        }
    }
    // Skips the six characters of "sound/" to leave the bare node name.
    device_create(sound_class, dev, MKDEV(SOUND_MAJOR, s->unit_minor), nullptr, "%s", s->name + 6);
    return s->unit_minor;
}

void sound_remove_unit(sound_unit** list, int unit)
{
    spin_lock(&sound_loader_lock);
    // Once unlinked, the unit can no longer be found by an open, yet its minor and name stay
    // readable here until the kfree.
    sound_unit* p = __sound_remove_unit(list, unit);
    spin_unlock(&sound_loader_lock);
    if (!p)
        return;
    if (!preclaim_oss)
        __unregister_chrdev(SOUND_MAJOR, p->unit_minor, 1, p->name);
    device_destroy(sound_class, MKDEV(SOUND_MAJOR, p->unit_minor));
    kfree(p);
}

char* sound_devnode(device* dev, umode_t*)
{
    // Null keeps the default node name for this major; other devices of the shared class go under
    // "snd/".
    if (MAJOR(dev->devt) == SOUND_MAJOR)
        return nullptr;
    return kasprintf(GFP_KERNEL, "snd/%s", dev_name(dev));
}

int init_soundcore(void)
{
    if (preclaim_oss && register_chrdev(SOUND_MAJOR, "sound", &soundcore_fops) < 0) {
        printk(KERN_ERR "soundcore: sound device already in use.\n");
        return -EBUSY;
    }
    sound_class = class_create(THIS_MODULE, "sound");
    if (IS_ERR(sound_class)) {
        int err = PTR_ERR(sound_class);
        sound_class = nullptr;
        unregister_chrdev(SOUND_MAJOR, "sound");
        return err;
    }
    sound_class->devnode = sound_devnode;
    return 0;
}
// Runs before ordinary device initcalls, so the class exists when built-in drivers register.
subsys_initcall(init_soundcore);

struct legacy_kind {
    int chain;
    const char* name;
};

constexpr legacy_kind legacy_kinds[] = {
    {0, "mixer"}, {1, "sequencer"}, {2, "midi"},  {3, "dsp"},   {4, "audio"},   {5, "dspW"},
    {8, "sequencer2"}, {9, "dmmidi"}, {10, "dmfm"}, {12, "adsp"}, {13, "amidi"}, {14, "admmidi"},
};

}  // namespace

extern "C" {

device_class* sound_class;

int register_sound_special_device(const file_operations* fops, int unit, device* dev)
{
    const int chain = unit % SOUND_STEP;
    int max_unit = 256;
    const char* name = nullptr;
    char _name[16];
    for (const legacy_kind& k : legacy_kinds)
        if (k.chain == chain)
            name = k.name;
    // These kinds have a single unit: a top of unit + 1 leaves one candidate minor. Higher slots
    // fall back to the unknown name.
    if (chain == 1 || chain == 8) {
        if (unit >= SOUND_STEP)
            name = nullptr;
        else
            max_unit = unit + 1;
    }
    if (!name) {
        snprintf(_name, sizeof(_name), "unknown%d", chain);
        // The dash separates chain from slot: minor 17 becomes "unknown1-1".
        if (unit >= SOUND_STEP)
            strlcat(_name, "-", sizeof(_name));
        name = _name;
    }
    return sound_insert_unit(&chains[chain], fops, -1, unit, max_unit, name, dev);
}

int register_sound_special(const file_operations* fops, int unit)
{
    return register_sound_special_device(fops, unit, nullptr);
}

int register_sound_mixer(const file_operations* fops, int dev)
{
    // A negative dev takes the first free of eight slots, minors 0 to 112.
    return sound_insert_unit(&chains[0], fops, dev, 0, 128, "mixer", nullptr);
}

int register_sound_midi(const file_operations* fops, int dev)
{
    return sound_insert_unit(&chains[2], fops, dev, 2, 130, "midi", nullptr);
}

int register_sound_dsp(const file_operations* fops, int dev)
{
    return sound_insert_unit(&chains[3], fops, dev, 3, 131, "dsp", nullptr);
}

void unregister_sound_special(int unit) { sound_remove_unit(&chains[unit % SOUND_STEP], unit); }
void unregister_sound_mixer(int unit) { sound_remove_unit(&chains[0], unit); }
void unregister_sound_midi(int unit) { sound_remove_unit(&chains[2], unit); }
void unregister_sound_dsp(int unit) { sound_remove_unit(&chains[3], unit); }

}  // extern "C"
